/*
 * Runs the control channel, from the version exchange through the TLS handshake to service
 * discovery and the notices that follow. The order is fixed: start asks for the version, an
 * accepted answer starts the handshake, and a verified peer gets the session installed in the
 * channel manager. Until then routeMessage refuses other control messages; afterwards it parses
 * them and passes them to the callbacks. The send and set methods build the messages for the
 * opposite direction. A ping requested while the discovery answer is being made is held back and
 * sent after it.
 */
#include <proj/channel_manager.h>
#include <proj/controller.h>
#include <proj/router.h>

#include <projproto/control.pb.h>

#include <hu/utf8.h>

#include "rxlog.h"

namespace proj {

namespace {
constexpr size_t kVersionResponseSize = 6;

// Types the phone may send on the control channel.
bool isFromPhone(uint16_t type) {
  switch (type) {
    case MSG_VERSION_RESPONSE:
    case MSG_ENCAPSULATED_SSL:
    case MSG_SERVICE_DISCOVERY_REQUEST:
    case MSG_PING_REQUEST:
    case MSG_PING_RESPONSE:
    case MSG_NAV_FOCUS_REQUEST:
    case MSG_BYEBYE_REQUEST:
    case MSG_BYEBYE_RESPONSE:
    case MSG_VOICE_SESSION_NOTIFICATION:
    case MSG_AUDIO_FOCUS_REQUEST:
    case MSG_CAR_CONNECTED_DEVICES_REQUEST:
    case MSG_USER_SWITCH_REQUEST:
    case MSG_BATTERY_STATUS_NOTIFICATION:
      return true;
    // Types that the head unit itself sends end here, so the phone cannot play them back to us.
    default:
      return false;
  }
}
}  // namespace

Controller::Controller(MessageRouter* router) : ProtocolEndpointBase(router, 0, false) {}

int Controller::start() {
  sendVersionRequest();
  return 0;
}

void Controller::sendVersionRequest() {
  // Type, major and minor, two bytes each with the high byte first; a major of 1 would go out as
  // 00 01.
  const uint8_t msg[6] = {0x00,
                          MSG_VERSION_REQUEST,
                          static_cast<uint8_t>(kProtocolMajor >> 8),
                          static_cast<uint8_t>(kProtocolMajor),
                          static_cast<uint8_t>(kProtocolMinor >> 8),
                          static_cast<uint8_t>(kProtocolMinor)};
  queueOutgoingUnencrypted(msg, sizeof(msg));
  ALOGI("Starting link, car major=%u minor=%u", kProtocolMajor, kProtocolMinor);
}

bool Controller::setClientCreds(const char* rootCaPem, const char* clientCertPem,
                                const char* privateKeyPem) {
  return mSsl.init(rootCaPem, clientCertPem, privateKeyPem);
}

bool Controller::tlsInstalled() const {
  ChannelManager* cm = mRouter ? mRouter->channelManager() : nullptr;
  // The session counts as installed once the channel manager has the wrapper, which
  // handleEncapsulatedSsl sets after the peer is verified. A finished handshake alone is not
  // enough.
  return cm != nullptr && cm->sslWrapper() != nullptr;
}

MessageStatus Controller::routeMessage(uint8_t /*channelId*/, uint16_t type,
                                       const shared_ptr<IoBuffer>& message) {
  if (!isFromPhone(type)) return STATUS_UNEXPECTED_MESSAGE;
  // The body starts after the two type bytes, which the message must contain for the length below
  // not to wrap.
  const uint8_t* body = message->raw() + 2;
  const size_t length = message->length() - 2;

  // Until the TLS session is in place only the version and the handshake
  // may pass; everything else would bypass the peer check.
  const bool secure = tlsInstalled();
  if (type == MSG_VERSION_RESPONSE) {
    // An accepted version cannot be answered again, so the handshake is not started a second time
    // halfway through.
    if (secure || mVersionAccepted) return STATUS_UNEXPECTED_MESSAGE;
    return handleVersionResponse(body, length);
  }
  if (type == MSG_ENCAPSULATED_SSL) {
    // Handshake data is taken just between the accepted version and the installed session.
    if (secure || !mVersionAccepted) return STATUS_UNEXPECTED_MESSAGE;
    return handleEncapsulatedSsl(body, length);
  }
  if (!secure) {
    ALOGW("Control message type %d before TLS refused", type);
    return STATUS_UNEXPECTED_MESSAGE;
  }
  IControllerCallbacks* cb = mCallbacks.get();
  if (cb == nullptr) {
    ALOGW("Dropping control message type %d: no callbacks", type);
    return STATUS_SUCCESS;
  }

  switch (type) {
    case MSG_SERVICE_DISCOVERY_REQUEST: {
      if (!mVersionAccepted) return STATUS_UNEXPECTED_MESSAGE;
      projproto::ServiceDiscoveryRequest req;
      PARSE_OR_UNEXPECTED(req, body, length);
      {
        Autolock l(mDiscoveryLock);
        // Set before the callback runs, because the callback itself may ask for a ping.
        mAnsweringDiscovery = true;
      }
      cb->serviceDiscoveryRequestCallback(req.small_icon(), req.medium_icon(), req.large_icon(),
                                          req.label(), req.device_name());
      // Built after the callback has returned, so it carries the values that the fields hold at
      // that point.
      sendServiceDiscoveryResponse();
      // A ping asked for while the answer was being made goes right after it.
      bool held = false;
      int64_t stamp = 0;
      bool bugReport = false;
      {
        Autolock l(mDiscoveryLock);
        // The flag is cleared and the held ping taken under one lock: a ping from another thread
        // is either held in time to be seen here or finds the flag clear and goes out by itself.
        mAnsweringDiscovery = false;
        held = mHeldPing;
        stamp = mHeldPingStamp;
        bugReport = mHeldPingBugReport;
        mHeldPing = false;
      }
      // Called with the lock released, since sendPingRequest takes mDiscoveryLock again.
      if (held) sendPingRequest(stamp, bugReport);
      return STATUS_SUCCESS;
    }
    case MSG_PING_REQUEST: {
      projproto::PingRequest req;
      PARSE_OR_UNEXPECTED(req, body, length);
      if (req.has_bug_report() && req.bug_report()) cb->bugreportRequestCallback(req.timestamp());
      projproto::PingResponse resp;
      // The phone's own timestamp goes back unchanged, so it can match the answer to its request.
      resp.set_timestamp(req.timestamp());
      if (req.has_data()) resp.set_data(req.data());
      sendMessage(MSG_PING_RESPONSE, resp);
      return STATUS_SUCCESS;
    }
    case MSG_PING_RESPONSE: {
      projproto::PingResponse resp;
      PARSE_OR_UNEXPECTED(resp, body, length);
      cb->pingResponseCallback(resp.timestamp());
      return STATUS_SUCCESS;
    }
    case MSG_NAV_FOCUS_REQUEST: {
      projproto::NavFocusRequestNotification req;
      PARSE_OR_UNEXPECTED(req, body, length);
      cb->navigationFocusCallback(static_cast<NavFocusType>(req.focus_type()));
      return STATUS_SUCCESS;
    }
    case MSG_BYEBYE_REQUEST: {
      projproto::ByeByeRequest req;
      PARSE_OR_UNEXPECTED(req, body, length);
      cb->byeByeRequestCallback(static_cast<ByeByeReason>(req.reason()));
      return STATUS_SUCCESS;
    }
    case MSG_BYEBYE_RESPONSE: {
      projproto::ByeByeResponse resp;
      PARSE_OR_UNEXPECTED(resp, body, length);
      cb->byeByeResponseCallback();
      return STATUS_SUCCESS;
    }
    case MSG_VOICE_SESSION_NOTIFICATION: {
      projproto::VoiceSessionNotification n;
      PARSE_OR_UNEXPECTED(n, body, length);
      cb->voiceSessionNotificationCallback(static_cast<VoiceSessionStatus>(n.status()));
      return STATUS_SUCCESS;
    }
    case MSG_AUDIO_FOCUS_REQUEST: {
      projproto::AudioFocusRequestNotification n;
      PARSE_OR_UNEXPECTED(n, body, length);
      cb->audioFocusRequestCallback(static_cast<AudioFocusRequestType>(n.request()));
      return STATUS_SUCCESS;
    }
    case MSG_CAR_CONNECTED_DEVICES_REQUEST: {
      projproto::CarConnectedDevicesRequest req;
      PARSE_OR_UNEXPECTED(req, body, length);
      cb->carConnectedDevicesRequestCallback();
      return STATUS_SUCCESS;
    }
    case MSG_USER_SWITCH_REQUEST: {
      projproto::UserSwitchRequest req;
      PARSE_OR_UNEXPECTED(req, body, length);
      // Without a selected device in the request, the callback still runs and gets this
      // default-constructed value.
      ConnectedDeviceStruct device;
      if (req.has_selected_device()) {
        device.deviceName = req.selected_device().device_name();
        device.deviceId = req.selected_device().device_id();
      }
      cb->userSwitchRequestCallback(device);
      return STATUS_SUCCESS;
    }
    case MSG_BATTERY_STATUS_NOTIFICATION: {
      projproto::BatteryStatusNotification n;
      PARSE_OR_UNEXPECTED(n, body, length);
      cb->batteryStatusNotificationCallback(n.battery_level(), n.time_remaining(),
                                            n.battery_critical());
      return STATUS_SUCCESS;
    }
    // Reached by no type in practice: the version and handshake types have returned above, and the
    // rest of isFromPhone's list has a case here.
    default:
      return STATUS_UNEXPECTED_MESSAGE;
  }
}

MessageStatus Controller::handleVersionResponse(const uint8_t* body, size_t length) {
  // Major, minor and status: anything shorter is no answer to our request.
  if (length < kVersionResponseSize) {
    ALOGE("Version response too short: %zu bytes", length);
    return STATUS_UNEXPECTED_MESSAGE;
  }
  // High byte first: a body starting 00 01 00 07 reads as major 1, minor 7.
  const uint16_t major = static_cast<uint16_t>((body[0] << 8) | body[1]);
  const uint16_t minor = static_cast<uint16_t>((body[2] << 8) | body[3]);
  ALOGI("Phone reported version major=%hu minor=%hu", major, minor);
  mVersionAccepted.store(body[4] == 0);
  if (mVersionAccepted.load()) startAuthentication();
  return STATUS_SUCCESS;
}

// Makes the TLS client's opening message by running the handshake with no input.
MessageStatus Controller::startAuthentication() {
  IoBuffer out;
  const int r = mSsl.handshake(nullptr, 0, &out);
  // A negative result is the normal one here, as the handshake still waits for the phone; a
  // finished handshake is impossible at this point, so 0 or more is an error.
  if (r >= 0) {
    ALOGE("Could not start the TLS handshake (%d)", r);
    return STATUS_INTERNAL_ERROR;
  }
  // Handshake bytes travel in clear because there is no session yet to seal them.
  if (out.length() > 0) queueOutgoingUnencrypted(out.raw(), out.length());
  return STATUS_SUCCESS;
}

MessageStatus Controller::handleEncapsulatedSsl(const uint8_t* body, size_t length) {
  IoBuffer out;
  const int r = mSsl.handshake(body, length, &out);
  // The handshake is still going and has something to say: send it and wait for the phone's next
  // message.
  if (r < 0 && out.length() > 0) {
    queueOutgoingUnencrypted(out.raw(), out.length());
    return STATUS_SUCCESS;
  }
  // Starts as a failure, so the session is accepted in one case alone: the handshake reports 1 and
  // verifyPeer then succeeds.
  MessageStatus status = STATUS_AUTHENTICATION_FAILURE;
  if (r == 1) status = mSsl.verifyPeer();
  if (status != STATUS_SUCCESS) {
    authenticationFailed(status);
    // The message itself was handled, so the router gets success; the failure has already gone to
    // the phone and the callbacks.
    return STATUS_SUCCESS;
  }
  // Installed before the answer is sent: the phone may send sealed frames as soon as it reads it,
  // and queueIncoming treats those as a framing error while no wrapper is set. The wrapper is a
  // member here, so this object must outlive its use by the channel manager.
  if (ChannelManager* cm = mRouter ? mRouter->channelManager() : nullptr) cm->setSslWrapper(&mSsl);
  sendAuthResponse(STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// Also used when authentication fails and no wrapper is installed; encodeFrame would then drop a
// frame marked encrypted.
void Controller::sendAuthResponse(MessageStatus status) {
  projproto::AuthResponse auth;
  auth.set_status(status);
  sendMessage(MSG_AUTH_COMPLETE, auth, false);
}

void Controller::authenticationFailed(MessageStatus status) {
  // Queued before the callbacks hear of the failure, as they may react by ending the link.
  sendAuthResponse(status);
  ALOGE("Shutting down connection due to auth failure.");
  if (mCallbacks) mCallbacks->unrecoverableErrorCallback(status);
}

void Controller::reportUnrecoverableError(MessageStatus err) {
  if (mCallbacks) {
    mCallbacks->unrecoverableErrorCallback(err);
  } else {
    ALOGE("Unrecoverable error %d (%s): no callbacks", err, status_name(err));
  }
}

void Controller::setNavigationFocus(int focusType) {
  projproto::NavFocusNotification n;
  n.set_focus_type(focusType);
  sendMessage(MSG_NAV_FOCUS_NOTIFICATION, n);
}

void Controller::sendByeByeRequest(int reason) {
  projproto::ByeByeRequest req;
  req.set_reason(reason);
  sendMessage(MSG_BYEBYE_REQUEST, req);
}

void Controller::sendByeByeResponse() {
  projproto::ByeByeResponse resp;
  sendMessage(MSG_BYEBYE_RESPONSE, resp);
}

void Controller::setAudioFocus(int focusState, bool unsolicited) {
  projproto::AudioFocusNotification n;
  n.set_focus_state(focusState);
  n.set_unsolicited(unsolicited);
  sendMessage(MSG_AUDIO_FOCUS_NOTIFICATION, n);
}

void Controller::setCallAvailability(bool available) {
  projproto::CallAvailabilityStatus s;
  s.set_call_available(available);
  sendMessage(MSG_CALL_AVAILABILITY_STATUS, s);
}

void Controller::sendUserSwitchResponse(int status, const ConnectedDeviceStruct& device) {
  projproto::UserSwitchResponse resp;
  resp.set_status(status);
  // Names are repaired for protobuf, while the device id is passed on unchanged.
  resp.mutable_selected_device()->set_device_name(hu::utf8_fix(device.deviceName));
  resp.mutable_selected_device()->set_device_id(device.deviceId);
  sendMessage(MSG_USER_SWITCH_RESPONSE, resp);
}

void Controller::sendCarConnectedDevices(const std::vector<ConnectedDeviceStruct>& devices,
                                         bool unsolicited, bool finalList) {
  projproto::CarConnectedDevices msg;
  for (const ConnectedDeviceStruct& d : devices) {
    projproto::ConnectedDevice* cd = msg.add_connected_devices();
    cd->set_device_name(hu::utf8_fix(d.deviceName));
    cd->set_device_id(d.deviceId);
  }
  // Together with the final flag this describes the list as a whole, so an empty device list is
  // still sent as a message.
  msg.set_unsolicited(unsolicited);
  msg.set_final_list(finalList);
  sendMessage(MSG_CAR_CONNECTED_DEVICES, msg);
}

void Controller::sendPingRequest(int64_t timestamp, bool bugReport) {
  {
    // The phone sees the discovery answer first: a ping started by the
    // discovery callback waits for it (without blocking the caller).
    Autolock l(mDiscoveryLock);
    if (mAnsweringDiscovery) {
      // There is room for one ping: another request during the same answer replaces the earlier
      // timestamp and flag.
      mHeldPing = true;
      mHeldPingStamp = timestamp;
      mHeldPingBugReport = bugReport;
      return;
    }
  }
  projproto::PingRequest req;
  req.set_timestamp(timestamp);
  req.set_bug_report(bugReport);
  sendMessage(MSG_PING_REQUEST, req);
}

void Controller::sendServiceDiscoveryUpdate(ProtocolEndpointBase* endpoint) {
  if (endpoint == nullptr) return;
  projproto::ServiceDiscoveryResponse scratch;
  // The endpoint describes itself in a throwaway response, so the same addDiscoveryInfo serves
  // both the full answer and this single-service update.
  endpoint->addDiscoveryInfo(&scratch);
  if (scratch.services_size() == 0) {
    ALOGW("Service %d describes nothing; no update sent", endpoint->serviceId());
    return;
  }
  projproto::ServiceDiscoveryUpdate update;
  // Swap moves the description over without copying it. An update has room for one service, so the
  // first entry is the one taken.
  update.mutable_service()->Swap(scratch.mutable_services(0));
  sendMessage(MSG_SERVICE_DISCOVERY_UPDATE, update);
}

void Controller::sendServiceDiscoveryResponse() {
  // A protobuf string is UTF-8: what the configuration holds is repaired.
  projproto::ServiceDiscoveryResponse resp;
  resp.set_make(hu::utf8_fix(vehicleMake));
  resp.set_model(hu::utf8_fix(vehicleModel));
  resp.set_year(hu::utf8_fix(vehicleModelYear));
  resp.set_vehicle_id(hu::utf8_fix(vehicleId));
  resp.set_driver_position(driverPosition);
  resp.set_head_unit_make(hu::utf8_fix(headUnitMake));
  resp.set_head_unit_model(hu::utf8_fix(headUnitModel));
  resp.set_head_unit_software_build(hu::utf8_fix(headUnitSoftwareBuild));
  resp.set_head_unit_software_version(hu::utf8_fix(headUnitSoftwareVersion));
  resp.set_session_config(sessionConfiguration);
  resp.set_display_name(hu::utf8_fix(displayName));
  // A probe gets the vehicle and head unit data without the list of services, and the flag below
  // tells the phone so.
  if (!probeOnly && mRouter != nullptr) mRouter->populateServiceDiscoveryResponse(&resp);
  resp.set_probe_only(probeOnly);
  sendMessage(MSG_SERVICE_DISCOVERY_RESPONSE, resp);
}

}  // namespace proj
