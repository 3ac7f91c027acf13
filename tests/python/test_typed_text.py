"""Typed reading of TOML and Nix text (loads' type=), checked against msgspec
converting what the untyped readers give (tomllib for TOML): one table of
types and values run over both formats, errors placed on known lines of small
fixtures, renamed keys, unknown fields, generated types and values, and
arbitrary text through every typed reader."""

from __future__ import annotations

import dataclasses
import datetime as dt
import decimal
import enum
import itertools
import uuid
from typing import Any, Literal, NamedTuple, Optional, TypedDict, Union

import msgspec
import pytest
import tomli_w
from helpers import tomllib
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from test_typed_msgpack import Color, Level, compound, same_result

from codec_tarn import DecodeError, ValidationError, nix_ext, toml_ext


@dataclasses.dataclass
class Build:
    max_jobs: int
    cores: float = 1.0
    targets: list[str] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Config:
    name: str
    build: Build
    mode: Literal["debug", "release"] = "release"
    color: Optional[Color] = None


class Pair(NamedTuple):
    left: int
    right: str = "-"


class Movie(TypedDict):
    title: str
    year: int


@dataclasses.dataclass
class Node:
    value: int
    children: list[Node] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Stamped:
    at: dt.datetime
    day: dt.date
    clock: dt.time
    id: uuid.UUID
    price: decimal.Decimal


# ---- the formats -------------------------------------------------------------------

# Each format: its name, its text of a plain value (a top-level table for TOML),
# the typed reader, the untyped value msgspec converts.
FORMATS = {
    "toml": (lambda v: tomli_w.dumps(v), toml_ext.loads, tomllib.loads),
    "nix": (lambda v: nix_ext.dumps(v), nix_ext.loads, nix_ext.loads),
}


def theirs(fmt: str, text: str, tp: Any) -> Any:
    return msgspec.convert(FORMATS[fmt][2](text), tp, str_keys=True)


def ours(fmt: str, text: str, tp: Any, **options: Any) -> Any:
    return FORMATS[fmt][1](text, type=tp, **options)


@pytest.fixture(params=sorted(FORMATS))
def fmt(request):
    return request.param


# ---- one table over both formats ------------------------------------------------------

BOXED: list[tuple[Any, dict[str, Any]]] = [
    (Config, {"name": "app", "build": {"max_jobs": 8}}),
    (Config, {"name": "app", "build": {"max_jobs": 8, "cores": 2, "targets": ["x", "y"]}, "mode": "debug", "color": "red"}),
    (dict[str, Pair], {"a": [1, "x"], "b": [2]}),
    (dict[str, Movie], {"m": {"title": "Alien", "year": 1979}}),
    (dict[str, tuple[int, str]], {"t": [1, "a"]}),
    (dict[str, set[int]], {"s": [3, 1, 2]}),
    (dict[str, frozenset[str]], {"s": ["a", "b"]}),
    (dict[int, str], {"1": "a", "-20": "b"}),
    (dict[Level, str], {"1": "low", "2": "high"}),
    (dict[Color, int], {"red": 1}),
    (dict[str, Union[int, str]], {"a": 1, "b": "x"}),
    (dict[str, float], {"a": 1, "b": 2.5}),
    (dict[str, Any], {"a": [1, {"b": "c"}]}),
    (dict[str, Node], {"n": {"value": 1, "children": [{"value": 2}]}}),
    (Stamped, {"at": "2024-05-06T07:08:09+02:00", "day": "2024-05-06", "clock": "07:08:09.5",
               "id": "12345678-1234-5678-1234-567812345678", "price": "12.50"}),
]


@pytest.mark.parametrize(("tp", "value"), BOXED)
def test_reads_as_msgspec_converts(fmt, tp, value):
    text = FORMATS[fmt][0](value)
    got = ours(fmt, text, tp)
    assert same_result(got, theirs(fmt, text, tp)), (got, text)


def test_toml_dates_are_read_as_they_are():
    text = "at = 2024-05-06T07:08:09Z\nday = 2024-05-06\nclock = 07:08:09\nid = '12345678123456781234567812345678'\nprice = 1.25\n"
    got = toml_ext.loads(text, type=Stamped)
    assert got == Stamped(dt.datetime(2024, 5, 6, 7, 8, 9, tzinfo=dt.timezone.utc), dt.date(2024, 5, 6),
                          dt.time(7, 8, 9), uuid.UUID(int=0x12345678123456781234567812345678), decimal.Decimal("1.25"))
    assert same_result(got, msgspec.convert(tomllib.loads(text), Stamped))


# ---- errors placed in the text ------------------------------------------------------------

TOML_CONFIG = """\
name = "demo"

[build]
max-jobs = "eight"
cores = 4
"""

NIX_CONFIG = """\
{
  name = "demo";
  build = {
    max-jobs = "eight";
    cores = 4;
  };
}
"""

TOML_MISSING = 'name = "demo"\n\n[build]\ncores = 2\n'
NIX_MISSING = '{\n  name = "demo";\n  build = {\n    cores = 2;\n  };\n}\n'


@pytest.mark.parametrize(
    ("read", "text", "tp", "message", "path", "line", "column"),
    [
        (toml_ext.loads, TOML_CONFIG, Config, "Expected int, got str", "$.build.max-jobs", 4, 12),
        (nix_ext.loads, NIX_CONFIG, Config, "Expected int, got str", "$.build.max-jobs", 4, 16),
        (toml_ext.loads, TOML_MISSING, Config, "Object missing required field max-jobs", "$.build", 3, 1),
        (nix_ext.loads, NIX_MISSING, Config, "Object missing required field max-jobs", "$.build", 3, 11),
        (toml_ext.loads, 'name = "x"\nbuild.max-jobs = 1\nbuild.targets = ["a", 2]\n', Config,
         "Expected str, got int", "$.build.targets[1]", 3, 23),
        (nix_ext.loads, '{ name = "x"; build.max-jobs = 1;\n  build.targets = [ "a" 2 ]; }', Config,
         "Expected str, got int", "$.build.targets[1]", 2, 25),
        (toml_ext.loads, 'name = "x"\nmode = "fast"\n[build]\nmax-jobs = 1\n', Config,
         "Invalid enum value 'fast'", "$.mode", 2, 8),
        (nix_ext.loads, '{\n  name = "x";\n  color = "blue";\n  build.max-jobs = 1;\n}', Config,
         "Invalid enum value 'blue'", "$.color", 3, 11),
        (toml_ext.loads, '[[v]]\nleft = 1\n[[v]]\nleft = "2"\n', dict[str, list[dict[str, int]]],
         "Expected int, got str", "$.v[1].left", 4, 8),
        (toml_ext.loads, 'at = 2024-01-01\n', dict[str, dt.datetime], "Expected datetime, got date", "$.at", 1, 6),
        (nix_ext.loads, '{ at = "2024-13-01T00:00:00Z"; }', dict[str, dt.datetime],
         "Invalid RFC3339 encoded datetime", "$.at", 1, 8),
        (nix_ext.loads, '[ 1 2 [ 3 "x" ] ]', list[Union[int, list[int]]], "Expected int, got str", "$[2][1]", 1, 11),
        (nix_ext.loads, '{ "a b" = { x = 1; }; }', dict[str, dict[str, str]], "Expected str, got int",
         "$['a b'].x", 1, 17),
        (toml_ext.loads, 'k = "x"\n', dict[str, bytes], "Expected bytes, got str", "$.k", 1, 5),
        (nix_ext.loads, '{ k = "x"; }', dict[str, bytes], "Expected bytes, got str", "$.k", 1, 7),
    ],
)
def test_errors_give_the_path_line_and_column(read, text, tp, message, path, line, column):
    with pytest.raises(ValidationError) as info:
        read(text, type=tp, rename="kebab")
    e = info.value
    assert (e.msg, e.path, e.lineno, e.colno) == (message, path, line, column)
    assert str(e) == f"{message} at {path} (line {line}, column {column})"
    assert e.doc == text and text[e.pos:].startswith(text.splitlines(keepends=True)[line - 1][column - 1:][:1])
    assert isinstance(e, DecodeError) and isinstance(e, ValueError)


def test_errors_are_placed_for_bytes_and_files_too(tmp_path):
    for read, text in ((toml_ext.loads, TOML_CONFIG), (nix_ext.loads, NIX_CONFIG)):
        with pytest.raises(ValidationError, match=r"at \$\.build\.max-jobs \(line 4, column"):
            read(text.encode(), type=Config, rename="kebab")
    for load, text, name in ((toml_ext.load, TOML_CONFIG, "c.toml"), (nix_ext.load, NIX_CONFIG, "c.nix")):
        path = tmp_path / name
        path.write_text(text)
        with pytest.raises(ValidationError, match=r"line 4"):
            load(path, type=Config, rename="kebab")
        assert load(path, type=dict[str, Any]) == load(path)


def test_columns_count_characters():
    text = 'name = "é"\n[build]\nmax-jobs = "ü"\n'
    with pytest.raises(ValidationError) as info:
        toml_ext.loads(text, type=Config, rename="kebab")
    assert (info.value.lineno, info.value.colno, text[info.value.pos]) == (3, 12, '"')


# ---- options ---------------------------------------------------------------------------------


def test_kebab_keys_read_a_config(fmt):
    value = {"name": "app", "build": {"max-jobs": 4, "targets": ["a"]}, "mode": "debug"}
    text = FORMATS[fmt][0](value)
    got = ours(fmt, text, Config, rename="kebab")
    assert got == Config("app", Build(4, 1.0, ["a"]), "debug")
    # Without the renaming, max-jobs is an unknown key and max_jobs is missing.
    with pytest.raises(ValidationError, match="missing required field max_jobs at \\$.build"):
        ours(fmt, text, Config)


def test_unknown_fields_refused_when_asked(fmt):
    text = FORMATS[fmt][0]({"name": "app", "build": {"max_jobs": 1, "extra": True}})
    assert ours(fmt, text, Config) == Config("app", Build(1))
    with pytest.raises(ValidationError) as info:
        ours(fmt, text, Config, forbid_unknown_fields=True)
    assert (info.value.msg, info.value.path) == ("Object contains unknown field extra", "$.build")
    assert info.value.lineno is not None


def test_options_need_a_type_and_types_are_checked_at_first_use():
    for read in (toml_ext.loads, nix_ext.loads):
        with pytest.raises(TypeError, match="apply only with type="):
            read("a = 1" if read is toml_ext.loads else "{ a = 1; }", rename="kebab")
        with pytest.raises(TypeError, match="not supported"):
            read("a = 1" if read is toml_ext.loads else "{ a = 1; }", type=dict[str, complex])
    with pytest.raises(TypeError, match="parse_float"):
        toml_ext.loads("a = 1.5", type=dict[str, float], parse_float=decimal.Decimal)


def test_without_a_type_nothing_changes(fmt):
    text = FORMATS[fmt][0]({"a": [1, 2.5, "x"], "b": {"c": True}})
    assert FORMATS[fmt][1](text, type=None) == FORMATS[fmt][1](text)
    assert ours(fmt, text, Any) == FORMATS[fmt][1](text)


@pytest.mark.parametrize("error", [ValueError, TypeError, ValidationError])
def test_post_init_errors_are_placed(fmt, error):
    @dataclasses.dataclass
    class Positive:
        n: int

        def __post_init__(self):
            if self.n <= 0:
                raise error("n must be positive")

    text = FORMATS[fmt][0]({"p": {"n": 0}})
    with pytest.raises(ValidationError) as info:
        ours(fmt, text, dict[str, Positive])
    assert (info.value.msg, info.value.path) == ("n must be positive", "$.p")
    assert info.value.lineno is not None


# ---- generated types and values ------------------------------------------------------------------


def leaf_types():
    return st.sampled_from(
        [int, float, str, bool, type(None), Any, Color, Level, Literal["a", "b", 3],
         dt.datetime, dt.date, dt.time, uuid.UUID, decimal.Decimal]
    )


types_ = st.recursive(leaf_types(), compound, max_leaves=8)

INT64 = st.integers(min_value=-(2**63) + 1, max_value=2**63 - 1)
FLOATS = st.floats(allow_nan=False, allow_infinity=False, allow_subnormal=False)
TEXT = st.text(st.characters(exclude_characters="\x00", exclude_categories=("Cs",)), max_size=6)
scalars = st.none() | st.booleans() | INT64 | FLOATS | TEXT | st.sampled_from(["a", "b", "red", 1, 2, 3])
any_values = st.recursive(
    scalars,
    lambda c: st.lists(c, max_size=4) | st.dictionaries(st.sampled_from(["a", "b", "c_d", "e", "x"]), c, max_size=4),
    max_leaves=10,
)


def values_of(tp: Any) -> st.SearchStrategy:
    """Values that mostly fit `tp`, and sometimes do not."""
    return st.one_of(fitting(tp), fitting(tp), fitting(tp), any_values)


def fitting(tp: Any) -> st.SearchStrategy:
    import typing

    origin, args = typing.get_origin(tp), typing.get_args(tp)
    simple = {
        int: INT64,
        float: FLOATS | st.integers(min_value=-(2**53), max_value=2**53),
        str: TEXT,
        bool: st.booleans(),
        type(None): st.none(),
        Any: any_values,
        Color: st.sampled_from(["red", "green"]),
        Level: st.sampled_from([1, 2]),
        dt.datetime: st.datetimes(timezones=st.none() | st.just(dt.timezone.utc)).map(lambda d: d.isoformat()),
        dt.date: st.dates().map(lambda d: d.isoformat()),
        dt.time: st.times().map(lambda t: t.isoformat()),
        uuid.UUID: st.uuids().map(str),
        decimal.Decimal: st.decimals(allow_nan=False, allow_infinity=False).map(str) | INT64 | FLOATS,
    }
    if tp in simple:
        return simple[tp]
    if origin is Literal:
        return st.sampled_from(list(args))
    if origin in (list, set, frozenset) or (origin is tuple and len(args) == 2 and args[1] is Ellipsis):
        return st.lists(values_of(args[0]), max_size=4)
    if origin is tuple:
        return st.tuples(*[values_of(a) for a in args]).map(list)
    if origin is dict:
        return st.dictionaries(fitting(args[0]).map(str), values_of(args[1]), max_size=3)
    if origin is Union:
        return st.one_of(*[fitting(a) for a in args])
    if dataclasses.is_dataclass(tp):
        fields = dataclasses.fields(tp)
        return st.fixed_dictionaries(
            {f.name: values_of(f.type) for f in fields if f.default is dataclasses.MISSING},
            optional={f.name: values_of(f.type) for f in fields if f.default is not dataclasses.MISSING},
        )
    raise AssertionError(tp)


_boxes = itertools.count()


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except (msgspec.ValidationError, ValidationError) as e:
        return ("invalid", e)
    except TypeError as e:
        return ("type", e)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.data(), st.sampled_from(sorted(FORMATS)))
def test_generated_types_and_values_match_msgspec(data, fmt):
    tp = data.draw(types_)
    box = dataclasses.make_dataclass(f"Box{next(_boxes)}", [("v", tp)])
    value = {"v": data.draw(values_of(tp))}
    try:
        text = FORMATS[fmt][0](value)
    except (TypeError, ValueError):
        assume(False)  # None in TOML, or a value the Nix writer refuses
    want_kind, want = outcome(theirs, fmt, text, box)
    got_kind, got = outcome(ours, fmt, text, box)
    assert got_kind == want_kind, (tp, text, got, want)
    if got_kind == "ok":
        assert same_result(got, want), (tp, text, got, want)
    elif got_kind == "invalid":
        their_path = str(want).rpartition(" - at `")[2].rstrip("`") if " - at `" in str(want) else "$"
        their_path = their_path.removeprefix("key` in `")
        if "[...]" not in their_path:
            assert got.path == their_path, (tp, text, got, want)
        assert got.lineno is not None and got.doc == text


# ---- any text through every typed reader -------------------------------------------------------

TYPED_READERS = [
    (read, tp)
    for read in (toml_ext.loads, nix_ext.loads)
    for tp in (Config, dict[str, Any], dict[int, list[float]], list[Pair], Stamped, dict[str, Node])
]


@settings(max_examples=200, deadline=None)
@given(st.text(alphabet=st.sampled_from(list('{}[]=;."\'\n #abc123-_:TZ+,')), max_size=60), st.sampled_from(TYPED_READERS))
def test_any_text_is_read_or_refused_cleanly(text, reader):
    read, tp = reader
    try:
        read(text, type=tp)
    except (DecodeError, ValidationError):
        pass
