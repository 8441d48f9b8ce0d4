#!/bin/bash
# The dependency rule of the source folders: which may include which, and
# which library may link which (README.md, Layout). Fails naming every file
# that breaks it.
#
#   check_includes.sh SOURCE_DIR
#
# It first runs itself over a small tree that breaks the rule, so that a
# check which could not fail would show.
set -u

# folder: the folders it may include (itself included) and link.
declare -A ALLOWED=(
  [compress]="compress"
  [format]="format compress"
  [builder]="builder format compress"
  [reccomp]="reccomp format compress"
  [dump]="dump format compress"
)
OURS="compress format builder reccomp dump tests bench fuzz"

is_in() {  # word list...
  local w=$1
  shift
  for x in "$@"; do [[ $x == "$w" ]] && return 0; done
  return 1
}

# Prints one line per breach under root; the status is 1 if there is any.
check_tree() {
  local root=$1 bad=0 folder file line inc target
  for folder in "${!ALLOWED[@]}"; do
    [[ -d $root/$folder ]] || continue
    read -r -a allowed <<<"${ALLOWED[$folder]}"
    while IFS= read -r file; do
      while IFS= read -r line; do
        inc=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([A-Za-z0-9_]+)\/.*/\1/' <<<"$line")
        if is_in "$inc" $OURS && ! is_in "$inc" "${allowed[@]}"; then
          echo "${file#"$root"/}: includes $inc/, which $folder/ may not"
          bad=1
        fi
      done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][A-Za-z0-9_]+/' "$file")
    done < <(find "$root/$folder" -type f \( -name '*.h' -o -name '*.cc' \))
    # The folder's library links only what the folder may include.
    if [[ -f $root/$folder/CMakeLists.txt ]]; then
      while IFS= read -r line; do
        for target in $line; do
          if is_in "$target" $OURS && ! is_in "$target" "${allowed[@]}"; then
            echo "$folder/CMakeLists.txt: $folder links $target"
            bad=1
          fi
        done
      done < <(tr '\n' ' ' <"$root/$folder/CMakeLists.txt" |
        grep -oE "target_link_libraries\([[:space:]]*$folder[[:space:]][^)]*\)" |
        sed -E "s/^target_link_libraries\([[:space:]]*$folder[[:space:]]//; s/\)$//")
    fi
  done
  return $bad
}

self_test() {
  local tmp
  tmp=$(mktemp -d) || return 1
  mkdir -p "$tmp/dump" "$tmp/format"
  printf '#include "format/btf.h"\n#include <sys/stat.h>\n' >"$tmp/dump/ok.cc"
  printf '#include "builder/btf.h"\n' >"$tmp/dump/bad.cc"
  printf 'add_library(format STATIC a.cc)\ntarget_link_libraries(format\n  PUBLIC compress dump)\n' \
    >"$tmp/format/CMakeLists.txt"
  local out
  out=$(check_tree "$tmp")
  local status=$?
  rm -rf "$tmp"
  [[ $status -ne 0 && $out == *"dump/bad.cc: includes builder/"* &&
    $out == *"format links dump"* && $out != *ok.cc* && $out != *"links compress"* ]]
}

if ! self_test; then
  echo "check_includes.sh: the check does not catch a breach" >&2
  exit 1
fi
check_tree "${1:?usage: check_includes.sh SOURCE_DIR}"
