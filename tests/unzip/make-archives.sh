#!/bin/sh
# Makes the archives the engine tests read, with real tools on the host: zip (stored, deflated, streamed to a
# pipe so that entries carry data descriptors; ZIP64 records forced), Python's zipfile (also streamed, and with
# ZIP64 local headers forced) and 7-Zip; then lets 7-Zip
# extract each of them, and the external fixtures, as the oracle for the engine's output.
# Usage: make-archives.sh OUTDIR [FIXTURESDIR]
set -eu

out=$1
fixtures=${2:-}
rm -rf "$out"
mkdir -p "$out/oracle"
src="$out/tree"
mkdir -p "$src"

# A deterministic tree: compressible text, incompressible bytes (deflate then writes stored blocks), long runs,
# an empty file, an empty folder, nested folders and a name with blanks.
python3 - "$src" <<'EOF'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(20261220)
def put(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
words = [b'cloud', b'front', b'pressure', b'isobar', b'wind', b'rain', b'station', b'forecast', b'\n']
put('readme.txt', b'Nubilon test tree\r\n' * 40)
put('text/words.txt', b' '.join(rnd.choice(words) for _ in range(60000)))
put('text/lines.txt', b''.join(b'line %06d of the sample\n' % i for i in range(9000)))
put('bin/random.bin', bytes(rnd.getrandbits(8) for _ in range(140000)))
put('bin/zeros.bin', bytes(300000))
put('bin/mixed.bin', b''.join(bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(1, 200))) * rnd.randrange(1, 40)
                               for _ in range(600)))
put('empty.dat', b'')
put('a/b/c/deep file.txt', b'deep\n' * 3)
os.makedirs(os.path.join(root, 'emptydir'), exist_ok=True)
EOF

# Every archive gets the entries in the same order, so that listings compare.
cd "$src"
zip -qr -0 "$out/zip-stored.zip" .
zip -qr -9 "$out/zip-deflate9.zip" .
zip -qr -1 "$out/zip-deflate1.zip" .
zip -qr - . | cat > "$out/zip-streamed.zip"
zip -qr -0 - . | cat > "$out/zip-streamed-stored.zip"
zip -qr -fz "$out/zip-zip64.zip" .
7zz a -tzip -mx=9 "$out/7z-deflate9.zip" . >/dev/null
7zz a -tzip -mx=1 "$out/7z-deflate1.zip" . >/dev/null
7zz a -tzip -mx=0 "$out/7z-stored.zip" . >/dev/null
python3 - "$out" <<'EOF'
import os, sys, zipfile
out = sys.argv[1]
class Unseekable:
    """A write-only stream: zipfile then puts a data descriptor behind every entry."""
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
def fill(z):
    for base, dirs, files in sorted(os.walk('.')):
        dirs.sort()
        for d in dirs:
            z.write(os.path.join(base, d))
        for name in sorted(files):
            z.write(os.path.join(base, name))
for name, method in (('py-deflated.zip', zipfile.ZIP_DEFLATED), ('py-stored.zip', zipfile.ZIP_STORED)):
    with zipfile.ZipFile(os.path.join(out, name), 'w', method) as z:
        fill(z)
with open(os.path.join(out, 'py-streamed.zip'), 'wb') as f:
    with zipfile.ZipFile(Unseekable(f), 'w', zipfile.ZIP_DEFLATED) as z:
        fill(z)
# ZIP64 local headers on every file (sizes 0xFFFFFFFF, the real ones in the extra field).
with zipfile.ZipFile(os.path.join(out, 'py-zip64.zip'), 'w', zipfile.ZIP_DEFLATED) as z:
    for base, dirs, files in sorted(os.walk('.')):
        dirs.sort()
        for d in dirs:
            z.write(os.path.join(base, d))
        for name in sorted(files):
            path = os.path.join(base, name)
            with open(path, 'rb') as src, z.open(zipfile.ZipInfo.from_file(path), 'w', force_zip64=True) as dst:
                dst.write(src.read())
EOF
cd "$out"
rm -rf "$src"

# Names meant in UTF-8, written by Python's zipfile and by 7-Zip (both set flag bit 11 for them): an umlaut that
# Windows-1252 has, Greek and CJK names that it lacks, and a plain name. Not in the oracle loop below: the Windows
# build refuses some of them.
names="$out/names"
mkdir -p "$names/tree/umlaut" "$names/tree/greek" "$names/tree/cjk"
printf 'umlaut\n' > "$names/tree/umlaut/Gr$(printf '\303\274\303\237')e.txt"
printf 'greek\n' > "$names/tree/greek/$(printf '\316\251\316\274\316\255\316\263\316\261').txt"
printf 'cjk\n' > "$names/tree/cjk/$(printf '\346\227\245\346\234\254\350\252\236').txt"
printf 'plain\n' > "$names/tree/plain.txt"
(cd "$names/tree" && LC_ALL=C.UTF-8 7zz a -tzip "$names/7z-utf8.zip" . >/dev/null)
python3 - "$names" <<'EOF'
import os, sys, zipfile
root = sys.argv[1]
tree = os.path.join(root, 'tree')
with zipfile.ZipFile(os.path.join(root, 'py-utf8.zip'), 'w', zipfile.ZIP_DEFLATED) as z:
    for base, dirs, files in sorted(os.walk(tree)):
        for name in sorted(files):
            z.write(os.path.join(base, name), os.path.relpath(os.path.join(base, name), tree))
EOF
rm -rf "$names/tree"

for archive in *.zip; do
  7zz x -y -o"oracle/${archive%.zip}" "$archive" >/dev/null
done
# The external fixtures: 7-Zip's output where it has one (it refuses some on purpose).
if [ -n "$fixtures" ] && [ -d "$fixtures" ]; then
  for archive in "$fixtures"/*.zip; do
    name=$(basename "$archive" .zip)
    7zz x -y -o"oracle/external/$name" "$archive" >/dev/null 2>&1 || true
  done
fi
touch "$out/.complete"
