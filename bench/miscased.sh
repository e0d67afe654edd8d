#!/usr/bin/env bash
# Extraction of 20,000 small files into a folder named in another case than on disk (as the updater's lower-case
# InstallDir meets an installation folder with a capital letter), against the same extraction into a well-cased
# folder and against the peers, with the system calls each of ours makes.
# Usage: bench/miscased.sh [RUNS]   (default 5; environment: BENCH_TREE, the checkout whose nubilon-unzip is
#        measured, default this one; BENCH_CORPUS, default /dev/shm/nubilon-perf-corpus, kept;
#        BENCH_DIR, default /dev/shm/nubilon-miscased-$$)
set -euo pipefail

runs=${1:-5}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tree="$(cd "${BENCH_TREE:-$root}" && pwd)"
corpus=${BENCH_CORPUS:-/dev/shm/nubilon-perf-corpus}
work=${BENCH_DIR:-/dev/shm/nubilon-miscased-$$}

for tool in 7zz bsdtar python3 strace; do
  command -v "$tool" >/dev/null || { echo "miscased.sh: $tool is missing" >&2; exit 1; }
done
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"

echo "== build of $tree (native-release)"
cmake --preset native-release -S "$tree" -B "$tree/build/bench-miscased" >/dev/null
cmake --build "$tree/build/bench-miscased" -j6 --target nubilon-unzip >/dev/null
ours="$tree/build/bench-miscased/src/tools/nubilon-unzip"
echo "== corpus in $corpus"
python3 "$root/bench/corpus.py" "$corpus"
archive="$corpus/small20k-7z.zip"

# Each contender extracts into a fresh folder below $work; ours is given "target" while the folder on disk is
# "Target" (mis-cased) or "target" (well-cased).
run() {
  local what=$1
  rm -rf "$work/x"
  mkdir -p "$work/x"
  case $what in
    mis) mkdir "$work/x/Target"; (cd "$work/x" && "$ours" x "$archive" target/ >/dev/null 2>&1) ;;
    well) mkdir "$work/x/target"; (cd "$work/x" && "$ours" x "$archive" target/ >/dev/null 2>&1) ;;
    7zz) 7zz x -y -o"$work/x" "$archive" >/dev/null ;;
    bsdtar) bsdtar -xf "$archive" -C "$work/x" ;;
    python) python3 -m zipfile -e "$archive" "$work/x" ;;
  esac
}

declare -A times
contenders=(mis well 7zz bsdtar python)
for ((i = 0; i < runs; i++)); do
  for what in "${contenders[@]}"; do
    start=$(date +%s.%N)
    run "$what"
    end=$(date +%s.%N)
    times[$what]+="$(echo "$end - $start" | bc) "
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
peer=""
for what in 7zz bsdtar python; do
  m=$(median "${times[$what]}")
  if [[ -z $peer ]] || (( $(echo "$m < $peer" | bc) )); then peer=$m; fi
done
echo "== $(git -C "$tree" log -1 --format='%h %s' | cut -c1-80), median of $runs"
echo "| contender | median | ratio to fastest peer |"
echo "|---|---|---|"
for what in "${contenders[@]}"; do
  m=$(median "${times[$what]}")
  printf '| %s | %.2f s | %.2f |\n' "$what" "$m" "$(echo "$m / $peer" | bc -l)"
done

echo "== system calls of ours (strace -c -f), mis-cased and well-cased"
for what in mis well; do
  rm -rf "$work/x"
  mkdir -p "$work/x"
  if [[ $what == mis ]]; then mkdir "$work/x/Target"; else mkdir "$work/x/target"; fi
  (cd "$work/x" && strace -f -c -o "$work/strace-$what" "$ours" x "$archive" target/ >/dev/null 2>&1)
  awk -v w="$what" '$NF ~ /^(newfstatat|openat|read|getdents64|total)$/ {print "| " w " | " $NF " | " $4 " |"}' \
    "$work/strace-$what"
done
