#!/usr/bin/env bash
# Extraction benchmark: nubilon-unzip x (native-release build) against 7-Zip, bsdtar and Python's zipfile on
# tmpfs, over three corpora (mixed files, one large file, many small files) packed with zip -9, -1 and -0.
# Prints, per archive and tool, the median wall time of RUNS runs, the ratio to the fastest peer and the peak RSS.
# Usage: bench/extract.sh [RUNS]   (default 3; environment: BENCH_DIR, default /dev/shm/nubilon-bench-$$)
set -euo pipefail

runs=${1:-3}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench-engine"
work=${BENCH_DIR:-/dev/shm/nubilon-bench-$$}

for tool in zip 7zz bsdtar python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "extract.sh: $tool is missing" >&2; exit 1; }
done

cmake --preset native-release -B "$build" >/dev/null
cmake --build "$build" -j6 --target nubilon-unzip >/dev/null
unzip_tool="$build/src/tools/nubilon-unzip"

rm -rf "$work"
mkdir -p "$work/corpus" "$work/archives"
trap 'rm -rf "$work"' EXIT

# The corpora, deterministic: ~100 MB of mixed files (text, binary, incompressible), one ~100 MB file, and
# 20,000 small files.
python3 - "$work/corpus" <<'EOF'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(4711)
words = [w.encode() for w in ('temperature pressure humidity wind gust cloud cover front isobar station '
         'forecast radar satellite precipitation drizzle sleet visibility dew point trough ridge').split()]
def text(n):
    out = bytearray()
    while len(out) < n:
        line = b' '.join(rnd.choice(words) for _ in range(rnd.randrange(4, 16)))
        out += b'%08d %s\n' % (rnd.randrange(10**8), line)
    return bytes(out[:n])
pool_text = text(4 << 20)
pool_rand = os.urandom(4 << 20)
def chunk(pool, n):
    start = rnd.randrange(len(pool) - n) if len(pool) > n else 0
    return pool[start:start + n]
def mixed(n):
    out = bytearray()
    while len(out) < n:
        k = rnd.choice((0, 0, 0, 1, 2))
        m = rnd.randrange(1 << 12, 1 << 18)
        out += chunk(pool_text, m) if k == 0 else chunk(pool_rand, m) if k == 1 else bytes([rnd.randrange(256)]) * m
    return bytes(out[:n])
def put(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
total = 0
i = 0
while total < 100 << 20:
    n = rnd.randrange(1 << 14, 1 << 20)
    put('mixed/d%02d/f%04d.bin' % (i % 16, i), mixed(n))
    total += n
    i += 1
put('large/large.bin', mixed(100 << 20))
for i in range(20000):
    put('small/s%03d/f%05d.txt' % (i % 200, i), text(rnd.randrange(200, 4000)))
EOF

cd "$work/corpus"
for corpus in mixed large small; do
  for level in 9 1 0; do
    zip -qr -"$level" "$work/archives/$corpus-$level.zip" "$corpus"
  done
done
cd "$work"

# measure TOOL ARCHIVE: one run into a fresh folder; prints "seconds peak-kB" (wall time to the millisecond).
measure() {
  local tool=$1 archive=$2 out="$work/out"
  rm -rf "$out"
  mkdir -p "$out"
  local cmd
  case $tool in
    nubilon-unzip) cmd=("$unzip_tool" x "$archive" "$out") ;;
    7zz) cmd=(7zz x -y -bd -o"$out" "$archive") ;;
    bsdtar) cmd=(bsdtar -xf "$archive" -C "$out") ;;
    python3) cmd=(python3 -m zipfile -e "$archive" "$out") ;;
  esac
  local start=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "$work/time" "${cmd[@]}" >/dev/null 2>"$work/stderr" ||
    { echo "extract.sh: $tool failed on $archive: $(cat "$work/stderr")" >&2; exit 1; }
  local end=$EPOCHREALTIME
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}') $(cat "$work/time")"
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

tools=(nubilon-unzip 7zz bsdtar python3)
large_peak=0  # the engine's peak RSS (kB) over the 100 MB single-file archives, held against the 8 MB goal
printf '%-12s %9s  %-14s %9s %8s %9s\n' archive size tool median ratio peak-MB
for archive in "$work"/archives/*.zip; do
  name=$(basename "$archive" .zip)
  size=$(du -m "$archive" | cut -f1)
  declare -A med=() rss=()
  for tool in "${tools[@]}"; do
    : >"$work/samples"
    peak=0
    for ((r = 0; r < runs; r++)); do
      read -r secs kb < <(measure "$tool" "$archive")
      echo "$secs" >>"$work/samples"
      ((kb > peak)) && peak=$kb
    done
    med[$tool]=$(median <"$work/samples")
    rss[$tool]=$peak
    if [[ $tool == nubilon-unzip && $name == large-* ]] && ((peak > large_peak)); then large_peak=$peak; fi
  done
  fastest=$(for tool in 7zz bsdtar python3; do echo "${med[$tool]}"; done | sort -n | head -1)
  for tool in "${tools[@]}"; do
    ratio=$(awk -v a="${med[$tool]}" -v b="$fastest" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}')
    printf '%-12s %7sMB  %-14s %8ss %8s %9.1f\n' "$name" "$size" "$tool" "${med[$tool]}" "$ratio" \
      "$(awk -v k="${rss[$tool]}" 'BEGIN {print k / 1024}')"
  done
done
echo
awk -v k="$large_peak" 'BEGIN {printf "memory goal: nubilon-unzip peak RSS on the 100 MB archive %.1f MB (goal: under 8 MB): %s\n", k / 1024, (k < 8192) ? "met" : "MISSED"}'
