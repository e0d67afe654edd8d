# Launcher for the end-to-end scenarios: runs nubilon-update.exe under Wine (see run.py for the interface).
#
# The Wine session comes from the environment (scripts/wine-env: WINEPREFIX, DISPLAY on Xvfb, a warm wineserver).
# NUBILON_WIN32_BIN names the build folder that holds nubilon-stub.exe (the main program's stand-in) and
# nubilon-closewindow.exe (closes one updater's window by its program file, so that scenarios can run side by
# side in one session without mistaking each other's windows).
import contextlib
import os
import shutil
import subprocess
import tempfile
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


class _WineProcess(subprocess.Popen):
    """A Wine program whose output goes to a file instead of a pipe. The first window of a Wine session starts
    the desktop process (explorer.exe /desktop), which inherits the starter's stdout and outlives it until the
    session's last window is gone; a reader waiting for the end of a pipe would wait for all of them (seen: a
    scenario held for 20 s by a neighbour's long download). So this waits for the process, then reads the file."""

    def __init__(self, argv, **kwargs):
        self._output = tempfile.TemporaryFile()
        super().__init__(argv, stdin=subprocess.DEVNULL, stdout=self._output, stderr=subprocess.STDOUT, **kwargs)

    def communicate(self, input=None, timeout=None):
        self.wait(timeout=timeout)
        self._output.seek(0)
        return self._output.read(), None


def _run(argv, timeout, env=None):
    proc = _WineProcess(argv, env=env)
    try:
        output, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        stop(proc)
        raise
    return proc.returncode, output.decode(errors="replace").strip()


def start(exe: Path, args, env, cwd: Path):
    for name in ("WINEPREFIX", "DISPLAY"):
        if not env.get(name):
            raise RuntimeError(f"{name} is not set: run inside scripts/wine-env")
    proc = _WineProcess(["wine", str(exe), *args], env=env, cwd=str(cwd))
    proc.wine_env = env  # the session (prefix) that the closer must look in
    return proc


def close(proc):
    # The user's close command: WM_CLOSE to the window of this very program file (args[1] of the wine call).
    exe = Path(proc.args[1])
    code, output = _run(["wine", str(_bin("nubilon-closewindow.exe")), _windows_path(exe), str(CLOSE_WAIT_MS)],
                        CLOSE_WAIT_MS / 1000 + 30, proc.wine_env)
    if code != 0:
        raise RuntimeError("the updater's window was not found: " + output)


def stop(proc):
    # Last resort when a scenario has timed out.
    if proc.poll() is None:
        proc.kill()
        proc.wait()


# The system's program files in a prefix (over 600 MB, nearly all of it DLLs), which no run writes to: a private
# copy shares them by hard link (a second name for the same file, on the same file system) instead of copying
# them, which takes a tenth of the time. Everything else, the registry files above all, which the wineserver
# rewrites, is copied.
_SHARED_PROGRAM_FILES = (".dll", ".exe", ".drv", ".sys", ".nls", ".ocx", ".acm", ".cpl", ".tlb", ".msstyles")


def _link_or_copy(source, target):
    if "/drive_c/windows/" in source.lower() and source.lower().endswith(_SHARED_PROGRAM_FILES):
        try:
            os.link(source, target)
            return target
        except OSError:
            pass  # another file system: copied below
    return shutil.copy2(source, target)


def copy_prefix(source: Path, target: Path):
    """A private copy of the shared Wine prefix. Tests running beside this one make and remove their scratch
    folders under the user's Temp meanwhile (and the wineserver rewrites its registry files), so the Temp folders
    are left out and a file that vanished during the copy is no error; anything else is."""
    def leave_out(folder, names):
        if Path(folder).parent.name.lower() == "users":
            return [n for n in names if n.lower() == "temp"]
        return []
    try:
        shutil.copytree(source, target, symlinks=True, ignore=leave_out, copy_function=_link_or_copy)
    except shutil.Error as error:
        if any(os.path.lexists(src) for src, _, _ in error.args[0]):
            raise


def end_session(env):
    """Ends the wineserver of env's prefix and waits until it is gone."""
    for flag in ("-k", "-w"):
        subprocess.run(["wineserver", flag], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)


@contextlib.contextmanager
def private_session(env, work: Path, registry=()):
    """A session of its own for a run that changes the registry: a copy of the shared prefix under work, with the
    (key, value name, type, data) entries of registry set, and its own wineserver, ended afterwards. The shared
    prefix, which the build folder's other tests use at the same time, is never changed. Gives the environment."""
    prefix = work / "wineprefix"
    copy_prefix(Path(env["WINEPREFIX"]), prefix)
    own = dict(env, WINEPREFIX=str(prefix))
    try:
        for key, name, kind, data in registry:
            code, output = _run(["wine", "reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f"], 60, own)
            if code != 0:
                raise RuntimeError(f"reg add {key} {name} failed: {output}")
        yield own
    finally:
        end_session(own)


INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"


def system_proxy(env, proxy, work: Path):
    # Where Windows keeps the user's proxy, and WinINet's preconfigured access reads it.
    return private_session(env, work, [(INTERNET_SETTINGS, "ProxyEnable", "REG_DWORD", "1"),
                                       (INTERNET_SETTINGS, "ProxyServer", "REG_SZ", proxy)])
