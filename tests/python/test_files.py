"""Files as the three modules and the converter write and read them: a file is
replaced whole or not at all, special files are written in place, files of no
reported size are read to their end, and every path type os takes works."""

from __future__ import annotations

import io
import json
import os
import pathlib
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest

from helpers import CODECS, Codec, outcome, same, same_outcome

DOC = {"name": "demo", "ids": [1, 2, 3], "owner": {"login": "ada", "tags": ["x" * 40] * 3}}
BIG = {"rows": [{"id": i, "text": "row %d" % i} for i in range(20_000)]}  # about 0.5 MB in every format


class ConverterFailed(Exception):
    """The converter's one-line error."""


def convert(obj: Any, path: Any, to: str) -> None:
    with tempfile.TemporaryDirectory() as scratch:
        source = pathlib.Path(scratch, "in.json")
        source.write_text(json.dumps(obj))
        result = subprocess.run(
            [sys.executable, "-m", "codec_tarn", "convert", str(source), os.fsdecode(path), "--to", to],
            capture_output=True, timeout=120)
    if result.returncode != 0:
        raise ConverterFailed(result.stderr.decode().strip())


@dataclass(frozen=True)
class Writer:
    """A codec's file writer: the module's own, or the converter writing that format."""

    codec: Codec
    via: str  # "module" or "converter"

    @property
    def converter(self) -> bool:
        return self.via == "converter"

    def write(self, obj: Any, path: Any) -> None:
        if self.converter:
            convert(obj, path, self.codec.name)
        else:
            self.codec.dump(obj, path)

    def expected(self, obj: Any) -> bytes:
        """Exactly what lands in the file; the converter ends Nix text with a line feed."""
        return self.codec.encoded(obj) + (b"\n" if self.converter and self.codec.name == "nix" else b"")

    @property
    def code(self) -> str:
        """A program writing `obj` to `path`, its source file `src`."""
        if self.converter:
            return ("from codec_tarn import cli; "
                    f"sys.exit(cli.main(['convert', src, path, '--to', '{self.codec.name}']))")
        module = self.codec.module.__name__.rsplit(".", 1)[-1]
        return f"from codec_tarn import {module}; {module}.{self.codec.calls[2]}(obj, path)"

    def open_error(self, path: str) -> tuple[type[Exception], str]:
        if self.converter:
            return ConverterFailed, f"codec-tarn: error: cannot write {path}: "
        return ValueError, "Cannot open file for writing: " + path

    def write_error(self, path: str, why: str) -> tuple[type[Exception], str]:
        if self.converter:
            return ConverterFailed, f"codec-tarn: error: cannot write {path}: {why}"
        return RuntimeError, f"Cannot write file: {path} ({why})"


@pytest.fixture(params=["module", "converter"])
def writer(request, codec: Codec) -> Writer:
    return Writer(codec, request.param)


def umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def check_written(writer: Writer, path: pathlib.Path, obj: Any = DOC) -> None:
    raw = path.read_bytes()
    assert raw == writer.expected(obj)
    assert writer.codec.peer_loads(raw) == obj


# --- Regular files: replaced whole, mode kept ---------------------------------------


def test_new_file_gets_the_default_mode(writer, tmp_path):
    path = tmp_path / "out"
    writer.write(DOC, str(path))
    check_written(writer, path)
    assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~umask()
    assert os.listdir(tmp_path) == ["out"]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755, 0o2770])
def test_existing_file_is_replaced_and_keeps_its_mode(writer, tmp_path, mode):
    path = tmp_path / "out"
    path.write_bytes(b"x" * 100_000)  # longer than the result
    path.chmod(mode)
    before = path.stat().st_ino
    writer.write(DOC, str(path))
    check_written(writer, path)
    assert stat.S_IMODE(path.stat().st_mode) == mode
    assert path.stat().st_ino != before  # a new file was renamed over it
    assert os.listdir(tmp_path) == ["out"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write any file")
def test_read_only_file_is_not_replaced(writer, tmp_path):
    path = tmp_path / "out"
    path.write_bytes(b"old")
    path.chmod(0o444)
    exc, message = writer.open_error(str(path))
    with pytest.raises(exc) as info:
        writer.write(DOC, str(path))
    assert str(info.value).startswith(message)
    assert path.read_bytes() == b"old"


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda d: d / "no" / "out", id="missing-directory"),
        pytest.param(lambda d: d, id="directory"),
        pytest.param(lambda d: (d / "file").write_bytes(b"") or d / "file" / "out", id="under-a-file"),
    ],
)
def test_unopenable_path(writer, tmp_path, make):
    path = str(make(tmp_path))
    before = sorted(os.listdir(tmp_path))
    exc, message = writer.open_error(path)
    with pytest.raises(exc) as info:
        writer.write(DOC, path)
    assert str(info.value).startswith(message)
    assert sorted(os.listdir(tmp_path)) == before


def test_failure_part_way_leaves_the_old_file(writer, tmp_path):
    # A file-size limit stops the write after 64 KiB: the old file must stay
    # whole and no temporary may be left behind.
    path = tmp_path / "out"
    path.write_bytes(b"precious")
    src = tmp_path / "in.json"
    src.write_text(json.dumps(BIG))
    limit = 1 << 16
    program = (
        "import json, signal, sys\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "src, path = sys.argv[1], sys.argv[2]\n"
        "obj = json.load(open(src))\n"
        "try:\n"
        f"    {writer.code}\n"
        "except Exception as exc:\n"
        "    print(type(exc).__name__, exc, sep=': ')\n"
    )

    def cap_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    result = subprocess.run([sys.executable, "-c", program, str(src), str(path)], capture_output=True,
                            timeout=120, preexec_fn=cap_file_size)
    exc, message = writer.write_error(str(path), os.strerror(27))  # EFBIG
    if writer.converter:
        assert result.returncode == 1
        assert result.stderr.decode() == message + "\n"
    else:
        assert result.stdout.decode() == f"{exc.__name__}: {message}\n", result.stderr
    assert path.read_bytes() == b"precious"
    assert sorted(os.listdir(tmp_path)) == ["in.json", "out"]


UNCONVERTIBLE = {"set": {"k": {1, 2}}, "int": {"k": 2**64}, "surrogate": {"k": "\ud800"}, "bytes-key": {b"\xff": 1}}


@pytest.mark.parametrize(
    ("codec", "bad"),
    [pytest.param(c.name, bad, id=f"{c.name}-{name}") for c in CODECS.values() for name, bad in UNCONVERTIBLE.items()
     if c.text_keys or name != "bytes-key"],  # MessagePack takes any bytes key
    indirect=["codec"],
)
def test_conversion_error_leaves_the_file_untouched(codec, tmp_path, bad):
    # The converter reads JSON, which holds none of these; its own cases are in test_cli.
    path = tmp_path / "out"
    path.write_bytes(b"precious")
    with pytest.raises((TypeError, ValueError, RuntimeError)):
        codec.dump(bad, str(path))
    assert path.read_bytes() == b"precious"
    assert os.listdir(tmp_path) == ["out"]


# --- Symlinks: the target is replaced, the link stays -----------------------------


@pytest.mark.parametrize(
    "links",
    [
        pytest.param(["target"], id="relative"),
        pytest.param(["{dir}/target"], id="absolute"),
        pytest.param(["hop", "sub/target"], id="chain"),
        pytest.param(["../up/target"], id="up"),
    ],
)
@pytest.mark.parametrize("target_exists", [True, False], ids=["target", "dangling"])
def test_symlink_target_is_replaced(writer, tmp_path, links, target_exists):
    base = tmp_path / "base"
    for d in ("base/sub", "up"):
        (tmp_path / d).mkdir(parents=True)
    # Each link names the next; the last names the file.
    names = ["link"] + [text.format(dir=base) for text in links[:-1]]
    final = links[-1].format(dir=base)
    target = (base / final).resolve() if not os.path.isabs(final) else pathlib.Path(final)
    for name, points_to in zip(names, [*names[1:], final]):
        (base / name).symlink_to(points_to)
    if target_exists:
        target.write_bytes(b"old")
        target.chmod(0o604)
    writer.write(DOC, str(base / "link"))
    check_written(writer, target)
    for name in names:
        assert (base / name).is_symlink()
    assert stat.S_IMODE(target.stat().st_mode) == (0o604 if target_exists else 0o666 & ~umask())
    assert [p.name for p in tmp_path.rglob("*") if p.name.endswith(".tmp")] == []


# --- Special files: written in place ---------------------------------------------


def test_fifo_is_written_in_place(writer, tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    try:
        writer.write(BIG, str(fifo))
    finally:
        # Should the write have failed before its open, a writer end opened
        # and closed here ends the reader's wait; it never waits itself.
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:  # the reader is gone
            pass
        reader.join()
    assert received == [writer.expected(BIG)]
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert os.listdir(tmp_path) == ["pipe"]


def _blocked_in_open(pid: int) -> bool:
    # The syscall a process waits in: open and openat are 2 and 257 on x86-64.
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[0] in ("2", "257")
    except (OSError, IndexError):
        return False


@pytest.mark.parametrize("mode", ["write", "read"])
def test_ctrl_c_ends_a_wait_for_the_other_end_of_a_fifo(writer, tmp_path, mode):
    src = tmp_path / "in.json"
    src.write_text("{}")
    (tmp_path / "fifo").mkdir()
    fifo = tmp_path / "fifo" / "pipe"
    os.mkfifo(fifo)
    codec = writer.codec
    if mode == "write":
        call = writer.code
    elif writer.converter:
        call = ("from codec_tarn import cli; "
                f"sys.exit(cli.main(['convert', path, src + '.out', '--from', '{codec.name}', '--to', 'json']))")
    else:
        call = f"import {codec.module.__name__} as m; m.{codec.calls[3]}(path)"
    # The suite may run under a shell that started it with Ctrl-C ignored, which
    # the child inherits; it takes Python's own handler back.
    program = (
        "import signal, sys\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "src, path = sys.argv[1], sys.argv[2]\nobj = {'a': 1}\n"
        "try:\n"
        f"    {call}\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
    )
    child = subprocess.Popen([sys.executable, "-c", program, str(src), str(fifo)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        for _ in range(6000):  # until the child waits in its open of the FIFO
            if _blocked_in_open(child.pid) or child.poll() is not None:
                break
            threading.Event().wait(0.01)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if writer.converter:
        assert child.returncode == 130, err
    else:
        assert out.decode() == "interrupted\n", err
    assert os.listdir(tmp_path / "fifo") == ["pipe"]


def test_dev_null_is_written_in_place(writer):
    writer.write(BIG, "/dev/null")
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


@pytest.mark.parametrize("into", ["pipe", "file"])
def test_dev_stdout_is_written_in_place(writer, tmp_path, into):
    # /dev/stdout leads through /proc to the open file, not to a path to replace.
    src = tmp_path / "in.json"
    src.write_text(json.dumps(DOC))
    program = "import json, sys\nsrc, path = sys.argv[1], sys.argv[2]\nobj = json.load(open(src))\n" + writer.code
    out = tmp_path / "captured"
    with open(out, "wb") as sink:
        result = subprocess.run([sys.executable, "-c", program, str(src), "/dev/stdout"],
                                stdout=subprocess.PIPE if into == "pipe" else sink, stderr=subprocess.PIPE,
                                timeout=120)
    assert result.returncode == 0, result.stderr
    inode = out.stat().st_ino
    raw = result.stdout if into == "pipe" else out.read_bytes()
    assert raw == writer.expected(DOC)
    assert out.stat().st_ino == inode
    assert sorted(os.listdir(tmp_path)) == ["captured", "in.json"]


# --- Reading until the end ----------------------------------------------------------


@pytest.mark.parametrize("path", ["/proc/sys/kernel/pid_max", "/proc/self/limits"])
def test_proc_files_are_read_whole(codec, path):
    if not os.path.exists(path):
        pytest.skip(f"no {path}")
    raw = pathlib.Path(path).read_bytes()
    assert os.stat(path).st_size == 0 and raw
    # The reader must see it all: where the text is no document, to fail where the bytes reader fails.
    ours = outcome(lambda: codec.load(path))
    assert same_outcome(ours, outcome(lambda: codec.loads(raw)))
    theirs = outcome(lambda: codec.peer_loads(raw))
    if theirs[0] == "ok":  # msgpack's peer refuses trailing bytes, where msgpack_ext reads the first value
        assert ours[0] == "ok" and same(ours[1], theirs[1])


@pytest.mark.parametrize("size", ["small", "large"])
def test_pipe_is_read_whole(codec, size):
    obj = DOC if size == "small" else BIG
    raw = codec.encoded(obj)
    read_fd, write_fd = os.pipe()

    def feed():
        with os.fdopen(write_fd, "wb") as w:
            w.write(raw)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        assert codec.load(f"/proc/self/fd/{read_fd}") == obj
    finally:
        feeder.join()
        os.close(read_fd)


# --- Path types ---------------------------------------------------------------------


class BytesPathLike:
    def __init__(self, path: bytes) -> None:
        self._path = path

    def __fspath__(self) -> bytes:
        return self._path


PATH_TYPES = {
    "str": str,
    "bytes": os.fsencode,
    "Path": pathlib.Path,
    "PathLike-bytes": lambda p: BytesPathLike(os.fsencode(p)),
}


@pytest.mark.parametrize("as_type", PATH_TYPES.values(), ids=PATH_TYPES.keys())
@pytest.mark.parametrize("name", ["doc", "d\u00e9j\u00e0 vu", os.fsdecode(b"bad\xff\xfename")],
                         ids=["ascii", "utf8", "not-utf8"])
def test_every_path_type_reaches_the_same_file(writer, tmp_path, as_type, name):
    path = tmp_path / name
    writer.write(DOC, path if writer.converter else as_type(path))
    assert os.listdir(os.fsencode(tmp_path)) == [os.fsencode(name)]
    check_written(writer, path)
    assert writer.codec.load(as_type(path)) == DOC


@pytest.mark.parametrize("as_type", PATH_TYPES.values(), ids=PATH_TYPES.keys())
def test_missing_file_names_the_path_as_given(tmp_path, codec, as_type):
    path = tmp_path / os.fsdecode(b"gone\xff")
    with pytest.raises(ValueError) as info:
        codec.load(as_type(path))
    assert str(info.value) == "Cannot open file: " + str(path)


def file_call(codec: Codec, role: str) -> Callable[[Any], Any]:
    """The codec's load, or its dump of an empty document, taking only the path."""
    return codec.load if role == "load" else lambda p: codec.dump({}, p)


@pytest.mark.parametrize("role", ["load", "dump"])
@pytest.mark.parametrize("bad", [123, None, bytearray(b"x"), ["x"]], ids=["int", "None", "bytearray", "list"])
def test_non_paths_are_refused_as_os_refuses_them(codec, role, bad):
    with pytest.raises(TypeError) as info:
        os.fspath(bad)
    with pytest.raises(TypeError) as ours:
        file_call(codec, role)(bad)
    assert str(ours.value) == str(info.value)


@pytest.mark.parametrize("role", ["load", "dump"])
def test_fspath_errors_pass_through(codec, role):
    class Broken:
        def __fspath__(self):
            raise LookupError("no path today")

    with pytest.raises(LookupError, match="no path today"):
        file_call(codec, role)(Broken())


# --- File objects ------------------------------------------------------------------


class Trickle(io.RawIOBase):
    """A raw file that takes at most three bytes a write, as a raw pipe or socket may."""

    def __init__(self) -> None:
        self.taken = bytearray()

    def writable(self) -> bool:
        return True

    def write(self, b) -> int:
        chunk = bytes(b[:3])
        self.taken += chunk
        return len(chunk)


class PipeEnd:
    """The read or write end of a pipe as a binary file, the other end served by a thread."""

    def __init__(self, role: str, payload: bytes = b"") -> None:
        r, w = os.pipe()
        self.got = bytearray()
        if role == "load":
            self.file = os.fdopen(r, "rb")
            self.thread = threading.Thread(target=self._feed, args=(os.fdopen(w, "wb"), payload))
        else:
            self.file = os.fdopen(w, "wb")
            self.thread = threading.Thread(target=self._drain, args=(os.fdopen(r, "rb"),))
        self.thread.start()

    @staticmethod
    def _feed(end, payload: bytes) -> None:
        with end:
            end.write(payload)

    def _drain(self, end) -> None:
        with end:
            self.got += end.read()

    def finish(self) -> bytes:
        self.file.close()
        self.thread.join()
        return bytes(self.got)


# Each form opens a binary file holding `raw` (to load) or an empty one (to dump), and gives back
# (file, a function giving the bytes written once the file is done with).
def _bytes_io(tmp_path, role, raw):
    f = io.BytesIO(raw if role == "load" else b"")
    return f, f.getvalue


def _real_file(tmp_path, role, raw):
    path = tmp_path / "doc"
    path.write_bytes(raw if role == "load" else b"")
    f = open(path, "rb" if role == "load" else "wb")  # noqa: SIM115 - closed by the test

    def done() -> bytes:
        f.close()
        return path.read_bytes()

    return f, done


def _pipe(tmp_path, role, raw):
    end = PipeEnd(role, raw)
    return end.file, end.finish


def _bytearray_reader(tmp_path, role, raw):
    # Any bytes-like result of read() is the document; write() of a bytes-like sink takes bytes.
    class Reader:
        def read(self):
            return bytearray(raw)

    class Sink:
        def __init__(self):
            self.parts = []

        def write(self, b):
            self.parts.append(bytes(b))  # returns None, as json.dump's targets may

    f = Reader() if role == "load" else Sink()
    return f, lambda: b"".join(getattr(f, "parts", []))


def _trickle(tmp_path, role, raw):
    f = Trickle()
    return f, lambda: bytes(f.taken)


BINARY_FILES = {"BytesIO": _bytes_io, "file": _real_file, "pipe": _pipe, "read-bytearray": _bytearray_reader,
                "raw-short-writes": _trickle}
FILE_CASES = [pytest.param(role, form, id=f"{role}-{name}") for name, form in BINARY_FILES.items()
              for role in ("load", "dump") if (role, name) != ("load", "raw-short-writes")]


@pytest.mark.parametrize(("role", "form"), FILE_CASES)
@pytest.mark.parametrize("obj", [DOC, BIG], ids=["small", "large"])
def test_binary_file_objects(codec, tmp_path, role, form, obj):
    raw = codec.encoded(obj)
    f, done = form(tmp_path, role, raw)
    if role == "load":
        assert same(codec.load(f), codec.loads(raw))
        done()
    else:
        codec.dump(obj, f)
        assert done() == raw


@pytest.mark.parametrize("role", ["load", "dump"])
@pytest.mark.parametrize("form", ["open", "StringIO"])
def test_text_files_are_refused_untouched(codec, tmp_path, role, form):
    path = tmp_path / "doc"
    raw = codec.encoded(DOC)
    path.write_bytes(raw if role == "load" else b"")
    mode = "rb" if role == "load" else "wb"
    with (open(path, "r" if role == "load" else "w", encoding="latin-1") if form == "open"  # noqa: SIM115
          else io.StringIO(raw.decode("latin-1") if role == "load" else "")) as f:
        with pytest.raises(TypeError) as info:
            file_call(codec, role)(f) if role == "load" else codec.dump(DOC, f)
        assert str(info.value) == f"File must be opened in binary mode ('{mode}'), not text mode"
        assert f.tell() == 0  # nothing read, nothing written
    assert path.read_bytes() == (raw if role == "load" else b"")


def test_a_reader_that_gives_str_is_refused(codec):
    class Texty:
        def read(self):
            return "a = 1"

    with pytest.raises(TypeError, match=r"^File must be opened in binary mode \('rb'\), not text mode$"):
        codec.load(Texty())


@pytest.mark.parametrize("role", ["load", "dump"])
def test_file_object_errors_pass_through(codec, role):
    class Broken(io.RawIOBase):
        def readable(self):
            return True

        def writable(self):
            return True

        def read(self, n=-1):
            raise OSError("disk on fire")

        def write(self, b):
            raise OSError("disk on fire")

    with pytest.raises(OSError, match="disk on fire"):
        file_call(codec, role)(Broken())


@pytest.mark.parametrize("option", [{"touch": True}, {"append": True}])
def test_pack_file_path_options_refuse_a_file_object(option):
    sink = io.BytesIO()
    with pytest.raises(ValueError, match="touch and append need a path"):
        CODECS["msgpack"].dump(DOC, sink, **option)
    assert sink.getvalue() == b""


# --- The converter's options ---------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--indent", "65"], "argument --indent: must be between 0 and 64, not 65"),
        (["--indent", "-1"], "argument --indent: must be between 0 and 64, not -1"),
        (["--max-inline", "1001"], "argument --max-inline: must be between 0 and 1000, not 1001"),
        (["--indent", str(2**63)], f"argument --indent: must be between 0 and 64, not {2**63}"),
        (["--indent", "two"], "argument --indent: invalid integer value: 'two'"),
    ],
)
def test_converter_layout_options_out_of_range(tmp_path, args, message):
    src = tmp_path / "in.json"
    src.write_text("{}")
    result = subprocess.run([sys.executable, "-m", "codec_tarn", "convert", str(src), str(tmp_path / "o.nix"), *args],
                            capture_output=True, timeout=60)
    assert result.returncode == 2
    assert result.stderr.decode().splitlines()[-1] == "codec-tarn convert: error: " + message
    assert not (tmp_path / "o.nix").exists()
