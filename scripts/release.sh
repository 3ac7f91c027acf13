#!/usr/bin/env bash
# Builds the release artifacts into dist/: the sdist, carrying the tree-sitter
# runtime's sources, and from that sdist the wheels of the release matrix
# (scripts/lib.sh: every supported CPython on every release platform), each
# cross-built with zig (scripts/toolchains.sh) against the oldest C library
# of its platform, with no cargo in reach, as a user's build from the sdist is;
# each repaired by auditwheel to its platform's tag and checked to export
# nothing but its module's PyInit_ function; then checks them all with twine.
# Prints each artifact with its size.
#
#   scripts/release.sh [PLATFORM:VERSION ...]   default: the whole matrix
#
# e.g. scripts/release.sh manylinux2014_x86_64:3.10 musllinux_1_2_x86_64:3.11
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh" >&2
source "$root/scripts/lib.sh"

log() { printf '[release] %s\n' "$*" >&2; }
fail() { log "FAILED: $*"; exit 1; }

# auditwheel runs the patchelf that requirements-dev.txt installs into the venv.
export PATH="$root/.venv/bin:$PATH"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
dist="$root/dist"
work="$root/build/release"
raw="$work/raw"
rm -rf "$dist" "$raw"
mkdir -p "$dist" "$raw"

builds=("$@")
if ((${#builds[@]} == 0)); then
  for plat in $(release_platform_tags); do
    for version in $(python_versions); do builds+=("$plat:$version"); done
  done
fi
for build in "${builds[@]}"; do
  platform_field "${build%%:*}" 0 >/dev/null || fail "$build: no such platform (scripts/lib.sh lists them)"
  python_versions | grep -qx "${build#*:}" || fail "$build: no such version (pyproject.toml's classifiers list them)"
done

# The sdist carries the runtime's sources, copied from the pinned crate now.
log "copying the tree-sitter runtime's sources"
cmake -P "$root/cmake/tree_sitter_runtime.cmake" >&2
log "building the sdist"
python -m build --sdist --outdir "$raw" . > "$work/sdist.log" 2>&1 || { tail -n 60 "$work/sdist.log" >&2; exit 1; }
sdists=("$raw"/codec_tarn-*.tar.gz)
((${#sdists[@]} == 1)) || fail "expected one sdist in $raw"
cp "${sdists[0]}" "$dist/"

# Fails unless every shared object in wheel $1 exports only what it must: an
# extension module its PyInit_ function, the grammar tree_sitter_nix.
check_exports() {
  local wheel=$1 dir="$work/exports" so name expected exported
  rm -rf "$dir" && mkdir -p "$dir"
  python -m zipfile -e "$wheel" "$dir"
  while IFS= read -r so; do
    name=${so##*/}
    case "$name" in
      libtree-sitter-nix*.so*) expected=tree_sitter_nix ;;
      *.cpython-*.so) expected="PyInit_${name%%.*}" ;;
      *) continue ;;  # a library auditwheel copied in
    esac
    # Defined dynamic symbols with global or weak binding: what the library exports.
    exported=$(readelf --dyn-syms --wide "$so" |
                 awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK" || $5 == "UNIQUE") { sub(/@.*/, "", $8); print $8 }' |
                 sort -u)
    [ "$exported" = "$expected" ] ||
      fail "${wheel##*/}: $name exports $(echo "$exported" | wc -l) symbols, not only $expected: $(echo "$exported" | head -n 5 | paste -sd' ')"
  done < <(find "$dir" -name '*.so*' -type f)
}

no_cargo_env "$work/no-cargo"
for build in "${builds[@]}"; do
  plat=${build%%:*} version=${build#*:}
  target=$(platform_field "$plat" 1)
  triple=$(platform_field "$plat" 2)
  python=$(find_python "$version") || fail "no CPython $version found (pyenv's versions, python$version on PATH)"
  zig=$(toolchain_zig "$target")
  out="$raw/$plat-$version"
  mkdir -p "$out"
  log "building the $plat wheel for CPython $version from the sdist"
  # The suffix and the wheel's platform are the target's, not the building
  # interpreter's. zig takes no -flto=auto (pybind11's default where no
  # interprocedural choice is made), and a single compile unit per module
  # leaves link-time optimisation nothing to gain. The linker strips the
  # libraries: the machine's strip knows no other machine's files.
  abi="cp${version/./}"
  env "${NO_CARGO_ENV[@]}" CC="$zig/cc" CXX="$zig/c++" \
    SETUPTOOLS_EXT_SUFFIX=".cpython-${abi#cp}-$triple.so" _PYTHON_HOST_PLATFORM="linux-${triple%%-*}" \
    "$python" -m pip wheel -q --no-deps --disable-pip-version-check --wheel-dir "$out" \
      --config-settings=cmake.define.CMAKE_SYSTEM_NAME=Linux --config-settings=cmake.define.CMAKE_SYSTEM_PROCESSOR="${triple%%-*}" \
      --config-settings=cmake.define.CMAKE_AR="$zig/ar" --config-settings=cmake.define.CMAKE_RANLIB="$zig/ranlib" \
      --config-settings=cmake.define.PYBIND11_USE_CROSSCOMPILING=ON --config-settings=cmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
      --config-settings=install.strip=false --config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS=-Wl,--strip-all \
      --config-settings=cmake.define.CMAKE_SHARED_LINKER_FLAGS=-Wl,--strip-all \
      "${sdists[0]}" > "$work/wheel-$plat-$version.log" 2>&1 || { tail -n 60 "$work/wheel-$plat-$version.log" >&2; exit 1; }
  wheels=("$out"/codec_tarn-*.whl)
  ((${#wheels[@]} == 1)) || fail "expected one wheel in $out"

  if [[ $plat == musllinux_* ]]; then
    # zig names musl's C library by its link-time name; the loader of every
    # musl system knows it by the name auditwheel looks for.
    unpacked="$out/unpacked"
    python -m wheel unpack --dest "$unpacked" "${wheels[0]}" >/dev/null
    find "$unpacked" -name '*.so' -type f -exec patchelf --replace-needed libc.so "libc.musl-${triple%%-*}.so.1" {} \;
    rm "${wheels[0]}"
    python -m wheel pack --dest-dir "$out" "$unpacked"/codec_tarn-* >/dev/null
    wheels=("$out"/codec_tarn-*.whl)
  fi

  log "repairing the $plat $version wheel"
  auditwheel repair --plat auto --wheel-dir "$out/repaired" "${wheels[0]}" > "$work/repair-$plat-$version.log" 2>&1 ||
    { cat "$work/repair-$plat-$version.log" >&2; fail "auditwheel repair of the $plat $version wheel"; }
  repaired=("$out"/repaired/codec_tarn-*-"$abi"-"$abi"-*.whl)
  [ -f "${repaired[0]}" ] || fail "auditwheel wrote no $abi wheel for $plat"
  tags=${repaired[0]##*-$abi-}
  [[ ".${tags%.whl}." == *".$plat."* ]] || fail "the $version wheel is tagged ${tags%.whl}, not $plat"
  check_exports "${repaired[0]}"
  mv "${repaired[0]}" "$dist/"
done

twine --no-color check --strict "$dist"/* >&2
for f in "$dist"/*; do
  printf '%s  %s bytes\n' "$f" "$(stat -c %s "$f")"
done
