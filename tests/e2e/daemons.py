# Real servers for the end-to-end scenarios: nginx as the update server and tinyproxy in front of the small one.
#
# Each is started on its own loopback address from a config generated into the run's folder (its own pid file,
# logs and temporary folders; no system config is read or touched), in the foreground as a child of the test,
# and stopped with its whole process group, also when the test fails. A daemon that cannot be started raises
# DaemonError: the test fails, it is not skipped.
import json
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

START_SECONDS = 15


class DaemonError(RuntimeError):
    pass


def _find(program):
    # Debian puts nginx into /usr/sbin, which a test's PATH need not hold.
    path = shutil.which(program) or shutil.which(program, path="/usr/sbin:/usr/bin:/sbin:/bin")
    if path is None:
        raise DaemonError(f"{program} is not installed (scripts/setup installs it)")
    return path


def _listening(address, port):
    try:
        with socket.create_connection((address, port), timeout=0.5):
            return True
    except OSError:
        return False


class _Daemon:
    """A foreground server process in a session of its own, so that stop() ends its workers too."""

    def __init__(self, name, folder: Path, address, port):
        self.name = name
        self.folder = folder
        self.address = address
        self.port = port
        self.proc = None
        self.output = folder / f"{name}.out"

    def _start(self, argv):
        if _listening(self.address, self.port):
            raise DaemonError(f"{self.address}:{self.port} is already in use")
        with open(self.output, "wb") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                text = self.output.read_text(errors="replace").strip()
                self.proc = None
                raise DaemonError(f"{self.name} ended at once: {text}")
            if _listening(self.address, self.port):
                return self
            time.sleep(0.05)
        self.stop()
        raise DaemonError(f"{self.name} did not listen on {self.address}:{self.port} within {START_SECONDS} s")

    def stop(self):
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        # Workers of the group that outlived their master.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ---- nginx ---------------------------------------------------------------------------------------------------------

# One JSON object per request, with the fields the small server records.
_NGINX_LOG_FORMAT = ('{"method":"$request_method","path":"$request_uri","version":"$server_protocol",'
                     '"agent":"$http_user_agent","accept":"$http_accept","pragma":"$http_pragma","status":$status,'
                     '"bytes":$body_bytes_sent}')


class Nginx(_Daemon):
    """nginx serving `served` under /updates/ on address:80. `answers` maps an archive name to an HTTP status that
    nginx gives instead of the file (its own error page), as the small server's "404"/"500" modes do."""

    def __init__(self, folder: Path, address, served: Path, answers=None):
        super().__init__("nginx", folder / "nginx", address, 80)
        self.served = served
        self.answers = dict(answers or {})
        self.access_log = self.folder / "access.log"

    def config(self):
        f = self.folder
        answers = "".join(f"    location = /updates/{name} {{ return {code}; }}\n" for name, code in self.answers.items())
        # The master runs as root (port 80); its workers stay root too, so they can read the test's private folder.
        return f"""daemon off;
master_process on;
worker_processes 1;
user root;
pid {f}/nginx.pid;
error_log {f}/error.log info;
events {{ worker_connections 64; }}
http {{
  log_format e2e escape=json '{_NGINX_LOG_FORMAT}';
  access_log {self.access_log} e2e;
  client_body_temp_path {f}/temp/body;
  proxy_temp_path {f}/temp/proxy;
  fastcgi_temp_path {f}/temp/fastcgi;
  uwsgi_temp_path {f}/temp/uwsgi;
  scgi_temp_path {f}/temp/scgi;
  types {{ application/zip zip; }}
  default_type application/octet-stream;
  server {{
    listen {self.address}:80;
    server_name _;
    location /updates/ {{ alias {self.served}/; }}
{answers}  }}
}}
"""

    def start(self):
        (self.folder / "temp").mkdir(parents=True, exist_ok=True)
        conf = self.folder / "nginx.conf"
        conf.write_text(self.config())
        self.access_log.touch()
        return self._start([_find("nginx"), "-p", str(self.folder), "-c", str(conf), "-e", str(self.folder / "error.log")])

    def requests(self):
        with open(self.access_log) as log:
            return [json.loads(line) for line in log if line.strip()]


# ---- tinyproxy -----------------------------------------------------------------------------------------------------

PROXY_PORT = 3128


class TinyProxy(_Daemon):
    """tinyproxy on address:3128. refuse: "" (forwards everything), "403" (a filter that denies every host),
    "407" (asks for a login the updater does not have)."""

    def __init__(self, folder: Path, address, refuse=""):
        super().__init__("tinyproxy", folder / "tinyproxy", address, PROXY_PORT)
        self.refuse = refuse
        self.log = self.folder / "tinyproxy.log"

    def config(self):
        f = self.folder
        lines = [f"Port {PROXY_PORT}", f"Listen {self.address}", "Timeout 60", f'LogFile "{self.log}"',
                 "LogLevel Info", f'PidFile "{f}/tinyproxy.pid"', "MaxClients 20", 'ViaProxyName "e2e-proxy"']
        if self.refuse == "403":
            # An empty filter list with default deny: every request is read, logged and refused with 403.
            (f / "filter").write_text("")
            lines += [f'Filter "{f}/filter"', "FilterDefaultDeny Yes"]
        elif self.refuse == "407":
            lines += ["BasicAuth nubilon not-the-updaters"]
        elif self.refuse:
            raise ValueError(f"unknown refusal {self.refuse!r}")
        # The updater comes from loopback; tinyproxy allows everyone when no Allow line is given.
        lines += ["Allow 127.0.0.0/8"]
        return "\n".join(lines) + "\n"

    def start(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        conf = self.folder / "tinyproxy.conf"
        conf.write_text(self.config())
        return self._start([_find("tinyproxy"), "-d", "-c", str(conf)])

    def requests(self):
        """The request lines of the log, e.g. "GET http://127.0.0.5/updates/tools.zip HTTP/1.0"."""
        if not self.log.exists():
            return []
        marker = "]: Request (file descriptor "
        found = []
        for line in self.log.read_text(errors="replace").splitlines():
            at = line.find(marker)
            if at >= 0:
                found.append(line[line.index("): ", at) + 3:])
        return found
