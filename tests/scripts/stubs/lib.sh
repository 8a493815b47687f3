# shellcheck shell=bash
# What the stand-ins share, sourced by them and by the test: the record of
# calls, the failures the test asked for, and the watch on the servers'
# folders.

# record_call TEXT: appends the call to $STUB_ROOT/calls; true when its number
# is one of $STUB_FAIL_CALLS (numbers separated by blanks). When its number
# is $STUB_STOP_CALL, first asks the script under test ($STUB_SCRIPT_PID)
# to stop, as a service manager would; the call itself goes on.
record_call() {
  local calls
  echo "${1//"$STUB_ROOT/"/}" >>"$STUB_ROOT/calls"
  mapfile -t calls <"$STUB_ROOT/calls"
  if [ "${STUB_STOP_CALL:-}" = "${#calls[@]}" ]; then kill -TERM "$STUB_SCRIPT_PID"; fi
  [[ " ${STUB_FAIL_CALLS:-} " == *" ${#calls[@]} "* ]]
}

# A server that ended counts as ended before whoever reaps it has done so.
alive() { local stat; read -r _ _ stat _ 2>/dev/null <"/proc/$1/stat" && [ "$stat" != Z ]; }

# fingerprint DIR: the folder DIR leads to (its inode) and everything in it;
# one process, as the stand-ins run it at every call.
fingerprint() { find "$1/" -printf '%P %s %T@ %i\n' 2>/dev/null || true; }

# watch_folders WHEN: a server's folder must stay as it was when the server
# started for as long as its process runs; a change is written to
# $STUB_ROOT/faults, once. Run when a server stops and at the end of a run,
# so every change made while a server ran is seen; runs no stand-in.
watch_folders() {
  local server name
  for server in "$STUB_ROOT"/grid/*/; do
    server=${server%/}
    name=${server##*/}
    if ! [ -f "$server/fingerprint" ] || [ "$(<"$server/fingerprint")" = reported ] ||
      ! [ -f "$server/pid" ] || ! alive "$(<"$server/pid")"; then continue; fi
    if [ "$(fingerprint "$(<"$server/dir")")" != "$(<"$server/fingerprint")" ]; then
      echo "$name's folder changed while its server ran (seen $1)" >>"$STUB_ROOT/faults"
      echo reported >"$server/fingerprint"
    fi
  done
}
