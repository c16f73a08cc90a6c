#!/usr/bin/env bash
# Cross-builds, for 64-bit ARM, the unit tests of the rooms whose code differs
# by processor, and runs them under qemu-user, so that the ARMv8 and NEON
# paths are tested where they run. Uses Debian's g++-aarch64-linux-gnu,
# qemu-user-static and the arm64 libraries that scripts/setup-deps.sh installs
# beside the native ones. Ends with CTest's summary line.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${TAVIX_JOBS:-$(nproc)}

# What runs on arm64: a subsystem folder's unit tests ("digest"), or one test
# file of one ("platform/files" for src/platform/files_test.cc).
tests=(digest json text)

build=build/arm64
deps=build/arm64-deps

# Debian's simdjson -dev package is not multiarch: its arm64 copy cannot be
# installed beside the native one, so it is unpacked here, and its CMake
# description pointed at the arm64 library that is installed.
simdjson_version=$(dpkg-query -W -f='${Version}' libsimdjson14:arm64)
if [ "$(cat "$deps/simdjson-version" 2>/dev/null)" != "$simdjson_version" ]; then
  rm -rf "$deps"
  mkdir -p "$deps"
  (cd "$deps" && apt-get download -qq -o APT::Sandbox::User=root "libsimdjson-dev:arm64=$simdjson_version")
  dpkg -x "$deps"/libsimdjson-dev_*_arm64.deb "$deps/root"
  library=$(readlink -f /usr/lib/aarch64-linux-gnu/libsimdjson.so.14)
  ln -sf "$library" "$deps/root/usr/lib/aarch64-linux-gnu/$(basename "$library")"
  rm -f "$deps"/*.deb
  echo "$simdjson_version" >"$deps/simdjson-version"
fi

# Debian's GoogleTest is built for the host: it is built here from its source.
test_list=$(IFS=';'; echo "${tests[*]}")
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_GTEST_SOURCE=/usr/src/googletest \
  -Dsimdjson_DIR="$top/$deps/root/usr/lib/aarch64-linux-gnu/cmake/simdjson" \
  -DTAVIX_TEST_ONLY="$test_list" >/dev/null
mapfile -t targets < <(printf 'tavix_%s_tests\n' "${tests[@]%%/*}" | sort -u)
cmake --build "$build" -j"$jobs" --target "${targets[@]}"
# Unit tests only: a program test needs programs this build does not make.
ctest --test-dir "$build" --label-regex '^unit$' --output-on-failure -j"$jobs" --timeout 900
