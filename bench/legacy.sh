#!/bin/bash
# Times the legacy methods (shrunk, reduced, imploded) of nubilon-unzip against 7-Zip on the largest real archives.
#
# The external archives are small, so each benchmark archive repeats the compressed entries of one of them (their
# bytes copied unchanged, under new names) until it holds a few MB of output. Everything runs on tmpfs; every
# contender gets the same archives, several runs each, interleaved, and the median counts.
# Usage: bench/legacy.sh [RUNS]   (default 7). Needs a native-release build; makes one in build/bench-legacy.
set -euo pipefail

runs=${1:-7}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
fixtures="${NUBILON_FIXTURES_DIR:-$root/../shared/fixtures/external}"
build="$root/build/bench-legacy"
work="$(mktemp -d /dev/shm/nubilon-legacy-bench.XXXXXX)"
trap '[[ -n "${KEEP_BENCH:-}" ]] || rm -rf "$work"' EXIT

cmake --preset native-release -B "$build" >/dev/null
cmake --build "$build" -j6 --target nubilon-unzip >/dev/null
tool="$build/src/tools/nubilon-unzip"

# name, source archive, method numbers to keep, copies
python3 - "$fixtures" "$work" <<'EOF'
import struct, sys, zipfile
fixtures, work = sys.argv[1:3]
plans = [
    ('shrunk', 'shrink-pkzip10-3entries.zip', {1}, 500),
    ('imploded', 'implode-shrink-pkzip110-15entries.zip', {6}, 12),
    ('imploded-8k-3trees', 'implode-mixed-pkzip10-5entries.zip', {6}, 300),
    ('reduced-2', 'reduce2-pkzip080-15entries.zip', {3}, 12),
    ('reduced-4', 'reduce4-pkzip080-15entries.zip', {5}, 12),
]
for label, source, methods, copies in plans:
    raw = open(f'{fixtures}/{source}', 'rb').read()
    entries = []
    for info in zipfile.ZipFile(f'{fixtures}/{source}').infolist():
        if info.compress_type not in methods:
            continue
        off = info.header_offset
        name_len, extra_len = struct.unpack('<HH', raw[off + 26:off + 30])
        data = raw[off + 30 + name_len + extra_len:off + 30 + name_len + extra_len + info.compress_size]
        entries.append((raw[off:off + 26], data, info))
    out, central, total = bytearray(), bytearray(), 0
    for copy in range(copies):
        for head, data, info in entries:
            name = f'{copy:03d}-{info.filename}'.encode()
            offset = len(out)
            out += head + struct.pack('<HH', len(name), 0) + name + data
            central += (b'PK\x01\x02' + struct.pack('<HH', 0x0A, 0x0A) + head[6:26] +
                        struct.pack('<HHHHHII', len(name), 0, 0, 0, 0, 0x20, offset) + name)
            total += info.file_size
    cd_offset = len(out)
    n = copies * len(entries)
    out += central + b'PK\x05\x06' + struct.pack('<HHHHIIH', 0, 0, n, n, len(central), cd_offset, 0)
    open(f'{work}/{label}.zip', 'wb').write(out)
    open(f'{work}/{label}.size', 'w').write(str(total))
EOF

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
seconds() {  # runs the command once, prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "FAILED: $*" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

printf '%-20s %9s  %-22s %9s %9s  %s\n' archive "out MB" contender "median s" "MB/s" "ours/7zz (time)"
for label in shrunk imploded imploded-8k-3trees reduced-2 reduced-4; do
  zip="$work/$label.zip"
  mb=$(echo "$(cat "$work/$label.size") / 1000000" | bc -l)
  contenders=("nubilon-unzip x" "nubilon-unzip t")
  case $label in reduced-*) ;; *) contenders+=("7zz x") ;; esac
  declare -A times=()
  for ((r = 0; r < runs; r++)); do
    for c in "${contenders[@]}"; do
      rm -rf "$work/out" && mkdir "$work/out"
      case $c in
        "nubilon-unzip x") t=$(seconds "$tool" x "$zip" "$work/out") ;;
        "nubilon-unzip t") t=$(seconds "$tool" t "$zip") ;;
        "7zz x") t=$(seconds 7zz x -y -bso0 -bsp0 -o"$work/out" "$zip") ;;
      esac
      times[$c]+="$t "
    done
  done
  ref=""
  [[ -n "${times[7zz x]:-}" ]] && ref=$(echo "${times[7zz x]}" | tr ' ' '\n' | grep . | median)
  for c in "${contenders[@]}"; do
    m=$(echo "${times[$c]}" | tr ' ' '\n' | grep . | median)
    ratio="-"
    [[ -n "$ref" && "$c" != "7zz x" ]] && ratio=$(printf '%.2f' "$(echo "$m / $ref" | bc -l)")
    printf '%-20s %9.2f  %-22s %9.4f %9.1f  %s\n' "$label" "$mb" "$c" "$m" "$(echo "$mb / $m" | bc -l)" "$ratio"
  done
  unset times
done
