"""Speed of codec_tarn.nix_ext against json and orjson, and against the raw parse.

Run from anywhere: ``.venv/bin/python bench/bench_nix.py [--rounds N] [--target SECONDS]``.
Everything is measured in the same run on the same documents (``../shared/bench-data/*.json``
from the repository root when present, else a generated document), each
converted once to Nix text with ``dumps``. ``run()`` returns the measurements
as data (bench/run_all.py collects them).

Comparisons:
- loads: ``nix_ext.loads`` of the Nix text against ``json.loads`` and
  ``orjson.loads`` of the JSON text of the same data;
- tree-sitter parse: the parse of the same Nix text alone (parser made
  once, tree freed each time) through the runtime's C interface, the floor
  for our reader, so its ratio stays below 1.0; target: loads / raw <= 1.1;
- dumps: ``nix_ext.dumps`` against ``json.dumps(obj, indent=2)`` and
  ``orjson.dumps(obj, option=OPT_INDENT_2)``; target: json / ours >= 1.5.

A ratio is the rival's time divided by ours (>= 1.0: we are faster).
"""

from __future__ import annotations

import json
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
# The tree-sitter parse alone: the floor under our loads, measured as if it were a rival.
RAW = "tree-sitter parse"
# loads at most this many times the raw parse; dumps at least this many times as fast as json.dumps(indent=2).
LOADS_TARGET = 1.1
DUMPS_TARGET = 1.5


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
        }
        if orjson is not None:
            writers["orjson"] = lambda: orjson.dumps(obj, option=orjson.OPT_INDENT_2)
        results += compare(CODEC, "dumps", name, writers, rounds, target, size=len(nix_text))
    return results


def report(results: list[Result]) -> None:
    """Print the tables and the verdicts against the loads and dumps targets."""
    print_results(results, size_label="nix text")
    print("(json and orjson dumps with indent 2; loads of json/orjson read the JSON text of the same data)")
    raw = [r.our_time / r.rival_time for r in results if r.rival == RAW and r.rival_time is not None]
    if raw:
        # Our loads includes the raw parse, so this ratio is below 1.0; the target bounds its overhead.
        worst = max(raw)
        verdict = "met" if worst <= LOADS_TARGET else "MISSED"
        print(f"worst loads / raw parse: {worst:.2f} (target <= {LOADS_TARGET}: {verdict})")
    worst_dumps = worst_ratio(results, "json", "dumps")
    if worst_dumps is not None:
        verdict = "met" if worst_dumps >= DUMPS_TARGET else "MISSED"
        print(f"worst dumps ratio vs json: {worst_dumps:.2f} (target >= {DUMPS_TARGET}: {verdict})")


if __name__ == "__main__":
    sys.exit(script_main(__doc__.splitlines()[0], run, report))
