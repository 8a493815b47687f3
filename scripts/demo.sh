#!/usr/bin/env bash
# The launcher's whole job, end to end, on this machine: publishes a "new
# version" with icepatch2calc, serves it with icepatch2server on 127.0.0.1,
# and starts the launcher in place of a small application. On a desktop you
# answer the question yourself; without a display the demo runs on a virtual
# one, answers Yes, and leaves screenshots behind.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/patch-server.sh

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target launcher sample_app catalog >/dev/null

demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo/published/data" "$demo/client"

# The new version: some game data, a readme and the update script.
for level in 1 2 3 4 5 6 7 8; do
  head -c $((3 * 1024 * 1024)) /dev/urandom > "$demo/published/data/level$level.pak"
done
echo "Version 2.0: eight new levels." > "$demo/published/readme.txt"
cat > "$demo/published/up.bat" <<'SCRIPT'
#!/bin/sh
# Runs after the launcher has exited: installs the downloaded files.
cp -R update/data . && cp update/readme.txt . && date '+%F %T installed version 2.0' >> update.log
SCRIPT
port=$(free_port)
start_patch_server "$demo/published" "$port" "$demo/server.log"

cat > "$demo/client/start.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<start>
  <server>127.0.0.1:$port</server>
  <start_prog>$root/build/bin/sample_app --windowed</start_prog>
</start>
XML

echo "Patch server: 127.0.0.1:$port, publishing $demo/published"
echo "Launcher:     $root/build/bin/launcher, in $demo/client"

if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  (cd "$demo/client" && "$root/build/bin/launcher") && status=0 || status=$?
else
  start_virtual_display 1024x768x24
  (cd "$demo/client" && "$root/build/bin/launcher") &
  launcher=$!
  wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Update$' | head -n1)
  sleep 0.5
  xwd -root -silent | convert xwd:- "$demo/question.png"
  echo "The question:            $demo/question.png  (answering Yes)"
  xdotool windowfocus --sync "$wid" key Return
  if timeout 30 xdotool search --sync --onlyvisible --name '^Update\.\.\.$' >/dev/null; then
    sleep 0.3
    xwd -root -silent | convert xwd:- "$demo/downloading.png"
    echo "The download:            $demo/downloading.png"
  fi
  wait "$launcher" && status=0 || status=$?
fi

echo "Launcher exit status:    $status"
for _ in $(seq 1 50); do [ -f "$demo/client/update.log" ] && break; sleep 0.2; done
echo "Downloaded into update/: $(cd "$demo/client/update" 2>/dev/null && find . -type f ! -name 'IcePatch2.*' | wc -l) files"
if [ -f "$demo/client/update.log" ]; then
  echo "Update script:           $(cat "$demo/client/update.log")"
else
  echo "Update script:           did not run"
fi
