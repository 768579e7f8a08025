#!/usr/bin/env bash
# Installs what building, running and testing netroster needs on Debian 12.
# Idempotent: only missing packages are fetched; npm modules only when absent.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(
  g++ cmake ninja-build make pkg-config git clang-format
  libboost1.81-dev libboost-url1.81-dev
  libsqlite3-dev libc-ares-dev libcrypt-dev libssl-dev libfmt-dev
  libgtest-dev libbenchmark-dev
  iproute2 procps sqlite3 curl python3 wrk
  chromium
)
# Node.js may come from another packaging that bundles npm; add Debian's only when absent.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
# The libFuzzer targets need a clang whose C++23 library support matches ours.
if [ "${1:-}" = "--fuzz" ]; then
  pkgs+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  [ -n "$p" ] || continue
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Browser tests drive Debian's Chromium through playwright-core.
if [ -f tests/browser/package.json ] && [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && npm install --no-audit --no-fund --loglevel=error)
fi
