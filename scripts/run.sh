#!/usr/bin/env bash
# Builds and runs the program: the desktop window where there is a display, else the panel alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/quorvane ]; then
  exec build/quorvane
fi
exec build/qvk-panel
