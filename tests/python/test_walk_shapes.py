"""The shared walk's short cuts, at their boundaries, against real oracles.

Integers of two and three internal digits (30 bits each) are read in place,
empty lists and dicts are written without a frame, and a dict of exact str
keys and scalar values is written at once until an entry that is not. Each is
checked through every writer: MessagePack bytes against msgpack, ormsgpack
and the tree path, Nix text against the tree path and a read back, TOML text
against the tree path and tomllib.
"""

from __future__ import annotations

import collections
import datetime

import msgpack
import ormsgpack
import pytest

from codec_tarn import msgpack_ext, nix_ext, toml_ext
from helpers import NESTING_BOUND, DictSub, IntSub, StrSub, nested, outcome, same_outcome, tomllib

tree = pytest.importorskip("codec_tarn._tree_paths", reason="built only with CODEC_TARN_BUILD_TREE_PATHS")

# Every int the 64-bit writers take, around each place its form changes: one,
# two and three internal digits, 32 and 53 bits, the signed and unsigned ends.
INTS_IN_RANGE = [
    0, 1, -1, 127, 128, -32, -33,
    2**30 - 1, 2**30, 2**30 + 1, -(2**30) + 1, -(2**30), -(2**30) - 1,
    2**31 - 1, 2**31, -(2**31), -(2**31) - 1,
    2**32 - 1, 2**32, -(2**32),
    1_700_000_123_456,  # a timestamp in milliseconds
    2**53 - 1, 2**53, -(2**53), 2**53 + 1,
    2**60 - 1, 2**60, 2**60 + 1, -(2**60) + 1, -(2**60), -(2**60) - 1,
    2**62, -(2**62), 6_917_529_027_641_081_856 + 12345,
    2**63 - 1, -(2**63) + 1, -(2**63),
]
# Above the signed range: MessagePack writes them as uint64, the text formats refuse them.
INTS_UNSIGNED = [2**63, 2**63 + 1, 2**64 - 2, 2**64 - 1]
# Past every writer: three digits with a high digit of 16 or more, and more digits.
INTS_OUT_OF_RANGE = [2**64, 2**64 + 1, -(2**63) - 1, -(2**64), 2**90 - 1, 2**90, -(2**90), 2**200, -(2**200)]

# Empty lists and dicts in every place a value can stand.
EMPTIES = [
    [], {}, (),
    [[]], [{}], [()], ([],), ({},),
    {"a": []}, {"a": {}}, {"a": ()},
    [1, [], 2, {}, "x"],
    {"a": 1, "b": [], "c": {}, "d": 2},
    {"a": {"b": {"c": {}}}},
    [[[[]]]],
    [[] for _ in range(12)],  # longer than a one-line list
    [{} for _ in range(12)],
    {"t": [[], [1], [], {}], "u": {"v": [], "w": {"x": []}}},
    [{"a": []}, {"b": {}}, {}],
]

# Dicts read at once until an entry that is not an exact str key with a
# scalar value: that entry, wherever it stands, goes on through the frame.
RECORDS = [
    {"a": 1},
    {"a": 1, "b": "x", "c": 2.5, "d": None, "e": True, "f": False, "g": 2**40},
    {"a": 1, "b": [1, 2]},
    {"a": [1], "b": 2},
    {"a": 1, "b": {"c": 3}, "d": 4},
    {"a": 1, "b": 2, StrSub("c"): 3, "d": 4},
    {"a": 1, "b": IntSub(2), "c": 3},
    {"a": 1, "b": b"raw", "c": 3},
    {"a": 1, "b": (1, 2), "c": {}},
    DictSub(a=1, b=2),
    collections.OrderedDict(a=1, b=[2]),
    [{"id": i, "ok": i % 2 == 0, "v": 2**40 + i} for i in range(20)],
]

NIX_OPTIONS = [
    {},
    {"indent": 4},
    {"sort_keys": True},
    {"inline_lists": False},
    {"inline_arrays": False},
    {"max_inline": 0},
]


def in_places(value):
    """`value` alone and in each kind of container the walk reads it from."""
    return [value, [value], [1, value], (value,), {"v": value}, {"a": 1, "v": value}]


# --- integers ------------------------------------------------------------------------


@pytest.mark.parametrize("value", INTS_IN_RANGE + INTS_UNSIGNED)
def test_pack_int_as_the_peers_pack_it(value):
    for obj in in_places(value):
        ours = msgpack_ext.pack(obj)
        assert ours == msgpack.packb(obj, use_bin_type=True)
        assert ours == ormsgpack.packb(obj)
        assert ours == tree.msgpack_pack(obj)
        assert msgpack_ext.unpack(ours) == (list(obj) if isinstance(obj, tuple) else obj)


@pytest.mark.parametrize("value", INTS_IN_RANGE + INTS_UNSIGNED)
def test_pack_int_subclass_as_its_value(value):
    for obj in in_places(IntSub(value)):
        assert msgpack_ext.pack(obj) == msgpack.packb(obj, use_bin_type=True) == tree.msgpack_pack(obj)


@pytest.mark.parametrize("value", INTS_OUT_OF_RANGE)
def test_pack_int_out_of_range_fails_as_the_tree_path(value):
    for obj in in_places(value) + in_places(IntSub(value)):
        ours = outcome(lambda: msgpack_ext.pack(obj))
        assert ours[0] == "error"
        assert same_outcome(ours, outcome(lambda: tree.msgpack_pack(obj)))


@pytest.mark.parametrize("value", [True, False])
def test_bool_is_not_read_as_an_int(value):
    for obj in in_places(value):
        assert msgpack_ext.pack(obj) == ormsgpack.packb(obj) == tree.msgpack_pack(obj)
        assert nix_ext.dumps(obj) == tree.nix_dumps(obj)
    assert toml_ext.dumps({"v": value}) == tree.toml_dumps({"v": value})


# Nix reads no literal of -2**63 (minus applied to 2**63), so the writer refuses it.
NIX_INTS = [v for v in INTS_IN_RANGE if v != -(2**63)]


@pytest.mark.parametrize("value", NIX_INTS)
def test_nix_int_text(value):
    for obj in in_places(value) + in_places(IntSub(value)):
        text = nix_ext.dumps(obj)
        assert text == tree.nix_dumps(obj)
        assert nix_ext.loads(text) == (list(obj) if isinstance(obj, tuple) else obj)
    assert nix_ext.dumps(value) == str(value)


@pytest.mark.parametrize("value", INTS_UNSIGNED + INTS_OUT_OF_RANGE + [-(2**63)])
def test_text_formats_refuse_ints_past_the_signed_range(value):
    for obj in in_places(value):
        ours = outcome(lambda: nix_ext.dumps(obj))
        assert ours[0] == "error"
        assert same_outcome(ours, outcome(lambda: tree.nix_dumps(obj)))
    if value == -(2**63):
        return  # TOML holds it
    doc = {"v": value, "l": [value]}
    ours = outcome(lambda: toml_ext.dumps(doc))
    assert ours[0] == "error"
    assert same_outcome(ours, outcome(lambda: tree.toml_dumps(doc)))


@pytest.mark.parametrize("value", INTS_IN_RANGE)
def test_toml_int_text(value):
    doc = {"v": value, "s": IntSub(value), "l": [value, -value if value != -(2**63) else 0], "t": {"v": value}}
    text = toml_ext.dumps(doc)
    assert text == tree.toml_dumps(doc)
    assert tomllib.loads(text) == doc


# --- empty containers ------------------------------------------------------------------


def listed(obj):
    """obj as a reader gives it back: tuples as lists."""
    if isinstance(obj, (list, tuple)):
        return [listed(v) for v in obj]
    if isinstance(obj, dict):
        return {k: listed(v) for k, v in obj.items()}
    return obj


def holds(obj, kinds):
    """Whether a value of one of `kinds` is in obj, which a reader gives back otherwise or not at all."""
    if isinstance(obj, (list, tuple)):
        return any(holds(v, kinds) for v in obj)
    if isinstance(obj, dict):
        return any(holds(v, kinds) for v in obj.values())
    return isinstance(obj, kinds)


@pytest.mark.parametrize("obj", EMPTIES + RECORDS, ids=repr)
def test_pack_as_the_peers_pack_it(obj):
    ours = msgpack_ext.pack(obj)
    assert ours == tree.msgpack_pack(obj)
    assert ours == msgpack.packb(obj, use_bin_type=True)
    if not any(isinstance(k, StrSub) for k in (obj if isinstance(obj, dict) else {})):
        assert ours == ormsgpack.packb(obj)


@pytest.mark.parametrize("options", NIX_OPTIONS, ids=repr)
@pytest.mark.parametrize("obj", EMPTIES + RECORDS, ids=repr)
def test_nix_text_as_the_tree_path_writes_it(obj, options):
    ours = outcome(lambda: nix_ext.dumps(obj, **options))
    assert same_outcome(ours, outcome(lambda: tree.nix_dumps(obj, **options)))
    if ours[0] == "ok" and not holds(obj, bytes):
        assert nix_ext.loads(ours[1]) == listed(obj)


@pytest.mark.parametrize("obj", EMPTIES + RECORDS, ids=repr)
def test_toml_text_as_the_tree_path_writes_it(obj):
    doc = obj if isinstance(obj, dict) else {"items": obj}
    ours = outcome(lambda: toml_ext.dumps(doc))
    assert same_outcome(ours, outcome(lambda: tree.toml_dumps(doc)))
    if ours[0] == "ok" and not holds(obj, (bytes, type(None))):
        assert tomllib.loads(ours[1]) == listed(doc)


def test_empty_nix_and_toml_text():
    # The layout the one-call path must keep: "[ ]" and "{ }" in Nix, "[]" and "{  }" in TOML.
    assert nix_ext.dumps([[], {}]) == "[\n  [ ]\n  { }\n]"
    assert nix_ext.dumps({"a": [], "b": {}}) == "{\n  a = [ ];\n  b = { };\n}"
    assert toml_ext.dumps({"a": [], "b": [{}], "c": [[], []]}) == "a = []\nb = [\n    {  },\n]\nc = [[], []]\n"


# --- the nesting bound -------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["list", "dict", "tuple", "mixed"])
@pytest.mark.parametrize("innermost", [[], {}, (), {"a": 1}, [1, 2]], ids=repr)
@pytest.mark.parametrize("depth", [NESTING_BOUND - 2, NESTING_BOUND - 1, NESTING_BOUND])
def test_containers_without_a_frame_count_toward_the_bound(kind, innermost, depth):
    # `depth` containers around the innermost one: within the bound up to 511.
    obj = nested(innermost, depth, kind)
    writers = [
        (lambda: msgpack_ext.pack(obj), lambda: tree.msgpack_pack(obj)),
        (lambda: nix_ext.dumps(obj), lambda: tree.nix_dumps(obj)),
        (lambda: toml_ext.dumps({"v": obj}), lambda: tree.toml_dumps({"v": obj})),
    ]
    for ours, theirs in writers:
        result = outcome(ours)
        assert same_outcome(result, outcome(theirs))
    packed = outcome(lambda: msgpack_ext.pack(obj))
    if depth + 1 > NESTING_BOUND:
        assert packed[0] == "error" and "nesting too deep" in packed[2]
    else:
        assert packed[0] == "ok"


# --- TOML arrays written a line an item ------------------------------------------------

# Booleans and dates go into a multi-line array in one step, as numbers do:
# arrays on both sides of the length at which an array turns multi-line, and
# nested in arrays and tables.
TOML_ARRAYS = [
    [True] * n for n in range(1, 9)
] + [
    [False, 1, True, 2.5, "x", False, True],
    [[True, False] * 4, [1, 2]],
    [True, [False] * 7, {"a": [True] * 7}],
    [datetime.date(2024, 1, d) for d in range(1, 9)],
    [datetime.datetime(2024, 1, 1, 12, 0, d, tzinfo=datetime.timezone.utc) for d in range(8)] + [True],
    [datetime.time(1, d) for d in range(7)],
]


@pytest.mark.parametrize("items", TOML_ARRAYS, ids=repr)
def test_toml_arrays_a_line_an_item(items):
    for doc in ({"v": items}, {"t": {"v": items, "w": 1}}, {"v": [items, items]}):
        text = toml_ext.dumps(doc)
        if not holds(items, (datetime.date, datetime.time)):  # the tree path has no dates
            assert text == tree.toml_dumps(doc)
        assert tomllib.loads(text) == doc
