"""unpack_iter over a file far larger than its reading window keeps memory flat."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from codec_tarn import msgpack_ext
from helpers import asan_loaded

FILE_SIZE = 72 * 1024 * 1024  # beyond 64 MiB
RECORDS_PER_BATCH = 5_000

ITERATE = """
import os, sys
from codec_tarn import msgpack_ext

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

base = peak = rss()
it = msgpack_ext.unpack_iter(sys.argv[1])
first = next(it)
count = 1
for value in it:
    if value["id"] != count:
        sys.exit(f"value {count} is {value['id']}")
    count += 1
    if count % 2000 == 0:
        peak = max(peak, rss())
print(count, base, max(peak, rss()))
"""


def record(i: int) -> dict:
    return {"id": i, "name": f"record-{i}", "tags": ["a", "b", i % 7], "blob": bytes(i % 251 for _ in range(120))}


needs_plain_memory = pytest.mark.skipif(
    not os.path.exists("/proc/self/statm") or asan_loaded(),
    reason="needs /proc, and no AddressSanitizer (its quarantine keeps freed memory resident)")


@needs_plain_memory
def test_stream_over_a_large_file_keeps_memory_flat(tmp_path):
    path = tmp_path / "large.msgpack"
    written = 0
    count = 0
    with open(path, "wb") as f:
        while written < FILE_SIZE:
            batch = b"".join(msgpack_ext.pack(record(count + i)) for i in range(RECORDS_PER_BATCH))
            f.write(batch)
            written += len(batch)
            count += RECORDS_PER_BATCH
    out = subprocess.run([sys.executable, "-c", ITERATE, str(path)], capture_output=True, text=True, check=True,
                         timeout=600).stdout.split()
    seen, base, peak = (int(x) for x in out)
    grown = peak - base
    print(f"\n{written / 2**20:.0f} MiB, {seen} values: RSS {base / 2**20:.1f} MiB before, "
          f"peak {peak / 2**20:.1f} MiB (+{grown / 2**20:.1f} MiB)")
    assert seen == count
    # Reading the file whole would add its size; the window is a few MiB.
    assert grown < 16 * 2**20, f"RSS grew by {grown} bytes"


CLAIM = """
import os, sys
from codec_tarn import msgpack_ext

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

base = rss()
it = msgpack_ext.unpack_iter(sys.argv[1])
next(it)
try:
    next(it)
except RuntimeError as exc:
    print(exc)
print(base, rss())
"""


@needs_plain_memory
def test_stream_length_beyond_the_file_reads_no_further(tmp_path):
    # A bin that claims 4 GiB, in a file of 72 MiB: refused without reading the file into memory.
    path = tmp_path / "claim.msgpack"
    with open(path, "wb") as f:
        f.write(b"\x01\xc6\xff\xff\xff\xff")
        f.truncate(FILE_SIZE)
    lines = subprocess.run([sys.executable, "-c", CLAIM, str(path)], capture_output=True, text=True, check=True,
                           timeout=600).stdout.splitlines()
    assert lines[0] == "Buffer overflow reading bytes"
    base, after = (int(x) for x in lines[1].split())
    print(f"\nclaim of 4 GiB in a {FILE_SIZE / 2**20:.0f} MiB file: RSS +{(after - base) / 2**20:.1f} MiB")
    assert after - base < 16 * 2**20


AFTER_A_LARGE_VALUE = """
import os, sys
from codec_tarn import msgpack_ext

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

pending = msgpack_ext.pack(["y" * 40])
u = msgpack_ext.Unpacker(max_buffer_size=1 << 30)
base = rss()
large = msgpack_ext.pack(b"x" * (60 << 20))
for i in range(0, len(large), 1 << 20):  # as a socket delivers it
    u.feed(large[i:i + (1 << 20)])
u.feed(pending[:24])  # a value begun, not complete
value = next(u)
assert len(value) == 60 << 20
del value, large
held = rss()
u.feed(pending[24:])  # the pending value still comes whole
assert list(u) == [["y" * 40]]
print(held - base, rss() - base)
"""


@needs_plain_memory
def test_an_unpacker_gives_back_the_memory_of_a_large_value():
    # After the value is taken only the 24 pending bytes are kept, not the window that held it.
    out = subprocess.run([sys.executable, "-c", AFTER_A_LARGE_VALUE], capture_output=True, text=True,
                         check=True, timeout=600).stdout.split()
    held, after = (int(x) for x in out)
    print(f"\nheld {held / 2**20:.1f} MiB, after {after / 2**20:.1f} MiB")
    assert held < 4 * 2**20
    assert after < 4 * 2**20
