#include <proj/receiver.h>

#include <cstring>

namespace proj {

ProjReceiver::ProjReceiver() : mController(&mRouter) {}

bool ProjReceiver::init(const shared_ptr<IControllerCallbacks>& callbacks) {
  bool ok = mChannelManager.init(&mRouter);
  ok = mRouter.init(&mChannelManager) || ok;
  mRouter.registerService(&mController);
  mRouter.setupMapping(0, 0);
  ok = mChannelManager.registerChannel(0, -128) == STATUS_SUCCESS || ok;
  mController.registerCallbacks(callbacks);
  mRouter.setUnrecoverableErrorSink(
      [this](MessageStatus err) { mController.reportUnrecoverableError(err); });
  mController.onChannelOpened(0);
  return ok;
}

int ProjReceiver::start() { return mController.start(); }

void ProjReceiver::shutdown() {
  mRouter.shutdown();
  mChannelManager.shutdown();
  mController.sslWrapper().shutdown();
}

bool ProjReceiver::updateService(ProtocolEndpointBase* endpoint) {
  if (!mRouter.updateService(endpoint)) return false;
  mController.sendServiceDiscoveryUpdate(endpoint);
  return true;
}

MessageStatus ProjReceiver::queueIncoming(const void* data, size_t length) {
  if (length > 0xFFFFFFFFu) return STATUS_FRAMING_ERROR;
  shared_ptr<IoBuffer> buf = allocateBuffer(static_cast<uint32_t>(length));
  if (length > 0) memcpy(buf->data(), data, length);
  return queueIncoming(buf);
}

}  // namespace proj
