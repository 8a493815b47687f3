#!/usr/bin/env bash
# Compile-checks the Windows file of the platform layer with mingw-w64.
set -euo pipefail
cd "$(dirname "$0")/.."
i686-w64-mingw32-g++ -std=c++17 -Wall -Wextra -Werror -I. -fsyntax-only platform/Platform_win.cpp
echo "platform/Platform_win.cpp: compiles for Windows"
