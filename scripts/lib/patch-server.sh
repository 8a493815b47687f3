# Shell functions shared by the demo, the pictures and the benchmark.

# Prints a TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  echo "$port"
}

# start_patch_server DIR PORT [LOG]: publishes DIR with icepatch2calc, serves
# it on 127.0.0.1:PORT and waits until it accepts connections. Sets server_pid.
start_patch_server() {
  local dir=$1 port=$2 log=${3:-/dev/null}
  icepatch2calc "$dir" >/dev/null
  icepatch2server --IcePatch2.Endpoints="tcp -h 127.0.0.1 -p $port" --IcePatch2.Directory="$dir" >"$log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "icepatch2server did not start on port $port" >&2
  return 1
}

# start_virtual_display WxHxD: an Xvfb of its own; exports DISPLAY, sets xvfb_pid.
start_virtual_display() {
  local display=:$((100 + RANDOM % 300))
  Xvfb "$display" -screen 0 "$1" -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  sleep 1
}

# Stops what the functions above started and removes the folders named in
# cleanup_dirs; installed as the EXIT trap by sourcing this file.
server_pid="" xvfb_pid="" cleanup_dirs=()
stop_all() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ ${#cleanup_dirs[@]} -gt 0 ] && rm -rf "${cleanup_dirs[@]}" || true
}
trap stop_all EXIT
