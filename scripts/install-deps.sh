#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: skips apt when all
# are present already.
set -euo pipefail
PACKAGES=(build-essential cmake ninja-build pkg-config git
          libssl-dev openssl ca-certificates libsecp256k1-dev libsqlite3-dev sqlite3
          libgtest-dev libgmock-dev libbenchmark-dev
          libicu-dev libpng-dev zlib1g-dev libfreetype-dev fonts-dejavu-core
          libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev  # QUIC v1 for the gossip plane
          python3 nodejs npm curl wrk clang valgrind
          chromium fonts-wqy-zenhei
          clang-16 libclang-rt-16-dev)  # the fuzz targets: libFuzzer, and std::expected from libstdc++ 12
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# nodejs may come from outside Debian on some images; a working node and npm are enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
pkgs=()
for p in "${missing[@]}"; do [ -n "$p" ] && pkgs+=("$p"); done
if [ ${#pkgs[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${pkgs[@]}"
fi
