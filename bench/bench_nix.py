"""Speed of codec_tarn.nix_ext against json and orjson, and against the raw parse.

Run from anywhere: ``.venv/bin/python bench/bench_nix.py``. Everything is
measured in the same run on the same documents (``../shared/bench-data/*.json``
from the repository root when present, else a generated document), each
converted once to Nix text with ``dumps``.

Columns:
- loads: ``nix_ext.loads`` of the Nix text against ``json.loads`` and
  ``orjson.loads`` of the JSON text of the same data;
- raw parse: the tree-sitter parse of the same Nix text alone (parser made
  once, tree freed each time) through the runtime's C interface, the floor
  for our reader; target: loads / raw <= 1.5;
- dumps: ``nix_ext.dumps`` against ``json.dumps(obj, indent=2)`` and
  ``orjson.dumps(obj, option=OPT_INDENT_2)``; target: json / ours >= 1.0.

A "x faster" ratio is the rival's time divided by ours (>= 1.0: we are faster).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import sys
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_common import load_documents, measure_side_by_side, optional_import, print_table  # noqa: E402

from codec_tarn import nix_ext  # noqa: E402

orjson = optional_import("orjson")


class RawParser:
    """tree-sitter's own parse of Nix text, with no tree walk and no Python objects."""

    def __init__(self) -> None:
        name = ctypes.util.find_library("tree-sitter")
        grammar = Path(nix_ext.__file__).parent / "libs" / "libtree-sitter-nix.so"
        if name is None or not grammar.exists():
            raise OSError("tree-sitter runtime or Nix grammar not found")
        self._ts = ctypes.CDLL(name)
        self._grammar = ctypes.CDLL(str(grammar))
        self._grammar.tree_sitter_nix.restype = ctypes.c_void_p
        self._ts.ts_parser_new.restype = ctypes.c_void_p
        self._ts.ts_parser_set_language.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self._ts.ts_parser_set_language.restype = ctypes.c_bool
        self._ts.ts_parser_parse_string.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p,
                                                    ctypes.c_uint32]
        self._ts.ts_parser_parse_string.restype = ctypes.c_void_p
        self._ts.ts_tree_delete.argtypes = [ctypes.c_void_p]
        self._ts.ts_parser_delete.argtypes = [ctypes.c_void_p]
        self._parser = self._ts.ts_parser_new()
        if not self._ts.ts_parser_set_language(self._parser, self._grammar.tree_sitter_nix()):
            raise OSError("the runtime refused the Nix grammar")

    def parse(self, text: bytes) -> None:
        tree = self._ts.ts_parser_parse_string(self._parser, None, text, len(text))
        self._ts.ts_tree_delete(tree)

    def __del__(self) -> None:
        if getattr(self, "_parser", None):
            self._ts.ts_parser_delete(self._parser)


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.3f}"


def ratio(num: float, den: float) -> str:
    return f"{num / den:.2f}"


def main() -> int:
    try:
        raw = RawParser()
    except OSError as exc:
        print(f"note: raw parse not measured ({exc})")
        raw = None

    loads_rows: list[list[str]] = []
    dumps_rows: list[list[str]] = []
    for name, obj in load_documents():
        nix_text = nix_ext.dumps(obj).encode()
        json_text = json.dumps(obj).encode()
        assert nix_ext.loads(nix_text) == json.loads(json_text), name

        readers: dict[str, Callable[[], Any]] = {
            "nix_ext.loads": lambda: nix_ext.loads(nix_text),
            "json.loads": lambda: json.loads(json_text),
        }
        if orjson is not None:
            readers["orjson.loads"] = lambda: orjson.loads(json_text)
        if raw is not None:
            readers["raw parse"] = lambda: raw.parse(nix_text)
        t = measure_side_by_side(readers)
        ours = t["nix_ext.loads"]
        row = [name, f"{len(nix_text) / 1e6:.2f} MB", ms(ours), ms(t["json.loads"]), ratio(t["json.loads"], ours)]
        row += [ms(t["orjson.loads"]), ratio(t["orjson.loads"], ours)] if orjson is not None else ["-", "-"]
        row += [ms(t["raw parse"]), ratio(ours, t["raw parse"])] if raw is not None else ["-", "-"]
        loads_rows.append(row)

        writers: dict[str, Callable[[], Any]] = {
            "nix_ext.dumps": lambda: nix_ext.dumps(obj),
            "json.dumps": lambda: json.dumps(obj, indent=2),
        }
        if orjson is not None:
            writers["orjson.dumps"] = lambda: orjson.dumps(obj, option=orjson.OPT_INDENT_2)
        t = measure_side_by_side(writers)
        ours = t["nix_ext.dumps"]
        row = [name, ms(ours), ms(t["json.dumps"]), ratio(t["json.dumps"], ours)]
        row += [ms(t["orjson.dumps"]), ratio(t["orjson.dumps"], ours)] if orjson is not None else ["-", "-"]
        dumps_rows.append(row)

    print("\nloads (ms per call; 'x faster' = rival / ours; 'loads / raw' target <= 1.5)")
    print_table(["document", "nix size", "nix_ext", "json", "x faster", "orjson", "x faster", "raw parse",
                 "loads / raw"], loads_rows)
    print("\ndumps (ms per call; json and orjson with indent 2; target: x faster vs json >= 1.0)")
    print_table(["document", "nix_ext", "json", "x faster", "orjson", "x faster"], dumps_rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
