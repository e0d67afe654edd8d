# Shared part of the demos (scripts/demo for the native build, scripts/demo-wine for Wine): source it.
#
# For whoever writes a demo on top of it:
#   demo_key DIR    makes a fresh minisign key pair for the publisher of this demo in DIR/key (nothing is kept
#                   from run to run) and sets DEMO_PUBLIC_KEY to its base64 line; build the updater with it
#                   (-DNUBILON_UPDATE_PUBLIC_KEY) in a build folder of the demo's own.
#   demo_layout DIR UPDATER UPDATER_NAME STANDIN   makes DIR/Nubilon (the installation folder, in $DEMO_INSTALL)
#                   with a copy of UPDATER named UPDATER_NAME, STANDIN copied as nubilon.exe (or, when STANDIN is
#                   "native", a small script that says it was started and from which folder), and an update.txt
#                   with several lines and target folders; makes DIR/served with the archives the list names:
#                   stored and deflated ones made now, and shrunk, reduced and imploded ones taken from the
#                   external fixtures when they are there (only copied into DIR, never into the tree). Each
#                   line carries its archive's SHA-256 and size; after demo_key the list is signed with that key.
#   demo_serve ADDRESS   starts the loopback update server on ADDRESS:80 for DIR/served (one archive is sent
#                   slowly, so that the bars can be watched); sets DEMO_SERVER_PID; demo_stop ends it.
#   demo_report     prints the requests the server saw, what was installed where, the run log (the list's signature,
#                   each archive's check) and whether the main program ran.
#   demo_forge      edits the signed update.txt after the run, as an attacker on the way would; a demo then serves
#                   again, runs the updater once more (with NUBILON_MESSAGE_LOG=$DEMO_DIR/forged-messages.log),
#                   stops the server and calls demo_forged_report.
# The server ends by itself after a few minutes if a demo is interrupted before demo_stop.

DEMO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEMO_FIXTURES="${NUBILON_FIXTURES_DIR:-$DEMO_ROOT/../shared/fixtures/external}"

demo_key() {
  DEMO_KEY_DIR="$1/key"
  rm -rf "$DEMO_KEY_DIR"
  mkdir -p "$DEMO_KEY_DIR"
  minisign -G -W -p "$DEMO_KEY_DIR/demo.pub" -s "$DEMO_KEY_DIR/demo.key" </dev/null >/dev/null
  DEMO_PUBLIC_KEY="$(sed -n 2p "$DEMO_KEY_DIR/demo.pub")"
}

# demo_line COMPONENT ARCHIVE FOLDER: the list line of a served archive, with its SHA-256 and size (what
# `nubilon-list line` prints).
demo_line() {
  local file="$DEMO_SERVED/$2"
  printf '20240101 %s %s %s %s %s\r\n' "$1" "$2" "$3" "$(sha256sum "$file" | cut -d' ' -f1)" "$(stat -c %s "$file")"
}

demo_layout() {
  local dir="$1" updater="$2" updater_name="$3" standin="$4"
  DEMO_DIR="$dir"
  DEMO_INSTALL="$dir/Nubilon"
  DEMO_SERVED="$dir/served"
  rm -rf "$DEMO_INSTALL" "$DEMO_SERVED"
  mkdir -p "$DEMO_INSTALL" "$DEMO_SERVED"
  cp "$updater" "$DEMO_INSTALL/$updater_name"
  if [ "$standin" = native ]; then
    cat >"$DEMO_INSTALL/nubilon.exe" <<'EOF'
#!/bin/sh
# Stand-in for the main program: says that it was started, and from which folder.
echo "nubilon: started in $(pwd)" >&2
echo "started in $(pwd)" >>"$(dirname "$0")/nubilon-started.txt"
EOF
    chmod 755 "$DEMO_INSTALL/nubilon.exe"
  else
    cp "$standin" "$DEMO_INSTALL/nubilon.exe"
  fi

  python3 - "$DEMO_SERVED" <<'EOF'
import io, random, sys, zipfile
served = sys.argv[1]
def write(name, entries, method):
    with zipfile.ZipFile(f"{served}/{name}", "w", compression=method) as z:
        for entry, data in entries:
            z.writestr(entry, data)
write("tools.zip", [("nubtool.dll", b"MZ demo tool\r\n"), ("tools/readme.txt", b"Nubilon tools\r\n")],
      zipfile.ZIP_STORED)
write("stations.zip", [("stations.txt", "".join(f"{10000 + i} station {i}\r\n" for i in range(2000)).encode())],
      zipfile.ZIP_DEFLATED)
rng = random.Random(7)
write("maps.zip", [("europe.map", bytes(rng.randrange(256) for _ in range(600000))), ("alps/alps.map", b"alps\r\n")],
      zipfile.ZIP_DEFLATED)
EOF
  {
    demo_line Tools tools.zip '.\'
    demo_line Stations stations.zip 'wmo\'
    demo_line Maps maps.zip 'maps\world\'
  } >"$DEMO_INSTALL/update.txt"
  local legacy name file
  for legacy in shrunk:shrink-pkzip110-2entries.zip reduced:reduce1-pkzip10-3entries.zip \
                imploded:implode-4k-2trees-pkzip110.zip; do
    name="${legacy%%:*}"
    file="$DEMO_FIXTURES/${legacy#*:}"
    if [ -f "$file" ]; then
      cp "$file" "$DEMO_SERVED/$name.zip"
      demo_line Legacy "$name.zip" "legacy\\$name\\" >>"$DEMO_INSTALL/update.txt"
    fi
  done
  if [ -n "${DEMO_KEY_DIR:-}" ]; then
    minisign -S -s "$DEMO_KEY_DIR/demo.key" -m "$DEMO_INSTALL/update.txt" </dev/null >/dev/null
  fi
}

demo_serve() {
  local address="$1"
  DEMO_ADDRESS="$address"
  DEMO_REQUESTS="$DEMO_DIR/requests.log"
  rm -f "$DEMO_REQUESTS"
  local ready="$DEMO_DIR/server.out"
  python3 "$DEMO_ROOT/tests/e2e/server.py" --address "$address" --root "$DEMO_SERVED" --log "$DEMO_REQUESTS" \
    --behaviour maps.zip=slow --slow-pause 0.1 --lifetime 300 >"$ready" 2>&1 &
  DEMO_SERVER_PID=$!
  local i
  for i in $(seq 100); do
    grep -q ready "$ready" 2>/dev/null && return 0
    kill -0 "$DEMO_SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: the update server did not start on $address:80" >&2
  cat "$ready" >&2
  return 1
}

demo_stop() {
  if [ -n "${DEMO_SERVER_PID:-}" ]; then
    kill "$DEMO_SERVER_PID" 2>/dev/null
    wait "$DEMO_SERVER_PID" 2>/dev/null || true
    DEMO_SERVER_PID=""
  fi
}

demo_report() {
  echo
  echo "== Archives served from $DEMO_SERVED"
  python3 - "$DEMO_SERVED" <<'EOF'
import pathlib, sys, zipfile
names = {0: "stored", 1: "shrunk", 2: "reduced 1", 3: "reduced 2", 4: "reduced 3", 5: "reduced 4", 6: "imploded",
         8: "deflated"}
for path in sorted(pathlib.Path(sys.argv[1]).glob("*.zip")):
    with zipfile.ZipFile(path) as z:
        methods = sorted({names.get(i.compress_type, str(i.compress_type)) for i in z.infolist()})
    print(f"  {path.name:16} {path.stat().st_size:8d} bytes, {len(z.infolist())} entries: {', '.join(methods)}")
EOF
  echo
  echo "== Requests the update server saw"
  python3 - "$DEMO_REQUESTS" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    print(f"  {r['method']} {r['path']} {r['version']}  (User-Agent: {r['agent']}, Accept: {r['accept']})")
EOF
  echo
  echo "== Installed in $DEMO_INSTALL"
  (cd "$DEMO_INSTALL" && find . -type f ! -name 'nubilon*' ! -name 'update.*' | sort | while read -r f; do
    printf '  %-40s %8d bytes\n' "${f#./}" "$(stat -c %s "$f")"
  done)
  local left
  left="$(cd "$DEMO_INSTALL" && ls ./*.zip 2>/dev/null || true)"
  if [ -z "$left" ]; then echo "  (every downloaded archive was deleted after unpacking)"; fi
  echo
  echo "== The run log $DEMO_INSTALL/update.log"
  if [ -f "$DEMO_INSTALL/update.log" ]; then sed 's/^/  /' "$DEMO_INSTALL/update.log"; else echo "  (none)"; fi
  echo
  echo "== Main program"
  if [ -s "$DEMO_INSTALL/nubilon-started.txt" ]; then
    sed 's/^/  nubilon.exe /' "$DEMO_INSTALL/nubilon-started.txt"
  else
    echo "  nubilon.exe was not started"
  fi
}

demo_forge() {
  rm -f "$DEMO_DIR/forged-messages.log" "$DEMO_INSTALL/nubilon-started.txt" "$DEMO_INSTALL/update.log"
  printf '20240101 Tools tools.zip .\\ %064d 1000\r\n' 0 >>"$DEMO_INSTALL/update.txt"
  echo
  echo "== The same list with a line added after it was signed (update.txt.minisig unchanged): the updater again"
}

demo_forged_report() {
  echo "  message: $(cat "$DEMO_DIR/forged-messages.log" 2>/dev/null || echo "(none)")"
  if [ -f "$DEMO_INSTALL/update.log" ]; then sed 's/^/  log: /' "$DEMO_INSTALL/update.log"; fi
  for _ in $(seq 50); do
    [ -s "$DEMO_INSTALL/nubilon-started.txt" ] && break
    sleep 0.1
  done
  local requests=0
  [ -f "${DEMO_REQUESTS:-}" ] && requests=$(wc -l <"$DEMO_REQUESTS")
  echo "  requests the update server saw: $requests"
  if [ -s "$DEMO_INSTALL/nubilon-started.txt" ]; then
    echo "  the installed nubilon.exe was started as it is"
  else
    echo "  nubilon.exe was not started"
  fi
}
