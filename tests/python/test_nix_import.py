"""Importing nix_ext from an installed package, and when its grammar is gone."""

import os
import shutil
import subprocess
import sys

from helpers import GRAMMAR, copy_package, isolated_package

WARNING = "[velm] WARNING: baked parser path no longer exists:"


def run_python(copy, script, **env_vars):
    env = {k: v for k, v in os.environ.items() if k != "tree_sitter_nix"}
    env["PYTHONPATH"] = str(copy.parent)
    env.update(env_vars)
    return subprocess.run([sys.executable, "-c", script], env=env, cwd=copy.parent,
                          capture_output=True, text=True, timeout=60)


# Imports the package found on PYTHONPATH, reads Nix with it and prints the
# grammar files mapped into the process.
IMPORT_AND_READ = (
    "import codec_tarn.nix_ext as m, importlib\n"
    "importlib.reload(m)\n"
    "print(m.__file__)\n"
    "print(m.loads('{ a.b = [ 1 2 ]; }'))\n"
    "maps = open('/proc/self/maps').read().splitlines()\n"
    "print(sorted({l.split()[-1] for l in maps if l.endswith('libtree-sitter-nix.so')}))\n"
)


def test_any_copy_of_the_package_loads_its_own_grammar_silently(tmp_path):
    # As after `pip install` with build isolation: the package sits somewhere
    # the build never saw, and the build tree may be gone.
    copy, module = copy_package(tmp_path)
    proc = run_python(copy, IMPORT_AND_READ)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        str(module),
        "{'a': {'b': [1, 2]}}",
        repr([str(copy / GRAMMAR)]),
    ]
    assert proc.stderr == ""


def test_recorded_grammar_gone_warns_once_and_the_variable_recovers(tmp_path):
    copy, _ = copy_package(tmp_path)
    elsewhere = tmp_path / "elsewhere" / GRAMMAR.name
    elsewhere.parent.mkdir()
    shutil.move(copy / GRAMMAR, elsewhere)

    proc = run_python(copy, IMPORT_AND_READ, tree_sitter_nix=str(elsewhere))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[1:] == ["{'a': {'b': [1, 2]}}", repr([str(elsewhere)])]
    assert proc.stderr.count(WARNING) == 1
    lines = proc.stderr.splitlines()
    assert lines[lines.index(WARNING) + 1] == "       " + str(copy / GRAMMAR)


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
    assert proc.stdout.splitlines() == [
        "velm: failed to load tree-sitter parser symbol 'tree_sitter_nix'. Tried:",
        "  - " + gone_grammar,
    ]
    assert proc.stderr.count(WARNING) == 1
