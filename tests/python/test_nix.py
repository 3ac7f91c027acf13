"""Reader, writer and module behaviour of codec_tarn.nix_ext."""

import dataclasses
import math
import re

import pytest

from codec_tarn import nix_ext

SYNTAX_ERROR = "nix reader: syntax error in input (unsupported construct or malformed source)"


# --- module surface ---------------------------------------------------------


def test_module_surface():
    assert nix_ext.__doc__ == "Fast Nix data reader and writer implemented in C++"
    public = [name for name in vars(nix_ext) if not name.startswith("_")]
    assert public == ["loads", "load", "dumps", "dump"]
    docs = {
        "loads": "Parse a Nix string and return a Python dict.",
        "load": "Parse a Nix file and return a Python dict.",
        "dumps": "Serialize a Python dict to a Nix string.",
        "dump": "Serialize a Python dict and write to a Nix file.",
    }
    for name, text in docs.items():
        assert getattr(nix_ext, name).__doc__.rstrip().endswith(text)
    sig = nix_ext.dumps.__doc__.splitlines()[0]
    assert re.match(
        r"dumps\(obj: object, indent: .* = 2, sort_keys: bool = False, inline_lists: bool = True, "
        r"inline_arrays: bool = True, max_inline: .* = 8, style: str = 'default', rename: object = None\) -> str$",
        sig,
    )
    assert nix_ext.dump.__doc__.startswith("dump(obj: object, filepath: str | bytes | os.PathLike[str] | "
                                           "os.PathLike[bytes] | typing.BinaryIO, indent:")


def test_parameters_by_keyword():
    assert nix_ext.loads(source="[ 1 ]") == [1]
    text = nix_ext.dumps(obj={"a": [1, 2]}, indent=4, sort_keys=True, inline_lists=False,
                         inline_arrays=False, max_inline=0)
    assert text == "{\n    a = [\n        1\n        2\n    ];\n}"


def test_keyword_names_made_at_run_time_count_as_written_ones():
    value = {"b": [1, 2], "a": {}}
    name = "".join(["sort", "_keys"])  # not interned, unlike a name written in a call
    assert nix_ext.dumps(value, **{name: True}) == nix_ext.dumps(value, sort_keys=True)
    assert nix_ext.dumps(value, **{name: True, "style": "nixfmt"}) == nix_ext.dumps(value, sort_keys=True,
                                                                                      style="nixfmt")
    # Flags take what the signature says; other values, unknown names and
    # positional options still get the binding's own answers.
    assert nix_ext.dumps(value, sort_keys=None) == nix_ext.dumps(value)
    assert nix_ext.dumps(value, 4, True) == nix_ext.dumps(value, indent=4, sort_keys=True)
    for bad in ({"style": 3}, {"sorted": True}):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            nix_ext.dumps(value, **bad)


# --- reader -----------------------------------------------------------------


READ_CASES = [
    # documents
    ("", None),
    ("   \n\t", None),
    ("# only a comment\n/* and a block */", None),
    ("[ 1 2 3 ]", [1, 2, 3]),
    ("42", 42),
    ('"s"', "s"),
    ("true", True),
    ("false", False),
    ("null", None),
    ("{ }", {}),
    ("# lead\n{ a = 1; } # trail", {"a": 1}),
    # merging and order of first mention
    ("{ a = 1; a = 2; }", {"a": 2}),
    ("{ a.b = 1; a.c = 2; }", {"a": {"b": 1, "c": 2}}),
    ("{ a = { b = 1; }; a = { c = 2; }; }", {"a": {"b": 1, "c": 2}}),
    ("{ a = { b = { x = 1; }; }; a = { b = { y = 2; }; }; }", {"a": {"b": {"y": 2}}}),
    ("{ a = { b = 1; }; a = 5; }", {"a": 5}),
    ("{ a.b = 1; a = 5; }", {"a": 5}),
    ("{ a = null; a.b = 1; }", {"a": {"b": 1}}),
    ("{ x = 1; a.b = 2; y = 3; a.c = 4; }", {"x": 1, "a": {"b": 2, "c": 4}, "y": 3}),
    ("{ a.b.c = 1; a.b.d = 2; a.e = 3; }", {"a": {"b": {"c": 1, "d": 2}, "e": 3}}),
    # quoted attribute names are keys, unescaped like strings
    ('{ "a b" = 1; a."c.d" = 2; "" = 3; "\\${x}" = 4; "if" = 5; "q\\"" = 6; }',
     {"a b": 1, "a": {"c.d": 2}, "": 3, "${x}": 4, "if": 5, 'q"': 6}),
    ('{ "x".y = 1; x."y" = 2; }', {"x": {"y": 2}}),
    # constructs outside plain data read as null
    ("{ a = x; b = a.b.c; c = null; }", {"a": None, "b": None, "c": None}),
    # comments anywhere
    ("[ 1 /* c */ 2 # c\n 3 ]", [1, 2, 3]),
    ("{ a /* c */ . /* d */ b = /* e */ 1 /* f */; }", {"a": {"b": 1}}),
    # numbers
    ("9223372036854775807", 9223372036854775807),
    ("-9223372036854775808", -9223372036854775808),
    ("007", 7),
    ("[ -1 0 -0 ]", [-1, 0, 0]),
    ("0.5", 0.5),
    (".5", 0.5),
    ("1.", 1.0),
    ("1.5e3", 1500.0),
    ("2.5E-3", 0.0025),
    ("1e5", 100000.0),
    ("-0.25", -0.25),
    ("5.0e-324", 5e-324),
    ("1.7976931348623157e+308", 1.7976931348623157e308),
    # double-quoted strings
    (r'"a\nb"', "a\nb"),
    (r'"\r\t"', "\r\t"),
    (r'"\q"', "q"),
    (r'"\\"', "\\"),
    (r'"\""', '"'),
    (r'"\$"', "$"),
    ('"${x}"', "${x}"),
    ('"multi\nline"', "multi\nline"),
    ('"caf\u00e9 \U0001F600"', "caf\u00e9 \U0001F600"),
    # indented strings, read as the Nix language defines them
    ("''\n  hello\n    world\n  ''", "hello\n  world\n"),
    ("''  abc''", "abc"),
    ("''''", ""),
    ("''\n    a\n\n      b\n  c''", "  a\n\n    b\nc"),
    ("''a ''' b ''$ c ''\\n d ''\\x''", "a '' b $ c \n d x"),
    ("''\n  ''${x}\n  ''", "${x}\n"),
    ("''\n  a\n  \tb\n''", "a\n\tb\n"),
    ("''  \n  x\n  ''", "x\n"),
    ("''\n  x  \n  ''", "x  \n"),
    ("''\n  it's\n''", "it's\n"),
]


@pytest.mark.parametrize(("text", "expected"), READ_CASES)
def test_loads(text, expected):
    result = nix_ext.loads(text)
    assert result == expected
    assert type(result) is type(expected)


def test_loads_keeps_key_order():
    text = "{ z = 1; a.q = 2; m = 3; a.b = 4; }"
    result = nix_ext.loads(text)
    assert list(result) == ["z", "a", "m"]
    assert list(result["a"]) == ["q", "b"]


READ_ERRORS = [
    ("{ a = 1", RuntimeError, SYNTAX_ERROR + " at line 1, column 8"),
    ("{ a = 1; } }", RuntimeError, SYNTAX_ERROR + " at line 1, column 12"),
    ("[ 1 2", RuntimeError, SYNTAX_ERROR + " at line 1, column 6"),
    ("{ a = 1 }", RuntimeError, SYNTAX_ERROR + " at line 1, column 8"),
    ("{ a = let x = 1; in x; }", RuntimeError, SYNTAX_ERROR + " at line 1, column 10"),
    ("{ f = x: x; }", RuntimeError, SYNTAX_ERROR + " at line 1, column 8"),
    ('"unterminated', RuntimeError, SYNTAX_ERROR + " at line 1, column 1"),
    ('"nul \x00 byte"', RuntimeError, SYNTAX_ERROR + " at line 1, column 1"),
    ("{ } [ ]", RuntimeError, SYNTAX_ERROR + " at line 1, column 5"),
    ("{ a = 1; a.b = 2; }", RuntimeError, "nix reader: cannot merge scalar into attrset at key 'a' at line 1, column 10"),
    ("{ a = [ ]; a.b = 2; }", RuntimeError,
     "nix reader: cannot merge scalar into attrset at key 'a' at line 1, column 12"),
    ('{ x.a = 1; x.a.b = 2; }', RuntimeError,
     "nix reader: cannot merge scalar into attrset at key 'a' at line 1, column 12"),
    ("9223372036854775808", OverflowError,
     "nix reader: integer literal out of range: 9223372036854775808 at line 1, column 1"),
    ("{ n = [ -9223372036854775809 ]; }", OverflowError,
     "nix reader: integer literal out of range: -9223372036854775809 at line 1, column 9"),
    ("1e999", IndexError, "nix reader: float literal out of range: 1e999 at line 1, column 1"),
    ("{ a = 1e999; }", IndexError, "nix reader: float literal out of range: 1e999 at line 1, column 7"),
    ("[ -1.0e400 ]", IndexError, "nix reader: float literal out of range: -1.0e400 at line 1, column 3"),
    ("1.0e-400", IndexError, "nix reader: float literal out of range: 1.0e-400 at line 1, column 1"),
]


@pytest.mark.parametrize(("text", "exc", "message"), READ_ERRORS)
def test_loads_errors(text, exc, message):
    with pytest.raises(exc) as info:
        nix_ext.loads(text)
    assert str(info.value) == message
    # The reader is usable again right after a failure.
    assert nix_ext.loads("{ ok = true; }") == {"ok": True}


# Lines and columns count from 1; a column counts characters, not bytes.
ERROR_POSITIONS = [
    pytest.param("{ = 1; }", 1, 2, id="first-line"),
    pytest.param("{\n  a = 1;\n  b = 2;\n  c = ;\n}", 4, 6, id="last-binding"),
    pytest.param("{\n  a = 1;\n}\n}", 4, 1, id="last-line"),
    pytest.param('[ "\u00fc\u20ac\U0001F600" ) ]', 1, 9, id="after-multi-byte-characters"),
    pytest.param("{\n  \u00e9 = 1;\n}", 2, 3, id="multi-byte-character-itself"),
    pytest.param("{\n  a = {\n    b = 1;\n  };\n", 4, 5, id="missing-closing-brace-at-the-end"),
    pytest.param("{\n  a = [ 1 2\n}", 2, 3, id="binding-with-an-unclosed-list"),
    pytest.param("{ a = 1; }\n# trailing comment\n[ ]", 3, 1, id="second-value"),
]


@pytest.mark.parametrize(("text", "line", "column"), ERROR_POSITIONS)
def test_syntax_errors_say_where(text, line, column):
    with pytest.raises(RuntimeError) as info:
        nix_ext.loads(text)
    assert str(info.value) == f"{SYNTAX_ERROR} at line {line}, column {column}"


def test_consecutive_parses_leave_earlier_results_intact():
    first = nix_ext.loads('{ name = "a string well past the short-string size"; xs = [ 1 2 ]; }')
    second = nix_ext.loads('{ other = "another string that reuses the same arena"; }')
    assert first == {"name": "a string well past the short-string size", "xs": [1, 2]}
    assert second == {"other": "another string that reuses the same arena"}


@pytest.mark.parametrize("source", [b"{ a = 1; }", bytearray(b"{ a = 1; }"), "{ a = 1; }"])
def test_loads_accepts_str_bytes_and_bytearray(source):
    assert nix_ext.loads(source) == {"a": 1}


@pytest.mark.parametrize("source, exc, message", [
    ('{ a = "\ud800"; }', RuntimeError, "str is not valid UTF-8 (lone surrogate at index 7)"),
    (None, TypeError, "loads() argument 'source' must be str, bytes or bytearray, not NoneType"),
    (memoryview(b"{}"), TypeError, "loads() argument 'source' must be str, bytes or bytearray, not memoryview"),
])
def test_loads_refuses_what_is_not_text_in_one_line(source, exc, message):
    with pytest.raises(exc) as info:
        nix_ext.loads(source)
    assert str(info.value) == message


def test_loads_invalid_utf8_string_raises_decode_error():
    with pytest.raises(UnicodeDecodeError):
        nix_ext.loads(b'{ a = "\xff"; }')


def test_nesting_is_bounded():
    assert nix_ext.loads("[" * 512 + "]" * 512) is not None
    for depth in (513, 100_000):
        with pytest.raises(ValueError, match="nesting too deep"):
            nix_ext.loads("[" * depth + "]" * depth)
    # A long dotted path nests without any brackets; the conversion bounds it.
    with pytest.raises(ValueError, match="nesting too deep"):
        nix_ext.loads("{ " + ".".join(["a"] * 600) + " = 1; }")
    assert nix_ext.loads("{ a = [ 1 ]; }") == {"a": [1]}


def test_load(tmp_path):
    path = tmp_path / "doc.nix"
    path.write_text('# maintainers\n{ alice = { name = "Alice"; ids = [ 1 2 ]; }; }\n', encoding="utf-8")
    expected = {"alice": {"name": "Alice", "ids": [1, 2]}}
    assert nix_ext.load(str(path)) == expected
    assert nix_ext.load(str(path).encode()) == expected


def test_load_empty_file(tmp_path):
    path = tmp_path / "empty.nix"
    path.write_bytes(b"")
    assert nix_ext.load(str(path)) is None


@pytest.mark.parametrize("make_path", [lambda d: d / "missing.nix", lambda d: d],
                         ids=["missing", "directory"])
def test_load_unopenable_file(tmp_path, make_path):
    path = str(make_path(tmp_path))
    with pytest.raises(ValueError) as info:
        nix_ext.load(path)
    assert str(info.value) == "Cannot open file: " + path


def test_load_syntax_error_in_file(tmp_path):
    path = tmp_path / "bad.nix"
    path.write_text("{ a = ", encoding="utf-8")
    with pytest.raises(RuntimeError, match=re.escape(SYNTAX_ERROR)):
        nix_ext.load(str(path))


# --- writer -----------------------------------------------------------------

DOC1 = {"version": 3, "ratio": 0.5, "enabled": True, "tags": [1, 2], "empty": {}, "none": None,
        "nested": {"a": 1}}
DOC2 = {"rows": [{"id": 1, "ok": True}, {"id": 2, "ok": False}], "big": list(range(1, 10))}

WRITE_CASES = [
    # the worked examples
    (DOC1, {},
     "{\n  version = 3;\n  ratio = 0.5;\n  enabled = true;\n  tags = [ 1 2 ];\n  empty = { };\n"
     "  none = null;\n  nested = {\n    a = 1;\n  };\n}"),
    (DOC2, {},
     "{\n  rows = [\n    { id = 1; ok = true; }\n    { id = 2; ok = false; }\n  ];\n  big = [\n"
     + "".join(f"    {i}\n" for i in range(1, 10)) + "  ];\n}"),
    ([{"a": [1]}], {}, "[\n  {\n    a = [ 1 ];\n  }\n]"),
    ({"tags": [1, 2]}, {"indent": 4, "inline_lists": False}, "{\n    tags = [\n        1\n        2\n    ];\n}"),
    ({"s": "a$"}, {}, '{\n  s = "a\\$";\n}'),
    # layout edge cases
    ({}, {}, "{ }"),
    ([], {"inline_lists": False}, "[ ]"),
    ([[], {}], {"inline_lists": False}, "[\n  [ ]\n  { }\n]"),
    ([1, 2], {"max_inline": 0}, "[\n  1\n  2\n]"),
    ([1, 2, 3], {"max_inline": 3}, "[ 1 2 3 ]"),
    ([1, 2, 3, 4], {"max_inline": 3}, "[\n  1\n  2\n  3\n  4\n]"),
    ([[1]], {}, "[\n  [ 1 ]\n]"),
    ({"a": {"x": 1}}, {"inline_arrays": True}, "{\n  a = {\n    x = 1;\n  };\n}"),
    ([{"x": 1}], {"inline_arrays": False}, "[\n  {\n    x = 1;\n  }\n]"),
    ({"a": [1, 2]}, {"indent": 0, "inline_lists": False}, "{\na = [\n1\n2\n];\n}"),
    (("x", None, 1.5, False), {}, '[ "x" null 1.5 false ]'),
    # keys
    ({"my-key": 1, "it's": 2, "_x9": 3}, {}, "{\n  my-key = 1;\n  it's = 2;\n  _x9 = 3;\n}"),
    ({"2fast": 1, "a.b": 2, "with space": 3, "": 4}, {},
     '{\n  "2fast" = 1;\n  "a.b" = 2;\n  "with space" = 3;\n  "" = 4;\n}'),
    ({"caf\u00e9": 1}, {}, '{\n  "caf\u00e9" = 1;\n}'),
    ({"if": 1, "or": 2, "inherit": 3, "iff": 4}, {}, '{\n  "if" = 1;\n  "or" = 2;\n  "inherit" = 3;\n  iff = 4;\n}'),
    ({"${x}": "${y}"}, {}, '{\n  "\\${x}" = "\\${y}";\n}'),
    # numbers and strings
    ([2.0, 0.1, 1e20, 1e21, 1e-7, 1e-6, 1234.5678901, -0.0], {"max_inline": 10},
     "[ 2.0 0.1 100000000000000000000.0 1.0e+21 1.0e-07 0.000001 1234.5678901 (-0.0) ]"),
    (-9223372036854775807, {}, "-9223372036854775807"),
    (2.2250738585072014e-308, {}, "2.2250738585072014e-308"),  # the smallest normal double
    ("l1\nl2\r\t\\ \"", {}, '"l1\\nl2\\r\\t\\\\ \\""'),
]


@pytest.mark.parametrize(("obj", "options", "expected"), WRITE_CASES)
def test_dumps(obj, options, expected):
    assert nix_ext.dumps(obj, **options) == expected


# nixfmt's layout (test_nix_oracles.py runs nixfmt itself over it).
NIXFMT_CASES = [
    pytest.param({}, "{ }\n", id="empty-set"),
    pytest.param([1], "[ 1 ]\n", id="one-element-list-on-one-line"),
    pytest.param([1, -2], "[\n  1\n  (-2)\n]\n", id="longer-lists-over-lines"),
    pytest.param([{"id": 1}], "[ { id = 1; } ]\n", id="one-entry-set-in-a-list"),
    pytest.param([{"id": 1, "ok": True}], "[\n  {\n    id = 1;\n    ok = true;\n  }\n]\n", id="sets-in-lists-expanded"),
    pytest.param({"a": {"b": 1}, "c": [], "d": {}}, "{\n  a = {\n    b = 1;\n  };\n  c = [ ];\n  d = { };\n}\n",
                 id="a-set-bound-to-a-name-over-lines"),
    pytest.param({"k" * 96: 1}, "{\n  " + "k" * 96 + " =\n    1;\n}\n", id="binding-of-101-columns-broken-after-equals"),
    pytest.param({"k" * 95: 1}, "{\n  " + "k" * 95 + " = 1;\n}\n", id="binding-of-100-columns"),
    pytest.param({"k": "x" * 200}, '{\n  k = "' + "x" * 200 + '";\n}\n', id="string-after-a-bare-name-stays"),
    pytest.param({"k.": "x" * 200}, '{\n  "k." =\n    "' + "x" * 200 + '";\n}\n', id="string-after-a-quoted-name-moves"),
    pytest.param(["x" * 94], '[ "' + "x" * 94 + '" ]\n', id="list-of-100-columns"),
    pytest.param(["x" * 95], '[\n  "' + "x" * 95 + '"\n]\n', id="list-of-101-columns"),
    pytest.param(["\u00e9" * 94], '[ "' + "\u00e9" * 94 + '" ]\n', id="width-in-code-points"),
    pytest.param(-1, "-1\n", id="a-number-alone"),
]


@pytest.mark.parametrize(("obj", "expected"), NIXFMT_CASES)
def test_dumps_nixfmt_style(tmp_path, obj, expected):
    assert nix_ext.dumps(obj, style="nixfmt") == expected
    path = tmp_path / "out.nix"
    nix_ext.dump(obj, path, style="nixfmt")
    assert path.read_bytes() == expected.encode()
    assert nix_ext.loads(expected) == obj


@pytest.mark.parametrize(("options", "message"), [
    ({"style": "nixpkgs"}, "style must be 'default' or 'nixfmt', not 'nixpkgs'"),
    ({"style": "nixfmt", "indent": 4}, "style='nixfmt' lays out the text as nixfmt does: indent, inline_lists, "
                                       "inline_arrays and max_inline cannot be set with it"),
    ({"style": "nixfmt", "inline_lists": False}, "style='nixfmt' lays out the text as nixfmt does"),
    ({"style": "nixfmt", "max_inline": 3}, "style='nixfmt' lays out the text as nixfmt does"),
])
def test_dumps_style_errors(tmp_path, options, message):
    path = tmp_path / "kept.nix"
    path.write_text("kept")
    for call in (lambda: nix_ext.dumps({"a": 1}, **options), lambda: nix_ext.dump({"a": 1}, path, **options)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value).startswith(message)
    assert path.read_text() == "kept"
    # The default layout's options keep their defaults when given so.
    assert nix_ext.dumps({"a": [1, 2]}, style="nixfmt", indent=2, inline_lists=True, max_inline=8) == (
        "{\n  a = [\n    1\n    2\n  ];\n}\n")


def key_orders(value):
    """Every set's keys in the order of the text, depth first."""
    if isinstance(value, dict):
        return [list(value), *[order for v in value.values() for order in key_orders(v)]]
    if isinstance(value, list):
        return [order for v in value for order in key_orders(v)]
    return []


# Bare and quoted names of every length, sorted by code point: a quoted name's
# text sorts otherwise ('"' comes before letters), and a reserved word is quoted.
MIXED_KEYS = {"b": 1, "a b": 2, "a": 3, "A": 4, "\u00e9": 5, "abc": 6, "abcdefg": 7, "abcdefghijklmnop": 8,
              "k" * 40: 9, "if": 10, "": 11, "x_'-9": 12, "abcdefgh": {"z": 1, "${y}": 2}}


@pytest.mark.parametrize("obj", [MIXED_KEYS, [MIXED_KEYS, {"y": MIXED_KEYS, "x": [MIXED_KEYS]}]],
                         ids=["set", "nested"])
def test_nixfmt_orders_keys_as_the_default_layout(obj):
    for sort_keys in (False, True):
        default = nix_ext.loads(nix_ext.dumps(obj, sort_keys=sort_keys))
        nixfmt = nix_ext.loads(nix_ext.dumps(obj, style="nixfmt", sort_keys=sort_keys))
        assert nixfmt == obj
        assert key_orders(nixfmt) == key_orders(default)
    orders = key_orders(nix_ext.loads(nix_ext.dumps(obj, style="nixfmt", sort_keys=True)))
    assert orders == [sorted(keys, key=lambda k: k.encode()) for keys in orders]


@dataclasses.dataclass
class _Fields:
    a: int = 1
    b: object = None


def _dict_changed_while_walked():
    """A dict whose names are moved to its end, with new values, while a value
    in it is written: the walk meets them twice, and a set keeps one entry per
    name, at its first place with its last value."""
    moved = ("a", "a b", "abcdefghijklmnopq")

    class Moving(_Fields):
        @property
        def b(self):  # the field, read through Python code
            for k in moved:
                d[k] = d.pop(k) * 10
            return 2

        @b.setter
        def b(self, _):
            pass

    d = {"a": 1, "a b": 2, "abcdefghijklmnopq": 3, "m": Moving(), "c": 4}
    return d


@pytest.mark.parametrize("sort_keys", [False, True])
def test_nixfmt_merges_a_name_met_twice_as_the_default_layout(sort_keys):
    default = nix_ext.loads(nix_ext.dumps(_dict_changed_while_walked(), sort_keys=sort_keys))
    nixfmt = nix_ext.loads(nix_ext.dumps(_dict_changed_while_walked(), style="nixfmt", sort_keys=sort_keys))
    assert nixfmt == default
    assert key_orders(nixfmt) == key_orders(default)
    assert nixfmt["a"] == 10 and nixfmt["a b"] == 20  # the last value


# Nix has no negative literals: a bare `-1` in a list is a syntax error to Nix.
NEGATIVE_CASES = [
    pytest.param({"x": -1, "y": -2.5}, {}, "{\n  x = -1;\n  y = -2.5;\n}", id="binding-values-stay-bare"),
    pytest.param([-1, -2.5, 3, -0.0], {}, "[ (-1) (-2.5) 3 (-0.0) ]", id="inline-list"),
    pytest.param([-1, 2], {"inline_lists": False}, "[\n  (-1)\n  2\n]", id="multi-line-list"),
    pytest.param([[-9223372036854775807], {"v": -1e-07}], {}, "[\n  [ (-9223372036854775807) ]\n  { v = -1.0e-07; }\n]",
                 id="nested"),
    pytest.param({"xs": [-1e300, -2.2250738585072014e-308]}, {"indent": 0},
                 "{\nxs = [ (-1.0e+300) (-2.2250738585072014e-308) ];\n}", id="exponents"),
]


@pytest.mark.parametrize(("obj", "options", "expected"), NEGATIVE_CASES)
def test_negative_numbers_in_lists(obj, options, expected):
    text = nix_ext.dumps(obj, **options)
    assert text == expected
    assert repr(nix_ext.loads(text)) == repr(obj)


@pytest.mark.parametrize(("text", "expected"), [
    ("[ (-1) (- 2.5) (7) ( -1e3 ) (\n-\n0) ]", [-1, -2.5, 7, -1000.0, 0]),
    ("{ x = (-1); y = (2.5); }", {"x": -1, "y": 2.5}),
    ("[ -1 -2.5 ]", [-1, -2.5]),  # as written before, still read
    ("(-3)", -3),
])
def test_parenthesised_numbers_read(text, expected):
    assert repr(nix_ext.loads(text)) == repr(expected)


SORT_CASES = [
    pytest.param({"z": 1, "a": 2}, "{\n  a = 2;\n  z = 1;\n}", id="flat"),
    pytest.param({"b": 1, "B": 2, "\u00e9": 3, "e": 4, "\U0001F600": 5, "\uff5a": 6},
                 '{\n  B = 2;\n  b = 1;\n  e = 4;\n  "\u00e9" = 3;\n  "\uff5a" = 6;\n  "\U0001F600" = 5;\n}',
                 id="code-point-order"),
    pytest.param({"y": {"d": 1, "c": 2}, "x": [{"q": 1, "p": 2}]},
                 "{\n  x = [\n    { p = 2; q = 1; }\n  ];\n  y = {\n    c = 2;\n    d = 1;\n  };\n}",
                 id="every-set-at-any-depth"),
]


@pytest.mark.parametrize(("obj", "expected"), SORT_CASES)
def test_sort_keys_sorts_by_code_point(tmp_path, obj, expected):
    assert nix_ext.dumps(obj, sort_keys=True) == expected
    path = tmp_path / "sorted.nix"
    nix_ext.dump(obj, str(path), sort_keys=True)
    assert path.read_text(encoding="utf-8") == expected
    # The default keeps insertion order.
    assert list(nix_ext.loads(nix_ext.dumps(obj))) == list(obj)


def test_dumps_float_precision_round_trips():
    values = [1e-7, 1234.5678901, 0.1 + 0.2, math.pi, 2.2250738585072014e-308,
              1.7976931348623157e308, 123456789012345680000.0, -1.5e-300]
    assert nix_ext.loads(nix_ext.dumps(values)) == values


WRITE_ERRORS = [
    (float("inf"), ValueError, "nix writer: cannot write the float inf: Nix has no infinity or NaN"),
    ({"a": [float("-inf")]}, ValueError, "nix writer: cannot write the float -inf: Nix has no infinity or NaN"),
    (float("nan"), ValueError, "nix writer: cannot write the float nan: Nix has no infinity or NaN"),
    ("a\x00b", ValueError, "nix writer: a NUL byte cannot be written in a Nix string"),
    # Values Nix cannot read back, as any literal: minus applied to 2**63, and underflowing floats.
    (-(2**63), ValueError, "nix writer: cannot write the integer -9223372036854775808: Nix reads it as minus applied "
                           "to 9223372036854775808, which is beyond its largest integer"),
    ({"a": [1, -(2**63)]}, ValueError, "nix writer: cannot write the integer -9223372036854775808: Nix reads it as "
                                       "minus applied to 9223372036854775808, which is beyond its largest integer"),
    (5e-324, ValueError, "nix writer: cannot write the float 5.0e-324: Nix refuses a float literal below "
                         "2.2250738585072014e-308 in magnitude (a subnormal number)"),
    ({"a": -2.225073858507201e-308}, ValueError, "nix writer: cannot write the float -2.225073858507201e-308: Nix "
                                                 "refuses a float literal below 2.2250738585072014e-308 in magnitude "
                                                 "(a subnormal number)"),
    ({"k\x00": 1}, ValueError, "nix writer: a NUL byte cannot be written in a Nix string"),
    ({1, 2}, TypeError, "Unsupported type: <class 'set'>"),
    ({"a": b"x"}, TypeError, "Unsupported type: <class 'bytes'>"),
    ([bytearray(b"x")], TypeError, "Unsupported type: <class 'bytearray'>"),
    (2**63, RuntimeError, "int out of range for a 64-bit integer: 9223372036854775808"),
    (-(2**63) - 1, RuntimeError, "int out of range for a 64-bit integer: -9223372036854775809"),
    ({1: "a"}, RuntimeError, "map key must be str, not int"),
    ("\ud800", RuntimeError, "str is not valid UTF-8 (lone surrogate at index 0)"),
]


@pytest.mark.parametrize(("obj", "exc", "message"), WRITE_ERRORS)
def test_dumps_errors(obj, exc, message):
    with pytest.raises(exc) as info:
        nix_ext.dumps(obj)
    assert str(info.value) == message


def test_dumps_depth_and_cycles_are_bounded():
    deep = []
    for _ in range(600):
        deep = [deep]
    with pytest.raises(ValueError, match="nesting too deep"):
        nix_ext.dumps(deep)
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="nesting too deep"):
        nix_ext.dumps(loop)


def test_dumps_bytes_key_becomes_str_and_invalid_utf8_key_fails():
    assert nix_ext.dumps({b"a": 1}) == "{\n  a = 1;\n}"
    with pytest.raises(UnicodeDecodeError):
        nix_ext.dumps({b"\xff": 1})


@pytest.mark.parametrize("options", [{"indent": "2"}, {"indent": 2.0}, {"max_inline": None}])
def test_dumps_rejects_bad_option_types(options):
    with pytest.raises(TypeError):
        nix_ext.dumps({}, **options)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"indent": -1}, "indent must be between 0 and 64, not -1"),
        ({"indent": 65}, "indent must be between 0 and 64, not 65"),
        ({"indent": 2**62}, "indent must be between 0 and 64, not 4611686018427387904"),
        ({"indent": 2**63}, "indent must be between 0 and 64"),
        ({"max_inline": -(2**70)}, "max_inline must be between 0 and 1000"),
        ({"max_inline": -1}, "max_inline must be between 0 and 1000, not -1"),
        ({"max_inline": 1001}, "max_inline must be between 0 and 1000, not 1001"),
    ],
)
@pytest.mark.parametrize("call", ["dumps", "dump"])
def test_layout_options_out_of_range(tmp_path, options, message, call):
    path = tmp_path / "keep.nix"
    path.write_bytes(b"old")
    with pytest.raises(ValueError) as info:
        if call == "dumps":
            nix_ext.dumps({}, **options)
        else:
            nix_ext.dump({}, path, **options)
    assert str(info.value) == message
    assert path.read_bytes() == b"old"


@pytest.mark.parametrize(("options", "width"), [({"indent": 0}, 0), ({"indent": 64}, 64), ({"indent": True}, 1)])
def test_layout_options_at_the_bounds(options, width):
    assert nix_ext.dumps({"a": list(range(1000))}, max_inline=1000, **options) == (
        "{\n" + " " * width + "a = [ " + " ".join(map(str, range(1000))) + " ];\n}"
    )


def test_subclasses_convert_like_their_base():
    class MyDict(dict):
        pass

    class MyList(list):
        pass

    class MyStr(str):
        pass

    class MyInt(int):
        pass

    obj = MyDict(a=MyList([MyInt(3), MyStr("s")]))
    assert nix_ext.loads(nix_ext.dumps(obj)) == {"a": [3, "s"]}


# --- dump -------------------------------------------------------------------


def test_dump_writes_exactly_dumps(tmp_path):
    path = tmp_path / "out.nix"
    path.write_text("x" * 10_000, encoding="utf-8")  # longer than the result: must be truncated
    obj = {"a": [1, 2], "b": {"c": "d"}}
    assert nix_ext.dump(obj, str(path), indent=4, inline_lists=False) is None
    assert path.read_text(encoding="utf-8") == nix_ext.dumps(obj, indent=4, inline_lists=False)
    assert not path.read_bytes().endswith(b"\n")
    assert nix_ext.load(str(path)) == obj


def test_dump_conversion_error_leaves_file_unchanged(tmp_path):
    path = tmp_path / "keep.nix"
    path.write_bytes(b"{ old = 1; }")
    for bad in ({"a": {1, 2}}, {"a": float("nan")}):
        with pytest.raises((TypeError, ValueError)):
            nix_ext.dump(bad, str(path))
    assert path.read_bytes() == b"{ old = 1; }"


def test_dump_cannot_open(tmp_path):
    path = str(tmp_path / "no" / "such" / "dir" / "out.nix")
    with pytest.raises(ValueError) as info:
        nix_ext.dump({}, path)
    assert str(info.value) == "Cannot open file for writing: " + path


def test_dump_reports_failed_write():
    # /dev/full accepts the open and fails the flush with ENOSPC.
    with pytest.raises(RuntimeError, match=r"^Cannot write file: /dev/full \("):
        nix_ext.dump({"a": "x" * 100_000}, "/dev/full")


WIDE = ["a", "\u00e9", "\u00ff", "\u0100", "\u20ac", "\uffff", "\U0001F600", "\U0010FFFF"]


@pytest.mark.parametrize("wide", WIDE)
@pytest.mark.parametrize("offset", [0, 1, 14, 15, 16, 17, 31])
def test_dumps_text_of_every_character_width(wide, offset):
    # Wide characters before, inside and after 16-byte runs of ASCII.
    text = "x" * offset + wide + "y" * 40 + wide + "z"
    assert nix_ext.dumps(text) == '"' + text + '"'
    accents = "\u00e9" * offset
    assert nix_ext.dumps({"k": [text, accents]}) == f'{{\n  k = [ "{text}" "{accents}" ];\n}}'


@pytest.mark.parametrize("key", [b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82", b"\x80", b"\xff" * 20])
def test_dumps_invalid_utf8_from_bytes_keys(key):
    with pytest.raises(UnicodeDecodeError):
        nix_ext.dumps({key: 1})


def test_dumps_valid_utf8_bytes_key():
    assert nix_ext.dumps({"\u20ac".encode(): 1}) == '{\n  "\u20ac" = 1;\n}'
