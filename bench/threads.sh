#!/bin/bash
# Times ruvolt on files of a corpus at several thread counts
# (RUVOLT_THREADS), each run on a fresh copy of the file in a process of
# its own, the counts taken in turn round by round so that a burst of load
# falls on all of them alike. Prints a Markdown table of the median
# milliseconds per count, the spread of the rounds, and each count's
# median over that of one thread (below 1: faster than one thread).
#
#   threads.sh [-n RUNS] [-t COUNTS] [-b BUILD_DIR] CORPUS_DIR FILE...
#
# COUNTS is a comma-separated list (default 1,2,4,8 and the CPUs here).
set -eu
export LC_ALL=C

runs=11
counts="1,2,4,8,$(nproc)"
build=build/bench
usage() { echo "usage: $0 [-n RUNS] [-t COUNTS] [-b BUILD_DIR] CORPUS_DIR FILE..." >&2; exit 2; }
while getopts "n:t:b:" opt; do
    case $opt in
        n) runs=$OPTARG ;;
        t) counts=$OPTARG ;;
        b) build=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || usage
corpus=$(readlink -f "$1")
shift
ruvolt=$(readlink -f "$build")/bin/ruvolt
[ -x "$ruvolt" ] || { echo "$0: no $ruvolt" >&2; exit 1; }
IFS=, read -r -a threads <<< "$counts"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

: > "$work/times"
for f in "$@"; do
    for ((r = 0; r < runs; r++)); do
        for ((k = 0; k < ${#threads[@]}; k++)); do
            t=${threads[$(((k + r) % ${#threads[@]}))]}
            cp "$corpus/$f" "$work/x"
            sync -f "$work/x" 2>/dev/null || true
            t0=$(date +%s%N)
            RUVOLT_THREADS=$t "$ruvolt" "$work/x" > /dev/null
            t1=$(date +%s%N)
            printf '%s\t%s\t%d\n' "$f" "$t" $((t1 - t0)) >> "$work/times"
        done
    done
done

python3 - "$work/times" "$runs" "$counts" <<'PY'
import collections, sys
times = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f, t, ns = line.split('\t')
    times[f, t].append(int(ns) / 1e6)
counts = sys.argv[3].split(',')
files = list(dict.fromkeys(f for f, _ in times))
def median(v):
    v = sorted(v)
    return v[len(v) // 2]
print('Medians of %s runs, ms (min-max of the runs); the ratio is the median over one thread\'s.\n' % sys.argv[2])
print('| file | ' + ' | '.join(t + (' thread' if t == '1' else ' threads') for t in counts) + ' |')
print('|---|' + '---:|' * len(counts))
for f in files:
    base = median(times[f, counts[0]])
    cells = []
    for t in counts:
        v = times[f, t]
        m = median(v)
        cell = '%.1f (%.1f-%.1f)' % (m, min(v), max(v))
        if t != counts[0]:
            cell += ' %.2f' % (m / base)
        cells.append(cell)
    print('| ' + f + ' | ' + ' | '.join(cells) + ' |')
PY
