/*
 * Keeps the open state and id of one channel and gates sending on it. sendMessage marshals a
 * protobuf body, then one of the two queue methods passes the bytes to the router under mSendLock.
 * Incoming messages are refused here, so a derived endpoint has to override the routing methods it
 * needs.
 */
#include <proj/endpoint.h>
#include <proj/router.h>

#include <google/protobuf/message_lite.h>

namespace proj {

// The exchange returns the previous state, so a repeated close gets false.
bool ProtocolEndpointBase::onChannelClosed(uint8_t /*channelId*/) {
  return mChannelOpen.exchange(false);
}

bool ProtocolEndpointBase::mayOpenChannel(uint8_t /*channelId*/) { return !mChannelOpen.load(); }

void ProtocolEndpointBase::onChannelOpened(uint8_t channelId) {
  // The id goes in before the flag, so a sender that sees the channel open reads this id.
  mChannelId.store(channelId);
  mChannelOpen.store(true);
}

MessageStatus ProtocolEndpointBase::routeMessage(uint8_t, uint16_t, const shared_ptr<IoBuffer>&) {
  return STATUS_INVALID_SERVICE;
}

MessageStatus ProtocolEndpointBase::handleRawMessage(uint8_t, const shared_ptr<IoBuffer>&) {
  return STATUS_INVALID_SERVICE;
}

MessageStatus ProtocolEndpointBase::queueOutgoing(const void* data, size_t length) {
  Autolock l(mSendLock);
  // Checked again because the channel can close while sendMessage is marshalling.
  if (!mChannelOpen.load() || mRouter == nullptr) return STATUS_INVALID_CHANNEL;
  return mRouter->queueOutgoing(mChannelId.load(), data, length);
}

MessageStatus ProtocolEndpointBase::sendMessage(uint16_t type,
                                                const google::protobuf::MessageLite& body,
                                                bool encrypted) {
  if (!mChannelOpen.load()) return STATUS_INVALID_CHANNEL;
  IoBuffer buf;
  if (!MessageRouter::marshallProto(type, body, &buf)) return STATUS_INTERNAL_ERROR;
  return encrypted ? queueOutgoing(buf.raw(), buf.length())
                   : queueOutgoingUnencrypted(buf.raw(), buf.length());
}

MessageStatus ProtocolEndpointBase::queueOutgoingUnencrypted(const void* data, size_t length) {
  Autolock l(mSendLock);
  if (!mChannelOpen.load() || mRouter == nullptr) return STATUS_INVALID_CHANNEL;
  return mRouter->queueOutgoingUnencrypted(mChannelId.load(), data, length);
}

}  // namespace proj
