"""Behaviour of codec_tarn.msgpack_ext: wire bytes, errors, files and the module surface."""

from __future__ import annotations

import inspect
import math
import os
import pickle
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from codec_tarn import msgpack_ext
from helpers import NESTING_BOUND, HashableByteArray, asan_loaded

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
UINT64_MAX = 2**64 - 1


def h(text: str) -> bytes:
    return bytes.fromhex(text)


# ---------------------------------------------------------------------------
# Wire bytes, both directions: pack(obj) == bytes and unpack(bytes) == obj.
# ---------------------------------------------------------------------------

ROUND_TRIP_VECTORS = [
    # nil, booleans
    (None, "c0"),
    (True, "c3"),
    (False, "c2"),
    # non-negative integers, shortest form at every threshold
    (0, "00"),
    (1, "01"),
    (127, "7f"),
    (128, "cc80"),
    (200, "ccc8"),
    (255, "ccff"),
    (256, "cd0100"),
    (65535, "cdffff"),
    (65536, "ce00010000"),
    (4294967295, "ceffffffff"),
    (4294967296, "cf0000000100000000"),
    (INT64_MAX, "cf7fffffffffffffff"),
    (INT64_MAX + 1, "cf8000000000000000"),
    (UINT64_MAX, "cfffffffffffffffff"),
    # negative integers
    (-1, "ff"),
    (-32, "e0"),
    (-33, "d0df"),
    (-128, "d080"),
    (-129, "d1ff7f"),
    (-32768, "d18000"),
    (-32769, "d2ffff7fff"),
    (-2147483648, "d280000000"),
    (-2147483649, "d3ffffffff7fffffff"),
    (INT64_MIN, "d38000000000000000"),
    # floats are always float 64
    (1.0, "cb3ff0000000000000"),
    (1.5, "cb3ff8000000000000"),
    (-0.0, "cb8000000000000000"),
    (math.inf, "cb7ff0000000000000"),
    (-math.inf, "cbfff0000000000000"),
    # strings
    ("", "a0"),
    ("a", "a161"),
    ("abc", "a3616263"),
    ("\u00e9", "a2c3a9"),
    ("x" * 31, "bf" + "78" * 31),
    ("x" * 32, "d920" + "78" * 32),
    ("x" * 255, "d9ff" + "78" * 255),
    ("x" * 256, "da0100" + "78" * 256),
    ("x" * 65535, "daffff" + "78" * 65535),
    ("x" * 65536, "db00010000" + "78" * 65536),
    # binary has no short form
    (b"", "c400"),
    (b"\x00\xff", "c40200ff"),
    (b"y" * 255, "c4ff" + "79" * 255),
    (b"y" * 256, "c50100" + "79" * 256),
    (b"y" * 65536, "c600010000" + "79" * 65536),
    # arrays
    ([], "90"),
    ([1, 2, 3], "93010203"),
    ([None] * 15, "9f" + "c0" * 15),
    ([None] * 16, "dc0010" + "c0" * 16),
    ([None] * 65535, "dcffff" + "c0" * 65535),
    ([None] * 65536, "dd00010000" + "c0" * 65536),
    # maps keep insertion order, not key order
    ({}, "80"),
    ({"a": 1}, "81a16101"),
    ({"b": 2, "a": 1}, "82a16202a16101"),
    ({f"k{i:02}": None for i in range(15)}, "8f" + "".join("a3" + f"k{i:02}".encode().hex() + "c0" for i in range(15))),
    ({f"k{i:02}": None for i in range(16)}, "de0010" + "".join("a3" + f"k{i:02}".encode().hex() + "c0" for i in range(16))),
    # nesting
    ([{}, None], "9280c0"),
    ({"a": [True, {"b": b""}]}, "81a16192c381a162c400"),
]


def _id(case):
    obj, hexed = case
    text = repr(obj)
    return text if len(text) <= 30 else f"{type(obj).__name__}[{len(hexed) // 2}B]"


@pytest.mark.parametrize("obj, hexed", ROUND_TRIP_VECTORS, ids=[_id(c) for c in ROUND_TRIP_VECTORS])
def test_byte_vectors_pack_and_unpack(obj, hexed):
    data = h(hexed)
    assert msgpack_ext.pack(obj) == data
    back = msgpack_ext.unpack(data)
    assert back == obj
    assert type(back) is type(obj)
    if isinstance(obj, dict):
        assert list(back) == list(obj)


def test_nan_keeps_its_bits():
    assert msgpack_ext.pack(math.nan) == b"\xcb" + struct.pack(">d", math.nan)
    odd_nan = h("cb7ff8000000000123")
    back = msgpack_ext.unpack(odd_nan)
    assert math.isnan(back)
    assert msgpack_ext.pack(back) == odd_nan
    assert math.copysign(1.0, msgpack_ext.unpack(h("cb8000000000000000"))) == -1.0


# Only the unpack direction: longer encodings, trailing bytes, raw string bytes.
UNPACK_ONLY_VECTORS = [
    ("0102", 1),  # the trailing byte is ignored
    ("cc7f", 127),
    ("d0ff", -1),
    ("d1ff7f", -129),
    ("d30000000000000001", 1),
    ("cf0000000000000001", 1),
    ("d903616263", "abc"),
    ("da0003616263", "abc"),
    ("db00000003616263", "abc"),
    ("c50000", b""),
    ("c600000001ff", b"\xff"),
    ("dc0003010203", [1, 2, 3]),
    ("dd00000001c0", [None]),
    ("de0001a16101", {"a": 1}),
    ("df00000001a16101", {"a": 1}),
    ("82a16101a16202", {"a": 1, "b": 2}),
    ("83a16101a16202a16103", {"a": 3, "b": 2}),  # a repeated key keeps its first place
    ("81d9016101", {"a": 1}),  # key in str 8 form
]


@pytest.mark.parametrize("hexed, expected", UNPACK_ONLY_VECTORS)
def test_unpack_only_vectors(hexed, expected):
    back = msgpack_ext.unpack(h(hexed))
    assert back == expected
    if isinstance(expected, dict):
        assert list(back) == list(expected)


def test_repeated_key_keeps_position_and_takes_later_value():
    back = msgpack_ext.unpack(h("83a16101a16202a16103"))
    assert list(back.items()) == [("a", 3), ("b", 2)]


# ---------------------------------------------------------------------------
# Python-side conversion (the bridge as this module uses it)
# ---------------------------------------------------------------------------


class MyInt(int):
    pass


class MyStr(str):
    pass


class MyList(list):
    pass


class MyDict(dict):
    pass


@pytest.mark.parametrize(
    "obj, expected",
    [
        ((1, 2), [1, 2]),
        (MyInt(7), 7),
        (MyStr("s"), "s"),
        (MyList([1]), [1]),
        (MyDict(a=1), {"a": 1}),
        ({b"k": 1}, {b"k": 1}),  # bytes keys are bin, so they come back as bytes
        ({HashableByteArray(b"k"): 1}, {b"k": 1}),
        ({"a": 1, b"a": 2}, {"a": 1, b"a": 2}),  # a str key and a bytes key with the same bytes stay apart
        (True, True),
    ],
)
def test_conversion_of_python_types(obj, expected):
    back = msgpack_ext.unpack(msgpack_ext.pack(obj))
    assert back == expected
    assert type(back) is type(expected)


def test_list_subclass_iteration_is_honoured():
    class Reversed(list):
        def __iter__(self):
            return iter(reversed(list(list.__iter__(self))))

    assert msgpack_ext.unpack(msgpack_ext.pack(Reversed([1, 2, 3]))) == [3, 2, 1]


@pytest.mark.parametrize(
    "obj, exc, message",
    [
        ({1, 2}, TypeError, "Unsupported type: <class 'set'>"),
        ([1, {"a": frozenset()}], TypeError, "Unsupported type: <class 'frozenset'>"),
        (object(), TypeError, "Unsupported type: <class 'object'>"),
        (UINT64_MAX + 1, RuntimeError, "int out of range for a 64-bit integer: 18446744073709551616"),
        (INT64_MIN - 1, RuntimeError, "int out of range for a 64-bit integer: -9223372036854775809"),
        ("\ud800", RuntimeError, "str is not valid UTF-8 (lone surrogate at index 0)"),
        ({(1,): "x"}, TypeError, "Unsupported key type: <class 'tuple'>"),
        ({frozenset(): "x"}, TypeError, "Unsupported key type: <class 'frozenset'>"),
        ({UINT64_MAX + 1: "x"}, RuntimeError, "int out of range for a 64-bit integer: 18446744073709551616"),
    ],
)
def test_pack_errors(obj, exc, message):
    with pytest.raises(exc) as info:
        msgpack_ext.pack(obj)
    assert str(info.value).startswith(message)


def test_iteration_error_propagates_unchanged():
    class Broken(list):
        def __iter__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        msgpack_ext.pack(Broken([1]))


# ---------------------------------------------------------------------------
# Decoding errors
# ---------------------------------------------------------------------------

UNPACK_ERRORS = [
    ("", RuntimeError, "Cannot unpack empty input: it holds no MessagePack value"),
    ("93 01 02", RuntimeError, "Buffer overflow reading byte"),
    ("81 a1 61", RuntimeError, "Buffer overflow reading byte"),
    ("d9", RuntimeError, "Buffer overflow reading byte"),
    ("cd 01", RuntimeError, "Buffer overflow reading uint16"),
    ("ce 00 00", RuntimeError, "Buffer overflow reading uint32"),
    ("dd 00 00", RuntimeError, "Buffer overflow reading uint32"),
    ("cb 00", RuntimeError, "Buffer overflow reading uint64"),
    ("d9 05 61", RuntimeError, "Buffer overflow reading string"),
    ("a5 61", RuntimeError, "Buffer overflow reading string"),
    ("c4 02 00", RuntimeError, "Buffer overflow reading bytes"),
    ("c1", RuntimeError, "Unknown tag: 0xC1"),
    ("92 01 c1", RuntimeError, "Unknown tag: 0xC1"),
    ("ca 00 00 00", RuntimeError, "Buffer overflow reading uint32"),
    ("92 01 d8", RuntimeError, "Buffer overflow reading byte"),
    ("81 90 02", ValueError, "map key of unhashable type: array"),
    ("81 80 02", ValueError, "map key of unhashable type: map"),
    # Hostile counts and lengths: fail on the missing bytes, reserve nothing up front.
    ("dd ff ff ff ff", RuntimeError, "Buffer overflow reading byte"),
    ("df ff ff ff ff", RuntimeError, "Buffer overflow reading byte"),
    ("dc ff ff 01", RuntimeError, "Buffer overflow reading byte"),
    ("db ff ff ff ff 61", RuntimeError, "Buffer overflow reading string"),
    ("c6 ff ff ff ff 00", RuntimeError, "Buffer overflow reading bytes"),
    ("a2 ff fe", UnicodeDecodeError, "'utf-8' codec can't decode"),
    ("81 a2 ff fe 01", UnicodeDecodeError, "'utf-8' codec can't decode"),
]


@pytest.mark.parametrize("hexed, exc, message", UNPACK_ERRORS)
def test_unpack_errors(hexed, exc, message):
    with pytest.raises(exc) as info:
        msgpack_ext.unpack(h(hexed))
    assert str(info.value).startswith(message)


HOSTILE_SCRIPT = """
import resource, sys
from codec_tarn import msgpack_ext
limit = 512 * 1024 * 1024  # far below what the declared counts would take
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for hexed in sys.argv[1:]:
    try:
        msgpack_ext.unpack(bytes.fromhex(hexed))
    except Exception as exc:
        print(type(exc).__name__, exc)
"""


@pytest.mark.skipif(asan_loaded(), reason="AddressSanitizer reserves more address space than the limit")
def test_hostile_counts_reserve_nothing_up_front():
    # Under a small address-space limit, reserving for the declared count
    # would fail with MemoryError; bounded reservations fail on the missing bytes.
    cases = ["dd ff ff ff ff", "dd 00 ff ff ff" + " c0" * 64, "dc ff ff 01 02", "df ff ff ff ff"]
    out = subprocess.run(
        [sys.executable, "-c", HOSTILE_SCRIPT, *(c.replace(" ", "") for c in cases)],
        capture_output=True, text=True, check=True, timeout=60,
    ).stdout.splitlines()
    assert out == ["DecodeRuntimeError Buffer overflow reading byte"] * len(cases)


@pytest.mark.parametrize("data", ["\x01", None, 1])
def test_unpack_refuses_what_is_not_bytes_like(data):
    with pytest.raises(TypeError, match=f"^a bytes-like object is required, not '{type(data).__name__}'$"):
        msgpack_ext.unpack(data)


def test_unpack_accepts_bytes_subclass():
    class MyBytes(bytes):
        pass

    assert msgpack_ext.unpack(MyBytes(b"\x93\x01\x02\x03")) == [1, 2, 3]


# ---------------------------------------------------------------------------
# Nesting bound: one limit for the bridge, the packer and the unpacker.
# ---------------------------------------------------------------------------


def _nested_list(depth: int) -> list:
    root: list = []
    cur = root
    for _ in range(depth - 1):
        nxt: list = []
        cur.append(nxt)
        cur = nxt
    return root


def _nested_dict(depth: int) -> dict:
    root: dict = {}
    cur = root
    for _ in range(depth - 1):
        nxt: dict = {}
        cur["k"] = nxt
        cur = nxt
    return root


@pytest.mark.parametrize("make", [_nested_list, _nested_dict])
def test_nesting_at_the_bound_round_trips(make):
    obj = make(NESTING_BOUND)
    assert msgpack_ext.unpack(msgpack_ext.pack(obj)) == obj


@pytest.mark.parametrize("make", [_nested_list, _nested_dict])
@pytest.mark.parametrize("depth", [NESTING_BOUND + 1, 100_000])
def test_nesting_beyond_the_bound_is_refused_when_packing(make, depth):
    with pytest.raises(ValueError, match="nesting too deep"):
        msgpack_ext.pack(make(depth))


def test_self_containing_objects_are_refused():
    lst: list = [1]
    lst.append(lst)
    dct: dict = {}
    dct["self"] = dct
    for obj in (lst, dct, [dct]):
        with pytest.raises(ValueError, match="nesting too deep"):
            msgpack_ext.pack(obj)


@pytest.mark.parametrize(
    "data",
    [
        b"\x91" * (NESTING_BOUND + 1) + b"\xc0",
        b"\x81\xa1k" * (NESTING_BOUND + 1) + b"\xc0",
        b"\x91" * 1_000_000,
        b"\xdc\x00\x01" * 100_000,
        b"\x81\xa1k" * 100_000,
    ],
    ids=["513-arrays", "513-maps", "run-of-0x91", "array16-run", "map-run"],
)
def test_nesting_beyond_the_bound_is_refused_when_unpacking(data):
    with pytest.raises(ValueError, match="nesting too deep"):
        msgpack_ext.unpack(data)


def test_unpack_at_the_bound():
    assert msgpack_ext.unpack(b"\x91" * (NESTING_BOUND - 1) + b"\x90") == _nested_list(NESTING_BOUND)


# ---------------------------------------------------------------------------
# Files
# ---------------------------------------------------------------------------

DOC = {"name": "tarn", "values": [1, -2, 3.5, None, True], "blob": b"\x00\x01", "big": UINT64_MAX}


def test_file_round_trip(tmp_path):
    path = tmp_path / "doc.msgpack"
    assert msgpack_ext.pack_file(DOC, str(path)) is None
    assert path.read_bytes() == msgpack_ext.pack(DOC)
    assert msgpack_ext.unpack_file(str(path)) == DOC


def test_pack_file_keywords_and_bytes_path(tmp_path):
    path = tmp_path / "kw.msgpack"
    msgpack_ext.pack_file(obj=[1], filepath=str(path), touch=False)
    assert path.read_bytes() == b"\x91\x01"
    msgpack_ext.pack_file([2], os.fsencode(path))
    assert msgpack_ext.unpack_file(os.fsencode(path)) == [2]


def test_pack_file_truncates_longer_file(tmp_path):
    path = tmp_path / "long.msgpack"
    path.write_bytes(b"\xff" * 1000)
    msgpack_ext.pack_file([1], str(path))
    assert path.read_bytes() == msgpack_ext.pack([1])


def test_unpack_file_ignores_trailing_bytes(tmp_path):
    path = tmp_path / "trail.msgpack"
    path.write_bytes(b"\x01\x02\x03")
    assert msgpack_ext.unpack_file(str(path)) == 1


def test_unpack_file_missing(tmp_path):
    path = str(tmp_path / "missing.msgpack")
    with pytest.raises(ValueError) as info:
        msgpack_ext.unpack_file(path)
    assert str(info.value) == "Cannot open file: " + path


def test_unpack_file_directory(tmp_path):
    with pytest.raises(ValueError) as info:
        msgpack_ext.unpack_file(str(tmp_path))
    assert str(info.value) == "Cannot open file: " + str(tmp_path)


def test_unpack_file_empty(tmp_path):
    path = tmp_path / "empty.msgpack"
    path.write_bytes(b"")
    with pytest.raises(RuntimeError, match="^Cannot unpack empty input: it holds no MessagePack value$"):
        msgpack_ext.unpack_file(str(path))


def _short_read_file() -> str | None:
    # sysfs reports a page as the size of files that hold a few bytes.
    for candidate in ("/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled"):
        p = Path(candidate)
        try:
            if p.stat().st_size > len(p.read_bytes()):
                with p.open("rb") as f:
                    if f.seek(0, os.SEEK_END) > 0:
                        return candidate
        except OSError:
            continue
    return None


def test_unpack_file_short_read_is_reported():
    path = _short_read_file()
    if path is None:
        pytest.skip("no file here whose reported size exceeds its content")
    with pytest.raises(RuntimeError) as info:
        msgpack_ext.unpack_file(path)
    assert str(info.value) == "Cannot read file: " + path


def test_unpack_file_reads_a_file_that_cannot_seek_to_its_end():
    # Such files (in /proc) report no size either: only reading to the end finds their content.
    path = "/proc/self/status"
    with open(path, "rb") as f:
        try:
            f.seek(0, os.SEEK_END)
            pytest.skip("this /proc can seek to the end")
        except OSError:
            pass
    # The text's first byte, "N" of "Name:", is a positive fixint.
    assert msgpack_ext.unpack_file(path) == ord("N")


def test_pack_file_missing_directory_without_touch(tmp_path):
    path = str(tmp_path / "no" / "such" / "doc.msgpack")
    with pytest.raises(ValueError) as info:
        msgpack_ext.pack_file(DOC, path)
    assert str(info.value) == "Cannot open file for writing: " + path
    assert not (tmp_path / "no").exists()


def test_pack_file_touch_creates_directories(tmp_path):
    path = tmp_path / "a" / "b" / "c" / "doc.msgpack"
    msgpack_ext.pack_file(DOC, str(path), touch=True)
    assert msgpack_ext.unpack_file(str(path)) == DOC


def test_pack_file_touch_with_bare_file_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("bare.msgpack").write_bytes(b"\xff" * 50)
    msgpack_ext.pack_file([1, 2], "bare.msgpack", True)
    assert Path("bare.msgpack").read_bytes() == b"\x92\x01\x02"


def test_pack_file_touch_directory_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    path = str(blocker / "sub" / "doc.msgpack")
    with pytest.raises(RuntimeError) as info:
        msgpack_ext.pack_file(DOC, path, touch=True)
    assert str(blocker) in str(info.value)


def test_pack_file_bad_object_leaves_file_unchanged(tmp_path):
    path = tmp_path / "keep.msgpack"
    path.write_bytes(b"original")
    with pytest.raises(TypeError, match="Unsupported type"):
        msgpack_ext.pack_file({"x": {1}}, str(path))
    assert path.read_bytes() == b"original"


def test_pack_file_touch_then_bad_object_leaves_created_file(tmp_path):
    path = tmp_path / "new" / "doc.msgpack"
    with pytest.raises(TypeError):
        msgpack_ext.pack_file({1, 2}, str(path), touch=True)
    assert path.read_bytes() == b""


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("size", [10, 1 << 20])
def test_pack_file_write_failure_is_reported(size):
    with pytest.raises(RuntimeError) as info:
        msgpack_ext.pack_file(b"x" * size, "/dev/full")
    assert str(info.value) == "Cannot write file: /dev/full (No space left on device)"


@pytest.mark.parametrize("call", ["unpack_file", "pack_file"])
def test_path_must_be_text_or_bytes(call, tmp_path):
    with pytest.raises(TypeError):
        if call == "unpack_file":
            msgpack_ext.unpack_file(123)
        else:
            msgpack_ext.pack_file([], 123)


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------


def test_module_docstring():
    assert msgpack_ext.__doc__ == "Fast MessagePack packer and unpacker implemented in C++"


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("pack", "(obj, /, *, default=None, naive_utc=False, rename=None)", "Pack a Python object into MessagePack bytes."),
        ("unpack",
         "(data, /, *, ext_hook=None, object_hook=None, use_list=True, type=None, rename=None, "
         "forbid_unknown_fields=False)",
         "Unpack MessagePack data from bytes."),
        ("unpack_file",
         "(filepath, /, *, ext_hook=None, object_hook=None, use_list=True, type=None, rename=None, "
         "forbid_unknown_fields=False)",
         "Unpack MessagePack data from a file."),
        ("pack_file", "(obj, filepath, touch=False, *, append=False, default=None, naive_utc=False, rename=None)",
         "Pack a Python object and write to a file."),
        ("unpack_iter",
         "(source, /, *, ext_hook=None, object_hook=None, use_list=True, type=None, rename=None, "
         "forbid_unknown_fields=False)",
             "Iterate over the MessagePack values in bytes, a file or a file-like object."),
    ],
)
def test_functions(name, signature, doc):
    fn = getattr(msgpack_ext, name)
    assert fn.__doc__ == doc
    assert str(inspect.signature(fn)) == signature


@pytest.mark.parametrize("name", ["pack", "unpack", "unpack_file", "pack_file", "unpack_iter"])
def test_functions_pickle_by_name(name):
    # Worker pools send functions by name; the fast entries must not break that.
    fn = getattr(msgpack_ext, name)
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert fn.__module__ == "codec_tarn.msgpack_ext"


def test_registration_order():
    names = [n for n in vars(msgpack_ext) if not n.startswith("_")]
    assert names == ["pack", "unpack", "unpack_file", "pack_file", "unpack_iter", "ExtType", "Unpacker"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: msgpack_ext.pack(obj=1),
        lambda: msgpack_ext.unpack(data=b"\x01"),
        lambda: msgpack_ext.unpack_file(filepath="x"),
        lambda: msgpack_ext.pack(1, 2),
        lambda: msgpack_ext.pack_file([], "x", False, 1),
        lambda: msgpack_ext.pack(1, None),
        lambda: msgpack_ext.unpack_iter(source=b""),
    ],
)
def test_positional_only_and_arity(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_map_keys_shared_across_maps_decode_correctly():
    # Keys recur across maps, collide in any small cache, and include long and non-ASCII ones,
    # and short keys whose bytes repeat ("a", "aa", "aaa") or cross the eight-byte word.
    keys = [f"key{i}" for i in range(2000)] + ["\u00e9t\u00e9", "k" * 100, ""]
    keys += ["a" * n for n in range(1, 12)] + ["ab" * n for n in range(1, 6)] + ["abcdefgh", "abcdefgi", "bbcdefgh"]
    keys += ["\u00e9", "\u00e9a", "a\u00e9", "\u65e5\u672c", "\U0001f600", "\U0001f600\U0001f600", "\u00e9" * 5]
    doc = [{k: i for i, k in enumerate(keys[j::7])} for j in range(7)] * 3
    back = msgpack_ext.unpack(msgpack_ext.pack(doc))
    assert back == doc
    assert [list(d) for d in back] == [list(d) for d in doc]


def test_short_keys_that_differ_only_in_length_stay_apart():
    # "xy" and "xyy" share their first, middle and last bytes; across every
    # ASCII pair some land on one cache slot, one right after the other.
    pairs = [chr(x) + chr(y) for x in range(128) for y in range(128)]
    doc = [{k: 1, k + k[1]: 2} for k in pairs]
    assert msgpack_ext.unpack(msgpack_ext.pack(doc)) == doc
