#!/usr/bin/env python3
"""What the rescue file of ruvolt's rewrite costs: two or more ruvolt
binaries timed side by side on fresh copies of every corpus file, and on
many small files in one run.

  rescue-cost.py [-n ROUNDS] CORPUS NAME=RUVOLT NAME=RUVOLT...

Each round makes one fresh copy of the file per binary (written to disk
first, outside the timing) and runs the binaries in turn, in an order that
rotates from round to round, so that a burst of load falls on all of them.
Prints a Markdown table: the median time of each binary, the median of the
per-round ratios of each binary over the first, the record's length and the
bytes the rescue adds (its 80-byte header and the former bytes that the
record covers). Files that stay unchanged get no rescue.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RESCUE_HEADER = 80


def fresh_copy(src, dst):
    shutil.copyfile(src, dst)
    fd = os.open(dst, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)


def timed(binary, paths, cwd):
    start = time.perf_counter_ns()
    out = subprocess.run([binary] + paths, cwd=cwd, stdout=subprocess.PIPE,
                         check=True).stdout
    return time.perf_counter_ns() - start, out


def measure(binaries, sources, rounds, work):
    """Medians (ns) per binary and ratios over the first, for one case: the
    sources are copied and passed to one run."""
    times = {name: [] for name, _ in binaries}
    ratios = {name: [] for name, _ in binaries}
    outs = set()
    for r in range(rounds):
        order = binaries[r % len(binaries):] + binaries[:r % len(binaries)]
        this_round = {}
        for name, binary in order:
            d = os.path.join(work, name)
            os.makedirs(d, exist_ok=True)
            names = []
            for i, src in enumerate(sources):
                names.append('f%d' % i)
                fresh_copy(src, os.path.join(d, names[-1]))
            ns, out = timed(binary, names, d)
            outs.add(out)
            if len(outs) > 1:
                sys.exit('the binaries disagree: %r' % sorted(outs))
            this_round[name] = ns
        for name, _ in binaries:
            times[name].append(this_round[name])
            ratios[name].append(this_round[name] / this_round[binaries[0][0]])
    lengths = [os.path.getsize(os.path.join(work, binaries[0][0], 'f%d' % i))
               for i in range(len(sources))]
    return ({n: statistics.median(t) for n, t in times.items()},
            {n: statistics.median(q) for n, q in ratios.items()}, lengths)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('-n', type=int, default=9)
    ap.add_argument('--small', type=int, default=500,
                    help='small files (8 KiB of man.txt each) in one run')
    ap.add_argument('corpus')
    ap.add_argument('binaries', nargs='+')
    a = ap.parse_args()
    binaries = [tuple(b.split('=', 1)) for b in a.binaries]
    files = sorted(f for f in os.listdir(a.corpus) if f != 'MANIFEST')
    work = tempfile.mkdtemp(prefix='rescue-cost-', dir=a.corpus)
    names = [n for n, _ in binaries]
    print('Medians of %d rounds; ms of wall time per run; ratio = median of '
          'the per-round ratios over %s.\n' % (a.n, names[0]))
    print('| file | size | record | rescue adds | ' +
          ' | '.join('%s ms' % n for n in names) + ' | ' +
          ' | '.join('%s / %s' % (n, names[0]) for n in names[1:]) + ' |')
    print('|' + ' --- |' * (4 + 2 * len(names) - 1))
    try:
        for f in files:
            src = os.path.join(a.corpus, f)
            size = os.path.getsize(src)
            med, ratio, (length,) = measure(binaries, [src], a.n, work)
            adds = 0 if length == size else RESCUE_HEADER + min(size, length)
            print('| %s | %d | %s | %s | %s | %s |' % (
                f, size, '-' if length == size else length,
                '-' if adds == 0 else '%d (%.0f%%)' % (adds, 100 * adds / size),
                ' | '.join('%.1f' % (med[n] / 1e6) for n in names),
                ' | '.join('%.3f' % ratio[n] for n in names[1:])))
            sys.stdout.flush()
        if a.small > 0:
            text = os.path.join(a.corpus, 'man.txt')
            srcs = []
            with open(text, 'rb') as t:
                for i in range(a.small):
                    p = os.path.join(work, 'small%d' % i)
                    with open(p, 'wb') as o:
                        o.write(t.read(8192))
                    srcs.append(p)
            med, ratio, lengths = measure(binaries, srcs, a.n, work)
            adds = sum(RESCUE_HEADER + min(8192, n) for n in lengths if n != 8192)
            print('| %d files of 8 KiB, one run | %d | %d | %d (%.0f%%) | %s | %s |' % (
                a.small, 8192 * a.small, sum(lengths), adds,
                100 * adds / (8192 * a.small),
                ' | '.join('%.1f' % (med[n] / 1e6) for n in names),
                ' | '.join('%.3f' % ratio[n] for n in names[1:])))
    finally:
        shutil.rmtree(work)


if __name__ == '__main__':
    main()
