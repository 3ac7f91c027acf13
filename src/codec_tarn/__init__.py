"""Fast Nix, MessagePack and TOML codecs with a C++ core.

The codecs live in the extension modules ``codec_tarn.nix_ext``,
``codec_tarn.msgpack_ext`` and ``codec_tarn.toml_ext``; their errors about the
data are ``codec_tarn.DecodeError`` and ``codec_tarn.EncodeError``, both
``codec_tarn.Error``. A reader given ``type=`` raises
``codec_tarn.ValidationError``, a ``DecodeError``, for input that does not
fit the type.
"""

import sys

__version__ = "0.1.0"

# The extension modules refuse sub-interpreters themselves from 3.12 on.
# Before it they cannot, and the binding library's set-up deadlocks in one,
# so the package refuses it here, before any of them loads.
if sys.version_info < (3, 12):
    try:
        import _xxsubinterpreters as _subinterpreters
    except ImportError:  # a CPython built without it
        pass
    else:
        if _subinterpreters.get_current() != _subinterpreters.get_main():
            raise ImportError("codec_tarn does not support loading in subinterpreters")
        del _subinterpreters

from codec_tarn.errors import DecodeError, EncodeError, Error, ValidationError

__all__ = ["DecodeError", "EncodeError", "Error", "ValidationError", "__version__"]
