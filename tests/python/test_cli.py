"""The codec-tarn converter, run as a subprocess the way users run it."""

from __future__ import annotations

import datetime
import fcntl
import json
import os
import resource
import subprocess
import sys
from pathlib import Path

import msgpack
import pytest
import tomli

from codec_tarn import msgpack_ext, nix_ext
from helpers import asan_loaded

if sys.version_info >= (3, 11):
    import tomllib
else:  # tomllib is 3.11's; tomli is the same reader
    import tomli as tomllib

DATA = {
    "name": "demo",
    "version": 3,
    "ratio": 0.1,
    "enabled": True,
    "tags": ["a", "b"],
    "owner": {"login": "ada", "ids": [1, 2, 3]},
    "rows": [{"id": 1}, {"id": 2}],
}

READ_BACK = {
    "nix": lambda raw: nix_ext.loads(raw),
    "msgpack": lambda raw: msgpack.unpackb(raw, raw=False),
    "json": lambda raw: json.loads(raw),
    "toml": lambda raw: tomli.loads(raw.decode()),
}

EXT = {"nix": ".nix", "msgpack": ".msgpack", "json": ".json", "toml": ".toml"}


def write_input(path: Path, fmt: str, obj) -> None:
    from codec_tarn import msgpack_ext

    if fmt == "nix":
        path.write_text(nix_ext.dumps(obj))
    elif fmt == "msgpack":
        path.write_bytes(msgpack_ext.pack(obj))
    else:
        path.write_text(json.dumps(obj))


def run(*args: str, stdin: bytes | None = None, cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "codec_tarn", *args],
        input=stdin,
        capture_output=True,
        cwd=cwd,
        timeout=60,
    )


@pytest.mark.parametrize("src", ["nix", "msgpack", "json"])
@pytest.mark.parametrize("dst", ["nix", "msgpack", "json", "toml"])
def test_every_format_pair_round_trips(tmp_path, src, dst):
    inp = tmp_path / f"in{EXT[src]}"
    out = tmp_path / f"out{EXT[dst]}"
    write_input(inp, src, DATA)
    result = run("convert", str(inp), str(out))
    assert result.returncode == 0, result.stderr
    assert READ_BACK[dst](out.read_bytes()) == DATA
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([inp.name, out.name])


def test_stdin_to_stdout_is_binary_safe():
    packed = msgpack.packb({"blob": "x", "n": 255, "nested": [b"\x00\xff".hex()]})
    result = run("convert", "-", "-", "--from", "msgpack", "--to", "msgpack", stdin=packed)
    assert result.returncode == 0, result.stderr
    assert msgpack.unpackb(result.stdout) == msgpack.unpackb(packed)


def test_nix_writer_options_reach_the_output(tmp_path):
    inp = tmp_path / "in.json"
    inp.write_text(json.dumps({"xs": [1, 2, 3]}))
    result = run("convert", str(inp), "-", "--to", "nix", "--indent", "4", "--no-inline-lists")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == "{\n    xs = [\n        1\n        2\n        3\n    ];\n}\n"
    result = run("convert", str(inp), "-", "--to", "nix", "--max-inline", "2")
    assert "xs = [\n" in result.stdout.decode()


def test_nixfmt_style_reaches_the_output(tmp_path):
    inp = tmp_path / "in.json"
    inp.write_text(json.dumps({"xs": [1, 2], "one": [3]}))
    result = run("convert", str(inp), "-", "--to", "nix", "--nix-style", "nixfmt")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == "{\n  xs = [\n    1\n    2\n  ];\n  one = [ 3 ];\n}\n"
    result = run("convert", str(inp), "-", "--to", "nix", "--nix-style", "nixfmt", "--indent", "4")
    assert result.returncode == 2
    assert result.stderr.decode().splitlines()[-1] == (
        "codec-tarn convert: error: argument --nix-style: nixfmt lays out the text itself: --indent, --max-inline, "
        "--no-inline-lists and --no-inline-arrays cannot be given with it")


def test_shipped_example_converts(tmp_path):
    example = Path(__file__).resolve().parents[2] / "examples" / "project.nix"
    if not example.exists():
        pytest.skip("examples/ not shipped alongside the tests")
    out = tmp_path / "project.toml"
    result = run("convert", str(example), str(out))
    assert result.returncode == 0, result.stderr
    assert tomli.loads(out.read_text()) == nix_ext.load(str(example))


ERROR_CASES = [
    # (input name, input bytes, extra args, text expected in the message)
    ("in.nix", b"{ a = ; }", ["--to", "json"], "syntax error"),
    ("in.json", b'{"x": Infinity}', ["--to", "nix"], "inf"),
    ("in.json", b'{"x": null}', ["--to", "toml"], "null"),
    ("in.json", b"[1, 2]", ["--to", "toml"], "table"),
    ("in.msgpack", msgpack.packb({"b": b"\x00"}, use_bin_type=True), ["--to", "json"], "bytes"),
    ("in.msgpack", b"\xdd\xff\xff\xff\xff", ["--to", "json"], "Buffer overflow"),
    ("in.txt", b"{}", ["--to", "json"], "extension"),
    ("in.toml", b"a = 1\nb = \n", ["--to", "json"], "cannot read toml from"),
    ("in.toml", b"[t]\nx = 1\n[t]\n", ["--to", "nix"], "(at line 3, column 3)"),
    ("in.toml", b"a = \"\xff\"\n", ["--to", "nix"], "utf-8"),
    ("in.toml", b"a = 99999999999999999999\n", ["--to", "json"], "Integer out of range"),
    ("in.toml", b"a = { b = 1 }\na.c = 2\n", ["--to", "json"], "(at line 2, column 1)"),
    ("in.msgpack", msgpack.packb(123) + b"\x01\xc1", ["--to", "json"], "in.msgpack: Unknown tag: 0xC1"),
    ("in.msgpack", msgpack.packb(123) + b"\x92\x01", ["--to", "json"], "in.msgpack: Buffer overflow reading byte"),
    ("in.msgpack", b"", ["--to", "json"], "in.msgpack: Cannot unpack empty input: it holds no MessagePack value"),
    # json's own refusal of deep nesting: a RecursionError before 3.14, a stack check from 3.14 on.
    ("in.json", b"[" * 100_000 + b"]" * 100_000, ["--to", "nix"], ("recursion", "Stack overflow")),
    ("in.json", b"{not json", ["--to", "nix"], "cannot read json"),
    # A key JSON would turn into a str without a word, the way Nix and TOML output refuse it.
    ("in.msgpack", msgpack.packb({1: 2}), ["--to", "json"], "cannot write json: map key must be str, not int"),
    ("in.msgpack", msgpack.packb({1: 2, "1": 3}), ["--to", "json"], "map key must be str, not int"),
    ("in.msgpack", msgpack.packb([{"a": [{None: 1}]}]), ["--to", "json"], "map key must be str, not NoneType"),
    ("in.msgpack", msgpack.packb({b"k": 1}, use_bin_type=True), ["--to", "json"], "map key must be str, not bytes"),
    # A bin key and an equal str key would become one key of the text format.
    ("in.msgpack", msgpack.packb({b"a": 1, "a": 2}, use_bin_type=True), ["--to", "nix"],
     "cannot write nix: map key 'a' is in one dict twice, as bytes and as str"),
    ("in.msgpack", msgpack.packb({"a": 1, b"a": 2}, use_bin_type=True), ["--to", "toml"],
     "cannot write toml: map key 'a' is in one dict twice, as str and as bytes"),
]


@pytest.mark.parametrize("to", ["nix", "toml", "json"])
def test_a_non_str_key_gets_one_message_in_every_text_format(tmp_path, to):
    inp = tmp_path / "in.msgpack"
    inp.write_bytes(msgpack.packb({"t": {2.5: 1}}))
    result = run("convert", str(inp), str(tmp_path / f"out.{to}"))
    assert result.stderr.decode() == f"codec-tarn: error: cannot write {to}: map key must be str, not float\n"


def test_msgpack_to_msgpack_keeps_ext_and_datetime_keys(tmp_path):
    import datetime as dt

    data = msgpack.packb({msgpack.ExtType(3, b"k"): 1, dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc): 2},
                         datetime=True)
    inp = tmp_path / "in.msgpack"
    inp.write_bytes(data)
    out = tmp_path / "out.msgpack"
    result = run("convert", str(inp), str(out))
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == data


@pytest.mark.parametrize("name, raw, extra, expected", ERROR_CASES)
@pytest.mark.parametrize("existing", [False, True])
def test_errors_are_one_line_and_leave_output_alone(tmp_path, name, raw, extra, expected, existing):
    inp = tmp_path / name
    inp.write_bytes(raw)
    out = tmp_path / "result.out"
    if existing:
        out.write_bytes(b"precious")
    before = sorted(p.name for p in tmp_path.iterdir())
    result = run("convert", str(inp), str(out), *extra)
    assert result.returncode != 0
    err = result.stderr.decode()
    assert err.count("\n") == 1 and err.startswith("codec-tarn: error:"), err
    assert "Traceback" not in err
    assert any(e in err for e in (expected if isinstance(expected, tuple) else (expected,))), err
    assert sorted(p.name for p in tmp_path.iterdir()) == before  # no temp file left behind
    if existing:
        assert out.read_bytes() == b"precious"


def test_missing_input_and_unwritable_output(tmp_path):
    result = run("convert", str(tmp_path / "absent.json"), str(tmp_path / "out.nix"))
    assert result.returncode == 1
    assert "cannot read" in result.stderr.decode()
    assert not (tmp_path / "out.nix").exists()
    inp = tmp_path / "in.json"
    inp.write_text("{}")
    result = run("convert", str(inp), str(tmp_path / "no" / "such" / "dir" / "out.nix"))
    assert result.returncode == 1
    assert "cannot write" in result.stderr.decode()


def test_new_output_gets_ordinary_permissions(tmp_path):
    inp = tmp_path / "in.json"
    inp.write_text("{}")
    out = tmp_path / "out.msgpack"
    assert run("convert", str(inp), str(out)).returncode == 0
    umask = os.umask(0)
    os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o666 & ~umask


def test_console_script_is_installed():
    script = Path(sys.executable).parent / "codec-tarn"
    result = subprocess.run([str(script), "--version"], capture_output=True, timeout=60)
    assert result.returncode == 0
    assert result.stdout.decode().startswith("codec-tarn ")


# --- TOML input ------------------------------------------------------------------------

TOML_DOC = """\
title = "r\\u00e9sum\\u00e9 \\U0001F600 \\t tab"
count = -42
ratio = 0.1
big = 1e300
on = true
ports = [ 8000, 8001 ]
mixed = [ [1, 2], ["a"], [] ]
point = { x = 1.5, y = -2.0, tags = { k = "v" } }
"dotted.key" = "kept whole"

[server.http]
host = "localhost"
headers = { "Content-Type" = "text/plain" }

[[rows]]
id = 1

[[rows]]
id = 2
inner = [ { a = 1 }, { b = [true, false] } ]
"""


def test_toml_to_nix_to_toml_round_trips(tmp_path):
    src, mid, back = tmp_path / "in.toml", tmp_path / "mid.nix", tmp_path / "back.toml"
    src.write_text(TOML_DOC)
    for a, b in ((src, mid), (mid, back)):
        result = run("convert", str(a), str(b))
        assert result.returncode == 0, result.stderr
    assert tomllib.loads(back.read_text()) == tomllib.loads(TOML_DOC)
    assert nix_ext.loads(mid.read_bytes()) == tomllib.loads(TOML_DOC)


TOML_DATES = """\
odt = 1979-05-27T07:32:00Z
odt_frac = 1979-05-27T00:32:00.999999-07:00
odt_space = 1979-05-27 07:32:00+05:30
ldt = 1979-05-27T07:32:00
ldt_frac = 1979-05-27T07:32:00.5
ld = 1979-05-27
lt = 07:32:00
lt_frac = 00:32:00.123
nested = { when = [ 2000-01-01, 23:59:59 ] }
[[events]]
at = 2024-02-29T12:00:00Z
"""

DATES_AS_TEXT = {
    "odt": "1979-05-27T07:32:00+00:00",
    "odt_frac": "1979-05-27T00:32:00.999999-07:00",
    "odt_space": "1979-05-27T07:32:00+05:30",
    "ldt": "1979-05-27T07:32:00",
    "ldt_frac": "1979-05-27T07:32:00.500000",
    "ld": "1979-05-27",
    "lt": "07:32:00",
    "lt_frac": "00:32:00.123000",
    "nested": {"when": ["2000-01-01", "23:59:59"]},
    "events": [{"at": "2024-02-29T12:00:00+00:00"}],
}


@pytest.mark.parametrize("dst", ["nix", "json"])
def test_toml_dates_become_rfc3339_text(dst):
    result = run("convert", "-", "-", "--from", "toml", "--to", dst, stdin=TOML_DATES.encode())
    assert result.returncode == 0, result.stderr
    assert READ_BACK[dst](result.stdout) == DATES_AS_TEXT


def test_toml_points_in_time_become_msgpack_timestamps():
    result = run("convert", "-", "-", "--from", "toml", "--to", "msgpack", stdin=TOML_DATES.encode())
    assert result.returncode == 0, result.stderr
    read = msgpack_ext.unpack(result.stdout)
    dates = tomllib.loads(TOML_DATES)
    # Offset date-times are points in time (equal instants, read back in UTC); local ones stay text.
    for key in ("odt", "odt_frac", "odt_space"):
        assert read[key] == dates[key] and read[key].tzinfo is datetime.timezone.utc
    assert read["events"][0]["at"] == dates["events"][0]["at"]
    assert {k: read[k] for k in ("ldt", "ldt_frac", "ld", "lt", "lt_frac", "nested")} == \
        {k: DATES_AS_TEXT[k] for k in ("ldt", "ldt_frac", "ld", "lt", "lt_frac", "nested")}


def test_msgpack_timestamps_become_rfc3339_text_in_json():
    when = datetime.datetime(2024, 2, 29, 12, 0, 0, 250000, tzinfo=datetime.timezone.utc)
    data = msgpack_ext.pack({"at": when, "n": 1})
    result = run("convert", "-", "-", "--from", "msgpack", "--to", "json", stdin=data)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"at": "2024-02-29T12:00:00.250000+00:00", "n": 1}


def test_toml_dates_stay_dates_in_toml(tmp_path):
    src, back = tmp_path / "in.toml", tmp_path / "back.toml"
    src.write_text(TOML_DATES)
    result = run("convert", str(src), str(back))
    assert result.returncode == 0, result.stderr
    written = back.read_text()
    assert "ldt_frac = 1979-05-27T07:32:00.5\n" in written and "odt = 1979-05-27T07:32:00Z\n" in written
    assert tomllib.loads(written) == tomllib.loads(TOML_DATES)


# --- Standard output -------------------------------------------------------------------


def test_stdout_into_a_slow_non_blocking_pipe_is_written_whole(tmp_path):
    payload = {"blob": "x" * (3 << 20), "tail": list(range(1000))}
    inp = tmp_path / "in.json"
    inp.write_text(json.dumps(payload))
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETFL, fcntl.fcntl(write_end, fcntl.F_GETFL) | os.O_NONBLOCK)
    with subprocess.Popen([sys.executable, "-m", "codec_tarn", "convert", str(inp), "-", "--to", "msgpack"],
                          stdout=write_end, stderr=subprocess.PIPE) as proc:
        os.close(write_end)
        chunks = []
        with os.fdopen(read_end, "rb", buffering=0) as reader:
            while chunk := reader.read(1 << 16):
                chunks.append(chunk)
                if len(chunks) % 8 == 0:
                    proc.poll()  # let the writer find the pipe full now and then
                    os.sched_yield()
        err = proc.stderr.read()
        assert proc.wait(timeout=60) == 0, err
    assert err == b""
    assert msgpack.unpackb(b"".join(chunks)) == payload


@pytest.mark.parametrize("stdout, reason", [
    ("closed", "it is closed"),
    ("/dev/full", "No space left on device"),
])
def test_stdout_that_cannot_be_written_is_named_in_one_line(tmp_path, stdout, reason):
    inp = tmp_path / "in.json"
    inp.write_text(json.dumps(DATA))
    args = [sys.executable, "-m", "codec_tarn", "convert", str(inp), "-", "--to", "nix"]
    if stdout == "closed":
        result = subprocess.run(args, stderr=subprocess.PIPE, timeout=60, preexec_fn=lambda: os.close(1))
    else:
        with open(stdout, "wb") as sink:
            result = subprocess.run(args, stdout=sink, stderr=subprocess.PIPE, timeout=60)
    assert result.returncode == 1
    assert result.stderr.decode() == f"codec-tarn: error: cannot write to standard output: {reason}\n"


# --- Failures that must stay one line --------------------------------------------------


def test_endless_input_ends_in_one_line_out_of_memory(tmp_path):
    if asan_loaded():
        pytest.skip("AddressSanitizer reserves more address space than the limit allows")
    if os.environ.get("CODEC_TARN_EMULATED"):
        pytest.skip("under an emulator the limit caps the emulator's own address space")
    limit = 1 << 30

    def cap_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    out = tmp_path / "out.json"
    out.write_bytes(b"precious")
    result = subprocess.run([sys.executable, "-m", "codec_tarn", "convert", "/dev/zero", str(out), "--from", "nix"],
                            capture_output=True, timeout=120, preexec_fn=cap_address_space)
    err = result.stderr.decode()
    assert result.returncode == 1, err
    assert err == "codec-tarn: error: cannot read /dev/zero: out of memory\n"
    assert out.read_bytes() == b"precious"


def test_unexpected_failure_is_one_line(monkeypatch, capsys):
    from codec_tarn import cli

    def explode(*args):
        raise LookupError("something nobody foresaw")

    monkeypatch.setattr(cli, "convert", explode)
    assert cli.main(["convert", "a.json", "b.nix"]) == 1
    assert capsys.readouterr().err == "codec-tarn: error: LookupError: something nobody foresaw\n"


def test_usage_errors_keep_status_2():
    result = run("convert", "only-one-argument")
    assert result.returncode == 2
    assert b"usage:" in result.stderr


# --- MessagePack input with several values ---------------------------------------------


def _peer_values(data: bytes) -> list:
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, timestamp=3)
    unpacker.feed(data)
    return list(unpacker)


@pytest.mark.parametrize("values", [
    [1, [2, 3], {"a": None}],
    [[1, 2]],  # one value that is a list: the same output as the two values 1 and 2
    [1, 2],
    [{"k": "v"}] * 40,
])
def test_several_msgpack_values_convert_as_a_list(tmp_path, values):
    inp = tmp_path / "log.msgpack"
    inp.write_bytes(b"".join(msgpack.packb(v) for v in values))
    out = tmp_path / "out.json"
    result = run("convert", str(inp), str(out))
    assert result.returncode == 0, result.stderr
    expected = _peer_values(inp.read_bytes())
    assert json.loads(out.read_text()) == (expected[0] if len(expected) == 1 else expected)
