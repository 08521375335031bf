#pragma once
// Base of every service endpoint.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <proj/iobuffer.h>
#include <proj/kit.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace google::protobuf {
class MessageLite;
}
namespace projproto {
class ServiceDiscoveryResponse;
}

namespace proj {

class MessageRouter;

constexpr uint8_t kNoService = 255;

class ProtocolEndpointBase {
 public:
  ProtocolEndpointBase(MessageRouter* router, uint8_t serviceId, bool raw = false)
      : mRouter(router), mServiceId(serviceId), mRaw(raw) {}
  virtual ~ProtocolEndpointBase() = default;
  ProtocolEndpointBase(const ProtocolEndpointBase&) = delete;
  ProtocolEndpointBase& operator=(const ProtocolEndpointBase&) = delete;

  virtual bool onChannelClosed(uint8_t channelId);
  virtual bool mayOpenChannel(uint8_t channelId);
  // The router calls it holding sendLock(): it must not send.
  virtual void onChannelOpened(uint8_t channelId);
  // The body starts two bytes into the message window.
  virtual MessageStatus routeMessage(uint8_t channelId, uint16_t type,
                                     const shared_ptr<IoBuffer>& message);
  virtual MessageStatus handleRawMessage(uint8_t channelId, const shared_ptr<IoBuffer>& message);
  virtual void addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) = 0;

  // Send on the endpoint's channel while it is open; dropped otherwise (-5).
  MessageStatus queueOutgoing(const void* data, size_t length);
  MessageStatus queueOutgoingUnencrypted(const void* data, size_t length);

  // Marshals type and body and sends them on the endpoint's channel.
  MessageStatus sendMessage(uint16_t type, const google::protobuf::MessageLite& body,
                            bool encrypted = true);

  // Held by every send and by the router while it opens the endpoint's
  // channel and queues the phone's answer: a send finds the channel closed
  // only while the phone cannot have the answer yet, and never goes out
  // ahead of it.
  ProjMutex& sendLock() { return mSendLock; }

  bool isChannelOpen() const { return mChannelOpen.load(); }
  uint8_t channelId() const { return mChannelId.load(); }
  MessageRouter* router() const { return mRouter; }
  uint8_t serviceId() const { return mServiceId; }
  bool isRaw() const { return mRaw; }

 protected:
  // Read by sending threads while the reader thread opens and closes.
  std::atomic<bool> mChannelOpen{false};
  std::atomic<uint8_t> mChannelId{0};
  MessageRouter* mRouter;
  uint8_t mServiceId;
  bool mRaw;
  ProjMutex mSendLock;
};

}  // namespace proj
