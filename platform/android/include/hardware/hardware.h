#pragma once
// Hardware module records and the module loader. A module library exports its
// module record under the symbol "HMI"; devices are opened through the
// record's method table.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HARDWARE_MODULE_TAG 0x48574d54u  // "HWMT"
#define HARDWARE_DEVICE_TAG 0x48574454u  // "HWDT"
#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"
// Modules of this board are named "<id>.<board>.so".
#define HU_HAL_BOARD "qvr741x"
// Folder under the path root the loader searches.
#define HU_HAL_MODULE_DIR "/system/lib/hw"

struct hw_module_t;
struct hw_device_t;

struct hw_module_methods_t {
  int (*open)(const struct hw_module_t* module, const char* id, struct hw_device_t** device);
};

struct hw_module_t {
  uint32_t tag;
  uint16_t version_major;
  uint16_t version_minor;
  const char* id;
  const char* name;
  const char* author;
  struct hw_module_methods_t* methods;
  void* dso;
  uint32_t reserved[32 - 7];
};

struct hw_device_t {
  uint32_t tag;
  uint32_t version;
  struct hw_module_t* module;
  uint32_t reserved[12];
  int (*close)(struct hw_device_t* device);
};

// Loads "<id>.qvr741x.so" from HU_HAL_MODULE_DIR under the path root and
// returns its "HMI" record: 0, or -ENOENT (no library), -EINVAL (no record,
// or an id that is not a plain name).
int hw_get_module(const char* id, const struct hw_module_t** module);

#ifdef __cplusplus
}
#endif
