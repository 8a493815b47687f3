#!/usr/bin/env bash
# Renders the progress window as the real program draws it, on a virtual
# display, into docs/: the question, the download in English and in Chinese.
# Run it again whenever the window changes. BUILD_DIR names the build tree
# (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${BUILD_DIR:-build}")
. scripts/lib/patch-server.sh

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target launcher sample_app catalog >/dev/null

work=$(mktemp -d)
cleanup_dirs+=("$work")

mkdir -p "$work/published/data"
levels=6 level_size=$((8 * 1024 * 1024))
for level in $(seq 1 $levels); do
  head -c $level_size /dev/urandom > "$work/published/data/level$level.pak"
done
port=$(free_port)
start_patch_server "$work/published" "$port"
start_virtual_display 800x600x24

# One run of the launcher in language $1; pictures get the suffix $2. The
# launcher and the application it starts are $launcher_program and $app.
launcher_program=$build/bin/launcher app=$build/bin/sample_app
render() {
  local lang=$1 suffix=$2 question=$3 title=$4
  local client="$work/client$suffix"
  mkdir -p "$client"
  printf '<start>\n  <server>127.0.0.1:%s</server>\n  <start_prog>%s</start_prog>\n</start>\n' \
    "$port" "$app" > "$client/start.xml"
  # Small requests stretch the download so the rate has time to show.
  (cd "$client" && LANG=$lang LC_ALL="" $launcher_program --IcePatch2Client.ChunkSize=4) &
  local launcher=$!
  local box
  box=$(timeout 30 xdotool search --sync --onlyvisible --name "^$question\$" | head -n1)
  sleep 0.5
  xwd -silent -id "$box" | convert xwd:- "docs/question$suffix.png"
  xdotool windowfocus --sync "$box" key Return
  local window
  window=$(timeout 30 xdotool search --sync --onlyvisible --name "^$title\$" | head -n1)
  # Mid-run: a third of the data in (the compressed copies count), the rate
  # an average over more than a moment.
  local in=0
  for _ in $(seq 1 600); do
    in=$(du -sb "$client/update" 2>/dev/null | cut -f1)
    [ "${in:-0}" -ge $((levels * level_size / 3)) ] && break
    sleep 0.05
  done
  xwd -silent -frame -id "$window" | convert xwd:- "docs/downloading$suffix.png"
  if ! xdotool search --onlyvisible --name "^$title\$" >/dev/null; then
    echo "the download was over before its picture was taken" >&2
    exit 1
  fi
  wait "$launcher" || true
}

mkdir -p docs
render C.UTF-8 "" 'Update' 'Update\.\.\.'
render zh_CN.UTF-8 "-zh_CN" '更新' '更新\.\.\.'

# The same window as Windows draws it: the Windows program under Wine
# (scripts/build-windows.sh, its libraries cached in build-windows/).
if command -v wine >/dev/null && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  bash scripts/build-windows.sh build-windows >/dev/null
  x86_64-w64-mingw32-g++-posix -std=c++17 -O1 -municode -mwindows -static tests/wine/test_app.cpp \
    -o "$work/test_app.exe"
  export WINEPREFIX=$root/build-windows/docs-prefix WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
  export HOME=$WINEPREFIX/home XDG_CONFIG_HOME=$WINEPREFIX/home/.config \
    XDG_DATA_HOME=$WINEPREFIX/home/.local/share XDG_CACHE_HOME=$WINEPREFIX/home/.cache
  mkdir -p "$HOME"
  [ -f "$WINEPREFIX/system.reg" ] || timeout 300 wineboot -i >/dev/null 2>&1
  # No window manager here: Wine then draws each window's frame and caption
  # itself, as Windows does.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  launcher_program="wine $root/build-windows/launcher.exe" app=test_app.exe
  cp "$work/test_app.exe" "$work/client-windows/" 2>/dev/null || { mkdir -p "$work/client-windows" && cp "$work/test_app.exe" "$work/client-windows/"; }
  render C.UTF-8 "-windows" 'Update' 'Update\.\.\.'
  wineserver -k || true
else
  echo "The Windows pictures need Wine and mingw-w64 (scripts/install-deps.sh installs them)" >&2
fi
ls -l docs/*.png
