// Module loader: libraries of the board's modules live in one folder under
// the path root.
#define LOG_TAG "HAL"
#include <hardware/hardware.h>
#include <hu/nothrow.h>
#include <hu/pathroot.h>
#include <log/log.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

// Builds a library path from the id, loads it and hands out the record it exports once tag and id
// match, else a negative errno.
extern "C" int hw_get_module(const char* id, const struct hw_module_t** module) {
  return hu::no_throw<int>(-ENOMEM, [&]() -> int {
    // The id becomes part of a file name: "../x" is refused here, with *module left untouched.
    if (!id || !module || !*id || strchr(id, '/') || strstr(id, "..")) return -EINVAL;
    *module = nullptr;
    std::string lib = hu::path(std::string(HU_HAL_MODULE_DIR) + "/" + id + "." HU_HAL_BOARD ".so");
    if (access(lib.c_str(), R_OK) != 0) return -ENOENT;
    void* dso = dlopen(lib.c_str(), RTLD_NOW);
    if (!dso) {
      ALOGE("load: module=%s error=%s", lib.c_str(), dlerror());
      return -EINVAL;
    }
    auto* hmi = static_cast<struct hw_module_t*>(dlsym(dso, HAL_MODULE_INFO_SYM_AS_STR));
    if (!hmi || hmi->tag != HARDWARE_MODULE_TAG || !hmi->id || strcmp(hmi->id, id) != 0) {
      ALOGE("load: couldn't find a matching module record in %s", lib.c_str());
      dlclose(dso);
      return -EINVAL;
    }
    // The library stays loaded on success, because hmi points into its data and would dangle after
    // dlclose.
    hmi->dso = dso;
    *module = hmi;
    return 0;
  });
}
