#!/usr/bin/env python3
# Checks the publisher's tool nubilon-list end to end: the list line it writes, and "check" against a folder as
# published and against tampered copies (an archive swapped, cut or missing, the list edited after signing, another
# key's signature). Lists are signed here with the real minisign and the build folder's test keys.
#
# Usage: list_tool_test.py TOOL KEYS [RUNNER]   (RUNNER: the Wine launcher for the win32 build)
import hashlib
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

tool, keys = sys.argv[1], Path(sys.argv[2])
runner = sys.argv[3:]
failures = []


def run(*args, expect):
    proc = subprocess.run([*runner, tool, *map(str, args)], stdin=subprocess.DEVNULL, capture_output=True)
    out = proc.stdout.decode(errors="replace").replace("\r", "")
    err = proc.stderr.decode(errors="replace").replace("\r", "")
    if proc.returncode != expect:
        failures.append(f"nubilon-list {' '.join(map(str, args))}: status {proc.returncode}, expected {expect}\n"
                        f"{out}{err}")
    return out


def sign(path, key="test"):
    subprocess.run(["minisign", "-S", "-s", str(keys / f"{key}.key"), "-m", str(path)], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def expect_in(text, piece, what):
    if piece not in text:
        failures.append(f"{what}: {piece!r} not in\n{text}")


with tempfile.TemporaryDirectory(prefix="nubilon-list-") as tmp:
    work = Path(tmp)
    published = work / "published"
    published.mkdir()
    archives = {"tools.zip": b"PK tools " * 1000, "maps.zip": b"PK maps " * 30000}
    for name, data in archives.items():
        (published / name).write_bytes(data)

    # ---- line ----
    digest = hashlib.sha256(archives["tools.zip"]).hexdigest()
    size = len(archives["tools.zip"])
    out = run("line", published / "tools.zip", "--date", "20240315", expect=0)
    if out != f"20240315 tools tools.zip .\\ {digest} {size}\n":
        failures.append(f"line without a folder printed {out!r}")
    out = run("line", published / "maps.zip", "maps/world", "--name", "Maps", "--date", "20240315", expect=0)
    maps_digest = hashlib.sha256(archives["maps.zip"]).hexdigest()
    if out != f"20240315 Maps maps.zip maps\\world\\ {maps_digest} {len(archives['maps.zip'])}\n":
        failures.append(f"line with a folder printed {out!r}")
    out = run("line", published / "tools.zip", expect=0)
    if len(out.split()) != 6 or not out.split()[0].isdigit() or len(out.split()[0]) != 8:
        failures.append(f"line with today's date printed {out!r}")
    for bad in (["--date", "2024-03-15"], ["--name", "two words"], ["..\\"], ["x", "y"], ["--colour", "red"]):
        run("line", published / "tools.zip", *bad, expect=2)
    run("line", published / "missing.zip", expect=1)

    # ---- check: the folder as published ----
    lines = run("line", published / "tools.zip", "--date", "20240315", expect=0) + \
        run("line", published / "maps.zip", "maps\\", "--date", "20240315", expect=0)
    (published / "update.txt").write_bytes(lines.replace("\n", "\r\n").encode())
    sign(published / "update.txt")
    out = run("check", published / "update.txt", "--key", keys / "test.pub", expect=0)
    expect_in(out, "OK      signature", "published, key file")
    expect_in(out, "2 archives checked: everything holds", "published, key file")
    key_line = (keys / "test.pub").read_text().splitlines()[1]
    run("check", published / "update.txt", published, "--key", key_line, expect=0)
    run("check", published / "update.txt", expect=0)  # no key: the archives alone

    # ---- check: tampered copies ----
    def tampered(name, change):
        folder = work / name
        shutil.copytree(published, folder)
        change(folder)
        return folder

    def swap(folder):
        data = bytearray((folder / "maps.zip").read_bytes())
        data[1000] ^= 1
        (folder / "maps.zip").write_bytes(bytes(data))

    cases = [
        ("swapped", swap, "line 2: maps.zip has another SHA-256"),
        ("cut", lambda f: (f / "tools.zip").write_bytes(archives["tools.zip"][:-1]), "line 1: tools.zip has another size"),
        ("missing", lambda f: (f / "maps.zip").unlink(), "line 2: maps.zip not found in"),
        ("edited", lambda f: (f / "update.txt").write_bytes((f / "update.txt").read_bytes() + b"20240315 X x.zip\r\n"),
         "FAILED  signature: the signature does not match the list"),
        ("foreign", lambda f: sign(f / "update.txt", "other"), "FAILED  signature: signed by another key"),
        ("unsigned", lambda f: (f / "update.txt.minisig").unlink(), "FAILED  signature"),
        ("no hash", lambda f: (f / "update.txt").write_bytes(b"20240315 Tools tools.zip\r\n"),
         "line 1: tools.zip word 5 is no SHA-256"),
    ]
    for name, change, report in cases:
        folder = tampered(name, change)
        out = run("check", folder / "update.txt", "--key", keys / "test.pub", expect=1)
        expect_in(out, report, name)
        expect_in(out, "NOT everything holds", name)
    run("check", work / "missing" / "update.txt", expect=1)  # without a key, a missing archive still fails
    run("check", published / "update.txt", "--key", "RWnot-a-key", expect=2)
    run("check", work / "nowhere.txt", expect=1)

for f in failures:
    print("FAIL:", f)
print(f"list tool: {'FAILED' if failures else 'OK'}")
sys.exit(1 if failures else 0)
