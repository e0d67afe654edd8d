#!/usr/bin/env bash
# Many files in one folder: nubilon-unzip x (native-release build) against 7-Zip on archives of 4,000, 16,000 and
# 65,535 small files that all lie in one folder, on tmpfs. The time per file must stay flat as the folder grows
# (every new name is looked up in its folder without regard to case).
# Usage: bench/one-folder.sh [RUNS [COUNTS...]]   (default 3 runs; 4000 16000 65535 files; environment:
#        BENCH_DIR, default /dev/shm/nubilon-one-folder-$$; BENCH_UNZIP, another nubilon-unzip to time)
set -euo pipefail

runs=${1:-3}
shift || true
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(4000 16000 65535)
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench-engine"
work=${BENCH_DIR:-/dev/shm/nubilon-one-folder-$$}

for tool in 7zz python3; do
  command -v "$tool" >/dev/null || { echo "one-folder.sh: $tool is missing" >&2; exit 1; }
done
if [[ -n "${BENCH_UNZIP:-}" ]]; then
  unzip_tool=$BENCH_UNZIP
else
  cmake --preset native-release -B "$build" >/dev/null
  cmake --build "$build" -j6 --target nubilon-unzip >/dev/null
  unzip_tool="$build/src/tools/nubilon-unzip"
fi

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# One stored entry of a few bytes per file, all in data/, in an order unlike the listing's.
for n in "${counts[@]}"; do
  python3 - "$work/files$n.zip" "$n" <<'PY'
import sys, zipfile
path, n = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    for i in range(n):
        z.writestr("data/F%05d.txt" % ((i * 7919) % n), b"%d\n" % i)
PY
done

# Median wall time of RUNS runs of a command, each into a fresh folder.
median() {
  local times=() t0 t1
  for ((r = 0; r < runs; r++)); do
    rm -rf "$work/out"
    mkdir -p "$work/out"
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'
}

printf '%-8s %12s %12s %10s %14s\n' files nubilon-unzip 7zz ratio "us per file"
for n in "${counts[@]}"; do
  ours=$(median "$unzip_tool" x "$work/files$n.zip" "$work/out")
  [[ $(find "$work/out/data" -type f | wc -l) -eq $n ]] || { echo "one-folder.sh: not all $n files extracted" >&2; exit 1; }
  peer=$(median 7zz x -y -o"$work/out" "$work/files$n.zip")
  printf '%-8s %10.2f s %10.2f s %10.2f %14.1f\n' "$n" "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)" \
    "$(echo "$ours * 1000000 / $n" | bc -l)"
done
