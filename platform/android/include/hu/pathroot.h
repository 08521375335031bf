#pragma once
// The system's absolute paths ("/data/...", "/dev/...", "/etc/...") live under
// one root directory, taken from HU_ROOT (default "/"), so daemons run
// unprivileged in a sandbox. On a device the root is "/".
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The root without a trailing slash ("" when the root is "/").
const char* hu_root(void);
// Sets HU_ROOT for this process and its children.
void hu_set_root(const char* dir);
// Writes the host path of `path` into out. Relative paths, paths already under
// the root and host-only paths (/proc, /tmp, /dev/null, /dev/pts, ...) are kept.
// Returns 0, or -1 with errno ENAMETOOLONG when out is too small.
int hu_path(const char* path, char* out, size_t outlen);
// mkdir -p of a system path under the root, each new folder with `mode`.
int hu_mkdirs(const char* path, unsigned mode);
// For simulators and bench programs, which only ever run in a sandbox:
// returns when HU_ROOT names a folder other than "/"; otherwise says so on
// stderr ("<program>: no sandbox root: ...") and exits with status 2, before
// anything is written to the host's own "/data", "/dev", ...
void hu_require_sandbox(const char* program);

#ifdef __cplusplus
}
#include <string>
#include <string_view>
namespace hu {
std::string path(std::string_view system_path);
}
#endif
