/*
 * Announces the car's Wi-Fi BSSID in service discovery and answers the phone's request for the
 * network credentials. A request is parsed first, then the callbacks fill in the credentials, and
 * the answer goes out on the same channel.
 */
#include <proj/channel_manager.h>
#include <proj/router.h>
#include <proj/wifi_projection.h>

#include <projproto/control.pb.h>
#include <projproto/endpoints.pb.h>
#include <projproto/services.pb.h>

#include <hu/utf8.h>

#include "rxlog.h"

namespace proj {

void WifiProjectionEndpoint::addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) {
  projproto::Service* s = response->add_services();
  s->set_id(serviceId());
  s->mutable_wifi_projection_service()->set_bssid(hu::utf8_fix(mCarWifiBssid));
}

MessageStatus WifiProjectionEndpoint::routeMessage(uint8_t channelId, uint16_t type,
                                                   const shared_ptr<IoBuffer>& message) {
  if (type != WIFI_MESSAGE_CREDENTIALS_REQUEST) return STATUS_UNEXPECTED_MESSAGE;
  projproto::WifiCredentialsRequest req;
  // The first two bytes hold the message type, so the protobuf body starts after them.
  PARSE_OR_UNEXPECTED(req, message->raw() + 2, message->length() - 2);
  if (!mCallbacks) {
    ALOGW("Dropping Wi-Fi credentials request on channel %d: no callbacks", channelId);
    // The request itself was valid, so it counts as handled although no answer goes out.
    return STATUS_SUCCESS;
  }
  handleWifiCredentialsRequest();
  return STATUS_SUCCESS;
}

void WifiProjectionEndpoint::handleWifiCredentialsRequest() {
  // The credentials travel only inside the TLS session.
  ChannelManager* cm = mRouter ? mRouter->channelManager() : nullptr;
  if (cm == nullptr || cm->sslWrapper() == nullptr) {
    ALOGE("Wi-Fi credentials request refused: link not encrypted");
    return;
  }
  // Checked before the callback, so a closed channel never makes it hand out credentials.
  if (!isChannelOpen()) return;
  CarWifiCredentialsStruct creds;
  mCallbacks->onWifiCredentialsRequest(&creds);
  projproto::WifiCredentialsResponse resp;
  resp.set_ssid(hu::utf8_fix(creds.ssid));
  resp.set_password(hu::utf8_fix(creds.password));
  resp.set_security_mode(creds.securityMode);
  for (int32_t c : creds.channels) resp.add_channels(c);
  sendMessage(WIFI_MESSAGE_CREDENTIALS_RESPONSE, resp);
  ALOGI("Wi-Fi credentials sent on channel %d", channelId());
}

}  // namespace proj
