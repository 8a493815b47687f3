#!/usr/bin/env bash
# scripts/publish-replicas.sh rolling a version out to two replicas, against
# stand-ins (stubs/): a registry and node whose servers are real
# icepatch2servers, and tools that fail when the test says. First a run in
# which nothing fails; then, for each call that run made, a run in which
# that call fails once. After every run each replica serves a whole
# version, the old or the new one (never nothing, never a mix), a replica
# is on the new version only if those before it are, nothing of the
# script's own is left beside the replicas, and a run that does not end
# with every replica on the new version exits non-zero with a line that
# names the call that failed. Prints one line per run.
#
# Usage: PublishReplicasTest.sh [--one-by-one]   (the script's own option)
set -euo pipefail
mode=${1:-}
here=$(cd "$(dirname "$0")" && pwd)
publish=$here/../../scripts/publish-replicas.sh

STUB_ROOT=$(mktemp -d)
STUB_BIN=$STUB_ROOT/bin
export STUB_ROOT STUB_BIN
versions=$STUB_ROOT/versions
work=$STUB_ROOT/case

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

# Two replicas serving the old version; the new one in master/.
setup() {
  stop_servers
  rm -rf "$work" "$STUB_ROOT/grid" "$STUB_ROOT/tmp"
  mkdir -p "$work" "$STUB_ROOT/tmp"
  local r
  for r in 1 2; do
    cp -a "$versions/old" "$work/r$r"
    icepatch2calc "$work/r$r" >/dev/null
    mkdir -p "$STUB_ROOT/grid/patch$r"
    echo "$work/r$r" >"$STUB_ROOT/grid/patch$r/dir"
    touch "$STUB_ROOT/grid/patch$r/enabled"
    grid server start "patch$r"
  done
  cp -a "$versions/new" "$work/master"
  : >"$STUB_ROOT/calls"
}

same() { diff -r -q -x IcePatch2.sum -x '*.bz2' "$1" "$2" >/dev/null 2>&1; }

# What replica N serves: old, new, or what is wrong.
served() {
  local server=$STUB_ROOT/grid/patch$1 got=$STUB_ROOT/got v
  [ -f "$server/enabled" ] || { echo disabled; return; }
  if ! [ -f "$server/pid" ] || [[ $(ps -o stat= -p "$(cat "$server/pid")") != [!Z]* ]]; then
    echo stopped
    return
  fi
  rm -rf "$got" && mkdir "$got"
  icepatch2client -t --IcePatch2Client.Proxy="IcePatch2/server:tcp -h 127.0.0.1 -p $(cat "$server/port")" \
    "$got" </dev/null >/dev/null 2>&1 || { echo "no answer"; return; }
  for v in old new; do
    if same "$got" "$versions/$v"; then
      if same "$work/r$1" "$versions/$v"; then echo "$v"; else echo "$v, another on disk"; fi
      return
    fi
  done
  echo "neither version"
}

failures=0
# check FAIL_CALL MODE-OPTION...: one run, its line, its faults.
check() {
  local fail=$1 status=0 step="" r1 r2 faults=() said
  shift
  setup
  (
    export PATH="$STUB_BIN:$PATH" STUB_FAIL_CALL=$fail ICEGRIDADMIN_PASSWORD=test TMPDIR=$STUB_ROOT/tmp
    bash "$publish" --registry 127.0.0.1:4061 --master-dir "$work/master" --wait 2 "$@" \
      patch1="$work/r1" patch2="$work/r2"
  ) >"$STUB_ROOT/out" 2>"$STUB_ROOT/err" || status=$?
  [ "$fail" = 0 ] || step=$(sed -n "${fail}p" "$STUB_ROOT/calls")
  r1=$(served 1)
  r2=$(served 2)
  said=$(sed "s|$STUB_ROOT/||g" "$STUB_ROOT/err")

  [[ $r1 == old || $r1 == new ]] || faults+=("patch1: $r1")
  [[ $r2 == old || $r2 == new ]] || faults+=("patch2: $r2")
  [[ $r2 != new || $r1 == new ]] || faults+=("patch2 went before patch1")
  if [ "$fail" = 0 ] && [ "$status" != 0 ]; then faults+=("status $status with nothing failing"); fi
  if [ "$r1 $r2" != "new new" ] && [ "$status" = 0 ]; then faults+=("status 0 without the new version everywhere"); fi
  if [ "$status" != 0 ] && [[ $said != *"${step#icegridadmin }"* ]]; then faults+=("the failed call is not named"); fi
  # Anything else left must be named.
  local left
  for left in "$work"/* "$work"/.[!.]* "$STUB_ROOT"/tmp/* "$STUB_ROOT"/tmp/.[!.]*; do
    [ -e "$left" ] || continue
    left=${left#"$STUB_ROOT/"}
    case $left in case/r1 | case/r2 | case/master) continue ;; esac
    [[ $said == *"$left"* ]] || faults+=("left unsaid: $left")
  done

  printf '%-3s %-48.48s %-3s %-4s %-4s %s\n' "$fail" "${step:-(nothing fails)}" "$status" "$r1" "$r2" \
    "$(grep -v '^patch[12]: ' <<<"$said" | tail -n 1)"
  if [ ${#faults[@]} -gt 0 ]; then
    failures=$((failures + 1))
    printf '    FAULT: %s\n' "${faults[@]}"
    printf '    stderr: %s\n' "${said//$'\n'/$'\n'    stderr: }"
  fi
}

echo "== rollout ${mode:-with every copy made first}"
printf '%-3s %-48s %-3s %-4s %-4s %s\n' "#" "call that fails" "st" "p1" "p2" "last line on stderr"
check 0 ${mode:+"$mode"}
cp "$STUB_ROOT/calls" "$STUB_ROOT/reference"
calls=$(wc -l <"$STUB_ROOT/reference")
for ((i = 1; i <= calls; i++)); do
  [ -z "${ONLY:-}" ] || [ "$ONLY" = "$i" ] || continue
  check "$i" ${mode:+"$mode"}
done
echo "$failures run(s) with faults"
[ "$failures" = 0 ]
