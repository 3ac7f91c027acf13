"""Fast MessagePack packer and unpacker implemented in C++"""

import os
from typing import Any, TypeAlias

_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

def pack(obj: Any, /) -> bytes:
    """Pack a Python object into MessagePack bytes."""

def unpack(data: bytes, /) -> Any:
    """Unpack MessagePack data from bytes."""

def unpack_file(filepath: _Path, /) -> Any:
    """Unpack MessagePack data from a file."""

def pack_file(obj: Any, filepath: _Path, touch: bool = False) -> None:
    """Pack a Python object and write to a file."""
