// The exported aap_* functions and the process's one interface object.
#include <aap/aap_api.h>
#include <aap/aap_shared_buffers.h>
#include <hu/callgate.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "aap_iface.h"
#include "sdk_clock.h"

namespace {

std::mutex g_api_mutex_guard;
OMRA_MutexHandle g_api_mutex = nullptr;  // created once, never destroyed
std::atomic<bool> g_destroying{false};
std::atomic<AAP_IfaceHandle*> g_iface{nullptr};
std::atomic<uint32_t> g_next_id{0};
std::mutex g_vec_append_lock;

constexpr const char* kSdkVersionText = AAP_SERVICE_VERSION;

OMRA_MutexHandle api_mutex() {
  std::lock_guard<std::mutex> l(g_api_mutex_guard);
  if (g_api_mutex == nullptr) omra_osal_mutex_create(&g_api_mutex);
  return g_api_mutex;
}

uint32_t next_id() {
  uint32_t id;
  do {
    id = g_next_id.fetch_add(1) + 1;
  } while (id == 0);
  return id;
}

size_t zu(uint32_t v) { return static_cast<size_t>(v); }

// The process's one interface is a handle like any other: every request
// is a call on this gate. Destroy closes it (a request that comes later is
// refused at once), waits for the requests in progress, and opens it again
// once the interface is gone, for the next create. Never destroyed: a call
// may come while the process ends.
hu_call_gate* gate() {
  static auto* g = new hu::CallGate();
  return g->get();
}

// The interface the handle names, or null after "Invalid handle".
AAP_IfaceHandle* lookup(const uint32_t* handle) {
  AAP_IfaceHandle* iface = g_iface.load();
  const uint32_t actual = iface != nullptr ? iface->id : 0;
  if (*handle == 0 || *handle != actual) {
    IFLOG(1, "Invalid handle %zu, actual handle %zu\n", zu(*handle), zu(actual));
    return nullptr;
  }
  return iface;
}

// One request's call on the interface: while any is held, destroy waits.
class IfaceUse {
 public:
  IfaceUse() = default;
  IfaceUse(const IfaceUse&) = delete;
  IfaceUse& operator=(const IfaceUse&) = delete;
  ~IfaceUse() { release(); }

  // False (after "Invalid handle") when the handle names no interface or
  // its interface is being destroyed.
  bool acquire(const uint32_t* handle) {
    if (hu_call_gate_enter(gate()) == 0) {
      IFLOG(1, "Invalid handle %zu, actual handle %zu\n", zu(*handle), zu(0));
      return false;
    }
    mIface = lookup(handle);
    if (mIface == nullptr) hu_call_gate_leave(gate());
    return mIface != nullptr;
  }
  void release() {
    if (mIface == nullptr) return;
    mIface = nullptr;
    hu_call_gate_leave(gate());
  }
  AAP_IfaceHandle* operator->() const { return mIface; }
  operator AAP_IfaceHandle*() const { return mIface; }

 private:
  AAP_IfaceHandle* mIface = nullptr;
};

// Destroy: no new request gets the interface, and those in flight end
// (none waits inside for anything destroy holds: they queue and return).
void close_to_requests() {
  hu_call_gate_begin_close(gate());
  hu_call_gate_wait_calls(gate(), 0);
}

void open_to_requests() { hu_call_gate_reopen(gate()); }

// Destroy of the interface the handle names has begun: closed to new
// requests before destroy waits for anything. True when it was closed here.
// Only one destroy runs at a time and only destroy takes the interface
// away, so the handle checked stays the interface's.
bool begin_closing(const uint32_t* handle) {
  if (handle == nullptr) return false;
  const AAP_IfaceHandle* iface = g_iface.load();
  if (iface == nullptr || *handle == 0 || *handle != iface->id) return false;
  hu_call_gate_begin_close(gate());
  return true;
}

bool closing() { return hu_call_gate_closing(gate()) != 0; }

// Start and stop while destroy runs: answered without the API mutex, which
// destroy may hold (a callback calling them must not wait for destroy).
uint32_t refused_while_closing(const uint32_t* handle) {
  IFLOG(1, "Invalid handle %zu, actual handle %zu\n", zu(*handle), zu(0));
  return AAP_ERR_INVALID_HANDLE;
}

// The common checks: 0 with the interface held, else the status.
uint32_t common(const uint32_t* handle, bool short_msg, IfaceUse* out) {
  if (!out->acquire(handle)) return AAP_ERR_INVALID_HANDLE;
  if ((*out)->service_running == 0) {
    IFLOG(1, short_msg ? "Service not running\n" : "Service is not running\n");
    out->release();
    return AAP_ERR_SERVICE_NOT_RUNNING;
  }
  return 0;
}

struct Msgs {
  const char* call_failed;
  const char* status_failed;
  const char* ok;
  uint32_t ok_level = 3;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
uint32_t sync_send(AAP_IfaceHandle* iface, uint32_t code, const void* data, uint32_t size, const Msgs& m) {
  AAP_ReqWrapper w{code, AAP_MSG_FLAG_SYNC, data, size, code + AAP_RESPONSE_TYPE_OFFSET};
  AAP_CommResponse* resp = nullptr;
  uint32_t r = comm_create_send_req_and_wait_for_response(iface, &w, &resp);
  if (r == AAP_ERR_BUSY) {
    // Refused by the session's full queue, which logs the refusals and
    // their count: a burst is not a line each.
    IFLOG(4, "Request %#x: %s\n", code, aap_err_name(r));
  } else if (r != 0) {
    IFLOG(1, m.call_failed, r);
    IFLOG(4, "Request %#x: %s\n", code, aap_err_name(r));
  } else if (resp == nullptr || resp->status != 0) {
    r = resp == nullptr ? static_cast<uint32_t>(AAP_ERR_NO_RESPONSE) : resp->status;
    IFLOG(1, m.status_failed, r);
    IFLOG(4, "Request %#x: %s\n", code, aap_err_name(r));
  } else if (m.ok != nullptr) {
    IFLOG(m.ok_level, "%s", m.ok);
  }
  IFLOG(6, "Exiting\n");
  return r;
}

uint32_t oneway_send(AAP_IfaceHandle* iface, uint32_t code, const void* data, uint32_t size,
                     const char* failed) {
  AAP_ReqWrapper w{code, AAP_MSG_FLAG_ONE_WAY, data, size, code + AAP_RESPONSE_TYPE_OFFSET};
  const uint32_t r = comm_create_send_req(iface, &w);
  // A refusal of the session's full queue is logged there, with its count.
  if (r != 0 && r != AAP_ERR_BUSY) IFLOG(1, failed, r);
  return r;
}
#pragma GCC diagnostic pop

void attach_shared(AAP_IfaceHandle* iface) {
  AAP_SharedBuffer b;
  if (aap_shared_buffer_attach(AAP_SHARED_MEDIA_BROWSE, &b) == 0) {
    iface->media_browse_buffer = b.words;
    iface->media_browse_sem = b.sem;
    iface->shared_attached[AAP_SHARED_MEDIA_BROWSE] = true;
  }
  if (aap_shared_buffer_attach(AAP_SHARED_VEC_OUT, &b) == 0) {
    iface->vec_out_buffer = b.words;
    iface->vec_out_sem = b.sem;
    iface->shared_attached[AAP_SHARED_VEC_OUT] = true;
  }
  if (aap_shared_buffer_attach(AAP_SHARED_VEC_IN, &b) == 0) {
    iface->vec_in_buffer = b.words;
    iface->vec_in_sem = b.sem;
    iface->shared_attached[AAP_SHARED_VEC_IN] = true;
  }
  if (iface->media_browse_buffer == nullptr || iface->vec_out_buffer == nullptr ||
      iface->vec_in_buffer == nullptr)
    IFLOG(2, "Shared memory is not available, media browsing and VEC data stay off\n");
}

void detach_shared(AAP_IfaceHandle* iface) {
  for (uint32_t i = 0; i < kAapSharedBufferCount; ++i)
    if (iface->shared_attached[i]) aap_shared_buffer_detach(static_cast<AAP_SharedBufferId>(i));
  iface->media_browse_buffer = iface->vec_out_buffer = iface->vec_in_buffer = nullptr;
  iface->media_browse_sem = iface->vec_out_sem = iface->vec_in_sem = -1;
}

void free_event(void** slot) {
  auto* e = static_cast<AAP_CommEvent*>(*slot);
  if (e != nullptr) {
    free(e->payload);
    free(e);
  }
  *slot = nullptr;
}

// Builds the interface's locks, list and event thread; 0 or the status.
uint32_t build_iface(AAP_IfaceHandle* iface) {
  if (aap_list_init(&iface->event_list) != 0) {
    IFLOG(1, "Failed to create event queue list\n");
    return AAP_ERR_NO_MEMORY;
  }
  omra_osal_mutex_create(&iface->request_mutex);
  omra_osal_mutex_create(&iface->event_mutex);
  omra_osal_thread_condition_create(&iface->event_cond);
  if (iface->request_mutex == nullptr || iface->event_mutex == nullptr || iface->event_cond == nullptr) {
    IFLOG(1, "Failed to create Event mutex %p/cond %p variable\n", static_cast<void*>(iface->event_mutex),
          static_cast<void*>(iface->event_cond));
    return AAP_ERR_OS_RESOURCE;
  }
  if (omra_osal_mutex_create(&iface->resource_mutex) != OMRA_SUCCESS) {
    IFLOG(1, "Failed to create mutex for resource protection\n");
    return AAP_ERR_OS_RESOURCE;
  }
  if (omra_osal_mutex_create(&iface->creation_mutex) != OMRA_SUCCESS) {
    IFLOG(1, "Failed to create mutex for event synchronization\n");
    return AAP_ERR_OS_RESOURCE;
  }
  if (omra_osal_semaphore_create(&iface->event_sync_sem, 0, 0) != OMRA_SUCCESS) {
    IFLOG(1, "Couldn't create the semaphore\n");
    return AAP_ERR_OS_RESOURCE;
  }
  iface->event_sync_sem_created = true;
  iface->response = static_cast<AAP_CommResponse*>(calloc(1, sizeof(AAP_CommResponse)));
  if (iface->response == nullptr) {
    IFLOG(1, "Failed to create Response handle\n");
    return AAP_ERR_NO_MEMORY;
  }
  return 0;
}

uint32_t start_event_thread(AAP_IfaceHandle* iface) {
  iface->service_running = 1;
  iface->event_thread_running.store(1);
  const OMRA_Status st =
      omra_osal_thread_create_with_name(&iface->event_thread, aap_iface_event_thread, iface, 0, "THREAD_701");
  if (st != OMRA_SUCCESS) {
    IFLOG(1, "Failed to create event thread. %#X\n", st);
    iface->event_thread_running.store(0);
    return st;
  }
  iface->event_thread_started = true;
  IFLOG(3, "Waiting for thread sync sem\n");
  if (sdk_sem_wait_until_ms(&iface->event_sync_sem, sdk_now_ms() + 750) != OMRA_SUCCESS)
    IFLOG(2, "Failed to wait in eventIpcSync semaphore\n");
  return 0;
}

}  // namespace

AAP_IfaceHandle* aap_iface_current() { return g_iface.load(); }

bool aap_iface_closing() { return closing(); }

void aap_iface_release(AAP_IfaceHandle* iface) {
  if (iface->event_list != nullptr) aap_list_dinit(&iface->event_list, free_event);
  if (iface->event_cond != nullptr) omra_osal_thread_condition_destroy(&iface->event_cond);
  if (iface->event_mutex != nullptr) omra_osal_mutex_destroy(&iface->event_mutex);
  if (iface->request_mutex != nullptr) omra_osal_mutex_destroy(&iface->request_mutex);
  free(iface->media_status);
  iface->media_status = nullptr;
  if (iface->resource_mutex != nullptr) omra_osal_mutex_destroy(&iface->resource_mutex);
  if (iface->creation_mutex != nullptr) omra_osal_mutex_destroy(&iface->creation_mutex);
  if (iface->event_sync_sem_created) omra_osal_semaphore_destroy(&iface->event_sync_sem);
  delete iface;
}

// ------------------------------------------------------------- session

uint32_t aap_get_sdk_version(AAP_Version* v) {
  if (v == nullptr) {
    IFLOG(1, "Invalid i/p argument. psVersion is NULL\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  memset(v, 0, sizeof *v);
  v->sdk_major = 8;
  v->sdk_minor = 0;
  v->sdk_patch = 5;
  snprintf(v->core_major, sizeof v->core_major, "1");
  snprintf(v->core_minor, sizeof v->core_minor, "5");
  snprintf(v->core_patch, sizeof v->core_patch, "0");
  v->build_year = 19;
  v->build_month = 4;
  v->build_day = 9;
  IFLOG(3, "SDK version RCV:SDK:DATE::%s.%s.%s:%u.%u.%u:%u/%u/%u\n", v->core_major, v->core_minor,
        v->core_patch, v->sdk_major, v->sdk_minor, v->sdk_patch, v->build_day, v->build_month, v->build_year);
  return 0;
}

uint32_t aap_create_session(const char* config, const AAP_WifiInfo* wifi, const AAP_CallbackList* cbs,
                            uint32_t* handle) {
  IFLOG(5, "Param Handle %p\n", static_cast<void*>(handle));
  IFLOG(5, "Param Callback list %p\n", static_cast<const void*>(cbs));
  IFLOG(5, "Param config file name list %p\n", static_cast<const void*>(config));
  omra_set_log_preference("AAP_IFACE -s -a -l3", nullptr, nullptr);
  IFLOG(3, "Executing create session request\n");
  if (closing()) {
    // The interface being destroyed still exists; destroy may hold the API
    // mutex, so this is answered without it.
    IFLOG(1, "Multiple sessions are not supported. Destroy the existing session to create a new session\n");
    IFLOG(1, "Create Session Failed, error code %#X\n", AAP_ERR_INVALID_SESSION);
    IFLOG(2, "One Session already active.. Leaving\n");
    return AAP_ERR_INVALID_SESSION;
  }
  OMRA_MutexHandle api = api_mutex();
  omra_osal_mutex_lock(api);
  uint32_t result = 0;
  bool allocated = false;
  bool existed = false;
  do {
    if (g_iface.load() != nullptr) {
      IFLOG(1, "Multiple sessions are not supported. Destroy the existing session to create a new session\n");
      existed = true;
      result = AAP_ERR_INVALID_SESSION;
      break;
    }
    if (cbs == nullptr || handle == nullptr) {
      IFLOG(1, "Either cb list %p, handle %p is NULL\n", static_cast<const void*>(cbs),
            static_cast<void*>(handle));
      result = AAP_ERR_INVALID_PARAMS;
      break;
    }
    *handle = 0;
    if (cbs->session_status_cb == nullptr || cbs->stream_request_cb == nullptr ||
        cbs->audio_state_cb == nullptr || cbs->projection_status_cb == nullptr) {
      IFLOG(1, "Application must register mandatory callbacks.S=%p, SR=%p, AS=%p, P=%p\n",
            reinterpret_cast<void*>(cbs->session_status_cb), reinterpret_cast<void*>(cbs->stream_request_cb),
            reinterpret_cast<void*>(cbs->audio_state_cb), reinterpret_cast<void*>(cbs->projection_status_cb));
      result = AAP_ERR_NOT_INITIALIZED;
      break;
    }
    auto* iface = new (std::nothrow) AAP_IfaceHandle();
    if (iface == nullptr) {
      IFLOG(1, "Failed to get memory\n");
      result = AAP_ERR_NO_MEMORY;
      break;
    }
    iface->media_browse_sem = iface->vec_out_sem = iface->vec_in_sem = -1;
    iface->event_limit = kAapEventQueueMaxEvents;
    iface->event_limit_bytes = kAapEventQueueMaxBytes;
    iface->id = next_id();
    *handle = iface->id;
    g_iface.store(iface);
    allocated = true;
    result = build_iface(iface);
    if (result != 0) break;
    iface->callbacks = *cbs;
    result = start_event_thread(iface);
    if (result != 0) break;
    iface->session_started.store(0);
    attach_shared(iface);

    auto* create_resp = static_cast<AAP_CommResponse*>(calloc(1, sizeof(AAP_CommResponse)));
    if (create_resp == nullptr) {
      IFLOG(1, "Memory allocation failed\n");
      result = AAP_ERR_NO_MEMORY;
      break;
    }
    auto* req = static_cast<AAP_CreateSessionReq*>(calloc(1, sizeof(AAP_CreateSessionReq)));
    IFLOG(4, "Entering API task state\n");
    if (req == nullptr) {
      IFLOG(1, "Memory allocation failed\n");
      free(create_resp);
      result = AAP_ERR_NO_MEMORY;
      break;
    }
    if (config != nullptr) {
      const uint32_t given = static_cast<uint32_t>(strlen(config));
      const uint32_t copied = aap_util_buffer_copy(req->config_file, config, given, sizeof req->config_file, 1);
      if (copied != given) {
        IFLOG(1, "Couldn't copy config file.C=%u,A=%u\n", copied, given);
        free(req);
        free(create_resp);
        result = AAP_ERR_INVALID_PARAMS;
        break;
      }
    }
    snprintf(req->sdk_version, sizeof req->sdk_version, "%s", kSdkVersionText);
    if (wifi != nullptr) {
      char ip[sizeof wifi->ip_address + 1] = {};
      memcpy(ip, wifi->ip_address, sizeof wifi->ip_address);
      if (omra_osal_validate_ipv4(ip) != OMRA_SUCCESS) {
        IFLOG(1, "Invalid IPv4 address %s provided\n", ip);
        free(req);
        free(create_resp);
        result = AAP_ERR_INVALID_PARAMS;
        break;
      }
      memcpy(&req->wifi_info, wifi, sizeof req->wifi_info);
    } else {
      IFLOG(2, "HU WiFi AP details not provided\n");
    }
    omra_osal_mutex_lock(iface->creation_mutex);
    iface->session_id = 0;
    memset(create_resp, 0, sizeof *create_resp);
    result = aap_service_process_create_session(req, aap_iface_post_service_event, iface, &iface->service,
                                                create_resp);
    free(req);
    if (result != 0) {
      IFLOG(1, "Failed to create session. %#X\n", result);
    } else if (create_resp->status != 0) {
      result = create_resp->status;
      IFLOG(1, "Failed to create session:%#X\n", result);
    }
    if (result != 0) {
      iface->creation_done.store(1);
      omra_osal_mutex_unlock(iface->creation_mutex);
      free(create_resp);
      break;
    }
    IFLOG(3, "Successfully created session:%zu\n", zu(create_resp->session_id));
    iface->session_id = create_resp->session_id;
    AAP_QueueLimits limits;
    if (aap_service_queue_limits(iface->service, iface->session_id, &limits) == 0)
      aap_iface_set_event_limits(iface, limits.events, limits.event_bytes);
    iface->creation_done.store(1);
    omra_osal_mutex_unlock(iface->creation_mutex);
    free(create_resp);
  } while (false);
  omra_osal_mutex_unlock(api);
  if (result != 0) {
    IFLOG(1, "Create Session Failed, error code %#X\n", result);
    if (allocated) {
      IFLOG(2, "Cleaning session due to error\n");
      aap_destroy_session(handle);
    }
    if (existed) {
      IFLOG(2, "One Session already active.. Leaving\n");
    } else if (handle != nullptr) {
      *handle = 0;
    }
  }
  IFLOG(3, "Executed create session request\n");
  return result;
}

uint32_t aap_destroy_session(uint32_t* handle) {
  IFLOG(6, "Entering...\n");
  auto* msg = static_cast<AAP_CommRequest*>(calloc(1, sizeof(AAP_CommRequest)));
  if (msg == nullptr) {
    IFLOG(1, "Memory allocation failed\n");
    return AAP_ERR_NO_MEMORY;
  }
  if (g_destroying.exchange(true)) {
    IFLOG(2, "Another destroy session is being processed\n");
    free(msg);
    return AAP_ERR_BUSY;
  }
  // Destroy has begun: from here on a call on this interface (a callback's
  // included) is refused at once instead of waiting for the API mutex.
  const bool closed_early = begin_closing(handle);
  OMRA_MutexHandle api = api_mutex();
  omra_osal_mutex_lock(api);
  uint32_t result = 0;
  AAP_IfaceHandle* iface = nullptr;
  if (handle == nullptr) {
    IFLOG(1, "Handle is NULL\n");
    result = AAP_ERR_INVALID_PARAMS;
  } else if ((iface = lookup(handle)) == nullptr) {
    result = AAP_ERR_INVALID_HANDLE;
  }
  if (iface == nullptr) {
    if (closed_early) open_to_requests();
    omra_osal_mutex_unlock(api);
    free(msg);
    g_destroying.store(false);
    return result;
  }
  // Requests still running on other threads finish first; later ones find
  // no interface.
  close_to_requests();
  if (iface->request_mutex != nullptr) omra_osal_mutex_lock(iface->request_mutex);
  IFLOG(3, "Destroying session Id %zu\n", zu(iface->session_id));
  if (iface->session_id != 0 && iface->service != nullptr) {
    msg->flag = AAP_MSG_FLAG_SYNC;
    msg->type = E_AAP_REQ_DESTROY_SESSION;
    msg->session_id = iface->session_id;
    msg->size = 0;
    result = aap_service_process_iface_requests(iface->service, msg, iface->response);
    if (result != 0 || iface->response == nullptr || iface->response->status != 0) {
      const uint32_t code = iface->response == nullptr ? static_cast<uint32_t>(AAP_ERR_NO_RESPONSE) : iface->response->status;
      IFLOG(1, "Failed to get response %#X\n", code);
      IFLOG(1, "Continuing with destroy session\n");
    } else {
      IFLOG(3, "AAP session destroyed in service.\n");
    }
  }
  free(msg);
  IFLOG(3, "Releasing allocated resources\n");
  free(iface->response);
  iface->response = nullptr;
  if (iface->request_mutex != nullptr) omra_osal_mutex_unlock(iface->request_mutex);

  // The thread is never cancelled: a callback in progress finishes first.
  if (iface->event_mutex != nullptr) {
    omra_osal_mutex_lock(iface->event_mutex);
    iface->event_thread_running.store(0);
    if (iface->event_cond != nullptr) omra_osal_thread_condition_signal(iface->event_cond);
    omra_osal_mutex_unlock(iface->event_mutex);
  }
  // Called from one of the interface's callbacks: that thread cannot wait
  // for itself, it releases the interface when the callback returns.
  const bool from_callback = iface->event_thread_started && pthread_equal(pthread_self(), iface->event_thread);
  if (iface->event_thread_started && !from_callback) {
    // Without the API mutex: a callback still running may call start or
    // stop, which then answer "invalid handle" instead of waiting for ever.
    omra_osal_mutex_unlock(api);
    IFLOG(3, "Going to join the event thread\n");
    omra_osal_thread_join(iface->event_thread);
    IFLOG(3, "Joined the event thread\n");
    omra_osal_mutex_lock(api);
  }
  if (iface->service != nullptr) aap_service_destroy(&iface->service);
  detach_shared(iface);
  g_iface.store(nullptr);
  if (from_callback) {
    IFLOG(3, "Destroyed from a callback: the event thread releases the rest\n");
    iface->release_on_exit = true;
  } else {
    aap_iface_release(iface);
  }
  open_to_requests();
  IFLOG(3, "Released allocated resources.\n");
  *handle = 0;
  omra_osal_mutex_unlock(api);
  IFLOG(6, "Exiting...\n");
  g_destroying.store(false);
  return result;
}

uint32_t aap_start_session(uint32_t* handle, const AAP_StartInfo* start) {
  if (handle != nullptr && closing()) return refused_while_closing(handle);
  OMRA_MutexHandle api = api_mutex();
  omra_osal_mutex_lock(api);
  IFLOG(6, "Entering..\n");
  IFLOG(0, "START SESSION\n");
  IFLOG(3, "AAP start session is called\n");
  uint32_t r = 0;
  IfaceUse iface;
  do {
    if (handle == nullptr || start == nullptr) {
      IFLOG(1, "Invalid parameters: pulHandle %p: Startinfo %p\n", static_cast<void*>(handle),
            static_cast<const void*>(start));
      r = AAP_ERR_INVALID_PARAMS;
      break;
    }
    r = common(handle, true, &iface);
    if (r != 0) break;
    if (iface->session_started.load() == 1) {
      IFLOG(1, "Session already started\n");
      r = AAP_ERR_ALREADY_STARTED;
      break;
    }
    for (int i = 0; i < AAP_NUM_THREAD_CONFIGS && r == 0; ++i) {
      const AAP_ThreadConfig& t = start->config.threads[i];
      if (t.priority_set == 1 && (t.priority <= 0 || (t.policy != 1 && t.policy != 2))) {
        IFLOG(1, "Wrong priority %d or scheduling policy %dfor thread %d\n", static_cast<int>(t.priority),
              static_cast<int>(t.policy), i);
        r = AAP_ERR_INVALID_PARAMS;
      } else if (t.affinity_set == 1 && t.affinity < 0) {
        IFLOG(1, "Wrong affinity value %d set for thread %d\n", static_cast<int>(t.affinity), i);
        r = AAP_ERR_INVALID_PARAMS;
      }
    }
    if (r != 0) break;
    char name[sizeof start->device.device_name + 1] = {};
    char serial[sizeof start->device.serial + 1] = {};
    memcpy(name, start->device.device_name, sizeof start->device.device_name);
    memcpy(serial, start->device.serial, sizeof start->device.serial);
    IFLOG(3, "AAP start session called with DN=%s, S=%s\n", name, serial);
    if (start->device.device_type == AAP_DEVICE_TYPE_USB)
      IFLOG(3, "V=%x, P=%x\n", start->device.vendor_id, start->device.product_id);
    else
      IFLOG(3, "WiFi device\n");
    if (start->auto_video_start == 1) {
      IFLOG(3, "Auto video start\n");
      iface->video_focus.store(1);
    }
    iface->video_setup_done.store(0);
    AAP_ReqWrapper w{E_AAP_REQ_START_SESSION, AAP_MSG_FLAG_SYNC, start, sizeof *start,
                     E_AAP_REQ_START_SESSION + AAP_RESPONSE_TYPE_OFFSET};
    AAP_CommResponse* resp = nullptr;
    r = comm_create_send_req_and_wait_for_response(iface, &w, &resp);
    if (r != 0) {
      IFLOG(1, "Failed to get  send start session:Error %#X\n", r);
      break;
    }
    if (resp == nullptr || resp->status != 0) {
      r = resp == nullptr ? static_cast<uint32_t>(AAP_ERR_NO_RESPONSE) : resp->status;
      IFLOG(1, "Failed to start session:Error %#X\n", r);
      break;
    }
    iface->session_started.store(1);
    IFLOG(3, "Successfully started session\n");
  } while (false);
  omra_osal_mutex_unlock(api);
  return r;
}

uint32_t aap_stop_session(uint32_t* handle) {
  if (handle != nullptr && closing()) return refused_while_closing(handle);
  OMRA_MutexHandle api = api_mutex();
  omra_osal_mutex_lock(api);
  IFLOG(5, "Param Handle %p\n", static_cast<void*>(handle));
  IFLOG(3, "AAP stop session is called\n");
  IFLOG(0, "STOP SESSION\n");
  uint32_t r = 0;
  IfaceUse iface;
  do {
    if (handle == nullptr) {
      IFLOG(1, "Handle is NULL\n");
      r = AAP_ERR_INVALID_PARAMS;
      break;
    }
    r = common(handle, true, &iface);
    if (r != 0) break;
    iface->video_focus.store(0);
    iface->video_setup_done.store(0);
    AAP_ReqWrapper w{E_AAP_REQ_STOP_SESSION, AAP_MSG_FLAG_SYNC, nullptr, 0,
                     E_AAP_REQ_STOP_SESSION + AAP_RESPONSE_TYPE_OFFSET};
    AAP_CommResponse* resp = nullptr;
    r = comm_create_send_req_and_wait_for_response(iface, &w, &resp);
    iface->session_started.store(0);
    if (r != 0) {
      IFLOG(1, "Failed to send stop session.Error %#X\n", r);
      if (r == AAP_ERR_SERVICE_NOT_RUNNING || r == 0x105 || r == 0x104) aap_iface_free_session_resources(iface);
      break;
    }
    if (resp == nullptr || resp->status != 0) {
      r = resp == nullptr ? static_cast<uint32_t>(AAP_ERR_NO_RESPONSE) : resp->status;
      IFLOG(1, "Failed to send stop session.Error %#X\n", r);
      break;
    }
    IFLOG(3, "Successfully sent stop session request\n");
  } while (false);
  omra_osal_mutex_unlock(api);
  return r;
}

// ------------------------------------------------------------ requests

uint32_t aap_supported_device_list(uint32_t* handle, uint32_t count, const AAP_DeviceInfo* list,
                                   uint8_t unsolicited, uint8_t second) {
  IFLOG(6, "Entering\n");
  IFLOG(5, "Param Handle %p\n", static_cast<void*>(handle));
  if (handle == nullptr || list == nullptr) {
    IFLOG(1, "Invalid Handles: %p, psDeviceList=%p\n", static_cast<void*>(handle),
          static_cast<const void*>(list));
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  uint32_t r = common(handle, true, &iface);
  if (r != 0) return r;
  if (count > AAP_MAX_SUPPORTED_DEVICES) {
    IFLOG(1, "Maximum supported devices are %d, actual %u\n", static_cast<int>(AAP_MAX_SUPPORTED_DEVICES),
          count);
    return AAP_ERR_TOO_MANY_DEVICES;
  }
  auto* p = static_cast<AAP_SupportedDevList*>(calloc(1, sizeof(AAP_SupportedDevList)));
  if (p == nullptr) return AAP_ERR_NO_MEMORY;
  p->num_devices = count;
  for (uint32_t i = 0; i < count; ++i) {
    p->devices[i] = list[i];
    aap_util_text_end(p->devices[i].device_name, sizeof p->devices[i].device_name);
    aap_util_text_end(p->devices[i].serial, sizeof p->devices[i].serial);
    IFLOG(3, "Adding device:DN %s, ID %s, type %d\n", p->devices[i].device_name, p->devices[i].serial,
          static_cast<int>(p->devices[i].device_type));
  }
  p->unsolicited = unsolicited;
  p->second_list = second;
  r = sync_send(iface, E_AAP_REQ_AAP_SUPPORTED_DEV, p, sizeof *p,
                {"Failed to send AAP supported device list. %#X\n", "Failed to send AAP supported device list. %#x\n",
                 "Successfully sent AAP supported device list\n"});
  free(p);
  return r;
}

uint32_t aap_ready_to_switch(uint32_t* handle, AAP_DevSwitchStatus status) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr) {
    IFLOG(1, "Invalid Handles\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  if (status < 1 || status > 10) {
    IFLOG(1, "Invalid device switch status %d\n", static_cast<int>(status));
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, true, &iface);
  if (r != 0) return r;
  const uint32_t v = status;
  return sync_send(iface, E_AAP_REQ_READY_TO_SWITCH, &v, sizeof v,
                   {"Failed to send device ready to switch info. %#X\n",
                    "Failed to send device ready to switch info. %#x\n",
                    "Successfully sent device ready to switch info\n"});
}

uint32_t aap_set_attributes(uint32_t* handle, const AAP_Attributes* attributes) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr || attributes == nullptr) {
    IFLOG(1, "Invalid Handles: %p, psAttributes=%p\n", static_cast<void*>(handle),
          static_cast<const void*>(attributes));
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, true, &iface);
  if (r != 0) return r;
  return sync_send(iface, E_AAP_REQ_SET_ATTRIBUTES, attributes, sizeof *attributes,
                   {"Failed to set the attributes. %#X\n", "Failed to set the attributes. %#x\n",
                    "Successfully set the attributes\n"});
}

uint32_t aap_set_extended_attributes(uint32_t* handle, const AAP_ExtAttributes* attributes) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr || attributes == nullptr) {
    IFLOG(1, "Invalid Handles: %p, ExtAttributes=%p\n", static_cast<void*>(handle),
          static_cast<const void*>(attributes));
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, true, &iface);
  if (r != 0) return r;
  return sync_send(iface, E_AAP_REQ_SET_EXTENDED_ATTRIBUTES, attributes, sizeof *attributes,
                   {"Failed to set the ext attributes. %#X\n", "Failed to set the attributes. %#x\n",
                    "Successfully set the ext attributes\n"});
}

uint32_t aap_set_cert_verification_time(uint32_t* handle, int32_t time) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr || time < 0) {
    IFLOG(1, "Invalid parameters: pulHandle:%p, time:%ld\n", static_cast<void*>(handle), static_cast<long>(time));
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, false, &iface);
  if (r != 0) return r;
  return sync_send(iface, E_AAP_REQ_SET_CERT_VERIFICATION_TIME, &time, sizeof time,
                   {"Failed to set the time provided. %#X\n", "Failed to set the time provided. %#X\n",
                    "Time set successful\n"});
}

uint32_t aap_device_connection_status(uint32_t* handle, const AAP_DevConnStatus* status) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr || status == nullptr) {
    IFLOG(1, "Invalid parameters: pulHandle:%p,                            psDevConnStatus:%p\n",
          static_cast<void*>(handle), static_cast<const void*>(status));
    return AAP_ERR_INVALID_PARAMS;
  }
  if (g_iface.load() == nullptr) {
    IFLOG(1, "Session not yet created!\n");
    return AAP_ERR_NOT_INITIALIZED;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, false, &iface);
  if (r != 0) return r;
  if (status->status != AAP_DEV_DISCONNECTED && status->status != AAP_DEV_CONNECTED) {
    IFLOG(1, "Invalid Device Status: %d\n", static_cast<int>(status->status));
    return AAP_ERR_INVALID_PARAMS;
  }
  if (status->status == AAP_DEV_DISCONNECTED && iface->session_started.load() == 0) {
    IFLOG(1, "Session not started yet, request not forwarded!\n");
    return AAP_ERR_NOT_ALLOWED;
  }
  return sync_send(iface, E_AAP_REQ_DEV_CONN_STATUS, status, sizeof *status,
                   {"Failed to send device connection status info.                            %#X\n",
                    "Failed to send Device Connection status.                            %#X\n",
                    "Device Connection Status sent successfully\n"});
}

uint32_t aap_send_touch_input(uint32_t* handle, const AAP_TouchEvent* touch) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr || touch == nullptr) {
    IFLOG(1, "Invalid Handles: %p, psTouchEvent=%p\n", static_cast<void*>(handle),
          static_cast<const void*>(touch));
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  if (!iface.acquire(handle)) return AAP_ERR_INVALID_HANDLE;
  if (touch->num_pointers < 1 || touch->num_pointers > AAP_MAX_TOUCH_POINTERS) {
    IFLOG(1, "Invalid Params: Count %d\n", static_cast<int>(touch->num_pointers));
    return AAP_ERR_INVALID_PARAMS;
  }
  if (iface->service_running == 0) {
    IFLOG(1, "Service not running\n");
    return AAP_ERR_SERVICE_NOT_RUNNING;
  }
  if (iface->video_focus.load() == 0) {
    IFLOG(1, "Failed to send touch input. MD doesn't have video focus.\n");
    return AAP_ERR_NOT_ALLOWED;
  }
  const uint32_t s = oneway_send(iface, E_AAP_REQ_SEND_TOUCH, touch, sizeof *touch,
                                 "Failed to send touch input. %#X\n");
  if (s == 0) IFLOG(4, "Successfully sent touch input\n");
  return s;
}

uint32_t aap_update_touchpad_sensitivity(uint32_t* handle, const AAP_TouchPadSensitivity* sens) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr || sens == nullptr) {
    IFLOG(1, "Invalid params. Handle: %p, psTouchPadSens=%p\n", static_cast<void*>(handle),
          static_cast<const void*>(sens));
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, true, &iface);
  if (r != 0) return r;
  return sync_send(iface, E_AAP_REQ_UPDATE_TOUCHPAD_SENS, sens, sizeof *sens,
                   {"Failed to update touch pad sensitivity. %#X\n", "Failed to update touch pad sensitivity. %#x\n",
                    "Successfully sent touch pad sensitivity.\n"});
}

uint32_t aap_send_key_input(uint32_t* handle, const AAP_KeyEvent* key) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr) {
    IFLOG(1, "Handle is NULL\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  if (key == nullptr) {
    IFLOG(1, "Key Event structure is NULL\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, true, &iface);
  if (r != 0) return r;
  IFLOG(3, "Sending key event %#X, code %#X\n", key->kind, key->key_code);
  return sync_send(iface, E_AAP_REQ_SEND_KEY_INPUT, key, sizeof *key,
                   {"Failed to send key event. %#X\n", "Failed to send key input. %#X\n",
                    "Successfully sent key input\n"});
}

uint32_t aap_send_stream_focus_state(uint32_t* handle, AAP_StreamType stream, AAP_StreamState state,
                                     uint8_t unsolicited) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr) {
    IFLOG(1, "Handle is NULL\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  uint32_t r = common(handle, false, &iface);
  if (r != 0) return r;
  if (stream == AAP_STREAM_VIDEO && iface->video_setup_done.load() == 0) {
    IFLOG(1, "Failed to send video state. MD didn't send video setup cb.\n");
    return AAP_ERR_NOT_ALLOWED;
  }
  IFLOG(3, "Sending streaming \"%s\" focus state \"%s\" for unsolicited %d\n", get_stream_type(stream),
        get_stream_state(state), unsolicited);
  AAP_StreamFocusReq f{};
  f.stream_type = stream;
  f.stream_state = state;
  f.unsolicited = unsolicited;
  r = sync_send(iface, E_AAP_REQ_SET_STREAM_FOCUS, &f, sizeof f,
                {"Failed to send focus event. %#X\n", "Failed to send focus event. %#X\n",
                 "Successfully sent focus state\n"});
  if (r == 0 && stream == AAP_STREAM_VIDEO) {
    if (state == AAP_VIDEO_STATE_PROJECTION)
      iface->video_focus.store(1);
    else if (state == AAP_VIDEO_STATE_NATIVE || state == AAP_VIDEO_STATE_NATIVE_TRANSIENT)
      iface->video_focus.store(0);
    else
      IFLOG(1, "Invalid video focus state\n");
  }
  return r;
}

uint32_t aap_audio_setup(uint32_t* handle, AAP_StreamType stream, uint8_t ready) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr) {
    IFLOG(1, "Handle is NULL\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, false, &iface);
  if (r != 0) return r;
  if (stream != AAP_AUDIO_STREAM_GUIDANCE && stream != AAP_AUDIO_STREAM_MEDIA &&
      stream != AAP_AUDIO_STREAM_SYSTEM) {
    IFLOG(1, "Stream type %d is wrong\n", static_cast<int>(stream));
    return AAP_ERR_INVALID_PARAMS;
  }
  IFLOG(3, "Audio setup is called for stream \"%s\", ready %d\n", get_stream_type(stream), ready);
  AAP_AudioSetupReq a{};
  a.stream_type = stream;
  a.ready = ready;
  return sync_send(iface, E_AAP_REQ_AUDIO_SETUP_NOTI, &a, sizeof a,
                   {"Failed to notify the audio setup. %#X\n", "Failed to notify the audio setup. %#X\n",
                    "Successfully notified audio setup\n"});
}

uint32_t aap_send_vehicle_data(uint32_t* handle, const AAP_VehicleDataReq* vd) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr) {
    IFLOG(1, "Handle is NULL\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  uint32_t r = common(handle, false, &iface);
  if (r != 0) return r;
  if (vd == nullptr) {
    IFLOG(1, "Invalid input.VehicleData is NULL\n");
    IFLOG(1, "Failed to process vehicle data\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  if (vd->length > AAP_VEHICLE_DATA_MAX || (vd->data == nullptr && vd->length > 0)) {
    IFLOG(1, "Interface cann't send more than %d bytes but actual %d\n", static_cast<int>(AAP_VEHICLE_DATA_MAX),
          static_cast<int>(vd->length));
    IFLOG(1, "Failed to process vehicle data\n");
    return AAP_FAILURE;
  }
  auto* m = static_cast<AAP_VehicleDataMsg*>(calloc(1, sizeof(AAP_VehicleDataMsg)));
  if (m == nullptr) return AAP_ERR_NO_MEMORY;
  m->sensor_type = vd->sensor_type;
  m->length = vd->length;
  if (vd->length > 0) memcpy(m->data, vd->data, vd->length);
  r = oneway_send(iface, E_AAP_REQ_SEND_VEHICLE_DATA, m, sizeof *m, "Failed to send vehicle data. %#X\n");
  if (r == 0) IFLOG(4, "Successfully sent vehicle data type %#X\n", vd->sensor_type);
  free(m);
  return r;
}

uint32_t aap_send_action(uint32_t* handle, const AAP_ActionComm* action) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr || action == nullptr) {
    IFLOG(1, "Either handle %p or action data %p is NULL\n", static_cast<void*>(handle),
          static_cast<const void*>(action));
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, false, &iface);
  if (r != 0) return r;
  return sync_send(iface, E_AAP_REQ_SEND_ACTION, action, sizeof *action,
                   {"Failed to send action. %#X\n", "Failed to send action. %#X\n", "Successfully sent action\n"});
}

uint32_t aap_send_vec_data(uint32_t* handle, const uint8_t* data, uint32_t len) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr || data == nullptr) {
    IFLOG(1, "Invalid parameters:%p: pucData=%p\n", static_cast<void*>(handle), static_cast<const void*>(data));
    return AAP_ERR_INVALID_PARAMS;
  }
  if (len > AAP_VEC_DATA_MAX) {
    IFLOG(1, "Max allowed VEC data size is %u but uiLen is %u\n", AAP_VEC_DATA_MAX, len);
    return AAP_ERR_DATA_TOO_LARGE;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, false, &iface);
  if (r != 0) return r;
  if (iface->vec_out_buffer == nullptr || iface->vec_out_sem == -1) {
    IFLOG(1, "Shared memory is not yet created\n");
    return AAP_ERR_NOT_INITIALIZED;
  }
  // Appenders one at a time: a record the session refuses is then still
  // the last one, and is taken back.
  std::lock_guard<std::mutex> appending(g_vec_append_lock);
  const bool locked = aap_shared_buffer_acquire(iface->vec_out_sem) == OMRA_SUCCESS;
  if (!locked) IFLOG(1, "Couldn't get lock on shared memory for MPS\n");
  uint32_t* words = iface->vec_out_buffer;
  uint32_t p = words[kAapVecPositionWord];
  if (p < kAapVecEmptyPosition || p > 0x100000) {
    // Written by another side of the buffer: never append outside it.
    IFLOG(1, "VEC buffer write position %u is damaged, resetting it\n", p);
    aap_vec_buffer_reset(words);
    p = kAapVecEmptyPosition;
  }
  if (static_cast<uint64_t>(len) + 4 > 0x100000u - p) {
    IFLOG(1, "Cannot accommodate the data segment of size %u,total size remaining=%u. Retry after sometime\n",
          len, 0xFFFFCu - p);
    if (locked) aap_shared_buffer_release(iface->vec_out_sem);
    return AAP_ERR_BUFFER_FULL;
  }
  words[p] = len;
  memcpy(reinterpret_cast<uint8_t*>(words + p + 4), data, len);
  const uint32_t end = p + 4 + len;
  words[kAapVecPositionWord] = end;
  words[kAapVecCountWord] += 1;
  const uint32_t count = words[kAapVecCountWord];
  if (locked && aap_shared_buffer_release(iface->vec_out_sem) != OMRA_SUCCESS)
    IFLOG(1, "Couldn't unlock the shared memory for MPS\n");
  const uint32_t s = sync_send(iface, E_AAP_REQ_SEND_VEC_DATA, nullptr, 0,
                               {"Failed to send VEC data. %#X\n", "Failed to send VEC data. %#X\n", nullptr});
  if (s == 0) {
    IFLOG(3, "Successfully sent VEC data of len %u\n", len);
    return s;
  }
  // Refused: the record must not go out with a later send. Unless a drain
  // or a session's start or end emptied the buffer since, it is the last.
  if (aap_shared_buffer_acquire(iface->vec_out_sem) == OMRA_SUCCESS) {
    if (words[kAapVecPositionWord] == end && words[kAapVecCountWord] == count) {
      words[kAapVecPositionWord] = p;
      words[kAapVecCountWord] = count - 1;
      IFLOG(3, "Refused VEC data of len %u taken back\n", len);
    }
    aap_shared_buffer_release(iface->vec_out_sem);
  }
  return s;
}

uint32_t aap_send_bt_auth_data(uint32_t* handle, const char* text, uint32_t len, int32_t pairing_type) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr || text == nullptr) {
    IFLOG(1, "Invalid parameters:%p: pcBTdata:%p\n", static_cast<void*>(handle), static_cast<const void*>(text));
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  uint32_t r = common(handle, false, &iface);
  if (r != 0) return r;
  AAP_BtAuthDataReq req{};
  const uint32_t given = static_cast<uint32_t>(strnlen(text, len));
  const uint32_t copied = aap_util_buffer_copy(req.auth_data, text, given, sizeof req.auth_data, 1);
  if (copied == 0) {
    IFLOG(1, "Invalid BT authentication data of length %u\n", len);
    return AAP_ERR_INVALID_PARAMS;
  }
  // The phone could not be told an unknown type: refused here, not sent
  // and then dropped by the session.
  if (pairing_type < AAP_BT_PAIRING_OOB || pairing_type > AAP_BT_PAIRING_PIN) {
    IFLOG(1, "Invalid BT pairing type %d\n", static_cast<int>(pairing_type));
    memset(&req, 0, sizeof req);
    return AAP_ERR_INVALID_PARAMS;
  }
  req.auth_data_len = copied;
  req.pairing_type = pairing_type;
  // The PIN itself is never logged.
  IFLOG(3, "Sending BT authentication data of length %u, pairing type %d\n", copied,
        static_cast<int>(pairing_type));
  r = sync_send(iface, E_AAP_REQ_BT_AUTH_DATA, &req, sizeof req,
                {"Failed to send BT auth data. %#X\n", "Failed to send BT auth data. %#X\n",
                 "Successfully sent BT auth data\n"});
  memset(&req, 0, sizeof req);
  return r;
}

uint32_t aap_bt_ready_to_pair(uint32_t* handle, uint8_t ready) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr) {
    IFLOG(1, "Handle is NULL\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, false, &iface);
  if (r != 0) return r;
  IFLOG(3, "Sending BT ready to pair %d\n", ready);
  AAP_BtReadyToPairDataReq p{ready};
  return sync_send(iface, E_AAP_REQ_BT_ON_PAIR, &p, sizeof p,
                   {"Failed to send ready to pair info. %#X\n", "Failed to send ready to pair info. %#X\n",
                    "Successfully sent ready to pair info\n"});
}

uint32_t aap_send_call_availability_status(uint32_t* handle, uint8_t available) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr) {
    IFLOG(1, "Handle is NULL\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, false, &iface);
  if (r != 0) return r;
  IFLOG(3, "Sending phone call available %d\n", available);
  AAP_CallAvailability c{available};
  return sync_send(iface, E_AAP_REQ_CALL_AVAILABLE, &c, sizeof c,
                   {"Failed to send call availability status. %#X\n",
                    "Failed to send call availability status. %#X\n",
                    "Successfully sent call availability status\n"});
}

uint32_t aap_get_media_meta_info(uint32_t* handle, uint32_t start, const char* path, uint8_t album_art) {
  IFLOG(6, "Entering\n");
  IFLOG(5, "Param uiStart %u\n", start);
  IFLOG(5, "Param pcMediaPath %s\n", path != nullptr ? path : "(null)");
  IFLOG(5, "Param bNeedAlbumArt %d\n", album_art);
  if (handle == nullptr) {
    IFLOG(1, "Handle is NULL\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, false, &iface);
  if (r != 0) return r;
  AAP_GetMediaInfo info{};
  info.start_index = start;
  info.album_art = album_art;
  if (path != nullptr) {
    const uint32_t given = static_cast<uint32_t>(strnlen(path, sizeof info.media_path + 1));
    if (given >= sizeof info.media_path) {
      // Asking for the root instead would browse somewhere the caller did not mean.
      IFLOG(1, "Media path of %u bytes or more is too long\n", given);
      return AAP_ERR_INVALID_PARAMS;
    }
    aap_util_buffer_copy(info.media_path, path, given, sizeof info.media_path, 1);
  }
  return sync_send(iface, E_AAP_REQ_MEDIA_BROWSE, &info, sizeof info,
                   {"Failed to get media info. %#X\n", "Failed to get media info. %#X\n",
                    "Successfully requested to get media info\n"});
}

uint32_t aap_update_player_info(uint32_t* handle, AAP_StreamType stream, const void* info, uint32_t len) {
  IFLOG(6, "Entering\n");
  if (handle == nullptr || info == nullptr) {
    IFLOG(1, "Invalid parameters: pulHandle %p: PlayerInfo %p\n", static_cast<void*>(handle), info);
    return AAP_ERR_INVALID_PARAMS;
  }
  IfaceUse iface;
  const uint32_t r = common(handle, false, &iface);
  if (r != 0) return r;
  if (stream != AAP_STREAM_VIDEO && stream != AAP_AUDIO_STREAM_GUIDANCE && stream != AAP_AUDIO_STREAM_MEDIA &&
      stream != AAP_AUDIO_STREAM_MICROPHONE) {
    IFLOG(1, "Invalid stream type received: %d\n", static_cast<int>(stream));
    return AAP_ERR_INVALID_PARAMS;
  }
  if (len > AAP_PLAYER_INFO_MAX) {
    IFLOG(1, "Requested length:%d is more than expected:%d \n", static_cast<int>(len),
          static_cast<int>(AAP_PLAYER_INFO_MAX));
    return AAP_FAILURE;
  }
  auto* p = static_cast<AAP_PlayerInfo*>(calloc(1, sizeof(AAP_PlayerInfo)));
  if (p == nullptr) return AAP_ERR_NO_MEMORY;
  p->stream_type = stream;
  memcpy(p->info, info, len);
  p->info_len = len;
  const uint32_t s = sync_send(iface, E_AAP_REQ_UPDATE_PLAYER_INFO, p, sizeof *p,
                               {"Failed to update player info. %#X\n", "Failed to update player info. %#X\n",
                                "Successfully updated the player info\n"});
  free(p);
  return s;
}
