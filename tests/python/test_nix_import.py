"""Importing nix_ext when the paths recorded at build time are gone."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import codec_tarn
from codec_tarn import nix_ext

WARNING = "[velm] WARNING: baked parser path no longer exists:"
BAKED_GRAMMAR = re.compile(rb"/[^\x00]*/libs/libtree-sitter-nix\.so(?=\x00)")
READER_HEADER = re.compile(rb"(/[^\x00]*)/include/velm/nix/reader\.hpp(?=\x00)")


def copy_package(tmp_path):
    """A copy of the installed package, importable through PYTHONPATH."""
    copy = tmp_path / "site" / "codec_tarn"
    shutil.copytree(Path(codec_tarn.__file__).parent, copy, ignore=shutil.ignore_patterns("__pycache__"))
    return copy, copy / Path(nix_ext.__file__).name


def run_python(copy, script):
    env = {k: v for k, v in os.environ.items() if k != "tree_sitter_nix"}
    env["PYTHONPATH"] = str(copy.parent)
    return subprocess.run([sys.executable, "-c", script], env=env, cwd=copy.parent,
                          capture_output=True, text=True, timeout=60)


def test_import_recovers_from_a_missing_grammar_path(tmp_path):
    # The module records a grammar path that no longer exists, as after an
    # isolated build whose build tree is gone; the package's libs/ is intact.
    copy, module = copy_package(tmp_path)
    binary = module.read_bytes()
    found = BAKED_GRAMMAR.findall(binary)
    if len(found) != 1:
        pytest.skip("the module records no grammar path in the expected form")
    baked = found[0]
    gone = baked.replace(b"/libs/", b"/libz/")
    assert not Path(gone.decode()).exists()
    module.write_bytes(binary.replace(baked, gone))

    proc = run_python(copy, (
        "import codec_tarn.nix_ext as m, importlib\n"
        f"assert m.__file__.startswith({str(copy)!r})\n"
        "importlib.reload(m)\n"
        "print(m.loads('{ a.b = [ 1 2 ]; }'))\n"
    ))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "{'a': {'b': [1, 2]}}"
    assert proc.stderr.count(WARNING) == 1
    lines = proc.stderr.splitlines()
    assert lines[lines.index(WARNING) + 1] == "       " + gone.decode()


def isolated_package(tmp_path):
    """A copy of the package whose recorded grammar and header paths are gone
    and which has no libs/ directory: only the environment variable is left.
    Returns the copy and its (now missing) recorded grammar path."""
    copy, module = copy_package(tmp_path)
    shutil.rmtree(copy / "libs")
    binary = module.read_bytes()
    match = READER_HEADER.search(binary)
    if match is None or len(BAKED_GRAMMAR.findall(binary)) != 1:
        pytest.skip("the module records no paths in the expected form")
    root = match.group(1)
    binary = binary.replace(root, root[:-1] + b"\x7f")  # same length, so the binary stays intact
    module.write_bytes(binary)
    return copy, BAKED_GRAMMAR.findall(binary)[0].decode()


def test_import_fails_with_the_loaders_message_when_no_grammar_is_found(tmp_path):
    copy, gone_grammar = isolated_package(tmp_path)

    proc = run_python(copy, (
        "try:\n"
        "    import codec_tarn.nix_ext\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "else:\n"
        "    print('imported')\n"
    ))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "velm: failed to load tree-sitter parser symbol 'tree_sitter_nix'. Tried:"
    assert lines[1] == "  - " + gone_grammar
    assert proc.stderr.count(WARNING) == 1
