"""The source distribution holds what a build needs, the license and the
metadata, and nothing else (no tests, benchmarks, fuzz corpora, build trees
or files git does not track)."""

from __future__ import annotations

import email.parser
import os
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


def tracked_files() -> set[str]:
    if not (ROOT / "pyproject.toml").exists() or not (ROOT / ".git").exists() or shutil.which("git") is None:
        pytest.skip("needs the source checkout (the tests run against an installed package)")
    listing = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, env=ENV, capture_output=True, check=True).stdout
    return set(listing.decode().split("\0")) - {""}


@pytest.fixture(scope="module")
def sdist(tmp_path_factory) -> tarfile.TarFile:
    tracked_files()
    pytest.importorskip("scikit_build_core")
    out = tmp_path_factory.mktemp("sdist")
    proc = subprocess.run(
        [sys.executable, "-c",
         "import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))", str(out)],
        cwd=ROOT, env=ENV, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    with tarfile.open(out / proc.stdout.splitlines()[-1]) as tar:
        yield tar


def test_sdist_holds_the_tracked_build_inputs_and_nothing_else(sdist):
    top = {m.name.split("/", 1)[0] for m in sdist.getmembers()}
    assert len(top) == 1, top
    names = {m.name.split("/", 1)[1] for m in sdist.getmembers() if m.isfile()}
    expected = {f for f in tracked_files() if f.startswith(BUILD_INPUTS)} | METADATA
    assert sorted(expected - names) == [], "missing from the sdist"
    assert sorted(names - expected) == [], "not to be shipped"


def test_sdist_metadata_is_complete(sdist):
    top = sdist.getmembers()[0].name.split("/", 1)[0]
    meta = email.parser.Parser().parsestr(sdist.extractfile(f"{top}/PKG-INFO").read().decode())
    assert meta["Name"] == "codec_tarn"
    assert meta["License-Expression"] == "MIT"
    assert meta.get_all("License-File") == ["LICENSE"]
    assert meta["Requires-Python"] == "==3.13.*"
    classifiers = set(meta.get_all("Classifier"))
    assert {"Programming Language :: Python :: 3.13", "Operating System :: POSIX :: Linux",
            "Typing :: Typed"} <= classifiers
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload().strip() == (ROOT / "README.md").read_text().strip()
    license_text = sdist.extractfile(f"{top}/LICENSE").read().decode()
    assert license_text.startswith("MIT License") and "codec_tarn developers" in license_text
