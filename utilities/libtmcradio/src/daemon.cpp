// The process-wide daemon: the dispatch thread on the tuner's device, the
// queue it fills and the current message Java reads.
#define LOG_TAG "RadioDaemon"
#include <hu/clock.h>
#include <log/log.h>
#include <string.h>
#include <tmcradio/radio.h>

RadioThread::RadioThread(const char* path, IRadioDevListener* listener, RadioBuffer* buffer)
    : mDev(path, 13, listener), mBuffer(buffer) {}

RadioThread::~RadioThread() {}

int RadioThread::run() {
  setThreadName("radio_dispatch_thread");
  return launch();
}

void RadioThread::threadBody() { mDev.mlisten(); }

int RadioThread::pushMessage(const uint8_t* bytes, int length) {
  return mBuffer ? mBuffer->push(bytes, length) : 0;
}

RadioDaemon::RadioDaemon(const char* path)
    : mBuffer(), mThread(path, this, &mBuffer), mStarted(false) {
  ALOGD("RadioDaemon");
  memset(&mCurrent, 0, sizeof mCurrent);
  memset(mCopy, 0, sizeof mCopy);
}

RadioDaemon::~RadioDaemon() {}

void RadioDaemon::devCallback(const uint8_t* bytes, int length) { mThread.pushMessage(bytes, length); }

void RadioDaemon::start() {
  // A second dispatch thread would split the tuner's messages between two readers.
  if (mStarted.exchange(true)) {
    ALOGW("RadioTMC already started");
    return;
  }
  // Without its thread nothing the tuner sends is read: not started, so
  // the next start tries again.
  if (int r = mThread.run(); r != 0) {
    ALOGE("RadioTMC not started: no dispatch thread (%s)", strerror(r));
    mStarted = false;
    return;
  }
  ALOGI("==== Start RadioTMC ====");
}

int RadioDaemon::parseData(const uint8_t* bytes, int size) { return ParseBuffer(bytes, size); }

int RadioDaemon::getRecvStatus() { return mBuffer.isEmpty() ? 0 : 1; }

void RadioDaemon::popData() {
  if (!mBuffer.pop(&mCurrent)) mCurrent.length = 0;
}

int RadioDaemon::getRecvData(uint8_t* out) {
  int n = mCurrent.length;
  memcpy(mCopy, mCurrent.data, (size_t)n);
  if (out) memcpy(out, mCopy, (size_t)n);
  return n;
}

void RadioDaemon::sendMessage(const uint8_t* bytes, int length) { mThread.dev().sendMessage(bytes, length); }
