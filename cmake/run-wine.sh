#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest (the cross-compiling emulator); the test harness sets WINEPREFIX.
exec wine "$@"
