// Clock-seam waits that stay cancellable, and the path-root helper.
#include <hu/clock.h>
#include <hu/pathroot.h>
#include <omra_osal_status.h>


#include "osal_internal.h"

namespace omra {

// Forwards the layer's waits to the clock seam, and its paths to the path-root helper, and turns
// result codes into their names. The waits keep no state of their own: deadline, stop flag and
// remaining time pass straight to the seam, whose result is returned as it is. The name lookup
// casts the number to a private enumeration and switches over it, so a new code needs both an
// enumerator and a case.
std::string host_path(const char* path) { return hu::path(path ? path : ""); }

// The seam's cancellable waits: cancellation points in real time; under
// the virtual clock a cancellation is honoured right after the wait.
OSAL_CANCEL_PATH
int cond_wait_until_mono(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_ns) {
  // A deadline below zero is raised to 0 before the seam sees it: -5 becomes 0, while 1000 passes
  // unchanged.
  return hu_cond_wait_until_cancellable(cond, mutex, deadline_ns < 0 ? 0 : deadline_ns);
}

// Unlike the condition wait, this hands on the deadline unclamped, negative values included.
OSAL_CANCEL_PATH
int sleep_until_mono(int64_t deadline_ns, const uint8_t* stop) {
  return hu_sleep_until_cancellable(deadline_ns, stop);
}

// Takes a duration where the two waits above take a deadline, so the caller adds no current time
// to it.
OSAL_CANCEL_PATH
int sleep_ns(int64_t ns, int64_t* remaining_ns) { return hu_nanosleep_cancellable(ns, remaining_ns); }

}  // namespace omra

namespace {
// The layer's result codes as one enumeration: the name switch below has no
// default, so a code listed here without text does not build.
enum class Result : OMRA_Status {
  // The trailing underscore keeps each enumerator's name apart from the constant that gives it its
  // value. Two codes of equal value would become duplicate case labels below and fail to compile.
  OMRA_SUCCESS_ = OMRA_SUCCESS,
  OMRA_FAILURE_ = OMRA_FAILURE,
  OMRA_INVALID_PARAM_ = OMRA_INVALID_PARAM,
  OMRA_NO_MEMORY_ = OMRA_NO_MEMORY,
  OMRA_EVENT_DESTROY_FAILED_ = OMRA_EVENT_DESTROY_FAILED,
  OMRA_NOT_SUPPORTED_ = OMRA_NOT_SUPPORTED,
  OMRA_MUTEX_ALREADY_LOCKED_ = OMRA_MUTEX_ALREADY_LOCKED,
  OMRA_NUM_OUT_OF_RANGE_ = OMRA_NUM_OUT_OF_RANGE,
  OMRA_EVENT_TIMEOUT_ = OMRA_EVENT_TIMEOUT,
  OMRA_SOCKET_CREATE_FAILED_ = OMRA_SOCKET_CREATE_FAILED,
  OMRA_SOCKET_CONNECT_FAILED_ = OMRA_SOCKET_CONNECT_FAILED,
  OMRA_SOCKET_CLOSE_FAILED_ = OMRA_SOCKET_CLOSE_FAILED,
  OMRA_SELECT_TIMEOUT_ = OMRA_SELECT_TIMEOUT,
  OMRA_SELECT_FAILED_ = OMRA_SELECT_FAILED,
  OMRA_UDS_SEND_INCOMPLETE_ = OMRA_UDS_SEND_INCOMPLETE,
  OMRA_SOCKET_OPTION_FAILED_ = OMRA_SOCKET_OPTION_FAILED,
  OMRA_MQ_KEYGEN_FAILED_ = OMRA_MQ_KEYGEN_FAILED,
  OMRA_MQ_INVALID_HANDLE_ = OMRA_MQ_INVALID_HANDLE,
  OMRA_MQ_NOT_CREATED_ = OMRA_MQ_NOT_CREATED,
  OMRA_MQ_MSG_TOO_LARGE_ = OMRA_MQ_MSG_TOO_LARGE,
  OMRA_MQ_NOT_AVAILABLE_ = OMRA_MQ_NOT_AVAILABLE,
  OMRA_COND_TIMEOUT_ = OMRA_COND_TIMEOUT,
  OMRA_SEM_UNMAP_FAILED_ = OMRA_SEM_UNMAP_FAILED,
  OMRA_SEM_TIMEOUT_ = OMRA_SEM_TIMEOUT,
  OMRA_DL_OPEN_FAILED_ = OMRA_DL_OPEN_FAILED,
  OMRA_DL_SYMBOL_NOT_FOUND_ = OMRA_DL_SYMBOL_NOT_FOUND,
  OMRA_DL_CLOSE_FAILED_ = OMRA_DL_CLOSE_FAILED,
};
}  // namespace

// The cast is well defined for a number outside the list too, because the enumeration has
// OMRA_Status as its fixed underlying type. The result is a string literal: callers must not free
// it, and it stays valid for the whole run.
extern "C" const char* omra_status_name(OMRA_Status code) {
  switch (static_cast<Result>(code)) {
    case Result::OMRA_SUCCESS_: return "OMRA_SUCCESS";
    case Result::OMRA_FAILURE_: return "OMRA_FAILURE";
    case Result::OMRA_INVALID_PARAM_: return "OMRA_INVALID_PARAM";
    case Result::OMRA_NO_MEMORY_: return "OMRA_NO_MEMORY";
    case Result::OMRA_EVENT_DESTROY_FAILED_: return "OMRA_EVENT_DESTROY_FAILED";
    case Result::OMRA_NOT_SUPPORTED_: return "OMRA_NOT_SUPPORTED";
    case Result::OMRA_MUTEX_ALREADY_LOCKED_: return "OMRA_MUTEX_ALREADY_LOCKED";
    case Result::OMRA_NUM_OUT_OF_RANGE_: return "OMRA_NUM_OUT_OF_RANGE";
    case Result::OMRA_EVENT_TIMEOUT_: return "OMRA_EVENT_TIMEOUT";
    case Result::OMRA_SOCKET_CREATE_FAILED_: return "OMRA_SOCKET_CREATE_FAILED";
    case Result::OMRA_SOCKET_CONNECT_FAILED_: return "OMRA_SOCKET_CONNECT_FAILED";
    case Result::OMRA_SOCKET_CLOSE_FAILED_: return "OMRA_SOCKET_CLOSE_FAILED";
    case Result::OMRA_SELECT_TIMEOUT_: return "OMRA_SELECT_TIMEOUT";
    case Result::OMRA_SELECT_FAILED_: return "OMRA_SELECT_FAILED";
    case Result::OMRA_UDS_SEND_INCOMPLETE_: return "OMRA_UDS_SEND_INCOMPLETE";
    case Result::OMRA_SOCKET_OPTION_FAILED_: return "OMRA_SOCKET_OPTION_FAILED";
    case Result::OMRA_MQ_KEYGEN_FAILED_: return "OMRA_MQ_KEYGEN_FAILED";
    case Result::OMRA_MQ_INVALID_HANDLE_: return "OMRA_MQ_INVALID_HANDLE";
    case Result::OMRA_MQ_NOT_CREATED_: return "OMRA_MQ_NOT_CREATED";
    case Result::OMRA_MQ_MSG_TOO_LARGE_: return "OMRA_MQ_MSG_TOO_LARGE";
    case Result::OMRA_MQ_NOT_AVAILABLE_: return "OMRA_MQ_NOT_AVAILABLE";
    case Result::OMRA_COND_TIMEOUT_: return "OMRA_COND_TIMEOUT";
    case Result::OMRA_SEM_UNMAP_FAILED_: return "OMRA_SEM_UNMAP_FAILED";
    case Result::OMRA_SEM_TIMEOUT_: return "OMRA_SEM_TIMEOUT";
    case Result::OMRA_DL_OPEN_FAILED_: return "OMRA_DL_OPEN_FAILED";
    case Result::OMRA_DL_SYMBOL_NOT_FOUND_: return "OMRA_DL_SYMBOL_NOT_FOUND";
    case Result::OMRA_DL_CLOSE_FAILED_: return "OMRA_DL_CLOSE_FAILED";
  }
  // Reached by a code that matches no enumerator, so the caller gets a printable text and never
  // null.
  return "unknown result";
}
