#pragma once
// Logging of the session layer through the OS layer's logger.
#include <omra_osal.h>

// Module values of the SDK log.
constexpr uint32_t kSdkUtilModule = 0x4000;  // list, copy, names, XML parser
constexpr uint32_t kSdkConfigModule = 2;     // attributes, XML reader, accessors

#define SDK_LOG(level, module, tag, ...) omra_print_log((level), (module), __LINE__, (tag), __VA_ARGS__)
