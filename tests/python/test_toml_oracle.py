"""Oracle tests: a real TOML parser (tomli) reads back what toml_ext writes."""

from __future__ import annotations

import tomli
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from codec_tarn import toml_ext
from helpers import plain, same


CONTROL = "".join(map(chr, range(0x20))) + "\x7f"

awkward_keys = st.one_of(
    st.text(max_size=12),
    st.sampled_from(["", " ", "a b", "a.b", ".", '"', "'", "\\", "[x]", "=", "#", "ключ", "键", "\x00", "\x7f",
                     "tab\tkey", "line\nkey", "bare-key_1", "1234", "true", "inf", "nan"]),
    st.text(alphabet=CONTROL + "ab.", max_size=5),
)

strings = st.one_of(st.text(), st.text(alphabet=CONTROL + "a$\"'\\é€😀", max_size=20))

scalars = st.one_of(
    st.booleans(),
    st.integers(min_value=-(2**63), max_value=2**63 - 1),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.1 + 0.2, -0.0, 1e16, 1e-5, 5e-324, 1.7976931348623157e308, 123456789012345678.0]),
    strings,
)

values = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=8),
        st.lists(children, max_size=8).map(tuple),
        st.dictionaries(awkward_keys, children, max_size=6),
    ),
    max_leaves=40,
)

documents = st.dictionaries(awkward_keys, values, max_size=8)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents)
def test_tomli_reads_back_generated_documents(doc):
    text = toml_ext.dumps(doc)
    assert same(tomli.loads(text), plain(doc), key_order=False), text


@settings(max_examples=300, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False))
def test_floats_are_written_as_python_repr(x):
    assert toml_ext.dumps([x]) == f"[{x!r}]"
    assert same(tomli.loads(toml_ext.dumps({"x": x}))["x"], x)


@settings(max_examples=300, deadline=None)
@given(strings)
def test_every_string_round_trips(s):
    doc = {"value": s, s: "as key"}
    text = toml_ext.dumps(doc)
    # Only the line feeds that end pairs are raw; every control character is escaped.
    assert not any(c in text for c in CONTROL if c != "\n"), repr(text)
    assert text.count("\n") == len(doc)
    assert tomli.loads(text) == doc


def test_every_single_byte_character_round_trips():
    doc = {chr(c): chr(c) * 3 for c in range(0x100)}
    assert tomli.loads(toml_ext.dumps(doc)) == doc
