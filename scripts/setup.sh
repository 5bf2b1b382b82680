#!/usr/bin/env bash
# Sets up, builds and runs Dovrel on Debian 12.
#   bash scripts/setup.sh run [SCORE [OUT.mp3]]   install what is missing, build, render a score
#                                                 (the bundled demo by default; "--window" opens
#                                                 the window instead)
#   bash scripts/setup.sh test                    install what is missing, build, run all tests
# Packages are installed only when missing; as root directly, otherwise through sudo.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${DOVREL_BUILD_DIR:-$here/build}

packages=(
  build-essential cmake ninja-build pkg-config
  libicu-dev nlohmann-json3-dev libcli11-dev libfftw3-dev libsleef-dev portaudio19-dev
  qt6-base-dev fonts-dejavu-core
  lame mpg123
  libgtest-dev libgmock-dev libbenchmark-dev
)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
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

build() {
  if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$build_dir"
}

mode=${1:-run}
[ $# -gt 0 ] && shift
case "$mode" in
  run)
    install_missing
    build
    if [ "${1:-}" = "--window" ]; then
      exec "$build_dir/dovrel"
    fi
    score=${1:-$here/examples/demo.dovrel}
    out=${2:-out.mp3}
    "$build_dir/dovrel" "$score" "$out"
    echo "Wrote $out"
    ;;
  test)
    install_missing
    build
    cd "$build_dir"
    QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j2 --timeout 600
    ;;
  *)
    echo "usage: bash scripts/setup.sh run [SCORE [OUT.mp3] | --window] | test" >&2
    exit 2
    ;;
esac
