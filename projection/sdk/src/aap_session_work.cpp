// Session work items and the session's callback classes.
#include <aap/aap_api.h>
#include <aap/aap_session_callbacks.h>
#include <aap/aap_util.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "sdk_clock.h"
#include "sdk_log.h"

namespace {

constexpr uint32_t kModule = kSdkConfigModule;
#define WLOG(level, ...) SDK_LOG((level), kModule, "AAP_SESS_WORK", __VA_ARGS__)
#define HLOG(level, ...) SDK_LOG((level), kModule, "AAP_SERV_H", __VA_ARGS__)
#define CBLOG(level, ...) SDK_LOG((level), kModule, "SESSION_CB", __VA_ARGS__)
#define SLOG(level, ...) SDK_LOG((level), kModule, "AAP_SESSION", __VA_ARGS__)

// `link`: the number of the link whose callbacks queue it, 0 for none.
void queue_event(AAP_SessionHandle* s, uint32_t type, const void* data, uint32_t size,
                 uint32_t link = 0) {
  // The wrapper only borrows data. create_and_add_event_queue copies the bytes before it returns,
  // so callers may pass the address of a local. A null session gets id 0 here and is turned away
  // there with a log line.
  AAP_EventWrapper w{type, 0, data, size};
  create_and_add_event_queue(s, s ? s->session_id : 0, &w, link);
}

// Builds a status event whose remaining fields stay zeroed. The struct is needed only for the
// length of this call, because the queued item holds its own copy. link travels with the event so
// that filterEvent can tell which link spoke.
void queue_status(AAP_SessionHandle* s, uint32_t status, uint32_t reason, uint32_t link = 0) {
  auto* info = static_cast<AAP_SessionInfo*>(calloc(1, sizeof(AAP_SessionInfo)));
  if (info == nullptr) return;
  info->state = status;
  info->reason = reason;
  queue_event(s, E_AAP_EVENT_SESSION_STATUS, info, sizeof *info, link);
  free(info);
}

// Compares at most 64 bytes, so a shorter serial has to be terminated. Both callers end the
// received serial with aap_util_text_end before they come here.
bool same_serial(const char* a, const char* b) { return strncmp(a, b, 64) == 0; }

// A navigation event carrying a next turn (its image): a newer turn
// supersedes it.
bool is_next_turn_event(const AAP_CommEvent* e) {
  // The type is the second 32-bit word of the payload, bytes 4 to 7, hence the least size of 8. It
  // is copied out with memcpy because the payload is raw bytes and not an object of a known type.
  uint32_t type = 0;
  if (e->type != E_AAP_EVENT_NAV_DATA_CB || e->payload == nullptr || e->size < 8) return false;
  memcpy(&type, static_cast<const uint8_t*>(e->payload) + 4, sizeof type);
  return type == AAP_NAV_TYPE_NEXT_TURN;
}

// Name of a failed request in its error event.
const char* error_name(uint32_t code) {
  // The text ends up in the error event handed to the application. A request type without a case
  // here reads UNKNOWN there.
  switch (code) {
    case E_AAP_REQ_START_SESSION: return "E_AAP_REQ_START_SESSION";
    case E_AAP_REQ_SET_ATTRIBUTES: return "E_AAP_REQ_SET_ATTRIBUTES";
    case E_AAP_REQ_SEND_TOUCH: return "E_AAP_REQ_SEND_TOUCH";
    case E_AAP_REQ_SEND_KEY_INPUT: return "E_AAP_REQ_SEND_KEY_INPUT";
    case E_AAP_REQ_SET_STREAM_FOCUS: return "E_AAP_REQ_SET_STREAM_FOCUS";
    case E_AAP_REQ_AUDIO_SETUP_NOTI: return "E_AAP_REQ_AUDIO_SETUP_NOTI";
    case E_AAP_REQ_SEND_VEHICLE_DATA: return "E_AAP_REQ_SEND_VEHICLE_DATA";
    case E_AAP_REQ_SEND_ACTION: return "E_AAP_REQ_SEND_ACTION";
    case E_AAP_REQ_SEND_VEC_DATA: return "E_AAP_REQ_SEND_VEC_DATA";
    case E_AAP_REQ_BT_AUTH_DATA: return "E_AAP_REQ_BT_AUTH_DATA";
    case E_AAP_REQ_BT_ON_PAIR: return "E_AAP_REQ_BT_ON_PAIR";
    case E_AAP_REQ_MEDIA_BROWSE: return "E_AAP_REQ_MEDIA_BROWSE";
    case E_AAP_REQ_SET_EXTENDED_ATTRIBUTES: return "E_AAP_REQ_SET_EXTENDED_ATTRIBUTES";
    case E_AAP_REQ_UPDATE_PLAYER_INFO: return "E_AAP_REQ_UPDATE_PLAYER_INFO";
    case E_AAP_REQ_UPDATE_TOUCHPAD_SENS: return "E_AAP_REQ_UPDATE_TOUCHPAD_SENSITIVITY";
    default: return "UNKNOWN";
  }
}

}  // namespace

// ------------------------------------------------------------ event helpers

AAP_CommEvent* create_com_event_message(const AAP_EventWrapper* w, uint32_t session_id) {
  // The result is a deep copy that the caller owns and releases with aap_free_com_event. Null data
  // or a size of 0 gives an event with no payload and size 0, while a failed payload allocation
  // gives no event at all.
  if (w == nullptr) {
    HLOG(1, "Event wrapper obj is NULL\n");
    return nullptr;
  }
  HLOG(4, "Creating event %s\n", get_comm_event_type(w->type));
  auto* e = static_cast<AAP_CommEvent*>(calloc(1, sizeof(AAP_CommEvent)));
  if (e == nullptr) {
    HLOG(1, "Memory allocation failed\n");
    return nullptr;
  }
  e->flag = w->flag;
  e->type = w->type;
  e->session_id = session_id;
  if (w->data != nullptr && w->size != 0) {
    e->payload = malloc(w->size);
    if (e->payload == nullptr) {
      HLOG(1, "Memory allocation failed for payload\n");
      free(e);
      return nullptr;
    }
    memcpy(e->payload, w->data, w->size);
    e->size = w->size;
  }
  return e;
}

// Pairs with the malloc and calloc used here and in the work item. It takes null, so failure paths
// can call it without a check of their own.
void aap_free_com_event(AAP_CommEvent* e) {
  if (e == nullptr) return;
  free(e->payload);
  free(e);
}

// The event is copied twice: e belongs to this function and is freed on every path, while the work
// item makes a second copy that lasts until the item is destroyed. Kind and cost are read from e,
// which stays valid whether or not the queue keeps the item.
void create_and_add_event_queue(AAP_SessionHandle* s, uint32_t session_id,
                                const AAP_EventWrapper* w, uint32_t link) {
  AAP_CommEvent* e = create_com_event_message(w, session_id);
  if (e == nullptr || s == nullptr || s->work_queue == nullptr) {
    HLOG(1, "Failed to create event. psEvent=%p, psSession=%p\n", static_cast<void*>(e),
         static_cast<void*>(s));
    aap_free_com_event(e);
    return;
  }
  std::unique_ptr<SessionReqWorkItem> item(new (std::nothrow) SessionReqWorkItem(e, s, link));
  if (item == nullptr || !item->holdsEvent()) {
    HLOG(1, "Memory allocation failed\n");
  } else {
    // A session status is never dropped, nor a link's failure (which
    // becomes one); other events give way at the bound, the oldest queued
    // navigation images (which a newer turn supersedes) first.
    SessionWorkQueue::Kind kind = SessionWorkQueue::Kind::kEvent;
    if (e->type == E_AAP_EVENT_SESSION_STATUS || e->type == E_AAP_TRANS_COMM_ERROR)
      kind = SessionWorkQueue::Kind::kKeep;
    else if (is_next_turn_event(e))
      kind = SessionWorkQueue::Kind::kSuperseded;
    s->work_queue->queueOrdered(std::move(item), SessionReqWorkItem::eventCost(e), kind);
  }
  aap_free_com_event(e);
}

// Calls the application at once on the calling thread and bypasses the queue, so the event
// overtakes those still waiting there. The copy is freed as soon as the callback returns: the
// application has to copy what it wants to keep.
void aap_session_deliver_event(AAP_SessionHandle* s, const AAP_EventWrapper* w) {
  if (s == nullptr) return;
  AAP_CommEvent* e = create_com_event_message(w, s->session_id);
  if (e == nullptr) {
    WLOG(1, "Event message creation failed\n");
    return;
  }
  if (s->event_cb) s->event_cb(s->session_id, e, s->user_data);
  aap_free_com_event(e);
}

// ------------------------------------------------------------ work item

namespace {
// The bytes of a request's copy: its header and the data it uses.
size_t request_copy_size(const AAP_CommRequest* r) {
  // The size is first cut to AAP_REQ_DATA_MAX, then raised to kMinRequestData. A request of size 0
  // therefore takes the header plus kMinRequestData bytes, and an oversized one cannot make the
  // copy read past the data area.
  const uint32_t used = r->size < AAP_REQ_DATA_MAX ? r->size : AAP_REQ_DATA_MAX;
  const uint32_t data = used > SessionReqWorkItem::kMinRequestData ? used : SessionReqWorkItem::kMinRequestData;
  return offsetof(AAP_CommRequest, data) + data;
}
}  // namespace

// Uses the same calculation as the copying constructor, so the figure matches what the item will
// allocate. A null request costs the bare item.
uint64_t SessionReqWorkItem::requestCost(const AAP_CommRequest* r) {
  return sizeof(SessionReqWorkItem) + (r != nullptr ? request_copy_size(r) : 0);
}

// An event with a 100-byte payload costs 100 bytes plus the sizes of the item and of the event
// header. The queue stores this figure with the entry and subtracts it when the event leaves.
uint64_t SessionReqWorkItem::eventCost(const AAP_CommEvent* e) {
  return sizeof(SessionReqWorkItem) + sizeof(AAP_CommEvent) + (e != nullptr ? e->size : 0);
}

// Takes a private copy, so the sender's request need not outlive this call. After a null input or
// a failed allocation there is no request, and run() then has nothing to process.
SessionReqWorkItem::SessionReqWorkItem(const AAP_CommRequest* r, AAP_SessionHandle* s)
    : session(s) {
  if (r == nullptr) return;
  // Only what the request uses: the handlers read no data beyond its size
  // (the certificate time, whose size is not checked, reads its first word
  // of the zero-filled least).
  const size_t bytes = request_copy_size(r);
  const size_t used = offsetof(AAP_CommRequest, data) + (r->size < AAP_REQ_DATA_MAX ? r->size : AAP_REQ_DATA_MAX);
  // bytes may exceed used: for a size of 0, used ends with the header while bytes still covers
  // kMinRequestData, and calloc leaves that difference zero. request->size keeps the sender's
  // value even when the data was cut, so it does not measure what was copied.
  request = static_cast<AAP_CommRequest*>(calloc(1, bytes));
  if (request == nullptr) return;
  memcpy(request, r, used);
  WLOG(3, "Added request %s to work queue\n", get_comm_req_type(r->type));
}

SessionReqWorkItem::SessionReqWorkItem(const AAP_CommEvent* e, AAP_SessionHandle* s, uint32_t l)
    : session(s), link(l) {
  if (e == nullptr) return;
  event = static_cast<AAP_CommEvent*>(malloc(sizeof(AAP_CommEvent)));
  if (event == nullptr) return;
  *event = *e;
  // The struct copy also took the sender's payload pointer. It is cleared before the allocation
  // that may fail, since the destructor would otherwise free the sender's memory. After such a
  // failure the event lives on with no payload and size 0, which filterEvent checks for.
  event->payload = nullptr;
  event->size = 0;
  if (e->payload != nullptr && e->size != 0) {
    event->payload = malloc(e->size);
    if (event->payload != nullptr) {
      memcpy(event->payload, e->payload, e->size);
      event->size = e->size;
    }
  }
  WLOG(4, "Added event %s to work queue\n", get_comm_event_type(e->type));
}

// Runs on whichever thread drops the item: the worker after run(), the queueing thread when the
// event is refused or superseded, or the one that shuts the queue down.
SessionReqWorkItem::~SessionReqWorkItem() {
  free(request);
  aap_free_com_event(event);
}

// Holds the session mutex for the whole item, so the application callbacks made from here run
// under it too. work_queue_closing is read under the same mutex, and an item that finds it set
// does nothing. The mutex is released through the session after any callback, so the session has
// to outlive this call.
void SessionReqWorkItem::run() {
  if (session == nullptr) {
    WLOG(1, "Invalid work item\n");
    return;
  }
  WLOG(4, "Worker thread task started !!\n");
  omra_osal_mutex_lock(session->mutex);
  WLOG(4, "Session work lock acquired\n");
  if (!session->work_queue_closing) {
    if (request != nullptr) {
      processRequest();
    } else if (event != nullptr) {
      filterEvent();
    }
  }
  WLOG(4, "Session work lock released\n");
  omra_osal_mutex_unlock(session->mutex);
  WLOG(4, "Worker thread task completed !!\n");
}

// Reports a failed request straight from the worker, ahead of any queued event. request must be
// set, because its type supplies the text, which snprintf cuts to fit err.text.
void SessionReqWorkItem::deliverError(uint32_t code) {
  WLOG(1, "Sending error callback to application. MsgType %s\n", get_comm_req_type(request->type));
  AAP_ErrorEvent err{};
  err.code = code;
  snprintf(err.text, sizeof err.text, "%s", error_name(request->type));
  AAP_EventWrapper w{E_AAP_EVENT_ERROR, 0, &err, sizeof err};
  aap_session_deliver_event(session, &w);
}

namespace {

// The exact data size one request type must have. message is a format string that takes the
// received and then the expected size, both as %u.
struct SizeRule {
  uint32_t code;
  uint32_t size;
  const char* message;
};

// A type without a row reaches the switch with its size unchecked: the certificate time reads one
// word, and SEND_VEC_DATA uses no data. Start requests compare their own size in startSequence.
// Add a row with any new request whose case casts the data to a struct, because the copy may hold
// fewer bytes than that struct.
const SizeRule kSizes[] = {
    {E_AAP_REQ_AAP_SUPPORTED_DEV, sizeof(AAP_SupportedDevList),
     "Invalid device list req received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_READY_TO_SWITCH, 4, "Invalid device ready to switch info received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_SET_ATTRIBUTES, sizeof(AAP_Attributes),
     "Invalid attributes structure received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_DEV_CONN_STATUS, sizeof(AAP_DevConnStatus),
     "Invalid DevConnStatus structure received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_SEND_TOUCH, sizeof(AAP_TouchEvent), "Invalid touch request received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_SEND_KEY_INPUT, sizeof(AAP_KeyEvent), "Invalid key event req received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_SET_STREAM_FOCUS, sizeof(AAP_StreamFocusReq),
     "Invalid focus request received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_AUDIO_SETUP_NOTI, sizeof(AAP_AudioSetupReq),
     "Invalid audio setup request received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_SEND_VEHICLE_DATA, sizeof(AAP_VehicleDataMsg),
     "Invalid vehicle data req received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_SEND_ACTION, sizeof(AAP_ActionComm), "Invalid action request received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_BT_AUTH_DATA, sizeof(AAP_BtAuthDataReq),
     "Invalid BT Authentication received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_BT_ON_PAIR, sizeof(AAP_BtReadyToPairDataReq),
     "Invalid BT ready to pair info received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_CALL_AVAILABLE, sizeof(AAP_CallAvailability),
     "Invalid call availability req received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_MEDIA_BROWSE, sizeof(AAP_GetMediaInfo),
     "Invalid get media info req received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_SET_EXTENDED_ATTRIBUTES, sizeof(AAP_ExtAttributes),
     "Invalid ext attributes structure received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_UPDATE_PLAYER_INFO, sizeof(AAP_PlayerInfo), "Invalid player info received.Got=%u, Exp=%u\n"},
    {E_AAP_REQ_UPDATE_TOUCHPAD_SENS, sizeof(AAP_TouchPadSensitivity),
     "Invalid update touchpad sensitivity request received.Got=%u, Exp=%u\n"},
};

}  // namespace

// Start and stop have their own sequences. The rest pass the size table and then the switch; a
// case that breaks leaves its result to the check at the end, where anything but 0 becomes one
// error event, while a case that returns reports nothing.
void SessionReqWorkItem::processRequest() {
  AAP_SessionHandle* s = session;
  const uint32_t code = request->type;
  // Never trust a size beyond the data area.
  const uint32_t size = request->size;
  void* data = request->data;
  WLOG(4, "Processing request %s\n", get_comm_req_type(code));
  if (code == E_AAP_REQ_START_SESSION) {
    startSequence();
    return;
  }
  if (code == E_AAP_REQ_STOP_SESSION) {
    stopSequence();
    return;
  }
  // A READY_TO_SWITCH request of 8 bytes differs from the 4 in its row, so it is logged, answered
  // with AAP_STATUS_INVALID_PARAM and kept from the switch.
  for (const SizeRule& r : kSizes) {
    if (r.code == code && size != r.size) {
      WLOG(1, r.message, size, r.size);
      deliverError(AAP_STATUS_INVALID_PARAM);
      return;
    }
  }
  uint32_t result = 0;
  switch (code) {
    case E_AAP_REQ_AAP_SUPPORTED_DEV:
      result = aap_service_supported_device_list(s, static_cast<AAP_SupportedDevList*>(data));
      break;
    case E_AAP_REQ_READY_TO_SWITCH: {
      uint32_t status;
      memcpy(&status, data, sizeof status);
      result = aap_service_device_ready_to_switch(s, status);
      break;
    }
    case E_AAP_REQ_SET_ATTRIBUTES:
      result = aap_service_set_attributes(s, static_cast<AAP_Attributes*>(data));
      break;
    // Only records the time and then raises the flag beside it, both under the session mutex held
    // by run(). Nothing here can fail, so there is no result to report.
    case E_AAP_REQ_SET_CERT_VERIFICATION_TIME: {
      int32_t t;
      memcpy(&t, data, sizeof t);
      s->cert_verification_time = t;
      WLOG(3, "Time set to: %ld secs for certificate validation\n", static_cast<long>(t));
      s->cert_time_set = 1;
      return;
    }
    // This is a notice, so no error event answers its contents. Only a disconnect that matches the
    // current device in both serial and type clears device_alive; a connect is merely logged.
    case E_AAP_REQ_DEV_CONN_STATUS: {
      auto* st = static_cast<AAP_DevConnStatus*>(data);
      // Ended in the work item's own copy, before the serial is compared and printed with %s.
      aap_util_text_end(st->device.serial, sizeof st->device.serial);
      if (st->status == AAP_DEV_DISCONNECTED) {
        if (!same_serial(st->device.serial, s->current_device.serial)) {
          WLOG(1, "Device SerialID mismatch: Expected:%s, Got:%s\n", s->current_device.serial,
               st->device.serial);
        } else if (st->device.device_type != s->current_device.device_type) {
          // One phone may bear its serial on USB and on Wi-Fi: the notice of
          // one transport's device never speaks for the other's link.
          WLOG(1, "Device type mismatch: Expected:%u, Got:%u\n", s->current_device.device_type,
               st->device.device_type);
        } else {
          WLOG(3, "Device Disconnected, Resetting DeviceAlive flag!\n");
          s->device_alive.store(false);
        }
      } else if (st->status == AAP_DEV_CONNECTED) {
        WLOG(3, "Device connected: %s\n", s->device_alive.load() ? "true" : "false");
      }
      return;
    }
    case E_AAP_REQ_SEND_TOUCH: {
      auto* t = static_cast<AAP_TouchEvent*>(data);
      // The count is bounded before the handler sees it: 0 or AAP_MAX_TOUCH_POINTERS + 1 gives
      // AAP_STATUS_INVALID_PARAM even though the struct had the right size.
      if (t->num_pointers < 1 || t->num_pointers > AAP_MAX_TOUCH_POINTERS) {
        WLOG(1, "Invalid touch events. NP=%d\n", static_cast<int>(t->num_pointers));
        result = AAP_STATUS_INVALID_PARAM;
      } else {
        result = aap_service_session_handle_touch_event(s, t);
      }
      break;
    }
    case E_AAP_REQ_SEND_KEY_INPUT:
      result = aap_service_session_key_event(s, static_cast<AAP_KeyEvent*>(data));
      break;
    case E_AAP_REQ_SET_STREAM_FOCUS: {
      auto* f = static_cast<AAP_StreamFocusReq*>(data);
      result = aap_service_session_send_stream_focus(s, f->stream_type, f->stream_state, f->unsolicited);
      break;
    }
    case E_AAP_REQ_AUDIO_SETUP_NOTI: {
      auto* a = static_cast<AAP_AudioSetupReq*>(data);
      result = aap_service_session_audio_start_noti(s, a->stream_type, a->ready);
      break;
    }
    case E_AAP_REQ_SEND_VEHICLE_DATA:
      result = aap_service_session_send_vehicle_data(s, static_cast<AAP_VehicleDataMsg*>(data));
      break;
    case E_AAP_REQ_SEND_ACTION:
      result = aap_service_session_send_action(s, static_cast<AAP_ActionComm*>(data));
      break;
    case E_AAP_REQ_SEND_VEC_DATA:
      result = aap_service_session_send_vec_data(s);
      break;
    case E_AAP_REQ_BT_AUTH_DATA:
      result = aap_service_session_send_bt_auth_data(s, static_cast<AAP_BtAuthDataReq*>(data));
      break;
    case E_AAP_REQ_BT_ON_PAIR:
      result = aap_service_session_send_bt_ready_to_pair(s, static_cast<AAP_BtReadyToPairDataReq*>(data));
      break;
    case E_AAP_REQ_CALL_AVAILABLE:
      result = aap_service_session_send_call_availability_status(
          s, static_cast<AAP_CallAvailability*>(data));
      break;
    case E_AAP_REQ_MEDIA_BROWSE:
      result = aap_service_session_get_media_info(s, static_cast<AAP_GetMediaInfo*>(data));
      break;
    case E_AAP_REQ_SET_EXTENDED_ATTRIBUTES:
      result = aap_service_set_extended_attributes(s, static_cast<AAP_ExtAttributes*>(data));
      break;
    case E_AAP_REQ_UPDATE_PLAYER_INFO:
      result = aap_service_session_update_player_info(s, static_cast<AAP_PlayerInfo*>(data));
      break;
    case E_AAP_REQ_UPDATE_TOUCHPAD_SENS:
      result = aap_service_session_handle_touchpad_event(s, static_cast<AAP_TouchPadSensitivity*>(data));
      break;
    // A type without a case has no row in kSizes either, so it passes the size loop and is refused
    // here.
    default:
      WLOG(1, "Unknown message request %#X\n", code);
      result = AAP_STATUS_INVALID_PARAM;
      break;
  }
  if (result != 0) deliverError(result);
}

// Failures come back in two forms. A wrong state or a missing session_info ends early with an
// error event. From the size check on, the outcome is a status event whose reason holds the
// result, with state 0 on failure and CONNECTING on success.
uint32_t SessionReqWorkItem::startSequence() {
  AAP_SessionHandle* s = session;
  const uint32_t st = s->state.load();
  if (st != AAP_SESSION_STATE_INVALID && st != AAP_SESSION_STATE_DISCONNECTED) {
    WLOG(1, "Session in wrong state: %s\n", get_session_state(st));
    deliverError(AAP_STATUS_WRONG_SESSION_STATE);
    return AAP_STATUS_WRONG_SESSION_STATE;
  }
  WLOG(3, "Received start session from work queue\n");
  if (s->session_info == nullptr) {
    WLOG(1, "Failed to get session info memory\n");
    deliverError(AAP_STATUS_NO_MEMORY);
    return AAP_STATUS_NO_MEMORY;
  }
  memset(s->session_info, 0, sizeof *s->session_info);
  WLOG(3, "Processing start session request.\n");
  uint32_t result;
  if (request->size != sizeof(AAP_StartInfo)) {
    WLOG(1, "Invalid start session req. Got %u and expected %u\n", request->size,
         static_cast<unsigned>(sizeof(AAP_StartInfo)));
    result = AAP_STATUS_INVALID_PARAM;
  } else {
    WLOG(3, "Valid Start session received\n");
    AAP_StartInfo start;
    memcpy(&start, request->data, sizeof start);
    WLOG(3, start.device.device_type == AAP_DEVICE_TYPE_USB ? "Starting session with USB\n"
                                                            : "Starting session with WiFi\n");
    result = aap_service_start_session(s, &start);
    if (result != 0) WLOG(1, "Failed to start session\n");
  }
  s->session_info->state = 0;
  s->session_info->reason = result;
  if (result == 0) {
    WLOG(3, "Successfully executed start session\n");
    // Stored before the timer thread starts, because the disconnect that a timeout queues is sent
    // only when the state is not INVALID, the very state a first start comes from.
    s->state.store(AAP_SESSION_STATE_CONNECTING);
    s->session_info->state = AAP_SESSION_STATE_CONNECTING;
    if (s->cc_iface_callbacks != nullptr && s->cc_iface_callbacks->start()) {
      s->cc_iface_callbacks->setName("THREAD_102");
    } else {
      // Without its timer a phone that never answers would keep the
      // session connecting for good: the start fails instead.
      WLOG(1, "Failed to start the timer thread for unsupported device detection\n");
      // Takes back the session that was just started. session_info is handed to the stop call, so
      // state and reason are written afterwards, to tell the application why the start failed.
      aap_service_stop_session(s, s->session_info);
      result = AAP_STATUS_OS_RESOURCE;
      s->session_info->state = 0;
      s->session_info->reason = result;
    }
  }
  if (result != 0) {
    WLOG(1, "Failed to start session\n");
  }
  // Sent on success and failure alike, and directly from the worker, so the application hears of
  // CONNECTING before any status that the new link has queued in the meantime.
  AAP_EventWrapper w{E_AAP_EVENT_SESSION_STATUS, 0, s->session_info, sizeof(AAP_SessionInfo)};
  aap_session_deliver_event(s, &w);
  return result;
}

// While device_switched is set the request is ignored and no event is sent. Otherwise, given a
// session_info, the application gets the zeroed struct as aap_service_stop_session filled it, even
// when that call reports a failure.
void SessionReqWorkItem::stopSequence() {
  AAP_SessionHandle* s = session;
  if (s->device_switched.load()) {
    WLOG(2, "As device switch is successful so not calling stop session\n");
    return;
  }
  WLOG(3, "Received stop session from work queue\n");
  if (s->session_info == nullptr) return;
  memset(s->session_info, 0, sizeof *s->session_info);
  if (aap_service_stop_session(s, s->session_info) != 0) WLOG(1, "Failed to stop session\n");
  AAP_EventWrapper w{E_AAP_EVENT_SESSION_STATUS, 0, s->session_info, sizeof(AAP_SessionInfo)};
  aap_session_deliver_event(s, &w);
}

// Decides on the worker what an event does to the session and whether the application sees it. A
// communication error is turned into a DISCONNECTED status, a session status has to fit the
// current link and state, and other types go to the callback unchanged. The event belongs to the
// work item, so a callback has to copy what it keeps.
void SessionReqWorkItem::filterEvent() {
  AAP_SessionHandle* s = session;
  WLOG(4, "Filtering event %s\n", get_comm_event_type(event->type));
  if (event->type == E_AAP_TRANS_COMM_ERROR) {
    if (event->payload == nullptr || event->size < sizeof(AAP_DeviceInfo)) return;
    auto* dev = static_cast<AAP_DeviceInfo*>(event->payload);
    aap_util_text_end(dev->serial, sizeof dev->serial);
    WLOG(1, "Got Transport communication error %s\n",
         dev->device_type == AAP_DEVICE_TYPE_USB ? "USB device" : "WiFi device");
    // An error for a device other than the current one is dropped, so a late report about a
    // previous phone does not end the session with the new one.
    if (!same_serial(dev->serial, s->current_device.serial)) {
      WLOG(1, "Serial ID stored in session=%s, requested=%s\n", s->current_device.serial, dev->serial);
      return;
    }
    // An error that is processed after the session has ended must not send the application another
    // DISCONNECTED.
    const uint32_t st = s->state.load();
    if (st == AAP_SESSION_STATE_INVALID || st == AAP_SESSION_STATE_DISCONNECTED) {
      WLOG(1, "Invalid service session state %#X\n", st);
      return;
    }
    if (s->session_info == nullptr || s->cc_iface_callbacks == nullptr) return;
    // Ends the timer thread's wait, so that it does not go on to report a timeout for a link that
    // has already failed.
    s->cc_iface_callbacks->post();
    memset(s->session_info, 0, sizeof *s->session_info);
    s->session_info->state = AAP_SESSION_STATE_DISCONNECTED;
    s->session_info->reason = AAP_REASON_COMM_ERROR;
    s->device_alive.store(false);
    // The result is not consulted, unlike for a queued status below: the loss of the link is
    // reported to the application in either case.
    aap_service_set_session_state(s, AAP_SESSION_STATE_DISCONNECTED);
    if (s->event_cb) {
      AAP_EventWrapper w{E_AAP_EVENT_SESSION_STATUS, 0, s->session_info, sizeof(AAP_SessionInfo)};
      aap_session_deliver_event(s, &w);
    }
    return;
  }
  if (event->type == E_AAP_EVENT_SESSION_STATUS) {
    if (event->payload == nullptr || event->size < sizeof(AAP_SessionInfo)) return;
    auto* info = static_cast<AAP_SessionInfo*>(event->payload);
    WLOG(3, "Curr session status=%#X, new status=%#X\n", s->state.load(), info->state);
    // WIFI_TCP_CONNECTED skips this block: it goes to the application without touching the session
    // state or session_info, and no link check applies to it.
    if (info->state != AAP_SESSION_STATUS_WIFI_TCP_CONNECTED) {
      // A link's status is judged by that link alone: the current one's
      // passes also while a switch waits for its phone (its end must reach
      // the application), one of a link a switch replaced is late and never
      // touches the new one. One of no link waits the switch out.
      const bool late = link != 0 ? link != s->current_link.load() : s->device_switched.load() != 0;
      // With current_link at 5, a status from link 4 is late and dropped, one from link 5 passes
      // even while device_switched is 1, and one with link 0 passes only while device_switched is
      // 0. An INVALID session drops all three.
      if (s->state.load() == AAP_SESSION_STATE_INVALID || late) {
        WLOG(late ? 4 : 2, "Session is invalid or device switch is in progress %d\n",
             static_cast<int>(s->device_switched.load()));
        return;
      }
      if (s->session_info != nullptr) {
        s->session_info->state = info->state;
        s->session_info->reason = info->reason;
      }
      // The service call decides whether the new state is accepted. A nonzero result keeps the
      // event from the application.
      if (aap_service_set_session_state(s, info->state) != 0) {
        WLOG(2, "Failed to filter %#X event, not passing it to application\n", info->state);
        return;
      }
    }
  } else {
    WLOG(4, "Nothing to filter\n");
  }
  if (s->event_cb) s->event_cb(s->session_id, event, s->user_data);
}

// ------------------------------------------------------- controller callbacks

AAP_CCIfaceCallbacks::AAP_CCIfaceCallbacks(AAP_SessionHandle* s, uint32_t l) : session(s), link(l) {
  // The count starts at 0, so the timer blocks until someone posts. sem_ok records whether the
  // semaphore exists; post(), run() and the destructor leave it alone otherwise.
  sem_ok = omra_osal_semaphore_create(&timer_sem, 0, 0) == OMRA_SUCCESS;
}

AAP_CCIfaceCallbacks::~AAP_CCIfaceCallbacks() {
  // The thread is joined before the semaphore is destroyed, because run() may still be waiting on
  // it. Nothing is posted here, so without an earlier post() the join can last for the rest of
  // AAP_UNSUPPORTED_DEVICE_TIMEOUT_MS.
  joinIfRunning();
  if (sem_ok) omra_osal_semaphore_destroy(&timer_sem);
}

// Tells the timer that the link has answered or ended. A post made before run() begins to wait
// stays in the count and is not lost, and further posts do not matter to run(), which waits just
// once.
bool AAP_CCIfaceCallbacks::post() {
  if (!sem_ok || omra_osal_semaphore_post(&timer_sem) != OMRA_SUCCESS) {
    CBLOG(1, "Semaphore post failed\n");
    return false;
  }
  return true;
}

// Adds this object's link number, which filterEvent compares with current_link to drop the
// statuses of a replaced link.
void AAP_CCIfaceCallbacks::status_event(uint32_t status, uint32_t reason) {
  queue_status(session, status, reason, link);
}

// Waits once, up to the deadline, for a post. Any result other than OMRA_SUCCESS counts as a
// timeout and takes the bye-bye path, which queues DISCONNECTED with reason 3. Without a semaphore
// the thread exits at once and raises no timeout.
void AAP_CCIfaceCallbacks::run() {
  CBLOG(3, "Timer thread for unsupported device detection started\n");
  const uint64_t deadline = sdk_now_ms() + AAP_UNSUPPORTED_DEVICE_TIMEOUT_MS;
  if (sem_ok && sdk_sem_wait_until_ms(&timer_sem, deadline) != OMRA_SUCCESS) {
    CBLOG(2, "Timeout occurred. This device supports AOA but doesn't support phone projection\n");
    cc_byebye_req_cb(3);
  }
  CBLOG(3, "Timer thread for unsupported device detection exiting\n");
}

void AAP_CCIfaceCallbacks::cc_service_discovery_req_cb(const uint8_t*, uint32_t small_len,
                                                       const uint8_t*, uint32_t medium_len,
                                                       const uint8_t* large, uint32_t large_len,
                                                       const uint8_t* label, uint32_t label_len,
                                                       const uint8_t* name, uint32_t name_len) {
  if (session == nullptr) {
    CBLOG(1, "Invalid session!!\n");
    return;
  }
  // The phone has answered, so the timer's wait ends here. What follows queues CONNECTED with the
  // large image and the two texts; of the small and medium images only the lengths are logged.
  post();
  CBLOG(3, "Icon buffer lengths %u %u %u %u\n", small_len, medium_len, large_len, label_len);
  auto* info = static_cast<AAP_SessionInfo*>(calloc(1, sizeof(AAP_SessionInfo)));
  if (info == nullptr) return;
  info->state = AAP_SESSION_STATE_CONNECTED;
  // A device_switched of 1 becomes 0 and gives AAP_REASON_SWITCHED; a value of 0 is left alone and
  // gives reason 0. This callback does not take the session mutex, so test and reset are one
  // atomic step, and one switch marks one connect.
  uint8_t expected = 1;
  info->reason = session->device_switched.compare_exchange_strong(expected, 0) ? static_cast<uint32_t>(AAP_REASON_SWITCHED) : 0u;
  info->icon_kind = 3;
  // Copies at most sizeof(info->icon) - 1 bytes, which leaves the last byte zero: an image of
  // exactly sizeof(info->icon) bytes loses its final byte. A null pointer counts as length 0,
  // whatever large_len says.
  const uint32_t icon = large == nullptr ? 0 : (large_len < sizeof(info->icon) - 1 ? large_len
                                                                                    : sizeof(info->icon) - 1);
  if (icon) memcpy(info->icon, large, icon);
  info->icon_len = icon;
  // The phone's texts as valid UTF-8, cut between characters where they do
  // not fit.
  if (label) aap_util_text_copy(info->text1, reinterpret_cast<const char*>(label), label_len, sizeof info->text1);
  if (name) aap_util_text_copy(info->text2, reinterpret_cast<const char*>(name), name_len, sizeof info->text2);
  queue_event(session, E_AAP_EVENT_SESSION_STATUS, info, sizeof *info, link);
  free(info);
  CBLOG(3, "Exiting from service discovery cb\n");
}

// The post lets the timer end without a timeout of its own. device_alive is cleared at once on
// this thread, while the status waits for the worker. code becomes the unsigned reason, so -1
// would arrive as 4294967295.
void AAP_CCIfaceCallbacks::cc_unrecoverable_error_cb(int code) {
  if (session == nullptr) {
    CBLOG(1, "Invalid session!!\n");
    return;
  }
  CBLOG(1, "Session disconnected due to unrecoverable error\n");
  post();
  if (session->state.load() != AAP_SESSION_STATE_INVALID) {
    session->device_alive.store(false);
    status_event(AAP_SESSION_STATE_DISCONNECTED, static_cast<uint32_t>(code));
  } else {
    CBLOG(2, "Session is invalid\n");
  }
}

void AAP_CCIfaceCallbacks::cc_bugreport_req_cb(int64_t ts) {
  if (session == nullptr) return;
  // The address of the parameter is enough, since the 8 bytes are copied before queue_event
  // returns. No link is given, because filterEvent looks at it for session statuses only.
  queue_event(session, E_AAP_EVENT_BUGREPORT_REQ, &ts, sizeof ts);
}

void AAP_CCIfaceCallbacks::cc_ping_res_cb(int64_t) {}

void AAP_CCIfaceCallbacks::cc_battery_status_noti_cb(int level, int remaining, bool critical) {
  if (session == nullptr) return;
  // Signed values are converted without a range check: a remaining of -1 arrives as 4294967295.
  AAP_BatteryEvent b{static_cast<uint32_t>(level), static_cast<uint32_t>(remaining), critical ? 1u : 0u};
  queue_event(session, E_AAP_BATTERY_STATUS_CB, &b, sizeof b);
}

void AAP_CCIfaceCallbacks::cc_car_connected_device_req_cb() {
  if (session == nullptr) return;
  queue_event(session, E_AAP_CAR_CONNECTED_DEVICE_REQ_CB, nullptr, 0);
}

void AAP_CCIfaceCallbacks::cc_user_switch_req_cb(AAP_DeviceInfo* dev) {
  if (session == nullptr || dev == nullptr) {
    CBLOG(1, "Invalid input.session=%p, dev=%p\n", static_cast<void*>(session), static_cast<void*>(dev));
    return;
  }
  // The transport is asked before the application's event is queued. When there is a transport, a
  // device type other than USB or Wi-Fi stops both steps.
  if (session->transport_iface != nullptr) {
    if (dev->device_type != AAP_DEVICE_TYPE_USB && dev->device_type != AAP_DEVICE_TYPE_WIFI) {
      CBLOG(1, "Wrong device info %d\n", static_cast<int>(dev->device_type));
      return;
    }
    session->transport_iface->user_switch_request(dev->device_type);
  }
  queue_event(session, E_AAP_USER_SWITCH_REQ_CB, dev, sizeof *dev);
}

// Called also by the timer in run() when its wait runs out. For a bye-bye from the phone the post
// ends that wait; after a timeout it changes nothing. Unlike the unrecoverable error, this leaves
// device_alive as it is.
void AAP_CCIfaceCallbacks::cc_byebye_req_cb(AAP_ByeByeReason reason) {
  if (session == nullptr) {
    CBLOG(1, "Invalid session!!\n");
    return;
  }
  CBLOG(3, "Forwarding bye bye request to upper layer. Reason %u\n", reason);
  post();
  if (session->state.load() != AAP_SESSION_STATE_INVALID)
    status_event(AAP_SESSION_STATE_DISCONNECTED, reason);
}

void AAP_CCIfaceCallbacks::cc_byebye_res_cb() {}

void AAP_CCIfaceCallbacks::cc_resource_focus_cb(AAP_StreamRequest r) {
  if (session == nullptr) return;
  AAP_StreamType t = AAP_STREAM_NONE;
  // For example 0x802 is audio, 0x805 video and 0x808 navigation, while 0x809 keeps
  // AAP_STREAM_NONE and is dropped below. The event carries both the stream type and the unchanged
  // request code.
  if (r >= 0x800 && r <= 0x803) t = AAP_AUDIO_STREAM;
  else if (r >= 0x804 && r <= 0x806) t = AAP_STREAM_VIDEO;
  else if (r == 0x807 || r == 0x808) t = AAP_STREAM_NAVIGATION;
  CBLOG(3, "Got Stream type %s of focus %s\n", get_stream_type(t), get_stream_req(r));
  if (t == AAP_STREAM_NONE) {
    CBLOG(1, "Invalid stream request received\n");
    return;
  }
  AAP_StreamReqEvent e{t, r};
  queue_event(session, E_AAP_EVENT_STREAM_REQUEST, &e, sizeof e);
}

void AAP_CCIfaceCallbacks::cc_nav_status_cb(const uint8_t* data, uint32_t length) {
  if (session == nullptr) return;
  if (data == nullptr) {
    CBLOG(1, "Invalid navigation data received\n");
    return;
  }
  // The queueing step looks at the second word of this data: a next-turn event is marked as one
  // that may be removed when the lane is full. A length of 0 queues an event without a payload.
  queue_event(session, E_AAP_EVENT_NAV_DATA_CB, data, length);
}

void AAP_CCIfaceCallbacks::cc_mic_state_cb(AAP_StreamType stream, AAP_AudioState state) {
  if (session == nullptr) return;
  CBLOG(3, "Adding audio state event to queue\n");
  // Shares its event type with cc_audio_state_cb; the stream field says which stream changed.
  AAP_AudioStateEvent e{stream, state};
  queue_event(session, E_AAP_EVENT_AUDIO_STATE, &e, sizeof e);
}

// The warning travels as a session status with the strength in the reason field. It therefore goes
// through the same link and state checks in filterEvent as a real state change, and a full lane
// does not drop it.
void AAP_CCIfaceCallbacks::cc_wifi_low_signal_strength_cb(int strength) {
  if (session == nullptr) return;
  CBLOG(2, "Low Wi-Fi signal warning\n");
  if (session->state.load() != AAP_SESSION_STATE_INVALID)
    status_event(AAP_SESSION_STATUS_LOW_WIFI_SIGNAL, static_cast<uint32_t>(strength));
  else
    CBLOG(2, "Session is invalid\n");
}

// ------------------------------------------------------------ media sinks

void AAP_CCVideoSinkCallbacks::projection(uint32_t kind, uint32_t value) {
  // Common path for the video sink's projection events. kind says what happened; value is used for
  // the resolution, and the other callers pass 0.
  if (session == nullptr) {
    CBLOG(1, "Invalid session!!\n");
    return;
  }
  AAP_ProjectionEvent e{kind, value};
  queue_event(session, E_AAP_EVENT_PROJECTION, &e, sizeof e);
}

// This error answers no request, so it is queued in order with the other events, whereas
// deliverError calls the application directly. As an ordinary event it can be refused when the
// lane is full.
void AAP_CCVideoSinkCallbacks::cc_video_setup_error_cb() {
  if (session == nullptr) return;
  CBLOG(1, "Failed to setup video due to unsupported video configuration\n");
  AAP_ErrorEvent e{};
  e.code = 0x111;
  snprintf(e.text, sizeof e.text, "Video setup error");
  queue_event(session, E_AAP_EVENT_ERROR, &e, sizeof e);
  CBLOG(3, "Added error event to work queue \n");
}

void AAP_CCVideoSinkCallbacks::cc_video_setup_cb() { projection(AAP_PROJ_VIDEO_SETUP, 0); }
void AAP_CCVideoSinkCallbacks::cc_video_playback_start_cb(int) {
  projection(AAP_PROJ_VIDEO_PLAYBACK_STARTED, 0);
}
void AAP_CCVideoSinkCallbacks::cc_video_playback_stop_cb(int) {
  projection(AAP_PROJ_VIDEO_PLAYBACK_STOPPED, 0);
}

void AAP_CCVideoSinkCallbacks::cc_source_video_config_cb(AAP_VideoResType res) {
  // Resolutions 1 to 3 are accepted; 0 or 4 is logged and reaches neither the input source nor the
  // application.
  if (session == nullptr || res < 1 || res > 3) {
    CBLOG(1, "Session %p or resolution %#X is invalid\n", static_cast<void*>(session),
          static_cast<unsigned>(res));
    return;
  }
  // The input source is told before the event is queued, so it already has the resolution when the
  // application reacts.
  if (session->input_source != nullptr) session->input_source->set_video_resolution(res);
  projection(AAP_PROJ_VIDEO_RESOLUTION, res);
}

void AAP_CCVideoSinkCallbacks::cc_video_focus_req_cb(AAP_StreamRequest r, int) {
  if (session == nullptr) return;
  // The same range that cc_resource_focus_cb maps to video, 0x804 to 0x806, and the same event, so
  // the application can handle both routes alike.
  if (r < 0x804 || r > 0x806) {
    CBLOG(1, "Invalid focus req type\n");
    return;
  }
  CBLOG(3, "Adding video stream req(event) to work queue\n");
  AAP_StreamReqEvent e{AAP_STREAM_VIDEO, r};
  queue_event(session, E_AAP_EVENT_STREAM_REQUEST, &e, sizeof e);
}

void AAP_CCAduioSinkCallbacks::cc_audio_state_cb(AAP_StreamType stream, uint32_t state) {
  if (session == nullptr) {
    CBLOG(1, "Invalid session!!\n");
    return;
  }
  CBLOG(3, "Audio state of %s is %#X\n", get_stream_type(stream), state);
  // Stream and state are passed on as received; only the session pointer is checked.
  AAP_AudioStateEvent e{stream, state};
  queue_event(session, E_AAP_EVENT_AUDIO_STATE, &e, sizeof e);
}

// ------------------------------------------------------- advance controller

void AAP_AdvControllerCb::adv_bt_pairing_req_cb(AAP_BtPairReqEvent* ev) {
  if (session == nullptr || ev == nullptr) {
    CBLOG(1, "Either session %p or BT data %p is NULL\n", static_cast<void*>(session),
          static_cast<void*>(ev));
    return;
  }
  // Works on a copy, so that ending the address does not alter the caller's struct. It has to be
  // ended before the %s in the log line reads it.
  AAP_BtPairReqEvent e = *ev;
  aap_util_text_end(e.phone_address, sizeof e.phone_address);
  CBLOG(3, "Adding BT event to queue.Mac=%s,Method=%#X\n", e.phone_address,
        static_cast<unsigned>(e.pairing_type));
  queue_event(session, E_AAP_BT_PAIRING_REQ_CB, &e, sizeof e);
}

void AAP_AdvControllerCb::adv_bt_auth_status_req_cb(AAP_BtAuthStatusEvent* ev) {
  if (session == nullptr || ev == nullptr) {
    CBLOG(1, "Either session %p or BT data %p is NULL\n", static_cast<void*>(session),
          static_cast<void*>(ev));
    return;
  }
  // Only the status goes on, as a 4-byte signed value: whoever reads this event gets that and not
  // an AAP_BtAuthStatusEvent.
  const int32_t status = static_cast<int32_t>(ev->status);
  CBLOG(3, "Adding BT event to queue. Status=%d\n", status);
  queue_event(session, E_AAP_BT_AUTH_STATUS_CB, &status, sizeof status);
}

void AAP_AdvControllerCb::ac_get_media_playback_info_cb(AAP_MediaPlaybackInfo* info) {
  if (session == nullptr || info == nullptr) return;
  queue_event(session, E_AAP_EVENT_MEDIA_PLAYBACK_INFO_CB, info, sizeof *info);
}

void AAP_AdvControllerCb::ac_get_media_playback_metadata_cb(void* data, uint32_t length) {
  if (session == nullptr) return;
  // Null data is not refused here: it gives an event without a payload, whereas ac_phone_status_cb
  // drops it.
  queue_event(session, E_AAP_EVENT_MEDIA_PLAYBACK_METADATA_CB, data, length);
}

void AAP_AdvControllerCb::ac_get_media_browsing_cb(AAP_MediaDataComm* node) {
  if (session == nullptr) return;
  if (node == nullptr) {
    CBLOG(1, "Invalid media data received\n");
    return;
  }
  // Only the node type is queued, as a payload of sizeof first. Nothing else of the node is
  // copied, so the node need not outlive this call.
  const uint32_t first = node->node_type;
  queue_event(session, E_AAP_EVENT_MEDIA_BROWSING_CB, &first, sizeof first);
}

void AAP_AdvControllerCb::ac_phone_status_cb(void* data, uint32_t length) {
  if (session == nullptr) return;
  if (data == nullptr) {
    CBLOG(1, "Invalid phone status received\n");
    return;
  }
  CBLOG(3, "Adding phone status event to queue\n");
  queue_event(session, E_AAP_EVENT_PH_STATUS_CB, data, length);
}

int AAP_VECCb::vec_data_available_cb() {
  // A return of 0 means the event was offered to the queue, not that it was kept, since
  // queue_event reports no refusal. The event has no payload; its type is the whole message.
  if (session == nullptr) {
    CBLOG(1, "Invalid session!!\n");
    return -1;
  }
  CBLOG(3, "Adding VEC data to queue\n");
  queue_event(session, E_AAP_EVENT_VEC_DATA_CB, nullptr, 0);
  return 0;
}

// ------------------------------------------------------------ transport

void aap_session_trans_status_cb(AAP_TransDeviceInfo* dev, AAP_TransDevStatusType status,
                                 void* context) {
  auto* s = static_cast<AAP_SessionHandle*>(context);
  if (s == nullptr || dev == nullptr) {
    SLOG(1, "Invalid session handle received\n");
    return;
  }
  SLOG(1, "Device Read/Write error callback from Transport for %#X\n", status);
  // Only the read/write errors of the two transports go on; other statuses are logged and leave
  // the session untouched.
  if (status != AAP_TRANS_USB_RW_ERROR && status != AAP_TRANS_WIFI_SOCKET_ERROR) {
    SLOG(2, "Invalid event received: %d\n", static_cast<int>(status));
    return;
  }
  // Cleared here on the calling thread, and the controller is told, before anything is queued. The
  // change of the session state is left to filterEvent on the worker.
  s->device_alive.store(false);
  if (s->core_controller != nullptr) s->core_controller->cc_to_notify_comm_error();
  AAP_DeviceInfo info{};
  info.device_type = dev->device_type;
  if (dev->device_type == AAP_DEVICE_TYPE_USB) {
    info.vendor_id = dev->vendor_id;
    info.product_id = dev->product_id;
  } else if (dev->device_type != AAP_DEVICE_TYPE_WIFI) {
    // An unknown type is reported as 0 and the event still goes out, because filterEvent matches
    // the device by its serial and reads the type just for its log line.
    SLOG(1, "Invalid device type %d\n", static_cast<int>(dev->device_type));
    info.device_type = 0;
  }
  // Copies the full size of the destination, so the transport's field has to be at least as long.
  // The end is then forced, since a completely filled field may hold no terminator.
  memcpy(info.device_name, dev->device_name, sizeof info.device_name);
  aap_util_text_end(info.device_name, sizeof info.device_name);
  memcpy(info.serial, dev->serial, sizeof info.serial);
  aap_util_text_end(info.serial, sizeof info.serial);
  // Carries no link number, as the serial identifies the device. This type is queued as kKeep, so
  // a full lane still admits it.
  queue_event(s, E_AAP_TRANS_COMM_ERROR, &info, sizeof info);
  SLOG(3, "Forwarded device read/write error_cb to work queue\n");
}

void aap_session_tcp_conn_cb(void* context) {
  auto* s = static_cast<AAP_SessionHandle*>(context);
  if (s == nullptr) {
    SLOG(1, "Invalid session handle received\n");
    return;
  }
  SLOG(3, "Got TCP connection callback from Wifi transport\n");
  // filterEvent passes this status on without its link check, so no link number is needed and a
  // pending device switch does not hold it back.
  queue_status(s, AAP_SESSION_STATUS_WIFI_TCP_CONNECTED, 0);
  SLOG(3, "Forwarded TCP connection callback to event work queue\n");
}
