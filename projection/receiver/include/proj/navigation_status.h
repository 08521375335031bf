/*
 * Announces the head unit's guidance display in discovery and passes the phone's guidance messages
 * to callbacks. Messages arrive in routeMessage, and each kind has a handler that takes the parsed
 * message. The display's properties and the callbacks are given at construction and have no
 * setters, so the object is complete before it can be registered.
 */
#pragma once
// Turn-by-turn guidance from the phone: how the head unit can show it, and
// the phone's status, next-turn and distance messages.
#include <cstdint>

#include <proj/callbacks.h>
#include <proj/endpoint.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace projproto {
// Forward declarations are enough because the handlers take these by reference; code that reads
// their fields must include the generated header.
class NavigationStatus;
class NavigationNextTurnEvent;
class NavigationNextTurnDistanceEvent;
}  // namespace projproto

namespace proj {

enum : uint16_t {
  // These numbers overlap with other services: 0x8003 is a status here but a configuration on a
  // media channel, so a type means something only together with its channel's service.
  NAV_MESSAGE_START = 0x8001,
  NAV_MESSAGE_STOP = 0x8002,
  NAV_MESSAGE_STATUS = 0x8003,
  NAV_MESSAGE_NEXT_TURN = 0x8004,
  NAV_MESSAGE_NEXT_TURN_DISTANCE = 0x8005,
};

// Guidance as images (1) or as enumerated events (2).
enum : int { NAV_TYPE_IMAGE = 1, NAV_TYPE_ENUM = 2 };

class NavigationStatusEndpoint : public ProtocolEndpointBase {
 public:
  // Height comes before width, and both are plain ints, so swapped arguments would still compile.
  NavigationStatusEndpoint(MessageRouter* router, uint8_t serviceId, int minimumIntervalMs,
                           int imageHeight, int imageWidth, int imageColourDepthBits, int type,
                           const shared_ptr<INavigationStatusCallbacks>& callbacks)
      : ProtocolEndpointBase(router, serviceId, false),
        mMinimumIntervalMs(minimumIntervalMs),
        mImageHeight(imageHeight),
        mImageWidth(imageWidth),
        mImageColourDepthBits(imageColourDepthBits),
        mType(type),
        mCallbacks(callbacks) {}

  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) override;
  void start();
  void stop();
  MessageStatus routeMessage(uint8_t channelId, uint16_t type,
                             const shared_ptr<IoBuffer>& message) override;
  void handleNavigationStatus(const projproto::NavigationStatus& status);
  void handleNavigationNextTurnEvent(const projproto::NavigationNextTurnEvent& event);
  void handleNavigationDistanceEvent(const projproto::NavigationNextTurnDistanceEvent& event);

 private:
  int mMinimumIntervalMs;
  int mImageHeight;
  int mImageWidth;
  int mImageColourDepthBits;
  int mType;
  // Holds its own reference, so the callbacks live at least as long as this endpoint.
  shared_ptr<INavigationStatusCallbacks> mCallbacks;
};

}  // namespace proj
