"""One family of exceptions for every codec: DecodeError for input a reader
refuses, EncodeError for a value a format cannot hold, both Error, while each
raised class keeps the built-in type that error has always had. The caller's
own errors (hooks, default, parse_float), file errors and memory errors are not
the data's and pass through as they are."""

from __future__ import annotations

import datetime as dt
import io
import pickle
import re

import pytest

import codec_tarn
from codec_tarn import errors, msgpack_ext, nix_ext, toml_ext

DECODE_CASES = {
    "nix syntax": (lambda: nix_ext.loads("{ a = ; }"), RuntimeError, "nix reader: syntax error in input"),
    "nix two values": (lambda: nix_ext.loads("1 2"), RuntimeError, "nix reader: syntax error in input"),
    "nix merge": (lambda: nix_ext.loads("{ a = 1; a.b = 2; }"), RuntimeError, "nix reader: cannot merge scalar"),
    "nix int": (lambda: nix_ext.loads("{ a = 99999999999999999999; }"), OverflowError,
                "nix reader: integer literal out of range"),
    "nix float": (lambda: nix_ext.loads("{ a = 1e999; }"), IndexError, "nix reader: float literal out of range"),
    "nix deep": (lambda: nix_ext.loads("[" * 600 + "]" * 600), ValueError, "nesting too deep"),
    "nix utf8": (lambda: nix_ext.loads(b'"\xff"'), UnicodeDecodeError, "'utf-8' codec can't decode byte 0xff"),
    "msgpack empty": (lambda: msgpack_ext.unpack(b""), RuntimeError, "Cannot unpack empty input"),
    "msgpack cut": (lambda: msgpack_ext.unpack(b"\x92\x01"), RuntimeError, "Buffer overflow reading byte"),
    "msgpack tag": (lambda: msgpack_ext.unpack(b"\xc1"), RuntimeError, "Unknown tag: 0xC1"),
    "msgpack key": (lambda: msgpack_ext.unpack(b"\x81\x80\x01"), ValueError, "map key of unhashable type: map"),
    "msgpack timestamp": (lambda: msgpack_ext.unpack(b"\xd5\xff\x00\x00"), ValueError, "invalid timestamp"),
    "msgpack deep": (lambda: msgpack_ext.unpack(b"\x91" * 600 + b"\xc0"), ValueError, "nesting too deep"),
    "msgpack utf8": (lambda: msgpack_ext.unpack(b"\xa1\xff"), UnicodeDecodeError, "'utf-8' codec"),
    "msgpack utf8 hooked": (lambda: msgpack_ext.unpack(b"\xa1\xff", object_hook=dict), UnicodeDecodeError,
                            "'utf-8' codec"),
    "msgpack iter": (lambda: list(msgpack_ext.unpack_iter(b"\x01\x92")), RuntimeError, "Buffer overflow"),
    "msgpack unpacker": (lambda: list(_fed(b"\xc1")), RuntimeError, "Unknown tag: 0xC1"),
    "msgpack unpacker feed limit": (lambda: msgpack_ext.Unpacker(max_buffer_size=4).feed(b"\x01" * 5), ValueError,
                                    "Unpacker.feed(): 5 more bytes would pass max_buffer_size"),
    "msgpack unpacker claim limit": (lambda: list(_fed(b"\xdb\xff\xff\xff\xff", max_buffer_size=99)), ValueError,
                                     "a MessagePack value of"),
    "nix surrogate": (lambda: nix_ext.loads('[ "\ud800" ]'), RuntimeError,
                      "str is not valid UTF-8 (lone surrogate at index 3)"),
    "toml": (lambda: toml_ext.loads("a = "), ValueError, "Expected a value"),
    "toml bytes": (lambda: toml_ext.loads(b"a = '\xff'"), ValueError, "Invalid UTF-8"),
}

ENCODE_CASES = {
    "msgpack type": (lambda: msgpack_ext.pack(object()), TypeError, "Unsupported type: <class 'object'>"),
    "msgpack big int": (lambda: msgpack_ext.pack(2**70), RuntimeError, "int out of range for a 64-bit integer"),
    "msgpack naive": (lambda: msgpack_ext.pack(dt.datetime(2020, 1, 1)), ValueError, "cannot pack a naive datetime"),
    "msgpack bad timestamp": (lambda: msgpack_ext.pack(msgpack_ext.ExtType(-1, b"abc")), ValueError,
                              "invalid timestamp"),
    "msgpack deep": (lambda: msgpack_ext.pack(_nested(600)), ValueError, "nesting too deep"),
    "msgpack surrogate": (lambda: msgpack_ext.pack("\ud800"), RuntimeError, "str is not valid UTF-8"),
    "nix nan": (lambda: nix_ext.dumps({"a": float("nan")}), ValueError, "nix writer: cannot write the float nan"),
    "nix nul": (lambda: nix_ext.dumps({"a": "\0"}), ValueError, "nix writer: a NUL byte"),
    "nix int64 min": (lambda: nix_ext.dumps({"a": -(2**63)}), ValueError,
                      "nix writer: cannot write the integer -9223372036854775808"),
    "nix subnormal": (lambda: nix_ext.dumps([5e-324]), ValueError, "nix writer: cannot write the float 5.0e-324"),
    "nix type": (lambda: nix_ext.dumps({"a": object()}), TypeError, "Unsupported type"),
    "nix keys alike": (lambda: nix_ext.dumps({b"a": 1, "a": 2}), RuntimeError, "map key 'a' is in one dict twice"),
    "toml type": (lambda: toml_ext.dumps({"a": object()}), TypeError, "Unsupported type"),
    "toml offset": (lambda: toml_ext.dumps({"a": dt.datetime(2020, 1, 1, tzinfo=dt.timezone(dt.timedelta(seconds=9)))}),
                    ValueError, "Cannot write a UTC offset"),
}


def _fed(data: bytes, **options) -> msgpack_ext.Unpacker:
    unpacker = msgpack_ext.Unpacker(**options)
    unpacker.feed(data)
    return unpacker


def _nested(depth: int) -> list:
    value: list = []
    for _ in range(depth):
        value = [value]
    return value


def _raised(call) -> BaseException:
    with pytest.raises(BaseException) as info:
        call()
    return info.value


# (call, family, the other family, built-in type, start of the message)
FAMILY_CASES = {
    **{f"read {k}": (call, codec_tarn.DecodeError, codec_tarn.EncodeError, builtin, start)
       for k, (call, builtin, start) in DECODE_CASES.items()},
    **{f"write {k}": (call, codec_tarn.EncodeError, codec_tarn.DecodeError, builtin, start)
       for k, (call, builtin, start) in ENCODE_CASES.items()},
}


@pytest.mark.parametrize(("call", "family", "other", "builtin", "start"), FAMILY_CASES.values(),
                         ids=FAMILY_CASES.keys())
def test_errors_join_their_family_and_keep_their_old_type(call, family, other, builtin, start):
    exc = _raised(call)
    assert isinstance(exc, family) and isinstance(exc, codec_tarn.Error)
    assert not isinstance(exc, other)
    assert isinstance(exc, builtin), type(exc).__mro__
    assert str(exc).startswith(start), str(exc)


def _expected_place(doc: str, pos: int) -> tuple[int, int]:
    line_start = doc.rfind("\n", 0, pos) + 1
    return doc.count("\n", 0, pos) + 1, pos - line_start + 1


# Each document has its fault `after` characters past the text `near` (None
# where the parser's recovery decides the place; the message and the
# attributes still agree). What comes before holds characters of two, three
# and four bytes, so characters and bytes differ.
PLACED = {
    "nix syntax": (nix_ext.loads, "{\n  é = \"ü€😀\";\n  b = ;\n}", None, 0),
    "nix merge": (nix_ext.loads, "{\n  s = \"😀\"; a = 1;\n  a.b = 2;\n}", "a.b", 0),
    "nix float": (nix_ext.loads, "[ \"€\"\n  1e999 ]", "1e999", 0),
    "nix int": (nix_ext.loads, "{ x = \"ü\";\n  y = 99999999999999999999; }", "999", 0),
    # The container that passes the bound: the 512th of a run that starts at depth 2.
    "nix deep": (nix_ext.loads, "[ \"ü€😀\"\n  " + "[" * 600 + "]" * 600 + " ]", "[[", 511),
    "nix deep path": (nix_ext.loads, "{ s = \"😀\";\n  " + ".".join(["a"] * 600) + " = 1; }", "a.a", 0),
    "toml": (toml_ext.loads, "s = \"😀€\"\nt = \"ü\"\nx = ", "x = ", 4),
}


@pytest.mark.parametrize(("read", "doc", "near", "after"), PLACED.values(), ids=PLACED.keys())
@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_text_errors_carry_their_place(read, doc, near, after, as_bytes):
    exc = _raised(lambda: read(doc.encode() if as_bytes else doc))
    assert isinstance(exc, codec_tarn.DecodeError)
    assert exc.doc == doc
    if near is not None:
        assert exc.pos == doc.index(near) + after
    assert (exc.lineno, exc.colno) == _expected_place(doc, exc.pos)
    # The message tells the same place, and msg is the message without it.
    told = re.search(r"at line (\d+), column (\d+)", str(exc))
    assert told is not None and (int(told[1]), int(told[2])) == (exc.lineno, exc.colno)
    assert str(exc).startswith(exc.msg) and "line" not in exc.msg


# Ill-formed UTF-8 before the fault: doc has one U+FFFD per ill-formed part,
# as bytes.decode(errors="replace") makes it, and pos indexes that doc.
ILL_FORMED = [b"\x80\x80", b"\xed\xa0\x80", b"\xf0\x80", b"\xe2\x82", b"\xf4\x90\x80\x80", b"\xc0\xaf", b"\xff"]


@pytest.mark.parametrize("bad", ILL_FORMED, ids=[b.hex() for b in ILL_FORMED])
def test_places_index_the_document_after_ill_formed_utf8(bad):
    text = b"# " + bad + b" \xc3\xa9\n{ a = ; }"
    # The same text with a valid character for each U+FFFD: the fault is at the same character.
    clean = text.replace(bad, b"x" * len(bad.decode("utf-8", "replace")))
    exc, reference = _raised(lambda: nix_ext.loads(text)), _raised(lambda: nix_ext.loads(clean))
    assert exc.doc == text.decode("utf-8", "replace")
    assert exc.pos == reference.pos and exc.doc[exc.pos:] == reference.doc[reference.pos:]
    assert (exc.lineno, exc.colno) == (reference.lineno, reference.colno) == (2, 6)


# A string that is not UTF-8 is placed in the document: Nix by its bad byte
# (or, for a string with escapes, its literal), MessagePack by the bad byte's
# offset in the input, counted from the start of a stream.
NIX_UNDECODABLE = {
    "value": (b'{ s = "\xc3\xa9";\n  t = "ab\xffc"; }', "ab", 2),
    "key": (b'{ s = "\xc3\xa9";\n  "k\xff" = 1; }', 'k', 1),
    "escaped": (b'{ s = "\xc3\xa9";\n  t = "\\n\xff"; }', '"\\n', 0),
    "list": (b'[ "\xc3\xa9"\n  "\xe2\x82" ]', '"\ufffd', 1),
}


@pytest.mark.parametrize(("text", "near", "after"), NIX_UNDECODABLE.values(), ids=NIX_UNDECODABLE.keys())
def test_a_nix_string_that_is_not_utf8_is_placed_in_the_document(text, near, after):
    exc = _raised(lambda: nix_ext.loads(text))
    assert isinstance(exc, errors.DecodeUnicodeError)
    assert exc.doc == text.decode("utf-8", "replace")
    assert exc.pos == exc.doc.index(near, exc.doc.index("\n")) + after
    assert (exc.lineno, exc.colno) == _expected_place(exc.doc, exc.pos)
    assert str(exc) == str(UnicodeDecodeError(*exc.args))  # the decoder's own message


_GOOD = msgpack_ext.pack([1, "é"])
_BAD = b"\x92\xa3ab\xff\x01"  # the bad byte is the value's fifth

MSGPACK_UNDECODABLE = {
    "unpack": (lambda: msgpack_ext.unpack(b"\x92\x01\xa3ab\xff"), 5),
    "unpack key": (lambda: msgpack_ext.unpack(b"\x81\xa2\xc3\x28\x01"), 2),
    "unpack hooked": (lambda: msgpack_ext.unpack(b"\x92\x01\xa3ab\xff", object_hook=dict), 5),
    "unpack_iter": (lambda: list(msgpack_ext.unpack_iter(_GOOD + _BAD)), len(_GOOD) + 4),
    "unpack_iter file": (lambda: list(msgpack_ext.unpack_iter(io.BytesIO(_GOOD + _BAD))), len(_GOOD) + 4),
    "Unpacker": (lambda: list(_fed(_GOOD + _BAD)), len(_GOOD) + 4),
    "Unpacker hooked": (lambda: list(_fed(_GOOD + _BAD, ext_hook=lambda c, b: b)), len(_GOOD) + 4),
}


@pytest.mark.parametrize(("call", "pos"), MSGPACK_UNDECODABLE.values(), ids=MSGPACK_UNDECODABLE.keys())
def test_a_messagepack_string_that_is_not_utf8_is_placed_in_the_input(call, pos):
    exc = _raised(call)
    assert isinstance(exc, errors.DecodeUnicodeError)
    assert (exc.pos, exc.doc, exc.lineno, exc.colno) == (pos, None, None, None)
    assert exc.reason in ("invalid start byte", "invalid continuation byte")


def test_a_lone_surrogate_in_a_nix_str_is_placed_in_it():
    doc = '{ a = "é";\n  b = "x\ud800"; }'
    exc = _raised(lambda: nix_ext.loads(doc))
    assert isinstance(exc, errors.DecodeRuntimeError)
    assert str(exc) == exc.msg == "str is not valid UTF-8 (lone surrogate at index 19)"
    assert exc.doc is doc and doc[exc.pos] == "\ud800"
    assert (exc.lineno, exc.colno) == _expected_place(doc, exc.pos) == (2, 9)


def test_a_nix_file_error_is_placed_in_the_file_text(tmp_path):
    path = tmp_path / "bad.nix"
    path.write_text("{\n  a = ;\n}\n", encoding="utf-8")
    exc = _raised(lambda: nix_ext.load(path))
    assert exc.doc == "{\n  a = ;\n}\n"
    assert (exc.lineno, exc.colno) == _expected_place(exc.doc, exc.pos) == (2, 6)
    assert str(exc).endswith(" at line 2, column 6")


def test_messagepack_errors_have_no_place():
    exc = _raised(lambda: msgpack_ext.unpack(b"\xc1"))
    assert (exc.msg, exc.doc, exc.pos, exc.lineno, exc.colno) == ("Unknown tag: 0xC1", None, None, None, None)


def test_unicode_errors_keep_their_fields():
    exc = _raised(lambda: msgpack_ext.unpack(b"\xa3ab\xff"))
    assert isinstance(exc, errors.DecodeUnicodeError)
    fields = (exc.encoding, exc.object, exc.start, exc.end, exc.reason)
    assert fields == ("utf-8", b"ab\xff", 2, 3, "invalid start byte")


def test_toml_decode_error_is_one_of_the_family():
    assert toml_ext.TOMLDecodeError is errors.TOMLDecodeError
    assert issubclass(toml_ext.TOMLDecodeError, codec_tarn.DecodeError)
    assert issubclass(toml_ext.TOMLDecodeError, ValueError)


@pytest.mark.parametrize("case", ["nix syntax", "toml", "msgpack tag"])
def test_errors_survive_pickling_with_their_attributes(case):
    exc = _raised(DECODE_CASES[case][0])
    back = pickle.loads(pickle.dumps(exc))
    assert type(back) is type(exc) and str(back) == str(exc)
    assert (back.msg, back.doc, back.pos, back.lineno, back.colno) == (exc.msg, exc.doc, exc.pos, exc.lineno, exc.colno)


class Mine(ValueError):
    pass


def _raise_mine(*_):
    raise Mine("the caller's own")


CALLERS = {
    "object_hook": lambda: msgpack_ext.unpack(b"\x80", object_hook=_raise_mine),
    "ext_hook": lambda: msgpack_ext.unpack(b"\xd4\x05\x00", ext_hook=_raise_mine),
    "default": lambda: msgpack_ext.pack(object(), default=_raise_mine),
    "parse_float": lambda: toml_ext.loads("a = 1.5", parse_float=_raise_mine),
    "nix walk __index__": lambda: nix_ext.dumps({"a": 1}, indent=type("I", (), {"__index__": _raise_mine})()),
}


@pytest.mark.parametrize("call", CALLERS.values(), ids=CALLERS.keys())
def test_the_callers_own_errors_pass_unchanged(call):
    exc = _raised(call)
    assert type(exc) is Mine and str(exc) == "the caller's own"


def test_an_unpacker_hook_error_passes_unchanged():
    unpacker = msgpack_ext.Unpacker(object_hook=_raise_mine)
    unpacker.feed(b"\x80")
    with pytest.raises(Mine):
        next(unpacker)


@pytest.mark.parametrize(
    "call",
    [lambda p: nix_ext.load(p), lambda p: toml_ext.load(p), lambda p: msgpack_ext.unpack_file(p)],
    ids=["nix", "toml", "msgpack"],
)
def test_file_errors_are_not_the_datas(call, tmp_path):
    exc = _raised(lambda: call(tmp_path / "missing"))
    assert not isinstance(exc, codec_tarn.Error)
    assert type(exc) is ValueError and str(exc).startswith("Cannot open file: ")
