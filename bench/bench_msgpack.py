"""Pack and unpack speed of codec_tarn.msgpack_ext against msgpack and ormsgpack (and pickle.loads).

Run from anywhere: ``.venv/bin/python bench/bench_msgpack.py [--rounds N] [--target SECONDS]``.
Every library is measured in the same run on the same documents: the shared
ones (or the fallback document) and those of bench/generate_documents.py. A
ratio is the rival's time divided by ours, so a ratio >= 1.0 means codec_tarn is
at least as fast. Unpacking is also compared with ``pickle.loads`` of the same
object. ``run()`` returns the measurements as data (bench/run_all.py collects them).
"""

from __future__ import annotations

import pickle
import sys
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_common import (  # noqa: E402
    DEFAULT_ROUNDS, DEFAULT_TARGET, OURS, Result, script_main, compare, load_documents, optional_import,
    print_results, worst_ratio,
)
from generate_documents import documents as generated_documents  # noqa: E402

from codec_tarn import msgpack_ext  # noqa: E402

msgpack = optional_import("msgpack")
ormsgpack = optional_import("ormsgpack")

CODEC = "msgpack"

# (rival, operation, lowest ratio wanted): at least as fast as ormsgpack, twice
# as fast as msgpack, and unpacking within 1.2 times pickle.loads.
TARGETS = [
    ("ormsgpack", "pack", 1.0), ("ormsgpack", "unpack", 1.0),
    ("msgpack", "pack", 2.0), ("msgpack", "unpack", 2.0),
    ("pickle", "unpack", 1 / 1.2),
]


def run(documents: list[tuple[str, Any]] | None = None, rounds: int = DEFAULT_ROUNDS,
        target: float = DEFAULT_TARGET) -> list[Result]:
    """Time pack and unpack of every document, the generated ones included, against each available rival."""
    results: list[Result] = []
    shared = documents if documents is not None else load_documents()
    for name, obj in [*shared, *generated_documents()]:
        packed = msgpack_ext.pack(obj)
        if msgpack is not None and msgpack.packb(obj, use_bin_type=True) != packed:
            print(f"warning: {name}: our bytes differ from msgpack's")
        if msgpack_ext.unpack(packed) != obj:
            raise AssertionError(f"{name}: round trip changed the document")
        pickled = pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)

        pack: dict[str, Callable[[], object]] = {OURS: lambda: msgpack_ext.pack(obj)}
        unpack: dict[str, Callable[[], object]] = {OURS: lambda: msgpack_ext.unpack(packed)}
        if msgpack is not None:
            pack["msgpack"] = lambda: msgpack.packb(obj, use_bin_type=True)
            unpack["msgpack"] = lambda: msgpack.unpackb(packed, raw=False)
        if ormsgpack is not None:
            pack["ormsgpack"] = lambda: ormsgpack.packb(obj)
            unpack["ormsgpack"] = lambda: ormsgpack.unpackb(packed)
        unpack["pickle"] = lambda: pickle.loads(pickled)

        results += compare(CODEC, "pack", name, pack, rounds, target, size=len(packed))
        results += compare(CODEC, "unpack", name, unpack, rounds, target, size=len(packed))
    return results


def report(results: list[Result]) -> None:
    """Print the tables, the cost per call of the small message, and the verdict against each target."""
    print_results(results, size_label="packed")
    small = [r for r in results if r.document == "small-message"]
    if small:
        print("\nsmall-message, ns per call:")
        for operation in ("pack", "unpack"):
            group = [r for r in small if r.operation == operation]
            if group:
                rivals = ", ".join(f"{r.rival} {r.rival_time * 1e9:.0f}" for r in group if r.rival_time is not None)
                print(f"  {operation:6} {OURS} {group[0].our_time * 1e9:.0f}; {rivals}")
    print()
    for rival, operation, wanted in TARGETS:
        worst = worst_ratio(results, rival, operation)
        if worst is not None:
            verdict = "met" if worst >= wanted else "MISSED"
            print(f"worst {operation} ratio vs {rival}: {worst:.2f} (target >= {wanted:.2f}: {verdict})")


if __name__ == "__main__":
    sys.exit(script_main(__doc__.splitlines()[0], run, report))
