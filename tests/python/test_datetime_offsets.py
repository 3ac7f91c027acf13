"""The UTC offset of a datetime or time is asked of the object itself, so a
subclass may override utcoffset(): every writer of dates checks what it gets
before reading it as a timedelta."""

from __future__ import annotations

import datetime as dt

import pytest

from codec_tarn import msgpack_ext, toml_ext

TZ = dt.timezone(dt.timedelta(hours=2))


class OddOffset(dt.datetime):
    def utcoffset(self):
        return 7200


class OddTime(dt.time):
    def utcoffset(self):
        return "02:00"


@pytest.mark.parametrize("codec", ["msgpack", "toml"], indirect=True)  # Nix has no dates
def test_an_offset_that_is_not_a_timedelta_is_refused(codec):
    with pytest.raises(TypeError, match=r"^utcoffset\(\) returned int, not a timedelta$"):
        codec.dumps(codec.document(OddOffset(2024, 5, 1, 12, tzinfo=TZ)))


def test_a_time_offset_that_is_not_a_timedelta_is_refused():
    with pytest.raises(TypeError, match=r"^utcoffset\(\) returned str, not a timedelta$"):
        toml_ext.dumps({"v": OddTime(12, 30, tzinfo=TZ)})


@pytest.mark.parametrize(
    ("value", "toml", "seconds"),
    [
        (dt.datetime(2024, 5, 1, 12, tzinfo=TZ), "v = 2024-05-01T12:00:00+02:00\n", 1714557600),
        (dt.datetime(2024, 5, 1, 12, tzinfo=dt.timezone(-dt.timedelta(hours=9, minutes=30))),
         "v = 2024-05-01T12:00:00-09:30\n", 1714599000),
    ],
)
def test_offsets_are_read_the_same_way_by_both_writers(value, toml, seconds):
    assert toml_ext.dumps({"v": value}) == toml
    assert msgpack_ext.pack(value) == b"\xd6\xff" + seconds.to_bytes(4, "big")
    assert msgpack_ext.unpack(msgpack_ext.pack(value)) == value
