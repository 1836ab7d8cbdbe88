#!/usr/bin/env bash
# Builds the server and starts it in a working directory of its own (./site by default).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
site="${1:-$root/site}"
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVENDRIX_TESTS=OFF >/dev/null
cmake --build "$root/build" -j "$(nproc)"
mkdir -p "$site"
cd "$site"
echo "Working directory: $site"
exec "$root/build/bin/vendrix"
