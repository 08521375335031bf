#pragma once
// Logging of the session layer through the OS layer's logger.
#include <omra_osal.h>

// Module values of the SDK log.
constexpr uint32_t kSdkUtilModule = 0x4000;  // list, copy, names, XML parser
constexpr uint32_t kSdkConfigModule = 2;     // attributes, XML reader, accessors

#define SDK_LOG(level, module, tag, ...) omra_print_log((level), (module), __LINE__, (tag), __VA_ARGS__)
constexpr uint32_t kSdkTransportModule = 8;  // transports, accessories, TCP listener
constexpr uint32_t kSdkInputModule = 0x1000; // input adapter
constexpr uint32_t kSdkNavModule = 4;        // Wi-Fi projection and navigation adapters
