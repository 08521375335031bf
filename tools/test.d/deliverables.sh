#!/usr/bin/env bash
# docs/deliverables.md names, for each deliverable, its folder, CMake target,
# bench scenarios, test programs and tools/test.d steps. Every one of them
# must still exist: folders in the tree, targets and test programs defined in
# a CMakeLists.txt, scenarios in tools/bench/scenarios/, steps here. The
# helper programs it lists must be programs the build defines, and every
# program is a deliverable or named by its kind (sim-*, *-demo, *_bench,
# hu-*, tests), and the helpers' command-line test
# (tools/bench/tests/helpers_test.cpp) has a row for each helper program.
# Every script run by its path is executable in the checkout's git index (a
# clone gets the mode from there): each step here and every file that starts
# with "#!"; what is only sourced (lib/, the bench's scenarios) has no "#!".
# Reads files only; needs no build.
#   deliverables.sh            checks itself on a small table and a small
#                              tree, then docs/deliverables.md and the modes
#   deliverables.sh DOC        checks DOC only
set -euo pipefail
export LC_ALL=C
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/usage.sh"
hu_script_help "$0" "$@"
case "${1:-}" in -*) hu_script_usage_fail "$0" "unknown option '$1'" ;; esac
[ $# -le 1 ] || hu_script_usage_fail "$0" "unexpected argument '${2}'"
[ $# -eq 0 ] || [ -f "$1" ] || { echo "$(basename "$0"): $1: no such file" >&2; exit 1; }
root="$(cd "$here/../.." && pwd)"

# modes ROOT: the scripts of the git tree at ROOT that run by their path but
# are not executable in its index, one "ROOT: PATH is not executable" a line.
modes() {
  (
    cd "$1"
    plain=$(git ls-files -s | awk -F'\t' '$1 ~ /^100644 / { print $2 }')
    {
      # Steps run by their path; lib/ is sourced.
      grep -E '^tools/test\.d/[^/]*\.sh$' <<<"$plain" || true
      # Anything else that starts with "#!".
      [ -z "$plain" ] || tr '\n' '\0' <<<"$plain" | xargs -0 -r awk 'FNR == 1 { if (/^#!/) print FILENAME; nextfile }' 2>/dev/null || true
    } | sort -u | sed "s|.*|$1: & is not executable (git update-index --chmod=+x &)|"
  )
}

if [ $# -eq 0 ]; then
  t=$(mktemp)
  tree=$(mktemp -d)
  trap 'rm -f "$t"; rm -rf "$tree"' EXIT
  # The mode check on a small tree: a step without its mode, one with no
  # "#!", a script elsewhere without its mode; sourced files and executable
  # scripts pass.
  mkdir -p "$tree/tools/test.d/lib" "$tree/tools/bench/scenarios"
  printf '#!/usr/bin/env bash\n' >"$tree/tools/test.d/a-step.sh"
  printf 'echo no line to start it\n' >"$tree/tools/test.d/b-step.sh"
  printf '#!/usr/bin/env bash\n' >"$tree/tools/test.d/c-step.sh"
  printf '#!/usr/bin/env bash\n' >"$tree/tools/tool"
  printf '#!/usr/bin/env bash\n' >"$tree/tools/script"
  printf '# sourced\n' >"$tree/tools/test.d/lib/common.sh"
  printf '# sourced\n' >"$tree/tools/bench/scenarios/10-x.sh"
  chmod +x "$tree/tools/test.d/c-step.sh" "$tree/tools/script"
  git -C "$tree" init -q && git -C "$tree" add -A
  got=$(modes "$tree" | sed "s|^$tree: ||; s/ is not.*//" | sort | paste -sd' ')
  if [ "$got" != 'tools/test.d/a-step.sh tools/test.d/b-step.sh tools/tool' ]; then
    echo "deliverables.sh: self-check of the modes found '$got'" >&2
    exit 1
  fi
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    faults=$(modes "$root")
    if [ -n "$faults" ]; then
      echo "$faults"
      exit 1
    fi
  fi
  cat >"$t" <<'DOC'
| deliverable | kind | folder | target | scenario | tests | steps |
| --- | --- | --- | --- | --- | --- | --- |
| `dspd` | program | `audio/dsp/dspd` | `dspd` | `50-dspd` | `dspd_tests`, `media_ts_fuzz_replay`, `nand_chip_tests` | `nand32` |
| `x` | program | `audio/nowhere` | `no_such_target` | `99-none` | `no_such_tests` | `no-step` |

## Helper programs

- simulated: `sim-dspd`, `sim-nobody`
DOC
  got=$(bash "$0" "$t" 2>&1 | grep -c 'not found' || true)
  if [ "$got" != 6 ]; then
    echo "deliverables.sh: self-check found $got of 6 planted faults" >&2
    bash "$0" "$t" >&2 || true
    exit 1
  fi
  # exec runs no EXIT trap: the self-check's files go first.
  rm -f "$t"
  rm -rf "$tree"
  trap - EXIT
  exec bash "$0" "$root/docs/deliverables.md"
fi

doc="$1"
cd "$root"
# Names a CMakeLists.txt defines; a ${var} in a name (foreach) matches anything.
mapfile -t defined < <(
  git ls-files -- '*CMakeLists.txt' | xargs grep -hoE \
    '(add_library|add_executable|hu_add_gtest|hu_add_jni_test|hu_add_bench|media_frontend|dab_daemon_test|hu_add_fuzz)\([[:space:]]*[A-Za-z0-9_.${}-]+' |
    sed -E 's/^hu_add_fuzz\([[:space:]]*(.*)$/\1_replay/; s/^[a-z_]+\([[:space:]]*//; s/\$\{[^}]*\}/*/g' | sort -u)

declare -A exact=()
patterns=()
for d in "${defined[@]}"; do
  case "$d" in
    \**) ;;                       # a name made wholly of a variable says nothing
    *\**) patterns+=("$d") ;;
    *) exact["$d"]=1 ;;
  esac
done

is_defined() {
  local n="$1" p
  [ -n "${exact[$n]:-}" ] && return 0
  for p in "${patterns[@]}"; do
    # shellcheck disable=SC2053  # a defined name with * is a pattern
    if [ "$p" = "$n" ] || [[ "$n" == $p ]]; then return 0; fi
  done
  return 1
}

bad=0
miss() { echo "$doc: $1 not found ($2)"; bad=1; }
# ticks TEXT: the names in backticks in TEXT, into T.
ticks() {
  local s="$1" re='`([^`]+)`(.*)'
  T=()
  while [[ $s =~ $re ]]; do T+=("${BASH_REMATCH[1]}"); s="${BASH_REMATCH[2]}"; done
}

rows=0
while IFS='|' read -r _ name _ folder target scen tests steps _; do
  ticks "$name"; name="${T[*]}"
  base=""
  ticks "$folder"
  for f in "${T[@]}"; do
    if [ -z "$base" ]; then
      base="$f"; [ -d "$f" ] || miss "folder $f" "$name"
    elif [ ! -d "$f" ] && [ ! -d "$base/$f" ]; then
      miss "folder $f" "$name"
    fi
  done
  ticks "$target"; for x in "${T[@]}"; do is_defined "$x" || miss "target $x" "$name"; done
  ticks "$scen"; for x in "${T[@]}"; do [ -f "tools/bench/scenarios/$x.sh" ] || miss "scenario $x" "$name"; done
  ticks "$tests"; for x in "${T[@]}"; do is_defined "$x" || miss "test program $x" "$name"; done
  ticks "$steps"
  for x in "${T[@]}"; do
    compgen -G "tools/test.d/$x.sh" >/dev/null || miss "step $x" "$name"
  done
  rows=$((rows + 1))
done < <(sed '/^## Helper programs/,$d' "$doc" | grep -E '^\| `')

if [ "$rows" -eq 0 ]; then echo "$doc: no table rows read"; exit 1; fi

# Helper programs named in the list after the tables.
mapfile -t programs < <(
  git ls-files -- '*CMakeLists.txt' | xargs grep -hoE 'add_executable\([[:space:]]*[A-Za-z0-9_.${}-]+' |
    sed -E 's/^add_executable\([[:space:]]*//; s/\$\{[^}]*\}/*/g' | grep -v '^\*' | sort -u)
is_program() {
  local n="$1" p
  for p in "${programs[@]}"; do
    # shellcheck disable=SC2053
    if [ "$p" = "$n" ] || [[ "$n" == $p ]]; then return 0; fi
  done
  return 1
}
helpers=0
declare -A listed=()
while IFS= read -r line; do
  ticks "$line"
  for x in "${T[@]}"; do
    case "$x" in
      sim-* | hu-* | *-demo | servicemanager | *_bench)
        [[ "$x" == *'*'* ]] && continue
        is_program "$x" || miss "helper program $x" "helper list"
        [[ "$x" == *_bench ]] || listed["$x"]=1
        helpers=$((helpers + 1)) ;;
    esac
  done
done < <(sed -n '/^## Helper programs/,$p' "$doc")

# The command-line test has a row for every listed helper, and no other.
if [ "$(basename "$doc")" = deliverables.md ]; then
  table=tools/bench/tests/helpers_test.cpp
  declare -A in_table=()
  while read -r x; do in_table["$x"]=1; done < <(sed -nE 's/^    \{"([a-z0-9-]+)", k.*/\1/p' "$table")
  for x in "${!listed[@]}"; do
    [ -n "${in_table[$x]:-}" ] || { echo "$table: no row for the helper $x"; bad=1; }
  done
  for x in "${!in_table[@]}"; do
    [ -n "${listed[$x]:-}" ] || { echo "$table: a row for $x, which $doc does not list as a helper"; bad=1; }
  done
fi

# Every program the build defines is a deliverable or says its kind.
if [ "$(basename "$doc")" = deliverables.md ]; then
  for p in "${programs[@]}"; do
    case "$p" in
      sim-* | hu-* | *-demo | *_bench | *_tests | *_test | servicemanager) continue ;;
    esac
    grep -qE "^\| \`[^\`]+\` \| [^|]+ \| [^|]+ \| \`$p\` \|" "$doc" ||
      { echo "$doc: program $p is neither a deliverable nor named by its kind"; bad=1; }
  done
fi
[ "$bad" -eq 0 ] && echo "deliverables.sh: $rows deliverables and $helpers helper programs found, every program named by its kind, every helper in the command-line test"
exit "$bad"
