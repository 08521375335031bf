#pragma once
// Names of the platform's status_t codes, for log lines.
#include <utils/Errors.h>

namespace hu {

// "NAME_NOT_FOUND", "OK" (also NO_ERROR), or "unknown status". The switch
// runs over the codes' own enumeration, so a code without text does not build.
inline const char* status_t_name(android::status_t status) {
  using Code = decltype(android::OK);
  switch (static_cast<Code>(status)) {
    case android::OK: return "OK";
    case android::UNKNOWN_ERROR: return "UNKNOWN_ERROR";
    case android::NO_MEMORY: return "NO_MEMORY";
    case android::INVALID_OPERATION: return "INVALID_OPERATION";
    case android::BAD_VALUE: return "BAD_VALUE";
    case android::BAD_TYPE: return "BAD_TYPE";
    case android::NAME_NOT_FOUND: return "NAME_NOT_FOUND";
    case android::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case android::NO_INIT: return "NO_INIT";
    case android::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case android::DEAD_OBJECT: return "DEAD_OBJECT";
    case android::FAILED_TRANSACTION: return "FAILED_TRANSACTION";
    case android::BAD_INDEX: return "BAD_INDEX";
    case android::NOT_ENOUGH_DATA: return "NOT_ENOUGH_DATA";
    case android::WOULD_BLOCK: return "WOULD_BLOCK";
    case android::TIMED_OUT: return "TIMED_OUT";
    case android::UNKNOWN_TRANSACTION: return "UNKNOWN_TRANSACTION";
    case android::FDS_NOT_ALLOWED: return "FDS_NOT_ALLOWED";
  }
  return "unknown status";
}

}  // namespace hu
