#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang into build-fuzz/ and runs them:
# reader (start.xml, seeds in fuzz/corpus) and manifest (the signed release
# manifest, seeds in fuzz/manifest-corpus).
#   scripts/fuzz.sh replay [TARGET]     runs each seed once; fails on a crash
#   scripts/fuzz.sh [SECONDS] [TARGET]  fuzzes each target for SECONDS (default
#                                       60) from a scratch copy of its seeds, so
#                                       the committed corpus stays as it is
# Without TARGET, both. Inputs that crash are kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-60}
only=${2:-}
if [[ $mode != replay && ! $mode =~ ^[1-9][0-9]*$ ]] || [[ -n $only && $only != reader && $only != manifest ]]; then
  echo "usage: $0 replay | SECONDS [reader|manifest]" >&2
  exit 2
fi

targets=(reader manifest)
[[ -n $only ]] && targets=("$only")

cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
for target in "${targets[@]}"; do
  cmake --build build-fuzz -j2 --target "${target}_fuzz" >/dev/null
done

corpus() { [[ $1 == reader ]] && echo fuzz/corpus || echo fuzz/manifest-corpus; }

if [[ $mode == replay ]]; then
  for target in "${targets[@]}"; do
    "build-fuzz/${target}_fuzz" "$(corpus "$target")"/*
  done
  exit 0
fi

mkdir -p build-fuzz/artifacts
for target in "${targets[@]}"; do
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  cp "$(corpus "$target")"/* "$scratch/"
  # A config file is a few hundred bytes and a manifest of a few files not
  # much more; 64 KiB leaves room for long lines and deep nesting. Parse
  # errors go to stderr for every other input, so the target's stderr is
  # closed (libFuzzer and the sanitizers keep their own).
  dict=()
  [[ $target == reader ]] && dict=(-dict=fuzz/xml.dict)
  [[ $target == manifest ]] && dict=(-dict=fuzz/manifest.dict)
  "build-fuzz/${target}_fuzz" "$scratch" \
    "${dict[@]}" \
    -max_total_time="$mode" \
    -max_len=65536 \
    -rss_limit_mb=1024 \
    -timeout=10 \
    -close_fd_mask=2 \
    -artifact_prefix=build-fuzz/artifacts/ \
    -print_final_stats=1
  rm -rf "$scratch"
  trap - EXIT
done
