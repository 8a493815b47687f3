#!/usr/bin/env bash
# Rolls a new version out to every replica of a group of patch servers
# behind an IceGrid registry, one replica at a time, so that at every moment
# the others serve a complete version.
#
# Usage:
#   publish-replicas.sh --registry HOST:PORT (--master-dir DIR | --master ENDPOINTS)
#                       [options] REPLICA=DIR [REPLICA=DIR ...]
#
#   --registry HOST:PORT   the IceGrid registry (its client endpoint), as the
#                          players' start.xml names it
#   --master-dir DIR       the new version, a directory; published with
#                          icepatch2calc and served, for the time the script
#                          runs, by an icepatch2server of its own on 127.0.0.1
#   --master ENDPOINTS     or an icepatch2server that already serves it,
#                          e.g. "tcp -h master.example.com -p 10000"
#   REPLICA=DIR            a server of the group (its id in the IceGrid
#                          application) and the directory it publishes (its
#                          IcePatch2.Directory); replicas are done in the order
#                          given. Run the script where these directories are.
# Options:
#   --instance-name NAME   the master's IcePatch2.InstanceName (default IcePatch2)
#   --grid-name NAME       the registry's IceGrid.InstanceName (default IceGrid)
#   --admin-config FILE    an Ice configuration file for icegridadmin (e.g. IceSSL
#                          settings, IceGridAdmin.Username/Password)
#   --wait SECONDS         how long a replica may take to stop, and to answer
#                          after its start (default 30)
#   --one-by-one           make each replica's new directory just before its restart
#   -h, --help             this text
# The registry login is $ICEGRIDADMIN_USER (default: the current user) and
# $ICEGRIDADMIN_PASSWORD, unless the --admin-config file names one. A
# registry whose AdminPermissionsVerifier is IceGrid/NullPermissionsVerifier
# takes any password, but icegridadmin still wants one.
#
# A DIR that is a symbolic link (current -> releases/7) stands for the folder
# it points to: that folder is copied and swapped, the link stays as it is.
# Each replica's DIR is checked against the IcePatch2.Directory of its
# server's descriptor, whatever state the server is in; two replicas cannot
# share a folder. A disabled server is left alone.
#
# First every replica's new directory is made, while all of them serve:
#   1. its directory is copied to DIR.new,
#   2. the copy is patched from the master with `icepatch2client -t` (files
#      the master lacks are removed) and icepatch2calc is run on it.
# A copy that cannot be made stops the script before any replica changed.
# Then, one replica at a time:
#   3. the server is disabled (the registry hands it out no more), stopped
#      from whatever state it is in (active, activating, deactivating) and
#      waited for until inactive; DIR goes to DIR.old and DIR.new takes its
#      place,
#   4. it is enabled and started, and the script waits until the registry
#      has its endpoints and they accept connections.
# Once every replica serves the new version, every DIR.old goes. So replicas
# disagree only for the restarts. With --one-by-one each copy is made just
# before its replica's restart: one spare copy on disk instead of one per
# replica, and replicas disagree for as long as the copies take.
#
# When a step fails, the script says which command failed, puts every
# replica it had begun to switch back on the old version (the last first:
# its moves undone, its server started again), so that the group serves
# one version, and stops with status 1. If a replica cannot be put back,
# the script stops there: it puts no other replica back, deletes nothing,
# and says, for every replica it touched, which version it serves and what
# each of DIR, DIR.old and DIR.new holds; a DIR.old left that way makes the
# next run refuse that replica until it is dealt with. Clients that were
# downloading from a stopped replica go on with another; a run that would
# mix versions fails and the next start completes it.
#
# Ctrl-C (or SIGTERM) stops the run at the next step between commands, never
# inside a replica's switch, and then as a failure: every replica already
# switched is put back on the old version. Once every replica serves the
# new version, the run only removes the old folders and ends. The command
# under way ends as it would have: the run goes on in a session of its own,
# out of reach of the terminal, which sends Ctrl-C to its whole foreground
# process group; the script says at once that it will stop.
set -euo pipefail

# This first process stays in the terminal's process group only to pass
# Ctrl-C and SIGTERM on to the run and to end with its status. A separate
# session for each command would leave the script's own subshells, which
# wait for a command's answer, and the instant before each setsid, in reach.
if [ "${PUBLISH_REPLICAS_PARENT:-}" != "$PPID" ]; then
  # As SIGTERM: a background command has SIGINT ignored, for good.
  pass_on() {
    kill -TERM "$run" 2>/dev/null || true
    echo "publish-replicas: asked to stop; stopping once the step under way is done" >&2
  }
  run="" asked=false
  trap 'asked=true; [ -z "$run" ] || pass_on' INT TERM
  PUBLISH_REPLICAS_PARENT=$$ setsid -w "$BASH" "$0" "$@" &
  run=$!
  ! $asked || pass_on
  while :; do
    status=0
    wait "$run" || status=$?
    # A signal ends the wait before the run ends; a finished run's status
    # is kept for the next wait.
    if ! $asked; then exit "$status"; fi
    asked=false
  done
fi
unset PUBLISH_REPLICAS_PARENT

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
die() { echo "publish-replicas: $*" >&2; exit 1; }

registry="" master_dir="" master="" instance=IcePatch2 grid=IceGrid admin_config="" wait_seconds=30 one_by_one=false
replicas=()
while [ $# -gt 0 ]; do
  case $1 in
    --registry) registry=${2:?}; shift 2 ;;
    --master-dir) master_dir=${2:?}; shift 2 ;;
    --master) master=${2:?}; shift 2 ;;
    --instance-name) instance=${2:?}; shift 2 ;;
    --grid-name) grid=${2:?}; shift 2 ;;
    --admin-config) admin_config=${2:?}; shift 2 ;;
    --wait) wait_seconds=${2:?}; shift 2 ;;
    --one-by-one) one_by_one=true; shift ;;
    -h|--help) usage; exit 0 ;;
    --*) die "unknown option $1 (see --help)" ;;
    *=*) replicas+=("$1"); shift ;;
    *) die "a replica is given as NAME=DIR, not \`$1'" ;;
  esac
done
[[ $registry == *:* ]] || die "--registry HOST:PORT is needed"
if [ -n "$master_dir" ] && [ -n "$master" ]; then die "give --master-dir or --master, not both"; fi
if [ -z "$master_dir" ] && [ -z "$master" ]; then die "--master-dir DIR or --master ENDPOINTS is needed"; fi
[ ${#replicas[@]} -gt 0 ] || die "no replica given (NAME=DIR)"
if [ -z "${ICEGRIDADMIN_PASSWORD:-}" ] && [ -z "$admin_config" ]; then
  die "set ICEGRIDADMIN_PASSWORD, or name a file with IceGridAdmin.Password in --admin-config"
fi
for tool in icegridadmin icepatch2client icepatch2calc icepatch2server; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done

declare -A folder=() # replica -> the real folder it publishes
declare -A moved=()  # replica -> how many of its two moves are made: DIR -> DIR.old, DIR.new -> DIR
declare -A serving=() # replica -> what it serves, as far as its last stop or start tells
todo=()              # the replicas to switch, in order
switched=()          # those whose switch has begun, in order
staged=()            # copies of the new version not in service: removed at the end
left=()              # what could not be removed, said at the end
keep_all=false       # a replica could not be put back: nothing is deleted
run_dir="" master_pid=""
interrupted=false    # Ctrl-C or SIGTERM came; acted on between steps

# Runs one command of the rollout with its output kept; on failure says
# which command failed and what it said.
step() {
  local out
  if ! out=$("$@" 2>&1 </dev/null); then
    echo "publish-replicas: \`$*' failed${out:+: ${out//$'\n'/ }}" >&2
    return 1
  fi
}

# On every exit: the spare copies go (unless a replica could not be put
# back), the master server stops and the run's own files go; a failure to
# remove something is said and fails the run.
finish() {
  local status=$? copy
  trap - EXIT
  if $keep_all; then
    [ ${#staged[@]} -eq 0 ] || echo "publish-replicas: copies of the new version, kept: ${staged[*]}" >&2
  else
    for copy in ${staged[@]+"${staged[@]}"}; do
      step rm -rf "$copy" || status=1
    done
  fi
  if [ -n "$master_pid" ]; then
    kill "$master_pid" 2>/dev/null || true
    wait "$master_pid" 2>/dev/null || true
  fi
  if [ -n "$run_dir" ]; then
    step rm -rf "$run_dir" || status=1
  fi
  exit "$status"
}
trap finish EXIT
trap 'interrupted=true' TERM # Ctrl-C too, passed on by the first process

# Ends the run if it was asked to stop: as a failure, the replicas already
# switched put back.
stop_if_interrupted() {
  ! $interrupted || abandon "interrupted"
}

# icegridadmin's settings and the master's log in a folder of our own, so
# that no password stands on a command line.
run_dir=$(mktemp -d)
config=$run_dir/icegridadmin.cfg
{
  echo "Ice.Default.Locator=$grid/Locator:tcp -h ${registry%%:*} -p ${registry#*:}"
  echo "IceGridAdmin.Username=${ICEGRIDADMIN_USER:-$(id -un)}"
  [ -z "${ICEGRIDADMIN_PASSWORD:-}" ] || echo "IceGridAdmin.Password=$ICEGRIDADMIN_PASSWORD"
} >"$config"
[ -z "$admin_config" ] || config="$config,$admin_config"

# Runs one icegridadmin command and prints its output. On failure says
# which command failed, with icegridadmin's words; -q: says nothing (a
# question asked again).
admin() {
  local quiet=false out
  if [ "$1" = -q ]; then
    quiet=true
    shift
  fi
  if ! out=$(icegridadmin --Ice.Config="$config" -e "$*" </dev/null 2>&1) || [[ $out == *error:* ]]; then
    $quiet || echo "publish-replicas: icegridadmin \`$*' failed: ${out//$'\n'/ }" >&2
    return 1
  fi
  [ -z "$out" ] || echo "$out"
}

if [ -n "$master_dir" ]; then
  [ -d "$master_dir" ] || die "no directory $master_dir"
  master_dir=$(cd "$master_dir" && pwd)
  step icepatch2calc "$master_dir" || die "$master_dir could not be published; nothing has changed"
  # The server takes a free port itself and its trace names it: a port
  # probed free here could be taken by another program before the bind.
  serve=(icepatch2server --IcePatch2.Endpoints="tcp -h 127.0.0.1 -p 0" --IcePatch2.Directory="$master_dir"
    --Ice.Trace.Network=1)
  "${serve[@]}" </dev/null >/dev/null 2>"$run_dir/master.log" &
  master_pid=$!
  until port=$(sed -n 's/.*accepting tcp connections at 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$run_dir/master.log") &&
    [ -n "$port" ]; do
    if ! kill -0 "$master_pid" 2>/dev/null; then
      said=$(tr -s '\n' ' ' <"$run_dir/master.log")
      die "\`${serve[*]}' failed${said:+: ${said% }}; nothing has changed"
    fi
    sleep 0.05
  done
  master="tcp -h 127.0.0.1 -p $port"
fi
master_proxy="$instance/server:$master"

# The ids of the server's object adapters, from its descriptor.
adapter_ids() {
  admin -q "server describe $1" | sed -n "s/^ *id = \`\(.*\)'\$/\1/p"
}

# The folder the server publishes, from its descriptor: what it publishes
# once started again, whatever state it is in now.
published_folder() {
  local description
  description=$(admin "server describe $1") || return 1
  sed -n "s/^ *IcePatch2\.Directory = \`\(.*\)'\$/\1/p" <<<"$description" | tail -n 1
}

# True once the server is active, the registry has endpoints for each of its
# adapters (registered once the server has read its checksums) and an
# endpoint of each accepts a connection.
answers() {
  local name=$1 ids id endpoints host port
  [[ $(admin -q "server state $name") == active* ]] || return 1
  ids=$(adapter_ids "$name") && [ -n "$ids" ] || return 1
  for id in $ids; do
    endpoints=$(admin -q "adapter endpoints $id") || return 1
    [[ $endpoints == *" -p "* ]] || return 1
    host=$(sed -n 's/.* -h \([^ ]*\).*/\1/p' <<<"$endpoints")
    port=$(sed -n 's/.* -p \([0-9]*\).*/\1/p' <<<"$endpoints")
    (echo >"/dev/tcp/$host/$port") 2>/dev/null || return 1
  done
}

# Disables the server, so that the registry hands it out and the node
# starts it no more, stops it from whatever state it is in and waits until
# it is inactive. Each step checks its own status: errexit does not hold
# inside a function called as a condition.
stop_server() {
  local name=$1 state stopped=false deadline=$((SECONDS + wait_seconds))
  unsure "$name" "it did not stop"
  admin "server disable $name" >/dev/null || return 1
  while state=$(admin "server state $name"); do
    case $state in
      inactive*)
        serving[$name]="nothing (stopped)"
        return 0 ;;
      deactivating*) ;; # already on its way down; a stop would wait for it unbounded
      *)
        # Active, activating, activation timed out: a stop returns once it is down.
        if ! $stopped; then
          admin "server stop $name" >/dev/null || return 1
          stopped=true
          continue
        fi ;;
    esac
    if [ $SECONDS -ge $deadline ]; then
      echo "publish-replicas: $name did not stop within $wait_seconds s (it is ${state%% (*})" >&2
      return 1
    fi
    sleep 0.1
  done
  return 1
}

# Enables and starts the server and waits until it answers.
start_server() {
  local name=$1 state deadline
  unsure "$name" "its start did not complete"
  admin "server enable $name" >/dev/null || return 1
  # With activation "always" the node may have started it already.
  state=$(admin "server state $name") || return 1
  if [[ $state == inactive* ]]; then
    admin "server start $name" >/dev/null || return 1
  fi
  deadline=$((SECONDS + wait_seconds))
  until answers "$name"; do
    if [ $SECONDS -ge $deadline ]; then
      echo "publish-replicas: $name did not answer within $wait_seconds s of its start" >&2
      return 1
    fi
    sleep 0.1
  done
  serving[$name]="the $(held "$name") version"
}

# What the replica's DIR holds, from the moves made: old, new or none.
held() {
  case ${moved[$1]} in
    0) echo old ;;
    2) echo new ;;
    *) echo none ;;
  esac
}

# What a server that did not stop or start may serve: what it served, or nothing.
unsure() {
  if [ "$(held "$1")" = none ]; then
    serving[$1]="nothing ($2)"
  else
    serving[$1]="the $(held "$1") version, or nothing ($2)"
  fi
}

# Checks one NAME=DIR argument and adds it to the replicas to do, unless
# its server is disabled.
check_replica() {
  local name=${1%%=*} given=${1#*=} dir other state served
  [ -d "$given" ] || die "$name: no directory $given"
  # A link (current -> releases/7) is followed: the server reads the folder
  # it points to, so that folder is the one copied and swapped while the
  # server is down; the link stays as it is.
  dir=$(realpath -e "$given")
  [ ! -L "${given%/}" ] || echo "$name: $given is a link to $dir: that folder is replaced, the link stays"
  # Left by a run that could not put a replica back: it may hold the only
  # copy of a version.
  [ ! -e "$dir.old" ] || die "$name: $dir.old exists, left by an earlier run; keep what you need of it and remove it"
  for other in "${!folder[@]}"; do
    [ "${folder[$other]}" != "$dir" ] ||
      die "$name and $other publish the same folder $dir: replicas are switched one at a time, each from its own folder"
  done
  state=$(admin "server state $name") || die "$name: no state from the registry at $registry; nothing has changed"
  served=$(published_folder "$name") || die "$name: no descriptor from the registry at $registry; nothing has changed"
  [ -n "$served" ] || die "$name: its descriptor sets no IcePatch2.Directory, so it cannot be told which folder it publishes"
  [ "$(realpath -m "$served")" = "$dir" ] || die "$name publishes $served, not $given"
  if [[ $state == *disabled* ]]; then
    echo "$name: disabled; left as it is" >&2
    return
  fi
  folder[$name]=$dir
  todo+=("$name")
}

# The new version beside the replica's folder, in DIR.new.
stage() {
  local name=$1 dir=${folder[$1]}
  echo "$name: patching a copy of $dir from the master"
  step rm -rf "$dir.new" || return 1
  staged+=("$dir.new")
  step cp -a -T "$dir" "$dir.new" &&
    step icepatch2client -t --IcePatch2Client.Proxy="$master_proxy" "$dir.new" &&
    step icepatch2calc "$dir.new"
}

# From now on COPY is a replica's folder, not a spare copy.
unstage() {
  local copy rest=()
  for copy in ${staged[@]+"${staged[@]}"}; do
    [ "$copy" = "$1" ] || rest+=("$copy")
  done
  staged=(${rest[@]+"${rest[@]}"})
}

# Puts DIR.new in service; moved[] tells how far it got.
switch() {
  local name=$1 dir=${folder[$1]}
  echo "$name: restarting on the new version"
  moved[$name]=0
  switched+=("$name")
  stop_server "$name" &&
    step mv -T "$dir" "$dir.old" && moved[$name]=1 &&
    step mv -T "$dir.new" "$dir" && moved[$name]=2 && unstage "$dir.new" &&
    start_server "$name"
}

# Puts the replica's old version back in service: the moves made are
# undone, in reverse order, and the server started again.
put_back() {
  local name=$1 dir=${folder[$1]}
  echo "publish-replicas: $name: putting the old version back" >&2
  if [ "${moved[$name]}" -gt 0 ]; then
    stop_server "$name" &&
      { [ "${moved[$name]}" = 1 ] || { step mv -T "$dir" "$dir.new" && moved[$name]=1 && staged+=("$dir.new"); }; } &&
      step mv -T "$dir.old" "$dir" && moved[$name]=0 || return 1
  fi
  start_server "$name"
}

# Says what the replica serves and what each of its folders holds.
stands() {
  local name=$1 dir=${folder[$1]} f holds said=""
  for f in "$dir" "$dir.old" "$dir.new"; do
    case $f in
      "$dir") holds="the $(held "$name") version" ;;
      "$dir.old") holds="the old version" ;;
      *) holds="the new version" ;;
    esac
    [ -e "$f" ] || holds=absent
    said+="${said:+, }$f: $holds"
  done
  echo "publish-replicas: $name serves ${serving[$name]}; $said" >&2
}

# Ends a run that failed: every replica whose switch had begun is put back
# on the old version, the last first, so that the group serves one version.
abandon() {
  local i name
  echo "publish-replicas: $*" >&2
  for ((i = ${#switched[@]} - 1; i >= 0; i--)); do
    put_back "${switched[i]}" && continue
    # What made this put-back fail (a registry gone) would meet the next
    # ones halfway, and each begins by stopping a replica that serves a
    # whole version: the group is left as it stands, and described.
    keep_all=true
    echo "publish-replicas: ${switched[i]} could not be put back; stopping there, every folder where it is:" >&2
    for name in "${switched[@]}"; do
      stands "$name"
      unstage "${folder[$name]}.new" # named just above: not again as a spare copy
    done
    echo "publish-replicas: stopped at ${switched[i]}; nothing was deleted" >&2
    exit 1
  done
  if [ ${#switched[@]} -eq 0 ]; then
    echo "publish-replicas: nothing has changed" >&2
  else
    echo "publish-replicas: every replica serves the old version again" >&2
  fi
  exit 1
}

for replica in "${replicas[@]}"; do
  check_replica "$replica"
  stop_if_interrupted
done
if ! $one_by_one; then
  for name in ${todo[@]+"${todo[@]}"}; do
    stage "$name" || die "$name: its new version could not be made; $name still serves the old version"
    stop_if_interrupted
  done
fi
for name in ${todo[@]+"${todo[@]}"}; do
  if $one_by_one && ! stage "$name"; then
    abandon "$name: its new version could not be made"
  fi
  stop_if_interrupted
  switch "$name" || abandon "$name could not be switched to the new version"
  stop_if_interrupted
  echo "$name: serves the new version"
done
# Only now that every replica serves the new version do the old ones go.
for name in ${todo[@]+"${todo[@]}"}; do
  step rm -rf "${folder[$name]}.old" || left+=("${folder[$name]}.old")
done
if [ ${#left[@]} -gt 0 ]; then
  die "every replica serves the new version; could not be removed, remove by hand: ${left[*]}"
fi
