#!/bin/bash
# Builds the benchmark corpus in the directory given as argument, from files
# found on a stock Debian machine of this kind plus generated cases, among
# them the inputs that are slowest for a match search (hash collisions,
# random text over 2 to 5 letters, runs and short periods).  The
# same machine gives the same bytes every time (sorted file lists, fixed caps,
# fixed seeds); MANIFEST lists size, kind and SHA-256 of each file, so a run
# on another machine shows at once whether its corpus differs.
#
#   make-corpus.sh DIR
set -eu
export LC_ALL=C

if [ $# -ne 1 ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
out=$1
mkdir -p "$out"
MiB=$((1024 * 1024))

# append_capped OUT CAP FILTER: reads NUL-separated paths from stdin, appends
# each file (through FILTER, "cat" or "zcat") to OUT until OUT holds CAP
# bytes, then cuts OUT to exactly CAP.
append_capped() {
    local dst=$1 cap=$2 filter=$3 f
    : > "$dst"
    while IFS= read -r -d '' f; do
        [ "$(stat -c %s "$dst")" -ge "$cap" ] && break
        $filter "$f" >> "$dst" 2>/dev/null || true
    done
    if [ "$(stat -c %s "$dst")" -gt "$cap" ]; then truncate -s "$cap" "$dst"; fi
}

# list_files PATH...: existing regular files, sorted, NUL-separated.
list_files() {
    local f
    for f in "$@"; do [ -f "$f" ] && printf '%s\0' "$(readlink -f "$f")"; done
}

# 1. ELF executables (binary: code, tables, zero padding).
list_files /usr/bin/cmake /usr/bin/git | append_capped "$out/elf-exec.bin" $((13 * MiB)) cat

# 2. Shared libraries (binary).
list_files /usr/lib/x86_64-linux-gnu/libcrypto.so.3 /usr/lib/x86_64-linux-gnu/libstdc++.so.6 \
    /usr/lib/x86_64-linux-gnu/libc.so.6 | append_capped "$out/shlib.bin" $((8 * MiB)) cat

# 3. Manual pages, decompressed (text: roff markup and English prose).
find /usr/share/man/man1 -type f -name '*.gz' -print0 | sort -z |
    append_capped "$out/man.txt" $((10 * MiB)) zcat

# 4. C and C++ headers (text: source code).
find /usr/include/c++ /usr/include/linux -type f -print0 | sort -z |
    append_capped "$out/headers.txt" $((10 * MiB)) cat

# 5. Python standard library sources (text: source code, another style).
find /usr/lib/python3.11 -maxdepth 1 -type f -name '*.py' -print0 | sort -z |
    append_capped "$out/pylib.txt" $((4 * MiB)) cat

# 6. PNG and JPEG images (nearly incompressible: already deflated/entropy coded).
find /usr/share -xdev -type f \( -name '*.png' -o -name '*.jpg' -o -name '*.jpeg' \) -print0 |
    sort -z | append_capped "$out/images.bin" $((4 * MiB)) cat

# 7. Gzip files from the package docs (incompressible: already compressed).
find /usr/share/doc -type f -name '*.gz' -print0 | sort -z |
    append_capped "$out/gzdocs.bin" $((4 * MiB)) cat

# 8-11. Generated cases.
python3 - "$out" <<'PY'
import random, sys
d = sys.argv[1]
MiB = 1 << 20
with open(d + "/zeros.bin", "wb") as f:            # all zero bytes
    f.write(bytes(8 * MiB))
with open(d + "/random.bin", "wb") as f:           # incompressible, fixed seed
    f.write(random.Random(20240601).randbytes(4 * MiB))
with open(d + "/run.bin", "wb") as f:              # one long single-byte run
    r = random.Random(7)
    f.write(r.randbytes(16384) + b"\x20" * (6 * MiB) + r.randbytes(16384))
with open(d + "/repetitive.txt", "wb") as f:       # highly repetitive text
    words = b"the quick brown fox jumps over the lazy dog".split()
    r = random.Random(3)
    out = bytearray()
    n = 0
    while len(out) < 6 * MiB:
        n += 1
        w = words[:]
        if n % 7 == 0:
            r.shuffle(w)
        out += b"Line %06d: " % n + b" ".join(w) + b".\n"
    f.write(out[:6 * MiB])

# Slow-input families of the match search.
def collide(size, seed):
    # Runs of bytes in which every three-byte group has b0 + 2*b1 + 2*b2
    # (mod 1024) equal to one of two values (one for even b0, one for odd):
    # given two bytes the third is then fixed, so each run follows pairs of
    # bytes until none fits. No pair is used twice for one pair of values,
    # so the groups do not repeat: they share the plain hash and nothing
    # else, and every search walks a chain as long as the history.
    r = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        even, odd = 2 * r.randrange(512), 2 * r.randrange(512) + 1
        used = bytearray(65536)
        starts = list(range(65536))
        r.shuffle(starts)
        for s in starts:
            if used[s] or len(out) >= size:
                continue
            b0, b1 = s >> 8, s & 255
            run = bytearray([b0, b1])
            while True:
                used[b0 << 8 | b1] = 1
                twice = ((even if b0 % 2 == 0 else odd) - b0 - 2 * b1) % 1024
                b2 = twice // 2
                if twice % 2 or b2 >= 256 or used[b1 << 8 | b2]:
                    break
                run.append(b2)
                b0, b1 = b1, b2
            if len(run) >= 16:
                out += run
    return bytes(out[:size])
with open(d + "/hash-collide.bin", "wb") as f:
    f.write(collide(MiB // 4, 11))
for k in (2, 3, 4, 5):                             # random text over k letters
    with open(d + "/letters%d.txt" % k, "wb") as f:
        r = random.Random(100 + k)
        f.write(bytes(r.choices(b"abcde"[:k], k=4 * MiB)))
with open(d + "/sparse16.bin", "wb") as f:       # zeros, a one byte in 16
    r = random.Random(23)
    f.write(bytes(1 if r.randrange(16) == 0 else 0 for _ in range(4 * MiB)))
with open(d + "/sparse256.bin", "wb") as f:      # zeros, a random byte in 16
    r = random.Random(24)
    f.write(bytes(r.randrange(1, 256) if r.randrange(16) == 0 else 0
                  for _ in range(2 * MiB)))
with open(d + "/runs.bin", "wb") as f:             # runs of random length
    r = random.Random(21)
    out = bytearray()
    while len(out) < 4 * MiB:
        out += bytes([r.randrange(256)]) * r.choice((1, 2, 3, 5, 40, 300, 5000))
    f.write(out[:4 * MiB])
with open(d + "/periods.bin", "wb") as f:          # short periods, 2 to 300
    r = random.Random(22)
    out = bytearray()
    while len(out) < 4 * MiB:
        period = r.randbytes(r.choice((2, 3, 5, 7, 16, 61, 255, 256, 257, 300)))
        out += period * (r.randrange(20000) // len(period) + 1)
    f.write(out[:4 * MiB])
PY

cd "$out"
{
    printf '%-16s %10s  %-15s %s\n' file bytes kind sha256
    for f in elf-exec.bin shlib.bin man.txt headers.txt pylib.txt images.bin gzdocs.bin \
             zeros.bin random.bin run.bin repetitive.txt hash-collide.bin letters2.txt \
             letters3.txt letters4.txt letters5.txt sparse16.bin sparse256.bin runs.bin \
             periods.bin; do
        case $f in
            hash-collide.bin|letters?.txt|sparse*.bin) kind=slow-family ;;
            *.txt) kind=text ;;
            images.bin|gzdocs.bin|random.bin) kind=incompressible ;;
            zeros.bin|run.bin|runs.bin|periods.bin) kind=generated-run ;;
            *) kind=binary ;;
        esac
        printf '%-16s %10s  %-15s %s\n' "$f" "$(stat -c %s "$f")" "$kind" \
            "$(sha256sum "$f" | cut -c1-64)"
    done
} > MANIFEST
cat MANIFEST
