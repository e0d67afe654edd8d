#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest (the cross-compiling emulator) inside the environment of scripts/wine-env.
if [ -z "${WINEPREFIX:-}" ] || [ ! -d "$WINEPREFIX" ]; then
  echo "run-wine.sh: no Wine environment; run the tests through scripts/test, or first: source scripts/wine-env <build folder>" >&2
  exit 125
fi
exec wine "$@"
