"""The deepest documents the codecs accept (the nesting bound, 512 levels) go
through in a thread with a small native stack: the walks keep their frames
off it. Each case is (codec, case, role, argument); a new codec adds its cases to CASES.
"""

from __future__ import annotations

import threading
from typing import Any, Callable

import pytest

from codec_tarn import msgpack_ext, nix_ext, toml_ext
from helpers import NESTING_BOUND, asan_loaded, nested, outcome

STACK_SIZE = 256 * 1024
# Under AddressSanitizer (scripts/asan-pytest.sh) the redzones make every native
# frame several times larger, so there the test checks only that the walks stay correct.
ASAN_STACK_SIZE = 64 * STACK_SIZE


def deepest(kind: str) -> Any:
    return nested("leaf", NESTING_BOUND, kind)


# (codec, case, role, argument): role is the codec's "dumps" or "loads".
CASES: list[tuple[str, str, str, Any]] = [
    ("msgpack", "pack-lists", "dumps", deepest("list")),
    ("msgpack", "pack-dicts", "dumps", deepest("dict")),
    ("msgpack", "pack-mixed", "dumps", deepest("mixed")),
    ("msgpack", "unpack-arrays", "loads", msgpack_ext.pack(deepest("list"))),
    ("msgpack", "unpack-maps", "loads", msgpack_ext.pack(deepest("dict"))),
    ("msgpack", "unpack-mixed", "loads", msgpack_ext.pack(deepest("mixed"))),
    # One level more: the error has to unwind through every level too.
    ("msgpack", "pack-beyond", "dumps", nested("leaf", NESTING_BOUND + 1, "mixed")),
    ("msgpack", "unpack-beyond", "loads", b"\x91" * NESTING_BOUND + b"\x81\xa1k\xc0"),
    ("nix", "dumps-lists", "dumps", deepest("list")),
    ("nix", "dumps-dicts", "dumps", deepest("dict")),
    ("nix", "dumps-mixed", "dumps", deepest("mixed")),
    ("nix", "loads-lists", "loads", nix_ext.dumps(deepest("list"))),
    ("nix", "loads-sets", "loads", nix_ext.dumps(deepest("dict"))),
    ("nix", "loads-mixed", "loads", nix_ext.dumps(deepest("mixed"))),
    # Each component of a dotted path nests one set deeper.
    ("nix", "loads-dotted-path", "loads", "{ " + ".".join(["a"] * (NESTING_BOUND - 1)) + " = [ ]; }"),
    ("nix", "dumps-beyond", "dumps", nested("leaf", NESTING_BOUND + 1, "mixed")),
    ("nix", "loads-beyond", "loads", "[" * (NESTING_BOUND + 1) + "]" * (NESTING_BOUND + 1)),
    # A TOML document is a table: the root dict is the first level.
    ("toml", "dumps-dicts", "dumps", deepest("dict")),
    ("toml", "dumps-lists", "dumps", {"k": nested("leaf", NESTING_BOUND - 1, "list")}),
    ("toml", "dumps-mixed", "dumps", {"k": nested("leaf", NESTING_BOUND - 1, "mixed")}),
    ("toml", "dumps-beyond", "dumps", nested("leaf", NESTING_BOUND + 1, "dict")),
    ("toml", "loads-tables", "loads", toml_ext.dumps(deepest("dict"))),
    ("toml", "loads-arrays", "loads", toml_ext.dumps({"k": nested("leaf", NESTING_BOUND - 1, "list")})),
    ("toml", "loads-mixed", "loads", toml_ext.dumps({"k": nested("leaf", NESTING_BOUND - 1, "mixed")})),
    ("toml", "loads-inline", "loads", "k = " + "{ a = " * (NESTING_BOUND - 1) + "1" + " }" * (NESTING_BOUND - 1)),
    ("toml", "loads-beyond", "loads", "k = " + "[" * NESTING_BOUND + "]" * NESTING_BOUND),
    ("toml", "loads-inline-beyond", "loads", "k = " + "{ a = " * NESTING_BOUND + "1" + " }" * NESTING_BOUND),
    ("toml", "loads-header-beyond", "loads", "[" + ".".join(["a"] * NESTING_BOUND) + "]"),
]


def small_stack() -> int:
    return ASAN_STACK_SIZE if asan_loaded() else STACK_SIZE


def outcome_in_thread(function: Callable[[Any], Any], argument: Any, stack_size: int) -> tuple:
    result: list[tuple] = []
    previous = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=lambda: result.append(outcome(lambda: function(argument))))
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    return result[0]


@pytest.mark.parametrize(("codec", "case", "role", "argument"),
                         [pytest.param(*c, id=f"{c[0]}.{c[1]}") for c in CASES], indirect=["codec"])
def test_deepest_documents_in_a_small_stack(codec, case, role, argument):
    function = getattr(codec, role)
    in_thread = outcome_in_thread(function, argument, small_stack())
    assert in_thread == outcome(lambda: function(argument))
    if case.endswith("beyond"):
        assert in_thread[0] == "error" and issubclass(in_thread[1], ValueError)
    else:
        assert in_thread[0] == "ok"
