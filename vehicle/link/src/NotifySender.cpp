// Delivers notifications to one node over a Unix stream socket from a thread of its own, so that
// whoever posts never waits for a slow reader. post queues a framed message; run takes the
// messages in order, and deliver connects when there is no connection and writes within a time
// limit. mMu guards the queue, the drop counters and the stop state, and is not held during socket
// calls. mFd has no lock: it belongs to the sender thread until stop has joined it. A stop is
// final, as start and post refuse afterwards.
#define LOG_TAG "MicomLinkDaemon"
#include <vlink/NotifySender.h>

#include <hu/clock.h>
#include <hu/devfile.h>
#include <log/log.h>
#include <nbus/NodeAddress.h>
#include <nbus/NodeNetwork.h>

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr int64_t kMs = 1000000;
// A listener whose backlog is full is asked again this often until the
// message's deadline.
constexpr int64_t kConnectRetryNs = 10 * kMs;

}  // namespace

NotifySender::NotifySender(const char* node, size_t capacity)
    : mNode(node ? node : ""),
      mCapacity(capacity > 0 ? capacity : 1),
      mWakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

NotifySender::~NotifySender() {
  // The thread must be gone before mWakeFd is closed, since it polls that descriptor, and before
  // the members it uses are destroyed.
  stop(500);
  if (mWakeFd >= 0) close(mWakeFd);
}

int NotifySender::start() {
  std::lock_guard<std::mutex> lk(mMu);
  if (mStarted) return 0;
  if (mStopping || mWakeFd < 0) return -1;
  try {
    mThread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    ALOGE("%s: no sender thread", mNode.c_str());
    return -1;
  }
  mStarted = true;
  return 0;
}

bool NotifySender::post(const void* data, unsigned length, int type) {
  if (!data && length) return false;
  // The message is preceded by two 32-bit words in the machine's byte order, type then length: 8
  // data bytes make a 16-byte frame. Null data with length 0 sends the header alone.
  const uint32_t head[2] = {(uint32_t)type, length};
  std::string frame(reinterpret_cast<const char*>(head), sizeof head);
  if (length) frame.append(static_cast<const char*>(data), length);
  {
    std::lock_guard<std::mutex> lk(mMu);
    if (mStopping) return false;
    // A full queue gives up its oldest entry for the new one, so post still returns true.
    // mDroppedRun counts since the last log line, mDroppedTotal since the start.
    if (mQueue.size() >= mCapacity) {
      mQueue.pop_front();
      mDroppedRun++;
      mDroppedTotal++;
    }
    mQueue.push_back(std::move(frame));
  }
  mCv.notify_one();
  return true;
}

void NotifySender::stop(int timeoutMs) {
  {
    std::lock_guard<std::mutex> lk(mMu);
    // The first stop sets the deadline; a later call with a longer timeout does not extend it.
    if (!mStopping) {
      mStopping = true;
      mStopDeadlineNs = hu_clock_monotonic_ns() + (int64_t)std::max(timeoutMs, 0) * kMs;
    }
  }
  mCv.notify_one();
  // The condition variable wakes run while it waits for a message, the eventfd wakes it inside a
  // poll. Both come after mStopping is set, so the woken thread sees it.
  if (mWakeFd >= 0) {
    uint64_t one = 1;
    ssize_t r = write(mWakeFd, &one, sizeof one);
    (void)r;  // a full counter is a pending wake-up already
  }
  // A thread cannot join itself, so a call from the sender thread leaves the closing to run.
  // Otherwise the thread has ended or never ran, and mFd may be touched here.
  if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
  if (!mThread.joinable()) closeConnection();
}

uint64_t NotifySender::dropped() {
  std::lock_guard<std::mutex> lk(mMu);
  return mDroppedTotal;
}

void NotifySender::run() {
  for (;;) {
    std::string frame;
    uint64_t droppedRun = 0, droppedTotal = 0;
    bool late = false;
    {
      std::unique_lock<std::mutex> lk(mMu);
      mCv.wait(lk, [this] { return !mQueue.empty() || mStopping; });
      // An empty queue here means a stop. Messages still queued at a stop are sent first, as long
      // as its deadline allows.
      if (mQueue.empty()) break;
      if (mStopping && hu_clock_monotonic_ns() >= mStopDeadlineNs) {
        // Out of time at a stop: what is left goes with the connection.
        late = true;
        mDroppedRun += mQueue.size();
        mDroppedTotal += mQueue.size();
        mQueue.clear();
      } else {
        // Moved out so that the lock is free during the delivery and post can go on queueing.
        frame = std::move(mQueue.front());
        mQueue.pop_front();
      }
      droppedRun = mDroppedRun;
      droppedTotal = mDroppedTotal;
      mDroppedRun = 0;
    }
    if (droppedRun > 0)
      ALOGW("%s does not read: %llu oldest notifications dropped (%llu in all)", mNode.c_str(),
            (unsigned long long)droppedRun, (unsigned long long)droppedTotal);
    if (late) break;
    deliver(frame);
  }
  closeConnection();
}

void NotifySender::deliver(const std::string& frame) {
  const int timeoutMs = nbus::sendTimeoutMs();
  // One deadline covers connecting and writing together, so a slow connect leaves less time for
  // the write.
  int64_t deadline = hu_clock_monotonic_ns() + (int64_t)timeoutMs * kMs;
  if (mFd < 0) {
    mFd = connectBy(deadline);
    if (mFd < 0) return;  // lost, as any failed send; the next one connects again
  }
  switch (writeBy(frame, deadline)) {
    case Sent::kOk:
      return;
    case Sent::kTimedOut: {
      bool stopping;
      {
        std::lock_guard<std::mutex> lk(mMu);
        stopping = mStopping;
      }
      // Part of it may be out: only the end of the connection tells the
      // receiver not to take it.
      if (stopping)
        ALOGW("%s does not read: connection closed at the stop", mNode.c_str());
      else
        ALOGW("%s did not read a notification within %d ms: connection closed", mNode.c_str(),
              timeoutMs);
      closeConnection();
      return;
    }
    case Sent::kFailed:
      closeConnection();
      return;
  }
}

int NotifySender::connectBy(int64_t deadlineNs) {
  struct sockaddr_un addr;
  socklen_t len = 0;
  if (nbus::makeNodeAddress(mNode.c_str(), &addr, &len) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  for (;;) {
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len) == 0) return fd;
    if (errno == EINTR) continue;
    // EAGAIN: the listener's backlog is full (it does not accept for now).
    if (errno != EAGAIN) break;
    const int64_t now = hu_clock_monotonic_ns();
    if (now >= deadlineNs) break;
    // waitReady may shorten the value it is given, so it gets a copy: the 10 ms step must not
    // become the message's deadline. With no descriptor it only waits, or wakes early for a stop.
    int64_t retry = std::min(deadlineNs, now + kConnectRetryNs);
    waitReady(-1, 0, &retry);
    // Locked only after waitReady has returned, because that takes the same mutex itself.
    std::lock_guard<std::mutex> lk(mMu);
    if (mStopping) deadlineNs = std::min(deadlineNs, mStopDeadlineNs);
  }
  close(fd);
  return -1;
}

NotifySender::Sent NotifySender::writeBy(const std::string& frame, int64_t deadlineNs) {
  size_t done = 0;
  while (done < frame.size()) {
    // A stream may take part of the frame, so each call goes on from done. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the process.
    ssize_t w = send(mFd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += (size_t)w;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The clock is looked at only when the socket is full. waitReady then gets the deadline
      // itself, so a stop shortens this write.
      if (hu_clock_monotonic_ns() >= deadlineNs) return Sent::kTimedOut;
      waitReady(mFd, POLLOUT, &deadlineNs);
      continue;
    }
    return Sent::kFailed;
  }
  return Sent::kOk;
}

// Returns nothing about the outcome: the callers try their call again and look at the clock. The
// stop deadline is applied before the poll to bound it, and after it for a stop that came
// meanwhile.
void NotifySender::waitReady(int fd, short events, int64_t* deadlineNs) {
  {
    std::lock_guard<std::mutex> lk(mMu);
    if (mStopping) *deadlineNs = std::min(*deadlineNs, mStopDeadlineNs);
  }
  struct pollfd p[2] = {{mWakeFd, POLLIN, 0}, {fd, events, 0}};
  hu_dev_poll_until(p, fd >= 0 ? 2 : 1, *deadlineNs);
  // Reading resets the eventfd's counter; left set, it would end every later poll at once and the
  // retry loops would spin.
  if (p[0].revents & POLLIN) {
    uint64_t n;
    ssize_t r = read(mWakeFd, &n, sizeof n);
    (void)r;
  }
  std::lock_guard<std::mutex> lk(mMu);
  if (mStopping) *deadlineNs = std::min(*deadlineNs, mStopDeadlineNs);
}

void NotifySender::closeConnection() {
  if (mFd >= 0) close(mFd);
  // With -1 a second call does nothing, and the next deliver opens a new connection.
  mFd = -1;
}
