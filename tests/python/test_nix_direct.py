"""nix_ext.loads reads text with the direct reader, with no syntax tree, and
hands what it refuses to the tree-sitter reader (nix_ext._loads_tree), which
raises the error. The tree-sitter reader is the reference: for every text the
direct reader (nix_ext._loads_direct) gives its value, raises its error, or
refuses a text that the tree-sitter reader refuses too; loads gives the same
outcome as the tree-sitter reader.
"""

from __future__ import annotations

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from codec_tarn import nix_ext
from helpers import NESTING_BOUND, asan_loaded, outcome, same, same_outcome

# The sanitized pass runs fewer: it is there for memory faults, and the plain pass covers the examples.
SETTINGS = settings(max_examples=300 if asan_loaded() else 1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def raw(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def assert_same_as_tree(text: str | bytes) -> None:
    tree = outcome(lambda: nix_ext._loads_tree(text))
    direct = outcome(lambda: nix_ext._loads_direct(text))
    public = outcome(lambda: nix_ext.loads(text))
    where = f"text: {text!r}\ntree: {tree!r}\ndirect: {direct!r}"
    assert same_outcome(public, tree), f"{where}\nloads: {public!r}"
    if direct[0] == "ok" and direct[1] is None:
        assert tree[0] == "error", f"the direct reader refused a text the tree reader reads\n{where}"
    elif direct[0] == "ok":
        assert tree[0] == "ok" and same(direct[1][0], tree[1]), where
    else:
        assert direct == tree, where


# Blanks and comments, which may stand between any two tokens.
TRIVIA = st.sampled_from([
    "", "", " ", "\n", "\t", "\r\n", "\v\f", "  ", "# c\n", "#\n", "# ünï \"'{\r\n", "/* c */", "/**/",
    "/* * / ** */", "/*\n*/", "/***/", " # x\n ", "/* '' \" */",
])

INTEGERS = st.sampled_from([
    "0", "7", "-1", "007", "-00", "42", "9223372036854775807", "-9223372036854775808", "9223372036854775808",
    "(1)", "(-2)", "( - 3 )", "(\n-\t4\r)", "(-0)", "(0)", "(  12  )", "123456789012345678",
    "-999999999999999999", "1234567890123456789",
])
FLOATS = st.sampled_from([
    "1.", "1.5", ".5", "-.5", "0.5", "-0.0", "1e5", "1E+5", "1.e-3", "0.0e0", "00e1", "12.25E2", "1e999",
    "-1e999", "1e-400", "4.9e-324", "(1.5)", "( -.5e3 )", "(- 1.)", "(0.1)", "(7e1)", "1.7976931348623157e308",
])
# Tokens that touch: the lexer's longest match splits them.
GLUED = st.sampled_from([
    "1a", "01.5", "1..5", "a.5", "true.5", "1-2", "1e", "1e+", "0x1", "1.5.5", "a .5", "true1", "1(2)",
    "a\"b\"", "1\"x\"", "00.5", "(1)a", "x''", "\"a\"''b''", "[1][2]", "{}[]", "-0.", "a.b.5",
])
NAMES = st.sampled_from([
    "a", "b", "x", "_", "a-b", "a'", "A_9", "true", "false", "null", "trueish", "in", "let",
    '"a"', '"a.b"', '"\\n"', '""', '"${x}"', '"\\"q\\""', '"é"', '"\\u00e9"', '"a b"', '"\udcff"',
])
IDENTS = st.sampled_from(["a", "_", "a-b", "a'", "x''", "trueish", "false_", "null", "true", "false", "pkgs"])
STRINGS = st.sampled_from([
    '""', '"a"', '"\\n\\t\\r\\"\\\\\\$"', '"\\x"', '"${x}"', '"é😀"', '"a\nb"', '"# not a comment"',
    '"/* nor this */"', '"\\\n"', '"a\\\\"', '"\r\n"', '"\udcff"', '"\udce9t\udce9"', '"\\\udcff"',
    "''''", "''\n  a\n    b\n''", "''a ''' b ''$ c ''\\n d''", "''\n\t x\n  ''", "'' \n  a\n  ''",
    "''a'b''", "''x'''' y''", "''\n  ''\\t\n    x\n  ''", "''\r\n  a\r\n''", "'''''$''", "''$''", "''a\n\n  b\n ''",
    "''\n  '''\n''", "''\udcff''", "''\\''", "''#x''", "'' /* '' ",
])


@st.composite
def long_strings(draw) -> str:
    body = draw(st.text(alphabet=st.sampled_from("abc é😀\\\"\n$'{}"), min_size=20, max_size=300))
    body = body.replace("\\", "\\\\").replace('"', '\\"')
    return '"' + body + '"'


@st.composite
def selects(draw) -> str:
    parts = draw(st.lists(NAMES, min_size=1, max_size=3))
    gap = draw(TRIVIA)
    return draw(IDENTS) + "".join(gap + "." + draw(TRIVIA) + p for p in parts)


SCALARS = st.one_of(INTEGERS, FLOATS, STRINGS, IDENTS, selects(), long_strings(), GLUED)


@st.composite
def nix_values(draw, depth: int = 0) -> str:
    t = lambda: draw(TRIVIA)  # noqa: E731
    if depth >= 4 or draw(st.integers(0, 2)) == 0:
        return draw(SCALARS)
    if draw(st.booleans()):
        items = draw(st.lists(st.deferred(lambda: nix_values(depth + 1)), max_size=5))
        return "[" + t() + "".join(item + (t() or " ") for item in items) + "]"
    bindings = draw(st.lists(st.tuples(st.lists(NAMES, min_size=1, max_size=3),
                                       st.deferred(lambda: nix_values(depth + 1))), max_size=5))
    text = "{" + t()
    for path, value in bindings:
        text += (t() + "." + t()).join(path) + t() + "=" + t() + value + t() + ";" + t()
    return text + "}"


@st.composite
def documents(draw) -> str:
    return draw(TRIVIA) + draw(nix_values()) + draw(TRIVIA)


@SETTINGS
@given(documents())
def test_direct_reader_matches_the_tree_reader(text):
    # Every token form, blanks and comments between tokens, dotted merges over
    # repeated names, literals past their ranges, undecodable strings.
    assert_same_as_tree(raw(text))


# Bytes that matter to the reading rules, for damage.
DAMAGE = st.lists(st.sampled_from([
    b"{", b"}", b"[", b"]", b"(", b")", b";", b"=", b".", b'"', b"'", b"''", b"#", b"/", b"*", b"\\", b"-",
    b"0", b"e", b"$", b"\n", b" ", b"\0", b"\xff", b"\xc3", b"\xc2\xa0", b"a", b"true",
]), max_size=3).map(b"".join)


@SETTINGS
@given(documents(), st.integers(0, 400), st.integers(0, 4), DAMAGE)
def test_damaged_text_matches_the_tree_reader(text, at, cut, insert):
    data = raw(text)
    at = min(at, len(data))
    assert_same_as_tree(data[:at] + insert + data[at + cut:])


@pytest.mark.parametrize("text", [
    "", "  \n", "# only a comment", "/* only */ # these", "1 2", "[] []", "{ a = 1; } x",
    "[ a.5 true.5 1a 01.5 1..5 00.5 -0. ]", "[ true.x ]", "{ a = true.5; }", "{ a.5 = 1; }",
    "{ a = 1 }", "{ a = 1;; }", "{ = 1; }", "{ a. = 1; }", "{ ''a'' = 1; }", "{ 1 = 1; }", "[ a. ]",
    "[ a.\"b\" . c ]", "[ - 1 ]", "[ -a ]", "[ ( 1 ]", "[ (1 1) ]", "[ (- -1) ]", "[ (.) ]", "[ (1.5e) ]",
    "[ 1e ]", "[ / ]", "[ /* ]", "[ \"a ]", "[ ''a ]", "[ ''a''$ ]", "[ ''a''\\", "[ 'a' ]", "{", "[", "}",
    "]", "\ufeff[]", "[\u00a0]", "[\u2028]", "[ \"a\0\" ]", "[ ''\0'' ]", "# x\0\n[]", "/*\0*/ []",
    "[ \"\\\0\" ]", "[ x\0 ]", "{ a = { b = 1; }; a = { c = 2; }; }", "{ a = 1; a.b = 2; }",
    "{ a.b = 1; a = { c = 2; }; }", "{ a = null; a.b = 1; }", "{ a = [ ]; a.b = 1; }",
    "{ x = 1; \"x\" = 2; }", "[ 9223372036854775808 ]", "[ (-9223372036854775809) ]", "[ 1e309 ]",
    "{ a = 99999999999999999999; b = \"\udcff\"; }",
    # true and false are known by their first bytes and the one after, even at the end of the text
    "true", "false", "tru", "fals", "truex", "false'", "true-", "true_", "fals e", "[true]", "[false]",
    "[true#c\n]", "[false/**/]", "{a=false;}", "{ a = true.b; }", "[ true false null truefalse ]",
    # an empty list or set is read without a frame, whatever stands between its brackets
    "[[]]", "{a={};}", "[ [ ] [ # c\n ] { /**/ } {\n} ]", "[ [ ]", "[ { } ", "{ a = [ ] }", "{ a = { }; ",
    "[ [ /* ] */ ]", "[ { # }\n} ]", "[ [ ] ]]", "[ [ } ]", "{ a = [ ; }",
])
def test_corner_cases_match_the_tree_reader(text):
    assert_same_as_tree(raw(text))


def test_undecodable_text_is_reported_as_by_the_tree_reader():
    # The first undecodable text in the result's order, after later bindings replaced some.
    for text in (b'{ a = "\xff"; a = 1; }', b'{ a.x = 1; b = "\xff"; a.y = "\xfe"; }', b'{ "\xff" = 1; a = "\xfe"; }',
                 b"[ ''\xfe'' \"\xff\" ]", b'{ a = { "\xff" = 1; }; a = { b = 2; }; }'):
        assert_same_as_tree(text)
        # Decided without the tree reader.
        assert outcome(lambda: nix_ext._loads_direct(text)) != ("ok", None), text


def assert_deep_same_as_tree(text: str) -> None:
    # Plain equality: the values are too deep for the strict comparison's recursion.
    tree = outcome(lambda: nix_ext._loads_tree(text))
    direct = outcome(lambda: nix_ext._loads_direct(text))
    assert outcome(lambda: nix_ext.loads(text)) == tree
    assert direct == (("ok", (tree[1],)) if tree[0] == "ok" else tree)


@pytest.mark.parametrize("depth", [NESTING_BOUND - 1, NESTING_BOUND, NESTING_BOUND + 1])
def test_nesting_bound_is_the_tree_readers(depth):
    for opener, closer in (("[", "]"), ("{ a = ", "; }")):
        assert_deep_same_as_tree(opener * depth + "1" + closer * depth)
    # A dotted path nests its value as deep as brackets do.
    assert_deep_same_as_tree("{ " + ".".join(["a"] * depth) + " = 1; }")
    assert_deep_same_as_tree("[" * (depth - 1) + "{ a.b = [ ]; }" + "]" * (depth - 1))
    # An empty list or set innermost, read without a frame, is bound all the same.
    assert_deep_same_as_tree("[" * depth + "]" * depth)
    assert_deep_same_as_tree("[" * (depth - 1) + "{ }" + "]" * (depth - 1))
    assert_deep_same_as_tree("{ a = " * (depth - 1) + "{ }" + "; }" * (depth - 1))


def test_direct_reader_reads_what_the_writer_writes():
    # The writer's own output never needs the tree reader.
    obj = {"a": [1, -2, 0.5, -0.0, 1e300, True, None, "s\n\"${x}\\"], "b c": {"": {"é": []}},
           "long": "x" * 10000, "list": [[[]], {}, [{"k": "v"}]]}
    text = nix_ext.dumps(obj)
    assert nix_ext._loads_direct(text) == (obj,)
    for indent in (0, 4):
        assert nix_ext._loads_direct(nix_ext.dumps(obj, indent=indent, inline_lists=False)) == (obj,)


def test_an_error_late_in_a_large_document_is_reported_where_it_is():
    # The tree reader's budget for refused text still parses ordinary text
    # up to its error, which keeps its exact position.
    doc = {"records": [{"id": i, "name": f"record {i}", "ratio": i / 7, "tags": ["a", "b"], "ok": i % 2 == 0}
                       for i in range(30_000)]}
    text = nix_ext.dumps(doc)
    for damaged in (text[:-2] + "; }", text[:-10] + "@" + text[-10:], text + " 1"):
        assert_same_as_tree(damaged)
        with pytest.raises(RuntimeError) as info:
            nix_ext.loads(damaged)
        assert "abandoned" not in str(info.value)
    # A literal out of range or a failed merge near the end is decided without the tree.
    for tail in ("x = 1e999; }", "records = 1; records.a = 2; }"):
        damaged = text[:-1] + tail
        assert_same_as_tree(damaged)
        assert outcome(lambda: nix_ext._loads_direct(damaged))[0] == "error"
