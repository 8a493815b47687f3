#!/usr/bin/env bash
# scripts/publish-replicas.sh rolling a version out to two replicas, against
# stand-ins (stubs/): a registry and node whose servers are real
# icepatch2servers, and tools that fail when the test says. The tables:
#   1. a run in which nothing fails; then, for each call that run made, a
#      run in which that call fails once;
#   2. servers and folders as a publisher may find them: a server
#      activating, deactivating (for a while, for good), inactive, one whose
#      descriptor names another folder, a folder that is a symbolic link,
#      two links to one folder (only without --one-by-one);
#   3. the second replica's restart fails, and then, once each, every call
#      made to put the replicas back on the old version fails, or meets a
#      Ctrl-C (only with --one-by-one);
#   4. the script asked to stop (SIGTERM) at each call of a run in which
#      nothing fails: every replica back on the old version, status 1,
#      unless every replica already served the new one;
#   5. the same with a terminal's Ctrl-C: SIGINT to the script's whole
#      process group, the call under way included (only without
#      --one-by-one).
# After every run each replica serves the version its folder holds; both
# hold the same one (the group is never split), unless the run says that
# it could not put one back and deleted nothing; until every replica is on
# the new version, every replica's old version is still on disk; no
# server's folder changed while the server ran; nothing of the script's
# own is left unsaid beside the replicas, or still running; the call under
# way when the script was asked to stop lived on; and a run that does not
# end with every replica on the new version exits non-zero with a line that
# names each call that failed. A run that could not put a replica back
# changed nothing after that, kept both versions of every replica it
# touched and said what each serves and what each folder holds. Prints one
# line per run.
#
# Usage: PublishReplicasTest.sh [--one-by-one]   (the script's own option)
set -euo pipefail
mode=${1:-}
here=$(cd "$(dirname "$0")" && pwd)
publish=$here/../../scripts/publish-replicas.sh

STUB_ROOT=$(realpath "$(mktemp -d)")
STUB_BIN=$STUB_ROOT/bin
STUB_DIR=$here/stubs
export STUB_ROOT STUB_BIN STUB_DIR
versions=$STUB_ROOT/versions
work=$STUB_ROOT/case
# shellcheck source=tests/scripts/stubs/lib.sh
source "$STUB_DIR/lib.sh" # watch_folders

stop_servers() {
  local pid
  for pid in "$STUB_ROOT"/grid/*/pid; do
    if [ -f "$pid" ]; then kill "$(cat "$pid")" 2>/dev/null || true; fi
  done
}
trap 'stop_servers; rm -rf "$STUB_ROOT"' EXIT

mkdir "$STUB_BIN"
cp "$here/stubs/icegridadmin" "$STUB_BIN/"
for tool in icepatch2client icepatch2calc icepatch2server cp mv rm; do
  ln -s "$here/stubs/fail-once" "$STUB_BIN/$tool"
done

# version NAME PATH=CONTENT...
version() {
  local name=$1 file
  shift
  for file; do
    mkdir -p "$(dirname "$versions/$name/${file%%=*}")"
    printf '%s\n' "${file#*=}" >"$versions/$name/${file%%=*}"
  done
}
version old readme.txt=old gone.txt="only in the old version" data/level.dat="old level"
version new readme.txt=new data/level.dat="new level" data/extra.dat="added in the new version"

grid() { PATH="$STUB_BIN:$PATH" icegridadmin -e "$*" >/dev/null; }

# published DIR: a copy of the old version in DIR.
published() {
  cp -a "$versions/old" "$1"
  icepatch2calc "$1" >/dev/null
}

# setup CASE: two replicas serving the old version from case/r1 and
# case/r2; the new one in case/master. CASE (table 2) changes one thing.
setup() {
  local r
  stop_servers
  rm -rf "$work" "$STUB_ROOT/grid" "$STUB_ROOT/tmp" "$STUB_ROOT/faults" "$STUB_ROOT/lived"
  mkdir -p "$work" "$STUB_ROOT/tmp"
  case $1 in
    "patch1 through a link") published "$work/r2"; mkdir "$work/releases"; published "$work/releases/7"
      ln -s releases/7 "$work/r1" ;;
    "two links to one folder") mkdir "$work/releases"; published "$work/releases/7"
      ln -s releases/7 "$work/r1"; ln -s releases/7 "$work/r2" ;;
    *) published "$work/r1"; published "$work/r2" ;;
  esac
  for r in 1 2; do
    mkdir -p "$STUB_ROOT/grid/patch$r"
    echo "$work/r$r" >"$STUB_ROOT/grid/patch$r/dir"
    touch "$STUB_ROOT/grid/patch$r/enabled"
  done
  grid server start patch1
  case $1 in
    "patch2 inactive") ;;
    "patch2 inactive, publishing another folder") published "$work/elsewhere"
      echo "$work/elsewhere" >"$STUB_ROOT/grid/patch2/dir" ;;
    *) grid server start patch2 ;;
  esac
  case $1 in
    "patch1 activating") echo "activating 3" >"$STUB_ROOT/grid/patch1/phase" ;;
    "patch1 deactivating") echo "deactivating 3" >"$STUB_ROOT/grid/patch1/phase" ;;
    "patch2 deactivating for good") echo "deactivating stuck" >"$STUB_ROOT/grid/patch2/phase" ;;
  esac
  cp -a "$versions/new" "$work/master"
  : >"$STUB_ROOT/calls"
}

same() { diff -r -q -x IcePatch2.sum -x '*.bz2' "$1" "$2" >/dev/null 2>&1; }

# What a folder holds: old, new, missing or neither.
holds() {
  local v
  [ -d "$1" ] || { echo missing; return; }
  for v in old new; do
    if same "$1" "$versions/$v"; then echo "$v"; return; fi
  done
  echo neither
}
# What replica N's folder holds.
on_disk() { holds "$work/r$1"; }

# The folders the script may keep replica N's versions in: its folder (what
# a link leads to) and the two beside it.
folders() {
  local real
  real=$(realpath -m "$work/r$1")
  echo "$real" "$real.old" "$real.new"
}

# kept V N: true when version V of replica N is still on disk, in one of
# its folders.
kept() {
  local d
  for d in $(folders "$2"); do
    if [ "$(holds "$d")" = "$1" ]; then return 0; fi
  done
  return 1
}

# What replica N serves: old, new, or what is wrong.
serves() {
  local server=$STUB_ROOT/grid/patch$1 got=$STUB_ROOT/got v
  [ -f "$server/enabled" ] || { echo disabled; return; }
  if ! [ -f "$server/pid" ] || ! alive "$(cat "$server/pid")"; then
    echo stopped
    return
  fi
  rm -rf "$got" && mkdir "$got"
  icepatch2client -t --IcePatch2Client.Proxy="IcePatch2/server:tcp -h 127.0.0.1 -p $(cat "$server/port")" \
    "$got" </dev/null >/dev/null 2>&1 || { echo "no answer"; return; }
  for v in old new; do
    if same "$got" "$versions/$v"; then echo "$v"; return; fi
  done
  echo "neither version"
}

# The processes of run N still there, but for the grid's servers, each as
# its pid and command line: each process the script starts carries STUB_RUN
# in its environment.
still_running() {
  local environ pid
  grep -l -s -z -x -F "STUB_RUN=$$.$1" /proc/[0-9]*/environ | while read -r environ; do
    pid=${environ#/proc/} pid=${pid%/environ}
    if ! grep -q -s -x -F "$pid" "$STUB_ROOT"/grid/*/pid; then
      echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    fi
  done
}

failures=0 runs=0
# check CASE FAILING-CALLS EXPECTED LABEL: one run, its line, its faults.
# EXPECTED: "new" (status 0, every replica on it), "old" (status 1, every
# replica back on the old version), "refused:TEXT" (status 1, nothing
# moved, stderr says TEXT), "failed:TEXT" (status 1, stderr says TEXT) or ""
# (whatever the failing calls allow). $stop_call: the call at which the
# script is asked to stop, if any; $stop_by: how (stop_script in lib.sh).
stop_call="" stop_by=""
check() {
  local case=$1 fails=$2 expected=$3 label=$4 status=0 faults=() said n call left line f launch=()
  local disk=() serving=() touched=() what left_off pid
  setup "$case"
  runs=$((runs + 1))
  # Started as a terminal starts a command: SIGINT not ignored (as it is
  # when this test runs in the background), leading a process group of its
  # own, the group Ctrl-C reaches.
  [ "$stop_by" != terminal ] || launch=(env --default-signal=INT setsid -w)
  (
    export PATH="$STUB_BIN:$PATH" STUB_FAIL_CALLS=$fails ICEGRIDADMIN_PASSWORD=test TMPDIR=$STUB_ROOT/tmp
    export STUB_STOP_CALL=$stop_call STUB_STOP_BY=$stop_by STUB_SCRIPT_PID=$BASHPID STUB_RUN=$$.$runs
    exec ${launch[@]+"${launch[@]}"} bash "$publish" --registry 127.0.0.1:4061 --master-dir "$work/master" \
      --wait 10 ${mode:+"$mode"} patch1="$work/r1" patch2="$work/r2"
  ) >"$STUB_ROOT/out" 2>"$STUB_ROOT/err" || status=$?
  watch_folders "after the run"
  while read -r pid left; do
    faults+=("still running after the script ended: $left")
    kill "$pid" 2>/dev/null || true
  done < <(still_running "$runs")
  said=$(sed "s|$STUB_ROOT/||g" "$STUB_ROOT/err")
  for n in 1 2; do
    disk[n]=$(on_disk "$n")
    serving[n]=$(serves "$n")
  done

  for n in 1 2; do
    case ${serving[n]} in
      old | new) [ "${serving[n]}" = "${disk[n]}" ] || faults+=("patch$n serves ${serving[n]}, its folder holds ${disk[n]}") ;;
      stopped) [[ $case == "patch$n inactive"* || $said == *"patch$n could not be"* ]] || faults+=("patch$n: stopped") ;;
      *) [[ $said == *"patch$n could not be"* ]] || faults+=("patch$n: ${serving[n]}") ;;
    esac
  done
  if [ "${disk[1]}" != "${disk[2]}" ] && [[ $said != *"nothing was deleted"* ]]; then
    faults+=("the group is split: patch1 ${disk[1]}, patch2 ${disk[2]}")
  fi
  if [ "${disk[1]} ${disk[2]}" != "new new" ]; then
    for n in 1 2; do kept old "$n" || faults+=("patch$n's old version is gone"); done
  fi
  if [ -n "$stop_call" ] && ! grep -q -x "$stop_call" "$STUB_ROOT/lived" 2>/dev/null; then
    faults+=("the call at which the script was asked to stop did not live on")
  fi
  # A put-back that fails ends the run there: after the failed call no
  # server or folder changes, both versions of each replica the run touched
  # stay, and stderr says what each serves and what each of its folders
  # holds. A failed run that leaves the group split, or a replica it touched
  # serving nothing, had a put-back fail, whatever the script says.
  for n in 1 2; do
    if grep -q -x "icegridadmin server disable patch$n" "$STUB_ROOT/calls"; then touched+=("$n"); fi
  done
  left_off=false
  if [ "$status" != 0 ]; then
    [ "${disk[1]}" = "${disk[2]}" ] || left_off=true
    for n in ${touched[@]+"${touched[@]}"}; do
      case ${serving[n]} in old | new) ;; *) left_off=true ;; esac
    done
  fi
  if $left_off || [[ $said == *" could not be put back"* ]]; then
    [[ $said == *" could not be put back"* ]] || faults+=("a replica was left off, and stderr does not say it could not be put back")
    if [ -n "$fails" ] && call=$(tail -n +"$((${fails##* } + 1))" "$STUB_ROOT/calls" |
      grep -E -m 1 '^(icegridadmin server (disable|enable|stop|start) |mv |cp |rm -rf case/)'); then
      faults+=("changed after call ${fails##* } failed: $call")
    fi
    [ ${#touched[@]} -gt 0 ] || faults+=("a put-back failed, but no replica was touched")
    for n in ${touched[@]+"${touched[@]}"}; do
      kept new "$n" || faults+=("patch$n's new version is gone")
      line=$(grep -m 1 "^publish-replicas: patch$n serves " <<<"$said") || {
        faults+=("patch$n: not said where it stands")
        continue
      }
      case ${serving[n]} in
        old | new) [[ ${line%%;*} == *" serves the ${serving[n]} version"* ]] ;;
        *) [[ ${line%%;*} == *nothing* ]] ;;
      esac || faults+=("patch$n serves ${serving[n]}, stderr says: ${line%%;*}")
      for f in $(folders "$n"); do
        case $(holds "$f") in
          old | new) what="the $(holds "$f") version" ;;
          missing) what=absent ;;
          *) what="neither version" ;;
        esac
        [[ "${line#*; }, " == *"${f#"$STUB_ROOT/"}: $what, "* ]] || faults+=("patch$n: stderr does not say ${f#"$STUB_ROOT/"}: $what")
      done
    done
  fi
  if [ -z "$fails" ] && [ "$status" != 0 ] && [ "$expected" = new ]; then faults+=("status $status with nothing failing"); fi
  if [ "${disk[1]} ${disk[2]}" != "new new" ] && [ "$status" = 0 ]; then faults+=("status 0 without the new version everywhere"); fi
  for n in $fails; do
    call=$(sed -n "${n}p" "$STUB_ROOT/calls")
    if [ -z "$call" ]; then faults+=("call $n was never made"); fi
    # A question asked again (a wait for a server) needs no naming.
    if [ "$status" != 0 ] && [[ $said != *"${call#icegridadmin }"* ]] &&
      ! tail -n +"$((n + 1))" "$STUB_ROOT/calls" | grep -q -x -F "$call"; then
      faults+=("the failed call is not named: $call")
    fi
  done
  if [ -f "$STUB_ROOT/faults" ]; then mapfile -t -O "${#faults[@]}" faults <"$STUB_ROOT/faults"; fi
  # Anything else left must be named.
  for left in "$work"/* "$work"/.[!.]* "$work"/releases/* "$STUB_ROOT"/tmp/* "$STUB_ROOT"/tmp/.[!.]*; do
    [ -e "$left" ] || continue
    left=${left#"$STUB_ROOT/"}
    case $left in case/r1 | case/r2 | case/master | case/elsewhere | case/releases | case/releases/7) continue ;; esac
    [[ $said == *"$left"* ]] || faults+=("left unsaid: $left")
  done
  case $expected in
    new) [ "$status ${disk[1]} ${disk[2]}" = "0 new new" ] || faults+=("expected the new version everywhere") ;;
    old) [ "$status ${disk[1]} ${disk[2]}" = "1 old old" ] || faults+=("expected the old version everywhere, status 1") ;;
    refused:*)
      [ "$status" = 1 ] || faults+=("expected a refusal, status $status")
      ! grep -q '^mv ' "$STUB_ROOT/calls" || faults+=("a folder moved")
      [[ $said == *"${expected#refused:}"* ]] || faults+=("stderr does not say \"${expected#refused:}\"") ;;
    failed:*)
      [ "$status" = 1 ] || faults+=("expected status 1, not $status")
      [[ $said == *"${expected#failed:}"* ]] || faults+=("stderr does not say \"${expected#failed:}\"") ;;
  esac

  printf '%-8s %-44.44s %-3s %-4s %-4s %s\n' "${fails:--}" "$label" "$status" "${serving[1]}" "${serving[2]}" \
    "$(grep -v '^patch[12]: ' <<<"$said" | tail -n 1)"
  if [ ${#faults[@]} -gt 0 ]; then
    failures=$((failures + 1))
    printf '    FAULT: %s\n' "${faults[@]}"
    printf '    stderr: %s\n' "${said//$'\n'/$'\n'    stderr: }"
  fi
}
header() { printf '\n== %s\n%-8s %-44s %-3s %-4s %-4s %s\n' "$1" "fails" "case" "st" "p1" "p2" "last line on stderr"; }

header "1. rollout ${mode:-with every copy made first}: each call fails once"
check "" "" new "(nothing fails)"
cp "$STUB_ROOT/calls" "$STUB_ROOT/reference"
count=$(wc -l <"$STUB_ROOT/reference")
for ((i = 1; i <= count; i++)); do
  [ -z "${ONLY:-}" ] || [ "$ONLY" = "$i" ] || continue
  check "" "$i" "" "$(sed -n "${i}p" "$STUB_ROOT/reference")"
done

if [ -z "$mode" ]; then
  header "2. servers and folders as a publisher may find them"
  check "patch1 activating" "" new "patch1 activating"
  check "patch1 deactivating" "" new "patch1 deactivating"
  check "patch2 deactivating for good" "" "failed:patch2 did not stop within 10 s" "patch2 deactivating for good"
  check "patch2 inactive" "" new "patch2 inactive"
  check "patch2 inactive, publishing another folder" "" "refused:patch2 publishes case/elsewhere, not case/r2" \
    "patch2 inactive, publishing another folder"
  check "patch1 through a link" "" new "patch1 through a link"
  restart=$(grep -n -m 1 '^icegridadmin server start patch2$' "$STUB_ROOT/calls" | cut -d: -f1)
  check "patch1 through a link" "$restart" "" "patch1 through a link, patch2's restart fails"
  check "two links to one folder" "" "refused:publish the same folder case/releases/7" "two links to one folder"
else
  header "3. the second replica's restart fails, then each call that puts a replica back fails once, or meets Ctrl-C"
  restart=$(grep -n -m 1 '^icegridadmin server start patch2$' "$STUB_ROOT/reference" | cut -d: -f1)
  check "" "$restart" "" "patch2's restart fails"
  cp "$STUB_ROOT/calls" "$STUB_ROOT/recovery"
  count=$(wc -l <"$STUB_ROOT/recovery")
  for ((i = restart + 1; i <= count; i++)); do
    call=$(sed -n "${i}p" "$STUB_ROOT/recovery")
    [[ $call == *patch[12]* || $call == *case/r[12]* ]] || continue
    check "" "$restart $i" "" "$call"
    stop_call=$i stop_by=terminal
    check "" "$restart" old "Ctrl-C at: $call"
    stop_call="" stop_by=""
  done
fi

# From the first removal of an old folder on, every replica serves the new
# version: the stop comes too late to undo anything.
done_from=$(grep -n -m 1 '^rm -rf case/r[12].old$' "$STUB_ROOT/reference" | cut -d: -f1)
count=$(wc -l <"$STUB_ROOT/reference")
for stop_by in script terminal; do
  # With --one-by-one the copies are made later, but a signal reaches the run
  # the same way; table 3 has that mode meet Ctrl-C while it puts replicas back.
  [ "$stop_by" = script ] || [ -z "$mode" ] || continue
  case $stop_by in
    script) header "4. ${mode:-with every copy made first}: asked to stop at each call (SIGTERM, as a service manager sends it)" ;;
    terminal) header "5. ${mode:-with every copy made first}: Ctrl-C at each call (SIGINT to the script's process group)" ;;
  esac
  for ((stop_call = 1; stop_call <= count; stop_call++)); do
    [ -z "${ONLY:-}" ] || [ "$ONLY" = "$stop_call" ] || continue
    expected=old
    [ "$stop_call" -lt "$done_from" ] || expected=new
    check "" "" "$expected" "stop at: $(sed -n "${stop_call}p" "$STUB_ROOT/reference")"
  done
done
stop_call="" stop_by=""

echo
echo "$failures run(s) with faults"
[ "$failures" = 0 ]
