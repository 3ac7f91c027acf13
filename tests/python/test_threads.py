"""Several Python threads call every entry point of the three modules at once,
on shared inputs, and every result is correct.

The entry points hold the interpreter lock from start to end, but Python code
can still run in the middle of a call (a list subclass's iterator while an
object is converted), and there another thread may take over. The tests make
that happen often: a tiny switch interval, iterators that give the lock away
for every element, and garbage whose finalizers parse Nix text on whichever
thread the collector happens to run.
"""

from __future__ import annotations

import gc
import random
import sys
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from codec_tarn import msgpack_ext, nix_ext, toml_ext

THREADS = 8
ROUNDS = 12


def records(n: int, tag: str) -> list:
    return [{"id": i, "tag": tag, "name": f"{tag}-{i}" * 3, "ratio": i / 3, "ok": i % 2 == 0,
             "nested": {"xs": [i, -i, 2.5], "s": "\u00e9\u20ac\U0001F600"}} for i in range(n)]


DOC = {"title": "shared", "records": records(300, "doc"), "empty": {}, "list": []}
NIX_TEXT = nix_ext.dumps(DOC)
NIX_TEXT_4 = nix_ext.dumps(DOC, indent=4, inline_lists=False)
MSGPACK_DOC = {**DOC, "blob": bytes(range(256)), "big": 2**64 - 1}
MSGPACK_BYTES = msgpack_ext.pack(MSGPACK_DOC)
TOML_TEXT = toml_ext.dumps(DOC)
SMALL_NIX = "{ a = [ 1 2 3 ]; b.c = \"x\"; }"
SMALL = {"a": [1, 2, 3], "b": {"c": "x"}}
SYNTAX_ERROR = "nix reader: syntax error in input (unsupported construct or malformed source)"


class SlowList(list):
    """A list whose conversion runs Python code that gives the lock away."""

    trace: list = []  # the thread of every step, to show the conversions interleave

    def __iter__(self) -> Iterator:
        for item in list.__iter__(self):
            time.sleep(0)
            SlowList.trace.append(threading.get_ident())
            yield item


def slow_doc() -> dict:
    return {"title": "shared", "records": SlowList(records(300, "doc")), "empty": {}, "list": SlowList()}


class Reenter:
    """Garbage whose finalizer parses Nix text with the shared reader."""

    seen: list = []

    def __init__(self) -> None:
        self.cycle = self

    def __del__(self) -> None:
        time.sleep(0)
        Reenter.seen.append(nix_ext.loads(SMALL_NIX) == SMALL)


def make_garbage() -> None:
    for _ in range(5):
        Reenter()


def entry_points(tmp: Path, shared_nix: Path, shared_msgpack: Path) -> list[Callable[[], None]]:
    """Every entry point once, each checking its own result."""
    nix_out = tmp / "out.nix"
    mp_out = tmp / "out.bin"
    toml_out = tmp / "out.toml"

    def nix_loads() -> None:
        make_garbage()
        assert nix_ext.loads(NIX_TEXT) == DOC

    def nix_load() -> None:
        make_garbage()
        assert nix_ext.load(str(shared_nix)) == DOC

    def nix_dumps() -> None:
        assert nix_ext.dumps(slow_doc()) == NIX_TEXT

    def nix_dump() -> None:
        nix_ext.dump(slow_doc(), str(nix_out), indent=4, inline_lists=False)
        assert nix_out.read_text(encoding="utf-8") == NIX_TEXT_4

    def nix_loads_error() -> None:
        with pytest.raises(RuntimeError, match="syntax error"):
            nix_ext.loads(NIX_TEXT + " ]")

    def msgpack_pack() -> None:
        assert msgpack_ext.pack({**slow_doc(), "blob": bytes(range(256)), "big": 2**64 - 1}) == MSGPACK_BYTES

    def msgpack_unpack() -> None:
        assert msgpack_ext.unpack(MSGPACK_BYTES) == MSGPACK_DOC

    def msgpack_pack_file() -> None:
        msgpack_ext.pack_file(MSGPACK_DOC, str(mp_out), touch=True)
        assert mp_out.read_bytes() == MSGPACK_BYTES

    def msgpack_unpack_file() -> None:
        assert msgpack_ext.unpack_file(str(shared_msgpack)) == MSGPACK_DOC

    def msgpack_unpack_error() -> None:
        with pytest.raises(RuntimeError, match="Buffer overflow"):
            msgpack_ext.unpack(MSGPACK_BYTES[:-3])

    def toml_dumps() -> None:
        assert toml_ext.dumps(slow_doc()) == TOML_TEXT

    def toml_dump() -> None:
        toml_ext.dump(slow_doc(), str(toml_out))
        assert toml_out.read_text(encoding="utf-8") == TOML_TEXT

    return [nix_loads, nix_load, nix_dumps, nix_dump, nix_loads_error, msgpack_pack, msgpack_unpack,
            msgpack_pack_file, msgpack_unpack_file, msgpack_unpack_error, toml_dumps, toml_dump]


@pytest.fixture
def busy_interpreter():
    """Switch threads as often as the interpreter allows, collect garbage often."""
    interval = sys.getswitchinterval()
    thresholds = gc.get_threshold()
    sys.setswitchinterval(1e-6)
    gc.set_threshold(50)
    Reenter.seen = []
    SlowList.trace = []
    try:
        yield
    finally:
        sys.setswitchinterval(interval)
        gc.set_threshold(*thresholds)
        gc.collect()


def test_every_entry_point_from_many_threads_at_once(tmp_path, busy_interpreter):
    shared_nix = tmp_path / "shared.nix"
    shared_nix.write_text(NIX_TEXT, encoding="utf-8")
    shared_msgpack = tmp_path / "shared.bin"
    shared_msgpack.write_bytes(MSGPACK_BYTES)

    start = threading.Barrier(THREADS)
    failures: list[BaseException] = []
    calls = [0] * THREADS

    def worker(n: int) -> None:
        mine = tmp_path / f"thread{n}"
        mine.mkdir()
        calls_here = entry_points(mine, shared_nix, shared_msgpack)
        order = random.Random(n)
        try:
            start.wait()
            for _ in range(ROUNDS):
                order.shuffle(calls_here)
                for call in calls_here:
                    call()
                    calls[n] += 1
        except BaseException as exc:  # reported from the main thread
            failures.append(exc)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    if failures:
        raise failures[0]
    assert calls == [ROUNDS * 12] * THREADS
    switches = sum(a != b for a, b in zip(SlowList.trace, SlowList.trace[1:]))
    assert switches > 100, "the conversions hardly interleaved; the test tested little"
    gc.collect()
    assert Reenter.seen and all(Reenter.seen), "the finalizers' own parses went wrong"


def test_one_shared_output_file_is_always_whole(tmp_path, busy_interpreter):
    # Each write and each read happens under the interpreter lock from open to
    # close, so a load in another thread sees one complete document or another.
    path = tmp_path / "shared.nix"
    docs = [{"who": n, "records": records(50, f"t{n}")} for n in range(THREADS)]
    nix_ext.dump(docs[0], str(path))
    start = threading.Barrier(THREADS)
    failures: list[BaseException] = []

    def worker(n: int) -> None:
        try:
            start.wait()
            for _ in range(ROUNDS):
                nix_ext.dump(docs[n], str(path))
                assert nix_ext.load(str(path)) in docs
        except BaseException as exc:
            failures.append(exc)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    if failures:
        raise failures[0]
