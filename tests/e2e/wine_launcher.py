# Launcher for the end-to-end scenarios: runs nubilon-update.exe under Wine (see run.py for the interface).
#
# The Wine session comes from the environment (scripts/wine-env: WINEPREFIX, DISPLAY on Xvfb, a warm wineserver).
# NUBILON_WIN32_BIN names the build folder that holds nubilon-stub.exe (the main program's stand-in) and
# nubilon-closewindow.exe (closes one updater's window by its program file, so that scenarios can run side by
# side in one session without mistaking each other's windows).
import os
import shutil
import subprocess
from pathlib import Path

NAME = "wine"

CLOSE_WAIT_MS = 10000  # the closer waits this long for the window to appear


def _bin(name: str) -> Path:
    folder = os.environ.get("NUBILON_WIN32_BIN")
    if not folder:
        raise RuntimeError("NUBILON_WIN32_BIN is not set (the folder of nubilon-stub.exe)")
    path = Path(folder) / name
    if not path.is_file():
        raise RuntimeError(f"{path} does not exist")
    return path


def _windows_path(path: Path) -> str:
    # Wine shows the Unix root as drive Z:.
    return "Z:" + str(Path(path).absolute()).replace("/", "\\")


def updater_name():
    return "nubilon-update.exe"


def install_standin(folder: Path):
    shutil.copyfile(_bin("nubilon-stub.exe"), folder / "nubilon.exe")


def env_path(path: Path) -> str:
    return _windows_path(path)


def recorded_folder(line: str) -> Path:
    # The stand-in writes its current folder as Windows reports it: "Z:\tmp\x", in whatever case the updater used
    # when it passed the folder (its InstallDir is lower case). Find the host folder component by component.
    text = line.strip()
    if len(text) >= 2 and text[1] == ":":
        text = text[2:]
    path = Path("/")
    for part in [p for p in text.split("\\") if p]:
        exact = path / part
        if exact.exists():
            path = exact
            continue
        match = None
        if path.is_dir():
            match = next((e for e in path.iterdir() if e.name.lower() == part.lower()), None)
        path = match if match is not None else exact
    return path


def install_dir_text(folder: Path) -> str:
    text = _windows_path(folder.resolve())
    return (text if text.endswith("\\") else text + "\\").lower()


def start(exe: Path, args, env, cwd: Path):
    for name in ("WINEPREFIX", "DISPLAY"):
        if not env.get(name):
            raise RuntimeError(f"{name} is not set: run inside scripts/wine-env")
    return subprocess.Popen(["wine", str(exe), *args], env=env, cwd=str(cwd), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def close(proc):
    # The user's close command: WM_CLOSE to the window of this very program file (args[1] of the wine call).
    exe = Path(proc.args[1])
    result = subprocess.run(["wine", str(_bin("nubilon-closewindow.exe")), _windows_path(exe), str(CLOSE_WAIT_MS)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            timeout=CLOSE_WAIT_MS / 1000 + 30)
    if result.returncode != 0:
        raise RuntimeError("the updater's window was not found: " + result.stdout.decode(errors="replace").strip())


def stop(proc):
    # Last resort when a scenario has timed out.
    if proc.poll() is None:
        proc.kill()
        proc.wait()
