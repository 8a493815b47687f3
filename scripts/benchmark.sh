#!/usr/bin/env bash
# Times whole updates with the real window on a virtual display: 5,000 small
# files, and 200 MB in 20 files, each from a local icepatch2server. Prints the
# seconds from the user's Yes to the launcher's exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/patch-server.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target launcher >/dev/null

work=$(mktemp -d)
cleanup_dirs+=("$work")

start_virtual_display 1024x768x24

# Publishes directory $1 and times one update of an empty client from it.
time_update() {
  local published=$1 name=$2
  local port
  port=$(free_port)
  start_patch_server "$published" "$port"

  local client="$work/client-$name"
  mkdir -p "$client"
  printf '<start><server>127.0.0.1:%s</server><start_prog>/bin/true</start_prog></start>\n' "$port" \
    > "$client/start.xml"
  (cd "$client" && "$root/build/bin/launcher") &
  local launcher=$!
  local box
  box=$(timeout 120 xdotool search --sync --onlyvisible --name '^Update$' | head -n1)
  sleep 0.3
  local start
  start=$(date +%s.%N)
  xdotool windowfocus --sync "$box" key Return
  wait "$launcher"
  local end
  end=$(date +%s.%N)
  local files
  files=$(find "$client/update" -type f ! -name 'IcePatch2.*' | wc -l)
  printf '%-12s %5d files  %6.1f s\n' "$name" "$files" "$(echo "$end - $start" | bc)"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
}

mkdir -p "$work/many"
for i in $(seq 1 5000); do
  d="$work/many/dir$((i % 50))"
  mkdir -p "$d"
  head -c $((1024 + RANDOM % 4096)) /dev/urandom > "$d/file$i.dat"
done
time_update "$work/many" 5000-files

mkdir -p "$work/big"
for i in $(seq 1 20); do head -c $((10 * 1024 * 1024)) /dev/urandom > "$work/big/part$i.pak"; done
time_update "$work/big" 200-MB
