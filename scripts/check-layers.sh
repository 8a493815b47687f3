#!/usr/bin/env bash
# Checks that includes between the source folders run one way only:
#   app -> ui -> patch -> config, platform
# (the publisher's tool in tools/ stands beside app/), that inside patch/ the
# rooms do too:
#   run -> server, datadir -> release -> filelist   (server -> filelist)
# (the server line and the data directory never include each other or the
# run), and that nothing below ui/ includes the GUI library.
set -euo pipefail
cd "$(dirname "$0")/.."

rooms="run server datadir release filelist"

rank() {
  case $1 in
    app | tools) echo 3 ;;
    ui) echo 2 ;;
    patch/*) echo 1 ;;
    config | platform) echo 0 ;;
    *) echo -1 ;;
  esac
}

# The rooms of patch/ that a room may include besides its own.
room_may_include() {
  case $1 in
    run) echo "server datadir release filelist" ;;
    server) echo "filelist" ;;
    datadir) echo "release filelist" ;;
    release) echo "filelist" ;;
    filelist) echo "" ;;
  esac
}

# The folder an include names: "patch/<room>" inside patch/, else its first
# component.
unit_of() {
  case $1 in
    patch/*/*) local rest=${1#patch/}; echo "patch/${rest%%/*}" ;;
    *) echo "${1%%/*}" ;;
  esac
}

status=0
for file in patch/*.h patch/*.cpp; do
  [ -e "$file" ] || continue
  echo "$file: patch/ keeps its code in its rooms ($rooms)" >&2
  status=1
done

units="app tools ui"
for room in $rooms; do units="$units patch/$room"; done
units="$units config platform"
for dir in $units; do
  own=$(rank "$dir")
  while IFS=: read -r file line target; do
    to=$(unit_of "$target")
    [ "$to" = "$dir" ] && continue
    if [ "${dir%%/*}" = patch ] && [ "${to%%/*}" = patch ]; then
      case " $(room_may_include "${dir#patch/}") " in
        *" ${to#patch/} "*) continue ;;
      esac
      echo "$file:$line: $dir/ must not include $target" >&2
      status=1
    elif [ "$(rank "$to")" -lt 0 ] || [ "$(rank "$to")" -ge "$own" ]; then
      echo "$file:$line: $dir/ must not include $target" >&2
      status=1
    fi
  done < <(grep -nHoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "$dir"/*.h "$dir"/*.cpp 2>/dev/null |
           sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)"$/:\1/')
done

for dir in patch config platform; do
  if grep -rnHE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]+<wx/' "$dir"; then
    echo "$dir/ must not use the GUI library" >&2
    status=1
  fi
done

[ "$status" -eq 0 ] && echo "layers: app -> ui -> patch -> config, platform; patch: run -> server, datadir -> release -> filelist"
exit "$status"
