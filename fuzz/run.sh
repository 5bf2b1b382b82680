#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for SECONDS.
#   bash fuzz/run.sh [SECONDS] [TARGET...]      default: 60 seconds, targets parse and render
# Runs start from the committed seed corpus (fuzz/corpus/<target>) and grow a working corpus
# under fuzz/work/<target> (not committed). A finding stops the run with a non-zero status and
# leaves the input as fuzz/work/<target>/crash-* (or leak-, timeout-, oom-).
# Environment: DOVREL_FUZZ_BUILD_DIR (default build-fuzz), DOVREL_FUZZ_JOBS (build jobs, 2),
# DOVREL_FUZZ_TIMEOUT (seconds one input may take, 10; raise it on a machine busy with other
# work, where a starved process passes 10 s on inputs that take one).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${DOVREL_FUZZ_BUILD_DIR:-$here/build-fuzz}
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(parse render)

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DDOVREL_FUZZ=ON -DDOVREL_BUILD_APP=OFF \
    -DDOVREL_BUILD_TESTS=OFF -DDOVREL_BUILD_BENCH=OFF
fi
cmake --build "$build_dir" -j "${DOVREL_FUZZ_JOBS:-2}" \
  --target "${targets[@]/%/_fuzz}"

status=0
for t in "${targets[@]}"; do
  work=$here/fuzz/work/$t
  mkdir -p "$work"
  echo "== fuzzing $t for $seconds s"
  # -timeout: one input must finish well within a few seconds even under the sanitizers;
  # -rss_limit_mb: a memory bomb is a finding, not a swapped-out machine.
  if ! (cd "$work" && "$build_dir/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout="${DOVREL_FUZZ_TIMEOUT:-10}" \
          -rss_limit_mb=2048 -max_len=4096 -dict="$here/fuzz/dovrel.dict" \
          -print_final_stats=1 -artifact_prefix="$work/" . "$here/fuzz/corpus/$t"); then
    echo "fuzzing $t found a fault; see $work" >&2
    status=1
  fi
done
exit $status
