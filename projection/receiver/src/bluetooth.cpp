/*
 * Exchanges Bluetooth pairing messages with the phone over the projection link. The car's address
 * and pairing methods go out in service discovery; pairing requests and authentication results
 * come in through routeMessage, are parsed and then handed to the callbacks. The car side answers
 * with sendPairingResponse and sendAuthData.
 */
#include <proj/bluetooth.h>
#include <proj/router.h>

#include <projproto/control.pb.h>
#include <projproto/endpoints.pb.h>
#include <projproto/services.pb.h>

#include <hu/utf8.h>

#include "rxlog.h"

namespace proj {

void BluetoothEndpoint::sendPairingResponse(int status, bool alreadyPaired) {
  projproto::BluetoothPairingResponse resp;
  resp.set_status(status);
  resp.set_already_paired(alreadyPaired);
  sendMessage(BLUETOOTH_MESSAGE_PAIRING_RESPONSE, resp);
}

void BluetoothEndpoint::sendAuthData(const std::string& data,
                                     const BluetoothPairingMethod& method) {
  projproto::BluetoothAuthenticationData auth;
  // Repaired first because a protobuf string field must hold valid UTF-8.
  auth.set_auth_data(hu::utf8_fix(data));
  auth.set_pairing_method(method);
  // The passkey or PIN itself is never logged.
  if (sendMessage(BLUETOOTH_MESSAGE_AUTHENTICATION_DATA, auth) == STATUS_SUCCESS) {
    ALOGI("Bluetooth authentication data sent, pairing method %d", static_cast<int>(method));
  }
}

// Uses mCallbacks without a check, as handleAuthenticationResult does; routeMessage tests the
// pointer before calling either.
void BluetoothEndpoint::handlePairingRequest(const projproto::BluetoothPairingRequest& request) {
  mCallbacks->onPairingRequest(request.phone_address(), request.pairing_method());
}

void BluetoothEndpoint::handleAuthenticationResult(
    const projproto::BluetoothAuthenticationResult& result) {
  mCallbacks->onAuthenticationResult(result.status());
}

MessageStatus BluetoothEndpoint::routeMessage(uint8_t channelId, uint16_t type,
                                              const shared_ptr<IoBuffer>& message) {
  // Skips the two type bytes; a message shorter than that would wrap the length.
  const uint8_t* body = message->raw() + 2;
  const uint32_t length = message->length() - 2;
  if (type == BLUETOOTH_MESSAGE_PAIRING_REQUEST) {
    projproto::BluetoothPairingRequest req;
    // Parsed before the callbacks are looked at, so a malformed request is refused as unexpected
    // even when nobody listens, while a well-formed one is dropped with success.
    PARSE_OR_UNEXPECTED(req, body, length);
    if (!mCallbacks) {
      ALOGW("Dropping Bluetooth pairing request on channel %d: no callbacks", channelId);
      return STATUS_SUCCESS;
    }
    handlePairingRequest(req);
    return STATUS_SUCCESS;
  }
  if (type == BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT) {
    projproto::BluetoothAuthenticationResult res;
    PARSE_OR_UNEXPECTED(res, body, length);
    if (!mCallbacks) {
      ALOGW("Dropping Bluetooth authentication result on channel %d: no callbacks", channelId);
      return STATUS_SUCCESS;
    }
    handleAuthenticationResult(res);
    return STATUS_SUCCESS;
  }
  return STATUS_UNEXPECTED_MESSAGE;
}

void BluetoothEndpoint::addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) {
  projproto::Service* s = response->add_services();
  s->set_id(serviceId());
  projproto::BluetoothService* bt = s->mutable_bluetooth_service();
  bt->set_car_address(hu::utf8_fix(mCarAddress));
  // One repeated entry goes out per configured method, in the order of mMethods; an empty list
  // advertises none.
  for (int32_t m : mMethods) bt->add_supported_pairing_methods(m);
}

}  // namespace proj
