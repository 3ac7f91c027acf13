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
from helpers import CHANGING, SURROGATES, StrSub, msgpack_wire, outcome, python_objects, rarely, same_outcome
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
