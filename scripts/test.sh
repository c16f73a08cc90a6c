#!/usr/bin/env bash
# Builds tavix-capture and passes every test, installing what it needs:
#   1. with g++ and libstdc++: unit, whole-program, official-client and
#      Claude-client tests (CTest),
#   2. with clang and libc++, under AddressSanitizer and
#      UndefinedBehaviorSanitizer: the same tests again, then a short run of
#      each libFuzzer target. One build serves both: its code carries the
#      fuzzer's coverage hooks, which the tests leave unused,
#   3. cross-built for arm64 and run under qemu-user: the unit tests of the
#      subsystems whose code differs by processor (scripts/test-arm64.sh).
# Set TAVIX_FUZZ_SECONDS to change how long each fuzz target runs (default 30).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
fuzz_seconds=${TAVIX_FUZZ_SECONDS:-30}

scripts/setup-deps.sh

# The protocol's official TypeScript client (tests/client), the Claude
# command-line client (tests/claude) and the browser driver of the page test
# (tests/page), each pinned by its package-lock.json.
for dir in tests/client tests/claude tests/page; do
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

echo "== g++ and libstdc++: build and test"
# The benchmarks are built too, so that they keep building; they are run by
# hand (see bench/).
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_BENCH=ON >/dev/null
cmake --build build/test -j"$jobs"
status=0
ctest --test-dir build/test --output-on-failure -j"$jobs" --timeout 900 2>&1 | tee "$log" || status=1
count

echo "== clang and libc++ under AddressSanitizer and UndefinedBehaviorSanitizer: build and test"
# Debian's GoogleTest is built with libstdc++: it is built here from its source.
# Line tables are all the sanitizers' reports need, and build faster than full
# debugging information; lld links faster than the default linker.
CC=clang CXX=clang++ cmake -S . -B build/clang-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DTAVIX_GTEST_SOURCE=/usr/src/googletest \
  -DTAVIX_SANITIZE=ON -DTAVIX_FUZZ=ON >/dev/null
cmake --build build/clang-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/clang-sanitize --output-on-failure -j"$jobs" --timeout 1800 2>&1 | tee "$log" || status=1
count

echo "== Fuzzing (${fuzz_seconds}s per target, the targets side by side)"
# An input that fails is kept in build/fuzz-failures, out of the source tree.
mkdir -p build/fuzz-failures
fuzz_pids=()
fuzz_names=()
for target in build/clang-sanitize/fuzz/*_fuzz; do
  name=$(basename "$target")
  (
    corpus=$(mktemp -d)
    trap 'rm -rf "$corpus"' EXIT
    cp fuzz/corpus/"${name%_fuzz}"/* "$corpus"/ 2>/dev/null || true
    "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix="$top/build/fuzz-failures/" \
      "$corpus" >"$log.$name" 2>&1
  ) &
  fuzz_pids+=($!)
  fuzz_names+=("$name")
done
for i in "${!fuzz_pids[@]}"; do
  name=${fuzz_names[$i]}
  if wait "${fuzz_pids[$i]}"; then
    echo "$name: no failure in ${fuzz_seconds}s"
    passed=$((passed + 1))
  else
    tail -n 40 "$log.$name"
    echo "$name: FAILED"
    failed=$((failed + 1))
    status=1
  fi
  rm -f "$log.$name"
done

echo "== arm64 under qemu-user: the processor-specific unit tests"
TAVIX_JOBS=$jobs scripts/test-arm64.sh 2>&1 | tee "$log" || status=1
count

echo "tests: $passed passed, $failed failed"
exit $status
