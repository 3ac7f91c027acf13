"""Unpacker (bytes as they arrive) and the decoding hooks, against msgpack's as the peer."""

from __future__ import annotations

import datetime as dt
import gc
import io
import os
import subprocess
import sys
import threading

import msgpack
import pytest

import codec_tarn
from codec_tarn import msgpack_ext
from codec_tarn.msgpack_ext import ExtType, Unpacker

UTC = dt.timezone.utc

VALUES = [
    1, -5, 2**64 - 1, 1.5, None, True, "", "short", "é" * 40, "x" * 70_000, b"\x00" * 300,
    [], {}, [1, [2, [3, {"k": [4]}]]], {"a": {"b": {"c": None}}}, list(range(70_000)),
    {f"k{i}": i for i in range(20)}, dt.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC),
]
STREAM = b"".join(msgpack_ext.pack(v) for v in VALUES)


def fed_in_pieces(data: bytes, size: int, **kwargs) -> tuple[list, list[int]]:
    """Every value an Unpacker gives when `data` arrives `size` bytes at a time, and tell() after each."""
    u = Unpacker(**kwargs)
    out, tells = [], []
    for i in range(0, len(data), size):
        u.feed(data[i:i + size])
        for value in u:
            out.append(value)
            tells.append(u.tell())
    return out, tells


def peer_tells(data: bytes) -> list[int]:
    u = msgpack.Unpacker(raw=False, timestamp=3, strict_map_key=False, max_buffer_size=len(data) + 1)
    u.feed(data)
    tells = []
    for _ in u:
        tells.append(u.tell())
    return tells


@pytest.mark.parametrize("size", [1, 2, 3, 7, 64, 4096, len(STREAM)])
def test_fed_in_pieces_gives_every_value_once(size):
    out, tells = fed_in_pieces(STREAM, size)
    assert out == VALUES
    assert tells == peer_tells(STREAM)


@pytest.mark.parametrize("wrap", [bytearray, memoryview], ids=["bytearray", "memoryview"])
def test_feed_takes_any_bytes_like(wrap):
    u = Unpacker()
    u.feed(wrap(msgpack_ext.pack([1, 2])))
    assert list(u) == [[1, 2]]


def test_iteration_resumes_after_the_next_feed():
    data = msgpack_ext.pack({"a": [1, 2, 3]})
    u = Unpacker()
    u.feed(data[:4])
    assert list(u) == []
    assert list(u) == []  # asking again changes nothing
    assert u.tell() == 0
    u.feed(data[4:] + b"\x07")
    assert next(u) == {"a": [1, 2, 3]}
    assert next(u) == 7
    with pytest.raises(StopIteration):
        next(u)
    assert u.tell() == len(data) + 1


def test_hooks_see_each_value_once_however_it_is_cut():
    seen = []

    def hook(d):
        seen.append(dict(d))
        return d

    doc = [{"a": 1}, {"b": {"c": 2}}]
    out, _ = fed_in_pieces(msgpack_ext.pack(doc), 1, object_hook=hook)
    assert out == [doc]
    assert seen == [{"a": 1}, {"c": 2}, {"b": {"c": 2}}]


@pytest.mark.parametrize("read_size", [1, 5, 65536])
def test_reads_a_file_like_to_its_end(read_size):
    assert list(Unpacker(io.BytesIO(STREAM), read_size=read_size)) == VALUES


@pytest.mark.parametrize("make", [lambda f: Unpacker(f), msgpack_ext.unpack_iter], ids=["Unpacker", "unpack_iter"])
def test_a_text_mode_file_is_refused_as_load_refuses_it(make, tmp_path):
    path = tmp_path / "values"
    path.write_bytes(msgpack_ext.pack(1))
    with open(path, encoding="latin-1") as f:
        with pytest.raises(TypeError, match=r"^File must be opened in binary mode \('rb'\), not text mode$"):
            make(f)
        assert f.tell() == 0


def test_reads_a_pipe_written_by_another_thread():
    r, w = os.pipe()

    def write():
        with os.fdopen(w, "wb") as f:
            for v in VALUES:
                f.write(msgpack_ext.pack(v))
                f.flush()

    writer = threading.Thread(target=write)
    writer.start()
    with os.fdopen(r, "rb", buffering=0) as f:
        assert list(Unpacker(f, read_size=1000)) == VALUES
        writer.join()


def test_a_file_like_cut_short_raises_after_the_values_before_it():
    u = Unpacker(io.BytesIO(STREAM[:-3]))
    values = []
    with pytest.raises(RuntimeError, match="^Buffer overflow reading"):
        for v in u:
            values.append(v)
    assert values == VALUES[:-1]


def test_a_reader_with_nothing_yet_stops_the_iteration():
    class Chunks:
        def __init__(self, chunks):
            self.chunks = chunks

        def read(self, n):
            return self.chunks.pop(0)

    u = Unpacker(Chunks([b"\x01\x92", None, b"\x02\x03", b""]))
    assert list(u) == [1]
    assert list(u) == [[2, 3]]


@pytest.mark.parametrize("source", ["path", "fifo"])
def test_unpack_iter_reads_a_fifo_fed_by_a_thread_of_the_same_process(tmp_path, source):
    # Opening and reading without the interpreter lock: the writing thread runs meanwhile.
    script = f"""
import os, sys, threading
from codec_tarn import msgpack_ext
path = sys.argv[1]
if {source!r} == "fifo":
    os.mkfifo(path)
def write():
    with open(path, "wb") as f:
        for i in range(1000):
            f.write(msgpack_ext.pack({{"i": i}}))
            f.flush()
t = threading.Thread(target=write)
t.start()
if {source!r} == "path":
    t.join()
print(sum(v["i"] for v in msgpack_ext.unpack_iter(path)))
t.join()
"""
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "stream")], capture_output=True, text=True,
                         check=True, timeout=60).stdout
    assert out.strip() == str(sum(range(1000)))


# ---------------------------------------------------------------------------
# Bounds and errors
# ---------------------------------------------------------------------------


def test_feed_past_max_buffer_size_is_refused_and_the_unpacker_goes_on():
    u = Unpacker(max_buffer_size=10)
    u.feed(b"\x92\x01")
    with pytest.raises(ValueError, match=r"^Unpacker.feed\(\): 9 more bytes would pass max_buffer_size \(10 bytes, 2 held\)$"):
        u.feed(bytes(9))
    u.feed(b"\x02")
    assert list(u) == [[1, 2]]
    u.feed(bytes(10))
    assert list(u) == [0] * 10


@pytest.mark.parametrize("claim", ["db ffffffff", "c6 7fffffff", "c9 7fffffff 01", "92 c6 ffffffff",
                                   # counts: each item takes at least a byte
                                   "dd ffffffff", "df 7fffffff", "dc ffff dd 00100000", "91 df 00080000",
                                   "de 0001 a1 61 dd 00100001"])
def test_a_length_claim_past_max_buffer_size_fails_at_once(claim):
    # Nothing is allocated for the claim: the error comes with five bytes in hand.
    u = Unpacker(max_buffer_size=1 << 20)
    u.feed(bytes.fromhex(claim.replace(" ", "")))
    with pytest.raises(ValueError, match=r"passes max_buffer_size \(1048576 bytes\)$"):
        next(u)


def test_buffer_limit_refusals_are_decode_errors():
    u = Unpacker(max_buffer_size=8)
    with pytest.raises(codec_tarn.DecodeError) as fed:
        u.feed(bytes(9))
    u.feed(b"\xdd\x00\x00\x00\x09")
    with pytest.raises(codec_tarn.DecodeError) as claimed:
        next(u)
    for exc in (fed.value, claimed.value):
        assert isinstance(exc, ValueError) and isinstance(exc, codec_tarn.errors.DecodeValueError)
        assert exc.msg == str(exc)


def test_a_count_within_max_buffer_size_still_waits_for_its_items():
    u = Unpacker(max_buffer_size=16)
    u.feed(b"\x9f")  # 15 items, 16 bytes at least: within the bound
    assert list(u) == []
    u.feed(bytes(15))
    assert list(u) == [[0] * 15]


def test_a_value_larger_than_max_buffer_size_from_a_reader_fails():
    with pytest.raises(ValueError, match="passes max_buffer_size"):
        list(Unpacker(io.BytesIO(msgpack_ext.pack(b"x" * 5000)), max_buffer_size=4096))


@pytest.mark.parametrize("kwargs, message", [
    ({"max_buffer_size": 0}, "max_buffer_size must be positive, not 0"),
    ({"read_size": 0}, r"read_size must be from 1 to max_buffer_size \(104857600\), not 0"),
    ({"read_size": 11, "max_buffer_size": 10}, r"read_size must be from 1 to max_buffer_size \(10\), not 11"),
])
def test_bad_sizes_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Unpacker(**kwargs)


@pytest.mark.parametrize("kwargs", [{"ext_hook": 1}, {"object_hook": "x"}])
def test_hooks_must_be_callable(kwargs):
    for call in (lambda: Unpacker(**kwargs), lambda: msgpack_ext.unpack(b"\x01", **kwargs),
                 lambda: msgpack_ext.unpack_iter(b"\x01", **kwargs)):
        with pytest.raises(TypeError, match="must be callable or None"):
            call()


def test_after_an_error_the_unpacker_refuses_any_use():
    u = Unpacker()
    u.feed(b"\x01\xc1\x02")
    assert next(u) == 1
    with pytest.raises(RuntimeError, match="^Unknown tag: 0xC1$"):
        next(u)
    for call in (lambda: next(u), lambda: u.feed(b"\x03")):
        with pytest.raises(ValueError, match="^Unpacker: unusable after an error$"):
            call()


def test_feed_is_for_an_unpacker_without_a_file_like():
    u = Unpacker(io.BytesIO(b"\x01"))
    with pytest.raises(ValueError, match="reads from its file_like"):
        u.feed(b"\x02")
    assert list(u) == [1]


def test_file_like_needs_a_read_method():
    with pytest.raises(AttributeError):
        Unpacker(object())


# ---------------------------------------------------------------------------
# Hooks, with msgpack as the peer
# ---------------------------------------------------------------------------

def ext_pair(code, data):
    return ("ext", code, data)


HOOKED = [
    {"e": msgpack.ExtType(5, b"abc"), "list": [1, [2, 3]], "m": {"n": {"o": 1}}},
    [msgpack.ExtType(1, b""), {"a": [msgpack.ExtType(127, b"\x00" * 20)]}],
    {"deep": [[[{"x": (1, 2)}]]]},
]


@pytest.mark.parametrize("doc", HOOKED)
@pytest.mark.parametrize("use_list", [True, False])
def test_hooks_mean_what_msgpack_makes_them_mean(doc, use_list):
    data = msgpack.packb(doc, use_bin_type=True)
    kwargs = {"ext_hook": ext_pair, "object_hook": lambda d: ("map", sorted(d.items(), key=repr)),
              "use_list": use_list}
    theirs = msgpack.unpackb(data, raw=False, strict_map_key=False, **kwargs)
    assert msgpack_ext.unpack(data, **kwargs) == theirs
    assert list(msgpack_ext.unpack_iter(data + data, **kwargs)) == [theirs, theirs]
    assert fed_in_pieces(data, 3, **kwargs)[0] == [theirs]


def test_unpack_file_takes_the_hooks(tmp_path):
    path = tmp_path / "x.msgpack"
    path.write_bytes(msgpack.packb([{"a": msgpack.ExtType(3, b"z")}]))
    kwargs = {"ext_hook": ext_pair, "object_hook": lambda d: sorted(d.items()), "use_list": False}
    assert msgpack_ext.unpack_file(path, **kwargs) == msgpack.unpackb(path.read_bytes(), **kwargs) == (
        [("a", ("ext", 3, b"z"))],)


def test_ext_hook_is_not_called_for_timestamps():
    calls = []
    moment = dt.datetime(2024, 1, 1, tzinfo=UTC)
    data = msgpack_ext.pack([moment, ExtType(-1, bytes(4) + (2**40).to_bytes(8, "big")), ExtType(2, b"q")])
    out = msgpack_ext.unpack(data, ext_hook=lambda c, d: calls.append((c, d)) or "hooked")
    assert out == [moment, ExtType(-1, bytes(4) + (2**40).to_bytes(8, "big")), "hooked"]
    assert calls == [(2, b"q")]


def test_use_list_false_lets_arrays_be_keys():
    data = bytes.fromhex("82 92 01 02 a1 61 91 91 03 c0".replace(" ", ""))
    assert msgpack_ext.unpack(data, use_list=False) == {(1, 2): "a", ((3,),): None}
    assert msgpack_ext.unpack(data, use_list=False) == msgpack.unpackb(data, use_list=False, strict_map_key=False)
    with pytest.raises(ValueError, match="map key of unhashable type: array"):
        msgpack_ext.unpack(data)
    with pytest.raises(ValueError, match="map key of unhashable type: map"):
        msgpack_ext.unpack(bytes.fromhex("81 80 01".replace(" ", "")), use_list=False)
    with pytest.raises(TypeError, match="unhashable type: 'dict'"):
        msgpack_ext.unpack(bytes.fromhex("81 91 80 01".replace(" ", "")), use_list=False)


def test_object_hook_gets_dicts_with_any_scalar_keys():
    data = msgpack_ext.pack({1: {b"k": 2, None: 3}, "s": 4})
    seen = []
    msgpack_ext.unpack(data, object_hook=lambda d: seen.append(d) or d)
    assert seen == [{b"k": 2, None: 3}, {1: {b"k": 2, None: 3}, "s": 4}]


def test_invalid_utf8_is_refused_at_once_with_hooks():
    seen = []
    data = bytes.fromhex("92 81 a1 61 01 a2 ff fe".replace(" ", ""))
    with pytest.raises(UnicodeDecodeError):
        msgpack_ext.unpack(data, object_hook=lambda d: seen.append(d) or d)
    assert seen == [{"a": 1}]
    with pytest.raises(UnicodeDecodeError):
        msgpack_ext.unpack(bytes.fromhex("81 a2 ff fe 01".replace(" ", "")), object_hook=dict)


class Boom(Exception):
    pass


def test_a_hook_exception_passes_through_unchanged(tmp_path):
    raised = Boom("from the hook")

    def hook(*_):
        raise raised

    data = msgpack_ext.pack([{"a": ExtType(1, b"")}])
    path = tmp_path / "x.msgpack"
    path.write_bytes(data)
    calls = [
        lambda **k: msgpack_ext.unpack(data, **k),
        lambda **k: msgpack_ext.unpack_file(path, **k),
        lambda **k: next(msgpack_ext.unpack_iter(data, **k)),
        lambda **k: next(msgpack_ext.unpack_iter(path, **k)),
        lambda **k: next(Unpacker(io.BytesIO(data), **k)),
    ]
    for call in calls:
        for kwargs in ({"ext_hook": hook}, {"object_hook": hook}):
            with pytest.raises(Boom) as info:
                call(**kwargs)
            assert info.value is raised


def test_after_a_hook_exception_the_unpacker_refuses_use():
    def hook(_):
        raise Boom

    u = Unpacker(object_hook=hook)
    u.feed(b"\x80\x01")
    with pytest.raises(Boom):
        next(u)
    with pytest.raises(ValueError, match="unusable after an error"):
        next(u)


# ---------------------------------------------------------------------------
# Hooks that mutate, re-enter, or hold on (run under ASan too)
# ---------------------------------------------------------------------------


def test_a_hook_may_change_what_it_is_given():
    def object_hook(d):
        d.clear()
        d["replaced"] = list(range(3))
        return d

    data = msgpack_ext.pack([{"a": {"b": 1}}, {"c": 2}])
    assert msgpack_ext.unpack(data, object_hook=object_hook) == [{"replaced": [0, 1, 2]}] * 2


def test_a_hook_may_call_the_codec_again():
    inner = msgpack_ext.pack({"inner": [1, 2]})

    def object_hook(d):
        again = msgpack_ext.unpack(inner, object_hook=dict)
        packed = msgpack_ext.pack(d)
        return {"again": again, "size": len(packed)}

    def ext_hook(code, data):
        return list(msgpack_ext.unpack_iter(data, object_hook=object_hook))

    data = msgpack_ext.pack([ExtType(4, inner + inner), {"x": 1}])
    out = msgpack_ext.unpack(data, ext_hook=ext_hook, object_hook=object_hook)
    assert out == [[{"again": {"inner": [1, 2]}, "size": len(inner)}] * 2,
                   {"again": {"inner": [1, 2]}, "size": 4}]


def test_a_hook_may_not_reenter_its_own_unpacker():
    u = Unpacker()
    errors = []

    def hook(d):
        for call in (lambda: u.feed(b"\x01" * 100_000), lambda: next(u)):
            try:
                call()
            except ValueError as exc:
                errors.append(str(exc))
        return d

    u = Unpacker(object_hook=hook)
    u.feed(msgpack_ext.pack({"a": 1}) + b"\x05")
    assert list(u) == [{"a": 1}, 5]
    assert errors == ["Unpacker: already running (called from a hook or a read())"] * 2


def test_a_reader_may_not_reenter_its_own_unpacker():
    class Reader:
        def __init__(self):
            self.errors = []
            self.data = io.BytesIO(b"\x01\x02")

        def read(self, n):
            try:
                next(self.unpacker)
            except ValueError as exc:
                self.errors.append(str(exc))
            return self.data.read(n)

    reader = Reader()
    reader.unpacker = u = Unpacker(reader)
    assert list(u) == [1, 2]
    assert reader.errors and set(reader.errors) == {"Unpacker: already running (called from a hook or a read())"}


def test_unpack_iter_data_cannot_shrink_under_a_hook():
    data = bytearray(msgpack_ext.pack({"a": 1}) * 3)

    def hook(d):
        with pytest.raises(BufferError):
            data.clear()
        return d

    assert list(msgpack_ext.unpack_iter(data, object_hook=hook)) == [{"a": 1}] * 3
    with pytest.raises(BufferError):
        msgpack_ext.unpack(data, object_hook=lambda d: data.clear())


def test_an_unpacker_in_a_cycle_with_its_hook_is_collected():
    finalized = []

    class Hook:
        def __call__(self, d):
            return d

        def __del__(self):
            finalized.append(True)

    hook = Hook()
    hook.unpacker = Unpacker(object_hook=hook)
    hook.unpacker.feed(b"\x80")
    assert list(hook.unpacker) == [{}]
    del hook
    gc.collect()
    assert finalized == [True]


def test_hooks_leak_no_references():
    data = msgpack_ext.pack([{"a": ExtType(1, b"x")}] * 50)
    marker = object()

    def ext_hook(code, payload):
        return marker

    def object_hook(d):
        return d

    before = (sys.getrefcount(marker), sys.getrefcount(ext_hook), sys.getrefcount(object_hook))
    for _ in range(200):
        msgpack_ext.unpack(data, ext_hook=ext_hook, object_hook=object_hook, use_list=False)
        u = Unpacker(ext_hook=ext_hook, object_hook=object_hook)
        u.feed(data)
        list(u)
        del u
    gc.collect()
    assert (sys.getrefcount(marker), sys.getrefcount(ext_hook), sys.getrefcount(object_hook)) == before


def test_a_socket_file_yields_a_value_that_has_arrived_whole():
    # A buffered file's read(n) waits for n bytes; the value is yielded as soon as it is in.
    import socket

    a, b = socket.socketpair()
    with a, b:
        b.settimeout(10)
        f = b.makefile("rb")
        u = Unpacker(f)
        a.sendall(msgpack_ext.pack({"a": 1}) + msgpack_ext.pack([1, 2])[:1])
        assert next(u) == {"a": 1}
        a.sendall(msgpack_ext.pack([1, 2])[1:])
        assert next(u) == [1, 2]
        a.shutdown(socket.SHUT_WR)
        assert list(u) == []


@pytest.mark.parametrize("kind", ["buffered, non-blocking", "read1 unsupported"])
def test_readers_that_answer_read1_with_nothing(kind):
    if kind == "read1 unsupported":
        class Reader(io.BufferedIOBase):  # read1 is the base class's, which refuses
            def __init__(self):
                self.data = io.BytesIO(STREAM)

            def read(self, n=-1):
                return self.data.read(n)

        assert list(Unpacker(Reader())) == VALUES
        return
    r, w = os.pipe()
    os.set_blocking(r, False)
    with os.fdopen(r, "rb") as f, os.fdopen(w, "wb", buffering=0) as out:
        u = Unpacker(f)
        assert list(u) == []  # nothing yet: read1 gives b"", read gives None
        out.write(msgpack_ext.pack(5))
        assert list(u) == [5]
        out.close()
        assert list(u) == []


def test_a_second_thread_is_told_the_unpacker_is_in_use():
    entered, release = threading.Event(), threading.Event()

    class Slow:
        def read(self, n):
            entered.set()
            release.wait(10)
            return b""

    u = Unpacker(Slow())
    reader = threading.Thread(target=lambda: list(u))
    reader.start()
    try:
        assert entered.wait(10)
        with pytest.raises(ValueError, match=r"^Unpacker: in use by another thread \(share one only under a lock\)$"):
            next(u)
    finally:
        release.set()
        reader.join()


@pytest.mark.parametrize("value, accepted", [(True, True), (0, True), (None, True), ("no", False), ([], False)])
def test_use_list_is_taken_as_unpack_takes_it(value, accepted):
    data = msgpack_ext.pack([1])
    calls = [lambda: msgpack_ext.unpack(data, use_list=value), lambda: list(Unpacker(use_list=value)),
             lambda: list(msgpack_ext.unpack_iter(data, use_list=value))]
    for call in calls:
        if accepted:
            call()
        else:
            with pytest.raises(TypeError):
                call()
