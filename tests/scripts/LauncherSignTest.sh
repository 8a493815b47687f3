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
run 1 "$sign" sign bad.key release
check "a file that is no key is named" grep -q "bad.key is not a secret key" <<<"$out"

[ "$failures" -eq 0 ] && echo "launcher-sign: all cases hold"
exit "$failures"
