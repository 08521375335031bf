/*
 * Routes messages between the phone's channels and the registered endpoints. One table maps each
 * channel to a service id and another maps each service id to its endpoint, so a message takes two
 * lookups to reach its handler. Channel open and close requests from the phone change the first
 * table, registration changes the second, and outgoing messages go through the channel manager.
 * The tables are atomics and are read without a lock; instead, every dispatch is counted, and
 * unregisterService waits for running dispatches before it returns.
 */
#include <proj/channel_manager.h>
#include <proj/router.h>

#include <projproto/control.pb.h>

#include <cstring>

#include "rxlog.h"

namespace proj {

namespace {
// The router whose dispatch this thread is inside, if any.
thread_local const MessageRouter* tDispatching = nullptr;
}  // namespace

// Marks one dispatch of the reader thread (nested calls count once).
class DispatchScope {
 public:
  // A dispatch nested inside another on the same thread is not counted, so the outer one keeps
  // waiters waiting until the endpoint code has fully returned.
  explicit DispatchScope(MessageRouter* r) : mRouter(r), mOuter(tDispatching != r) {
    if (!mOuter) return;
    tDispatching = r;
    // Counted before any table is read. A dispatch that could still find an endpoint in its slot
    // is therefore already visible to waitForDispatch.
    r->mDispatchStarted.fetch_add(1);
  }
  ~DispatchScope() {
    if (!mOuter) return;
    tDispatching = nullptr;
    // The done count rises before the waiters are checked, while a waiter announces itself before
    // checking the count. Whichever comes second sees the other, so no wake-up is missed.
    mRouter->mDispatchDone.fetch_add(1);
    if (mRouter->mDispatchWaiters.load() > 0) {
      // Taking the lock ensures that a waiter is either already asleep or has yet to check the
      // count, so the notification cannot fall between its check and its wait.
      std::lock_guard<std::mutex> l(mRouter->mDispatchLock);
      mRouter->mDispatchCv.notify_all();
    }
  }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

 private:
  MessageRouter* mRouter;
  bool mOuter;
};

MessageRouter::MessageRouter() { init(nullptr); }

// Empties both tables, so it has to run before services are registered; a later call would forget
// them without telling the endpoints.
bool MessageRouter::init(ChannelManager* channelManager) {
  mChannelManager.store(channelManager);
  for (auto& c : mChannelMap) c.store(kNoService);
  for (auto& s : mServices) s.store(nullptr);
  return true;
}

// Only the manager is dropped. Mappings and services stay, but sends through the router now return
// STATUS_INVALID_CHANNEL.
void MessageRouter::shutdown() { mChannelManager.store(nullptr); }

void MessageRouter::setupMapping(uint8_t serviceId, uint8_t channelId) {
  mChannelMap[channelId].store(serviceId);
}

// The exchange succeeds only on an empty slot, so a second endpoint with the same service id is
// refused and the first one stays.
bool MessageRouter::registerService(ProtocolEndpointBase* endpoint) {
  if (endpoint == nullptr || endpoint->serviceId() >= kMaxServices) return false;
  ProtocolEndpointBase* expected = nullptr;
  return mServices[endpoint->serviceId()].compare_exchange_strong(expected, endpoint);
}

// The counterpart to registerService: it replaces an endpoint and refuses an empty slot. Channel
// mappings stay, so open channels route to the new endpoint from then on.
bool MessageRouter::updateService(ProtocolEndpointBase* endpoint) {
  if (endpoint == nullptr || endpoint->serviceId() >= kMaxServices) return false;
  if (mServices[endpoint->serviceId()].load() == nullptr) return false;
  mServices[endpoint->serviceId()].store(endpoint);
  return true;
}

// Removes an endpoint in three steps: close its channels, empty its slot, then wait for dispatches
// that may have read the slot earlier. After that the caller may destroy the endpoint, unless the
// call came from inside a dispatch, where there is no waiting and the endpoint's own code may
// still be on the stack.
bool MessageRouter::unregisterService(ProtocolEndpointBase* endpoint) {
  if (endpoint == nullptr || endpoint->serviceId() >= kMaxServices) return false;
  const uint8_t serviceId = endpoint->serviceId();
  // Guards against removing another endpoint that has since taken over the same service id.
  if (mServices[serviceId].load() != endpoint) return false;
  for (int c = 0; c < kMaxChannels; c++) {
    if (mChannelMap[c].load() == serviceId) closeMappedChannel(static_cast<uint8_t>(c), endpoint);
  }
  ProtocolEndpointBase* expected = endpoint;
  if (!mServices[serviceId].compare_exchange_strong(expected, nullptr)) return false;
  waitForDispatch();
  return true;
}

void MessageRouter::waitForDispatch() {
  // On the reader thread itself no other dispatch can be running.
  if (tDispatching == this) return;
  // Only dispatches begun by now matter, as later ones find the slot empty. With 5 started and 4
  // done, the wait ends when the done count reaches 5, however many start afterwards.
  const uint64_t started = mDispatchStarted.load();
  if (mDispatchDone.load() >= started) return;
  mDispatchWaiters.fetch_add(1);
  {
    std::unique_lock<std::mutex> l(mDispatchLock);
    while (mDispatchDone.load() < started) mDispatchCv.wait(l);
  }
  mDispatchWaiters.fetch_sub(1);
}

MessageStatus MessageRouter::routeMessage(uint8_t channelId, const shared_ptr<IoBuffer>& message) {
  DispatchScope scope(this);
  const uint8_t serviceId = mChannelMap[channelId].load();
  if (serviceId == kNoService) return STATUS_INVALID_CHANNEL;
  ProtocolEndpointBase* endpoint = mServices[serviceId].load();
  if (endpoint == nullptr) return STATUS_INVALID_SERVICE;

  MessageStatus result;
  // Raw endpoints get the message unexamined, even if it is null or too short for a type.
  if (endpoint->isRaw()) {
    result = endpoint->handleRawMessage(channelId, message);
  } else if (!message || message->length() < 2) {
    // Too short to carry its type: nothing to hand on.
    result = STATUS_UNEXPECTED_MESSAGE;
  } else {
    // The endpoint receives the whole message, its two type bytes included, which is why the
    // handlers skip two bytes before parsing.
    result = endpoint->routeMessage(channelId, extractType(message->raw()), message);
  }
  if (result == STATUS_UNEXPECTED_MESSAGE) return sendUnexpectedMessage(channelId);
  return result;
}

MessageStatus MessageRouter::routeChannelControlMsg(const shared_ptr<Frame>& frame,
                                                    const uint8_t* payload, size_t length) {
  if (!frame || payload == nullptr || length < 2) return STATUS_INVALID_CHANNEL;
  DispatchScope scope(this);
  const uint8_t channelId = frame->channelId;
  const uint16_t type = extractType(payload);
  const uint8_t* body = payload + 2;
  const int bodyLength = static_cast<int>(length - 2);

  if (type == MSG_CHANNEL_OPEN_REQUEST) {
    projproto::ChannelOpenRequest req;
    if (!req.ParseFromArray(body, bodyLength)) {
      ALOGI("Failed to parse proto at %s:%d", __FILE__, __LINE__);
      return STATUS_INVALID_CHANNEL;
    }
    // Opening goes in a fixed order: map the channel, register it with the manager, tell the
    // endpoint, then answer the phone. A failure on the way ends in an answer carrying the error
    // status.
    MessageStatus result = handleChannelOpenReq(channelId, req.service_id());
    if (result == STATUS_SUCCESS) {
      ChannelManager* cm = mChannelManager.load();
      int32_t prio = req.priority();
      // Clamped to the range of int8_t before the cast. A priority of 300 becomes 127, where a
      // bare cast would wrap it to 44.
      prio = prio < -128 ? -128 : (prio > 127 ? 127 : prio);
      result = cm ? cm->registerChannel(channelId, static_cast<int8_t>(prio))
                  : static_cast<MessageStatus>(STATUS_INVALID_CHANNEL);
      // A channel the manager refused stays unmapped, so nothing routes to an
      // endpoint that was never told its channel opened.
      if (result != STATUS_SUCCESS) mChannelMap[channelId].store(kNoService);
    }
    // The id can index the table here because success means handleChannelOpenReq has already
    // checked its range.
    ProtocolEndpointBase* endpoint = result == STATUS_SUCCESS ? mServices[req.service_id()].load() : nullptr;
    if (endpoint == nullptr) {
      sendChannelOpenResp(channelId, result);
      notifyChannelOpened(channelId, req.service_id(), result);
      return result;
    }
    // Open before the answer is queued, the endpoint's sends held meanwhile:
    // a request the application makes once the phone has the answer is sent,
    // not dropped, and nothing reaches the phone ahead of the answer.
    Autolock l(endpoint->sendLock());
    notifyChannelOpened(channelId, req.service_id(), result);
    sendChannelOpenResp(channelId, result);
    return result;
  }
  if (type == MSG_CHANNEL_CLOSE_NOTIFICATION) {
    projproto::ChannelCloseNotification notif;
    if (!notif.ParseFromArray(body, bodyLength)) {
      ALOGI("Failed to parse proto at %s:%d", __FILE__, __LINE__);
      return STATUS_INVALID_CHANNEL;
    }
    MessageStatus result = handleChannelCloseNotif(channelId);
    // The manager lets go of the channel only once the endpoint has accepted the close.
    if (result == STATUS_SUCCESS) {
      if (ChannelManager* cm = mChannelManager.load()) cm->unregisterChannel(channelId);
    }
    return result;
  }
  return sendUnexpectedMessage(channelId);
}

MessageStatus MessageRouter::handleChannelOpenReq(uint8_t channelId, int32_t serviceId) {
  // A channel can serve one service at a time; it has to be closed before it can be opened for
  // another.
  if (mChannelMap[channelId].load() != kNoService) return STATUS_INVALID_CHANNEL;
  if (serviceId < 0 || serviceId >= kMaxServices) return STATUS_INVALID_SERVICE;
  ProtocolEndpointBase* endpoint = mServices[serviceId].load();
  if (endpoint == nullptr) return STATUS_INVALID_SERVICE;
  // The endpoint has its own say, and a refusal leaves the channel unmapped.
  if (!endpoint->mayOpenChannel(channelId)) return STATUS_CHANNEL_ALREADY_OPEN;
  mChannelMap[channelId].store(static_cast<uint8_t>(serviceId));
  return STATUS_SUCCESS;
}

void MessageRouter::notifyChannelOpened(uint8_t channelId, int32_t serviceId,
                                        MessageStatus result) {
  ProtocolEndpointBase* endpoint =
      (serviceId >= 0 && serviceId < kMaxServices) ? mServices[serviceId].load() : nullptr;
  if (serviceId == kNoService) {
    ALOGI("Failed to notify channel open channel:%d service:%d", channelId, serviceId);
    return;
  }
  if (result == STATUS_SUCCESS && endpoint != nullptr) endpoint->onChannelOpened(channelId);
}

MessageStatus MessageRouter::handleChannelCloseNotif(uint8_t channelId) {
  const uint8_t serviceId = mChannelMap[channelId].load();
  if (serviceId == kNoService) return STATUS_INVALID_CHANNEL;
  ProtocolEndpointBase* endpoint = mServices[serviceId].load();
  if (endpoint == nullptr) return STATUS_INVALID_SERVICE;
  // If the endpoint refuses the close, the mapping stays and the channel keeps routing to it.
  if (!endpoint->onChannelClosed(channelId)) return STATUS_INTERNAL_ERROR;
  mChannelMap[channelId].store(kNoService);
  return STATUS_SUCCESS;
}

MessageStatus MessageRouter::queueOutgoing(uint8_t channelId, const void* data, size_t length) {
  ChannelManager* cm = mChannelManager.load();
  if (cm == nullptr) return STATUS_INVALID_CHANNEL;
  // The flag is false for ordinary traffic; the router passes true only for its channel open
  // answers and close notifications.
  return cm->queueOutgoing(channelId, false, data, length);
}

MessageStatus MessageRouter::queueOutgoingUnencrypted(uint8_t channelId, const void* data,
                                                      size_t length) {
  ChannelManager* cm = mChannelManager.load();
  if (cm == nullptr) return STATUS_INVALID_CHANNEL;
  return cm->queueOutgoingUnencrypted(channelId, false, data, length);
}

// Writes the type as two big-endian bytes followed by the serialized message, the layout that
// routeMessage expects on the way in. Type 0x8001 becomes 80 01.
bool MessageRouter::marshallProto(uint16_t type, const google::protobuf::MessageLite& message,
                                  IoBuffer* out) {
  const size_t n = message.ByteSizeLong();
  // The limit is checked before the size is narrowed to 32 bits and the two type bytes are added.
  if (out == nullptr || n > kMaxMessageSize) return false;
  if (!out->alloc(static_cast<uint32_t>(n + 2))) return false;
  out->data()[0] = static_cast<uint8_t>(type >> 8);
  out->data()[1] = static_cast<uint8_t>(type);
  return message.SerializeToArray(out->data() + 2, static_cast<int>(n));
}

MessageStatus MessageRouter::sendChannelOpenResp(uint8_t channelId, MessageStatus status) {
  ChannelManager* cm = mChannelManager.load();
  if (cm == nullptr) return STATUS_INVALID_CHANNEL;
  projproto::ChannelOpenResponse resp;
  resp.set_status(status);
  IoBuffer buf;
  if (!marshallProto(MSG_CHANNEL_OPEN_RESPONSE, resp, &buf)) return STATUS_INTERNAL_ERROR;
  return cm->queueOutgoing(channelId, true, buf.raw(), buf.length());
}

// Closes a channel from this side. Returns false if it was not mapped; true does not mean that the
// notification was sent.
bool MessageRouter::closeChannel(uint8_t channelId) {
  const uint8_t serviceId = mChannelMap[channelId].load();
  if (serviceId == kNoService) return false;
  closeMappedChannel(channelId, mServices[serviceId].load());
  return true;
}

void MessageRouter::closeMappedChannel(uint8_t channelId, ProtocolEndpointBase* endpoint) {
  // Unmapped and closed before the notification can reach the phone, so
  // the open it may send back finds channel and endpoint free.
  mChannelMap[channelId].store(kNoService);
  if (endpoint != nullptr) endpoint->onChannelClosed(channelId);
  ChannelManager* cm = mChannelManager.load();
  if (cm == nullptr) return;
  projproto::ChannelCloseNotification notif;
  IoBuffer buf;
  // If the notification cannot be built or queued, the manager is asked directly to unregister the
  // channel once it has drained, so that it does not stay registered.
  if (!marshallProto(MSG_CHANNEL_CLOSE_NOTIFICATION, notif, &buf) ||
      cm->queueLastOutgoing(channelId, true, buf.raw(), buf.length()) != STATUS_SUCCESS) {
    cm->unregisterChannelWhenDrained(channelId);
  }
}

void MessageRouter::linkEnded() {
  // A dispatch like any other: unregisterService waits until it is done.
  DispatchScope scope(this);
  // Starts at 1, so the mapping of channel 0 survives the end of the link. No close notifications
  // are sent, as there is no phone left to receive them.
  for (int c = 1; c < kMaxChannels; c++) {
    // The mapping is read and cleared in one step, before the endpoint is told, so the channel no
    // longer routes to it while it closes.
    const uint8_t serviceId = mChannelMap[c].exchange(kNoService);
    if (serviceId == kNoService || serviceId >= kMaxServices) continue;
    if (ProtocolEndpointBase* endpoint = mServices[serviceId].load())
      endpoint->onChannelClosed(static_cast<uint8_t>(c));
  }
}

MessageStatus MessageRouter::sendUnexpectedMessage(uint8_t channelId) {
  ALOGW("Sending unexpected message on channel %d", channelId);
  ChannelManager* cm = mChannelManager.load();
  if (cm == nullptr) return STATUS_INVALID_CHANNEL;
  // The bytes are a message type, 0x00FF in big-endian order, with no body.
  static const uint8_t kUnexpected[2] = {0x00, 0xFF};
  // Before the TLS session exists an encrypted answer could not be sent at all.
  const bool encrypt = cm->sslWrapper() != nullptr;
  MessageStatus r = cm->queueOutgoing(channelId, false, kUnexpected, sizeof(kUnexpected), encrypt);
  // Even when the answer is queued, the caller gets STATUS_UNEXPECTED_MESSAGE, so it still learns
  // that the message was not handled. A failure to queue takes precedence.
  return r == STATUS_SUCCESS ? static_cast<MessageStatus>(STATUS_UNEXPECTED_MESSAGE) : r;
}

void MessageRouter::unrecoverableError(MessageStatus err) {
  // Without a sink the error is silently dropped.
  if (mErrorSink) mErrorSink(err);
}

void MessageRouter::setUnrecoverableErrorSink(std::function<void(MessageStatus)> sink) {
  mErrorSink = std::move(sink);
}

void MessageRouter::populateServiceDiscoveryResponse(
    projproto::ServiceDiscoveryResponse* response) {
  // Endpoints add themselves in order of service id, and empty slots are skipped.
  for (int i = 0; i < kMaxServices; i++) {
    if (ProtocolEndpointBase* e = mServices[i].load()) e->addDiscoveryInfo(response);
  }
}

}  // namespace proj
