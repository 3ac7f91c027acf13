"""What a writer says about a value it cannot convert: the value's type and the
reason, the same on every codec and on the straight and tree paths."""

from __future__ import annotations

from typing import Any, Callable

import pytest
from conftest import HashableByteArray, IntSub, StrSub

from codec_tarn import errors, msgpack_ext, nix_ext, toml_ext

try:
    from codec_tarn import _tree_paths
except ImportError:  # built without the test-only module
    _tree_paths = None

# The class each built-in type of a conversion error is raised as; a key that
# is not UTF-8 stays the decoder's own error.
ENCODE_CLASSES = {
    RuntimeError: errors.EncodeRuntimeError,
    TypeError: errors.EncodeTypeError,
    UnicodeDecodeError: UnicodeDecodeError,
}

INT_RANGE = "int out of range for a 64-bit integer: "
UTF8 = "str is not valid UTF-8 (lone surrogate at index "


def _tree(name: str) -> Callable[[Any], Any]:
    def call(obj: Any) -> Any:
        if _tree_paths is None:
            pytest.skip("built without codec_tarn._tree_paths")
        return getattr(_tree_paths, name)(obj)

    return call


# name -> (serialise, whether ints up to 2**64 - 1 fit, whether map keys are text only)
WRITERS: dict[str, tuple[Callable[[Any], Any], bool, bool]] = {
    "nix": (nix_ext.dumps, False, True),
    "nix-tree": (_tree("nix_dumps"), False, True),
    "toml": (lambda obj: toml_ext.dumps({"v": obj}), False, True),
    "msgpack": (msgpack_ext.pack, True, False),
    "msgpack-tree": (_tree("msgpack_pack"), True, False),
}

# (value, exception, message, which writers: "all" or "text-keys" or "signed-only")
CASES = [
    (2**64, RuntimeError, INT_RANGE + "18446744073709551616", "all"),
    (-(2**63) - 1, RuntimeError, INT_RANGE + "-9223372036854775809", "all"),
    (2**63, RuntimeError, INT_RANGE + "9223372036854775808", "signed-only"),
    ([[1, 2**70]], RuntimeError, INT_RANGE + str(2**70), "all"),
    (IntSub(2**64), RuntimeError, "IntSub out of range for a 64-bit integer: 18446744073709551616", "all"),
    (1 - 2**255, RuntimeError, INT_RANGE + str(1 - 2**255), "all"),
    (2**255, RuntimeError, INT_RANGE + "an int of 77 digits or more", "all"),
    (10**5000, RuntimeError, INT_RANGE + "an int of 77 digits or more", "all"),
    ("\ud800", RuntimeError, UTF8 + "0)", "all"),
    ("abc\ud800", RuntimeError, UTF8 + "3)", "all"),
    ("\u00e9\U0001F600\udfff", RuntimeError, UTF8 + "2)", "all"),
    ({"k": ["ok", StrSub("a\udc80")]}, RuntimeError, "StrSub is not valid UTF-8 (lone surrogate at index 1)", "all"),
    ({"x\udc80": 1}, RuntimeError, UTF8 + "1)", "all"),
    ({1: "a"}, RuntimeError, "map key must be str, not int", "text-keys"),
    ({b"a": 1, "a": 2}, RuntimeError, "map key 'a' is in one dict twice, as bytes and as str", "text-keys"),
    ({"k": {"b": 1, HashableByteArray(b"b"): 2}}, RuntimeError,
     "map key 'b' is in one dict twice, as str and as HashableByteArray", "text-keys"),
    ({None: "a"}, RuntimeError, "map key must be str, not NoneType", "text-keys"),
    ({(1, 2): "a"}, RuntimeError, "map key must be str, not tuple", "text-keys"),
    ({"a": {IntSub(1): 2}}, RuntimeError, "map key must be str, not IntSub", "text-keys"),
    ({1.5: "a"}, RuntimeError, "map key must be str, not float", "text-keys"),
    ({b"\xff": 1}, UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte in a bytes map key", "text-keys"),
    ({"a": 1, b"ok\xc3": 2}, UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data in a bytes map key", "text-keys"),
    ({HashableByteArray(b"\x80"): 1}, UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte in a bytes map key", "text-keys"),
    ({b"\xed\xa0\x80": 1}, UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte in a bytes map key", "text-keys"),
]


def _applies(which: str, wide_ints: bool, text_keys: bool) -> bool:
    return which == "all" or (which == "text-keys" and text_keys) or (which == "signed-only" and not wide_ints)


@pytest.mark.parametrize(
    ("writer", "value", "exc", "message"),
    [
        pytest.param(writer, value, exc, message, id=f"{writer}-{i}-{message[-40:]}")
        for i, (value, exc, message, which) in enumerate(CASES)
        for writer, (_, wide_ints, text_keys) in WRITERS.items()
        if _applies(which, wide_ints, text_keys)
    ],
)
def test_failed_conversion_names_type_and_reason(writer, value, exc, message):
    with pytest.raises(exc) as info:
        WRITERS[writer][0](value)
    assert type(info.value) is ENCODE_CLASSES[exc]
    assert str(info.value) == message


@pytest.mark.parametrize("writer", ["msgpack", "msgpack-tree"])
@pytest.mark.parametrize("value", [2**63, 2**64 - 1])
def test_unsigned_range_still_fits_msgpack(writer, value):
    import msgpack

    assert msgpack.unpackb(WRITERS[writer][0](value)) == value


@pytest.mark.parametrize("writer", ["nix", "toml"])
@pytest.mark.parametrize("key", [b"caf\xc3\xa9", HashableByteArray(b"plain")])
def test_valid_utf8_bytes_keys_are_text(writer, key):
    write = WRITERS[writer][0]
    assert write({key: 1}) == write({bytes(key).decode(): 1})
