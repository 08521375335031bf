# Sourced by the 32-bit builds in tools/test.d/: decides how their programs
# run.  Where the kernel executes i386 programs they run natively; where it
# cannot (32-bit emulation switched off, some virtual machines) they run
# through the user-mode emulator, which CMake then puts in front of every
# program it runs (test discovery, CTest), and so should the scripts.
#   HU_EMULATE_32=1   take the emulated path even where native would work
# After m32_probe:
#   M32_MODE      "native" or "emulated"
#   M32_RUN       prefix for running a 32-bit program from a script (array)
#   M32_CMAKE     extra cmake arguments for a 32-bit build (array)
#   M32_SANITIZERS  what the 32-bit tests can be built with: AddressSanitizer
#                 aborts on larger programs under the emulator (its shadow
#                 memory does not fit the emulated address space), so the
#                 emulated path keeps UndefinedBehaviorSanitizer only; the
#                 64-bit build keeps ASan on the same code.
m32_probe() {
  M32_CMAKE=(-DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_EXE_LINKER_FLAGS=-m32)
  M32_RUN=()
  M32_SANITIZERS="address,undefined"
  local dir
  dir=$(mktemp -d)
  printf 'int main(void) { return sizeof(void *) == 4 ? 0 : 1; }\n' > "$dir/probe.c"
  if ! cc -m32 "$dir/probe.c" -o "$dir/probe" 2>"$dir/cc.log"; then
    cat "$dir/cc.log" >&2
    rm -rf "$dir"
    echo "m32: cannot build 32-bit programs (gcc-multilib missing?)" >&2
    return 1
  fi
  if [ "${HU_EMULATE_32:-0}" != 1 ] && "$dir/probe" 2>/dev/null; then
    M32_MODE=native
  else
    local qemu
    qemu=$(command -v qemu-i386 || true)
    if [ -z "$qemu" ] || ! "$qemu" "$dir/probe"; then
      rm -rf "$dir"
      echo "m32: this kernel cannot run i386 programs and qemu-i386 (package qemu-user) does not run them either" >&2
      return 1
    fi
    M32_MODE=emulated
    M32_RUN=("$qemu")
    M32_SANITIZERS="undefined"
    # clang where it is there: it builds these trees in less time than gcc
    # (and its test programs share one precompiled header), so the emulated
    # path, which runs beside the native one, costs less.
    if command -v clang >/dev/null && command -v clang++ >/dev/null; then
      M32_CMAKE+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    fi
    M32_CMAKE+=(-DCMAKE_CROSSCOMPILING_EMULATOR="$qemu")
  fi
  rm -rf "$dir"
}
