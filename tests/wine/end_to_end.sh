#!/usr/bin/env bash
# The Windows program end to end: launcher.exe (scripts/build-windows.sh)
# under Wine on a virtual display of its own, against a Linux
# icepatch2server on 127.0.0.1, launching a small Windows application of the
# test's own (test_app.cpp). One row per behaviour, then
# "N passed, N failed, N skipped".
#
#   tests/wine/end_to_end.sh WORK_DIR RELAY_PROGRAM
#
# Exit status: 0 every row held, 1 a row failed or the build did, 77 when
# mingw-w64, Wine or the display tools are missing.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
work=$(realpath -m "${1:?WORK_DIR}")
relay_program=${2:?RELAY_PROGRAM}
skipped_status=77

missing=()
for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver Xvfb xdotool icepatch2server icepatch2calc; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Windows program under Wine: skipped (not installed: ${missing[*]}; scripts/install-deps.sh installs them)"
  exit $skipped_status
fi

started=$SECONDS
mkdir -p "$work"
if ! bash scripts/build-windows.sh "$work/build" >"$work/build.log" 2>&1; then
  tail -20 "$work/build.log"
  echo "Windows program under Wine: the build failed (see $work/build.log)"
  exit 1
fi
echo "Windows build: $((SECONDS - started)) s"
launcher=$work/build/launcher.exe
app=$work/test_app.exe
x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -O1 -municode -mwindows -static \
  tests/wine/test_app.cpp -o "$app"

# Everything Wine writes stays below $work.
export WINEPREFIX=$work/prefix
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
mkdir -p "$HOME"
wine_log=$work/wine.log
: >"$wine_log"

. scripts/lib/patch-server.sh
relay_pid=""
stop_everything() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null
  wineserver -k >>"$wine_log" 2>&1
  stop_all
}
trap stop_everything EXIT

start_virtual_display 1024x768x24
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Making a Wine prefix in $WINEPREFIX"
  timeout 300 wineboot -i >>"$wine_log" 2>&1
fi

passed=0 failed=0 skipped=0
pass() { echo "PASS  $1"; passed=$((passed + 1)); }
fail() { echo "FAIL  $1: $2"; failed=$((failed + 1)); }
skip() { echo "SKIP  $1 ($2)"; skipped=$((skipped + 1)); }

# The published version: a few files, an up.bat that records its runs in the
# launcher's working directory, and a name in Chinese.
published=$work/published
rm -rf "$published" && mkdir -p "$published/data" "$published/数据"
head -c 300000 /dev/urandom >"$published/data/level1.pak"
echo "version 2" >"$published/readme.txt"
echo "中文的文件" >"$published/数据/文件.txt"
# Only the command interpreter runs a batch file: a line in upbat.log is its run.
printf '@echo ran>> upbat.log\r\n' >"$published/up.bat"
# Large enough that a download through a slow relay is still under way.
slow=$work/published-slow
rm -rf "$slow" && mkdir -p "$slow"
head -c 2000000 /dev/urandom >"$slow/big.pak"

port=$(free_port)
start_patch_server "$published" "$port" || exit 1

# client NAME [SERVER]: a fresh working directory with start.xml and the app.
client() {
  local dir=$work/clients/$1
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$app" "$dir/app.exe"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<start>\n  <server>%s</server>\n  <start_prog>app.exe</start_prog>\n</start>\n' \
    "${2:-127.0.0.1:$port}" >"$dir/start.xml"
  echo "$dir"
}

# run_launcher DIR [LANG [ARGUMENT...]]: starts launcher.exe in DIR; sets
# launcher_dir. Its exit status lands in DIR/status: a
# command substitution cannot wait for a child of this shell.
run_launcher() {
  local dir=$1 lang=${2:-C.UTF-8}
  shift $(($# < 2 ? $# : 2))
  rm -f "$dir/status"
  (cd "$dir" && LANG=$lang LC_ALL="" wine "$launcher" "$@" >"$dir/stderr.txt" 2>&1; echo $? >"$dir/status") &
  launcher_dir=$dir
}

# launcher_status: waits up to 60 s for it; prints its exit status (as a
# byte: -1 is 255), or "running".
launcher_status() {
  local _
  for _ in $(seq 1 600); do
    if [ -s "$launcher_dir/status" ]; then
      cat "$launcher_dir/status"; return
    fi
    sleep 0.1
  done
  echo running
}

# window TITLE [SECONDS]: the id of a visible window of that title, or "".
window() {
  timeout "${2:-30}" xdotool search --sync --onlyvisible --name "^$1\$" 2>/dev/null | head -n1
}

# press WINDOW KEY: presses KEY in WINDOW until the window is gone (without
# a window manager a key press is sometimes lost).
press() {
  local _
  for _ in $(seq 1 20); do
    xdotool windowfocus --sync "$1" key "$2" 2>/dev/null
    sleep 0.5
    xdotool getwindowname "$1" >/dev/null 2>&1 || return 0
    xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$1" || return 0
  done
  return 1
}

# visible WINDOW: whether the window is still mapped.
visible() { xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$1"; }

app_lines() { cat "$1/app.log" 2>/dev/null | tr '\n' ' '; }

# wait_for FILE TEXT SECONDS: whether FILE comes to hold TEXT in time.
wait_for() {
  local _
  for _ in $(seq 1 $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

same_files() {
  local from=$1 to=$2 f
  while IFS= read -r -d '' f; do
    cmp -s "$from/$f" "$to/$f" || return 1
  done < <(cd "$from" && find . -type f ! -name 'IcePatch2.*' ! -name '*.bz2' -print0)
}

# --- a new version: the whole update as a player sees it ---
row="new version"
dir=$(client new)
run_launcher "$dir"
box=$(window Update)
if [ -z "$box" ]; then
  fail "$row" "no question box (stderr: $(tr '\n' ' ' <"$dir/stderr.txt"))"
else
  if [ "$(app_lines "$dir")" = "start " ]; then
    pass "launched at once: the application runs while the question is open"
  else
    fail "launched at once" "app.log holds '$(app_lines "$dir")' while the question is open"
  fi
  press "$box" Return
  frame=$(window 'Update\.\.\.' 20)
  [ -n "$frame" ] && pass "$row: the progress window shows" ||
    fail "$row: the progress window shows" "no window titled Update..."
  status=$(launcher_status)
  [ "$status" = 0 ] && pass "$row: Yes, exit 0" || fail "$row: Yes, exit 0" "exit status $status; stderr: $(tr '\n' ' ' <"$dir/stderr.txt")"
  [ "$(app_lines "$dir")" = "start end quit " ] && pass "$row: the quit request reaches the application" ||
    fail "$row: the quit request reaches the application" "app.log holds '$(app_lines "$dir")'"
  same_files "$published" "$dir/update" && pass "$row: the files are the published ones, Chinese names too" ||
    fail "$row: the files are the published ones, Chinese names too" "$(cd "$dir/update" 2>/dev/null && find . -type f | tr '\n' ' ')"
  if wait_for "$dir/upbat.log" . 30; then
    sleep 2
    runs=$(grep -c . "$dir/upbat.log")
    if [ "$runs" = 1 ]; then
      pass "$row: up.bat runs once, by the command interpreter"
    else
      fail "$row: up.bat runs once, by the command interpreter" "upbat.log: $(tr '\n' ' ' <"$dir/upbat.log")"
    fi
  else
    fail "$row: up.bat runs once, by the command interpreter" "it did not run in 30 s"
  fi
  skip "$row: up.bat runs hidden" "Wine cannot show it: Wine gives a console program no window either way"
fi

# --- nothing new: the same client again ---
row="nothing new"
rm -f "$dir/app.log"
run_launcher "$dir"
status=$(launcher_status)
if [ "$status" = 0 ] && [ -z "$(xdotool search --onlyvisible --name '^Update' 2>/dev/null)" ] &&
   wait_for "$dir/app.log" start 10 && ! grep -q end "$dir/app.log"; then
  pass "$row: no window, exit 0, the application runs on"
else
  fail "$row: no window, exit 0, the application runs on" "exit $status, app.log '$(app_lines "$dir")'"
fi

# --- No ---
row="No"
dir=$(client no)
run_launcher "$dir"
box=$(window Update)
if [ -z "$box" ]; then
  fail "$row" "no question box"
else
  press "$box" alt+n
  status=$(launcher_status)
  if [ "$status" = 0 ] && [ "$(app_lines "$dir")" = "start " ] && [ ! -e "$dir/update/readme.txt" ]; then
    pass "$row: nothing downloaded, the application runs on, exit 0"
  else
    fail "$row: nothing downloaded, the application runs on, exit 0" "exit $status, app.log '$(app_lines "$dir")'"
  fi
fi

# --- the server killed after Yes, the download going through a slow relay ---
row="server killed after Yes"
slow_port=$(free_port)
saved_pid=$server_pid
start_patch_server "$slow" "$slow_port" || exit 1
slow_pid=$server_pid server_pid=$saved_pid
coproc relay_proc { exec "$relay_program" --to "$slow_port" --rate 65536; }
relay_pid=$relay_proc_PID
read -r relay_port <&"${relay_proc[0]}"
dir=$(client killed "127.0.0.1:$relay_port")
run_launcher "$dir"
box=$(window Update)
if [ -z "$box" ]; then
  fail "$row" "no question box"
else
  press "$box" Return
  window 'Update\.\.\.' 20 >/dev/null
  sleep 1
  kill "$slow_pid"
  failure_box=$(window Update 60)
  if [ -n "$failure_box" ]; then
    pass "$row: the box says the update could not be completed"
    press "$failure_box" Return
  else
    fail "$row: the box says the update could not be completed" "no box"
  fi
  status=$(launcher_status)
  [ "$status" = 1 ] && pass "$row: exit 1" || fail "$row: exit 1" "exit status $status"
  for _ in $(seq 1 100); do [ "$(grep -c start "$dir/app.log")" -ge 2 ] && break; sleep 0.1; done
  [ "$(app_lines "$dir")" = "start end quit start " ] && pass "$row: the application is started again" ||
    fail "$row: the application is started again" "app.log holds '$(app_lines "$dir")'"
fi
kill "$relay_pid" 2>/dev/null; relay_pid=""

# --- no start.xml ---
row="no start.xml"
dir=$(client nostart)
rm "$dir/start.xml"
run_launcher "$dir"
# The box has the library's default caption.
box=$(window Message)
if [ -n "$box" ]; then
  press "$box" Return
fi
status=$(launcher_status)
if [ -n "$box" ] && [ "$status" = 255 ] && [ ! -e "$dir/app.log" ] && grep -q "start.xml" "$dir/stderr.txt"; then
  pass "$row: a box, nothing launched, exit -1"
else
  fail "$row: a box, nothing launched, exit -1" "box '$box', exit $status, stderr: $(tr '\n' ' ' <"$dir/stderr.txt")"
fi

# --- Chinese: the texts, and a working directory with a Chinese name ---
row="Simplified Chinese"
dir=$(client "玩家 目录")
run_launcher "$dir" zh_CN.UTF-8
box=$(window 更新)
if [ -z "$box" ]; then
  fail "$row: the question in Chinese" "no box titled 更新 (stderr: $(tr '\n' ' ' <"$dir/stderr.txt"))"
else
  pass "$row: the question in Chinese"
  press "$box" Return
  [ -n "$(window '更新\.\.\.' 20)" ] && pass "$row: the progress window in Chinese" ||
    fail "$row: the progress window in Chinese" "no window titled 更新..."
  status=$(launcher_status)
  if [ "$status" = 0 ] && same_files "$published" "$dir/update"; then
    pass "$row: a Chinese working directory, every file as published, exit 0"
  else
    fail "$row: a Chinese working directory, every file as published, exit 0" "exit $status; stderr: $(tr '\n' ' ' <"$dir/stderr.txt")"
  fi
fi

# --- a Chinese folder name in an Ice option, where the system's ANSI code
# page (English, 1252) has no Chinese ---
row="Chinese name on the command line"
dir=$(client option)
run_launcher "$dir" C.UTF-8 --IcePatch2Client.Directory=更新
box=$(window Update)
if [ -z "$box" ]; then
  fail "$row" "no question box (stderr: $(tr '\n' ' ' <"$dir/stderr.txt"))"
else
  press "$box" Return
  status=$(launcher_status)
  if [ "$status" = 0 ] && same_files "$published" "$dir/更新"; then
    pass "$row: the files arrive in the folder the option names"
  else
    fail "$row: the files arrive in the folder the option names" \
      "exit $status; folders: $(cd "$dir" && find . -maxdepth 1 -type d | tr '\n' ' ')"
  fi
fi

echo "Windows program under Wine: $((SECONDS - started)) s"
echo "$passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
