#!/usr/bin/env bash
# Sets up, builds and runs Dovrel on Debian 12.
#   bash scripts/setup.sh run [SCORE [OUT.mp3]]   install what is missing, build the programs
#                                                 (dovrel, dovrel-tool), render a score (the
#                                                 bundled demo by default; "--window" opens the
#                                                 window instead)
#   bash scripts/setup.sh test                    install what is missing (test tools too), build
#                                                 everything, run all tests
#   bash scripts/setup.sh sanitize                build the tests with AddressSanitizer +
#                                                 UndefinedBehaviorSanitizer (build-asan, whole
#                                                 suite) and ThreadSanitizer (build-tsan, window,
#                                                 playback and batch tests) and run them; any
#                                                 report fails the run
# Packages are installed only when missing; as root directly, otherwise through sudo.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${DOVREL_BUILD_DIR:-$here/build}

packages=(
  build-essential cmake ninja-build pkg-config lld
  libicu-dev nlohmann-json3-dev libcli11-dev libfftw3-dev libsleef-dev portaudio19-dev
  qt6-base-dev fonts-dejavu-core
  lame mpg123 libmpg123-dev desktop-file-utils libtag1-dev zlib1g-dev
  libsndfile1-dev libebur128-dev go-md2man inotify-tools
  libgtest-dev libgmock-dev libbenchmark-dev
)
# Only for `test` and `sanitize` (and CI): the fuzzing compiler, what the Debian package test
# builds, checks and decodes the package with, and the real programs other tests talk to.
test_packages=(
  clang libclang-rt-14-dev
  dpkg-dev lintian file python3
  # the editor whose own language client talks to the language server
  neovim
  # the one-node Slurm cluster and GNU parallel of tests/scale
  slurm-wlm munge parallel
)

# The packages, and the names given, that are not installed yet.
install_missing() {
  local missing=()
  for p in "${packages[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures the build directory once, then builds the named targets (every target when none is
# named).
build() {
  if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$build_dir" ${1:+--target "$@"}
}

# Configures and builds one sanitizer directory: the named test targets with what they need
# (every target when none is named); benchmarks are left out.
build_sanitized() {
  local dir=$1 sanitizers=$2
  shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DDOVREL_BUILD_BENCH=OFF "-DDOVREL_SANITIZE=$sanitizers"
  fi
  if [ $# -eq 0 ]; then
    cmake --build "$dir"
  else
    cmake --build "$dir" --target "$@"
  fi
}

sanitize_all() {
  local supp=$here/sanitizers
  local asan_dir=${DOVREL_ASAN_DIR:-$here/build-asan}
  local tsan_dir=${DOVREL_TSAN_DIR:-$here/build-tsan}
  # The window, playback and batch tests; their renders run the synthesizer's worker pool too.
  local tsan_targets=(app_tests)

  # Every report ends the process with a failure status, so ctest marks the test failed.
  # Programs the tests start (dovrel, dovrel-tool) inherit these settings.
  build_sanitized "$asan_dir" "address;undefined"
  (
    cd "$asan_dir"
    export QT_QPA_PLATFORM=offscreen
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:abort_on_error=0:exitcode=23:strict_init_order=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=23"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    # The cluster test runs the batch program a few hundred times through Slurm and GNU
    # parallel; the batch code it drives runs here in the batch and interrupt tests, so under
    # the sanitizers it would add minutes and no code. It runs in the plain suite.
    ctest --output-on-failure -j2 --timeout 1200 -E '^scale\.'
  )

  build_sanitized "$tsan_dir" "thread" "${tsan_targets[@]}"
  (
    cd "$tsan_dir"
    export QT_QPA_PLATFORM=offscreen
    export TSAN_OPTIONS="halt_on_error=1:exitcode=66:die_after_fork=0:ignore_noninstrumented_modules=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"
    # die_after_fork=0: the encoder and the decoder are started from a process with threads.
    # ignore_noninstrumented_modules=1: memory copies and frees inside Qt, ALSA and fontconfig
    # (not built with ThreadSanitizer) are not checked; their locking still counts.
    # Only the targets built here: the others register a placeholder "<target>_NOT_BUILT",
    # and the install test needs the programs, which this directory does not build.
    # The cluster test of tests/scale runs in the plain suite only (see above).
    ctest --output-on-failure -j2 --timeout 1200 -E '(_NOT_BUILT$|^install\.|^scale\.)'
  )
}

mode=${1:-run}
[ $# -gt 0 ] && shift
case "$mode" in
  run)
    install_missing
    # The two programs and their libraries; the tests and benchmarks are built by `test`.
    build dovrel dovrel-tool
    if [ "${1:-}" = "--window" ]; then
      exec "$build_dir/dovrel"
    fi
    score=${1:-$here/examples/demo.dovrel}
    out=${2:-out.mp3}
    "$build_dir/dovrel" "$score" "$out"
    echo "Wrote $out"
    ;;
  test)
    install_missing "${test_packages[@]}"
    build
    cd "$build_dir"
    QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j2 --timeout 600
    ;;
  sanitize)
    install_missing "${test_packages[@]}"
    sanitize_all
    ;;
  *)
    echo "usage: bash scripts/setup.sh run [SCORE [OUT.mp3] | --window] | test | sanitize" >&2
    exit 2
    ;;
esac
