#!/usr/bin/env python3
"""Benchmark codec_tarn.toml_ext.dumps and loads against other TOML writers and readers.

Every writer is timed on the same documents in the same run. Documents: the
benchmark documents of bench_common (``../shared/bench-data/*.json`` from the
repository root when present, else a generated one) with None values dropped
(TOML has no null) and a top-level list wrapped in a table, the same done to
the generated documents of bench/generate_documents.py (its TOML shapes
included: deep tables, arrays of tables, dates), plus a generated
config-shaped document that is always present. The readers read the TOML text
that toml_ext.dumps writes of each document; json.loads reads the JSON text of
the same data (dates as strings) for scale. The candidates take turns within
each of several rounds and the best time per call is kept. Prints the time per
call of each candidate and its ratio to ours (rival time / our time: above 1.0
means we are faster); ``run()`` returns the measurements as data
(bench/run_all.py collects them).

Large documents are sensitive to the allocator's state: run it on a quiet
machine and compare whole runs, not single lines.

Usage: .venv/bin/python bench/bench_toml.py [--rounds N] [--target SECONDS]
"""

from __future__ import annotations

import importlib
import json
import random
import sys
from functools import partial
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_common import (  # noqa: E402
    DEFAULT_ROUNDS, DEFAULT_TARGET, OURS, Result, script_main, load_documents, measure_side_by_side,
    print_results, worst_ratio,
)

from generate_documents import documents as generated_documents  # noqa: E402
from generate_documents import toml_documents as generated_toml_documents  # noqa: E402

from codec_tarn import toml_ext  # noqa: E402

CODEC = "toml"

# Rival name -> (module, function). Each is optional: a rival that is not
# installed (or will not import on this Python) is reported and skipped.
RIVALS = {
    "tomli_w": ("tomli_w", "dumps"),
    "rtoml": ("rtoml", "dumps"),
    "pytomlpp": ("pytomlpp", "dumps"),
    "toml": ("toml", "dumps"),
}


# Readers: name -> (module, function); json reads the JSON text of the same data.
READERS = {
    "rtoml": ("rtoml", "loads"),
    "tomllib": ("tomllib", "loads"),
    "tomli": ("tomli", "loads"),
    "pytomlpp": ("pytomlpp", "loads"),
    "json": ("json", "loads"),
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


def toml_documents(base: list[tuple[str, Any]] | None = None) -> list[tuple[str, dict[str, Any]]]:
    """The benchmark documents and the generated ones made writable as TOML, plus the generated configuration."""
    docs: list[tuple[str, dict[str, Any]]] = []
    shared = base if base is not None else load_documents()
    for name, obj in [*shared, *generated_documents(), *generated_toml_documents()]:
        data = drop_none(obj)
        docs.append((name, data if isinstance(data, dict) else {"items": data}))
    docs.append(("generated-config", generated_config()))
    return docs


def load_rivals(table: dict[str, tuple[str, str]] = RIVALS) -> dict[str, Callable[[Any], Any]]:
    found: dict[str, Callable[[Any], Any]] = {}
    for name, (module, func) in table.items():
        try:
            found[name] = getattr(importlib.import_module(module), func)
        except Exception as exc:  # noqa: BLE001 - any import failure just skips the rival
            print(f"note: {name} unavailable ({type(exc).__name__}: {exc}); its column is skipped")
    return found


def run(documents: list[tuple[str, Any]] | None = None, rounds: int = DEFAULT_ROUNDS,
        target: float = DEFAULT_TARGET) -> list[Result]:
    """Time dumps of every document against each available rival writer.

    `documents` are the shared benchmark documents (made TOML-ready here); a rival
    that cannot write a document gets a Result without a time, naming the exception.
    """
    rivals = load_rivals()
    results: list[Result] = []
    for name, doc in toml_documents(documents):
        size = len(toml_ext.dumps(doc).encode())
        writers: dict[str, Callable[[], object]] = {OURS: partial(toml_ext.dumps, doc)}
        failed: dict[str, str] = {}
        for rival, fn in rivals.items():
            try:
                fn(doc)
            except Exception as exc:  # noqa: BLE001 - a rival that cannot write this document
                failed[rival] = type(exc).__name__
            else:
                writers[rival] = partial(fn, doc)
        times = measure_side_by_side(writers, rounds, target)
        ours = times[OURS]
        for rival in rivals:
            results.append(Result(CODEC, "dumps", name, rival, ours, times.get(rival), size, failed.get(rival, "")))
    results += run_loads(documents, rounds, target)
    return results


def run_loads(documents: list[tuple[str, Any]] | None = None, rounds: int = DEFAULT_ROUNDS,
              target: float = DEFAULT_TARGET) -> list[Result]:
    """Time loads of the TOML text of every document against each available rival reader."""
    readers = load_rivals(READERS)
    results: list[Result] = []
    for name, doc in toml_documents(documents):
        text = toml_ext.dumps(doc)
        inputs = {rival: json.dumps(doc, default=str) if rival == "json" else text for rival in readers}
        candidates: dict[str, Callable[[], object]] = {OURS: partial(toml_ext.loads, text)}
        failed: dict[str, str] = {}
        for rival, fn in readers.items():
            try:
                fn(inputs[rival])
            except Exception as exc:  # noqa: BLE001 - a rival that cannot read this document
                failed[rival] = type(exc).__name__
            else:
                candidates[rival] = partial(fn, inputs[rival])
        times = measure_side_by_side(candidates, rounds, target)
        for rival in readers:
            results.append(Result(CODEC, "loads", name, rival, times[OURS], times.get(rival), len(text.encode()),
                                  failed.get(rival, "")))
    return results


def report(results: list[Result]) -> None:
    """Print the table and the lowest ratio against each rival."""
    print_results(results, size_label="toml text")
    print()
    for operation in ("dumps", "loads"):
        for rival in dict.fromkeys(r.rival for r in results if r.operation == operation):
            ratio = worst_ratio(results, rival, operation)
            if ratio is None:
                print(f"{operation} {rival}: could not handle any document")
            elif ratio > 1.0:
                print(f"{operation}: lowest ratio vs {rival}: {ratio:.2f}x (faster on every document it handles)")
            else:
                print(f"{operation}: lowest ratio vs {rival}: {ratio:.2f}x (NOT faster on at least one document)")




if __name__ == "__main__":
    sys.exit(script_main(__doc__.splitlines()[1], run, report))
