#!/usr/bin/env bash
# launcher-sign from the built binary, as a publisher runs it: a key made
# once and never replaced, a release signed and ready for icepatch2server,
# and verify telling file by file whether a folder is what a key signed.
#
# Usage: LauncherSignTest.sh PATH_TO_LAUNCHER_SIGN
set -euo pipefail
sign=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

failures=0
check() { # NAME COMMAND... : the command must succeed
  local name=$1
  shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failures=$((failures + 1)); fi
}
# run EXPECTED_STATUS COMMAND...: output in $out, status must match
run() {
  local expected=$1
  shift
  set +e
  out=$("$@" 2>&1)
  status=$?
  set -e
  if [ "$status" -ne "$expected" ]; then
    echo "FAILED: '$*' exited $status, not $expected: $out"
    failures=$((failures + 1))
  fi
}

# Keys: the secret key for its owner alone, the public key one base64 line.
run 0 "$sign" keygen publisher.key
public=$out
check "public key is one base64 line of 32 bytes" bash -c "[[ '$public' =~ ^[A-Za-z0-9+/]{43}=$ ]]"
check "secret key readable by its owner only" test "$(stat -c %a publisher.key)" = 600
before=$(sha256sum publisher.key)
run 1 "$sign" keygen publisher.key
check "an existing key is not replaced" test "$(sha256sum publisher.key)" = "$before"
check "and the refusal says so" grep -q "already exists" <<<"$out"
run 0 "$sign" keygen other.key
other=$out

# A release signed: the manifest and a summary that lists it.
mkdir -p release/data
printf 'echo installed\n' >release/up.bat
chmod +x release/up.bat
printf 'level one' >release/data/level1.dat
printf 'notes' >"release/data/read me.txt"
run 0 "$sign" sign --release 5 --valid-days 30 publisher.key release
check "manifest written" test -f release/release.manifest
check "release number as given" grep -qx "release 5" release/release.manifest
check "key named" grep -qx "key $public" release/release.manifest
expires=$(sed -n 's/^expires //p' release/release.manifest)
days=$(( ($(date -d "$expires" +%s) - $(date +%s)) / 86400 ))
check "stale after 30 days" test "$days" -ge 29 -a "$days" -le 30
check "every file listed" test "$(grep -c '^file ' release/release.manifest)" = 3
check "the summary holds the manifest" grep -q "^release.manifest	" release/IcePatch2.sum
check "the summary is icepatch2calc's own" bash -c "cp release/IcePatch2.sum before.sum && icepatch2calc release && cmp -s before.sum release/IcePatch2.sum"

run 0 "$sign" verify "$public" release
check "verify passes each file" test "$(grep -c '^ok ' <<<"$out")" = 4
echo "$public" >publisher.pub
run 0 "$sign" verify publisher.pub release
run 1 "$sign" verify "$other" release
check "another key does not verify" grep -q "not among the keys" <<<"$out"

# Changed after signing, with the summary recomputed or not.
printf 'level two' >release/data/level1.dat
run 1 "$sign" verify "$public" release
check "a changed file is named" grep -qx "changed data/level1.dat" <<<"$out"
icepatch2calc release
printf 'extra' >release/added.txt
icepatch2calc release
run 1 "$sign" verify "$public" release
check "a file added after signing is named" grep -qx "extra added.txt" <<<"$out"

# Signed again, from the clock: the number grows.
signedAfter=$(date +%s)
run 0 "$sign" sign publisher.key release
release=$(sed -n 's/^release //p' release/release.manifest)
check "a release from the clock" test "$release" -ge "$signedAfter" -a "$release" -gt 5 -a "$(grep -c '^expires never$' release/release.manifest)" = 1
run 0 "$sign" verify "$public" release

# Wrong use says how.
run 2 "$sign" sign --release 0 publisher.key release
run 2 "$sign" sign --valid-days x publisher.key release
run 2 "$sign" frobnicate
printf 'not a key\n' >bad.key
chmod 600 bad.key
run 1 "$sign" sign bad.key release
check "a file that is no key is named" grep -q "bad.key is not a secret key" <<<"$out"

# The table: each row a fresh folder made by SETUP, then COMMAND, both run
# by bash in that folder with $sign, $public and the helpers below. The
# status must be STATUS, and each EXPECTATION hold: "out:TEXT" or
# "err:TEXT", TEXT on standard output or error; "out~RE", "err~RE", a line
# matching the extended regular expression; "out=", "err=", nothing there.
# A command that fails must leave its folder as it was, byte for byte.
export sign public work
folder() { # the release `rel' and the key `k.key'
  mkdir -p rel/data
  printf 'echo installed\n' >rel/up.bat
  chmod +x rel/up.bat
  printf 'level one' >rel/data/level1.dat
  printf 'level two' >rel/data/level2.dat
  install -m 600 "$work/publisher.key" k.key
}
signed() { # folder, signed as release $1
  folder
  "$sign" sign --release "$1" k.key rel >/dev/null
}
published() { # folder, as icepatch2calc publishes it
  folder
  icepatch2calc rel >/dev/null
}
versions() { # old/ and new/, new/ published: a 300 KB pack 8 KB changed, a small file changed
  mkdir -p old/data
  head -c 300000 /dev/urandom >old/data/pack.dat
  echo one >old/readme.txt
  cp -r old new
  echo two >new/readme.txt
  head -c 8192 /dev/urandom | dd of=new/data/pack.dat bs=1 seek=150000 conv=notrunc status=none
  icepatch2calc old >/dev/null
  icepatch2calc new >/dev/null
  install -m 600 "$work/publisher.key" k.key
}
listed() { # FOLDER PATH: the checksum FOLDER's summary lists for PATH
  awk -F '\t' -v p="$2" '$1 == p { print $2 }' "$1/IcePatch2.sum"
}
export -f folder signed published versions listed
snapshot() { # every name below $1, its kind, mode, link target and content
  (cd "$1" && find . -printf '%p %y %m %l\n' | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort)
}
rows=0
row() { # NAME SETUP COMMAND STATUS EXPECTATION...
  local name=$1 setup=$2 command=$3 expected=$4
  shift 4
  rows=$((rows + 1))
  local dir="$work/row$rows"
  mkdir "$dir"
  if ! (cd "$dir" && timeout 60 bash -c "$setup") >"$dir.setup" 2>&1; then
    echo "FAILED: $name: the setup failed: $(cat "$dir.setup")"
    failures=$((failures + 1))
    return
  fi
  local before status problems=""
  before=$(snapshot "$dir")
  set +e
  (cd "$dir" && timeout 60 bash -c "$command") >"$dir.out" 2>"$dir.err"
  status=$?
  set -e
  [ "$status" -eq "$expected" ] || problems+=" status $status, not $expected;"
  local expectation stream text
  for expectation in "$@"; do
    stream="$dir.${expectation:0:3}"
    text=${expectation:4}
    case ${expectation:3:1} in
      :) grep -qF -- "$text" "$stream" || problems+=" no '$text' on std${expectation:0:3};" ;;
      '~') grep -qE -- "$text" "$stream" || problems+=" no line like '$text' on std${expectation:0:3};" ;;
      =) [ ! -s "$stream" ] || problems+=" std${expectation:0:3} is not empty;" ;;
    esac
  done
  if [ "$status" -ne 0 ] && [ "$(snapshot "$dir")" != "$before" ]; then
    problems+=" the folder changed;"
  fi
  if [ -n "$problems" ]; then
    echo "FAILED: $name:$problems"
    awk '{ print "  out: " $0 }' "$dir.out"
    awk '{ print "  err: " $0 }' "$dir.err"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

sign_rel='"$sign" sign k.key rel'
verify_rel='"$sign" verify "$public" rel'
# sign: names the launcher keeps for itself at the top.
row "icepatch2calc's own IcePatch2.sum and copies are signed over" 'folder; icepatch2calc rel' "$sign_rel" 0 \
  "out:Signed release"
row "launcher.pending at the top is refused" 'folder; echo x >rel/launcher.pending' "$sign_rel" 1 \
  "err:cannot sign \`launcher.pending': a name the launcher keeps for its own files" "out="
row "LAUNCHER.LOG at the top is refused" 'folder; echo x >rel/LAUNCHER.LOG' "$sign_rel" 1 \
  "err:cannot sign \`LAUNCHER.LOG': a name the launcher keeps for its own files"
# sign: links are never followed.
row "a link to a file outside is refused" \
  'folder; echo secret >outside.txt; ln -s ../../outside.txt rel/data/outside.txt' "$sign_rel" 1 \
  "err:cannot sign \`data/outside.txt': a symbolic link"
row "a link to a folder is refused" 'folder; mkdir elsewhere; echo e >elsewhere/e.txt; ln -s ../elsewhere rel/more' \
  "$sign_rel" 1 "err:cannot sign \`more': a symbolic link"
# sign: names Windows cannot hold.
row "a device name is refused" 'folder; echo x >rel/data/CON' "$sign_rel" 1 \
  "err:cannot sign \`data/CON': a name that Windows reserves for a device"
row "a trailing dot is refused" 'folder; echo x >rel/a.' "$sign_rel" 1 \
  "err:cannot sign \`a.': a name that ends in a dot or a blank"
row "a colon is refused" 'folder; echo x >rel/a.txt:x' "$sign_rel" 1 \
  "err:cannot sign \`a.txt:x': a character that Windows does not allow in a name"
row "two names for one file on Windows are refused" \
  'folder; mkdir rel/Data; echo A >rel/Data/A.txt; echo a >rel/data/a.txt' "$sign_rel" 1 \
  "err:cannot sign \`data/a.txt': Windows takes it for \`Data/A.txt'"
row "a backslash is named as one" 'folder; echo x >"rel/data/a\\b.txt"' "$sign_rel" 1 \
  "err:cannot sign \`data/a\\b.txt': a backslash"
# sign: what icepatch2calc would pass over or delete.
row "a .bz2 of the publisher's is refused, not deleted" 'folder; printf x | bzip2 >rel/manual.bz2' "$sign_rel" 1 \
  "err:cannot sign \`manual.bz2': a name ending in .bz2"
row "a pipe is refused" 'folder; mkfifo rel/data/pipe' "$sign_rel" 1 \
  "err:cannot sign \`data/pipe': neither a file nor a folder"
row "a stale copy newer than its file is made again" \
  'folder; icepatch2calc rel; printf "level 1bis" >rel/data/level1.dat; touch -d "+1 hour" rel/data/level1.dat.bz2' \
  "$sign_rel >/dev/null && bzcat rel/data/level1.dat.bz2" 0 "out~^level 1bis$"
# verify: what icepatch2server would serve.
row "verify names a copy replaced by another file's" \
  'signed 10; cp rel/data/level2.dat.bz2 rel/data/level1.dat.bz2' "$verify_rel" 1 \
  "out:served copy differs: data/level1.dat.bz2" "out:rel is not ready to serve"
row "verify names a file the summary lacks" \
  'signed 10; grep -v "^data/level2.dat	" rel/IcePatch2.sum >sum; mv sum rel/IcePatch2.sum' "$verify_rel" 1 \
  "out:not in the summary: data/level2.dat" "out:rel is not ready to serve"
row "verify passes a folder as sign left it" 'signed 10' "$verify_rel" 0 "out:ready to serve"
# Keys.
row "pubkey prints the public key again" 'install -m 600 "$work/publisher.key" k.key' '"$sign" pubkey k.key' 0 \
  "out:$public" "err="
row "keygen --public writes the public key" '' \
  '"$sign" keygen --public p.pub s.key >/dev/null && "$sign" pubkey s.key | cmp - p.pub && echo same' 0 "out:same"
row "keygen --public refuses an existing public key file" '"$sign" keygen --public p.pub s.key >/dev/null' \
  '"$sign" keygen --public p.pub t.key' 1 "err:p.pub already exists"
row "keygen --public refuses an existing secret key file" '"$sign" keygen s.key >/dev/null' \
  '"$sign" keygen --public q.pub s.key' 1 "err:s.key already exists"
row "keygen without --public still prints the key" '' '"$sign" keygen s.key' 0 "out~^[A-Za-z0-9+/]{43}=$"
row "sign refuses a secret key others may read" 'folder; chmod 644 k.key' "$sign_rel" 1 \
  "err:k.key is open to others (permissions 0644)"
row "pubkey refuses a secret key the group may read" 'install -m 640 "$work/publisher.key" k.key' \
  '"$sign" pubkey k.key' 1 "err:k.key is open to others (permissions 0640)" "out="
# Help, version and wrong use.
row "--help on standard output" '' '"$sign" --help' 0 "out:usage: launcher-sign" "err="
row "--version on standard output" '' '"$sign" --version' 0 "out~^launcher-sign [0-9]+\.[0-9]+\.[0-9]+$" "err="
row "an unknown option is wrong use" 'folder' '"$sign" sign --frobnicate k.key rel' 2 "err:--frobnicate" "out="
row "no command is wrong use" '' '"$sign"' 2 "err:usage:" "out="
# Release numbers only grow.
row "a lower release is refused" 'signed 10' '"$sign" sign --release 9 k.key rel' 1 \
  "err:holds release 10" "err:--allow-lower"
row "the same release is refused" 'signed 10' '"$sign" sign --release 10 k.key rel' 1 "err:holds release 10"
row "the clock below the last release is refused" 'signed 99999999999' "$sign_rel" 1 \
  "err:the clock's release" "err:holds release 99999999999"
row "a lower release is refused whatever key signed the last" \
  'signed 10; "$sign" keygen other.key >/dev/null' '"$sign" sign --release 9 other.key rel' 1 "err:holds release 10"
row "a lower release with --allow-lower is signed" 'signed 10' '"$sign" sign --release 9 --allow-lower k.key rel' 0 \
  "out:Signed release 9"
row "a higher release is signed" 'signed 10' '"$sign" sign --release 11 k.key rel' 0 "out:Signed release 11"
row "a damaged last manifest is refused" 'signed 10; echo more >>rel/release.manifest' \
  '"$sign" sign --release 11 k.key rel' 1 "err:is not a release manifest"
# seed: update/ as the launcher leaves it after installing the published release.
seed_rel='"$sign" seed rel update'
seed_signed='"$sign" seed --public "$public" rel update'
row "seed copies the published files and writes their summary" 'published' \
  "$seed_rel"' && cmp rel/IcePatch2.sum update/IcePatch2.sum && cmp rel/data/level1.dat update/data/level1.dat &&
   test -x update/up.bat && test ! -x update/data/level1.dat && (cd update && find . | LC_ALL=C sort | tr "\n" " ")' 0 \
  "out:Seeded update from rel: 3 files and 1 folder, unsigned." \
  "out:. ./IcePatch2.sum ./data ./data/level1.dat ./data/level2.dat ./up.bat " "err="
row "seed leaves icepatch2calc's own files behind" \
  'published; printf x >rel/data/level1.dat.md5; printf x >rel/IcePatch2.sum.tot; icepatch2calc rel' \
  "$seed_rel"' >/dev/null && find update -name "*.bz2" -o -name "*.md5" -o -name "*.tot" | wc -l' 0 "out~^0$"
row "seed of a signed release records it as installed" 'signed 5' \
  "$seed_signed"' && test "$(cat update/launcher.release)" = "$public 5 $(sha256sum <rel/release.manifest | cut -c1-64)" &&
   cmp rel/release.manifest update/release.manifest && echo recorded' 0 \
  "out:Seeded update from rel: 4 files and 1 folder, release 5 (never stale), recorded as installed under key $public." \
  "out:recorded" "err="
row "seed takes the public key from a file" 'signed 5; echo "$public" >k.pub' '"$sign" seed --public k.pub rel update' 0 \
  "out:release 5"
row "seed writes into an empty folder" 'published; mkdir update' "$seed_rel" 0 "out:Seeded update"
row "seed makes the folders above the data folder" 'published' \
  '"$sign" seed rel staging/game/update >/dev/null && test -f staging/game/update/IcePatch2.sum && echo made' 0 "out:made"
row "seed refuses a signed release without --public" 'signed 5' "$seed_rel" 1 \
  "err:cannot seed \`rel/release.manifest': a signed release: give the publisher's public key with --public" "out="
row "seed refuses a release another key signed" 'signed 5; "$sign" keygen o.key >o.pub' \
  '"$sign" seed --public o.pub rel update' 1 "err:cannot seed \`rel/release.manifest': not what the key given signed"
row "seed refuses --public for an unsigned folder" 'published' "$seed_signed" 1 \
  "err:cannot seed \`rel/release.manifest': missing: --public was given, but the folder is not a signed release"
row "seed refuses a file a signed release does not hold" 'signed 5; echo x >rel/extra.dat; icepatch2calc rel' \
  "$seed_signed" 1 "err:cannot seed \`rel/extra.dat': published, but release 5 does not hold it"
row "seed refuses a signed file changed, the summary made again" \
  'signed 5; printf changed >rel/data/level1.dat; icepatch2calc rel' "$seed_signed" 1 \
  "err:cannot seed \`rel/data/level1.dat': not the one release 5 holds"
row "seed never writes into a folder that holds files" 'published; mkdir update; echo mine >update/save.dat' \
  "$seed_rel" 1 "err:cannot seed \`update': holds \`save.dat' already" "err:nothing was written" "out="
row "seed refuses a data folder that is a file" 'published; echo mine >update' "$seed_rel" 1 \
  "err:cannot seed \`update': not a folder"
row "seed refuses a data folder inside the published folder" 'published' '"$sign" seed rel rel/update' 1 \
  "err:cannot seed \`rel/update': inside the published folder"
row "seed refuses a folder icepatch2calc did not publish" 'folder' "$seed_rel" 1 \
  "err:cannot seed \`rel/IcePatch2.sum': missing"
row "seed refuses a damaged summary" 'published; printf "broken" >>rel/IcePatch2.sum' "$seed_rel" 1 \
  "err:cannot seed \`rel/IcePatch2.sum': not a summary as icepatch2calc writes it"
row "seed refuses a file changed after icepatch2calc" 'published; printf changed >rel/data/level1.dat' "$seed_rel" 1 \
  "err:cannot seed \`rel/data/level1.dat': not what IcePatch2.sum lists"
row "seed refuses a file added after icepatch2calc" 'published; echo new >rel/new.txt' "$seed_rel" 1 \
  "err:cannot seed \`rel/new.txt': not in IcePatch2.sum"
row "seed refuses a file removed after icepatch2calc" 'published; rm rel/data/level2.dat' "$seed_rel" 1 \
  "err:cannot seed \`rel/data/level2.dat': IcePatch2.sum lists it, but the folder does not hold it"
row "seed refuses an executable flag changed after icepatch2calc" 'published; chmod -x rel/up.bat' "$seed_rel" 1 \
  "err:cannot seed \`rel/up.bat': its executable flag is not the one IcePatch2.sum lists"
row "seed refuses a link to a file outside, never followed" \
  'folder; echo secret >outside.txt; ln -s ../../outside.txt rel/data/outside.txt; icepatch2calc rel' "$seed_rel" 1 \
  "err:cannot seed \`rel/data/outside.txt': a symbolic link"
row "seed refuses a link to a folder, never followed" \
  'folder; mkdir elsewhere; echo e >elsewhere/e.txt; ln -s ../elsewhere rel/more; icepatch2calc rel' "$seed_rel" 1 \
  "err:cannot seed \`rel/more': a symbolic link"
row "seed refuses a pipe" 'published; mkfifo rel/data/pipe' "$seed_rel" 1 \
  "err:cannot seed \`rel/data/pipe': neither a file nor a folder"
row "seed refuses a name the launcher keeps for itself" 'folder; echo x >rel/launcher.release; icepatch2calc rel' \
  "$seed_rel" 1 "err:cannot seed \`rel/launcher.release': a name the launcher keeps for its own files"
row "--help lists seed" '' '"$sign" --help' 0 "out:launcher-sign seed [--public PUBLIC_KEY] PUBLISHED_DIR DATA_DIR"
row "seed with one folder is wrong use" 'published' '"$sign" seed rel' 2 "err:usage:" "out="

# delta: the change of a large file from an earlier release, published as a file of the release.
delta_new='"$sign" delta --min-size 65536 old new'
row "delta makes one for the large file that changed, named by both checksums" 'versions' \
  "$delta_new"' >/dev/null && name=$(listed old data/pack.dat)-$(listed new data/pack.dat) &&
   test "$(ls new/launcher-deltas | LC_ALL=C sort | tr "\n" " ")" = "$name $name.bz2 " && echo named' 0 "out:named"
row "delta says what it made, and leaves the folder ready to serve" 'versions' "$delta_new" 0 \
  "out~^launcher-deltas/[0-9a-f-]{81}: data/pack.dat from old, [0-9]+ bytes \([0-9.]+ % of the file\)$" \
  "out:new: 1 delta made, 0 kept; ready to serve." "err="
row "the delta is zstd's: zstd --patch-from builds the new file from the old" 'versions; '"$delta_new"' >/dev/null' \
  'zstd -q -d --long=31 --patch-from=old/data/pack.dat new/launcher-deltas/$(ls new/launcher-deltas | grep -v bz2) -o built &&
   cmp built new/data/pack.dat && echo same' 0 "out:same"
row "the delta is listed as icepatch2calc lists the folder" 'versions; '"$delta_new"' >/dev/null' \
  'grep -c "^launcher-deltas/[0-9a-f-]*	" new/IcePatch2.sum && cp new/IcePatch2.sum before.sum && icepatch2calc new &&
   cmp before.sum new/IcePatch2.sum && echo unchanged' 0 "out~^1$" "out:unchanged"
row "delta again keeps the delta" 'versions; '"$delta_new"' >/dev/null' "$delta_new" 0 "out:there already" \
  "out:0 deltas made, 1 kept"
row "a delta from a second earlier release is added beside the first" \
  'versions; '"$delta_new"' >/dev/null; cp -r old older; head -c 4096 /dev/urandom | dd of=older/data/pack.dat bs=1 seek=9000 conv=notrunc status=none' \
  '"$sign" delta --min-size 65536 older new >/dev/null && ls new/launcher-deltas | grep -vc bz2' 0 "out~^2$"
row "a delta for a version the folder no longer holds goes" \
  'versions; '"$delta_new"' >/dev/null; head -c 8192 /dev/urandom | dd of=new/data/pack.dat bs=1 seek=1000 conv=notrunc status=none; icepatch2calc new' \
  "$delta_new"' && ls new/launcher-deltas | grep -vc bz2' 0 "out:removed, the folder holds no file it builds" "out~^1$"
row "no delta for a file that changed whole" 'versions; head -c 300000 /dev/urandom >new/data/pack.dat; icepatch2calc new' \
  "$delta_new" 0 "out:data/pack.dat: no delta, it would not be smaller than the file sent whole" "out:0 deltas made"
row "no delta below the size asked for" 'versions' '"$sign" delta --min-size 400000 old new' 0 "out:0 deltas made"
row "a folder signed before its deltas is told to be signed again" \
  'versions; "$sign" sign --release 3 k.key new >/dev/null' "$delta_new" 0 "err:sign it again before serving it"
row "sign covers the deltas, and verify passes them" 'versions; '"$delta_new"' >/dev/null' \
  '"$sign" sign --release 3 k.key new >/dev/null && grep -c "^file [0-9a-f]* [0-9a-f]* [0-9]* 0 launcher-deltas/" new/release.manifest &&
   "$sign" verify "$public" new' 0 "out~^1$" "out:ready to serve"
row "seed leaves the deltas out of the data folder, listed as the launcher lists them" \
  'versions; '"$delta_new"' >/dev/null' \
  '"$sign" seed new update >/dev/null && test ! -e update/launcher-deltas && cmp new/IcePatch2.sum update/IcePatch2.sum && echo seeded' \
  0 "out:seeded"
row "delta with one folder is wrong use" 'versions' '"$sign" delta new' 2 "err:usage:" "out="
row "delta refuses a level zstd does not have" 'versions' '"$sign" delta --level 20 old new' 2 "err:--level N (1 to 19)"
row "delta refuses the same folder twice" 'versions' '"$sign" delta new new' 1 "err:the same folder"

[ "$failures" -eq 0 ] && echo "launcher-sign: all cases hold"
exit "$failures"
