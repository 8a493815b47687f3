#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test on a
# virtual display of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
bash scripts/check-windows.sh

# xvfb-run starts a display for the run and stops it afterwards.
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  ctest --test-dir build --output-on-failure -j2 "$@"
