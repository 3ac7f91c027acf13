"""The exceptions codec_tarn raises about the data it reads and writes.

Catch ``DecodeError`` for input a reader refuses, ``EncodeError`` for a value a
format cannot hold, or ``Error`` for both. The class actually raised also
derives from the built-in type that error has always had (a Nix syntax error
is a ``RuntimeError``, a MessagePack timestamp of the wrong length a
``ValueError``), so code that catches those goes on working. Errors of the
caller's own code (a hook, ``default``, ``parse_float``), of files and of
memory are raised as they are.
"""

from __future__ import annotations

__all__ = [
    "DecodeError",
    "DecodeIndexError",
    "DecodeOverflowError",
    "DecodeRuntimeError",
    "DecodeUnicodeError",
    "DecodeValueError",
    "EncodeError",
    "EncodeOverflowError",
    "EncodeRuntimeError",
    "EncodeTypeError",
    "EncodeValueError",
    "Error",
    "TOMLDecodeError",
    "ValidationError",
]


class Error(Exception):
    """An error about the data codec_tarn reads or writes."""


class DecodeError(Error):
    """Input a reader refuses.

    ``msg`` is the fault without its place. For Nix and TOML text ``doc`` is
    the document as str, ``pos`` the index of the fault in it, ``lineno`` and
    ``colno`` its line and column (from 1); they are None where the place is
    not known, and for MessagePack, which has no lines.
    """

    msg: str | None = None
    doc: str | None = None
    pos: int | None = None
    lineno: int | None = None
    colno: int | None = None


class EncodeError(Error):
    """A value a format cannot hold."""


class DecodeRuntimeError(DecodeError, RuntimeError):
    """Input a reader refuses, where the error has always been a RuntimeError."""


class DecodeValueError(DecodeError, ValueError):
    """Input a reader refuses, where the error has always been a ValueError."""


class DecodeOverflowError(DecodeError, OverflowError):
    """A number too large for the reader, where the error has always been an OverflowError."""


class DecodeIndexError(DecodeError, IndexError):
    """A number outside the range of a float, where the error has always been an IndexError."""


class DecodeUnicodeError(DecodeError, UnicodeDecodeError):
    """A string in the input that is not valid UTF-8.

    The fields of UnicodeDecodeError describe the string (``object`` is its
    bytes, ``start`` and ``end`` index them); ``pos`` is the bad byte's place
    in the document: for Nix the index in ``doc`` with ``lineno`` and
    ``colno``, for MessagePack the byte offset in the input. The message is
    the decoder's own.
    """


class TOMLDecodeError(DecodeError, ValueError):
    """A document that is not valid TOML. Attributes: msg (the fault), doc (the document as str), pos (its index in doc), lineno and colno (its line and column, from 1)."""

    msg: str
    doc: str
    pos: int
    lineno: int
    colno: int


# Its public home, where it has always been named and pickled from.
TOMLDecodeError.__module__ = "codec_tarn.toml_ext"


class ValidationError(DecodeError, ValueError):
    """Input that is well formed but does not fit the type asked for with ``type=``.

    ``msg`` is the fault without its place, ``path`` the place of the
    offending value in the document: ``$`` for the whole of it, ``.name``
    for a field or a str key, ``[3]`` for an element or another key, as in
    ``$.items[3].id``.
    """

    path: str | None = None


class EncodeRuntimeError(EncodeError, RuntimeError):
    """A value a format cannot hold, where the error has always been a RuntimeError."""


class EncodeValueError(EncodeError, ValueError):
    """A value a format cannot hold, where the error has always been a ValueError."""


class EncodeTypeError(EncodeError, TypeError):
    """A value of a type the writer does not know."""


class EncodeOverflowError(EncodeError, OverflowError):
    """A number too large for the format, where the error has always been an OverflowError."""
