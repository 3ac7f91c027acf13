"""Fast MessagePack packer and unpacker implemented in C++"""

import os
import sys
from collections.abc import Callable, Iterator
from typing import Any, TypeAlias, final

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

def pack(obj: Any, /, *, default: Callable[[Any], Any] | None = None, naive_utc: bool = False) -> bytes:
    """Pack a Python object into MessagePack bytes.

    An ExtType is written as its extension, an aware datetime as a timestamp
    (extension type -1). A naive datetime raises ValueError unless
    `naive_utc` is true (it is then taken as UTC) or `default` is given.
    `default` is called with any object of another type and returns one to
    write in its place. Dict keys may be str, int, float, bool, None, bytes or
    bytearray; a bytes key is written as bin.
    """

def unpack(data: bytes, /) -> Any:
    """Unpack MessagePack data from bytes."""

def unpack_file(filepath: _Path, /) -> Any:
    """Unpack MessagePack data from a file."""

def pack_file(
    obj: Any,
    filepath: _Path,
    touch: bool = False,
    *,
    append: bool = False,
    default: Callable[[Any], Any] | None = None,
    naive_utc: bool = False,
) -> None:
    """Pack a Python object and write to a file."""

def unpack_iter(source: Buffer | str | os.PathLike[str] | os.PathLike[bytes], /) -> Iterator[Any]:
    """Iterate over the MessagePack values in bytes or in a file.

    `source` is bytes-like data, or a path (str or os.PathLike) to a file,
    which is read a piece at a time. A value cut off at the end raises the
    buffer-overflow error after the values before it.
    """

@final
class ExtType:
    """A MessagePack extension value: an extension type from -128 to 127 and its bytes."""

    def __new__(cls, code: int, data: bytes) -> ExtType: ...
    @property
    def code(self) -> int:
        """The extension type, from -128 to 127."""
    @property
    def data(self) -> bytes:
        """The extension's bytes."""
    def __eq__(self, value: object, /) -> bool: ...
    def __hash__(self) -> int: ...
