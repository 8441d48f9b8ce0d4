#!/bin/bash
# Times two builds of the engine side by side: OLD_BIN/engine_time and
# NEW_BIN/engine_time on every file of a corpus, fed whole (as ruvolt feeds
# it) and in pieces of 4096 bytes (as vostic does), and the old build a
# second time, so that the spread between two runs of one binary shows
# beside the change. Each round runs the three once per file and mode, in
# an order that turns from round to round; each run is the median of RUNS
# passes in one process. Prints a Markdown table: per file and mode, the
# medians in MB/s and the medians of the rounds' ratios new / old and
# old / old.
#
#   engine_ab.sh [-n ROUNDS] [-r RUNS] OLD_BIN NEW_BIN CORPUS_DIR [FILE...]
set -eu
export LC_ALL=C

rounds=7
runs=3
while getopts "n:r:" opt; do
    case $opt in
        n) rounds=$OPTARG ;;
        r) runs=$OPTARG ;;
        *) echo "usage: $0 [-n ROUNDS] [-r RUNS] OLD_BIN NEW_BIN CORPUS_DIR [FILE...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [ $# -lt 3 ]; then
    echo "usage: $0 [-n ROUNDS] [-r RUNS] OLD_BIN NEW_BIN CORPUS_DIR [FILE...]" >&2
    exit 2
fi
old=$(readlink -f "$1")/engine_time
new=$(readlink -f "$2")/engine_time
corpus=$(readlink -f "$3")
shift 3
for b in "$old" "$new"; do
    [ -x "$b" ] || { echo "$0: no $b" >&2; exit 1; }
done
if [ $# -gt 0 ]; then
    files=("$@")
else
    files=()
    for f in "$corpus"/*; do
        [ -f "$f" ] && [ "$(basename "$f")" != MANIFEST ] && files+=("$(basename "$f")")
    done
fi

results=$(mktemp)
trap 'rm -f "$results"' EXIT

# One line per run: file, mode, which, round, size, seconds, stream size.
for f in "${files[@]}"; do
    in=$corpus/$f
    for ((r = 0; r < rounds; r++)); do
        for mode in whole pieces; do
            flag=
            [ $mode = pieces ] && flag=-s
            case $((r % 3)) in
                0) order=(old new old2) ;;
                1) order=(new old2 old) ;;
                2) order=(old2 old new) ;;
            esac
            for which in "${order[@]}"; do
                bin=$old
                [ "$which" = new ] && bin=$new
                # shellcheck disable=SC2086
                read -r _ size out seconds _ _ < <("$bin" $flag -n "$runs" "$in")
                printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$f" $mode "$which" "$r" "$size" "$seconds" "$out" >> "$results"
            done
        done
    done
    echo "done: $f" >&2
done

python3 - "$results" "$rounds" "$runs" <<'PY'
import collections, sys
runs = collections.defaultdict(dict)   # (file, mode) -> which -> {round: s}
outs = collections.defaultdict(set)    # (file, mode) -> stream sizes
sizes = {}
files = []
for line in open(sys.argv[1]):
    f, mode, which, r, size, s, out = line.split()
    runs[f, mode].setdefault(which, {})[int(r)] = float(s)
    outs[f, mode].add(out)
    sizes[f] = int(size)
    if f not in files:
        files.append(f)

def median(v):
    v = sorted(v)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2

def ratio(t, a, b):
    """Median over the rounds of b's speed over a's (a's time over b's)."""
    return median([t[a][r] / t[b][r] for r in t[a]])

print('Medians of %s rounds, each run the median of %s passes; MB/s = 10^6 bytes of input per second.\n' % (sys.argv[2], sys.argv[3]))
print('| file | mode | old MB/s | new MB/s | new / old | old / old |')
print('|---|---|---:|---:|---:|---:|')
worst_new = float('inf'); worst_spread = 1.0
for f in files:
    for mode in ('whole', 'pieces'):
        t = runs[f, mode]
        n = ratio(t, 'old', 'new')
        s = ratio(t, 'old', 'old2')
        worst_new = min(worst_new, n)
        worst_spread = min(worst_spread, s, 1 / s)
        flag = '' if len(outs[f, mode]) == 1 else ' (stream sizes differ!)'
        mbs = lambda which: sizes[f] / 1e6 / median(t[which].values())
        print('| %s | %s | %.1f | %.1f | %.3f | %.3f |%s' % (f, mode, mbs('old'), mbs('new'), n, s, flag))
print('\nLowest new / old: %.3f; farthest old / old from 1: %.3f' % (worst_new, worst_spread))
PY
