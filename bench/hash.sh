#!/usr/bin/env bash
# SHA-256 of archives as the updater checks them (list word 5): the throughput of the native and the Windows build
# (under Wine), against coreutils' sha256sum and OpenSSL, and what the check adds to installing the update archive
# of bench/corpus.py (168 MB of programs and libraries, about 61 MB packed): hashing it, next to unpacking it with
# the same build.
#
# The hashing is timed through `nubilon-list line`, which reads and hashes a file exactly as the installation
# phase does (the same routine, 64 KB reads); its start-up is measured on a tiny file and taken off.
# Usage: bench/hash.sh [RUNS]   (default 5; environment: BENCH_DIR, default /dev/shm/nubilon-hash-$$;
#        BENCH_CORPUS, default /dev/shm/nubilon-perf-corpus, kept; BENCH_WINE=0 skips the Windows build)
set -euo pipefail

runs=${1:-5}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work=${BENCH_DIR:-/dev/shm/nubilon-hash-$$}
corpus=${BENCH_CORPUS:-/dev/shm/nubilon-perf-corpus}
build="$root/build/bench-hash"
build_win32="$root/build/bench-hash-win32"

cleanup() {
  if declare -F wine_env_stop >/dev/null; then wine_env_stop; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"

echo "== build (native-release; win32 unless BENCH_WINE=0)"
cmake --preset native-release -B "$build" -DNUBILON_TESTS=OFF >/dev/null
cmake --build "$build" -j6 --target nubilon-list nubilon-unzip >/dev/null
wine_list="" wine_unzip=""
if [[ "${BENCH_WINE:-1}" != 0 ]]; then
  cmake --preset win32 -B "$build_win32" -DNUBILON_TESTS=OFF >/dev/null
  cmake --build "$build_win32" -j6 --target nubilon-list nubilon-unzip >/dev/null
  export NUBILON_WINE_NO_TRAP=1
  # shellcheck source=/dev/null
  source "$root/scripts/wine-env" "$build_win32" >/dev/null
  wine_list="$build_win32/src/tools/nubilon-list.exe"
  wine_unzip="$build_win32/src/tools/nubilon-unzip.exe"
fi

echo "== corpus in $corpus"
python3 "$root/bench/corpus.py" "$corpus" >/dev/null

python3 - "$runs" "$work" "$corpus/update168-zip9.zip" "$build/src/tools/nubilon-list" \
  "$build/src/tools/nubilon-unzip" "$wine_list" "$wine_unzip" <<'EOF'
import hashlib, os, shutil, statistics, subprocess, sys, time

runs, work, update, native_list, native_unzip, wine_list, wine_unzip = sys.argv[1:8]
runs = int(runs)
MB = 1 << 20

def timed(argv, cwd=None):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, cwd=cwd)
    return time.perf_counter() - start

def median(argv, before=None):
    times = []
    for _ in range(runs):
        if before:
            before()
        times.append(timed(argv))
    return statistics.median(times)

BIG_MB = 1024
big = os.path.join(work, "random.bin")
tiny = os.path.join(work, "tiny.bin")
with open(big, "wb") as f:
    for _ in range(BIG_MB // 64):
        f.write(os.urandom(64 * MB))
with open(tiny, "wb") as f:
    f.write(b"x")
expected = hashlib.sha256(open(update, "rb").read()).hexdigest()

builds = [("native", [native_list], [native_unzip])]
if wine_list:
    builds.append(("win32 under Wine", ["wine", wine_list], ["wine", wine_unzip]))

print(f"\n== SHA-256 throughput over a {BIG_MB} MB file on tmpfs (median of {runs}; start-up taken off)")
print(f"{'build':18} {'MB/s':>8}")
for name, list_tool, _ in builds:
    start_up = median(list_tool + ["line", tiny])
    seconds = median(list_tool + ["line", big]) - start_up
    print(f"{name:18} {BIG_MB / seconds:8.0f}")
for name, argv in (("sha256sum (peer)", ["sha256sum", big]), ("openssl (peer)", ["openssl", "sha256", big])):
    if shutil.which(argv[0]):
        print(f"{name:18} {BIG_MB / median(argv):8.0f}")

size = os.path.getsize(update) / MB
print(f"\n== the update archive ({size:.0f} MB packed): hashing it against unpacking it (median of {runs})")
print(f"{'build':18} {'hash s':>8} {'unpack s':>9} {'extra':>7}")
for name, list_tool, unzip_tool in builds:
    out = subprocess.run(list_tool + ["line", update], check=True, capture_output=True, text=True).stdout
    if out.split()[4] != expected:
        sys.exit(f"{name}: nubilon-list gives {out.split()[4]}, hashlib {expected}")
    start_up = median(list_tool + ["line", tiny])
    hash_s = median(list_tool + ["line", update]) - start_up
    target = os.path.join(work, "x")
    unpack_s = median(unzip_tool + ["x", update, target],
                      before=lambda: (shutil.rmtree(target, ignore_errors=True), os.mkdir(target)))
    print(f"{name:18} {hash_s:8.2f} {unpack_s:9.2f} {100 * hash_s / unpack_s:6.1f}%")
EOF
