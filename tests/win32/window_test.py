#!/usr/bin/env python3
# Checks of nubilon-update.exe's own window under Wine, beyond what the shared scenarios see through the run's logs.
#
#   window_and_bars  the window as the user sees it (caption, dialog frame with only the system menu, 330 x 32
#                    client area centred on the screen, two 16-pixel progress controls), that the embedded
#                    manifest brings in version 6 of the common controls, and that the controls follow the run's
#                    bars during a slow download
#   close_during_download  the user's close command half-way through a download ends the program at once: the
#                    file stays as far as it got, nothing further is fetched or installed, nothing is started
#   no_display       without an X display the window cannot be created: the program says so and ends non-zero
#                    at once instead of waiting for messages that never come
#   dpi_144, dpi_192 on a screen of 144 or 192 DPI (LogPixels, in a private copy of the prefix) the client area
#                    and the bars are scaled by DPI / 96 and the window is centred; the window tests of
#                    mainwindow_test.cpp, run in the same session, check the font in the window's own process
# Usage: window_test.py --check NAME --updater PATH --address 127.0.0.N [--window-tests PATH]
#        (inside scripts/wine-env)
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

import wine_launcher  # noqa: E402
from server import UpdateServer  # noqa: E402

CAPTION = "Downloading Nubilon Program Components ..."
SLOW_SIZE = 40000


def describe(exe: Path, keep: bool):
    """The closer's description of the window ({key: [values]}, "child" lines as a list), closing it unless keep."""
    argv = ["wine", str(wine_launcher._bin("nubilon-closewindow.exe")), "--describe"]
    argv += ["--keep"] if keep else []
    argv += [wine_launcher._windows_path(exe), "10000"]
    code, output = wine_launcher._run(argv, 60)
    if code != 0:
        raise AssertionError(f"the window was not found: {output}")
    facts = {"child": []}
    for line in output.splitlines():
        key, _, rest = line.partition(" ")
        if key == "child":
            facts["child"].append(rest.split())
        else:
            facts[key] = rest
    return facts


def progress_states(log: Path, bar: str):
    if not log.exists():
        return []
    return [tuple(int(v) for v in line.split()[1:]) for line in log.read_text().splitlines()
            if line.split()[:1] == [bar]]


def check_window_and_bars(updater: Path, address: str, work: Path):
    failures = []
    install = work / "Nubilon"
    served = work / "served"
    install.mkdir()
    served.mkdir()
    exe = install / "nubilon-update.exe"
    shutil.copy2(updater, exe)
    (served / "slow.zip").write_bytes(bytes(range(256)) * (SLOW_SIZE // 256) + b"x" * (SLOW_SIZE % 256))
    (install / "update.txt").write_bytes(b"20240101 Slow slow.zip\r\n")
    log = work / "progress.log"
    # Wine's loader trace names every DLL with the folder it came from: the side-by-side one for the manifest.
    env = dict(os.environ, NUBILON_UPDATE_SERVER_HOST=address, NUBILON_PROGRESS_LOG=wine_launcher.env_path(log),
               NUBILON_MESSAGE_LOG=wine_launcher.env_path(work / "messages.log"), WINEDEBUG="-all,+loaddll")
    server = UpdateServer(address, served, work / "requests.log", {"slow.zip": "slow"}, slow_pause=0.15).start()
    try:
        proc = wine_launcher.start(exe, [], env, work)
        try:
            # Before the first tick (one second after creation) the bars stand as stored.
            first = describe(exe, keep=True)
            expect = {
                "caption": CAPTION,
                "style": "caption 1 sysmenu 1 thickframe 0 minimizebox 0 maximizebox 0 dlgmodalframe 1",
                "client": "330 32",
            }
            for key, value in expect.items():
                if first.get(key) != value:
                    failures.append(f"{key}: {first.get(key)!r}, expected {value!r}")
            left, top, width, height = (int(v) for v in first["frame"].split())
            screen_w, screen_h = (int(v) for v in first["screen"].split())
            if abs(left - (screen_w - width) // 2) > 1 or abs(top - (screen_h - height) // 2) > 1:
                failures.append(f"the window at {left},{top} ({width}x{height}) is not centred on {screen_w}x{screen_h}")
            bars = [c for c in first["child"] if c[0] == "msctls_progress32"]
            shapes = [" ".join(c[1:]) for c in bars]
            expected_shapes = ["0 0 330 16 range 0 100 pos 0 visible 1", "0 16 330 16 range 0 100 pos 0 visible 1"]
            if len(first["child"]) != 2 or shapes != expected_shapes:
                failures.append(f"controls {first['child']!r}, expected two bars {expected_shapes!r}")

            # Half-way through the slow download the controls show what the run's bars hold.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not any(
                    m == SLOW_SIZE and 0 < p < SLOW_SIZE // 2 for m, p in progress_states(log, "1")):
                time.sleep(0.05)
            during = describe(exe, keep=True)
            states1, states2 = progress_states(log, "1"), progress_states(log, "2")
            shown = [c for c in during["child"] if c[0] == "msctls_progress32"]
            if len(shown) != 2:
                failures.append(f"controls during the download: {during['child']!r}")
            else:
                m1, p1 = int(shown[0][7]), int(shown[0][9])
                m2, p2 = int(shown[1][7]), int(shown[1][9])
                if m1 != SLOW_SIZE or not 0 < p1 < SLOW_SIZE or (m1, p1) not in states1:
                    failures.append(f"current-file control at {p1} of {m1}, bar states {states1[-3:]!r}")
                if m2 != 1000 or not 0 < p2 < 1000 or (m2, p2) not in states2:
                    failures.append(f"whole-run control at {p2} of {m2}, bar states {states2[-3:]!r}")
            # The run goes on to its end by itself: the download completes, the non-archive is removed.
            output, _ = proc.communicate(timeout=60)
            if proc.returncode != 0:
                failures.append(f"exit code {proc.returncode}")
            comctl = [line for line in output.decode(errors="replace").splitlines() if "comctl32" in line.lower()]
            if not any("common-controls" in line.lower() and "_6.0." in line for line in comctl):
                failures.append(f"common controls 6 were not loaded: {comctl!r}")
        except Exception as e:
            failures.append(f"{type(e).__name__}: {e}")
            wine_launcher.stop(proc)
    finally:
        server.stop()
    if (install / "slow.zip").exists():
        failures.append("slow.zip was left behind")
    if (work / "messages.log").exists():
        failures.append("messages were shown: " + (work / "messages.log").read_text(errors="replace"))
    return failures


def check_close_during_download(updater: Path, address: str, work: Path):
    failures = []
    install = work / "Nubilon"
    served = work / "served"
    install.mkdir()
    served.mkdir()
    exe = install / "nubilon-update.exe"
    shutil.copy2(updater, exe)
    wine_launcher.install_standin(install)
    (served / "slow.zip").write_bytes(b"s" * SLOW_SIZE)
    (served / "tools.zip").write_bytes(b"never fetched")
    (install / "update.txt").write_bytes(b"20240101 Slow slow.zip\r\n20240101 Tools tools.zip\r\n")
    log = work / "progress.log"
    standin = work / "standin.log"
    env = dict(os.environ, NUBILON_UPDATE_SERVER_HOST=address, NUBILON_PROGRESS_LOG=wine_launcher.env_path(log),
               NUBILON_STANDIN_LOG=wine_launcher.env_path(standin))
    server = UpdateServer(address, served, work / "requests.log", {"slow.zip": "slow"}, slow_pause=0.15).start()
    try:
        proc = wine_launcher.start(exe, [], env, work)
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not any(
                    m == SLOW_SIZE and 0 < p < SLOW_SIZE // 2 for m, p in progress_states(log, "1")):
                time.sleep(0.05)
            wine_launcher.close(proc)
            closed = time.monotonic()
            proc.communicate(timeout=30)
            if time.monotonic() - closed > 3:
                failures.append(f"the program ended {time.monotonic() - closed:.1f} s after the close command")
            if proc.returncode != 0:
                failures.append(f"exit code {proc.returncode}")
        except Exception as e:
            failures.append(f"{type(e).__name__}: {e}")
            wine_launcher.stop(proc)
    finally:
        server.stop()
    partial = install / "slow.zip"
    size = partial.stat().st_size if partial.exists() else -1
    if not 0 < size < SLOW_SIZE:
        failures.append(f"slow.zip has {size} bytes, expected the part received before the close")
    if [r["path"] for r in server.requests()] != ["/updates/slow.zip"]:
        failures.append(f"requests {server.requests()!r}")
    time.sleep(0.5)  # a main program started by mistake would have left its mark by now
    if standin.exists():
        failures.append("the main program was started")
    return failures


def check_no_display(updater: Path, address: str, work: Path):
    failures = []
    install = work / "Nubilon"
    install.mkdir()
    exe = install / "nubilon-update.exe"
    shutil.copy2(updater, exe)
    (install / "update.txt").write_bytes(b"20240101 Tools tools.zip\r\n")
    # A session of its own: a window-less process in the shared one could leave its desktop without a display.
    prefix = work / "prefix"
    wine_launcher.copy_prefix(Path(os.environ["WINEPREFIX"]), prefix)
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    env.update(WINEPREFIX=str(prefix), NUBILON_UPDATE_SERVER_HOST=address)
    try:
        proc = wine_launcher._WineProcess(["wine", str(exe)], env=env, cwd=str(work))
        try:
            output, _ = proc.communicate(timeout=30)
            if proc.returncode == 0:
                failures.append("exit code 0 without a window")
            if b"the window cannot be created" not in output:
                failures.append(f"no word of the missing window: {output[-300:]!r}")
        except subprocess.TimeoutExpired:
            failures.append("the program waited without a window")
            wine_launcher.stop(proc)
        if (install / "tools.zip").exists():
            failures.append("a download began without a window")
    finally:
        wine_launcher.end_session(env)
    return failures


# Client area, bar height and font height at a DPI: 96-DPI sizes scaled as MulDiv rounds.
DPI_LAYOUTS = {144: (495, 48, 24, -17), 192: (660, 64, 32, -22)}
DESKTOP = r"HKCU\Control Panel\Desktop"  # where Wine, like Windows, keeps the user's DPI (LogPixels)


def check_dpi(dpi, updater: Path, address: str, work: Path, window_tests: Path):
    failures = []
    width, height, bar, _ = DPI_LAYOUTS[dpi]
    install = work / "Nubilon"
    install.mkdir()
    exe = install / "nubilon-update.exe"
    shutil.copy2(updater, exe)
    # Nothing listens at the address; the window is closed before the first step anyway.
    (install / "update.txt").write_bytes(b"20240101 Tools tools.zip\r\n")
    with wine_launcher.private_session(dict(os.environ), work, [(DESKTOP, "LogPixels", "REG_DWORD", str(dpi))]) as env:
        env["NUBILON_UPDATE_SERVER_HOST"] = address
        proc = wine_launcher.start(exe, [], env, work)
        try:
            argv = ["wine", str(wine_launcher._bin("nubilon-closewindow.exe")), "--describe",
                    wine_launcher._windows_path(exe), "10000"]
            code, output = wine_launcher._run(argv, 60, env)
            if code != 0:
                raise AssertionError(f"the window was not found: {output}")
            facts = dict(line.partition(" ")[::2] for line in output.splitlines() if not line.startswith("child"))
            children = [line.split()[1:] for line in output.splitlines() if line.startswith("child")]
            if facts.get("client") != f"{width} {height}":
                failures.append(f"client {facts.get('client')!r}, expected {width} x {height}")
            shapes = [" ".join(c[:5]) for c in children]
            expected = [f"msctls_progress32 0 0 {width} {bar}", f"msctls_progress32 0 {bar} {width} {height - bar}"]
            if shapes != expected:
                failures.append(f"bars {shapes!r}, expected {expected!r}")
            left, top, frame_w, frame_h = (int(v) for v in facts["frame"].split())
            screen_w, screen_h = (int(v) for v in facts["screen"].split())
            if abs(left - (screen_w - frame_w) // 2) > 1 or abs(top - (screen_h - frame_h) // 2) > 1:
                failures.append(f"the window at {left},{top} ({frame_w}x{frame_h}) is not centred on "
                                f"{screen_w}x{screen_h}")
            proc.communicate(timeout=30)
        except Exception as e:
            failures.append(f"{type(e).__name__}: {e}")
            wine_launcher.stop(proc)
        # The font is seen only inside the window's process: the window tests, in this session, at this DPI.
        code, output = wine_launcher._run(["wine", str(window_tests), "--gtest_filter=WindowDpi.*"], 120,
                                          dict(env, NUBILON_TEST_DPI=str(dpi)))
        if code != 0:
            failures.append(f"the window tests failed at {dpi} DPI:\n{output}")
    return failures


CHECKS = {
    "window_and_bars": check_window_and_bars,
    "close_during_download": check_close_during_download,
    "no_display": check_no_display,
    "dpi_144": lambda *a: check_dpi(144, *a),
    "dpi_192": lambda *a: check_dpi(192, *a),
}


def main():
    parser = argparse.ArgumentParser(description="Wine-only checks of the Windows front end")
    parser.add_argument("--check", required=True, choices=sorted(CHECKS))
    parser.add_argument("--updater", required=True, type=Path)
    parser.add_argument("--address", required=True)
    parser.add_argument("--window-tests", type=Path, help="the window test program (the DPI checks run it)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="nubilon-win32-") as tmp:
        extra = [args.window_tests.resolve()] if args.check.startswith("dpi_") else []
        failures = CHECKS[args.check](args.updater.resolve(), args.address, Path(tmp), *extra)
    for f in failures:
        print(f"FAIL {args.check}: {f}")
    if not failures:
        print(f"PASS {args.check}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
