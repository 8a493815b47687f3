#!/usr/bin/env bash
# A Windows player's machine: launcher.exe under Wine (see lib.sh) killed at
# each step of an update, two launchers at once, a damaged summary, a new
# version published during the download, releases that Windows cannot
# install as published (the rows of tests/data/windows-names.tsv, which the
# Linux tests share), a script published as UP.BAT and paths longer than 260
# characters, a small change to a big file (its delta). One row per
# behaviour, then "N passed, N failed, N skipped".
#
#   tests/wine/field_table.sh WORK_DIR RELAY_PROGRAM SIGN_PROGRAM
#
# Exit status: 0 every row held, 1 a row failed or the build did, 77 when
# mingw-w64, Wine or the display tools are missing.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
relay_program=${2:?RELAY_PROGRAM}
sign_program=${3:?SIGN_PROGRAM}
. tests/wine/lib.sh
wine_setup "${1:?WORK_DIR}"

# publish DIR TAG SIZE: a version: a readme, a script that records its runs
# in the launcher's working directory, a pack of SIZE bytes in a folder of
# its own and a small file in a folder below it.
publish() {
  local dir=$work/field/$1
  rm -rf "$dir" && mkdir -p "$dir/data/levels"
  echo "$2" >"$dir/readme.txt"
  printf '@echo %s>> upbat.log\r\n' "$2" >"$dir/up.bat"
  head -c "$3" /dev/urandom >"$dir/data/level1.pak"
  echo "$2 extra" >"$dir/data/levels/extra.pak"
  echo "$dir"
}
v1=$(publish v1 v1 300000)
v2=$(publish v2 v2 2000000)
v3=$(publish v3 v3 2000000)
serve_into v1_port "$v1"
serve_into v2_port "$v2"
# A line slow enough that a download is under way when a row acts on it:
# 2 MB at 256 KiB/s.
relay_into slow_port "$v2_port" 262144

# growing FILE: whether FILE has begun to arrive.
growing() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -gt 65536 ]; }

# upbat_runs DIR: the script's runs so far, one word a run.
upbat_runs() { [ -f "$1/upbat.log" ] && tr -d '\r' <"$1/upbat.log" | tr '\n' ' '; }

# finish_update ROW DIR PUBLISHED TAG: the next start asks, Yes installs the
# version, its script runs once; a start after it finds nothing new.
finish_update() {
  local row=$1 dir=$2 published=$3 tag=$4 box status
  run_launcher "$dir"
  box=$(window Update)
  if [ -z "$box" ]; then
    fail "$row: the next start asks again" "no question; exit $(launcher_status 5); stderr: $(stderr_of "$dir")"
    return
  fi
  press "$box" Return
  status=$(launcher_status)
  if [ "$status" = 0 ] && same_files "$published" "$dir/update" && wait_for "$dir/upbat.log" "$tag" "$script_wait"; then
    pass "$row: the next start installs it"
  else
    fail "$row: the next start installs it" "exit $status; script runs '$(upbat_runs "$dir")'; stderr: $(stderr_of "$dir")"
    return
  fi
  run_launcher "$dir"
  status=$(launcher_status)
  sleep 1
  if [ "$status" = 0 ] && [ -z "$(xdotool search --onlyvisible --name '^Update' 2>/dev/null)" ] &&
     [ "$(upbat_runs "$dir")" = "$tag " ]; then
    pass "$row: then nothing new, the script ran once"
  else
    fail "$row: then nothing new, the script ran once" "exit $status; script runs '$(upbat_runs "$dir")'; stderr: $(stderr_of "$dir")"
  fi
}

# --- killed at each step of an update ---
# Each: how the application behaves, and when the kill comes (after the
# question was answered, except "at the question").
kill_rows=(
  "at the question|normal|question"
  "mid-file, in a folder the update made|normal|growing update/data/level1.pak.bz2"
  "after the last file, before the script (the application would not quit)|ignore-quit|test -f update/up.bat"
)
step=0
for kill_row in "${kill_rows[@]}"; do
  IFS="|" read -r name mode when <<<"$kill_row"
  row="killed $name"
  step=$((step + 1))
  dir=$(client "killed-$step" "127.0.0.1:$slow_port")
  if [ "$mode" = ignore-quit ]; then export TEST_APP_MODE=ignore-quit; fi
  run_launcher "$dir"
  unset TEST_APP_MODE
  box=$(window Update)
  if [ -z "$box" ]; then
    fail "$row" "no question box (stderr: $(stderr_of "$dir"))"
    continue
  fi
  if [ "$when" != question ]; then
    press "$box" Return
    # shellcheck disable=SC2086
    if ! (cd "$dir" && until_true 60 $when); then
      fail "$row" "the moment never came ($when); exit $(launcher_status 1)"
      continue
    fi
  fi
  kill_launcher
  if [ -n "$(upbat_runs "$dir")" ]; then
    fail "$row" "the script ran: '$(upbat_runs "$dir")'"
    continue
  fi
  finish_update "$row" "$dir" "$v2" v2
done

# --- two launchers at once (a double click) ---
row="two launchers at once"
dir=$(client two "127.0.0.1:$slow_port")
launcher_tag=.a run_launcher "$dir"
launcher_tag=.b run_launcher "$dir"
box=$(window Update)
if [ -z "$box" ]; then
  fail "$row" "no question box"
else
  press "$box" Return
  a=$(launcher_tag=.a launcher_status 90) b=$(launcher_tag=.b launcher_status 90)
  others=$(grep -l "another launcher is updating" "$dir"/stderr.*.txt 2>/dev/null | wc -l)
  if [ "$a" = 0 ] && [ "$b" = 0 ] && [ "$others" = 1 ] && same_files "$v2" "$dir/update" &&
     wait_for "$dir/upbat.log" v2 "$script_wait" && sleep 1 && [ "$(upbat_runs "$dir")" = "v2 " ]; then
    pass "$row: one asks and updates, the other leaves it to the first"
  else
    fail "$row: one asks and updates, the other leaves it to the first" \
      "exits $a and $b; $others said another launcher is updating; script runs '$(upbat_runs "$dir")'"
  fi
fi

# --- a damaged summary ---
row="a damaged summary"
dir=$(client damaged "127.0.0.1:$v1_port")
run_launcher "$dir"
box=$(window Update)
[ -n "$box" ] && press "$box" Return
if [ "$(launcher_status)" != 0 ] || ! same_files "$v1" "$dir/update"; then
  fail "$row" "version 1 did not install: $(stderr_of "$dir")"
else
  printf 'readme.txt\t\t5\t0\n%s' "$(cat "$dir/update/IcePatch2.sum")" >"$dir/update/IcePatch2.sum"
  run_launcher "$dir"
  status=$(launcher_status)
  if [ "$status" = 0 ] && [ -z "$(xdotool search --onlyvisible --name '^Update' 2>/dev/null)" ] &&
     grep -q "^Ignoring the damaged file list" "$dir/stderr.txt"; then
    pass "$row: set aside, the files checksummed, nothing asked"
  else
    fail "$row: set aside, the files checksummed, nothing asked" "exit $status; stderr: $(stderr_of "$dir")"
  fi
  run_launcher "$dir"
  status=$(launcher_status)
  [ "$status" = 0 ] && [ ! -s "$dir/stderr.txt" ] && pass "$row: the next start is quiet" ||
    fail "$row: the next start is quiet" "exit $status; stderr: $(stderr_of "$dir")"
fi

# --- a new version published during the download, through the slow line ---
row="a new version during the download"
serve_into switch_port "$v2"
switch_pid=$served_pid
relay_into switch_relay "$switch_port" 262144
dir=$(client switch "127.0.0.1:$switch_relay")
run_launcher "$dir" C.UTF-8 --IcePatch2Client.ChunkSize=4 "--Ice.RetryIntervals=0 500 1000 2000 4000"
box=$(window Update)
if [ -z "$box" ]; then
  fail "$row" "no question box"
else
  press "$box" Return
  if ! until_true 60 growing "$dir/update/data/level1.pak.bz2"; then
    fail "$row" "the download never began"
  else
    kill "$switch_pid"
    start_patch_server "$v3" "$switch_port" || exit 1
    extra_pids+=("$server_pid")
    server_pid=""
    failure=$(window Update 60)
    [ -n "$failure" ] && press "$failure" Return
    status=$(launcher_status)
    if [ -n "$failure" ] && [ "$status" = 1 ] && grep -q "new version" "$dir/stderr.txt" &&
       [ -z "$(upbat_runs "$dir")" ]; then
      pass "$row: the box, exit 1, no script"
    else
      fail "$row: the box, exit 1, no script" "box '$failure', exit $status; stderr: $(stderr_of "$dir")"
    fi
    finish_update "$row" "$dir" "$v3" v3
  fi
fi

# --- releases that Windows cannot install as published ---
while IFS=$'\t' read -r -a fields; do
  [ ${#fields[@]} -ge 3 ] && [ "${fields[0]:0:1}" != "#" ] || continue
  name=${fields[0]} named=${fields[1]}
  row="refused before anything is written: $name"
  published=$work/field/names-$((${names:-0} + 1))
  rm -rf "$published" && mkdir -p "$published"
  echo "an ordinary file" >"$published/readme.txt"
  for file in "${fields[@]:2}"; do
    mkdir -p "$published/$(dirname "$file")"
    echo "from the server: $file" >"$published/$file"
  done
  serve_into names_port "$published"
  names=$((${names:-0} + 1))
  dir=$(client "names-$names" "127.0.0.1:$names_port")
  mkdir -p "$dir/update" && echo "the player's own" >"$dir/update/player.sav"
  run_launcher "$dir"
  status=$(launcher_status)
  left=$(cd "$dir/update" && find . -mindepth 1 ! -name player.sav ! -name launcher.log | tr '\n' ' ')
  if [ "$status" = 0 ] && [ -z "$left" ] && grep "^Update failed: " "$dir/stderr.txt" | grep -qF -- "$named" &&
     [ "$(app_lines "$dir")" = "start " ] && [ "$(cat "$dir/update/player.sav")" = "the player's own" ]; then
    pass "$row"
  else
    fail "$row" "exit $status; written: '$left'; stderr: $(stderr_of "$dir")"
  fi
  kill "$served_pid" 2>/dev/null
done <tests/data/windows-names.tsv

# --- the script published as UP.BAT: Windows takes it for up.bat ---
row="a script published as UP.BAT"
published=$work/field/upper
rm -rf "$published" && mkdir -p "$published"
echo "upper" >"$published/readme.txt"
printf '@echo upper>> upbat.log\r\n' >"$published/UP.BAT"
serve_into upper_port "$published"
dir=$(client upper "127.0.0.1:$upper_port")
run_launcher "$dir"
box=$(window Update)
[ -n "$box" ] && press "$box" Return
status=$(launcher_status)
if [ "$status" = 0 ] && wait_for "$dir/upbat.log" upper "$script_wait" && sleep 1 && [ "$(upbat_runs "$dir")" = "upper " ]; then
  pass "$row: it runs once"
else
  fail "$row: it runs once" "exit $status; script runs '$(upbat_runs "$dir")'; stderr: $(stderr_of "$dir")"
fi

# --- paths longer than Windows' classic 260 characters ---
row="paths longer than 260 characters"
published=$work/field/long
rm -rf "$published"
deep=$(printf 'a-folder-name-of-fifty-characters-for-the-long-row%.0s/' 1 2 3 4 5 6 7 8)
mkdir -p "$published/$deep"
echo "far down" >"$published/${deep}level.pak"
serve_into long_port "$published"
dir=$(client long "127.0.0.1:$long_port")
run_launcher "$dir"
box=$(window Update)
[ -n "$box" ] && press "$box" Return
status=$(launcher_status)
# As Windows names it under Wine: Z: and the Linux path.
full="Z:$dir/update/${deep}level.pak"
if [ "$status" = 0 ] && same_files "$published" "$dir/update" && [ ${#full} -gt 260 ]; then
  pass "$row: the file arrives (${#full} characters as Windows names it)"
else
  fail "$row: the file arrives" "exit $status; ${#full} characters; stderr: $(stderr_of "$dir")"
fi

# --- an up.bat that fails: kept, told once at the next start, offered again ---
row="a failed up.bat"
published=$work/field/failing
rm -rf "$published" && mkdir -p "$published"
echo "failing" >"$published/readme.txt"
printf '@echo ran>> upbat.log\r\n@if exist fail-once (del fail-once & exit /b 3)\r\n' >"$published/up.bat"
serve_into failing_port "$published"
dir=$(client failing "127.0.0.1:$failing_port")
: >"$dir/fail-once"
run_launcher "$dir"
box=$(window Update)
[ -n "$box" ] && press "$box" Return
status=$(launcher_status)
if [ "$status" = 0 ] && wait_for "$dir/update/launcher.script" "exit 1 or more" "$script_wait" && [ -f "$dir/update/launcher.pending" ]; then
  pass "$row: its status kept, the update kept for the next start"
else
  fail "$row: its status kept, the update kept for the next start" \
    "exit $status; report '$(cat "$dir/update/launcher.script" 2>/dev/null)'; stderr: $(stderr_of "$dir")"
fi
run_launcher "$dir"
told=$(window Update)
[ -n "$told" ] && press "$told" Return
asked=$(window Update)
[ -n "$asked" ] && press "$asked" Return
status=$(launcher_status)
if [ -n "$told" ] && [ -n "$asked" ] && [ "$status" = 0 ] && wait_for "$dir/update/launcher.script" "exit 0" "$script_wait" &&
   [ "$(upbat_runs "$dir")" = "ran ran " ] && grep -q "failed (exit 1 or more)" "$dir/stderr.txt"; then
  pass "$row: the next start tells, asks, and runs it again"
else
  fail "$row: the next start tells, asks, and runs it again" \
    "boxes '$told' '$asked', exit $status; runs '$(upbat_runs "$dir")'; stderr: $(stderr_of "$dir")"
fi

# --- the application behind a wrapper that starts the game and quits ---
row="a game behind a wrapper"
dir=$(client wrapper "127.0.0.1:$v1_port")
export TEST_APP_MODE=wrapper
run_launcher "$dir"
unset TEST_APP_MODE
box=$(window Update)
[ -n "$box" ] && press "$box" Return
still=$(window Update 60)
[ -n "$still" ] && press "$still" Return
status=$(launcher_status 90)
if [ -n "$still" ] && [ "$status" = 0 ] && [ -z "$(upbat_runs "$dir")" ] && [ -f "$dir/update/launcher.pending" ] &&
   grep -q "Update not installed yet" "$dir/stderr.txt"; then
  pass "$row: no script while the game runs on, the update kept"
else
  fail "$row: no script while the game runs on, the update kept" \
    "box '$still', exit $status; runs '$(upbat_runs "$dir")'; app.log '$(app_lines "$dir")'; stderr: $(stderr_of "$dir")"
fi

# --- the README's example up.bat, as a publisher copies it ---
row="the example up.bat"
published=$work/field/example
rm -rf "$published" && mkdir -p "$published/game/maps"
cp docs/examples/windows/up.bat "$published/up.bat"
echo "level two" >"$published/game/level.dat"
echo "a new map" >"$published/game/maps/new.map"
printf 'old.dat\r\nmaps\\gone.map\r\n' >"$published/removed.txt"
serve_into example_port "$published"
dir=$(client example "127.0.0.1:$example_port")
mkdir -p "$dir/maps"
echo "level one" >"$dir/level.dat"
echo "dropped" >"$dir/old.dat"
echo "dropped too" >"$dir/maps/gone.map"
echo "the player's own" >"$dir/player.sav"
installed() {
  cmp -s "$published/game/level.dat" "$1/level.dat" && cmp -s "$published/game/maps/new.map" "$1/maps/new.map" &&
    [ ! -e "$1/old.dat" ] && [ ! -e "$1/maps/gone.map" ] && [ "$(cat "$1/player.sav")" = "the player's own" ]
}
run_launcher "$dir"
box=$(window Update)
[ -n "$box" ] && press "$box" Return
status=$(launcher_status)
if [ "$status" = 0 ] && wait_for "$dir/update/launcher.script" "exit 0" "$script_wait" && installed "$dir"; then
  pass "$row: the game's files in place, the dropped ones gone"
else
  fail "$row: the game's files in place, the dropped ones gone" \
    "exit $status; report '$(cat "$dir/update/launcher.script" 2>/dev/null)'; $(ls "$dir" | tr '\n' ' ')"
fi
(cd "$dir" && wine cmd /c 'update\up.bat' >>"$wine_log" 2>&1)
installed "$dir" && pass "$row: a second run changes nothing" || fail "$row: a second run changes nothing" "$(ls "$dir" | tr '\n' ' ')"

# --- a small change to a big file: the player fetches its delta ---
row="a delta"
d1=$work/field/d1
d2=$work/field/d2
rm -rf "$d1" "$d2" && mkdir -p "$d1/data"
head -c 2000000 /dev/urandom >"$d1/data/pack.pak"
echo d1 >"$d1/readme.txt"
cp -r "$d1" "$d2"
echo d2 >"$d2/readme.txt"
head -c 32768 /dev/urandom | dd of="$d2/data/pack.pak" bs=1 seek=1000000 conv=notrunc status=none
serve_into d1_port "$d1"
dir=$(client delta "127.0.0.1:$d1_port")
run_launcher "$dir"
box=$(window Update)
[ -n "$box" ] && press "$box" Return
status=$(launcher_status)
if [ "$status" != 0 ] || ! same_files "$d1" "$dir/update"; then
  fail "$row" "the first version did not install: exit $status; stderr: $(stderr_of "$dir")"
else
  "$sign_program" delta --min-size 65536 "$d1" "$d2" >/dev/null
  serve_into d2_port "$d2"
  # A relay of its own that says what crossed it when it ends.
  "$relay_program" --to "$d2_port" >"$work/delta-relay.txt" &
  delta_relay=$!
  extra_pids+=("$delta_relay")
  until_true 10 grep -q . "$work/delta-relay.txt"
  sed -i "s#<server>.*</server>#<server>127.0.0.1:$(head -1 "$work/delta-relay.txt")</server>#" "$dir/start.xml"
  run_launcher "$dir"
  box=$(window Update)
  [ -n "$box" ] && press "$box" Return
  status=$(launcher_status)
  kill "$delta_relay"
  until_true 10 grep -q to-client "$work/delta-relay.txt"
  crossed=$(sed -n 's/.*to-client \([0-9]*\).*/\1/p' "$work/delta-relay.txt")
  if [ "$status" = 0 ] && same_files "$d2" "$dir/update" && [ ! -e "$dir/update/launcher-deltas" ] &&
     [ ! -e "$dir/update/data/pack.pak.bz2" ]; then
    pass "$row: the new version in place, no delta among the player's files"
  else
    fail "$row: the new version in place, no delta among the player's files" "exit $status; stderr: $(stderr_of "$dir")"
  fi
  if [ -n "$crossed" ] && [ "$crossed" -lt 300000 ]; then
    pass "$row: $crossed bytes crossed the line for a change of 32768 in 2000000"
  else
    fail "$row: the change crossed the line, not the file" "${crossed:-no count} bytes; stderr: $(stderr_of "$dir")"
  fi
fi

wine_done "The player's machine under Wine"
