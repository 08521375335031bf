#pragma once
// The interface object behind the aap_* functions, the service that owns
// the session, and the request and event messages between them. Requests
// run on the caller's thread under request_mutex; events come back through
// the service's forwarder into the interface's event list and are handed to
// the application on "THREAD_701".
#include <aap/aap_api.h>
#include <aap/aap_session.h>
#include <aap/aap_util.h>
#include <omra_osal.h>
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct AAP_IfaceHandle;

// Called with a flat event message (header + payload) and its length.
typedef uint32_t (*AAP_ServiceEventSink)(const void* message, uint32_t length, void* sink_data);

struct AAP_ServiceHandle {
  AAP_LIST* sessions;  // AAP_SessionHandle*, id in the first word
  AAP_ServiceEventSink event_sink;
  void* sink_data;
};

struct AAP_ReqWrapper {
  uint32_t type;
  uint32_t flag;  // AAP_MSG_FLAG_SYNC or AAP_MSG_FLAG_ONE_WAY
  const void* data;
  uint32_t size;
  uint32_t response_type;  // informational
};

struct AAP_IfaceHandle {
  AAP_ServiceHandle* service;
  uint32_t session_id;
  uint32_t id;  // the handle word
  uint8_t service_running;
  OMRA_MutexHandle request_mutex;
  // Start and stop waiting for request_mutex: other requests hold back
  // until they have it, so many threads calling at once never keep a stop
  // from being heard.
  std::atomic<uint32_t> urgent_waiting;
  std::mutex urgent_lock;
  std::condition_variable urgent_done;
  AAP_CommResponse* response;  // written under request_mutex only
  AAP_CallbackList callbacks;
  AAP_LIST* event_list;
  OMRA_CondHandle event_cond;
  OMRA_MutexHandle event_mutex;
  std::atomic<uint8_t> event_thread_running;
  OMRA_ThreadHandle event_thread;
  bool event_thread_started;
  // Destroyed from one of its own callbacks: the event thread releases the
  // object once that callback returned (set and read on that thread only).
  bool release_on_exit;
  AAP_MediaStatus* media_status;  // guarded by resource_mutex
  uint32_t* media_browse_buffer;
  OMRA_SemHandle media_browse_sem;
  std::atomic<uint8_t> video_focus;
  std::atomic<uint8_t> video_setup_done;
  uint32_t* vec_out_buffer;
  OMRA_SemHandle vec_out_sem;
  uint32_t* vec_in_buffer;
  OMRA_SemHandle vec_in_sem;
  std::atomic<uint8_t> session_started;
  OMRA_MutexHandle resource_mutex;
  OMRA_MutexHandle creation_mutex;
  std::atomic<uint8_t> creation_done;
  sem_t event_sync_sem;
  bool event_sync_sem_created;
  bool shared_attached[3];
  // The event list's size and bound, guarded by event_mutex (see the
  // bound below).
  uint32_t event_count;
  uint64_t event_bytes;
  uint32_t event_count_peak;
  uint64_t event_bytes_peak;
  uint32_t event_limit;          // the session's setting once it exists
  uint64_t event_limit_bytes;
  uint64_t events_arrived;       // every well-formed event posted
  uint64_t nav_images_dropped;   // next-turn events dropped for the bound
  uint64_t errors_folded;        // error events counted into a queued one
  uint64_t events_dropped;       // other events dropped for the bound
  bool dropping_nav_images;      // an overflow is on (its one log line said)
  bool folding_errors;
  bool dropping_events;
  // The newest queued error event of each kind (code and request name):
  // past the bound, failures of that kind are counted into it.
  struct ErrorFold {
    AAP_CommEvent* event;
    uint64_t count;
    uint32_t code;
    char name[AAP_ERROR_TEXT_LEN];
  };
  ErrorFold folds[16];
  uint32_t fold_count;
};

// The event list is bounded by count and bytes (the session's settings
// event_queue_limit and event_queue_bytes; these defaults until it exists):
// a slow application never grows the process without end. Past either bound
// the oldest queued next-turn events (the navigation images) are dropped,
// newer turns supersede them; a next-turn event that still finds no room is
// dropped itself. A session status always queues. A failed request's error
// event is counted into the queued error event of its kind, whose text
// becomes "N requests failed: NAME"; one of a kind none is queued of gets
// in. Other events past the bound are dropped. Each overflow logs one line.
constexpr uint32_t kAapEventQueueMaxEvents = AAP_DEFAULT_EVENT_QUEUE_LIMIT;
constexpr uint64_t kAapEventQueueMaxBytes = AAP_DEFAULT_EVENT_QUEUE_BYTES;

// ---- senders (tag "AAP_SDK_H")

// The answer is copied for the caller under request_mutex: *response points
// to storage of the calling thread, valid until its next request.
uint32_t comm_create_send_req_and_wait_for_response(AAP_IfaceHandle* iface, const AAP_ReqWrapper* req,
                                                    AAP_CommResponse** response);
uint32_t comm_create_send_req(AAP_IfaceHandle* iface, const AAP_ReqWrapper* req);

// ---- service (tag "AAP_SERVICE")

#define AAP_SERVICE_VERSION "8.0.5"
#define AAP_RESPONSE_TYPE_UNKNOWN 0x301Bu

uint32_t aap_service_process_create_session(const AAP_CreateSessionReq* request,
                                            AAP_ServiceEventSink sink, void* sink_data,
                                            AAP_ServiceHandle** service, AAP_CommResponse* response);
uint32_t aap_service_process_iface_requests(AAP_ServiceHandle* service, const AAP_CommRequest* request,
                                            AAP_CommResponse* response);
uint32_t aap_service_destroy(AAP_ServiceHandle** service);
// The queue bounds of the service's session of that id: 0, or 0x108.
uint32_t aap_service_queue_limits(AAP_ServiceHandle* service, uint32_t session_id, AAP_QueueLimits* out);
int aap_service_event_forwarder(uint32_t session_id, AAP_CommEvent* event, void* service);
// 1, 0 or -1 as the first version text is newer, equal or older.
int aap_service_compare_versions(const char* a, const char* b);
// The configuration word of the session's head-unit attributes.
uint32_t aap_service_config_word(const AAP_HUAttributes* attributes);

// ---- interface side (tag "AAP_SDK_IFACE")

uint32_t aap_iface_post_service_event(const void* message, uint32_t length, void* iface);
void* aap_iface_event_thread(void* iface);
uint32_t aap_iface_handle_service_event(AAP_IfaceHandle* iface, AAP_CommEvent* event);
uint32_t aap_iface_dispatch_event(AAP_IfaceHandle* iface, AAP_CommEvent* event);
uint32_t aap_iface_alloc_session_resources(AAP_IfaceHandle* iface);
// Sets the event list's bound (takes event_mutex).
void aap_iface_set_event_limits(AAP_IfaceHandle* iface, uint32_t events, uint64_t bytes);
// Releases the event list with its events, the locks, the semaphore, the
// media status and the object itself (the event thread has ended, or is
// the caller and ends next).
void aap_iface_release(AAP_IfaceHandle* iface);
void aap_iface_free_session_resources(AAP_IfaceHandle* iface);

// The process's interface object, or null (for tests and the bench).
AAP_IfaceHandle* aap_iface_current();
// Destroy of the interface has begun: a request that waited for the request
// mutex meanwhile is refused ("Invalid handle") instead of sent.
bool aap_iface_closing();

#define IFACE_MODULE 1u
#define IFLOG(level, ...) omra_print_log((level), IFACE_MODULE, __LINE__, "AAP_SDK_IFACE", __VA_ARGS__)
#define HLOG(level, ...) omra_print_log((level), IFACE_MODULE, __LINE__, "AAP_SDK_H", __VA_ARGS__)
#define SVLOG(level, ...) omra_print_log((level), 2u, __LINE__, "AAP_SERVICE", __VA_ARGS__)
