#include <proj/receiver.h>
#include <proj/transport.h>

#include <hu/clock.h>
#include <hu/devfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "rxlog.h"

namespace proj {

namespace {
// Only where no descriptor can wake the writer: without a stop descriptor
// it looks for the stop this often, and a stop's last sends on a transport
// without a descriptor try again this often.
constexpr int64_t kWriterStepNs = 10 * 1000000LL;
}  // namespace

Transport::Transport(const shared_ptr<ProjReceiver>& receiver)
    : mReceiver(receiver), mStopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), mReader(this), mWriter(this) {}

Transport::~Transport() {
  if (mStopFd >= 0) close(mStopFd);
}

bool Transport::start() {
  const bool reader = mReader.start();
  const bool writer = mWriter.start();
  if (reader && writer) return true;
  // Half a link is no link: stop whichever thread did start.
  stopNow();
  if (reader) mReader.join();
  if (writer) mWriter.join();
  return false;
}

void Transport::requestStop() { stop(true); }

void Transport::stopNow() { stop(false); }

void Transport::stop(bool orderly) {
  bool abort = true;
  pthread_mutex_lock(&mStopSync.mutex);
  if (!mStopRequested.load()) {
    // Only a running writer can send the last frames.
    const bool sendLast = orderly && mWriter.isRunning();
    mSendDeadlineNs.store(hu_clock_monotonic_ns() + int64_t{kStopSendMs} * 1000000);
    mSendLast.store(sendLast);
    mSendDone = !sendLast;
    mStopRequested.store(true);
    abort = !sendLast;
  } else if (orderly) {
    // Another orderly stop leaves the last sends of the first one alone.
    abort = mSendDone;
  } else {
    // The link failed meanwhile: nothing more goes out.
    mSendCut.store(true);
  }
  pthread_mutex_unlock(&mStopSync.mutex);
  if (mStopFd >= 0) {
    const uint64_t one = 1;
    (void)!::write(mStopFd, &one, sizeof one);
  }
  if (mReceiver) mReceiver->prepareShutdown();
  // With last frames to send, the writer aborts the reads once they went.
  if (abort) abortReads();
}

void Transport::waitForExit() {
  bool late = false;
  pthread_mutex_lock(&mStopSync.mutex);
  while (mStopRequested.load() && !mSendDone) {
    if (hu_cond_wait_until(&mStopSync.done, &mStopSync.mutex, mSendDeadlineNs.load()) ==
        ETIMEDOUT) {
      late = !mSendDone;
      break;
    }
  }
  pthread_mutex_unlock(&mStopSync.mutex);
  if (late) {
    // A write held up in the transport past the bound: the abort ends it.
    ALOGW("Stop: a write still holds the last frames after %d ms, closing anyway.", kStopSendMs);
    abortReads();
  }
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
      t->stopNow();
      break;
    }
    int n = rx->getAdditionalBytesToRead(header);
    if (n <= 0) {
      ALOGE("Bad payload length %d. Shutting down due to potential framing error.", n);
      t->stopNow();
      break;
    }
    shared_ptr<IoBuffer> buf = rx->allocateBuffer(static_cast<uint32_t>(n) + 4);
    memcpy(buf->data(), header, sizeof(header));
    if (!t->readOrFail(buf->data() + 4, static_cast<size_t>(n))) {
      // Cut short by a stop, which goes on as it began.
      if (!t->isStopRequested()) t->stopNow();
      break;
    }
    // A stop's last sends may keep the link open a while: what the phone
    // sends meanwhile is not for a stopped receiver.
    if (t->isStopRequested()) break;
    // The frame's answers may have filled what is queued for the phone.
    if (rx->queueIncoming(buf) == STATUS_FRAMING_ERROR || t->outgoingQueueFull()) {
      t->stopNow();
      break;
    }
  }
  // Nothing more arrives: the channels end here, whatever ended the link.
  rx->router().linkEnded();
  ALOGI("Reader thread exiting.");
}

bool Transport::outgoingQueueFull() const {
  return mReceiver && mReceiver->channelManager().outgoingQueueFull();
}

bool Transport::writeFrame(const uint8_t* buffer, size_t length, size_t* sent, bool* refused) {
  while (*sent < length) {
    // A phone that reads nothing while the head unit's queue for it filled:
    // the write it holds up ends with the link.
    if (outgoingQueueFull()) {
      stopNow();
      return false;
    }
    if (mStopRequested.load() &&
        (!sendingLast() || hu_clock_monotonic_ns() >= mSendDeadlineNs.load())) {
      return false;
    }
    const int r = write(buffer + *sent, length - *sent);
    if (r == -2) {
      waitForRoom();
      continue;
    }
    if (r < 0 || static_cast<size_t>(r) > length - *sent) {
      ALOGE("Encountered fatal error on write.");
      *refused = true;
      return false;
    }
    *sent += static_cast<size_t>(r);
  }
  return true;
}

void Transport::waitForRoom() {
  const int fd = writeFd();
  const bool last = mStopRequested.load();
  // The transport waited itself before it answered: try again.
  if (fd < 0 && !last) return;
  int64_t deadline = -1;
  if (last) {
    // The stop is here already; its last sends wait for room or their bound.
    deadline = mSendDeadlineNs.load();
    if (fd < 0) deadline = std::min(deadline, hu_clock_monotonic_ns() + kWriterStepNs);
  } else if (mStopFd < 0) {
    // No descriptor for the stop to wake us: look for it now and then.
    deadline = hu_clock_monotonic_ns() + kWriterStepNs;
  }
  struct pollfd p[2] = {{last ? -1 : mStopFd, POLLIN, 0}, {fd, POLLOUT, 0}};
  while (hu_dev_poll_until(p, 2, deadline) < 0 && errno == EINTR) {
  }
}

void Transport::waitForStop() {
  // Every stop makes the stop descriptor readable: an idle writer sleeps
  // until then instead of waking on a period to look.
  const int64_t deadline = mStopFd >= 0 ? -1 : hu_clock_monotonic_ns() + kWriterStepNs;
  struct pollfd p = {mStopFd, POLLIN, 0};
  while (hu_dev_poll_until(&p, 1, deadline) < 0 && errno == EINTR) {
  }
}

void Transport::sendBeforeClosing(IoBuffer* buf, size_t sent, size_t length, bool refused) {
  if (mSendLast.load()) {
    // The frame in hand first: it may carry the next TLS record, and a frame
    // cut short would garble the ones after it.
    bool whole = !refused && (sent >= length || writeFrame(buf->raw(), length, &sent, &refused));
    while (whole && mReceiver && mReceiver->getQueuedControlFrame(buf)) {
      size_t done = 0;
      whole = writeFrame(buf->raw(), buf->length(), &done, &refused);
    }
    if (whole) {
      ALOGI("Stop: the queued control frames went out before closing.");
    } else if (hu_clock_monotonic_ns() >= mSendDeadlineNs.load()) {
      ALOGW("Stop: queued control frames not sent within %d ms, closing anyway.", kStopSendMs);
    } else {
      ALOGW("Stop: the link failed before the queued control frames went out.");
    }
  }
  pthread_mutex_lock(&mStopSync.mutex);
  mSendDone = true;
  pthread_cond_broadcast(&mStopSync.done);
  pthread_mutex_unlock(&mStopSync.mutex);
  abortReads();
}

void ProjWriterThread::run() {
  Transport* t = mTransport;
  const shared_ptr<ProjReceiver>& rx = t->receiver();
  IoBuffer buf;
  // Of the frame in hand.
  size_t sent = 0;
  size_t length = 0;
  bool refused = false;
  for (;;) {
    if (t->isStopRequested()) break;
    if (t->outgoingQueueFull()) {
      t->stopNow();
      break;
    }
    if (!rx->getEncodedFrame(&buf)) {
      // A stopped manager answers at once: wait for the stop request.
      if (!rx->channelManager().isRunning()) t->waitForStop();
      continue;
    }
    // A frame taken is already encrypted: it goes out whole, a stop meanwhile
    // included (see sendBeforeClosing), or not at all.
    sent = 0;
    length = buf.length();
    if (!t->writeFrame(buf.raw(), length, &sent, &refused)) {
      if (refused) t->stopNow();
      break;
    }
  }
  t->sendBeforeClosing(&buf, sent, length, refused);
  ALOGI("Writer thread exiting.");
  buf.reset();
}

}  // namespace proj
