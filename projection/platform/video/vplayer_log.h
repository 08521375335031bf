#pragma once
// The video player's log: tag "ANDROIDVIDEOPLAYER", module 0.
#include <omra_osal.h>

#define VP_LOG(level, ...) omra_print_log((level), 0, __LINE__, "ANDROIDVIDEOPLAYER", __VA_ARGS__)
