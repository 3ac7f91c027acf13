"""toml_ext.loads and toml_ext.load: TOML 1.1 (or 1.0, on request) read straight into
Python objects, with tomli as the 1.1 reference and tomllib (tomli where the
standard library has none) as the 1.0 reference."""

from __future__ import annotations

import datetime as dt
import decimal
import math
import pathlib

import pytest

import tomli  # the TOML 1.1 reference

try:
    import tomllib  # the TOML 1.0 reference
except ImportError:  # Python 3.10
    import tomli as tomllib

from codec_tarn import toml_ext
from helpers import same

UTC = dt.timezone.utc

# (TOML text, expected value of key "v"): every kind of value, in its awkward forms.
VALUES = [
    ('"plain"', "plain"),
    ('"tab\there"', "tab\there"),
    (r'"esc \b\t\n\f\r\"\\ \u00e9 \U0001F600"', 'esc \b\t\n\f\r"\\ é 😀'),
    ('"é€😀 mixed"', "é€😀 mixed"),
    ('""', ""),
    ("'C:\\path\\n'", "C:\\path\\n"),
    ("''", ""),
    ('"""\nfirst break trimmed"""', "first break trimmed"),
    ('"""\r\ncrlf\r\nlines"""', "crlf\nlines"),
    ('"""a \\\n\n    b"""', "a b"),
    ('"""a \\   \r\n  b"""', "a b"),
    ('"""quotes ""inside"" and at the end"""""', 'quotes ""inside"" and at the end""'),
    ('""""one"""', '"one'),
    ("'''\nlit\\n 'q' ''x'' '''''", "lit\\n 'q' ''x'' ''"),
    ("'''a\r\nb'''", "a\nb"),
    ('"""tab\tand ctrl\\u0000"""', "tab\tand ctrl\x00"),
    ("0", 0),
    ("+0", 0),
    ("-0", 0),
    ("1_000_000", 1000000),
    ("-9223372036854775808", -(2**63)),
    ("9223372036854775807", 2**63 - 1),
    ("0xDEAD_beef", 0xDEADBEEF),
    ("0x7FFFFFFFFFFFFFFF", 2**63 - 1),
    ("0o0755", 0o755),
    ("0b1101_0101", 0b11010101),
    ("0x00", 0),
    ("1.5", 1.5),
    ("-0.0", -0.0),
    ("+1e3", 1000.0),
    ("6.626e-34", 6.626e-34),
    ("1E+05", 1e5),
    ("9_224_617.445_991_228_313", 9224617.445991228313),
    ("1e400", math.inf),
    ("-1e400", -math.inf),
    ("1e-400", 0.0),
    ("4.9e-324", 5e-324),
    ("0.1", 0.1),
    ("inf", math.inf),
    ("+inf", math.inf),
    ("-inf", -math.inf),
    ("nan", math.nan),
    ("true", True),
    ("false", False),
    ("1979-05-27T07:32:00Z", dt.datetime(1979, 5, 27, 7, 32, tzinfo=UTC)),
    ("1979-05-27t07:32:00z", dt.datetime(1979, 5, 27, 7, 32, tzinfo=UTC)),
    ("1979-05-27 07:32:00-07:00", dt.datetime(1979, 5, 27, 7, 32, tzinfo=dt.timezone(-dt.timedelta(hours=7)))),
    ("1979-05-27T00:32:00.999999+23:59",
     dt.datetime(1979, 5, 27, 0, 32, 0, 999999, tzinfo=dt.timezone(dt.timedelta(hours=23, minutes=59)))),
    ("1979-05-27T00:32:00.1234567899-00:00", dt.datetime(1979, 5, 27, 0, 32, 0, 123456, tzinfo=UTC)),
    ("1979-05-27T07:32:00", dt.datetime(1979, 5, 27, 7, 32)),
    ("2000-02-29T23:59:59.5", dt.datetime(2000, 2, 29, 23, 59, 59, 500000)),
    ("0001-01-01", dt.date(1, 1, 1)),
    ("9999-12-31", dt.date(9999, 12, 31)),
    ("07:32:00", dt.time(7, 32)),
    ("00:00:00.000001", dt.time(0, 0, 0, 1)),
    ("[]", []),
    ("[ 1, 'two', 3.0, [true], { x = 1 }, ]", [1, "two", 3.0, [True], {"x": 1}]),
    ("[\n  1, # one\n  2\n  ,\n]", [1, 2]),
    ("{}", {}),
    ("{ a.b = 1, a.c = 2, 'q k' = [] }", {"a": {"b": 1, "c": 2}, "q k": []}),
]


@pytest.mark.parametrize("text, expected", VALUES)
def test_values_read_as_tomllib_reads_them(text, expected):
    doc = f"v = {text}\n"
    got = toml_ext.loads(doc)
    assert same(got, {"v": expected})
    assert same(got, tomllib.loads(doc))
    assert same(toml_ext.loads(doc.encode()), got)


def test_offsets_are_fixed_timezones_and_zero_is_utc():
    got = toml_ext.loads("a = 2001-01-01T00:00:00+05:30\nb = 2001-01-01T00:00:00+00:00\nc = 2001-01-01T00:00:00Z")
    assert got["a"].tzinfo == dt.timezone(dt.timedelta(hours=5, minutes=30))
    assert got["b"].tzinfo is UTC and got["c"].tzinfo is UTC
    assert toml_ext.loads("x = 07:00:00")["x"].tzinfo is None


DOCUMENT = """\
# A document with every kind of table
title = "TOML Example"
"quoted key" = 1
'literal.key' = 2
dotted.a.b = 3
dotted.a.c = 4
3.14159 = "pi"

[owner]
name = "Tom"
dob = 1979-05-27T07:32:00-08:00

[database]
ports = [ 8000, 8001, 8002 ]
data = [ ["delta", "phi"], [3.14] ]
temp_targets = { cpu = 79.5, case = 72.0 }

[servers]

  [servers.alpha]
  ip = "10.0.0.1"

[a.b.c]
z = 9
[a]
b.d = 10

[[fruits]]
name = "apple"

[fruits.physical]
color = "red"

[[fruits.varieties]]
name = "red delicious"

[[fruits]]
name = "banana"

[[fruits.varieties]]
name = "plantain"

[fruit]
apple.color = "red"
apple.taste.sweet = true

[fruit.apple.texture]
smooth = true

[ spaced . "header" ]
ok = true
"""


def test_document_reads_as_tomllib_reads_it_in_the_same_key_order():
    got = toml_ext.loads(DOCUMENT)
    assert same(got, tomllib.loads(DOCUMENT))
    assert list(got) == list(tomllib.loads(DOCUMENT))
    crlf = DOCUMENT.replace("\n", "\r\n")
    assert same(toml_ext.loads(crlf), tomllib.loads(crlf))


# Characters of each UTF-8 length, so that each str width is made: lengths
# around the sixteen-byte steps of the measuring scan, and past the 255 steps
# after which its byte counters are summed.
WIDE_CHARACTERS = ["a", "é", "ÿ", "Ā", "語", "\uffff", "😀", "\U0010ffff"]


@pytest.mark.parametrize("size", [1, 5, 15, 16, 17, 31, 33, 4079, 4081, 9000])
@pytest.mark.parametrize("char", WIDE_CHARACTERS, ids=[f"U+{ord(c):04X}" for c in WIDE_CHARACTERS])
def test_strings_of_every_width_and_length_read_as_tomli_reads_them(char, size):
    widest_last = "a" * (size - 1) + char
    mixed = (char + "b") * (size // 2) + char
    for value in [char * size, widest_last, mixed]:
        for text in [f'v = "{value}"\nw = \'{value}\'\nx = """\n{value}"""']:
            expected = tomli.loads(text)
            for document in [text, text.encode()]:
                got = toml_ext.loads(document)
                assert got == expected
                assert [max(map(ord, s)) for s in got.values()] == [max(map(ord, value))] * 3


def test_empty_documents():
    for text in ["", "\n", "# only a comment", "\r\n  \t\n# c\r\n", toml_ext.dumps({}), b""]:
        assert toml_ext.loads(text) == {}


def test_byte_order_mark_is_skipped():
    assert toml_ext.loads(b"\xef\xbb\xbfa = 1") == {"a": 1}
    assert toml_ext.loads("\ufeffa = 1") == {"a": 1}


# Documents TOML 1.0 refuses, with the rule each breaks; tomllib refuses every one too.
INVALID = [
    ("a = 1\na = 2", "duplicate key"),
    ("a = 1\n'a' = 2", "duplicate key, quoted"),
    ("a.b = 1\na = 2", "dotted table then a value"),
    ("a = {}\na.b = 1", "inline table extended by a dotted key"),
    ("a = { b = 1 }\n[a]", "inline table extended by a header"),
    ("a = { b = 1 }\n[a.c]", "inline table extended by a sub-table"),
    ("a = { b = 1, b = 2 }", "duplicate key in an inline table"),
    ("a = { b = {}, b.c = 1 }", "inline table extended inside an inline table"),
    ("a = { b.c = 1, b = 2 }", "dotted table inside an inline table redefined"),
    ("[a]\n[a]", "table defined twice"),
    ("[a]\nb = 1\n[a.b]", "value redefined as a table"),
    ("[a.b]\n[a]\n[a]", "implicit table defined twice"),
    ("[fruit]\napple.color = 'red'\n[fruit.apple]", "dotted table defined by a header"),
    ("[fruit]\napple.taste.sweet = true\n[fruit.apple.taste]", "nested dotted table defined by a header"),
    ("[a.b.c]\nz = 9\n[a]\nb.c.t = 1", "header table extended by dotted keys"),
    ("[a]\nb.c = 1\n[x]\n[a.b]", "dotted table defined by a header later"),
    ("a = [1]\n[[a]]", "static array extended as an array of tables"),
    ("[[a]]\n[a]", "array of tables defined as a table"),
    ("[a]\n[[a]]", "table appended to as an array of tables"),
    ("a = [{ b = 1 }]\n[a.c]", "static array of inline tables extended"),
    ("[[a]]\nb = 1\n[[a.b]]", "value appended to as an array of tables"),
    ("[[a]]\nx.y = 1\n[[a]]\n[a.x]\n[a.x]", "table defined twice in an array element"),
    ("a = \"\\q\"", "unknown escape"),
    ("a = \"\\uD800\"", "surrogate escape"),
    ("a = \"\\U00110000\"", "escape beyond U+10FFFF"),
    ("a = \"\\u12\"", "short Unicode escape"),
    ("a = \"\\U0001F60\"", "short long escape"),
    ("a = \"line\nbreak\"", "line break in a one-line string"),
    ("a = 'line\nbreak'", "line break in a literal string"),
    ("a = \"ctrl \x01\"", "control character in a string"),
    ("a = \"del \x7f\"", "DEL in a string"),
    ("a = '''ctrl \x00'''", "NUL in a multi-line literal string"),
    ("a = \"\"\"lone \r cr\"\"\"", "lone carriage return in a string"),
    ("a = 1 # ctrl \x01 in a comment", "control character in a comment"),
    ("# del \x7f", "DEL in a comment"),
    ("a = 1\r", "lone carriage return"),
    ("a = \"unterminated", "unterminated string"),
    ("a = '''unterminated", "unterminated multi-line string"),
    ("a = \"\"\"too many quotes\"\"\"\"\"\"", "six quotes at the end"),
    ("a = \"\"\"\\  x\"\"\"", "backslash before text that is not a line break"),
    ("a = 01", "leading zero"),
    ("a = -01", "leading zero with sign"),
    ("a = 00.5", "leading zero in a float"),
    ("a = 1__0", "double underscore"),
    ("a = _1", "leading underscore"),
    ("a = 1_", "trailing underscore"),
    ("a = 1_.5", "underscore before the point"),
    ("a = 1._5", "underscore after the point"),
    ("a = 1e_5", "underscore after the exponent mark"),
    ("a = 0x_1", "underscore after the prefix"),
    ("a = +0x1", "sign on a hex integer"),
    ("a = 0X1", "upper-case prefix"),
    ("a = 0x", "prefix without digits"),
    ("a = 0b2", "binary digit out of range"),
    ("a = 0o8", "octal digit out of range"),
    ("a = 1.", "point without fraction"),
    ("a = .5", "fraction without integer part"),
    ("a = 1e", "exponent without digits"),
    ("a = 1.5.3", "two points"),
    ("a = +-1", "two signs"),
    ("a = infinity", "inf with more"),
    ("a = NaN", "upper-case nan"),
    ("a = True", "upper-case boolean"),
    ("a = tru", "cut boolean"),
    ("a = 1979-02-29", "Feb 29 outside a leap year"),
    ("a = 1900-02-29", "Feb 29 of a century"),
    ("a = 1979-02-30", "Feb 30"),
    ("a = 1979-04-31", "April 31"),
    ("a = 1979-13-01", "month 13"),
    ("a = 1979-00-01", "month 0"),
    ("a = 1979-01-00", "day 0"),
    ("a = 0000-01-01", "year 0"),
    ("a = 1979-01-01T24:00:00", "hour 24"),
    ("a = 1979-01-01T23:60:00", "minute 60"),
    ("a = 1979-01-01T23:59:60", "second 60"),
    ("a = 1979-01-01T07:32:00+24:00", "offset hour 24"),
    ("a = 1979-01-01T07:32:00+05:60", "offset minute 60"),
    ("a = 1979-01-01T07:32:00+0530", "offset without colon"),
    ("a = 1979-01-01T07:32:00.", "point without fraction in a time"),
    ("a = 1979-1-01", "one-digit month"),
    ("a = 79-01-01", "two-digit year"),
    ("a = 07:32:00Z", "offset on a local time"),
    ("a = 7:32:00", "one-digit hour"),
    ("a = 1979-01-01T", "separator without time"),
    ("a = [1 2]", "array without comma"),
    ("a = [1,,2]", "double comma"),
    ("a = [,]", "lone comma"),
    ("a = [1", "unterminated array"),
    ("a = { b = 1", "unterminated inline table"),
    ("a = { b }", "inline key without value"),
    ("a", "key without value"),
    ("a =", "missing value"),
    ("a = 1 b = 2", "two pairs on one line"),
    ("= 1", "missing key"),
    ("a b = 1", "space in a bare key"),
    ("é = 1", "non-ASCII bare key"),
    ("a. = 1", "empty dotted part"),
    ("a..b = 1", "double dot"),
    ('"""k""" = 1', "multi-line string as key"),
    ("[]", "empty header"),
    ("[a", "unterminated header"),
    ("[a]]", "header with extra bracket"),
    ("[[a]", "array header closed once"),
    ("[ [a]]", "space between the brackets of an array header"),
    ("[a] b = 1", "pair after a header on one line"),
    ("[a.]", "header with empty part"),
    ("a = 1 # c\nb = [\n1,\n2,\n", "unterminated multi-line array"),
    ("\x00", "NUL in the document"),
]


# TOML 1.1 syntax that stays invalid: each near miss of a 1.1 feature.
INVALID += [
    ("a = 07:32.5", "fraction of a time without seconds"),
    ("a = 1979-05-27T07:32.5Z", "fraction of a date-time without seconds"),
    ("a = 7:32", "one-digit hour"),
    ("a = \"\\x4\"", "short hex escape"),
    ("a = \"\\xZZ\"", "hex escape without hex digits"),
    ("a = { , }", "comma opening an inline table"),
    ("a = { b = 1,, }", "two commas in an inline table"),
    ("a = { b = 1, }, }", "trailing comma twice in an inline table"),
    ("a = { b =\n 1 }", "line break between '=' and a value in an inline table"),
    ("a = { b\n = 1 }", "line break between a key and '=' in an inline table"),
    ("a = { b = 1 # c }", "comment closing an inline table on its line"),
]

# What TOML 1.1 added: (document, the feature as a 1.0 refusal names it, the value of key a).
TOML_11 = [
    ('a = "\\e[0m"', "the \\e escape", "\x1b[0m"),
    ('a = "\\x41\\xff\\x00"', "the \\xHH escape", "A\u00ff\x00"),
    ("a = 07:32", "a time without seconds", dt.time(7, 32)),
    ("a = 1979-01-01T07:32", "a time without seconds", dt.datetime(1979, 1, 1, 7, 32)),
    ("a = 1979-01-01 07:32", "a time without seconds", dt.datetime(1979, 1, 1, 7, 32)),
    ("a = 1979-05-27 07:32-07:00", "a time without seconds",
     dt.datetime(1979, 5, 27, 7, 32, tzinfo=dt.timezone(-dt.timedelta(hours=7)))),
    ("a = { b = 1, }", "a trailing comma in an inline table", {"b": 1}),
    ("a = { b = 1\n}", "a line break in an inline table", {"b": 1}),
    ("a = {\nb = 1 }", "a line break in an inline table", {"b": 1}),
    ("a = {\r\n  b = 1,\r\n  c = [1,\n 2],\r\n}", "a line break in an inline table", {"b": 1, "c": [1, 2]}),
    ("a = { b = 1\n, c = 2 }", "a line break in an inline table", {"b": 1, "c": 2}),
    ("a = { # why\n  b = 1, # one\n}", "a comment in an inline table", {"b": 1}),
    ("a = {\n}", "a line break in an inline table", {}),
    ("a = [{\n  b = { c = 1, },\n}]", "a line break in an inline table", [{"b": {"c": 1}}]),
]


@pytest.mark.parametrize("text, feature, value", TOML_11, ids=[t for t, _, _ in TOML_11])
def test_toml_11_is_read_by_default_and_refused_by_name_under_10(text, feature, value):
    got = toml_ext.loads(text)
    assert same(got, tomli.loads(text)) and same(got["a"], value)
    assert same(toml_ext.loads(text, toml_version="1.1"), got)
    with pytest.raises(toml_ext.TOMLDecodeError) as info:
        toml_ext.loads(text, toml_version="1.0")
    assert info.value.msg == f'TOML 1.1 syntax refused under toml_version="1.0": {feature}'
    if tomllib is not tomli:  # the standard library's reader is the 1.0 reference
        with pytest.raises(tomllib.TOMLDecodeError):
            tomllib.loads(text)


def test_toml_10_reads_what_both_versions_read():
    assert same(toml_ext.loads(DOCUMENT, toml_version="1.0"), tomllib.loads(DOCUMENT))


@pytest.mark.parametrize("version", ["1", "1.2", "1.0.0", b"1.0", None, 1.0])
def test_unknown_toml_versions_are_refused(version, tmp_path):
    path = tmp_path / "doc.toml"
    path.write_text("a = 1\n")
    for call in (lambda: toml_ext.loads("a = 1", toml_version=version), lambda: toml_ext.load(path, toml_version=version)):
        with pytest.raises(ValueError, match=r'^toml_version must be "1.1" or "1.0", not '):
            call()


def test_load_reads_toml_11_and_10_from_a_file_object(tmp_path):
    import io

    assert toml_ext.load(io.BytesIO(b"a = { b = 1, }")) == {"a": {"b": 1}}
    with pytest.raises(toml_ext.TOMLDecodeError, match="a trailing comma in an inline table"):
        toml_ext.load(io.BytesIO(b"a = { b = 1, }"), toml_version="1.0")


@pytest.mark.parametrize("text, found", [
    ("name = \nother = 1", "Expected a value, found the end of the line"),
    ("name = \r\nother = 1", "Expected a value, found the end of the line"),
    ("a = { b = \n1 }", "Expected a value, found the end of the line"),
    ("a.\nb = 1", "Expected a key, found the end of the line"),
    ("a\n= 1", "Expected '=' after a key, found the end of the line"),
    ("[a\n]", "Expected ']' at the end of a header, found the end of the line"),
    ("name = \x01", "Expected a value, found a control character"),
    ("name = ", "Expected a value, found the end of the document"),
])
def test_what_was_found_is_named(text, found):
    with pytest.raises(toml_ext.TOMLDecodeError) as info:
        toml_ext.loads(text)
    assert info.value.msg == found


@pytest.mark.parametrize("text, rule", INVALID, ids=[rule for _, rule in INVALID])
def test_invalid_documents_are_refused(text, rule):
    with pytest.raises(toml_ext.TOMLDecodeError) as info:
        toml_ext.loads(text)
    for reference in (tomli, tomllib):
        with pytest.raises(reference.TOMLDecodeError):
            reference.loads(text)
    err = info.value
    assert isinstance(err, ValueError)
    assert 0 <= err.pos <= len(text)
    assert str(err) == f"{err.msg} (at line {err.lineno}, column {err.colno})"
    # Line and column name the same place as pos.
    assert err.lineno == text.count("\n", 0, err.pos) + 1
    assert err.colno == err.pos - (text.rfind("\n", 0, err.pos) + 1) + 1


def test_error_attributes_point_at_the_fault():
    text = "a = 1\n[t]\nx = 1\n[t]\n"
    with pytest.raises(toml_ext.TOMLDecodeError) as info:
        toml_ext.loads(text)
    err = info.value
    assert (err.lineno, err.colno, err.pos, err.doc) == (4, 3, 18, text)
    assert err.msg == "Cannot define a table twice"
    assert str(err) == "Cannot define a table twice (at line 4, column 3)"
    assert issubclass(toml_ext.TOMLDecodeError, ValueError)


def test_error_positions_count_characters_not_bytes():
    text = "é = 1"
    with pytest.raises(toml_ext.TOMLDecodeError) as info:
        toml_ext.loads("k = '€😀'\nx = 'é' y")
    assert (info.value.lineno, info.value.colno, info.value.pos) == (2, 9, 17)
    with pytest.raises(toml_ext.TOMLDecodeError) as info:
        toml_ext.loads(text.encode())
    assert (info.value.pos, info.value.doc) == (0, text)


def test_integers_beyond_64_bits_are_refused():
    for text in ["9223372036854775808", "-9223372036854775809", "0x8000000000000000", "0o1000000000000000000000",
                 "0b1" + "0" * 63, "1" * 40]:
        with pytest.raises(toml_ext.TOMLDecodeError, match="Integer out of range"):
            toml_ext.loads(f"a = {text}")
        assert tomllib.loads(f"a = {text}")["a"] == int(text, 0)  # tomllib reads any size


@pytest.mark.parametrize("raw, at", [
    (b"a = '\xff'", 5),
    (b"# \xc0\xaf overlong\n", 2),
    (b"a = '\xed\xa0\x80'", 5),  # an encoded surrogate
    (b"a = 1\nb = '\xf4\x90\x80\x80'", 11),  # beyond U+10FFFF
    (b"a = 'cut \xe2\x82'", 9),
])
def test_invalid_utf8_is_refused_where_it_starts(raw, at):
    with pytest.raises(toml_ext.TOMLDecodeError, match=r"^Invalid UTF-8 \(at line") as info:
        toml_ext.loads(raw)
    assert info.value.pos == len(raw[:at].decode())
    assert info.value.doc == raw.decode(errors="replace")


def test_lone_surrogate_in_a_str_is_refused():
    with pytest.raises(toml_ext.TOMLDecodeError, match="surrogate") as info:
        toml_ext.loads("a = 'x\ud800'")
    assert info.value.pos == 6


def test_parse_float_gets_the_text_without_underscores():
    seen = []

    def parse(text):
        seen.append(text)
        return decimal.Decimal(text)

    got = toml_ext.loads("a = 1_0.5_0\nb = -1E+0_3\nc = [+inf, -nan]\nd = 1", parse_float=parse)
    assert seen == ["10.50", "-1E+03", "+inf", "-nan"]
    assert got == tomllib.loads("a = 1_0.5_0\nb = -1E+0_3\nc = [+inf, -nan]\nd = 1", parse_float=decimal.Decimal) \
        or math.isnan(got["c"][1])
    assert got["a"] == decimal.Decimal("10.50") and got["d"] == 1


def test_parse_float_results_and_errors():
    for bad in (lambda s: {}, lambda s: [], lambda s: type("D", (dict,), {})()):
        with pytest.raises(ValueError, match="parse_float must not return dicts or lists") as info:
            toml_ext.loads("a = 1.5", parse_float=bad)
        assert not isinstance(info.value, toml_ext.TOMLDecodeError)

    def fails(text):
        raise ZeroDivisionError(text)

    with pytest.raises(ZeroDivisionError, match="2.5"):
        toml_ext.loads("a = [2.5]", parse_float=fails)
    assert toml_ext.loads("a = 2.5", parse_float=str) == {"a": "2.5"}
    assert toml_ext.loads("a = 2.5", parse_float=float) == {"a": 2.5}


def test_parse_float_may_read_toml_itself():
    got = toml_ext.loads("a = 1.5\nb = 2.5", parse_float=lambda s: toml_ext.loads(f"x = {s}")["x"] * 2)
    assert got == {"a": 3.0, "b": 5.0}


@pytest.mark.parametrize("call, args, kwargs", [
    (toml_ext.loads, (1,), {}),
    (toml_ext.loads, (bytearray(b"a = 1"),), {}),
    (toml_ext.loads, (), {"text": "a = 1"}),
    (toml_ext.loads, ("a = 1", float), {}),
    (toml_ext.load, (), {}),
    (toml_ext.load, (3.5,), {}),
])
def test_bad_arguments_raise_type_error(call, args, kwargs):
    with pytest.raises(TypeError):
        call(*args, **kwargs)


def test_load_takes_every_path_type(tmp_path):
    path = tmp_path / "doc.toml"
    path.write_bytes(DOCUMENT.encode())
    expected = tomllib.loads(DOCUMENT)
    for p in (path, str(path), bytes(path)):
        assert same(toml_ext.load(p), expected)
    assert toml_ext.load(path, parse_float=str)["database"]["temp_targets"] == {"cpu": "79.5", "case": "72.0"}


def test_load_errors(tmp_path):
    with pytest.raises(ValueError, match="Cannot open file"):  # as every load of the package
        toml_ext.load(tmp_path / "absent.toml")
    bad = tmp_path / "bad.toml"
    bad.write_bytes(b"a = 1\nb = \xff\n")
    with pytest.raises(toml_ext.TOMLDecodeError, match=r"Invalid UTF-8 \(at line 2, column 5\)"):
        toml_ext.load(bad)


def test_dumps_then_loads_gives_the_document_back():
    doc = {
        "s": "é\n\t\"'\\\x00\x7f😀", "i": -(2**63), "f": [0.1, -0.0, 1e308, 5e-324, math.inf], "b": [True, False],
        "dt": dt.datetime(2020, 2, 29, 23, 59, 59, 999999, tzinfo=dt.timezone(dt.timedelta(hours=-9, minutes=-30))),
        "naive": dt.datetime(1, 1, 1), "d": dt.date(9999, 12, 31), "t": dt.time(12, 0, 0, 5),
        "nested": {"deeper": {"x": [[1, 2], {"y": []}], "z": {}}}, "aot": [{"a": 1}, {"b": {"c": 2}}],
        "": {"key with spaces": 1, "ключ": 2},
    }
    text = toml_ext.dumps(doc)
    assert same(toml_ext.loads(text), doc, key_order=False)
    assert same(toml_ext.loads(text), tomllib.loads(text))


def test_reading_keeps_no_references():
    import sys
    text = 'k = "a unique string value"\n[t]\nx = [1.5, {y = 2}]\n[[a]]\n'
    got, reference = toml_ext.loads(text), tomllib.loads(text)
    for path in [(), ("t",), ("t", "x"), ("t", "x", 1), ("a",), ("a", 0), ("k",)]:
        mine, theirs = got, reference
        for step in path:
            mine, theirs = mine[step], theirs[step]
        assert sys.getrefcount(mine) == sys.getrefcount(theirs), path


def test_module_documents_the_new_functions():
    assert toml_ext.loads.__doc__.startswith(
        "loads(text, /, *, parse_float=float, toml_version='1.1', type=None, rename=None, forbid_unknown_fields=False)\n"
    )
    assert "TOML" in toml_ext.load.__doc__
    assert toml_ext.TOMLDecodeError.__module__ == "codec_tarn.toml_ext"


def test_load_reads_a_path_like_object(tmp_path):
    class Where:
        def __fspath__(self):
            return str(tmp_path / "x.toml")

    pathlib.Path(Where().__fspath__()).write_text("a = 1\n")
    assert toml_ext.load(Where()) == {"a": 1}


def test_hostile_documents_read_whole():
    # Sizes the benchmark of hostile text (bench/bench_toml_hostile.py) takes much further.
    key = "k" * 1_000_000
    with pytest.raises(toml_ext.TOMLDecodeError, match="Cannot define a key twice"):
        toml_ext.loads(f"{key} = 1\n'{key}' = 2")
    assert toml_ext.loads(f'"{key}x" = 1') == {key + "x": 1}
    text = "".join(f"[t{i}]\nx = {i}\n[t{i}.u]\n" for i in range(50_000))
    got = toml_ext.loads(text)
    assert len(got) == 50_000 and got["t49999"] == {"x": 49999, "u": {}}
    assert toml_ext.loads("[[a]]\n" * 50_000) == {"a": [{}] * 50_000}
    big = "é" * 2_000_000
    assert toml_ext.loads(f'a = "{big}\\n"\nb = \'\'\'{big}\'\'\'') == {"a": big + "\n", "b": big}


def test_parse_float_that_takes_the_document_apart_does_no_harm():
    import gc

    def vandal(text):
        for obj in gc.get_objects():
            if isinstance(obj, dict) and "marker" in obj:
                for value in obj.values():
                    if isinstance(value, (dict, list)):
                        value.clear()
        return float(text)

    with pytest.raises(RuntimeError, match="changed by Python code"):
        toml_ext.loads("marker = 1\n[[a]]\nx = 1.5\n[a.c]\n", parse_float=vandal)
    got = toml_ext.loads("marker = 1\n[t]\nx = 1.5\n[u]\ny = 1", parse_float=vandal)
    assert got == {"marker": 1, "t": {"x": 1.5}, "u": {"y": 1}}  # t was emptied before x went in


@pytest.mark.parametrize("text, found", [
    ("a\n= 1", "the end of the line"), ("a\r\n= 1", "the end of the line"), ("a\x01= 1", "a control character"),
    ("a\r= 1", "a control character"),
])
def test_what_was_found_instead_is_named(text, found):
    with pytest.raises(toml_ext.TOMLDecodeError, match=f"^Expected '=' after a key, found {found} "):
        toml_ext.loads(text)
