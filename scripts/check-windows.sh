#!/usr/bin/env bash
# Checks the Windows side of the platform layer: compiles it for 32-bit
# Windows, then cross-builds the layer's table of behaviours
# (tests/windows/) for 64-bit Windows and runs it under Wine, in a Wine
# prefix of its own below WORK_DIR. Prints one row per behaviour and
# "N passed, N failed, N skipped"; stops every process it started.
#
#   scripts/check-windows.sh [WORK_DIR]     (default: build/windows-layer)
#
# Exit status: 0 all rows held, 1 a row failed or the build did, 77 when
# mingw-w64 or Wine is missing and the run was skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
work=$(realpath -m "${1:-build/windows-layer}")
skipped=77

# The one piece of patch/ its rows need: the check of a path's safety.
table_sources=(platform/Platform_win.cpp patch/filelist/ServerPath.cpp tests/windows/*.cpp)
flags=(-std=c++17 -Wall -Wextra -Werror -I. -Itests/windows -municode)

# The 32-bit compile check: the layer and its table.
if command -v i686-w64-mingw32-g++ >/dev/null; then
  for source in "${table_sources[@]}"; do
    i686-w64-mingw32-g++ "${flags[@]}" -fsyntax-only "$source"
  done
  echo "platform/Platform_win.cpp: compiles for 32-bit Windows"
else
  echo "32-bit compile check skipped: i686-w64-mingw32-g++ is not installed"
fi

missing=()
for tool in x86_64-w64-mingw32-g++ wine wineboot wineserver; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Windows layer under Wine: skipped (not installed: ${missing[*]}; scripts/install-deps.sh installs them)"
  exit $skipped
fi

started=$SECONDS
mkdir -p "$work"
exe=$work/layer_table.exe
# Built again whenever what goes into it differs from the last build.
stamp=$(cat "${table_sources[@]}" platform/Platform.h patch/filelist/ServerPath.h tests/windows/*.h | sha256sum | cut -d' ' -f1)
if [ ! -f "$exe" ] || [ "$(cat "$exe.sources" 2>/dev/null)" != "$stamp" ]; then
  # Static: the prefix needs no mingw runtime DLLs.
  x86_64-w64-mingw32-g++ "${flags[@]}" -O1 -static "${table_sources[@]}" -o "$exe.part"
  mv "$exe.part" "$exe"
  echo "$stamp" >"$exe.sources"
fi

# Everything Wine writes stays below $work: its prefix, and the home and XDG
# folders it would otherwise fill with menu entries.
export WINEPREFIX=$work/prefix
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
# No display: Wine's null graphics driver keeps its windows off any screen
# the other tests use.
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME"
log=$work/wine.log
: >"$log"

stop_wine() { wineserver -k >>"$log" 2>&1 || true; }
trap stop_wine EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Making a Wine prefix in $WINEPREFIX"
  timeout 300 wineboot -i >>"$log" 2>&1
  timeout 120 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$log" 2>&1
  # The desktop chose its driver before the setting: start afresh.
  stop_wine
fi

# A scratch folder of its own, with the links that only Linux can make here
# (Wine shows a Unix symbolic link as a reparse point).
run=$work/run
rm -rf "$run"
mkdir -p "$run/fixtures/folder-target"
echo target >"$run/fixtures/file-target.txt"
echo outside >"$run/fixtures/outside.txt"
ln -s folder-target "$run/fixtures/link-to-folder"
ln -s file-target.txt "$run/fixtures/link-to-file"
ln -s nowhere "$run/fixtures/dangling-link"
ln -s outside.txt "$run/fixtures/replace-link"

status=0
(cd "$run" && timeout 600 wine "$exe" 2>>"$log") || status=$?
stop_wine
trap - EXIT
echo "Windows layer under Wine: $((SECONDS - started)) s"
if [ $status -ne 0 ]; then
  echo "Windows layer under Wine: failed (status $status); Wine's own messages are in $log"
  exit 1
fi
