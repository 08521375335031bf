// The bus's event loop: 4-byte commands through a pipe.
#define LOG_TAG NBUS_LOG_TAG
#include "internal.h"

#include <nbus/NodeLooper.h>

#include <errno.h>
#include <fcntl.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/repeatlog.h>
#include <log/log.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

int debugLooperCallback(const char*) { return 0; }

namespace {
void makePipe(int* rd, int* wr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ALOGE("looper: no pipe: %s", strerror(errno));
    *rd = *wr = -1;
    return;
  }
  *rd = fds[0];
  *wr = fds[1];
}

// Hands the whole commands a read holds to the receivers, in order; false
// once "exit" was among them (later ones are dropped).
bool hand(INodeLooper* receiver, int (*function)(const char*), const char* buf, ssize_t n) {
  int count = n > 0 ? (int)n / 4 : 0;
  for (int i = 0; i < count; i++) {
    const char* cmd = buf + i * 4;
    if (receiver) receiver->looperCallback(cmd);
    if (function) function(cmd);
    if (memcmp(cmd, "exit", 4) == 0) return false;
  }
  return true;
}

// A read of the pipe that fails (not for a signal) is logged as the
// failure begins and ends, counted between, and rested on: the pipe still
// polls readable, and reading it again at once would spin.
constexpr int64_t kReadRestNs = 100 * 1000000LL;

hu::RepeatLog& readLog() {
  static hu::RepeatLog& l = *new hu::RepeatLog(ANDROID_LOG_ERROR, LOG_TAG);
  return l;
}

// False when the read failed; then the looper rested.
bool readOk(ssize_t n) {
  if (n > 0) {
    readLog().ok();
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  readLog().fail("looper: cannot read its pipe: %s", n == 0 ? "end of file" : strerror(errno));
  hu_sleep_until(hu_clock_monotonic_ns() + kReadRestNs);
  return false;
}

int writeCommand(int fd, const char* data, int length) {
  if (fd < 0 || !data || length < 0) return -1;
  ssize_t w;
  do {
    w = write(fd, data, (size_t)length);
  } while (w < 0 && errno == EINTR);
  return (int)w;
}
}  // namespace

NodeLooper::NodeLooper() : mFunction(nullptr), mReceiver(nullptr), mTimeoutMs(-1) {
  makePipe(&mReadFd, &mWriteFd);
}

NodeLooper::NodeLooper(int (*receiver)(const char*)) : NodeLooper() { mFunction = receiver; }

NodeLooper::NodeLooper(INodeLooper* receiver) : NodeLooper() { mReceiver = receiver; }

NodeLooper::~NodeLooper() {
  if (mReadFd >= 0) close(mReadFd);
  if (mWriteFd >= 0) close(mWriteFd);
}

int NodeLooper::wait(int timeoutMs) { return run(timeoutMs, -1); }

int NodeLooper::waitUntil(int64_t deadlineNs) { return run(-1, deadlineNs < 0 ? 0 : deadlineNs); }

int NodeLooper::run(int timeoutMs, int64_t deadlineNs) {
  if (mReadFd < 0) return -1;
  char buf[1025];
  for (;;) {
    if (deadlineNs < 0 && timeoutMs < 0) {
      // No time-out: the wait and the read are one call.
      memset(buf, 0, sizeof buf);
      const ssize_t n = hu_dev_read_waiting(mReadFd, buf, 1024);
      if (readOk(n) && !hand(mReceiver, mFunction, buf, n)) return 0;
      continue;
    }
    struct pollfd p = {mReadFd, POLLIN, 0};
    // Time-outs follow the clock seam; a deadline stays where it was set
    // however often the poll comes round.
    int r = deadlineNs >= 0 ? hu_dev_poll_until(&p, 1, deadlineNs) : hu_dev_poll(&p, 1, timeoutMs);
    if (r <= 0 || !(p.revents & POLLIN)) {
      if (deadlineNs >= 0 && hu_clock_monotonic_ns() < deadlineNs) continue;
      if (mReceiver) mReceiver->looperCallback("tout");
      if (mFunction) mFunction("tout");
      if (deadlineNs >= 0) return -1;
      continue;
    }
    memset(buf, 0, sizeof buf);
    const ssize_t n = read(mReadFd, buf, 1024);
    if (readOk(n) && !hand(mReceiver, mFunction, buf, n)) return 0;
  }
}

int NodeLooper::timer() { return wait(mTimeoutMs); }

int NodeLooper::wakeup() {
  writeCommand(mWriteFd, "wake", 4);
  return 0;
}

int NodeLooper::exit() {
  writeCommand(mWriteFd, "exit", 4);
  return 0;
}

int NodeLooper::exit(int writeFd) { return writeCommand(writeFd, "exit", 4); }

int NodeLooper::sendMessage(const char* data, int length) {
  return writeCommand(mWriteFd, data, length);
}
