#include <cutils/properties.h>
#include <hu/nothrow.h>
#include <hu/pathroot.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// Host paths that a daemon on the host must reach as they are.
const char* const kPassThrough[] = {"/proc/", "/tmp/", "/dev/null", "/dev/zero", "/dev/random",
                                    "/dev/urandom", "/dev/ptmx", "/dev/pts/", "/dev/shm/",
                                    "/dev/tty", "/usr/", "/lib"};

bool starts_with(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

thread_local std::string t_root;

}  // namespace

extern "C" const char* hu_root(void) {
  const char* r = getenv("HU_ROOT");
  if (!r || !*r) return "";
  size_t n = strlen(r);
  while (n > 1 && r[n - 1] == '/') n--;
  if (n == 1 && r[0] == '/') return "";
  // As it stands unless it ends in slashes (the environment keeps every
  // value it had); without memory for a copy, slashes and all.
  if (r[n] == 0) return r;
  try {
    t_root.assign(r, n);
  } catch (const std::bad_alloc&) {
    return r;
  }
  return t_root.c_str();
}

extern "C" void hu_set_root(const char* dir) {
  // States waiting for the old store are not written into the new one, and
  // no thread of ours reads the root while it changes.
  hu_property_states_forget();
  setenv("HU_ROOT", dir ? dir : "/", 1);
}

namespace hu {

std::string path(std::string_view system_path) {
  std::string p(system_path);
  std::string root = hu_root();
  if (root.empty() || p.empty() || p[0] != '/') return p;
  if (p == root || starts_with(p, (root + "/").c_str())) return p;
  for (const char* pass : kPassThrough) {
    size_t n = strlen(pass);
    if (p.compare(0, n, pass) == 0) {
      // "/dev/tty" must not swallow "/dev/ttyQVR4": exact name or a sub-path only.
      if (pass[n - 1] == '/' || p.size() == n || p[n] == '/') return p;
    }
  }
  return root + p;
}

}  // namespace hu

extern "C" int hu_path(const char* path, char* out, size_t outlen) {
  return hu::no_throw<int>(-1, [&]() -> int {
    std::string r = hu::path(path ? path : "");
    if (r.size() + 1 > outlen) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(out, r.c_str(), r.size() + 1);
    return 0;
  });
}

extern "C" int hu_mkdirs(const char* path, unsigned mode) {
  return hu::no_throw<int>(-1, [&]() -> int {
    std::string p = hu::path(path);
    for (size_t i = 1; i <= p.size(); i++) {
      if (i == p.size() || p[i] == '/') {
        std::string sub = p.substr(0, i);
        if (mkdir(sub.c_str(), mode) != 0 && errno != EEXIST) return -1;
      }
    }
    return 0;
  });
}

extern "C" void hu_require_sandbox(const char* program) {
  const char* name = program && *program ? program : "this program";
  if (const char* slash = strrchr(name, '/')) name = slash + 1;
  const char* root = hu_root();
  struct stat st;
  if (*root && stat(root, &st) == 0 && S_ISDIR(st.st_mode)) return;
  if (*root) {
    fprintf(stderr, "%s: no sandbox root: HU_ROOT=%s is not a folder\n", name, root);
  } else {
    fprintf(stderr,
            "%s: no sandbox root: set HU_ROOT to a folder of its own (this program writes device paths such "
            "as /data and /dev under it, never into the host's own)\n",
            name);
  }
  exit(2);
}
