#!/usr/bin/env python3
# Builds the extraction benchmark's corpus from files already on this machine (headers, libraries, programs).
"""Usage: corpus.py DIR

Writes into DIR (skipping archives that already exist):
  text100-zip9.zip     one 100 MB text file (C headers), zip -9
  text100-stored.zip   the same file, zip -0
  update168-zip9.zip   ~168 MB "program update": mostly shared libraries and programs, some text, zip -9
  small20k-stored.zip  20,000 files of 1-4 KB in 100 folders, zip -0
  small20k-7z.zip      the same files, 7-Zip's deflate (7zz a -tzip)
The choice of files is sorted and seeded, so the corpus is the same on every run on the same machine.
"""
import os
import random
import shutil
import subprocess
import sys

MB = 1 << 20
TEXT_SIZE = 100 * MB
UPDATE_SIZE = 168 * MB
SMALL_COUNT = 20000
SMALL_FOLDERS = 100


def walk_files(roots, keep):
    """Regular files (no links) under roots, sorted by path, for which keep(path, size) holds."""
    found = []
    for root in roots:
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                try:
                    size = os.path.getsize(path)
                except OSError:
                    continue
                if keep(path, size):
                    found.append((path, size))
    return found


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def make_text(path):
    """100 MB of C headers, concatenated in path order (repeated if the machine has fewer)."""
    headers = walk_files(["/usr/include"], lambda p, s: p.endswith(".h") and s > 0)
    with open(path, "wb") as out:
        written = 0
        while written < TEXT_SIZE:
            for name, _ in headers:
                with open(name, "rb") as f:
                    data = f.read(TEXT_SIZE - written)
                out.write(data)
                written += len(data)
                if written >= TEXT_SIZE:
                    break


def make_update(folder):
    """About 168 MB: ELF libraries and programs of 16 KB to 8 MB (about nine tenths), headers for the rest."""
    binaries = walk_files(["/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/sbin"],
                          lambda p, s: 16384 <= s <= 8 * MB and is_elf(p))
    texts = walk_files(["/usr/share/doc", "/usr/include"], lambda p, s: 4096 <= s <= MB)
    rng = random.Random(168)
    rng.shuffle(binaries)
    rng.shuffle(texts)
    chosen, total = [], 0
    for pool, budget in ((binaries, UPDATE_SIZE * 9 // 10), (texts, UPDATE_SIZE)):
        for name, size in pool:
            if total + size > budget:
                continue
            chosen.append(name)
            total += size
            if total > budget - 16384:
                break
    for i, name in enumerate(sorted(chosen)):
        sub = "bin" if is_elf(name) else "doc"
        target = os.path.join(folder, sub, "%04d-%s" % (i, os.path.basename(name)))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(name, target)


def make_small(folder, text_file):
    """20,000 files of 1-4 KB: slices of the text file and of libraries, in 100 folders."""
    libs = walk_files(["/usr/lib/x86_64-linux-gnu"], lambda p, s: 65536 <= s <= 4 * MB and is_elf(p))
    rng = random.Random(20000)
    with open(text_file, "rb") as f:
        text = f.read(16 * MB)
    lib_data = []
    for name, _ in libs[:40]:
        with open(name, "rb") as f:
            lib_data.append(f.read())
    for i in range(SMALL_COUNT):
        size = rng.randint(1024, 4096)
        if i % 4 == 3 and lib_data:  # one in four binary
            src = lib_data[rng.randrange(len(lib_data))]
        else:
            src = text
        start = rng.randrange(0, len(src) - size)
        sub = os.path.join(folder, "d%03d" % (i % SMALL_FOLDERS))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%05d.%s" % (i, "bin" if src is not text else "txt")), "wb") as out:
            out.write(src[start:start + size])


def run(args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    work = os.path.join(out, "src")
    text_dir = os.path.join(work, "text")
    text_file = os.path.join(text_dir, "headers.txt")
    if not os.path.exists(text_file):
        os.makedirs(text_dir, exist_ok=True)
        make_text(text_file)

    def archive(name, build):
        target = os.path.join(out, name)
        if os.path.exists(target):
            return
        print("building", name, flush=True)
        build(target + ".part")
        os.rename(target + ".part", target)

    archive("text100-zip9.zip", lambda t: run(["zip", "-q", "-9", "-X", t, "headers.txt"], text_dir))
    archive("text100-stored.zip", lambda t: run(["zip", "-q", "-0", "-X", t, "headers.txt"], text_dir))

    update_dir = os.path.join(work, "update")
    if not os.path.exists(os.path.join(out, "update168-zip9.zip")):
        shutil.rmtree(update_dir, ignore_errors=True)
        make_update(update_dir)
    archive("update168-zip9.zip", lambda t: run(["zip", "-q", "-r", "-9", "-X", t, "."], update_dir))
    shutil.rmtree(update_dir, ignore_errors=True)

    small_dir = os.path.join(work, "small")
    if not all(os.path.exists(os.path.join(out, n)) for n in ("small20k-stored.zip", "small20k-7z.zip")):
        shutil.rmtree(small_dir, ignore_errors=True)
        make_small(small_dir, text_file)
    archive("small20k-stored.zip", lambda t: run(["zip", "-q", "-r", "-0", "-X", t, "."], small_dir))
    # 7zz picks the format by the name's extension, so it writes to a .zip name and is renamed afterwards.
    archive("small20k-7z.zip", lambda t: (run(["7zz", "a", "-tzip", "-mm=Deflate", t + ".zip", "."], small_dir),
                                          os.rename(t + ".zip", t)))
    shutil.rmtree(small_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
