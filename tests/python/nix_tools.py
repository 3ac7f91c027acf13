"""Nix itself and nixfmt as oracles for the Nix text we read and write.

scripts/setup.sh installs both: Debian's nix-bin (`nix-instantiate`, run with
`--store dummy://`, which needs no daemon and no store) and nixfmt_rs, built
once per machine into the user's cache folder. A missing tool fails the test
that needs it. Every helper takes many documents and runs the tool once for
all of them.

Nix prints floats with six digits, so values are compared inside Nix: a typed
deep equality between the document and `builtins.fromJSON` of the expected
value's JSON (fromJSON reads doubles exactly).
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path
from typing import Any

import pytest
from hypothesis import strategies as st

NIXFMT_RS_VERSION = "0.5.3"  # as scripts/lib.sh pins it
NIX_EVAL = ["--eval", "--strict", "--store", "dummy://"]


def nixfmt() -> str:
    """The pinned nixfmt: $CODEC_TARN_NIXFMT, else where scripts/setup.sh builds it."""
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
    path = os.environ.get("CODEC_TARN_NIXFMT") or str(cache / "codec_tarn" / f"nixfmt_rs-{NIXFMT_RS_VERSION}" / "bin" / "nixfmt")
    if not os.access(path, os.X_OK):
        pytest.fail(f"nixfmt is not installed at {path}: run scripts/setup.sh")
    return path


def nix_instantiate() -> str:
    """Nix itself: $CODEC_TARN_NIX_INSTANTIATE (for runs whose PATH is cut down), else the one on PATH."""
    path = os.environ.get("CODEC_TARN_NIX_INSTANTIATE") or shutil.which("nix-instantiate")
    if path is None or not os.access(path, os.X_OK):
        pytest.fail("nix-instantiate is not installed (Debian's nix-bin): run scripts/setup.sh")
    return path


# Typed deep equality: an int is not a float, and key sets must match.
SAME = """
  same = a: b:
    builtins.typeOf a == builtins.typeOf b
    && (
      if builtins.isAttrs a then
        builtins.attrNames a == builtins.attrNames b
        && builtins.all (k: same a.${k} b.${k}) (builtins.attrNames a)
      else if builtins.isList a then
        builtins.length a == builtins.length b
        && builtins.all (i: same (builtins.elemAt a i) (builtins.elemAt b i)) (
          builtins.genList (i: i) (builtins.length a)
        )
      else
        a == b
    );
"""


def _json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, allow_nan=False)


def nix_eval(expression: str, directory: Path) -> subprocess.CompletedProcess:
    """Evaluates `expression` (a file in `directory`, so that it may import its neighbours)."""
    path = directory / "eval.nix"
    path.write_text(expression, encoding="utf-8")
    return subprocess.run([nix_instantiate(), *NIX_EVAL, "--json", str(path)], capture_output=True, text=True,
                          check=False)


def nix_differences(cases: list[tuple[str, Any]], directory: Path) -> list[str]:
    """For each (Nix text, expected value), whether Nix reads the text to that value: one
    line per text that it reads otherwise or refuses (with Nix's own error), none if all agree."""
    directory.mkdir(parents=True, exist_ok=True)
    checks = []
    for i, (text, value) in enumerate(cases):
        (directory / f"{i}.nix").write_text(text, encoding="utf-8")
        (directory / f"{i}.json").write_text(_json(value), encoding="utf-8")
        checks.append(f"(same (import ./{i}.nix) (builtins.fromJSON (builtins.readFile ./{i}.json)))")
    batch = nix_eval("let" + SAME + "in [\n" + "\n".join(checks) + "\n]\n", directory)
    if batch.returncode == 0:
        agree = json.loads(batch.stdout)
        return [f"{text!r}: Nix reads another value than {value!r}"
                for (text, value), ok in zip(cases, agree) if not ok]
    # One text Nix refuses fails the whole batch: find each such text and say why.
    lines = []
    for i, (text, value) in enumerate(cases):
        one = nix_eval(f"let{SAME}in {checks[i]}\n", directory)
        if one.returncode != 0:
            lines.append(f"{text!r}: Nix refuses it: {one.stderr.strip()}")
        elif one.stdout.strip() != "true":
            lines.append(f"{text!r}: Nix reads another value than {value!r}")
    return lines or [f"Nix failed on the batch: {batch.stderr.strip()}"]


def nix_value(text: str, directory: Path) -> tuple[bool, str]:
    """What Nix makes of `text`: (True, its value as JSON text) or (False, its error)."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "doc.nix").write_text(text, encoding="utf-8")
    result = nix_eval("import ./doc.nix", directory)
    if result.returncode != 0:
        return False, result.stderr.strip()
    return True, json.loads(result.stdout)


def nixfmt_changes(texts: list[str], directory: Path) -> list[str]:
    """nixfmt run over every text at once (in place, as nixpkgs runs it): each text it
    changes, with nixfmt's version of it; none if it leaves them all alone."""
    directory.mkdir(parents=True, exist_ok=True)
    paths = []
    for i, text in enumerate(texts):
        path = directory / f"{i}.nix"
        path.write_bytes(text.encode())
        paths.append(path)
    result = subprocess.run([nixfmt(), *map(str, paths)], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        return [f"nixfmt failed: {result.stderr.strip()}"]
    return [f"nixfmt changes {text!r}\nto {path.read_bytes().decode()!r}"
            for text, path in zip(texts, paths) if path.read_bytes() != text.encode()]


# --- values Nix data can hold -------------------------------------------------

# Nix strings cannot hold NUL (the writer refuses it); everything else is fair game.
CHARS = st.characters(codec="utf-8", exclude_characters="\x00")

TRICKY_TEXT = st.sampled_from([
    "", " ", "if", "then", "else", "let", "in", "rec", "with", "inherit", "assert", "or",
    "true", "false", "null", "a.b", "a b", '"', "'", "''", "'''", "''$", "$", "${", "${x}",
    "\\", "\\n", "\n", "\r\n", "\t", "#", "/*", "*/", ";", "=", "{", "}", "[", "]",
    "-", "2fast", "my-key", "it's", "caf\u00e9", "\U0001F600", "\x01\x1f\x7f", "\u2028",
])

TEXT = st.one_of(TRICKY_TEXT, st.text(CHARS, max_size=24))

# Numbers at the limits of what Nix reads back (the writer refuses -2**63 and subnormals).
EDGE_NUMBERS = st.sampled_from([
    2**63 - 1, -(2**63) + 1, 0, -1, 0.0, -0.0, 2.2250738585072014e-308, -2.2250738585072014e-308,
    1.7976931348623157e308, -1.7976931348623157e308, 1e21, 1e-7, 1e-6, 0.1 + 0.2, 123456789012345680000.0,
])

SCALARS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**63) + 1, max_value=2**63 - 1),
    st.floats(allow_nan=False, allow_infinity=False, allow_subnormal=False),
    EDGE_NUMBERS,
    TEXT,
)

VALUES = st.recursive(
    SCALARS,
    lambda children: st.one_of(
        st.lists(children, max_size=12),
        st.lists(children, max_size=4).map(tuple),
        st.dictionaries(TEXT, children, max_size=8),
    ),
    max_leaves=40,
)
