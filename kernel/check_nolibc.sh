#!/usr/bin/env bash
# A kernel-module core may use nothing but the kernel services, the string
# functions every kernel has, what the other given archives define and the
# symbols matched by the -a patterns (a layer outside the core).
#   check_nolibc.sh [-a GLOB]... CORE_ARCHIVE PROVIDER_ARCHIVE...
set -euo pipefail
source "$(dirname "$0")/../tools/test.d/lib/usage.sh"
fail() { hu_script_usage_fail "$0" "$1"; }
case "${1:-}" in --help) hu_script_usage "$0"; exit 0 ;; esac
allowed=()
while getopts ":a:h" opt; do
  case "$opt" in
    a) allowed+=("$OPTARG") ;;
    h) hu_script_usage "$0"; exit 0 ;;
    :) fail "option '-$OPTARG' needs a GLOB" ;;
    *) fail "unknown option '-$OPTARG'" ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || fail "no core archive"
for a in "$@"; do
  [ -f "$a" ] || { echo "check_nolibc.sh: $a: no such archive" >&2; exit 1; }
done
core="$1"; shift
# What the core itself and the other archives define, and the string
# functions every kernel has (clang calls bcmp for a memcmp only tested for
# equality): looked up in one table, not a grep a symbol.
declare -A known=()
while read -r sym; do known[$sym]=1; done < <(
  for a in "$core" "$@"; do nm --defined-only -g "$a" | awk 'NF==3 {print $3}'; done
  printf '%s\n' memcpy memset memmove memcmp bcmp strlen strcmp strncmp strcpy strncpy strchr)
bad=0
for sym in $(nm -u --format=posix "$core" | awk '$2 == "U" {print $1}' | sort -u); do
  [ -n "${known[$sym]:-}" ] && continue
  ok=0
  for glob in "${allowed[@]}"; do
    # shellcheck disable=SC2053
    [[ "$sym" == $glob ]] && { ok=1; break; }
  done
  [ $ok = 1 ] && continue
  echo "not a kernel service: $sym"; bad=1
done
[ $bad = 0 ] && echo "$(basename "$core") needs only kernel services: ok"
exit $bad
