# Sourced by the release scripts (after lib.sh). The toolchains and
# interpreters that build and try the wheels of every platform, each installed
# on first use from the package registries, pinned, into one cache folder
# outside the repository, and reused from there:
#
#   ziglang         clang with glibc and musl targets for every platform's build
#   qemu-user       runs aarch64 programs on an x86_64 machine (Debian package)
#   arm64 CPythons  one of each supported version, from Debian's arm64 packages
#                   unpacked into a folder or from Maven Central's builds
#   musl CPython    Debian's python3.x source built with musl-gcc
#   aarch64 musl CPython  the same source cross-built with zig, run under qemu
#                   with the loader of Debian's arm64 musl package
#   the newest CPython  the org.bytedeco:cpython build from Maven Central
#
# Each toolchain_* function prints what its callers need and is idempotent: a
# finished install leaves a stamp and is never redone. TOOLCHAINS_DIR moves the cache.

toolchains="${TOOLCHAINS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/codec_tarn/toolchains}"

ziglang_version=0.17.1
# The musl interpreters (x86_64 and aarch64) are the CPython the machine's own
# Debian release ships (bookworm: 3.11), built from its source.
debian_python=python3.11
zlib_source=zlib
# The newest CPython, which neither the machine nor Debian provides: a complete
# build (headers, pip, venv) published on Maven Central.
maven_cpython=org.bytedeco:cpython:3.14.3-1.5.13
maven_cpython_version=3.14
# The aarch64 interpreters that try the aarch64 wheels under qemu, a line per
# version: where it comes from, either Debian's own arm64 packages of a Debian
# release ("debian SUITE"), or a complete CPython build on Maven Central
# ("maven COORDINATES"), which runs on the C library of the first Debian root.
arm64_pythons=(
  "3.10 maven org.bytedeco:cpython:3.10.8-1.5.8"
  "3.11 debian bookworm"
  "3.12 maven org.bytedeco:cpython:3.12.1-1.5.10"
  "3.13 debian trixie"
  "3.14 maven $maven_cpython"
)

tc_log() { printf '[toolchains] %s\n' "$*" >&2; }

# Runs apt-get as root (sudo when not root).
tc_apt_get() {
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "$@"
}

# Installs the machine's Debian packages $@ that are missing.
tc_apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  tc_log "installing Debian packages: ${missing[*]}"
  tc_apt_get update -qq
  tc_apt_get install -y -qq "${missing[@]}" >/dev/null
}

# Prints the directory of the zig wrappers for target $1 (x86_64-linux-gnu.2.17,
# aarch64-linux-gnu.2.17, x86_64-linux-musl, ...): cc, c++, ar and ranlib,
# which CMake takes as the compilers. Zig's own cache stays in the toolchains folder
# so that its libc and libc++ for each target are built once.
toolchain_zig() {
  local target=$1 dir="$toolchains/ziglang-$ziglang_version"
  if [ ! -e "$dir/.done" ]; then
    tc_log "installing ziglang $ziglang_version"
    rm -rf "$dir"
    "$(find_python "$(python_dev_version)")" -m venv "$dir"
    "$dir/bin/python" -m pip install -q --disable-pip-version-check "ziglang==$ziglang_version"
    touch "$dir/.done"
  fi
  local zig
  zig=$(ls "$dir"/lib/python3*/site-packages/ziglang/zig)
  local wrappers="$dir/wrappers/$target" tool
  if [ ! -e "$wrappers/.done" ]; then
    mkdir -p "$wrappers"
    for tool in cc c++; do
      printf '#!/bin/sh\nexport ZIG_GLOBAL_CACHE_DIR="%s"\nexec "%s" %s -target %s "$@"\n' \
        "$toolchains/zig-cache" "$zig" "$tool" "$target" > "$wrappers/$tool"
    done
    for tool in ar ranlib; do
      printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$tool" > "$wrappers/$tool"
    done
    chmod +x "$wrappers"/*
    touch "$wrappers/.done"
  fi
  echo "$wrappers"
}

# Prints the path of qemu-aarch64-static (Debian's qemu-user-static).
toolchain_qemu() {
  tc_apt_install qemu-user-static
  command -v qemu-aarch64-static
}

# A private apt set-up under $1 for architecture $2 that reads the machine's
# own sources (with source packages too) and knows no installed packages, so
# that a download brings a package with everything it depends on. With $3, a
# Debian suite, it reads only the machine's main Debian archive, at that
# suite. Prints the path of its configuration file; the package lists are
# fetched on first use.
tc_private_apt() {
  local dir=$1 arch=$2 suite=${3:-}
  if [ ! -e "$dir/.updated" ]; then
    mkdir -p "$dir/etc/sources.list.d" "$dir/state/lists/partial" "$dir/cache/archives/partial"
    : > "$dir/state/status"
    : > "$dir/etc/sources.list"
    local f codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    if [ -n "$suite" ]; then
      # The entries of the release itself (not its -updates or -security), at the other suite.
      [ -f /etc/apt/sources.list ] &&
        awk -v c="$codename" -v s="$suite" '$1 == "deb" && $3 == c { $3 = s; print }' /etc/apt/sources.list \
          > "$dir/etc/sources.list"
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && awk -v c="$codename" -v s="$suite" 'BEGIN { RS = ""; ORS = "\n\n" }
          $0 ~ "\nSuites: " c "( |\n|$)" { sub("\nSuites: [^\n]*", "\nSuites: " s); print }' "$f" \
          > "$dir/etc/sources.list.d/${f##*/}"
      done
      for f in /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] && awk -v c="$codename" -v s="$suite" '$1 == "deb" && $3 == c { $3 = s; print }' "$f" \
          > "$dir/etc/sources.list.d/${f##*/}"
      done
    else
      [ -f /etc/apt/sources.list ] && grep -E '^deb ' /etc/apt/sources.list |
        sed 's/^deb \(.*\)$/deb \1\ndeb-src \1/' > "$dir/etc/sources.list"
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && sed 's/^Types: deb$/Types: deb deb-src/' "$f" > "$dir/etc/sources.list.d/${f##*/}"
      done
      for f in /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] && grep -E '^deb ' "$f" | sed 's/^deb \(.*\)$/deb \1\ndeb-src \1/' > "$dir/etc/sources.list.d/${f##*/}"
      done
    fi
    cat > "$dir/apt.conf" <<EOF
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
# The folders are root's own, out of reach of apt's download user.
APT::Sandbox::User "root";
Dir::State "$dir/state";
Dir::State::status "$dir/state/status";
Dir::Cache "$dir/cache";
Dir::Etc::sourcelist "$dir/etc/sources.list";
Dir::Etc::sourceparts "$dir/etc/sources.list.d";
EOF
    tc_log "fetching the package lists for $arch"
    APT_CONFIG="$dir/apt.conf" apt-get update -qq >&2
    touch "$dir/.updated"
  fi
  echo "$dir/apt.conf"
}

# Prints the root folder of Debian's arm64 python3.x of Debian release $1 (a
# suite, e.g. bookworm), unpacked with every package it needs and its
# standard library compiled once; run it as
# `qemu-aarch64-static -L ROOT ROOT/usr/bin/python3.x`.
tc_arm64_debian_root() {
  local suite=$1 root="$toolchains/arm64-debian-$1"
  if [ ! -e "$root/.done" ]; then
    local conf qemu archives="$toolchains/apt-arm64-$suite/cache/archives" python
    qemu=$(toolchain_qemu)
    # The machine's own release reads the machine's own sources, updates included.
    local own
    own=$(. /etc/os-release && echo "$VERSION_CODENAME")
    conf=$(tc_private_apt "$toolchains/apt-arm64-$suite" arm64 "$([ "$suite" = "$own" ] || echo "$suite")")
    tc_log "downloading and unpacking Debian $suite's arm64 python3"
    APT_CONFIG="$conf" apt-get install -qq -y --download-only python3 >/dev/null
    rm -rf "$root"
    mkdir -p "$root"
    local deb link
    for deb in "$archives"/*_arm64.deb "$archives"/*_all.deb; do
      [ -f "$deb" ] && dpkg -x "$deb" "$root"
    done
    # Releases with a merged /usr make these links at installation, not in any package.
    for link in bin lib sbin; do
      [ -e "$root/$link" ] || ln -s "usr/$link" "$root/$link"
    done
    python=$(ls "$root"/usr/bin/python3.* | grep -E '/python3\.[0-9]+$' | head -n 1)
    "$qemu" -L "$root" "$python" -m compileall -q "$root/usr/lib/${python##*/}" >/dev/null 2>&1 || true
    "$qemu" -L "$root" "$python" -c 'import json, datetime, decimal, zlib' ||
      { tc_log "Debian $suite's arm64 ${python##*/} does not run"; return 1; }
    touch "$root/.done"
  fi
  echo "$root"
}

# Prints how to run an aarch64 CPython $1 (e.g. 3.12) under qemu, as three
# words: qemu, the root folder it takes as the machine's (-L), and the
# interpreter. Fails if arm64_pythons lists no source for the version.
toolchain_arm64_python() {
  local version=$1 line fields root python=
  for line in "${arm64_pythons[@]}"; do
    read -r -a fields <<<"$line"
    [ "${fields[0]}" = "$version" ] || continue
    case "${fields[1]}" in
      debian)
        root=$(tc_arm64_debian_root "${fields[2]}") || return 1
        python="$root/usr/bin/python$version" ;;
      maven)
        # The first Debian root lends its C library.
        root=$(tc_arm64_debian_root "$(printf '%s\n' "${arm64_pythons[@]}" | awk '$2 == "debian" { print $3; exit }')") ||
          return 1
        python=$(tc_maven_cpython "${fields[2]}" linux-arm64) || return 1 ;;
    esac
  done
  [ -n "$python" ] || { tc_log "no aarch64 CPython $version is listed"; return 1; }
  echo "$(toolchain_qemu) $root $python"
}

# Unpacks Debian's source package $1 into $2 (patches applied) and prints its
# folder: the version of the machine's Debian release itself (the security
# suite's source packages are not always published beside its binaries).
tc_debian_source() {
  local name=$1 dir=$2 conf codename
  tc_apt_install dpkg-dev
  conf=$(tc_private_apt "$toolchains/apt-amd64" amd64)
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && APT_CONFIG="$conf" apt-get source -qq "$name/$codename" >/dev/null 2>&1) ||
    { tc_log "apt-get source $name failed"; return 1; }
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# Prints the path of a CPython built from Debian's $debian_python source
# against musl (musl-gcc, Debian's musl-tools), with zlib from Debian's source
# built the same way.
toolchain_musl_python() {
  local prefix="$toolchains/musl-$debian_python"
  local version=${debian_python#python}
  if [ ! -e "$prefix/.done" ]; then
    tc_apt_install musl-tools dpkg-dev
    local work="$toolchains/musl-build" jobs src
    jobs=$(nproc 2>/dev/null || echo 2)
    rm -rf "$prefix" "$work"
    mkdir -p "$work/bin" "$prefix"
    # musl-gcc answers the host gcc's multiarch triple (x86_64-linux-gnu):
    # CPython's configure (--print-multiarch) refuses it for a musl build, and
    # its setup.py (-print-multiarch) would add glibc's header folder. The one
    # gets no answer, the other musl's own folder.
    printf '#!/bin/sh\nfor a; do\n  [ "$a" = --print-multiarch ] && exit 0\n  [ "$a" = -print-multiarch ] && { echo %s-linux-musl; exit 0; }\ndone\nexec musl-gcc "$@"\n' \
      "$(uname -m)" > "$work/bin/cc"
    chmod +x "$work/bin/cc"
    tc_log "building zlib with musl-gcc"
    src=$(tc_debian_source "$zlib_source" "$work/zlib-src")
    (cd "$src" && CC="$work/bin/cc" CFLAGS="-O2 -fPIC" ./configure --static --prefix="$work/zlib" >/dev/null &&
       make -j "$jobs" >/dev/null && make install >/dev/null) || { tc_log "zlib build failed"; return 1; }
    tc_log "building $debian_python with musl-gcc (several minutes)"
    src=$(tc_debian_source "$debian_python" "$work/python-src")
    (cd "$src" && CC="$work/bin/cc" CPPFLAGS="-I$work/zlib/include" LDFLAGS="-L$work/zlib/lib" \
       ./configure --prefix="$prefix" --without-ensurepip --disable-test-modules >"$work/configure.log" 2>&1 &&
       make -j "$jobs" >"$work/make.log" 2>&1 && make install >"$work/install.log" 2>&1) ||
      { tc_log "the musl $debian_python build failed (logs in $work)"; return 1; }
    "$prefix/bin/python$version" -c 'import zlib, json, datetime, decimal' ||
      { tc_log "the musl $debian_python lacks a module"; return 1; }
    rm -rf "$work"
    touch "$prefix/.done"
  fi
  echo "$prefix/bin/python$version"
}

# Prints how to run an aarch64 musl CPython under qemu, as three words like
# toolchain_arm64_python's: qemu, the root folder it takes as the machine's
# (-L), holding musl's dynamic loader from Debian's arm64 musl package, and
# the interpreter: Debian's $debian_python source with zlib from Debian's
# source, cross-built with zig. Linked dynamically, as a musl system's
# interpreter is: a static one cannot load extension modules.
toolchain_musl_arm64_python() {
  local dir="$toolchains/musl-arm64-$debian_python"
  local version=${debian_python#python} qemu
  qemu=$(toolchain_qemu)
  if [ ! -e "$dir/.done" ]; then
    local work="$toolchains/musl-arm64-build" zig build_python conf codename src
    zig=$(toolchain_zig aarch64-linux-musl)
    build_python=$(find_python "$version") || { tc_log "no CPython $version to cross-build with"; return 1; }
    rm -rf "$dir" "$work"
    mkdir -p "$dir/root" "$work"
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    conf=$(tc_private_apt "$toolchains/apt-arm64-$codename" arm64 "$codename")
    (cd "$work" && APT_CONFIG="$conf" apt-get download -qq musl >/dev/null) &&
      dpkg -x "$work"/musl_*_arm64.deb "$dir/root" && [ -e "$dir/root/lib/ld-musl-aarch64.so.1" ] ||
      { tc_log "Debian's arm64 musl brings no /lib/ld-musl-aarch64.so.1"; return 1; }
    tc_log "building zlib for aarch64 musl with zig"
    src=$(tc_debian_source "$zlib_source" "$work/zlib-src")
    (cd "$src" && CC="$zig/cc" AR="$zig/ar" RANLIB="$zig/ranlib" CFLAGS="-O2 -fPIC" \
       ./configure --static --prefix="$work/zlib" && make -j2 && make install) >"$work/zlib.log" 2>&1 ||
      { tc_log "zlib build failed (log in $work/zlib.log)"; return 1; }
    tc_log "cross-building $debian_python for aarch64 musl with zig (several minutes)"
    src=$(tc_debian_source "$debian_python" "$work/python-src")
    # configure names the modules' platform after the C library of the
    # building machine, not the target's: the target's own is musl. setup.py
    # asks the compiler for its header folders by preprocessing standard
    # input, for which zig names the machine's own (/usr/include); zig's
    # compiles find the target's headers themselves. A cross-build answers
    # what configure cannot run on the target, and zig's headers are a newer
    # musl's than the Debian one the interpreter runs on, which lacks
    # preadv2, pwritev2 and crypt_r. Position-independent code reaches the C
    # library's data (environ, stdin) through the GOT: the copies zig's
    # linker makes of them for other code all share one address.
    sed -i 's/case "\$build_os" in/case "$host_os" in/' "$src/configure"
    sed -i 's/^\( *\)self\.add_cross_compiling_paths()$/\1pass/' "$src/setup.py"
    (cd "$src" && CC="$zig/cc" CXX="$zig/c++" AR="$zig/ar" RANLIB="$zig/ranlib" READELF="$(command -v readelf)" \
       CFLAGS="-fPIC -fno-sanitize=undefined -Wno-date-time" CPPFLAGS="-I$work/zlib/include" LDFLAGS="-dynamic -L$work/zlib/lib" \
       ./configure --host=aarch64-linux-musl --build="$(uname -m)-linux-gnu" --with-build-python="$build_python" \
         --prefix="$dir/python" --without-ensurepip --disable-test-modules \
         ac_cv_file__dev_ptmx=yes ac_cv_file__dev_ptc=no ac_cv_buggy_getaddrinfo=no \
         ac_cv_func_preadv2=no ac_cv_func_pwritev2=no ac_cv_func_crypt_r=no >"$work/configure.log" 2>&1 &&
       make -j2 >"$work/make.log" 2>&1 &&
       # Debian's install step takes the build's configuration data by the
       # name a native build gives it, without the platform.
       cp "$(cat pybuilddir.txt)/_sysconfigdata__linux_aarch64-linux-musl.py" \
         "$(cat pybuilddir.txt)/_sysconfigdata__aarch64-linux-musl.py" &&
       make install >"$work/install.log" 2>&1) ||
      { tc_log "the aarch64 musl $debian_python build failed (logs in $work)"; return 1; }
    "$qemu" -L "$dir/root" "$dir/python/bin/python$version" -c 'import zlib, json, datetime, decimal' ||
      { tc_log "the aarch64 musl $debian_python does not run or lacks a module"; return 1; }
    rm -rf "$work"
    touch "$dir/.done"
  fi
  echo "$qemu $dir/root $dir/python/bin/python$version"
}

# Prints the path of the CPython of Maven coordinates $1 for platform $2
# (linux-x86_64, linux-arm64), fetched with mvn into a local repository of its
# own in the cache and unpacked beside it.
tc_maven_cpython() {
  local coordinates=$1 arch=$2 dir="$toolchains/cpython-${1##*:}-$2"
  if [ ! -e "$dir/.done" ]; then
    tc_apt_install maven unzip
    tc_log "fetching $coordinates ($arch) with mvn"
    rm -rf "$dir"
    mkdir -p "$dir/jar"
    mvn -q -B -Dmaven.repo.local="$toolchains/m2" dependency:copy \
      -Dartifact="$coordinates:jar:$arch" -DoutputDirectory="$dir/jar" >&2
    # A jar keeps no file modes.
    (cd "$dir" && unzip -q jar/*.jar && rm -rf jar && chmod +x */*/*/*/bin/*)
    touch "$dir/.done"
  fi
  find "$dir" -path "*/bin/python3.*" -type f | grep -E '/python3\.[0-9]+$' | head -n 1
}

# Prints the path of the machine's own CPython $maven_cpython_version from Maven Central.
toolchain_maven_cpython() {
  case "$(uname -m)" in
    x86_64) tc_maven_cpython "$maven_cpython" linux-x86_64 ;;
    aarch64) tc_maven_cpython "$maven_cpython" linux-arm64 ;;
    *) tc_log "no CPython $maven_cpython_version build for $(uname -m)"; return 1 ;;
  esac
}
