#!/usr/bin/env bash
# Builds and runs the program: the desktop window where there is a display, else the panel alone.
# It runs in data/ of the checkout, which git ignores: the accounts, the initial password and
# the downloads land there, never among the tracked files.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The same options as the test script, so the two share one build.
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVK_WERROR=ON
checkout=$PWD
mkdir -p data
cd data
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$checkout/build/quorvane" ]; then
  exec "$checkout/build/quorvane"
fi
exec "$checkout/build/qvk-panel"
