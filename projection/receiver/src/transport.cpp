#include <proj/receiver.h>
#include <proj/transport.h>

#include <cstring>

#include "rxlog.h"

namespace proj {

Transport::Transport(const shared_ptr<ProjReceiver>& receiver)
    : mReceiver(receiver), mReader(this), mWriter(this) {}

bool Transport::start() {
  const bool reader = mReader.start();
  const bool writer = mWriter.start();
  if (reader && writer) return true;
  // Half a link is no link: stop whichever thread did start.
  requestStop();
  if (reader) mReader.join();
  if (writer) mWriter.join();
  return false;
}

void Transport::requestStop() {
  mStopRequested.store(true);
  if (mReceiver) mReceiver->prepareShutdown();
  abortReads();
}

void Transport::waitForExit() {
  mReader.join();
  ALOGI("Reader thread joined");
  mWriter.join();
  ALOGI("Writer thread joined");
}

bool Transport::readOrFail(uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    if (mStopRequested.load()) return false;
    int r = read(buffer + done, length - done);
    if (r == -1) {
      ALOGE("Encountered fatal error on read.");
      return false;
    }
    if (r == -2) continue;
    if (r < 0 || static_cast<size_t>(r) > length - done) {
      ALOGE("Encountered fatal error on read.");
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

bool Transport::writeOrFail(const uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    if (mStopRequested.load()) return false;
    int r = write(buffer + done, length - done);
    if (r == -1) {
      ALOGE("Encountered fatal error on write.");
      return false;
    }
    if (r == -2) continue;
    if (r < 0 || static_cast<size_t>(r) > length - done) {
      ALOGE("Encountered fatal error on write.");
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

void ProjReaderThread::run() {
  Transport* t = mTransport;
  const shared_ptr<ProjReceiver>& rx = t->receiver();
  while (!t->isStopRequested()) {
    uint8_t header[4];
    bool ok = t->readOrFail(header, sizeof(header));
    if (t->isStopRequested()) {
      ALOGI("Reader thread shutting down on request.");
      break;
    }
    if (!ok) {
      t->requestStop();
      break;
    }
    int n = rx->getAdditionalBytesToRead(header);
    if (n <= 0) {
      ALOGE("Bad payload length %d. Shutting down due to potential framing error.", n);
      t->requestStop();
      break;
    }
    shared_ptr<IoBuffer> buf = rx->allocateBuffer(static_cast<uint32_t>(n) + 4);
    memcpy(buf->data(), header, sizeof(header));
    if (!t->readOrFail(buf->data() + 4, static_cast<size_t>(n))) {
      t->requestStop();
      break;
    }
    if (rx->queueIncoming(buf) == STATUS_FRAMING_ERROR) {
      t->requestStop();
      break;
    }
  }
  ALOGI("Reader thread exiting.");
}

void ProjWriterThread::run() {
  Transport* t = mTransport;
  const shared_ptr<ProjReceiver>& rx = t->receiver();
  IoBuffer buf;
  for (;;) {
    if (t->isStopRequested()) break;
    if (!rx->getEncodedFrame(&buf)) {
      // A stopped manager answers at once; let the stop request catch up.
      if (!rx->channelManager().isRunning()) yield();
      continue;
    }
    if (t->isStopRequested()) continue;
    if (!t->writeOrFail(buf.raw(), buf.length())) {
      t->requestStop();
      break;
    }
  }
  ALOGI("Writer thread exiting.");
  buf.reset();
}

}  // namespace proj
