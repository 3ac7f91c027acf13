#!/usr/bin/env python3
"""Time of nix_ext.loads on hostile and dense Nix text, per MB of input.

Each hostile text once sent the parser runtime into error recovery whose cost
grows with the square of the text (seconds for a few dozen KB); the dense
valid texts are the most parser work per byte that a document can ask for.
Every text is measured at several sizes, so a cost that grows faster than the
text shows as a rising time per MB. Target: under 0.2 s per MB.

    python bench/bench_nix_hostile.py
"""

from __future__ import annotations

import sys
import time
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_common import format_size, print_table  # noqa: E402

from codec_tarn import nix_ext  # noqa: E402

SIZES = [50_000, 200_000, 1_000_000, 4_000_000]


def repeat_to(unit: str, size: int, head: str = "", tail: str = "") -> str:
    return head + unit * max(1, (size - len(head) - len(tail)) // len(unit)) + tail


TEXTS: dict[str, Callable[[int], str]] = {
    "quotes": lambda n: repeat_to('"', n),
    "quotes, odd": lambda n: repeat_to('"', n) + '"',
    "indented-string openers": lambda n: repeat_to("'' ", n),
    "values after the document": lambda n: repeat_to("[ ] ", n, head="{ a = 1; } "),
    "unclosed after many values": lambda n: repeat_to("[ 1 2 ] ", n, tail="["),
    "unclosed lists": lambda n: repeat_to("[", n),
    "stray closers in a list": lambda n: repeat_to(") 1 ", n, head="[ ", tail="]"),
    "valid: two-byte comments": lambda n: repeat_to("#\n", n, head="{ a = 1; }\n"),
    "valid: empty sets": lambda n: repeat_to("{}", n, head="[", tail="]"),
    "valid: integers": lambda n: repeat_to(" 1", n, head="[", tail=" ]"),
}


def outcome(text: str) -> str:
    try:
        nix_ext.loads(text)
        return "ok"
    except RuntimeError as exc:
        return "abandoned" if "abandoned" in str(exc) else "syntax error"
    except ValueError:
        return "too deep"


def main() -> int:
    rows = []
    worst = 0.0
    for name, make in TEXTS.items():
        for size in SIZES:
            text = make(size)
            start = time.perf_counter()
            result = outcome(text)
            took = time.perf_counter() - start
            per_mb = took / (len(text) / 1e6)
            worst = max(worst, per_mb)
            rows.append([name, format_size(len(text)), result, f"{took * 1e3:.1f}", f"{per_mb:.3f}"])
    print_table(["text", "size", "result", "ms", "s per MB"], rows)
    print(f"worst: {worst:.3f} s per MB (target: under 0.2)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
