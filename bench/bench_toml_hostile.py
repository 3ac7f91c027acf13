#!/usr/bin/env python3
"""Time and memory of toml_ext.loads on hostile TOML text, at growing sizes.

Each text is read at several sizes, so a cost that grows faster than the text
shows as a rising time per MB, and memory that is not proportional to the
result as a rising peak over result. Memory is what tracemalloc sees (the
Python objects, and the text itself where the case builds it; the reader's
own bookkeeping is a few machine words per table and the longest escaped string).

    python bench/bench_toml_hostile.py [--large]    --large: up to 10^6 tables and 50 MB strings
"""

from __future__ import annotations

import gc
import sys
import time
import tracemalloc
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_common import format_size, print_table  # noqa: E402

from codec_tarn import toml_ext  # noqa: E402

# name -> text for a scale n (about n items or n bytes of payload).
TEXTS: dict[str, Callable[[int], str]] = {
    "one long bare key": lambda n: "k" * (10 * n) + " = 1\n",
    "one long quoted key": lambda n: '"' + "k" * (10 * n) + '" = 1\n',
    "one long string": lambda n: 'k = "' + "x" * (50 * n) + '"\n',
    "one long escaped string": lambda n: 'k = "' + "a\\n" * (17 * n) + '"\n',
    "one long multi-line string": lambda n: 'k = """\n' + "line\r\n" * (8 * n) + '"""\n',
    "tables": lambda n: "".join(f"[t{i}]\nx = 1\n" for i in range(n)),
    "nested header tables": lambda n: "".join(f"[a.b.t{i}]\n" for i in range(n)),
    "arrays of tables": lambda n: "[[a]]\nx = 1\n" * n,
    "dotted keys in one section": lambda n: "[s]\n" + "".join(f"k{i}.x = 1\n" for i in range(n)),
    "keys in one table": lambda n: "".join(f"k{i} = {i}\n" for i in range(n)),
    "inline tables in an array": lambda n: "a = [" + "{ x = 1, y.z = 2 }, " * n + "]\n",
    "deepest arrays, repeated": lambda n: "".join(f"k{i} = " + "[" * 511 + "]" * 511 + "\n" for i in range(n // 500)),
    "deepest inline tables, repeated": lambda n: "".join(
        f"k{i} = " + "{ a = " * 511 + "1" + " }" * 511 + "\n" for i in range(n // 1000)),
}


def measure(text: str) -> tuple[float, int, int]:
    """Seconds, peak bytes during the read, bytes the result keeps."""
    gc.collect()
    start = time.perf_counter()
    result = toml_ext.loads(text)
    took = time.perf_counter() - start
    del result
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    result = toml_ext.loads(text)
    kept, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del result
    return took, peak - before, kept - before


def main() -> int:
    scales = [10_000, 100_000, 1_000_000] if "--large" in sys.argv else [10_000, 100_000]
    rows = []
    worst = 0.0
    for name, make in TEXTS.items():
        for n in scales:
            text = make(n)
            took, peak, kept = measure(text)
            per_mb = took / (len(text.encode()) / 1e6)
            worst = max(worst, per_mb)
            rows.append([name, format_size(len(text.encode())), f"{took * 1e3:.1f}", f"{per_mb:.4f}",
                         format_size(peak), format_size(kept), f"{peak / max(kept, 1):.2f}"])
    print_table(["text", "size", "ms", "s per MB", "peak", "result", "peak/result"], rows)
    print(f"worst: {worst:.4f} s per MB")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
