#!/usr/bin/env python3
# Side-by-side timing of nubilon-unzip and its peers: interleaved passes, medians, spread, MB/s and peak RSS.
"""Usage:
  measure.py extract --unzip PATH [--floor PATH] [--passes P] [--runs R] --work DIR ARCHIVE...
      nubilon-unzip x against 7zz x, bsdtar -xf and python3 -m zipfile -e, each into a fresh folder; the ratio is
      ours to the fastest peer (target <= 0.90). Before timing, our output is compared file by file with 7-Zip's.
      With --floor (bench/copy-floor.cpp), archives of one stored entry also get the bare copy of that entry
      (read and write, no CRC), timed beside the others as the floor no extractor gets below; not a peer.
  measure.py test --unzip PATH --zlib PATH [--passes P] [--runs R] ARCHIVE
      nubilon-unzip t against the zlib inflate+crc32 loop (bench/zlib-inflate.cpp) on the archive's largest
      deflated entry; the ratio is our throughput to the loop's (target >= 1.20). The loop's own time (printed
      by the program, without its process start and file reading) is what ours is held against.
  measure.py wine --exe PATH --peer-exe PATH [--cpu N] [--passes P] [--runs R] --work DIR ARCHIVE...
      the Windows build's nubilon-unzip.exe against 32-bit 7za.exe, both under Wine (the Wine environment must be
      set up) and pinned to one core (taskset -c N, default 0): `t` of every archive, then `x` into a fresh
      folder; the ratio is ours to 7za.exe's time (target <= 1.00, moonshot <= 0.80).

Every run is one process; wall time from start to exit, peak RSS as /usr/bin/time reports it.
In each pass every archive gets RUNS rounds, and each round runs every contender once, in an order that rotates,
so a drift of the shared machine falls on all contenders alike.
"""
import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

MB = 1 << 20


def run_measured(cmd, cwd=None):
    """Runs cmd (output kept in SCRATCH) and returns (seconds, peak RSS in KB, stdout).

    The command runs under /usr/bin/time, which reports the peak RSS: a child forked by Python itself would count
    the interpreter's own pages before its exec as its peak."""
    out_path, err_path, rss_path = (os.path.join(SCRATCH, n) for n in ("stdout", "stderr", "rss"))
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", rss_path] + cmd, cwd=cwd, stdout=out, stderr=err)
        seconds = time.perf_counter() - start
    if code != 0:
        with open(err_path, errors="replace") as f:
            sys.exit("measure.py: %s failed (%d): %s" % (" ".join(cmd), code, f.read()[:500]))
    with open(out_path, errors="replace") as f, open(rss_path) as r:
        return seconds, int(r.read().split()[-1]), f.read()


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def tree_digest(folder):
    """{relative path: sha256} of every file below folder, and the set of folders."""
    files, dirs = {}, set()
    for base, subdirs, names in os.walk(folder):
        rel = os.path.relpath(base, folder)
        dirs.update(os.path.normpath(os.path.join(rel, d)) for d in subdirs)
        for name in names:
            with open(os.path.join(base, name), "rb") as f:
                files[os.path.normpath(os.path.join(rel, name))] = hashlib.sha256(f.read()).hexdigest()
    return files, dirs


def unpacked_mb(archive):
    with zipfile.ZipFile(archive) as z:
        return sum(i.file_size for i in z.infolist()) / MB


def sample_rounds(archives, contenders, passes, runs):
    """contenders: [(name, make(archive) -> (cmd, cwd or None), after() or None)].
    Returns {(archive, name): [(seconds, peak KB, stdout), ...]}."""
    samples = {}
    for p in range(passes):
        for archive in archives:
            for r in range(runs):
                k = (p * runs + r) % len(contenders)
                for name, make, after in contenders[k:] + contenders[:k]:
                    cmd, cwd = make(archive)
                    result = run_measured(cmd, cwd)
                    samples.setdefault((archive, name), []).append(result)
                    if after:
                        after()
        print("  pass %d of %d done" % (p + 1, passes), file=sys.stderr, flush=True)
    return samples


def describe(times):
    med = statistics.median(times)
    return med, min(times), max(times)


def print_header():
    print("%-22s %7s  %-20s %9s %17s %8s %8s %7s" %
          ("archive", "MB", "contender", "median", "min-max", "MB/s", "peak", "ratio"))


def print_row(archive, mb, name, times, kb, ratio=""):
    med, lo, hi = describe(times)
    spread = "%.0f-%.0f ms" % (lo * 1e3, hi * 1e3)
    peak = "%.1f MB" % (kb / 1024) if kb else "-"
    print("%-22s %7.1f  %-20s %6.0f ms %17s %8.0f %8s %7s" %
          (os.path.basename(archive), mb, name, med * 1e3, spread, mb / med, peak, ratio))


def cmd_extract(a):
    out = os.path.join(a.work, "out")
    peers = [
        ("7zz x", lambda z: (["7zz", "x", "-y", "-bso0", "-bsp0", "-o" + fresh(out), z], None)),
        ("bsdtar -xf", lambda z: (["bsdtar", "-xf", z, "-C", fresh(out)], None)),
        ("python zipfile", lambda z: ([sys.executable, "-m", "zipfile", "-e", z, fresh(out)], None)),
    ]
    ours = ("nubilon-unzip x", lambda z: ([a.unzip, "x", z, fresh(out)], None))

    # Our output must be 7-Zip's, file for file, before its time means anything.
    for z in a.archives:
        reference = fresh(os.path.join(a.work, "reference"))
        subprocess.run(["7zz", "x", "-y", "-bso0", "-bsp0", "-o" + reference, z], check=True)
        run_measured(ours[1](z)[0])
        if tree_digest(out) != tree_digest(reference):
            sys.exit("measure.py: nubilon-unzip's output of %s differs from 7-Zip's" % z)
        shutil.rmtree(reference)
    print("  outputs equal 7-Zip's on every archive", file=sys.stderr, flush=True)

    contenders = [(n, m, None) for n, m in [ours] + peers]
    floor_name = "copy floor"
    floor_archives = set()
    if a.floor:
        for z in a.archives:
            with zipfile.ZipFile(z) as f:
                entries = f.infolist()
            if len(entries) == 1 and entries[0].compress_type == zipfile.ZIP_STORED:
                floor_archives.add(z)
        # Timed in the same rounds as the others; on the other archives it has nothing to do.
        contenders.append((floor_name, lambda z: ([a.floor, z, fresh(out)] if z in floor_archives else ["true"],
                                                  None), None))
    samples = sample_rounds(a.archives, contenders, a.passes, a.runs)
    shutil.rmtree(out, ignore_errors=True)
    print_header()
    worst = 0.0
    peak = 0
    for z in a.archives:
        mb = unpacked_mb(z)
        fastest = min(statistics.median(t for t, _, _ in samples[(z, n)]) for n, _ in peers)
        for name, _, _ in contenders:
            if name == floor_name and z not in floor_archives:
                continue
            s = samples[(z, name)]
            times = [t for t, _, _ in s]
            ratio = ""
            if name == ours[0]:
                value = statistics.median(times) / fastest
                worst = max(worst, value)
                ratio = "%.2f" % value
                peak = max([peak] + [kb for _, kb, _ in s])
            if name == floor_name:
                ratio = "(%.2f)" % (statistics.median(times) / fastest)
            print_row(z, mb, name, times, max(kb for _, kb, _ in s), ratio)
    print("ours / fastest peer, worst archive: %.2f (target <= 0.90)" % worst)
    if floor_archives:
        print("copy floor: the bare read and write of the one stored entry, no CRC; (its time / the fastest peer's)")
    print("peak RSS of nubilon-unzip x, worst archive: %.1f MB (target <= 3 MB)" % (peak / 1024))


def cmd_test(a):
    z = a.archives[0]
    contenders = [
        ("nubilon-unzip t", lambda z: ([a.unzip, "t", z], None), None),
        ("zlib loop", lambda z: ([a.zlib, z], None), None),
    ]
    samples = sample_rounds([z], contenders, a.passes, a.runs)
    with zipfile.ZipFile(z) as f:
        mb = max(i.file_size for i in f.infolist() if i.compress_type == 8) / MB
    ours = [t for t, _, _ in samples[(z, "nubilon-unzip t")]]
    zlib_process = [t for t, _, _ in samples[(z, "zlib loop")]]
    zlib_loop = []
    for _, _, text in samples[(z, "zlib loop")]:
        m = re.search(r"in ([0-9.]+) ms", text)
        zlib_loop.append(float(m.group(1)) / 1e3)
    print_header()
    print_row(z, mb, "nubilon-unzip t", ours, max(kb for _, kb, _ in samples[(z, "nubilon-unzip t")]))
    print_row(z, mb, "zlib (process)", zlib_process, max(kb for _, kb, _ in samples[(z, "zlib loop")]))
    print_row(z, mb, "zlib (loop only)", zlib_loop, 0)
    ratio = statistics.median(zlib_loop) / statistics.median(ours)
    print("throughput ours / zlib loop: %.2f (target >= 1.20); against the zlib process: %.2f" %
          (ratio, statistics.median(zlib_process) / statistics.median(ours)))


def cmd_wine(a):
    out = os.path.join(a.work, "out")
    def winpath(path):  # the Windows programs take Windows names; drive Z: is the root
        return "Z:" + path.replace("/", "\\")

    def pinned(cmd):  # one core for the program and whatever threads it starts
        return ["taskset", "-c", str(a.cpu), "wine"] + cmd

    ours, peer = "nubilon-unzip.exe", "7za.exe"
    contenders = {
        "t": [(ours + " t", lambda z: (pinned([a.exe, "t", winpath(z)]), None), None),
              (peer + " t", lambda z: (pinned([a.peer_exe, "t", "-bso0", "-bsp0", winpath(z)]), None), None)],
        "x": [(ours + " x", lambda z: (pinned([a.exe, "x", winpath(z), winpath(fresh(out))]), None), None),
              (peer + " x", lambda z: (pinned([a.peer_exe, "x", "-y", "-bso0", "-bsp0", "-o" + winpath(fresh(out)),
                                               winpath(z)]), None), None)],
    }
    samples = {}
    for mode in ("t", "x"):
        samples.update(sample_rounds(a.archives, contenders[mode], a.passes, a.runs))
    shutil.rmtree(out, ignore_errors=True)
    print_header()
    worst = 0.0
    for mode in ("t", "x"):
        for z in a.archives:
            mb = unpacked_mb(z)
            peer_time = statistics.median(t for t, _, _ in samples[(z, peer + " " + mode)])
            for name, _, _ in contenders[mode]:
                times = [t for t, _, _ in samples[(z, name)]]
                ratio = ""
                if name.startswith(ours):
                    value = statistics.median(times) / peer_time
                    worst = max(worst, value)
                    ratio = "%.2f" % value
                print_row(z, mb, name, times, max(kb for _, kb, _ in samples[(z, name)]), ratio)
    print("under Wine, one core: ours / 7za.exe, worst archive and mode: %.2f (target <= 1.00, moonshot <= 0.80)"
          % worst)


def main():
    global SCRATCH
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("mode", choices=["extract", "test", "wine"])
    parser.add_argument("archives", nargs="+")
    parser.add_argument("--unzip")
    parser.add_argument("--zlib")
    parser.add_argument("--floor")
    parser.add_argument("--exe")
    parser.add_argument("--peer-exe")
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--work", default="/dev/shm/nubilon-measure")
    parser.add_argument("--passes", type=int, default=3)
    parser.add_argument("--runs", type=int, default=3)
    a = parser.parse_args()
    a.archives = [os.path.abspath(z) for z in a.archives]
    a.work = os.path.abspath(a.work)
    SCRATCH = fresh(os.path.join(a.work, "scratch"))
    {"extract": cmd_extract, "test": cmd_test, "wine": cmd_wine}[a.mode](a)
    shutil.rmtree(SCRATCH, ignore_errors=True)


SCRATCH = None

if __name__ == "__main__":
    main()
