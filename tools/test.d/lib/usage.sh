# Sourced by the project's scripts before anything else: the usage of a
# script is its header comment (from the second line to the first line that
# is not a comment).
#   hu_script_help SCRIPT ARGS...    "--help" or "-h" among ARGS (before
#                                    "--"): the usage on stdout, status 0
#   hu_script_usage_fail SCRIPT MSG  MSG and the usage on stderr, status 2
hu_script_usage() {
  sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//p}' "$1"
}
hu_script_help() {
  local script=$1 a
  shift
  for a in "$@"; do
    case "$a" in
      --) return 0 ;;
      -h | --help) hu_script_usage "$script"; exit 0 ;;
    esac
  done
}
hu_script_usage_fail() {
  echo "$(basename "$1"): $2" >&2
  hu_script_usage "$1" >&2
  exit 2
}
