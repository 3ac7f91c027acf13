"""Decoding plans for typed reading (the readers' ``type=``).

A plan is a graph of ``Node`` objects that the native typed builders walk
while they decode: each node says which wire kinds it accepts and what it
makes of them. Plans are compiled once per type and options and cached on the
first class the type names (so a class the program drops takes its plans with
it), or in a module dict for types made of builtins only.
"""

from __future__ import annotations

import collections.abc
import dataclasses
import datetime
import decimal
import enum
import re
import sys
import threading
import types
import typing
import uuid
from typing import Any

from codec_tarn.msgpack_ext import _plan_numbers

__all__ = ["Node", "field_keys", "plan"]

# The native builders number what plans hold; their numbers are read by name.
_WIRES = _plan_numbers["wires"]
_KINDS = _plan_numbers["kinds"]
_MODES = _plan_numbers["modes"]
_DEFAULTS = _plan_numbers["defaults"]

# Wire kinds, by the names messages show.
W_NIL = _WIRES["null"]
W_BOOL = _WIRES["bool"]
W_INT = _WIRES["int"]
W_FLOAT = _WIRES["float"]
W_STR = _WIRES["str"]
W_BIN = _WIRES["bytes"]
W_ARRAY = _WIRES["array"]
W_MAP = _WIRES["object"]
W_EXT = _WIRES["ext"]
WIRES = len(_WIRES)
WIRE_NAMES = tuple(sorted(_WIRES, key=_WIRES.__getitem__))
ALL_WIRES = (1 << WIRES) - 1

# Node kinds.
K_ANY = _KINDS["ANY"]
K_NONE = _KINDS["NONE"]
K_BOOL = _KINDS["BOOL"]
K_INT = _KINDS["INT"]
K_FLOAT = _KINDS["FLOAT"]
K_STR = _KINDS["STR"]
K_BYTES = _KINDS["BYTES"]
K_BYTEARRAY = _KINDS["BYTEARRAY"]
K_LIST = _KINDS["LIST"]
K_SET = _KINDS["SET"]
K_FROZENSET = _KINDS["FROZENSET"]
K_VARTUPLE = _KINDS["VARTUPLE"]
K_TUPLE = _KINDS["TUPLE"]
K_DICT = _KINDS["DICT"]
K_LOOKUP = _KINDS["LOOKUP"]
K_OBJECT = _KINDS["OBJECT"]
K_NAMEDTUPLE = _KINDS["NAMEDTUPLE"]
K_UNION = _KINDS["UNION"]
K_CONVERT = _KINDS["CONVERT"]

# How an object node makes its result.
M_FIELDS = _MODES["FIELDS"]
M_INIT = _MODES["INIT"]
M_DICT = _MODES["DICT"]

# What a missing field takes.
D_REQUIRED = _DEFAULTS["REQUIRED"]
D_VALUE = _DEFAULTS["VALUE"]
D_FACTORY = _DEFAULTS["FACTORY"]
D_UNSET = _DEFAULTS["UNSET"]


class Node:
    """One type in a plan. ``wires`` are the wire kinds taken as they are,
    ``weak`` those taken by conversion (an int for a float); a union lists in
    ``options`` the node each wire kind goes to."""

    __slots__ = (
        "kind",
        "expected",
        "wires",
        "weak",
        "options",
        "a",
        "b",
        "items",
        "cls",
        "lookup",
        "fields",
        "mode",
        "forbid",
        "post_init",
        "required",
        "native",
        "__weakref__",
    )

    def __init__(self, kind: int, expected: str, wires: int = 0, weak: int = 0) -> None:
        self.kind = kind
        self.expected = expected
        self.wires = wires
        self.weak = weak
        self.options: tuple[Node | None, ...] | None = None
        self.a: Node | None = None
        self.b: Node | None = None
        self.items: tuple[Node, ...] = ()
        self.cls: Any = None
        self.lookup: dict[Any, Any] | None = None
        # Object fields: (attribute name, key, node, default kind, default).
        self.fields: tuple[tuple[str, str, Node, int, Any], ...] = ()
        self.mode = M_FIELDS
        self.forbid = False
        self.post_init: Any = None
        self.required = 0
        self.native: Any = None

    def __repr__(self) -> str:
        return f"<plan {self.expected}>"


def _scalar(kind: int, expected: str, wire: int, weak: int = 0) -> Node:
    return Node(kind, expected, 1 << wire, weak)


_ANY = Node(K_ANY, "any", ALL_WIRES)


# ---- renaming fields to keys ---------------------------------------------------


def _words(name: str) -> list[str]:
    return [w for w in name.split("_") if w]


def _camel(name: str) -> str:
    words = _words(name)
    if not words:
        return name
    lead = len(name) - len(name.lstrip("_"))
    first, *rest = words
    return "_" * lead + first + "".join(w[:1].upper() + w[1:] for w in rest)


def _pascal(name: str) -> str:
    words = _words(name)
    if not words:
        return name
    lead = len(name) - len(name.lstrip("_"))
    return "_" * lead + "".join(w[:1].upper() + w[1:] for w in words)


_RENAMERS = {
    "lower": str.lower,
    "upper": str.upper,
    "camel": _camel,
    "pascal": _pascal,
    "kebab": lambda name: name.strip("_").replace("_", "-").lower() or name,
}


def _renamer(rename: Any) -> Any:
    """The field name to key function of a ``rename=`` argument."""
    if rename is None:
        return None
    if isinstance(rename, str):
        try:
            return _RENAMERS[rename]
        except KeyError:
            raise ValueError(f"rename must be one of {sorted(_RENAMERS)}, a mapping or a callable, not {rename!r}") from None
    if isinstance(rename, collections.abc.Mapping):
        return lambda name: rename.get(name, name)
    if callable(rename):
        return rename
    raise TypeError(f"rename must be None, a str, a mapping or a callable, not {type(rename).__name__}")


def _key(renamer: Any, name: str) -> str:
    """The key of field `name`: a callable's None leaves the name as it is, as msgspec has it."""
    if renamer is None:
        return name
    key = renamer(name)
    if key is None:
        return name
    if not isinstance(key, str):
        raise TypeError(f"rename gave {key!r} for field {name!r}: keys are str")
    return key


def _refuse_repeated_keys(owner: str, keys: list[str]) -> None:
    repeated = {k for k in keys if keys.count(k) > 1}
    if repeated:
        raise TypeError(f"{owner}: fields renamed to the same key {sorted(repeated)}")


def _rename_key(rename: Any) -> Any:
    """What stands for a ``rename=`` argument in a cache key."""
    if isinstance(rename, collections.abc.Mapping):
        return ("mapping", tuple(rename.items()))
    return rename


# ---- values made from text ------------------------------------------------------

_FRACTION_OFFSET = r"(?:\.(\d{1,9}))?([Zz]|[+-]\d{2}:\d{2})?"
_DATETIME = re.compile(r"(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})" + _FRACTION_OFFSET)
_DATE = re.compile(r"(\d{4})-(\d{2})-(\d{2})")
_TIME = re.compile(r"(\d{2}):(\d{2}):(\d{2})" + _FRACTION_OFFSET)
_UUID = re.compile(r"[0-9a-fA-F]{32}|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")


def _micros(digits: str | None) -> int:
    """Microseconds of a fraction of up to nine digits, rounded half up (1_000_000 carries)."""
    if not digits:
        return 0
    return (int(digits.ljust(9, "0")) + 500) // 1000


def _zone(text: str | None) -> datetime.tzinfo | None:
    if not text:
        return None
    if text in "Zz":
        return datetime.timezone.utc
    sign = -1 if text[0] == "-" else 1
    return datetime.timezone(sign * datetime.timedelta(hours=int(text[1:3]), minutes=int(text[4:6])))


def _to_datetime(value: Any) -> datetime.datetime:
    if isinstance(value, datetime.datetime):  # a MessagePack timestamp
        return value
    if not isinstance(value, str):
        raise ValueError("Timestamp out of range for datetime")
    m = _DATETIME.fullmatch(value)
    try:
        if m is None:
            raise ValueError
        y, mo, d, h, mi, sec, frac, zone = m.groups()
        micros = _micros(frac)
        made = datetime.datetime(int(y), int(mo), int(d), int(h), int(mi), int(sec), 0, _zone(zone))
        return made + datetime.timedelta(microseconds=micros)
    except (ValueError, OverflowError):
        raise ValueError("Invalid RFC3339 encoded datetime") from None


def _to_date(value: str) -> datetime.date:
    m = _DATE.fullmatch(value)
    try:
        if m is None:
            raise ValueError
        return datetime.date(*map(int, m.groups()))
    except ValueError:
        raise ValueError("Invalid RFC3339 encoded date") from None


def _to_time(value: str) -> datetime.time:
    m = _TIME.fullmatch(value)
    try:
        if m is None:
            raise ValueError
        h, mi, sec, frac, zone = m.groups()
        micros = _micros(frac)
        if micros == 1_000_000:
            raise ValueError  # rounds past the second: no time of day to carry into
        return datetime.time(int(h), int(mi), int(sec), micros, _zone(zone))
    except ValueError:
        raise ValueError("Invalid RFC3339 encoded time") from None


def _to_uuid(value: str | bytes) -> uuid.UUID:
    if isinstance(value, bytes):
        if len(value) != 16:
            raise ValueError("Invalid UUID bytes")
        return uuid.UUID(bytes=value)
    if _UUID.fullmatch(value) is None:
        raise ValueError("Invalid UUID")
    return uuid.UUID(value)


def _to_decimal(value: str | int | float) -> decimal.Decimal:
    if isinstance(value, float):
        return decimal.Decimal(repr(value))
    try:
        return decimal.Decimal(value)
    except decimal.InvalidOperation:
        raise ValueError("Invalid decimal string") from None


def _convert(expected: str, fn: Any, wires: tuple[int, ...], weak: tuple[int, ...] = ()) -> Node:
    node = Node(K_CONVERT, expected, sum(1 << w for w in wires), sum(1 << w for w in weak))
    node.cls = fn
    return node


# ---- compiling -----------------------------------------------------------------

_NONE_TYPES = (None, type(None))


def _is_typeddict(tp: Any) -> bool:
    return isinstance(tp, type) and issubclass(tp, dict) and hasattr(tp, "__total__") and hasattr(tp, "__required_keys__")


def _is_namedtuple(tp: Any) -> bool:
    return isinstance(tp, type) and issubclass(tp, tuple) and hasattr(tp, "_fields")


def _type_name(tp: Any) -> str:
    return getattr(tp, "__qualname__", None) or repr(tp)


def _unsupported(tp: Any) -> TypeError:
    return TypeError(f"Type {tp!r} is not supported for typed reading")


# Forms that only mark a type: the type inside is what is read. Some are newer
# than the oldest Python the package supports.
_WRAPPERS = tuple(
    getattr(typing, name) for name in ("Annotated", "Final", "Required", "NotRequired", "ReadOnly") if hasattr(typing, name)
)
_REQUIRED = getattr(typing, "Required", None)
_NOT_REQUIRED = getattr(typing, "NotRequired", None)
_ALIAS = getattr(typing, "TypeAliasType", None)  # the `type` statement's aliases


class _Compiler:
    def __init__(self, rename: Any, forbid: bool) -> None:
        self.rename = _renamer(rename)
        self.forbid = forbid
        # Nodes of classes and generic aliases already started, for recursive types.
        self.started: dict[Any, Node] = {}
        # The classes whose fields are being compiled, innermost last.
        self.classes: list[type] = []

    def node(self, tp: Any, typevars: dict[Any, Any] | None = None) -> Node:
        if typevars and isinstance(tp, typing.TypeVar):
            tp = typevars.get(tp, Any)
        if isinstance(tp, typing.TypeVar):
            tp = tp.__bound__ if tp.__bound__ is not None else Any
        if isinstance(tp, (str, typing.ForwardRef)):
            return self.node(self.resolve(tp), typevars)
        if tp is Any or tp is object:
            return _ANY
        if tp in _NONE_TYPES:
            return _scalar(K_NONE, "null", W_NIL)
        if tp is bool:
            return _scalar(K_BOOL, "bool", W_BOOL)
        if tp is int:
            return _scalar(K_INT, "int", W_INT)
        if tp is float:
            return Node(K_FLOAT, "float", 1 << W_FLOAT, 1 << W_INT)
        if tp is str:
            return _scalar(K_STR, "str", W_STR)
        if tp is bytes:
            return _scalar(K_BYTES, "bytes", W_BIN)
        if tp is bytearray:
            return _scalar(K_BYTEARRAY, "bytes", W_BIN)
        if tp is datetime.datetime:
            return _convert("datetime", _to_datetime, (W_STR, W_EXT))
        if tp is datetime.date:
            return _convert("date", _to_date, (W_STR,))
        if tp is datetime.time:
            return _convert("time", _to_time, (W_STR,))
        if tp is uuid.UUID:
            return _convert("uuid", _to_uuid, (W_STR, W_BIN))
        if tp is decimal.Decimal:
            return _convert("decimal", _to_decimal, (W_STR,), (W_INT, W_FLOAT))
        origin = typing.get_origin(tp)
        args = typing.get_args(tp)
        if origin in _WRAPPERS:
            return self.node(args[0], typevars)
        parameters: tuple[Any, ...] = getattr(tp, "__parameters__", None) or ()
        if typevars and origin is not None and parameters:
            tp = tp[tuple(typevars.get(p, Any) for p in parameters)]
            origin = typing.get_origin(tp)
            args = typing.get_args(tp)
        if origin is typing.Union or origin is types.UnionType:
            return self.union(tp, args, typevars)
        if origin is typing.Literal:
            return self.literal(tp, args)
        if isinstance(tp, typing.NewType):
            return self.node(tp.__supertype__, typevars)
        if _ALIAS is not None and isinstance(tp, _ALIAS):
            return self.alias(tp, tp, typevars)
        if _ALIAS is not None and isinstance(origin, _ALIAS):
            return self.alias(tp, origin, dict(zip(origin.__type_params__, args)))
        if origin in (list, collections.abc.Sequence, collections.abc.MutableSequence, collections.abc.Collection, collections.abc.Iterable) or tp in (list,):
            return self.sequence(K_LIST, "array", args)
        if origin in (set, collections.abc.Set, collections.abc.MutableSet) or tp is set:
            return self.sequence(K_SET, "array", args)
        if origin is frozenset or tp is frozenset:
            return self.sequence(K_FROZENSET, "array", args)
        if origin is tuple or tp is tuple:
            return self.tuple_node(args)
        if origin in (dict, collections.abc.Mapping, collections.abc.MutableMapping) or tp is dict:
            return self.mapping(args)
        if isinstance(origin, type) and dataclasses.is_dataclass(origin):
            return self.started.get(tp) or self.dataclass(origin, tp, dict(zip(getattr(origin, "__parameters__", ()), args)))
        if isinstance(tp, type):
            if tp in self.started:
                return self.started[tp]
            if issubclass(tp, enum.Enum):
                return self.enum(tp)
            if dataclasses.is_dataclass(tp):
                params = getattr(tp, "__parameters__", ())
                return self.dataclass(tp, tp, {p: Any for p in params})
            if _is_typeddict(tp):
                return self.typeddict(tp)
            if _is_namedtuple(tp):
                return self.namedtuple(tp)
        if origin is not None and _is_typeddict(origin):
            return self.started.get(tp) or self.typeddict(origin, tp, dict(zip(origin.__parameters__, args)))
        raise _unsupported(tp)

    def resolve(self, ref: str | typing.ForwardRef) -> Any:
        """A forward reference left as text inside an annotation (list["Node"] before 3.11),
        in the namespace of the class whose fields are being compiled."""
        text = ref.__forward_arg__ if isinstance(ref, typing.ForwardRef) else ref
        if not self.classes:
            raise TypeError(f"Forward reference {text!r} cannot be resolved here: name the class itself")
        cls = self.classes[-1]
        module = sys.modules.get(cls.__module__)
        try:
            return eval(text, dict(vars(module)) if module else {}, {cls.__name__: cls, **vars(cls)})  # noqa: S307
        except Exception as e:
            raise TypeError(f"Cannot resolve {text!r} in the annotations of {cls.__qualname__}: {e}") from e

    def alias(self, tp: Any, alias: Any, typevars: dict[Any, Any] | None) -> Node:
        key = ("alias", tp)
        if key in self.started:
            raise TypeError(f"Type alias {alias.__name__} refers to itself: name a class in the cycle instead")
        self.started[key] = _ANY
        try:
            return self.node(alias.__value__, typevars)
        finally:
            del self.started[key]

    def field(self, cls: type, hint: Any, typevars: dict[Any, Any] | None) -> Node:
        self.classes.append(cls)
        try:
            return self.node(hint, typevars)
        finally:
            self.classes.pop()

    def sequence(self, kind: int, expected: str, args: tuple[Any, ...]) -> Node:
        node = _scalar(kind, expected, W_ARRAY)
        node.a = self.node(args[0]) if args else _ANY
        return node

    def tuple_node(self, args: tuple[Any, ...]) -> Node:
        if not args or (len(args) == 2 and args[1] is Ellipsis):
            return self.sequence(K_VARTUPLE, "array", args[:1])
        if args == ((),):  # tuple[()]
            args = ()
        node = _scalar(K_TUPLE, "array", W_ARRAY)
        node.items = tuple(self.node(a) for a in args)
        node.required = len(node.items)
        return node

    def mapping(self, args: tuple[Any, ...]) -> Node:
        node = _scalar(K_DICT, "object", W_MAP)
        node.a = self.node(args[0]) if args else _ANY
        node.b = self.node(args[1]) if args else _ANY
        return node

    def lookup(self, values: dict[Any, Any], expected: str, fallback: Any = None) -> Node:
        """A node that maps the values of the input to results: one per wire kind, joined in a union."""
        by_wire: dict[int, dict[Any, Any]] = {}
        for value, result in values.items():
            if value is None:
                wire = W_NIL
            elif isinstance(value, bool):
                wire = W_BOOL
            elif isinstance(value, int):
                wire = W_INT
            elif isinstance(value, str):
                wire = W_STR
            elif isinstance(value, bytes):
                wire = W_BIN
            else:
                raise TypeError(f"{expected}: value {value!r} of type {type(value).__name__} cannot be read")
            by_wire.setdefault(wire, {})[value] = result
        nodes = []
        for wire, table in by_wire.items():
            if wire == W_NIL:
                nodes.append(_scalar(K_NONE, "null", W_NIL))
                continue
            node = _scalar(K_LOOKUP, expected, wire)
            node.lookup = table
            node.cls = fallback
            nodes.append(node)
        if len(nodes) == 1:
            return nodes[0]
        return self.join(nodes, expected)

    def literal(self, tp: Any, args: tuple[Any, ...]) -> Node:
        values: dict[Any, Any] = {}
        members: list[Node] = []
        for a in args:
            if isinstance(a, enum.Enum):
                members.append(self.lookup({a.value: a}, _type_name(type(a))))
            else:
                values[a] = a
        nodes = ([self.lookup(values, "literal")] if values else []) + members
        if not nodes:
            raise _unsupported(tp)
        return nodes[0] if len(nodes) == 1 else self.join(nodes, repr(tp))

    def enum(self, cls: type[enum.Enum]) -> Node:
        values = {m.value: m for m in cls.__members__.values()}
        if not values:
            raise TypeError(f"Enum {cls.__qualname__} has no members to read")
        # The class itself finds values the table lacks (combined flags, _missing_).
        node = self.lookup(values, cls.__qualname__, cls)
        self.started[cls] = node
        return node

    def union(self, tp: Any, args: tuple[Any, ...], typevars: dict[Any, Any] | None) -> Node:
        nodes = [self.node(a, typevars) for a in args]
        if any(n.kind == K_ANY for n in nodes):
            return _ANY
        return self.join(nodes, " | ".join(n.expected for n in nodes), tp)

    def join(self, nodes: list[Node], expected: str, tp: Any = None) -> Node:
        """A union of nodes: each wire kind goes to the one member that takes it as it is,
        else to the one that takes it by conversion; two members alike make it ambiguous."""
        strong: list[Node | None] = [None] * WIRES
        weak: list[Node | None] = [None] * WIRES
        for node in nodes:
            members = [o for o in node.options or () if o is not None] if node.kind == K_UNION else [node]
            for member in members:
                for wire in range(WIRES):
                    for mask, table in ((member.wires, strong), (member.weak, weak)):
                        if mask & (1 << wire):
                            other = table[wire]
                            if other is not None and _subsumes(other, member):
                                continue
                            if other is not None and _subsumes(member, other):
                                table[wire] = member
                                continue
                            if other is not None and other is not member:
                                what = repr(tp) if tp is not None else expected
                                raise TypeError(
                                    f"Ambiguous union {what}: {other.expected} and {member.expected} "
                                    f"both read a {WIRE_NAMES[wire]}; use types the input tells apart"
                                )
                            table[wire] = member
        node = Node(K_UNION, expected)
        node.options = tuple(s if s is not None else w for s, w in zip(strong, weak))
        node.wires = sum(1 << i for i, o in enumerate(node.options) if o is not None)
        return node

    def object_node(self, key: Any, expected: str) -> Node:
        node = _scalar(K_OBJECT, expected, W_MAP)
        node.forbid = self.forbid
        self.started[key] = node
        return node

    def key(self, name: str) -> str:
        return _key(self.rename, name)

    def fill_fields(self, node: Node, fields: list[tuple[str, str, Node, int, Any]]) -> None:
        _refuse_repeated_keys(node.expected, [f[1] for f in fields if f[1]])
        node.fields = tuple(fields)

    def dataclass(self, cls: type, key: Any, typevars: dict[Any, Any]) -> Node:
        node = self.object_node(key, cls.__qualname__)
        hints = _hints(cls)
        typevars = _inherited_typevars(cls, typevars)
        fields = []
        has_initvar = any(isinstance(h, dataclasses.InitVar) for h in hints.values())
        for f in dataclasses.fields(cls):
            if not f.init:
                if f.default is not dataclasses.MISSING:
                    fields.append((f.name, "", _ANY, D_VALUE, f.default))
                elif f.default_factory is not dataclasses.MISSING:
                    fields.append((f.name, "", _ANY, D_FACTORY, f.default_factory))
                continue
            if f.default is not dataclasses.MISSING:
                default_kind, default = D_VALUE, f.default
            elif f.default_factory is not dataclasses.MISSING:
                default_kind, default = D_FACTORY, f.default_factory
            else:
                default_kind, default = D_REQUIRED, None
            fields.append((f.name, self.key(f.name), self.field(cls, hints.get(f.name, Any), typevars), default_kind, default))
        self.fill_fields(node, fields)
        node.cls = cls
        params = getattr(cls, "__dataclass_params__", None)
        if has_initvar or (params is not None and not params.init) or not _generated_init(cls):
            # Its own __init__ decides what the fields become.
            node.mode = M_INIT
            node.fields = tuple(f for f in node.fields if f[1])
        else:
            node.post_init = getattr(cls, "__post_init__", None)
        return node

    def typeddict(self, cls: type, key: Any = None, typevars: dict[Any, Any] | None = None) -> Node:
        node = self.object_node(key if key is not None else cls, cls.__qualname__)
        hints = _hints(cls)
        required = set(cls.__required_keys__)  # type: ignore[attr-defined]
        fields = []
        for name, hint in hints.items():
            # Annotations written as text hide Required and NotRequired from the class itself.
            marker = typing.get_origin(hint)
            if marker is not None and marker is _NOT_REQUIRED:
                required.discard(name)
            elif marker is not None and marker is _REQUIRED:
                required.add(name)
            # Its keys are the dict's own, as a writer writes them: rename leaves them as they are.
            fields.append((name, name, self.field(cls, hint, typevars), D_REQUIRED if name in required else D_UNSET, None))
        self.fill_fields(node, fields)
        node.cls = cls
        node.mode = M_DICT
        return node

    def namedtuple(self, cls: type) -> Node:
        node = _scalar(K_NAMEDTUPLE, "array", W_ARRAY)
        self.started[cls] = node
        hints = _hints(cls)
        names = cls._fields  # type: ignore[attr-defined]
        node.items = tuple(self.field(cls, hints.get(n, Any), None) for n in names)
        defaults = cls._field_defaults  # type: ignore[attr-defined]
        node.required = len(names) - len(defaults)
        node.cls = cls
        return node


def _inherited_typevars(cls: type, typevars: dict[Any, Any]) -> dict[Any, Any]:
    """`typevars` with the parameters its generic bases were given (class B(Page[int]) binds Page's T)."""
    found = dict(typevars)

    def visit(c: type, mapping: dict[Any, Any]) -> None:
        for base in getattr(c, "__orig_bases__", ()):
            origin = typing.get_origin(base)
            if origin is None or origin is typing.Generic or not isinstance(origin, type):
                continue
            args = tuple(mapping.get(a, a) if isinstance(a, typing.TypeVar) else a for a in typing.get_args(base))
            bound = dict(zip(getattr(origin, "__parameters__", ()), args))
            for var, value in bound.items():
                found.setdefault(var, value)
            visit(origin, bound)

    visit(cls, found)
    return found


_PLAIN = (K_BOOL, K_INT, K_STR, K_BYTES)


def _subsumes(wide: Node, narrow: Node) -> bool:
    """Whether `wide` gives every value `narrow` takes as `narrow` gives it (str and a Literal of strs)."""
    return wide.kind in _PLAIN and narrow.kind == K_LOOKUP and narrow.cls is None and wide.wires == narrow.wires


def _evaluated_hints(cls: type, localns: dict[str, Any] | None) -> dict[str, Any]:
    """The annotations of `cls` and its bases, text evaluated where its class was defined.

    3.10's get_type_hints refuses an InitVar written as text (postponed annotations), which
    later versions take; this reads such a class as they do."""
    hints: dict[str, Any] = {}
    for base in reversed(cls.__mro__):
        annotations = base.__dict__.get("__annotations__", {})
        if not annotations:
            continue
        globalns = getattr(sys.modules.get(base.__module__), "__dict__", {})
        local = dict(vars(base))
        local.update(localns or {})
        for name, ann in annotations.items():
            hints[name] = eval(ann, globalns, local) if isinstance(ann, str) else ann  # noqa: S307
    return hints


def _type_hints(cls: type, localns: dict[str, Any] | None) -> dict[str, Any]:
    try:
        return typing.get_type_hints(cls, localns=localns, include_extras=True)
    except TypeError:
        if sys.version_info >= (3, 11):
            raise
        return _evaluated_hints(cls, localns)


def _hints(cls: type) -> dict[str, Any]:
    try:
        hints = _type_hints(cls, None)
    except NameError:
        # A class defined in a function names itself in its annotations.
        try:
            hints = _type_hints(cls, {cls.__name__: cls})
        except NameError as e:
            raise TypeError(f"Cannot resolve the annotations of {cls.__qualname__}: {e}") from e
    return {k: v for k, v in hints.items() if typing.get_origin(v) is not typing.ClassVar and v is not typing.ClassVar}


def _generated_init(cls: type) -> bool:
    """Whether the class's __init__ is the one dataclasses wrote, which only stores the fields."""
    init = cls.__dict__.get("__init__")
    code = getattr(init, "__code__", None)
    if code is None:
        return False
    return bool(code.co_filename == "<string>" and getattr(init, "__qualname__", None) == f"{cls.__qualname__}.__init__")


# ---- the cache -----------------------------------------------------------------

_LOCK = threading.RLock()
_BUILTIN_PLANS: dict[Any, Node] = {}
_ATTR = "__codec_tarn_plans__"
_MAX_PLANS = 256  # per store


def _holder(tp: Any) -> type | None:
    """The first class of the program's own that `tp` names: its plans live there."""
    if isinstance(tp, type):
        return None if tp.__module__ == "builtins" else tp
    for a in typing.get_args(tp):
        h = _holder(a)
        if h is not None:
            return h
    origin = typing.get_origin(tp)
    if isinstance(origin, type) and origin.__module__ != "builtins":
        return origin
    return None


def _store(tp: Any) -> dict[Any, Node] | None:
    holder = _holder(tp)
    if holder is None:
        return _BUILTIN_PLANS
    plans = holder.__dict__.get(_ATTR)
    if plans is None:
        plans = {}
        try:
            type.__setattr__(holder, _ATTR, plans)
        except (TypeError, AttributeError):
            return None  # a class that takes no attributes: compiled each time
    return plans


def _cached(tp: Any, options: Any, make: Any) -> Any:
    """What `make()` gives for `tp` with these options, made at its first use and kept in `tp`'s store."""
    try:
        key = (tp, options)
        hash(key)
    except TypeError:
        key = None
    store = _store(tp) if key is not None else None
    if store is not None:
        found = store.get(key)
        if found is not None:
            return found
    with _LOCK:
        if store is not None:
            found = store.get(key)
            if found is not None:
                return found
        made = make()
        if store is not None:
            if len(store) >= _MAX_PLANS:
                store.clear()  # options made afresh for each call (a new lambda as rename) would pile up
            store[key] = made
        return made


def plan(tp: Any, rename: Any = None, forbid_unknown_fields: bool = False) -> Node:
    """The plan of `tp` with these options, compiled at its first use."""
    forbid = bool(forbid_unknown_fields)
    node: Node = _cached(tp, (_rename_key(rename), forbid), lambda: _Compiler(rename, forbid).node(tp))
    return node


def field_keys(cls: type | None, rename: Any = None) -> tuple[tuple[str, str], ...]:
    """The fields a writer writes of a dataclass, each as its attribute and the key `rename`
    makes of it. Fields whose name starts with an underscore are not written (msgspec leaves
    them out too). With `cls` None only checks `rename`."""
    renamer = _renamer(rename)
    if cls is None:
        return ()

    def make() -> tuple[tuple[str, str], ...]:
        names = [f.name for f in dataclasses.fields(cls) if not f.name.startswith("_")]
        pairs = tuple((name, _key(renamer, name)) for name in names)
        _refuse_repeated_keys(cls.__qualname__, [k for _, k in pairs])
        return pairs

    pairs: tuple[tuple[str, str], ...] = _cached(cls, ("write", _rename_key(rename)), make)
    return pairs
