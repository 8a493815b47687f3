#!/usr/bin/env bash
# Compares the launcher with icepatch2client, the reference client of the
# same protocol, on the same data published by a local icepatch2server, with
# the real window on a virtual display of its own. Rounds alternate between
# the two (launcher, reference, launcher, ...), each into an empty client
# folder of its own, kept until the set is done (up to about 2 GB at once,
# for the 200-MB-text and 100000-files sets). Per data set it prints the
# seconds (min/median of the rounds), their ratio, whether every published
# file arrived unchanged, and peak memory.
# The ratio is the median of the rounds' own ratios (a launcher round over
# the reference round right after it): the machine's pace drifts between
# rounds, and each pair meets about the same pace.
#
# The launcher is timed from the user's Yes to its exit, icepatch2client -t
# over its whole run. The "up-to-date" set times the launcher's whole run
# with nothing new against a minimal wxWidgets program (benchmarks/), the
# toolkit's own start-up and shut-down. The "100000-files" set also prints
# each client's memory growth per file: its peak less its peak on an empty
# published folder, over the number of files, and the launcher's growth
# over the reference's; it also prints CPU seconds (user + system).
#
# The "small-change-big-pack" set publishes a release whose 200 MB pack
# changed by 1 MB in its middle, beside 1,000 small files of which 10
# changed, with launcher-sign's deltas from the release before, and updates
# a client that holds that release (launcher-sign seed) through a line of
# 20 ms round trip and 100 Mbit/s: the launcher from the Yes to its exit,
# icepatch2client -t over the same line; the bytes the line carried to each;
# the change's own limit (its compressed bytes over the rate); and a local
# floor, copying and checksumming the pack on this machine. Its goals:
# bytes at most 1.5x the compressed change plus the lists, Yes to exit at
# most the floor plus the change's limit plus 10 round trips.
#
# The network sets put a link between the clients and the server: the test
# support's relay (loopback only), with a delay each way and a rate cap per
# direction, a fresh one for every client run. First the relay alone shows
# that a plain byte stream through it reaches the cap. Then per set: the
# launcher's time from its start to its exit with the question answered at
# once, and the time until the question appeared; icepatch2client -t over
# the same link; the link's own limit (the compressed bytes of the files
# divided by the rate); the bytes the link carried to each client.
#
# With --signed every set is a signed release (launcher-sign, a key of the
# run's own) and the launcher's start.xml names its public key: the launcher
# then fetches and verifies the manifest before the question and checks each
# download's SHA-256 as well; icepatch2client takes the same files.
#
# Usage: scripts/benchmark.sh [--rounds N] [--only NAME] [--signed]
#   --rounds N   rounds of each program for every data set (default: 7 for
#                5000-files, 3 for 200-MB-random, 4 for 200-MB-text, 5 for
#                up-to-date, 2 for 100000-files: bzip2 makes the random set
#                slow to publish and to unpack, a round of 100,000 files takes
#                minutes, and the loopback sets stay near ten minutes; 3
#                for the 50 ms sets, 2 for the 150 ms sets and 1 for the
#                300 ms set, where the reference alone takes minutes, and 3
#                for small-change-big-pack)
#   --only NAME  one data set (see sets below), or "loopback" or "network"
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# English texts, so the question box is found by its title, and numbers
# with a decimal point.
export LC_ALL=C.UTF-8

loopback_sets=(5000-files 200-MB-random 200-MB-text up-to-date 100000-files)
# name, delay each way (ms), rate cap per direction (bytes/s), data, rounds:
# a player on a good line with the server in a neighbouring country, one on
# another continent, and a poor mobile line.
network_links=(
  "50ms-1000-files 25 12500000 small 3"
  "50ms-40-MB 25 12500000 large 3"
  "150ms-1000-files 75 2500000 small 2"
  "150ms-40-MB 75 2500000 large 2"
  "300ms-1000-files 150 250000 small 1"
)
network_sets=()
for link in "${network_links[@]}"; do network_sets+=("${link%% *}"); done
# A small change to a big pack, through a line of 20 ms and 100 Mbit/s.
delta_sets=(small-change-big-pack)
sets=("${loopback_sets[@]}" "${network_sets[@]}" "${delta_sets[@]}")
usage() {
  cat <<TEXT
Usage: scripts/benchmark.sh [--rounds N] [--only NAME] [--signed]
  --rounds N   rounds of each program for every data set (default: 7 for
               5000-files, 3 for 200-MB-random, 4 for 200-MB-text, 5 for up-to-date,
               2 for 100000-files, 3 for the 50 ms sets, 2 for the 150 ms sets,
               1 for the 300 ms set, 3 for small-change-big-pack)
  --only NAME  one data set, or loopback or network:
               ${sets[*]}
  --signed     every set a signed release, the launcher given its key
TEXT
}
rounds="" only="" signed=""
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
    --rounds=*) rounds=${1#*=}; shift ;;
    --only) only=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
    --only=*) only=${1#*=}; shift ;;
    --signed) signed=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
if [ -n "$rounds" ] && ! [[ $rounds =~ ^[1-9][0-9]?$ ]]; then
  echo "--rounds: a number from 1 to 99" >&2
  exit 2
fi
if [ -n "$only" ] && [[ " ${sets[*]} loopback network " != *" $only "* ]]; then
  echo "--only: one of ${sets[*]} loopback network" >&2
  exit 2
fi
# Peak memory comes from GNU time's maximum resident set size.
if [ ! -x /usr/bin/time ]; then
  echo "GNU time is missing (Debian package 'time')" >&2
  exit 1
fi

. scripts/lib/patch-server.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target launcher launcher-sign minimal_wx relay >/dev/null
launcher=$root/build/bin/launcher
minimal_wx=$root/build/bin/minimal_wx
relay=$root/build/bin/relay

work=$(mktemp -d)
cleanup_dirs+=("$work")
start_virtual_display 1024x768x24

# The launcher's key element, and signing before publishing, with --signed.
publickey="" public_key=""
if [ -n "$signed" ]; then
  public_key=$("$root/build/bin/launcher-sign" keygen "$work/publisher.key")
  publickey="<publickey>$public_key</publickey>"
fi
sign_release() {
  [ -z "$signed" ] || "$root/build/bin/launcher-sign" sign "$work/publisher.key" "$1" >/dev/null
}

note() { printf "  [%3d s] %s\n" "$SECONDS" "$*" >&2; }
now() { date +%s.%N; }

# wanted NAME: true when the data set is to run.
wanted() {
  [ -z "$only" ] || [ "$only" = "$1" ] ||
    { [ "$only" = loopback ] && [[ " ${loopback_sets[*]} " == *" $1 "* ]]; } ||
    { [ "$only" = network ] && [[ " ${network_sets[*]} " == *" $1 "* ]]; }
}

# rounds_for DEFAULT: --rounds if given, else DEFAULT.
rounds_for() { echo "${rounds:-$1}"; }

# manifest DIR: a checksum line per file below DIR, sorted, leaving out the
# client's own summary and log, the launcher's log and record of signed
# releases, and the compressed copies that a signed set holds from its signing.
manifest() {
  (cd "$1" && find . -type f ! -path ./IcePatch2.sum ! -path ./IcePatch2.log ! -path ./launcher.release \
    ! -path ./launcher.log ! -path ./launcher.log.1 \
    ! -name '*.bz2' -print0 |
    LC_ALL=C sort -z | xargs -0 -r md5sum)
}

# stats VALUES...: "min median" of the values.
stats() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f %.2f\n", v[1], m }'
}

# max VALUES...: the largest value.
max() { printf '%s\n' "$@" | sort -g | tail -n1; }

# mib KB: kilobytes as MiB, whole.
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

# GNU time's record of a run: peak kilobytes, then user and system CPU
# seconds, on one line.
time_format='%M %U %S'

# peak_kb FILE: the resident set size GNU time wrote last into FILE.
peak_kb() { tail -n1 "$1" | awk '{ print $1 }'; }

# cpu_secs FILE: the CPU seconds (user + system) GNU time wrote last into FILE.
cpu_secs() { tail -n1 "$1" | awk '{ print $2 + $3 }'; }

# Results of the last run: seconds, peak kilobytes, CPU seconds, exit status.
run_secs="" run_kb="" run_cpu="" run_status=0

# launcher_update CLIENT PORT: an update of CLIENT/update/ from the server,
# answered Yes; timed from the Yes to the launcher's exit.
launcher_update() {
  local client=$1 port=$2 mem=$work/launcher.mem
  mkdir -p "$client"
  printf '<start><server>127.0.0.1:%s</server>%s<start_prog>/bin/true</start_prog></start>\n' "$port" "$publickey" \
    >"$client/start.xml"
  (cd "$client" && exec /usr/bin/time -f "$time_format" -o "$mem" timeout "$launcher_limit" "$launcher" >"$work/launcher.log" 2>&1) &
  local pid=$!
  local box start
  box=$(timeout "$question_limit" xdotool search --sync --onlyvisible --name '^Update$' | head -n1) || true
  if [ -z "$box" ]; then
    echo "launcher: no question box within $question_limit s" >&2
    pkill -TERM -P "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    run_secs="" run_kb="" run_cpu="" run_status=1
    return
  fi
  sleep 0.3
  start=$(now)
  xdotool windowfocus --sync "$box" key Return
  run_status=0
  wait "$pid" || run_status=$?
  run_secs=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
  run_kb=$(peak_kb "$mem")
  run_cpu=$(cpu_secs "$mem")
  if [ "$run_status" -ne 0 ]; then tail -n5 "$work/launcher.log" >&2; fi
}
# The longest a launcher run may take, and its question to come.
launcher_limit=300 question_limit=120

# timed LIMIT COMMAND...: the whole run of COMMAND, quiet, stopped after
# LIMIT seconds.
timed() {
  local limit=$1 mem=$work/timed.mem start
  shift
  start=$(now)
  run_status=0
  /usr/bin/time -f "$time_format" -o "$mem" timeout "$limit" "$@" </dev/null >"$work/timed.log" 2>&1 || run_status=$?
  run_secs=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
  run_kb=$(peak_kb "$mem")
  run_cpu=$(cpu_secs "$mem")
}

# reference_update CLIENT PORT: icepatch2client -t into CLIENT.
reference_update() {
  mkdir -p "$1"
  timed "$launcher_limit" icepatch2client -t --IcePatch2Client.Proxy="IcePatch2/server:tcp -h 127.0.0.1 -p $2" "$1"
}

# identical_text LAUNCHER REFERENCE N: "yes" when both clients got every file
# right in all N rounds, else how many rounds each got right.
identical_text() {
  if [ "$1" -eq "$3" ] && [ "$2" -eq "$3" ]; then
    echo yes
  else
    echo "NO (launcher $1/$3, reference $2/$3)"
  fi
}

# compare NAME PUBLISHED ROUNDS: publishes PUBLISHED and downloads it ROUNDS
# times with each client, alternately; prints one line of results.
compare() {
  local name=$1 published=$2 n=$3
  local expected=$work/expected.md5 port
  sign_release "$published"
  manifest "$published" >"$expected"
  note "$name: publishing ($(wc -l <"$expected") files, $(du -sh "$published" | cut -f1))"
  port=$(free_port)
  start_patch_server "$published" "$port"

  local l_secs=() r_secs=() l_kb=() r_kb=() l_cpu=() r_cpu=() ratios=() l_round l_same=0 r_same=0 failures=() i client
  # Every client folder stays until the set is done: removing thousands of
  # files just before a round makes that round's file creation slower (the
  # file system passes over inodes freed moments ago), by as much as the
  # clients differ, and by a different amount each time.
  local rounds_dir=$work/rounds
  rm -rf "$rounds_dir"
  for i in $(seq 1 "$n"); do
    note "$name: round $i of $n"
    client=$rounds_dir/launcher-$i
    sync
    launcher_update "$client" "$port"
    [ "$run_status" -eq 0 ] || failures+=("launcher exit $run_status in round $i")
    l_round=$run_secs
    if [ -n "$run_secs" ]; then l_secs+=("$run_secs"); l_kb+=("$run_kb"); l_cpu+=("$run_cpu"); fi
    [ -d "$client/update" ] && manifest "$client/update" | cmp -s - "$expected" && l_same=$((l_same + 1))

    client=$rounds_dir/reference-$i
    sync
    reference_update "$client" "$port"
    [ "$run_status" -eq 0 ] || failures+=("icepatch2client exit $run_status in round $i")
    r_secs+=("$run_secs"); r_kb+=("$run_kb"); r_cpu+=("$run_cpu")
    if [ -n "$l_round" ]; then
      ratios+=("$(awk -v a="$l_round" -v b="$run_secs" 'BEGIN { print a / b }')")
    fi
    manifest "$client" | cmp -s - "$expected" && r_same=$((r_same + 1))
  done
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
  rm -rf "$rounds_dir"

  local identical
  identical=$(identical_text "$l_same" "$r_same" "$n")
  compared_l_kb="" compared_r_kb="" compared_l_cpu="" compared_r_cpu=""
  if [ ${#l_secs[@]} -eq 0 ]; then
    printf '%-14s launcher failed in every round  identical: %s\n' "$name" "$identical"
  else
    compared_l_kb=$(max "${l_kb[@]}") compared_r_kb=$(max "${r_kb[@]}")
    read -r _ compared_l_cpu <<<"$(stats "${l_cpu[@]}")"
    read -r _ compared_r_cpu <<<"$(stats "${r_cpu[@]}")"
    local l_min l_med r_min r_med ratio
    read -r l_min l_med <<<"$(stats "${l_secs[@]}")"
    read -r r_min r_med <<<"$(stats "${r_secs[@]}")"
    read -r _ ratio <<<"$(stats "${ratios[@]}")"
    printf '%-14s launcher %s/%s s  reference %s/%s s  ratio %s  identical: %s  peak MiB %s / %s\n' \
      "$name" "$l_min" "$l_med" "$r_min" "$r_med" "$ratio" "$identical" \
      "$(mib "$(max "${l_kb[@]}")")" "$(mib "$(max "${r_kb[@]}")")"
  fi
  local f
  for f in "${failures[@]}"; do printf '%-14s   %s\n' "" "$f"; done
}

# The last compare's peak kilobytes (the largest) and CPU seconds (the
# median), launcher and reference; empty when the launcher failed throughout.
compared_l_kb="" compared_r_kb="" compared_l_cpu="" compared_r_cpu=""

# empty_peaks: each client's peak kilobytes on an empty published folder,
# the launcher's whole run finding nothing new; sets empty_l_kb, empty_r_kb.
empty_peaks() {
  local port client=$work/empty-client
  mkdir -p "$work/empty"
  port=$(free_port)
  start_patch_server "$work/empty" "$port"
  mkdir -p "$client"
  printf '<start><server>127.0.0.1:%s</server><start_prog>/bin/true</start_prog></start>\n' "$port" \
    >"$client/start.xml"
  cd "$client"
  timed 60 "$launcher"
  cd "$root"
  empty_l_kb=$run_kb
  [ "$run_status" -eq 0 ] || echo "launcher exit $run_status on the empty folder" >&2
  rm -rf "$client"
  reference_update "$client" "$port"
  empty_r_kb=$run_kb
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
  rm -rf "$client" "$work/empty"
}

# text DIR FIRST: writes text files FIRST, FIRST+2, ... of the 40 into DIR,
# 5 MiB each: numbered lines of common words and numbers, as in logs or
# scripts, which bzip2 shrinks about fourfold.
text() {
  awk -v dir="$1" -v first="$2" -v size=$((5 * 1024 * 1024)) 'BEGIN {
    srand(first)
    n = split("the a of and to in is it that for on with as was at by an be this from or are " \
              "which have not but had his they you were her she there been one all would their " \
              "we him what so up out if about who get them me could when time than like into " \
              "just some other more also level map item score player", w, " ")
    for (f = first; f <= 40; f += 2) {
      out = sprintf("%s/text%02d.txt", dir, f)
      for (bytes = 0; bytes < size; bytes += length(line) + 1) {
        line = sprintf("%06d", int(rand() * 1000000))
        for (k = 6 + int(rand() * 10); k > 0; k--) line = line " " w[1 + int(rand() * n)]
        line = line " " sprintf("%.2f", rand() * 1000)
        print line > out
      }
      close(out)
    }
  }'
}

if wanted 5000-files || wanted 200-MB-random || wanted 200-MB-text || wanted up-to-date || wanted 100000-files; then
  echo "Launcher (Yes to exit) against icepatch2client -t (whole run), on 127.0.0.1."
  echo "Seconds: min/median of the rounds; ratio: median of the rounds' launcher / reference;"
  echo "identical: every published file downloaded unchanged in every round; peak: GNU time's max RSS."
  echo "up-to-date: the launcher's whole run with nothing new against a minimal wxWidgets program."
fi

if wanted 5000-files; then
  note "5000-files: generating"
  mkdir -p "$work/many"
  for d in $(seq 0 49); do mkdir -p "$work/many/dir$d"; done
  for i in $(seq 1 5000); do
    head -c $((1024 + RANDOM % 4097)) /dev/urandom >"$work/many/dir$((i % 50))/file$i.dat"
  done
  compare 5000-files "$work/many" "$(rounds_for 7)"
  rm -rf "$work/many"
fi

if wanted 200-MB-random; then
  note "200-MB-random: generating"
  mkdir -p "$work/random"
  for i in $(seq 1 20); do head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/random/part$i.pak"; done
  compare 200-MB-random "$work/random" "$(rounds_for 3)"
  rm -rf "$work/random"
fi

if wanted 200-MB-text; then
  note "200-MB-text: generating"
  mkdir -p "$work/text"
  # Two writers for two cores; a bare wait would wait for the display too.
  text "$work/text" 1 &
  writer=$!
  text "$work/text" 2
  wait "$writer"
  compare 200-MB-text "$work/text" "$(rounds_for 4)"
  rm -rf "$work/text"
fi

if wanted up-to-date; then
  # A small published set, downloaded once; then every launcher run finds
  # nothing new and exits without a question.
  n=$(rounds_for 5)
  note "up-to-date: publishing"
  mkdir -p "$work/small/data"
  for i in $(seq 1 20); do head -c $((1024 + RANDOM % 4097)) /dev/urandom >"$work/small/data/file$i.dat"; done
  echo "Version 2.0" >"$work/small/readme.txt"
  sign_release "$work/small"
  manifest "$work/small" >"$work/expected.md5"
  port=$(free_port)
  start_patch_server "$work/small" "$port"
  client=$work/up-to-date-client
  launcher_update "$client" "$port"
  if [ "$run_status" -ne 0 ] || ! manifest "$client/update" | cmp -s - "$work/expected.md5"; then
    echo "up-to-date: the first download failed (exit $run_status)" >&2
    exit 1
  fi
  l_secs=() w_secs=() l_kb=() w_kb=() failures=()
  for i in $(seq 1 "$n"); do
    note "up-to-date: round $i of $n"
    cd "$client"
    timed 60 "$launcher"
    cd "$root"
    [ "$run_status" -eq 0 ] || failures+=("launcher exit $run_status in round $i")
    l_secs+=("$run_secs"); l_kb+=("$run_kb")
    timed 60 "$minimal_wx"
    [ "$run_status" -eq 0 ] || failures+=("minimal_wx exit $run_status in round $i")
    w_secs+=("$run_secs"); w_kb+=("$run_kb")
  done
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
  manifest "$client/update" | cmp -s - "$work/expected.md5" && unchanged=yes || unchanged=NO
  read -r l_min l_med <<<"$(stats "${l_secs[@]}")"
  read -r w_min w_med <<<"$(stats "${w_secs[@]}")"
  l_peak=$(max "${l_kb[@]}") w_peak=$(max "${w_kb[@]}")
  printf '%-14s launcher %s/%s s  minimal wx %s/%s s  difference %s/%s ms  files unchanged: %s  peak MiB %s / %s (%s)\n' \
    up-to-date "$l_min" "$l_med" "$w_min" "$w_med" \
    "$(awk -v a="$l_min" -v b="$w_min" 'BEGIN { printf "%+.0f", (a - b) * 1000 }')" \
    "$(awk -v a="$l_med" -v b="$w_med" 'BEGIN { printf "%+.0f", (a - b) * 1000 }')" "$unchanged" \
    "$(mib "$l_peak")" "$(mib "$w_peak")" "$(awk -v a="$l_peak" -v b="$w_peak" 'BEGIN { printf "%+.0f", (a - b) / 1024 }')"
  for f in "${failures[@]}"; do printf '%-14s   %s\n' "" "$f"; done
fi

if wanted 100000-files; then
  note "100000-files: generating"
  # One program for all of them: a process a file would take minutes.
  perl -e '
    my ($dir, $count) = @ARGV;
    srand(100000);
    mkdir "$dir/dir$_" for 0 .. 99;
    for my $i (1 .. $count) {
      my $words = 128 + int(rand(384)); # 512 to 2044 bytes
      open(my $f, ">", "$dir/dir" . ($i % 100) . "/file$i.dat") or die "$dir: $!";
      print $f pack("L*", map { int(rand(4294967296)) } 1 .. $words);
      close($f);
    }' "$(mkdir -p "$work/huge" && echo "$work/huge")" 100000
  empty_peaks
  launcher_limit=900 question_limit=600
  compare 100000-files "$work/huge" "$(rounds_for 2)"
  launcher_limit=300 question_limit=120
  if [ -n "$compared_l_kb" ]; then
    awk -v l="$compared_l_kb" -v r="$compared_r_kb" -v el="$empty_l_kb" -v er="$empty_r_kb" -v n=100000 \
      -v lc="$compared_l_cpu" -v rc="$compared_r_cpu" 'BEGIN {
        gl = (l - el) / n; gr = (r - er) / n
        printf "%-14s   CPU s launcher %.1f  reference %.1f  ratio %.2f;  growth KB a file (peak less the empty run'"'"'s %.0f / %.0f MiB) launcher %.2f  reference %.2f  ratio %.2f\n",
          "", lc, rc, lc / rc, el / 1024, er / 1024, gl, gr, gl / gr
      }'
  fi
  rm -rf "$work/huge"
fi

# ---- Network sets: the same clients through a relay that stands for a link.

# start_relay PORT DELAY RATE: a fresh relay in front of 127.0.0.1:PORT; sets
# relay_pid and relay_port.
relay_pid="" relay_port="" relay_down=""
start_relay() {
  local out=$work/relay.out
  : >"$out"
  "$relay" --to "$1" --delay "$2" --rate "$3" >"$out" 2>&1 &
  relay_pid=$!
  for _ in $(seq 1 500); do
    relay_port=$(head -n1 "$out")
    [ -n "$relay_port" ] && return 0
    sleep 0.01
  done
  echo "the relay did not start: $(cat "$out")" >&2
  return 1
}

# stop_relay: stops the relay; sets relay_down, the bytes it passed to the client.
stop_relay() {
  kill -TERM "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
  relay_down=$(awk '/^to-server/ { print $4 }' "$work/relay.out")
}

bench_cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null
  stop_all
}
trap bench_cleanup EXIT

# elapsed FROM TO: seconds between two `now` readings.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }

# launcher_network CLIENT PORT: the launcher's whole run into CLIENT/update/
# from 127.0.0.1:PORT, its question answered at once. Sets run_secs (start
# to exit), question_secs (start to the question on screen), run_kb and
# run_status.
question_secs=""
launcher_network() {
  local client=$1 port=$2 mem=$work/launcher.mem start box="" shown=""
  mkdir -p "$client"
  printf '<start><server>127.0.0.1:%s</server>%s<start_prog>/bin/true</start_prog></start>\n' "$port" "$publickey" \
    >"$client/start.xml"
  start=$(now)
  (cd "$client" && exec /usr/bin/time -f "$time_format" -o "$mem" timeout 900 "$launcher" >"$work/launcher.log" 2>&1) &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    box=$(xdotool search --onlyvisible --name '^Update$' 2>/dev/null | head -n1) || true
    if [ -n "$box" ]; then
      shown=$(now)
      break
    fi
    sleep 0.02
  done
  question_secs=""
  if [ -n "$box" ]; then
    question_secs=$(elapsed "$start" "$shown")
    # Yes; once more if the box missed the key while it was being mapped.
    for _ in 1 2 3 4 5; do
      xdotool windowfocus --sync "$box" key Return 2>/dev/null || true
      sleep 0.2
      xdotool search --onlyvisible --name '^Update$' 2>/dev/null | grep -qx "$box" || break
    done
  fi
  run_status=0
  wait "$pid" || run_status=$?
  run_secs=$(elapsed "$start" "$(now)")
  run_kb=$(peak_kb "$mem")
  if [ "$run_status" -ne 0 ] || [ -z "$box" ]; then tail -n5 "$work/launcher.log" >&2; fi
}

# compressed_bytes DIR: what the published files of DIR weigh on the line.
compressed_bytes() { awk -F'\t' '$3 > 0 { s += $3 } END { printf "%.0f", s }' "$1/IcePatch2.sum"; }

# compare_network NAME PUBLISHED PORT DELAY RATE ROUNDS: both clients through
# a relay of DELAY ms each way and RATE bytes/s in front of the server on
# PORT, which publishes PUBLISHED (its manifest in $work/expected.md5);
# prints one line of results.
compare_network() {
  local name=$1 published=$2 port=$3 delay=$4 rate=$5 n=$6
  local bytes limit i client l_round
  bytes=$(compressed_bytes "$published")
  limit=$(awk -v b="$bytes" -v r="$rate" 'BEGIN { print b / r }')
  local l_secs=() q_secs=() r_secs=() l_kb=() r_kb=() l_down=() r_down=() ratios=() l_same=0 r_same=0 failures=()
  for i in $(seq 1 "$n"); do
    note "$name: round $i of $n"
    client=$work/launcher-client
    rm -rf "$client"
    sync
    start_relay "$port" "$delay" "$rate"
    launcher_network "$client" "$relay_port"
    stop_relay
    [ "$run_status" -eq 0 ] || failures+=("launcher exit $run_status in round $i")
    l_round=""
    if [ -n "$question_secs" ]; then
      l_round=$run_secs
      l_secs+=("$run_secs"); q_secs+=("$question_secs"); l_kb+=("$run_kb"); l_down+=("$relay_down")
    else
      failures+=("launcher: no question in round $i")
    fi
    [ -d "$client/update" ] && manifest "$client/update" | cmp -s - "$work/expected.md5" && l_same=$((l_same + 1))
    rm -rf "$client"

    client=$work/reference-client
    rm -rf "$client"
    mkdir -p "$client"
    sync
    start_relay "$port" "$delay" "$rate"
    timed 1800 icepatch2client -t --IcePatch2Client.Proxy="IcePatch2/server:tcp -h 127.0.0.1 -p $relay_port" "$client"
    stop_relay
    [ "$run_status" -eq 0 ] || failures+=("icepatch2client exit $run_status in round $i")
    r_secs+=("$run_secs"); r_kb+=("$run_kb"); r_down+=("$relay_down")
    if [ -n "$l_round" ]; then
      ratios+=("$(awk -v a="$l_round" -v b="$run_secs" 'BEGIN { print a / b }')")
    fi
    manifest "$client" | cmp -s - "$work/expected.md5" && r_same=$((r_same + 1))
    rm -rf "$client"
  done

  local identical
  identical=$(identical_text "$l_same" "$r_same" "$n")
  if [ ${#l_secs[@]} -eq 0 ]; then
    printf '%-17s launcher failed in every round  identical: %s\n' "$name" "$identical"
  else
    local l_min l_med q_min q_med r_min r_med ratio
    read -r l_min l_med <<<"$(stats "${l_secs[@]}")"
    read -r q_min q_med <<<"$(stats "${q_secs[@]}")"
    read -r r_min r_med <<<"$(stats "${r_secs[@]}")"
    read -r _ ratio <<<"$(stats "${ratios[@]}")"
    printf '%-17s launcher %s/%s s (question %s/%s s)  reference %s/%s s  ratio %s  link limit %.2f s  line MB %.1f / %.1f  identical: %s  peak MiB %s / %s\n' \
      "$name" "$l_min" "$l_med" "$q_min" "$q_med" "$r_min" "$r_med" "$ratio" "$limit" \
      "$(awk -v b="$(max "${l_down[@]}")" 'BEGIN { print b / 1e6 }')" \
      "$(awk -v b="$(max "${r_down[@]}")" 'BEGIN { print b / 1e6 }')" \
      "$identical" "$(mib "$(max "${l_kb[@]}")")" "$(mib "$(max "${r_kb[@]}")")"
  fi
  local f
  for f in "${failures[@]}"; do printf '%-17s   %s\n' "" "$f"; done
}

# network_content KIND DIR: the data of the network sets: 1,000 random files
# of 1-5 KB in 10 folders, or 40 MiB in 8 random files.
network_content() {
  local i
  case $1 in
    small)
      for i in $(seq 0 9); do mkdir -p "$2/dir$i"; done
      for i in $(seq 1 1000); do
        head -c $((1024 + RANDOM % 4097)) /dev/urandom >"$2/dir$((i % 10))/file$i.dat"
      done
      ;;
    large)
      mkdir -p "$2"
      for i in $(seq 1 8); do head -c $((5 * 1024 * 1024)) /dev/urandom >"$2/part$i.pak"; done
      ;;
  esac
}

network_wanted=()
for link in "${network_links[@]}"; do
  wanted "${link%% *}" && network_wanted+=("$link")
done
if [ ${#network_wanted[@]} -gt 0 ]; then
  echo
  echo "Through a relay that stands for a link (a delay each way, a rate cap per direction), on 127.0.0.1."
  echo "A plain byte stream through the relay alone:"
  measured=""
  for link in "${network_wanted[@]}"; do
    read -r _ delay rate _ _ <<<"$link"
    [[ " $measured " == *" $delay/$rate "* ]] && continue
    measured="$measured $delay/$rate"
    printf '  '
    "$relay" --measure $((rate * 3)) --delay "$delay" --rate "$rate"
  done
  echo "Launcher: start to exit with the question answered at once (question: start to the question on"
  echo "screen); reference: icepatch2client -t over the same link; seconds min/median; ratio: median of"
  echo "the rounds' launcher / reference; link limit: the compressed files' bytes / the rate; line MB:"
  echo "the most the link carried to each client in a round; peak: GNU time's max RSS."
  for kind in small large; do
    links=()
    for link in "${network_wanted[@]}"; do
      read -r _ _ _ content _ <<<"$link"
      [ "$content" = "$kind" ] && links+=("$link")
    done
    [ ${#links[@]} -gt 0 ] || continue
    note "network $kind: generating"
    rm -rf "$work/net"
    network_content "$kind" "$work/net"
    sign_release "$work/net"
    manifest "$work/net" >"$work/expected.md5"
    note "network $kind: publishing ($(wc -l <"$work/expected.md5") files, $(du -sh "$work/net" | cut -f1))"
    port=$(free_port)
    start_patch_server "$work/net" "$port"
    for link in "${links[@]}"; do
      read -r name delay rate _ default_rounds <<<"$link"
      compare_network "$name" "$work/net" "$port" "$delay" "$rate" "$(rounds_for "$default_rounds")"
    done
    kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
    rm -rf "$work/net"
  done
fi

# ---- A small change to a big pack: the launcher fetches the deltas.

if wanted small-change-big-pack; then
  name=small-change-big-pack delay=10 rate=12500000 n=$(rounds_for 3)
  note "$name: generating"
  old=$work/pack-old new=$work/pack-new
  mkdir -p "$old/data"
  for d in $(seq 0 9); do mkdir -p "$old/small/dir$d"; done
  head -c $((200 * 1024 * 1024)) /dev/urandom >"$old/data/pack.dat"
  for i in $(seq 1 1000); do
    head -c $((1024 + RANDOM % 4097)) /dev/urandom >"$old/small/dir$((i % 10))/file$i.dat"
  done
  cp -r "$old" "$new"
  head -c $((1024 * 1024)) /dev/urandom |
    dd of="$new/data/pack.dat" bs=1M seek=100 conv=notrunc status=none
  for i in $(seq 100 100 1000); do
    head -c $((1024 + RANDOM % 4097)) /dev/urandom >"$new/small/dir$((i % 10))/file$i.dat"
  done
  note "$name: publishing both releases, and the deltas"
  icepatch2calc "$old" >/dev/null
  sign_release "$old"
  icepatch2calc "$new" >/dev/null
  "$root/build/bin/launcher-sign" delta "$old" "$new" >/dev/null
  sign_release "$new"
  manifest "$new" | grep -v ' \./launcher-deltas/' >"$work/expected.md5"
  # The change on the line: the pack's delta and the changed small files,
  # compressed; the lists: the summary of every partition a client asks for.
  change=$(awk -F'\t' 'NR == FNR { old[$1] = $2; next }
    $1 ~ /^launcher-deltas\// { if ($3 > 0) s += $3; next }
    $3 > 0 && $1 != "data/pack.dat" && old[$1] != $2 { s += $3 }
    END { printf "%.0f", s }' "$old/IcePatch2.sum" "$new/IcePatch2.sum")
  lists=$(wc -c <"$new/IcePatch2.sum")
  limit=$(awk -v b="$change" -v r="$rate" 'BEGIN { print b / r }')
  rtt=$(awk -v d="$delay" 'BEGIN { print 2 * d / 1000 }')
  port=$(free_port)
  start_patch_server "$new" "$port"

  l_secs=() r_secs=() f_secs=() l_kb=() r_kb=() l_down=() r_down=() l_same=0 r_same=0 failures=()
  for i in $(seq 1 "$n"); do
    note "$name: round $i of $n"
    client=$work/delta-launcher
    rm -rf "$client" && mkdir -p "$client"
    "$root/build/bin/launcher-sign" seed ${signed:+--public "$public_key"} "$old" "$client/update" >/dev/null
    sync
    start_relay "$port" "$delay" "$rate"
    launcher_update "$client" "$relay_port"
    stop_relay
    [ "$run_status" -eq 0 ] || failures+=("launcher exit $run_status in round $i")
    if [ -n "$run_secs" ]; then l_secs+=("$run_secs"); l_kb+=("$run_kb"); l_down+=("$relay_down"); fi
    manifest "$client/update" | cmp -s - "$work/expected.md5" && l_same=$((l_same + 1))
    rm -rf "$client"

    client=$work/delta-reference
    rm -rf "$client" && cp -r "$old" "$client"
    find "$client" -name '*.bz2' -delete
    sync
    start_relay "$port" "$delay" "$rate"
    timed 1800 icepatch2client -t --IcePatch2Client.Proxy="IcePatch2/server:tcp -h 127.0.0.1 -p $relay_port" "$client"
    stop_relay
    [ "$run_status" -eq 0 ] || failures+=("icepatch2client exit $run_status in round $i")
    r_secs+=("$run_secs"); r_kb+=("$run_kb"); r_down+=("$relay_down")
    manifest "$client" | grep -v ' \./launcher-deltas/' | cmp -s - "$work/expected.md5" && r_same=$((r_same + 1))
    rm -rf "$client"

    # The local floor: the pack copied, then checksummed, here.
    rm -f "$work/floor.dat"
    sync
    start=$(now)
    cp "$new/data/pack.dat" "$work/floor.dat" && sha1sum "$work/floor.dat" >/dev/null
    f_secs+=("$(elapsed "$start" "$(now)")")
    rm -f "$work/floor.dat"
  done
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""

  echo
  echo "A 200 MB pack changed by 1 MB, 10 of 1,000 small files changed, with deltas from the release"
  echo "before; the client holds that release. Through a line of 20 ms round trip, 100 Mbit/s."
  identical=$(identical_text "$l_same" "$r_same" "$n")
  if [ ${#l_secs[@]} -eq 0 ]; then
    printf '%s: launcher failed in every round  identical: %s\n' "$name" "$identical"
  else
    read -r l_min l_med <<<"$(stats "${l_secs[@]}")"
    read -r r_min r_med <<<"$(stats "${r_secs[@]}")"
    read -r f_min f_med <<<"$(stats "${f_secs[@]}")"
    l_bytes=$(max "${l_down[@]}") r_bytes=$(max "${r_down[@]}")
    printf '%s: launcher Yes to exit %s/%s s  reference %s/%s s  ratio %s  identical: %s  peak MiB %s / %s\n' \
      "$name" "$l_min" "$l_med" "$r_min" "$r_med" "$(awk -v a="$l_med" -v b="$r_med" 'BEGIN { printf "%.3f", a / b }')" \
      "$identical" "$(mib "$(max "${l_kb[@]}")")" "$(mib "$(max "${r_kb[@]}")")"
    awk -v lb="$l_bytes" -v rb="$r_bytes" -v c="$change" -v li="$lists" -v lim="$limit" -v f="$f_min" -v rtt="$rtt" \
      -v l="$l_med" 'BEGIN {
        goal = 1.5 * (c + li); tgoal = f + lim + 10 * rtt
        printf "  line MB launcher %.2f  reference %.2f;  change %.2f MB  lists %.2f MB  goal %.2f MB: %s\n",
          lb / 1e6, rb / 1e6, c / 1e6, li / 1e6, goal / 1e6, lb <= goal ? "met" : "NOT met"
        printf "  change limit %.2f s  local floor %.2f s  10 round trips %.2f s  goal %.2f s: %s (median %.2f s)\n",
          lim, f, 10 * rtt, tgoal, l <= tgoal ? "met" : "NOT met", l
      }'
  fi
  for f in "${failures[@]}"; do printf '  %s\n' "$f"; done
  rm -rf "$old" "$new"
fi
