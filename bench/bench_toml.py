#!/usr/bin/env python3
"""Benchmark codec_tarn.toml_ext.dumps against other TOML writers.

Every writer is timed on the same documents in the same run. Documents: the
JSON files in ../shared/bench-data (relative to the repository root) when that
folder exists, with None values dropped (TOML has no null) and a top-level list
wrapped in a table, plus a generated config-shaped document that is always
present. The writers take turns within each of several rounds and the best
time per call is kept. Prints the time per call of each writer and its ratio to
ours (rival time / our time: above 1.0 means we are faster).

Large documents are sensitive to the allocator's state: run it on a quiet
machine and compare whole runs, not single lines.

Usage: .venv/bin/python bench/bench_toml.py [--min-time SECONDS]
"""

from __future__ import annotations

import argparse
import importlib
import json
import random
import sys
import timeit
from pathlib import Path
from typing import Any, Callable

from codec_tarn import toml_ext

REPO = Path(__file__).resolve().parent.parent
BENCH_DATA = REPO / ".." / "shared" / "bench-data"

# Rival name -> (module, function). Each is optional: a rival that is not
# installed (or will not import on this Python) is reported and skipped.
RIVALS = {
    "tomli_w": ("tomli_w", "dumps"),
    "rtoml": ("rtoml", "dumps"),
    "pytomlpp": ("pytomlpp", "dumps"),
    "toml": ("toml", "dumps"),
}


def drop_none(obj: Any) -> Any:
    if isinstance(obj, dict):
        return {k: drop_none(v) for k, v in obj.items() if v is not None}
    if isinstance(obj, list):
        return [drop_none(v) for v in obj if v is not None]
    return obj


def generated_config(seed: int = 7) -> dict[str, Any]:
    """A service configuration: scalars, sections, arrays and arrays of tables."""
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "omega", "edge", "core", "cache", "queue", "auth"]

    def word() -> str:
        return rng.choice(words)

    doc: dict[str, Any] = {
        "title": "Service configuration",
        "version": 3,
        "debug": False,
        "owner": {"name": "Operations", "email": "ops@example.org", "since": 2019},
    }
    doc["servers"] = {
        f"{word()}-{i}": {
            "host": f"10.0.{i // 256}.{i % 256}",
            "port": 8000 + i,
            "enabled": rng.random() > 0.2,
            "weight": round(rng.uniform(0.1, 10.0), 3),
            "tags": [word() for _ in range(rng.randint(1, 4))],
            "limits": {"cpu": rng.randint(1, 32), "memory_mb": rng.choice([512, 1024, 4096]),
                       "burst": rng.random()},
        }
        for i in range(40)
    }
    doc["database"] = {
        "url": "postgres://db.internal:5432/app",
        "pool": {"min": 2, "max": 32, "timeout_s": 2.5},
        "replicas": [{"host": f"replica-{i}", "lag_ms": rng.randint(0, 400), "read_only": True} for i in range(6)],
    }
    doc["features"] = {f"flag_{i}": rng.random() > 0.5 for i in range(30)}
    doc["thresholds"] = [round(rng.uniform(0, 1), 6) for _ in range(24)]
    doc["paths"] = {"log": "/var/log/app/app.log", "data": "/srv/app/data", "motd": "Welcome!\n\tEnjoy \"app\"."}
    return doc


def documents() -> list[tuple[str, dict[str, Any]]]:
    docs: list[tuple[str, dict[str, Any]]] = []
    if BENCH_DATA.is_dir():
        for path in sorted(BENCH_DATA.glob("*.json")):
            data = drop_none(json.loads(path.read_text(encoding="utf-8")))
            if not isinstance(data, dict):
                data = {"items": data}
            docs.append((path.stem, data))
    docs.append(("generated-config", generated_config()))
    return docs


def load_rivals() -> dict[str, Callable[[Any], str]]:
    found: dict[str, Callable[[Any], str]] = {}
    for name, (module, func) in RIVALS.items():
        try:
            found[name] = getattr(importlib.import_module(module), func)
        except Exception as exc:  # noqa: BLE001 - any import failure just skips the rival
            print(f"note: {name} unavailable ({type(exc).__name__}: {exc})", file=sys.stderr)
    return found


def loop_size(fn: Callable[[Any], str], doc: Any, min_time: float) -> int:
    """Calls per measurement so that one measurement takes about min_time / 5."""
    timer = timeit.Timer(lambda: fn(doc))
    number, elapsed = timer.autorange()
    while elapsed < min_time / 5:
        number *= 2
        elapsed = timer.timeit(number)
    return number


def best_times(writers: dict[str, Callable[[Any], str]], doc: Any, min_time: float, rounds: int = 7) -> dict[str, float]:
    """Best seconds per call of each writer. The writers take turns round by
    round, so a burst of load on the machine hits all of them alike."""
    sizes = {name: loop_size(fn, doc, min_time) for name, fn in writers.items()}
    best = {name: float("inf") for name in writers}
    for _ in range(rounds):
        for name, fn in writers.items():
            per_call = timeit.Timer(lambda fn=fn: fn(doc)).timeit(sizes[name]) / sizes[name]
            best[name] = min(best[name], per_call)
    return best


def fmt_time(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.1f} us"
    return f"{seconds * 1e3:8.2f} ms"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--min-time", type=float, default=0.5, help="seconds per measurement (default 0.5)")
    args = parser.parse_args()

    rivals = load_rivals()
    print(f"Python {sys.version.split()[0]}; rivals: {', '.join(rivals) or 'none'}")
    print("ratio = rival time / codec_tarn time (above 1.0: codec_tarn is faster)\n")
    header = f"{'document':<18} {'KiB':>7} {'codec_tarn':>12}" + "".join(f" {name:>20}" for name in rivals)
    print(header)
    print("-" * len(header))
    worst: dict[str, float] = {}
    for name, doc in documents():
        text = toml_ext.dumps(doc)
        writers: dict[str, Callable[[Any], str]] = {"codec_tarn": toml_ext.dumps}
        failed: dict[str, str] = {}
        for rival, fn in rivals.items():
            try:
                fn(doc)
            except Exception as exc:  # noqa: BLE001 - a rival that cannot write this document
                failed[rival] = type(exc).__name__
            else:
                writers[rival] = fn
        times = best_times(writers, doc, args.min_time)
        ours = times["codec_tarn"]
        cells = []
        for rival in rivals:
            if rival in failed:
                cells.append(f"{'fails: ' + failed[rival]:>20}")
                continue
            ratio = times[rival] / ours
            worst[rival] = min(ratio, worst.get(rival, ratio))
            cells.append(f" {fmt_time(times[rival])} {ratio:6.2f}x".rjust(20))
        print(f"{name:<18} {len(text.encode()) / 1024:7.1f} {fmt_time(ours):>12}" + "".join(f" {c}" for c in cells))
    print()
    for rival, ratio in worst.items():
        verdict = "faster" if ratio > 1.0 else "NOT faster"
        print(f"lowest ratio vs {rival}: {ratio:.2f}x ({verdict} on every document it can write)"
              if ratio > 1.0 else f"lowest ratio vs {rival}: {ratio:.2f}x ({verdict} on at least one document)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
