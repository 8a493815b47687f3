#!/usr/bin/env bash
# Checks that includes between the source folders run one way only:
#   app -> ui -> patch -> config, platform
# (the publisher's tool in tools/ stands beside app/), and that nothing below ui/ includes the GUI library.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case $1 in
    app | tools) echo 3 ;;
    ui) echo 2 ;;
    patch) echo 1 ;;
    config | platform) echo 0 ;;
    *) echo -1 ;;
  esac
}

status=0
for dir in app tools ui patch config platform; do
  own=$(rank "$dir")
  while IFS=: read -r file line target; do
    to=${target%%/*}
    [ "$to" = "$dir" ] && continue
    if [ "$(rank "$to")" -lt 0 ] || [ "$(rank "$to")" -ge "$own" ]; then
      echo "$file:$line: $dir/ must not include $target" >&2
      status=1
    fi
  done < <(grep -nHoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "$dir"/*.h "$dir"/*.cpp 2>/dev/null |
           sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)"$/:\1/')
done

for dir in patch config platform; do
  if grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]+<wx/' "$dir"/*.h "$dir"/*.cpp; then
    echo "$dir/ must not use the GUI library" >&2
    status=1
  fi
done

[ "$status" -eq 0 ] && echo "layers: app -> ui -> patch -> config, platform"
exit "$status"
