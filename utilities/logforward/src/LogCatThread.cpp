// Gathers whatever arrives on a pipe into a buffer and casts it to the router in packets, on a
// thread of its own. A packet leaves once more than 2048 bytes are held, at the 20th poll time-out
// since the last packet, or when the input ends with bytes held. Once launched, only the worker
// uses the buffers; the lock guards just the done flag, which lets an owner wait for the body
// before deleting the object.
#define LOG_TAG "logcat_thread"
#include <errno.h>
#include <hu/devfile.h>
#include <log/log.h>
#include <logforward/LogCatThread.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

namespace {
const char kAlive[] = "ALIVE";
constexpr int kLogType = 3;  // "LOG"
constexpr int kTxtFormat = 1;
}  // namespace

LogCatThread::LogCatThread(int pipeFd)
    : mPipe(pipeFd), mFill(0), mService(NodeBus::getDefaltServiceInterface()), mDone(false), mTimeouts(0) {
  memset(mRead, 0, sizeof mRead);
  memset(mCollect, 0, sizeof mCollect);
  pthread_mutex_init(&mLock, nullptr);
  pthread_cond_init(&mCond, nullptr);
  ALOGI("LogCatThread Created.\n");
}

LogCatThread::~LogCatThread() {
  delete mService;
  pthread_cond_destroy(&mCond);
  pthread_mutex_destroy(&mLock);
}

void LogCatThread::waitDone() {
  pthread_mutex_lock(&mLock);
  while (!mDone) pthread_cond_wait(&mCond, &mLock);
  pthread_mutex_unlock(&mLock);
}

int logforwardSend(INodeBusService* service, const char* payload, int length) {
  EventXML event;
  event.type = kLogType;
  event.format = kTxtFormat;
  event.length = length;
  char* xml = event.toXML();
  ALOGI("LogCatThread sendLog: %s, %d bytes", xml, length);
  // Stays negative when either copy fails, so that is logged like a failed cast.
  int result = -1;
  NBUSPacket packet;
  if (packet.copyHeader(xml, (unsigned)strlen(xml)) == 0 &&
      packet.copyData(const_cast<char*>(payload), (unsigned)length) == 0) {
    result = service->cast(NBUS_ROUTER_NODE, packet.getBuffer(), packet.getSize());
  }
  if (result < 0) ALOGE("LogcatThread Sending failure");
  delete[] xml;
  return result;
}

int LogCatThread::sendLog() {
  int result = mFill > 0 ? logforwardSend(mService, mCollect, mFill)
                         : logforwardSend(mService, kAlive, (int)(sizeof kAlive - 1));
  // Reset even after a failed cast: those bytes are dropped, and the next read has room again.
  mFill = 0;
  return result;
}

void LogCatThread::threadBody() {
  int idle = 0;
  for (;;) {
    struct pollfd p = {mPipe, POLLIN, 0};
    int r = hu_dev_poll(&p, 1, LOGFORWARD_POLL_MS);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      mTimeouts++;
      if (++idle >= LOGFORWARD_IDLE_POLLS) {
        sendLog();
        idle = 0;
      }
      continue;
    }
    ssize_t n = read(mPipe, mRead, sizeof mRead);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      // Every writer has gone: what is held still goes out.
      if (mFill > 0) sendLog();
      break;
    }
    // At most 2048 bytes are held here and a read adds at most 2048, so the 4096 suffice.
    memcpy(mCollect + mFill, mRead, (size_t)n);
    mFill += (int)n;
    if (mFill > LOGFORWARD_READ_SIZE) {
      sendLog();
      idle = 0;
    }
  }
  close(mPipe);
  pthread_mutex_lock(&mLock);
  // Set under the lock, so a waiter between its test and its wait cannot miss the broadcast.
  mDone = true;
  pthread_cond_broadcast(&mCond);
  pthread_mutex_unlock(&mLock);
}
