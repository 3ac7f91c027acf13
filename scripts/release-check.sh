#!/usr/bin/env bash
# The release artifacts as a user gets them. Builds them (scripts/release.sh),
# then installs each wheel into a clean place of an interpreter of its own
# platform and version, checks that importing the package prints nothing on
# standard error, converts the shipped example with the installed converter,
# and runs the Python test suite from a copy of tests/python against it; then
# installs the sdist into another clean venv with no cargo in reach (a build
# from source) and imports it. Prints the time of each stage.
#
#   scripts/release-check.sh [--all] [pytest arguments for the runs against the wheels]
#
# The plain run (CI's) builds and tries a part of the release matrix: the
# manylinux x86_64 wheels of the oldest and the newest version, the whole suite
# on the oldest and the version-sensitive part on the newest, and one aarch64
# wheel (under qemu) and one musllinux x86_64 wheel with a smoke run (import,
# round trips, the converter). It leaves out the musllinux aarch64 wheel: its
# build and its interpreter's (a cross-build of CPython) cost minutes for what
# the aarch64 glibc and x86_64 musl wheels mostly cover already. --all builds
# the whole matrix and tries every wheel that has an interpreter here: on
# x86_64 glibc the whole suite on the oldest and newest versions and the
# version-sensitive part on the others; on aarch64 and musl (both machines)
# the version-sensitive part. A wheel whose platform has no interpreter of its
# version here is built and checked by release.sh only, and the run says so.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

log() { printf '[release-check] %s\n' "$*" >&2; }
fail() { log "FAILED: $*"; exit 1; }
source "$root/scripts/lib.sh"

all=0
if [ "${1:-}" = --all ]; then all=1; shift; fi

versions=($(python_versions))
oldest=${versions[0]} newest=${versions[${#versions[@]} - 1]}
dev_version=$(python_dev_version)
# CI's aarch64 run takes the interpreter whose root the others borrow their C library from.
arm64_version=$(printf '%s\n' "${arm64_pythons[@]}" | awk '$2 == "debian" { print $1; exit }')
musl_version=${debian_python#python}
builds=()
if ((!all)); then
  builds=(manylinux2014_x86_64:"$oldest" manylinux2014_x86_64:"$newest"
          manylinux2014_aarch64:"$arm64_version" musllinux_1_2_x86_64:"$musl_version")
fi
"$root/scripts/release.sh" "${builds[@]}"
stage_done "build sdist + wheels, repair, exports, twine check"

sdists=("$root"/dist/codec_tarn-*.tar.gz)
[ -f "${sdists[0]}" ] || fail "dist/ lacks the sdist"
work="$root/build/release-check"
rm -rf "$work"
mkdir -p "$work"
unset CC CXX CPATH LIBRARY_PATH PYTHONPATH
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

# Imports the three modules, reads Nix with the grammar the package ships,
# round-trips through each codec and says where the package came from, which
# must be under argv[1].
import_check='
import sys
import codec_tarn, codec_tarn.nix_ext as nix, codec_tarn.msgpack_ext as mp, codec_tarn.toml_ext as toml
if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib
assert codec_tarn.__file__.startswith(sys.argv[1] + "/"), codec_tarn.__file__
value = nix.loads("{ a.b = [ 1 2 ]; }")
assert value == {"a": {"b": [1, 2]}}, value
assert mp.unpack(mp.pack(value)) == value and tomllib.loads(toml.dumps(value)) == value
assert nix.loads(nix.dumps(value)) == value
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

# The part of the suite that covers what differs between versions and builds:
# the C API fallbacks through every module's entry points and conversion
# errors, files and signals, the converter's TOML reader, the stubs. The whole
# suite runs on the oldest version's wheel, the one furthest from the
# development interpreter, whose own build of the same sources runs it too.
version_part=(test_cli.py test_conversion_errors.py test_files.py test_msgpack.py test_nix.py test_nix_import.py
              test_toml.py test_package.py test_stubs.py)

# Tries the installed package: $1 names the wheel, $2 the folder the package
# must come from, the rest run the interpreter. Imports it silently, then
# converts the example with `python -m codec_tarn`.
smoke_check() {
  local name=$1 place=$2
  shift 2
  (cd "$work" && "$@" -c "$import_check" "$place" >"$work/import-$name.out" 2>"$work/import-$name.err") ||
    fail "importing the installed $name wheel: $(cat "$work/import-$name.err")"
  [ ! -s "$work/import-$name.err" ] ||
    fail "importing the installed $name wheel printed on standard error: $(cat "$work/import-$name.err")"
  log "the $name wheel imports silently from $(cat "$work/import-$name.out")"
  (cd "$work" && "$@" -m codec_tarn convert "$root/examples/project.nix" "$work/project-$name.toml" \
     2>"$work/convert-$name.err") || fail "the converter from the $name wheel: $(cat "$work/convert-$name.err")"
  [ ! -s "$work/convert-$name.err" ] ||
    fail "the converter from the $name wheel printed on standard error: $(cat "$work/convert-$name.err")"
  cmp -s "$work/project-$name.toml" "$work/project-reference.toml" ||
    fail "the converter from the $name wheel wrote other TOML than the development build"
}
"$root/.venv/bin/codec-tarn" convert "$root/examples/project.nix" "$work/project-reference.toml"

# Runs part $1 ("whole" or "version") of the suite with the interpreter $2...
# and the pytest arguments given to this script.
# Files named in suite_leave_out stay out of the version part.
run_suite() {
  local part=$1 file
  shift
  local tests=(tests/python)
  if [ "$part" != whole ]; then
    tests=()
    for file in "${version_part[@]}"; do
      [[ " ${suite_leave_out:-} " == *" $file "* ]] || tests+=("tests/python/$file")
    done
  fi
  (cd "$suite" && "$@" -m pytest -q -ra -p no:cacheprovider --rootdir "$suite" "${pytest_spread[@]}" "${tests[@]}" \
     "${pytest_args[@]}")
}
pytest_args=("$@")

# --- a manylinux x86_64 wheel, in a venv of its version with no compiler in reach ----
try_x86_64_wheel() {
  local wheel=$1 version=$2 part=$3 python venv venv_path tool
  python=$(find_python "$version") || fail "no CPython $version found"
  venv="$work/wheel-$version"
  "$python" -m venv "$venv"
  venv_path="$venv/bin"
  for tool in cc c++ gcc g++ clang clang++ cmake ninja cargo make; do
    if (PATH="$venv_path" command -v "$tool" >/dev/null); then fail "$tool is on the $version wheel venv's PATH"; fi
  done
  # --only-binary: pip refuses to build anything, so a wheel that needed a
  # compiler, or a test dependency without a wheel, fails here.
  PATH="$venv_path" "$venv/bin/python" -m pip install -q --disable-pip-version-check --only-binary=:all: "$wheel[test]"
  stage_done "$version x86_64: clean venv + wheel with test extras"
  smoke_check "$version-x86_64" "$venv" env PATH="$venv_path" "$venv/bin/python"
  (cd "$work" && PATH="$venv_path" codec-tarn convert "$root/examples/project.nix" "$work/project-$version-script.toml") ||
    fail "the codec-tarn script of the $version wheel"
  # The suite checks our Nix text with Nix itself, which the cut-down PATH leaves out.
  run_suite "$part" env PATH="$venv_path" CODEC_TARN_NIX_INSTANTIATE="$(command -v nix-instantiate)" "$venv/bin/python"
  stage_done "$version x86_64: Python tests against the wheel ($part suite)"
}

# --- a wheel for another machine or C library, into a folder its interpreter reads ----
# $1 the wheel, $2 its platform tag, $3 its version, $4 "smoke" or "version",
# the rest run the interpreter. The installing pip is the development
# interpreter's, told the target's platform and version.
try_foreign_wheel() {
  local wheel=$1 plat=$2 version=$3 part=$4
  shift 4
  local name="$version-$plat" dir="$work/site-$version-$plat" spec=$wheel
  # pip takes the requirements' markers as its own interpreter reads them, not
  # the target's: what pytest and hypothesis need below 3.11 is named here.
  local backports=()
  [ "$part" = smoke ] || spec="$wheel[test]"
  [ "$part" = smoke ] || [ "${version#3.}" -ge 11 ] || backports=(exceptiongroup tomli)
  "$root/.venv/bin/python" -m pip install -q --disable-pip-version-check --target "$dir" --only-binary=:all: \
    --platform "$plat" --python-version "$version" --implementation cp --abi "cp${version/./}" "$spec" \
    "${backports[@]}"
  smoke_check "$name" "$dir" env PYTHONPATH="$dir" "$@"
  if [ "$part" != smoke ]; then
    # The suite starts the interpreter again by sys.executable, which names
    # the emulated program itself: a sitecustomize points it at a launcher.
    printf '#!/bin/sh\nexec %s "$@"\n' "$(printf '%q ' "$@")" > "$dir/python-launcher"
    chmod +x "$dir/python-launcher"
    printf 'import sys\nsys.executable = "%s"\n' "$dir/python-launcher" > "$dir/sitecustomize.py"
    # pip, the machine's own, wrote the console script for its own interpreter:
    # it runs the target's instead, from beside sys.executable as in a venv.
    sed -i "1s|^#!.*|#!$dir/python-launcher|" "$dir/bin/codec-tarn"
    ln -sf bin/codec-tarn "$dir/codec-tarn"
    # Some interpreters here have no sqlite3, which mypy needs (the musl ones
    # built here, the Maven Central arm64 builds); the stubs are the same on
    # every platform and are checked on x86_64 glibc.
    local suite_leave_out=
    env PYTHONPATH="$dir" "$@" -c "import sqlite3" 2>/dev/null || suite_leave_out=test_stubs.py
    local emulated=()
    [[ $plat == *_aarch64 ]] && emulated=(CODEC_TARN_EMULATED=qemu)
    run_suite version env PYTHONPATH="$dir" "${emulated[@]}" "$@"
  fi
  stage_done "$version $plat: wheel in a folder, $part run"
}

for wheel in "$root"/dist/codec_tarn-*.whl; do
  name=${wheel##*/}
  abi=$(echo "$name" | cut -d- -f3)
  version="3.${abi#cp3}"
  case "$name" in
    *manylinux2014_x86_64*)
      part=version
      [ "$version" = "$oldest" ] || { ((all)) && [ "$version" = "$newest" ]; } && part=whole
      try_x86_64_wheel "$wheel" "$version" "$part" ;;
    *manylinux2014_aarch64*)
      if arm64_python=$(toolchain_arm64_python "$version"); then
        read -r qemu arm64_root arm64_python <<<"$arm64_python"
        part=smoke; ((all)) && part=version
        try_foreign_wheel "$wheel" manylinux2014_aarch64 "$version" "$part" "$qemu" -L "$arm64_root" "$arm64_python"
      else
        log "$name: no aarch64 CPython $version here; built and checked by release.sh only"
      fi ;;
    *musllinux_1_2_x86_64*)
      if [ "$version" = "$musl_version" ]; then
        part=smoke; ((all)) && part=version
        try_foreign_wheel "$wheel" musllinux_1_2_x86_64 "$version" "$part" "$(toolchain_musl_python)"
      else
        log "$name: no musl CPython $version here; built and checked by release.sh only"
      fi ;;
    *musllinux_1_2_aarch64*)
      if [ "$version" = "$musl_version" ]; then
        musl_arm64_python=$(toolchain_musl_arm64_python) || fail "no aarch64 musl CPython $version"
        read -r qemu musl_arm64_root musl_arm64_python <<<"$musl_arm64_python"
        part=smoke; ((all)) && part=version
        try_foreign_wheel "$wheel" musllinux_1_2_aarch64 "$version" "$part" "$qemu" -L "$musl_arm64_root" "$musl_arm64_python"
      else
        log "$name: no aarch64 musl CPython $version here; built and checked by release.sh only"
      fi ;;
    *) fail "$name: a wheel of no release platform" ;;
  esac
done

# --- the sdist, built from source into another clean venv, no cargo in reach ----
no_cargo_env "$work/no-cargo"
sdist_venv="$work/sdist-venv"
"$(find_python "$dev_version")" -m venv "$sdist_venv"
env "${NO_CARGO_ENV[@]}" "$sdist_venv/bin/python" -m pip install -q --disable-pip-version-check "${sdists[0]}" >"$work/sdist-install.log" 2>&1 ||
  { tail -n 60 "$work/sdist-install.log" >&2; fail "installing the sdist"; }
(cd "$work" && "$sdist_venv/bin/python" -c "$import_check" "$sdist_venv" >"$work/sdist-import.out" 2>"$work/sdist-import.err") ||
  fail "importing the package built from the sdist: $(cat "$work/sdist-import.err")"
[ ! -s "$work/sdist-import.err" ] || fail "importing the sdist build printed on standard error: $(cat "$work/sdist-import.err")"
log "sdist builds without cargo, installs and imports silently from $(cat "$work/sdist-import.out")"
stage_done "$dev_version: clean venv + sdist build and install, import"

log "times:"
stage_times >&2
log "total $((SECONDS)) s"
