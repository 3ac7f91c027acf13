"""The source distribution holds what a build needs, the licenses and the
metadata, and nothing else (no tests, benchmarks, fuzz corpora, build trees
or files git does not track). What a build needs includes the tree-sitter
runtime's sources, copied from the pinned crate before the sdist is built, so
that a build from it needs no cargo."""

from __future__ import annotations

import email.parser
import os
import re
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The tools run here are not built with the sanitizers a test run may preload.
ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

# What a build from the sdist reads: the CMake project, the header library,
# the grammar (its source and the generated parser), the module sources and
# the Python package.
BUILD_INPUTS = (
    "CMakeLists.txt",
    "cmake/",
    "include/",
    "grammar/grammar.js",
    "grammar/src/",
    "nix/_cpp/",
    "message_pack/_cpp/",
    "toml/_cpp/",
    "file_io/_cpp/",
    "src/codec_tarn/",
)
METADATA = {"pyproject.toml", "README.md", "LICENSE", "PKG-INFO"}
# The runtime's copy (git ignores it): its sources, its license and the version it is of.
RUNTIME = "third_party/tree-sitter/"
PINNED_RUNTIME = re.search(r'set\(VELM_TREE_SITTER_VERSION "([^"]+)"\)',
                           (ROOT / "cmake" / "tree_sitter_runtime.cmake").read_text()).group(1) \
    if (ROOT / "cmake").is_dir() else None


def tracked_files() -> set[str]:
    if not (ROOT / "pyproject.toml").exists() or not (ROOT / ".git").exists() or shutil.which("git") is None:
        pytest.skip("needs the source checkout (the tests run against an installed package)")
    listing = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, env=ENV, capture_output=True, check=True).stdout
    return set(listing.decode().split("\0")) - {""}


def runtime_files() -> set[str]:
    return {p.relative_to(ROOT).as_posix() for p in (ROOT / RUNTIME).rglob("*") if p.is_file()}


@pytest.fixture(scope="module")
def sdist(tmp_path_factory) -> tarfile.TarFile:
    tracked_files()
    pytest.importorskip("scikit_build_core")
    if shutil.which("cmake") is None:
        pytest.skip("needs cmake to copy the tree-sitter runtime's sources")
    # What scripts/release.sh does first: the runtime's copy from the crate.
    proc = subprocess.run(["cmake", "-P", "cmake/tree_sitter_runtime.cmake"],
                          cwd=ROOT, env=ENV, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = tmp_path_factory.mktemp("sdist")
    proc = subprocess.run(
        [sys.executable, "-c",
         "import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))", str(out)],
        cwd=ROOT, env=ENV, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    with tarfile.open(out / proc.stdout.splitlines()[-1]) as tar:
        yield tar


def sdist_top(sdist: tarfile.TarFile) -> str:
    return sdist.getmembers()[0].name.split("/", 1)[0]


def test_sdist_holds_the_tracked_build_inputs_and_nothing_else(sdist):
    top = {m.name.split("/", 1)[0] for m in sdist.getmembers()}
    assert len(top) == 1, top
    names = {m.name.split("/", 1)[1] for m in sdist.getmembers() if m.isfile()}
    expected = {f for f in tracked_files() if f.startswith(BUILD_INPUTS)} | METADATA | runtime_files()
    assert sorted(expected - names) == [], "missing from the sdist"
    assert sorted(names - expected) == [], "not to be shipped"


def test_sdist_carries_the_pinned_runtime_with_its_license(sdist):
    top = sdist_top(sdist)

    def text(name: str) -> str:
        return sdist.extractfile(f"{top}/{RUNTIME}{name}").read().decode()

    assert text("VERSION").strip() == PINNED_RUNTIME
    license_text = text("LICENSE")
    assert license_text.startswith("The MIT License") and "Max Brunsfeld" in license_text
    assert "TREE_SITTER_LANGUAGE_VERSION" in text("include/tree_sitter/api.h")
    # The runtime is built from lib.c alone, which takes in every other source.
    lib = text("src/lib.c")
    included = re.findall(r'#include "\./([^"]+)"', lib)
    assert "parser.c" in included
    names = {m.name for m in sdist.getmembers() if m.isfile()}
    assert sorted(f"{top}/{RUNTIME}src/{f}" for f in included if f"{top}/{RUNTIME}src/{f}" not in names) == []
    # The shipped copy is the one on disk, byte for byte.
    for name in runtime_files():
        assert sdist.extractfile(f"{top}/{name}").read() == (ROOT / name).read_bytes(), name


def test_sdist_metadata_is_complete(sdist):
    top = sdist_top(sdist)
    meta = email.parser.Parser().parsestr(sdist.extractfile(f"{top}/PKG-INFO").read().decode())
    assert meta["Name"] == "codec_tarn"
    assert meta["License-Expression"] == "MIT"
    assert meta.get_all("License-File") == ["LICENSE"]
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload().strip() == (ROOT / "README.md").read_text().strip()
    license_text = sdist.extractfile(f"{top}/LICENSE").read().decode()
    assert license_text.startswith("MIT License") and "codec_tarn developers" in license_text
    classifiers = set(meta.get_all("Classifier"))
    assert {"Operating System :: POSIX :: Linux", "Typing :: Typed"} <= classifiers
    # The converter reads TOML with toml_ext: the package needs nothing at run time.
    assert meta.get_all("Requires-Dist") is None or all("extra ==" in r for r in meta.get_all("Requires-Dist"))


def test_supported_versions_agree_everywhere(sdist):
    """The version classifiers are the one list of supported CPythons: a run
    without gaps from the lowest version requires-python allows, which the
    README names."""
    top = sdist_top(sdist)
    meta = email.parser.Parser().parsestr(sdist.extractfile(f"{top}/PKG-INFO").read().decode())
    prefix = "Programming Language :: Python :: 3."
    minors = sorted(int(c[len(prefix):]) for c in meta.get_all("Classifier")
                    if c.startswith(prefix) and c[len(prefix):].isdigit())
    assert minors and minors == list(range(minors[0], minors[-1] + 1)), minors
    assert meta["Requires-Python"] == f">=3.{minors[0]}"
    versions = [f"3.{m}" for m in minors]
    stated = ", ".join(versions[:-1]) + " and " + versions[-1]
    assert f"CPython {stated}" in (ROOT / "README.md").read_text()
    # The scripts read the same list.
    listed = subprocess.run(["bash", "-c", 'root=$1; source "$root/scripts/lib.sh"; python_versions', "-", str(ROOT)],
                            env=ENV, capture_output=True, text=True, check=True).stdout.split()
    assert listed == versions
