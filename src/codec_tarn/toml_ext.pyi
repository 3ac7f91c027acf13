"""Fast TOML reader and writer implemented in C++"""

import os
from typing import Any, Callable, TypeAlias

_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# codec_tarn.errors' class: a DecodeError and a ValueError, with msg, doc, pos,
# lineno and colno always set.
from codec_tarn.errors import TOMLDecodeError as TOMLDecodeError

# Tables become dict, arrays list; strings, integers (64-bit), floats and
# booleans their Python types; date-times datetime.datetime (aware with a
# datetime.timezone when the text has an offset), datetime.date and datetime.time.
def loads(text: str | bytes, /, *, parse_float: Callable[[str], Any] = float) -> dict[str, Any]:
    """Parse a TOML document (str, or bytes holding UTF-8) and return a Python dict."""

def load(filepath: _Path, /, *, parse_float: Callable[[str], Any] = float) -> dict[str, Any]:
    """Parse a TOML file and return a Python dict."""

# `obj` holds None, bool, int, float, str, datetime.datetime, datetime.date,
# datetime.time, and lists, tuples and dicts of them.
def dumps(obj: Any) -> str:
    """Serialize a Python dict to a TOML string."""

def dump(obj: Any, filepath: _Path) -> None:
    """Serialize a Python dict and write to a file."""
