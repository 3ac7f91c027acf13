"""Python code we call while reading or writing (hooks, parse_float, default, a tzinfo, a property,
__index__) cannot reach what we build half made, and what it raises keeps its meaning."""

from __future__ import annotations

import ctypes
import dataclasses
import datetime as dt
import gc
import io
import re

import pytest

from codec_tarn import msgpack_ext, nix_ext, toml_ext
from codec_tarn.msgpack_ext import ExtType, Unpacker

# A list's item array sits after the object header and its length (CPython's PyListObject).
_OB_ITEM_OFFSET = ctypes.sizeof(ctypes.c_ssize_t) * 2 + ctypes.sizeof(ctypes.c_void_p)


def _has_empty_slot(lst: list) -> bool:
    # Read through ctypes: indexing, iterating or repr-ing an empty slot through the list crashes.
    n = len(lst)
    if n == 0:
        return False
    items = ctypes.c_void_p.from_address(id(lst) + _OB_ITEM_OFFSET).value
    return any(p is None for p in (ctypes.c_void_p * n).from_address(items))


class Prober:
    """Walks every object the collector knows from inside a callback, as hostile code could."""

    def __init__(self):
        self.calls = 0
        self.half_made = 0

    def probe(self):
        self.calls += 1
        self.half_made += sum(1 for o in gc.get_objects() if type(o) is list and _has_empty_slot(o))


def _ext_hook(p):
    def hook(code, data):
        p.probe()
        return [code, data]
    return hook


def _object_hook(p):
    def hook(d):
        p.probe()
        return d
    return hook


DOC = [ExtType(1, b"a"), {"k": ExtType(2, b"b")}, [ExtType(3, b"c"), {"m": 1}], list(range(40)) + [{"z": 0}]]
PACKED = msgpack_ext.pack(DOC)


def _fed_unpacker(**hooks):
    u = Unpacker(**hooks)
    u.feed(PACKED * 2)
    return list(u)


READ_PATHS = {
    "unpack ext_hook": lambda p: msgpack_ext.unpack(PACKED, ext_hook=_ext_hook(p)),
    "unpack object_hook": lambda p: msgpack_ext.unpack(PACKED, ext_hook=lambda c, d: [c, d],
                                                       object_hook=_object_hook(p)),
    "unpack use_list=False": lambda p: msgpack_ext.unpack(PACKED, ext_hook=_ext_hook(p), use_list=False),
    "Unpacker fed": lambda p: _fed_unpacker(ext_hook=_ext_hook(p), object_hook=_object_hook(p)),
    "Unpacker file_like": lambda p: list(Unpacker(io.BytesIO(PACKED * 2), read_size=7, ext_hook=_ext_hook(p))),
    "unpack_iter bytes": lambda p: list(msgpack_ext.unpack_iter(PACKED * 2, object_hook=_object_hook(p),
                                                                ext_hook=_ext_hook(p))),
    "unpack_iter file_like": lambda p: list(msgpack_ext.unpack_iter(io.BytesIO(PACKED), ext_hook=_ext_hook(p))),
}


@pytest.mark.parametrize("read", READ_PATHS.values(), ids=READ_PATHS.keys())
def test_no_half_made_list_is_reachable_from_a_read_callback(read):
    p = Prober()
    got = read(p)
    assert p.calls > 0
    assert p.half_made == 0
    assert got  # and the result is whole: no slot was left empty


def test_a_read_callback_that_changes_every_list_it_finds_changes_nothing_we_build():
    # The probe: clearing or appending to a half-made list crashed or changed the result.
    def vandal(code, data):
        for o in gc.get_objects():
            if type(o) is list and _has_empty_slot(o):
                o.append("vandal")
                o.clear()
        return data

    expected = msgpack_ext.unpack(PACKED, ext_hook=lambda c, d: d)
    assert msgpack_ext.unpack(PACKED, ext_hook=vandal) == expected
    assert msgpack_ext.unpack(msgpack_ext.pack([ExtType(1, b"a")] * 3), ext_hook=vandal) == [b"a"] * 3


class _ProbingTz(dt.tzinfo):
    def __init__(self, p):
        self.p = p

    def utcoffset(self, _):
        self.p.probe()
        return dt.timedelta(hours=1)

    def dst(self, _):
        return None


@dataclasses.dataclass
class _Fields:
    a: int = 1
    b: object = None


def _dataclass_with_probing_property(p):
    class WithProperty(_Fields):
        @property
        def b(self):  # the field, read through Python code
            p.probe()
            return [1, 2]

        @b.setter
        def b(self, _):
            pass

    return WithProperty()


WRITE_PATHS = {
    "msgpack default": lambda p: msgpack_ext.pack([1, {2, 3}, [4]], default=lambda o: (p.probe(), sorted(o))[1]),
    "msgpack tzinfo": lambda p: msgpack_ext.pack([[dt.datetime(2024, 1, 1, tzinfo=_ProbingTz(p))], 1]),
    "msgpack dataclass property": lambda p: msgpack_ext.pack([[_dataclass_with_probing_property(p)]]),
    "toml parse_float": lambda p: toml_ext.loads("a = [[1.5, 2.5], [3.5]]\n[[t]]\nx = 1.0",
                                                 parse_float=lambda s: (p.probe(), float(s))[1]),
    "nix dataclass property": lambda p: nix_ext.dumps({"a": [_dataclass_with_probing_property(p)]}),
    "toml dataclass property": lambda p: toml_ext.dumps({"a": [_dataclass_with_probing_property(p)]}),
}


@pytest.mark.parametrize("call", WRITE_PATHS.values(), ids=WRITE_PATHS.keys())
def test_no_half_made_list_is_reachable_from_other_callbacks(call):
    p = Prober()
    assert call(p)
    assert p.calls > 0
    assert p.half_made == 0


class _StoppingReader:
    def __init__(self, exc):
        self.exc = exc

    def read(self, _):
        raise self.exc


def _drain(values):
    out = []
    for v in values:  # a StopIteration that escapes here would end the loop silently
        out.append(v)
    return out


def _fed(data, **hooks):
    u = Unpacker(**hooks)
    u.feed(data)
    return u


STOPPED = msgpack_ext.pack([1, {"a": 1}, 2]) + msgpack_ext.pack({"b": 2}) + msgpack_ext.pack(ExtType(3, b"x"))
STOPPING_CALLS = {
    "Unpacker object_hook": ("object_hook", lambda f: _drain(_fed(STOPPED, object_hook=f))),
    "Unpacker ext_hook": ("ext_hook", lambda f: _drain(_fed(STOPPED, ext_hook=f))),
    "Unpacker read": ("read()", lambda f: _drain(Unpacker(_StoppingReader(f.exc)))),
    "unpack_iter object_hook": ("object_hook", lambda f: _drain(msgpack_ext.unpack_iter(STOPPED, object_hook=f))),
    "unpack_iter read": ("read()", lambda f: _drain(msgpack_ext.unpack_iter(_StoppingReader(f.exc)))),
    "unpack ext_hook": ("ext_hook", lambda f: msgpack_ext.unpack(msgpack_ext.pack([ExtType(1, b"")]), ext_hook=f)),
    "pack default": ("default", lambda f: msgpack_ext.pack([{1, 2}], default=f)),
    "toml parse_float": ("parse_float", lambda f: toml_ext.loads("a = 1.5", parse_float=f)),
}


class _Stopper:
    def __init__(self, exc):
        self.exc = exc

    def __call__(self, *_):
        raise self.exc


@pytest.mark.parametrize("stop", [StopIteration, StopAsyncIteration])
@pytest.mark.parametrize("name, call", STOPPING_CALLS.values(), ids=STOPPING_CALLS.keys())
def test_a_callback_that_raises_stop_iteration_raises_runtime_error(name, call, stop):
    original = stop("from the callback")
    with pytest.raises(RuntimeError, match=f"^{re.escape(name)} raised {stop.__name__}$") as info:
        call(_Stopper(original))
    assert type(info.value) is RuntimeError
    assert info.value.__cause__ is original
