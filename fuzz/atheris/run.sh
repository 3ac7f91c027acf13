#!/usr/bin/env bash
# Python-level fuzzing with atheris (fuzz/atheris/fuzz_codecs.py) against the
# three extension modules built with clang under AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer's coverage instrumentation.
#
#   fuzz/atheris/run.sh [SECONDS] [TARGET...]    default: 60 seconds for every target
#
# Targets: typed unpack unpack_file unpacker loads load toml_loads toml_dumps nix_dumps pack. Builds into
# build/atheris/; found inputs are kept in build/atheris/artifacts/. The wheels
# of atheris carry their own libFuzzer, which cannot see the modules'
# coverage, so this script links clang's libFuzzer and ASan runtimes into one
# library and preloads it, the way atheris documents for native extensions.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
seconds="${1:-60}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(typed unpack unpack_file unpacker loads load toml_loads toml_dumps nix_dumps pack)

py="$root/.venv/bin/python"
work="$root/build/atheris"
"$py" -c 'import atheris' 2>/dev/null || { echo "[atheris] atheris is not installed in .venv" >&2; exit 2; }
for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "[atheris] $tool not found (scripts/setup.sh installs it)" >&2; exit 2; }
done
mkdir -p "$work/artifacts" "$work/logs"

# 1. libFuzzer and the ASan runtime (UBSan included) as one preloadable library.
runtime="$work/asan_with_fuzzer.so"
if [ ! -f "$runtime" ]; then
  rt_dir="$(dirname "$(clang -print-file-name=libclang_rt.asan-x86_64.a)")"
  tmp="$(mktemp -d)"
  cp "$rt_dir/libclang_rt.asan-x86_64.a" "$tmp/asan.a"
  ar d "$tmp/asan.a" asan_preinit.cpp.o  # a preinit entry is not allowed in a shared library
  clang++ -shared -o "$runtime" -Wl,--whole-archive "$rt_dir/libclang_rt.fuzzer_no_main-x86_64.a" \
    "$tmp/asan.a" "$rt_dir/libclang_rt.asan_cxx-x86_64.a" -Wl,--no-whole-archive -lpthread -ldl -lrt -lm
  rm -rf "$tmp"
fi

# 2. The instrumented modules, installed as a package of their own.
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$work/py" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" -DCODEC_TARN_BUILD_TREE_PATHS=ON \
  -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$work/py" -j "$(nproc 2>/dev/null || echo 2)"
site="$work/site"
rm -rf "$site"
cmake --install "$work/py" --prefix "$site/codec_tarn" >/dev/null
cp src/codec_tarn/*.py src/codec_tarn/py.typed "$site/codec_tarn/"

# The seed corpus of a target (the byte targets share the C++ harnesses' seeds).
seeds_for() {
  local dir
  case "$1" in
    unpack|unpack_file|unpacker) dir=fuzz/corpus/fuzz_unpacker ;;
    typed) dir=fuzz/corpus/atheris_typed ;;
    loads|load) dir=fuzz/corpus/fuzz_nix_reader ;;
    toml_loads) dir=fuzz/corpus/fuzz_toml_reader ;;
    *) dir=fuzz/corpus/atheris_objects ;;
  esac
  if [ -d "$dir" ]; then echo "$dir"; fi
}

status=0
printf '%-12s %12s %8s %10s  %s\n' target executions seconds "exec/s" result
for t in "${targets[@]}"; do
  corpus="$work/corpus/$t"
  log="$work/logs/$t.log"
  mkdir -p "$corpus"
  rc=0
  # Leak checking is off: the interpreter keeps much of its memory until exit
  # (scripts/asan-pytest.sh sorts the leak reports that concern us).
  LD_PRELOAD="$runtime" \
  ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  PYTHONMALLOC=malloc \
  PYTHONPATH="$site" \
    "$py" fuzz/atheris/fuzz_codecs.py "$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" "$corpus" $(seeds_for "$t") \
      >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n1)
  result=ok
  if ((rc != 0)); then
    result="FAILED (exit $rc, log $log)"
    status=1
  fi
  rate=$(( ${took:-0} > 0 ? ${runs:-0} / took : 0 ))
  printf '%-12s %12s %8s %10s  %s\n' "$t" "${runs:-?}" "${took:-?}" "$rate" "$result"
  if ((rc != 0)); then
    grep -E -B2 -A30 'Uncaught Python exception|ERROR: |runtime error:' "$log" | head -n 60 >&2 || tail -n 40 "$log" >&2
  fi
done
exit "$status"
