"""Speed of codec_tarn.nix_ext against json and orjson, and against the raw parse.

Run from anywhere: ``.venv/bin/python bench/bench_nix.py [--rounds N] [--target SECONDS]``.
Everything is measured in the same run on the same documents (``../shared/bench-data/*.json``
from the repository root when present, else a generated document), each
converted once to Nix text with ``dumps``. ``run()`` returns the measurements
as data (bench/run_all.py collects them).

Comparisons:
- loads: ``nix_ext.loads`` of the Nix text against ``json.loads`` and
  ``orjson.loads`` of the JSON text of the same data; target: loads at most
  1.5 times json.loads;
- tree-sitter parse: the syntax-tree parse of the same Nix text alone (parser
  made once, tree freed each time) through the runtime's C interface, which
  loads no longer needs: only text with a syntax error is parsed that way;
- dumps: ``nix_ext.dumps`` against ``json.dumps(obj, indent=2)`` and
  ``orjson.dumps(obj, option=OPT_INDENT_2)``; target: json / ours >= 1.5;
- dumps with ``style="nixfmt"`` against the default layout; target: at most
  1.05 times its time;
- memory: the peak of one loads and what stays after its value is freed,
  against json.loads of the same data, each in a fresh interpreter; target:
  peak at most 1.5 times json.loads's plus the size of the text, and within
  16 MiB of the start once the value is freed.

A ratio is the rival's time divided by ours (>= 1.0: we are faster).
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_common import (  # noqa: E402
    DEFAULT_ROUNDS, DEFAULT_TARGET, OURS, Result, script_main, compare, load_documents, optional_import,
    print_results, worst_ratio,
)

from codec_tarn import nix_ext  # noqa: E402
from generate_documents import documents as generated_documents  # noqa: E402

orjson = optional_import("orjson")

CODEC = "nix"
# The syntax-tree parse alone, which loads no longer does, measured as if it were a rival.
RAW = "tree-sitter parse"
# loads at most this many times json.loads; dumps at least this many times as fast as json.dumps(indent=2).
LOADS_TARGET = 1.5
DUMPS_TARGET = 1.5
NIXFMT_STYLE = "style nixfmt"
NIXFMT_TARGET = 1.05
# Peak of loads at most this many times json.loads's plus the text; after freeing, this much left at most.
PEAK_TARGET = 1.5
AFTER_TARGET = 16 * 1024 * 1024

# One read in a fresh interpreter: the text's size, then peak and after-free RSS above the start.
MEMORY_SCRIPT = """
import gc, json, os, sys
from codec_tarn import nix_ext

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

text = sys.stdin.buffer.read()
read = nix_ext.loads if sys.argv[1] == "nix" else json.loads
gc.collect()
base = rss()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # restart the high-water mark
value = read(text)
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))
del value
gc.collect()
print(len(text), peak - base, rss() - base)
"""


class RawParser:
    """tree-sitter's own parse of Nix text, with no tree walk and no Python objects.

    It comes from the test-only module that developer builds carry
    (scripts/setup.sh builds it); the runtime is private to the extension modules.
    """

    def __init__(self) -> None:
        try:
            from codec_tarn import _tree_paths
        except ImportError as exc:
            raise OSError("codec_tarn._tree_paths is not built (a developer build has it)") from exc
        self.parse = _tree_paths.nix_parse


def run(documents: list[tuple[str, Any]] | None = None, rounds: int = DEFAULT_ROUNDS,
        target: float = DEFAULT_TARGET) -> list[Result]:
    """Time loads and dumps of every document against json, orjson and the raw parse."""
    try:
        raw: RawParser | None = RawParser()
    except OSError as exc:
        print(f"note: raw parse not measured ({exc})")
        raw = None

    results: list[Result] = []
    shared = documents if documents is not None else load_documents()
    for name, obj in [*shared, *generated_documents()]:
        obj = nix_readable(obj)
        nix_text = nix_ext.dumps(obj).encode()
        json_text = json.dumps(obj).encode()
        if nix_ext.loads(nix_text) != json.loads(json_text):
            raise AssertionError(f"{name}: loads(dumps(doc)) differs from the JSON round trip")

        readers: dict[str, Callable[[], Any]] = {
            OURS: lambda: nix_ext.loads(nix_text),
            "json": lambda: json.loads(json_text),
        }
        if orjson is not None:
            readers["orjson"] = lambda: orjson.loads(json_text)
        if raw is not None:
            readers[RAW] = lambda: raw.parse(nix_text)
        results += compare(CODEC, "loads", name, readers, rounds, target, size=len(nix_text))

        writers: dict[str, Callable[[], Any]] = {
            OURS: lambda: nix_ext.dumps(obj),
            "json": lambda: json.dumps(obj, indent=2),
            NIXFMT_STYLE: lambda: nix_ext.dumps(obj, style="nixfmt"),
        }
        if orjson is not None:
            writers["orjson"] = lambda: orjson.dumps(obj, option=orjson.OPT_INDENT_2)
        results += compare(CODEC, "dumps", name, writers, rounds, target, size=len(nix_text))
    return results


def nix_readable(obj: Any) -> Any:
    """`obj` with the numbers no Nix literal holds (subnormal floats, -2**63), which dumps refuses, made 0."""
    if isinstance(obj, float):
        return 0.0 if 0 < abs(obj) < sys.float_info.min else obj
    if isinstance(obj, int) and not isinstance(obj, bool):
        return 0 if obj == -(2**63) else obj
    if isinstance(obj, list):
        return [nix_readable(v) for v in obj]
    if isinstance(obj, dict):
        return {k: nix_readable(v) for k, v in obj.items()}
    return obj


def measure_memory(obj: Any, reader: str) -> tuple[int, int, int]:
    """(text size, peak above the start, left above the start after freeing) of one read, in a fresh interpreter."""
    # Only the text goes in: objects made and freed there first would leave room the read then reuses.
    text = nix_ext.dumps(nix_readable(obj)).encode() if reader == "nix" else json.dumps(obj).encode()
    run = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, reader], input=text,
                         capture_output=True, check=True, timeout=600)
    size, peak, after = map(int, run.stdout.split())
    return size, peak, after


def report_memory(documents: list[tuple[str, Any]] | None = None) -> None:
    """Print peak and after-free memory of loads against json.loads, per document."""
    if not Path("/proc/self/clear_refs").exists():
        print("memory: not measured (needs /proc/self/clear_refs)")
        return
    shared = documents if documents is not None else load_documents()
    mib = 1024 * 1024
    print(f"\n{'memory':22} {'nix text':>9} {'loads peak':>11} {'json peak':>10} {'target':>8} "
          f"{'loads after':>12} {'json after':>11}")
    worst = 0.0
    for name, obj in [*shared, *generated_documents()]:
        size, peak, after = measure_memory(obj, "nix")
        _, json_peak, json_after = measure_memory(obj, "json")
        # RSS moves in pages and allocator blocks: a MiB of slack for the smallest documents.
        allowed = PEAK_TARGET * json_peak + size + mib
        worst = max(worst, peak / allowed)
        verdict = "met" if peak <= allowed and after <= AFTER_TARGET else "MISSED"
        print(f"{name:22} {size / mib:8.1f}M {peak / mib:10.1f}M {json_peak / mib:9.1f}M {allowed / mib:7.1f}M "
              f"{after / mib:11.1f}M {json_after / mib:10.1f}M  {verdict}")
    print(f"worst loads peak / (1.5 x json peak + text + 1 MiB): {worst:.2f} (target <= 1.0)")


def report(results: list[Result]) -> None:
    """Print the tables and the verdicts against the loads and dumps targets, then the memory figures."""
    print_results(results, size_label="nix text")
    print("(json and orjson dumps with indent 2; loads of json/orjson read the JSON text of the same data)")
    worst_loads = worst_ratio(results, "json", "loads")
    if worst_loads is not None:
        verdict = "met" if worst_loads >= 1 / LOADS_TARGET else "MISSED"
        print(f"worst loads ratio vs json: {worst_loads:.2f} (target >= {1 / LOADS_TARGET:.2f}: {verdict})")
    raw = [r.rival_time / r.our_time for r in results if r.rival == RAW and r.rival_time is not None]
    if raw:
        print(f"loads against the bare syntax-tree parse: {min(raw):.2f} to {max(raw):.2f} times as fast")
    worst_dumps = worst_ratio(results, "json", "dumps")
    if worst_dumps is not None:
        verdict = "met" if worst_dumps >= DUMPS_TARGET else "MISSED"
        print(f"worst dumps ratio vs json: {worst_dumps:.2f} (target >= {DUMPS_TARGET}: {verdict})")
    nixfmt = [r.ratio for r in results if r.rival == NIXFMT_STYLE and r.ratio is not None]
    if nixfmt:
        verdict = "met" if max(nixfmt) <= NIXFMT_TARGET else "MISSED"
        print(f"dumps style='nixfmt' / default: {min(nixfmt):.2f} to {max(nixfmt):.2f} "
              f"(target <= {NIXFMT_TARGET}: {verdict})")
    report_memory()


if __name__ == "__main__":
    sys.exit(script_main(__doc__.splitlines()[0], run, report))
