"""Plain helpers shared by the test modules (fixtures live in conftest.py).

- `same` compares values strictly (types, float bits, dict key order, offsets of
  datetimes and times); `outcome` and `same_outcome` do the same for a call's
  result or its error (type and message);
- `plain` is what a TOML round trip can give back for an object;
- `python_objects` makes what a caller may hand a serialiser, the awkward
  included: subclasses, unsupported types, integers beyond 64 bits, lone
  surrogates, odd dict keys, nesting around the bound, self-containing lists;
- `msgpack_wire` makes MessagePack bytes from the wire up: every form of every
  type, repeated and non-string keys, invalid UTF-8, hostile counts and lengths,
  unknown tags, then cut or damaged;
- `CHANGING` builds objects that Python code changes while they are written;
- `CODECS` are the three formats as cross-codec tests call them (the `codec`
  fixture hands them out);
- `isolated_package` copies the installed package so that no grammar is found.
"""

from __future__ import annotations

import datetime as dt
import math
import re
import shutil
import struct
import sys
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType
from typing import Any, Callable

import msgpack
import pytest
from hypothesis import strategies as st

import codec_tarn
from codec_tarn import msgpack_ext, nix_ext, toml_ext

if sys.version_info >= (3, 11):
    import tomllib
else:  # tomllib is 3.11's; tomli is the same reader
    import tomli as tomllib

NESTING_BOUND = 512


def same(a: Any, b: Any, *, key_order: bool = True) -> bool:
    """Equality that also holds for NaN, tells -0.0 from 0.0, and checks types, dict key order and the
    offsets of datetimes and times.

    `key_order=False` for a document read back from TOML text written from it: a table's plain pairs
    are written before its sub-tables, so its keys may come back in another order.
    """
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a):
            return math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y, key_order=key_order) for x, y in zip(a, b))
    if isinstance(a, dict):
        if (list(a) != list(b)) if key_order else (a.keys() != b.keys()):
            return False
        return all(same(a[k], b[k], key_order=key_order) for k in a)
    if isinstance(a, (dt.datetime, dt.time)):
        # Aware values that name one instant compare equal whatever their offsets.
        return a == b and a.utcoffset() == b.utcoffset()
    return a == b


def plain(obj: Any) -> Any:
    """What a TOML round trip can give back for `obj`: lists for tuples, str keys, no subclasses."""
    if isinstance(obj, dict):
        return {(k.decode() if isinstance(k, (bytes, bytearray)) else str(k)): plain(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [plain(v) for v in obj]
    if isinstance(obj, bool):
        return obj
    for base in (int, float, str):
        if isinstance(obj, base):
            return base(obj)
    return obj


def outcome(call: Callable[[], Any]) -> tuple:
    """("ok", value) or ("error", exception type, message)."""
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - the error itself is the result compared
        return ("error", type(exc), str(exc))


def same_outcome(a: tuple, b: tuple) -> bool:
    if a[0] != b[0]:
        return False
    return same(a[1], b[1]) if a[0] == "ok" else a == b


# --- Python objects ----------------------------------------------------------------


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class DictSub(dict):
    pass


class ReversedList(list):
    """A list subclass whose own iteration the serialisers must honour."""

    def __iter__(self):
        return iter(list(list.__iter__(self))[::-1])


class HashableByteArray(bytearray):
    def __hash__(self):
        return hash(bytes(self))


def self_containing_list(items: list) -> list:
    items = list(items)
    items.append(items)
    return items


def nested(value: Any, depth: int, kind: str) -> Any:
    """`value` inside `depth` containers: lists, dicts, tuples or all three in turn."""
    for i in range(depth):
        k = kind if kind != "mixed" else ("list", "dict", "tuple")[i % 3]
        value = [value] if k == "list" else {"k": value} if k == "dict" else (value,)
    return value


def rarely(common: st.SearchStrategy, rare: st.SearchStrategy, percent: int = 3) -> st.SearchStrategy:
    """`rare` in about `percent` of the draws: one bad item spoils a whole document."""
    return st.integers(0, 99).flatmap(lambda r: rare if r < percent else common)


SURROGATES = ["\ud800", "a\udfff", "\udc80x"]

integers = rarely(
    st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.sampled_from([0, 127, 128, -32, -33, 2**63 - 1, 2**63, 2**64 - 1, -(2**63)]),
    st.sampled_from([2**64, -(2**63) - 1, 2**100, -(2**100)]),  # beyond both ranges
)
texts = rarely(st.text(max_size=40), st.sampled_from(SURROGATES))
floats = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from([-0.0, 0.0, 5e-324, 1.7976931348623157e308])
subclassed = st.one_of(
    st.builds(IntSub, st.integers(min_value=-(2**70), max_value=2**70)),
    st.builds(FloatSub, st.floats(allow_nan=False)),
    st.builds(StrSub, texts),
    st.builds(BytesSub, st.binary(max_size=10)),
)
unsupported = st.one_of(
    st.sampled_from([set(), frozenset({1}), complex(1, 2), object(), range(3), memoryview(b"x")]),
    st.builds(bytearray, st.binary(max_size=5)),
)
scalars = st.one_of(st.none(), st.booleans(), integers, floats, texts, st.binary(max_size=40), subclassed)



# Mostly str; bytes and bytearray keys that may equal a str key as bytes; now and then a key no format takes.
keys = rarely(
    st.one_of(st.text(max_size=10), st.text(max_size=10), st.text(max_size=10),
              st.sampled_from(["a", b"a", "k", b"k", "\u00e9", "\u00e9".encode()]),
              st.binary(max_size=8), st.builds(HashableByteArray, st.binary(max_size=4)), st.builds(StrSub, texts)),
    st.sampled_from([1, None, (1,), 1.5, "\ud800"]),
)


def _containers(children: st.SearchStrategy, dict_keys: st.SearchStrategy = keys) -> st.SearchStrategy:
    lists = st.lists(children, max_size=6)
    dicts = st.dictionaries(dict_keys, children, max_size=6)
    return rarely(
        st.one_of(lists, st.builds(tuple, lists), dicts, st.builds(ListSub, lists), st.builds(TupleSub, lists),
                  st.builds(ReversedList, lists), st.builds(DictSub, dicts)),
        st.builds(self_containing_list, lists),
    )


def python_objects(dict_keys: st.SearchStrategy = keys) -> st.SearchStrategy:
    """Anything a caller might pass to a serialiser, most of it convertible; dict keys from `dict_keys`."""
    tree = st.recursive(rarely(scalars, unsupported), lambda children: _containers(children, dict_keys),
                        max_leaves=30)
    deep = st.builds(nested, scalars, st.integers(NESTING_BOUND - 3, NESTING_BOUND + 2),
                     st.sampled_from(["list", "dict", "tuple", "mixed"]))
    return st.one_of(tree, tree, tree, tree, tree, deep)


# --- MessagePack bytes ---------------------------------------------------------------

# Overlong NUL, a UTF-16 surrogate, beyond U+10FFFF, a cut sequence, a lone continuation byte,
# bytes that never occur in UTF-8.
INVALID_UTF8 = [b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82", b"\x80", b"\xff", b"a\xfeb"]
UNKNOWN_TAGS = [0xC1, 0xC7, 0xC8, 0xC9, 0xCA, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8]


def _length_header(fix_base: int | None, fix_max: int, tags: tuple[int | None, int, int], n: int, form: int) -> bytes:
    """A str/bin/array/map header for length n, in the shortest form from `form` on:
    0 fixed, 1 8-bit, 2 16-bit, 3 32-bit length."""
    tag8, tag16, tag32 = tags
    if form == 0 and fix_base is not None and n <= fix_max:
        return bytes([fix_base | n])
    if form <= 1 and tag8 is not None and n <= 0xFF:
        return bytes([tag8, n])
    if form <= 2 and n <= 0xFFFF:
        return bytes([tag16]) + struct.pack(">H", n)
    return bytes([tag32]) + struct.pack(">I", n)


STR_TAGS = (0xD9, 0xDA, 0xDB)
BIN_TAGS = (0xC4, 0xC5, 0xC6)
ARRAY_TAGS = (None, 0xDC, 0xDD)
MAP_TAGS = (None, 0xDE, 0xDF)


@st.composite
def _wire_str(draw, key: bool = False) -> bytes:
    if key:
        valid = st.sampled_from(["a", "b", "k", "", "\u00e9", "\U0001f600", "long-key" * 9]) | st.text(max_size=6)
    else:
        valid = st.text(max_size=20)
    raw = draw(rarely(valid.map(str.encode), st.sampled_from(INVALID_UTF8) | st.binary(max_size=6), 6))
    return _length_header(0xA0, 31, STR_TAGS, len(raw), draw(st.integers(0, 3))) + raw


def _wire_scalar() -> st.SearchStrategy:
    def number(tag_and_format):
        tag, fmt = tag_and_format
        return st.integers(0, 2 ** (8 * struct.calcsize(fmt)) - 1).map(lambda v: bytes([tag]) + struct.pack(">" + fmt.upper(), v))

    fixed = [(0xCC, "b"), (0xCD, "h"), (0xCE, "i"), (0xCF, "q"), (0xD0, "b"), (0xD1, "h"), (0xD2, "i"), (0xD3, "q")]
    return st.one_of(
        st.integers(0, 0x7F).map(lambda v: bytes([v])),
        st.integers(0xE0, 0xFF).map(lambda v: bytes([v])),
        st.sampled_from([b"\xc0", b"\xc2", b"\xc3"]),
        st.sampled_from(fixed).flatmap(number),
        st.floats(allow_nan=True).map(lambda f: b"\xcb" + struct.pack(">d", f)),
        _wire_str(),
        st.tuples(st.binary(max_size=8), st.integers(0, 3)).map(
            lambda b: _length_header(None, 0, BIN_TAGS, len(b[0]), b[1]) + b[0]),
        st.sampled_from(UNKNOWN_TAGS).map(lambda t: bytes([t, 1, 2, 3, 4])),
    )


def _wire_containers(children: st.SearchStrategy) -> st.SearchStrategy:
    arrays = st.tuples(st.lists(children, max_size=5), st.integers(0, 3)).map(
        lambda a: _length_header(0x90, 15, ARRAY_TAGS, len(a[0]), a[1]) + b"".join(a[0]))
    pair = st.tuples(rarely(_wire_str(key=True), _wire_scalar() | children), children)
    maps = st.tuples(st.lists(pair, max_size=5), st.integers(0, 3)).map(
        lambda m: _length_header(0x80, 15, MAP_TAGS, len(m[0]), m[1]) + b"".join(k + v for k, v in m[0]))
    return arrays | maps


HOSTILE_HEADERS = [b"\xdd\xff\xff\xff\xff", b"\xdf\xff\xff\xff\xff", b"\xdc\xff\xff", b"\xde\xff\xff",
                   b"\xdb\xff\xff\xff\xff", b"\xc6\xff\xff\xff\xff", b"\xd9\xff", b"\xda\xff\xff"]


@st.composite
def _damaged(draw, data: bytes) -> bytes:
    how = draw(st.sampled_from(["keep", "keep", "cut", "flip", "insert", "append", "hostile"]))
    if how == "cut":
        return data[: draw(st.integers(0, max(len(data) - 1, 0)))]
    if how == "flip" and data:
        i = draw(st.integers(0, len(data) - 1))
        return data[:i] + bytes([draw(st.integers(0, 255))]) + data[i + 1:]
    if how == "insert":
        i = draw(st.integers(0, len(data)))
        return data[:i] + draw(st.binary(min_size=1, max_size=3)) + data[i:]
    if how == "append":
        return data + draw(st.binary(max_size=4))
    if how == "hostile":
        depth = draw(st.integers(1, 3))
        return b"".join(draw(st.sampled_from(HOSTILE_HEADERS)) for _ in range(depth)) + data
    return data


def msgpack_wire() -> st.SearchStrategy:
    """MessagePack bytes: valid documents in every form, then some cut, damaged or made hostile."""
    documents = st.recursive(_wire_scalar(), _wire_containers, max_leaves=20)
    deep = st.builds(lambda n, head, leaf: head * n + leaf, st.integers(NESTING_BOUND - 2, NESTING_BOUND + 2),
                     st.sampled_from([b"\x91", b"\x81\xa1k", b"\xdc\x00\x01"]), st.sampled_from([b"\xc0", b"\x90", b""]))
    return st.one_of(documents, documents, documents, deep).flatmap(_damaged)


def asan_loaded() -> bool:
    """Whether AddressSanitizer is loaded into this process (scripts/asan-pytest.sh)."""
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


# --- Objects that Python code changes while they are written ---------------------
# Each maker builds its object afresh: writing it changes it.


def dict_changed_by_an_iterator() -> dict:
    d: dict = {}

    class Reorder(list):
        def __iter__(self):
            d["late"] = 1
            d["b"] = d.pop("b")  # moves b to the end: the walk meets it a second time
            return list.__iter__(self)

    d.update(a=Reorder([1]), b=0, c=3)
    return d


def key_met_twice() -> dict:
    d: dict = {}

    class Again(list):
        def __iter__(self):
            d.pop("a")
            d["a"] = "second"
            return list.__iter__(self)

    d["a"] = "first"
    d["b"] = Again([1])
    return d


def list_shrunk_by_an_iterator() -> list:
    outer: list = []

    class Shrink(list):
        def __iter__(self):
            del outer[2:]
            return list.__iter__(self)

    outer.extend([Shrink([1]), "x", "y", "z"])
    return outer


def list_grown_past_sixteen_by_an_iterator() -> list:
    outer: list = []

    class Grow(list):
        def __iter__(self):
            outer.extend(range(20))
            return list.__iter__(self)

    outer.extend([Grow([1]), "x"])
    return outer


def iterator_failing_after_an_unsupported_item() -> list:
    class Failing(list):
        def __iter__(self):
            yield 1
            yield {1, 2}
            raise KeyError("never reached")

    return [Failing()]


def iterator_failing_first() -> list:
    class Failing(list):
        def __iter__(self):
            yield 1
            raise KeyError("boom")

    return ["a", Failing(), {3}]


def long_iterator() -> Any:
    return ReversedList(range(70_000))


class DistinctStr(str):
    """A str key that equals only itself: a dict holds several with the same text."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


def repeated_keys_in_nested_dicts() -> dict:
    a, b, k = DistinctStr("a"), DistinctStr("b"), DistinctStr("k")
    return {"x": {"a": 1, a: 2, b: [{"k": 1, k: {"a": 1, a: ["a"]}}], "b": 3}}


CHANGING = [dict_changed_by_an_iterator, key_met_twice, list_shrunk_by_an_iterator,
            list_grown_past_sixteen_by_an_iterator, iterator_failing_after_an_unsupported_item,
            iterator_failing_first, long_iterator, repeated_keys_in_nested_dicts]


# --- The installed package, copied -------------------------------------------------

# The module records its grammar relative to its own directory.
GRAMMAR = Path("libs") / "libtree-sitter-nix.so"
READER_HEADER = re.compile(rb"(/[^\x00]*)/include/velm/nix/reader\.hpp(?=\x00)")


def copy_package(tmp_path: Path) -> tuple[Path, Path]:
    """A copy of the installed package, importable through PYTHONPATH, and its nix_ext module file."""
    copy = tmp_path / "site" / "codec_tarn"
    shutil.copytree(Path(codec_tarn.__file__).parent, copy, ignore=shutil.ignore_patterns("__pycache__"))
    return copy, copy / Path(nix_ext.__file__).name


def isolated_package(tmp_path: Path) -> tuple[Path, str]:
    """A copy of the package whose recorded header paths are gone and which has
    no libs/ directory, so its recorded grammar is gone too: only the
    environment variable is left. Returns the copy and its missing grammar."""
    copy, module = copy_package(tmp_path)
    shutil.rmtree(copy / "libs")
    binary = module.read_bytes()
    match = READER_HEADER.search(binary)
    if match is None:
        pytest.skip("the module records no header path in the expected form")
    root = match.group(1)
    module.write_bytes(binary.replace(root, root[:-1] + b"\x7f"))  # same length, so the binary stays intact
    return copy, str(copy / GRAMMAR)


# --- The codecs, for tests of what all three share ------------------------------------


@dataclass(frozen=True)
class Codec:
    """One format as the cross-codec tests call it."""

    name: str
    module: ModuleType
    calls: tuple[str, str, str, str]  # the module's names for dumps, loads, dump (to a path) and load (from one)
    peer_loads: Callable[[bytes], Any]  # a peer reader's value for a whole document (Nix: the text reader's)
    wide_ints: bool  # integers up to 2**64 - 1 fit
    text_keys: bool  # map keys are text only
    table_root: bool  # a document is a table, so a lone value is written as the table {"v": value}

    @property
    def dumps(self) -> Callable[..., Any]:
        return getattr(self.module, self.calls[0])

    @property
    def loads(self) -> Callable[..., Any]:
        return getattr(self.module, self.calls[1])

    @property
    def dump(self) -> Callable[..., Any]:
        return getattr(self.module, self.calls[2])

    @property
    def load(self) -> Callable[..., Any]:
        return getattr(self.module, self.calls[3])

    def call_name(self, role: str) -> str:
        """`role` ("dumps", "loads", "dump" or "load") as the module names it, e.g. msgpack.pack_file."""
        return f"{self.name}.{self.calls[('dumps', 'loads', 'dump', 'load').index(role)]}"

    def document(self, value: Any) -> Any:
        """A document holding `value`."""
        return {"v": value} if self.table_root else value

    def encoded(self, obj: Any) -> bytes:
        """What `dump` writes to a file for `obj`."""
        out = self.dumps(obj)
        return out.encode() if isinstance(out, str) else out


CODECS = {
    "nix": Codec("nix", nix_ext, ("dumps", "loads", "dump", "load"), nix_ext.loads,
                 wide_ints=False, text_keys=True, table_root=False),
    "msgpack": Codec("msgpack", msgpack_ext, ("pack", "unpack", "pack_file", "unpack_file"),
                     lambda raw: msgpack.unpackb(raw, raw=False, strict_map_key=False),
                     wide_ints=True, text_keys=False, table_root=False),
    "toml": Codec("toml", toml_ext, ("dumps", "loads", "dump", "load"), lambda raw: tomllib.loads(raw.decode()),
                  wide_ints=False, text_keys=True, table_root=True),
}
