#!/usr/bin/env python3
# Terminal behaviour of the native updater, run on a pseudo-terminal: bars drawn and cleared, Ctrl+C and a lost
# terminal end the run at once, Esc stops an extraction, and the terminal's mode is restored however it ends.
# Started as a background job of the terminal, the run goes through without being stopped by job control.
#
# Usage: console_test.py --updater PATH --address 127.0.0.N --case ctrl_c|hangup|escape|background
import argparse
import os
import pty
import shutil
import signal
import sys
import tempfile
import termios
import threading
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import native_launcher  # noqa: E402
from scenarios import random_bytes  # noqa: E402
from server import UpdateServer  # noqa: E402


class Terminal:
    """The updater on the slave side of a pseudo-terminal, as its controlling terminal; output collected."""

    def __init__(self, exe, args, env, cwd, background=False):
        self.master, slave = pty.openpty()
        self.mode_before = termios.tcgetattr(slave)
        self.slave = slave
        self.output = bytearray()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(self.master)
            os.setsid()
            os.close(os.open(os.ttyname(slave), os.O_RDWR))  # becomes the controlling terminal
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            os.chdir(cwd)
            if background:
                # This process stays the terminal's foreground job, as a shell would; the updater runs as a job of
                # its own behind it. How the updater ended is passed on: stopped by job control counts as 99.
                job = os.fork()
                if job == 0:
                    os.setpgid(0, 0)
                    os.execve(str(exe), [str(exe), *args], env)
                _, status = os.waitpid(job, os.WUNTRACED)
                if os.WIFSTOPPED(status):
                    os.kill(job, signal.SIGKILL)
                    os._exit(99)
                os._exit(os.waitstatus_to_exitcode(status) & 0xFF)
            os.execve(str(exe), [str(exe), *args], env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            self.output += data

    def send(self, data):
        os.write(self.master, data)

    def hang_up(self):
        os.close(self.master)
        os.close(self.slave)
        self.slave = None

    def wait(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        return None

    def mode_restored(self):
        return self.slave is None or termios.tcgetattr(self.slave) == self.mode_before


def case_close(work, exe, env, address, hang_up):
    failures = []
    served = work / "served"
    served.mkdir()
    big = random_bytes(4000000, 3)
    (served / "big.zip").write_bytes(big)
    (work / "Nubilon" / "update.txt").write_text("20240101 Big big.zip\n20240101 Next next.zip\n")
    server = UpdateServer(address, served, work / "requests.log", {"big.zip": "slow"}, slow_pause=0.2).start()
    try:
        term = Terminal(exe, [], env, work)
        time.sleep(2.5)  # the first tick came at 1 s; the slow transfer takes about 8 s
        if b"Downloading Nubilon Program Components ..." not in term.output:
            failures.append("the window was not drawn on the terminal")
        started = time.monotonic()
        if hang_up:
            term.hang_up()
        else:
            term.send(b"\x03")
        code = term.wait(5)
        took = time.monotonic() - started
        if code is None or took > 1.5:
            failures.append(f"the close took {took:.1f} s (exit {code})")
        elif code != 0:
            failures.append(f"exit code {code}")
        if not term.mode_restored():
            failures.append("the terminal mode was changed")
        part = work / "Nubilon" / "big.zip"
        if not part.exists() or not 0 < part.stat().st_size < len(big):
            failures.append("the file being downloaded did not stay as far as it got")
        if (work / "standin.log").exists():
            failures.append("the main program was started")
        if not hang_up and not term.output.rstrip().endswith(b"\x1b[J"):
            failures.append("the bars were not cleared")
    finally:
        server.stop()
    requests = [r["path"] for r in server.requests()]
    if requests != ["/updates/big.zip"]:
        failures.append(f"requests {requests}")
    return failures


def case_escape(work, exe, env, address):
    failures = []
    install = work / "Nubilon"
    (install / "update.txt").write_text("20240101 Big big.zip big\\\n20240101 Small small.zip\n")
    with zipfile.ZipFile(install / "big.zip", "w", zipfile.ZIP_STORED) as z:
        z.writestr("huge.bin", random_bytes(120000000, 4))
    with zipfile.ZipFile(install / "small.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("small.txt", b"small")
    term = Terminal(exe, ["install-only"], env, work)
    # Esc again and again; each message box of the run waits for Enter, which follows.
    code = None
    for _ in range(600):
        term.send(b"\x1b")
        time.sleep(0.02)
        term.send(b"\r")
        pid, status = os.waitpid(term.pid, os.WNOHANG)
        if pid:
            code = os.waitstatus_to_exitcode(status)
            break
    if code is None:
        code = term.wait(1)
    messages = (work / "messages.log").read_text().splitlines() if (work / "messages.log").exists() else []
    if messages != ["Aborted by user!", "Unzipping aborted!"]:
        failures.append(f"messages {messages}")
    if code != 0:
        failures.append(f"exit code {code}")
    if (install / "big" / "huge.bin").exists() or (install / "big.zip").exists():
        failures.append("the stopped archive left files")
    if not (install / "small.txt").exists():
        failures.append("the next line was not installed")
    if not term.mode_restored():
        failures.append("the terminal mode was not restored")
    for text in (b"Aborted by user!", b"Unzipping aborted!"):
        if text not in term.output:
            failures.append(f"{text.decode()} was not shown on the terminal")
    return failures


def case_background(work, exe, env):
    failures = []
    install = work / "Nubilon"
    (install / "update.txt").write_text("20240101 Data data.zip data\\\n")
    with zipfile.ZipFile(install / "data.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("data.bin", random_bytes(3000000, 5))
    term = Terminal(exe, ["install-only"], env, work, background=True)
    code = term.wait(30)
    if code == 99:
        failures.append("the run was stopped by job control")
    elif code != 0:
        failures.append(f"exit code {code}")
    if not (install / "data" / "data.bin").exists() or (install / "data.zip").exists():
        failures.append("the archive was not installed")
    if not (work / "standin.log").exists():
        failures.append("the main program was not started")
    if not term.mode_restored():
        failures.append("the terminal mode was changed")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True, type=Path)
    parser.add_argument("--address", required=True)
    parser.add_argument("--case", required=True, choices=["ctrl_c", "hangup", "escape", "background"])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="nubilon-console-") as tmp:
        work = Path(tmp)
        install = work / "Nubilon"
        install.mkdir()
        exe = install / "nubilon-update"
        shutil.copy2(args.updater, exe)
        native_launcher.install_standin(install)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update({"NUBILON_UPDATE_SERVER_HOST": args.address, "NUBILON_MESSAGE_LOG": str(work / "messages.log"),
                    "NUBILON_STANDIN_LOG": str(work / "standin.log"), "TERM": "xterm"})
        if args.case == "escape":
            failures = case_escape(work, exe, env, args.address)
        elif args.case == "background":
            failures = case_background(work, exe, env)
        else:
            failures = case_close(work, exe, env, args.address, args.case == "hangup")
    for f in failures:
        print(f"FAIL {args.case}: {f}")
    if not failures:
        print(f"PASS {args.case}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
