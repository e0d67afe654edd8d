#!/usr/bin/env python3
# The whole update run end to end, from a loopback server (the e2e server), against curl plus the fastest
# extractor (natively) and against a plain WinINet loop plus our own nubilon-unzip.exe (under Wine).
# Run by bench/update-run.sh, which builds the programs and the corpus; see bench/README.md.
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
from server import UpdateServer  # noqa: E402

PACING_PER_LINE = 1.0  # the timer's tick before each download, and one more before installing


class Timing:
    """The server's record of each response: how long it took to send in full."""

    def __init__(self, path: Path):
        self.path = path
        path.write_text("")

    def mark(self):
        return len(self.path.read_text().splitlines())

    def since(self, mark):
        lines = self.path.read_text().splitlines()[mark:]
        return [json.loads(line) for line in lines]


def clean_env(extra):
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy",
                                                                      "no_proxy")}
    env.update(extra)
    return env


# The installation folder is named in lower case, as the updater's InstallDir is: natively a folder whose name
# differs in case is found by a slower, case-blind search of each name (about twice the time of the whole run).
def lay_out(folder: Path, updater: Path, standin: Path, lines):
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    exe = folder / updater.name
    shutil.copy2(updater, exe)
    shutil.copy2(standin, folder / "nubilon.exe")
    (folder / "update.txt").write_text("".join(f"20240101 C{i} {a} {t}\r\n" for i, (a, t) in enumerate(lines)))
    return exe


def download_seconds(records, name):
    return sum(r["seconds"] for r in records if r["path"].endswith("/" + name))


def run_ours(cmd_prefix, exe, folder, env, timing, archives, timeout):
    mark = timing.mark()
    started = time.monotonic()
    proc = subprocess.Popen(cmd_prefix + [str(exe)], cwd=str(folder.parent), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.wait(timeout=timeout)
    total = time.monotonic() - started
    records = timing.since(mark)
    return total - PACING_PER_LINE * (len(archives) + 1), {a: download_seconds(records, a) for a in archives}


def timed(argv, **kwargs):
    started = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    return time.monotonic() - started


def close_latency(cmd_prefix, exe, folder, env, close, after):
    """Starts a run whose download is slow, gives the close command while it downloads, and returns the seconds
    from the close command to the end of the process."""
    proc = subprocess.Popen(cmd_prefix + [str(exe)], cwd=str(folder.parent), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(after)
    started = time.monotonic()
    close(proc)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return float("inf")
    return time.monotonic() - started


def median(values):
    return statistics.median(values)


def row(what, seconds, extra=""):
    print(f"| {what} | {seconds:.2f} s | {extra} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--work", required=True, type=Path)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--native-updater", type=Path)
    ap.add_argument("--native-standin", type=Path)
    ap.add_argument("--wine-updater", type=Path)
    ap.add_argument("--wine-standin", type=Path)
    ap.add_argument("--wine-closer", type=Path)
    ap.add_argument("--wine-unzip", type=Path)
    ap.add_argument("--wine-reference", type=Path)
    ap.add_argument("--wine-runs", type=int, default=1)
    ap.add_argument("big", type=Path)
    ap.add_argument("small", type=Path)
    args = ap.parse_args()

    work = args.work
    served = work / "served"
    served.mkdir(parents=True, exist_ok=True)
    archives = [args.big.name, args.small.name]
    for a in (args.big, args.small):
        target = served / a.name
        if not target.exists():
            target.symlink_to(a.resolve())
    slow = served / "slow.zip"
    if not slow.exists():
        slow.symlink_to(args.small.resolve())
    sizes = {a.name: a.stat().st_size for a in (args.big, args.small)}
    lines = [(args.big.name, ""), (args.small.name, "small\\")]
    timing = Timing(work / "timing.log")
    server = UpdateServer(args.address, served, work / "requests.log", {"slow.zip": "slow"}, slow_pause=0.1)
    server.httpd.timing_file = str(timing.path)
    server.start()
    mb = sizes[args.big.name] / 1e6
    try:
        if args.native_updater:
            native(args, work, timing, archives, lines, sizes, mb)
        if args.wine_updater:
            wine(args, work, timing, archives, lines, sizes, mb)
    finally:
        server.stop()


def native(args, work, timing, archives, lines, sizes, mb):
    env = clean_env({"NUBILON_UPDATE_SERVER_HOST": args.address})
    ours, ours_dl, curl_dl, curl_total, peers = [], [], [], [], {}
    for run in range(args.runs):
        folder = work / "native" / "nubilon"
        exe = lay_out(folder, args.native_updater, args.native_standin, lines)
        total, downloads = run_ours([], exe, folder, env, timing, archives, 600)
        ours.append(total)
        ours_dl.append(downloads[args.big.name])
        # curl, then each extractor, into fresh folders
        peer_dir = work / "native" / "peer"
        if peer_dir.exists():
            shutil.rmtree(peer_dir)
        peer_dir.mkdir(parents=True)
        mark = timing.mark()
        curl_total.append(sum(timed(["curl", "-0", "-s", "-f", "--noproxy", "*", "-o", str(peer_dir / a),
                                     f"http://{args.address}/updates/{a}"]) for a in archives))
        curl_dl.append(download_seconds(timing.since(mark), args.big.name))
        for name, argv in (("7zz", lambda a, d: ["7zz", "x", "-y", f"-o{d}", str(a)]),
                           ("bsdtar", lambda a, d: ["bsdtar", "-xf", str(a), "-C", str(d)]),
                           ("python zipfile", lambda a, d: [sys.executable, "-m", "zipfile", "-e", str(a), str(d)])):
            if shutil.which(argv(Path("x"), Path("y"))[0]) is None:
                continue
            seconds = 0.0
            for a in archives:
                out = peer_dir / f"out-{name.replace(' ', '-')}-{a}"
                out.mkdir()
                seconds += timed(argv(peer_dir / a, out))
                shutil.rmtree(out)
            peers.setdefault(name, []).append(seconds)
    fastest_name, fastest = min(((n, median(v)) for n, v in peers.items()), key=lambda p: p[1])
    peer_total = median(curl_total) + fastest
    print(f"\n### Native ({args.runs} runs, medians; {', '.join(archives)})\n")
    print("| what | time | note |\n|---|--:|---|")
    row(f"download of {args.big.name}, ours", median(ours_dl), f"{mb / median(ours_dl):.0f} MB/s")
    row(f"download of {args.big.name}, curl", median(curl_dl), f"{mb / median(curl_dl):.0f} MB/s; ours at "
        f"{median(curl_dl) / median(ours_dl):.2f} of curl's throughput (goal >= 0.50)")
    row("whole run minus pacing, ours", median(ours), f"{len(archives) + 1} s of pacing taken off")
    row(f"curl + {fastest_name} (fastest peer)", peer_total,
        f"curl {median(curl_total):.2f} s + extraction {fastest:.2f} s; ours / peers = "
        f"{median(ours) / peer_total:.2f} (goal <= 1.5)")
    for name, values in sorted(peers.items()):
        row(f"extraction by {name}", median(values), "")
    folder = work / "native" / "nubilon"
    exe = lay_out(folder, args.native_updater, args.native_standin, [("slow.zip", "")])
    latency = close_latency([], exe, folder, env, lambda p: p.send_signal(signal.SIGINT), 2.0)
    row("close command while downloading, until the process ended", latency, "SIGINT at 2 s into a 4 s download")


def wine(args, work, timing, archives, lines, sizes, mb):
    win = lambda p: "Z:" + str(p.resolve()).replace("/", "\\")  # noqa: E731
    env = clean_env({"NUBILON_UPDATE_SERVER_HOST": args.address})
    ours, ours_dl, ref_dl, ref_total, unzip_total = [], [], [], [], []
    for run in range(args.wine_runs):
        folder = work / "wine" / "nubilon"
        exe = lay_out(folder, args.wine_updater, args.wine_standin, lines)
        total, downloads = run_ours(["wine"], exe, folder, env, timing, archives, 1800)
        ours.append(total)
        ours_dl.append(downloads[args.big.name])
        peer_dir = work / "wine" / "peer"
        if peer_dir.exists():
            shutil.rmtree(peer_dir)
        peer_dir.mkdir(parents=True)
        mark = timing.mark()
        ref_total.append(timed(["wine", str(args.wine_reference), args.address, win(peer_dir), *archives], env=env))
        ref_dl.append(download_seconds(timing.since(mark), args.big.name))
        seconds = 0.0
        for a in archives:
            out = peer_dir / f"out-{a}"
            out.mkdir()
            seconds += timed(["wine", str(args.wine_unzip), "x", win(peer_dir / a), win(out)], env=env)
        unzip_total.append(seconds)
    peer_total = median(ref_total) + median(unzip_total)
    print(f"\n### Under Wine ({args.wine_runs} runs, medians; {', '.join(archives)})\n")
    print("| what | time | note |\n|---|--:|---|")
    row(f"download of {args.big.name}, ours", median(ours_dl), f"{mb / median(ours_dl):.1f} MB/s; "
        f"{median(ours_dl) / median(ref_dl):.2f} x the reference loop (goal <= 1.5)")
    row(f"download of {args.big.name}, WinINet loop (64 KB blocks)", median(ref_dl),
        f"{mb / median(ref_dl):.1f} MB/s")
    row("whole run minus pacing, ours", median(ours), f"{len(archives) + 1} s of pacing taken off")
    row("WinINet loop + nubilon-unzip.exe", peer_total,
        f"loop {median(ref_total):.2f} s + extraction {median(unzip_total):.2f} s; ours / peers = "
        f"{median(ours) / peer_total:.2f}")
    folder = work / "wine" / "nubilon"
    exe = lay_out(folder, args.wine_updater, args.wine_standin, [("slow.zip", "")])

    def close(proc):
        subprocess.run(["wine", str(args.wine_closer), win(exe), "10000"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=40)

    latency = close_latency(["wine"], exe, folder, env, close, 2.0)
    row("close command while downloading, until the process ended", latency,
        "WM_CLOSE at 2 s into a 4 s download (includes starting the closer under Wine)")


if __name__ == "__main__":
    main()
