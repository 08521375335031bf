#!/usr/bin/env bash
# docs/deliverables.md names, for each deliverable, its folder, CMake target,
# bench scenarios, test programs and tools/test.d steps. Every one of them
# must still exist: folders in the tree, targets and test programs defined in
# a CMakeLists.txt, scenarios in tools/bench/scenarios/, steps here. Reads
# files only; needs no build.
#   deliverables.sh            checks itself on a small table, then docs/deliverables.md
#   deliverables.sh DOC        checks DOC only
set -euo pipefail
export LC_ALL=C
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

if [ $# -eq 0 ]; then
  t=$(mktemp)
  trap 'rm -f "$t"' EXIT
  cat >"$t" <<'DOC'
| deliverable | kind | folder | target | scenario | tests | steps |
| --- | --- | --- | --- | --- | --- | --- |
| `dspd` | program | `audio/dsp/dspd` | `dspd` | `50-dspd` | `dspd_tests`, `media_ts_fuzz_replay`, `nand_chip_tests_*` | `nand32` |
| `x` | program | `audio/nowhere` | `no_such_target` | `99-none` | `no_such_tests` | `no-step` |
DOC
  got=$(bash "$0" "$t" 2>&1 | grep -c 'not found' || true)
  if [ "$got" != 5 ]; then
    echo "deliverables.sh: self-check found $got of 5 planted faults" >&2
    bash "$0" "$t" >&2 || true
    exit 1
  fi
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
[ "$bad" -eq 0 ] && echo "deliverables.sh: $rows deliverables, every folder, target, scenario, test and step found"
exit "$bad"
