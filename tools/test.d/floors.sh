#!/usr/bin/env bash
# Floors run one way. The platform stand-ins (platform/) build on nothing of
# the project's own: no file there includes a header that lives only under
# tools/ or a component folder, and no platform CMakeLists.txt links a target
# defined outside platform/ or names a source path outside it. Within a
# stack of components, no product file (tests, benchmarks, fuzz targets and
# component demo tools aside; board_support/tools/ are deliverables) includes
# a header that lives only in a component above its own.
# Known exceptions: tools/test.d/floors.allow, one "file:header" (or
# "CMakeLists.txt:target") a line.
#   floors.sh                  checks itself on fixtures, then this checkout
#   floors.sh ROOT [ALLOW]     checks the git tree at ROOT only
set -euo pipefail
export LC_ALL=C
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/usage.sh"
hu_script_help "$0" "$@"
case "${1:-}" in -*) hu_script_usage_fail "$0" "unknown option '$1'" ;; esac
[ $# -le 2 ] || hu_script_usage_fail "$0" "unexpected argument '${3}'"
[ $# -eq 0 ] || [ -d "$1" ] || { echo "$(basename "$0"): $1: no such folder" >&2; exit 1; }

if [ $# -eq 0 ]; then
  # The check on a small tree of its own: what it must catch and what it must let be.
  t=$(mktemp -d)
  trap 'rm -rf "$t"' EXIT
  mkdir -p "$t/platform/soc/src" "$t/platform/soc/include" "$t/tools/sim/mem" "$t/vehicle/msgbus/src" \
    "$t/vehicle/msgbus/tests" "$t/vehicle/link/include/vlink" "$t/media/frontends/include"
  printf '#include <simmem.h>\n#include <own.h>\n#include <sys/mman.h>\n' >"$t/platform/soc/src/a.cpp"
  : >"$t/platform/soc/include/own.h"
  : >"$t/tools/sim/mem/simmem.h"
  : >"$t/tools/sim/mem/own.h"
  : >"$t/vehicle/link/include/vlink/Link.h"
  printf '#include <vlink/Link.h>\n' >"$t/vehicle/msgbus/src/b.cpp"
  printf '#include <vlink/Link.h>\n' >"$t/vehicle/msgbus/tests/t.cpp"
  printf '#include <vlink/Link.h>\n' >"$t/vehicle/msgbus/src/allowed.cpp"
  printf 'add_library(simmem SHARED mem.cpp)\n' >"$t/tools/sim/mem/CMakeLists.txt"
  printf 'add_library(physmem SHARED src/a.cpp)\ntarget_link_libraries(physmem PRIVATE\n  huplatform simmem)\n' \
    >"$t/platform/soc/CMakeLists.txt"
  printf 'vehicle/msgbus/src/allowed.cpp:vlink/Link.h\n' >"$t/allow"
  git -C "$t" init -q && git -C "$t" add -A
  got=$(bash "$0" "$t" "$t/allow" | sed 1d || true)
  want="platform/soc/src/a.cpp includes simmem.h from tools/sim/mem/simmem.h
platform/soc/CMakeLists.txt links simmem, a target defined outside platform/
vehicle/msgbus/src/b.cpp includes vlink/Link.h from vehicle/link/include/vlink/Link.h, above it"
  if [ "$got" != "$want" ]; then
    printf 'floors: self-test failed; caught:\n%s\nexpected:\n%s\n' "$got" "$want"
    exit 1
  fi
  echo "floors: self-test caught the upward includes and link and let the rest be"
  # exec runs no EXIT trap: the small tree goes first.
  rm -rf "$t"
  trap - EXIT
  exec bash "$0" "$here/../.." "$here/floors.allow"
fi
root="$1"
allow="${2:-$here/floors.allow}"
cd "$root"

# Stacks, bottom first: "lower upper" pairs; nothing in the lower folder may
# include a header that lives only in the upper one.
stacks='
vehicle/msgbus vehicle/link
vehicle/msgbus radio/dab
vehicle/msgbus utilities
projection/osal projection/receiver
projection/osal projection/sdk
projection/osal projection/platform/jni
projection/receiver projection/sdk
projection/receiver projection/platform/jni
projection/sdk projection/platform/jni
media/frontends media/streaming
'

files=$(git ls-files)
# Every header of the tree under each of its path suffixes: an include
# "a/b.h" may name ".../include/a/b.h".
index=$(printf '%s\n' "$files" | grep -E '\.(h|hpp|hh)$' | awk -F/ '{
  for (i = 1; i <= NF; i++) { s = $i; for (j = i + 1; j <= NF; j++) s = s "/" $j; print s "\t" $0 }
}' | sort -t$'\t' -k1,1)

# "file<TAB>included name" for every include of the given files.
includes() {
  printf '%s\0' "$@" | xargs -0 awk '
    /^[ \t]*#[ \t]*include[ \t]*[<"]/ {
      line = $0; sub(/^[ \t]*#[ \t]*include[ \t]*[<"]/, "", line); sub(/[>"].*$/, "", line)
      print FILENAME "\t" line
    }'
}

# Joins includes with the headers they may name: "file<TAB>name<TAB>header".
resolve() { sort -t$'\t' -k2,2 | join -t$'\t' -1 2 -2 1 -o 1.1,1.2,2.2 - <(printf '%s\n' "$index"); }

allowed() { [ -f "$allow" ] && grep -qxF "$1" "$allow"; }

bad=""
note() { bad+="$1"$'\n'; }

# 1. The platform's includes.
mapfile -t pfiles < <(printf '%s\n' "$files" | grep -E '^platform/.*\.(c|cc|cpp|h|hpp)$' || true)
if [ ${#pfiles[@]} -gt 0 ]; then
  # An include counts as the platform's own when any header it may name is.
  while IFS=$'\t' read -r f name where; do
    allowed "$f:$name" || note "$f includes $name from $where"
  done < <(includes "${pfiles[@]}" | resolve | awk -F'\t' '
    { key = $1 "\t" $2; if ($3 ~ /^platform\//) own[key] = 1; else if (!(key in far)) far[key] = $3 }
    END { for (k in far) if (!(k in own)) print k "\t" far[k] }' | sort -t$'\t' -k1,1)
fi

# 2. The platform's build files: targets and paths from outside.
outside_targets=$(printf '%s\n' "$files" | grep -E '(^|/)CMakeLists\.txt$' | grep -v '^platform/' |
  xargs -r sed -nE 's/^[[:space:]]*(add_library|add_executable|hu_add_gtest|hu_add_bench|hu_add_fuzz)\(([A-Za-z0-9_.+-]+).*/\2/p' |
  sort -u)
platform_cmake=$(printf '%s\n' "$files" | grep -E '^platform/(.*/)?CMakeLists\.txt$' || true)
if [ -n "$platform_cmake" ]; then
  # "file<TAB>word" for the words of the link lines and LIBS lists, joined
  # across continuation lines.
  while IFS=$'\t' read -r cm w; do
    allowed "$cm:$w" || note "$cm links $w, a target defined outside platform/"
  done < <(printf '%s\n' "$platform_cmake" | xargs awk '
      /target_link_libraries|LIBS/ { on = 1 }
      on { n = split($0, w, /[ \t()]+/); for (i = 1; i <= n; i++) if (w[i] != "") print FILENAME "\t" w[i] }
      on && /\)/ { on = 0 }' |
    awk -F'\t' 'NR == FNR { out[$0] = 1; next } ($2 in out)' <(printf '%s\n' "$outside_targets") - | sort -u)
  while IFS=: read -r cm p; do
    allowed "$cm:$p" || note "$cm names $p"
  done < <(printf '%s\n' "$platform_cmake" | xargs grep -oHE '\$\{(PROJECT|CMAKE)_SOURCE_DIR\}/[^ )"]*' |
    grep -vE '_SOURCE_DIR\}/platform(/|$)' || true)
fi

# 3. Components below others in a stack.
# Product files: no tests, benchmarks, fuzz targets or a component's demo
# tools (board_support/tools/ holds deliverables and stays in).
product() { grep -vE '(^|/)(tests|bench|fuzz)/' | grep -vE '^[^/]+/[^/]+/(.*/)?tools/' || true; }
while read -r lower upper; do
  [ -n "$lower" ] || continue
  mapfile -t lfiles < <(printf '%s\n' "$files" | grep -E "^$lower/.*\.(c|cc|cpp|h|hpp)$" | product || true)
  [ ${#lfiles[@]} -gt 0 ] || continue
  while IFS=$'\t' read -r f name where; do
    allowed "$f:$name" || note "$f includes $name from $where, above it"
  done < <(includes "${lfiles[@]}" | resolve | awk -F'\t' -v up="$upper/" '
    { key = $1 "\t" $2; if (index($3, up) == 1) { if (!(key in above)) above[key] = $3 } else own[key] = 1 }
    END { for (k in above) if (!(k in own)) print k "\t" above[k] }' | sort -t$'\t' -k1,1)
done <<< "$stacks"

if [ -n "$bad" ]; then
  echo "floors: these lines reach upward (move the piece down, or list a known exception in tools/test.d/floors.allow):"
  printf '%s' "$bad"
  exit 1
fi
echo "floors: the platform builds on nothing above it and no component includes from one above it"
