"""Fast MessagePack packer and unpacker implemented in C++"""

import os
import sys
from collections.abc import Callable, Iterator, Mapping
from typing import Any, Literal, SupportsIndex, TypeAlias, final

from _typeshed import SupportsRead, SupportsWrite

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_ExtHook: TypeAlias = Callable[[int, bytes], Any]
_ObjectHook: TypeAlias = Callable[[dict[Any, Any]], Any]
_Reader: TypeAlias = SupportsRead[bytes]
_Rename: TypeAlias = Literal["kebab", "camel", "pascal", "lower", "upper"] | Mapping[str, str] | Callable[[str], str | None] | None

# The numbers typed reading's plans are written in, by part and name (codec_tarn._typed's).
_plan_numbers: dict[str, dict[str, int]]

def pack(
    obj: Any, /, *, default: Callable[[Any], Any] | None = None, naive_utc: bool = False, rename: _Rename = None
) -> bytes:
    """Pack a Python object into MessagePack bytes.

    An ExtType is written as its extension, an aware datetime as a timestamp
    (extension type -1). A naive datetime raises ValueError unless
    `naive_utc` is true (it is then taken as UTC) or `default` is given.
    bytes, bytearray and memoryview are written as bin. `default` is called
    with any object of another type and returns one to write in its place.
    Dict keys may be str, int, float, bool, None, bytes, ExtType or an aware
    datetime (the keys unpack gives); a bytes key is written as bin.
    A dataclass instance is written as a map of its fields (those whose name
    starts with an underscore left out), under the keys `rename` makes of
    their names as unpack's `rename` reads them; a NamedTuple as an array; a
    Decimal as its str(); an Enum member as its value; a UUID as its text.
    """

def unpack(
    data: Buffer,
    /,
    *,
    ext_hook: _ExtHook | None = None,
    object_hook: _ObjectHook | None = None,
    use_list: bool = True,
    type: Any = None,
    rename: _Rename = None,
    forbid_unknown_fields: bool = False,
) -> Any:
    """Unpack MessagePack data from bytes.

    `data` is any bytes-like object, read in place. `ext_hook(code, data)`
    makes the value of each extension but the timestamp (type -1), which stays
    a datetime; `object_hook(dict)` replaces each map once it is complete;
    with `use_list=False` arrays are tuples and may be map keys. A hook's
    exception passes through unchanged.

    With `type` the value is built as that type asks (dataclasses, TypedDict,
    NamedTuple, enums, Literal, unions the input tells apart, typed lists,
    tuples, sets and dicts) and checked on the way: a value that does not fit
    raises codec_tarn.ValidationError with its path. `rename` ("kebab",
    "camel", "pascal", "lower", "upper", a mapping or a callable) maps field
    names to keys; `forbid_unknown_fields` refuses keys no field has. Where
    the type is Any the hooks apply as they do without a type. A type that
    cannot be read raises TypeError at its first use. `type(None)` asks for None.
    """

def unpack_file(
    filepath: _Path | SupportsRead[bytes],
    /,
    *,
    ext_hook: _ExtHook | None = None,
    object_hook: _ObjectHook | None = None,
    use_list: bool = True,
    type: Any = None,
    rename: _Rename = None,
    forbid_unknown_fields: bool = False,
) -> Any:
    """Unpack MessagePack data from a file.

    `filepath` is a path, or a binary file object (anything whose read()
    returns bytes) read once to its end; a text-mode file raises TypeError
    "File must be opened in binary mode ('rb'), not text mode".

    The options are unpack's, `type` with them.
    """

def pack_file(
    obj: Any,
    filepath: _Path | SupportsWrite[bytes],
    touch: bool = False,
    *,
    append: bool = False,
    default: Callable[[Any], Any] | None = None,
    naive_utc: bool = False,
    rename: _Rename = None,
) -> None:
    """Pack a Python object and write to a file.

    `filepath` is a path, whose file is replaced whole (atomically, through a
    temporary file renamed over it, for a regular file), or a binary file
    object (anything with write(bytes)), written where it stands, which
    cannot be atomic; a text-mode file raises TypeError "File must be opened
    in binary mode ('wb'), not text mode" before anything is written. `touch` and
    `append` need a path: with a file object they raise ValueError.
    """

def unpack_iter(
    source: Buffer | str | os.PathLike[str] | os.PathLike[bytes] | _Reader,
    /,
    *,
    ext_hook: _ExtHook | None = None,
    object_hook: _ObjectHook | None = None,
    use_list: bool = True,
    type: Any = None,
    rename: _Rename = None,
    forbid_unknown_fields: bool = False,
) -> Iterator[Any]:
    """Iterate over the MessagePack values in bytes, a file or a file-like object.

    `source` is bytes-like data, a path (str or os.PathLike) to a file, or an
    object with read(n); files are read a piece at a time without the
    interpreter lock. A value cut off at the end raises the buffer-overflow
    error after the values before it. The hooks and `type` are unpack's;
    with `type` every value is read as that type.
    """

@final
class Unpacker:
    """MessagePack values from bytes as they arrive.

    feed() bytes as they come (or give a `file_like` with read(n), read
    `read_size` bytes at a time until it returns no bytes), and iterate: each
    complete value is given once; iteration stops at a value not complete yet
    and goes on after the next feed(). Only the bytes of that value are kept,
    at most `max_buffer_size` of them. After an error the Unpacker refuses
    any further use. The hooks and `type` are unpack's; with `type` every
    value is read as that type.
    """

    def __new__(
        cls,
        file_like: _Reader | None = None,
        /,
        *,
        read_size: int = 65536,
        max_buffer_size: int = 104857600,
        ext_hook: _ExtHook | None = None,
        object_hook: _ObjectHook | None = None,
        use_list: bool = True,
        type: Any = None,
        rename: _Rename = None,
        forbid_unknown_fields: bool = False,
    ) -> Unpacker: ...
    def feed(self, data: Buffer, /) -> None:
        """Append bytes that arrived (any bytes-like data); iterate to get the values now complete."""
    def tell(self) -> int:
        """The number of bytes taken by the values given so far."""
    def __iter__(self) -> Unpacker: ...
    def __next__(self) -> Any: ...

@final
class ExtType:
    """A MessagePack extension value: an extension type from -128 to 127 and its bytes."""

    def __new__(cls, code: SupportsIndex, data: bytes) -> ExtType: ...
    @property
    def code(self) -> int:
        """The extension type, from -128 to 127."""
    @property
    def data(self) -> bytes:
        """The extension's bytes."""
    def __eq__(self, value: object, /) -> bool: ...
    def __hash__(self) -> int: ...
