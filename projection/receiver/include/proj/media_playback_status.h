#pragma once
// What the phone's media player is doing and playing, copied into plain
// structures for the callbacks; and a playback action back to the phone.
#include <cstdint>

#include <proj/callbacks.h>
#include <proj/cluster_input.h>
#include <proj/endpoint.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace projproto {
class MediaPlaybackStatus;
class MediaPlaybackMetadata;
}  // namespace projproto

namespace proj {

enum : uint16_t {
  MEDIA_PLAYBACK_MESSAGE_STATUS = 0x8001,
  MEDIA_PLAYBACK_MESSAGE_INPUT = 0x8002,
  MEDIA_PLAYBACK_MESSAGE_METADATA = 0x8003,
};

class MediaPlaybackStatusEndpoint : public ProtocolEndpointBase {
 public:
  static constexpr uint8_t kServiceId = 10;

  explicit MediaPlaybackStatusEndpoint(MessageRouter* router)
      : ProtocolEndpointBase(router, kServiceId, false) {}

  // Set before the endpoint is registered.
  void registerCallbacks(const shared_ptr<IMediaPlaybackStatusCallbacks>& callbacks) {
    mCallbacks = callbacks;
  }

  void handleMediaPlaybackStatus(const projproto::MediaPlaybackStatus& status);
  void handleMediaPlaybackMetadata(const projproto::MediaPlaybackMetadata& metadata);
  int reportAction(uint32_t action);

  MessageStatus routeMessage(uint8_t channelId, uint16_t type,
                             const shared_ptr<IoBuffer>& message) override;
  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) override;

 private:
  shared_ptr<IMediaPlaybackStatusCallbacks> mCallbacks;
};

}  // namespace proj
