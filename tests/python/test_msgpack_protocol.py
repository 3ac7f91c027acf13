"""MessagePack for protocols: bytes-like data either way, extension values as keys,
failed appends, and the errors a user meets first."""

from __future__ import annotations

import array
import datetime as dt
import os
import re
import subprocess
import sys

import msgpack
import ormsgpack
import pytest

from codec_tarn import msgpack_ext
from codec_tarn.msgpack_ext import ExtType
from helpers import asan_loaded

UTC = dt.timezone.utc
EMPTY = "Cannot unpack empty input: it holds no MessagePack value"


# ---------------------------------------------------------------------------
# Bytes-like data
# ---------------------------------------------------------------------------

BYTES_LIKE = [
    pytest.param(bytearray(b"ab\x00c"), id="bytearray"),
    pytest.param(memoryview(b"ab\x00c"), id="memoryview"),
    pytest.param(memoryview(b"xxab\x00cyy")[2:-2], id="memoryview-slice"),
    pytest.param(memoryview(array.array("i", [1, -2])), id="memoryview-of-ints"),
    pytest.param(bytearray(), id="empty-bytearray"),
]


@pytest.mark.parametrize("value", BYTES_LIKE)
def test_bytes_like_values_pack_as_bin_like_the_peers(value):
    doc = {"v": value, "in": [value]}
    ours = msgpack_ext.pack(doc)
    assert ours == msgpack.packb(doc, use_bin_type=True) == ormsgpack.packb(doc)
    back = msgpack_ext.unpack(ours)
    assert back == {"v": bytes(value), "in": [bytes(value)]}


def test_a_strided_memoryview_is_refused_by_its_buffer():
    with pytest.raises(BufferError):
        msgpack_ext.pack(memoryview(b"abcdef")[::2])


def test_bytes_like_values_stay_refused_where_the_format_has_no_bytes():
    from codec_tarn import nix_ext, toml_ext

    with pytest.raises(TypeError, match="bytearray"):
        nix_ext.dumps({"a": bytearray(b"x")})
    with pytest.raises(TypeError, match="memoryview"):
        toml_ext.dumps({"a": memoryview(b"x")})


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, lambda b: array.array("B", b),
                                  lambda b: memoryview(b"--" + b)[2:]],
                         ids=["bytes", "bytearray", "memoryview", "array", "memoryview-slice"])
def test_unpack_reads_any_bytes_like(wrap):
    doc = {"a": [1, 2.5, "x", b"y"], "b": None}
    assert msgpack_ext.unpack(wrap(msgpack.packb(doc))) == doc


def test_unpack_holds_a_bytearray_while_it_reads():
    # Packing a default's result runs Python code; unpack itself must keep the
    # buffer exported for as long as it reads it. A resize meanwhile is refused.
    data = bytearray(msgpack_ext.pack(list(range(100))))
    assert msgpack_ext.unpack(data) == list(range(100))
    data.clear()  # released once unpack returned


@pytest.mark.parametrize("data", [b"", bytearray(), memoryview(b"")], ids=["bytes", "bytearray", "memoryview"])
def test_empty_input_says_so(data):
    with pytest.raises(RuntimeError, match=f"^{EMPTY}$"):
        msgpack_ext.unpack(data)


def test_empty_file_says_so(tmp_path):
    path = tmp_path / "empty.msgpack"
    path.write_bytes(b"")
    with pytest.raises(RuntimeError, match=f"^{EMPTY}$"):
        msgpack_ext.unpack_file(path)


def test_truncated_input_still_names_what_is_missing():
    with pytest.raises(RuntimeError, match="^Buffer overflow reading byte$"):
        msgpack_ext.unpack(b"\x92\x01")


# ---------------------------------------------------------------------------
# Extension values and datetimes as keys
# ---------------------------------------------------------------------------

KEYED = [
    pytest.param({ExtType(5, b"abc"): 1, ExtType(-5, b""): [2]}, id="ext-keys"),
    pytest.param({dt.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC): "t",
                  dt.datetime(1969, 12, 31, 23, 59, 59, tzinfo=UTC): "before-epoch"}, id="datetime-keys"),
    pytest.param({ExtType(-1, bytes(4) + (2**40).to_bytes(8, "big")): 1}, id="timestamp-ext-key"),
    pytest.param({"s": 1, 2: 3, ExtType(1, b"x"): {ExtType(2, b"y"): None}}, id="mixed"),
]


@pytest.mark.parametrize("doc", KEYED)
def test_ext_and_datetime_keys_pack_back_as_they_were_read(doc):
    data = msgpack_ext.pack(doc)
    back = msgpack_ext.unpack(data)
    assert back == doc
    assert msgpack_ext.pack(back) == data


def test_a_file_with_ext_and_datetime_keys_copies_byte_for_byte():
    # Written by the peer, read and written again by us.
    moment = dt.datetime(2030, 1, 2, 3, 4, 5, tzinfo=UTC)
    data = msgpack.packb({msgpack.ExtType(7, b"k"): 1, moment: 2}, datetime=True, use_bin_type=True)
    assert msgpack_ext.pack(msgpack_ext.unpack(data)) == data


def test_datetime_keys_at_one_instant_in_two_zones_are_one_entry():
    # Equal aware datetimes are one dict key already; a naive one taken as UTC
    # writes like the aware one and merges with it: first place, last value.
    east = dt.timezone(dt.timedelta(hours=2))
    naive = dt.datetime(2024, 1, 1, 12)
    aware = dt.datetime(2024, 1, 1, 14, tzinfo=east)
    data = msgpack_ext.pack({aware: 1, naive: 2}, naive_utc=True)
    assert msgpack_ext.unpack(data) == {dt.datetime(2024, 1, 1, 12, tzinfo=UTC): 2}


def test_a_naive_datetime_key_is_refused_without_naive_utc():
    with pytest.raises(ValueError, match="cannot pack a naive datetime"):
        msgpack_ext.pack({dt.datetime(2024, 1, 1): 1})


def test_a_key_tzinfo_that_empties_the_dict_is_safe():
    doc: dict = {}

    class Clearing(dt.tzinfo):
        def utcoffset(self, _):
            doc.clear()
            return dt.timedelta(0)

    doc[dt.datetime(2024, 1, 1, tzinfo=Clearing())] = ["value", {"x": 1}]
    doc["later"] = 2
    data = msgpack_ext.pack(doc)
    # Whatever the dict held when each entry was reached: here the first entry only.
    assert msgpack_ext.unpack(data) == {dt.datetime(2024, 1, 1, tzinfo=UTC): ["value", {"x": 1}]}


# ---------------------------------------------------------------------------
# ExtType
# ---------------------------------------------------------------------------

TIMESTAMP_LAYOUTS = [
    bytes.fromhex("00000001"),
    (1000 << 34 | 1).to_bytes(8, "big"),
    (999_999_000).to_bytes(4, "big") + (2**34).to_bytes(8, "big"),
    bytes(4) + (2**40).to_bytes(8, "big"),  # outside datetime's range: stays an ExtType
]


@pytest.mark.parametrize("data", TIMESTAMP_LAYOUTS)
def test_a_timestamp_ext_with_a_valid_layout_packs_and_reads_back(data):
    packed = msgpack_ext.pack(ExtType(-1, data))
    assert packed == {4: b"\xd6\xff", 8: b"\xd7\xff", 12: b"\xc7\x0c\xff"}[len(data)] + data
    back = msgpack_ext.unpack(packed)
    assert msgpack_ext.pack(back) == packed


@pytest.mark.parametrize("data, message", [
    (b"", "invalid timestamp: 0 bytes of data (a timestamp has 4, 8 or 12)"),
    (b"x", "invalid timestamp: 1 bytes of data (a timestamp has 4, 8 or 12)"),
    (bytes(16), "invalid timestamp: 16 bytes of data (a timestamp has 4, 8 or 12)"),
    (bytes.fromhex("ffffffff00000000"), "invalid timestamp: nanoseconds 1073741823 out of range"),
    (bytes.fromhex("3b9aca00") + bytes(8), "invalid timestamp: nanoseconds 1000000000 out of range"),
])
def test_a_timestamp_ext_with_any_other_data_is_refused(data, message):
    for doc in (ExtType(-1, data), [1, ExtType(-1, data)], {ExtType(-1, data): 1}):
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            msgpack_ext.pack(doc)


@pytest.mark.parametrize("code", [128, -129, 2**31, 2**63, 2**70, -(2**70)])
def test_every_ext_code_out_of_range_is_the_same_error(code):
    with pytest.raises(ValueError, match=f"^ExtType code must be from -128 to 127, not {code}$"):
        ExtType(code, b"")


def test_ext_code_takes_an_index():
    class Code:
        def __index__(self):
            return 9

    assert ExtType(Code(), b"z").code == 9
    with pytest.raises(TypeError):
        ExtType(1.0, b"")


# ---------------------------------------------------------------------------
# Appending to a file
# ---------------------------------------------------------------------------

APPEND_OVER_LIMIT = """
import resource, sys
from codec_tarn import msgpack_ext
path, limit = sys.argv[1], int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    msgpack_ext.pack_file(b"x" * (2 * limit), path, append=True)
except RuntimeError as exc:
    print("refused", exc)
msgpack_ext.pack_file([3], path, append=True)
"""


def test_a_failed_append_leaves_the_file_as_it_was(tmp_path):
    path = tmp_path / "log.msgpack"
    for value in ({"first": 1}, [2]):
        msgpack_ext.pack_file(value, path, append=True)
    before = path.read_bytes()
    # The value crosses a file-size limit part-way: the part written is cut off again.
    out = subprocess.run([sys.executable, "-c", APPEND_OVER_LIMIT, str(path), "65536"],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    assert out.startswith("refused Cannot write file: " + str(path))
    assert path.read_bytes() == before + msgpack_ext.pack([3])
    assert list(msgpack_ext.unpack_iter(path)) == [{"first": 1}, [2], [3]]


# ---------------------------------------------------------------------------
# Memory after a large unpack
# ---------------------------------------------------------------------------

LARGE_UNPACK = """
import gc, os, sys
from codec_tarn import msgpack_ext

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

# Common keys in every record, and a rare one in every 200th: the rare keys are
# made all through the document, each in its own part of the interpreter's memory.
doc = [{"id": i, "name": f"n{i}", "score": i / 3, "tags": [i, "t"], **({f"extra_{i}": i} if i % 200 == 0 else {})}
       for i in range(300_000)]
data = msgpack_ext.pack(doc)
del doc
gc.collect()
msgpack_ext.unpack(msgpack_ext.pack({"warm": [1]}))
before = rss()
value = msgpack_ext.unpack(data)
peak = rss()
del value
gc.collect()
print(len(data), before, peak, rss())
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(asan_loaded(), reason="AddressSanitizer's quarantine keeps freed memory resident")
def test_memory_returns_after_a_large_unpack():
    out = subprocess.run([sys.executable, "-c", LARGE_UNPACK], capture_output=True, text=True, check=True,
                         timeout=300).stdout
    size, before, peak, after = map(int, out.split())
    mib = 1024 * 1024
    print(f"\npacked {size / mib:.1f} MiB; RSS before {before / mib:.1f} MiB, peak {peak / mib:.1f} MiB, "
          f"after freeing {after / mib:.1f} MiB (+{(after - before) / mib:.1f} MiB)")
    assert size > 10 * mib
    assert after - before <= 16 * mib
