#!/usr/bin/env bash
# Renders the progress window as the real program draws it, on a virtual
# display, into docs/: the question, the download in English and in Chinese.
# Run it again whenever the window changes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/patch-server.sh

cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target launcher sample_app catalog >/dev/null

work=$(mktemp -d)
cleanup_dirs+=("$work")

mkdir -p "$work/published/data"
for level in 1 2 3 4 5 6; do
  head -c $((8 * 1024 * 1024)) /dev/urandom > "$work/published/data/level$level.pak"
done
port=$(free_port)
start_patch_server "$work/published" "$port"
start_virtual_display 800x600x24

# One run of the launcher in language $1; pictures get the suffix $2.
render() {
  local lang=$1 suffix=$2 question=$3 title=$4
  local client="$work/client$suffix"
  mkdir -p "$client"
  printf '<start>\n  <server>127.0.0.1:%s</server>\n  <start_prog>%s</start_prog>\n</start>\n' \
    "$port" "$root/build/bin/sample_app" > "$client/start.xml"
  # Small requests stretch the download so the rate has time to show.
  (cd "$client" && LANG=$lang LC_ALL= "$root/build/bin/launcher" --IcePatch2Client.ChunkSize=4) &
  local launcher=$!
  local box
  box=$(timeout 30 xdotool search --sync --onlyvisible --name "^$question\$" | head -n1)
  sleep 0.5
  xwd -silent -id "$box" | convert xwd:- "docs/question$suffix.png"
  xdotool windowfocus --sync "$box" key Return
  local window
  window=$(timeout 30 xdotool search --sync --onlyvisible --name "^$title\$" | head -n1)
  sleep 2.5
  xwd -silent -frame -id "$window" | convert xwd:- "docs/downloading$suffix.png"
  wait "$launcher" || true
}

mkdir -p docs
render C.UTF-8 "" 'Update' 'Update\.\.\.'
render zh_CN.UTF-8 "-zh_CN" '更新' '更新\.\.\.'
ls -l docs/*.png
