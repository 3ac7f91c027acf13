"""Fast Nix data reader and writer implemented in C++"""

import os
from collections.abc import Callable, Mapping
from typing import Any, Literal, SupportsIndex, TypeAlias

from _typeshed import SupportsRead, SupportsWrite

_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_Rename: TypeAlias = Literal["kebab", "camel", "pascal", "lower", "upper"] | Mapping[str, str] | Callable[[str], str | None] | None

def loads(
    source: str | bytes | bytearray, *, type: Any = None, rename: _Rename = None, forbid_unknown_fields: bool = False
) -> Any:
    """Parse a Nix string and return a Python dict.

    Returns whatever the document's top-level value is: a dict for an
    attribute set, or a list, int, float, str, bool or None. Empty text gives
    None. Raises RuntimeError for a syntax error or a dotted path through a
    non-set entry, OverflowError for an integer literal outside the signed
    64-bit range, IndexError for a float literal outside the double range and
    ValueError for nesting deeper than 512 levels. Each reader error ends
    with where it is: " at line L, column C", both counted from 1, the column
    in characters.

    With `type` the value is made into that type as toml_ext.loads does
    (datetime, date, time, UUID and Decimal from RFC 3339 and other text);
    a value that does not fit raises codec_tarn.ValidationError with its
    path, and its pos, lineno and colno in the text.
    """

def load(
    filepath: _Path | SupportsRead[bytes], *, type: Any = None, rename: _Rename = None, forbid_unknown_fields: bool = False
) -> Any:
    """Parse a Nix file and return a Python dict.

    As loads, reading the whole file to its end first (pipes and /proc files
    included); a file that cannot be opened raises ValueError
    "Cannot open file: <path>". `filepath` is a path, or a binary file object (anything whose read()
    returns bytes) read once to its end; a text-mode file raises TypeError
    "File must be opened in binary mode ('rb'), not text mode".
    """

def dumps(
    obj: Any,
    indent: SupportsIndex = 2,
    sort_keys: bool = False,
    inline_lists: bool = True,
    inline_arrays: bool = True,
    max_inline: SupportsIndex = 8,
    style: Literal["default", "nixfmt"] = "default",
    rename: _Rename = None,
) -> str:
    """Serialize a Python dict to a Nix string.

    Accepts None, bool, int (signed 64-bit), float (finite), str, list, tuple
    and dict (keys str or bytes). Attribute sets keep insertion order, or
    with sort_keys the keys of every set go in code point order. A negative
    number in a list is written in parentheses, (-1), as Nix requires. Lists of up to max_inline
    plain values go on one line when inline_lists is true; plain sets that are
    list elements go on one line when inline_arrays is true. Infinity, NaN and
    NUL characters raise ValueError, as do indent outside 0 to 64 and
    max_inline outside 0 to 1000. So do numbers Nix cannot read back from
    any literal: -2**63 (Nix reads it as minus applied to 2**63, too large)
    and subnormal floats (Nix refuses a literal that underflows).

    style="nixfmt" writes text that nixfmt (RFC 166, the formatter nixpkgs
    enforces) leaves byte for byte as it is, with a final line feed: lists
    and sets of more than one entry over several lines, one-entry ones on
    one line where they fit in 100 columns, a binding too long for them
    broken after its "=". indent, inline_lists, inline_arrays and max_inline
    must keep their defaults with it (ValueError otherwise); sort_keys
    applies. Any other style raises ValueError.

    A dataclass instance is written as a set of its fields (those whose name
    starts with an underscore left out), under the keys `rename` makes of
    their names, as msgpack_ext.unpack's `rename` reads them; a NamedTuple as
    a list; a Decimal as its str(); an Enum member as its value; a UUID as
    its text.
    """

def dump(
    obj: Any,
    filepath: _Path | SupportsWrite[bytes],
    indent: SupportsIndex = 2,
    sort_keys: bool = False,
    inline_lists: bool = True,
    inline_arrays: bool = True,
    max_inline: SupportsIndex = 8,
    style: Literal["default", "nixfmt"] = "default",
    rename: _Rename = None,
) -> None:
    """Serialize a Python dict and write to a Nix file.

    Writes exactly the text dumps returns. The text is rendered before the
    file is opened, so a conversion error leaves an existing file unchanged.
    A regular file is replaced whole through a temporary file beside it,
    keeping its mode; a FIFO or device is written in place. `filepath` may
    also be a binary file object (anything with write(bytes)), written where
    it stands, which cannot be atomic; a text-mode file raises TypeError
    "File must be opened in binary mode ('wb'), not text mode" before
    anything is written.
    """
