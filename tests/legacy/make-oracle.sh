#!/bin/sh
# Lets 7-Zip extract the external archives with shrunk and imploded entries, as the oracle the legacy tests
# compare with (7-Zip has no decoder for reduced entries: those are checked against the same files in sibling
# archives). Runs on the host as a ctest setup step, so the test programs can read the result under Wine too.
# Usage: make-oracle.sh FIXTURESDIR OUTDIR
set -eu

fixtures=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
if [ ! -d "$fixtures" ] || ! command -v 7zz >/dev/null 2>&1; then
  echo "no fixtures or no 7zz: the oracle stays empty and the fixture tests skip"
  exit 0
fi
for name in shrink-pkzip110-2entries shrink-pkzip10-3entries shrink-2048b-example-s implode-4k-2trees-pkzip110 \
            implode-8k-3trees-depth16-pkzip110 implode-4k-2trees-2048b-example-i implode-mixed-pkzip10-5entries \
            implode-shrink-pkzip110-15entries; do
  7zz x -y -bso0 -bsp0 -o"$out/$name.zip" "$fixtures/$name.zip"
done
touch "$out/complete"
