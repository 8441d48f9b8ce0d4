#!/bin/bash
# Times ruvolt (on all the threads it may use, and with RUVOLT_THREADS=1 as
# "ruvolt 1t"), vostic -c and vostic (no compaction) against gzip -1,
# gzip -6, pigz -1 (on all CPUs), lz4 -9, zstd -3 (single thread),
# zstd -T0 (level 3 on all CPUs) and cat on every file of a corpus, all in
# one run, and the engines in memory (bench/engine_time: the
# reference engine, and the fast one fed whole on all threads and on one,
# or in 4096-byte pieces). Prints Markdown
# tables of per-file MB/s (median of the runs), each speed over gzip -6's and
# over the reference engine's, the compressed size over the original and the
# peak resident size, then the targets checked. Every round runs each tool
# once on the file; the targets that compare two tools take the median of
# their ratios round by round.
#
#   compare.sh [-n RUNS] [-b BUILD_DIR] [-p SECONDS] [-g SVG] [-k TSV]
#              CORPUS_DIR [FILE...]
#
# BUILD_DIR (default build/bench) holds bin/ruvolt, bin/vostic and
# bin/engine_time; ruvolt, vostic, pigz, lz4 and zstd are left out, with a
# note on stderr, where they are missing. ruvolt compresses in place, so
# every run gets a fresh copy (made outside the timing). Each run of ruvolt
# and of ruvolt 1t is preceded by a pause of SECONDS (default 3, 0 for
# none), outside the timing, so that both start from memory left free as
# long: on a virtual machine that hands free memory back to its host after
# a while, memory freed a moment ago is many times cheaper to touch, and
# ruvolt 1t, run right after ruvolt, would be given what ruvolt had just
# freed. -g draws the MB/s
# table as a chart into SVG (bench/chart.sh, with gnuplot); -k keeps the
# per-file results, from which chart.sh can draw it again.
set -eu
export LC_ALL=C

runs=5
build=build/bench
pause=3
svg=
keep=
usage="usage: $0 [-n RUNS] [-b BUILD_DIR] [-p SECONDS] [-g SVG] [-k TSV] CORPUS_DIR [FILE...]"
while getopts "n:b:p:g:k:" opt; do
    case $opt in
        n) runs=$OPTARG ;;
        b) build=$OPTARG ;;
        p) pause=$OPTARG ;;
        g) svg=$OPTARG ;;
        k) keep=$OPTARG ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ]; then
    echo "$usage" >&2
    exit 2
fi
here=$(dirname "$(readlink -f "$0")")
[ -x /usr/bin/time ] || { echo "$0: no /usr/bin/time (apt-get install time)" >&2; exit 1; }
command -v gzip > /dev/null || { echo "$0: no gzip: the tables are built around it" >&2; exit 1; }
if [ -n "$svg" ] && ! command -v gnuplot > /dev/null; then
    echo "$0: no gnuplot (apt-get install gnuplot-nox): no chart" >&2
    svg=
fi
corpus=$(readlink -f "$1")
shift
bin=$(readlink -f "$build")/bin
if [ $# -gt 0 ]; then
    files=("$@")
else
    files=()
    for f in "$corpus"/*; do
        [ -f "$f" ] && [ "$(basename "$f")" != MANIFEST ] && files+=("$(basename "$f")")
    done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results=$work/results.tsv
: > "$results"

# have PROGRAM: whether PROGRAM is installed; a note on stderr where not.
have() {
    case $1 in
        */*) [ -x "$1" ] && return 0 ;;
        *) command -v "$1" > /dev/null && return 0 ;;
    esac
    echo "$0: no $1: left out" >&2
    return 1
}
tools=("gzip -1" "gzip -6")
if have pigz; then tools+=("pigz -1"); fi
if have lz4; then tools+=("lz4 -9"); fi
if have zstd; then tools+=("zstd -3" "zstd -T0"); fi
tools+=(cat)
if have "$bin/ruvolt"; then tools+=(ruvolt "ruvolt 1t"); fi
if have "$bin/vostic"; then tools+=("vostic -c" vostic); fi
[ -x "$bin/engine_time" ] || { echo "$0: no $bin/engine_time (cmake --build --preset bench)" >&2; exit 1; }

# run_tool TOOL FILE: one timed run; prints "nanoseconds output-bytes rss-kib".
run_tool() {
    local tool=$1 in=$2 out=$work/out cmd
    rm -f "$out"
    # shellcheck disable=SC2016 # sh -c expands its own arguments
    case $tool in
        "gzip -1") cmd=(sh -c 'gzip -1 -c "$1" > "$2"' sh "$in" "$out") ;;
        "gzip -6") cmd=(sh -c 'gzip -6 -c "$1" > "$2"' sh "$in" "$out") ;;
        "pigz -1") cmd=(sh -c 'pigz -1 -c "$1" > "$2"' sh "$in" "$out") ;;
        "lz4 -9") cmd=(sh -c 'lz4 -q -9 -c "$1" > "$2"' sh "$in" "$out") ;;
        "zstd -3") cmd=(sh -c 'zstd -q -3 --single-thread -c "$1" > "$2"' sh "$in" "$out") ;;
        "zstd -T0") cmd=(sh -c 'zstd -q -3 -T0 -c "$1" > "$2"' sh "$in" "$out") ;;
        cat) cmd=(sh -c 'cat "$1" > "$2"' sh "$in" "$out") ;;
        ruvolt) cp "$in" "$out"; sync -f "$out" 2>/dev/null || true
                sleep "$pause"
                cmd=("$bin/ruvolt" "$out") ;;
        "ruvolt 1t") cp "$in" "$out"; sync -f "$out" 2>/dev/null || true
                sleep "$pause"
                cmd=(env RUVOLT_THREADS=1 "$bin/ruvolt" "$out") ;;
        "vostic -c") cmd=("$bin/vostic" -c "-o$out" "1.0.$in") ;;
        vostic) cmd=("$bin/vostic" "-o$out" "1.0.$in") ;;
    esac
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$work/rss" "${cmd[@]}" > /dev/null
    end=$(date +%s%N)
    echo "$((end - start)) $(stat -c %s "$out") $(tail -1 "$work/rss")"
}

for f in "${files[@]}"; do
    in=$corpus/$f
    size=$(stat -c %s "$in")
    cat "$in" > /dev/null  # into the page cache
    # Each round runs every tool once, so that a burst of load on this
    # shared machine falls on all of them alike.
    declare -A times=() outs=() rsss=()
    for ((r = 0; r < runs; r++)); do
        for tool in "${tools[@]}"; do
            read -r ns outbytes rss < <(run_tool "$tool" "$in")
            times[$tool]+="$ns "
            outs[$tool]=$outbytes
            rsss[$tool]=$rss
        done
    done
    for tool in "${tools[@]}"; do
        # shellcheck disable=SC2086
        median=$(printf '%s\n' ${times[$tool]} | sort -n | sed -n "$(((runs + 1) / 2))p")
        rounds=${times[$tool]% }
        rounds=${rounds// /,}
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$f" "$tool" "$size" "$median" "${outs[$tool]}" "${rsss[$tool]}" "$rounds" >> "$results"
    done
    unset times outs rsss
    # The engines in memory: median seconds from engine_time.
    for mode in -r "" 1t -s; do
        case $mode in -r) name=reference ;; "") name=engine ;; 1t) name=engine-1t ;; -s) name=engine-4k ;; esac
        threads=()
        [ "$mode" = 1t ] && { threads=(RUVOLT_THREADS=1); mode=""; }
        read -r _ _ outbytes seconds _ _ < <(env "${threads[@]}" "$bin/engine_time" $mode -n "$runs" "$in")
        ns=$(awk -v s="$seconds" 'BEGIN { printf "%d", s * 1e9 }')
        printf '%s\t%s\t%s\t%s\t%s\t-\t-\n' "$f" "$name" "$size" "$ns" "$outbytes" >> "$results"
    done
    echo "done: $f" >&2
done

python3 - "$results" "$runs" "$corpus/MANIFEST" <<'PY'
import os, sys, collections
rows = [l.rstrip('\n').split('\t') for l in open(sys.argv[1])]
runs = sys.argv[2]
# The slow families (MANIFEST kind "slow-family") have a bound of their own.
families = set()
if os.path.exists(sys.argv[3]):
    for line in open(sys.argv[3]):
        cols = line.split()
        if len(cols) >= 3 and cols[2] == 'slow-family':
            families.add(cols[0])
data = collections.OrderedDict()
rounds = {}
tools = []
for f, tool, size, ns, out, rss, each in rows:
    data.setdefault(f, {})[tool] = (int(size), int(ns), int(out), rss)
    if each != '-':
        rounds[f, tool] = [int(v) for v in each.split(',')]
    if tool not in tools:
        tools.append(tool)

def paired(f, t, base):
    """Median over the rounds of t's speed over base's in the same round."""
    r = sorted(b / a for a, b in zip(rounds[f, t], rounds[f, base]))
    return r[len(r) // 2]

def mbs(f, t):
    size, ns, _, _ = data[f][t]
    return size / 1e6 / (ns / 1e9) if ns > 0 else float('inf')

def total(t):
    size = sum(data[f][t][0] for f in data if t in data[f])
    ns = sum(data[f][t][1] for f in data if t in data[f])
    return size / 1e6 / (ns / 1e9)

def table(title, cell, with_total=True):
    print('\n### ' + title + '\n')
    print('| file | ' + ' | '.join(tools) + ' |')
    print('|---|' + '---:|' * len(tools))
    for f in data:
        print('| ' + f + ' | ' + ' | '.join(cell(f, t) if t in data[f] else '-' for t in tools) + ' |')
    if with_total:
        print('| **corpus** | ' + ' | '.join(cell(None, t) for t in tools) + ' |')

def speed(f, t):
    return total(t) if f is None else mbs(f, t)

print('Medians of %s runs; MB/s = 10^6 bytes of input per second of wall time.' % runs)
table('MB/s', lambda f, t: '%.1f' % speed(f, t))
table('Speed over gzip -6', lambda f, t: '%.2f' % (speed(f, t) / speed(f, 'gzip -6')))
table('Speed over the reference engine', lambda f, t: '%.2f' % (speed(f, t) / speed(f, 'reference')))
def ratio(f, t):
    if f is None:
        return '%.3f' % (sum(data[g][t][2] for g in data) / sum(data[g][t][0] for g in data))
    size, _, out, _ = data[f][t]
    return '%.3f' % (out / size) if t != 'cat' else '1.000'
table('Output size over input size', ratio)
table('Peak resident size (MiB)', lambda f, t: ('%.1f' % (int(data[f][t][3]) / 1024) if data[f][t][3] != '-' else '-'), with_total=False)

print('\n### Targets\n')
if 'ruvolt' in tools:
    print('- ruvolt over the corpus: %.2f x the reference engine' % (total('ruvolt') / total('reference')))
    behind = [f for f in data if paired(f, 'ruvolt', 'gzip -1') <= 1]
    print('- ruvolt ahead of gzip -1 (median of the rounds\' ratios) on %d of %d files%s' % (len(data) - len(behind), len(data),
          '' if not behind else '; behind on: ' + ', '.join('%s (%.2f)' % (f, paired(f, 'ruvolt', 'gzip -1')) for f in behind)))
    proper = [f for f in data if f not in families]
    if families and proper:
        late = [f for f in proper if f in behind]
        print('- of them, on the files that are not slow families (those have the bound of 20 MB/s instead): ahead on %d of %d%s' % (
              len(proper) - len(late), len(proper), '' if not late else '; behind on: ' + ', '.join(late)))
    print('- ruvolt over gzip -1, per file: ' + ', '.join('%s %.2f' % (f, paired(f, 'ruvolt', 'gzip -1')) for f in data))
    slow = [f for f in data if mbs(f, 'ruvolt') < 20]
    print('- files where ruvolt is below 20 MB/s: %s' % (', '.join('%s (%.1f)' % (f, mbs(f, 'ruvolt')) for f in slow) or 'none'))
if 'ruvolt 1t' in tools:
    big = [f for f in data if data[f]['ruvolt'][0] >= 2 * 1024 * 1024]
    behind = [f for f in big if paired(f, 'ruvolt', 'gzip -1') <= 1]
    print('- ruvolt (all threads) ahead of gzip -1 on %d of the %d files of 2 MiB or more%s' % (len(big) - len(behind), len(big),
          '' if not behind else '; behind on: ' + ', '.join('%s (%.2f)' % (f, paired(f, 'ruvolt', 'gzip -1')) for f in behind)))
    print('- ruvolt (all threads) over ruvolt 1t: corpus %.2f; per file: %s' % (total('ruvolt') / total('ruvolt 1t'),
          ', '.join('%s %.2f' % (f, paired(f, 'ruvolt', 'ruvolt 1t')) for f in data)))
    print('- the engine in memory on all threads over one: corpus %.2f' % (total('engine') / total('engine-1t')))
if 'ruvolt' in tools:
    # The tools that use every CPU, as ruvolt does, on the files large
    # enough to be parsed on several threads.
    big = [f for f in data if data[f]['ruvolt'][0] >= 2 * 1024 * 1024]
    for other in ('pigz -1', 'zstd -T0'):
        if other not in tools or not big:
            continue
        behind = [f for f in big if paired(f, 'ruvolt', other) <= 1]
        print('- ruvolt (all threads) ahead of %s on %d of the %d files of 2 MiB or more%s' % (other, len(big) - len(behind), len(big),
              '' if not behind else '; behind on: ' + ', '.join('%s (%.2f)' % (f, paired(f, 'ruvolt', other)) for f in behind)))
        print('- ruvolt (all threads) over %s, per file of 2 MiB or more: %s' % (other,
              ', '.join('%s %.2f' % (f, paired(f, 'ruvolt', other)) for f in big)))
if 'vostic -c' in tools and 'ruvolt' in tools:
    # vostic keeps the one-thread engine: it is held to ruvolt on one thread.
    one = 'ruvolt 1t' if 'ruvolt 1t' in tools else 'ruvolt'
    worst = min(data, key=lambda f: paired(f, 'vostic -c', one))
    print('- vostic -c over %s: corpus %.2f, lowest %.2f (%s, median of the rounds\' ratios)' % (one, total('vostic -c') / total(one),
          paired(worst, 'vostic -c', one), worst))
if 'vostic' in tools:
    worst = min(data, key=lambda f: mbs(f, 'vostic') / mbs(f, 'cat'))
    print('- vostic (no compaction) over cat: corpus %.2f, lowest %.2f (%s)' % (total('vostic') / total('cat'),
          mbs(worst, 'vostic') / mbs(worst, 'cat'), worst))
PY
if [ -n "$keep" ]; then cp "$results" "$keep"; fi
if [ -n "$svg" ]; then
    "$here/chart.sh" "$results" "$svg" || echo "$0: no chart drawn" >&2
fi
