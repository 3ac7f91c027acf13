"""Typed reading (``type=...``) against msgspec, and against reading untyped and
building the dataclasses by hand.

Run: ``.venv/bin/python bench/bench_typed.py [--target SECONDS]``. A twitter-like
document (statuses with users, entities and hashtags) is decoded

- by us into plain dataclasses, and into ``slots=True`` dataclasses,
- by msgspec into the same dataclasses, and into msgspec Structs of the same shape,
- by us without a type (``unpack``),

and the ratios print as msgspec's time (or our untyped time) over ours, so a
ratio >= 1.0 means our typed decode is at least as fast. The peak memory of
one decode of each kind follows, beside ``json.loads`` of the same document.
The Structs are made from the dataclasses, field for field. ``run`` gives the
typed rows of the README table (bench/run_all.py).

The same document as TOML and as Nix text (every reply id an int, since TOML
has no null) is then read by ``toml_ext.loads`` / ``nix_ext.loads`` with
``type=``, and untyped with the dataclasses built by hand from the dicts
(``Status(**{**s, "user": User(**s["user"]), ...})``, what a program without
typed reading writes); the ratio is the latter's time over the former's.

``--instructions N`` instead decodes the document untyped N times and nothing
else: run it under ``valgrind --tool=callgrind`` with two values of N to get
the instructions of one untyped unpack (the difference over the difference of N).
With ``--case`` (toml-untyped, toml-typed, toml-by-hand, and the same for nix)
it runs that read of the text document N times instead.
"""


import argparse
import dataclasses
import json
import random
import sys
import timeit
import tracemalloc
import types
import typing
from pathlib import Path
from typing import Any, Optional

import msgspec
import tomli_w

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_common import (  # noqa: E402
    DEFAULT_ROUNDS, DEFAULT_TARGET, OURS, Result, compare, print_results,
)

from codec_tarn import msgpack_ext, nix_ext, toml_ext  # noqa: E402

SEED = 37


def twitter_like(count: int = 400) -> dict:
    rng = random.Random(SEED)
    words = ["alpha", "beta", "gamma", "delta", "nix", "toml", "pack", "rust", "go", "python", "data", "fast"]

    def text(n: int) -> str:
        return " ".join(rng.choice(words) for _ in range(n))

    statuses = []
    for i in range(count):
        user = {
            "id": rng.randrange(10**9),
            "name": text(2),
            "screen_name": rng.choice(words) + str(i),
            "location": text(1),
            "description": text(8),
            "followers_count": rng.randrange(10**6),
            "friends_count": rng.randrange(10**4),
            "verified": rng.random() < 0.1,
            "lang": rng.choice(["en", "ja", "de"]),
            "created_at": "Sat Sep 01 00:00:00 +0000 2012",
        }
        statuses.append(
            {
                "id": rng.randrange(10**17),
                "id_str": str(rng.randrange(10**17)),
                "text": text(14),
                "created_at": "Sun Aug 31 00:29:15 +0000 2014",
                "truncated": False,
                "in_reply_to_status_id": rng.choice([None, rng.randrange(10**17)]),
                "retweet_count": rng.randrange(1000),
                "favorite_count": rng.randrange(1000),
                "favorited": False,
                "retweeted": False,
                "lang": user["lang"],
                "user": user,
                "entities": {
                    "hashtags": [{"text": rng.choice(words), "indices": [rng.randrange(100), rng.randrange(100, 140)]}
                                 for _ in range(rng.randrange(3))],
                    "urls": [],
                    "user_mentions": [{"screen_name": rng.choice(words), "id": rng.randrange(10**9),
                                       "indices": [1, 9]} for _ in range(rng.randrange(2))],
                },
            }
        )
    return {"statuses": statuses, "search_metadata": {"count": count, "max_id": 10**17, "query": "%23nix"}}


def schema(slots: bool):
    """The document's dataclasses, plain or with slots."""
    dc = dataclasses.dataclass(slots=slots)

    @dc
    class Hashtag:
        text: str
        indices: list[int]

    @dc
    class Mention:
        screen_name: str
        id: int
        indices: list[int]

    @dc
    class Entities:
        hashtags: list[Hashtag]
        urls: list[str]
        user_mentions: list[Mention]

    @dc
    class User:
        id: int
        name: str
        screen_name: str
        location: str
        description: str
        followers_count: int
        friends_count: int
        verified: bool
        lang: str
        created_at: str

    @dc
    class Status:
        id: int
        id_str: str
        text: str
        created_at: str
        truncated: bool
        in_reply_to_status_id: Optional[int]
        retweet_count: int
        favorite_count: int
        favorited: bool
        retweeted: bool
        lang: str
        user: User
        entities: Entities

    @dc
    class Metadata:
        count: int
        max_id: int
        query: str

    @dc
    class Search:
        statuses: list[Status]
        search_metadata: Metadata

    return Search


def struct_schema(root: type) -> type:
    """The same shape as msgspec Structs, made from the dataclasses under `root`: a
    Struct per dataclass, with the same fields in the same order."""
    made: dict[type, type] = {}

    def convert(tp: Any) -> Any:
        if dataclasses.is_dataclass(tp):
            return struct_of(tp)
        args = typing.get_args(tp)
        if not args:
            return tp
        converted = tuple(convert(a) for a in args)
        origin = typing.get_origin(tp)
        if origin in (typing.Union, types.UnionType):
            return typing.Union[converted]
        return origin[converted]

    def struct_of(cls: type) -> type:
        if cls not in made:
            hints = typing.get_type_hints(cls)
            fields = [(f.name, convert(hints[f.name])) for f in dataclasses.fields(cls)]
            made[cls] = msgspec.defstruct(cls.__name__, fields)
        return made[cls]

    return struct_of(root)


def by_hand(search: type):
    """The document's dataclasses built from the untyped dicts, as a program writes it."""
    fields = lambda cls: {f.name: f.type for f in dataclasses.fields(cls)}  # noqa: E731
    status = typing.get_args(fields(search)["statuses"])[0]
    metadata = fields(search)["search_metadata"]
    user, entities = fields(status)["user"], fields(status)["entities"]
    hashtag = typing.get_args(fields(entities)["hashtags"])[0]
    mention = typing.get_args(fields(entities)["user_mentions"])[0]

    def build(d: dict):
        return search(
            [
                status(**{
                    **s,
                    "user": user(**s["user"]),
                    "entities": entities(
                        [hashtag(**h) for h in s["entities"]["hashtags"]],
                        list(s["entities"]["urls"]),
                        [mention(**m) for m in s["entities"]["user_mentions"]],
                    ),
                })
                for s in d["statuses"]
            ],
            metadata(**d["search_metadata"]),
        )

    return build


def text_documents() -> dict[str, tuple[str, object]]:
    """The document as TOML and as Nix text, with each format's loads."""
    doc = twitter_like()
    for s in doc["statuses"]:
        if s["in_reply_to_status_id"] is None:
            s["in_reply_to_status_id"] = 0
    return {"toml": (tomli_w.dumps(doc), toml_ext.loads), "nix": (nix_ext.dumps(doc), nix_ext.loads)}


def text_cases(plain: type) -> dict[str, object]:
    """Each read of the text documents by name, as a call without arguments."""
    build = by_hand(plain)
    cases = {}
    for name, (text, loads) in text_documents().items():
        cases[f"{name}-untyped"] = lambda text=text, loads=loads: loads(text)
        cases[f"{name}-typed"] = lambda text=text, loads=loads: loads(text, type=plain)
        cases[f"{name}-by-hand"] = lambda text=text, loads=loads: build(loads(text))
    return cases


def best(fn, target: float) -> float:
    """Seconds per call, the best of five measurements of about `target` seconds each."""
    timer = timeit.Timer(fn)
    fn()
    number = 1
    while timer.timeit(number) < target / 10:
        number *= 2
    number = max(1, int(number * 10 * target / max(timer.timeit(number) * 10, 1e-9)))
    return min(timer.timeit(number) / number for _ in range(5))


def peak(fn) -> int:
    """Peak bytes traced while `fn` runs, the result kept alive to the end."""
    fn()
    tracemalloc.start()
    try:
        result = fn()
        _, top = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    del result
    return top


CODEC = "msgpack"
OPERATION = "unpack typed"


def run(documents: object = None, rounds: int = DEFAULT_ROUNDS, target: float = DEFAULT_TARGET) -> list[Result]:
    """The typed rows of the README table: our typed decode of the twitter-like document into
    dataclasses (plain, then slots) against msgspec decoding the same bytes into the same
    dataclasses and into Structs of the same shape. `documents` is not used: the rows need
    a document with a schema."""
    doc = twitter_like()
    data = msgspec.msgpack.encode(doc)
    structs = msgspec.msgpack.Decoder(struct_schema(schema(False)))
    results: list[Result] = []
    for label, slots in (("twitter-like, dataclasses", False), ("twitter-like, slots dataclasses", True)):
        tp = schema(slots)
        decoder = msgspec.msgpack.Decoder(tp)
        if msgpack_ext.unpack(data, type=tp) != decoder.decode(data):
            raise AssertionError(f"{label}: our typed decode differs from msgspec's")
        candidates = {
            OURS: lambda tp=tp: msgpack_ext.unpack(data, type=tp),
            "msgspec": lambda decoder=decoder: decoder.decode(data),
            "msgspec Structs": lambda: structs.decode(data),
        }
        results += compare(CODEC, OPERATION, label, candidates, rounds, target, size=len(data))
    return results


def report(results: list[Result]) -> None:
    print_results(results, size_label="packed")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", type=float, default=0.2)
    parser.add_argument("--instructions", type=int, default=None)
    parser.add_argument("--case", default=None)
    args = parser.parse_args()
    doc = twitter_like()
    data = msgspec.msgpack.encode(doc)
    if args.case is not None:
        call = text_cases(schema(False))[args.case]
        call()  # plans compiled, caches warm
        for _ in range(args.instructions or 1):
            call()
        return
    if args.instructions is not None:
        unpack = msgpack_ext.unpack
        for _ in range(args.instructions):
            unpack(data)
        return
    plain, slotted = schema(False), schema(True)
    structs = struct_schema(plain)
    ours_plain = msgpack_ext.unpack(data, type=plain)
    assert ours_plain == msgspec.msgpack.decode(data, type=plain)
    dec_plain = msgspec.msgpack.Decoder(plain)
    dec_slots = msgspec.msgpack.Decoder(slotted)
    dec_structs = msgspec.msgpack.Decoder(structs)
    times = {
        "ours typed, dataclasses": best(lambda: msgpack_ext.unpack(data, type=plain), args.target),
        "ours typed, slots dataclasses": best(lambda: msgpack_ext.unpack(data, type=slotted), args.target),
        "ours untyped": best(lambda: msgpack_ext.unpack(data), args.target),
        "msgspec, dataclasses": best(lambda: dec_plain.decode(data), args.target),
        "msgspec, slots dataclasses": best(lambda: dec_slots.decode(data), args.target),
        "msgspec, Structs": best(lambda: dec_structs.decode(data), args.target),
    }
    print(f"twitter-like document: {len(data)} bytes, {len(doc['statuses'])} statuses")
    for name, t in times.items():
        print(f"  {name:32s} {t * 1e6:10.1f} us")
    ratios = [
        ("msgspec dataclasses / ours dataclasses", times["msgspec, dataclasses"] / times["ours typed, dataclasses"]),
        ("msgspec slots / ours slots", times["msgspec, slots dataclasses"] / times["ours typed, slots dataclasses"]),
        ("msgspec Structs / ours dataclasses", times["msgspec, Structs"] / times["ours typed, dataclasses"]),
        ("ours untyped / ours dataclasses", times["ours untyped"] / times["ours typed, dataclasses"]),
        ("ours untyped / ours slots dataclasses", times["ours untyped"] / times["ours typed, slots dataclasses"]),
        ("msgspec dataclasses / ours untyped", times["msgspec, dataclasses"] / times["ours untyped"]),
        ("msgspec Structs / ours untyped", times["msgspec, Structs"] / times["ours untyped"]),
    ]
    for name, r in ratios:
        print(f"  ratio {name:40s} {r:6.2f}")
    text = json.dumps(doc)
    peaks = {
        "json.loads (the same document as JSON)": peak(lambda: json.loads(text)),
        "ours untyped": peak(lambda: msgpack_ext.unpack(data)),
        "ours typed, dataclasses": peak(lambda: msgpack_ext.unpack(data, type=plain)),
        "ours typed, slots dataclasses": peak(lambda: msgpack_ext.unpack(data, type=slotted)),
        "msgspec, dataclasses": peak(lambda: dec_plain.decode(data)),
        "msgspec, slots dataclasses": peak(lambda: dec_slots.decode(data)),
        "msgspec, Structs": peak(lambda: dec_structs.decode(data)),
    }
    print("peak memory of one decode (tracemalloc)")
    for name, p in peaks.items():
        print(f"  {name:40s} {p / 1024:10.1f} KiB")
    cases = text_cases(plain)
    for name, (text, _) in text_documents().items():
        typed, hand = cases[f"{name}-typed"], cases[f"{name}-by-hand"]
        assert typed() == hand()
        t_typed, t_hand, t_untyped = (best(c, args.target) for c in (typed, hand, cases[f"{name}-untyped"]))
        print(f"{name} text: {len(text.encode())} bytes")
        print(f"  {'typed loads':32s} {t_typed * 1e6:10.1f} us")
        print(f"  {'untyped loads + by hand':32s} {t_hand * 1e6:10.1f} us")
        print(f"  {'untyped loads alone':32s} {t_untyped * 1e6:10.1f} us")
        print(f"  ratio {'by hand / typed':40s} {t_hand / t_typed:6.2f}")


if __name__ == "__main__":
    sys.exit(main())
