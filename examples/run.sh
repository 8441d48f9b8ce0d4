#!/bin/bash
# Runs both tools on a small example in a scratch directory:
#   examples/run.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$top/build/release}" && pwd)/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Two record bodies: some text and a small binary table.
printf 'Hello, BTRON. Hello, BTRON. Hello, BTRON.\n' > text.dat
head -c 4096 /dev/zero | tr '\0' 'x' > table.dat

echo "== vostic: a nested file, then a file that links to it"
"$bin/vostic" -v -onest.btf -tNEST 1.0.text.dat
"$bin/vostic" -v -c -oout.btf -tEXAMPLE -a0x10 1.0.text.dat 2.7.table.dat @1.0.0.0.0.nest.btf
ls -l nest.btf out.btf

echo "== ruvolt: compress the bodies in place, then again"
cp text.dat text.rec
cp table.dat table.rec
"$bin/ruvolt" -v text.rec table.rec
"$bin/ruvolt" -v text.rec
ls -l text.rec table.rec

echo "== btfdump: check and list what they wrote"
"$bin/btfdump" test nest.btf out.btf text.rec table.rec
"$bin/btfdump" list out.btf table.rec
