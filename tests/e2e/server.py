#!/usr/bin/env python3
# Update server for the end-to-end tests and the demo: serves a folder under /updates/ on a loopback address,
# records every request, and misbehaves per file on request.
#
# As a module: UpdateServer(address, root, log_file, behaviour={name: mode}) with start() / stop().
# As a program: server.py --address 127.0.0.2 --root DIR --log FILE [--behaviour NAME=MODE ...]
#
# Modes: "ok" (the file with its length), "404" / "500" (an error page instead), "close_mid" (half the body,
# then the connection closes), "no_length" (the body without Content-Length), "long_length" (a Content-Length
# larger than what is sent), "slow" (the body in small pieces with pauses), "stall" (headers, then silence),
# "huge_length" (a Content-Length above 2^31, then the body and the end of the connection), "silent" (the request
# is read, then nothing at all is sent).
# Hostile modes: "trickle" (headers, then the body a byte at a time with trickle_pause seconds between bytes),
# "trickle_headers" (the status line and headers a byte at a time, never ending), "redirect_loop" (a 302 to the
# same address, for ever), "redirect_N" (N redirects by absolute Location through /updates/hop/K/NAME, then the
# file), "endless" (a body without length that never ends: it fills whatever takes it).
import argparse
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

ERROR_PAGE = b"<html><head><title>%d</title></head><body><h1>%d</h1><p>%s</p></body></html>\n"


class _Handler(BaseHTTPRequestHandler):
    server_version = "NubilonTestServer/1.0"
    protocol_version = "HTTP/1.0"

    def log_message(self, format, *args):  # the request log below replaces the default stderr lines
        pass

    def _record(self):
        entry = {
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "agent": self.headers.get("User-Agent"),
            "accept": self.headers.get("Accept"),
            "pragma": self.headers.get("Pragma"),
        }
        with self.server.log_lock:
            with open(self.server.log_file, "a") as log:
                log.write(json.dumps(entry) + "\n")

    def _error(self, code, text):
        body = ERROR_PAGE % (code, code, text.encode())
        self.send_response(code)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _redirect(self, location):
        body = b"moved"
        try:
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _trickle(self, data):
        """Sends data a byte at a time, trickle_pause seconds apart, until it is all sent, the client has gone or
        the server stops."""
        try:
            for at in range(len(data)):
                if self.server.stop_event.wait(self.server.trickle_pause):
                    return
                self.wfile.write(data[at:at + 1])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_GET(self):
        started = time.monotonic()
        self._respond()
        if self.server.timing_file:
            # For benchmarks: when the response was sent in full (on loopback, all but the socket's buffer has
            # been read by then).
            with self.server.log_lock:
                with open(self.server.timing_file, "a") as log:
                    log.write(json.dumps({"path": self.path, "seconds": time.monotonic() - started}) + "\n")

    def _respond(self):
        self._record()
        prefix = "/updates/"
        name = self.path[len(prefix):] if self.path.startswith(prefix) else None
        hops = 0
        if name is not None and name.startswith("hop/") and name.count("/") == 2:
            _, left, name = name.split("/")
            hops = int(left)
        mode = self.server.behaviour.get(name, "ok") if name is not None else "404"
        if mode.startswith("redirect_") and mode != "redirect_loop":
            hops = hops if self.path.startswith(prefix + "hop/") else int(mode[len("redirect_"):])
            if hops > 0:
                host, port = self.server.server_address[:2]
                self._redirect(f"http://{host}:{port}{prefix}hop/{hops - 1}/{name}")
                return
            mode = "ok"
        if mode == "redirect_loop":
            self._redirect(self.path)
            return
        if mode == "trickle_headers":
            self._trickle(b"HTTP/1.0 200 OK\r\nContent-Type: application/zip\r\nX-Filler: " + b"x" * 100000)
            return
        if mode == "silent":
            self.server.stop_event.wait(120)
            return
        if mode in ("404", "500"):
            self._error(int(mode), "Not Found" if mode == "404" else "Internal Server Error")
            return
        file = self.server.root / name if name and "/" not in name and name not in (".", "..") else None
        if file is None or not file.is_file():
            self._error(404, "Not Found")
            return
        data = file.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        if mode == "long_length":
            self.send_header("Content-Length", str(len(data) + 1000))
        elif mode == "huge_length":
            self.send_header("Content-Length", "3000000000")
        elif mode not in ("no_length", "endless"):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            if mode == "close_mid":
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
            elif mode == "slow":
                piece = max(1, len(data) // 40)
                for at in range(0, len(data), piece):
                    self.wfile.write(data[at:at + piece])
                    self.wfile.flush()
                    time.sleep(self.server.slow_pause)
            elif mode == "trickle":
                self.wfile.flush()
                self._trickle(data)
            elif mode == "endless":
                block = (data or b"\0") * (65536 // max(1, len(data)) + 1)
                while not self.server.stop_event.is_set():
                    self.wfile.write(block)
            elif mode == "stall":
                self.wfile.flush()
                self.server.stop_event.wait(120)
            else:
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass


class UpdateServer:
    def __init__(self, address, root, log_file, behaviour=None, port=80, slow_pause=0.1, trickle_pause=0.5):
        self.httpd = ThreadingHTTPServer((address, port), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.root = Path(root)
        self.httpd.log_file = str(log_file)
        self.httpd.log_lock = threading.Lock()
        self.httpd.behaviour = dict(behaviour or {})
        self.httpd.slow_pause = slow_pause
        self.httpd.trickle_pause = trickle_pause
        self.httpd.timing_file = None
        self.httpd.stop_event = threading.Event()
        Path(log_file).touch()
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.stop_event.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)

    def requests(self):
        with open(self.httpd.log_file) as log:
            return [json.loads(line) for line in log if line.strip()]


def main():
    parser = argparse.ArgumentParser(description="Loopback update server for tests and the demo")
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--behaviour", action="append", default=[], metavar="NAME=MODE")
    parser.add_argument("--slow-pause", type=float, default=0.1)
    parser.add_argument("--lifetime", type=float, default=600, help="seconds before the server ends by itself")
    parser.add_argument("--timing", help="append each response's duration to this file (benchmarks)")
    args = parser.parse_args()
    behaviour = dict(b.split("=", 1) for b in args.behaviour)
    server = UpdateServer(args.address, args.root, args.log, behaviour, args.port, args.slow_pause)
    server.httpd.timing_file = args.timing
    server.start()
    print("ready", flush=True)
    try:
        time.sleep(args.lifetime)
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()


if __name__ == "__main__":
    main()
