# Shell functions of the Windows program's tables under Wine (end_to_end.sh,
# field_table.sh): launcher.exe built by scripts/build-windows.sh, run on a
# virtual display of its own against Linux icepatch2servers on 127.0.0.1, in
# place of a small Windows application of the tests' own (test_app.cpp).
#
#   . tests/wine/lib.sh; wine_setup WORK_DIR
#
# Everything Wine writes stays below WORK_DIR; every process a table starts
# is stopped when it ends. Exits 77 when mingw-w64, Wine or the display
# tools are missing, 1 when the build fails.

skipped_status=77

# wine_setup WORK_DIR: builds (cached below WORK_DIR/build), makes the
# prefix and the display; sets work, launcher and app.
wine_setup() {
  work=$(realpath -m "$1")
  local missing=() tool
  for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver Xvfb xdotool icepatch2server icepatch2calc; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Windows program under Wine: skipped (not installed: ${missing[*]}; scripts/install-deps.sh installs them)"
    exit $skipped_status
  fi
  started=$SECONDS
  mkdir -p "$work"
  # One build at a time: the tables may run one after the other.
  if ! flock "$work/.build-lock" bash scripts/build-windows.sh "$work/build" >"$work/build.log" 2>&1; then
    tail -20 "$work/build.log"
    echo "Windows program under Wine: the build failed (see $work/build.log)"
    exit 1
  fi
  echo "Windows build: $((SECONDS - started)) s"
  # LAUNCHER_EXE: another build to run the rows against (an older one, to
  # see a row fail without a fix).
  launcher=${LAUNCHER_EXE:-$work/build/launcher.exe}
  app=$work/test_app.exe
  if [ ! -f "$app" ] || [ tests/wine/test_app.cpp -nt "$app" ]; then
    x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -O1 -municode -mwindows -static \
      tests/wine/test_app.cpp -o "$app.part" && mv "$app.part" "$app" || exit 1
  fi

  export WINEPREFIX=$work/prefix
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
    XDG_CACHE_HOME=$work/home/.cache
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
  mkdir -p "$HOME"
  wine_log=$work/wine.log
  : >"$wine_log"

  . scripts/lib/patch-server.sh
  trap wine_stop EXIT
  start_virtual_display 1024x768x24
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Making a Wine prefix in $WINEPREFIX"
    timeout 300 wineboot -i >>"$wine_log" 2>&1
  fi
}

# Processes a table starts besides the patch servers: relays, more servers.
extra_pids=()
wine_stop() {
  local pid
  for pid in "${extra_pids[@]}"; do kill "$pid" 2>/dev/null; done
  wineserver -k >>"$wine_log" 2>&1
  stop_all
}

passed=0 failed=0 skips=0
pass() { echo "PASS  $1"; passed=$((passed + 1)); }
fail() { echo "FAIL  $1: $2"; failed=$((failed + 1)); }
skip() { echo "SKIP  $1 ($2)"; skips=$((skips + 1)); }
# check ROW DETAIL CONDITION...: passes ROW when the condition holds.
check() {
  local row=$1 detail=$2
  shift 2
  if "$@"; then pass "$row"; else fail "$row" "$detail"; fi
}

# wine_done NAME: the last line and the exit status of a table.
wine_done() {
  echo "$1: $((SECONDS - started)) s"
  echo "$passed passed, $failed failed, $skips skipped"
  [ $failed -eq 0 ]
}

# serve_into VAR DIR: publishes DIR on a port of its own, kept in VAR; the
# server's pid in served_pid.
serve_into() {
  local _served_port
  _served_port=$(free_port)
  start_patch_server "$2" "$_served_port" || exit 1
  extra_pids+=("$server_pid")
  served_pid=$server_pid
  server_pid=""
  printf -v "$1" '%s' "$_served_port"
}

# relay_into VAR PORT RATE: a relay of the test support's to PORT, at RATE
# bytes a second; its port in VAR, its pid in relay_pid.
relay_into() {
  local _fifo _relay_port
  _fifo=$(mktemp -u "$work/relay.XXXXXX")
  mkfifo "$_fifo"
  "$relay_program" --to "$2" --rate "$3" >"$_fifo" &
  relay_pid=$!
  extra_pids+=("$relay_pid")
  read -r _relay_port <"$_fifo"
  rm -f "$_fifo"
  printf -v "$1" '%s' "$_relay_port"
}

# client NAME SERVER: a fresh working directory with start.xml and the app.
client() {
  local dir=$work/clients/$1
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$app" "$dir/app.exe"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<start>\n  <server>%s</server>\n  <start_prog>app.exe</start_prog>\n</start>\n' \
    "$2" >"$dir/start.xml"
  echo "$dir"
}

# run_launcher DIR [LANG [ARGUMENT...]]: starts launcher.exe in DIR; sets
# launcher_dir. Its exit status lands in DIR/status$launcher_tag (a command
# substitution cannot wait for a child of this shell), its pid in
# DIR/pid$launcher_tag, its stderr in DIR/stderr$launcher_tag.txt: a tag
# tells two launchers in one folder apart.
launcher_tag=""
run_launcher() {
  local dir=$1 lang=${2:-C.UTF-8} tag=$launcher_tag
  shift $(($# < 2 ? $# : 2))
  rm -f "$dir/status$tag" "$dir/pid$tag"
  (cd "$dir" && {
     LANG=$lang LC_ALL="" wine "$launcher" "$@" >"$dir/stderr$tag.txt" 2>&1 &
     echo $! >"$dir/pid$tag"
     # Quiet about a kill the table makes.
     { wait $!; } 2>/dev/null
     echo $? >"$dir/status$tag"
   }) &
  launcher_dir=$dir
  local _
  for _ in $(seq 1 50); do [ -s "$dir/pid$tag" ] && break; sleep 0.02; done
}

# launcher_status [SECONDS]: waits up to SECONDS (60) for it; prints its
# exit status (as a byte: -1 is 255), or "running".
launcher_status() {
  local _ file=$launcher_dir/status$launcher_tag
  for _ in $(seq 1 $((${1:-60} * 10))); do
    if [ -s "$file" ]; then
      cat "$file"; return
    fi
    sleep 0.1
  done
  echo running
}

# kill_launcher: ends the launcher at once, as a crash or a power loss would.
kill_launcher() {
  kill -KILL "$(cat "$launcher_dir/pid$launcher_tag")" 2>/dev/null
  launcher_status >/dev/null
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
stderr_of() { tr '\n' ' ' <"$1/stderr$launcher_tag.txt" 2>/dev/null; }

# How long a script the launcher started may take to leave its mark: it runs
# at idle priority once the launcher has gone, on a machine busy with other
# tests.
script_wait=90

# wait_for FILE TEXT SECONDS: whether FILE comes to hold TEXT in time.
wait_for() {
  local _
  for _ in $(seq 1 $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# until_true SECONDS COMMAND...: whether COMMAND succeeds within SECONDS.
until_true() {
  local seconds=$1 _
  shift
  for _ in $(seq 1 $((seconds * 20))); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# same_files FROM TO: every published file of FROM is in TO as published
# (the deltas are no files of a player's).
same_files() {
  local from=$1 to=$2 f
  while IFS= read -r -d '' f; do
    cmp -s "$from/$f" "$to/$f" || return 1
  done < <(cd "$from" && find . -type f ! -name 'IcePatch2.*' ! -name '*.bz2' ! -path './launcher-deltas/*' -print0)
}
