# Launcher for the end-to-end scenarios: runs the native nubilon-update directly (see run.py for the interface).
import contextlib
import os
import signal
import subprocess
from pathlib import Path

NAME = "native"


def updater_name():
    return "nubilon-update"


def install_standin(folder: Path):
    # A shell script under the main program's name: it appends its working folder to the stand-in log.
    standin = folder / "nubilon.exe"
    standin.write_text('#!/bin/sh\npwd -P >> "$NUBILON_STANDIN_LOG"\n')
    standin.chmod(0o755)


def env_path(path: Path) -> str:
    return str(path)


def recorded_folder(line: str) -> Path:
    return Path(line)


def install_dir_text(folder: Path) -> str:
    text = "z:" + str(folder.resolve()).replace("/", "\\")
    return (text if text.endswith("\\") else text + "\\").lower()


def start(exe: Path, args, env, cwd: Path):
    return subprocess.Popen([str(exe), *args], env=env, cwd=str(cwd), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def close(proc):
    proc.send_signal(signal.SIGINT)


def stop(proc):
    # Last resort when a scenario has timed out.
    if proc.poll() is None:
        proc.kill()
        proc.wait()


@contextlib.contextmanager
def system_proxy(env, proxy, work: Path):
    # libcurl takes the proxy of plain HTTP from the lower-case variable only (the upper-case one is ignored for
    # http, since a CGI program gets the client's "Proxy:" header as HTTP_PROXY).
    yield dict(env, http_proxy=f"http://{proxy}")
