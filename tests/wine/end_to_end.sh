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
relay_program=${2:?RELAY_PROGRAM}
. tests/wine/lib.sh
wine_setup "${1:?WORK_DIR}"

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

serve_into port "$published"

# --- a new version: the whole update as a player sees it ---
row="new version"
dir=$(client new "127.0.0.1:$port")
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
  if wait_for "$dir/upbat.log" . "$script_wait"; then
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
dir=$(client no "127.0.0.1:$port")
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
serve_into slow_port "$slow"
slow_pid=$served_pid
relay_into relay_port "$slow_port" 65536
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
kill "$relay_pid" 2>/dev/null

# --- no start.xml ---
row="no start.xml"
dir=$(client nostart "127.0.0.1:$port")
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
dir=$(client "玩家 目录" "127.0.0.1:$port")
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
dir=$(client option "127.0.0.1:$port")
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

wine_done "Windows program under Wine"
