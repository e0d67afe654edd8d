#!/usr/bin/env bash
# The performance benchmark: nubilon-unzip x against 7-Zip, bsdtar and Python's zipfile on the corpus of
# bench/corpus.py; nubilon-unzip t against a zlib inflate+crc32 loop; the legacy methods against 7-Zip
# (bench/legacy.sh); the Windows build under Wine. All on tmpfs, in interleaved passes.
# Usage: bench/perf.sh [PASSES RUNS]   (default 3 3; environment: BENCH_DIR, default /dev/shm/nubilon-perf-$$;
#        BENCH_CORPUS, default /dev/shm/nubilon-perf-corpus, kept for the next run; BENCH_WINE=0 skips Wine)
set -euo pipefail

passes=${1:-3}
runs=${2:-3}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work=${BENCH_DIR:-/dev/shm/nubilon-perf-$$}
corpus=${BENCH_CORPUS:-/dev/shm/nubilon-perf-corpus}
build="$root/build/bench-perf"
build_win32="$root/build/bench-perf-win32"

for tool in g++ zip 7zz bsdtar python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "perf.sh: $tool is missing" >&2; exit 1; }
done

cleanup() {
  if declare -F wine_env_stop >/dev/null; then wine_env_stop; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"
started=$SECONDS

echo "== build (native-release: -O2, link-time optimisation, static C++ runtime) and the zlib peer"
cmake --preset native-release -B "$build" >/dev/null
cmake --build "$build" -j6 --target nubilon-unzip >/dev/null
unzip_tool="$build/src/tools/nubilon-unzip"
g++ -std=c++20 -O2 -Wall -Wextra -o "$work/zlib-inflate" "$root/bench/zlib-inflate.cpp" -lz
g++ -std=c++20 -O2 -Wall -Wextra -o "$work/copy-floor" "$root/bench/copy-floor.cpp"

echo "== corpus in $corpus"
python3 "$root/bench/corpus.py" "$corpus"
archives=("$corpus"/text100-zip9.zip "$corpus"/text100-stored.zip "$corpus"/update168-zip9.zip
          "$corpus"/small20k-stored.zip "$corpus"/small20k-7z.zip)

echo
echo "== 1, 3. extraction, $passes passes x $runs runs (ratio: ours / fastest peer, target <= 0.90; peak RSS <= 3 MB)"
python3 "$root/bench/measure.py" extract --unzip "$unzip_tool" --floor "$work/copy-floor" --passes "$passes" \
  --runs "$runs" --work "$work/extract" "${archives[@]}"

echo
echo "== 2. test (decompress and CRC, no file) against zlib, $passes passes x $runs runs (target >= 1.20)"
python3 "$root/bench/measure.py" test --unzip "$unzip_tool" --zlib "$work/zlib-inflate" --passes "$passes" \
  --runs "$runs" --work "$work/test" "$corpus"/text100-zip9.zip

echo
echo "== 4. shrunk, imploded (ours / 7zz time, target <= 0.80, i.e. >= 1.25 x the throughput) and reduced"
bash "$root/bench/legacy.sh" $((passes * runs))

if [[ "${BENCH_WINE:-1}" != 0 ]]; then
  echo
  echo "== 5. the Windows build under Wine (no target), 1 pass x 2 runs"
  cmake --preset win32 -B "$build_win32" >/dev/null
  cmake --build "$build_win32" -j6 --target nubilon-unzip >/dev/null
  export NUBILON_WINE_NO_TRAP=1
  # shellcheck source=/dev/null
  source "$root/scripts/wine-env" "$build_win32"
  python3 "$root/bench/measure.py" wine --exe "$build_win32/src/tools/nubilon-unzip.exe" --passes 1 --runs 2 \
    --work "$work/wine" "${archives[@]}"
fi

echo
echo "perf.sh took $((SECONDS - started)) s"
