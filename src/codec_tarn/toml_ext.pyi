"""Fast TOML reader and writer implemented in C++"""

import os
from typing import Any, TypeAlias

_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# `obj` holds None, bool, int, float, str, datetime.datetime, datetime.date,
# datetime.time, and lists, tuples and dicts of them.
def dumps(obj: Any) -> str:
    """Serialize a Python dict to a TOML string."""

def dump(obj: Any, filepath: _Path) -> None:
    """Serialize a Python dict and write to a file."""
