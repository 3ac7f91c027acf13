"""Repeated packs and unpacks of a large object must not grow the process's memory."""

from __future__ import annotations

import gc
import os

import pytest

from codec_tarn import msgpack_ext


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def large_object() -> dict:
    return {
        "records": [
            {"id": i, "name": f"name-{i}" * 3, "score": i / 7, "flags": [True, False, None], "blob": bytes(40)}
            for i in range(20_000)
        ],
        "big": 2**64 - 1,
    }


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_repeated_pack_and_unpack_do_not_grow_memory():
    obj = large_object()
    data = msgpack_ext.pack(obj)
    assert len(data) > 1_000_000

    def cycle() -> None:
        assert msgpack_ext.unpack(msgpack_ext.pack(obj)) == obj

    for _ in range(3):  # let the allocators reach their steady state
        cycle()
    gc.collect()
    before = rss_bytes()
    for _ in range(30):
        cycle()
    gc.collect()
    grown = rss_bytes() - before
    # A leak of even one copy per cycle would add 30 x the packed size.
    assert grown < 10 * len(data), f"RSS grew by {grown} bytes"
