"""The codec-tarn converter, run as a subprocess the way users run it."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import msgpack
import pytest
import tomli

from codec_tarn import nix_ext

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
    ("in.toml", b"a = 1", ["--to", "json"], "not read"),
    ("in.json", b"{not json", ["--to", "nix"], "cannot read json"),
]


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
    assert expected in err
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
