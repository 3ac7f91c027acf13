"""What a writer says about a value it cannot convert: the value's type and the
reason, the same on every codec and on the straight and tree paths."""

from __future__ import annotations

from typing import Any, Callable

import pytest

from helpers import CODECS, Codec, HashableByteArray, IntSub, StrSub

from codec_tarn import errors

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


PATHS = ["straight", "tree"]


def writer(codec: Codec, path: str) -> Callable[[Any], Any]:
    """The codec's dumps on the straight path, or the test-only tree path, for a lone value."""
    if path == "straight":
        write = codec.dumps
    else:
        if _tree_paths is None:
            pytest.skip("built without codec_tarn._tree_paths")
        write = getattr(_tree_paths, f"{codec.name}_{codec.calls[0]}")
    return lambda obj: write(codec.document(obj))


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
    # Control bytes are shown escaped: a NUL would otherwise end the message.
    ({"\x00\n": 1, b"\x00\n": 0}, RuntimeError, "map key '\\x00\\x0a' is in one dict twice, as str and as bytes",
     "text-keys"),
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


def _applies(which: str, codec: Codec) -> bool:
    return (which == "all" or (which == "text-keys" and codec.text_keys)
            or (which == "signed-only" and not codec.wide_ints))


@pytest.mark.parametrize(
    ("codec", "path", "value", "exc", "message"),
    [
        pytest.param(codec.name, path, value, exc, message,
                     id=f"{codec.name}{'-tree' if path == 'tree' else ''}-{i}-{message[-40:]}")
        for i, (value, exc, message, which) in enumerate(CASES)
        for codec in CODECS.values()
        for path in PATHS
        if _applies(which, codec)
    ],
    indirect=["codec"],
)
def test_failed_conversion_names_type_and_reason(codec, path, value, exc, message):
    with pytest.raises(exc) as info:
        writer(codec, path)(value)
    assert type(info.value) is ENCODE_CLASSES[exc]
    assert str(info.value) == message


@pytest.mark.parametrize("codec", [c.name for c in CODECS.values() if c.wide_ints], indirect=True)
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("value", [2**63, 2**64 - 1])
def test_unsigned_range_still_fits(codec, path, value):
    assert codec.peer_loads(writer(codec, path)(value)) == value


@pytest.mark.parametrize("codec", [c.name for c in CODECS.values() if c.text_keys], indirect=True)
@pytest.mark.parametrize("key", [b"caf\xc3\xa9", HashableByteArray(b"plain")])
def test_valid_utf8_bytes_keys_are_text(codec, key):
    write = writer(codec, "straight")
    assert write({key: 1}) == write({bytes(key).decode(): 1})
