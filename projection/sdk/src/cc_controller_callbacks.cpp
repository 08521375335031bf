// The control channel's calls turned into the session's, plus what the core
// controller does on them (ping thread, bye-bye, user switch).
#include <aap/cc_core_controller.h>
#include <omra_osal.h>

#include <cstring>

#include "sdk_log.h"

namespace {
constexpr const char* kTag = "CC_CTRL";
constexpr uint32_t kModule = 4;
#define KLOG(level, ...) SDK_LOG((level), kModule, kTag, __VA_ARGS__)

// The pointer leads into the string itself and is good only while the string lives unchanged. The
// session can therefore count on these bytes for the length of the call and has to copy what it
// keeps.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t len(const std::string& s) { return static_cast<uint32_t>(s.size()); }
}  // namespace

// Discovery is the point where pings begin. The thread is started only if it is not running yet,
// so a repeated discovery adds no second one. The ping lock is released before the session is
// called, which keeps the session's code from running under it.
void ControllerCallbacks::serviceDiscoveryRequestCallback(const std::string& smallIcon,
                                                          const std::string& mediumIcon,
                                                          const std::string& largeIcon,
                                                          const std::string& label,
                                                          const std::string& deviceName) {
  if (mController) {
    // The flags change under the ping lock and only while pings may run: a
    // discovery that arrives during a stop must not clear stop ping again.
    proj::Autolock l(mController->mPingLock);
    if (!mController->mPingThreadDisabled) {
      // Both flags are set before start(), because run() does not enter its loop while mStopPing
      // is true.
      mController->mPingAllowed.store(true);
      mController->mStopPing.store(false);
      if (!mController->isRunning() && mController->start()) mController->setName("THREAD_104");
    }
  } else {
    KLOG(1, "CoreController obj is NULL\n");
  }
  if (mCallbacks == nullptr) {
    KLOG(1, "IController callback obj is NULL\n");
    return;
  }
  mCallbacks->cc_service_discovery_req_cb(bytes(smallIcon), len(smallIcon), bytes(mediumIcon),
                                          len(mediumIcon), bytes(largeIcon), len(largeIcon),
                                          bytes(label), len(label), bytes(deviceName),
                                          len(deviceName));
  KLOG(3, "Service discovery callback called\n");
}

// Translates the receiver's status into the session's code: -24 arrives as CC_ERR_CERT_EXPIRED, an
// unlisted value as CC_ERR_UNRECOVERABLE. The ping thread makes the same session call on a
// time-out, so the session must expect it from there as well.
void ControllerCallbacks::unrecoverableErrorCallback(proj::MessageStatus err) {
  KLOG(2, "Got callback for unrecoverable error\n");
  if (mCallbacks == nullptr) {
    KLOG(1, "IController callback obj is NULL\n");
    return;
  }
  int code;
  switch (static_cast<int>(err)) {
    case -3: code = CC_ERR_AUTHENTICATION; break;
    case -23: code = CC_ERR_CERT_NOT_YET_VALID; break;
    case -24: code = CC_ERR_CERT_EXPIRED; break;
    case -251: code = CC_ERR_FRAMING; break;
    case -252: code = CC_ERR_OUTGOING_QUEUE_FULL; break;
    default:
      KLOG(1, "MD called unrecoverableErrorCallback for unknown reason %d\n", static_cast<int>(err));
      code = CC_ERR_UNRECOVERABLE;
  }
  KLOG(3, "Receiver status %d (%s) reaches the session as %#x (%s)\n", static_cast<int>(err),
       proj::status_name(err), static_cast<unsigned>(code), cc_err_name(code));
  mCallbacks->cc_unrecoverable_error_cb(code);
}

void ControllerCallbacks::bugreportRequestCallback(int64_t timestamp) {
  KLOG(3, "Got bug report request\n");
  if (mCallbacks == nullptr) {
    KLOG(1, "IController callback obj is NULL\n");
    return;
  }
  mCallbacks->cc_bugreport_req_cb(timestamp);
}

// The timestamp is passed on but has no effect: ping_resp_from_md() takes the arrival alone as the
// answer to the ping it is waiting for.
void ControllerCallbacks::pingResponseCallback(int64_t timestamp) {
  KLOG(4, "Got ping response\n");
  if (mController == nullptr) {
    KLOG(1, "Controller obj is NULL\n");
    return;
  }
  mController->ping_resp_from_md(static_cast<uint64_t>(timestamp));
}

// Focus is told from the projection's side, so a native request reaches the session as a LOSS and
// a projected one as a GAIN. Other values are dropped before the session hears of them.
void ControllerCallbacks::navigationFocusCallback(proj::NavFocusType type) {
  KLOG(3, "Got navigation request %d\n", static_cast<int>(type));
  if (type != proj::NAV_FOCUS_NATIVE && type != proj::NAV_FOCUS_PROJECTED) {
    KLOG(2, "Navigation focus type is not valid %d\n", static_cast<int>(type));
    return;
  }
  if (mCallbacks == nullptr) {
    KLOG(1, "IController callback obj is NULL\n");
  } else {
    mCallbacks->cc_resource_focus_cb(type == proj::NAV_FOCUS_NATIVE
                                         ? AAP_NAVIGATION_STREAM_FOCUS_REQ_LOSS
                                         : AAP_NAVIGATION_STREAM_FOCUS_REQ_GAIN);
  }
  KLOG(4, "Returning navigation request cb\n");
}

void ControllerCallbacks::byeByeRequestCallback(proj::ByeByeReason reason) {
  KLOG(2, "Got bye bye request from MD. Reason %d\n", static_cast<int>(reason));
  if (mCallbacks == nullptr || mController == nullptr) {
    KLOG(1, "Either IControllerCb %p or CoreController %p obj is NULL\n",
         static_cast<void*>(mCallbacks), static_cast<void*>(mController));
    return;
  }
  // Set before the session is called, so that a reply sent from inside the callback through
  // cc_send_byebye_resp() finds the request pending. It is set for an invalid reason too, so the
  // phone can still be answered although the session is not told.
  mController->mByeByeRequested.store(true);
  const int r = static_cast<int>(reason);
  if (r >= 1 && r <= 5)
    mCallbacks->cc_byebye_req_cb(static_cast<AAP_ByeByeReason>(r));
  else
    KLOG(1, "Invalid bye bye reason\n");
}

void ControllerCallbacks::byeByeResponseCallback() {
  KLOG(2, "Got Bye bye response callback from MD\n");
  if (mCallbacks == nullptr) {
    KLOG(1, "IController callback obj is NULL\n");
    return;
  }
  // The session hears of the answer before the post below lets a waiting cc_stop_session() go on
  // to stop the sinks.
  mCallbacks->cc_byebye_res_cb();
  // The post wakes cc_wait_byebye_res(). It is made only when mByeByeDone shows that this side has
  // sent a request or an answer. A stray response would otherwise leave a count behind, and a
  // later wait would end before its real answer.
  if (mController == nullptr) {
    KLOG(1, "CoreController obj is NULL\n");
  } else if (mController->mByeByeDone.load()) {
    if (!mController->mByeByeSemCreated ||
        omra_osal_semaphore_post(&mController->mByeByeSem) != OMRA_SUCCESS)
      KLOG(1, "Semaphore post failed\n");
  } else {
    KLOG(2, "Without BYE BYE request, got BYE BYE response\n");
  }
}

void ControllerCallbacks::voiceSessionNotificationCallback(proj::VoiceSessionStatus status) {
  KLOG(3, "Got voice search notification %d\n", static_cast<int>(status));
  if (mCallbacks == nullptr) {
    KLOG(1, "IController CB obj is NULL\n");
    return;
  }
  // Only 1 and 2 pass, and they go through by number, so both enumerations must keep these two
  // values alike.
  const int s = static_cast<int>(status);
  if (s == 1 || s == 2)
    mCallbacks->cc_mic_state_cb(AAP_AUDIO_STREAM_MICROPHONE, static_cast<AAP_AudioState>(s));
  else
    KLOG(2, "Voice session status is not valid %d\n", s);
  KLOG(4, "Returning voice search notification cb\n");
}

// Maps 1 to 4 onto the session's requests: 2 becomes the transient gain, 4 the loss. An unknown
// type is still passed on, as 0, whereas navigationFocusCallback() drops one, so the session must
// be ready for 0 here.
void ControllerCallbacks::audioFocusRequestCallback(proj::AudioFocusRequestType request) {
  KLOG(0, "AUDIO FOCUS REQUEST\n");
  KLOG(3, "Audio focus request %d\n", static_cast<int>(request));
  AAP_StreamRequest mapped;
  switch (static_cast<int>(request)) {
    case 1: mapped = AAP_AUDIO_STREAM_FOCUS_REQ_GAIN; break;
    case 2: mapped = AAP_AUDIO_STREAM_FOCUS_REQ_GAIN_TRANSIENT; break;
    case 3: mapped = AAP_AUDIO_STREAM_FOCUS_REQ_GAIN_TRANSIENT_MAY_DUCK; break;
    case 4: mapped = AAP_AUDIO_STREAM_FOCUS_REQ_LOSS; break;
    default:
      KLOG(2, "Audio focus request type is not valid %d\n", static_cast<int>(request));
      mapped = 0;
  }
  if (mCallbacks == nullptr)
    KLOG(1, "IController callback obj is NULL\n");
  else
    mCallbacks->cc_resource_focus_cb(mapped);
  KLOG(4, "Returning Audio focus req cb\n");
}

void ControllerCallbacks::carConnectedDevicesRequestCallback() {
  KLOG(3, "Got car connected devices request callback\n");
  if (mCallbacks == nullptr) {
    KLOG(1, "IController CB obj is NULL\n");
    return;
  }
  mCallbacks->cc_car_connected_device_req_cb();
}

void ControllerCallbacks::userSwitchRequestCallback(const proj::ConnectedDeviceStruct& device) {
  KLOG(3, "Got user switch request callback\n");
  KLOG(0, "SWITCH_CB\n");
  if (mCallbacks == nullptr) {
    KLOG(1, "IController CB obj is NULL\n");
    return;
  }
  if (mController == nullptr) return;
  CcDeviceNode node{};
  bool found = false;
  // Fills node with a copy made under the list's lock and, on a hit, also records the device as
  // the switch target. False means there was no list or the search failed, and the phone is sent
  // nothing. An unlisted ID is a valid outcome and is answered below.
  if (!mController->findDevice(device.deviceId, &node, &found)) {
    KLOG(1, "Failed to search the device ID in the list\n");
    return;
  }
  if (!found) {
    KLOG(2, "Switch request is invalid. ID %d, Name %s\n", device.deviceId, device.deviceName.c_str());
    // The same value that cc_send_aap_ready_to_swich() sends for status 2. For a listed device
    // nothing is sent here; that method answers with the recorded target.
    if (mController->mReceiver) mController->mReceiver->controller().sendUserSwitchResponse(-1, device);
    return;
  }
  // strnlen() bounds the read to the array, so a name that fills it without a terminator is not
  // read past its end.
  const std::string name(node.info.device_name, strnlen(node.info.device_name, sizeof(node.info.device_name)));
  const std::string serial(node.info.serial, strnlen(node.info.serial, sizeof(node.info.serial)));
  KLOG(3, "User selected switch device:name=%s, id=%s, type=%d\n", name.c_str(), serial.c_str(),
       static_cast<int>(node.info.device_type));
  // node is a local, so the pointer ends with this call; a session that needs the device later has
  // to copy it.
  mCallbacks->cc_user_switch_req_cb(&node.info);
}

void ControllerCallbacks::batteryStatusNotificationCallback(int level, int timeRemaining,
                                                            bool critical) {
  KLOG(3, "Got battery status notification batteryLevel:%d timeRemaining:%d BatteryCritical:%d\n",
       level, timeRemaining, critical ? 1 : 0);
  if (mCallbacks == nullptr) {
    KLOG(1, "IController CB obj is NULL\n");
    return;
  }
  mCallbacks->cc_battery_status_noti_cb(level, timeRemaining, critical);
}

// The results are string literals: not null, and not to be freed. A number outside the enumeration
// matches no case and reaches the last return.
const char* cc_err_name(int code) {
  // No default: a code added to the enumeration without text fails the build.
  switch (static_cast<CcErrorCode>(code)) {
    case CC_ERR_PING_TIMEOUT: return "CC_ERR_PING_TIMEOUT";
    case CC_ERR_AUTHENTICATION: return "CC_ERR_AUTHENTICATION";
    case CC_ERR_FRAMING: return "CC_ERR_FRAMING";
    case CC_ERR_OUTGOING_QUEUE_FULL: return "CC_ERR_OUTGOING_QUEUE_FULL";
    case CC_ERR_UNRECOVERABLE: return "CC_ERR_UNRECOVERABLE";
    case CC_ERR_CERT_NOT_YET_VALID: return "CC_ERR_CERT_NOT_YET_VALID";
    case CC_ERR_CERT_EXPIRED: return "CC_ERR_CERT_EXPIRED";
    case CC_WARN_POOR_CONNECTION: return "CC_WARN_POOR_CONNECTION";
  }
  return "unknown code";
}
