#!/usr/bin/env bash
# The release artifacts as a user gets them. Builds them (scripts/release.sh),
# installs the repaired wheel into a clean venv where no compiler can be found
# and pip may take only wheels (nothing is built), runs the Python test suite
# from a copy of tests/python against it and checks that importing the package
# prints nothing on standard error; then installs the sdist into another clean
# venv (a build from source) and imports it. Prints the time of each stage.
#
#   scripts/release-check.sh [pytest arguments for the run against the wheel]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

log() { printf '[release-check] %s\n' "$*" >&2; }
fail() { log "FAILED: $*"; exit 1; }
timings=()
stage_start=$SECONDS
stage_done() {
  timings+=("$(printf '%-44s %4d s' "$1" $((SECONDS - stage_start)))")
  stage_start=$SECONDS
}

"$root/scripts/release.sh"
stage_done "build sdist + wheel, repair, twine check"

wheels=("$root"/dist/codec_tarn-*-manylinux_*.whl)
sdists=("$root"/dist/codec_tarn-*.tar.gz)
[ -f "${wheels[0]}" ] && [ -f "${sdists[0]}" ] || fail "dist/ lacks the repaired wheel or the sdist"
work="$root/build/release-check"
rm -rf "$work"
mkdir -p "$work"
base_python="$root/.venv/bin/python"
unset CC CXX CPATH LIBRARY_PATH PYTHONPATH
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

# Imports the three modules, reads Nix with the grammar the package ships and
# says where the package came from.
import_check='
import sys, tomllib
import codec_tarn, codec_tarn.nix_ext as nix, codec_tarn.msgpack_ext as mp, codec_tarn.toml_ext as toml
assert codec_tarn.__file__.startswith(sys.prefix + "/"), codec_tarn.__file__
value = nix.loads("{ a.b = [ 1 2 ]; }")
assert value == {"a": {"b": [1, 2]}}, value
assert mp.unpack(mp.pack(value)) == value and tomllib.loads(toml.dumps(value)) == value
print(codec_tarn.__file__)
'

# --- the repaired wheel, with no compiler in reach -----------------------------
wheel_venv="$work/wheel-venv"
"$base_python" -m venv "$wheel_venv"
wheel_path="$wheel_venv/bin"
for tool in cc c++ gcc g++ clang clang++ cmake ninja cargo make; do
  if (PATH="$wheel_path" command -v "$tool" >/dev/null); then fail "$tool is on the wheel venv's PATH"; fi
done
# --only-binary: pip refuses to build anything, so a wheel that needed a
# compiler, or a test dependency without a wheel, fails here.
PATH="$wheel_path" "$wheel_venv/bin/python" -m pip install -q --disable-pip-version-check --only-binary=:all: \
  "${wheels[0]}[test]"
stage_done "clean venv + repaired wheel with test extras"

(cd "$work" && PATH="$wheel_path" "$wheel_venv/bin/python" -c "$import_check" >"$work/wheel-import.out" 2>"$work/wheel-import.err") ||
  fail "importing the installed wheel: $(cat "$work/wheel-import.err")"
[ ! -s "$work/wheel-import.err" ] || fail "importing the installed wheel printed on standard error: $(cat "$work/wheel-import.err")"
log "wheel imports silently from $(cat "$work/wheel-import.out")"
(cd "$work" && PATH="$wheel_path" codec-tarn convert "$root/examples/project.nix" "$work/project.toml" 2>"$work/convert.err") ||
  fail "codec-tarn from the wheel: $(cat "$work/convert.err")"
[ ! -s "$work/convert.err" ] || fail "codec-tarn from the wheel printed on standard error: $(cat "$work/convert.err")"

# The suite runs from a copy outside the source tree (with the example it
# converts): nothing on its path but the installed package. Tests that need
# the source checkout skip.
suite="$work/suite"
mkdir -p "$suite/tests"
cp -r "$root/tests/python" "$suite/tests/python"
cp -r "$root/examples" "$suite/examples"
find "$suite" -name __pycache__ -prune -exec rm -rf {} +
(cd "$suite" && PATH="$wheel_path" "$wheel_venv/bin/python" -m pytest -q -ra -p no:cacheprovider \
  --rootdir "$suite" tests/python "$@")
stage_done "Python tests against the installed wheel"

# --- the sdist, built from source into another clean venv ----------------------
sdist_venv="$work/sdist-venv"
"$base_python" -m venv "$sdist_venv"
"$sdist_venv/bin/python" -m pip install -q --disable-pip-version-check "${sdists[0]}" >"$work/sdist-install.log" 2>&1 ||
  { tail -n 60 "$work/sdist-install.log" >&2; fail "installing the sdist"; }
(cd "$work" && "$sdist_venv/bin/python" -c "$import_check" >"$work/sdist-import.out" 2>"$work/sdist-import.err") ||
  fail "importing the package built from the sdist: $(cat "$work/sdist-import.err")"
[ ! -s "$work/sdist-import.err" ] || fail "importing the sdist build printed on standard error: $(cat "$work/sdist-import.err")"
log "sdist builds, installs and imports silently from $(cat "$work/sdist-import.out")"
stage_done "clean venv + sdist build and install, import"

log "times:"
printf '  %s\n' "${timings[@]}" >&2
log "total $((SECONDS)) s"
