#pragma once
// Maps channels to service endpoints, routes inbound messages and answers
// the phone's channel-control requests.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include <proj/endpoint.h>
#include <proj/iobuffer.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace google::protobuf {
class MessageLite;
}

namespace proj {

class ChannelManager;
struct Frame;

// Channel-control message types.
enum : uint16_t {
  MSG_CHANNEL_OPEN_REQUEST = 7,
  MSG_CHANNEL_OPEN_RESPONSE = 8,
  MSG_CHANNEL_CLOSE_NOTIFICATION = 9,
  MSG_UNEXPECTED_MESSAGE = 0x00FF,
};

class MessageRouter {
 public:
  static constexpr int kMaxServices = 255;
  static constexpr int kMaxChannels = 256;

  MessageRouter();

  bool init(ChannelManager* channelManager);
  void shutdown();
  void setupMapping(uint8_t serviceId, uint8_t channelId);
  bool registerService(ProtocolEndpointBase* endpoint);
  bool updateService(ProtocolEndpointBase* endpoint);
  // Before an endpoint is deleted while the link may still run: closes its
  // channels (closeChannel), empties its service slot and waits until no
  // routing still uses it. False when the slot holds another endpoint.
  bool unregisterService(ProtocolEndpointBase* endpoint);

  MessageStatus routeMessage(uint8_t channelId, const shared_ptr<IoBuffer>& message);
  MessageStatus routeChannelControlMsg(const shared_ptr<Frame>& frame, const uint8_t* payload,
                                       size_t length);

  MessageStatus queueOutgoing(uint8_t channelId, const void* data, size_t length);
  MessageStatus queueOutgoingUnencrypted(uint8_t channelId, const void* data, size_t length);

  static bool marshallProto(uint16_t type, const google::protobuf::MessageLite& message,
                            IoBuffer* out);
  MessageStatus sendChannelOpenResp(uint8_t channelId, MessageStatus status);
  // The head unit's close: unmaps the channel, tells its endpoint, sends a
  // ChannelCloseNotification and unregisters the channel from the channel
  // manager once that is out, so the phone may open it again.
  bool closeChannel(uint8_t channelId);
  // The link ended (the reader thread calls it as it leaves): every channel
  // but the control channel is unmapped and its endpoint told it closed, as
  // by the phone's close. Nothing is sent.
  void linkEnded();
  // Queues 0x00 0xFF; gives -253 once queued, else the queueing failure.
  MessageStatus sendUnexpectedMessage(uint8_t channelId);
  void unrecoverableError(MessageStatus err);
  void populateServiceDiscoveryResponse(projproto::ServiceDiscoveryResponse* response);
  static uint16_t extractType(const uint8_t* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
  }

  // Where unrecoverable errors go: the control endpoint installs itself here
  // to hand them to its controller callbacks.
  void setUnrecoverableErrorSink(std::function<void(MessageStatus)> sink);

  // Null before init and after shutdown.
  ChannelManager* channelManager() const { return mChannelManager.load(); }

  // Test and diagnostics view of the tables.
  uint8_t channelMapping(uint8_t channelId) const { return mChannelMap[channelId].load(); }
  ProtocolEndpointBase* service(uint8_t serviceId) const {
    return serviceId < kMaxServices ? mServices[serviceId].load() : nullptr;
  }

 private:
  MessageStatus handleChannelOpenReq(uint8_t channelId, int32_t serviceId);
  void notifyChannelOpened(uint8_t channelId, int32_t serviceId, MessageStatus result);
  MessageStatus handleChannelCloseNotif(uint8_t channelId);
  void closeMappedChannel(uint8_t channelId, ProtocolEndpointBase* endpoint);
  // Routing runs on the reader thread only; these count its dispatches so
  // that unregisterService can wait for the one in progress.
  friend class DispatchScope;
  void waitForDispatch();
  std::atomic<uint64_t> mDispatchStarted{0};
  std::atomic<uint64_t> mDispatchDone{0};
  std::atomic<int> mDispatchWaiters{0};
  std::mutex mDispatchLock;
  std::condition_variable mDispatchCv;

  std::atomic<uint8_t> mChannelMap[kMaxChannels];
  std::atomic<ProtocolEndpointBase*> mServices[kMaxServices];
  std::atomic<ChannelManager*> mChannelManager{nullptr};
  std::function<void(MessageStatus)> mErrorSink;
};

}  // namespace proj
