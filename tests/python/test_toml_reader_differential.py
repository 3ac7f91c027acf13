"""Differential tests of toml_ext.loads against tomli for TOML 1.1 and tomllib (tomli
where the standard library has none) for TOML 1.0: generated documents written by
tomli_w, by toml_ext.dumps and in TOML 1.1's own syntax read the same, value for
value, type for type and in the same key order; mutated texts are refused by both or
read the same by both."""

from __future__ import annotations

import datetime as dt

import tomli
import tomli_w
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

try:
    import tomllib
except ImportError:  # Python 3.10
    import tomli as tomllib

from codec_tarn import toml_ext
from helpers import same

INT64 = (-(2**63), 2**63 - 1)


def holds_big_int(value) -> bool:
    if isinstance(value, dict):
        return any(holds_big_int(v) for v in value.values())
    if isinstance(value, list):
        return any(holds_big_int(v) for v in value)
    return type(value) is int and not INT64[0] <= value <= INT64[1]


offsets = st.one_of(
    st.none(),
    st.just(dt.timezone.utc),
    st.integers(min_value=-(24 * 60 - 1), max_value=24 * 60 - 1).map(lambda m: dt.timezone(dt.timedelta(minutes=m))),
)

keys = st.one_of(
    st.text(max_size=10),
    st.text(alphabet="abc_-019", min_size=1, max_size=6),
    st.sampled_from(["a", "b", "a.b", "true", "1.5", "", " ", "\"", "'", "\\", "é", "\n", "\x7f", "[x]"]),
)

scalars = st.one_of(
    st.booleans(),
    st.integers(min_value=INT64[0], max_value=INT64[1]),
    st.floats(),
    st.text(),
    st.text(alphabet="\"'\\\n\r\t\x00\x1f\x7f ab€😀", max_size=12),
    st.datetimes(timezones=offsets),
    st.dates(),
    st.times(),
)

values = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=6),
        st.dictionaries(keys, children, max_size=5),
        st.lists(st.dictionaries(keys, children, max_size=4), min_size=1, max_size=4),
    ),
    max_leaves=30,
)

documents = st.dictionaries(keys, values, max_size=8)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents, st.sampled_from([tomli_w.dumps, toml_ext.dumps]))
def test_written_documents_read_as_tomllib_reads_them(doc, dumps):
    text = dumps(doc)
    got = toml_ext.loads(text)
    assert same(got, tomllib.loads(text)), text
    assert same(got, tomli.loads(text)), text
    assert same(toml_ext.loads(text.encode()), got)
    assert same(toml_ext.loads(text, toml_version="1.0"), got)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents, st.booleans(), st.sampled_from([0, 1, 2, 4, 8]))
def test_dumps_options_change_the_layout_only(doc, multiline_strings, indent):
    """With tomli_w's options the text reads back, by tomllib (TOML 1.0) and tomli, as the default text does."""
    text = toml_ext.dumps(doc, multiline_strings=multiline_strings, indent=indent)
    expected = tomllib.loads(toml_ext.dumps(doc))
    assert same(tomllib.loads(text), expected), text
    assert same(tomli.loads(text), expected), text
    assert same(toml_ext.loads(text, toml_version="1.0"), expected), text


def toml_11_text(value) -> str:
    """`value` as a TOML 1.1 writer may put it: inline tables over several lines with comments and
    trailing commas, \\e and \\xHH escapes, times without seconds where the seconds are zero."""
    if isinstance(value, dict):
        items = "".join(f"\n  {toml_11_key(k)} = {toml_11_text(v)},  # {len(k)}" for k, v in value.items())
        return "{" + items + "\n}"
    if isinstance(value, list):
        return "[" + ", ".join(toml_11_text(v) for v in value) + "]"
    if isinstance(value, str):
        return '"' + "".join(toml_11_char(c) for c in value) + '"'
    if isinstance(value, (dt.datetime, dt.time)) and value.second == 0 and value.microsecond == 0:
        return value.isoformat(timespec="minutes")
    return tomli_w.dumps({"v": value})[4:-1]


def toml_11_key(key: str) -> str:
    return toml_11_text(key) if not key or not all(c.isascii() and (c.isalnum() or c in "_-") for c in key) else key


def toml_11_char(c: str) -> str:
    if c == "\x1b":
        return "\\e"
    if c in '"\\' or ord(c) < 0x20 or c == "\x7f" or 0x80 <= ord(c) <= 0xFF:
        return f"\\x{ord(c):02x}"
    return c


times_on_the_minute = st.one_of(
    st.times().map(lambda t: t.replace(second=0, microsecond=0)),
    st.datetimes(timezones=offsets).map(lambda t: t.replace(second=0, microsecond=0)),
)
values_11 = st.recursive(
    st.one_of(scalars, times_on_the_minute, st.text(alphabet="\x1b\x00\x7f\u00e9\u00ffab\"\\\n", max_size=8)),
    lambda children: st.one_of(st.lists(children, max_size=4), st.dictionaries(keys, children, max_size=4)),
    max_leaves=20,
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.dictionaries(keys, values_11, min_size=1, max_size=6))
def test_toml_11_documents_read_as_tomli_reads_them(doc):
    text = "".join(f"{toml_11_key(k)} = {toml_11_text(v)}\n" for k, v in doc.items())
    got = toml_ext.loads(text)
    assert same(got, tomli.loads(text)), text
    assert same(got, toml_ext.loads(text.encode(), toml_version="1.1")), text


# Pieces that make texts hard: every delimiter, escapes, date and number parts, line breaks.
PIECES = [
    "[", "]", "[[", "]]", "{", "}", ",", ".", "=", "\"", "'", '"""', "'''", "#", "\n", "\r\n", "\r", " ", "\t",
    "\\", "\\u", "\\U", "\\n", "\\e", "0", "1", "9", "_", "-", "+", ":", "T", " ", "Z", "e", "x", "o", "b", "inf",
    "nan", "true", "a", "é", "\x00", "\x01", "\x7f", "1979-05-27", "07:32:00", ".5", "+05:30", "a.b", "[a]", "[[a]]",
    "a = 1\n", "a = {}\n", "b = []\n", "\\\n",
    # TOML 1.1's additions and their near misses
    "\\x", "\\x4", "\\x41", "\\xZZ", "07:32", "07:32.5", "{\n", "\n}", ",\n}", ", }", ",,", "# c\n", "{ # c\n",
]

mutations = st.lists(
    st.tuples(st.sampled_from(["insert", "delete", "replace", "repeat"]), st.floats(0, 1), st.sampled_from(PIECES)),
    min_size=1,
    max_size=4,
)


def mutate(text: str, steps) -> str:
    for kind, where, piece in steps:
        at = int(where * len(text))
        if kind == "insert":
            text = text[:at] + piece + text[at:]
        elif kind == "delete":
            text = text[:at] + text[at + 1:]
        elif kind == "replace":
            text = text[:at] + piece + text[at + len(piece):]
        else:  # one line twice: duplicate keys and tables
            lines = text.splitlines(keepends=True)
            if lines:
                i = min(int(where * len(lines)), len(lines) - 1)
                text = "".join(lines[: i + 1] + [lines[i]] + lines[i + 1:])
    return text


def outcome(loads, text):
    try:
        return "ok", loads(text)
    except ValueError as exc:  # both TOMLDecodeErrors are ValueErrors
        return "refused", exc


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents, mutations)
@example({"a": {"b": [1, {"c": dt.date(2000, 1, 1)}]}}, [("repeat", 0.0, "")])
@example({"t": {"x": 1}}, [("insert", 1.0, "t.x = 2\n")])
def test_mutated_texts_are_refused_by_both_or_read_the_same(doc, steps):
    text = mutate(toml_ext.dumps(doc), steps)
    compare(text, outcome(toml_ext.loads, text), outcome(tomli.loads, text))
    if tomllib is not tomli:
        compare(text, outcome(lambda t: toml_ext.loads(t, toml_version="1.0"), text), outcome(tomllib.loads, text))


def compare(text, mine, theirs):
    if theirs[0] == "ok" and holds_big_int(theirs[1]):
        # tomllib reads integers of any size; TOML 1.0 and toml_ext refuse those beyond 64 bits.
        assert mine[0] == "refused" and "Integer out of range" in str(mine[1]), text
        return
    assert mine[0] == theirs[0], (text, mine, theirs)
    if mine[0] == "ok":
        assert same(mine[1], theirs[1]), text
    else:
        assert isinstance(mine[1], toml_ext.TOMLDecodeError), text
