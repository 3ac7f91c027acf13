"""The Nix text we write and read, checked against Nix itself and nixfmt (nix_tools.py).

- Nix reads what dumps writes to the same value, under every option;
- the reader takes every data form Nix takes, to the value Nix makes of it;
- where the reader deliberately reads more than Nix, Nix's answer stands beside ours;
- nixfmt leaves the text of style="nixfmt" as it is.
"""

from __future__ import annotations

import itertools
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from codec_tarn import nix_ext
from nix_tools import EDGE_NUMBERS, TEXT, VALUES, nix_differences, nix_value, nixfmt_changes

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = [Path(__file__).parent / "fixtures" / "maintainers.nix", ROOT / "examples" / "project.nix"]

# Every layout option, each value of each flag at least once, and nixfmt's layout.
NIXFMT_OPTIONS = [dict(style="nixfmt"), dict(style="nixfmt", sort_keys=True)]
OPTIONS = [
    dict(indent=indent, sort_keys=sort_keys, inline_lists=inline_lists, inline_arrays=inline_arrays,
         max_inline=max_inline)
    for (sort_keys, inline_lists, inline_arrays), (indent, max_inline) in zip(
        itertools.product([False, True], repeat=3), itertools.cycle([(2, 8), (0, 0), (4, 1000), (1, 3)]))
] + NIXFMT_OPTIONS


@settings(max_examples=6, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(values=st.lists(VALUES, min_size=5, max_size=12))
def test_nix_reads_what_we_write_to_the_same_value(tmp_path_factory, values):
    cases = [(nix_ext.dumps(value, **options), value) for value in values for options in OPTIONS]
    assert nix_differences(cases, tmp_path_factory.mktemp("nix")) == []


def test_nix_reads_numbers_at_their_limits(tmp_path):
    edges = list(EDGE_NUMBERS.elements)
    cases = [(nix_ext.dumps(v), v) for v in edges]
    cases += [(nix_ext.dumps([v]), [v]) for v in edges]  # a negative one in parentheses
    cases += [(nix_ext.dumps({"k": edges}, **options), {"k": edges}) for options in OPTIONS]
    assert nix_differences(cases, tmp_path) == []


@pytest.mark.parametrize("path", FIXTURES, ids=lambda p: p.name)
def test_fixture_files_read_by_nix_and_by_us_alike(tmp_path, path):
    text = path.read_text(encoding="utf-8")
    value = nix_ext.loads(text)
    cases = [(text, value)] + [(nix_ext.dumps(value, **options), value) for options in OPTIONS]
    assert nix_differences(cases, tmp_path) == []


# Data forms Nix reads, at and beyond their limits: the reader takes each to Nix's value.
NIX_DATA_FORMS = [
    # integers
    "0", "007", "9223372036854775807", "-9223372036854775807", "[ (-9223372036854775807) ]", "{ a = -0; }",
    # floats (Nix needs a point; an exponent may follow)
    "1.", "1.5", ".5", "0.5", "1.e5", "1.0E5", "1.5e-3", "2.5e+10", "1.7976931348623157e308",
    "2.2250738585072014e-308", "4.9e-5", "-1.5", "[ (-1.5) ]", "(-2.5)", "123456789012345678901234567890.0",
    "0.30000000000000004", "1.0000000000000002",
    # strings and their escapes
    r'"a\nb\tc\rd"', r'"\"\\"', r'"\$"', r'"\${x}"', r'"\q\ \e"', '"$"', '"$$"', '"a$"', '"caf\u00e9 \U0001F600"',
    '"multi\nline"', '"\x01\x7f"', "\"''\"",
    # indented strings
    "''\n  a\n    b\n''", "''a''", "''''$''", "''a'''b''", "'''''\\n''", "'''''' ''", "''\n\tx\n''", "''$''",
    "''\n  ''${x}\n''", "''\n\n  a\n\n''",
    # sets, lists, names
    "{ }", "[ ]", "{ a.b.c = 1; a.d = 2; }", '{ "a b" = 1; "" = 2; }', '{ a."b.c" = 1; }',
    "{ a = { b = 1; }; a.c = 2; }", "{ a = { b = 1; }; a = { c = 2; }; }", "[ [ ] { } null true false ]",
    "{ my-key = 1; it's = 2; _x = 3; }", "{ true = 1; null = 2; }", "{ or = 1; }",
    # comments and line ends
    "# c\n{ a = 1; # c\n  /* c */ b = /* c */ 2; }", "/* a */ [ 1 /* b */ 2 ] # c", "{\r\n  a = 1;\r\n  b = \"x\";\r\n}\r\n",
    "{ a = ''\r\n  x\r\n''; }", "[ 1\t2 ]",
]


def test_reader_takes_every_data_form_nix_takes(tmp_path):
    cases = [(text, nix_ext.loads(text)) for text in NIX_DATA_FORMS]
    assert nix_differences(cases, tmp_path) == []


# Forms both refuse: numbers beyond the limits.
REFUSED_BY_BOTH = ["9223372036854775808", "[ (-9223372036854775809) ]", "1.0e309", "{ a = 1.5e400; }"]


@pytest.mark.parametrize("text", REFUSED_BY_BOTH)
def test_numbers_beyond_the_limits_are_refused_by_nix_and_by_us(tmp_path, text):
    with pytest.raises((OverflowError, IndexError)):
        nix_ext.loads(text)
    ok, answer = nix_value(text, tmp_path)
    assert not ok, answer
    assert "invalid" in answer


# Where the reader reads data Nix does not, or to another value (README, nix_ext): Nix's
# answer (its value as JSON, or the start of its error) beside ours.
READER_DIFFERENCES = [
    pytest.param("{ a = 1; a = 2; }", {"a": 2}, "error: attribute 'a' already defined", id="last-binding-wins"),
    pytest.param("{ a = x; b = pkgs.hello; }", {"a": None, "b": None}, "error: undefined variable 'x'",
                 id="unknown-names-read-as-null"),
    pytest.param('"a${b}c"', "a${b}c", "error: undefined variable 'b'", id="interpolation-read-as-text"),
    pytest.param("''a${b}''", "a${b}", "error: undefined variable 'b'", id="indented-interpolation-read-as-text"),
    pytest.param("[ 1 -1 ]", [1, -1], "error: syntax error, unexpected '-'", id="bare-negative-list-element"),
    pytest.param("-9223372036854775808", -(2**63), "error: invalid integer '9223372036854775808'", id="int64-min"),
    pytest.param("5.0e-324", 5e-324, "error: invalid float '5.0e-324'", id="subnormal"),
]


@pytest.mark.parametrize(("text", "ours", "nix"), READER_DIFFERENCES)
def test_reader_differences_from_nix_are_deliberate(tmp_path, text, ours, nix):
    value = nix_ext.loads(text)
    assert repr(value) == repr(ours)
    ok, answer = nix_value(text, tmp_path)
    assert not ok and answer.startswith(nix), answer


def test_nix_reads_negative_zero_as_zero_and_we_write_it(tmp_path):
    """Nix has no negative literal: -0.0 is 0 - 0.0, which is +0.0 (equal to -0.0 under ==)."""
    assert repr(nix_ext.loads("-0.0")) == "-0.0"
    text = nix_ext.dumps({"z": -0.0, "l": [-0.0]})
    assert text == "{\n  z = -0.0;\n  l = [ (-0.0) ];\n}"
    assert nix_differences([(text, {"z": -0.0, "l": [-0.0]})], tmp_path / "eq") == []
    ok, answer = nix_value(f"let d = {text}; in builtins.map builtins.toString [ d.z (builtins.head d.l) ]",
                           tmp_path / "sign")
    assert ok and answer == ["0.000000", "0.000000"], answer


# nixfmt's line breaks depend on width (100 code points after the indentation):
# long keys and strings, wide characters, and chains of one-entry lists and sets,
# which nixfmt keeps on one line while they fit.
LONG_TEXT = st.one_of(TEXT, st.text(st.sampled_from("ab-_'\u00e9\u4e2d\U0001F600 \"$\\\t\x01"), min_size=20, max_size=110))
NIXFMT_SCALARS = st.one_of(st.none(), st.booleans(), EDGE_NUMBERS, st.integers(-(2**63) + 1, 2**63 - 1),
                           st.floats(allow_nan=False, allow_infinity=False, allow_subnormal=False), LONG_TEXT)
NIXFMT_VALUES = st.recursive(
    NIXFMT_SCALARS,
    lambda children: st.one_of(
        st.lists(children, max_size=1), st.lists(children, max_size=4),
        st.dictionaries(LONG_TEXT, children, max_size=1), st.dictionaries(LONG_TEXT, children, max_size=4),
    ),
    max_leaves=30,
)


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(values=st.lists(NIXFMT_VALUES, min_size=10, max_size=25))
def test_nixfmt_leaves_our_text_alone(tmp_path_factory, values):
    texts = [nix_ext.dumps(value, **options) for value in values for options in NIXFMT_OPTIONS]
    assert nixfmt_changes(texts, tmp_path_factory.mktemp("nixfmt")) == []


def nested(depth, kind, leaf):
    for _ in range(depth):
        leaf = [leaf] if kind == "list" else {"k": leaf}
    return leaf


def test_nixfmt_leaves_edge_values_alone(tmp_path):
    edges = list(EDGE_NUMBERS.elements)
    values = [
        {}, [], [{}], [[]], {"a": {}}, {"a": []}, None, True, "", "x" * 200, edges, [[edge] for edge in edges],
        {"k": edges}, {str(i): edge for i, edge in enumerate(edges)},
        # deep nesting, one entry per level (one line while it fits) and two
        *[nested(depth, kind, leaf) for depth in (10, 40, 200) for kind in ("list", "set") for leaf in (1, "x" * 50, [1, 2])],
        # bindings around the width, broken after '=' by nixfmt when a number, bool, null or empty container
        *[{"k" * n: v} for n in (90, 94, 95, 96, 97, 98, 99, 100) for v in (1, -1, 0.5, True, None, [], {}, "s", [1], {"a": 1})],
        *[[{"k" * n: v}] for n in (88, 92, 93) for v in (1, [1])],
        *[["x" * n] for n in (92, 93, 94, 95)],
        {"\u00e9" * 95: 1, "\U0001F600" * 95: [2], "\u4e2d" * 96: None},
    ]
    texts = [nix_ext.dumps(value, **options) for value in values for options in NIXFMT_OPTIONS]
    assert nixfmt_changes(texts, tmp_path) == []


@pytest.mark.parametrize("path", FIXTURES, ids=lambda p: p.name)
def test_nixfmt_leaves_the_fixture_files_alone(tmp_path, path):
    value = nix_ext.loads(path.read_text(encoding="utf-8"))
    texts = [nix_ext.dumps(value, **options) for options in NIXFMT_OPTIONS]
    assert nixfmt_changes(texts, tmp_path) == []
