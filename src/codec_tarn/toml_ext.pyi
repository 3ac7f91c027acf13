"""Fast TOML reader and writer implemented in C++"""

import os
from collections.abc import Mapping
from typing import Any, Callable, Literal, SupportsIndex, TypeAlias

from _typeshed import SupportsRead, SupportsWrite

_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_Version: TypeAlias = Literal["1.1", "1.0"]
_Rename: TypeAlias = Literal["kebab", "camel", "pascal", "lower", "upper"] | Mapping[str, str] | Callable[[str], str | None] | None

# codec_tarn.errors' class: a DecodeError and a ValueError, with msg, doc, pos,
# lineno and colno always set.
from codec_tarn.errors import TOMLDecodeError as TOMLDecodeError

# Tables become dict, arrays list; strings, integers (64-bit), floats and
# booleans their Python types; date-times datetime.datetime (aware with a
# datetime.timezone when the text has an offset), datetime.date and datetime.time.
def loads(
    text: str | bytes,
    /,
    *,
    parse_float: Callable[[str], Any] = float,
    toml_version: _Version = "1.1",
    type: Any = None,
    rename: _Rename = None,
    forbid_unknown_fields: bool = False,
) -> Any:
    """Parse a TOML document (str, or bytes holding UTF-8) and return a Python dict.

    TOML 1.1 is read by default. With toml_version="1.0" what 1.1 added
    (inline tables over several lines, with comments or a trailing comma;
    the \\e and \\xHH escapes; times without seconds) raises TOMLDecodeError
    whose message starts 'TOML 1.1 syntax refused under toml_version="1.0": '
    and names the feature.

    With `type` the document is made into that type (dataclasses, TypedDict,
    NamedTuple, enums, Literal, unions the input tells apart, typed lists,
    tuples, sets and dicts, datetime/date/time from TOML's own, UUID and
    Decimal from text) and checked on the way: a value that does not fit
    raises codec_tarn.ValidationError with its path, and its pos, lineno and
    colno in the text. `rename` and `forbid_unknown_fields` are
    msgpack_ext.unpack's. parse_float does not go with `type`.
    """

def load(
    filepath: _Path | SupportsRead[bytes],
    /,
    *,
    parse_float: Callable[[str], Any] = float,
    toml_version: _Version = "1.1",
    type: Any = None,
    rename: _Rename = None,
    forbid_unknown_fields: bool = False,
) -> Any:
    """Parse a TOML file and return a Python dict.

    As loads. `filepath` is a path, or a binary file object (anything whose read()
    returns bytes) read once to its end; a text-mode file raises TypeError
    "File must be opened in binary mode ('rb'), not text mode".
    """

# `obj` holds None, bool, int, float, str, datetime.datetime, datetime.date,
# datetime.time, and lists, tuples and dicts of them.
def dumps(obj: Any, *, multiline_strings: bool = False, indent: SupportsIndex = 4, rename: _Rename = None) -> str:
    """Serialize a Python dict to a TOML string.

    The options are tomli_w's: with multiline_strings a string holding a
    line feed is written as a multi-line basic string; indent (0 to 64) is
    the number of spaces a level of a multi-line array is indented. The
    text is TOML 1.0 whatever the options.

    A dataclass instance is written as a table of its fields (those whose
    name starts with an underscore left out), under the keys `rename` makes
    of their names, as msgpack_ext.unpack's `rename` reads them; a
    NamedTuple as an array; a Decimal as its str(); an Enum member as its
    value; a UUID as its text.
    """

def dump(
    obj: Any,
    filepath: _Path | SupportsWrite[bytes],
    *,
    multiline_strings: bool = False,
    indent: SupportsIndex = 4,
    rename: _Rename = None,
) -> None:
    """Serialize a Python dict and write to a file.

    The text is dumps' with the same options.

    `filepath` is a path, whose file is replaced whole (atomically, through a
    temporary file renamed over it, for a regular file), or a binary file
    object (anything with write(bytes)), written where it stands, which
    cannot be atomic; a text-mode file raises TypeError "File must be opened
    in binary mode ('wb'), not text mode" before anything is written.
    """
