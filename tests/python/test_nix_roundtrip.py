"""loads(dumps(x)) gives x back for every writer configuration."""

import itertools

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from codec_tarn import nix_ext
from nix_tools import TEXT, VALUES


def exact(value):
    """A form that tells apart what == does not: int from float, -0.0 from 0.0, key order."""
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, int):
        return ("int", value)
    if isinstance(value, float):
        return ("float", value.hex())
    if isinstance(value, (list, tuple)):
        return [exact(v) for v in value]
    if isinstance(value, dict):
        return [(k, exact(v)) for k, v in value.items()]
    return value


def as_read(value):
    """What reading gives back: tuples become lists."""
    if isinstance(value, (list, tuple)):
        return [as_read(v) for v in value]
    if isinstance(value, dict):
        return {k: as_read(v) for k, v in value.items()}
    return value


FLAGS = list(itertools.product([False, True], repeat=3))


@pytest.mark.parametrize(("sort_keys", "inline_lists", "inline_arrays"), FLAGS)
@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(value=VALUES, indent=st.integers(0, 6), max_inline=st.integers(0, 12))
def test_round_trip(value, indent, max_inline, sort_keys, inline_lists, inline_arrays):
    text = nix_ext.dumps(value, indent=indent, sort_keys=sort_keys, inline_lists=inline_lists,
                         inline_arrays=inline_arrays, max_inline=max_inline)
    result = nix_ext.loads(text)
    assert result == as_read(value)
    assert exact(result) == exact(keys_sorted(value) if sort_keys else value)


def keys_sorted(value):
    """`value` with the keys of every dict in code point order."""
    if isinstance(value, (list, tuple)):
        return [keys_sorted(v) for v in value]
    if isinstance(value, dict):
        return {k: keys_sorted(value[k]) for k in sorted(value)}
    return value


@settings(max_examples=200, deadline=None)
@given(key=TEXT, value=TEXT)
def test_any_key_and_string_survive(key, value):
    assert nix_ext.loads(nix_ext.dumps({key: {key: value}})) == {key: {key: value}}
