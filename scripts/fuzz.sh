#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (build-fuzz/) and runs each in turn.
#   scripts/fuzz.sh [SECONDS]   fuzz every target for SECONDS (default 60), starting from its
#                               seed corpus; new inputs go to build-fuzz/corpus/<target>/
#   scripts/fuzz.sh --replay    run every target once over its seed corpus (seconds in all)
#   scripts/fuzz.sh SECONDS TARGET...   only the named targets (e.g. LoginMessage)
# A fuzzing target also stops after FUZZ_RUNS executions (default 10 million), whichever comes first.
# A finding stops the script with the target's report and leaves the input in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fuzz
seconds=60
if [ "${1:-}" = "--replay" ]; then
  mode=replay
  shift
elif [ -n "${1:-}" ]; then
  seconds=$1
  shift
fi
case "$seconds" in (*[!0-9]*|'') echo "fuzz.sh: SECONDS must be a number" >&2; exit 2;; esac

clang=$(command -v clang++-14 || command -v clang++ || true)
cc=$(command -v clang-14 || command -v clang || true)
if [ -z "$clang" ] || [ -z "$cc" ]; then
  echo "fuzz.sh: clang is missing (scripts/deps.sh installs it)" >&2
  exit 1
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVENDRIX_FUZZ=ON -DVENDRIX_TESTS=OFF \
  -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_C_COMPILER="$cc" "${launcher[@]}" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/Fuzz*.cpp; do
    name=$(basename "$f" .cpp)
    name=${name#Fuzz}
    [ "$name" = Support ] || targets+=("$name")
  done
fi
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for name in "${targets[@]}"; do
  seeds=fuzz/corpus/$name
  if [ "$mode" = replay ]; then
    # -runs=0 executes every corpus input once and stops; a fault ends with a non-zero status.
    mkdir -p build-fuzz/findings/"$name"
    if ! out=$(build-fuzz/fuzz/fuzz_"$name" -runs=0 -artifact_prefix=build-fuzz/findings/"$name"/ "$seeds" 2>&1); then
      echo "$out" | tail -n 40 >&2
      echo "fuzz.sh: $name failed on its corpus" >&2
      exit 1
    fi
    echo "== replay $name: $(ls "$seeds" | wc -l) inputs, ok"
  else
    work=build-fuzz/corpus/$name
    mkdir -p "$work" build-fuzz/findings/"$name"
    echo "== fuzz $name for ${seconds}s"
    started=$SECONDS
    build-fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -runs="${FUZZ_RUNS:-10000000}" -print_final_stats=1 -max_len=4096 \
      -artifact_prefix=build-fuzz/findings/"$name"/ "$work" "$seeds" 2>&1 |
      grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb|#[0-9]+[[:space:]]+DONE|==[0-9]+==ERROR|SUMMARY)' || true
    echo "== $name ran $((SECONDS - started)) s"
    # grep hides the fuzzer's own status; a finding leaves an artifact behind.
    if compgen -G "build-fuzz/findings/$name/*" >/dev/null; then
      echo "fuzz.sh: $name found a fault; inputs in build-fuzz/findings/$name/" >&2
      exit 1
    fi
  fi
done
