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
#   --wait SECONDS         how long a restarted replica may take to answer (default 30)
#   --one-by-one           make each replica's new directory just before its restart
#   -h, --help             this text
# The registry login is $ICEGRIDADMIN_USER (default: the current user) and
# $ICEGRIDADMIN_PASSWORD, unless the --admin-config file names one. A
# registry whose AdminPermissionsVerifier is IceGrid/NullPermissionsVerifier
# takes any password, but icegridadmin still wants one.
#
# First every replica's new directory is made, while all of them serve:
#   1. its directory is copied to DIR.new,
#   2. the copy is patched from the master with `icepatch2client -t` (files
#      the master lacks are removed) and icepatch2calc is run on it.
# A copy that cannot be made stops the script before any replica changed.
# Then, one replica at a time:
#   3. the server is disabled (the registry hands it out no more) and
#      stopped; DIR goes to DIR.old and DIR.new takes its place,
#   4. it is enabled and started, and the script waits until the registry
#      has its endpoints and they accept connections; DIR.old goes.
# So replicas disagree only for the restarts. With --one-by-one each copy is
# made just before its replica's restart: one spare copy on disk instead of
# one per replica, and replicas disagree for as long as the copies take.
#
# When a step fails, the script says which command failed and stops with
# status 1: the replica it was switching gets its old version back (the
# moves made are undone, in reverse order, and it is started again),
# replicas already done keep the new version, the others the old. Once a
# replica's switch has begun nothing of it is deleted until it serves a
# version again; if it cannot be put back either, the script says where
# each version is and deletes nothing. A DIR.old left by such a run makes
# the next run refuse that replica until it is dealt with. Clients that
# were downloading from a stopped replica go on with another; a run that
# would mix versions fails and the next start completes it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib/patch-server.sh
source "$here/lib/patch-server.sh" # free_port; stop_all stops the master server (server_pid)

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

staged=()        # copies made and not yet put in service: removed at the end
on_new=()        # replicas switched to the new version, in order
left_behind=()   # what could not be removed after a replica's switch
admin_file=""

# Runs one command of the rollout with its output kept; on failure says
# which command failed and what it said.
step() {
  local out
  if ! out=$("$@" 2>&1 </dev/null); then
    echo "publish-replicas: \`$*' failed${out:+: ${out//$'\n'/ }}" >&2
    return 1
  fi
}

# On every exit: the copies never put in service and the login file go;
# a failure to remove them is said and fails the run.
finish() {
  local status=$? copy
  trap - EXIT
  for copy in ${staged[@]+"${staged[@]}"}; do
    step rm -rf "$copy" || status=1
  done
  if [ -n "$admin_file" ]; then
    step rm -f "$admin_file" || status=1
  fi
  stop_all
  exit "$status"
}
trap finish EXIT

# Ends the run after a failure: what happened, and where the replicas stand.
stop_rollout() {
  echo "publish-replicas: $*" >&2
  if [ ${#on_new[@]} -gt 0 ]; then
    echo "publish-replicas: on the new version: ${on_new[*]}; the others still serve the old one" >&2
  fi
  if [ ${#left_behind[@]} -gt 0 ]; then
    echo "publish-replicas: could not be removed, remove by hand: ${left_behind[*]}" >&2
  fi
  exit 1
}

# icegridadmin's settings in a file of our own, so that no password stands
# on a command line.
admin_file=$(mktemp)
chmod 600 "$admin_file"
{
  echo "Ice.Default.Locator=$grid/Locator:tcp -h ${registry%%:*} -p ${registry#*:}"
  echo "IceGridAdmin.Username=${ICEGRIDADMIN_USER:-$(id -un)}"
  [ -z "${ICEGRIDADMIN_PASSWORD:-}" ] || echo "IceGridAdmin.Password=$ICEGRIDADMIN_PASSWORD"
} >"$admin_file"
config=$admin_file
[ -z "$admin_config" ] || config="$admin_file,$admin_config"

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
  port=$(free_port)
  serve=(icepatch2server --IcePatch2.Endpoints="tcp -h 127.0.0.1 -p $port" --IcePatch2.Directory="$master_dir")
  "${serve[@]}" </dev/null >/dev/null 2>&1 &
  server_pid=$!
  until (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    kill -0 "$server_pid" 2>/dev/null || die "\`${serve[*]}' failed; nothing has changed"
    sleep 0.05
  done
  master="tcp -h 127.0.0.1 -p $port"
fi
master_proxy="$instance/server:$master"

# The ids of the server's object adapters, from its descriptor.
adapter_ids() {
  admin -q "server describe $1" | sed -n "s/^ *id = \`\(.*\)'\$/\1/p"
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

# Disables the server, so that the registry hands it out no more, and stops
# it. Each step checks its own status: errexit does not hold inside a
# function called as a condition.
stop_server() {
  local name=$1 state
  admin "server disable $name" >/dev/null || return 1
  state=$(admin "server state $name") || return 1
  if [[ $state == active* ]]; then
    admin "server stop $name" >/dev/null || return 1
  fi
}

# Enables and starts the server and waits until it answers.
start_server() {
  local name=$1 state waited=0
  admin "server enable $name" >/dev/null || return 1
  # With activation "always" the node may have started it already.
  state=$(admin "server state $name") || return 1
  if [[ $state != active* ]]; then
    admin "server start $name" >/dev/null || return 1
  fi
  until answers "$name"; do
    waited=$((waited + 1))
    if [ "$waited" -gt $((wait_seconds * 10)) ]; then
      echo "publish-replicas: $name did not answer within $wait_seconds s of its start" >&2
      return 1
    fi
    sleep 0.1
  done
}

# The moves made for the replica being switched, as FROM TO pairs: exactly
# these are undone to put its old version back.
moves=()
move() {
  step mv -T "$1" "$2" || return 1
  moves+=("$1" "$2")
}
undo_moves() {
  local n
  while [ ${#moves[@]} -gt 0 ]; do
    n=${#moves[@]}
    step mv -T "${moves[n - 1]}" "${moves[n - 2]}" || return 1
    moves=("${moves[@]:0:n-2}")
  done
}

# Checks one NAME=DIR argument; sets name and dir. False for a disabled server.
check_replica() {
  name=${1%%=*}
  dir=${1#*=}
  dir=${dir%/}
  [ -d "$dir" ] || die "$name: no directory $dir"
  # Left by a run that could not put a replica back: it may hold the only
  # copy of a version.
  [ ! -e "$dir.old" ] || die "$name: $dir.old exists, left by an earlier run; keep what you need of it and remove it"
  local state served
  state=$(admin "server state $name") || die "$name: no state from the registry at $registry; nothing has changed"
  served=$(admin -q "server property $name IcePatch2.Directory" || true)
  if [ -n "$served" ] && [ "$(realpath -m "$served")" != "$(realpath -m "$dir")" ]; then
    die "$name publishes $served, not $dir"
  fi
  if [[ $state == *disabled* ]]; then
    echo "$name: disabled; left as it is" >&2
    return 1
  fi
}

# The new version beside the replica's directory, in DIR.new.
stage() {
  local name=$1 dir=$2 copy="$2.new"
  step rm -rf "$copy" || stop_rollout "$name: $copy could not be cleared; $name still serves the old version"
  staged+=("$copy")
  echo "$name: patching a copy of $dir from the master"
  if ! { step cp -a -T "$dir" "$copy" &&
    step icepatch2client -t --IcePatch2Client.Proxy="$master_proxy" "$copy" &&
    step icepatch2calc "$copy"; }; then
    stop_rollout "$name: its new version could not be made; $name still serves the old version"
  fi
}

# Puts DIR.new in service. On failure puts the old version back: the moves
# made are undone and the server started again; nothing of the replica's is
# deleted until it serves a version again.
switch() {
  local name=$1 dir=$2 copy kept=()
  echo "$name: restarting on the new version"
  # From here on DIR.new is the replica's, not a spare copy.
  for copy in ${staged[@]+"${staged[@]}"}; do
    [ "$copy" = "$dir.new" ] || kept+=("$copy")
  done
  staged=(${kept[@]+"${kept[@]}"})
  moves=()
  if stop_server "$name" && move "$dir" "$dir.old" && move "$dir.new" "$dir" && start_server "$name"; then
    on_new+=("$name")
    echo "$name: serves the new version"
    step rm -rf "$dir.old" || left_behind+=("$dir.old")
    return
  fi

  echo "publish-replicas: $name: putting the old version back" >&2
  if [ ${#moves[@]} -eq 0 ]; then
    # Its directory never moved: it only needs to run again.
    start_server "$name" || stop_rollout "$name could not be started again; its directory $dir is as it was"
  elif ! { stop_server "$name" && undo_moves && start_server "$name"; }; then
    if [ ${#moves[@]} -eq 0 ]; then
      stop_rollout "$name could not be started again; its old version is back in $dir"
    elif [ ${#moves[@]} -eq 2 ]; then
      stop_rollout "$name could not be put back: its old version is in $dir.old, the new one in $dir.new, $dir is missing; nothing was deleted"
    fi
    stop_rollout "$name could not be put back: its old version is in $dir.old, $dir holds the new one; nothing was deleted"
  fi
  # DIR.new is a spare copy again.
  step rm -rf "$dir.new" || left_behind+=("$dir.new")
  stop_rollout "$name serves the old version again"
}

todo=()
for replica in "${replicas[@]}"; do
  check_replica "$replica" || continue
  todo+=("$name=$dir")
  $one_by_one || stage "$name" "$dir"
done
for replica in ${todo[@]+"${todo[@]}"}; do
  name=${replica%%=*} dir=${replica#*=}
  ! $one_by_one || stage "$name" "$dir"
  switch "$name" "$dir"
done
if [ ${#left_behind[@]} -gt 0 ]; then
  die "every replica serves the new version; could not be removed, remove by hand: ${left_behind[*]}"
fi
