#!/usr/bin/env bash
# Builds everything and runs every test twice: a normal build (build/) and an
# AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/). Then compiles the libraries
# and programs once more with clang and -Wthread-safety (build-tsa/), so a guarded member read
# without its lock fails the build; nothing runs there. Last, it replays the fuzz corpora
# (build-fuzz/, clang).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVENDRIX_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

CC=clang CXX=clang++ cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVENDRIX_TESTS=OFF \
  -DVENDRIX_THREAD_SAFETY=ON
cmake --build build-tsa -j "$jobs"
# Every parser of outside bytes once over its seed corpus, under libFuzzer with ASan and UBSan.
scripts/fuzz.sh --replay
