#!/usr/bin/env python3
"""Time of nix_ext.loads on hostile and dense Nix text, per MB of input.

Each hostile text once sent the parser runtime into error recovery whose cost
grows with the square of the text (seconds for a few dozen KB); the dense
valid texts are the most parser work per byte that a document can ask for.
Every text is measured at several sizes, so a cost that grows faster than the
text shows as a rising time per MB. Target: under 0.2 s per MB.

Texts with a syntax error go from the direct reader to the tree-sitter parser,
whose budget for them bounds the error path: each large refused text is also
read once in a fresh interpreter for its CPU time and peak memory. Target: at
most 0.5 s of CPU per MB and 64 bytes of peak memory per byte of text.

    python bench/bench_nix_hostile.py
"""

from __future__ import annotations

import subprocess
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


# Large refused texts, measured one per interpreter: (name, expression for the text).
REFUSED: list[tuple[str, str]] = [
    # Small texts too: a fixed part of the budget would dominate their bytes per byte.
    ("128 KB of [", "'[' * 131_072"),
    ("128 KB of {", "'{' * 131_072"),
    ("128 KB of quote garbage", "'\"' * 131_072 + 'x'"),
    ("1 MB of [", "'[' * 1_000_000"),
    ("4 MB of [", "'[' * 4_000_000"),
    ("4 MB of {", "'{' * 4_000_000"),
    ("8 MB unclosed indented string", "\"''\" + 'x\\n' * 4_000_000"),
    ("8 MB of stray closers", "'] ' * 4_000_000"),
    ("8 MB of quote garbage", "'\"' * 8_000_000 + 'x'"),
    ("8 MB document, error at the end", "'[' + ' { a = 1; b = \"x\"; }' * 400_000 + ' @ ]'"),
]

REFUSED_SCRIPT = """
import os, sys, time
from codec_tarn import nix_ext

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

text = eval(sys.argv[1])
base = rss()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # restart the high-water mark
start = time.process_time()
try:
    nix_ext.loads(text)
    result = "ok"
except Exception as exc:
    result = "abandoned" if "abandoned" in str(exc) else type(exc).__name__
cpu = time.process_time() - start
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))
print(len(text), cpu, peak - base, result)
"""


def refused_costs() -> None:
    """CPU and peak memory of the error path, one fresh interpreter per text."""
    rows = []
    worst_cpu = worst_memory = 0.0
    for name, expression in REFUSED:
        run = subprocess.run([sys.executable, "-c", REFUSED_SCRIPT, expression],
                             capture_output=True, text=True, check=True, timeout=600)
        size, cpu, peak, result = run.stdout.split()
        mb = int(size) / 1e6
        per_byte = int(peak) / int(size)
        worst_cpu = max(worst_cpu, float(cpu) / mb)
        worst_memory = max(worst_memory, per_byte)
        rows.append([name, format_size(int(size)), result, f"{float(cpu):.2f}", f"{float(cpu) / mb:.3f}",
                     f"{int(peak) / 2**20:.0f}", f"{per_byte:.1f}"])
    print_table(["refused text", "size", "result", "CPU s", "s per MB", "peak MiB", "peak B per B"], rows)
    print(f"worst: {worst_cpu:.3f} s per MB (target: at most 0.5), {worst_memory:.1f} bytes per byte (target: at most 64)")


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
    print()
    refused_costs()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
