"""Fast MessagePack packer and unpacker implemented in C++"""

from typing import Any

def pack(obj: Any, /) -> bytes:
    """Pack a Python object into MessagePack bytes."""

def unpack(data: bytes, /) -> Any:
    """Unpack MessagePack data from bytes."""

def unpack_file(filepath: str | bytes, /) -> Any:
    """Unpack MessagePack data from a file."""

def pack_file(obj: Any, filepath: str | bytes, touch: bool = False) -> None:
    """Pack a Python object and write to a file."""
