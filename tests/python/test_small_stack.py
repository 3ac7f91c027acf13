"""The deepest documents the codecs accept (the nesting bound, 512 levels) go
through in a thread with a small native stack: the walks keep their frames
off it. Each case is (name, function, argument); other codecs add theirs to CASES.
"""

from __future__ import annotations

import os
import threading
from typing import Any, Callable

import pytest

from codec_tarn import msgpack_ext, nix_ext, toml_ext
from conftest import NESTING_BOUND, nested

STACK_SIZE = 256 * 1024
# scripts/asan-pytest.sh sets ASAN_OPTIONS; AddressSanitizer's redzones make every native
# frame several times larger, so there the test checks only that the walks stay correct.
ASAN_STACK_SIZE = 64 * STACK_SIZE


def deepest(kind: str) -> Any:
    return nested("leaf", NESTING_BOUND, kind)


CASES: list[tuple[str, Callable[[Any], Any], Any]] = [
    ("msgpack.pack-lists", msgpack_ext.pack, deepest("list")),
    ("msgpack.pack-dicts", msgpack_ext.pack, deepest("dict")),
    ("msgpack.pack-mixed", msgpack_ext.pack, deepest("mixed")),
    ("msgpack.unpack-arrays", msgpack_ext.unpack, msgpack_ext.pack(deepest("list"))),
    ("msgpack.unpack-maps", msgpack_ext.unpack, msgpack_ext.pack(deepest("dict"))),
    ("msgpack.unpack-mixed", msgpack_ext.unpack, msgpack_ext.pack(deepest("mixed"))),
    # One level more: the error has to unwind through every level too.
    ("msgpack.pack-beyond", msgpack_ext.pack, nested("leaf", NESTING_BOUND + 1, "mixed")),
    ("msgpack.unpack-beyond", msgpack_ext.unpack, b"\x91" * NESTING_BOUND + b"\x81\xa1k\xc0"),
    ("nix.dumps-lists", nix_ext.dumps, deepest("list")),
    ("nix.dumps-dicts", nix_ext.dumps, deepest("dict")),
    ("nix.dumps-mixed", nix_ext.dumps, deepest("mixed")),
    ("nix.loads-lists", nix_ext.loads, nix_ext.dumps(deepest("list"))),
    ("nix.loads-sets", nix_ext.loads, nix_ext.dumps(deepest("dict"))),
    ("nix.loads-mixed", nix_ext.loads, nix_ext.dumps(deepest("mixed"))),
    # Each component of a dotted path nests one set deeper.
    ("nix.loads-dotted-path", nix_ext.loads, "{ " + ".".join(["a"] * (NESTING_BOUND - 1)) + " = [ ]; }"),
    ("nix.dumps-beyond", nix_ext.dumps, nested("leaf", NESTING_BOUND + 1, "mixed")),
    ("nix.loads-beyond", nix_ext.loads, "[" * (NESTING_BOUND + 1) + "]" * (NESTING_BOUND + 1)),
    # A TOML document is a table: the root dict is the first level.
    ("toml.dumps-dicts", toml_ext.dumps, deepest("dict")),
    ("toml.dumps-lists", toml_ext.dumps, {"k": nested("leaf", NESTING_BOUND - 1, "list")}),
    ("toml.dumps-mixed", toml_ext.dumps, {"k": nested("leaf", NESTING_BOUND - 1, "mixed")}),
    ("toml.dumps-beyond", toml_ext.dumps, nested("leaf", NESTING_BOUND + 1, "dict")),
    ("toml.loads-tables", toml_ext.loads, toml_ext.dumps(deepest("dict"))),
    ("toml.loads-arrays", toml_ext.loads, toml_ext.dumps({"k": nested("leaf", NESTING_BOUND - 1, "list")})),
    ("toml.loads-mixed", toml_ext.loads, toml_ext.dumps({"k": nested("leaf", NESTING_BOUND - 1, "mixed")})),
    ("toml.loads-inline", toml_ext.loads, "k = " + "{ a = " * (NESTING_BOUND - 1) + "1" + " }" * (NESTING_BOUND - 1)),
    ("toml.loads-beyond", toml_ext.loads, "k = " + "[" * NESTING_BOUND + "]" * NESTING_BOUND),
    ("toml.loads-inline-beyond", toml_ext.loads, "k = " + "{ a = " * NESTING_BOUND + "1" + " }" * NESTING_BOUND),
    ("toml.loads-header-beyond", toml_ext.loads, "[" + ".".join(["a"] * NESTING_BOUND) + "]"),
]


def small_stack() -> int:
    return ASAN_STACK_SIZE if "ASAN_OPTIONS" in os.environ else STACK_SIZE


def outcome_in_thread(function: Callable[[Any], Any], argument: Any, stack_size: int) -> tuple:
    result: list[tuple] = []

    def run() -> None:
        try:
            result.append(("ok", function(argument)))
        except Exception as exc:  # noqa: BLE001 - compared with the main thread's outcome
            result.append(("error", type(exc), str(exc)))

    previous = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    return result[0]


def outcome_here(function: Callable[[Any], Any], argument: Any) -> tuple:
    try:
        return ("ok", function(argument))
    except Exception as exc:  # noqa: BLE001
        return ("error", type(exc), str(exc))


@pytest.mark.parametrize("name, function, argument", CASES, ids=[c[0] for c in CASES])
def test_deepest_documents_in_a_small_stack(name, function, argument):
    in_thread = outcome_in_thread(function, argument, small_stack())
    assert in_thread == outcome_here(function, argument)
    if name.endswith("beyond"):
        assert in_thread[0] == "error" and issubclass(in_thread[1], ValueError)
    else:
        assert in_thread[0] == "ok"
