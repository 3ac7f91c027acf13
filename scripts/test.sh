#!/usr/bin/env bash
# Runs every test: C++ unit tests (plain and under ASan+UBSan) through CTest,
# the Python suite with pytest, the release artifacts installed into clean
# venvs (the suite again, against the wheel), fuzzing smoke runs and the
# Python suite under ASan+UBSan. Exits non-zero on any failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh"
source "$root/scripts/lib.sh"
stage_done "set-up"

jobs=$(nproc 2>/dev/null || echo 2)
run_ctest() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCODEC_TARN_BUILD_TESTS=ON -DCODEC_TARN_BUILD_PYTHON=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== C++ unit tests"
run_ctest build/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage_done "C++ unit tests"
echo "== C++ unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest build/cpp-asan -DCMAKE_BUILD_TYPE=Debug -DCODEC_TARN_SANITIZE=ON
stage_done "C++ unit tests under sanitizers"

echo "== Python tests"
"$root/.venv/bin/python" -m pytest -q "${pytest_spread[@]}" "$@"
stage_done "Python tests"

echo "== Release artifacts: sdist and wheels (manylinux x86_64 and aarch64, musllinux), each installed and tried"
"$root/scripts/release-check.sh"
stage_done "release artifacts"

echo "== Fuzzing, smoke run"
"$root/scripts/fuzz.sh"
stage_done "fuzzing smoke run"
echo "== Python tests under AddressSanitizer + UndefinedBehaviorSanitizer"
"$root/scripts/asan-pytest.sh"
stage_done "Python tests under sanitizers"
echo "== Times"
stage_times
echo "  total $SECONDS s"
