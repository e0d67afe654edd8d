# The end-to-end scenarios of the update run, one table for every front end (run.py runs one of them).
#
# A scenario lays out the installation folder (update lists, archives already there), the server's folder and its
# misbehaviour, the command-line parameters, and what must hold afterwards: files on disk, the requests the server
# saw, the recorded messages, whether the main program's stand-in ran, and (optionally) a check of the bars.
#
# A row runs once for each of its ways of being served (`ways`):
#   "small"      the project's own server (server.py), with its misbehaviour modes
#   "nginx"      nginx serving the same folder; of the modes only "404" and "500" (nginx's own error pages)
#   "proxy"      the small server behind tinyproxy, set as the system's proxy (Wine: the registry's Internet
#                settings; natively: http_proxy); the proxy's log must show every request
#   "proxy-403"  tinyproxy refusing every request (a filter), "proxy-407" tinyproxy asking for a login: the
#                server sees nothing, the proxy's log shows each request (`proxied`)
# The runner and its ctest names are in run.py and CMakeLists.txt: "small" keeps the bare scenario name, every
# other way is appended to it (e2e.wine.three_lines_with_target_folders.nginx).
#
# Verified updates: a `keyed` row runs the updater built with the build folder's test key, and `signed` names the
# list files that run.py signs with minisign before the run (which key, which trusted comment, a forgery made by
# editing the list afterwards). Every other row runs the updater built without a key, as shipped by default.
import hashlib
import io
import os
import random
import zipfile
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple

WAYS = ("small", "nginx", "proxy", "proxy-403", "proxy-407")
# What every ordinary run should also meet in the world: a real web server, and a proxy on the way.
REAL_WORLD = ("small", "nginx", "proxy")


def make_zip(entries, method=zipfile.ZIP_DEFLATED):
    """An archive of (name, bytes) entries, written by Python's zipfile at test time."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=method) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    return buffer.getvalue()


def damaged_zip():
    """Two stored entries; the first one's data are altered after writing, so its CRC-32 no longer fits."""
    data = bytearray(make_zip([("bad.txt", b"this entry will not match its CRC"), ("good.txt", b"still fine")],
                              zipfile.ZIP_STORED))
    at = data.index(b"this entry")
    data[at] ^= 0x20
    return bytes(data)


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


@dataclass
class Signing:
    key: str = "test"                    # the test key that signs: "test" (the keyed updater's) or "other"
    comment: Optional[str] = None        # the trusted comment; None: minisign's own, with the current time
    legacy: bool = False                 # the older format ("Ed", over the list itself)
    edit_after: Optional[str] = None     # the list's text after signing (a forgery); None: left as signed


@dataclass
class Scenario:
    name: str
    list_text: Optional[str] = None          # update.txt; None: no list
    alternative: Optional[str] = None        # update_Varnok.txt; None: none
    served: Dict[str, bytes] = field(default_factory=dict)   # files in the server's /updates/
    present: Dict[str, bytes] = field(default_factory=dict)  # files in the installation folder before the run
    behaviour: Dict[str, str] = field(default_factory=dict)  # server misbehaviour per archive name
    args: List[str] = field(default_factory=list)
    server: bool = True                      # False: nothing listens at the server's address
    close_after: Optional[float] = None      # seconds after start to give the window's close command
    timeout_ms: Optional[int] = None         # NUBILON_HTTP_TIMEOUT_MS
    # Expected afterwards:
    messages: List[str] = field(default_factory=list)         # "{dir}" stands for the updater's InstallDir
    requests: List[str] = field(default_factory=list)         # archive names, in order
    files: Dict[str, bytes] = field(default_factory=dict)     # relative to the installation folder, "/" separated
    absent: List[str] = field(default_factory=list)
    standin_runs: int = 1
    check: Optional[Callable] = None         # check(ctx) -> list of failure texts
    run_seconds: float = 30                  # how long the run may take
    ways: Tuple[str, ...] = ("small",)       # how the row is served (see the top of this file)
    proxied: Optional[List[str]] = None      # archive names in the proxy's log; None: the same as requests
    keyed: bool = False                      # run the updater built with the test key
    signed: Dict[str, Signing] = field(default_factory=dict)  # list file name -> how its .minisig is made
    log: List[str] = field(default_factory=list)  # texts that lines of update.log hold, in this order ("{dir}")
    second_start_after: Optional[float] = None  # seconds after start to start a second updater, which must end
    rerun_args: Optional[List[str]] = None   # start the updater once more after the first run, with these args
    between: Optional[Callable] = None       # between(ctx) -> failure texts, after the first of two runs
    disk_spare: Optional[int] = None         # the installation folder on a file system of its own, with this many
                                             # bytes free beyond what is laid out there (a full disk)

    def __post_init__(self):
        unknown = [w for w in self.ways if w not in WAYS]
        if unknown:
            raise ValueError(f"{self.name}: unknown ways {unknown}")
        if "nginx" in self.ways and any(m not in ("404", "500") for m in self.behaviour.values()):
            raise ValueError(f"{self.name}: nginx has only the 404 and 500 modes")
        if not self.server and self.ways != ("small",):
            raise ValueError(f"{self.name}: a row without a server has no other way")


# ---- Checks of the bars, from the progress log ("bar max pos" lines) ---------------------------------------------

def progress_events(ctx):
    events = []
    for line in ctx.progress_log.read_text().splitlines() if ctx.progress_log.exists() else []:
        bar, maximum, pos = line.split()
        events.append((bar, int(maximum), int(pos)))
    return events


def check_bars(lines, reached, expected_end, no_length=False):
    """The bars over a run of `lines` lines: the whole-run bar's maximum is lines * 1000 and it never goes back;
    the current-file bar reaches every length in `reached` (its maximum and position both); the whole-run bar
    ends at expected_end (None: not checked); with no_length, the current-file bar stays at 0 while its maximum
    is 0 (no length announced)."""

    def check(ctx):
        failures = []
        events = progress_events(ctx)
        whole = [(m, p) for bar, m, p in events if bar == "2"]
        current = [(m, p) for bar, m, p in events if bar == "1"]
        if not whole:
            return ["the whole-run bar never moved"]
        if any(m != lines * 1000 for m, _ in whole):
            failures.append(f"whole-run maximum not always {lines * 1000}: {sorted(set(m for m, _ in whole))}")
        positions = [p for _, p in whole]
        if any(b < a for a, b in zip(positions, positions[1:])):
            failures.append("the whole-run bar went backwards")
        if expected_end is not None and positions[-1] != expected_end:
            failures.append(f"the whole-run bar ended at {positions[-1]}, not {expected_end}")
        for size in reached:
            if (size, size) not in current:
                failures.append(f"the current-file bar never stood at {size} of {size}")
        if no_length:
            if not any(m == 0 for m, _ in current):
                failures.append("no file without length was seen")
            if any(p != 0 for m, p in current if m == 0):
                failures.append("the current-file bar moved without a length")
        return failures

    return check


def share(total, readed):
    """The current file's share of the whole-run bar: 1000 * readed / total, a half to the even neighbour."""
    if total <= 0 or readed < 0:
        return 0
    q, rest = divmod(1000 * readed, total)
    if 2 * rest > total or (2 * rest == total and q % 2 == 1):
        q += 1
    return q


def file_phases(ctx, size):
    """For the file of this length: the whole-run bar's position before it began, the (current max, current
    position, whole-run position) after each change of the whole-run bar while it downloads, and the number of
    changes of the current-file bar's position."""
    base, whole, current, moves, whole_max = 0, [], (None, 0), 0, None
    for bar, m, p in progress_events(ctx):
        if bar == "1":
            if m == size and current[0] == size and p != current[1]:
                moves += 1
            current = (m, p)
            continue
        # A change of the whole-run maximum is logged before the new position is set: not a position to check.
        if current[0] == size and m == whole_max:
            whole.append((current[0], current[1], p))
        elif not whole:
            base = p
        whole_max = m
    return base, whole, moves


def check_steady(size, min_positions=1):
    """While the file of this length downloads, the whole-run bar goes from its base to the base plus 1000, never
    back, each position exactly the base plus the file's share (no overflow for any length), through at least
    min_positions positions."""

    def check(ctx):
        base, whole, _ = file_phases(ctx, size)
        if len(whole) < min_positions:
            return [f"only {len(whole)} whole-run positions during the {size}-byte file"]
        positions = [p for _, _, p in whole]
        if any(b < a for a, b in zip(positions, positions[1:])):
            return ["the whole-run bar went backwards"]
        wrong = [(r, p) for m, r, p in whole if p != base + share(m, r)]
        if wrong:
            return [f"whole-run positions off the file's share (readed, position): {wrong[:5]}"]
        if positions[-1] != base + 1000:
            return [f"the whole-run bar moved only from {base} to {positions[-1]}"]
        return []

    return check


def check_coalesced(size, at_most):
    """The file of this length moved the current-file bar at most at_most times (one event per block of at most
    1,025 bytes would be size / 1025)."""

    def check(ctx):
        _, _, moves = file_phases(ctx, size)
        return [] if moves <= at_most else [f"{moves} progress events for the {size}-byte file, more than {at_most}"]

    return check


def check_requests_form(ctx):
    failures = []
    for r in ctx.requests:
        if r["method"] != "GET" or r["version"] != "HTTP/1.0":
            failures.append(f"request {r['method']} {r['path']} {r['version']}")
        if r["agent"] != "Nubilon HTTPGet":
            failures.append(f"user agent {r['agent']!r}")
        if r["accept"] != "*/*":
            failures.append(f"Accept {r['accept']!r}")
    return failures


def log_lines(ctx):
    path = ctx.install / "update.log"
    return path.read_bytes().decode("cp1252").splitlines() if path.exists() else []


def check_one_run_logged(ctx):
    starts = [line for line in log_lines(ctx) if " start: " in line]
    return [] if len(starts) == 1 else [f"update.log shows {len(starts)} starts, not 1"]


# The new updater an archive ships: the running one with bytes appended (a program runs with data after its image).
NEW_UPDATER_MARK = b"\0new updater\0"


def self_update_archive(ctx):
    return make_zip([(ctx.updater_name, ctx.updater_bytes + NEW_UPDATER_MARK),
                     ("selfnote.txt", b"shipped with the new updater")])


def check_updater_moved_aside(ctx):
    failures = []
    if (ctx.install / ctx.updater_name).read_bytes() != ctx.updater_bytes + NEW_UPDATER_MARK:
        failures.append("the new updater is not in place")
    old = ctx.install / (ctx.updater_name + ".old")
    if not old.is_file() or old.read_bytes() != ctx.updater_bytes:
        failures.append("the running updater was not moved aside")
    return failures


def check_new_updater_stays(ctx):
    failures = []
    if (ctx.install / ctx.updater_name).read_bytes() != ctx.updater_bytes + NEW_UPDATER_MARK:
        failures.append("the new updater is not in place after its own run")
    if (ctx.install / (ctx.updater_name + ".old")).exists():
        failures.append("the moved-aside updater was not removed by the next start")
    return failures


def all_checks(*checks):
    def check(ctx):
        return [f for c in checks for f in c(ctx)]
    return check


# ---- The table ---------------------------------------------------------------------------------------------------

TOOLS = make_zip([("tools/readme.txt", b"tools\r\n"), ("nubtool.dll", b"\x4d\x5a tool")])
MAPS = make_zip([("europe.map", b"map of europe"), ("alps/alps.map", b"alps")])
RADAR = make_zip([("radar.cfg", b"radar=on\n")], zipfile.ZIP_STORED)
OBS = make_zip([("synop.dat", b"synop")])
BIG_SIZE = 3000000  # beyond 2,147,483 bytes, 1000 * Readed no longer fits 32 bits
BIG_DATA = random_bytes(BIG_SIZE, 1)
BIG = make_zip([("big.bin", BIG_DATA)], zipfile.ZIP_STORED)
EXACT = make_zip([("exact.bin", random_bytes(2500000 - 116, 2))], zipfile.ZIP_STORED)
SMALL = make_zip([("small.txt", b"small")])


# ---- Verified updates ----------------------------------------------------------------------------------------------

def line(archive, data, folder=".\\", size=True, digest=None):
    """A list line that carries the archive's SHA-256 (word 5) and, with size, its length (word 6). Word 4 must be
    there for word 5 to be word 5: ".\\" is the installation folder itself."""
    digest = digest or hashlib.sha256(data).hexdigest()
    return f"20240101 {archive.split('.')[0]} {archive} {folder} {digest}" + (f" {len(data)}" if size else "") + "\r\n"


def swapped(data):
    """The same archive with one byte of its first entry's data changed: the same size, another SHA-256 (what a
    man in the middle would send)."""
    at = data.index(b"PK\x03\x04") + 30 + int.from_bytes(data[26:28], "little")
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


def check_stamp(ctx):
    """The stamp holds the timestamp of the signature the run accepted."""
    signature = (ctx.install / "update.txt.minisig").read_text().splitlines()
    timestamp = signature[2].split("timestamp:")[1].split("\t")[0]
    stamp = ctx.install / "update.stamp"
    if not stamp.is_file() or stamp.read_bytes() != f"{timestamp}\r\n".encode():
        return [f"update.stamp does not hold {timestamp}"]
    return []


BAD_SIGNATURE = "{dir}update.txt ist nicht korrekt signiert, es wird nichts installiert!"
FAILED_CHECK = " hat die Pr\u00fcfung nicht bestanden und wurde nicht installiert!"
# Tools into the installation folder itself, maps (its hash in upper case, no size) into maps\world\, and a
# line without a hash, which a keyed updater skips.
SIGNED_LIST = (line("tools.zip", TOOLS) + line("maps.zip", MAPS, "maps\\world\\", False, hashlib.sha256(MAPS).hexdigest().upper())
               + "20240101 Radar radar.zip\r\n")
SIGNED_SERVED = {"tools.zip": TOOLS, "maps.zip": MAPS, "radar.zip": RADAR}


def refused(name, **kwargs):
    """A keyed row whose list must be refused: one message, nothing asked of the server, nothing installed, the
    main program started as it is."""
    kwargs.setdefault("absent", ["nubtool.dll", "maps", "radar.cfg", "tools.zip", "update.stamp"])
    return Scenario(name, keyed=True, list_text=SIGNED_LIST, served=SIGNED_SERVED, messages=[BAD_SIGNATURE],
                    requests=[], **kwargs)


SCENARIOS = [
    Scenario(
        "no_list",
        messages=["{dir}update.txt nicht gefunden!"],
        standin_runs=0,
        run_seconds=10,
    ),
    Scenario(
        "alternative_list_takes_over",
        list_text="20240101 Old old.zip\r\n",
        alternative="20240101 Tools tools.zip\r\n",
        served={"tools.zip": TOOLS, "old.zip": SMALL},
        requests=["tools.zip"],
        files={"update.txt": b"20240101 Tools tools.zip\r\n", "tools/readme.txt": b"tools\r\n"},
        absent=["update_Varnok.txt", "tools.zip", "small.txt"],
    ),
    Scenario(
        "empty_alternative_left_alone",
        list_text="20240101 Tools tools.zip\n",
        alternative="",
        served={"tools.zip": TOOLS},
        requests=["tools.zip"],
        files={"update_Varnok.txt": b"", "nubtool.dll": b"\x4d\x5a tool"},
    ),
    Scenario(
        "empty_list_stays_idle",
        list_text="",
        close_after=3.0,
        served={"tools.zip": TOOLS},
        standin_runs=0,
        check=lambda ctx: [] if not progress_events(ctx) else ["the bars moved"],
        run_seconds=10,
    ),
    Scenario(
        "three_lines_with_target_folders",
        list_text=("20240101 Tools tools.zip\r\n"
                   "  20240101   Maps   maps.zip   maps\\world\\  \r\n"
                   "20240101 Radar radar.zip radar.v2\\\r\n"),
        served={"tools.zip": TOOLS, "maps.zip": MAPS, "radar.zip": RADAR, "unlisted.zip": SMALL},
        present={"unlisted.zip": SMALL},
        requests=["tools.zip", "maps.zip", "radar.zip"],
        files={"tools/readme.txt": b"tools\r\n", "nubtool.dll": b"\x4d\x5a tool",
               "maps/world/europe.map": b"map of europe", "maps/world/alps/alps.map": b"alps",
               "radar.v2/radar.cfg": b"radar=on\n", "unlisted.zip": SMALL},
        absent=["tools.zip", "maps.zip", "radar.zip"],
        check=all_checks(check_requests_form,
                         check_bars(3, [len(TOOLS), len(MAPS), len(RADAR)], 3000)),
        ways=REAL_WORLD,
        log=["start: version 1.0.0, downloads and installation, folder {dir}", "list {dir}update.txt: 3 lines",
             f"/updates/tools.zip: HTTP 200, {len(TOOLS)} bytes",
             f"/updates/maps.zip: HTTP 200, {len(MAPS)} bytes", f"/updates/radar.zip: HTTP 200, {len(RADAR)} bytes",
             "archive tools.zip into {dir}: 2 extracted, 0 failed; deleted",
             "archive maps.zip into {dir}maps\\world\\: 2 extracted, 0 failed; deleted",
             "archive radar.zip into {dir}radar.v2\\: 1 extracted, 0 failed; deleted",
             "main program started: {dir}nubilon.exe", "end: 3 archive(s) installed"],
    ),
    Scenario(
        "list_with_byte_order_mark",
        list_text="\ufeff  20240101 Radar radar.zip r\\\r\n",
        served={"radar.zip": RADAR},
        # What a killed run left of a download; the next start removes it.
        present={"update.download": b"half a download"},
        requests=["radar.zip"],
        files={"r/radar.cfg": b"radar=on\n"},
        absent=["radar.zip", "update.download"],
    ),
    Scenario(
        "list_names_product_files",
        # An archive served under the main program's name, an error page for a library and for the list itself:
        # none of them may replace or remove a file of the installation that is no archive.
        list_text="20240101 Main nubilon.exe\n20240101 Dll nubtool.dll\n20240101 List update.txt\n"
                  "20240101 Radar radar.zip\n",
        served={"nubilon.exe": SMALL, "radar.zip": RADAR},
        present={"nubtool.dll": b"\x4d\x5a tool"},
        behaviour={"nubtool.dll": "404"},
        requests=["nubilon.exe", "nubtool.dll", "update.txt", "radar.zip"],
        files={"nubtool.dll": b"\x4d\x5a tool", "radar.cfg": b"radar=on\n",
               "update.txt": b"20240101 Main nubilon.exe\n20240101 Dll nubtool.dll\n20240101 List update.txt\n"
                             b"20240101 Radar radar.zip\n"},
        absent=["small.txt", "radar.zip", "update.download"],
        log=["/updates/nubilon.exe: HTTP 200", "not stored: nubilon.exe is a file of the installation and no archive",
             "/updates/nubtool.dll: HTTP 404", "not stored: nubtool.dll is a file of the installation",
             "/updates/update.txt: HTTP 404", "not stored: update.txt is a file of the installation",
             "/updates/radar.zip: HTTP 200",
             "archive nubilon.exe: no archive and not downloaded by this run, left as it is",
             "archive radar.zip into {dir}: 1 extracted, 0 failed; deleted", "main program started"],
    ),
    Scenario(
        "second_updater_ends_at_once",
        list_text="20240101 Tools tools.zip\n20240101 Maps maps.zip maps\\\n",
        served={"tools.zip": TOOLS, "maps.zip": MAPS},
        behaviour={"tools.zip": "slow", "maps.zip": "slow"},
        second_start_after=1.0,
        requests=["tools.zip", "maps.zip"],
        files={"nubtool.dll": b"\x4d\x5a tool", "maps/europe.map": b"map of europe"},
        absent=["tools.zip", "maps.zip"],
        check=check_one_run_logged,
    ),
    Scenario(
        "updater_replaces_itself",
        list_text="20240101 Self self.zip\n20240101 Radar radar.zip\n",
        served={"self.zip": self_update_archive, "radar.zip": RADAR},
        requests=["self.zip", "radar.zip"],
        files={"selfnote.txt": b"shipped with the new updater", "radar.cfg": b"radar=on\n"},
        absent=["self.zip", "radar.zip"],
        between=check_updater_moved_aside,
        # The next start (installing what is there: nothing) is the new updater's; it removes the old one.
        rerun_args=["1"],
        standin_runs=2,
        check=check_new_updater_stays,
        log=["start: version", "archive self.zip into {dir}: 2 extracted, 0 failed; deleted",
             "archive radar.zip into {dir}: 1 extracted, 0 failed; deleted", "main program started",
             "end: 2 archive(s) installed", "start: version", "the updater replaced by the last run removed",
             "end: 0 archive(s) installed"],
    ),
    Scenario(
        "dated_target_folder",
        list_text="20240101 Obs obs.zip obs\\2024yyyymmddhh\\\n",
        served={"obs.zip": OBS},
        requests=["obs.zip"],
        files={"obs/2024yyyymmddhh/synop.dat": b"synop"},
        absent=["obs.zip"],
    ),
    Scenario(
        "parameter_mode_installs_what_is_there",
        list_text="20240101 Tools tools.zip\n20240101 Maps maps.zip maps\\\n20240101 Gone gone.zip\n",
        present={"tools.zip": TOOLS, "maps.zip": MAPS},
        served={"tools.zip": TOOLS, "gone.zip": SMALL},
        args=["/silent"],
        requests=[],
        files={"nubtool.dll": b"\x4d\x5a tool", "maps/europe.map": b"map of europe"},
        absent=["tools.zip", "maps.zip", "gone.zip", "small.txt"],
        ways=REAL_WORLD,
    ),
    Scenario(
        "parameter_mode_with_empty_list",
        list_text="",
        present={"tools.zip": TOOLS},
        args=["1"],
        close_after=3.0,
        files={"tools.zip": TOOLS},
        absent=["nubtool.dll"],
        standin_runs=0,
        run_seconds=10,
    ),
    Scenario(
        "no_server_reachable",
        list_text="20240101 Tools tools.zip\n20240101 Maps maps.zip maps\\\n",
        server=False,
        absent=["tools.zip", "maps.zip", "nubtool.dll"],
        check=lambda ctx: [] if (ctx.install / "maps").is_dir() else ["maps\\ was not created"],
    ),
    Scenario(
        "error_page_stored_and_removed",
        list_text="20240101 Tools tools.zip\n20240101 Radar radar.zip\n",
        served={"tools.zip": TOOLS, "radar.zip": RADAR},
        behaviour={"tools.zip": "404"},
        requests=["tools.zip", "radar.zip"],
        files={"radar.cfg": b"radar=on\n"},
        absent=["tools.zip", "radar.zip", "nubtool.dll"],
        ways=REAL_WORLD,
        log=["/updates/tools.zip: HTTP 404", "/updates/radar.zip: HTTP 200",
             "archive tools.zip into {dir}: no ZIP archive; deleted", "archive radar.zip into {dir}: 1 extracted"],
    ),
    Scenario(
        "missing_archive",
        list_text="20240101 Tools tools.zip\n20240101 Gone gone.zip gone\\\n20240101 Radar radar.zip\n",
        served={"tools.zip": TOOLS, "radar.zip": RADAR},
        requests=["tools.zip", "gone.zip", "radar.zip"],
        files={"nubtool.dll": b"\x4d\x5a tool", "radar.cfg": b"radar=on\n"},
        absent=["tools.zip", "gone.zip", "radar.zip", "gone/gone.zip"],
        ways=REAL_WORLD,
    ),
    Scenario(
        "proxy_refuses",
        list_text="20240101 Tools tools.zip\n20240101 Radar radar.zip r\\\n",
        served={"tools.zip": TOOLS, "radar.zip": RADAR},
        requests=[],
        proxied=["tools.zip", "radar.zip"],
        absent=["tools.zip", "radar.zip", "nubtool.dll", "r/radar.cfg"],
        ways=("proxy-403",),
    ),
    Scenario(
        "proxy_asks_for_a_login",
        list_text="20240101 Tools tools.zip\n20240101 Radar radar.zip r\\\n",
        served={"tools.zip": TOOLS, "radar.zip": RADAR},
        requests=[],
        proxied=["tools.zip", "radar.zip"],
        absent=["tools.zip", "radar.zip", "nubtool.dll", "r/radar.cfg"],
        ways=("proxy-407",),
    ),
    Scenario(
        "same_archive_on_two_lines",
        list_text="20240101 Radar radar.zip first\\\n20240101 Radar radar.zip second\\\n",
        served={"radar.zip": RADAR},
        requests=["radar.zip", "radar.zip"],
        files={"first/radar.cfg": b"radar=on\n"},
        absent=["second", "radar.zip"],
    ),
    Scenario(
        "damaged_archive",
        list_text="20240101 Bad bad.zip\n20240101 Radar radar.zip\n",
        served={"bad.zip": damaged_zip(), "radar.zip": RADAR},
        requests=["bad.zip", "radar.zip"],
        messages=["CRC-Error!"],
        files={"good.txt": b"still fine", "radar.cfg": b"radar=on\n"},
        absent=["bad.txt", "bad.zip", "radar.zip"],
        log=["archive bad.zip into {dir}: 1 extracted, 1 failed; messages: CRC-Error!; deleted"],
    ),
    Scenario(
        "server_misbehaves",
        list_text=("20240101 A cut.zip\n20240101 B nolength.zip b\\\n20240101 C longer.zip c\\\n"
                   "20240101 D failing.zip d\\\n"),
        served={"cut.zip": TOOLS, "nolength.zip": MAPS, "longer.zip": RADAR, "failing.zip": OBS},
        behaviour={"cut.zip": "close_mid", "nolength.zip": "no_length", "longer.zip": "long_length",
                   "failing.zip": "500"},
        requests=["cut.zip", "nolength.zip", "longer.zip", "failing.zip"],
        # The cut archive has local headers but no end record; the longer one arrived whole, only its length
        # lied, and what a failed transfer leaves is installed like any archive.
        messages=["Error reading Zipfile!"],
        files={"b/europe.map": b"map of europe", "c/radar.cfg": b"radar=on\n"},
        absent=["cut.zip", "nolength.zip", "longer.zip", "failing.zip", "nubtool.dll", "d/synop.dat"],
        check=check_bars(4, [], None, no_length=True),
    ),
    Scenario(
        "stalled_server_times_out",
        list_text="20240101 Stall stall.zip\n20240101 Radar radar.zip\n",
        served={"stall.zip": TOOLS, "radar.zip": RADAR},
        behaviour={"stall.zip": "stall"},
        timeout_ms=2000,
        requests=["stall.zip", "radar.zip"],
        files={"radar.cfg": b"radar=on\n"},
        absent=["stall.zip", "nubtool.dll"],
    ),
    Scenario(
        "silent_server_times_out",
        list_text="20240101 Silent silent.zip\n20240101 Radar radar.zip\n",
        served={"silent.zip": TOOLS, "radar.zip": RADAR},
        behaviour={"silent.zip": "silent"},
        timeout_ms=2000,
        requests=["silent.zip", "radar.zip"],
        files={"radar.cfg": b"radar=on\n"},
        absent=["silent.zip", "nubtool.dll"],
    ),
    Scenario(
        "length_beyond_32_bits",
        list_text="20240101 Huge huge.zip\n20240101 Radar radar.zip r\\\n",
        served={"huge.zip": TOOLS, "radar.zip": RADAR},
        behaviour={"huge.zip": "huge_length"},
        requests=["huge.zip", "radar.zip"],
        # The announced length does not fit TotalSize: the file counts as one without a length. The transfer
        # ends short of the announced length, and what arrived is installed like any archive.
        files={"nubtool.dll": b"\x4d\x5a tool", "r/radar.cfg": b"radar=on\n"},
        absent=["huge.zip", "radar.zip"],
        check=check_bars(2, [len(RADAR)], None, no_length=True),
    ),
    Scenario(
        "lines_leading_outside_are_skipped",
        list_text="20240101 A ..\\evil.zip\n20240101 B radar.zip ..\\..\\\n20240101 C radar.zip\n",
        served={"radar.zip": RADAR},
        requests=["radar.zip"],
        files={"radar.cfg": b"radar=on\n"},
        absent=["radar.zip"],
        check=lambda ctx: [] if not (ctx.work / "radar.cfg").exists() and not (ctx.work / "evil.zip").exists()
        else ["something was written outside the installation folder"],
    ),
    Scenario(
        "progress_with_large_files",
        list_text="20240101 Big big.zip\n20240101 Exact exact.zip\n20240101 Small small.zip\n",
        served={"big.zip": BIG, "exact.zip": EXACT, "small.zip": SMALL},
        requests=["big.zip", "exact.zip", "small.zip"],
        files={"small.txt": b"small", "big.bin": BIG_DATA},
        absent=["big.zip", "exact.zip", "small.zip"],
        check=all_checks(check_bars(3, [len(BIG), len(EXACT), len(SMALL)], 3000), check_steady(len(BIG)),
                         check_coalesced(len(BIG), 100),
                         lambda ctx: [] if len(EXACT) == 2500000 else [f"the exact archive has {len(EXACT)} bytes"]),
        run_seconds=60,
    ),
    # ---- Verified updates: the updater built with the test key (keyed), lists signed by minisign at test time ----
    Scenario(
        "signed_list_installs",
        keyed=True,
        list_text=SIGNED_LIST,
        signed={"update.txt": Signing()},
        served=SIGNED_SERVED,
        requests=["tools.zip", "maps.zip"],
        files={"nubtool.dll": b"\x4d\x5a tool", "tools/readme.txt": b"tools\r\n",
               "maps/world/europe.map": b"map of europe", "update.txt": SIGNED_LIST.encode()},
        absent=["tools.zip", "maps.zip", "radar.zip", "radar.cfg"],
        check=check_stamp,
    ),
    Scenario(
        "signed_alternative_list_takes_over",
        keyed=True,
        list_text="20240101 Old old.zip .\\ " + "0" * 64 + "\r\n",
        alternative=line("tools.zip", TOOLS),
        signed={"update.txt": Signing(), "update_Varnok.txt": Signing(legacy=True)},
        served={"tools.zip": TOOLS, "old.zip": SMALL},
        requests=["tools.zip"],
        files={"nubtool.dll": b"\x4d\x5a tool", "update.txt": line("tools.zip", TOOLS).encode()},
        absent=["update_Varnok.txt", "update_Varnok.txt.minisig", "tools.zip", "small.txt"],
        check=check_stamp,
    ),
    refused("signed_list_edited_after_signing",
            signed={"update.txt": Signing(edit_after=SIGNED_LIST.replace("tools.zip .\\", "tools.zip tools\\"))}),
    refused("signed_by_another_key", signed={"update.txt": Signing(key="other")}),
    refused("signature_missing"),
    refused("signed_list_older_than_the_last",
            signed={"update.txt": Signing(comment="timestamp:1700000000\tfile:update.txt\thashed")},
            present={"update.stamp": b"1800000000\r\n"}, files={"update.stamp": b"1800000000\r\n"},
            absent=["nubtool.dll", "maps", "radar.cfg", "tools.zip"]),
    # A man in the middle: tools.zip swapped for one of the same size fails its check; maps.zip, sent longer than
    # its word 6, is cut off as a failed download; radar.zip, untouched, is installed.
    Scenario(
        "archive_swapped_on_the_way",
        keyed=True,
        list_text=line("tools.zip", TOOLS) + line("maps.zip", MAPS, "maps\\") + line("radar.zip", RADAR, "r\\"),
        signed={"update.txt": Signing()},
        served={"tools.zip": swapped(TOOLS), "maps.zip": MAPS + bytes(70000), "radar.zip": RADAR},
        requests=["tools.zip", "maps.zip", "radar.zip"],
        messages=["tools.zip" + FAILED_CHECK],
        files={"r/radar.cfg": b"radar=on\n"},
        absent=["tools.zip", "maps.zip", "radar.zip", "nubtool.dll", "tools", "maps"],
    ),
    Scenario(
        "hashes_checked_without_a_key",
        list_text=line("tools.zip", TOOLS) + line("radar.zip", RADAR, "r\\") + "20240101 Obs obs.zip\r\n",
        served={"tools.zip": TOOLS, "radar.zip": swapped(RADAR), "obs.zip": OBS},
        requests=["tools.zip", "radar.zip", "obs.zip"],
        messages=["radar.zip" + FAILED_CHECK],
        files={"nubtool.dll": b"\x4d\x5a tool", "synop.dat": b"synop"},
        absent=["tools.zip", "radar.zip", "obs.zip", "r", "update.stamp"],
    ),
    Scenario(
        "trickles_end_as_failed_downloads",
        list_text="20240101 A body.zip\n20240101 B head.zip b\\\n20240101 Radar radar.zip\n",
        served={"body.zip": TOOLS, "head.zip": MAPS, "radar.zip": RADAR},
        # A byte every half second: each one would restart a plain receive timeout.
        behaviour={"body.zip": "trickle", "head.zip": "trickle_headers"},
        timeout_ms=2000,
        requests=["body.zip", "head.zip", "radar.zip"],
        files={"radar.cfg": b"radar=on\n"},
        absent=["body.zip", "head.zip", "nubtool.dll", "b/europe.map"],
        run_seconds=40,
    ),
    Scenario(
        "redirects_followed_at_most_ten_times",
        list_text=("20240101 Ten ten.zip t\\\n20240101 Eleven eleven.zip e\\\n20240101 Loop loop.zip l\\\n"
                   "20240101 Radar radar.zip\n"),
        served={"ten.zip": TOOLS, "eleven.zip": MAPS, "loop.zip": OBS, "radar.zip": RADAR},
        behaviour={"ten.zip": "redirect_10", "eleven.zip": "redirect_11", "loop.zip": "redirect_loop"},
        requests=(["ten.zip"] + [f"hop/{k}/ten.zip" for k in range(9, -1, -1)]
                  + ["eleven.zip"] + [f"hop/{k}/eleven.zip" for k in range(10, 0, -1)]
                  + ["loop.zip"] * 11 + ["radar.zip"]),
        files={"t/nubtool.dll": b"\x4d\x5a tool", "radar.cfg": b"radar=on\n"},
        absent=["ten.zip", "eleven.zip", "loop.zip", "e/europe.map", "l/synop.dat"],
    ),
    Scenario(
        "request_line_keeps_the_name",
        list_text="20240101 T t\u00e4#1.zip\n",
        served={"t\u00e4#1.zip": TOOLS},
        requests=["t\u00e4#1.zip"],
        files={"nubtool.dll": b"\x4d\x5a tool"},
        absent=["t\u00e4#1.zip"],
    ),
    Scenario(
        "full_disk_frees_what_the_download_wrote",
        list_text="20240101 Endless endless.zip\n20240101 Big big.zip\n20240101 Radar radar.zip r\\\n",
        served={"endless.zip": SMALL, "big.zip": BIG, "radar.zip": RADAR},
        behaviour={"endless.zip": "endless"},
        # Room for big.zip and what it unpacks to, not for a body without end.
        disk_spare=2 * len(BIG) + (1 << 20),
        requests=["endless.zip", "big.zip", "radar.zip"],
        files={"big.bin": BIG_DATA, "r/radar.cfg": b"radar=on\n"},
        absent=["endless.zip", "big.zip", "radar.zip"],
        run_seconds=60,
    ),
]

BY_NAME = {s.name: s for s in SCENARIOS}


def test_names():
    """Every run of the table as "scenario" or "scenario.way", the form ctest names them in."""
    return [s.name if way == "small" else f"{s.name}.{way}" for s in SCENARIOS for way in s.ways]


def by_test_name(name):
    scenario, _, way = name.partition(".")
    return BY_NAME[scenario], way or "small"
