#!/bin/bash
# Times one ruvolt run over many small files, as a system image has them,
# on all the threads it may use and with RUVOLT_THREADS=1 (one file at a
# time, as "ruvolt 1t"), against gzip -1 and zstd -3 run by xargs -P over
# the same CPUs. The files (COUNT of 4 to 64 KB, default 10,000, in
# directories of 100) are the corpus files laid end to end and cut into
# pieces, so the same corpus gives the same files. Every tool works on a
# fresh copy each round (made outside the timing); the rounds take the tools
# in turn. Prints a Markdown table of the medians.
#
#   batch.sh [-n RUNS] [-c COUNT] [-b BUILD_DIR] CORPUS_DIR
set -eu
export LC_ALL=C

runs=5
count=10000
build=build/bench
while getopts "n:c:b:" opt; do
    case $opt in
        n) runs=$OPTARG ;;
        c) count=$OPTARG ;;
        b) build=$OPTARG ;;
        *) echo "usage: $0 [-n RUNS] [-c COUNT] [-b BUILD_DIR] CORPUS_DIR" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [ $# -ne 1 ]; then
    echo "usage: $0 [-n RUNS] [-c COUNT] [-b BUILD_DIR] CORPUS_DIR" >&2
    exit 2
fi
corpus=$(readlink -f "$1")
ruvolt=$(readlink -f "$build")/bin/ruvolt
[ -x "$ruvolt" ] || { echo "$0: no $ruvolt" >&2; exit 1; }
cpus=$(nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The pieces: sizes 4096 to 65536 bytes from a fixed sequence, cut one after
# the other from the corpus files in name order, starting again at the
# first when they run out.
python3 - "$corpus" "$work/src" "$count" <<'PY'
import os, sys
corpus, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = sorted(n for n in os.listdir(corpus)
               if n != "MANIFEST" and os.path.isfile(os.path.join(corpus, n)))
data = b"".join(open(os.path.join(corpus, n), "rb").read() for n in names)
pos = 0
for i in range(count):
    size = 4096 + (i * 7919) % 61441
    if pos + size > len(data):
        pos = 0
    d = os.path.join(out, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(data[pos:pos + size])
    pos += size
PY
bytes=$(find "$work/src" -type f -printf '%s\n' | awk '{s += $1} END {print s}')

tools=("ruvolt" "ruvolt 1t" "gzip -1" "zstd -3")

# run_tool TOOL DIR: compresses every file under DIR in place.
run_tool() {
    case $1 in
        "ruvolt") (cd "$2" && "$ruvolt" */* > /dev/null) ;;
        "ruvolt 1t") (cd "$2" && RUVOLT_THREADS=1 "$ruvolt" */* > /dev/null) ;;
        "gzip -1") find "$2" -type f -print0 | xargs -0 -P"$cpus" -n 100 gzip -1 ;;
        "zstd -3") find "$2" -type f -print0 | xargs -0 -P"$cpus" -n 100 zstd -q -3 --single-thread --rm ;;
    esac
}

: > "$work/times"
for ((r = 0; r < runs; r++)); do
    for ((k = 0; k < ${#tools[@]}; k++)); do
        tool=${tools[$(((k + r) % ${#tools[@]}))]}
        rm -rf "$work/run"
        cp -a "$work/src" "$work/run"
        sync
        t0=$(date +%s%N)
        run_tool "$tool" "$work/run"
        t1=$(date +%s%N)
        out=$(find "$work/run" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
        printf '%s\t%d\t%d\n' "$tool" $((t1 - t0)) "$out" >> "$work/times"
    done
done

echo "$count files, $bytes bytes, $runs runs, $cpus CPUs for xargs -P"
echo
echo "| tool | median s | MB/s | over ruvolt 1t | output/input |"
echo "|---|---:|---:|---:|---:|"
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
base=$(awk -F'\t' '$1 == "ruvolt 1t" {print $2}' "$work/times" | median)
for tool in "${tools[@]}"; do
    ns=$(awk -F'\t' -v t="$tool" '$1 == t {print $2}' "$work/times" | median)
    out=$(awk -F'\t' -v t="$tool" '$1 == t {print $3}' "$work/times" | median)
    awk -v t="$tool" -v ns="$ns" -v b="$bytes" -v base="$base" -v o="$out" 'BEGIN {
        printf "| %s | %.3f | %.1f | %.2fx | %.3f |\n", t, ns / 1e9, b / (ns / 1e3), base / ns, o / b }'
done
