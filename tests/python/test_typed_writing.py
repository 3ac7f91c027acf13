"""Writing typed values so that typed reading gives them back: dataclasses under
renamed keys (rename=), NamedTuple, TypedDict and Decimal, through all three
writers, with msgspec's MessagePack bytes as the oracle where it means the same."""

from __future__ import annotations

import dataclasses
import decimal
import enum
import uuid
from typing import Any, NamedTuple, Optional, TypedDict

import msgspec
import pytest

from codec_tarn import ValidationError, msgpack_ext, nix_ext, toml_ext


class Mode(enum.Enum):
    FAST = "fast"
    SAFE = "safe"


class Span(NamedTuple):
    start: int
    end: int = 0


class Limits(TypedDict):
    max_cores: int
    soft_limit: str


@dataclasses.dataclass
class Step:
    step_name: str
    run_after: list[int] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Job:
    job_id: uuid.UUID
    max_jobs: int
    build_mode: Mode
    unit_price: decimal.Decimal
    time_span: Span
    limits: Limits
    steps: list[Step]
    first_step: Optional[Step] = None
    _private: int = 0  # not written: its default comes back


JOB = Job(
    job_id=uuid.UUID(int=0x1234),
    max_jobs=8,
    build_mode=Mode.SAFE,
    unit_price=decimal.Decimal("12.50"),
    time_span=Span(3, 9),
    limits={"max_cores": 4, "soft_limit": "2G"},
    steps=[Step("fetch"), Step("build_all", [0])],
    first_step=Step("fetch", [1, 2]),
)


def write_msgpack(obj: Any, rename: Any) -> Any:
    return msgpack_ext.unpack(msgpack_ext.pack(obj, rename=rename))


def write_toml(obj: Any, rename: Any) -> Any:
    return toml_ext.loads(toml_ext.dumps(obj, rename=rename))


def write_nix(obj: Any, rename: Any) -> Any:
    return nix_ext.loads(nix_ext.dumps(obj, rename=rename))


# Each writer, and its reader giving the plain values it wrote.
WRITERS = [
    pytest.param(write_msgpack, id="msgpack"),
    pytest.param(write_toml, id="toml"),
    pytest.param(write_nix, id="nix"),
]

RENAMES = [
    pytest.param(None, id="none"),
    pytest.param("kebab", id="kebab"),
    pytest.param("camel", id="camel"),
    pytest.param("pascal", id="pascal"),
    pytest.param({"max_jobs": "jobs", "step_name": "name"}, id="mapping"),
    pytest.param(lambda name: name.upper() if name.startswith("m") else None, id="callable"),
]


def typed(plain_value: Any, tp: Any, rename: Any) -> Any:
    """`plain_value` read as `tp` by the typed builder, with `rename`."""
    return msgpack_ext.unpack(msgpack_ext.pack(plain_value), type=tp, rename=rename)


@pytest.mark.parametrize("write", WRITERS)
@pytest.mark.parametrize("rename", RENAMES)
def test_a_dataclass_written_with_rename_reads_back_with_it(write, rename):
    job = dataclasses.replace(JOB, _private=5)
    plain_value = write(job, rename)
    assert typed(plain_value, Job, rename) == dataclasses.replace(job, _private=0)
    if rename is not None:
        # The keys really are renamed: the names do not read as the fields.
        with pytest.raises(ValidationError):
            typed(plain_value, Job, None)


@pytest.mark.parametrize("write", WRITERS)
def test_rename_keys_dataclass_fields_and_nothing_else(write):
    doc = {"max_jobs": Step("one_two"), "steps": [{"run_after": 1}], "span": Span(1, 2)}
    assert write(doc, "camel") == {"max_jobs": {"stepName": "one_two", "runAfter": []}, "steps": [{"run_after": 1}],
                                   "span": [1, 2]}


@pytest.mark.parametrize("write", WRITERS)
def test_a_mapping_changed_between_calls_gives_its_new_keys(write):
    rename = {"step_name": "a"}
    assert write({"s": Step("x")}, rename) == {"s": {"a": "x", "run_after": []}}
    rename["step_name"] = "b"
    assert write({"s": Step("x")}, rename) == {"s": {"b": "x", "run_after": []}}


@pytest.mark.parametrize("write", WRITERS)
@pytest.mark.parametrize(
    ("rename", "error", "match"),
    [
        ("snake", ValueError, "rename must be one of"),
        (3, TypeError, "rename must be None, a str, a mapping or a callable"),
        (lambda name: 7, TypeError, "rename gave 7 for field 'step_name': keys are str"),
        (lambda name: "same", TypeError, r"Step: fields renamed to the same key \['same'\]"),
    ],
)
def test_a_bad_rename_is_refused(write, rename, error, match):
    with pytest.raises(error, match=match):
        write({"s": Step("x")}, rename)


@pytest.mark.parametrize("write", WRITERS)
def test_an_unknown_rename_is_refused_without_a_dataclass(write):
    with pytest.raises(ValueError, match="rename must be one of"):
        write({"a": 1}, "bogus")


@pytest.mark.parametrize("write", WRITERS)
def test_namedtuple_is_an_array_and_typeddict_a_map(write):
    value = {"span": Span(4), "limits": Limits(max_cores=2, soft_limit="1G")}
    plain_value = write(value, None)
    assert plain_value == {"span": [4, 0], "limits": {"max_cores": 2, "soft_limit": "1G"}}

    class Both(TypedDict):
        span: Span
        limits: Limits

    assert typed(plain_value, Both, None) == value
    assert type(typed(plain_value, Both, None)["span"]) is Span


DECIMALS = ["12.50", "-0", "0E-7", "1E+3", "-1.234567890123456789012345678901234567890", "Infinity", "-Infinity",
            "NaN", "-NaN", "sNaN"]


@pytest.mark.parametrize("write", WRITERS)
@pytest.mark.parametrize("text", DECIMALS)
def test_a_decimal_is_written_as_its_text_and_reads_back_to_it(write, text):
    d = decimal.Decimal(text)
    plain_value = write({"d": d}, None)
    assert plain_value == {"d": str(d)}
    back = typed(plain_value, dict[str, decimal.Decimal], None)["d"]
    # NaN is not equal to itself: the text tells the value, sign and digits included.
    assert (str(back), back.is_snan()) == (str(d), d.is_snan())


# ---- the same bytes as msgspec ---------------------------------------------------

@dataclasses.dataclass
class Plain:
    max_jobs: int
    keep_going_now: bool = False
    _hidden: int = 0


@pytest.mark.parametrize("rename", ["kebab", "camel", "pascal", "lower", "upper", None])
def test_renamed_dataclass_bytes_equal_msgspec_struct(rename):
    Struct = msgspec.defstruct(
        "Plain", [("max_jobs", int), ("keep_going_now", bool, False)], rename=rename
    )
    assert msgpack_ext.pack([Plain(3, True, 9)], rename=rename) == msgspec.msgpack.encode([Struct(3, True)])


@pytest.mark.parametrize(
    "value",
    [
        pytest.param(Step("a", [1]), id="dataclass"),
        pytest.param([Span(1, 2), Span(-3)], id="namedtuple"),
        pytest.param(Limits(max_cores=1, soft_limit="x"), id="typeddict"),
        pytest.param([decimal.Decimal(t) for t in DECIMALS], id="decimal"),
        pytest.param({"steps": JOB.steps, "span": JOB.time_span, "mode": Mode.FAST, "id": JOB.job_id,
                      "price": JOB.unit_price, "limits": JOB.limits}, id="nested"),
    ],
)
def test_msgpack_bytes_equal_msgspec(value):
    # (msgspec writes a dataclass's underscore fields, ormsgpack and these writers leave them out.)
    assert msgpack_ext.pack(value) == msgspec.msgpack.encode(value)


def test_pack_file_takes_rename(tmp_path):
    path = tmp_path / "s.msgpack"
    msgpack_ext.pack_file(Step("a"), path, rename="kebab")
    assert msgpack_ext.unpack_file(path) == {"step-name": "a", "run-after": []}


@pytest.mark.parametrize(
    ("dump", "load"),
    [(toml_ext.dump, toml_ext.load), (nix_ext.dump, nix_ext.load)],
    ids=["toml", "nix"],
)
def test_dump_takes_rename(tmp_path, dump, load):
    path = tmp_path / "s.txt"
    dump({"s": Step("a")}, path, rename="pascal")
    assert load(path) == {"s": {"StepName": "a", "RunAfter": []}}
