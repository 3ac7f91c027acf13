"""Command-line converter between Nix, MessagePack, JSON and TOML.

Usage::

    codec-tarn convert INPUT OUTPUT [--from FMT] [--to FMT] [Nix writer options]

``-`` stands for standard input or output. Errors end the program with a
one-line message on standard error and a non-zero exit status; OUTPUT is only
ever replaced by a complete result.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import select
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from codec_tarn import __version__

PROG = "codec-tarn"

#: File extension -> format name.
EXTENSIONS = {
    ".nix": "nix",
    ".msgpack": "msgpack",
    ".mpk": "msgpack",
    ".json": "json",
    ".toml": "toml",
}
FORMATS = ("nix", "msgpack", "json", "toml")


class ConversionError(Exception):
    """A failure to report to the user as one line, without a traceback."""


@dataclass(frozen=True)
class NixOptions:
    indent: int = 2
    max_inline: int = 8
    inline_lists: bool = True
    inline_arrays: bool = True
    style: str = "default"


def _read_nix(data: bytes) -> Any:
    from codec_tarn import nix_ext

    return nix_ext.loads(data)


def _read_msgpack(data: bytes) -> Any:
    """The one value of `data`, or the list of its values when it holds several (a log or queue file)."""
    from codec_tarn import msgpack_ext

    values = list(msgpack_ext.unpack_iter(data))
    if not values:
        return msgpack_ext.unpack(data)  # raises the decoder's own error for empty input
    return values[0] if len(values) == 1 else values


def _read_json(data: bytes) -> Any:
    return json.loads(data)


_DATES = (datetime.datetime, datetime.date, datetime.time)


def _dates_as_text(obj: Any, keep: Callable[[Any], bool]) -> Any:
    """`obj` with every date and time that `keep` refuses replaced by its RFC 3339 text, in place."""
    if isinstance(obj, _DATES):
        return obj if keep(obj) else obj.isoformat()
    stack = [obj] if isinstance(obj, (dict, list)) else []
    while stack:
        container = stack.pop()
        slots = container.items() if isinstance(container, dict) else enumerate(container)
        for key, value in slots:
            if isinstance(value, _DATES):
                if not keep(value):
                    container[key] = value.isoformat()  # same keys: safe while iterating
            elif isinstance(value, (dict, list)):
                stack.append(value)
    return obj


def _is_point_in_time(value: Any) -> bool:
    return isinstance(value, datetime.datetime) and value.utcoffset() is not None


def _read_toml(data: bytes) -> Any:
    from codec_tarn import toml_ext

    # Decoded here so that text which is not UTF-8 is reported as the codec reports it.
    return toml_ext.loads(data.decode("utf-8"))


# The dates and times each output format takes as they are; the others become RFC 3339 text.
# A MessagePack timestamp is a point in time: a local date or time is not one.
_KEEPS_DATE: dict[str, Callable[[Any], bool]] = {
    "toml": lambda value: True,
    "msgpack": _is_point_in_time,
}


READERS: dict[str, Callable[[bytes], Any]] = {
    "nix": _read_nix,
    "msgpack": _read_msgpack,
    "json": _read_json,
    "toml": _read_toml,
}


def _write_nix(obj: Any, opts: NixOptions) -> bytes:
    from codec_tarn import nix_ext

    if opts.style == "nixfmt":
        return nix_ext.dumps(obj, style="nixfmt").encode()  # a file's final line feed included
    text = nix_ext.dumps(
        obj,
        indent=opts.indent,
        inline_lists=opts.inline_lists,
        inline_arrays=opts.inline_arrays,
        max_inline=opts.max_inline,
    )
    return (text + "\n").encode()


def _write_msgpack(obj: Any, opts: NixOptions) -> bytes:
    from codec_tarn import msgpack_ext

    return msgpack_ext.pack(obj)


def _non_str_key_type(obj: Any) -> type | None:
    """The type of a map key in `obj` that is not a str (JSON would turn it into one without a word), or None."""
    stack = [obj]
    while stack:
        item = stack.pop()
        if isinstance(item, dict):
            for key, value in item.items():
                if not isinstance(key, str):
                    return type(key)
                stack.append(value)
        elif isinstance(item, (list, tuple)):
            stack.extend(item)
    return None


def _write_json(obj: Any, opts: NixOptions) -> bytes:
    key_type = _non_str_key_type(obj)
    if key_type is not None:
        raise ConversionError(f"cannot write json: map key must be str, not {key_type.__name__}")
    try:
        text = json.dumps(obj, indent=2, ensure_ascii=False, allow_nan=False)
    except ValueError as exc:  # NaN or infinity
        raise ConversionError(f"json cannot hold this value: {exc}") from None
    except TypeError as exc:  # bytes and other non-JSON types
        raise ConversionError(f"json cannot hold this value: {exc}") from None
    return (text + "\n").encode()


def _find_toml_misfit(obj: Any, path: str) -> str | None:
    """Where `obj` holds something TOML cannot express, or None."""
    if obj is None:
        return f"null at {path}"
    if isinstance(obj, dict):
        for key, value in obj.items():
            found = _find_toml_misfit(value, f"{path}.{key}" if path != "<root>" else str(key))
            if found:
                return found
    elif isinstance(obj, (list, tuple)):
        for i, value in enumerate(obj):
            found = _find_toml_misfit(value, f"{path}[{i}]")
            if found:
                return found
    return None


def _write_toml(obj: Any, opts: NixOptions) -> bytes:
    from codec_tarn import toml_ext

    if not isinstance(obj, dict):
        raise ConversionError(f"toml needs a table at the top level, not {type(obj).__name__}")
    misfit = _find_toml_misfit(obj, "<root>")
    if misfit:
        raise ConversionError(f"toml cannot hold {misfit}")
    return toml_ext.dumps(obj).encode()


WRITERS: dict[str, Callable[[Any, NixOptions], bytes]] = {
    "nix": _write_nix,
    "msgpack": _write_msgpack,
    "json": _write_json,
    "toml": _write_toml,
}


def _format_of(path: str, given: str | None, role: str) -> str:
    if given:
        return given
    if path == "-":
        raise ConversionError(f"the {role} format must be given with --{'from' if role == 'input' else 'to'} when using '-'")
    fmt = EXTENSIONS.get(Path(path).suffix.lower())
    if fmt is None:
        raise ConversionError(
            f"cannot tell the {role} format of {path!r} from its extension; use --{'from' if role == 'input' else 'to'}"
        )
    return fmt


def _read_input(path: str) -> bytes:
    try:
        if path == "-":
            return sys.stdin.buffer.read()
        return Path(path).read_bytes()
    except OSError as exc:
        raise ConversionError(f"cannot read {path}: {exc.strerror or exc}") from None
    except MemoryError:  # /dev/zero, or a file larger than memory
        raise ConversionError(f"cannot read {path}: out of memory") from None


def _write_all(fd: int, data: bytes) -> None:
    """Write all of `data` to `fd`, waiting whenever a non-blocking fd is full."""
    view = memoryview(data)
    poller = None
    while view:
        try:
            written = os.write(fd, view)
        except BlockingIOError:
            if poller is None:
                poller = select.poll()
                poller.register(fd, select.POLLOUT)
            poller.poll()  # POLLERR/POLLHUP end it too; the next write then reports the reason
            continue
        view = view[written:]


def _write_stdout(data: bytes) -> None:
    if sys.stdout is None:  # started with standard output closed
        raise ConversionError("cannot write to standard output: it is closed")
    try:
        sys.stdout.flush()
        _write_all(sys.stdout.fileno(), data)
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise ConversionError(f"cannot write to standard output: {exc.strerror or exc}") from None


def _write_output(path: str, data: bytes) -> None:
    if path == "-":
        _write_stdout(data)
        return
    # The modules' own write: a regular file is replaced whole, anything else written in place.
    from codec_tarn import _file_io

    try:
        _file_io.write(path, data)
    except OSError as exc:
        raise ConversionError(f"cannot write {path}: {exc.strerror or exc}") from None


def convert(src: str, dst: str, src_fmt: str | None, dst_fmt: str | None, opts: NixOptions) -> None:
    """Convert file `src` to file `dst`; raises ConversionError on any failure."""
    in_fmt = _format_of(src, src_fmt, "input")
    out_fmt = _format_of(dst, dst_fmt, "output")
    data = _read_input(src)
    try:
        obj = READERS[in_fmt](data)
    except (ConversionError, ImportError):
        raise
    except Exception as exc:  # noqa: BLE001 - every reader failure is the input's fault or memory's
        raise ConversionError(f"cannot read {in_fmt} from {src}: {_reason(exc)}") from None
    del data
    # Only TOML and MessagePack (timestamps) input holds dates.
    if in_fmt in ("toml", "msgpack") and in_fmt != out_fmt:
        obj = _dates_as_text(obj, _KEEPS_DATE.get(out_fmt, lambda value: False))
    try:
        out = WRITERS[out_fmt](obj, opts)
    except (ConversionError, ImportError):
        raise
    except Exception as exc:  # noqa: BLE001
        raise ConversionError(f"cannot write {out_fmt}: {_reason(exc)}") from None
    del obj
    _write_output(dst, out)


def _reason(exc: BaseException) -> str:
    if isinstance(exc, MemoryError):
        return "out of memory"
    return str(exc) or type(exc).__name__


def _int_between(low: int, high: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        value = int(text)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be between {low} and {high}, not {value}")
        return value

    parse.__name__ = "integer"  # argparse names the type in its message for text that is not a number
    return parse


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description="Convert data between Nix, MessagePack, JSON and TOML.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    conv = commands.add_parser(
        "convert",
        help="convert INPUT to OUTPUT",
        description="Convert INPUT to OUTPUT. Formats come from the file extensions "
        "(.nix, .msgpack/.mpk, .json, .toml) unless given; '-' is standard input or output.",
    )
    conv.add_argument("input", metavar="INPUT")
    conv.add_argument("output", metavar="OUTPUT")
    conv.add_argument("--from", dest="src_fmt", choices=FORMATS, help="input format")
    conv.add_argument("--to", dest="dst_fmt", choices=FORMATS, help="output format")
    nix = conv.add_argument_group("Nix output")
    nix.add_argument("--nix-style", choices=("default", "nixfmt"), default="default",
                     help="layout: default (as the options below say) or nixfmt (text that nixfmt, the formatter "
                     "nixpkgs enforces, leaves as it is; the options below do not apply)")
    nix.add_argument("--indent", type=_int_between(0, 64), default=2, help="spaces per level, 0 to 64 (default 2)")
    nix.add_argument("--max-inline", type=_int_between(0, 1000), default=8,
                     help="longest list written on one line, 0 to 1000 (default 8)")
    nix.add_argument("--no-inline-lists", action="store_true", help="write every non-empty list over several lines")
    nix.add_argument("--no-inline-arrays", action="store_true", help="never write sets inside lists on one line")
    conv.set_defaults(convert_parser=conv)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    opts = NixOptions(
        indent=args.indent,
        max_inline=args.max_inline,
        inline_lists=not args.no_inline_lists,
        inline_arrays=not args.no_inline_arrays,
        style=args.nix_style,
    )
    if opts.style == "nixfmt" and opts != NixOptions(style="nixfmt"):
        args.convert_parser.error("argument --nix-style: nixfmt lays out the text itself: --indent, --max-inline, "
                                  "--no-inline-lists and --no-inline-arrays cannot be given with it")
    try:
        convert(args.input, args.output, args.src_fmt, args.dst_fmt, opts)
    except ConversionError as exc:
        message = " ".join(str(exc).split())
        print(f"{PROG}: error: {message}", file=sys.stderr)
        return 1
    except ImportError as exc:
        message = " ".join(str(exc).split())
        print(f"{PROG}: error: {message}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # Reader of our output went away; nothing useful left to say.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130
    except MemoryError:
        print(f"{PROG}: error: out of memory", file=sys.stderr)
        return 1
    except Exception as exc:  # noqa: BLE001 - a user gets one line, never a traceback
        message = " ".join(f"{type(exc).__name__}: {exc}".split())
        print(f"{PROG}: error: {message}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
