"""nix_ext.loads builds Python objects straight from the syntax tree; the road it
replaced (the Reader's value tree, then the bridge's to_py) is kept in the
test-only module codec_tarn._tree_paths. Both must give the same values (types,
float bits, key order) and the same errors (type and message) for every text.
"""

from __future__ import annotations

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from codec_tarn import nix_ext
from helpers import outcome, python_objects, same_outcome

tree = pytest.importorskip("codec_tarn._tree_paths", reason="built only with CODEC_TARN_BUILD_TREE_PATHS")

SETTINGS = settings(max_examples=500, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def raw(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def assert_same_outcome(text: str | bytes) -> None:
    ours, theirs = outcome(lambda: nix_ext.loads(text)), outcome(lambda: tree.nix_loads(text))
    assert same_outcome(ours, theirs), f"text: {text!r}\nstraight path: {ours!r}\ntree path: {theirs!r}"


# Values and keys that the reader treats differently: escapes, both string
# forms, numbers at and past their ranges, names that repeat across bindings.
# A lone surrogate stands for a raw byte (surrogateescape): invalid UTF-8.
NAMES = st.sampled_from(["a", "b", "x", "a-b", "_'", '"a"', '"a.b"', '"\\u00e9"', '"\\n"', '""', '"\udcff"'])
SCALARS = st.sampled_from([
    "1", "-1", "(-7)", "(- 2.5)", "0.5", "-0.0", "1e999", "1.0e-400", "9223372036854775807",
    "9223372036854775808", "-9223372036854775809", "true", "false", "null", "x", "pkgs.hello",
    '"s"', '"a\\tb\\"c\\$d\\\\"', '"${x}"', "''\n  ind\n    ented\n''", "''a ''' b ''$ c''", '"\udcff"', '"\udce9t\udce9"',
    '"\u00e9\U0001F600"',
])


@st.composite
def nix_values(draw, depth: int = 0) -> str:
    if depth >= 4 or draw(st.integers(0, 2)) == 0:
        return draw(SCALARS)
    if draw(st.booleans()):
        items = draw(st.lists(st.deferred(lambda: nix_values(depth + 1)), max_size=4))
        return "[ " + " ".join(items) + " ]"
    bindings = draw(st.lists(st.tuples(st.lists(NAMES, min_size=1, max_size=3),
                                       st.deferred(lambda: nix_values(depth + 1))), max_size=5))
    return "{ " + " ".join(".".join(path) + " = " + value + ";" for path, value in bindings) + " }"


@SETTINGS
@given(nix_values())
def test_loads_matches_the_tree_path(text):
    # Dotted paths over repeated names exercise every merge rule and error;
    # undecodable strings may be replaced by later bindings or stay.
    assert_same_outcome(raw(text))


@SETTINGS
@given(nix_values(), st.integers(0, 400), st.integers(0, 6), st.binary(max_size=4))
def test_damaged_text_matches_the_tree_path(text, at, cut, insert):
    data = raw(text)
    at = min(at, len(data))
    assert_same_outcome(data[:at] + insert + data[at + cut:])


@pytest.mark.parametrize("text", [
    '{ a = "\xff"; a = 1; }',                 # replaced before the end: no error on either road
    '{ a.x = 1; b = "\xff"; a.y = "\xfe"; }',  # the first undecodable text in the result's order
    '{ "\xff" = 1; a = "\xfe"; }',              # a key before any value
    '{ a = { "\xff" = 1; }; a = { b = 2; }; }',  # merged one level deep: the key stays
    '[ 1 "\xff" ]',
    '{ a = 1; a.b = "\xff"; }',                  # the merge error comes first
])
def test_undecodable_text_matches_the_tree_path(text):
    assert_same_outcome(text.encode("latin-1"))


# --- dumps: the straight writer against from_py and the tree Writer -----------------

def assert_same_text(obj, **options) -> None:
    ours = outcome(lambda: nix_ext.dumps(obj, **options))
    theirs = outcome(lambda: tree.nix_dumps(obj, **options))
    assert same_outcome(ours, theirs), f"object: {obj!r}\noptions: {options}\nstraight: {ours!r}\ntree: {theirs!r}"


LAYOUTS = st.fixed_dictionaries({
    "indent": st.sampled_from([0, 1, 2, 4]),
    "sort_keys": st.booleans(),
    "inline_lists": st.booleans(),
    "inline_arrays": st.booleans(),
    "max_inline": st.sampled_from([0, 1, 2, 3, 8]),
})


@SETTINGS
@given(python_objects(), LAYOUTS)
def test_dumps_matches_the_tree_path(obj, layout):
    assert_same_text(obj, **layout)


@pytest.mark.parametrize("obj", [
    # a repeated key keeps the first place and the last value; a container dropped
    # with the earlier value must not keep the set on several lines
    [{"a": [1, 2], "b": 1, b"a": 3}],
    [{"a": 1, b"a": {"x": 1}}],
    {"b": 1, "a": [1, -2], b"b": [{"z": -1.5, "y": "s"}]},
    # the first writer error in the text's order, after sorting and merging
    {"b": float("nan"), "a": "x\0y"},
    {"b\0": 1, "a": float("inf")},
    {"a": float("nan"), b"a": 1},
    [[-1, -0.0, (-2,)], {"k": [-3]}],
    {"in": 1, "a-b": 2, "1a": 3, "": 4, "\u00e9": 5, "${x}": 6},
])
@pytest.mark.parametrize("sort_keys", [False, True])
def test_dumps_corner_cases_match_the_tree_path(obj, sort_keys):
    for max_inline in (0, 2, 8):
        assert_same_text(obj, sort_keys=sort_keys, max_inline=max_inline)
