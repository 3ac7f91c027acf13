"""Generated benchmark documents, of shapes the shared JSON documents lack.

Every document is a JSON-compatible Python object (dicts with str keys, lists,
str, int, float, bool, None) built from a fixed seed, so every run and every
codec's benchmark sees the same data. ``documents()`` returns them by name:

- ``small-message``: one small record, to show the fixed cost of a call;
- ``text-cjk-emoji``: posts in Chinese, Japanese, Korean or French, with emoji;
- ``float-heavy``: series and matrices of floats;
- ``small-dicts``: many small records with the same keys;
- ``deep-nesting``: branches nested a few hundred levels deep;
- ``geo-polygons``: the polygons of a map as GeoJSON holds them, many two-float lists;
- ``small-int-maps``: many small maps with short keys and small integers;
- ``api-records``: an API response: arrays of small maps holding empty arrays
  and maps, millisecond timestamps and 64-bit ids.

``toml_documents()`` adds shapes that matter to a TOML writer's layout:

- ``deep-tables``: tables of tables a few levels deep, pairs before and after their sub-tables;
- ``arrays-of-tables``: long arrays of small tables, written as inline tables;
- ``config-dates``: a configuration full of dates and times (not JSON-compatible).

Run it to see their sizes: ``python bench/generate_documents.py``.
"""

from __future__ import annotations

import datetime
import json
import random
import string
from typing import Any, Callable

SEED = 20261216

SMALL_MESSAGE = {"id": 12345, "name": "widget", "tags": ["a", "b"], "price": 9.99, "ok": True}

# Scripts of the text documents: code point ranges their words are drawn from,
# how long a word is, and what separates words.
SCRIPTS = {
    "zh": ([(0x4E00, 0x9FFF)], (1, 4), ["", "", "", "，", "。"]),
    "ja": ([(0x4E00, 0x9FFF), (0x3041, 0x3096), (0x30A1, 0x30FA)], (1, 5), ["", "", "、", "。"]),
    "ko": ([(0xAC00, 0xD7A3)], (1, 4), [" ", " ", " ", ". "]),
    "fr": ([(0x61, 0x7A), (0xE0, 0xFF)], (2, 9), [" ", " ", " ", ", ", ". "]),
}
EMOJI = (0x1F300, 0x1F64F)

# Containers on the deepest path: below the codecs' nesting bound of 512.
DEEP_LEVELS = 500


def small_message(rng: random.Random) -> dict[str, Any]:
    return dict(SMALL_MESSAGE)


def _text(rng: random.Random, language: str, length: int) -> str:
    """About `length` characters of words in the language's script, with an emoji now and then."""
    ranges, (shortest, longest), separators = SCRIPTS[language]
    parts: list[str] = []
    size = 0
    while size < length:
        if rng.random() < 0.06:
            word = chr(rng.randint(*EMOJI))
        else:
            word = "".join(chr(rng.randint(*rng.choice(ranges))) for _ in range(rng.randint(shortest, longest)))
        parts.append(word + rng.choice(separators))
        size += len(parts[-1])
    return "".join(parts)


def text_cjk_emoji(rng: random.Random) -> dict[str, Any]:
    posts = []
    for i in range(1500):
        language = rng.choice(["zh", "zh", "ja", "ja", "ko", "fr"])
        posts.append({
            "id": i,
            "language": language,
            "author": _text(rng, language, rng.randint(2, 6)),
            "title": _text(rng, language, rng.randint(8, 30)),
            "body": _text(rng, language, rng.randint(80, 600)),
            "tags": [_text(rng, language, rng.randint(1, 4)) for _ in range(rng.randint(0, 5))],
            "reactions": {"👍": rng.randint(0, 500), "❤️": rng.randint(0, 500), "😂": rng.randint(0, 50)},
        })
    return {"posts": posts, "title": "多言語の投稿 🌏", "count": len(posts)}


def float_heavy(rng: random.Random) -> dict[str, Any]:
    series = [[rng.gauss(0.0, 1e3) for _ in range(500)] for _ in range(60)]
    matrix = [[rng.uniform(-1.0, 1.0) for _ in range(100)] for _ in range(100)]
    points = [{"x": rng.random(), "y": rng.random(), "z": rng.random() * 1e-9} for _ in range(5000)]
    return {"series": series, "matrix": matrix, "points": points, "scale": 1.5e300, "tiny": 5e-324}


def small_dicts(rng: random.Random) -> list[dict[str, Any]]:
    statuses = ["active", "pending", "closed", "archived"]
    return [
        {
            "id": i,
            "user_id": rng.randint(1, 10_000),
            "status": rng.choice(statuses),
            "score": round(rng.random() * 100, 2),
            "verified": rng.random() < 0.5,
            "parent": None if rng.random() < 0.7 else rng.randint(0, i + 1),
            "code": "".join(rng.choice(string.ascii_uppercase) for _ in range(6)),
        }
        for i in range(25_000)
    ]


def geo_polygons(rng: random.Random) -> dict[str, Any]:
    features = []
    for i in range(1500):
        lon, lat = rng.uniform(-180.0, 180.0), rng.uniform(-85.0, 85.0)
        rings = []
        for _ in range(rng.choice([1, 1, 1, 2])):
            ring = [[round(lon + rng.uniform(-0.5, 0.5), 6), round(lat + rng.uniform(-0.5, 0.5), 6)]
                    for _ in range(rng.randint(10, 80))]
            rings.append(ring + [ring[0]])  # a ring ends where it starts
        features.append({
            "type": "Feature",
            "id": i,
            "geometry": {"type": "Polygon", "coordinates": rings},
            "properties": {"name": f"area {i}", "level": rng.randint(0, 8)},
        })
    return {"type": "FeatureCollection", "features": features}


def small_int_maps(rng: random.Random) -> list[dict[str, int]]:
    keys = ["a", "b", "c", "id", "n", "x", "y", "ok", "t", "v"]
    return [{k: rng.randint(0, 100) for k in rng.sample(keys, rng.randint(3, 6))} for _ in range(40_000)]


def api_records(rng: random.Random) -> dict[str, Any]:
    start_ms = 1_700_000_000_000
    users = [rng.getrandbits(63) for _ in range(200)]

    def event(i: int) -> dict[str, Any]:
        created = start_ms + rng.randint(0, 10**10)
        return {
            "id": rng.getrandbits(63),
            "user_id": rng.choice(users),
            "type": rng.choice(["push", "open", "comment", "close"]),
            "created_ms": created,
            "updated_ms": created + rng.choice([0, 0, rng.randint(1, 10**7)]),
            "labels": [] if rng.random() < 0.7 else [rng.choice(["bug", "ui", "api"])],
            "assignees": [] if rng.random() < 0.8 else [rng.choice(users)],
            "meta": {} if rng.random() < 0.6 else {"seq": i, "ok": rng.random() < 0.5},
            "reactions": {"up": rng.randint(0, 3), "down": 0},
            "retries": rng.randint(0, 2),
            "draft": rng.random() < 0.1,
        }

    return {"data": [event(i) for i in range(8000)], "errors": [], "paging": {"next_ms": start_ms, "items": []}}


def deep_nesting(rng: random.Random) -> dict[str, Any]:
    def branch(depth: int) -> Any:
        """`depth` containers deep, the leaf included."""
        node: Any = {"leaf": rng.randint(0, 1000), "name": f"n{depth}"}
        for level in range(1, depth):
            node = [node, level] if level % 2 else {"child": node, "level": level, "flag": level % 4 == 0}
        return node

    # The document's dict and the list of branches are two more levels.
    return {"branches": [branch(DEEP_LEVELS - 2 - rng.randint(0, 50)) for _ in range(60)]}


GENERATORS: dict[str, Callable[[random.Random], Any]] = {
    "small-message": small_message,
    "text-cjk-emoji": text_cjk_emoji,
    "float-heavy": float_heavy,
    "small-dicts": small_dicts,
    "deep-nesting": deep_nesting,
    "geo-polygons": geo_polygons,
    "small-int-maps": small_int_maps,
    "api-records": api_records,
}


def deep_tables(rng: random.Random) -> dict[str, Any]:
    def table(depth: int) -> dict[str, Any]:
        node: dict[str, Any] = {"name": f"t{rng.randint(0, 10**6)}", "enabled": rng.random() < 0.5}
        if depth > 0:
            for i in range(rng.randint(2, 4)):
                node[f"child_{i}"] = table(depth - 1)
        # Pairs after the sub-tables: a writer must lift them above the sections.
        node["weight"] = round(rng.random(), 4)
        node["ports"] = [rng.randint(1, 65535) for _ in range(rng.randint(0, 3))]
        return node

    return {f"zone-{i}": table(5) for i in range(6)}


def arrays_of_tables(rng: random.Random) -> dict[str, Any]:
    products = [
        {
            "sku": f"SKU-{i:06d}",
            "name": " ".join(rng.choice(["red", "blue", "steel", "oak", "chair", "lamp", "desk"]) for _ in range(3)),
            "price": round(rng.uniform(1, 500), 2),
            "stock": rng.randint(0, 1000),
            "dims": {"w": rng.randint(1, 200), "h": rng.randint(1, 200), "d": rng.randint(1, 200)},
            "tags": [rng.choice(["new", "sale", "eco", "bulk"]) for _ in range(rng.randint(0, 3))],
        }
        for i in range(4000)
    ]
    return {"catalogue": {"name": "spring", "products": products},
            "warehouses": [{"id": i, "city": rng.choice(["Lyon", "Oslo", "Porto"])} for i in range(12)]}


def config_dates(rng: random.Random) -> dict[str, Any]:
    start = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    zones = [datetime.timezone.utc, datetime.timezone(datetime.timedelta(hours=2)),
             datetime.timezone(datetime.timedelta(hours=-7, minutes=-30))]
    releases = [
        {"version": f"1.{i}.0", "published": (start + datetime.timedelta(days=3 * i)).astimezone(rng.choice(zones)),
         "supported_until": datetime.date(2026, 1, 1) + datetime.timedelta(days=rng.randint(0, 900))}
        for i in range(300)
    ]
    log = [
        {"at": datetime.datetime(2024, 5, 1) + datetime.timedelta(seconds=rng.randint(0, 10**7),
                                                                     microseconds=rng.choice([0, rng.randint(0, 999999)])),
         "level": rng.choice(["info", "warn", "error"]), "code": rng.randint(100, 599)}
        for _ in range(3000)
    ]
    schedule = {f"job_{i}": {"at": datetime.time(rng.randint(0, 23), rng.choice([0, 15, 30, 45])),
                             "from": datetime.date(2024, rng.randint(1, 12), rng.randint(1, 28)),
                             "retries": rng.randint(0, 5)} for i in range(100)}
    return {"service": {"name": "dates", "started": start}, "releases": releases, "log": log, "schedule": schedule}


TOML_GENERATORS: dict[str, Callable[[random.Random], Any]] = {
    "deep-tables": deep_tables,
    "arrays-of-tables": arrays_of_tables,
    "config-dates": config_dates,
}


def _build(generators: dict[str, Callable[[random.Random], Any]], names: list[str] | None) -> list[tuple[str, Any]]:
    return [(name, generators[name](random.Random(f"{SEED}:{name}"))) for name in names or list(generators)]


def documents(names: list[str] | None = None) -> list[tuple[str, Any]]:
    """(name, object) pairs, each built from its own generator seeded with SEED."""
    return _build(GENERATORS, names)


def toml_documents(names: list[str] | None = None) -> list[tuple[str, Any]]:
    """The documents of TOML-specific shapes, as documents() makes the others."""
    return _build(TOML_GENERATORS, names)


def main() -> None:
    for name, obj in documents() + toml_documents():
        print(f"{name:16} {len(json.dumps(obj, ensure_ascii=False, default=str).encode()):>12,} bytes of JSON")


if __name__ == "__main__":
    main()
