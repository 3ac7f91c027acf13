"""Fast TOML reader and writer implemented in C++"""

from typing import Any

def dumps(obj: Any) -> str:
    """Serialize a Python dict to a TOML string."""

def dump(obj: Any, filepath: str | bytes | bytearray) -> None:
    """Serialize a Python dict and write to a file."""
