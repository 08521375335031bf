// Clock-seam waits that stay cancellable, and the path-root helper.
#include <hu/clock.h>
#include <hu/pathroot.h>


#include "osal_internal.h"

namespace omra {

std::string host_path(const char* path) { return hu::path(path ? path : ""); }

// The seam's cancellable waits: cancellation points in real time; under
// the virtual clock a cancellation is honoured right after the wait.
OSAL_CANCEL_PATH
int cond_wait_until_mono(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_ns) {
  return hu_cond_wait_until_cancellable(cond, mutex, deadline_ns < 0 ? 0 : deadline_ns);
}

OSAL_CANCEL_PATH
int sleep_until_mono(int64_t deadline_ns, const uint8_t* stop) {
  return hu_sleep_until_cancellable(deadline_ns, stop);
}

OSAL_CANCEL_PATH
int sleep_ns(int64_t ns, int64_t* remaining_ns) { return hu_nanosleep_cancellable(ns, remaining_ns); }

}  // namespace omra

extern "C" const char* omra_status_name(OMRA_Status code) {
  // No default: a code added to the enumeration without text fails the build.
  switch (static_cast<OMRA_Result>(code)) {
    case OMRA_SUCCESS: return "OMRA_SUCCESS";
    case OMRA_FAILURE: return "OMRA_FAILURE";
    case OMRA_INVALID_PARAM: return "OMRA_INVALID_PARAM";
    case OMRA_NO_MEMORY: return "OMRA_NO_MEMORY";
    case OMRA_EVENT_DESTROY_FAILED: return "OMRA_EVENT_DESTROY_FAILED";
    case OMRA_NOT_SUPPORTED: return "OMRA_NOT_SUPPORTED";
    case OMRA_MUTEX_ALREADY_LOCKED: return "OMRA_MUTEX_ALREADY_LOCKED";
    case OMRA_NUM_OUT_OF_RANGE: return "OMRA_NUM_OUT_OF_RANGE";
    case OMRA_EVENT_TIMEOUT: return "OMRA_EVENT_TIMEOUT";
    case OMRA_SOCKET_CREATE_FAILED: return "OMRA_SOCKET_CREATE_FAILED";
    case OMRA_SOCKET_CONNECT_FAILED: return "OMRA_SOCKET_CONNECT_FAILED";
    case OMRA_SOCKET_CLOSE_FAILED: return "OMRA_SOCKET_CLOSE_FAILED";
    case OMRA_SELECT_TIMEOUT: return "OMRA_SELECT_TIMEOUT";
    case OMRA_SELECT_FAILED: return "OMRA_SELECT_FAILED";
    case OMRA_UDS_SEND_INCOMPLETE: return "OMRA_UDS_SEND_INCOMPLETE";
    case OMRA_SOCKET_OPTION_FAILED: return "OMRA_SOCKET_OPTION_FAILED";
    case OMRA_MQ_KEYGEN_FAILED: return "OMRA_MQ_KEYGEN_FAILED";
    case OMRA_MQ_INVALID_HANDLE: return "OMRA_MQ_INVALID_HANDLE";
    case OMRA_MQ_NOT_CREATED: return "OMRA_MQ_NOT_CREATED";
    case OMRA_MQ_MSG_TOO_LARGE: return "OMRA_MQ_MSG_TOO_LARGE";
    case OMRA_MQ_NOT_AVAILABLE: return "OMRA_MQ_NOT_AVAILABLE";
    case OMRA_COND_TIMEOUT: return "OMRA_COND_TIMEOUT";
    case OMRA_SEM_UNMAP_FAILED: return "OMRA_SEM_UNMAP_FAILED";
    case OMRA_SEM_TIMEOUT: return "OMRA_SEM_TIMEOUT";
    case OMRA_DL_OPEN_FAILED: return "OMRA_DL_OPEN_FAILED";
    case OMRA_DL_SYMBOL_NOT_FOUND: return "OMRA_DL_SYMBOL_NOT_FOUND";
    case OMRA_DL_CLOSE_FAILED: return "OMRA_DL_CLOSE_FAILED";
  }
  return "unknown result";
}
