#!/usr/bin/env bash
# Stages the static pages of the dashboard and the explorer into one directory and bundles the
# browser wallet (ui/wallet/zuq_wallet.mjs with @noble/post-quantum) into zuq_wallet_v13.js there.
# Usage: scripts/build-ui.sh [output-dir]   (default: build/share/kelvarin/ui)
# The bundle needs the npm packages (`npm ci` at the source root); without them the pages are
# staged and the wallet page says that its script is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/build/share/kelvarin/ui"}
mkdir -p "$out/explorer"
# Only the served files: the wallet's source folder stays behind.
find "$root/ui" -maxdepth 1 -type f ! -name CMakeLists.txt -exec cp -p {} "$out/" \;
cp -p "$root"/ui/explorer/* "$out/explorer/"
esbuild="$root/node_modules/.bin/esbuild"
if [ -x "$esbuild" ]; then
  "$esbuild" "$root/ui/wallet/zuq_wallet.mjs" --bundle --format=iife --minify --target=es2020 \
    --log-level=warning --outfile="$out/zuq_wallet_v13.js"
  # The build's stamp: without it the next build stages again, so `npm ci` later is picked up.
  touch "$out/.staged"
else
  echo "build-ui: node_modules/.bin/esbuild missing (run npm ci); zuq_wallet_v13.js not built" >&2
  rm -f "$out/zuq_wallet_v13.js" "$out/.staged"
fi
