#!/bin/bash
# Draws the MB/s table of compare.sh as a dot chart: one row per corpus file
# (and one for the whole corpus), one mark per tool, on a log scale of MB/s,
# with ruvolt's two marks in red and orange above the others. The engines
# timed in memory are left out: their speeds leave out the process, the
# reading and the writing that every tool here pays.
#
#   chart.sh RESULTS.tsv OUT.svg
#
# RESULTS.tsv is the per-file results compare.sh writes (compare.sh -k keeps
# them): file, tool, input bytes, median ns, output bytes, peak RSS, each
# round's ns. Needs gnuplot (Debian package gnuplot-nox).
set -eu
export LC_ALL=C

if [ $# -ne 2 ]; then
    echo "usage: $0 RESULTS.tsv OUT.svg" >&2
    exit 2
fi
results=$1
svg=$2
command -v gnuplot > /dev/null || { echo "$0: no gnuplot (apt-get install gnuplot-nox)" >&2; exit 1; }
[ -s "$results" ] || { echo "$0: no results in $results" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$work/data.tsv

# One line per row, from the top file down to the corpus at y 0:
# y, label, then each tool's MB/s (NaN where it did not run). The tools in
# the order compare.sh ran them go to $work/tools, the rounds to $work/runs.
awk -F'\t' -v tools="$work/tools" -v runs="$work/runs" '
$7 == "-" { next }
{
    if (!($1 in seen_file)) { seen_file[$1] = 1; files[nf++] = $1 }
    if (!($2 in seen_tool)) { seen_tool[$2] = 1; names[nt++] = $2 }
    mbs[$1, $2] = $4 > 0 ? $3 / 1e6 / ($4 / 1e9) : "NaN"
    bytes[$2] += $3
    ns[$2] += $4
    rounds = split($7, each, ",")
}
END {
    for (i = 0; i < nf; i++) {
        line = (nf - i) "\t" files[i]
        for (j = 0; j < nt; j++)
            line = line "\t" (((files[i], names[j]) in mbs) ? mbs[files[i], names[j]] : "NaN")
        print line
    }
    line = "0\tcorpus"
    for (j = 0; j < nt; j++)
        line = line "\t" (ns[names[j]] > 0 ? bytes[names[j]] / 1e6 / (ns[names[j]] / 1e9) : "NaN")
    print line
    for (j = 0; j < nt; j++) print names[j] > tools
    print rounds > runs
}' "$results" > "$data"

mapfile -t tools < "$work/tools"
[ ${#tools[@]} -gt 0 ] || { echo "$0: no tool timed as a process in $results" >&2; exit 1; }
rows=$(wc -l < "$data")
runs=$(cat "$work/runs")
[ "$runs" = 1 ] && rounds="1 round" || rounds="$runs rounds"
# The files' names as the labels of their rows (a double quote dropped).
ytics=$(awk -F'\t' '{ gsub(/"/, "", $2); printf "%s\"%s\" %s", (NR > 1 ? ", " : ""), $2, $1 }' "$data")

# style TOOL: gnuplot's point type, size and colour for TOOL. One hue per
# family, a different mark for each of its members; ruvolt's stand out.
style() {
    case $1 in
        ruvolt) echo 'pt 7 ps 1.7 lc rgb "#d7191c"' ;;
        "ruvolt 1t") echo 'pt 5 ps 1.3 lc rgb "#fd8d3c"' ;;
        "gzip -1") echo 'pt 6 ps 1.1 lc rgb "#2c7fb8"' ;;
        "gzip -6") echo 'pt 8 ps 1.1 lc rgb "#2c7fb8"' ;;
        "pigz -1") echo 'pt 9 ps 1.1 lc rgb "#2c7fb8"' ;;
        "lz4 -9") echo 'pt 12 ps 1.1 lc rgb "#31a354"' ;;
        "zstd -3") echo 'pt 4 ps 1.1 lc rgb "#756bb1"' ;;
        "zstd -T0") echo 'pt 13 ps 1.1 lc rgb "#756bb1"' ;;
        "vostic -c") echo 'pt 10 ps 1.1 lc rgb "#8c6d31"' ;;
        vostic) echo 'pt 2 ps 1.1 lc rgb "#8c6d31"' ;;
        cat) echo 'pt 1 ps 1.1 lc rgb "#636363"' ;;
        *) echo 'pt 3 ps 1.1 lc rgb "#969696"' ;;
    esac
}

# The plot, ruvolt drawn last so that its marks lie on top of the others.
plot=()
last=()
for i in "${!tools[@]}"; do
    tool=${tools[i]}
    clause="'$data' using $((i + 3)):1 with points $(style "$tool") title \"$tool\""
    case $tool in
        ruvolt | "ruvolt 1t") last=("$clause" "${last[@]}") ;;
        *) plot+=("$clause") ;;
    esac
done
plot+=("${last[@]}")
joined=$(printf '%s, ' "${plot[@]}")

gnuplot <<EOF
set terminal svg size 1000,$((rows < 12 ? 490 : rows * 30 + 130)) fixed noenhanced font "sans,13" background rgb "white"
set output "$svg"
set datafile separator "\t"
set datafile missing "NaN"
set title "MB/s per file, median of $rounds (each tool's process on the file, wall time)"
set xlabel "MB/s = 10^6 bytes of input per second (log scale)"
set logscale x 10
set format x "%g"
set mxtics 10
set grid xtics mxtics ytics lt 1 lc rgb "#e0e0e0", lt 1 lc rgb "#f2f2f2"
set yrange [-0.7:$((rows - 1)).7]
set ytics scale 0 ($ytics)
set key outside right top vertical Left reverse samplen 1 spacing 1.2
set arrow from graph 0, first 0.5 to graph 1, first 0.5 nohead lc rgb "#888888"
plot ${joined%, }
EOF
