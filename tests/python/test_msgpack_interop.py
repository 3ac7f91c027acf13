"""MessagePack written by other programs: float 32, extension types, timestamps,
keys other than str, `default`, and streams of concatenated values. The
msgpack package is the oracle in both directions."""

from __future__ import annotations

import datetime as dt
import math
import pickle
import struct
from pathlib import Path

import msgpack
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from codec_tarn import msgpack_ext
from codec_tarn.msgpack_ext import ExtType
from helpers import BytesSub, HashableByteArray, same

UTC = dt.timezone.utc
INT64_MAX = 2**63 - 1
UINT64_MAX = 2**64 - 1


def h(text: str) -> bytes:
    return bytes.fromhex(text)


def ts96(seconds: int, nanos: int = 0) -> bytes:
    return h("c70cff") + struct.pack(">Iq", nanos, seconds)


def ts64(seconds: int, nanos: int) -> bytes:
    return h("d7ff") + struct.pack(">Q", nanos << 34 | seconds)


def to_peer(obj):
    """Our values as the msgpack package gives them: its own ExtType."""
    if isinstance(obj, ExtType):
        return msgpack.ExtType(obj.code, obj.data)
    if isinstance(obj, list):
        return [to_peer(x) for x in obj]
    if isinstance(obj, dict):
        return {to_peer(k): to_peer(v) for k, v in obj.items()}
    return obj


def from_peer(obj):
    if isinstance(obj, msgpack.ExtType):
        return ExtType(obj.code, obj.data)
    if isinstance(obj, (list, tuple)):
        return [from_peer(x) for x in obj]
    if isinstance(obj, dict):
        return {from_peer(k): from_peer(v) for k, v in obj.items()}
    return obj


def peer_unpack(data: bytes):
    return from_peer(msgpack.unpackb(data, raw=False, strict_map_key=False, timestamp=3))


def peer_pack(obj) -> bytes:
    return msgpack.packb(to_peer(obj), use_bin_type=True, datetime=True)


# ---------------------------------------------------------------------------
# Wire vectors written from the format's description.
# ---------------------------------------------------------------------------

FLOAT32_VECTORS = ["00000000", "80000000", "3fc00000", "3dcccccd", "00000001", "007fffff", "7f7fffff",
                   "7f800000", "ff800000", "c0490fdb"]


@pytest.mark.parametrize("bits", FLOAT32_VECTORS)
def test_float32_is_the_exact_single_precision_value(bits):
    expected = struct.unpack(">f", h(bits))[0]
    back = msgpack_ext.unpack(h("ca" + bits))
    assert same(back, expected)
    assert same(back, peer_unpack(h("ca" + bits)))
    assert msgpack_ext.pack(back) == b"\xcb" + struct.pack(">d", expected)  # written back as float 64


def test_float32_nan():
    assert math.isnan(msgpack_ext.unpack(h("ca7fc00000")))


# Both directions: pack(ExtType) writes exactly these bytes, the shortest form.
EXT_VECTORS = [
    (ExtType(1, b"\xaa"), "d401aa"),
    (ExtType(2, b"\xaa\xbb"), "d502aabb"),
    (ExtType(3, bytes(4)), "d603" + "00" * 4),
    (ExtType(4, bytes(8)), "d704" + "00" * 8),
    (ExtType(5, bytes(16)), "d805" + "00" * 16),
    (ExtType(6, b""), "c70006"),
    (ExtType(7, b"abc"), "c70307616263"),
    (ExtType(8, bytes(17)), "c71108" + "00" * 17),
    (ExtType(9, bytes(255)), "c7ff09" + "00" * 255),
    (ExtType(10, bytes(256)), "c801000a" + "00" * 256),
    (ExtType(11, bytes(65535)), "c8ffff0b" + "00" * 65535),
    (ExtType(12, bytes(65536)), "c9000100000c" + "00" * 65536),
    (ExtType(-128, b"\x01"), "d48001"),
    (ExtType(127, b"\x01"), "d47f01"),
    (ExtType(-2, b"\x01\x02"), "d5fe0102"),
]


@pytest.mark.parametrize("ext, hexed", EXT_VECTORS, ids=[f"{e.code}:{len(e.data)}" for e, _ in EXT_VECTORS])
def test_ext_vectors(ext, hexed):
    data = h(hexed)
    assert msgpack_ext.pack(ext) == data
    back = msgpack_ext.unpack(data)
    assert type(back) is ExtType and back == ext
    if ext.code >= 0:  # the peer's ExtType refuses the types the format reserves
        assert peer_pack(ext) == data
        assert peer_unpack(data) == ext


@pytest.mark.parametrize("hexed, ext", [
    ("c70105aa", ExtType(5, b"\xaa")),  # ext 8 where a fixext 1 would do
    ("c800020501aa", ExtType(5, b"\x01\xaa")),
    ("c9000000000f", ExtType(15, b"")),
])
def test_longer_ext_forms_read_and_pack_back_shortest(hexed, ext):
    back = msgpack_ext.unpack(h(hexed))
    assert back == ext
    assert msgpack_ext.pack(back) == peer_pack(ext)


TIMESTAMP_VECTORS = [
    # (wire, the datetime it stands for)
    ("d6ff00000000", dt.datetime(1970, 1, 1, tzinfo=UTC)),
    ("d6ff7fffffff", dt.datetime(2038, 1, 19, 3, 14, 7, tzinfo=UTC)),
    ("d6ffffffffff", dt.datetime(2106, 2, 7, 6, 28, 15, tzinfo=UTC)),
    (ts64(1, 1000).hex(), dt.datetime(1970, 1, 1, 0, 0, 1, 1, tzinfo=UTC)),
    (ts64(2**32, 0).hex(), dt.datetime(2106, 2, 7, 6, 28, 16, tzinfo=UTC)),
    (ts64(2**34 - 1, 999_999_000).hex(), dt.datetime(2514, 5, 30, 1, 53, 3, 999999, tzinfo=UTC)),
    (ts96(2**34).hex(), dt.datetime(2514, 5, 30, 1, 53, 4, tzinfo=UTC)),
    (ts96(-1).hex(), dt.datetime(1969, 12, 31, 23, 59, 59, tzinfo=UTC)),
    (ts96(-1, 500_000_000).hex(), dt.datetime(1969, 12, 31, 23, 59, 59, 500000, tzinfo=UTC)),
    (ts96(-62135596800).hex(), dt.datetime(1, 1, 1, tzinfo=UTC)),
    (ts96(253402300799, 999_999_000).hex(), dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
    ("d6ff%08x" % 951782400, dt.datetime(2000, 2, 29, tzinfo=UTC)),
]


@pytest.mark.parametrize("hexed, moment", TIMESTAMP_VECTORS, ids=[m.isoformat() for _, m in TIMESTAMP_VECTORS])
def test_timestamp_vectors(hexed, moment):
    data = h(hexed)
    back = msgpack_ext.unpack(data)
    assert type(back) is dt.datetime and back == moment and back.tzinfo is UTC
    assert peer_unpack(data) == moment
    assert msgpack_ext.pack(moment) == data == peer_pack(moment)


@pytest.mark.parametrize("hexed, moment", [
    (ts96(0).hex(), dt.datetime(1970, 1, 1, tzinfo=UTC)),  # 96 bits where 32 would do
    (ts64(5, 0).hex(), dt.datetime(1970, 1, 1, 0, 0, 5, tzinfo=UTC)),
    (ts64(0, 999).hex(), dt.datetime(1970, 1, 1, tzinfo=UTC)),  # nanoseconds below a microsecond are cut
    (ts96(-1, 999_999_999).hex(), dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
])
def test_longer_timestamp_layouts(hexed, moment):
    assert msgpack_ext.unpack(h(hexed)) == moment


@pytest.mark.parametrize("seconds", [253402300800, -62135596801, INT64_MAX, -(2**63)])
def test_timestamp_outside_datetime_range_is_an_ext(seconds):
    data = ts96(seconds, 5)
    back = msgpack_ext.unpack(data)
    assert back == ExtType(-1, data[3:])
    assert msgpack_ext.pack(back) == data  # and packs back to the same bytes


@pytest.mark.parametrize("hexed, message", [
    (ts96(0, 1_000_000_000).hex(), "invalid timestamp: nanoseconds 1000000000 out of range (at most 999999999)"),
    (ts96(0, 0xFFFFFFFF).hex(), "invalid timestamp: nanoseconds 4294967295 out of range"),
    (ts64(0, 2**30 - 1).hex(), "invalid timestamp: nanoseconds 1073741823 out of range"),
    (ts64(0, 1_000_000_000).hex(), "invalid timestamp: nanoseconds 1000000000 out of range"),
    ("d4ff00", "invalid timestamp: 1 bytes of data (a timestamp has 4, 8 or 12)"),
    ("d8ff" + "00" * 16, "invalid timestamp: 16 bytes of data"),
    ("c700ff", "invalid timestamp: 0 bytes of data"),
    ("c70bff" + "00" * 11, "invalid timestamp: 11 bytes of data"),
    ("9201" + ts96(0, 1_000_000_000).hex(), "invalid timestamp: nanoseconds 1000000000"),
])
def test_invalid_timestamps_are_refused(hexed, message):
    with pytest.raises(ValueError) as info:
        msgpack_ext.unpack(h(hexed))
    assert str(info.value).startswith(message)
    with pytest.raises(ValueError):
        peer_unpack(h(hexed))  # the peer refuses them too


# Cut or hostile extension headers: the missing bytes are reported, nothing is reserved.
@pytest.mark.parametrize("hexed, message", [
    ("d4", "Buffer overflow reading byte"),
    ("d401", "Buffer overflow reading bytes"),
    ("d801" + "00" * 15, "Buffer overflow reading bytes"),
    ("c7", "Buffer overflow reading byte"),
    ("c705", "Buffer overflow reading byte"),
    ("c70501aabb", "Buffer overflow reading bytes"),
    ("c800", "Buffer overflow reading uint16"),
    ("c9000000", "Buffer overflow reading uint32"),
    ("c9ffffffff01", "Buffer overflow reading bytes"),
    ("dd0000ffff" + "c9ffffffff01" * 4, "Buffer overflow reading bytes"),
    ("ca0000", "Buffer overflow reading uint32"),
    ("d6ff0000", "Buffer overflow reading bytes"),
])
def test_cut_extensions(hexed, message):
    with pytest.raises(RuntimeError) as info:
        msgpack_ext.unpack(h(hexed))
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Map keys
# ---------------------------------------------------------------------------

KEY_VECTORS = [
    ("810102", {1: 2}),
    ("81ff02", {-1: 2}),
    ("81cfffffffffffffffff02", {UINT64_MAX: 2}),
    ("81d3800000000000000002", {-(2**63): 2}),
    ("81c002", {None: 2}),
    ("81c302", {True: 2}),
    ("81c202", {False: 2}),
    ("81c4016102", {b"a": 2}),
    ("81cb3ff800000000000002", {1.5: 2}),
    ("81ca3fc0000002", {1.5: 2}),
    ("81d401aa02", {ExtType(1, b"\xaa"): 2}),
    ("81d6ff0000000002", {dt.datetime(1970, 1, 1, tzinfo=UTC): 2}),
    ("83010aa1610b020c", {1: 10, "a": 11, 2: 12}),
    ("82a1610aa1610b", {"a": 11}),
    ("82010acb3ff00000000000000b", {1: 11}),  # 1 and 1.0 are one key: first place, last value
    ("82c3010102", {True: 2}),
    ("82a161c0c4016101", {"a": None, b"a": 1}),  # a str and a bin with the same bytes are two keys
]


@pytest.mark.parametrize("hexed, expected", KEY_VECTORS)
def test_map_keys(hexed, expected):
    back = msgpack_ext.unpack(h(hexed))
    assert back == expected
    assert list(back) == list(expected) and [type(k) for k in back] == [type(k) for k in expected]
    assert same(back, peer_unpack(h(hexed)))


@pytest.mark.parametrize("hexed, kind", [
    ("819002", "array"),
    ("819101c0", "array"),
    ("81dc000002", "array"),
    ("81dd0000000002", "array"),
    ("818002", "map"),
    ("81de000002", "map"),
    ("81df0000000002", "map"),
    ("9281a1618190c0", "array"),
    ("81dcffff", "array"),  # refused before the hostile count is read on
    ("81" + "91" * 1000, "array"),
])
def test_unhashable_keys_are_refused(hexed, kind):
    with pytest.raises(ValueError) as info:
        msgpack_ext.unpack(h(hexed))
    assert str(info.value) == f"map key of unhashable type: {kind}"


PACK_KEYS = [
    {1: "a", -1: "b", 2**40: "c", UINT64_MAX: "d", -(2**63): "e"},
    {None: 1, True: 2, False: 3},
    {1.5: 1, -0.0: 2, math.inf: 3},
    {b"a": 1, "a": 2, b"": 3},
    {b"\xff\xfe": 1},  # not UTF-8: a bin key, never an invalid str
    {"x": {1: {b"y": [None]}}},
]


@pytest.mark.parametrize("obj", PACK_KEYS, ids=range(len(PACK_KEYS)))
def test_pack_keys_agree_with_peer(obj):
    data = msgpack_ext.pack(obj)
    assert data == peer_pack(obj)
    back = msgpack_ext.unpack(data)
    assert same(back, obj)
    assert msgpack_ext.pack(back) == data


def test_bytearray_key_is_bin():
    assert msgpack_ext.pack({HashableByteArray(b"k"): 1}) == h("81c4016b01")


# ---------------------------------------------------------------------------
# Packing datetimes
# ---------------------------------------------------------------------------


class FixedOffset(dt.tzinfo):
    def __init__(self, minutes):
        self.minutes = minutes

    def utcoffset(self, moment):
        return None if self.minutes is None else dt.timedelta(minutes=self.minutes)

    def dst(self, moment):
        return None


class MyDateTime(dt.datetime):
    pass


AWARE = [
    dt.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC),
    dt.datetime(2024, 5, 6, 7, 8, 9, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
    dt.datetime(1969, 7, 20, 20, 17, 40, 1, tzinfo=dt.timezone(dt.timedelta(hours=-7))),
    dt.datetime(1, 1, 1, 5, tzinfo=dt.timezone(dt.timedelta(hours=3))),
    dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
    dt.datetime(2000, 1, 1, tzinfo=FixedOffset(-90)),
    dt.datetime(2000, 1, 1, tzinfo=dt.timezone(dt.timedelta(seconds=1, microseconds=5))),
    MyDateTime(2030, 1, 1, tzinfo=UTC),
]


@pytest.mark.parametrize("moment", AWARE, ids=[m.isoformat() for m in AWARE])
def test_aware_datetimes_pack_as_the_shortest_timestamp(moment):
    data = msgpack_ext.pack(moment)
    assert msgpack.unpackb(data, timestamp=3) == moment
    assert msgpack_ext.unpack(data) == moment
    if type(moment) is dt.datetime and moment.utcoffset().microseconds == 0:
        assert data == msgpack.packb(moment, datetime=True)


@pytest.mark.parametrize("naive", [dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 1, tzinfo=FixedOffset(None))])
def test_naive_datetimes(naive):
    with pytest.raises(ValueError, match="naive datetime .* naive_utc=True"):
        msgpack_ext.pack([1, naive])
    as_utc = naive.replace(tzinfo=UTC)
    assert msgpack_ext.pack(naive, naive_utc=True) == msgpack_ext.pack(as_utc)
    # With a `default`, the caller decides what a naive datetime becomes.
    assert msgpack_ext.unpack(msgpack_ext.pack(naive, default=lambda o: o.isoformat())) == naive.isoformat()


@pytest.mark.parametrize("value", [dt.date(2024, 1, 1), dt.time(1, 2), dt.timedelta(1)])
def test_other_datetime_types_are_unsupported(value):
    with pytest.raises(TypeError, match=f"Unsupported type: <class 'datetime.{type(value).__name__}'>"):
        msgpack_ext.pack(value)


# ---------------------------------------------------------------------------
# default=
# ---------------------------------------------------------------------------


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y


def point_default(obj):
    if isinstance(obj, Point):
        return {"x": obj.x, "y": obj.y}
    if isinstance(obj, (set, frozenset)):
        return sorted(obj)
    if isinstance(obj, complex):
        return ExtType(1, struct.pack(">dd", obj.real, obj.imag))
    raise TypeError(f"no default for {type(obj).__name__}")


DEFAULT_CASES = [
    Point(1, 2),
    [Point(1, [Point(3, 4)]), {"s": {3, 1, 2}}],
    {"c": 1 + 2j, "f": frozenset({"b", "a"})},
    (Point(None, b"x"),) * 20,
]


@pytest.mark.parametrize("obj", DEFAULT_CASES, ids=range(len(DEFAULT_CASES)))
def test_default_agrees_with_peer(obj):
    data = msgpack_ext.pack(obj, default=point_default)
    assert data == msgpack.packb(obj, default=lambda o: to_peer(point_default(o)), use_bin_type=True)


def test_default_exception_propagates_unchanged():
    boom = KeyError("boom")

    def fail(obj):
        raise boom

    with pytest.raises(KeyError) as info:
        msgpack_ext.pack({"a": [1, object()]}, default=fail)
    assert info.value is boom


def test_default_returning_unknown_objects_ends_at_the_nesting_bound():
    calls = []

    def same_again(obj):
        calls.append(obj)
        return obj

    message = "^default keeps returning objects that cannot be packed: 512 in a row, the last of type object$"
    with pytest.raises(ValueError, match=message):
        msgpack_ext.pack(object(), default=same_again)
    assert len(calls) == 512


def test_a_chain_of_enum_members_is_not_blamed_on_default():
    import enum

    member = 1
    for i in range(600):
        member = enum.Enum(f"E{i}", {"M": member}).M
    pattern = "^values stand for values that stand for others .*: 512 in a row, the last of type E"
    with pytest.raises(ValueError, match=pattern):
        msgpack_ext.pack(member)
    with pytest.raises(ValueError, match=pattern):
        msgpack_ext.pack(member, default=str)  # given, but never asked


def test_default_chain_within_the_bound():
    # Each call wraps one level less; the last gives a plain int.
    class Box:
        def __init__(self, n):
            self.n = n

    assert msgpack_ext.unpack(msgpack_ext.pack(Box(100), default=lambda b: Box(b.n - 1) if b.n else 7)) == 7


def test_without_default_unknown_types_are_refused():
    with pytest.raises(TypeError, match="Unsupported type: <class '.*Point'>"):
        msgpack_ext.pack([Point(1, 2)])


@pytest.mark.parametrize("change", ["clear", "extend", "replace"])
def test_default_changing_the_list_being_packed(change):
    # Python code run by `default` may change the list under the walk: the
    # result is what was handed over, and a valid document.
    outer: list = []

    def meddle(obj):
        if change == "clear":
            outer.clear()
        elif change == "extend":
            outer.extend(range(100))
        else:
            outer[:] = ["z"] * 3
        return "done"

    outer.extend([1, object(), 2, 3])
    data = msgpack_ext.pack(outer, default=meddle)
    back = msgpack_ext.unpack(data)
    assert back[:2] == [1, "done"]
    assert back == peer_unpack(data)
    assert list(msgpack_ext.unpack_iter(data)) == [back]  # nothing after the one value


def test_pack_file_takes_default_and_naive_utc(tmp_path):
    path = tmp_path / "d.msgpack"
    moment = dt.datetime(2024, 1, 1)
    msgpack_ext.pack_file([Point(1, 2), moment], str(path), default=point_default, naive_utc=True)
    assert msgpack_ext.unpack_file(str(path)) == [{"x": 1, "y": 2}, moment.replace(tzinfo=UTC)]


# ---------------------------------------------------------------------------
# ExtType
# ---------------------------------------------------------------------------


def test_ext_type_value_semantics():
    a = ExtType(5, b"ab")
    assert (a.code, a.data) == (5, b"ab")
    assert a == ExtType(code=5, data=b"ab") and hash(a) == hash(ExtType(5, b"ab"))
    assert a != ExtType(6, b"ab") and a != ExtType(5, b"abc") and a != (5, b"ab")
    assert len({a, ExtType(5, b"ab"), ExtType(-5, b"ab")}) == 2
    assert repr(a) == "ExtType(code=5, data=b'ab')"
    assert pickle.loads(pickle.dumps(a)) == a
    with pytest.raises(AttributeError):
        a.code = 1
    with pytest.raises(AttributeError):
        a.other = 1


def test_ext_type_keeps_its_own_bytes():
    data = BytesSub(b"xy")
    ext = ExtType(1, data)
    assert type(ext.data) is bytes and ext.data == b"xy"


@pytest.mark.parametrize("args, exc, message", [
    ((128, b""), ValueError, "ExtType code must be from -128 to 127, not 128"),
    ((-129, b""), ValueError, "ExtType code must be from -128 to 127, not -129"),
    ((2**70, b""), ValueError, "ExtType code must be from -128 to 127, not 1180591620717411303424"),
    ((-(2**64), b""), ValueError, "ExtType code must be from -128 to 127, not -18446744073709551616"),
    (("1", b""), TypeError, ""),
    ((1, "ab"), TypeError, "ExtType data must be bytes, not str"),
    ((1, bytearray(b"ab")), TypeError, "ExtType data must be bytes, not bytearray"),
    ((1,), TypeError, ""),
])
def test_ext_type_refuses_bad_fields(args, exc, message):
    with pytest.raises(exc, match=message or None):
        ExtType(*args)


# ---------------------------------------------------------------------------
# Round trips against the peer on generated documents
# ---------------------------------------------------------------------------

moments = st.datetimes(min_value=dt.datetime(1, 1, 1), max_value=dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
                       timezones=st.just(UTC))
exts = st.builds(ExtType, st.integers(0, 127), st.binary(max_size=40))  # the peer takes no reserved types
scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=UINT64_MAX)
    | st.floats(allow_nan=False)
    | st.text(max_size=20)
    | st.binary(max_size=20)
    | exts
    | moments
)
key_scalars = (st.none() | st.booleans() | st.integers(min_value=-(2**63), max_value=UINT64_MAX)
               | st.floats(allow_nan=False) | st.text(max_size=8) | st.binary(max_size=8))
documents = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=6) | st.dictionaries(key_scalars, children, max_size=6),
    max_leaves=40,
)


@settings(max_examples=300, deadline=None)
@given(documents)
def test_peer_reads_what_we_pack(doc):
    data = msgpack_ext.pack(doc)
    assert data == peer_pack(doc)
    assert same(peer_unpack(data), doc)


@settings(max_examples=300, deadline=None)
@given(documents)
def test_we_read_what_the_peer_packs(doc):
    data = peer_pack(doc)
    back = msgpack_ext.unpack(data)
    assert same(back, doc)
    assert msgpack_ext.pack(back) == data  # bytes -> unpack -> pack gives the same bytes


@settings(max_examples=200, deadline=None)
@given(st.lists(st.floats(width=32, allow_nan=False), max_size=20))
def test_we_read_the_peers_single_floats(values):
    data = msgpack.packb(values, use_single_float=True)
    assert same(msgpack_ext.unpack(data), values)


# ---------------------------------------------------------------------------
# Streams
# ---------------------------------------------------------------------------

STREAM = [1, "two", [3, {"four": 4.0}], {5: b"five"}, None, ExtType(6, b"six"), dt.datetime(2006, 6, 6, tzinfo=UTC)]


def stream_bytes(values) -> bytes:
    return b"".join(msgpack_ext.pack(v) for v in values)


@pytest.mark.parametrize("make_source", [
    lambda data, path: data,
    lambda data, path: bytearray(data),
    lambda data, path: memoryview(data),
    lambda data, path: str(path),
    lambda data, path: path,
], ids=["bytes", "bytearray", "memoryview", "str-path", "pathlib"])
def test_unpack_iter_yields_every_value(tmp_path, make_source):
    data = stream_bytes(STREAM)
    path = tmp_path / "stream.msgpack"
    path.write_bytes(data)
    assert list(msgpack_ext.unpack_iter(make_source(data, path))) == STREAM


@pytest.mark.parametrize("source", [b"", bytearray()])
def test_unpack_iter_of_nothing(source):
    assert list(msgpack_ext.unpack_iter(source)) == []


@pytest.mark.parametrize("cut", [1, 2, 5])
@pytest.mark.parametrize("in_file", [False, True])
def test_unpack_iter_value_cut_at_the_end(tmp_path, cut, in_file):
    data = stream_bytes(["a", [1, 2, "xyz"], {"k": "value"}])[:-cut]
    source: object = data
    if in_file:
        source = tmp_path / "cut.msgpack"
        source.write_bytes(data)
    it = msgpack_ext.unpack_iter(source)
    assert next(it) == "a" and next(it) == [1, 2, "xyz"]
    with pytest.raises(RuntimeError, match="^Buffer overflow reading"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_unpack_iter_errors_after_the_good_values():
    it = msgpack_ext.unpack_iter(b"\x01\x02\xc1\x03")
    assert [next(it), next(it)] == [1, 2]
    with pytest.raises(RuntimeError, match="Unknown tag: 0xC1"):
        next(it)
    assert list(it) == []


@pytest.mark.parametrize("sizes", [
    [300_000] * 10,  # values across the reading window's edges
    [3_000_000, 10, 5_000_000],  # values longer than the window
    [(1 << 20) - 6],  # a value ending exactly at the window's end
])
def test_unpack_iter_from_a_file_agrees_with_peer(tmp_path, sizes):
    values = [{"n": i, "blob": bytes([i]) * size, "text": "t" * (size % 1000)} for i, size in enumerate(sizes)]
    path = tmp_path / "big.msgpack"
    path.write_bytes(stream_bytes(values))
    unpacker = msgpack.Unpacker(raw=False, max_buffer_size=0)
    unpacker.feed(path.read_bytes())
    assert list(msgpack_ext.unpack_iter(path)) == list(unpacker) == values


@settings(max_examples=100, deadline=None)
@given(st.lists(documents, max_size=8))
def test_unpack_iter_agrees_with_peer_unpacker(values):
    data = b"".join(peer_pack(v) for v in values)
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, timestamp=3)
    unpacker.feed(data)
    ours = list(msgpack_ext.unpack_iter(data))
    assert same(ours, [from_peer(v) for v in unpacker])
    assert same(ours, values)


@pytest.mark.parametrize("source, exc, message", [
    (123, TypeError, "unpack_iter() takes bytes-like data, a path or a file-like object, not int"),
    (None, TypeError, "unpack_iter() takes bytes-like data, a path or a file-like object, not NoneType"),
    ("/nonexistent/stream.msgpack", ValueError, "Cannot open file: /nonexistent/stream.msgpack"),
    ("/", ValueError, "Cannot open file: /"),
    ("bad\0path", ValueError, "Cannot open file: bad"),
])
def test_unpack_iter_bad_sources(source, exc, message):
    with pytest.raises(exc) as info:
        msgpack_ext.unpack_iter(source)
    assert str(info.value).startswith(message)


def test_unpack_iter_holds_its_bytearray():
    data = bytearray(stream_bytes([1, 2]))
    it = msgpack_ext.unpack_iter(data)
    assert next(it) == 1
    with pytest.raises(BufferError):
        data.clear()  # cannot change size under the iterator
    assert list(it) == [2]
    data.clear()  # released at the end


def test_pack_file_append(tmp_path):
    path = tmp_path / "sub" / "log.msgpack"
    msgpack_ext.pack_file({"first": 1}, str(path), touch=True, append=True)
    for i in range(3):
        msgpack_ext.pack_file([i], str(path), append=True)
    assert list(msgpack_ext.unpack_iter(path)) == [{"first": 1}, [0], [1], [2]]
    with pytest.raises(TypeError):
        msgpack_ext.pack_file({1, 2}, str(path), append=True)  # packed first: nothing is appended
    assert list(msgpack_ext.unpack_iter(path)) == [{"first": 1}, [0], [1], [2]]
    with pytest.raises(ValueError, match="^Cannot open file for writing: "):
        msgpack_ext.pack_file(1, str(tmp_path / "missing" / "x.msgpack"), append=True)


def test_pack_file_append_creates_the_file(tmp_path):
    path = tmp_path / "new.msgpack"
    msgpack_ext.pack_file("x", str(path), append=True)
    assert path.read_bytes() == b"\xa1x"
    assert Path(path).exists()


def test_keys_that_pack_alike_merge_as_the_dict_would_not():
    # A str subclass that equals only itself: the dict holds two keys with the
    # same text; they are one MessagePack key (the first place, the last value).
    class Distinct(str):
        __hash__ = object.__hash__

        def __eq__(self, other):
            return self is other

    assert msgpack_ext.unpack(msgpack_ext.pack({Distinct("a"): 1, 2: 2, Distinct("a"): 3})) == {"a": 3, 2: 2}
    # Distinct NaN keys stay distinct entries, as Python holds them.
    back = msgpack_ext.unpack(msgpack_ext.pack({float("nan"): 1, float("nan"): 2}))
    assert sorted(back.values()) == [1, 2] and all(math.isnan(k) for k in back)


def test_default_changing_the_dict_being_packed():
    d = {"a": object(), "b": 2, "c": 3}

    def meddle(obj):
        d.pop("c", None)
        d["late"] = 4
        return "done"

    data = msgpack_ext.pack(d, default=meddle)
    back = msgpack_ext.unpack(data)
    assert back == peer_unpack(data)
    assert back["a"] == "done" and back["b"] == 2


@pytest.mark.parametrize("claim", ["c6ffffffff", "dbffffffff", "c9ffffffff05", "92c6ffffffff"])
def test_unpack_iter_length_beyond_the_file_fails_at_once(tmp_path, claim):
    # A length past the end of the file is refused without reading the rest into memory.
    path = tmp_path / "claims.msgpack"
    path.write_bytes(b"\x01" + h(claim) + bytes(3 << 20))
    it = msgpack_ext.unpack_iter(path)
    assert next(it) == 1
    with pytest.raises(RuntimeError, match="^Buffer overflow reading (bytes|string)$"):
        next(it)
