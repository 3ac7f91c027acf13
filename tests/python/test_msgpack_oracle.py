"""Round trips checked against the msgpack package as an independent oracle."""

from __future__ import annotations

import msgpack
from hypothesis import given, settings
from hypothesis import strategies as st

from codec_tarn import msgpack_ext
from helpers import same

scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=True, allow_infinity=True)
    | st.text()
    | st.binary()
)

documents = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=8) | st.dictionaries(st.text(max_size=12), children, max_size=8),
    max_leaves=60,
)


@settings(max_examples=300, deadline=None)
@given(documents)
def test_peer_decodes_what_we_pack(doc):
    data = msgpack_ext.pack(doc)
    assert same(msgpack.unpackb(data, raw=False, strict_map_key=False), doc)
    # Shortest forms everywhere, so the bytes match the peer's own encoding.
    assert data == msgpack.packb(doc, use_bin_type=True)


@settings(max_examples=300, deadline=None)
@given(documents)
def test_we_decode_what_the_peer_packs(doc):
    assert same(msgpack_ext.unpack(msgpack.packb(doc, use_bin_type=True)), doc)


@settings(max_examples=100, deadline=None)
@given(doc=documents)
def test_round_trip_through_a_file(doc, tmp_path_factory):
    path = tmp_path_factory.mktemp("rt") / "doc.msgpack"
    msgpack_ext.pack_file(doc, str(path))
    assert same(msgpack_ext.unpack_file(str(path)), doc)


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=64))
def test_arbitrary_bytes_decode_or_fail_cleanly(data):
    try:
        msgpack_ext.unpack(data)
    except (RuntimeError, ValueError, UnicodeDecodeError):
        pass
