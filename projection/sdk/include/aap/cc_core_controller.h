#pragma once
// The session layer's owner of one link's receiver core: builds the sinks,
// microphone, navigation and Wi-Fi projection, starts and stops the link,
// watches the phone with pings, does the bye-bye handshake and forwards
// focus, call availability and device switching to the phone.
#include <aap/aap_configurations.h>
#include <aap/aap_types.h>
#include <aap/aap_util.h>
#include <aap/aap_wifi_nav.h>
#include <aap/cc_audio_sink.h>
#include <aap/cc_audio_source.h>
#include <aap/cc_iface_callbacks.h>
#include <aap/cc_media_types.h>
#include <aap/cc_video_sink.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include <proj/callbacks.h>
#include <proj/kit.h>
#include <proj/navigation_status.h>
#include <proj/receiver.h>
#include <proj/shared_ptr.h>

class CoreController;

// What the phone says on the control channel, turned into the session's
// calls; runs on the receiver's reader thread.
class ControllerCallbacks : public proj::IControllerCallbacks {
 public:
  ControllerCallbacks(CcIfaceControllerCb* callbacks, CoreController* controller)
      : mCallbacks(callbacks), mController(controller) {}
  void serviceDiscoveryRequestCallback(const std::string& smallIcon, const std::string& mediumIcon,
                                       const std::string& largeIcon, const std::string& label,
                                       const std::string& deviceName) override;
  void unrecoverableErrorCallback(proj::MessageStatus err) override;
  void bugreportRequestCallback(int64_t timestamp) override;
  void pingResponseCallback(int64_t timestamp) override;
  void navigationFocusCallback(proj::NavFocusType type) override;
  void byeByeRequestCallback(proj::ByeByeReason reason) override;
  void byeByeResponseCallback() override;
  void voiceSessionNotificationCallback(proj::VoiceSessionStatus status) override;
  void audioFocusRequestCallback(proj::AudioFocusRequestType request) override;
  void carConnectedDevicesRequestCallback() override;
  void userSwitchRequestCallback(const proj::ConnectedDeviceStruct& device) override;
  void batteryStatusNotificationCallback(int level, int timeRemaining, bool critical) override;

 private:
  CcIfaceControllerCb* mCallbacks;
  CoreController* mController;
};

// Error and warning codes handed to the session.
enum CcErrorCode : int {
  CC_ERR_PING_TIMEOUT = 0x10F,
  CC_ERR_AUTHENTICATION = 0x112,
  CC_ERR_FRAMING = 0x113,
  CC_ERR_UNRECOVERABLE = 0x114,
  // What the head unit queued for a phone that reads nothing reached the
  // bound (receiver status -252); the link was closed.
  CC_ERR_OUTGOING_QUEUE_FULL = 0x11A,
  CC_ERR_CERT_NOT_YET_VALID = 0x123,
  CC_ERR_CERT_EXPIRED = 0x124,
  CC_WARN_POOR_CONNECTION = 0x125,
};
// The code's name ("CC_ERR_PING_TIMEOUT"), or "unknown code".
const char* cc_err_name(int code);

// A device offered to the phone, with the id it was given.
struct CcDeviceNode {
  AAP_DeviceInfo info;
  uint32_t id;
};

class CoreController : public proj::Thread {
 public:
  static constexpr uint8_t kVideoServiceId = 1;
  static constexpr uint8_t kMicServiceId = 3;
  static constexpr uint8_t kMediaAudioServiceId = 4;
  static constexpr uint8_t kGuidanceAudioServiceId = 5;
  static constexpr uint8_t kNavigationServiceId = 8;
  static constexpr uint8_t kWifiServiceId = 14;
  static constexpr int kPingIntervalMs = 1000;
  static constexpr int kPingTimeoutMs = 3000;
  static constexpr int kByeByeWaitMs = 500;

  CoreController(AAPConfigurations* configuration,
                 const proj::shared_ptr<proj::ProjReceiver>& receiver);
  ~CoreController() override;

  int cc_videosink_setup(bool focus_on_setup);
  // threads: the start record's seven thread configurations.
  int cc_init(CcIfaceControllerCb* controller_cb, CcIfaceVideoSinkCb* video_cb,
              CcIfaceAudioSinkCb* audio_cb, void* user_data, uint64_t native_window,
              AAP_ConfigParams* threads, AAP_WifiInfo* wifi, AAP_DeviceInfo* current_device);
  int cc_start_session();
  int cc_stop_session(bool send_byebye);
  // keep_certificates: the configuration's certificates and key stay for a
  // later start (a stop); otherwise they are wiped and released.
  void cc_stop_receiver(bool keep_certificates = false);
  int cc_destroy();
  int cc_to_notify_comm_error();

  int cc_videosink_set_focus(AAP_StreamState state, bool unsolicited);
  int cc_audiosink_setfocus(AAP_StreamState state, bool unsolicited);
  int cc_navigation_setfocus(AAP_StreamState state);
  int cc_update_player_info(AAP_StreamType stream, void* data, uint32_t size);
  int cc_send_byebye_req(AAP_ByeByeReason reason);
  int cc_send_byebye_resp();
  // Waits (at most kByeByeWaitMs) for the phone's answer to our bye-bye;
  // 0 when it came.
  int cc_wait_byebye_res();
  int cc_send_ping_req(uint64_t timestamp, bool bug_report);
  void ping_resp_from_md(uint64_t timestamp);
  int cc_audio_start_noti(AAP_StreamType stream, uint8_t ready);
  int cc_send_call_availability(uint8_t available);
  int cc_set_cert_verification_time(time_t t);
  int cc_set_probe_only_session();
  int cc_send_aap_supported_dev_list(AAP_DeviceInfo* devices, uint32_t count, uint8_t unsolicited,
                                     uint8_t final_list);
  int cc_send_aap_ready_to_swich(AAP_DevSwitchStatus status);
  // The phone's pending switch target (chosen from the device list); false
  // when none is pending.
  bool cc_get_switch_target(AAP_DeviceInfo* out);
  void cc_clear_switch_target();

  // For tests and the bench.
  int state() const { return mState.load(); }
  bool pingThreadRunning() const { return isRunning(); }
  CCVideoSink* videoSink() const { return mVideoSink; }
  CCAudioSink* mediaAudioSink() const { return mMediaSink; }
  CCAudioSink* guidanceAudioSink() const { return mGuidanceSink; }
  CCAudioSource* audioSource() const { return mAudioSource; }
  proj::NavigationStatusEndpoint* navigationEndpoint() const { return mNavEndpoint; }
  CCWifiProjection* wifiProjection() const { return mWifi; }
  uint32_t deviceCount();

 protected:
  void run() override;

 private:
  friend class ControllerCallbacks;

  void freeDeviceList();
  // The list's node of the id; false when the search failed.
  bool findDevice(int32_t id, CcDeviceNode* out, bool* found);

  AAPConfigurations* mConfiguration;
  proj::shared_ptr<proj::ProjReceiver> mReceiver;
  proj::NavigationStatusEndpoint* mNavEndpoint = nullptr;
  CCVideoSink* mVideoSink = nullptr;
  CCAudioSink* mMediaSink = nullptr;
  CCAudioSink* mGuidanceSink = nullptr;
  CCAudioSource* mAudioSource = nullptr;
  CCWifiProjection* mWifi = nullptr;
  int mDriverPosition = -1;
  CcIfaceControllerCb* mControllerCb = nullptr;
  CcIfaceVideoSinkCb* mVideoCb = nullptr;
  CcIfaceAudioSinkCb* mAudioCb = nullptr;
  void* mUserData = nullptr;
  AAP_VideoRes mResolutions[AAP_MAX_VIDEO_RES]{};
  AAP_LIST* mDevices = nullptr;  // of CcDeviceNode, guarded by mDeviceLock
  bool mListWasFinal = false;
  AAP_DeviceInfo mCurrentDevice{};
  uint32_t mDeviceIdCounter = 0;
  bool mVideoSetupDone = false;
  uint32_t mNumResolutions = 0;
  uint32_t mCodec = 0;
  uint32_t mDisplayWidth = 0;
  uint32_t mDisplayHeight = 0;
  uint32_t mFps = 0;
  uint32_t mViewingDistance = 0;
  uint32_t mDecoderAdditionalDepth = 0;
  uint32_t mPixelAspectRatio = 0;
  bool mFocusOnVideoSetup = false;
  AAP_AudioCodecType mMicCodec = 0;
  uint32_t mMicSampleRate = 0;
  char mMicConfig[128] = {};
  std::atomic<int> mState{1};
  sem_t mByeByeSem;
  bool mByeByeSemCreated = false;
  std::atomic<bool> mByeByeRequested{false};
  std::atomic<bool> mByeByeDone{false};
  std::atomic<bool> mPingAllowed{false};
  std::atomic<bool> mStopPing{true};
  sem_t mPingSem;
  bool mPingSemCreated = false;  // guarded by mPingLock once the link runs
  std::atomic<bool> mWaitingPingAnswer{false};
  proj::shared_ptr<proj::IControllerCallbacks> mCallbacksObj;
  proj::shared_ptr<proj::INavigationStatusCallbacks> mNavCallbacksObj;
  CcDeviceNode mSelectedDevice{};  // guarded by mDeviceLock
  proj::ProjMutex mPingLock;
  bool mPingThreadDisabled = false;  // guarded by mPingLock
  std::mutex mDeviceLock;
};
