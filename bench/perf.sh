#!/usr/bin/env bash
# The performance benchmark: nubilon-unzip x against 7-Zip, bsdtar and Python's zipfile on the corpus of
# bench/corpus.py; nubilon-unzip t against a zlib inflate+crc32 loop; the legacy methods against 7-Zip
# (bench/legacy.sh); the Windows build against 32-bit 7za.exe under Wine, on one core. All on tmpfs, in
# interleaved passes.
# Usage: bench/perf.sh [PASSES RUNS]   (default 3 3; environment: BENCH_DIR, default /dev/shm/nubilon-perf-$$;
#        BENCH_CORPUS, default /dev/shm/nubilon-perf-corpus, kept for the next run; BENCH_WINE=0 skips Wine;
#        BENCH_CPU, the core of the Wine rows, default the last; BENCH_PEER_CACHE, where 7za.exe is kept)
set -euo pipefail

passes=${1:-3}
runs=${2:-3}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work=${BENCH_DIR:-/dev/shm/nubilon-perf-$$}
corpus=${BENCH_CORPUS:-/dev/shm/nubilon-perf-corpus}
build="$root/build/bench-perf"
build_win32="$root/build/bench-perf-win32"

for tool in g++ zip 7zz bsdtar python3 taskset /usr/bin/time; do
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

# The 32-bit Windows peer: 7za.exe 21.07 x86 of the npm package 7zip-bin 5.2.0, fetched once into a cache outside
# the checkout (BENCH_PEER_CACHE) and checked against the digest of the file this benchmark was set up with.
fetch_7za() {
  local cache=${BENCH_PEER_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nubilon-bench}
  local exe="$cache/7zip-bin-5.2.0/win/ia32/7za.exe"
  local digest=31fd52f8996986623cf52c3b4d0f7ac74a9dec63fc16c902cef673eed550c435
  if [[ ! -f "$exe" ]]; then
    command -v npm >/dev/null || { echo "perf.sh: npm is missing (needed once to fetch 7za.exe)" >&2; return 1; }
    local tmp
    tmp=$(mktemp -d)
    (cd "$tmp" && npm pack --silent 7zip-bin@5.2.0 >/dev/null) &&
      mkdir -p "$cache/7zip-bin-5.2.0" &&
      tar -xzf "$tmp"/7zip-bin-5.2.0.tgz -C "$cache/7zip-bin-5.2.0" --strip-components=1 package/win/ia32/7za.exe
    rm -rf "$tmp"
  fi
  if [[ "$(sha256sum "$exe" 2>/dev/null | cut -d' ' -f1)" != "$digest" ]]; then
    echo "perf.sh: $exe is missing or not the expected 7za.exe 21.07 x86" >&2
    return 1
  fi
  peer_7za=$exe
}

if [[ "${BENCH_WINE:-1}" != 0 ]]; then
  echo
  echo "== 5. the Windows build against 32-bit 7za.exe, both under Wine on one core (ratio: ours / 7za.exe," \
       "target <= 1.00, moonshot <= 0.80), 1 pass x $runs runs"
  fetch_7za
  cmake --preset win32 -B "$build_win32" >/dev/null
  cmake --build "$build_win32" -j6 --target nubilon-unzip >/dev/null
  export NUBILON_WINE_NO_TRAP=1
  # shellcheck source=/dev/null
  source "$root/scripts/wine-env" "$build_win32"
  python3 "$root/bench/measure.py" wine --exe "$build_win32/src/tools/nubilon-unzip.exe" --peer-exe "$peer_7za" \
    --cpu "${BENCH_CPU:-$(($(nproc) - 1))}" --passes 1 --runs "$runs" --work "$work/wine" "${archives[@]}"
fi

echo
echo "perf.sh took $((SECONDS - started)) s"
