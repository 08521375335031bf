#pragma once
// Browsing the phone's media library: the head unit asks for nodes by path
// and sends browse actions; the phone's node messages reach the callbacks as
// plain structures.
#include <cstdint>
#include <string>

#include <proj/callbacks.h>
#include <proj/cluster_input.h>
#include <proj/endpoint.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace projproto {
class MediaSource;
class MediaList;
class MediaSong;
class MediaRootNode;
class MediaSourceNode;
class MediaListNode;
class MediaSongNode;
}  // namespace projproto

namespace proj {

enum : uint16_t {
  MEDIA_BROWSER_MESSAGE_ROOT_NODE = 0x8001,
  MEDIA_BROWSER_MESSAGE_SOURCE_NODE = 0x8002,
  MEDIA_BROWSER_MESSAGE_LIST_NODE = 0x8003,
  MEDIA_BROWSER_MESSAGE_SONG_NODE = 0x8004,
  MEDIA_BROWSER_MESSAGE_GET_NODE = 0x8005,
  MEDIA_BROWSER_MESSAGE_INPUT = 0x8006,
};

class MediaBrowserEndpoint : public ProtocolEndpointBase {
 public:
  static constexpr uint8_t kServiceId = 11;

  explicit MediaBrowserEndpoint(MessageRouter* router)
      : ProtocolEndpointBase(router, kServiceId, false) {}

  // Set before the endpoint is registered.
  void registerCallbacks(const shared_ptr<IMediaBrowserCallbacks>& callbacks) {
    mCallbacks = callbacks;
  }

  static void copySourceNode(const projproto::MediaSource& in, MediaSourceStruct* out);
  static void copyListNode(const projproto::MediaList& in, MediaListStruct* out);
  static void copySongNode(const projproto::MediaSong& in, MediaSongStruct* out);

  void handleRootNode(const projproto::MediaRootNode& node);
  void handleSourceNode(const projproto::MediaSourceNode& node);
  void handleListNode(const projproto::MediaListNode& node);
  void handleSongNode(const projproto::MediaSongNode& node);

  // 0 once queued for the phone; STATUS_INVALID_CHANNEL while the channel
  // is not open (nothing is sent).
  int mediaGetNode(const std::string& path, uint32_t start, bool getAlbumArt);
  int reportAction(const std::string& path, uint32_t action);

  MessageStatus routeMessage(uint8_t channelId, uint16_t type,
                             const shared_ptr<IoBuffer>& message) override;
  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) override;

 private:
  shared_ptr<IMediaBrowserCallbacks> mCallbacks;
};

}  // namespace proj
