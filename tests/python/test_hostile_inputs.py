"""Hostile inputs, across the three codecs: each one gives its documented error,
never a crash, a huge allocation or a silently different result.

The per-codec suites hold the basic cases (a 4 GiB count or length in
test_msgpack.py, 100000 nested lists in test_nix.py and test_toml.py); this
table adds what they leave out: the file entry points, deep and cyclic objects
in every serialiser, paths with NUL bytes, and grammar files that are not
libraries.
"""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest
import tomli

from codec_tarn import msgpack_ext, nix_ext, toml_ext
from helpers import INVALID_UTF8, asan_loaded, isolated_package, nested, same, self_containing_list

NESTING = "nesting too deep"
SYNTAX_ERROR = "nix reader: syntax error in input (unsupported construct or malformed source)"


def h(text: str) -> bytes:
    return bytes.fromhex(text)


# --- MessagePack: lengths and counts the input cannot back -------------------

# Each declares far more than it holds; the unpacker must fail on the missing
# bytes without first allocating what the header promises.
HOSTILE_MSGPACK = [
    pytest.param("db 7f ff ff ff 61 62 63 64 65", "Buffer overflow reading string", id="str32-2GiB-in-10-bytes"),
    pytest.param("c6 7f ff ff ff 61 62 63 64 65", "Buffer overflow reading bytes", id="bin32-2GiB-in-10-bytes"),
    pytest.param("81 db 7f ff ff ff 61 62 63 64", "Buffer overflow reading string", id="map-key-2GiB"),
    pytest.param("da ff ff 61", "Buffer overflow reading string", id="str16-64KiB-in-4-bytes"),
    pytest.param("91 91 db ff ff ff ff 00", "Buffer overflow reading string", id="nested-4GiB-str"),
    pytest.param("dd ff ff ff ff db ff ff ff ff", "Buffer overflow reading string", id="4Gi-array-of-4GiB-str"),
    pytest.param("df ff ff ff ff a1 6b dd ff ff ff ff", "Buffer overflow reading byte", id="4Gi-map-of-4Gi-arrays"),
    pytest.param("92 c6 ff ff ff ff", "Buffer overflow reading bytes", id="4GiB-bin-in-array"),
]


@pytest.mark.parametrize("hexed, message", HOSTILE_MSGPACK)
@pytest.mark.parametrize("entry", ["unpack", "unpack_file"])
def test_msgpack_lengths_beyond_the_input(tmp_path, entry, hexed, message):
    data = h(hexed)
    with pytest.raises(RuntimeError) as info:
        if entry == "unpack":
            msgpack_ext.unpack(data)
        else:
            path = tmp_path / "hostile.bin"
            path.write_bytes(data)
            msgpack_ext.unpack_file(str(path))
    assert str(info.value) == message


LIMITED_SCRIPT = """
import resource, sys
from codec_tarn import msgpack_ext
limit = 256 * 1024 * 1024  # far below the 2 to 4 GiB the headers declare
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for hexed in sys.argv[1:]:
    try:
        msgpack_ext.unpack(bytes.fromhex(hexed))
    except Exception as exc:
        print(exc)
"""


@pytest.mark.skipif(asan_loaded(), reason="AddressSanitizer reserves more address space than the limit")
def test_msgpack_lengths_beyond_the_input_allocate_nothing_large():
    cases = [p.values[0].replace(" ", "") for p in HOSTILE_MSGPACK]
    out = subprocess.run([sys.executable, "-c", LIMITED_SCRIPT, *cases],
                         capture_output=True, text=True, check=True, timeout=60).stdout.splitlines()
    assert out == [p.values[1] for p in HOSTILE_MSGPACK]


# Counts are claims, not sizes: each element takes at least one byte, so what
# unpack holds while it works stays within a small multiple of the input, even
# when the claims are 4 Gi elements at every level.
CLAIMS_BEYOND_THE_INPUT = {
    "array-claim-then-10MB-of-zeros": "bytes.fromhex('ddffffffff') + bytes(10_000_000)",
    "512-nested-claims-then-2MB-of-zeros": "bytes.fromhex('ddffffffff') * 512 + bytes(2_000_000)",
}

PEAK_SCRIPT = """
import sys
from codec_tarn import msgpack_ext

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))

data = eval(sys.argv[1])
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak (VmHWM) to the current size, so building the input does not count
before = status("VmRSS:")
try:
    msgpack_ext.unpack(data)
    print("no error")
except Exception as exc:
    print(type(exc).__name__, exc)
print(len(data), status("VmHWM:") - before)
"""

# A list holds 8 bytes per element, and every input byte may be one: 8 times
# the input is what a valid document of that size can take. Three times that
# leaves room for the first reservations and for growing.
PEAK_PER_INPUT_BYTE = 24


@pytest.mark.skipif(asan_loaded(), reason="AddressSanitizer's own memory swamps the figures")
@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux's /proc/self/clear_refs")
@pytest.mark.parametrize("expression", CLAIMS_BEYOND_THE_INPUT.values(), ids=CLAIMS_BEYOND_THE_INPUT.keys())
def test_msgpack_claims_beyond_the_input_hold_little_memory(expression):
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, expression],
                         capture_output=True, text=True, check=True, timeout=120).stdout.splitlines()
    size, grown = (int(x) for x in out[1].split())
    print(f"input {size:,} bytes: peak memory grew by {grown / 2**20:.1f} MiB, {grown / size:.1f} x the input")
    assert out[0] == "DecodeRuntimeError Buffer overflow reading byte"
    assert grown < PEAK_PER_INPUT_BYTE * size


# --- Invalid UTF-8 in strings and keys -----------------------------------------

def msgpack_str(raw: bytes) -> bytes:
    return bytes([0xA0 | len(raw)]) + raw


@pytest.mark.parametrize("raw", INVALID_UTF8, ids=lambda b: b.hex())
@pytest.mark.parametrize("where", ["msgpack-value", "msgpack-key", "nix-value", "nix-key", "nix-indented",
                                   "nix-path-component"])
def test_invalid_utf8_is_a_decode_error(raw, where):
    documents = {
        "msgpack-value": lambda: msgpack_ext.unpack(b"\x92\x01" + msgpack_str(raw)),
        "msgpack-key": lambda: msgpack_ext.unpack(b"\x82\xa1a\x01" + msgpack_str(raw) + b"\x02"),
        "nix-value": lambda: nix_ext.loads(b'{ a = [ "ok" "' + raw + b'" ]; }'),
        "nix-key": lambda: nix_ext.loads(b'{ "' + raw + b'" = 1; }'),
        "nix-indented": lambda: nix_ext.loads(b"{ a = ''\n  " + raw + b"\n''; }"),
        "nix-path-component": lambda: nix_ext.loads(b'{ a."' + raw + b'".b = 1; }'),
    }
    with pytest.raises(UnicodeDecodeError):
        documents[where]()


@pytest.mark.parametrize("raw", INVALID_UTF8, ids=lambda b: b.hex())
def test_invalid_utf8_through_the_file_readers(tmp_path, raw):
    nix_file = tmp_path / "bad.nix"
    nix_file.write_bytes(b'{ k = "' + raw + b'"; }')
    mp_file = tmp_path / "bad.bin"
    mp_file.write_bytes(b"\x81" + msgpack_str(raw) + b"\xc0")
    with pytest.raises(UnicodeDecodeError):
        nix_ext.load(str(nix_file))
    with pytest.raises(UnicodeDecodeError):
        msgpack_ext.unpack_file(str(mp_file))
    # The shared reader is fine afterwards.
    assert nix_ext.loads("{ k = 1; }") == {"k": 1}


@pytest.mark.parametrize("raw", INVALID_UTF8, ids=lambda b: b.hex())
def test_toml_bytes_key_with_invalid_utf8_is_a_decode_error(raw):
    with pytest.raises(UnicodeDecodeError):
        toml_ext.dumps({"ok": 1, raw: 2})


# --- NUL bytes ------------------------------------------------------------------

@pytest.mark.parametrize("text", [
    b"{ a = 1; }\x00",
    b"\x00",
    b"# comment \x00\n{ }",
    b"/* \x00 */ 1",
    b'{ "k\x00" = 1; }',
    b'[ "\\\x00" ]',
    b"[ ''\x00'' ]",
], ids=["after-document", "alone", "in-line-comment", "in-block-comment", "in-key", "escaped", "indented"])
def test_nix_reader_refuses_nul_anywhere(text):
    # Nix text cannot hold NUL; the reader must not cut the document there.
    with pytest.raises(RuntimeError) as info:
        nix_ext.loads(text)
    assert str(info.value).startswith(SYNTAX_ERROR + " at line ")


def test_nul_bytes_survive_msgpack_and_toml():
    obj = {"k\x00ey": "va\x00lue", "\x00": ["\x00" * 3, b"\x00\x00"]}
    assert msgpack_ext.unpack(msgpack_ext.pack(obj)) == obj
    text_obj = {"k\x00ey": "va\x00lue", "\x00": ["\x00" * 3]}
    text = toml_ext.dumps(text_obj)
    assert "\x00" not in text
    assert tomli.loads(text) == text_obj


def assert_nul_paths_refused(tmp_path: Path, call, as_bytes: bool) -> None:
    # The system would see the path cut at the NUL: a decoy at the cut path must
    # be neither read nor written, and nothing else may be created.
    decoy = tmp_path / "decoy"
    decoy.write_bytes(b"\x01")
    (tmp_path / "sub").mkdir()
    for path in ["decoy\x00.nix", "sub/decoy\x00/x", "missing\x00/x"]:
        with pytest.raises(ValueError) as info:
            call(path.encode() if as_bytes else path)
        assert str(info.value).startswith("Cannot open file")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["decoy", "sub"]
    assert list((tmp_path / "sub").iterdir()) == []
    assert decoy.read_bytes() == b"\x01"


@pytest.mark.parametrize("role", ["load", "dump"])
@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_paths_with_nul_are_refused(tmp_path, monkeypatch, codec, role, as_bytes):
    monkeypatch.chdir(tmp_path)
    call = codec.load if role == "load" else lambda p: codec.dump(codec.document([1]), p)
    assert_nul_paths_refused(tmp_path, call, as_bytes)


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_msgpack_paths_with_nul_are_refused_when_touched(tmp_path, monkeypatch, as_bytes):
    monkeypatch.chdir(tmp_path)
    assert_nul_paths_refused(tmp_path, lambda p: msgpack_ext.pack_file([1], p, touch=True), as_bytes)


# --- Nesting: deep and self-containing objects ------------------------------------

def self_dict() -> dict:
    d: dict = {"a": 1}
    d["self"] = d
    return d


def list_dict_cycle() -> list:
    a: list = []
    d = {"back": a}
    a.append([d])
    return a


def tuple_cycle() -> tuple:
    inner: list = []
    t = (1, inner)
    inner.append(t)
    return t


def shared_not_cyclic() -> dict:
    # The same list reached twice is not a cycle and must convert.
    shared = [1, 2]
    return {"a": shared, "b": [shared, shared]}


@pytest.mark.parametrize("make", [lambda: nested("leaf", 100_000, "mixed"), lambda: self_containing_list([1]), self_dict,
                                  list_dict_cycle, tuple_cycle],
                         ids=["100000-mixed", "self-list", "self-dict", "list-dict-cycle", "tuple-cycle"])
def test_deep_and_cyclic_objects_are_refused(codec, make):
    with pytest.raises(ValueError, match=NESTING):
        codec.dumps(make())


@pytest.mark.parametrize("text", ["k = " + "[" * 100_000, "k = " + "{ a = " * 100_000, "k = " + "[{a = " * 50_000,
                                  "[" + "a." * 100_000 + "a]", "k" + ".k" * 100_000 + " = 1"],
                         ids=["arrays", "inline-tables", "mixed", "header", "dotted-key"])
def test_deep_toml_text_is_refused(text):
    with pytest.raises(toml_ext.TOMLDecodeError, match=NESTING):
        toml_ext.loads(text)


def test_shared_subobjects_are_not_cycles(codec):
    obj = shared_not_cyclic()
    assert same(codec.peer_loads(codec.encoded(obj)), {"a": [1, 2], "b": [[1, 2], [1, 2]]})


NIX_DEEP = [
    pytest.param("{ a = [ " * 50_000 + "1" + " ]; }" * 50_000, id="100000-sets-and-lists"),
    pytest.param("{ " + ".".join(["a"] * 1_000_000) + " = 1; }", id="dotted-path-1000000"),
    pytest.param("{ " + ".".join(["a"] * 300) + " = " + "[ " * 300 + "]" * 300 + "; }", id="path-plus-lists-600"),
    pytest.param("[ " + "{ x = 1; } " * 100_000 + "]", id="100000-siblings-ok"),
]


@pytest.mark.parametrize("text", NIX_DEEP)
@pytest.mark.parametrize("entry", ["loads", "load"])
def test_nix_deep_documents(tmp_path, entry, text):
    # A long dotted path nests without any brackets; it once built a tree so
    # deep that destroying it overflowed the stack.
    if entry == "loads":
        call = lambda: nix_ext.loads(text)  # noqa: E731
    else:
        path = tmp_path / "deep.nix"
        path.write_text(text, encoding="utf-8")
        call = lambda: nix_ext.load(str(path))  # noqa: E731
    if text.startswith("[ { x"):
        assert call() == [{"x": 1}] * 100_000
    else:
        with pytest.raises(ValueError, match=NESTING):
            call()
    assert nix_ext.loads("{ a.b = 1; }") == {"a": {"b": 1}}


def test_nix_dotted_path_at_the_bound_reads():
    # The root set and one set per path component but the last: 512 sets, the bound.
    text = "{ " + ".".join(["a"] * 512) + " = 1; }"
    value = nix_ext.loads(text)
    depth = 0
    while isinstance(value, dict):
        value = value["a"]
        depth += 1
    assert (depth, value) == (512, 1)
    with pytest.raises(ValueError, match=NESTING):
        nix_ext.loads("{ " + ".".join(["a"] * 513) + " = 1; }")


# --- Nix text that costs the parser far more than its size -------------------------

# A node with 65,534 or more children once corrupted the parser runtime's heap;
# run apart so that a regression fails this test instead of killing the suite.
CHILDREN_SCRIPT = """
from codec_tarn import nix_ext
assert nix_ext.loads("{ a = 1; }\\n" + "# c\\n" * 65534) == {"a": 1}
for text in ["[" * 65534, "[ " + "1 " * 70000]:
    try:
        nix_ext.loads(text)
    except RuntimeError as exc:
        print(exc)
"""


def test_nix_nodes_with_65534_children():
    run = subprocess.run([sys.executable, "-c", CHILDREN_SCRIPT], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    # 65,534 nested openers hold more parser state than their size allows, and
    # are abandoned on the way; 70,000 list items are parsed to the end.
    assert run.stdout.splitlines() == [SYNTAX_ERROR + " at line 1, column 18100; the input was abandoned: "
                                       "recovering from its errors took more work than its size allows",
                                       SYNTAX_ERROR + " at line 1, column 140003"]


# Each of these once kept the parser busy for seconds in error recovery whose
# cost grows with the square of the text; bench/bench_nix_hostile.py times them.
NIX_COSTLY_ERRORS = [
    pytest.param('"' * 50_000, id="50000-quotes"),
    pytest.param('"' * 50_001, id="50001-quotes"),
    pytest.param("'' " * 66_666, id="indented-string-openers-200KB"),
    pytest.param("{ a = 1; } " + "[ ] " * 20_000, id="values-after-the-document"),
    pytest.param("[ 1 2 ] " * 10_000 + "[", id="unclosed-after-many-values"),
]


@pytest.mark.parametrize("text", NIX_COSTLY_ERRORS)
def test_nix_costly_errors_are_syntax_errors(text):
    with pytest.raises(RuntimeError) as info:
        nix_ext.loads(text)
    assert str(info.value).startswith(SYNTAX_ERROR)


# The densest valid texts per byte, for the parser's work limits: none may be
# taken for a runaway parse.
NIX_DENSE_VALID = [
    pytest.param("{ a = 1; }\n" + "#\n" * 200_000, {"a": 1}, id="two-byte-comments"),
    pytest.param("[" + "[]" * 500_000 + "]", [[]] * 500_000, id="empty-lists"),
    pytest.param("[" + "{}" * 500_000 + "]", [{}] * 500_000, id="empty-sets"),
    pytest.param("[" + " 1" * 1_000_000 + " ]", [1] * 1_000_000, id="million-integers"),
    pytest.param("[" + '""' * 500_000 + "]", [""] * 500_000, id="empty-strings"),
    pytest.param("{ " + ".".join(["a"] * 511) + " = 1; }" + "/**/" * 100_000, None, id="long-dotted-path"),
    pytest.param("[" * 512 + "]" * 512, None, id="nested-at-the-bound"),
]


@pytest.mark.parametrize("text, expected", NIX_DENSE_VALID)
def test_nix_dense_valid_texts_parse(text, expected):
    value = nix_ext.loads(text)
    if expected is not None:
        assert value == expected
    else:
        assert isinstance(value, (dict, list))


# --- A grammar file that is not a library -------------------------------------------

def installed_grammar() -> Path:
    real = Path(nix_ext.__file__).parent / "libs" / "libtree-sitter-nix.so"
    if not real.exists():
        pytest.skip("the installed package has no libs/libtree-sitter-nix.so")
    return real


def import_with_grammar(copy, grammar: str):
    env = dict(os.environ, PYTHONPATH=str(copy.parent), tree_sitter_nix=grammar)
    script = (
        "try:\n"
        "    import codec_tarn.nix_ext as m\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "else:\n"
        "    print('imported', m.loads('[ 1 ]'))\n"
    )
    return subprocess.run([sys.executable, "-c", script], env=env, cwd=copy.parent,
                          capture_output=True, text=True, timeout=60)


def loadable_end(elf: bytes) -> int:
    """Where the last segment the dynamic loader maps from a 64-bit ELF file ends."""
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    end = 0
    for i in range(phnum):
        kind, _, offset, _, _, filesz = struct.unpack_from("<IIQQQQ", elf, phoff + i * phentsize)
        if kind == 1:  # PT_LOAD
            end = max(end, offset + filesz)
    return end


def not_a_library(tmp_path: Path, kind: str, grammar: Path) -> Path:
    target = tmp_path / f"grammar-{kind}"
    if kind == "text":
        target.write_text("this is not a shared object\n")
    elif kind == "empty":
        target.write_bytes(b"")
    elif kind.startswith("truncated-"):
        # An interrupted copy of the real grammar: the dynamic loader maps the
        # segments the header declares and used to die of SIGBUS beyond the end.
        data = grammar.read_bytes()
        end = loadable_end(data)
        keep = {"truncated-100-bytes": 100, "truncated-halfway": end // 2, "truncated-by-one-byte": end - 1}[kind]
        target.write_bytes(data[:keep])
    elif kind == "directory":
        target.mkdir()
    elif kind == "library-without-symbol":
        # A real shared object that does not export tree_sitter_nix.
        shutil.copy(Path(toml_ext.__file__), target)
    return target


@pytest.mark.parametrize("kind", ["text", "empty", "truncated-100-bytes", "truncated-halfway",
                                  "truncated-by-one-byte", "directory", "library-without-symbol"])
def test_grammar_file_that_is_not_a_library(tmp_path, kind):
    real = installed_grammar()
    copy, gone_grammar = isolated_package(tmp_path)
    grammar = not_a_library(tmp_path, kind, real)
    proc = import_with_grammar(copy, str(grammar))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "velm: failed to load tree-sitter parser symbol 'tree_sitter_nix'. Tried:",
        "  - " + gone_grammar,
        "  - " + str(grammar),
    ]


def test_grammar_variable_pointing_at_the_real_grammar_still_works(tmp_path):
    # The same isolated copy imports once the variable names a real grammar:
    # the failures above are the files' fault, not the set-up's.
    real = installed_grammar()
    copy, _ = isolated_package(tmp_path)
    grammar = tmp_path / "grammar.so"
    shutil.copy(real, grammar)
    proc = import_with_grammar(copy, str(grammar))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "imported [1]"
