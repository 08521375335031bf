/*
 * Receives turn-by-turn navigation from the phone and forwards it to the application's callbacks.
 * Discovery announces how often updates may come and whether turn images are wanted, start and
 * stop send the matching messages to the phone, and routeMessage parses the three kinds of update
 * and passes each to its handler. The handlers replace absent optional fields with fixed values,
 * so the callbacks need no presence flags.
 */
#include <proj/navigation_status.h>
#include <proj/router.h>

#include <projproto/control.pb.h>
#include <projproto/endpoints.pb.h>
#include <projproto/services.pb.h>

#include "rxlog.h"

namespace proj {

void NavigationStatusEndpoint::addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) {
  projproto::Service* s = response->add_services();
  s->set_id(serviceId());
  projproto::NavigationStatusService* n = s->mutable_navigation_status_service();
  n->set_minimum_interval_ms(mMinimumIntervalMs);
  n->set_type(mType);
  // Image dimensions are announced only for the image type; for other types the options stay
  // absent from the response.
  if (mType == NAV_TYPE_IMAGE) {
    projproto::NavigationStatusService_ImageOptions* o = n->mutable_image_options();
    o->set_height(mImageHeight);
    o->set_width(mImageWidth);
    o->set_colour_depth_bits(mImageColourDepthBits);
  }
}

void NavigationStatusEndpoint::start() {
  projproto::NavigationStatusStart msg;
  sendMessage(NAV_MESSAGE_START, msg);
}

void NavigationStatusEndpoint::stop() {
  projproto::NavigationStatusStop msg;
  sendMessage(NAV_MESSAGE_STOP, msg);
}

MessageStatus NavigationStatusEndpoint::routeMessage(uint8_t channelId, uint16_t type,
                                                     const shared_ptr<IoBuffer>& message) {
  // The type is checked before the callbacks, so an unknown message is reported as unexpected even
  // while no callbacks are set. A known one is then dropped with success, which keeps the router
  // from answering with an error.
  if (type != NAV_MESSAGE_STATUS && type != NAV_MESSAGE_NEXT_TURN &&
      type != NAV_MESSAGE_NEXT_TURN_DISTANCE) {
    return STATUS_UNEXPECTED_MESSAGE;
  }
  if (!mCallbacks) {
    ALOGW("Dropping navigation message type %d on channel %d: no callbacks", type, channelId);
    return STATUS_SUCCESS;
  }
  const uint8_t* body = message->raw() + 2;
  const uint32_t length = message->length() - 2;
  if (type == NAV_MESSAGE_STATUS) {
    projproto::NavigationStatus m;
    PARSE_OR_UNEXPECTED(m, body, length);
    handleNavigationStatus(m);
  } else if (type == NAV_MESSAGE_NEXT_TURN) {
    projproto::NavigationNextTurnEvent m;
    PARSE_OR_UNEXPECTED(m, body, length);
    handleNavigationNextTurnEvent(m);
  } else {
    projproto::NavigationNextTurnDistanceEvent m;
    PARSE_OR_UNEXPECTED(m, body, length);
    handleNavigationDistanceEvent(m);
  }
  return STATUS_SUCCESS;
}

void NavigationStatusEndpoint::handleNavigationStatus(const projproto::NavigationStatus& m) {
  mCallbacks->navigationStatusCallback(m.status());
}

void NavigationStatusEndpoint::handleNavigationNextTurnEvent(
    const projproto::NavigationNextTurnEvent& m) {
  mCallbacks->navigationNextTurnCallback(m.road(), m.has_turn_side() ? m.turn_side() : 0, m.event(),
                                         m.has_image() ? m.image() : std::string(),
                                         m.has_turn_angle() ? m.turn_angle() : -1,
                                         m.has_turn_number() ? m.turn_number() : -1);
}

void NavigationStatusEndpoint::handleNavigationDistanceEvent(
    const projproto::NavigationNextTurnDistanceEvent& m) {
  // A distance without a unit, or with unit 0, cannot be displayed, so the whole event is dropped,
  // its metres and seconds included. The message still counts as handled.
  if (!m.has_display_distance_unit() || m.display_distance_unit() == 0) return;
  mCallbacks->navigationNextTurnDistanceCallback(
      m.distance_meters(), m.time_to_turn_seconds(), m.display_distance_e3(),
      static_cast<NavDistanceUnit>(m.display_distance_unit()));
}

}  // namespace proj
