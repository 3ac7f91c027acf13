"""Fast Nix, MessagePack and TOML codecs with a C++ core.

The codecs live in the extension modules ``codec_tarn.nix_ext``,
``codec_tarn.msgpack_ext`` and ``codec_tarn.toml_ext``.
"""

__version__ = "0.1.0"

__all__ = ["__version__"]
