"""Helpers shared by the codec_tarn benchmark scripts.

Documents come from ``../shared/bench-data/*.json`` relative to the repository
root when that folder exists, otherwise from a generated document, so every
benchmark runs on a bare checkout too.
"""

from __future__ import annotations

import importlib
import json
import random
import string
import timeit
from pathlib import Path
from types import ModuleType
from typing import Any, Callable

REPO_ROOT = Path(__file__).resolve().parent.parent
BENCH_DATA = REPO_ROOT.parent / "shared" / "bench-data"


def optional_import(name: str) -> ModuleType | None:
    """Import a rival library, or return None (and say so) when it is missing."""
    try:
        return importlib.import_module(name)
    except ImportError as exc:
        print(f"note: {name} not available ({exc}); its column is skipped")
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
    """(name, object) pairs to benchmark."""
    if BENCH_DATA.is_dir():
        docs = []
        for path in sorted(BENCH_DATA.glob("*.json")):
            with path.open("rb") as f:
                docs.append((path.name, json.load(f)))
        if docs:
            return docs
    print(f"note: {BENCH_DATA} not found; using a generated document")
    return [("generated", generated_document())]


def best_time(fn: Callable[[], object], min_total: float = 0.2, repeat: int = 7) -> float:
    """Best seconds per call over `repeat` rounds, each round lasting at least `min_total` seconds."""
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    while number * (timer.timeit(1) or 1e-9) < min_total and number < 1_000_000:
        number *= 2
    return min(timer.repeat(repeat=repeat, number=number)) / number


def measure_side_by_side(candidates: dict[str, Callable[[], object]], rounds: int = 3) -> dict[str, float]:
    """Best time per call of each candidate, measured in interleaved rounds to share any machine drift."""
    best = {name: float("inf") for name in candidates}
    for _ in range(rounds):
        for name, fn in candidates.items():
            best[name] = min(best[name], best_time(fn, repeat=3))
    return best


def print_table(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    line = "  ".join(h.ljust(w) for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
