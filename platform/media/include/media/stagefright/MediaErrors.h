#pragma once
// Result codes of the media codec beyond the common ones.
#include <utils/Errors.h>

namespace android {
enum {
  MEDIA_ERROR_BASE = -1000,
  INFO_FORMAT_CHANGED = MEDIA_ERROR_BASE - 12,          // -1012
  INFO_OUTPUT_BUFFERS_CHANGED = MEDIA_ERROR_BASE - 14,  // -1014
  INFO_TRY_AGAIN_LATER = -EAGAIN,                       // -11
};
}  // namespace android
