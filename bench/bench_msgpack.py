"""Pack and unpack speed of codec_tarn.msgpack_ext against msgpack and ormsgpack.

Run from anywhere: ``.venv/bin/python bench/bench_msgpack.py [--rounds N] [--target SECONDS]``.
Every library is measured in the same run on the same documents; a ratio is the
rival's time divided by ours, so a ratio >= 1.0 means codec_tarn is at least as fast.
``run()`` returns the measurements as data (bench/run_all.py collects them).
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_common import (  # noqa: E402
    DEFAULT_ROUNDS, DEFAULT_TARGET, OURS, Result, script_main, compare, load_documents, optional_import,
    print_results, worst_ratio,
)

from codec_tarn import msgpack_ext  # noqa: E402

msgpack = optional_import("msgpack")
ormsgpack = optional_import("ormsgpack")

CODEC = "msgpack"


def run(documents: list[tuple[str, Any]] | None = None, rounds: int = DEFAULT_ROUNDS,
        target: float = DEFAULT_TARGET) -> list[Result]:
    """Time pack and unpack of every document against each available rival."""
    results: list[Result] = []
    for name, obj in documents if documents is not None else load_documents():
        packed = msgpack_ext.pack(obj)
        if msgpack is not None and msgpack.packb(obj, use_bin_type=True) != packed:
            print(f"warning: {name}: our bytes differ from msgpack's")
        if msgpack_ext.unpack(packed) != obj:
            raise AssertionError(f"{name}: round trip changed the document")

        pack: dict[str, Callable[[], object]] = {OURS: lambda: msgpack_ext.pack(obj)}
        unpack: dict[str, Callable[[], object]] = {OURS: lambda: msgpack_ext.unpack(packed)}
        if msgpack is not None:
            pack["msgpack"] = lambda: msgpack.packb(obj, use_bin_type=True)
            unpack["msgpack"] = lambda: msgpack.unpackb(packed, raw=False)
        if ormsgpack is not None:
            pack["ormsgpack"] = lambda: ormsgpack.packb(obj)
            unpack["ormsgpack"] = lambda: ormsgpack.unpackb(packed)

        results += compare(CODEC, "pack", name, pack, rounds, target, size=len(packed))
        results += compare(CODEC, "unpack", name, unpack, rounds, target, size=len(packed))
    return results


def report(results: list[Result]) -> None:
    """Print the tables and the verdict against the msgpack target."""
    print_results(results, size_label="packed")
    worst = worst_ratio(results, "msgpack")
    if worst is not None:
        verdict = "met" if worst >= 1.0 else "MISSED"
        print(f"\nworst ratio vs msgpack: {worst:.2f} (target >= 1.0: {verdict})")




if __name__ == "__main__":
    sys.exit(script_main(__doc__.splitlines()[0], run, report))
