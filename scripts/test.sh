#!/usr/bin/env bash
# Builds tavix-capture and passes every test, installing what it needs:
#   1. unit, whole-program, official-client and Claude-client tests (CTest),
#   2. the unit and whole-program tests again under AddressSanitizer and
#      UndefinedBehaviorSanitizer,
#   3. a short run of each libFuzzer target (built with clang).
# Set TAVIX_FUZZ_SECONDS to change how long each fuzz target runs (default 30).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
fuzz_seconds=${TAVIX_FUZZ_SECONDS:-30}

scripts/setup-deps.sh

# The protocol's official TypeScript client (tests/client) and the Claude
# command-line client (tests/claude), each pinned by its package-lock.json.
for dir in tests/client tests/claude; do
  if [ -f "$dir/package-lock.json" ]; then
    if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.tavix-installed-lock" 2>/dev/null; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$dir/package-lock.json" "$dir/node_modules/.tavix-installed-lock"
    fi
  fi
done

log=$(mktemp)
trap 'rm -f "$log"' EXIT
passed=0
failed=0
count() {
  # ctest's closing line: "100% tests passed, 0 tests failed out of 42"
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

echo "== Build and test (RelWithDebInfo)"
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_BENCH=ON >/dev/null
cmake --build build/test -j"$jobs"
status=0
ctest --test-dir build/test --output-on-failure -j"$jobs" --timeout 900 2>&1 | tee "$log" || status=1
count

echo "== Unit and whole-program tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j"$jobs" -L 'unit|program' --timeout 1800 2>&1 | tee "$log" || status=1
count

echo "== Fuzzing (${fuzz_seconds}s per target)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_FUZZ=ON -DTAVIX_TESTS=OFF >/dev/null
cmake --build build/fuzz -j"$jobs"
for target in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus=$(mktemp -d)
  cp fuzz/corpus/"${name%_fuzz}"/* "$corpus"/ 2>/dev/null || true
  if "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" >"$log" 2>&1; then
    echo "$name: no failure in ${fuzz_seconds}s"
    passed=$((passed + 1))
  else
    tail -n 40 "$log"
    echo "$name: FAILED"
    failed=$((failed + 1))
    status=1
  fi
  rm -rf "$corpus"
done

echo "tests: $passed passed, $failed failed"
exit $status
