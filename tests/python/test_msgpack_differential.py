"""msgpack_ext goes straight between Python objects and bytes; the value-tree
road it replaced (the bridge with the tree Packer and Unpacker) is kept in the
test-only module codec_tarn._tree_paths. Both must give the same bytes, the
same values and the same errors (type and message) for every input the tree
road handles. What only msgpack_ext reads and writes (float 32, extensions,
keys other than str) the tree road refuses, and msgpack_ext must not.
"""

from __future__ import annotations

import re
from typing import Any, Callable

import pytest
from hypothesis import HealthCheck, given, settings

from codec_tarn import errors, msgpack_ext
from conftest import SURROGATES, ReversedList, StrSub, msgpack_wire, outcome, python_objects, rarely, same_outcome
from hypothesis import strategies as st

tree = pytest.importorskip("codec_tarn._tree_paths", reason="built only with CODEC_TARN_BUILD_TREE_PATHS")

SETTINGS = settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def assert_same_outcome(straight: Callable[[], Any], through_tree: Callable[[], Any]) -> None:
    ours, theirs = outcome(straight), outcome(through_tree)
    assert same_outcome(ours, theirs), f"straight path: {ours!r}\ntree path: {theirs!r}"


# The tree road writes a bytes key as a str; msgpack_ext writes it as bin and takes other scalar keys.
TREE_KEYS = rarely(st.text(max_size=10) | st.builds(StrSub, st.text(max_size=10)), st.sampled_from(SURROGATES))

# What the tree road refuses and msgpack_ext writes: bytes-like values as bin.
TREE_ONLY_PACK_REFUSALS = re.compile(r"Unsupported type: <class '(bytearray|memoryview)'>")

# What the tree road refuses and msgpack_ext reads.
TREE_ONLY_REFUSALS = re.compile(r"Unknown tag: 0x(C7|C8|C9|CA|D4|D5|D6|D7|D8)|std::get: wrong index for variant")


@SETTINGS
@given(python_objects(TREE_KEYS))
def test_pack_matches_the_tree_path(obj):
    ours, theirs = outcome(lambda: msgpack_ext.pack(obj)), outcome(lambda: tree.msgpack_pack(obj))
    if theirs[0] == "error" and TREE_ONLY_PACK_REFUSALS.fullmatch(theirs[2]):
        assert ours != theirs, f"still refused: {theirs!r}"
    else:
        assert same_outcome(ours, theirs), f"straight path: {ours!r}\ntree path: {theirs!r}"


@SETTINGS
@given(msgpack_wire())
def test_unpack_matches_the_tree_path(data):
    ours, theirs = outcome(lambda: msgpack_ext.unpack(data)), outcome(lambda: tree.msgpack_unpack(data))
    if theirs[0] == "error" and TREE_ONLY_REFUSALS.fullmatch(theirs[2]):
        assert ours != theirs, f"still refused: {theirs!r}"
    elif data == b"":
        assert ours == ("error", errors.DecodeRuntimeError, "Cannot unpack empty input: it holds no MessagePack value")
    elif ours[:2] == ("error", errors.DecodeValueError) and ours[2].startswith("map key of unhashable type"):
        # refused at once, where the tree road first decodes the key and meets whatever is wrong in it
        assert theirs[0] == "error", theirs
    else:
        assert same_outcome(ours, theirs), f"straight path: {ours!r}\ntree path: {theirs!r}"


# --- Objects that Python code changes while they are packed ----------------------
# Built afresh for each road, since packing changes them.


def dict_changed_by_an_iterator() -> dict:
    d: dict = {}

    class Reorder(list):
        def __iter__(self):
            d["late"] = 1
            d["b"] = d.pop("b")  # moves b to the end: the walk meets it a second time
            return list.__iter__(self)

    d.update(a=Reorder([1]), b=0, c=3)
    return d


def key_met_twice() -> dict:
    d: dict = {}

    class Again(list):
        def __iter__(self):
            d.pop("a")
            d["a"] = "second"
            return list.__iter__(self)

    d["a"] = "first"
    d["b"] = Again([1])
    return d


def list_shrunk_by_an_iterator() -> list:
    outer: list = []

    class Shrink(list):
        def __iter__(self):
            del outer[2:]
            return list.__iter__(self)

    outer.extend([Shrink([1]), "x", "y", "z"])
    return outer


def list_grown_past_sixteen_by_an_iterator() -> list:
    outer: list = []

    class Grow(list):
        def __iter__(self):
            outer.extend(range(20))
            return list.__iter__(self)

    outer.extend([Grow([1]), "x"])
    return outer


def iterator_failing_after_an_unsupported_item() -> list:
    class Failing(list):
        def __iter__(self):
            yield 1
            yield {1, 2}
            raise KeyError("never reached")

    return [Failing()]


def iterator_failing_first() -> list:
    class Failing(list):
        def __iter__(self):
            yield 1
            raise KeyError("boom")

    return ["a", Failing(), {3}]


def long_iterator() -> Any:
    return ReversedList(range(70_000))


class DistinctStr(str):
    """A str key that equals only itself: a dict holds several with the same text."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


def repeated_keys_in_nested_dicts() -> dict:
    a, b, k = DistinctStr("a"), DistinctStr("b"), DistinctStr("k")
    return {"x": {"a": 1, a: 2, b: [{"k": 1, k: {"a": 1, a: ["a"]}}], "b": 3}}


CHANGING = [dict_changed_by_an_iterator, key_met_twice, list_shrunk_by_an_iterator,
            list_grown_past_sixteen_by_an_iterator, iterator_failing_after_an_unsupported_item,
            iterator_failing_first, long_iterator, repeated_keys_in_nested_dicts]


@pytest.mark.parametrize("make", CHANGING, ids=[f.__name__ for f in CHANGING])
def test_objects_changed_while_packed(make):
    assert_same_outcome(lambda: msgpack_ext.pack(make()), lambda: tree.msgpack_pack(make()))


# --- Invalid UTF-8: which error wins ----------------------------------------------
# The tree road decoded the whole input before it made a single str, and made
# strs only for what the final dicts kept.

BAD_1 = "a2 ff fe"  # a str holding FF FE
BAD_2 = "a1 80"  # a str holding a lone continuation byte

UTF8_ORDER = [
    pytest.param("82 a1 61" + BAD_1 + "a1 61 01", ("ok", {"a": 1}), id="replaced-bad-value-is-never-made"),
    pytest.param("92" + BAD_1 + "dd 00 00 00 09", ("error", errors.DecodeRuntimeError), id="later-wire-error-wins"),
    pytest.param("92" + BAD_1 + "81 c1 02", ("error", errors.DecodeRuntimeError), id="later-error-in-a-key-wins"),
    pytest.param("92" + BAD_1 + "91" * 600, ("error", errors.DecodeValueError), id="later-nesting-error-wins"),
    pytest.param("82 a1 61" + BAD_1 + BAD_2 + "01", ("error", errors.DecodeUnicodeError), id="value-before-later-key"),
    pytest.param("83 a1 61 01" + BAD_2 + "02 a1 61" + BAD_1, ("error", errors.DecodeUnicodeError),
                 id="replaced-value-keeps-first-place"),
    pytest.param("82" + BAD_2 + "01" + BAD_2 + "02", ("error", errors.DecodeUnicodeError), id="repeated-bad-key"),
    pytest.param("93 c0" + BAD_1 + BAD_2, ("error", errors.DecodeUnicodeError), id="first-of-two-values"),
]


@pytest.mark.parametrize("hexed, expected", UTF8_ORDER)
def test_invalid_utf8_is_reported_as_the_tree_road_did(hexed, expected):
    data = bytes.fromhex(hexed)
    ours = outcome(lambda: msgpack_ext.unpack(data))
    assert same_outcome(ours, outcome(lambda: tree.msgpack_unpack(data)))
    assert ours[:2] == expected if expected[0] == "error" else same_outcome(ours, expected)
