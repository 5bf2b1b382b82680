#!/bin/bash
# Installs a build tree into a temporary prefix and checks that every file lands where desktops
# and `man` look for it, with contents that work together: the launcher opens scores through
# dovrel-open, the file type claims *.dovrel, the icon exists under the launcher's icon name.
#
#   install_test.sh BUILD_DIR WITH_WINDOW(0|1)
set -u
build=$1
with_window=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
  cat "$prefix.log" >&2
  rm -f "$prefix.log"
  echo "FAIL: cmake --install" >&2
  exit 1
fi
rm -f "$prefix.log"

executables=(bin/dovrel bin/dovrel-tool)
files=(share/man/man1/dovrel.1 share/man/man1/dovrel-tool.1 share/man/man5/dovrel.5
  share/dovrel/dovrel.tmLanguage.json)
if [ "$with_window" = 1 ]; then
  executables+=(bin/dovrel-open)
  files+=(share/man/man1/dovrel-open.1
    share/applications/dovrel.desktop
    share/mime/packages/dovrel.xml
    share/icons/hicolor/scalable/apps/dovrel.svg
    share/icons/hicolor/scalable/mimetypes/text-x-dovrel.svg)
fi
for f in "${executables[@]}"; do
  [ -f "$prefix/$f" ] && [ -x "$prefix/$f" ] || fail "$f is not an installed program"
done
for f in "${files[@]}"; do
  [ -s "$prefix/$f" ] || fail "$f is missing or empty"
done

# The installed tool runs and knows its sub-commands.
help=$("$prefix/bin/dovrel-tool" --help 2>&1) || fail "dovrel-tool --help failed"
for sub in parse render stems generate batch midi from-midi watch; do
  grep -qw "$sub" <<<"$help" || fail "dovrel-tool --help does not list $sub"
done

# The editor grammar is the one in the sources, and is JSON that names the score files.
grammar=$prefix/share/dovrel/dovrel.tmLanguage.json
if [ -s "$grammar" ]; then
  cmp -s "$grammar" "$(dirname "$0")/../../share/dovrel/dovrel.tmLanguage.json" ||
    fail "the installed grammar differs from share/dovrel/dovrel.tmLanguage.json"
  if command -v python3 >/dev/null; then
    python3 -c 'import json, sys; g = json.load(open(sys.argv[1])); sys.exit(g["scopeName"] != "source.dovrel" or "dovrel" not in g["fileTypes"])' \
      "$grammar" || fail "dovrel.tmLanguage.json is not a grammar of source.dovrel for *.dovrel"
  fi
fi

# The tool states its version, the one the man pages give.
version=$("$prefix/bin/dovrel-tool" --version) || fail "dovrel-tool --version failed"
[[ "$version" =~ ^dovrel-tool\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "dovrel-tool --version printed '$version'"
for page in man1/dovrel.1 man1/dovrel-tool.1 man5/dovrel.5; do
  grep -q "^\.TH .*\"Dovrel ${version#dovrel-tool }\"" "$prefix/share/man/$page" ||
    fail "$page does not name version ${version#dovrel-tool }"
done

# The man pages format without a warning, and name every sub-command.
if command -v groff >/dev/null; then
  for page in dovrel dovrel-tool; do
    out=$(groff -man -Tutf8 -ww -z "$prefix/share/man/man1/$page.1" 2>&1)
    [ -z "$out" ] || fail "$page.1: $out"
  done
  text=$(groff -man -Tutf8 "$prefix/share/man/man1/dovrel-tool.1" 2>/dev/null | col -b)
  for sub in parse render stems generate lint batch midi from-midi watch; do
    grep -q "dovrel-tool $sub" <<<"$text" || fail "dovrel-tool.1 does not show $sub"
  done
  # Each page says how its programs end, and the tool's page gives the options of lint.
  for page in dovrel dovrel-tool; do
    groff -man -Tutf8 "$prefix/share/man/man1/$page.1" 2>/dev/null | col -b | grep -q '^EXIT STATUS' ||
      fail "$page.1 has no EXIT STATUS section"
  done
  # The score language's page formats cleanly and explains every length letter and keyword.
  out=$(groff -k -t -man -Tutf8 -ww -z "$prefix/share/man/man5/dovrel.5" 2>&1)
  [ -z "$out" ] || fail "dovrel.5: $out"
  lang=$(groff -k -t -man -Tutf8 "$prefix/share/man/man5/dovrel.5" 2>/dev/null | col -b)
  for word in 'whole note' 'sixty-fourth' triplet REVERB 'REPEAT GROUPS' DeepPad 'token .* dropped'; do
    grep -q -- "$word" <<<"$lang" || fail "dovrel.5 does not explain $word"
  done
  for option in --json --strict --version; do
    grep -q -- "$option" <<<"$text" || fail "dovrel-tool.1 does not describe $option"
  done
fi

if [ "$with_window" = 1 ]; then
  desktop=$prefix/share/applications/dovrel.desktop
  # `dovrel FILE` renders FILE to out.mp3: a launcher must never hand a score to it.
  grep -qx 'Exec=dovrel-open %f' "$desktop" || fail "launcher does not open files with dovrel-open"
  grep -qx 'Icon=dovrel' "$desktop" || fail "launcher icon is not dovrel"
  grep -q '^MimeType=.*text/x-dovrel;' "$desktop" || fail "launcher does not take text/x-dovrel"
  if command -v desktop-file-validate >/dev/null; then
    out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
    [ -z "$out" ] || fail "desktop-file-validate: $out"
  fi
  if command -v xmllint >/dev/null; then
    for f in share/mime/packages/dovrel.xml share/icons/hicolor/scalable/apps/dovrel.svg; do
      xmllint --noout "$prefix/$f" 2>/dev/null || fail "$f is not well-formed XML"
    done
  fi
  # The file type, built into a MIME database as a desktop's post-install step does, maps the
  # extension to the type the launcher accepts.
  if command -v update-mime-database >/dev/null; then
    update-mime-database "$prefix/share/mime" >/dev/null 2>&1 || fail "update-mime-database"
    grep -q '^[0-9]*:text/x-dovrel:\*\.dovrel' "$prefix/share/mime/globs2" ||
      fail "the MIME database does not map *.dovrel to text/x-dovrel"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install checks passed"
