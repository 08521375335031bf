// The service side of the function API: the request senders, the service
// object with its create and dispatch entries, and the event forwarder.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aap_iface.h"

namespace {

// Each thread reads its own copy of the answer to its last request.
thread_local AAP_CommResponse t_response;

// Call this with request_mutex held: the source is the handle's one response buffer, which the
// next request overwrites. The copy stays valid for the calling thread until its own next answered
// request, so a caller may read it after the mutex is released.
void copy_response(const AAP_CommResponse* from) {
  memcpy(&t_response, from, sizeof t_response);
}

// Match callback for the session list: 1 means found and 0 not found, unlike the convention of
// strcmp. It reads the first 32 bits of the element as the id, so the session id must stay at the
// start of AAP_SessionHandle.
int compare_session(void* element, void* key) {
  if (element == nullptr || key == nullptr) {
    SVLOG(1, "Either node data %p or user data %p is NULL\n", element, key);
    return 0;
  }
  const uint32_t id = *static_cast<uint32_t*>(element);
  const uint32_t wanted = *static_cast<uint32_t*>(key);
  SVLOG(4, "Comparing %zu -> %zu\n", static_cast<size_t>(id), static_cast<size_t>(wanted));
  return id == wanted ? 1 : 0;
}

// Frees nothing on purpose of the list calls: it lets a node go while the session itself lives on.
// Sessions are ended only through aap_service_destroy_session().
void session_list_free(void**) { SVLOG(3, "Session deleted from list\n"); }

// 0 with the session, or 0x108 when the service does not know the id.
uint32_t find_session(AAP_ServiceHandle* service, uint32_t session_id, AAP_SessionHandle** out) {
  *out = nullptr;
  // The search result itself is not looked at; found staying null is the sign of failure. It
  // covers both a missing list and an unknown id.
  void* found = nullptr;
  uint32_t key = session_id;
  if (service->sessions != nullptr)
    aap_list_search_data(service->sessions, compare_session, &key, &found);
  if (found == nullptr) {
    SVLOG(1, "Received invalid session id from interface\n");
    return AAP_ERR_INVALID_SESSION;
  }
  *out = static_cast<AAP_SessionHandle*>(found);
  return 0;
}

// Trusts num_subscriptions as the bound of the array, so the caller must have checked it, as
// aap_service_config_word() does.
bool has_subscription(const AAP_HUAttributes* a, uint32_t code) {
  for (uint32_t i = 0; i < a->num_subscriptions; ++i)
    if (a->subscriptions[i] == code) return true;
  return false;
}

}  // namespace

// ------------------------------------------------------------- senders

namespace {

// Takes request_mutex. Start and stop go first: while one of them waits,
// the other requests wait for it before they try. False, with the mutex
// given back, once the session is being destroyed.
bool lock_requests(AAP_IfaceHandle* iface, uint32_t type) {
  // The counter covers urgent requests from their arrival until they hold the mutex. With a start
  // and a stop waiting it is 2; the first to get the mutex lowers it to 1 and wakes nobody, the
  // second lowers it to 0 and wakes the ordinary requests.
  if (type == E_AAP_REQ_START_SESSION || type == E_AAP_REQ_STOP_SESSION) {
    iface->urgent_waiting.fetch_add(1);
    omra_osal_mutex_lock(iface->request_mutex);
    // fetch_sub gives the value before the subtraction, so 1 means this was the last one waiting.
    // urgent_lock is taken before notifying so that the wake-up cannot fall between a waiter's
    // test of the counter and its going to sleep. Waiters released here still queue on
    // request_mutex until this request is done.
    if (iface->urgent_waiting.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> l(iface->urgent_lock);
      iface->urgent_done.notify_all();
    }
  } else {
    // The first test avoids urgent_lock in the usual case. An urgent request arriving after this
    // point gets no precedence over this one; both then simply compete for request_mutex.
    if (iface->urgent_waiting.load() != 0) {
      std::unique_lock<std::mutex> l(iface->urgent_lock);
      iface->urgent_done.wait(l, [iface] { return iface->urgent_waiting.load() == 0; });
    }
    omra_osal_mutex_lock(iface->request_mutex);
  }
  // Tested only after the mutex is held, because the destruction may have begun while this thread
  // was waiting. On true the caller owns the mutex and must unlock it.
  if (!aap_iface_closing()) return true;
  omra_osal_mutex_unlock(iface->request_mutex);
  HLOG(1, "Invalid handle: the session is being destroyed, request %s refused\n", get_comm_req_type(type));
  return false;
}

}  // namespace

// Runs the request through the service on the calling thread, with request_mutex held throughout,
// so one handle has one request in work at a time. The returned code is the service's status; the
// answer is this thread's copy. If the parameters are refused or memory runs out, *response is
// left untouched; after that it is null until an answer has been copied.
uint32_t comm_create_send_req_and_wait_for_response(AAP_IfaceHandle* iface, const AAP_ReqWrapper* req,
                                                    AAP_CommResponse** response) {
  HLOG(6, "Entering.\n");
  if (iface == nullptr || req == nullptr || response == nullptr) {
    HLOG(1, "Invalid input IfaceHandle %p, Req %p, Res %p\n", static_cast<void*>(iface),
         static_cast<const void*>(req), static_cast<void*>(response));
    return AAP_ERR_INVALID_PARAMS;
  }
  // Bounds the memcpy into the message below.
  if (req->size > AAP_REQ_DATA_MAX) {
    HLOG(1, "Request of %u bytes exceeds %u\n", req->size, AAP_REQ_DATA_MAX);
    return AAP_ERR_INVALID_PARAMS;
  }
  auto* msg = static_cast<AAP_CommRequest*>(malloc(sizeof(AAP_CommRequest)));
  if (msg == nullptr) {
    HLOG(1, "Memory allocation failed\n");
    return AAP_ERR_NO_MEMORY;
  }
  *response = nullptr;
  HLOG(4, "Creating message for request type %s\n", get_comm_req_type(req->type));
  // The message is allocated before the mutex is taken, so running out of memory needs no unlock.
  // A refusal here has already given the mutex back, and only the message has to be freed.
  if (!lock_requests(iface, req->type)) {
    free(msg);
    return AAP_ERR_INVALID_HANDLE;
  }
  memset(msg, 0, sizeof *msg);
  // Only the low byte of the flag travels: 0x102 becomes 0x02.
  msg->flag = static_cast<uint8_t>(req->flag & 0xFF);
  msg->type = req->type;
  msg->session_id = iface->session_id;
  msg->size = req->size;
  // A size without data is allowed: the message then carries that many zero bytes, thanks to the
  // memset above.
  if (req->size != 0 && req->data != nullptr) memcpy(msg->data, req->data, req->size);
  const uint32_t r = aap_service_process_iface_requests(iface->service, msg, iface->response);
  // The copy must be made before the unlock below, or another thread's request could overwrite the
  // shared response first.
  if (iface->response != nullptr) {
    copy_response(iface->response);
    *response = &t_response;
  }
  free(msg);
  // A request the session's full queue refused: the queue logs the refusals
  // and their count.
  if (r != 0 && r != AAP_ERR_BUSY) HLOG(1, "Failed to process the request %s\n", get_comm_req_type(req->type));
  omra_osal_mutex_unlock(iface->request_mutex);
  HLOG(6, "Exiting\n");
  return r;
}

// Same path as the sender above, but no response buffer is given to the service, so the return
// code is all the caller gets. The answer an earlier request left in this thread's copy stays as
// it was.
uint32_t comm_create_send_req(AAP_IfaceHandle* iface, const AAP_ReqWrapper* req) {
  HLOG(6, "Entering..\n");
  if (iface == nullptr || req == nullptr) {
    HLOG(1, "Either Ifacehandle %p or ReqWrapper %p is NULL\n", static_cast<void*>(iface),
         static_cast<const void*>(req));
    return AAP_ERR_INVALID_PARAMS;
  }
  if (req->size > AAP_REQ_DATA_MAX) {
    HLOG(1, "Request of %u bytes exceeds %u\n", req->size, AAP_REQ_DATA_MAX);
    return AAP_ERR_INVALID_PARAMS;
  }
  auto* msg = static_cast<AAP_CommRequest*>(malloc(sizeof(AAP_CommRequest)));
  if (msg == nullptr) {
    HLOG(1, "Memory allocation failed\n");
    return AAP_ERR_NO_MEMORY;
  }
  HLOG(4, "Creating message for request type %s\n", get_comm_req_type(req->type));
  if (!lock_requests(iface, req->type)) {
    free(msg);
    return AAP_ERR_INVALID_HANDLE;
  }
  memset(msg, 0, sizeof *msg);
  msg->flag = static_cast<uint8_t>(req->flag & 0xFF);
  msg->type = req->type;
  msg->session_id = iface->session_id;
  msg->size = req->size;
  if (req->size != 0 && req->data != nullptr) memcpy(msg->data, req->data, req->size);
  const uint32_t r = aap_service_process_iface_requests(iface->service, msg, nullptr);
  free(msg);
  // A request the session's full queue refused: the queue logs the refusals
  // and their count.
  if (r != 0 && r != AAP_ERR_BUSY) HLOG(1, "Failed to process the request %s\n", get_comm_req_type(req->type));
  omra_osal_mutex_unlock(iface->request_mutex);
  HLOG(6, "Exiting\n");
  return r;
}

// ------------------------------------------------------------- service

int aap_service_compare_versions(const char* a, const char* b) {
  // Parts that are missing or do not parse stay 0, so "1.2" equals "1.2.0" and null counts as
  // 0.0.0. The parts are compared as numbers from the left: 1.10.0 is newer than 1.9.9, which a
  // text comparison would get wrong.
  int va[3] = {0, 0, 0}, vb[3] = {0, 0, 0};
  if (a != nullptr) sscanf(a, "%d.%d.%d", &va[0], &va[1], &va[2]);
  if (b != nullptr) sscanf(b, "%d.%d.%d", &vb[0], &vb[1], &vb[2]);
  for (int i = 0; i < 3; ++i) {
    if (va[i] > vb[i]) return 1;
    if (va[i] < vb[i]) return -1;
  }
  return 0;
}

// Packs the attributes into one word: bit 0 for media playback, bit 1 for media browsing, bits 8
// to 15 for the low byte of the service count. Playback alone with 3 services gives 0x0301. A
// subscription count outside 1 to AAP_MAX_SUBSCRIPTIONS leaves both low bits 0, and null
// attributes give 0.
uint32_t aap_service_config_word(const AAP_HUAttributes* a) {
  if (a == nullptr) return 0;
  uint32_t word = 0;
  if (a->num_subscriptions >= 1 && a->num_subscriptions <= AAP_MAX_SUBSCRIPTIONS) {
    if (has_subscription(a, AAP_SUBSCRIBE_MEDIA_PLAYBACK)) word |= 1u;
    if (has_subscription(a, AAP_SUBSCRIBE_MEDIA_BROWSING)) word |= 2u;
  }
  word |= (a->num_vec_services & 0xFFu) << 8;
  return word;
}

// Builds service, list and session in that order. *out is set only on full success; on failure
// whatever was made is taken down again and the caller owns nothing.
uint32_t aap_service_process_create_session(const AAP_CreateSessionReq* request,
                                            AAP_ServiceEventSink sink, void* sink_data,
                                            AAP_ServiceHandle** out, AAP_CommResponse* response) {
  SVLOG(3, "Starting AAP service\n");
  if (request == nullptr || out == nullptr || response == nullptr) {
    SVLOG(1, "Invalid params. CreateReq=%p, ServData=%p, Resp=%p\n", static_cast<const void*>(request),
          static_cast<void*>(out), static_cast<void*>(response));
    return AAP_ERR_INVALID_PARAMS;
  }
  // The extra zero byte ends the string even if the version fills its whole field.
  char version[sizeof request->sdk_version + 1] = {};
  memcpy(version, request->sdk_version, sizeof request->sdk_version);
  // Neither side may be older than the other, so only an equal version passes. Both ends of the
  // supported range are the same constant.
  if (aap_service_compare_versions(version, AAP_SERVICE_VERSION) == -1 ||
      aap_service_compare_versions(AAP_SERVICE_VERSION, version) == -1) {
    SVLOG(1, "SDK version %s is not compatible with aap_service %s - %s.\n", version,
          AAP_SERVICE_VERSION, AAP_SERVICE_VERSION);
    return AAP_ERR_VERSION_MISMATCH;
  }
  SVLOG(3, "SDK version %s is compatible\n", version);
  auto* service = static_cast<AAP_ServiceHandle*>(calloc(1, sizeof(AAP_ServiceHandle)));
  if (service == nullptr) {
    SVLOG(1, "Memory allocation failed\n");
    return AAP_ERR_NO_MEMORY;
  }
  uint32_t r = aap_list_init(&service->sessions);
  if (r != 0) {
    SVLOG(1, "Failed to create list\n");
    free(service);
    return r;
  }
  SVLOG(3, "Calling service create session\n");
  AAP_SessionHandle* session = nullptr;
  // The service is the user pointer that the forwarder gets back with each event. Its sink is
  // still null from calloc at this point, so the forwarder drops events raised during creation.
  r = aap_service_create_session(&session, request, aap_service_event_forwarder, service);
  if (r != 0 || session == nullptr) {
    SVLOG(1, "Session creation failed. %#X\n", r);
    // The caller gets this one code for a failed creation; the original one appears only in the
    // log.
    r = AAP_ERR_INVALID_SESSION;
  } else {
    SVLOG(3, "Service:Session created %ld\n", static_cast<long>(session->session_id));
    response->status = 0;
    response->session_id = session->session_id;
    service->event_sink = sink;
    service->sink_data = sink_data;
    r = aap_list_add_at_beggining(service->sessions, session);
    if (r == 0) {
      *out = service;
      return 0;
    }
  }
  // Reached without a session if creation failed, or with one if it could not be put into the
  // list. The session is destroyed before the service is freed, because it was given the service
  // as its event user pointer.
  if (session != nullptr) {
    SVLOG(1, "Failed to send the response so destroy the session itself\n");
    aap_service_destroy_session(&session);
  }
  aap_list_dinit(&service->sessions, session_list_free);
  free(service);
  return r;
}

// Destroy and configuration requests are answered here; the others go to the session's own
// handling. The status is both returned and, if a response buffer is given, written there.
uint32_t aap_service_process_iface_requests(AAP_ServiceHandle* service, const AAP_CommRequest* req,
                                            AAP_CommResponse* response) {
  if (service == nullptr || req == nullptr) {
    SVLOG(1, "Either Service handle %p or Req %p is NULL\n", static_cast<void*>(service),
          static_cast<const void*>(req));
    return AAP_FAILURE;
  }
  // The answer's type is the request's type plus a fixed offset. A type outside the known range
  // changes only this field: the request still goes through the switch and reaches the default
  // branch.
  uint32_t response_type = req->type + AAP_RESPONSE_TYPE_OFFSET;
  if (req->type < E_AAP_REQ_CREATE_SESSION || req->type > 0x201B) {
    SVLOG(2, "Unknown Error!! Invalid response type %#X!!\n", response_type);
    response_type = AAP_RESPONSE_TYPE_UNKNOWN;
  }
  SVLOG(4, "Received request %s from IPC cb\n", get_comm_req_type(req->type));
  uint32_t status = 0;
  uint32_t config_word = 0;
  bool has_data = false;
  AAP_SessionHandle* session = nullptr;
  switch (req->type) {
    case E_AAP_REQ_DESTROY_SESSION:
      SVLOG(3, "Received destroy session request\n");
      if (find_session(service, req->session_id, &session) != 0) {
        SVLOG(1, "Invalid session from interface\n");
        // An unknown session is reported as an invalid handle here, not with the code
        // find_session() returned.
        status = AAP_ERR_INVALID_HANDLE;
        break;
      }
      SVLOG(3, "Calling destroy list.\n");
      {
        // The node must leave the list before the session is destroyed, since compare_session()
        // reads the id from the session's memory. The pointer found above stays usable, because
        // the list's free callback does not free it.
        uint32_t key = req->session_id;
        aap_list_remove_data(service->sessions, compare_session, &key, session_list_free);
      }
      SVLOG(3, "Calling destroy session\n");
      status = aap_service_destroy_session(&session);
      break;
    case E_AAP_REQ_GET_XML_CONFIGURATION:
      if (find_session(service, req->session_id, &session) != 0) {
        SVLOG(1, "Invalid session from interface\n");
        status = AAP_ERR_INVALID_HANDLE;
        break;
      }
      config_word = aap_service_config_word(session->hu_attributes);
      has_data = true;
      break;
    case E_AAP_REQ_CREATE_SESSION:
      SVLOG(1, "Create session request must not come through this\n");
      break;
    default:
      SVLOG(4, "Forwarding the request %s to queue\n", get_comm_req_type(req->type));
      if (find_session(service, req->session_id, &session) != 0) {
        SVLOG(1, "Invalid session from interface\n");
        status = AAP_ERR_INVALID_HANDLE;
        break;
      }
      {
        // The session's own response is not passed on; only its status reaches the caller.
        AAP_CommResponse* unused = nullptr;
        uint32_t unused_size = 0;
        status = aap_service_session_process_request(session, req, &unused, &unused_size);
      }
      if (status != 0 && status != AAP_STATUS_BUSY) SVLOG(1, "Failed to process the request from interface\n");
      break;
  }
  if (response != nullptr) {
    response->flag = AAP_MSG_FLAG_SYNC;
    response->type = response_type;
    response->session_id = req->session_id;
    response->status = status;
    response->size = 0;
    // Only the configuration request carries data: the four bytes of the word in the host's byte
    // order. For the rest a size of 0 tells the reader to ignore the data field.
    if (has_data) {
      memcpy(response->data, &config_word, sizeof config_word);
      response->size = sizeof config_word;
    }
  }
  return status;
}

uint32_t aap_service_queue_limits(AAP_ServiceHandle* service, uint32_t session_id, AAP_QueueLimits* out) {
  AAP_SessionHandle* session = nullptr;
  // The null tests come first, since find_session() dereferences the service. Each failure, a null
  // out included, gives the same code.
  if (service == nullptr || out == nullptr || find_session(service, session_id, &session) != 0)
    return AAP_ERR_INVALID_SESSION;
  aap_hu_attributes_queue_limits(session->hu_attributes, out);
  return 0;
}

uint32_t aap_service_destroy(AAP_ServiceHandle** service) {
  SVLOG(3, "AAP service destroy called\n");
  if (service == nullptr || *service == nullptr) {
    SVLOG(1, "Service handle is NULL\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  AAP_ServiceHandle* s = *service;
  if (s->sessions != nullptr) {
    void* data = nullptr;
    // Each pass takes one session off the list before destroying it, until the list reports that
    // nothing is left. The service is freed last, after the sessions that hold it as their event
    // user pointer.
    while (aap_list_remove_from_beggining(s->sessions, &data) == 0) {
      auto* session = static_cast<AAP_SessionHandle*>(data);
      if (session != nullptr) aap_service_destroy_session(&session);
      data = nullptr;
    }
    aap_list_dinit(&s->sessions, session_list_free);
  }
  free(s);
  *service = nullptr;
  SVLOG(3, "AAP service destroy done\n");
  return 0;
}

int aap_service_event_forwarder(uint32_t, AAP_CommEvent* event, void* user) {
  auto* service = static_cast<AAP_ServiceHandle*>(user);
  if (service == nullptr) {
    SVLOG(1, "Invalid handle\n");
    return AAP_ERR_INVALID_HANDLE;
  }
  if (event == nullptr) return AAP_ERR_INVALID_PARAMS;
  // Header and payload go to the sink as one block, so an event with 10 payload bytes needs the
  // header size plus 10.
  const size_t total = sizeof(AAP_CommHeader) + event->size;
  auto* msg = static_cast<uint8_t*>(calloc(1, total));
  if (msg == nullptr) {
    SVLOG(1, "Memory allocation failed\n");
    return AAP_ERR_NO_MEMORY;
  }
  AAP_CommHeader h{};
  h.flag = event->flag;
  h.type = event->type;
  h.session_id = event->session_id;
  h.size = event->size;
  memcpy(msg, &h, sizeof h);
  uint32_t length = sizeof h;
  // Without a payload pointer only the header is delivered, and length stays at the header size.
  if (event->size != 0 && event->payload != nullptr) {
    memcpy(msg + sizeof h, event->payload, event->size);
    length = static_cast<uint32_t>(total);
  }
  // Called on the thread that raised the event. The buffer is freed as soon as the sink returns,
  // so the sink must copy whatever it wants to keep. Without a sink the event is dropped and 0 is
  // still returned.
  if (service->event_sink != nullptr) service->event_sink(msg, length, service->sink_data);
  free(msg);
  return 0;
}
