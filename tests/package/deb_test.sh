#!/bin/bash
# Builds the Debian package of a build tree with CPack, checks it (contents, dependencies,
# lintian), installs it with dpkg, uses the installed programs, removes it again and checks the
# machine is as it was: no file of the package left, dpkg knows no dovrel package.
# Installing into /usr needs root (as CI runs); a dovrel package, or a file of the package, that
# is already on the machine makes the test fail before it changes anything.
#
#   deb_test.sh BUILD_DIR CPACK WITH_WINDOW(0|1)
set -u
build=$1
cpack=$2
with_window=$3
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
installed=0
# dpkg, waiting (a bounded number of times) while another package tool holds its lock.
run_dpkg() {
  local tries=0
  while ! dpkg "$@" >"$work/dpkg.log" 2>&1; do
    tries=$((tries + 1))
    grep -q 'lock' "$work/dpkg.log" && [ "$tries" -lt 60 ] || return 1
    sleep 5
  done
}
cleanup() {
  # A failure after the install must not leave the package behind.
  if [ "$installed" = 1 ]; then
    run_dpkg --purge dovrel || echo "could not purge dovrel; remove it by hand" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
}

[ "$(id -u)" -eq 0 ] ||
  die "this test installs the package with dpkg -i and must run as root (it runs as $(id -un))"
for tool in dpkg dpkg-deb dpkg-shlibdeps lintian file mpg123 python3; do
  command -v "$tool" >/dev/null ||
    die "$tool is missing (bash scripts/setup.sh test installs what the tests need)"
done
# dpkg reports a package it knows in any state (installed, half-installed, config files left).
if state=$(dpkg-query -W -f='${Status}' dovrel 2>/dev/null) && [ "$state" != "unknown ok not-installed" ]; then
  die "a dovrel package is already on this machine ($state); this test installs and purges its own, so remove that one first (dpkg --purge dovrel)"
fi

version=$("$build/dovrel-tool" --version) || die "$build/dovrel-tool --version failed"
version=${version#dovrel-tool }
arch=$(dpkg --print-architecture)
deb=$work/out/dovrel_${version}_${arch}.deb

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  die "cpack -G DEB failed"
fi
[ -f "$deb" ] || die "cpack made no $(basename "$deb"): $(ls "$work/out")"

# The control fields: the library dependencies come from dpkg-shlibdeps, the encoder by name.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = dovrel ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the tool says $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = sound ] || fail "Section is '$(field Section)'"
[ "$(field Priority)" = optional ] || fail "Priority is '$(field Priority)'"
depends=$(field Depends)
depends_names=$(sed 's/, /\n/g' <<<"$depends" | sed 's/ .*//')
required=(lame libc6 libstdc++6 libmpg123-0 libfftw3-double3 libsndfile1)
[ "$with_window" = 1 ] && required+=(libqt6widgets6)
for dep in "${required[@]}"; do
  grep -qxF "$dep" <<<"$depends_names" || fail "Depends does not name $dep: $depends"
done

# Every file, at the place Debian's policy asks for; the programs stripped.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$work/paths"
expected=(/usr/bin/dovrel /usr/bin/dovrel-tool
  /usr/share/man/man1/dovrel.1.gz /usr/share/man/man1/dovrel-tool.1.gz
  /usr/share/man/man5/dovrel.5.gz /usr/share/doc/dovrel/copyright
  /usr/share/doc/dovrel/changelog.gz /usr/share/dovrel/dovrel.tmLanguage.json
  /usr/share/dovrel/examples/demo.dovrel)
if [ "$with_window" = 1 ]; then
  expected+=(/usr/bin/dovrel-open /usr/share/man/man1/dovrel-open.1.gz
    /usr/share/applications/dovrel.desktop /usr/share/mime/packages/dovrel.xml
    /usr/share/icons/hicolor/scalable/apps/dovrel.svg
    /usr/share/icons/hicolor/scalable/mimetypes/text-x-dovrel.svg)
fi
for f in "${expected[@]}"; do
  grep -qx "$f" "$work/paths" || fail "the package has no $f"
done
misplaced=$(grep -E '^/usr/local|^/(etc|opt|var|home)/|/share/man/man[0-9]/[^/]*\.[0-9]$' "$work/paths")
[ -z "$misplaced" ] || fail "files out of place in the package: $misplaced"
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
for program in "$work"/unpacked/usr/bin/*; do
  kind=$(file -b "$program")
  grep -q 'ELF.*, stripped' <<<"$kind" || fail "$(basename "$program") is not stripped: $kind"
done

# lintian finds no error (warnings are allowed).
if ! lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log" >&2
  fail "lintian reports errors"
fi
finish

# What is on the machine before: no file of the package may be there (dpkg would replace it and
# the removal would take it away); which of its folders exist.
while read -r p; do
  if [ -d "$work/unpacked$p" ]; then
    [ -d "$p" ] && echo "$p" >>"$work/dirs_before"
  elif [ -e "$p" ] || [ -L "$p" ]; then
    fail "$p is already on this machine, outside any dovrel package; the test would replace it"
  fi
done <"$work/paths"
touch "$work/dirs_before"
finish
mime_before=
[ -f /usr/share/mime/globs2 ] && mime_before=$(grep -c 'text/x-dovrel' /usr/share/mime/globs2)

installed=1
if ! run_dpkg -i "$deb"; then
  cat "$work/dpkg.log" >&2
  die "dpkg -i failed"
fi
dpkg-query -W -f='${Status} ${Version}' dovrel | grep -qx "install ok installed $version" ||
  fail "dpkg does not list dovrel $version as installed: $(dpkg-query -W -f='${Status} ${Version}' dovrel 2>&1)"

# The installed programs work: the demo renders to a whole MP3 that carries its score, and the
# installed renderer makes the same sound as the build tree's.
mkdir "$work/use"
if (cd "$work/use" && /usr/bin/dovrel "$source_dir/examples/demo.dovrel" demo.mp3 >"$work/render.log" 2>&1); then
  song=$work/use/demo.mp3
  file -b "$song" | grep -q 'MPEG ADTS, layer III' || fail "demo.mp3 is not an MP3: $(file -b "$song")"
  info=$(/usr/bin/dovrel-tool info "$song" 2>&1) || fail "dovrel-tool info demo.mp3: $info"
  grep -qx 'score: yes' <<<"$info" || fail "demo.mp3 does not carry its score: $info"
  # Decoded in full, the song has every sample the tool reads from its header.
  samples=$(sed -n 's/^duration: .*(\([0-9]*\) samples)$/\1/p' <<<"$info")
  if mpg123 -q -w "$work/use/decoded.wav" "$song" 2>"$work/decode.log"; then
    decoded=$(python3 -c 'import sys, wave; print(wave.open(sys.argv[1]).getnframes())' "$work/use/decoded.wav")
    [ -n "$samples" ] && [ "$decoded" = "$samples" ] ||
      fail "demo.mp3 decodes to $decoded samples, its header says '$samples'"
  else
    fail "mpg123 cannot decode demo.mp3: $(cat "$work/decode.log")"
  fi
else
  cat "$work/render.log" >&2
  fail "/usr/bin/dovrel did not render examples/demo.dovrel"
fi
/usr/bin/dovrel-tool render --seed 7 "$source_dir/examples/demo.dovrel" "$work/use/installed.wav" >/dev/null 2>&1 ||
  fail "/usr/bin/dovrel-tool render failed"
"$build/dovrel-tool" render --seed 7 "$source_dir/examples/demo.dovrel" "$work/use/built.wav" >/dev/null 2>&1 ||
  fail "$build/dovrel-tool render failed"
cmp -s "$work/use/installed.wav" "$work/use/built.wav" ||
  fail "the installed dovrel-tool renders the demo differently from the build tree's"
tool_version=$(/usr/bin/dovrel-tool --version 2>&1)
[ "$tool_version" = "dovrel-tool $version" ] || fail "dovrel-tool --version printed '$tool_version'"
# The installed examples are the ones the window lists, and they all read without an error.
for example in /usr/share/dovrel/examples/*.dovrel; do
  /usr/bin/dovrel-tool lint "$example" >"$work/lint.log" 2>&1 ||
    fail "$example does not lint: $(cat "$work/lint.log")"
done
if command -v man >/dev/null; then
  for page in 1/dovrel 1/dovrel-tool 5/dovrel; do
    [ "$(man -w "${page%/*}" "${page#*/}" 2>/dev/null)" = "/usr/share/man/man${page%/*}/${page#*/}.${page%/*}.gz" ] ||
      fail "man does not find ${page#*/}(${page%/*}) from the package"
  done
fi
# The file type is registered by the MIME database's own trigger.
if [ -n "$mime_before" ]; then
  grep -q '^[0-9]*:text/x-dovrel:\*\.dovrel' /usr/share/mime/globs2 ||
    [ "$with_window" != 1 ] || fail "the installed MIME database does not map *.dovrel to text/x-dovrel"
fi

# Removal leaves the machine as it was.
if ! run_dpkg -r dovrel || ! run_dpkg --purge dovrel; then
  cat "$work/dpkg.log" >&2
  die "dpkg -r dovrel failed"
fi
installed=0
if state=$(dpkg-query -W -f='${Status}' dovrel 2>/dev/null) && [ "$state" != "unknown ok not-installed" ]; then
  fail "dpkg still knows dovrel after the purge: $state"
fi
dpkg -s dovrel >/dev/null 2>&1 && fail "dpkg -s dovrel still finds the package"
while read -r p; do
  if [ -d "$work/unpacked$p" ]; then
    [ -d "$p" ] && ! grep -qx "$p" "$work/dirs_before" && fail "the removal left the folder $p"
  elif [ -e "$p" ] || [ -L "$p" ]; then
    fail "the removal left $p"
  fi
done <"$work/paths"
if [ -n "$mime_before" ]; then
  [ "$(grep -c 'text/x-dovrel' /usr/share/mime/globs2)" = "$mime_before" ] ||
    fail "the MIME database still lists text/x-dovrel after the removal"
fi

finish
echo "package checks passed: $(basename "$deb")"
