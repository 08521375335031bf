#pragma once
// The session's side of the lower layers' callback interfaces and the work
// item that carries requests and events on "THREAD_101". Each callback only
// copies its arguments into an event and queues it; the application sees
// the events later, in order, after the work item's filter.
#include <aap/aap_session.h>
#include <semaphore.h>

#include <cstdint>

// A transient event description built by its producer.
struct AAP_EventWrapper {
  uint32_t type;
  uint8_t flag;
  const void* data;
  uint32_t size;
};

// Payload records of events built by the session.
struct AAP_ProjectionEvent {
  uint32_t kind;
  uint32_t value;
};
struct AAP_StreamReqEvent {
  AAP_StreamType stream;
  AAP_StreamRequest request;
};
struct AAP_AudioStateEvent {
  AAP_StreamType stream;
  uint32_t state;
};
struct AAP_ErrorEvent {
  uint32_t code;
  char text[AAP_ERROR_TEXT_LEN];
};
struct AAP_BatteryEvent {
  uint32_t level;
  uint32_t remaining;
  uint32_t critical;
};

// A new event (payload copied) or null; the caller frees payload and event
// (aap_free_com_event).
AAP_CommEvent* create_com_event_message(const AAP_EventWrapper* wrapper, uint32_t session_id);
void aap_free_com_event(AAP_CommEvent* event);
// Builds the event and queues it on the session's work queue; `link` is
// the number of the link whose callbacks queued it (current_link), 0 for
// an event of no link.
void create_and_add_event_queue(AAP_SessionHandle* session, uint32_t session_id,
                                const AAP_EventWrapper* wrapper, uint32_t link = 0);
// Builds the event and hands it to event_cb at once (on the caller's thread).
void aap_session_deliver_event(AAP_SessionHandle* session, const AAP_EventWrapper* wrapper);

// Exactly one of a request and an event; run filters the event or processes
// the request under the session mutex, and does nothing once the session's
// work queue is closing.
class SessionReqWorkItem : public proj::WorkItem {
 public:
  // The request's header and the bytes of data it uses are copied (at
  // least kMinRequestData, zero-filled), never the whole message.
  SessionReqWorkItem(const AAP_CommRequest* request, AAP_SessionHandle* session);
  SessionReqWorkItem(const AAP_CommEvent* event, AAP_SessionHandle* session, uint32_t link = 0);
  ~SessionReqWorkItem() override;
  void run() override;
  bool holdsRequest() const { return request != nullptr; }
  bool holdsEvent() const { return event != nullptr; }
  // What an item of the request or the event holds in memory.
  static uint64_t requestCost(const AAP_CommRequest* request);
  static uint64_t eventCost(const AAP_CommEvent* event);
  static constexpr uint32_t kMinRequestData = 8;

 private:
  void processRequest();
  void filterEvent();
  uint32_t startSequence();
  void stopSequence();
  void deliverError(uint32_t code);

  AAP_CommRequest* request = nullptr;
  AAP_SessionHandle* session = nullptr;
  AAP_CommEvent* event = nullptr;
  uint32_t link = 0;  // the link the event came from, 0 for none
};

// Controller callbacks of one link (`link`: its number, which tags the
// statuses they queue); the thread is the unsupported-device timer
// "THREAD_102": 18 s from its start without a post of timer_sem end the
// session with a bye-bye of reason 3.
class AAP_CCIfaceCallbacks : public CcIfaceControllerCb, public proj::Thread {
 public:
  AAP_CCIfaceCallbacks(AAP_SessionHandle* session, uint32_t link);
  ~AAP_CCIfaceCallbacks() override;
  bool ok() const { return sem_ok; }
  // Ends the timer's wait; false (logged) when the post fails.
  bool post();
  // Joins the timer thread if it was started.
  void joinTimer() { joinIfRunning(); }

  void cc_service_discovery_req_cb(const uint8_t* icon_small, uint32_t icon_small_len,
                                   const uint8_t* icon_medium, uint32_t icon_medium_len,
                                   const uint8_t* icon_large, uint32_t icon_large_len,
                                   const uint8_t* label, uint32_t label_len,
                                   const uint8_t* device_name, uint32_t device_name_len) override;
  void cc_unrecoverable_error_cb(int code) override;
  void cc_bugreport_req_cb(int64_t timestamp) override;
  void cc_ping_res_cb(int64_t timestamp) override;
  void cc_battery_status_noti_cb(int level, int remaining, bool critical) override;
  void cc_car_connected_device_req_cb() override;
  void cc_user_switch_req_cb(AAP_DeviceInfo* device) override;
  void cc_byebye_req_cb(AAP_ByeByeReason reason) override;
  void cc_byebye_res_cb() override;
  void cc_resource_focus_cb(AAP_StreamRequest request) override;
  void cc_nav_status_cb(const uint8_t* data, uint32_t length) override;
  void cc_mic_state_cb(AAP_StreamType stream, AAP_AudioState state) override;
  void cc_wifi_low_signal_strength_cb(int strength) override;

 protected:
  void run() override;

 private:
  void status_event(uint32_t status, uint32_t reason);
  AAP_SessionHandle* session;
  uint32_t link;
  sem_t timer_sem;
  bool sem_ok = false;
};

class AAP_CCVideoSinkCallbacks : public CcIfaceVideoSinkCb {
 public:
  explicit AAP_CCVideoSinkCallbacks(AAP_SessionHandle* s) : session(s) {}
  void cc_video_setup_error_cb() override;
  void cc_video_setup_cb() override;
  void cc_video_playback_start_cb(int session_id) override;
  void cc_video_playback_stop_cb(int session_id) override;
  void cc_source_video_config_cb(AAP_VideoResType resolution) override;
  void cc_video_focus_req_cb(AAP_StreamRequest request, int reason) override;
  void cc_videoplayer_status_cb(uint32_t, uint32_t, void*, void*) override {}

 private:
  void projection(uint32_t kind, uint32_t value);
  AAP_SessionHandle* session;
};

class AAP_CCAduioSinkCallbacks : public CcIfaceAudioSinkCb {
 public:
  explicit AAP_CCAduioSinkCallbacks(AAP_SessionHandle* s) : session(s) {}
  void cc_audio_setup_cb(AAP_AudioCodecType, AAP_StreamType) override {}
  void cc_audio_state_cb(AAP_StreamType stream, uint32_t state) override;
  void cc_audioplayer_status_cb(uint32_t, uint32_t, void*, void*, AAP_StreamType) override {}

 private:
  AAP_SessionHandle* session;
};

class AAP_AdvControllerCb : public AAPAdvanceControllerCb {
 public:
  explicit AAP_AdvControllerCb(AAP_SessionHandle* s) : session(s) {}
  void adv_bt_pairing_req_cb(AAP_BtPairReqEvent* event) override;
  void adv_bt_auth_status_req_cb(AAP_BtAuthStatusEvent* event) override;
  void ac_get_media_playback_info_cb(AAP_MediaPlaybackInfo* info) override;
  void ac_get_media_playback_metadata_cb(void* data, uint32_t length) override;
  void ac_get_media_browsing_cb(AAP_MediaDataComm* node) override;
  void ac_phone_status_cb(void* data, uint32_t length) override;

 private:
  AAP_SessionHandle* session;
};

class AAP_VECCb : public AAPVECInterfaceCb {
 public:
  explicit AAP_VECCb(AAP_SessionHandle* s) : session(s) {}
  int vec_data_available_cb() override;

 private:
  AAP_SessionHandle* session;
};

// Transport handlers, with the session as context.
void aap_session_trans_status_cb(AAP_TransDeviceInfo* device, AAP_TransDevStatusType status,
                                 void* context);
void aap_session_tcp_conn_cb(void* context);
