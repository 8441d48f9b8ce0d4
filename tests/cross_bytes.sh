#!/bin/bash
# Runs the programs of two builds over the same inputs and compares, byte for
# byte, every file they write and everything they print (standard output,
# standard error, exit status):
#   tests/cross_bytes.sh DIR_A DIR_B
# Each DIR holds vostic, ruvolt and btfdump: a build's bin/, or the scripts
# that start a cross build's programs through an emulator. The files are the
# same on hosts of either byte order, so any difference is a fault.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 DIR_A DIR_B" >&2
  exit 2
fi
a=$(cd "$1" && pwd)
b=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The inputs, made once from a fixed seed; both runs copy them.
make_inputs() {
  local dir=$1
  mkdir -p "$dir"
  : > "$dir/empty"
  printf 'xyz' > "$dir/xyz"
  printf 'ZZZZZZZZZZZZZZZZZ' > "$dir/seventeen"
  perl -e '
    use strict; use warnings;
    my $x = 20240607;
    sub next_int { my ($n) = @_; $x = ($x * 1103515245 + 12345) % 2147483648;
                   return ($x >> 8) % $n; }
    sub put { my ($name, $data) = @_; open(my $f, ">:raw", $name) or die;
              print $f $data; close($f) or die; }
    my $dir = $ARGV[0];

    # Text: words of a small vocabulary, long enough to wrap the window.
    my @words = qw(record file entry link stream header window match token
                   literal compact nested number name type subtype body);
    my $text = "";
    while (length($text) < 200000) {
      $text .= $words[next_int(scalar @words)];
      $text .= next_int(12) == 0 ? "\n" : " ";
    }
    put("$dir/text", $text);

    # Binary: runs, copies from near and far back (some beyond the 4094
    # bytes of history), bytes of a small alphabet, little-endian counters.
    my $bin = "";
    while (length($bin) < 70000) {
      my $kind = next_int(4);
      if ($kind == 0) {
        $bin .= chr(next_int(256)) x (3 + next_int(300));
      } elsif ($kind == 1 && length($bin) > 16) {
        my $back = 1 + next_int(length($bin) < 8000 ? length($bin) : 8000);
        my $len = 3 + next_int(400);
        for (my $i = 0; $i < $len; ++$i) {
          $bin .= substr($bin, length($bin) - $back, 1);
        }
      } elsif ($kind == 2) {
        $bin .= chr(0x80 + next_int(4) * 0x11) for 1 .. 50 + next_int(450);
      } else {
        my $start = next_int(65536);
        $bin .= pack("v", ($start + $_) % 65536) for 0 .. 20 + next_int(200);
      }
    }
    put("$dir/binary", $bin);

    # Noise: no compressor shortens it.
    my $noise = "";
    $noise .= chr(next_int(256)) for 1 .. 6000;
    put("$dir/noise", $noise);
  ' "$dir"
}

# Runs one command in the current directory and keeps what it printed and
# how it ended under log/NAME.
run() {
  local name=$1
  shift
  local status=0
  "$@" > "log/$name.out" 2> "log/$name.err" < /dev/null || status=$?
  echo "$status" > "log/$name.status"
}

# Every case, with the programs in $1, in the directory $2.
run_cases() {
  local bin=$1 dir=$2
  mkdir -p "$dir/log" "$dir/extract"
  cp "$work/inputs/"* "$dir/"
  cd "$dir"
  local v="$bin/vostic" r="$bin/ruvolt" d="$bin/btfdump"

  # vostic: plain, a file that nests another, both nested into one file
  # plainly and compacted, a name of EUC-JP text, every record kind.
  run inner "$v" -v -oinner.btf -tINNER 1.2.xyz 3.0.empty
  run mid "$v" -v -omid.btf -f0x1234 -a7 -tM%ID 5.6.text @1.2.3.4.5.inner.btf N
  local objects=(1.1.text 2.2.binary 31.65535.noise 4.0.seventeen
    @0.0.0.0.0.mid.btf @9.8.7.6.5.inner.btf)
  run plain "$v" -v -oplain.btf -t$'\xa4\xa2x y' -a0x10 "${objects[@]}"
  run compact "$v" -v -c -ocompact.btf -t$'\xa4\xa2x y' -a0x10 "${objects[@]}"
  run none "$v" -c -v -onone.btf N
  run default "$v" 1.0.xyz
  # Refused: a compacted nested file, a data file that is not there.
  run refused "$v" -oref.btf @1.1.1.1.1.compact.btf
  run missing "$v" -oref2.btf 1.0.absent

  # ruvolt: in place, with and without -s, then again over its own output,
  # and a path that is not there.
  for f in text binary noise seventeen empty xyz; do cp "$f" "$f.rec"; done
  cp text text.sys
  cp binary binary.sys
  run ruvolt "$r" -v text.rec binary.rec noise.rec seventeen.rec empty.rec \
    xyz.rec
  run ruvolt_s "$r" -v -s text.sys binary.sys
  run ruvolt_again "$r" -v text.rec text.sys absent.rec

  # btfdump over all of it, decoding every stream. In the C locale names
  # show as their codes, which hang on the file's bytes alone and not on
  # the character sets that each host's C library can convert to.
  local written=(inner.btf mid.btf plain.btf compact.btf none.btf btf.tmp
    text.rec binary.rec seventeen.rec text.sys binary.sys)
  run list env LC_ALL=C "$d" list "${written[@]}"
  run test env LC_ALL=C "$d" test "${written[@]}"
  run extract env LC_ALL=C "$d" extract -d extract compact.btf text.rec \
    binary.sys
  cd - > /dev/null
}

make_inputs "$work/inputs"
run_cases "$a" "$work/a"
run_cases "$b" "$work/b"

# Both runs wrote the same files, and each of them holds the same bytes.
cd "$work"
failed=0
if ! diff <(cd a && find . -type f | sort) <(cd b && find . -type f | sort); then
  echo "the two runs wrote different sets of files" >&2
  failed=1
fi
count=0
while IFS= read -r f; do
  [ -f "b/$f" ] || continue
  count=$((count + 1))
  if ! cmp -s "a/$f" "b/$f"; then
    echo "differs: $f" >&2
    cmp -l "a/$f" "b/$f" 2>&1 | head -n 20 >&2 || true
    failed=1
  fi
done < <(cd a && find . -type f | sort)
if [ "$failed" -ne 0 ]; then
  echo "cross bytes: the two builds wrote different bytes" >&2
  exit 1
fi
echo "cross bytes: $count files the same, byte for byte"
