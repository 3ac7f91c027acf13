"""The shipped .pyi stubs describe the extension modules as they really are."""

from __future__ import annotations

import ast
import importlib
import inspect
import subprocess
import sys
from pathlib import Path

import pytest

MODULES = ["codec_tarn.msgpack_ext", "codec_tarn.toml_ext", "codec_tarn.nix_ext", "codec_tarn._file_io"]


def test_stubtest_finds_no_mismatch():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", *MODULES],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def runtime_signature(func) -> tuple[inspect.Signature, str]:
    """The signature and the plain docstring of a compiled function.

    A function either carries __text_signature__, or the binding library puts a
    generated "name(arg: type = default, ...) -> type" line before its docstring.
    """
    doc = func.__doc__ or ""
    try:
        return inspect.signature(func), doc
    except ValueError:
        pass
    head, _, text = doc.partition("\n")
    assert head.startswith(func.__name__ + "("), doc
    # The generated line is valid Python for a def header once annotations are dropped.
    header = ast.parse(f"def {head}: pass").body[0]
    for arg in header.args.posonlyargs + header.args.args + header.args.kwonlyargs:
        arg.annotation = None
    header.returns = None
    namespace: dict = {}
    exec(compile(ast.fix_missing_locations(ast.Module([header], [])), "<signature>", "exec"), namespace)
    return inspect.signature(namespace[func.__name__]), text.lstrip("\n")


def stub_signature(node: ast.FunctionDef) -> inspect.Signature:
    node = ast.parse(ast.unparse(node)).body[0]
    for arg in node.args.posonlyargs + node.args.args + node.args.kwonlyargs:
        arg.annotation = None
    node.returns = None
    node.body = [ast.Pass()]
    namespace: dict = {}
    exec(compile(ast.fix_missing_locations(ast.Module([node], [])), "<stub>", "exec"), namespace)
    return inspect.signature(namespace[node.name])


@pytest.mark.parametrize("name", MODULES)
def test_stub_signatures_and_docstrings_match_runtime(name):
    module = importlib.import_module(name)
    stub = Path(module.__file__).with_name(name.rsplit(".", 1)[1] + ".pyi")
    tree = ast.parse(stub.read_text())
    assert ast.get_docstring(tree) == module.__doc__
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    # `from m import X as X` re-exports X: the runtime name must be that very object.
    reexports = {
        alias.name: node.module
        for node in tree.body
        if isinstance(node, ast.ImportFrom)
        for alias in node.names
        if alias.asname == alias.name
    }
    for rname, origin in reexports.items():
        assert getattr(module, rname) is getattr(importlib.import_module(origin), rname), rname
    runtime = {n for n in dir(module) if callable(getattr(module, n)) and not n.startswith("_")}
    assert set(functions) | set(classes) | set(reexports) == runtime
    for cname, node in classes.items():
        assert ast.get_docstring(node).split("\n\n")[0] == getattr(module, cname).__doc__.strip(), cname
    for fname, node in functions.items():
        signature, doc = runtime_signature(getattr(module, fname))
        assert stub_signature(node) == signature, fname
        # A stub may say more for editors, but it opens with the runtime text.
        assert ast.get_docstring(node).split("\n\n")[0] == doc.strip(), fname


def test_package_is_marked_typed():
    import codec_tarn

    assert (Path(codec_tarn.__file__).parent / "py.typed").exists()


def test_typed_plans_pass_mypy_strict():
    """The plan compiler is checked as its users' code would be, against the stubs of the repository."""
    source = Path(__file__).resolve().parents[2] / "src" / "codec_tarn" / "_typed.py"
    if not source.exists():
        pytest.skip("needs the source checkout (the tests run against an installed package)")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(source)],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=source.parents[1],
    )
    assert result.returncode == 0, result.stdout + result.stderr
