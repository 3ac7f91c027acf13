#!/usr/bin/env bash
# Makes a fresh Debian machine ready to build and test codec_tarn, then builds
# and installs the package into .venv. Idempotent: with nothing changed it
# finishes in seconds.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
venv="$root/.venv"
stamps="$root/build/stamps"
mkdir -p "$stamps"

log() { printf '[setup] %s\n' "$*"; }

source "$root/scripts/lib.sh"

# 1. System packages. nix-bin is Nix itself, which the tests ask whether it reads
# our text to the same value.
apt_packages=(g++ cmake ninja-build libgtest-dev clang libclang-rt-14-dev nix-bin)
# cargo fetches the tree-sitter runtime's sources for the build and builds nixfmt
# for the tests, which needs a newer Rust than Debian's cargo: Rust's own
# toolchain where it is new enough, else Debian's newer packaging (cargo-web).
find_cargo "$NIXFMT_RUST" >/dev/null || apt_packages+=(cargo-web)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing system packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# 2. The development interpreter: the newest supported CPython, never another.
dev_version=$(python_dev_version)
if ! python=$(find_python "$dev_version"); then
  echo "[setup] BLOCKED: no CPython $dev_version found (looked in pyenv's versions and for python$dev_version on PATH)" >&2
  exit 2
fi

# 3. The project venv.
if ! is_python "$venv/bin/python" "$dev_version"; then
  log "creating .venv with $python"
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
fi

# 4. Python packages.
req_hash=$(cat requirements-dev.txt bench/requirements.txt | sha1sum | cut -d' ' -f1)
if [ "$(cat "$stamps/requirements" 2>/dev/null)" != "$req_hash" ]; then
  log "installing Python packages"
  "$venv/bin/python" -m pip install -q -r requirements-dev.txt
  echo "$req_hash" > "$stamps/requirements"
fi

# 5. Build and install the package when its sources changed. third_party/, when
# there, holds the same pinned runtime sources the build otherwise fetches.
inputs=()
for p in CMakeLists.txt pyproject.toml cmake include src grammar nix message_pack toml file_io tests/tree_paths; do
  [ -e "$p" ] && inputs+=("$p")
done
src_hash=$(find "${inputs[@]}" -type f -not -path '*/__pycache__/*' -not -path 'grammar/node_modules/*' \
             -print0 | sort -z | xargs -0 sha1sum | sha1sum | cut -d' ' -f1)
if [ "$(cat "$stamps/package" 2>/dev/null)" != "$src_hash" ] || ! "$venv/bin/python" -c 'import codec_tarn' 2>/dev/null; then
  log "building and installing codec_tarn"
  "$venv/bin/python" -m pip install -q --no-build-isolation --no-deps \
    -Cbuild-dir="$root/build/py" -Ccmake.build-type=Release -Ccmake.define.CODEC_TARN_BUILD_TREE_PATHS=ON "$root"
  echo "$src_hash" > "$stamps/package"
fi
# 6. nixfmt, the formatter nixpkgs enforces, built once per machine outside the
# tree (a few minutes): the tests check that it leaves our text unchanged.
nixfmt_bin=$(nixfmt_path)
if [ ! -x "$nixfmt_bin" ]; then
  cargo=$(find_cargo "$NIXFMT_RUST") || { echo "[setup] BLOCKED: no cargo of Rust $NIXFMT_RUST or newer to build nixfmt_rs" >&2; exit 2; }
  log "building nixfmt_rs $NIXFMT_RS_VERSION into ${nixfmt_bin%/bin/*}"
  "$cargo" install -q nixfmt_rs --version "$NIXFMT_RS_VERSION" --locked --root "${nixfmt_bin%/bin/*}"
fi
log "ready"
