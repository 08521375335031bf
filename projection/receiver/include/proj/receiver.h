#pragma once
// One object per projection link: the router, the channel manager and the
// control endpoint, and the few operations the session layer and the
// transport threads need.
#include <cstddef>
#include <cstdint>

#include <proj/callbacks.h>
#include <proj/channel_manager.h>
#include <proj/controller.h>
#include <proj/iobuffer.h>
#include <proj/router.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace proj {

class ProjReceiver {
 public:
  ProjReceiver();
  virtual ~ProjReceiver() = default;
  ProjReceiver(const ProjReceiver&) = delete;
  ProjReceiver& operator=(const ProjReceiver&) = delete;

  // Wires the three parts, opens channel 0 for the controller and hands
  // the router's unrecoverable errors to the controller callbacks.
  bool init(const shared_ptr<IControllerCallbacks>& callbacks);
  // Sends the version request.
  int start();
  void prepareShutdown() { mChannelManager.prepareShutdown(); }
  void shutdown();

  // Transport threads.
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
  bool getQueuedControlFrame(IoBuffer* out) { return mChannelManager.getQueuedControlFrame(out); }

  // Endpoints: register before start; an update also tells the phone.
  bool registerService(ProtocolEndpointBase* endpoint) { return mRouter.registerService(endpoint); }
  bool updateService(ProtocolEndpointBase* endpoint);

  MessageRouter& router() { return mRouter; }
  ChannelManager& channelManager() { return mChannelManager; }
  Controller& controller() { return mController; }

 private:
  MessageRouter mRouter;
  ChannelManager mChannelManager;
  Controller mController;
};

}  // namespace proj
