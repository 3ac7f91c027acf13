"""Helpers shared by the codec_tarn benchmark scripts.

Documents come from ``../shared/bench-data/*.json`` relative to the repository
root (or the folder named by ``CODEC_TARN_BENCH_DATA``, for a checkout kept
elsewhere) when that folder exists, otherwise from a generated document, so
every benchmark runs on a bare checkout too.

Timing: each candidate's loop size is calibrated once, then the candidates take
turns round by round (in a rotating order) and the best time per call is kept,
so a burst of load on the machine hits every candidate alike and the best round
shows what the code can do. Garbage collection is off while a loop is timed
(timeit's default), for every candidate alike.
"""

from __future__ import annotations

import argparse
import importlib
import json
import math
import os
import random
import string
import sys
import timeit
from dataclasses import asdict, dataclass
from pathlib import Path
from types import ModuleType
from typing import Any, Callable, Hashable, Iterable, TypeVar

REPO_ROOT = Path(__file__).resolve().parent.parent
BENCH_DATA = Path(os.environ.get("CODEC_TARN_BENCH_DATA") or REPO_ROOT.parent / "shared" / "bench-data")

# About 9 rounds x 0.2 s per candidate keeps the full run (bench/run_all.py) near two minutes
# on a 2-core machine, with enough rounds for the best-of to find a quiet moment on a busy one.
DEFAULT_ROUNDS = 9
DEFAULT_TARGET = 0.2

OURS = "codec_tarn"

# Before 3.12 the C pickler and json count their nesting against the
# interpreter's recursion limit, whose default the deep documents exceed.
if sys.version_info < (3, 12):
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10_000))

T = TypeVar("T", bound=Hashable)


@dataclass(frozen=True)
class Result:
    """One comparison: our time and one rival's time for one operation on one document.

    Times are seconds per call. ``rival_time`` is None when the rival cannot handle
    the document at all (``note`` says why).
    """

    codec: str
    operation: str
    document: str
    rival: str
    our_time: float
    rival_time: float | None
    size: int = 0
    note: str = ""

    @property
    def ratio(self) -> float | None:
        """Rival time / our time: above 1.0 means codec_tarn is faster."""
        if self.rival_time is None:
            return None
        return self.rival_time / self.our_time

    def as_dict(self) -> dict[str, Any]:
        return {**asdict(self), "ratio": self.ratio}


def optional_import(name: str) -> ModuleType | None:
    """Import a rival library, or return None (and say so) when it is missing."""
    try:
        return importlib.import_module(name)
    except Exception as exc:  # noqa: BLE001 - a rival that will not import on this Python is skipped too
        print(f"note: {name} not available ({type(exc).__name__}: {exc}); its column is skipped")
        return None


def generated_document(seed: int = 1234) -> dict[str, Any]:
    """A mixed document: records with short strings, ints, floats, bools, None, nested lists."""
    rng = random.Random(seed)

    def word(n: int) -> str:
        return "".join(rng.choice(string.ascii_letters) for _ in range(n))

    records = [
        {
            "id": i,
            "name": word(rng.randint(4, 12)),
            "email": f"{word(8)}@{word(6)}.org",
            "score": rng.random() * 1000,
            "active": rng.random() < 0.5,
            "parent": None if i % 3 else i - 1,
            "tags": [word(5) for _ in range(rng.randint(0, 6))],
            "counts": [rng.randint(-(2**40), 2**40) for _ in range(8)],
            "description": word(rng.randint(20, 200)),
        }
        for i in range(5000)
    ]
    return {"records": records, "total": len(records), "version": "1.0"}


def load_documents() -> list[tuple[str, Any]]:
    """(name, object) pairs to benchmark; the name is the file name without its extension."""
    if BENCH_DATA.is_dir():
        docs = []
        for path in sorted(BENCH_DATA.glob("*.json")):
            with path.open("rb") as f:
                docs.append((path.stem, json.load(f)))
        if docs:
            return docs
    print(f"note: {BENCH_DATA} not found; using a generated document")
    return [("generated", generated_document())]


def calibrate(fn: Callable[[], object], target: float) -> int:
    """Calls per measurement so that one measurement lasts about `target` seconds (at least one call)."""
    timer = timeit.Timer(fn)
    fn()  # warm-up: first-call costs (imports, caches, page faults) are not what we measure
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= target / 10 or number >= 1_000_000:
            break
        number *= 10
    return max(1, math.ceil(number * target / max(elapsed, 1e-9)))


def measure_side_by_side(candidates: dict[str, Callable[[], object]], rounds: int = DEFAULT_ROUNDS,
                         target: float = DEFAULT_TARGET) -> dict[str, float]:
    """Best seconds per call of each candidate, measured in interleaved rounds."""
    sizes = {name: calibrate(fn, target) for name, fn in candidates.items()}
    timers = {name: timeit.Timer(fn) for name, fn in candidates.items()}
    names = list(candidates)
    best = {name: float("inf") for name in names}
    for r in range(rounds):
        # Rotate the order so no candidate always runs right after the same neighbour.
        for name in names[r % len(names):] + names[:r % len(names)]:
            best[name] = min(best[name], timers[name].timeit(sizes[name]) / sizes[name])
    return best


def compare(codec: str, operation: str, document: str, candidates: dict[str, Callable[[], object]],
            rounds: int, target: float, size: int = 0) -> list[Result]:
    """Time `candidates` (ours under the key OURS) side by side; one Result per rival.

    A rival that raises on the document gets a Result without a time, naming the exception.
    """
    failed: dict[str, str] = {}
    for name, fn in candidates.items():
        if name == OURS:
            continue
        try:
            fn()
        except Exception as exc:  # noqa: BLE001 - a rival that cannot handle this document
            failed[name] = type(exc).__name__
    times = measure_side_by_side({n: fn for n, fn in candidates.items() if n not in failed}, rounds, target)
    ours = times[OURS]
    return [Result(codec, operation, document, name, ours, times.get(name), size, failed.get(name, ""))
            for name in candidates if name != OURS]


def add_timing_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--rounds", type=int, default=DEFAULT_ROUNDS,
                        help=f"interleaved rounds per measurement; the best is kept (default {DEFAULT_ROUNDS})")
    parser.add_argument("--target", type=float, default=DEFAULT_TARGET,
                        help=f"seconds per timed loop of one candidate (default {DEFAULT_TARGET})")


def script_main(description: str, run: Callable[..., list[Result]], report: Callable[[list[Result]], None]) -> int:
    """Command-line entry of one benchmark script: parse the timing options, run, report."""
    parser = argparse.ArgumentParser(description=description)
    add_timing_arguments(parser)
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}")
    report(run(rounds=args.rounds, target=args.target))
    return 0


def print_table(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    line = "  ".join(h.ljust(w) for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))


def format_ms(seconds: float) -> str:
    """Milliseconds with three decimals, or three significant digits below 0.01 ms."""
    ms = seconds * 1e3
    return f"{ms:.3f}" if ms >= 0.01 else f"{ms:.3g}"


def format_size(size: int) -> str:
    return f"{size / 1024:,.1f} KiB" if size else "-"


def unique(items: Iterable[T]) -> list[T]:
    """The distinct items in order of first appearance."""
    return list(dict.fromkeys(items))


def print_results(results: list[Result], size_label: str = "size") -> None:
    """One table per codec/operation: a row per document, a time and a ratio column per rival."""
    for codec, operation in unique((r.codec, r.operation) for r in results):
        group = [r for r in results if (r.codec, r.operation) == (codec, operation)]
        rivals = unique(r.rival for r in group)
        header = ["document", size_label, f"{OURS} ms"]
        for rival in rivals:
            header += [f"{rival} ms", f"ratio vs {rival}"]
        rows = []
        for document in unique(r.document for r in group):
            by_rival = {r.rival: r for r in group if r.document == document}
            first = next(iter(by_rival.values()))
            row = [document, format_size(first.size), format_ms(first.our_time)]
            for rival in rivals:
                r = by_rival.get(rival)
                if r is None:
                    row += ["-", "-"]
                elif r.rival_time is None:
                    row += [f"fails: {r.note}", "-"]
                else:
                    row += [format_ms(r.rival_time), f"{r.ratio:.2f}"]
            rows.append(row)
        print(f"\n{codec} {operation} (ms per call; ratio = rival time / {OURS} time, above 1.0: {OURS} is faster)")
        print_table(header, rows)


def worst_ratio(results: list[Result], rival: str, operation: str | None = None) -> float | None:
    """Lowest ratio against `rival` (optionally for one operation), or None when never measured."""
    ratios = [r.ratio for r in results
              if r.rival == rival and r.ratio is not None and (operation is None or r.operation == operation)]
    return min(ratios) if ratios else None
