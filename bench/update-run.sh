#!/usr/bin/env bash
# The whole update run end to end from a loopback server, natively against curl plus the fastest extractor, and
# under Wine against a plain WinINet loop plus nubilon-unzip.exe (bench/update_run.py does the measuring).
# Usage: bench/update-run.sh [RUNS [WINE_RUNS]]   (default 3 1; environment: BENCH_TREE, the checkout whose
#        updater is measured, default this one (an older commit's worktree gives the "before" table);
#        BENCH_CORPUS, default /dev/shm/nubilon-perf-corpus, kept; BENCH_DIR, default /dev/shm/nubilon-update-$$;
#        BENCH_ADDRESS, default 127.201.9.2 (port 80, so as root); BENCH_WINE=0 skips Wine)
set -euo pipefail

runs=${1:-3}
wine_runs=${2:-1}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tree="$(cd "${BENCH_TREE:-$root}" && pwd)"
work=${BENCH_DIR:-/dev/shm/nubilon-update-$$}
corpus=${BENCH_CORPUS:-/dev/shm/nubilon-perf-corpus}
address=${BENCH_ADDRESS:-127.201.9.2}

for tool in curl 7zz python3 zip; do
  command -v "$tool" >/dev/null || { echo "update-run.sh: $tool is missing" >&2; exit 1; }
done

cleanup() {
  if declare -F wine_env_stop >/dev/null; then wine_env_stop; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"

echo "== build of $tree (native-release)"
cmake --preset native-release -S "$tree" -B "$tree/build/bench-update" >/dev/null
cmake --build "$tree/build/bench-update" -j6 --target nubilon-update >/dev/null
printf '#!/bin/sh\nexit 0\n' >"$work/standin"
chmod +x "$work/standin"
args=(--native-updater "$tree/build/bench-update/src/updater/posix/nubilon-update" --native-standin "$work/standin")

if [[ "${BENCH_WINE:-1}" != 0 ]]; then
  echo "== build of $tree (win32) and of the reference WinINet loop"
  cmake --preset win32 -S "$tree" -B "$tree/build/bench-update-win32" >/dev/null
  cmake --build "$tree/build/bench-update-win32" -j6 \
    --target nubilon-update nubilon-stub nubilon-closewindow nubilon-unzip >/dev/null
  cmake --preset win32 -S "$root" -B "$root/build/bench-update-win32" >/dev/null
  cmake --build "$root/build/bench-update-win32" -j6 --target wininet-get >/dev/null
  win="$tree/build/bench-update-win32"
  args+=(--wine-updater "$win/src/updater/win32/nubilon-update.exe" --wine-standin "$win/src/updater/win32/nubilon-stub.exe"
         --wine-closer "$win/src/updater/win32/nubilon-closewindow.exe" --wine-unzip "$win/src/tools/nubilon-unzip.exe"
         --wine-reference "$root/build/bench-update-win32/tests/updater/wininet-get.exe" --wine-runs "$wine_runs")
  export NUBILON_WINE_NO_TRAP=1
  # shellcheck source=/dev/null
  source "$root/scripts/wine-env" "$win"
fi

echo "== corpus in $corpus"
python3 "$root/bench/corpus.py" "$corpus"

echo "== update runs of $(git -C "$tree" log -1 --format='%h %s' | cut -c1-80)"
python3 "$root/bench/update_run.py" --address "$address" --work "$work" --runs "$runs" "${args[@]}" \
  "$corpus/update168-zip9.zip" "$corpus/small20k-7z.zip"
