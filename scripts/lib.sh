# Sourced by the scripts. The release matrix (the CPython versions the package
# supports, the platforms its wheels are built for) and where to find each
# interpreter, and a build environment without cargo.
# The versions are the "Programming Language :: Python :: 3.x"
# classifiers of pyproject.toml, oldest first; adding one there is all a new
# version needs.

# The supported versions, one a line, oldest first.
python_versions() {
  sed -n 's/^ *"Programming Language :: Python :: \(3\.[0-9][0-9]*\)",$/\1/p' "$root/pyproject.toml" | sort -t. -k2 -n
}

# pytest's options that spread a suite over every core (pytest-xdist); work
# stealing keeps both cores busy through the few long property tests.
# PYTEST_WORKERS=0 runs a suite in one process.
pytest_spread=(-n "${PYTEST_WORKERS:-auto}" --dist worksteal)

# Each stage's wall time: `stage_done NAME` ends a stage (the first one starts
# with the script), `stage_times` prints them all.
timings=()
stage_start=0
stage_done() {
  timings+=("$(printf '%-60s %5d s' "$1" $((SECONDS - stage_start)))")
  stage_start=$SECONDS
}
stage_times() { printf '  %s\n' "${timings[@]}"; }

# The release platforms, one a line: the wheel's platform tag, zig's target
# for it, and the machine and libc of its modules' file-name suffix. Every
# version is built for every platform (scripts/release.sh).
release_platforms=(
  "manylinux2014_x86_64  x86_64-linux-gnu.2.17   x86_64-linux-gnu"
  "manylinux2014_aarch64 aarch64-linux-gnu.2.17  aarch64-linux-gnu"
  "musllinux_1_2_x86_64  x86_64-linux-musl       x86_64-linux-musl"
  "musllinux_1_2_aarch64 aarch64-linux-musl      aarch64-linux-musl"
)
# Field $2 of platform $1 (0: tag, 1: zig target, 2: suffix triple).
platform_field() {
  local line fields
  for line in "${release_platforms[@]}"; do
    read -r -a fields <<<"$line"
    [ "${fields[0]}" = "$1" ] && { echo "${fields[$2]}"; return 0; }
  done
  return 1
}
release_platform_tags() { local line; for line in "${release_platforms[@]}"; do echo "${line%% *}"; done; }

# The development interpreter's version: the newest one that the machine's
# Python installs provide and that every development and benchmark dependency
# ships wheels for. The newer ones come from the toolchains cache
# (scripts/toolchains.sh) and are tried through their wheels.
python_dev_version() { echo 3.13; }

# Whether $1 runs CPython of version $2.
is_python() {
  [ -n "$1" ] && [ -x "$1" ] &&
    "$1" -c 'import sys; sys.exit("%d.%d" % sys.version_info[:2] != sys.argv[1])' "$2" 2>/dev/null
}

# Prints the path of a CPython of version $1 (e.g. 3.12): the newest pyenv
# install of it, else python3.x on PATH, else for the version the toolchains
# cache provides, that one (installed on first use). Fails if there is none.
find_python() {
  local version=$1 candidate
  for candidate in $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/$version".* 2>/dev/null | sort -t. -k3 -n -r |
                       sed "s|\$|/bin/python$version|") "$(command -v "python$version" || true)"; do
    if is_python "$candidate" "$version"; then echo "$candidate"; return 0; fi
  done
  [ "$version" = "$maven_cpython_version" ] && toolchain_maven_cpython
}

# Sets NO_CARGO_ENV to the settings (for env) of a build that must not use
# cargo: a home and cargo home of its own under $1, and a cargo first on PATH
# that fails, so a build that still calls one fails loudly.
no_cargo_env() {
  local dir=$1
  mkdir -p "$dir/bin" "$dir/home"
  printf '#!/bin/sh\necho "cargo called by a build that must not need it" >&2\nexit 1\n' > "$dir/bin/cargo"
  chmod +x "$dir/bin/cargo"
  NO_CARGO_ENV=(HOME="$dir/home" CARGO_HOME="$dir/home"
                PATH="$dir/bin:$(printf '%s' "$PATH" | tr ':' '\n' | grep -v '/\.cargo/bin$' | paste -sd:)")
}

# nixfmt_rs, pinned, and the oldest Rust that builds it. The tests find the
# binary at the same place (tests/python/nix_tools.py).
NIXFMT_RS_VERSION=0.5.3
NIXFMT_RUST=1.87
nixfmt_path() { echo "${XDG_CACHE_HOME:-$HOME/.cache}/codec_tarn/nixfmt_rs-$NIXFMT_RS_VERSION/bin/nixfmt"; }

# Prints the path of a cargo of Rust $1 (e.g. 1.87) or newer: the one on PATH,
# else the one of Rust's own installer. Fails if there is none.
find_cargo() {
  local candidate version
  for candidate in "$(command -v cargo || true)" "${CARGO_HOME:-$HOME/.cargo}/bin/cargo"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    version=$("$candidate" --version 2>/dev/null | sed -n 's/^cargo \([0-9]*\.[0-9]*\).*/\1/p')
    [ -n "$version" ] || continue
    if [ "$(printf '%s\n%s\n' "$1" "$version" | sort -t. -k1,1n -k2,2n | head -n 1)" = "$1" ]; then
      echo "$candidate"; return 0
    fi
  done
  return 1
}

source "$root/scripts/toolchains.sh"
