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
// Results of media sources (read and start).
enum {
  ERROR_IO = MEDIA_ERROR_BASE - 4,              // -1004
  ERROR_MALFORMED = MEDIA_ERROR_BASE - 7,       // -1007
  ERROR_UNSUPPORTED = MEDIA_ERROR_BASE - 10,    // -1010
  ERROR_END_OF_STREAM = MEDIA_ERROR_BASE - 11,  // -1011
};
}  // namespace android
