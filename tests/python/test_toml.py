"""codec_tarn.toml_ext: layout, errors, files and module surface."""

from __future__ import annotations

import math
import os
import resource
import subprocess
import sys
import textwrap

import pytest
import tomli

from codec_tarn import toml_ext
from test_toml_oracle import plain, same


class IntSub(int):
    pass


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


WORKED = {
    "n": 3,
    "pi": 3.14159265,
    "ok": True,
    "nums": [1, 2, 3],
    "owner": {"age": 5},
    "none": None,
    "big": list(range(1, 8)),
    "db": {"ports": [8000, 8001], "inner": {"z": 1.0}},
}
WORKED_TEXT = (
    "n = 3\npi = 3.14159265\nok = true\nnums = [1, 2, 3]\nnone = ::None::\nbig = [\n"
    + "".join(f"    {i},\n" for i in range(1, 8))
    + "]\n\n[owner]\nage = 5\n\n[db]\nports = [8000, 8001]\n\n[db.inner]\nz = 1.0\n"
)

CASES = [
    pytest.param(WORKED, WORKED_TEXT, id="worked-example"),
    pytest.param(
        {"servers": [{"host": 1, "port": 2}, {"host": 3}]},
        "servers = [\n    { host = 1, port = 2 },\n    { host = 3 },\n]\n",
        id="array-of-tables",
    ),
    pytest.param({"a": {"b": {"c": 1}}}, "\n[a]\n\n[a.b]\nc = 1\n", id="section-without-pairs"),
    pytest.param({"s": "a$\nb"}, 's = "a$\\nb"\n', id="dollar-kept-newline-escaped"),
    pytest.param({}, "", id="empty-dict"),
    pytest.param({"a": None}, "a = ::None::\n", id="none-value"),
    pytest.param([1, 2], "[1, 2]", id="top-level-list"),
    pytest.param(5, "5", id="top-level-int"),
    pytest.param(None, "::None::", id="top-level-none"),
    pytest.param("x", '"x"', id="top-level-str"),
    pytest.param({"a": [1, 2, 3, 4, 5]}, "a = [1, 2, 3, 4, 5]\n", id="five-one-line"),
    pytest.param({"a": [1, 2, 3, 4, 5, 6]}, "a = [\n" + "".join(f"    {i},\n" for i in range(1, 7)) + "]\n",
                 id="six-multi-line"),
    pytest.param({"a": [{"x": 1}]}, "a = [\n    { x = 1 },\n]\n", id="single-table-multi-line"),
    pytest.param({"a": [[1, 2], [3, 4]]}, "a = [[1, 2], [3, 4]]\n", id="array-of-arrays"),
    pytest.param({"a": ((1, 2), (3, 4))}, "a = [[1, 2], [3, 4]]\n", id="tuples-as-arrays"),
    pytest.param({"a": [[1, 2, 3, 4, 5, 6]]}, "a = [[\n" + "".join(f"    {i},\n" for i in range(1, 7)) + "]]\n",
                 id="long-inner-in-one-line-outer"),
    pytest.param(
        {"a": [[1, 2, 3, 4, 5, 6], 2, 3, 4, 5, 6]},
        "a = [\n    [\n" + "".join(f"        {i},\n" for i in range(1, 7)) + "    ],\n"
        + "".join(f"    {i},\n" for i in range(2, 7)) + "]\n",
        id="long-inner-in-multi-line-outer",
    ),
    pytest.param([{"a": {"b": 1}}], "[\n    { a = { b = 1 } },\n]", id="nested-inline-table"),
    pytest.param({"x": [None, 1], "y": [{"n": None}]}, "x = [::None::, 1]\ny = [\n    { n = ::None:: },\n]\n",
                 id="none-in-array-and-inline-table"),
    pytest.param({"t": [{}], "e": []}, "t = [\n    {  },\n]\ne = []\n", id="empty-inline-table-and-array"),
    pytest.param({"f": [2.0, 1e20, -0.0, math.inf, -math.inf]}, "f = [2.0, 1e+20, -0.0, inf, -inf]\n",
                 id="float-forms"),
    pytest.param({"f": [0.1 + 0.2, 1234567.89, 1e-5, 100.0, math.nan]},
                 "f = [0.30000000000000004, 1234567.89, 1e-05, 100.0, nan]\n", id="float-precision"),
    pytest.param({"i": [-(2**63), 2**63 - 1, IntSub(7), True, False]},
                 "i = [-9223372036854775808, 9223372036854775807, 7, true, false]\n", id="int-range-and-bools"),
    pytest.param({"s": "$ \t\n\r\"\\ \x00\x01\b\f\x1f\x7f café"},
                 's = "$ \\t\\n\\r\\"\\\\ \\u0000\\u0001\\b\\f\\u001F\\u007F café"\n', id="string-escapes"),
    pytest.param({"first": 1, "sub": {"x": 1}, "later": 2}, "first = 1\nlater = 2\n\n[sub]\nx = 1\n",
                 id="pairs-before-sections"),
    pytest.param(
        {"bare-key_1": 1, "": 2, "a b": 3, 'say "hi"': 4, "ключ": 5, "tab\there": 6, "1234": 7},
        'bare-key_1 = 1\n"" = 2\n"a b" = 3\n"say \\"hi\\"" = 4\n"ключ" = 5\n"tab\\there" = 6\n1234 = 7\n',
        id="keys-quoted-when-not-bare",
    ),
    pytest.param({"a b": {"c.d": {"e": 1}}}, '\n["a b"]\n\n["a b"."c.d"]\ne = 1\n', id="quoted-section-names"),
    pytest.param([{"a.b": 1}], '[\n    { "a.b" = 1 },\n]', id="inline-table-quoted-key"),
    pytest.param(DictSub(k=ListSub([StrSub("v")])), 'k = ["v"]\n', id="subclasses"),
    pytest.param({b"raw": 1}, "raw = 1\n", id="bytes-key"),
]


@pytest.mark.parametrize(("obj", "expected"), CASES)
def test_dumps_layout(obj, expected):
    assert toml_ext.dumps(obj) == expected


@pytest.mark.parametrize(("obj", "expected"), [c for c in CASES if isinstance(c.values[0], dict)
                                               and "::None::" not in c.values[1]])
def test_layout_reads_back_with_tomli(obj, expected):
    """Every None-free table in the layout table is valid TOML holding the same data."""
    assert same(tomli.loads(expected), plain(obj))


class Unsupported:
    pass


ERRORS = [
    pytest.param({"a": {1, 2}}, TypeError, "Unsupported type: <class 'set'>", id="set"),
    pytest.param({"a": b"x"}, TypeError, "Unsupported type: <class 'bytes'>", id="bytes-value"),
    pytest.param({"a": bytearray(b"x")}, TypeError, "Unsupported type: <class 'bytearray'>", id="bytearray-value"),
    pytest.param([Unsupported()], TypeError, "Unsupported type: <class 'test_toml.Unsupported'>", id="object"),
    pytest.param({"a": 2**63}, RuntimeError, "int out of range for a 64-bit integer: 9223372036854775808",
                 id="int-too-big"),
    pytest.param({"a": -(2**63) - 1}, RuntimeError, "int out of range for a 64-bit integer: -9223372036854775809",
                 id="int-too-small"),
    pytest.param({1: "x"}, RuntimeError, "map key must be str, not int", id="int-key"),
    pytest.param({"a": "\ud800"}, RuntimeError, "str is not valid UTF-8 (lone surrogate at index 0)",
                 id="lone-surrogate"),
]


@pytest.mark.parametrize(("obj", "exc", "message"), ERRORS)
def test_dumps_errors(obj, exc, message):
    with pytest.raises(exc) as info:
        toml_ext.dumps(obj)
    assert str(info.value).startswith(message)


def test_self_containing_dict_raises_value_error():
    d: dict = {}
    d["self"] = d
    with pytest.raises(ValueError, match="nesting too deep"):
        toml_ext.dumps(d)


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_very_deep_nesting_raises_value_error(kind):
    obj: object = 1
    for _ in range(100_000):
        obj = [obj] if kind == "list" else {"k": obj}
    with pytest.raises(ValueError, match="nesting too deep"):
        toml_ext.dumps(obj)


def test_nesting_at_the_bound_is_written():
    obj: object = 1
    for _ in range(512):
        obj = [obj]
    assert toml_ext.dumps(obj) == "[" * 512 + "1" + "]" * 512


# --- files ----------------------------------------------------------------


def test_dump_writes_what_dumps_returns(tmp_path):
    path = tmp_path / "out.toml"
    toml_ext.dump(WORKED | {"none": 0}, str(path))
    assert path.read_text(encoding="utf-8") == toml_ext.dumps(WORKED | {"none": 0})
    assert tomli.loads(path.read_text(encoding="utf-8"))["db"]["inner"] == {"z": 1.0}


def test_dump_replaces_existing_content(tmp_path):
    path = tmp_path / "out.toml"
    path.write_text("x = 1\n" * 1000)
    toml_ext.dump(obj={"a": 1}, filepath=str(path))
    assert path.read_text() == "a = 1\n"


@pytest.mark.parametrize("bad", [{"a": {1}}, {"a": 2**64}, "self-ref"])
def test_dump_conversion_error_leaves_file_untouched(tmp_path, bad):
    if bad == "self-ref":
        bad = {}
        bad["x"] = bad
    path = tmp_path / "keep.toml"
    path.write_bytes(b"original = true\n")
    with pytest.raises((TypeError, RuntimeError, ValueError)):
        toml_ext.dump(bad, str(path))
    assert path.read_bytes() == b"original = true\n"


def test_dump_missing_directory(tmp_path):
    path = str(tmp_path / "no" / "such" / "dir" / "x.toml")
    with pytest.raises(ValueError) as info:
        toml_ext.dump({"a": 1}, path)
    assert str(info.value) == "Cannot open file for writing: " + path


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("size", [10, 1 << 20])
def test_dump_reports_write_failure(size):
    with pytest.raises(RuntimeError, match=r"^Cannot write file: /dev/full \(No space left on device\)$"):
        toml_ext.dump({"s": "x" * size}, "/dev/full")


def test_dump_refuses_path_with_nul(tmp_path):
    path = str(tmp_path / "a") + "\0b"
    with pytest.raises(ValueError) as info:
        toml_ext.dump({"a": 1}, path)
    # The message is a C string, so it ends where the path's NUL stands.
    assert str(info.value) == "Cannot open file for writing: " + str(tmp_path / "a")
    assert list(tmp_path.iterdir()) == []


def test_dump_accepts_bytes_path(tmp_path):
    path = tmp_path / "b.toml"
    toml_ext.dump({"a": 1}, os.fsencode(path))
    assert path.read_text() == "a = 1\n"


@pytest.mark.parametrize(
    ("call", "args"),
    [("dumps", ()), ("dump", ({"a": 1},)), ("dump", ({"a": 1}, 5)), ("dumps", ({}, 1))],
)
def test_bad_arguments_raise_type_error(call, args):
    with pytest.raises(TypeError):
        getattr(toml_ext, call)(*args)


# --- module surface -------------------------------------------------------


def test_module_and_function_docstrings():
    assert toml_ext.__doc__ == "Fast TOML reader and writer implemented in C++"
    assert toml_ext.dumps.__doc__.rstrip().endswith("Serialize a Python dict to a TOML string.")
    assert toml_ext.dump.__doc__.rstrip().endswith("Serialize a Python dict and write to a file.")
    assert toml_ext.dumps(obj={"k": 1}) == "k = 1\n"
    assert not hasattr(toml_ext, "loads")


def test_refuses_sub_interpreters():
    code = textwrap.dedent(
        """
        import _interpreters
        interp = _interpreters.create()
        try:
            err = _interpreters.exec(interp, "import codec_tarn.toml_ext")
        finally:
            _interpreters.destroy(interp)
        print(err.type.__name__ if err else "loaded")
        print(err.msg if err else "")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    kind, message = out.splitlines()[:2]
    assert kind == "ImportError"
    assert "does not support loading in subinterpreters" in message


def test_repeated_large_dumps_do_not_grow_memory():
    doc = {f"section{i}": {"name": "x" * 40, "values": list(range(50)), "f": [0.5] * 20} for i in range(400)}
    for _ in range(5):
        toml_ext.dumps(doc)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(40):
        toml_ext.dumps(doc)
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kib < 8 * 1024, f"peak memory grew by {grown_kib} KiB over 40 calls"
