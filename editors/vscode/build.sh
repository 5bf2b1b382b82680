#!/usr/bin/env bash
# Builds the VS Code extension as editors/vscode/dovrel.vsix: copies the tree's TextMate grammar
# in (it is kept in share/dovrel/ only), installs the packages pinned in package-lock.json (from
# npm's cache when it holds them) and packages with the pinned @vscode/vsce.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

if ! command -v npm >/dev/null; then
  echo "build.sh: npm is needed (Debian: apt-get install npm)" >&2
  exit 1
fi

mkdir -p "$here/syntaxes"
cp "$root/share/dovrel/dovrel.tmLanguage.json" "$here/syntaxes/dovrel.tmLanguage.json"

cd "$here"
# Install scripts are left out: they serve publishing (keytar, signing), not packaging.
npm ci --prefer-offline --no-audit --no-fund --ignore-scripts
npx --no-install vsce package --allow-missing-repository --out "$here/dovrel.vsix"
echo "built $here/dovrel.vsix"
