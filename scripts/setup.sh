#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12, when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev nlohmann-json3-dev libssl-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  aria2 curl openssl ca-certificates python3 util-linux iproute2
  chromium
  xvfb xauth xdotool x11-utils imagemagick fonts-noto-cjk
  clang libclang-rt-14-dev
  nginx-light wrk procps psmisc
  mingw-w64 wine wine64 googletest unicode-data
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere with npm inside it; Debian's packages only when it is absent.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

stamp=node_modules/.qvk-lock
if [ ! -f node_modules/chart.js/dist/chart.umd.min.js ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
