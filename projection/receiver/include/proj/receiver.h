#pragma once
// One object per projection link. This core holds the router and the channel
// manager and offers what the transport threads call; the control endpoint
// and the set-up operations join it with the control channel.
#include <cstddef>
#include <cstdint>

#include <proj/channel_manager.h>
#include <proj/iobuffer.h>
#include <proj/router.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace proj {

class ProjReceiver {
 public:
  ProjReceiver() = default;
  virtual ~ProjReceiver() = default;
  ProjReceiver(const ProjReceiver&) = delete;
  ProjReceiver& operator=(const ProjReceiver&) = delete;

  void prepareShutdown() { mChannelManager.prepareShutdown(); }
  int getAdditionalBytesToRead(const uint8_t header[4]) {
    return ChannelManager::getAdditionalBytesToRead(header);
  }
  shared_ptr<IoBuffer> allocateBuffer(uint32_t size) {
    return shared_ptr<IoBuffer>(new IoBuffer(size));
  }
  MessageStatus queueIncoming(const shared_ptr<IoBuffer>& buffer) {
    return mChannelManager.queueIncoming(buffer);
  }
  MessageStatus queueIncoming(const void* data, size_t length);
  bool getEncodedFrame(IoBuffer* out) { return mChannelManager.getEncodedFrame(out); }

  MessageRouter& router() { return mRouter; }
  ChannelManager& channelManager() { return mChannelManager; }

 private:
  MessageRouter mRouter;
  ChannelManager mChannelManager;
};

}  // namespace proj
