"""Python-level fuzzing of codec_tarn with atheris, against extension modules
built with AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's
coverage instrumentation (fuzz/atheris/run.sh builds them and runs this).

    python fuzz_codecs.py TARGET [libFuzzer options] [corpus directories]

Targets that take bytes or text:
  unpack       any bytes: a value that packs and unpacks to itself, or a documented error
  unpack_file  the same bytes through a file: exactly the outcome of unpack
  unpacker     the bytes fed to an Unpacker in pieces (the first byte sets their size): each
               value it yields is what unpack reads where the value starts, an error is
               the one unpack raises there, and a tail it keeps is one unpack cannot finish
  loads        any bytes as Nix text: a value that dumps and loads to itself, or a documented error
  load         the same through a file: exactly the outcome of loads
  toml_loads   any bytes as TOML text: exactly what tomli reads or refuses as TOML 1.1, and
               with toml_version="1.0" what tomllib reads or refuses (TOMLDecodeError
               with line and column), but for integers beyond 64 bits and a leading byte
               order mark; from a str the same as from bytes; dumps and loads give the value back
  typed        the first byte picks a type (nested dataclasses, unions, dict[int, Enum],
               list[tuple[int, str]], ...) and a rename, the rest is read as it: a value that
               packs under the same keys and reads back to itself, a ValidationError with its
               path, or a documented error
Targets that build a Python object from the input:
  toml_dumps   renders, or fails with a documented error; a real TOML parser (tomli) reads
               the text back as the same data whenever the object holds no None
  nix_dumps    renders, or fails with a documented error; loads gives the object back
  pack         packs, or fails with a documented error; unpack gives the object back
Where the build has codec_tarn._tree_paths (the value-tree roads), unpack, pack
and nix_dumps must also give exactly what the tree roads give: the same value,
bytes or text, or the same error.
Anything else that escapes (another exception, a wrong value, a sanitizer report)
is a finding: atheris prints it and keeps the input.
"""

from __future__ import annotations

import dataclasses
import enum
import math
import os
import re
import struct
import sys
import tempfile
from typing import NamedTuple, Optional, Union

import atheris

with atheris.instrument_imports():
    import tomli

try:
    import tomllib
except ImportError:  # Python 3.10
    tomllib = tomli

from codec_tarn import errors, msgpack_ext, nix_ext, toml_ext

try:
    from codec_tarn import _tree_paths
except ImportError:  # a build without the tree roads
    _tree_paths = None

NESTING = "nesting too deep"
AT = r" at line [1-9][0-9]*, column [1-9][0-9]*"

# Documented failures: (exception type, pattern its message must match in full).
MSGPACK_ERRORS = [
    (errors.DecodeRuntimeError, r"Buffer overflow reading (byte|uint16|uint32|uint64|string|bytes)"),
    (errors.DecodeRuntimeError, r"Cannot unpack empty input: it holds no MessagePack value"),
    (errors.DecodeRuntimeError, r"Unknown tag: 0xC1"),
    (errors.DecodeValueError, r"map key of unhashable type: (array|map)"),
    (errors.DecodeValueError, r"invalid timestamp: .*"),
    (errors.DecodeValueError, NESTING + r".*"),
    (errors.DecodeUnicodeError, r".*"),
]
# What the tree road refuses and msgpack_ext reads: float 32, extensions, keys other than str.
TREE_ONLY_REFUSALS = [
    (errors.DecodeRuntimeError, r"Unknown tag: 0x(C7|C8|C9|CA|D4|D5|D6|D7|D8)"),
    (errors.DecodeRuntimeError, r"std::get: wrong index for variant"),
]
NIX_READ_ERRORS = [
    (errors.DecodeRuntimeError, re.escape("nix reader: syntax error in input (unsupported construct or malformed source)")
     + AT + r"(; the input was abandoned: .*)?"),
    (errors.DecodeRuntimeError, r"nix reader: cannot merge scalar into attrset at key '.*'" + AT),
    (errors.DecodeOverflowError, r"nix reader: integer literal out of range: \S+" + AT),
    (errors.DecodeIndexError, r"nix reader: float literal out of range: \S+" + AT),
    (errors.DecodeValueError, NESTING + r".*"),
    (errors.DecodeUnicodeError, r".*"),
]
# From Python objects: the bridge's errors, then each writer's own.
BRIDGE_ERRORS = [
    (errors.EncodeTypeError, r"Unsupported type: .*"),
    (errors.EncodeRuntimeError, r"\w+ out of range for a 64-bit integer: (-?\d+|an int of 77 digits or more)"),
    (errors.EncodeRuntimeError, r"\w+ is not valid UTF-8 \(lone surrogate at index \d+\)"),
    (errors.EncodeRuntimeError, r"map key must be str, not \w+"),
    (errors.EncodeRuntimeError, r"map key '.*' is in one dict twice, as \w+ and as \w+"),
    (errors.EncodeValueError, NESTING + r".*"),
    (UnicodeDecodeError, r".*"),  # a bytes key that is not UTF-8, in a text format
]
NIX_WRITE_ERRORS = BRIDGE_ERRORS + [
    (errors.EncodeValueError, r"nix writer: cannot write the float (nan|-nan|inf|-inf): Nix has no infinity or NaN"),
    (errors.EncodeValueError, r"nix writer: a NUL byte cannot be written in a Nix string"),
]


def documented(exc: BaseException, table) -> bool:
    return any(type(exc) is kind and re.fullmatch(pattern, str(exc), re.DOTALL) for kind, pattern in table)


def outcome(call, table):
    """("ok", value) or ("error", type name, message); undocumented errors propagate."""
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - sorted out right here
        if not documented(exc, table):
            raise
        return ("error", type(exc).__name__, str(exc))


# The comparisons below recurse two frames per level of the values they
# compare, and the codecs return values nested up to 512 levels.
sys.setrecursionlimit(5_000)


def same(a, b) -> bool:
    """Equality with NaN equal to NaN, -0.0 apart from 0.0, bool apart from int."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, dict):  # keys pairwise: a NaN key equals no other NaN
        return len(a) == len(b) and all(same(ka, kb) and same(a[ka], b[kb]) for ka, kb in zip(a, b))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def check(condition: bool, what: str, *details) -> None:
    if not condition:
        raise AssertionError(what + "".join(f"\n  {d!r}"[:2000] for d in details))


SCRATCH = tempfile.mkdtemp(prefix="codec-tarn-atheris-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
SCRATCH_FILE = os.path.join(SCRATCH, "input")


def through_file(data: bytes) -> str:
    with open(SCRATCH_FILE, "wb") as f:
        f.write(data)
    return SCRATCH_FILE


# --- bytes and text ------------------------------------------------------------


def same_outcome(a: tuple, b: tuple) -> bool:
    return a[0] == b[0] and (same(a[1], b[1]) if a[0] == "ok" else a == b)


def fuzz_unpack(data: bytes) -> None:
    result = outcome(lambda: msgpack_ext.unpack(data), MSGPACK_ERRORS)
    if _tree_paths is not None:
        through_tree = outcome(lambda: _tree_paths.msgpack_unpack(data), MSGPACK_ERRORS + TREE_ONLY_REFUSALS)
        if through_tree[0] == "error" and any(re.fullmatch(p, through_tree[2]) for _, p in TREE_ONLY_REFUSALS):
            check(result != through_tree, "unpack still refuses what it reads", data, result)
        elif data == b"":
            check(result[0] == "error" and result[2].startswith("Cannot unpack empty input"),
                  "empty input is not named as such", data, result)
        elif result[0] == "error" and result[2].startswith("map key of unhashable type"):
            # refused at once, where the tree road first decodes the key
            check(through_tree[0] == "error", "the tree road took an unhashable key", data, through_tree)
        else:
            check(same_outcome(result, through_tree), "unpack differs from the tree road", data, result,
                  through_tree)
    if result[0] == "ok":
        again = msgpack_ext.unpack(msgpack_ext.pack(result[1]))
        check(same(again, result[1]), "unpack(pack(value)) differs", data, result[1], again)


def fuzz_unpack_file(data: bytes) -> None:
    in_memory = outcome(lambda: msgpack_ext.unpack(data), MSGPACK_ERRORS)
    from_file = outcome(lambda: msgpack_ext.unpack_file(through_file(data)), MSGPACK_ERRORS)
    check(in_memory[0] == from_file[0] and (same(in_memory[1], from_file[1]) if in_memory[0] == "ok"
                                            else in_memory == from_file),
          "unpack_file differs from unpack", data, in_memory, from_file)


# The tail an Unpacker waits on: unpack runs out of bytes in it, or stops at
# what the stream only sees once the value is whole (nesting, key types, a
# timestamp's length).
UNPACKER_ERRORS = [(ValueError, r"a MessagePack value of \d+ bytes or more passes max_buffer_size \(\d+ bytes\)")]
UNFINISHED = (r"Buffer overflow reading .*|Cannot unpack empty input.*|map key of unhashable type.*|"
              r"invalid timestamp: .*|" + NESTING + ".*")


def fuzz_unpacker(data: bytes) -> None:
    step, data = (1 + data[0] % 16, data[1:]) if data else (1, data)
    unpacker = msgpack_ext.Unpacker()
    values, ends, error, over_limit = [], [], None, False
    try:
        for i in range(0, len(data), step):
            unpacker.feed(data[i:i + step])
            for value in unpacker:
                values.append(value)
                ends.append(unpacker.tell())
    except Exception as exc:  # noqa: BLE001 - sorted out right here
        over_limit = documented(exc, UNPACKER_ERRORS)
        if not over_limit and not documented(exc, MSGPACK_ERRORS):
            raise
        error = ("error", type(exc).__name__, str(exc))
    start = 0
    for value, end in zip(values, ends):
        check(start < end, "a value of no bytes", data, start, end)
        alone = outcome(lambda: msgpack_ext.unpack(data[start:end]), MSGPACK_ERRORS)
        check(same_outcome(("ok", value), alone), "a yielded value differs from unpack's", data, start, value, alone)
        start = end
    rest = outcome(lambda: msgpack_ext.unpack(data[start:]), MSGPACK_ERRORS)
    if error is not None and not over_limit:
        check(rest == error, "the Unpacker's error differs from unpack's", data, start, error, rest)
    else:
        check(rest[0] == "error" and re.fullmatch(UNFINISHED, rest[2]), "the Unpacker keeps a value unpack reads",
              data, start, rest)


def fuzz_loads(data: bytes) -> None:
    result = outcome(lambda: nix_ext.loads(data), NIX_READ_ERRORS)
    if result[0] == "ok":
        text = nix_ext.dumps(result[1])
        again = nix_ext.loads(text)
        check(same(again, result[1]), "loads(dumps(value)) differs", data, text, again)


def fuzz_load(data: bytes) -> None:
    in_memory = outcome(lambda: nix_ext.loads(data), NIX_READ_ERRORS)
    from_file = outcome(lambda: nix_ext.load(through_file(data)), NIX_READ_ERRORS)
    check(in_memory[0] == from_file[0] and (same(in_memory[1], from_file[1]) if in_memory[0] == "ok"
                                            else in_memory == from_file),
          "load differs from loads", data, in_memory, from_file)


TOML_READ_ERRORS = [
    (toml_ext.TOMLDecodeError, r".+ \(at line [1-9][0-9]*, column [1-9][0-9]*\)"),
]


def depth(value) -> int:
    if isinstance(value, dict):
        return 1 + max(map(depth, value.values()), default=0)
    if isinstance(value, list):
        return 1 + max(map(depth, value), default=0)
    return 0


def holds_big_int(value) -> bool:
    if isinstance(value, dict):
        return any(holds_big_int(v) for v in value.values())
    if isinstance(value, list):
        return any(holds_big_int(v) for v in value)
    return type(value) is int and not -(2**63) <= value < 2**63


def fuzz_toml_loads(data: bytes) -> None:
    result = outcome(lambda: toml_ext.loads(data), TOML_READ_ERRORS)
    try:
        text = data.decode()
    except UnicodeDecodeError:
        check(result[0] == "error" and result[2].startswith("Invalid UTF-8"), "loads took bytes that are not UTF-8",
              data, result)
        return
    check(same_outcome(result, outcome(lambda: toml_ext.loads(text), TOML_READ_ERRORS)),
          "loads of the str differs from loads of the bytes", data)
    if text.startswith("\ufeff"):
        text = text[1:]  # a byte order mark, which tomllib does not take
    # TOML 1.1 against tomli; TOML 1.0 against the standard library's reader, where there is one.
    compare_toml_read(data, text, result, tomli, "1.1")
    if tomllib is not tomli:
        as_1_0 = outcome(lambda: toml_ext.loads(data, toml_version="1.0"), TOML_READ_ERRORS)
        compare_toml_read(data, text, as_1_0, tomllib, "1.0")


def compare_toml_read(data: bytes, text: str, result: tuple, reference, version: str) -> None:
    try:
        theirs = ("ok", reference.loads(text))
    except reference.TOMLDecodeError as exc:
        theirs = ("error", str(exc))
    except RecursionError:
        return  # too deep for the reference; the nesting bound is checked in the C++ harness
    if theirs[0] == "ok" and holds_big_int(theirs[1]):
        check(result[0] == "error" and result[2].startswith("Integer out of range"), "loads took a big integer",
              data, result)
        return
    if result[0] == "error" and result[2].startswith("nesting too deep"):
        check(theirs[0] == "error" or depth(theirs[1]) > 511, "loads refused a document within the bound", data)
        return
    check(result[0] == theirs[0], f"loads and {reference.__name__} disagree on TOML {version}", data, result, theirs)
    if result[0] == "ok":
        check(same(result[1], theirs[1]), f"loads reads other data than {reference.__name__}", data, result[1],
              theirs[1])
        written = outcome(lambda: toml_ext.dumps(result[1]), BRIDGE_ERRORS)
        if written[0] == "ok":
            again = toml_ext.loads(written[1], toml_version="1.0")  # dumps writes what 1.0 readers read
            check(same_unordered(again, result[1]), "loads(dumps(value)) differs", data, written[1], again)


# --- Python objects from the input ---------------------------------------------------

AWKWARD_KEYS = ["", " ", "a.b", "a b", '"', "'", "\\", "[x]", "=", "#", "\x00", "\x7f", "\n", "ключ", "if",
                "true", "inf", "1234", "bare-key_1", "$", "${x}"]


class ObjectBuilder:
    """A Python object from fuzz input: None, bools, ints (some beyond 64 bits),
    floats (any bits), str, bytes, lists, tuples and dicts with awkward keys."""

    def __init__(self, data: bytes, allow_bytes: bool) -> None:
        self.fdp = atheris.FuzzedDataProvider(data)
        self.allow_bytes = allow_bytes
        self.budget = 300
        self.has_none = False

    def value(self, depth: int = 0):
        self.budget -= 1
        if self.budget <= 0 or self.fdp.remaining_bytes() == 0:
            return 0
        kind = self.fdp.ConsumeIntInRange(0, 12 if depth < 24 else 8)
        if kind == 0:
            self.has_none = True
            return None
        if kind == 1:
            return self.fdp.ConsumeBool()
        if kind == 2:
            return self.fdp.ConsumeIntInRange(-(2**63), 2**63 - 1)
        if kind == 3:
            return self.fdp.ConsumeInt(9)  # sometimes beyond 64 bits
        if kind == 4:
            return struct.unpack("<d", self.fdp.ConsumeBytes(8).ljust(8, b"\0"))[0]
        if kind == 5:
            return self.fdp.PickValueInList([0.0, -0.0, 0.1, 1e16, 1e-7, 5e-324, 1.7976931348623157e308,
                                             math.inf, -math.inf, math.nan])
        if kind in (6, 7):
            return self.fdp.ConsumeUnicodeNoSurrogates(self.fdp.ConsumeIntInRange(0, 40))
        if kind == 8:
            if self.allow_bytes:
                return self.fdp.ConsumeBytes(self.fdp.ConsumeIntInRange(0, 40))
            return self.fdp.ConsumeUnicode(8)  # may hold lone surrogates
        n = self.fdp.ConsumeIntInRange(0, 6)
        if kind == 9:
            return [self.value(depth + 1) for _ in range(n)]
        if kind == 10:
            return tuple(self.value(depth + 1) for _ in range(n))
        return {self.key(): self.value(depth + 1) for _ in range(n)}

    def key(self):
        choice = self.fdp.ConsumeIntInRange(0, 9)
        if choice < 3:
            return self.fdp.PickValueInList(AWKWARD_KEYS)
        if choice == 3:
            return self.fdp.ConsumeBytes(self.fdp.ConsumeIntInRange(0, 6))  # bytes keys, valid UTF-8 or not
        return self.fdp.ConsumeUnicodeNoSurrogates(self.fdp.ConsumeIntInRange(0, 12))


def merged(obj):
    """The object as the bridge sees it: lists for tuples, and dict keys as bytes
    (a bytes key and a str key with the same UTF-8 form are refused before this)."""
    if isinstance(obj, dict):
        out = {}
        for k, v in obj.items():
            out[k if isinstance(k, bytes) else k.encode()] = merged(v)
        return out
    if isinstance(obj, (list, tuple)):
        return [merged(v) for v in obj]
    return obj


def decoded(obj):
    """A merged object with str keys; a key that is not UTF-8 raises UnicodeDecodeError."""
    if isinstance(obj, dict):
        return {k.decode(): decoded(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [decoded(v) for v in obj]
    return obj


def plain(obj):
    """What a round trip can give back."""
    return decoded(merged(obj))


def fuzz_toml_dumps(data: bytes) -> None:
    builder = ObjectBuilder(data, allow_bytes=False)
    obj = builder.value()
    result = outcome(lambda: toml_ext.dumps(obj), BRIDGE_ERRORS)
    if result[0] != "ok" or builder.has_none:
        return  # None is written as ::None::, which no TOML parser reads
    text = result[1]
    try:
        expected = plain(obj)
    except UnicodeDecodeError:
        check(False, "dumps accepted a key that is not UTF-8", obj, text)
    # Keys that would collide once bytes keys are decoded are refused: the text reads
    # back as the same object with str keys only.
    if isinstance(obj, dict):
        read = tomli.loads(text)
        check(same_unordered(read, expected), "tomli reads back different data", obj, text, read)
    else:
        read = tomli.loads("v = " + text)["v"]
        check(same_unordered(read, expected), "tomli reads back a different value", obj, text, read)


def same_unordered(a, b) -> bool:
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_unordered(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_unordered(x, y) for x, y in zip(a, b))
    return same(a, b)


def has_nan_inf_or_nul(obj) -> bool:
    if isinstance(obj, float):
        return not math.isfinite(obj)
    if isinstance(obj, str):
        return "\x00" in obj
    if isinstance(obj, bytes):
        return b"\x00" in obj
    if isinstance(obj, dict):
        return any(has_nan_inf_or_nul(k) or has_nan_inf_or_nul(v) for k, v in obj.items())
    if isinstance(obj, (list, tuple)):
        return any(has_nan_inf_or_nul(v) for v in obj)
    return False


def fuzz_nix_dumps(data: bytes) -> None:
    obj = ObjectBuilder(data, allow_bytes=False).value()
    result = outcome(lambda: nix_ext.dumps(obj), NIX_WRITE_ERRORS)
    if _tree_paths is not None:
        # Layouts that re-lay and sort sets: the writer moves finished text around for them.
        for layout in ({"sort_keys": True, "max_inline": 1}, {"inline_arrays": False, "max_inline": 0}):
            ours = outcome(lambda: nix_ext.dumps(obj, **layout), NIX_WRITE_ERRORS)
            through_tree = outcome(lambda: _tree_paths.nix_dumps(obj, **layout), NIX_WRITE_ERRORS)
            check(ours == through_tree, "dumps differs from the tree road", obj, layout, ours, through_tree)
    if result[0] != "ok":
        message = result[2]
        if message.startswith("nix writer:"):
            check(has_nan_inf_or_nul(merged(obj)), "the writer refused an object it can write", obj, message)
        return
    check(not has_nan_inf_or_nul(merged(obj)), "the writer rendered NaN, infinity or NUL", obj, result[1])
    again = nix_ext.loads(result[1])
    check(same(again, plain(obj)), "loads(dumps(obj)) differs", obj, result[1], again)


def has_bytes_key(obj) -> bool:
    if isinstance(obj, dict):
        return any(isinstance(k, bytes) or has_bytes_key(v) for k, v in obj.items())
    if isinstance(obj, (list, tuple)):
        return any(has_bytes_key(v) for v in obj)
    return False


def unpacked_form(obj):
    """What unpack gives back for a packed object: lists for tuples, bytes keys as bytes."""
    if isinstance(obj, dict):
        return {k if isinstance(k, bytes) else str(k): unpacked_form(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [unpacked_form(v) for v in obj]
    return obj


def fuzz_pack(data: bytes) -> None:
    obj = ObjectBuilder(data, allow_bytes=True).value()
    result = outcome(lambda: msgpack_ext.pack(obj), BRIDGE_ERRORS)
    if _tree_paths is not None and not has_bytes_key(obj):  # the tree road writes bytes keys as str
        through_tree = outcome(lambda: _tree_paths.msgpack_pack(obj), BRIDGE_ERRORS)
        check(result == through_tree, "pack differs from the tree road", obj, result, through_tree)
    if result[0] == "ok":
        again = msgpack_ext.unpack(result[1])
        check(same(again, unpacked_form(obj)), "unpack(pack(obj)) differs", obj, again)


# ---- typed reading ------------------------------------------------------------


class Color(enum.Enum):
    RED = 1
    GREEN = 2
    BLUE = "blue"


class Pair(NamedTuple):
    number: int
    text: str = ""


@dataclasses.dataclass
class Leaf:
    leaf_name: str
    weight: float = 0.0
    tags: list[str] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Branch:
    branch_id: int
    leaf: Optional[Leaf]
    children: list[Branch] = dataclasses.field(default_factory=list)
    colors: dict[int, Color] = dataclasses.field(default_factory=dict)
    pairs: list[tuple[int, str]] = dataclasses.field(default_factory=list)


TYPED = [
    Branch,
    Optional[Union[int, str, Leaf]],
    dict[int, Color],
    list[tuple[int, str]],
    Union[list[Pair], Leaf, None, bool],
    frozenset[Color],
]
RENAMES = [None, "kebab", "camel"]


def invalid(exc: BaseException) -> bool:
    """A ValidationError as documented: its message is its fault at its path."""
    return (type(exc) is errors.ValidationError and str(exc) == f"{exc.msg} at {exc.path}"
            and exc.path.startswith("$"))


def fuzz_typed(data: bytes) -> None:
    if not data:
        return
    tp = TYPED[data[0] % len(TYPED)]
    rename = RENAMES[(data[0] // len(TYPED)) % len(RENAMES)]
    body = data[1:]
    try:
        value = msgpack_ext.unpack(body, type=tp, rename=rename)
    except Exception as exc:  # noqa: BLE001 - sorted out right here
        if not (invalid(exc) or documented(exc, MSGPACK_ERRORS)):
            raise
        return
    # What was read is written under the same keys and reads back to itself (NaN included: compared as
    # bytes). The writers refuse sets, as msgpack does: `default` writes them as arrays.
    packed = msgpack_ext.pack(value, rename=rename, default=list)
    again = msgpack_ext.unpack(packed, type=tp, rename=rename)
    check(msgpack_ext.pack(again, rename=rename, default=list) == packed, "a typed value does not read back", tp,
          body, value, again)


TARGETS = {
    "typed": fuzz_typed,
    "unpack": fuzz_unpack,
    "unpack_file": fuzz_unpack_file,
    "unpacker": fuzz_unpacker,
    "loads": fuzz_loads,
    "load": fuzz_load,
    "toml_loads": fuzz_toml_loads,
    "toml_dumps": fuzz_toml_dumps,
    "nix_dumps": fuzz_nix_dumps,
    "pack": fuzz_pack,
}


def main() -> None:
    if len(sys.argv) < 2 or sys.argv[1] not in TARGETS:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(TARGETS)}}} [libFuzzer options] [corpus ...]")
    target = TARGETS[sys.argv[1]]
    atheris.Setup([sys.argv[0], *sys.argv[2:]], target)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
