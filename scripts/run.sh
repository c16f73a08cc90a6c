#!/usr/bin/env bash
# Builds tavix-capture (installing what it needs) and runs it on this
# terminal's standard input and output, with its default capture folder.
# Everything but the receiver's own replies goes to standard error, so a
# protocol client may start this script directly.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup-deps.sh"
build="$top/build/release"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVIX_TESTS=OFF >&2
cmake --build "$build" -j"$(nproc)" --target tavix-capture >&2
exec "$build/tavix-capture" "$@"
