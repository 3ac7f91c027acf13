#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/, clang with ASan + UBSan) and runs each
# for SECONDS, starting from the seed corpus in fuzz/corpus/<harness>/ plus
# whatever earlier runs found (build/fuzz/corpus/<harness>/). Prints executions
# and time per harness; fails if any harness finds a crash, a leak, a timeout
# or a failed check (the input is kept in build/fuzz/artifacts/).
#
#   scripts/fuzz.sh [SECONDS] [HARNESS...]     default: 15 seconds, all five
#
# Environment: FUZZ_MAX_LEN=N caps input size (libFuzzer's -max_len);
# FUZZ_MERGE=1 afterwards merges what the run found into the minimised seed
# corpus fuzz/corpus/<harness>/ (for long runs whose corpus is kept).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-15}"
shift || true
harnesses=("$@")
((${#harnesses[@]})) || harnesses=(fuzz_unpacker fuzz_nix_reader fuzz_nix_roundtrip fuzz_nix_direct fuzz_toml_writer fuzz_toml_reader)

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "[fuzz] $tool not found (scripts/setup.sh installs it)" >&2; exit 2; }
done

build="$root/build/fuzz"
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" -- "${harnesses[@]}"
mkdir -p "$build/artifacts" "$build/logs"

# Runs harness $1 for its time and writes its exit code beside its log.
fuzz_one() {
  local h=$1 work="$build/corpus/$1" log="$build/logs/$1.log" rc=0 merged extra=()
  mkdir -p "$work"
  # -timeout: an input that takes this long is a finding (a hang), not a slow case.
  [ -n "${FUZZ_MAX_LEN:-}" ] && extra+=(-max_len="$FUZZ_MAX_LEN")
  "$build/$h" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 "${extra[@]}" \
    -artifact_prefix="$build/artifacts/$h-" "$work" "fuzz/corpus/$h" >"$log" 2>&1 || rc=$?
  if ((rc == 0)) && [ "${FUZZ_MERGE:-0}" = 1 ]; then
    merged="$build/merged/$h"
    rm -rf "$merged" && mkdir -p "$merged"
    "$build/$h" -merge=1 "${extra[@]}" "$merged" "fuzz/corpus/$h" "$work" >>"$log" 2>&1 || rc=$?
    if ((rc == 0)); then
      rm -rf "fuzz/corpus/$h" && mv "$merged" "fuzz/corpus/$h"
    fi
  fi
  echo "$rc" > "$log.rc"
}

# A harness runs on one core: as many run at once as there are cores, each
# for its whole time.
cores=$(nproc 2>/dev/null || echo 2)
running=0
for h in "${harnesses[@]}"; do
  rm -f "$build/logs/$h.log.rc"
  fuzz_one "$h" &
  if ((++running >= cores)); then wait -n || true; running=$((running - 1)); fi
done
wait

status=0
printf '%-20s %12s %8s %10s %8s  %s\n' harness executions seconds "exec/s" corpus result
for h in "${harnesses[@]}"; do
  log="$build/logs/$h.log"
  rc=$(cat "$log.rc" 2>/dev/null || echo "?")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n1)
  corpus=$(find "$build/corpus/$h" "fuzz/corpus/$h" -type f | wc -l)
  result=ok
  if [ "$rc" != 0 ]; then
    result="FAILED (exit $rc, log $log)"
    status=1
  fi
  rate=$(( ${took:-0} > 0 ? ${runs:-0} / took : 0 ))
  printf '%-20s %12s %8s %10s %8s  %s\n' "$h" "${runs:-?}" "${took:-?}" "$rate" "$corpus" "$result"
  if [ "$rc" != 0 ]; then
    grep -E -A30 'ERROR: |fuzz check failed|runtime error:|Test unit written' "$log" | head -n 60 >&2 || tail -n 40 "$log" >&2
  fi
done
exit "$status"
