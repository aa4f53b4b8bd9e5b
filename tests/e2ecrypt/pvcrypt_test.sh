#!/usr/bin/env bash
# pvcrypt against the reference age tools: keys made by either side, files encrypted by either
# side for several recipients, sizes around the 64 KiB chunk, standard streams, and clean
# failures (exit status 1, a message, no output file left behind).
#   pvcrypt_test.sh PATH_TO_PVCRYPT
set -euo pipefail
pv=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/pv-pvcrypt-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Keys.
"$pv" --keygen -o ours.key 2>keygen.err
grep -q '^Public key: age1' keygen.err || fail "keygen prints the public key"
[ "$(stat -c %a ours.key)" = 600 ] || fail "identity file mode"
[ "$(wc -l <ours.key)" = 3 ] || fail "identity file has three lines"
grep -Eq '^# created: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})$' \
  ours.key || fail "created line"
grep -Eq '^AGE-SECRET-KEY-1[0-9A-Z]{58}$' ours.key || fail "identity line"
ours=$(sed -n 's/^# public key: //p' ours.key)
[ "$(age-keygen -y ours.key)" = "$ours" ] || fail "age derives the same recipient"
cp ours.key before.key
if "$pv" --keygen -o ours.key 2>/dev/null; then fail "keygen overwrote a key file"; fi
cmp -s ours.key before.key || fail "key file changed"
age-keygen -o age.key 2>/dev/null
theirs=$(sed -n 's/^# public key: //p' age.key)

# Both directions, two recipients, every size around the chunk boundary.
for size in 0 1 65535 65536 65537 4194304 5242881; do
  head -c "$size" /dev/urandom >plain
  "$pv" -r "$ours" -r "$theirs" -o ours.age plain
  for key in age.key ours.key; do
    age -d -i "$key" ours.age >out && cmp -s out plain || fail "age opens ours ($size, $key)"
    rm -f out
  done
  age -r "$ours" -r "$theirs" -o theirs.age plain
  for key in age.key ours.key; do
    "$pv" -d -i "$key" -o out theirs.age && cmp -s out plain || fail "we open age's ($size, $key)"
    rm -f out
  done
  # Standard streams.
  "$pv" -r "$theirs" <plain | age -d -i age.key | cmp -s - plain || fail "stdin/stdout ($size)"
  age -r "$ours" <plain | "$pv" -d -i ours.key - | cmp -s - plain || fail "stdin/stdout d ($size)"
done
"$pv" -r "$ours" -o /dev/null plain || fail "writing to /dev/null"

# Failures: status 1, a message, and no output file.
expect_fail() { # expect_fail TEXT COMMAND...
  local text=$1
  shift
  if "$@" 2>err.txt; then fail "succeeded: $*"; fi
  grep -qF -- "$text" err.txt || fail "message for '$*': $(cat err.txt)"
  [ ! -e out ] || fail "output left behind by: $*"
  ls | grep -q 'pvcrypt-' && fail "temporary file left behind by: $*"
  return 0
}
expect_fail 'invalid recipient "age1nope"' "$pv" -r "$ours" -r age1nope -o out plain
expect_fail 'no identity matched any of the recipients' "$pv" -d -i ours.key -o out \
  <(age -r "$theirs" plain)
head -c 70000 ours.age >cut.age
expect_fail 'payload' "$pv" -d -i ours.key -o out cut.age
# A chunk damaged past several read-ahead blocks, and a failing write on the writer thread.
cp ours.age bad.age
byte=$(od -An -tu1 -j3500000 -N1 bad.age)
printf "\\$(printf %o $((byte ^ 1)))" | dd of=bad.age bs=1 seek=3500000 conv=notrunc status=none
cmp -s bad.age ours.age && fail "damaging a byte"
expect_fail 'failed to decrypt and authenticate payload chunk' "$pv" -d -i ours.key -o out bad.age
if [ -w /dev/full ]; then
  expect_fail 'No space left on device' "$pv" -r "$ours" -o /dev/full plain
  expect_fail 'No space left on device' "$pv" -d -i ours.key -o /dev/full ours.age
fi
# An input that shrinks while it is encrypted: a clean failure with a message, not a crash. The
# output is a pipe read only after the truncation, so pvcrypt is mid-file when the input shrinks.
head -c 16777216 /dev/zero >shrinking
mkfifo sealed.fifo
"$pv" -r "$ours" shrinking >sealed.fifo 2>err.txt &
pid=$!
exec 3<sealed.fifo
head -c 100000 <&3 >/dev/null
truncate -s 0 shrinking
cat <&3 >/dev/null
exec 3<&-
status=0
wait "$pid" || status=$?
[ "$status" = 1 ] || fail "shrinking input: exit status $status"
grep -qF 'the input shrank while it was being read' err.txt || fail "shrinking: $(cat err.txt)"
rm -f sealed.fifo shrinking
expect_fail 'unexpected intro' "$pv" -d -i ours.key -o out plain
expect_fail 'error at line 1' "$pv" -d -i plain -o out ours.age
expect_fail 'open missing: No such file or directory' "$pv" -r "$ours" -o out missing
expect_fail 'Usage' "$pv"
echo "pvcrypt: all checks passed"
