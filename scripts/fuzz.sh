#!/usr/bin/env bash
# Builds the config reader's libFuzzer target with Clang into build-fuzz/
# and runs it.
#   scripts/fuzz.sh replay     runs each seed in fuzz/corpus once; fails on a crash
#   scripts/fuzz.sh [SECONDS]  fuzzes for SECONDS (default 60) from a scratch copy
#                              of the seeds, so the committed corpus stays as it is
# Inputs that crash are kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-60}
if [[ $mode != replay && ! $mode =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 replay | SECONDS" >&2
  exit 2
fi

cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j2 --target reader_fuzz >/dev/null
fuzzer=build-fuzz/reader_fuzz

if [[ $mode == replay ]]; then
  exec "$fuzzer" fuzz/corpus/*
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp fuzz/corpus/* "$scratch/"
mkdir -p build-fuzz/artifacts

# A config file is a few hundred bytes; 64 KiB leaves room for long lines and
# deep nesting. Parse errors go to stderr for every other input, so the
# target's stderr is closed (libFuzzer and the sanitizers keep their own).
"$fuzzer" "$scratch" \
  -dict=fuzz/xml.dict \
  -max_total_time="$mode" \
  -max_len=65536 \
  -rss_limit_mb=1024 \
  -timeout=10 \
  -close_fd_mask=2 \
  -artifact_prefix=build-fuzz/artifacts/ \
  -print_final_stats=1
