#!/usr/bin/env bash
# Encrypts and decrypts one file with pvcrypt and with age, side by side, and prints each one's
# wall time (median of ROUNDS), the ratio of pvcrypt's time to age's (the goal: at most 0.60)
# and each one's peak memory (maximum resident set size; the goal for pvcrypt is under 16 MiB).
#   bench/crypto/run.sh [SIZE_MIB]      default 1024 (1 GiB)
#   PVCRYPT=path   the pvcrypt binary (default: build/bench/pvcrypt/pvcrypt, built if missing)
#   ROUNDS=n       runs of each command (default 5)
#   BENCH_DIR=dir  where the files go (default: /dev/shm when it has room, so that the disk's
#                  write-back does not blur the comparison; else $TMPDIR or /tmp)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size_mib=${1:-1024}
rounds=${ROUNDS:-5}
pv=${PVCRYPT:-$root/build/bench/pvcrypt/pvcrypt}
[ -e "$pv" ] && pv=$(realpath "$pv")
if [ ! -x "$pv" ]; then
  echo "building pvcrypt in $root/build ..." >&2
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build" --target pvcrypt -j "${PV_JOBS:-2}" >/dev/null
fi
for tool in age age-keygen /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done

base=${BENCH_DIR:-}
if [ -z "$base" ]; then
  base=${TMPDIR:-/tmp}
  free_kib=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 {print $4}')
  if [ -n "$free_kib" ] && [ "$free_kib" -gt $((size_mib * 1024 * 6)) ]; then base=/dev/shm; fi
fi
dir=$(mktemp -d "$base/pv-bench-crypto-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"
age-keygen -o key.txt 2>/dev/null
recipient=$(sed -n 's/^# public key: //p' key.txt)
echo "preparing ${size_mib} MiB of random data in $dir ..." >&2
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >plain
cat plain >/dev/null

# measure NAME COMMAND...: runs the command once and appends its wall time, CPU time (user +
# system, seconds) and peak memory (KiB) to the lists of NAME.
declare -A walls cpus rss
measure() {
  local name=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o time.txt "$@" || { echo "failed: $*" >&2; cat time.txt >&2; exit 1; }
  read -r w u s m <time.txt
  walls[$name]+="$w "
  cpus[$name]+="$(awk -v u="$u" -v s="$s" 'BEGIN{printf "%.2f", u + s}') "
  if [ -z "${rss[$name]:-}" ] || [ "$m" -gt "${rss[$name]}" ]; then rss[$name]=$m; fi
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Alternate the tools, round by round, so that neither gets a warmer cache or a quieter moment.
# Each run writes a new file: the previous round's output is removed before the clock starts.
# Overwriting would charge one tool (age truncates the old file first, pvcrypt renames its new
# one over it) for freeing a GiB of pages and the other for taking fresh ones, which on a virtual
# machine can cost seconds of system time depending on where the memory comes from.
for ((round = 0; round < rounds; round++)); do
  rm -f pv.age && measure "pvcrypt encrypt" "$pv" -r "$recipient" -o pv.age plain
  rm -f age.age && measure "age encrypt" age -r "$recipient" -o age.age plain
  rm -f pv.out && measure "pvcrypt decrypt" "$pv" -d -i key.txt -o pv.out age.age
  rm -f age.out && measure "age decrypt" age -d -i key.txt -o age.out pv.age
done
cmp -s pv.out plain && cmp -s age.out plain || { echo "round trip mismatch" >&2; exit 1; }

declare -A wall
printf '%s MiB in %s, median of %s rounds; load average %s\n' "$size_mib" "$base" "$rounds" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-18s %10s %10s %16s\n' "" "wall (s)" "CPU (s)" "peak RSS (KiB)"
for name in "pvcrypt encrypt" "age encrypt" "pvcrypt decrypt" "age decrypt"; do
  wall[$name]=$(echo "${walls[$name]}" | median)
  printf '%-18s %10s %10s %16s\n' "$name" "${wall[$name]}" "$(echo "${cpus[$name]}" | median)" \
    "${rss[$name]}"
done
status=0
for op in encrypt decrypt; do
  ratio=$(awk -v a="${wall[age $op]}" -v p="${wall[pvcrypt $op]}" 'BEGIN{printf "%.2f", p / a}')
  verdict=ok
  awk -v r="$ratio" 'BEGIN{exit !(r <= 0.60)}' || { verdict="SLOWER than the goal"; status=1; }
  [ "${rss[pvcrypt $op]}" -lt 16384 ] || { verdict="$verdict, memory over 16 MiB"; status=1; }
  printf '%s: pvcrypt wall / age wall = %s (goal <= 0.60), pvcrypt peak %s KiB (goal < 16384): %s\n' \
    "$op" "$ratio" "${rss[pvcrypt $op]}" "$verdict"
done
exit $status
