#!/usr/bin/env python3
"""The shape sweep: documents of one value shape each, through every codec against its rivals.

Usage: ``.venv/bin/python bench/bench_shapes.py [--rounds N] [--target SECONDS] [--shapes NAME ...]``

Each document is a list of one shape repeated (empty lists, 64-bit integers,
booleans, ...), so a slow shape cannot hide behind the fast ones around it in
a real document. Every shape goes through ``pack``/``unpack`` against ormsgpack
and msgpack, Nix ``dumps``/``loads`` against json and orjson (json.dumps with
indent 2; the JSON readers read the JSON text of the same data), and TOML
``dumps``/``loads`` against rtoml (and tomllib for reading) where TOML can hold
the shape (not None, not bytes). A TOML document is the list under one key.

The timing is bench_common's: candidates take turns in interleaved rounds and
the best time per call is kept. Shorter rounds than the document benchmarks
keep the whole sweep near two minutes. Like bench/run_all.py it writes its
table and chart (default folder bench/results/): ``shapes-table.md`` and
``shapes.png``.

``--instructions CODEC OPERATION NAME`` counts the instructions per call of
our side of one row under callgrind instead (a shape, or a benchmark document
by name): a figure that the machine's load does not move, for comparing two
builds, e.g. ``bench_shapes.py --instructions msgpack pack empty-list``.
"""

from __future__ import annotations

import argparse
import dataclasses
import enum
import json
import os
import random
import subprocess
import sys
import tempfile
import tomllib
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_common import (  # noqa: E402
    OURS, Result, add_timing_arguments, compare, optional_import, print_results,
)

from run_all import RESULTS_DIR, draw_chart, load_average, markdown_table, measurement_context  # noqa: E402

from codec_tarn import msgpack_ext, nix_ext, toml_ext  # noqa: E402

msgpack = optional_import("msgpack")
ormsgpack = optional_import("ormsgpack")
orjson = optional_import("orjson")
rtoml = optional_import("rtoml")

SEED = 36
ITEMS = 20_000
MAPS = 5_000  # containers with members: fewer, so every document takes a similar time

# Quicker than the document benchmarks: many small documents.
SWEEP_ROUNDS = 5
SWEEP_TARGET = 0.05

SHAPE_NOTES = (
    f"Each cell: rival time / {OURS} time for the same call on the same document, measured in one run "
    "(above 1.00: codec_tarn is faster). Each document is a list of one value shape "
    f"({ITEMS:,} scalars or empty containers, {MAPS:,} maps or short lists; bench/bench_shapes.py); "
    "TOML writes it as the array under one key and cannot hold None or bytes. "
    "nix loads is compared with json/orjson reading the JSON text of the same data; nix dumps with "
    "json/orjson writing with indent 2. \"fails\" means the rival raised that exception on the document. "
    "Targets: pack >= 1.1 and unpack >= 1.0 against ormsgpack, nix dumps >= 1.5 and loads >= 1.0 "
    "against json, toml dumps >= 1.5 and loads >= 2 against rtoml."
)

# (codec, operation, rival, lowest ratio wanted) for every row of the sweep.
TARGETS = [
    ("msgpack", "pack", "ormsgpack", 1.1), ("msgpack", "unpack", "ormsgpack", 1.0),
    ("nix", "dumps", "json", 1.5), ("nix", "loads", "json", 1.0),
    ("toml", "dumps", "rtoml", 1.5), ("toml", "loads", "rtoml", 2.0),
]


class Colour(enum.Enum):
    RED = "red"
    GREEN = "green"


@dataclasses.dataclass
class Point:
    x: int
    y: int
    label: str


def _deep(depth: int) -> Any:
    node: Any = 1
    for level in range(depth):
        node = [node] if level % 2 else {"k": node}
    return node


def _ascii_text(rng: random.Random, n: int) -> str:
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789 ") for _ in range(n))


def _ints(low: int, high: int) -> Callable[[random.Random], list[int]]:
    return lambda rng: [rng.randint(low, high) for _ in range(ITEMS)]


# Shape name -> builder; every builder gets its own generator seeded with SEED and its name.
SHAPES: dict[str, Callable[[random.Random], list[Any]]] = {
    "empty-list": lambda rng: [[] for _ in range(ITEMS)],
    "empty-dict": lambda rng: [{} for _ in range(ITEMS)],
    "one-key-map": lambda rng: [{"v": rng.randint(0, 1000)} for _ in range(MAPS)],
    "two-key-map": lambda rng: [{"id": rng.randint(0, 1000), "ok": rng.random() < 0.5} for _ in range(MAPS)],
    "list-of-lists": lambda rng: [[rng.randint(0, 100) for _ in range(3)] for _ in range(MAPS)],
    "int<2^7": _ints(0, 2**7 - 1),
    "int<2^15": _ints(2**7, 2**15 - 1),
    "int<2^31": _ints(2**15, 2**31 - 1),
    "int<2^53": _ints(2**40, 2**53 - 1),
    "int<2^63": _ints(2**53, 2**63 - 1),
    "negative-int": _ints(-(2**63), -1),
    "float-integral": lambda rng: [float(rng.randint(-10**6, 10**6)) for _ in range(ITEMS)],
    "float-short": lambda rng: [round(rng.uniform(-1000, 1000), 2) for _ in range(ITEMS)],
    "float-long": lambda rng: [rng.random() for _ in range(ITEMS)],
    "str-ascii": lambda rng: [_ascii_text(rng, rng.randint(3, 12)) for _ in range(ITEMS)],
    "str-non-ascii": lambda rng: ["".join(chr(rng.randint(0x3041, 0x30FA)) for _ in range(rng.randint(3, 12)))
                                  for _ in range(ITEMS)],
    "str-long": lambda rng: [_ascii_text(rng, rng.randint(200, 400)) for _ in range(MAPS // 5)],
    "bytes": lambda rng: [rng.randbytes(rng.randint(3, 40)) for _ in range(ITEMS)],
    "bool": lambda rng: [rng.random() < 0.5 for _ in range(ITEMS)],
    "none": lambda rng: [None] * ITEMS,
    "deep-nesting": lambda rng: [_deep(200) for _ in range(MAPS // 50)],
    "dataclass": lambda rng: [Point(rng.randint(0, 100), rng.randint(0, 100), _ascii_text(rng, 4))
                              for _ in range(MAPS)],
    "enum": lambda rng: [rng.choice(list(Colour)) for _ in range(ITEMS)],
}


def plain(obj: Any) -> Any:
    """The JSON-like data a shape stands for: what the readers give back."""
    if dataclasses.is_dataclass(obj) and not isinstance(obj, type):
        return {f.name: plain(getattr(obj, f.name)) for f in dataclasses.fields(obj)}
    if isinstance(obj, enum.Enum):
        return plain(obj.value)
    if isinstance(obj, list):
        return [plain(v) for v in obj]
    if isinstance(obj, dict):
        return {k: plain(v) for k, v in obj.items()}
    return obj


def shapes(names: list[str] | None = None) -> list[tuple[str, list[Any]]]:
    """(name, document) pairs, each built from its own generator seeded with SEED."""
    return [(name, SHAPES[name](random.Random(f"{SEED}:{name}"))) for name in names or list(SHAPES)]


def has_bytes(obj: Any) -> bool:
    return isinstance(obj, bytes) or (isinstance(obj, list) and any(has_bytes(v) for v in obj[:1]))


def msgpack_rows(name: str, obj: Any) -> dict[str, tuple[dict[str, Callable[[], object]], int]]:
    packed = msgpack_ext.pack(obj)
    if ormsgpack is not None and ormsgpack.packb(obj) != packed:
        print(f"warning: {name}: our bytes differ from ormsgpack's")
    pack: dict[str, Callable[[], object]] = {OURS: lambda: msgpack_ext.pack(obj)}
    unpack: dict[str, Callable[[], object]] = {OURS: lambda: msgpack_ext.unpack(packed)}
    if ormsgpack is not None:
        pack["ormsgpack"] = lambda: ormsgpack.packb(obj)
        unpack["ormsgpack"] = lambda: ormsgpack.unpackb(packed)
    if msgpack is not None:
        pack["msgpack"] = lambda: msgpack.packb(obj, use_bin_type=True)
        unpack["msgpack"] = lambda: msgpack.unpackb(packed, raw=False)
    return {"pack": (pack, len(packed)), "unpack": (unpack, len(packed))}


def nix_rows(name: str, obj: Any) -> dict[str, tuple[dict[str, Callable[[], object]], int]]:
    if has_bytes(obj):
        return {}
    data = plain(obj)
    nix_text = nix_ext.dumps(obj).encode()
    json_text = json.dumps(data).encode()
    if nix_ext.loads(nix_text) != data:
        raise AssertionError(f"{name}: nix loads(dumps(shape)) is not the shape's data")
    dumps: dict[str, Callable[[], object]] = {OURS: lambda: nix_ext.dumps(obj),
                                              "json": lambda: json.dumps(obj, indent=2)}
    loads: dict[str, Callable[[], object]] = {OURS: lambda: nix_ext.loads(nix_text),
                                              "json": lambda: json.loads(json_text)}
    if orjson is not None:
        dumps["orjson"] = lambda: orjson.dumps(obj, option=orjson.OPT_INDENT_2)
        loads["orjson"] = lambda: orjson.loads(json_text)
    return {"dumps": (dumps, len(nix_text)), "loads": (loads, len(nix_text))}


def toml_rows(name: str, obj: Any) -> dict[str, tuple[dict[str, Callable[[], object]], int]]:
    """A shape as the list under one key; a document (a dict) as it is."""
    if isinstance(obj, list) and (has_bytes(obj) or None in obj[:1]):
        return {}
    doc = obj if isinstance(obj, dict) else {"items": obj}
    text = toml_ext.dumps(doc)
    if tomllib.loads(text) != plain(doc) or toml_ext.loads(text) != plain(doc):
        raise AssertionError(f"{name}: the TOML text does not read back as the shape's data")
    dumps: dict[str, Callable[[], object]] = {OURS: lambda: toml_ext.dumps(doc)}
    loads: dict[str, Callable[[], object]] = {OURS: lambda: toml_ext.loads(text)}
    if rtoml is not None:
        dumps["rtoml"] = lambda: rtoml.dumps(doc)
        loads["rtoml"] = lambda: rtoml.loads(text)
    loads["tomllib"] = lambda: tomllib.loads(text)
    return {"dumps": (dumps, len(text.encode())), "loads": (loads, len(text.encode()))}


ROWS = {"msgpack": msgpack_rows, "nix": nix_rows, "toml": toml_rows}


def run(names: list[str] | None = None, rounds: int = SWEEP_ROUNDS, target: float = SWEEP_TARGET) -> list[Result]:
    """Time every operation of every codec on every shape it can hold, against each available rival."""
    results: list[Result] = []
    for name, obj in shapes(names):
        for codec, rows in ROWS.items():
            for operation, (candidates, size) in rows(name, obj).items():
                results += compare(codec, operation, name, candidates, rounds, target, size=size)
    return results


def report(results: list[Result]) -> None:
    """Print the tables, then every row below its target."""
    print_results(results)
    print()
    missed = 0
    for codec, operation, rival, wanted in TARGETS:
        for r in results:
            if (r.codec, r.operation, r.rival) == (codec, operation, rival) and r.ratio is not None \
                    and r.ratio < wanted:
                missed += 1
                print(f"below target: {codec} {operation} {r.document} vs {rival}: {r.ratio:.2f} (< {wanted})")
    print(f"{missed} rows below their target")


def document(name: str) -> Any:
    """A shape, or a benchmark document (shared or generated) by name."""
    if name in SHAPES:
        return shapes([name])[0][1]
    from bench_common import BENCH_DATA
    from generate_documents import GENERATORS, documents as generated_documents

    if name in GENERATORS:
        return generated_documents([name])[0][1]
    path = BENCH_DATA / f"{name}.json"
    if path.is_file():
        return json.loads(path.read_bytes())
    raise SystemExit(f"no shape or document named {name!r}")


def count(codec: str, operation: str, name: str, calls: int) -> None:
    """Our side of one row, `calls` times, untimed, between two calls of getppid that mark it for callgrind."""
    obj = document(name)
    if codec == "toml" and name not in SHAPES:
        from bench_toml import drop_none

        obj = drop_none(obj)
        obj = obj if isinstance(obj, dict) else {"items": obj}  # as bench_toml writes it
    candidates, _ = ROWS[codec](name, obj)[operation]
    ours = candidates[OURS]
    ours()  # first-call costs (caches, the arena's blocks) are not what is counted
    os.getppid()
    for _ in range(calls):
        ours()
    os.getppid()


def instructions(codec: str, operation: str, name: str, calls: int) -> float:
    """Instructions per call of our side of one row, counted by callgrind between the two marks of count()."""
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder) / "callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--dump-before=getppid",
                        sys.executable, __file__, "--count", codec, operation, name, "--calls", str(calls)],
                       check=True, capture_output=True)
        marked = out.with_name(out.name + ".2")
        totals = next(line for line in marked.read_text().splitlines() if line.startswith(("summary:", "totals:")))
        return int(totals.split()[1]) / calls


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_timing_arguments(parser)
    parser.set_defaults(rounds=SWEEP_ROUNDS, target=SWEEP_TARGET)
    parser.add_argument("--shapes", nargs="*", help="only these shapes (default: all)")
    parser.add_argument("--count", nargs=3, metavar=("CODEC", "OPERATION", "SHAPE"),
                        help="run our side of one row untimed (for callgrind)")
    parser.add_argument("--instructions", nargs=3, metavar=("CODEC", "OPERATION", "NAME"),
                        help="print instructions per call of one row (a shape or a document), under callgrind")
    parser.add_argument("--calls", type=int, default=3, help="calls made by --count (default 3)")
    parser.add_argument("--out", type=Path, default=RESULTS_DIR, help="folder for shapes-table.md and shapes.png")
    args = parser.parse_args()
    if args.count:
        count(*args.count, args.calls)
        return 0
    if args.instructions:
        print(f"{' '.join(args.instructions)}: {instructions(*args.instructions, args.calls):,.0f} instructions per call")
        return 0
    print(f"Python {sys.version.split()[0]}")
    load_before = load_average()
    results = run(args.shapes, rounds=args.rounds, target=args.target)
    report(results)
    context = measurement_context(args.rounds, args.target, load_before, load_average())
    args.out.mkdir(parents=True, exist_ok=True)
    table = args.out / "shapes-table.md"
    table.write_text(markdown_table(results, context, SHAPE_NOTES), encoding="utf-8")
    chart = args.out / "shapes.png"
    draw_chart(results, chart, context, title="codec_tarn speed against rival libraries, one value shape a document",
               ncols=1)
    print(f"wrote {table} and {chart}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
