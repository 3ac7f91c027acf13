#!/usr/bin/env bash
# Runs the benchmarks (bench/run_all.py) on a supported CPython other than the
# development one: makes build/bench-<version>/venv with the rivals of
# bench/requirements.txt installed for that version, builds and installs the
# package into it (with the developer-only module the Nix benchmark compares
# against) and writes the table and chart to build/bench-<version>/results/.
#
#   scripts/bench-python.sh VERSION [bench/run_all.py arguments]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/lib.sh"
version=${1:?usage: scripts/bench-python.sh VERSION [bench/run_all.py arguments]}
shift
python_versions | grep -qxF "$version" || { echo "[bench] $version is not a supported version" >&2; exit 2; }
python=$(find_python "$version") || { echo "[bench] BLOCKED: no CPython $version found" >&2; exit 2; }

work="$root/build/bench-$version"
venv="$work/venv"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
if ! is_python "$venv/bin/python" "$version"; then
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check -r bench/requirements.txt \
  "pybind11>=3.0" "scikit-build-core>=0.12"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Cbuild-dir="$work/build" -Ccmake.build-type=Release -Ccmake.define.CODEC_TARN_BUILD_TREE_PATHS=ON "$root"
"$venv/bin/python" bench/run_all.py --out "$work/results" "$@"
