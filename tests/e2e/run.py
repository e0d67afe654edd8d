#!/usr/bin/env python3
# Runs one end-to-end scenario of scenarios.py against an updater executable through a launcher.
#
# Usage: run.py --launcher native|wine --updater PATH --address 127.0.0.N --scenario NAME[.WAY] [--work DIR]
#               [--keyed-updater PATH --keys DIR]
# WAY is one of the row's ways of being served (scenarios.py); without it, the small server. A row that is keyed
# runs the updater built with the test key (--keyed-updater) instead of --updater, and its signed lists are signed
# here with minisign and the keys in DIR (the build folder's testkeys, see cmake/testkeys.cmake).
#
# A launcher is a module tests/e2e/<name>_launcher.py with this interface (all paths are host paths):
#   NAME                       "native" or "wine"
#   updater_name() -> str      the file name the updater copy gets in the installation folder
#   install_standin(folder)    puts the main program stand-in "nubilon.exe" into folder; when the updater starts
#                              it, it appends its working folder as one line to the file named by the environment
#                              variable NUBILON_STANDIN_LOG (in env_path form), and ends at once
#   env_path(path) -> str      how a host path must be written in an environment variable for the updater
#                              (NUBILON_MESSAGE_LOG, NUBILON_PROGRESS_LOG, NUBILON_STANDIN_LOG)
#   recorded_folder(line) -> Path   the host folder for a line the stand-in wrote
#   install_dir_text(folder) -> str the updater's InstallDir for a host folder (e.g. "z:\\tmp\\x\\")
#   start(exe, args, env, cwd) -> subprocess.Popen   starts the updater copy (env is complete, not a delta);
#                              stdin must not be a terminal, stdout/stderr captured
#   close(proc)                the user's close command of the window (native: SIGINT)
#   stop(proc)                 kills the run after a timeout; returns once it is gone
#   system_proxy(env, proxy, work)  a context manager that sets the proxy "host:port" where the updater looks for
#                              the system's proxy (native: http_proxy in env; Wine: the registry, in a private
#                              copy of the prefix under work) and gives the environment to start the updater with
# The runner owns the server, the folders and every check; a launcher only starts and stops the program.
import argparse
import contextlib
import importlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import scenarios  # noqa: E402
from daemons import PROXY_PORT, Nginx, TinyProxy  # noqa: E402
from server import UpdateServer  # noqa: E402


class Context:
    """The folders and logs of one run."""

    def __init__(self, work: Path):
        self.work = work
        self.install = work / "Nubilon"  # upper case on purpose: the updater's InstallDir is lower case
        self.served = work / "served"
        self.message_log = work / "messages.log"
        self.progress_log = work / "progress.log"
        self.standin_log = work / "standin.log"
        self.request_log = work / "requests.log"
        self.requests = []
        self.proxy_requests = None  # the request lines of the proxy's log, when a proxy was on the way


def sign(path: Path, signing, keys: Path):
    """Signs a list file as a publisher does, with the real minisign and a test key of the build folder; then, for
    a forgery, replaces the list's text after the fact."""
    if keys is None:
        raise RuntimeError("a signed row needs --keys (the build folder's testkeys)")
    command = ["minisign", "-S", "-s", str(keys / f"{signing.key}.key"), "-m", str(path)]
    if signing.legacy:
        command.append("-l")
    if signing.comment is not None:
        command += ["-t", signing.comment]
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    if signing.edit_after is not None:
        path.write_bytes(signing.edit_after.encode("cp1252"))


def list_bytes(text):
    # A list may start with a UTF-8 byte-order mark, as Notepad writes it; the rest is the code page's.
    if text.startswith("\ufeff"):
        return b"\xef\xbb\xbf" + text[1:].encode("cp1252")
    return text.encode("cp1252")


def lay_out(ctx, scenario, launcher, updater: Path, keys: Path = None) -> Path:
    ctx.install.mkdir(exist_ok=True)
    ctx.served.mkdir()
    exe = ctx.install / launcher.updater_name()
    shutil.copy2(updater, exe)
    ctx.updater_name = exe.name
    ctx.updater_bytes = exe.read_bytes()
    launcher.install_standin(ctx.install)
    if scenario.list_text is not None:
        (ctx.install / "update.txt").write_bytes(list_bytes(scenario.list_text))
    if scenario.alternative is not None:
        (ctx.install / "update_Varnok.txt").write_bytes(scenario.alternative.encode("cp1252"))
    for name, data in scenario.served.items():
        # A callable makes its file from the run's context (an archive carrying the updater itself).
        (ctx.served / name).write_bytes(data(ctx) if callable(data) else data)
    for name, data in scenario.present.items():
        (ctx.install / name).write_bytes(data)
    for name, signing in scenario.signed.items():
        sign(ctx.install / name, signing, keys)
    return exe


def environment(ctx, scenario, launcher, address):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env.update({
        "NUBILON_UPDATE_SERVER_HOST": address,
        "NUBILON_MESSAGE_LOG": launcher.env_path(ctx.message_log),
        "NUBILON_PROGRESS_LOG": launcher.env_path(ctx.progress_log),
        "NUBILON_STANDIN_LOG": launcher.env_path(ctx.standin_log),
    })
    if scenario.timeout_ms is not None:
        env["NUBILON_HTTP_TIMEOUT_MS"] = str(scenario.timeout_ms)
    return env


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def check_proxied(ctx, scenario, address):
    expected = [f"GET http://{address}/updates/{name} HTTP/1.0"
                for name in (scenario.proxied if scenario.proxied is not None else scenario.requests)]
    # WinINet names the default port in the address it gives a proxy (http://host:80/...), libcurl does not.
    seen = [line.replace(f"http://{address}:80/", f"http://{address}/", 1) for line in ctx.proxy_requests]
    if seen != expected:
        return [f"the proxy's log shows {ctx.proxy_requests!r}, expected {expected!r}"]
    return []


def check(ctx, scenario, launcher):
    failures = []
    dir_text = launcher.install_dir_text(ctx.install)
    messages = ctx.message_log.read_bytes().decode("cp1252").splitlines() if ctx.message_log.exists() else []
    expected = [m.replace("{dir}", dir_text) for m in scenario.messages]
    if messages != expected:
        failures.append(f"messages {messages!r}, expected {expected!r}")
    names = [r["path"][len("/updates/"):] if r["path"].startswith("/updates/") else r["path"] for r in ctx.requests]
    if names != scenario.requests:
        failures.append(f"requests {names!r}, expected {scenario.requests!r}")
    for rel, data in scenario.files.items():
        path = ctx.install / rel
        if not path.is_file():
            failures.append(f"{rel} is missing")
        elif path.read_bytes() != data:
            failures.append(f"{rel} has other content")
    for rel in scenario.absent:
        if (ctx.install / rel).exists():
            failures.append(f"{rel} exists")
    runs = ctx.standin_log.read_text().splitlines() if ctx.standin_log.exists() else []
    if len(runs) != scenario.standin_runs:
        failures.append(f"the main program ran {len(runs)} times, expected {scenario.standin_runs}")
    for line in runs:
        folder = launcher.recorded_folder(line)
        if folder.resolve() != ctx.install.resolve():
            failures.append(f"the main program ran in {line!r}, not in the installation folder")
    failures.extend(check_log(ctx, scenario, dir_text))
    if scenario.check is not None:
        failures.extend(scenario.check(ctx))
    return failures


STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S")


def check_log(ctx, scenario, dir_text):
    """Every run leaves update.log, each line time-stamped; the row's texts appear in it in order (a text may stand
    on the line of the one before it)."""
    lines = scenarios.log_lines(ctx)
    if not lines:
        return ["update.log is missing or empty"]
    failures = [f"update.log line without time stamp: {line!r}" for line in lines if not STAMP.match(line)]
    at = 0
    for text in scenario.log:
        want = text.replace("{dir}", dir_text)
        while at < len(lines) and want not in lines[at]:
            at += 1
        if at == len(lines):
            failures.append(f"update.log lacks {want!r} (in order); it reads:\n  " + "\n  ".join(lines))
            break
    return failures


def serve(ctx, scenario, way, address, stack):
    """Starts what answers the updater in this way; returns a function giving the requests the server saw and the
    proxy (or None). Everything started is stopped by the stack, also when the run fails."""
    if not scenario.server:
        return (lambda: []), None
    if way == "nginx":
        answers = {name: int(mode) for name, mode in scenario.behaviour.items()}
        nginx = stack.enter_context(Nginx(ctx.work, address, ctx.served, answers).start())
        return nginx.requests, None
    server = UpdateServer(address, ctx.served, ctx.request_log, scenario.behaviour).start()
    stack.callback(server.stop)
    proxy = None
    if way.startswith("proxy"):
        proxy = stack.enter_context(TinyProxy(ctx.work, address, way[len("proxy-"):] if "-" in way else "").start())
    return server.requests, proxy


def second_updater(launcher, exe, env, ctx, first):
    """Another copy started in the same folder while the first runs: it must end at once, touching nothing (what
    it touched shows in the checks of the files, requests, messages and log)."""
    second = launcher.start(exe, [], env, ctx.work)
    try:
        second.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        launcher.stop(second)
        return ["the second updater did not end while the first one ran"]
    failures = [] if second.returncode == 0 else [f"the second updater's exit code {second.returncode}"]
    if first.poll() is not None:
        failures.append("the first updater had ended before the second did: nothing was shown")
    return failures


def rerun(launcher, exe, scenario, env, ctx):
    """The next start of the updater, once the first run has ended and its main program has run."""
    runs = len(ctx.standin_log.read_text().splitlines()) if ctx.standin_log.exists() else 0
    proc = launcher.start(exe, scenario.rerun_args, env, ctx.work)
    try:
        proc.communicate(timeout=scenario.run_seconds)
    except subprocess.TimeoutExpired:
        launcher.stop(proc)
        return ["the second run did not end in time"]
    wait_for(lambda: ctx.standin_log.exists() and len(ctx.standin_log.read_text().splitlines()) > runs, 10)
    return [] if proc.returncode == 0 else [f"the second run's exit code {proc.returncode}"]


SKIP_CODE = 77  # ctest's SKIP_RETURN_CODE of the scenarios


class CannotRun(Exception):
    """The machine cannot lay the row out (a skip, not a failure)."""


@contextlib.contextmanager
def small_disk(ctx, scenario, updater: Path):
    """With disk_spare, the installation folder on a tmpfs of its own with that much room beyond the updater, its
    stand-in and the files laid out (mounting needs root, as the server's port does)."""
    if scenario.disk_spare is None:
        yield
        return
    laid_out = updater.stat().st_size + sum(len(d) for d in scenario.present.values()) + (1 << 20)
    ctx.install.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={laid_out + scenario.disk_spare}", "tmpfs",
                              str(ctx.install)], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if mounted.returncode != 0:
        raise CannotRun(f"no tmpfs for the installation folder: {mounted.stderr.strip()}")
    try:
        yield
    finally:
        subprocess.run(["umount", "-l", str(ctx.install)], check=False)


def run(launcher, updater: Path, address: str, scenario, way, work: Path, keys: Path = None):
    ctx = Context(work)
    with small_disk(ctx, scenario, updater):
        return run_laid_out(ctx, launcher, updater, address, scenario, way, keys)


def run_laid_out(ctx, launcher, updater: Path, address: str, scenario, way, keys: Path = None):
    exe = lay_out(ctx, scenario, launcher, updater, keys)
    output = b""
    failures = []
    with contextlib.ExitStack() as stack:
        requests, proxy = serve(ctx, scenario, way, address, stack)
        env = environment(ctx, scenario, launcher, address)
        if proxy is not None:
            env = stack.enter_context(launcher.system_proxy(env, f"{address}:{PROXY_PORT}", ctx.work))
        # The updater is started from another folder: its own folder, not the current one, is InstallDir.
        proc = launcher.start(exe, scenario.args, env, ctx.work)
        try:
            if scenario.second_start_after is not None:
                time.sleep(scenario.second_start_after)
                failures.extend(second_updater(launcher, exe, env, ctx, proc))
            if scenario.close_after is not None:
                time.sleep(scenario.close_after)
                if proc.poll() is not None:
                    failures.append("the updater ended before the window was closed")
                else:
                    launcher.close(proc)
            output, _ = proc.communicate(timeout=scenario.run_seconds)
            if proc.returncode != 0:
                failures.append(f"exit code {proc.returncode}")
        except Exception as e:  # a timeout above all: the run hung
            failures.append(f"the updater did not end in time ({type(e).__name__})")
            launcher.stop(proc)
            output = proc.stdout.read() if proc.stdout else b""
        # The main program is started detached; give it a moment to leave its mark.
        if scenario.standin_runs:
            wait_for(lambda: ctx.standin_log.exists(), 10)
        else:
            time.sleep(0.3)
        if scenario.rerun_args is not None:
            if scenario.between is not None:
                failures.extend(scenario.between(ctx))
            failures.extend(rerun(launcher, exe, scenario, env, ctx))
        stack.close()
        ctx.requests = requests()
        if proxy is not None:
            ctx.proxy_requests = proxy.requests()
    failures.extend(check(ctx, scenario, launcher))
    if proxy is not None:
        failures.extend(check_proxied(ctx, scenario, address))
    return failures, output


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--updater", required=True, type=Path)
    parser.add_argument("--address", required=True)
    parser.add_argument("--scenario", required=True, choices=sorted(scenarios.test_names()))
    parser.add_argument("--work", type=Path, help="keep the run's folder here (default: a temporary one)")
    parser.add_argument("--keyed-updater", type=Path,
                        help="the updater built with the test key, for the rows that need one (keyed)")
    parser.add_argument("--keys", type=Path, help="the folder of the test keys (test.key, other.key)")
    args = parser.parse_args()
    launcher = importlib.import_module(f"{args.launcher}_launcher")
    scenario, way = scenarios.by_test_name(args.scenario)
    updater = args.updater
    if scenario.keyed:
        if args.keyed_updater is None:
            parser.error(f"{scenario.name} needs --keyed-updater")
        updater = args.keyed_updater
    keys = args.keys.resolve() if args.keys else None
    try:
        if args.work:
            if args.work.exists():
                shutil.rmtree(args.work)
            args.work.mkdir(parents=True)
            failures, output = run(launcher, updater.resolve(), args.address, scenario, way, args.work, keys)
        else:
            with tempfile.TemporaryDirectory(prefix="nubilon-e2e-") as tmp:
                failures, output = run(launcher, updater.resolve(), args.address, scenario, way, Path(tmp), keys)
    except CannotRun as e:
        print(f"SKIP {args.scenario}: {e}")
        return SKIP_CODE
    if failures:
        sys.stdout.write(output.decode("utf-8", "replace"))
        for f in failures:
            print(f"FAIL {args.scenario}: {f}")
        return 1
    print(f"PASS {args.scenario} ({launcher.NAME})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
