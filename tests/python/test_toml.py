"""codec_tarn.toml_ext: layout, errors, files and module surface."""

from __future__ import annotations

import datetime as dt
import math
import os
import resource
import subprocess
import sys
import textwrap

import pytest
import tomli

from codec_tarn import toml_ext
from helpers import DictSub, IntSub, ListSub, StrSub, plain, same

if sys.version_info >= (3, 11):
    import tomllib
else:  # tomllib is 3.11's; tomli is the same reader
    import tomli as tomllib


WORKED = {
    "n": 3,
    "pi": 3.14159265,
    "ok": True,
    "nums": [1, 2, 3],
    "owner": {"age": 5},
    "none": None,
    "big": list(range(1, 8)),
    "db": {"ports": [8000, 8001], "inner": {"z": 1.0}},
}
WORKED_TEXT = (
    "n = 3\npi = 3.14159265\nok = true\nnums = [1, 2, 3]\nnone = ::None::\nbig = [\n"
    + "".join(f"    {i},\n" for i in range(1, 8))
    + "]\n\n[owner]\nage = 5\n\n[db]\nports = [8000, 8001]\n\n[db.inner]\nz = 1.0\n"
)

CASES = [
    pytest.param(WORKED, WORKED_TEXT, id="worked-example"),
    pytest.param(
        {"servers": [{"host": 1, "port": 2}, {"host": 3}]},
        "servers = [\n    { host = 1, port = 2 },\n    { host = 3 },\n]\n",
        id="array-of-tables",
    ),
    pytest.param({"a": {"b": {"c": 1}}}, "\n[a]\n\n[a.b]\nc = 1\n", id="section-without-pairs"),
    pytest.param({"s": "a$\nb"}, 's = "a$\\nb"\n', id="dollar-kept-newline-escaped"),
    pytest.param({}, "", id="empty-dict"),
    pytest.param({"a": None}, "a = ::None::\n", id="none-value"),
    pytest.param([1, 2], "[1, 2]", id="top-level-list"),
    pytest.param(5, "5", id="top-level-int"),
    pytest.param(None, "::None::", id="top-level-none"),
    pytest.param("x", '"x"', id="top-level-str"),
    pytest.param({"a": [1, 2, 3, 4, 5]}, "a = [1, 2, 3, 4, 5]\n", id="five-one-line"),
    pytest.param({"a": [1, 2, 3, 4, 5, 6]}, "a = [\n" + "".join(f"    {i},\n" for i in range(1, 7)) + "]\n",
                 id="six-multi-line"),
    pytest.param({"a": [{"x": 1}]}, "a = [\n    { x = 1 },\n]\n", id="single-table-multi-line"),
    pytest.param({"a": [[1, 2], [3, 4]]}, "a = [[1, 2], [3, 4]]\n", id="array-of-arrays"),
    pytest.param({"a": ((1, 2), (3, 4))}, "a = [[1, 2], [3, 4]]\n", id="tuples-as-arrays"),
    pytest.param({"a": [[1, 2, 3, 4, 5, 6]]}, "a = [[\n" + "".join(f"    {i},\n" for i in range(1, 7)) + "]]\n",
                 id="long-inner-in-one-line-outer"),
    pytest.param(
        {"a": [[1, 2, 3, 4, 5, 6], 2, 3, 4, 5, 6]},
        "a = [\n    [\n" + "".join(f"        {i},\n" for i in range(1, 7)) + "    ],\n"
        + "".join(f"    {i},\n" for i in range(2, 7)) + "]\n",
        id="long-inner-in-multi-line-outer",
    ),
    pytest.param([{"a": {"b": 1}}], "[\n    { a = { b = 1 } },\n]", id="nested-inline-table"),
    pytest.param({"x": [None, 1], "y": [{"n": None}]}, "x = [::None::, 1]\ny = [\n    { n = ::None:: },\n]\n",
                 id="none-in-array-and-inline-table"),
    pytest.param({"t": [{}], "e": []}, "t = [\n    {  },\n]\ne = []\n", id="empty-inline-table-and-array"),
    pytest.param({"f": [2.0, 1e20, -0.0, math.inf, -math.inf]}, "f = [2.0, 1e+20, -0.0, inf, -inf]\n",
                 id="float-forms"),
    pytest.param({"f": [0.1 + 0.2, 1234567.89, 1e-5, 100.0, math.nan]},
                 "f = [0.30000000000000004, 1234567.89, 1e-05, 100.0, nan]\n", id="float-precision"),
    pytest.param({"i": [-(2**63), 2**63 - 1, IntSub(7), True, False]},
                 "i = [-9223372036854775808, 9223372036854775807, 7, true, false]\n", id="int-range-and-bools"),
    pytest.param({"s": "$ \t\n\r\"\\ \x00\x01\b\f\x1f\x7f café"},
                 's = "$ \\t\\n\\r\\"\\\\ \\u0000\\u0001\\b\\f\\u001F\\u007F café"\n', id="string-escapes"),
    pytest.param({"first": 1, "sub": {"x": 1}, "later": 2}, "first = 1\nlater = 2\n\n[sub]\nx = 1\n",
                 id="pairs-before-sections"),
    pytest.param(
        {"bare-key_1": 1, "": 2, "a b": 3, 'say "hi"': 4, "ключ": 5, "tab\there": 6, "1234": 7},
        'bare-key_1 = 1\n"" = 2\n"a b" = 3\n"say \\"hi\\"" = 4\n"ключ" = 5\n"tab\\there" = 6\n1234 = 7\n',
        id="keys-quoted-when-not-bare",
    ),
    pytest.param({"a b": {"c.d": {"e": 1}}}, '\n["a b"]\n\n["a b"."c.d"]\ne = 1\n', id="quoted-section-names"),
    pytest.param([{"a.b": 1}], '[\n    { "a.b" = 1 },\n]', id="inline-table-quoted-key"),
    pytest.param(DictSub(k=ListSub([StrSub("v")])), 'k = ["v"]\n', id="subclasses"),
    pytest.param({b"raw": 1}, "raw = 1\n", id="bytes-key"),
]


@pytest.mark.parametrize(("obj", "expected"), CASES)
def test_dumps_layout(obj, expected):
    assert toml_ext.dumps(obj) == expected


@pytest.mark.parametrize(("obj", "expected"), [c for c in CASES if isinstance(c.values[0], dict)
                                               and "::None::" not in c.values[1]])
def test_layout_reads_back_with_tomli(obj, expected):
    """Every None-free table in the layout table is valid TOML holding the same data."""
    assert same(tomli.loads(expected), plain(obj), key_order=False)


class Unsupported:
    pass


ERRORS = [
    pytest.param({"a": {1, 2}}, TypeError, "Unsupported type: <class 'set'>", id="set"),
    pytest.param({"a": b"x"}, TypeError, "Unsupported type: <class 'bytes'>", id="bytes-value"),
    pytest.param({"a": bytearray(b"x")}, TypeError, "Unsupported type: <class 'bytearray'>", id="bytearray-value"),
    pytest.param([Unsupported()], TypeError, "Unsupported type: <class 'test_toml.Unsupported'>", id="object"),
    pytest.param({"a": 2**63}, RuntimeError, "int out of range for a 64-bit integer: 9223372036854775808",
                 id="int-too-big"),
    pytest.param({"a": -(2**63) - 1}, RuntimeError, "int out of range for a 64-bit integer: -9223372036854775809",
                 id="int-too-small"),
    pytest.param({1: "x"}, RuntimeError, "map key must be str, not int", id="int-key"),
    pytest.param({"a": "\ud800"}, RuntimeError, "str is not valid UTF-8 (lone surrogate at index 0)",
                 id="lone-surrogate"),
]


@pytest.mark.parametrize(("obj", "exc", "message"), ERRORS)
def test_dumps_errors(obj, exc, message):
    with pytest.raises(exc) as info:
        toml_ext.dumps(obj)
    assert str(info.value).startswith(message)


def test_self_containing_dict_raises_value_error():
    d: dict = {}
    d["self"] = d
    with pytest.raises(ValueError, match="nesting too deep"):
        toml_ext.dumps(d)


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_very_deep_nesting_raises_value_error(kind):
    obj: object = 1
    for _ in range(100_000):
        obj = [obj] if kind == "list" else {"k": obj}
    with pytest.raises(ValueError, match="nesting too deep"):
        toml_ext.dumps(obj)


def test_nesting_at_the_bound_is_written():
    obj: object = 1
    for _ in range(512):
        obj = [obj]
    assert toml_ext.dumps(obj) == "[" * 512 + "1" + "]" * 512


# --- dates and times ---------------------------------------------------------


def tz(hours: int = 0, minutes: int = 0) -> dt.timezone:
    return dt.timezone(dt.timedelta(hours=hours, minutes=minutes))


class NoOffset(dt.tzinfo):
    """A tzinfo that knows no offset: its datetimes are local."""

    def utcoffset(self, when):
        return None


class Moment(dt.datetime):
    pass


DATES = [
    pytest.param(dt.datetime(2024, 2, 29, 13, 5, 9), "2024-02-29T13:05:09", id="local-date-time"),
    pytest.param(dt.datetime(1, 1, 1), "0001-01-01T00:00:00", id="year-one"),
    pytest.param(dt.datetime(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999", id="latest"),
    pytest.param(dt.datetime(2024, 1, 2, 3, 4, 5, 120000), "2024-01-02T03:04:05.12", id="trailing-zeros-dropped"),
    pytest.param(dt.datetime(2024, 1, 2, 3, 4, 5, 1), "2024-01-02T03:04:05.000001", id="one-microsecond"),
    pytest.param(dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc), "2024-01-02T03:04:05Z", id="utc"),
    pytest.param(dt.datetime(2024, 1, 2, 3, 4, 5, 500000, tzinfo=tz(5, 30)), "2024-01-02T03:04:05.5+05:30",
                 id="positive-offset"),
    pytest.param(dt.datetime(2024, 1, 2, tzinfo=tz(-9, -45)), "2024-01-02T00:00:00-09:45", id="negative-offset"),
    pytest.param(dt.datetime(2024, 1, 2, tzinfo=tz(23, 59)), "2024-01-02T00:00:00+23:59", id="widest-offset"),
    pytest.param(dt.datetime(2024, 1, 2, tzinfo=NoOffset()), "2024-01-02T00:00:00", id="tzinfo-without-offset"),
    pytest.param(Moment(2024, 1, 2, 3, 4), "2024-01-02T03:04:00", id="datetime-subclass"),
    pytest.param(dt.date(2024, 12, 25), "2024-12-25", id="local-date"),
    pytest.param(dt.time(0, 0), "00:00:00", id="midnight"),
    pytest.param(dt.time(7, 8, 9, 100), "07:08:09.0001", id="local-time"),
    pytest.param(dt.time(7, 8, tzinfo=NoOffset()), "07:08:00", id="time-tzinfo-without-offset"),
]


@pytest.mark.parametrize(("value", "text"), DATES)
def test_dates_and_times_read_back_with_tomllib(value, text):
    """In a table, an array and an inline table: the text as expected, and tomllib reads back equal values."""
    doc = {"v": value, "arr": [value, value], "tables": [{"v": value}], "t": {"v": value}}
    written = toml_ext.dumps(doc)
    assert written == (f"v = {text}\narr = [{text}, {text}]\ntables = [\n    {{ v = {text} }},\n]\n"
                       f"\n[t]\nv = {text}\n")
    back = tomllib.loads(written)
    assert back == doc
    assert type(back["v"]) is (dt.datetime if isinstance(value, dt.datetime) else type(value))
    if isinstance(value, dt.datetime):
        assert (back["v"].tzinfo is None) == (value.utcoffset() is None)


def test_many_dates_in_a_long_array_read_back():
    days = [dt.date(2000, 1, 1) + dt.timedelta(days=i) for i in range(40)]
    assert tomllib.loads(toml_ext.dumps({"days": days}))["days"] == days


def key_mover(d: dict, key: str) -> dt.tzinfo:
    """A tzinfo whose utcoffset moves `key` of `d` to the end while `d` is walked: the walk meets it again."""

    class Moving(dt.tzinfo):
        def utcoffset(self, when):
            if next(iter(d)) == key:
                d[key] = d.pop(key)
            return dt.timedelta(hours=1)

    return Moving()


def test_tzinfo_code_that_moves_a_key_still_gives_each_key_once():
    """A Python tzinfo runs while its table is walked; a key it moves is met twice, written once."""
    d: dict = {}
    d.update(a=1, b=[dt.datetime(2024, 1, 2, tzinfo=key_mover(d, "a"))], c=2, t={"x": 1})
    text = toml_ext.dumps(d)
    assert text.startswith("a = 1\nb = [2024-01-02T00:00:00+01:00]\n") and text.count("a = 1") == 1
    back = tomllib.loads(text)  # a key written twice would fail here
    assert back.keys() == d.keys() and all(back[k] == d[k] for k in back if k != "b")


def test_dumps_called_from_a_tzinfo_while_writing_keeps_both_texts():
    inner = []

    class Writing(dt.tzinfo):
        def utcoffset(self, when):
            inner.append(toml_ext.dumps({"inner": ["x" * 50] * 8}))
            return dt.timedelta(0)

    doc = {"before": "b" * 100, "at": dt.datetime(2024, 1, 2, tzinfo=Writing()), "after": list(range(8))}
    text = toml_ext.dumps(doc)
    assert tomllib.loads(text) == doc
    assert inner and all(tomllib.loads(t) == {"inner": ["x" * 50] * 8} for t in inner)


@pytest.mark.parametrize("refill", [0, 2, 5000], ids=["emptied", "shrunk", "grown"])
def test_tzinfo_code_that_replaces_the_list_is_written_from_the_list_as_it_is(refill):
    """The list's items are read again after Python code ran: never from its freed storage."""
    items: list = []

    class Replacing(dt.tzinfo):
        def utcoffset(self, when):
            if not refill or len(items) != refill:
                items[:] = ["y" * 40 + str(i) for i in range(refill)]
            return dt.timedelta(0)

    items.extend([dt.datetime(2024, 1, 2, tzinfo=Replacing()), "a" * 30 + "1", "a" * 30 + "2"])
    back = tomllib.loads(toml_ext.dumps({"a": items}))["a"]
    assert back[0] == dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc)
    assert back[1:] == items[1:]


DATE_ERRORS = [
    pytest.param(dt.time(1, 2, tzinfo=dt.timezone.utc), ValueError,
                 "Cannot write a time with a UTC offset in TOML, which has none: "
                 "datetime.time(1, 2, tzinfo=datetime.timezone.utc)", id="time-with-offset"),
    pytest.param(dt.datetime(2024, 1, 2, tzinfo=dt.timezone(dt.timedelta(seconds=90))), ValueError,
                 "Cannot write a UTC offset of 0:01:30 in TOML: offsets are whole minutes", id="offset-seconds"),
    pytest.param(dt.timedelta(1), TypeError, "Unsupported type: <class 'datetime.timedelta'>", id="timedelta"),
]


@pytest.mark.parametrize(("value", "exc", "message"), DATE_ERRORS)
def test_dates_toml_cannot_hold_are_refused(value, exc, message, tmp_path):
    with pytest.raises(exc) as info:
        toml_ext.dumps({"a": [1, {"v": value}]})
    assert str(info.value) == message
    path = tmp_path / "keep.toml"
    path.write_bytes(b"original = true\n")
    with pytest.raises(exc):
        toml_ext.dump({"v": value}, str(path))
    assert path.read_bytes() == b"original = true\n"


# --- files ----------------------------------------------------------------


def test_dump_writes_what_dumps_returns(tmp_path):
    path = tmp_path / "out.toml"
    toml_ext.dump(WORKED | {"none": 0}, str(path))
    assert path.read_text(encoding="utf-8") == toml_ext.dumps(WORKED | {"none": 0})
    assert tomli.loads(path.read_text(encoding="utf-8"))["db"]["inner"] == {"z": 1.0}


def test_dump_replaces_existing_content(tmp_path):
    path = tmp_path / "out.toml"
    path.write_text("x = 1\n" * 1000)
    toml_ext.dump(obj={"a": 1}, filepath=str(path))
    assert path.read_text() == "a = 1\n"


@pytest.mark.parametrize("bad", [{"a": {1}}, {"a": 2**64}, "self-ref"])
def test_dump_conversion_error_leaves_file_untouched(tmp_path, bad):
    if bad == "self-ref":
        bad = {}
        bad["x"] = bad
    path = tmp_path / "keep.toml"
    path.write_bytes(b"original = true\n")
    with pytest.raises((TypeError, RuntimeError, ValueError)):
        toml_ext.dump(bad, str(path))
    assert path.read_bytes() == b"original = true\n"


def test_dump_missing_directory(tmp_path):
    path = str(tmp_path / "no" / "such" / "dir" / "x.toml")
    with pytest.raises(ValueError) as info:
        toml_ext.dump({"a": 1}, path)
    assert str(info.value) == "Cannot open file for writing: " + path


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("size", [10, 1 << 20])
def test_dump_reports_write_failure(size):
    with pytest.raises(RuntimeError, match=r"^Cannot write file: /dev/full \(No space left on device\)$"):
        toml_ext.dump({"s": "x" * size}, "/dev/full")


def test_dump_refuses_path_with_nul(tmp_path):
    path = str(tmp_path / "a") + "\0b"
    with pytest.raises(ValueError) as info:
        toml_ext.dump({"a": 1}, path)
    # The message is a C string, so it ends where the path's NUL stands.
    assert str(info.value) == "Cannot open file for writing: " + str(tmp_path / "a")
    assert list(tmp_path.iterdir()) == []


def test_dump_accepts_bytes_path(tmp_path):
    path = tmp_path / "b.toml"
    toml_ext.dump({"a": 1}, os.fsencode(path))
    assert path.read_text() == "a = 1\n"


@pytest.mark.parametrize(
    ("call", "args"),
    [("dumps", ()), ("dump", ({"a": 1},)), ("dump", ({"a": 1}, 5)), ("dumps", ({}, 1))],
)
def test_bad_arguments_raise_type_error(call, args):
    with pytest.raises(TypeError):
        getattr(toml_ext, call)(*args)


# --- tomli_w's options: multiline_strings and indent ------------------------

# Documents whose layout is tomli_w's too (arrays of six items or more, which both write one item a
# line; pairs before sections; short inline tables in arrays), so that the options must give its bytes.
SHARED_LAYOUT = [
    {"text": "line one\nline two\n", "plain": "no break", "empty": "", "only": "\n"},
    {"poem": "roses\n\"red\"\n\\violets\\", "t": {"note": "a\nb", "n": 1}},
    {"nums": list(range(7)), "words": ["a\nb", "c", "d", "e", "f", "g"]},
    {"deep": [list(range(6)), [1, 2, 3, 4, 5, [7, 8, 9, 10, 11, 12]], 0, 0, 0, 0]},
    {"rows": [{"id": i, "text": f"row {i}"} for i in range(6)]},
    {"top": 0, "sec": {"lines": ["x\ny"] * 6, "n": 1, "sub": {"s": "1\n2"}}},
]
OPTIONS = [{}, {"multiline_strings": True}, {"indent": 2}, {"indent": 0}, {"multiline_strings": True, "indent": 8}]


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()) or "defaults")
@pytest.mark.parametrize("doc", SHARED_LAYOUT)
def test_options_give_tomli_w_bytes_where_the_layouts_agree(doc, options, tmp_path):
    import io

    import tomli_w

    text = toml_ext.dumps(doc, **options)
    assert text == tomli_w.dumps(doc, **options)
    assert tomllib.loads(text) == doc  # a TOML 1.0 reader reads it
    sink = io.BytesIO()
    toml_ext.dump(doc, sink, **options)
    toml_ext.dump(doc, tmp_path / "d.toml", **options)
    assert sink.getvalue() == (tmp_path / "d.toml").read_bytes() == text.encode()


@pytest.mark.parametrize("value", [
    "a\r\nb",                  # tomli_w turns CRLF into LF here; the CR is kept, escaped
    "\n\n\n", "x\n", "\nx", '"""\n"""', "\"\n\"", "\\\n\\", "tab\tand\x00nul\x7f\x1b\n",
    "[not]\n[a.header]\n", "\u00e9\n\U0001f600", "a = 1\n# c\n",
])
@pytest.mark.parametrize("where", ["pair", "array", "inline table", "long array", "section"])
def test_multiline_strings_read_back_exactly(value, where):
    doc = {"pair": {"v": value}, "array": {"v": [value, 1]}, "inline table": {"v": [{"k": value}]},
           "long array": {"v": [value] * 7}, "section": {"v": {"w": {"k": value}}}}[where]
    text = toml_ext.dumps(doc, multiline_strings=True)
    assert ('"""' in text) == ("\n" in value)
    assert same(tomllib.loads(text), doc) and same(tomli.loads(text), doc)
    assert same(toml_ext.loads(text, toml_version="1.0"), doc)


def test_keys_are_never_multiline():
    doc = {"a\nb": "c\nd"}
    assert toml_ext.dumps(doc, multiline_strings=True) == '"a\\nb" = """\nc\nd"""\n'


@pytest.mark.parametrize("text", ["x\n[t.u]\ny = 1", "\n[t]\n", "a\n[[t]]"])
def test_a_key_met_twice_merges_around_multiline_strings(text):
    """A key a tzinfo moves is met twice and written once; the merge that keeps it once must read a
    header-like line inside a multi-line string as text."""
    t: dict = {}
    t.update(s=text, when=dt.datetime(2024, 1, 2, tzinfo=key_mover(t, "s")), u={"k": text}, v={"k": 1})
    doc = {"t": t}
    written = toml_ext.dumps(doc, multiline_strings=True)
    back = tomllib.loads(written)["t"]  # a key written twice would fail here
    assert back["s"] == text and back["u"] == {"k": text} and back["v"] == {"k": 1}


@pytest.mark.parametrize("indent", [0, 1, 3, 4, 7, 64])
def test_indent_sets_the_spaces_per_level_of_multi_line_arrays(indent):
    doc = {"a": [[1, 2, 3, 4, 5, 6], 2, 3, 4, 5, 6]}
    pad = " " * indent
    assert toml_ext.dumps(doc, indent=indent) == (
        f"a = [\n{pad}[\n" + "".join(f"{pad * 2}{i},\n" for i in range(1, 7)) + f"{pad}],\n"
        + "".join(f"{pad}{i},\n" for i in range(2, 7)) + "]\n")


@pytest.mark.parametrize(("options", "exc", "message"), [
    ({"indent": -1}, ValueError, "indent must be between 0 and 64, not -1"),
    ({"indent": 65}, ValueError, "indent must be between 0 and 64, not 65"),
    ({"indent": 2**70}, ValueError, "indent must be between 0 and 64"),
    ({"indent": 2.0}, TypeError, "'float' object cannot be interpreted as an integer"),
    ({"indent": "4"}, TypeError, "'str' object cannot be interpreted as an integer"),
])
def test_bad_options_are_refused_before_anything_is_written(options, exc, message, tmp_path):
    path = tmp_path / "kept.toml"
    path.write_text("a = 1\n")
    for call in (lambda: toml_ext.dumps({"a": 1}, **options), lambda: toml_ext.dump({"a": 2}, path, **options)):
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == message
    assert path.read_text() == "a = 1\n"


def test_options_are_keyword_only():
    with pytest.raises(TypeError):
        toml_ext.dumps({"a": 1}, True)
    assert toml_ext.dumps({"a": "x\ny"}) == toml_ext.dumps({"a": "x\ny"}, multiline_strings=False, indent=4)


# --- module surface -------------------------------------------------------


def test_module_and_function_docstrings():
    assert toml_ext.__doc__ == "Fast TOML reader and writer implemented in C++"
    assert toml_ext.dumps.__doc__.rstrip().endswith("Serialize a Python dict to a TOML string.")
    assert toml_ext.dump.__doc__.rstrip().endswith("Serialize a Python dict and write to a file.")
    assert toml_ext.dumps(obj={"k": 1}) == "k = 1\n"
    assert toml_ext.dumps.__doc__.startswith("dumps(obj, *, multiline_strings=False, indent=4, rename=None)\n")
    assert callable(toml_ext.loads) and callable(toml_ext.load)


def test_refuses_sub_interpreters():
    # 3.13 names the module for sub-interpreters _interpreters, earlier versions _xxsubinterpreters.
    code = textwrap.dedent(
        """
        import sys
        if sys.version_info >= (3, 13):
            import _interpreters
            interp = _interpreters.create()
            try:
                err = _interpreters.exec(interp, "import codec_tarn.toml_ext")
            finally:
                _interpreters.destroy(interp)
            print(err.type.__name__ if err else "loaded")
            print(err.msg if err else "")
        else:
            import _xxsubinterpreters as interpreters
            interp = interpreters.create()
            try:
                interpreters.run_string(interp, "import codec_tarn.toml_ext")
                print("loaded")
                print("")
            except interpreters.RunFailedError as exc:
                kind, _, message = str(exc).partition(": ")
                print(kind.split("'")[1] if kind.startswith("<class '") else kind)
                print(message)
            finally:
                interpreters.destroy(interp)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=120).stdout
    kind, message = out.splitlines()[:2]
    assert kind == "ImportError"
    assert "does not support loading in subinterpreters" in message


def test_repeated_large_dumps_do_not_grow_memory():
    doc = {f"section{i}": {"name": "x" * 40, "values": list(range(50)), "f": [0.5] * 20} for i in range(400)}
    for _ in range(5):
        toml_ext.dumps(doc)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(40):
        toml_ext.dumps(doc)
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kib < 8 * 1024, f"peak memory grew by {grown_kib} KiB over 40 calls"
