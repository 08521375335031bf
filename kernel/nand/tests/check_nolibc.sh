#!/usr/bin/env bash
# The NAND core may use nothing but the kernel services, the chip layer's
# operations and the string functions every kernel has.
#   check_nolibc.sh CORE_ARCHIVE KERNEL_SERVICES_ARCHIVE
set -euo pipefail
core="$1"; services="$2"
defined_core=$(nm --defined-only -g "$core" | awk 'NF==3 {print $3}' | sort -u)
provided=$(nm --defined-only -g "$services" | awk 'NF==3 {print $3}' | sort -u)
kernel_lib="memcpy memset memmove memcmp strlen strcmp strncmp strcpy strncpy strchr"
bad=0
for sym in $(nm -u --format=posix "$core" | awk '$2 == "U" {print $1}' | sort -u); do
  grep -qx "$sym" <<<"$defined_core" && continue
  grep -qx "$sym" <<<"$provided" && continue
  case " $kernel_lib " in *" $sym "*) continue ;; esac
  case "$sym" in NAND_IO_*|_NAND_IO_*) continue ;; esac   # the chip layer
  echo "not a kernel service: $sym"; bad=1
done
[ $bad = 0 ] && echo "core needs only kernel services: ok"
exit $bad
