"""toml_ext.dumps writes straight from Python objects; the test-only module
codec_tarn._tree_paths goes through the bridge to the TOML value tree, then the
tree Writer. Both end in the one Emitter, so this guards the bridge and the
Writer's tree walk, which must tell the Emitter what the Python walk tells it:
the same text and the same errors (type and message) for every input the tree
can hold. Dates and times, which it cannot, are tested against tomllib in test_toml.py.
"""

from __future__ import annotations

from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from codec_tarn import toml_ext
from helpers import CHANGING, DictSub, ListSub, ReversedList, outcome, python_objects, rarely, same_outcome

tree = pytest.importorskip("codec_tarn._tree_paths", reason="built only with CODEC_TARN_BUILD_TREE_PATHS")

SETTINGS = settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def assert_same_outcome(make) -> None:
    ours, theirs = outcome(lambda: toml_ext.dumps(make())), outcome(lambda: tree.toml_dumps(make()))
    assert same_outcome(ours, theirs), f"straight path: {ours!r}\ntree path: {theirs!r}"


@SETTINGS
@given(python_objects())
def test_dumps_matches_the_tree_path(obj):
    assert_same_outcome(lambda: obj)


# Shapes where the layout decides most: tables with pairs after their
# sub-tables, arrays about the five-item inline limit with a table anywhere,
# multi-line arrays inside inline tables inside arrays, keys that repeat as
# bytes, text that is not ASCII (one to four bytes a character, escapes).
KEYS = st.sampled_from(["a", b"a", "b", "k", "a.b", "", "é", "é".encode(), "数", "x y", 'q"'])
LEAVES = st.one_of(st.integers(-3, 3), st.floats(), st.booleans(), st.none(),
                   st.sampled_from(["", "ascii", "é", "ÿ\x00", "\u0100", "数据", "😀", "\t\"\\\x7f", "日本😀é"]))


def _toml_containers(children: st.SearchStrategy) -> st.SearchStrategy:
    lists = st.lists(children, min_size=0, max_size=8)
    dicts = st.dictionaries(KEYS, children, max_size=5)
    return st.one_of(lists, dicts, dicts, st.builds(tuple, lists), st.builds(ReversedList, lists),
                     st.builds(DictSub, dicts), st.builds(ListSub, lists))


def toml_shaped() -> st.SearchStrategy:
    return st.recursive(rarely(LEAVES, st.sampled_from([2**64, {1}, "\ud800"]), 2), _toml_containers, max_leaves=40)


@SETTINGS
@given(toml_shaped())
def test_layout_matches_the_tree_path(obj):
    assert_same_outcome(lambda: obj)


@SETTINGS
@given(st.dictionaries(KEYS, toml_shaped(), max_size=6))
def test_tables_match_the_tree_path(obj):
    assert_same_outcome(lambda: obj)


# --- Objects that Python code changes while they are written ---------------------


def table_reordered_by_an_iterator() -> dict:
    d: dict = {}

    class Reorder(list):
        def __iter__(self):
            d["t"] = d.pop("t")  # the sub-table is met again after the late pair
            d["late"] = 1
            return list.__iter__(self)

    d.update(t={"x": 1, "s": {"y": 2}}, a=Reorder([1, 2, 3, 4, 5, 6]), b=0)
    return d


def repeated_tables_with_late_pairs() -> dict:
    return {"t": {"x": {"y": 1}, b"x": {"z": 2}, "late": 3, "s": {}}, b"t": {"q": [1, {"a": 1, b"a": 2}]},
            "p": 1, "t2": {"w": 1}, b"p": 2}


def list_grown_past_five_by_an_iterator() -> list:
    outer: list = []

    class Grow(list):
        def __iter__(self):
            outer.extend([{"k": 1}, 2, 3, 4, 5])
            return list.__iter__(self)

    outer.extend([Grow([1]), "x"])
    return outer


def list_shrunk_below_six_by_an_iterator() -> dict:
    outer: list = []

    class Shrink(list):
        def __iter__(self):
            del outer[3:]
            return list.__iter__(self)

    outer.extend([Shrink([[1, 2, 3, 4, 5, 6]]), "x", "y", "z", "w", "v", "u"])
    return {"a": outer}


TOML_CHANGING = [table_reordered_by_an_iterator, repeated_tables_with_late_pairs,
                 list_grown_past_five_by_an_iterator, list_shrunk_below_six_by_an_iterator]


@pytest.mark.parametrize("make", CHANGING + TOML_CHANGING, ids=[f.__name__ for f in CHANGING + TOML_CHANGING])
def test_objects_changed_while_written(make):
    assert_same_outcome(make)


def bytes_key_with_invalid_utf8() -> Any:
    return {"é": [1, {b"\xff\xfe": "数"}]}


@pytest.mark.parametrize("make", [bytes_key_with_invalid_utf8, lambda: {b"\xc3\xa9": 1, "é": 2}],
                         ids=["invalid", "valid-repeat"])
def test_bytes_keys_decode_as_the_tree_path(make):
    assert_same_outcome(make)
