#!/usr/bin/env bash
# Runs the whole pytest suite against extension modules built with
# AddressSanitizer + UndefinedBehaviorSanitizer, loaded into the normal
# interpreter. Any sanitizer error fails the run, and so do leak reports whose
# stacks pass through our code; the interpreter's own allocations still alive
# at exit are not ours to judge.
#
# Two passes. The suite runs with the sanitizer's fast unwinder, which
# follows frame pointers: it sees memory errors, undefined behaviour and leaks
# of memory our code allocates itself, but the interpreter is built without
# frame pointers, so the stack of an object allocated through the C API stops
# inside the interpreter. A second pass runs the codec suites with the slow,
# table-driven unwinder, whose complete stacks show a Python object leaked by
# our code as such (eight times slower, hence only those suites, which the
# first pass leaves to it).
#
#   scripts/asan-pytest.sh [pytest arguments for the first pass]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh" >/dev/null
source "$root/scripts/lib.sh"

py="$root/.venv/bin/python"
build="$root/build/py-asan"
site="$root/build/asan-site"
logs="$root/build/asan-logs"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCODEC_TARN_SANITIZE=ON -DCODEC_TARN_BUILD_TREE_PATHS=ON \
  -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
rm -rf "$site" "$logs"
mkdir -p "$logs"
cmake --install "$build" --prefix "$site/codec_tarn" >/dev/null
cp src/codec_tarn/*.py src/codec_tarn/py.typed "$site/codec_tarn/"
cp src/codec_tarn/*.pyi "$site/codec_tarn/" 2>/dev/null || true

status=0
# libstdc++ is preloaded too: the interpreter does not link it, and without it
# the runtime cannot find the real __cxa_throw and aborts at the first C++ throw.
# A 16 MiB quarantine still catches use after free of recent blocks and lets the
# suite's memory-growth tests see a steady state.
sanitized_pytest() {
  local name=$1 asan_extra=$2
  shift 2
  mkdir -p "$logs/$name"
  echo "[asan-pytest] $name pass"
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so.6)" \
  ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=1:log_path=$logs/$name/asan:detect_stack_use_after_return=0:quarantine_size_mb=16$asan_extra" \
  LSAN_OPTIONS="exitcode=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  PYTHONMALLOC=malloc \
  PYTHONPATH="$site" \
    "$py" -m pytest -q -p no:cacheprovider "${pytest_spread[@]}" "$@" || status=$?
}
# The codec suites run once, in the second pass: the same build and checks
# with complete stacks see everything the first pass would.
codec_suites=(tests/python/test_nix.py tests/python/test_msgpack.py tests/python/test_toml.py tests/python/test_hostile_inputs.py)
if (($#)); then
  sanitized_pytest whole-suite "" "$@"
else
  sanitized_pytest whole-suite "" "${codec_suites[@]/#/--ignore=}"
fi
sanitized_pytest leak-stacks ":fast_unwind_on_malloc=0:malloc_context_size=24" "${codec_suites[@]}"

"$py" - "$logs" <<'PY' || status=1
import pathlib, re, sys

ours = re.compile(r"(_ext\.cpython|/include/velm/|tree-sitter-nix|/nix/_cpp/|/message_pack/_cpp/|/toml/_cpp/|/file_io/_cpp/|_file_io\.cpython)")
# 3.13 interns a module attribute's name as an immortal string and never frees
# it; the interpreter owns that allocation even though our module init made it.
interned_attr_name = re.compile(r"in PyDict_SetItemString .*\n.*in PyModule_AddObject ")
errors, leaks = [], 0
logs = sorted(pathlib.Path(sys.argv[1]).glob("*/asan*"))
for log in logs:
    text = log.read_text(errors="replace")
    # Anything but leak reports (a heap overflow, a use after free, UB) is an error outright.
    if re.search(r"ERROR: AddressSanitizer|runtime error:", text):
        errors.append(f"{log}: {text[:4000]}")
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak of)", text):
        if block.startswith(("Direct leak", "Indirect leak")) and ours.search(block) \
                and not interned_attr_name.search(block):
            leaks += 1
            errors.append(f"{log}: {block[:3000]}")
if errors:
    print("sanitizer reports involving codec_tarn:", *errors, sep="\n\n")
    sys.exit(1)
print(f"sanitizer logs clean of codec_tarn frames ({len(logs)} logs)")
PY
exit "$status"
