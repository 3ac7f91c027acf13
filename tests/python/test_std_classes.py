"""Dataclass instances, enum members and UUIDs, written as the plain values they
stand for by every writer; ormsgpack's bytes are the reference for MessagePack."""

from __future__ import annotations

import dataclasses
import enum
import sys
import uuid
from typing import Any, ClassVar

import ormsgpack
import pytest

try:
    import tomllib
except ImportError:  # Python 3.10
    import tomli as tomllib

from codec_tarn import msgpack_ext, nix_ext, toml_ext


@dataclasses.dataclass
class Point:
    x: float
    y: float


@dataclasses.dataclass
class Record:
    name: str
    tags: list
    where: Point
    scale: ClassVar[int] = 10  # not a field
    _private: int = 7  # left out, as the peers leave it out
    later: int = dataclasses.field(default=3, init=False)
    init_only: dataclasses.InitVar[int] = 0

    def __post_init__(self, init_only):
        self.extra = init_only  # an attribute that is no field


@dataclasses.dataclass(slots=True, frozen=True)
class Frozen:
    b: int
    a: tuple


@dataclasses.dataclass
class Base:
    first: int


@dataclasses.dataclass
class Derived(Base):
    second: str


class NotDecorated(Derived):
    pass


class Color(enum.Enum):
    RED = 1
    GREEN = "green"
    PAIR = (1, 2)
    NESTED = Point(1.0, 2.0)


class Level(enum.IntEnum):
    LOW = 1


class Perm(enum.Flag):
    R = 4
    W = 2


class Tagged(uuid.UUID):
    pass


SAMPLES = [
    pytest.param(Point(1.5, -2.0), id="dataclass"),
    pytest.param(Record("r", [1, "a"], Point(0.0, 0.5), init_only=9), id="dataclass-with-odd-fields"),
    pytest.param(Frozen(1, (2, 3)), id="slots-frozen"),
    pytest.param(Derived(1, "two"), id="derived"),
    pytest.param([Color.RED, Color.GREEN, Color.PAIR, Color.NESTED], id="enum"),
    pytest.param([Level.LOW, Perm.R, Perm.R | Perm.W], id="int-enum-and-flag"),
    pytest.param(uuid.UUID("12345678-1234-5678-1234-567812345678"), id="uuid"),
    pytest.param([uuid.UUID(int=0), uuid.UUID(int=2**128 - 1)], id="uuid-edges"),
    pytest.param({"points": [Point(i, -i) for i in range(50)], "id": uuid.UUID(int=77), "c": Color.RED},
                 id="mixed"),
]


# Subclasses the peer refuses, written as instances of their class.
BEYOND_THE_PEER = [
    pytest.param(NotDecorated(1, "two"), id="subclass-not-decorated"),
    pytest.param(Tagged(int=5), id="uuid-subclass"),
]


@pytest.mark.parametrize("obj", SAMPLES)
def test_msgpack_bytes_equal_ormsgpack(obj):
    assert msgpack_ext.pack(obj) == ormsgpack.packb(obj)


@pytest.mark.parametrize("obj", BEYOND_THE_PEER)
def test_subclasses_the_peer_refuses_are_their_plain_values(obj):
    with pytest.raises(TypeError):
        ormsgpack.packb(obj)
    assert msgpack_ext.pack(obj) == ormsgpack.packb(plain(obj))


def plain(obj: Any) -> Any:
    """The object as the plain values the peers write it as."""
    if isinstance(obj, enum.Enum) and not isinstance(obj, int):
        return plain(obj.value)
    if isinstance(obj, uuid.UUID):
        return str(obj)
    if dataclasses.is_dataclass(obj):
        return {f.name: plain(getattr(obj, f.name)) for f in dataclasses.fields(obj) if not f.name.startswith("_")}
    if isinstance(obj, (list, tuple)):
        return [plain(v) for v in obj]
    if isinstance(obj, dict):
        return {k: plain(v) for k, v in obj.items()}
    return obj


@pytest.mark.parametrize("obj", SAMPLES + BEYOND_THE_PEER)
def test_every_writer_writes_the_plain_value(obj):
    doc = {"v": obj}
    assert msgpack_ext.unpack(msgpack_ext.pack(doc)) == plain(doc)
    assert nix_ext.dumps(doc) == nix_ext.dumps(plain(doc))
    text = toml_ext.dumps(doc)
    assert text == toml_ext.dumps(plain(doc))
    assert tomllib.loads(text) == plain(doc)


def test_default_is_not_asked_about_them():
    seen = []
    doc = [Point(1, 2), Color.GREEN, uuid.UUID(int=1), object()]
    out = msgpack_ext.pack(doc, default=lambda o: seen.append(o) or "d")
    assert seen == [doc[3]]
    assert msgpack_ext.unpack(out) == [{"x": 1, "y": 2}, "green", str(uuid.UUID(int=1)), "d"]


def test_unsupported_field_values_are_named():
    with pytest.raises(TypeError, match="^Unsupported type: <class 'object'>$"):
        msgpack_ext.pack(Point(object(), 1))


def test_a_property_that_changes_the_list_being_walked_is_safe():
    items: list = []

    @dataclasses.dataclass
    class Sneaky:
        a: int

        def __getattribute__(self, name):
            if name == "a":
                items.clear()
                items.extend(range(100))
            return object.__getattribute__(self, name)

    items.extend([Sneaky(1), "after"])
    data = msgpack_ext.pack(items)
    # What the list held when each item was reached: the first, then the list as it had become.
    assert msgpack_ext.unpack(data)[0] == {"a": 1}


def test_a_dataclass_class_cache_follows_the_class():
    # Two classes in turn, and a class redefined under the same name.
    out = [msgpack_ext.pack(v) for v in (Point(1, 2), Derived(1, "x"), Point(3, 4))]
    assert [msgpack_ext.unpack(b) for b in out] == [{"x": 1, "y": 2}, {"first": 1, "second": "x"}, {"x": 3, "y": 4}]

    @dataclasses.dataclass
    class Point2:  # noqa: F811
        z: int

    assert msgpack_ext.unpack(msgpack_ext.pack(Point2(5))) == {"z": 5}


def test_an_enum_of_enums_ends():
    class Inner(enum.Enum):
        A = "a"

    class Outer(enum.Enum):
        B = Inner.A

    assert msgpack_ext.pack(Outer.B) == ormsgpack.packb("a")


@pytest.mark.skipif(sys.version_info < (3, 11), reason="StrEnum is new in 3.11")
def test_str_enum_is_its_text():
    class Name(enum.StrEnum):
        A = "alpha"

    assert msgpack_ext.pack({"n": Name.A}) == ormsgpack.packb({"n": "alpha"})


@pytest.mark.parametrize("obj", SAMPLES + BEYOND_THE_PEER)
def test_instances_after_the_first_are_written_alike(obj):
    # The first instance of a class teaches the writers its fields; the rest
    # are written from what they learnt, nested containers included.
    doc = [obj, {"k": [obj, obj]}, obj]
    assert msgpack_ext.unpack(msgpack_ext.pack(doc)) == plain(doc)
    assert nix_ext.dumps(doc) == nix_ext.dumps(plain(doc))
    assert toml_ext.dumps({"v": doc}) == toml_ext.dumps({"v": plain(doc)})


def test_a_class_changed_between_writes_is_read_as_it_is_now():
    @dataclasses.dataclass
    class Item:
        a: int
        b: list

    items = [Item(1, [1]), Item(2, [2])]
    assert msgpack_ext.unpack(msgpack_ext.pack(items)) == [{"a": 1, "b": [1]}, {"a": 2, "b": [2]}]
    Item.a = property(lambda self: 99)  # a data descriptor now shadows the instances' own values
    assert msgpack_ext.unpack(msgpack_ext.pack(items)) == [{"a": 99, "b": [1]}, {"a": 99, "b": [2]}]
    del Item.a
    Item.__getattr__ = lambda self, name: "looked up"
    del items[0].b
    assert msgpack_ext.unpack(msgpack_ext.pack(items)) == [{"a": 1, "b": "looked up"}, {"a": 2, "b": [2]}]


def test_a_missing_field_is_the_attribute_error_of_every_instance():
    for position in (0, 1, 2):
        items = [Point(1, 2), Point(3, 4), Point(5, 6)]
        del items[position].y
        with pytest.raises(AttributeError, match="'y'"):
            msgpack_ext.pack(items)
        with pytest.raises(AttributeError, match="'y'"):
            nix_ext.dumps(items)


def test_nested_instances_keep_the_nesting_bound():
    @dataclasses.dataclass
    class Node:
        child: Any

    def chain(depth: int, leaf: Any) -> Any:
        for _ in range(depth):
            leaf = Node(leaf)
        return leaf

    shallow = chain(200, [1])
    assert msgpack_ext.unpack(msgpack_ext.pack(shallow)) == plain(shallow)
    with pytest.raises(ValueError, match="nest"):
        msgpack_ext.pack(chain(5000, 1))
    with pytest.raises(ValueError, match="nest"):
        msgpack_ext.pack({"x": [chain(5000, None)]})
