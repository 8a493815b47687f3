# shellcheck shell=bash
# What the stand-ins share, sourced by them and by the test: the record of
# calls, the failures the test asked for, and the watch on the servers'
# folders.

# record_call TEXT: appends the call to $STUB_ROOT/calls; true when its number
# is one of $STUB_FAIL_CALLS (numbers separated by blanks). When its number
# is $STUB_STOP_CALL, first asks the script under test to stop (stop_script);
# the call itself goes on.
record_call() {
  local calls
  echo "${1//"$STUB_ROOT/"/}" >>"$STUB_ROOT/calls"
  mapfile -t calls <"$STUB_ROOT/calls"
  if [ "${STUB_STOP_CALL:-}" = "${#calls[@]}" ]; then stop_script "${#calls[@]}"; fi
  [[ " ${STUB_FAIL_CALLS:-} " == *" ${#calls[@]} "* ]]
}

# stop_script N: sends the script ($STUB_SCRIPT_PID) SIGTERM, as a service
# manager does, or, when $STUB_STOP_BY is "terminal", SIGINT to its whole
# process group, this call included, as a terminal's Ctrl-C does (the test
# starts the script as the leader of a group of its own, and no other group
# is signalled). Then holds the call until the script says on stderr
# ($STUB_ROOT/err) that it will stop, so that it knows before the call ends,
# and notes in $STUB_ROOT/lived that the call lived on.
stop_script() {
  local stat pgrp deadline=$((SECONDS + 30))
  if [ "${STUB_STOP_BY:-}" = terminal ]; then
    stat=$(<"/proc/$STUB_SCRIPT_PID/stat")
    read -r _ _ pgrp _ <<<"${stat##*) }"
    if [ "$pgrp" != "$STUB_SCRIPT_PID" ]; then
      echo "call $1: the script leads no process group of its own; nothing sent" >>"$STUB_ROOT/faults"
      return
    fi
    kill -INT -- "-$STUB_SCRIPT_PID"
  else
    kill -TERM "$STUB_SCRIPT_PID"
  fi
  # Bounded only so that a script that never says it does not hang the test.
  until grep -q "asked to stop" "$STUB_ROOT/err"; do
    if [ $SECONDS -ge $deadline ]; then
      echo "call $1: the script did not say within 30 s that it would stop" >>"$STUB_ROOT/faults"
      break
    fi
    sleep 0.01
  done
  echo "$1" >>"$STUB_ROOT/lived"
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
