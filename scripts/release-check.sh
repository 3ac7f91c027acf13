#!/usr/bin/env bash
# The release artifacts as a user gets them. Builds them (scripts/release.sh),
# then for every supported CPython (scripts/lib.sh) installs its repaired
# wheel into a clean venv of that version where no compiler can be found and
# pip may take only wheels (nothing is built), checks that importing the
# package prints nothing on standard error and runs the Python test suite from
# a copy of tests/python against it; then installs the sdist into another
# clean venv with no cargo in reach (a build from source) and imports it.
# Prints the time of each stage.
#
#   scripts/release-check.sh [pytest arguments for the runs against the wheels]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

log() { printf '[release-check] %s\n' "$*" >&2; }
fail() { log "FAILED: $*"; exit 1; }
source "$root/scripts/lib.sh"

"$root/scripts/release.sh"
stage_done "build sdist + wheels, repair, twine check"

sdists=("$root"/dist/codec_tarn-*.tar.gz)
[ -f "${sdists[0]}" ] || fail "dist/ lacks the sdist"
work="$root/build/release-check"
rm -rf "$work"
mkdir -p "$work"
unset CC CXX CPATH LIBRARY_PATH PYTHONPATH
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

# Imports the three modules, reads Nix with the grammar the package ships and
# says where the package came from.
import_check='
import sys
import codec_tarn, codec_tarn.nix_ext as nix, codec_tarn.msgpack_ext as mp, codec_tarn.toml_ext as toml
if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib
assert codec_tarn.__file__.startswith(sys.prefix + "/"), codec_tarn.__file__
value = nix.loads("{ a.b = [ 1 2 ]; }")
assert value == {"a": {"b": [1, 2]}}, value
assert mp.unpack(mp.pack(value)) == value and tomllib.loads(toml.dumps(value)) == value
print(codec_tarn.__file__)
'

# The suite runs from a copy outside the source tree (with the example it
# converts): nothing on its path but the installed package. Tests that need
# the source checkout skip.
suite="$work/suite"
mkdir -p "$suite/tests"
cp -r "$root/tests/python" "$suite/tests/python"
cp -r "$root/examples" "$suite/examples"
find "$suite" -name __pycache__ -prune -exec rm -rf {} +

# The whole suite runs against the oldest version's wheel, the one furthest
# from the development interpreter; the others run the part that covers what
# differs between versions and builds (the C API fallbacks through every
# module's entry points and conversion errors, files and signals, the
# converter's TOML reader, the stubs). The newest version's whole suite already
# ran on the development build of the same sources, which keeps the CI run well
# inside its limit. RELEASE_CHECK_ALL_SUITES=1 runs the whole suite on every
# version.
middle_part=(test_cli.py test_conversion_errors.py test_files.py test_msgpack.py test_nix.py test_nix_import.py
             test_toml.py test_package.py test_stubs.py)
versions=($(python_versions))
dev_version=$(python_dev_version)

# --- each repaired wheel, in a venv of its version with no compiler in reach ----
for version in "${versions[@]}"; do
  tag="cp${version/./}"
  wheels=("$root"/dist/codec_tarn-*-"$tag"-"$tag"-manylinux_*.whl)
  [ -f "${wheels[0]}" ] || fail "dist/ lacks the repaired $tag wheel"
  python=$(find_python "$version") || fail "no CPython $version found"
  venv="$work/wheel-$version"
  "$python" -m venv "$venv"
  venv_path="$venv/bin"
  for tool in cc c++ gcc g++ clang clang++ cmake ninja cargo make; do
    if (PATH="$venv_path" command -v "$tool" >/dev/null); then fail "$tool is on the $version wheel venv's PATH"; fi
  done
  # --only-binary: pip refuses to build anything, so a wheel that needed a
  # compiler, or a test dependency without a wheel, fails here.
  PATH="$venv_path" "$venv/bin/python" -m pip install -q --disable-pip-version-check --only-binary=:all: \
    "${wheels[0]}[test]"
  stage_done "$version: clean venv + wheel with test extras"

  (cd "$work" && PATH="$venv_path" "$venv/bin/python" -c "$import_check" >"$work/import-$version.out" 2>"$work/import-$version.err") ||
    fail "importing the installed $version wheel: $(cat "$work/import-$version.err")"
  [ ! -s "$work/import-$version.err" ] ||
    fail "importing the installed $version wheel printed on standard error: $(cat "$work/import-$version.err")"
  log "the $version wheel imports silently from $(cat "$work/import-$version.out")"
  (cd "$work" && PATH="$venv_path" codec-tarn convert "$root/examples/project.nix" "$work/project-$version.toml" \
     2>"$work/convert-$version.err") || fail "codec-tarn from the $version wheel: $(cat "$work/convert-$version.err")"
  [ ! -s "$work/convert-$version.err" ] ||
    fail "codec-tarn from the $version wheel printed on standard error: $(cat "$work/convert-$version.err")"

  tests=(tests/python)
  part="whole suite"
  if [ "${RELEASE_CHECK_ALL_SUITES:-0}" != 1 ] && [ "$version" != "${versions[0]}" ]; then
    tests=("${middle_part[@]/#/tests/python/}")
    part="part of the suite"
  fi
  (cd "$suite" && PATH="$venv_path" "$venv/bin/python" -m pytest -q -ra -p no:cacheprovider \
    --rootdir "$suite" "${pytest_spread[@]}" "${tests[@]}" "$@")
  stage_done "$version: Python tests against the wheel ($part)"
done

# --- the sdist, built from source into another clean venv, no cargo in reach ----
no_cargo_env "$work/no-cargo"
sdist_venv="$work/sdist-venv"
"$(find_python "$dev_version")" -m venv "$sdist_venv"
env "${NO_CARGO_ENV[@]}" "$sdist_venv/bin/python" -m pip install -q --disable-pip-version-check "${sdists[0]}" >"$work/sdist-install.log" 2>&1 ||
  { tail -n 60 "$work/sdist-install.log" >&2; fail "installing the sdist"; }
(cd "$work" && "$sdist_venv/bin/python" -c "$import_check" >"$work/sdist-import.out" 2>"$work/sdist-import.err") ||
  fail "importing the package built from the sdist: $(cat "$work/sdist-import.err")"
[ ! -s "$work/sdist-import.err" ] || fail "importing the sdist build printed on standard error: $(cat "$work/sdist-import.err")"
log "sdist builds without cargo, installs and imports silently from $(cat "$work/sdist-import.out")"
stage_done "$dev_version: clean venv + sdist build and install, import"

log "times:"
stage_times >&2
log "total $((SECONDS)) s"
