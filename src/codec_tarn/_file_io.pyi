"""File writing shared by the codec modules and the converter"""

import os
from typing import TypeAlias

_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

def write(path: _Path, data: bytes) -> None:
    """Replace the file at path with data, or write in place where it is not a regular file."""
