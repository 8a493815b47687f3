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
#      stopped; DIR.new takes the place of DIR (which goes to DIR.old),
#   4. it is enabled and started, and the script waits until the registry
#      has its endpoints and they accept connections; DIR.old goes.
# So replicas disagree only for the restarts. With --one-by-one each copy is
# made just before its replica's restart: one spare copy on disk instead of
# one per replica, and replicas disagree for as long as the copies take.
#
# A replica that does not come back with the new version is put back on its
# old one and the script stops with status 1; replicas already done keep the
# new version, the others the old. Clients that were downloading from a
# stopped replica go on with another; a run that would mix versions fails
# and the next start completes it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib/patch-server.sh
source "$here/lib/patch-server.sh" # free_port, start_patch_server; stops that server on exit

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
for tool in icegridadmin icepatch2client icepatch2calc; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done

# icegridadmin's settings in a file of our own, so that no password stands
# on a command line.
admin_file=$(mktemp)
cleanup_dirs+=("$admin_file")
chmod 600 "$admin_file"
{
  echo "Ice.Default.Locator=$grid/Locator:tcp -h ${registry%%:*} -p ${registry#*:}"
  echo "IceGridAdmin.Username=${ICEGRIDADMIN_USER:-$(id -un)}"
  [ -z "${ICEGRIDADMIN_PASSWORD:-}" ] || echo "IceGridAdmin.Password=$ICEGRIDADMIN_PASSWORD"
} >"$admin_file"
config=$admin_file
[ -z "$admin_config" ] || config="$admin_file,$admin_config"

# Runs one icegridadmin command; prints its output, fails with it on stderr.
admin() {
  local out
  if ! out=$(icegridadmin --Ice.Config="$config" -e "$*" </dev/null 2>&1) || [[ $out == *error:* ]]; then
    echo "$out" >&2
    return 1
  fi
  [ -z "$out" ] || echo "$out"
}

if [ -n "$master_dir" ]; then
  [ -d "$master_dir" ] || die "no directory $master_dir"
  port=$(free_port)
  start_patch_server "$(cd "$master_dir" && pwd)" "$port" || die "cannot serve $master_dir"
  master="tcp -h 127.0.0.1 -p $port"
fi
master_proxy="$instance/server:$master"

# The ids of the server's object adapters, from its descriptor.
adapter_ids() {
  admin "server describe $1" | sed -n "s/^ *id = \`\(.*\)'\$/\1/p"
}

# True once the server is active, the registry has endpoints for each of its
# adapters (registered once the server has read its checksums) and an
# endpoint of each accepts a connection.
answers() {
  local name=$1 id endpoints host port
  [[ $(admin "server state $name") == active* ]] || return 1
  for id in $(adapter_ids "$name"); do
    endpoints=$(admin "adapter endpoints $id") || return 1
    [[ $endpoints == *" -p "* ]] || return 1
    host=$(sed -n 's/.* -h \([^ ]*\).*/\1/p' <<<"$endpoints")
    port=$(sed -n 's/.* -p \([0-9]*\).*/\1/p' <<<"$endpoints")
    (echo >"/dev/tcp/$host/$port") 2>/dev/null || return 1
  done
}

# Stops the server, swaps `from` in for `dir` (the current one goes to
# `aside`), starts it and waits until it answers. Each step checks its own
# status: errexit does not hold inside a function called as a condition.
swap_and_restart() {
  local name=$1 dir=$2 from=$3 aside=$4 waited=0
  admin "server disable $name" >/dev/null || return 1
  if [[ $(admin "server state $name") == active* ]]; then
    admin "server stop $name" >/dev/null || return 1
  fi
  mv "$dir" "$aside" || return 1
  mv "$from" "$dir" || return 1
  admin "server enable $name" >/dev/null || return 1
  # With activation "always" the node may have started it already.
  if [[ $(admin "server state $name") != active* ]]; then
    admin "server start $name" >/dev/null || return 1
  fi
  until answers "$name"; do
    waited=$((waited + 1))
    [ "$waited" -le $((wait_seconds * 10)) ] || return 1
    sleep 0.1
  done
}

# Checks one NAME=DIR argument; sets name and dir. False for a disabled server.
check_replica() {
  name=${1%%=*}
  dir=${1#*=}
  dir=${dir%/}
  [ -d "$dir" ] || die "$name: no directory $dir"
  local state served
  state=$(admin "server state $name") || die "$name is not a server of the registry at $registry"
  served=$(admin "server property $name IcePatch2.Directory" 2>/dev/null || true)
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
  local name=$1 dir=$2 staged="$2.new"
  rm -rf "$staged" "$dir.old"
  cleanup_dirs+=("$staged") # never DIR.old: while a swap is under way it may be the only copy
  echo "$name: patching a copy of $dir from the master"
  cp -a "$dir" "$staged"
  icepatch2client -t --IcePatch2Client.Proxy="$master_proxy" "$staged" </dev/null >/dev/null ||
    die "$name: the copy could not be patched from $master_proxy; $name still serves the old version"
  icepatch2calc "$staged" >/dev/null
}

# Puts DIR.new in service; on failure puts the old version back and stops.
switch() {
  local name=$1 dir=$2
  echo "$name: restarting on the new version"
  if ! swap_and_restart "$name" "$dir" "$dir.new" "$dir.old"; then
    echo "$name: did not come back on the new version; putting the old one back" >&2
    rm -rf "$dir.new"
    swap_and_restart "$name" "$dir" "$dir.old" "$dir.new" || echo "$name: did not come back on the old one either" >&2
    exit 1
  fi
  rm -rf "$dir.old"
  echo "$name: serves the new version"
}

todo=()
for replica in "${replicas[@]}"; do
  check_replica "$replica" || continue
  todo+=("$name=$dir")
  $one_by_one || stage "$name" "$dir"
done
for replica in "${todo[@]}"; do
  name=${replica%%=*} dir=${replica#*=}
  ! $one_by_one || stage "$name" "$dir"
  switch "$name" "$dir"
done
