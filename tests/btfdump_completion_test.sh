#!/bin/bash
# The bash completion of btfdump, sourced into a fresh bash: it registers
# itself for btfdump, and completes commands, options and folders on lines
# typed in a scratch folder.
#
#   btfdump_completion_test.sh COMPLETION_FILE
set -u
script=$(realpath "${1:?usage: btfdump_completion_test.sh COMPLETION_FILE}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir out other
touch a.btf b.rec

failed=0

# complete LINE...: the words bash offers for the last word of the line
# (an empty last word completes a new word), sorted, on one line.
complete_line() {
  bash --norc --noprofile -c '
    source "$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _btfdump
    ((${#COMPREPLY[@]})) || exit 0
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " "
  ' complete "$script" "$@"
}

expect() {  # WANT LINE...
  local want=$1 got
  shift
  got=$(complete_line "$@")
  if [[ $got != "$want" ]]; then
    echo "completing [$*]: got [$got], want [$want]"
    failed=1
  fi
}

registered=$(bash --norc --noprofile -c 'source "$1" && complete -p btfdump' \
  complete "$script")
if [[ $registered != "complete -o filenames -F _btfdump btfdump" ]]; then
  echo "not registered for btfdump: [$registered]"
  failed=1
fi

expect "extract list recover restore test " btfdump ""
expect "list " btfdump l
expect "list " btfdump --json l
expect "--help --json --version " btfdump list --
expect "--plain-ok " btfdump test --p
expect "--help --plain-ok --version " btfdump restore --
expect "--dir= " btfdump extract --di
expect "--dir= --force --help --version -d -f -h " btfdump extract -
expect "other out " btfdump extract -d ""
expect "out " btfdump extract -d ou
expect "other out " btfdump extract --dir = ""
expect "out " btfdump extract --dir = ou
expect "a.btf b.rec other out " btfdump list ""
expect "a.btf " btfdump extract -d out a
expect "a.btf " btfdump -d out extract a
# After --, a word that begins with - is a file.
expect "" btfdump test -- --p

exit $failed
