"""Memory stays flat while the entry points of all three modules run over and
over, on the success paths and on the failure paths (where a partly built tree
or a partly converted object must still be released).

Two measures, each after a warm-up and with generous slack; nothing is timed:

- the interpreter's count of allocated memory blocks over thousands of calls
  with small inputs: a call that leaks even one Python object adds a block per
  call, while the interpreter's own caches level off after a few hundred;
- the resident set size over rounds of calls with large inputs: a call that
  leaks its buffers or its tree adds megabytes per round.
"""

from __future__ import annotations

import gc
import os
import sys
import subprocess
from collections.abc import Callable

import pytest

import codec_tarn
from codec_tarn import msgpack_ext, nix_ext, toml_ext
from helpers import asan_loaded, self_containing_list

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")

WARM_CALLS = 1_000
MEASURED_CALLS = 3_000
BLOCK_SLACK = 500  # a leak of one object per call would be 3000

WARM_ROUNDS = 2
MEASURED_ROUNDS = 8
RSS_SLACK = 32 * 1024 * 1024  # a leak of the large input's tree per call would be hundreds of MiB


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def swallow(call: Callable[[], object], exc: type[BaseException] | None) -> None:
    if exc is None:
        call()
        return
    try:
        call()
    except exc:
        return
    raise AssertionError(f"{call} did not raise {exc.__name__}")


def records(n: int) -> list:
    return [{"id": i, "name": f"record number {i}", "ratio": i / 7, "ok": i % 2 == 0, "none": None,
             "tags": ["a", "b", "\u00fcmlaut"], "nested": {"x": [i, -i]}} for i in range(n)]


def late(payload: object, bad: object) -> dict:
    """A valid object whose last entry fails the conversion."""
    return {"records": payload, "last": bad}


# --- calls on small inputs: the block count ----------------------------------------

SMALL = {"a": [1, 2.5, "s", None, True], "b": {"c": "\u00e9\u20ac", "d": [[1], {"e": -1}]}}
SMALL_NIX = nix_ext.dumps(SMALL)
SMALL_MSGPACK = msgpack_ext.pack({**SMALL, "bin": b"\x00\x01", "big": 2**64 - 1})
SMALL_RECORDS = records(3)

SMALL_CALLS = [
    # success paths
    pytest.param(lambda: nix_ext.loads(SMALL_NIX), None, id="nix.loads"),
    pytest.param(lambda: nix_ext.dumps(SMALL), None, id="nix.dumps"),
    pytest.param(lambda: msgpack_ext.pack(SMALL), None, id="msgpack.pack"),
    pytest.param(lambda: msgpack_ext.unpack(SMALL_MSGPACK), None, id="msgpack.unpack"),
    pytest.param(lambda: toml_ext.dumps(SMALL), None, id="toml.dumps"),
    # failure paths, late in the input
    pytest.param(lambda: nix_ext.loads(SMALL_NIX[:-1] + "z = 1; z.y = 2; }"), RuntimeError, id="nix.loads-merge"),
    pytest.param(lambda: nix_ext.loads(SMALL_NIX.encode()[:-1] + b'z = "\xff"; }'), UnicodeDecodeError,
                 id="nix.loads-decode"),
    pytest.param(lambda: nix_ext.loads(SMALL_NIX[:-1] + "z = 1e999; }"), IndexError, id="nix.loads-float"),
    pytest.param(lambda: nix_ext.loads(SMALL_NIX + " ]"), RuntimeError, id="nix.loads-syntax"),
    pytest.param(lambda: nix_ext.dumps(late(SMALL_RECORDS, {1})), TypeError, id="nix.dumps-type"),
    pytest.param(lambda: nix_ext.dumps(late(SMALL_RECORDS, float("nan"))), ValueError, id="nix.dumps-nan"),
    pytest.param(lambda: nix_ext.dumps(late(SMALL_RECORDS, {b"\xff": 1})), UnicodeDecodeError,
                 id="nix.dumps-decode"),
    pytest.param(lambda: msgpack_ext.unpack(SMALL_MSGPACK[:-1]), RuntimeError, id="msgpack.unpack-truncated"),
    pytest.param(lambda: msgpack_ext.unpack(b"\x92" + SMALL_MSGPACK + b"\xa1\xff"), UnicodeDecodeError,
                 id="msgpack.unpack-decode"),
    pytest.param(lambda: msgpack_ext.unpack(b"\x82\xa1a" + SMALL_MSGPACK + b"\x90\x02"), ValueError,
                 id="msgpack.unpack-key"),
    pytest.param(lambda: msgpack_ext.unpack(b"\x92" + SMALL_MSGPACK + b"\xc7\x0c\xff" + b"\xff" * 12), ValueError,
                 id="msgpack.unpack-timestamp"),
    pytest.param(lambda: msgpack_ext.pack(late(SMALL_RECORDS, {1}), default=lambda o: [o, {2: o}]), ValueError,
                 id="msgpack.pack-default"),
    pytest.param(lambda: msgpack_ext.unpack(b"\x91" * 600), ValueError, id="msgpack.unpack-nesting"),
    pytest.param(lambda: msgpack_ext.pack(late(SMALL_RECORDS, {1})), TypeError, id="msgpack.pack-type"),
    pytest.param(lambda: msgpack_ext.pack(late(SMALL_RECORDS, 2**64)), RuntimeError, id="msgpack.pack-int"),
    pytest.param(lambda: toml_ext.dumps(late(SMALL_RECORDS, {1})), TypeError, id="toml.dumps-type"),
    pytest.param(lambda: toml_ext.dumps(late(SMALL_RECORDS, {b"\xff": 1})), UnicodeDecodeError,
                 id="toml.dumps-decode"),
    pytest.param(lambda: toml_ext.dumps(late(SMALL_RECORDS, self_containing_list([]))), ValueError,
                 id="toml.dumps-cycle"),
]


@pytest.mark.parametrize("call, exc", SMALL_CALLS)
def test_calls_leak_no_python_objects(call, exc):
    if sys.getallocatedblocks() == 0:
        pytest.skip("the interpreter's allocator is off (PYTHONMALLOC=malloc); LeakSanitizer watches that run")
    for _ in range(WARM_CALLS):
        swallow(call, exc)
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(MEASURED_CALLS):
        swallow(call, exc)
    gc.collect()
    grown = sys.getallocatedblocks() - before
    assert grown < BLOCK_SLACK, f"{grown} more memory blocks after {MEASURED_CALLS} calls"


# --- rounds on large inputs: the resident set size ------------------------------------

BIG = {"records": records(6_000), "blob": "x" * 1_000_000}
BIG_NIX = nix_ext.dumps(BIG)
BIG_MSGPACK = msgpack_ext.pack(BIG)
BIG_TOML_DOC = {f"section{i}": {"rows": records(15), "name": "n" * 200} for i in range(300)}


def nix_round(path: str) -> None:
    assert nix_ext.loads(nix_ext.dumps(BIG)) == BIG
    nix_ext.dump(BIG, path, indent=4, inline_lists=False)
    assert nix_ext.load(path) == BIG
    swallow(lambda: nix_ext.loads(BIG_NIX[:-1] + "z = 1; z.y = 2; }"), RuntimeError)
    swallow(lambda: nix_ext.loads(BIG_NIX.encode()[:-1] + b'z = "\xff"; }'), UnicodeDecodeError)
    swallow(lambda: nix_ext.dumps(late(BIG, float("inf"))), ValueError)
    swallow(lambda: nix_ext.dumps(late(BIG, {1})), TypeError)


def msgpack_round(path: str) -> None:
    assert msgpack_ext.unpack(msgpack_ext.pack(BIG)) == BIG
    msgpack_ext.pack_file(BIG, path, touch=True)
    assert msgpack_ext.unpack_file(path) == BIG
    swallow(lambda: msgpack_ext.unpack(BIG_MSGPACK[:-1]), RuntimeError)
    swallow(lambda: msgpack_ext.unpack(b"\x92" + BIG_MSGPACK + b"\xa1\xff"), UnicodeDecodeError)
    swallow(lambda: msgpack_ext.pack(late(BIG, {1})), TypeError)


def toml_round(path: str) -> None:
    assert len(toml_ext.dumps(BIG_TOML_DOC)) > 700_000
    toml_ext.dump(BIG_TOML_DOC, path)
    swallow(lambda: toml_ext.dumps(late(BIG_TOML_DOC, {1})), TypeError)
    swallow(lambda: toml_ext.dumps(late(BIG_TOML_DOC, {b"\xff": 1})), UnicodeDecodeError)


@pytest.mark.parametrize("round_", [nix_round, msgpack_round, toml_round], ids=["nix", "msgpack", "toml"])
def test_large_inputs_do_not_grow_resident_memory(tmp_path, round_):
    path = str(tmp_path / "big.out")
    for _ in range(WARM_ROUNDS):
        round_(path)
    gc.collect()
    before = rss_bytes()
    for _ in range(MEASURED_ROUNDS):
        round_(path)
    gc.collect()
    grown = rss_bytes() - before
    assert grown < RSS_SLACK, f"resident memory grew by {grown} bytes over {MEASURED_ROUNDS} rounds"


# --- one large document: the peak of a read and what stays after it -------------------

LARGE_READ_SCRIPT = """
import gc, json, os, sys
from codec_tarn import nix_ext

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def peak_of(read, text):
    gc.collect()
    base = rss()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restart the high-water mark
    value = read(text)
    with open("/proc/self/status") as f:
        peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))
    holding = rss() - base
    del value
    gc.collect()
    return peak - base, holding, rss() - base

doc = {"records": [{"id": i, "name": f"record number {i}", "ratio": i / 7, "ok": i % 2 == 0, "none": None,
                    "tags": ["a", "b", "\\u00fcmlaut"], "nested": {"x": [i, -i], "s": "text " * 3}}
                   for i in range(int(sys.argv[1]))]}
nix_text = nix_ext.dumps(doc).encode()
json_text = json.dumps(doc).encode()
del doc
print(len(nix_text), *peak_of(json.loads, json_text), *peak_of(nix_ext.loads, nix_text))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs a resettable high-water mark")
def test_large_nix_read_peak_and_what_stays():
    if asan_loaded():
        pytest.skip("AddressSanitizer's quarantine keeps freed memory resident")
    run = subprocess.run([sys.executable, "-c", LARGE_READ_SCRIPT, "135000"],
                         capture_output=True, text=True, timeout=600, check=True)
    size, json_peak, json_holding, _, peak, holding, after = map(int, run.stdout.split())
    mib = 1024 * 1024
    print(f"{size / mib:.0f} MiB of Nix: peak {peak / mib:.0f} MiB (json.loads {json_peak / mib:.0f}), "
          f"holding the value {holding / mib:.0f} MiB (json {json_holding / mib:.0f}), after {after / mib:.0f} MiB")
    assert size > 32 * mib
    # No syntax tree: the value and the text are all there is at the peak.
    assert peak <= 1.5 * json_peak + size
    # Nothing of the read but the value itself stays resident.
    assert holding <= 1.25 * json_holding + 16 * mib
    assert after <= 16 * mib


REFUSED_READ_SCRIPT = """
import os, sys
from codec_tarn import nix_ext

text = eval(sys.argv[1])
with open("/proc/self/statm") as f:
    base = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # restart the high-water mark
try:
    nix_ext.loads(text)
except RuntimeError:
    pass
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))
print(len(text), peak - base)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs a resettable high-water mark")
@pytest.mark.parametrize("expression", ["'[' * 131_072", "'{' * 131_072", "'\"' * 131_072 + 'x'"],
                         ids=["lists", "sets", "quotes"])
def test_refused_text_peak_memory_follows_its_size(expression):
    if asan_loaded():
        pytest.skip("AddressSanitizer's quarantine keeps freed memory resident")
    # Error recovery in small hostile texts is bounded by what the parse holds
    # at once, not by a fixed allowance that dwarfs the text.
    run = subprocess.run([sys.executable, "-c", REFUSED_READ_SCRIPT, expression],
                         capture_output=True, text=True, timeout=600, check=True)
    size, peak = map(int, run.stdout.split())
    print(f"{size} bytes refused: peak {peak / size:.1f} bytes per byte")
    assert peak <= 64 * size + (256 << 10)


SCATTERED_KEYS_SCRIPT = """
import gc, os, sys
from codec_tarn import msgpack_ext, nix_ext

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

# New key names keep turning up all through the document, as in real corpora:
# each is made among the objects of the read around it.
doc = {"records": [{"id": i, f"field_{i // 100}": f"record number {i}", "ratio": i / 7, "tags": ["a", "b"],
                    "nested": {f"k{i // 150}": [i, -i], "s": "text " * 3}} for i in range(200_000)]}
if sys.argv[1] == "nix":
    text, read = nix_ext.dumps(doc).encode(), nix_ext.loads
else:
    text, read = msgpack_ext.pack(doc), msgpack_ext.unpack
del doc
gc.collect()
before = rss()
value = read(text)
del value
gc.collect()
print(rss() - before)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.parametrize("codec", ["nix", "msgpack"])
def test_keys_made_during_a_large_read_do_not_pin_memory(codec):
    if asan_loaded():
        pytest.skip("AddressSanitizer's quarantine keeps freed memory resident")
    # Keys the shared key cache held on to would keep their arenas, and with
    # them much of the freed value's memory, resident.
    run = subprocess.run([sys.executable, "-c", SCATTERED_KEYS_SCRIPT, codec],
                         capture_output=True, text=True, timeout=600, check=True)
    after = int(run.stdout)
    print(f"{codec}: {after / (1 << 20):.1f} MiB resident after the value is freed")
    assert after <= 16 * (1 << 20)


@pytest.mark.parametrize("read", [nix_ext.loads, toml_ext.loads], ids=["nix", "toml"])
def test_loads_of_a_str_leaves_no_utf8_copy_attached_to_it(read):
    # CPython keeps a str's UTF-8 form, once made, as long as the str lives; sys.getsizeof counts it.
    text = 'a = "é"' if read is toml_ext.loads else '{ a = "é"; }'
    text = text + " " * 100_000
    size = sys.getsizeof(text)
    read(text)
    assert sys.getsizeof(text) == size
    bad = text.replace("é", "\ud800")
    size = sys.getsizeof(bad)
    with pytest.raises(codec_tarn.DecodeError):
        read(bad)
    assert sys.getsizeof(bad) == size
