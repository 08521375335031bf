// Talks to a controller over a serial line in fixed-size frames whose last byte is a CRC. Outgoing
// frames go into the queue mTx, which a writer thread empties; incoming bytes gather in mBuffer,
// where good frames are cut out, numbered, kept in a small ring and handed to the listener. A
// command is sent first and then awaited with waitAck() on the same thread, which either sleeps
// while the receive loop reads or, with no loop running, reads the line itself. mRxLock guards the
// receive state, mTxLock the queue and mMutex the use of the descriptor, and they nest only in
// that order. Closing raises mExit, wakes every waiter, lets the loop and the writer finish, and
// only then gives up the descriptor.
#define LOG_TAG "MicomLinkDevice"
#include <vlink/MicomLinkDevice.h>

#include <cutils/android_reboot.h>
#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/fixedfile.h>
#include <hu/pathroot.h>
#include <hu/repeatlog.h>
#include <log/log.h>
#include <nbus/NBusCmd.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Nanoseconds in a millisecond: deadlines are kept on the monotonic clock in nanoseconds.
constexpr int64_t kMs = 1000000;

// Every good frame gets a number; a waiter accepts only frames numbered
// after its own thread's last command, so an old answer never counts twice.
// Acknowledgements the listener writes while a frame is handed to it are no
// command of the waiter's: they leave the mark alone, or an answer read in
// the same go as the frame they acknowledge would be skipped.
std::atomic<uint64_t> gFrameSeq{0};
// Value of gFrameSeq when this thread last wrote. With a mark of 7, frame 7 is too old to be an
// answer and frame 8 is the first that can be.
thread_local uint64_t tWriteMark = 0;
// Above zero while the listener runs on this thread; write() then leaves tWriteMark as it is.
thread_local int tDispatching = 0;

// Guards the gInstance pointer only, not the device behind it.
std::mutex gInstanceLock;
MicomLinkDevice* gInstance = nullptr;

// Frames the line did not take: the first drop is logged, then counted,
// until the line takes bytes again.
hu::RepeatLog& txLog() {
  // Allocated once and never deleted, so a thread still running while the process exits finds a
  // live object.
  static hu::RepeatLog& l = *new hu::RepeatLog(ANDROID_LOG_ERROR, LOG_TAG);
  return l;
}

// Reads of the line that failed: logged as the failure begins, counted,
// and said to have ended at the next good read.
hu::RepeatLog& rxLog() {
  static hu::RepeatLog& l = *new hu::RepeatLog(ANDROID_LOG_ERROR, LOG_TAG);
  return l;
}

// A line whose read fails still polls readable: the receive loop rests
// this long before it reads again.
constexpr int kReadRestMs = 100;

// Builds the table for a CRC that shifts right, low bit first, on first use; call_once keeps two
// threads from filling it together. Entry 0x80 shows the steps: seven shifts bring it down to 1,
// and the eighth shifts that out and leaves 0xB2.
const unsigned char* crcTable() {
  static unsigned char table[256];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 256; i++) {
      unsigned v = (unsigned)i;
      for (int b = 0; b < 8; b++) v = (v & 1) ? (v >> 1) ^ 0xB2 : v >> 1;
      table[i] = (unsigned char)v;
    }
  });
  return table;
}

}  // namespace

// The register is inverted on the way in and on the way out, so a result passed as the next seed
// continues the same CRC over further bytes. Empty or null input gives the seed back unchanged.
unsigned char calcCrc8(unsigned char seed, const unsigned char* bytes, int count) {
  if (count <= 0 || !bytes) return seed;
  const unsigned char* table = crcTable();
  unsigned char reg = (unsigned char)~seed;
  for (int i = 0; i < count; i++) reg = table[reg ^ bytes[i]];
  return (unsigned char)~reg;
}

bool checkCrc8(const unsigned char* frame) {
  return frame && calcCrc8(MICOM_CRC_SEED, frame, MICOM_FRAME_SIZE - 1) == frame[15];
}

// Cuts the last five characters off the property when it has at least five: "ABCDEFGH" gives
// /storage/usb0/ABC_MICOM.bin, while a four-character value is used whole.
std::string micomFirmwarePath() {
  char value[PROPERTY_VALUE_MAX] = {0};
  property_get("ro.ruv.version.prefix", value, "");
  std::string prefix = value;
  if (prefix.size() >= 5) prefix.resize(prefix.size() - 5);
  return "/storage/usb0/" + prefix + "_MICOM.bin";
}

MicomLinkDevice* MicomLinkDevice::getInstance() {
  std::lock_guard<std::mutex> lk(gInstanceLock);
  if (!gInstance) gInstance = new MicomLinkDevice();
  return gInstance;
}

// The pointer is cleared under the lock but the delete runs outside it, because the destructor may
// wait seconds for the loop and the writer, and getInstance() callers would wait with it.
void MicomLinkDevice::destroyInstance() {
  MicomLinkDevice* dev;
  {
    std::lock_guard<std::mutex> lk(gInstanceLock);
    dev = gInstance;
    gInstance = nullptr;
  }
  delete dev;
}

// A failed open is only logged: the object exists all the same, and isOpen() tells the difference.
// The locks and conditions are set up before open(), since open() starts the writer thread that
// uses them.
MicomLinkDevice::MicomLinkDevice(const char* path)
    : mExit(0),
      mListening(0),
      mMutex(Lock::createMutex()),
      mSpeed(0),
      mCharSize(0),
      mParity(0),
      mStopBits(1),
      mFd(-1),
      mResync(0),
      mFill(0),
      mListener(nullptr),
      mAwaitedChunk(-1),
      mRecentNext(0),
      mSlipping(false),
      mLoopActive(false),
      mLoopThread(),
      mResume(false),
      mTxOffset(0),
      mTxProgressNs(0),
      mTxRunning(false),
      mTxStop(false),
      mTxStopDeadlineNs(0),
      mTxWakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      mTxDropped(0) {
  memset(mPath, 0, sizeof mPath);
  memset(mBuffer, 0, sizeof mBuffer);
  memset(mRecent, 0, sizeof mRecent);
  pthread_mutex_init(&mRxLock, nullptr);
  pthread_cond_init(&mRxCond, nullptr);
  pthread_mutex_init(&mTxLock, nullptr);
  pthread_cond_init(&mTxCond, nullptr);
  pthread_cond_init(&mTxRoomCond, nullptr);
  // Without the pipe the loop still works, but it notices a stop or a resync only when its poll
  // times out.
  if (pipe2(mWakeFds, O_NONBLOCK | O_CLOEXEC) != 0) mWakeFds[0] = mWakeFds[1] = -1;
  if (open(path, kSpeedCode, kCharSizeCode, 0, 1) < 0) ALOGE("Open: %s Failure.", path);
}

// close() returns at once when no descriptor is held, so the writer is stopped separately here; it
// must have ended before its lock and conditions are destroyed.
MicomLinkDevice::~MicomLinkDevice() {
  close();
  stopWriter(0);
  Lock::deleteMutex(mMutex);
  pthread_cond_destroy(&mRxCond);
  pthread_mutex_destroy(&mRxLock);
  pthread_cond_destroy(&mTxCond);
  pthread_cond_destroy(&mTxRoomCond);
  pthread_mutex_destroy(&mTxLock);
  if (mWakeFds[0] >= 0) ::close(mWakeFds[0]);
  if (mWakeFds[1] >= 0) ::close(mWakeFds[1]);
  if (mTxWakeFd >= 0) ::close(mTxWakeFd);
}

// speed and charSize are termios codes that go into the settings as they are, not a baud rate or a
// number of bits. Returns 0 only when the line is configured and the writer runs.
int MicomLinkDevice::open(const char* path, int speed, int charSize, int parity, int stopBits) {
  snprintf(mPath, sizeof mPath, "%s", path ? path : "");
  mSpeed = speed;
  mCharSize = charSize;
  mParity = parity;
  mStopBits = stopBits;
  // Non-blocking mode is what lets the reader and the writer hold their locks across a read or
  // write: a line that is not ready answers EAGAIN instead of stalling them.
  int fd = hu_dev_open(mPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ALOGE("Micom TTY Open Fail: %s", mPath);
    return -1;
  }
  mFd = fd;
  if (configure() < 0) {
    ALOGE("Micom TTY Config Failed: %s", mPath);
    return -1;
  }
  // Without its writer nothing reaches the controller: not open.
  if (!startWriter()) {
    int was = mFd.exchange(-1);
    if (was >= 0) hu_dev_close(was);
    return -1;
  }
  return 0;
}

// Puts the line in raw mode with parity off. On failure it closes the descriptor itself and sets
// mFd to -1, so the caller has nothing to undo.
int MicomLinkDevice::configure() {
  int fd = mFd;
  struct termios tio;
  bool ok = fd >= 0 && tcgetattr(fd, &tio) == 0;
  if (ok) {
    // Frames are binary, so the terminal must not interpret them: ICRNL would turn a 0x0D byte
    // into 0x0A, and IXON would swallow 0x11 and 0x13 as flow control.
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB);
    tio.c_cflag |= (tcflag_t)mCharSize;
    if (mStopBits == 2) tio.c_cflag |= CSTOPB;
    cfsetispeed(&tio, (speed_t)mSpeed);
    cfsetospeed(&tio, (speed_t)mSpeed);
    ok = tcsetattr(fd, TCSANOW, &tio) == 0;
  }
  if (!ok) {
    ALOGE("tcsetattr failed");
    if (fd >= 0) hu_dev_close(fd);
    mFd = -1;
    return -1;
  }
  return 0;
}

bool MicomLinkDevice::isOpen() { return mFd.load() >= 0; }

bool MicomLinkDevice::loopActive() {
  pthread_mutex_lock(&mRxLock);
  bool a = mLoopActive;
  pthread_mutex_unlock(&mRxLock);
  return a;
}

// Callers change mExit, mListening or mResync first and then call this, so that whoever wakes sees
// the new value.
void MicomLinkDevice::wake() {
  // The loop waits in its poll, or for room for acknowledgements.
  pthread_mutex_lock(&mTxLock);
  // Waiters test those flags under mTxLock, so broadcasting with it held cannot fall between a
  // waiter's test and its sleep.
  pthread_cond_broadcast(&mTxRoomCond);
  pthread_mutex_unlock(&mTxLock);
  if (mWakeFds[1] < 0) return;
  char c = 1;
  // The pipe is non-blocking: if it is full the write fails, but then it is readable already and
  // the poll returns anyway.
  ssize_t r = ::write(mWakeFds[1], &c, 1);
  (void)r;
}

// Returns 0 whether or not there was anything to close. It may run on the loop's own thread, in
// which case it does not wait for the loop.
int MicomLinkDevice::close() {
  if (mFd.load() < 0) return 0;
  ALOGD("mbExit is set in mclose");
  mExit = 1;
  wake();
  pthread_mutex_lock(&mRxLock);
  // Reaches the threads in waitAck(), sleepUnlessExit() and waitResume(), which all give up once
  // mExit is set.
  pthread_cond_broadcast(&mRxCond);
  // Let the loop leave its poll before the descriptor goes away.
  int64_t deadline = hu_clock_monotonic_ns() + 2000 * kMs;
  while (mLoopActive && !pthread_equal(mLoopThread, pthread_self())) {
    if (hu_cond_wait_until(&mRxCond, &mRxLock, deadline) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&mRxLock);
  // What is queued (a last command) goes out within a short bound.
  stopWriter(kCloseDrainMs);
  // Reads and writes hold mMutex during the system call, so the descriptor cannot be closed, and
  // its number reused, in the middle of one.
  pthread_mutex_lock(mMutex);
  int fd = mFd.exchange(-1);
  if (fd >= 0) hu_dev_close(fd);
  pthread_mutex_unlock(mMutex);
  return 0;
}

// Cuts the bytes into frames and queues them. The count returned means queued, not sent: a frame
// can still be dropped later. With 16-byte frames, 40 bytes become entries of 16, 16 and 8.
int MicomLinkDevice::write(const unsigned char* bytes, int count) {
  if (mFd.load() < 0 || !bytes || count <= 0) return -1;
  // Taken before anything is queued: if the mark were set afterwards, a fast answer could already
  // be numbered at or below it and be ignored.
  if (!tDispatching) tWriteMark = gFrameSeq.load();
  pthread_mutex_lock(&mTxLock);
  if (!mTxRunning || mTxStop) {
    pthread_mutex_unlock(&mTxLock);
    return -1;
  }
  const int64_t now = hu_clock_monotonic_ns();
  for (int done = 0; done < count; done += MICOM_FRAME_SIZE) {
    TxFrame f;
    f.len = std::min(count - done, (int)MICOM_FRAME_SIZE);
    memcpy(f.bytes, bytes + done, (size_t)f.len);
    f.queuedNs = now;
    // Full: the oldest frame not yet begun makes room for the newest.
    if (mTx.size() >= (size_t)kTxFrames) dropLocked(mTxOffset > 0 ? 1 : 0);
    mTx.push_back(f);
  }
  pthread_cond_signal(&mTxCond);
  pthread_mutex_unlock(&mTxLock);
  // The writer may wait on the line for a begun frame, with no deadline:
  // the new frames' window starts now.
  uint64_t one = 1;
  ssize_t r = ::write(mTxWakeFd, &one, sizeof one);
  (void)r;  // a full counter is a wake-up already
  return count;
}

bool MicomLinkDevice::txRoom() { return waitTxRoom(0); }

// Tells whether the queue can take an acknowledgement for each frame a full receive buffer may
// hold. It waits up to ms for that, less if the loop is told to stop or resync; with 0 it only
// tests.
bool MicomLinkDevice::waitTxRoom(int ms) {
  const int64_t deadline = hu_clock_monotonic_ns() + (int64_t)ms * kMs;
  // One buffer of frames, one acknowledgement each.
  auto room = [this] { return mTx.size() + (size_t)(kBufferSize / MICOM_FRAME_SIZE) <= (size_t)kTxFrames; };
  pthread_mutex_lock(&mTxLock);
  while (ms > 0 && !room() && mTxRunning && !mExit && mListening && !mResync) {
    if (hu_cond_wait_until(&mTxRoomCond, &mTxLock, deadline) == ETIMEDOUT) break;
  }
  bool ok = room();
  pthread_mutex_unlock(&mTxLock);
  return ok;
}

int MicomLinkDevice::txQueued() {
  pthread_mutex_lock(&mTxLock);
  int n = (int)mTx.size();
  pthread_mutex_unlock(&mTxLock);
  return n;
}

// Does nothing but return true when the writer already runs. The eventfd is required because the
// writer can sit in a poll with no deadline, and stopWriter() could not join it from there.
bool MicomLinkDevice::startWriter() {
  pthread_mutex_lock(&mTxLock);
  if (!mTxRunning && mTxWakeFd < 0) {
    ALOGE("Write to micom fail: no writer thread (no descriptor to stop it)");
  } else if (!mTxRunning) {
    mTxStop = false;
    try {
      // The new thread first blocks on mTxLock, held here, so it starts its work only after
      // mTxRunning is set.
      mTxThread = std::thread([this] { writerMain(); });
      mTxRunning = true;
    } catch (const std::system_error&) {
      ALOGE("Write to micom fail: no writer thread");
    }
  }
  const bool running = mTxRunning;
  pthread_mutex_unlock(&mTxLock);
  return running;
}

// Gives the writer drainMs to send what is queued; what is left then is dropped. A second call
// finds mTxRunning false and returns.
void MicomLinkDevice::stopWriter(int drainMs) {
  pthread_mutex_lock(&mTxLock);
  if (!mTxRunning) {
    pthread_mutex_unlock(&mTxLock);
    return;
  }
  mTxRunning = false;
  mTxStop = true;
  mTxStopDeadlineNs = hu_clock_monotonic_ns() + (int64_t)std::max(drainMs, 0) * kMs;
  // The writer sleeps either on mTxCond, with an empty queue, or in its poll, with a full line. It
  // is woken in both places, here and through the eventfd below.
  pthread_cond_signal(&mTxCond);
  pthread_cond_broadcast(&mTxRoomCond);
  pthread_mutex_unlock(&mTxLock);
  uint64_t one = 1;
  ssize_t r = ::write(mTxWakeFd, &one, sizeof one);
  (void)r;  // a full counter is a wake-up already
  // Joined without mTxLock, which the writer needs in order to finish.
  if (mTxThread.joinable()) mTxThread.join();
}

// Needs mTxLock held. Removing the front frame also clears mTxOffset, or the next frame would
// start partway through its bytes.
void MicomLinkDevice::dropLocked(size_t index) {
  if (index >= mTx.size()) return;
  mTx.erase(mTx.begin() + (long)index);
  if (index == 0) mTxOffset = 0;
  mTxDropped++;
  txLog().fail("Write to micom fail");
}

void MicomLinkDevice::expireLocked(int64_t now) {
  // A begun frame is never cut short; the frames behind it can go.
  size_t i = mTxOffset > 0 ? 1 : 0;
  while (i < mTx.size()) {
    // The window runs from the later of queueing and the line's last progress. A frame queued at
    // 100 ms while the line last took bytes at 400 ms expires one window after 400, so a slow but
    // moving line loses nothing. Frames are queued in time order, so the first one still in its
    // window ends the search.
    const int64_t since = std::max(mTx[i].queuedNs, mTxProgressNs);
    if (now - since < (int64_t)kWriteWindowMs * kMs) break;
    dropLocked(i);
  }
}

// Writes until the queue is empty or the line answers EAGAIN; true if at least one byte went out.
// If the line takes 10 bytes of a 16-byte frame, mTxOffset stays at 10 and the next write sends
// the other 6.
bool MicomLinkDevice::writeSomeLocked(int64_t now) {
  bool took = false;
  while (!mTx.empty()) {
    TxFrame& f = mTx.front();
    pthread_mutex_lock(mMutex);
    const int fd = mFd;
    ssize_t n = fd >= 0 ? hu_dev_write(fd, f.bytes + mTxOffset, (size_t)(f.len - mTxOffset)) : -1;
    // errno is read before the unlock, which could change it. A missing descriptor counts as
    // EBADF, so its frames are dropped rather than tried for ever.
    const int err = fd >= 0 ? errno : EBADF;
    pthread_mutex_unlock(mMutex);
    if (n > 0) {
      took = true;
      mTxProgressNs = now;
      mTxOffset += (int)n;
      if (mTxOffset >= f.len) {
        mTx.pop_front();
        mTxOffset = 0;
      }
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && err == EAGAIN) break;
    // The line refuses the frame outright (gone, closed): it is lost.
    dropLocked(0);
  }
  // The line is back once it took everything; a trickle between drops
  // leaves the run of drops counted.
  if (took && mTx.empty()) txLog().ok();
  return took;
}

// Each pass drops expired frames, writes what the line takes and, if it took nothing, polls with
// mTxLock released. Once asked to stop, it ends when the queue is empty or the drain time is over.
void MicomLinkDevice::writerMain() {
  pthread_mutex_lock(&mTxLock);
  bool rest = false;  // the line polled ready but took nothing: wait a little
  for (;;) {
    int64_t now = hu_clock_monotonic_ns();
    expireLocked(now);
    // Room may have come from the expiry just above or from writes in the pass before, so waiters
    // are told on every pass.
    pthread_cond_broadcast(&mTxRoomCond);
    if (mTx.empty()) {
      if (mTxStop) break;
      // Signalled by write() and stopWriter(), never by time.
      pthread_cond_wait(&mTxCond, &mTxLock);
      continue;
    }
    if (mTxStop && now >= mTxStopDeadlineNs) {
      while (!mTx.empty()) dropLocked(0);
      break;
    }
    if (writeSomeLocked(now)) {
      rest = false;
      continue;
    }
    if (mTx.empty()) continue;
    // The line takes nothing now: wait until it does, or until the oldest
    // frame not yet begun has waited its window (a begun frame has none).
    int64_t deadline = -1;
    // Keeps the earliest of the deadlines that apply; -1 means none. A half-sent frame alone in
    // the queue, with no stop asked for, waits until the line or the eventfd wakes it.
    auto sooner = [&deadline](int64_t t) { deadline = deadline < 0 ? t : std::min(deadline, t); };
    const size_t first = mTxOffset > 0 ? 1 : 0;
    if (first < mTx.size()) sooner(std::max(mTx[first].queuedNs, mTxProgressNs) + (int64_t)kWriteWindowMs * kMs);
    if (mTxStop) sooner(mTxStopDeadlineNs);
    if (rest) sooner(now + 20 * kMs);
    const int fd = mFd;
    pthread_mutex_unlock(&mTxLock);
    struct pollfd p[2] = {{mTxWakeFd, POLLIN, 0}, {fd, POLLOUT, 0}};
    int r = hu_dev_poll_until(p, fd >= 0 && !rest ? 2 : 1, deadline);
    // Reading sets the eventfd counter back to zero, so several wake-ups collapse into one and the
    // next poll can block again.
    if (p[0].revents & POLLIN) {
      uint64_t n;
      ssize_t got = ::read(mTxWakeFd, &n, sizeof n);
      (void)got;
    }
    // A hung-up line polls ready without taking bytes: rest before trying
    // again rather than spin.
    rest = r > 0 && !rest && (p[1].revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
    pthread_mutex_lock(&mTxLock);
  }
  mTxOffset = 0;
  pthread_cond_broadcast(&mTxRoomCond);
  pthread_mutex_unlock(&mTxLock);
}

// Writes the CRC into the caller's buffer, so bytes 0 to 14 must be final before the call.
int MicomLinkDevice::sendFrame(unsigned char* frame) {
  frame[15] = calcCrc8(MICOM_CRC_SEED, frame, MICOM_FRAME_SIZE - 1);
  return write(frame, MICOM_FRAME_SIZE);
}

int MicomLinkDevice::sendCommand(int group, int id) {
  unsigned char f[MICOM_FRAME_SIZE] = {0};
  f[0] = (unsigned char)group;
  f[1] = (unsigned char)id;
  f[14] = MICOM_FRAME_END;
  return sendFrame(f);
}

// The size goes out high byte first in bytes 10 to 13: 70000 is 0x00011170 and is sent as 00 01 11
// 70.
int MicomLinkDevice::sendBinStart(int size) {
  unsigned char f[MICOM_FRAME_SIZE] = {0};
  f[0] = MICOM_GRP_SOD_UPDATE;
  f[1] = 0x02;
  f[10] = (unsigned char)(size >> 24);
  f[11] = (unsigned char)(size >> 16);
  f[12] = (unsigned char)(size >> 8);
  f[13] = (unsigned char)size;
  f[14] = MICOM_FRAME_END;
  return sendFrame(f);
}

// The index goes out high byte first: 300 becomes 0x01 0x2C. Byte 3 is 0x0A whatever the count,
// and a shorter piece is padded with zeros up to byte 13.
int MicomLinkDevice::sendBinChunk(const unsigned char* data, int count, int index) {
  unsigned char f[MICOM_FRAME_SIZE] = {0};
  f[0] = MICOM_GRP_SOD_SEND_BIN;
  f[1] = (unsigned char)(index >> 8);
  f[2] = (unsigned char)index;
  f[3] = 0x0A;
  if (count > 10) count = 10;
  if (data && count > 0) memcpy(f + 4, data, (size_t)count);
  f[14] = MICOM_FRAME_END;
  return sendFrame(f);
}

// Returns 1 when there are bytes to read, 0 when there are none, and -1 when the loop should end.
// Waiting bytes win over a stop, which the loop checks for itself on its next round.
int MicomLinkDevice::waitReadable(int timeoutMs) {
  int fd = mFd;
  if (fd < 0) return 0;
  struct pollfd p[2] = {{fd, POLLIN, 0}, {mWakeFds[0], POLLIN, 0}};
  int r = hu_dev_poll(p, mWakeFds[0] >= 0 ? 2 : 1, timeoutMs);
  bool woken = false;
  if (p[1].revents & POLLIN) {
    char drain[64];
    // Empties the pipe, so that several wake-ups cost one round of the loop.
    while (::read(mWakeFds[0], drain, sizeof drain) > 0) {
    }
    woken = true;
  }
  if (r > 0 && (p[0].revents & POLLIN)) return 1;
  // A hung-up line polls ready at once; wait out the period instead of spinning.
  if (!woken && (p[0].revents & (POLLHUP | POLLERR))) sleepUnlessExit(timeoutMs);
  return (mListening && !mExit) ? 0 : -1;
}

// False means the device is closing. mRxCond is also broadcast for every received frame, hence the
// loop until the deadline. The caller must not hold mRxLock, which is taken here.
bool MicomLinkDevice::sleepUnlessExit(int ms) {
  int64_t deadline = hu_clock_monotonic_ns() + (int64_t)ms * kMs;
  pthread_mutex_lock(&mRxLock);
  while (!mExit) {
    if (hu_cond_wait_until(&mRxCond, &mRxLock, deadline) == ETIMEDOUT) break;
  }
  bool ok = !mExit;
  pthread_mutex_unlock(&mRxLock);
  return ok;
}

// Needs mRxLock held. True when no loop runs or the caller is the loop itself, as in the handshake
// of a resync: waiting for the loop to read would then wait for nobody.
bool MicomLinkDevice::directReader() const {
  return !mLoopActive || pthread_equal(mLoopThread, pthread_self());
}

// Needs mRxLock held. False only when the read itself failed; having no bytes, or no room for
// acknowledgements, is not a failure.
bool MicomLinkDevice::readAndDispatchLocked() {
  // Frames read now want acknowledgements: while the line has not taken the
  // last ones, what the controller sends waits in the terminal.
  if (!txRoom()) {
    extractFramesLocked();
    return true;
  }
  pthread_mutex_lock(mMutex);
  int fd = mFd;
  ssize_t n = -1;
  bool read = false;
  if (fd >= 0 && mFill < kBufferSize) {
    read = true;
    n = hu_dev_read(fd, mBuffer + mFill, (size_t)(kBufferSize - mFill));
  }
  // Saved before the unlock and the logging, either of which may change errno.
  const int err = errno;
  pthread_mutex_unlock(mMutex);
  bool ok = true;
  if (n > 0) {
    mFill += (int)n;
    rxLog().ok();
  } else if (read && (n == 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR))) {
    rxLog().fail("Read from micom fail: %s", n == 0 ? "end of file" : strerror(err));
    ok = false;
  }
  extractFramesLocked();
  return ok;
}

// Calls onFrame for each good frame and returns how many bytes are used up; less than a frame
// remains. With 16-byte frames and 40 bytes holding 3 stray bytes and two frames, positions 0 to 2
// fail, frames are found at 3 and 19, and 35 is returned with 5 bytes left over.
int micomScanFrames(const unsigned char* bytes, int fill, bool* slipping,
                    void (*onFrame)(const unsigned char* frame, void* ctx), void* ctx) {
  int pos = 0;
  while (fill - pos >= MICOM_FRAME_SIZE) {
    const unsigned char* f = bytes + pos;
    // In step, the CRC alone decides. After a slip each byte position is tried, and an 8-bit CRC
    // matches random bytes about once in 256, so the end marker must be there as well.
    bool good = checkCrc8(f) && (!*slipping || f[14] == MICOM_FRAME_END);
    if (!good) {
      if (!*slipping) ALOGE("check crc fail");
      *slipping = true;
      pos++;
      continue;
    }
    *slipping = false;
    pos += MICOM_FRAME_SIZE;
    onFrame(f, ctx);
  }
  return pos;
}

// Needs mRxLock held, and the listener is called with it held: it may queue frames with write(),
// but a call that takes mRxLock, such as waitAck(), would block on its own thread.
void MicomLinkDevice::extractFramesLocked() {
  int pos = micomScanFrames(
      mBuffer, mFill, &mSlipping,
      [](const unsigned char* f, void* ctx) {
        auto* self = static_cast<MicomLinkDevice*>(ctx);
        RecentFrame& r = self->mRecent[self->mRecentNext];
        // Numbered and stored before the listener sees it; the ring overwrites its oldest entry.
        r.seq = ++gFrameSeq;
        memcpy(r.bytes, f, MICOM_FRAME_SIZE);
        self->mRecentNext = (self->mRecentNext + 1) % kRecent;
        unsigned char copy[MICOM_FRAME_SIZE];
        // The listener gets a copy, so changing it touches neither the ring nor the bytes still
        // being scanned.
        memcpy(copy, f, sizeof copy);
        if (MicomFrameListener* l = self->mListener.load()) {
          tDispatching++;
          l->onMicomFrame(copy);
          tDispatching--;
        }
        pthread_cond_broadcast(&self->mRxCond);
      },
      this);
  if (pos > 0) {
    memmove(mBuffer, mBuffer + pos, (size_t)(mFill - pos));
    mFill -= pos;
  }
}

// Compares with the calling thread's own mark, so the thread that waits must be the one that sent
// the command. Number 0 marks a ring slot not yet used. For firmware pieces id is a 16-bit index:
// 300 needs bytes 1 and 2 to be 0x01 and 0x2C.
bool MicomLinkDevice::matchLocked(int group, int id) const {
  for (const RecentFrame& r : mRecent) {
    if (r.seq == 0 || r.seq <= tWriteMark) continue;
    const unsigned char* b = r.bytes;
    if (group == MICOM_GRP_SOD_SEND_BIN) {
      if (b[0] == MICOM_GRP_SOD_SEND_BIN && b[1] == ((id >> 8) & 0xFF) && b[2] == (id & 0xFF))
        return true;
    } else if (b[0] == (unsigned char)group && b[1] == (unsigned char)id) {
      return true;
    }
  }
  return false;
}

// Returns 1 if the answer came and 0 on timeout, exit or a closed device. mRxLock must not be held
// by the caller.
int MicomLinkDevice::waitAck(int group, int id) {
  if (mFd.load() < 0) return 0;
  int64_t deadline = hu_clock_monotonic_ns() + (int64_t)kAckBudgetMs * kMs;
  int attempts = 0;
  pthread_mutex_lock(&mRxLock);
  for (;;) {
    if (matchLocked(group, id)) break;
    if (mExit) break;
    if (directReader()) {
      // Nobody else reads the line: poll it ourselves, ten times.
      if (attempts++ >= 10) break;
      pthread_mutex_unlock(&mRxLock);
      bool alive = sleepUnlessExit(20);
      pthread_mutex_lock(&mRxLock);
      // The lock was released during the sleep, so a receive loop may have started; if so, the
      // next round waits for its frames instead of competing for bytes.
      if (!alive || !directReader()) continue;
      readAndDispatchLocked();
      if (!matchLocked(group, id) && mFill > 0) {
        // Part of a frame is here: give the rest a moment.
        pthread_mutex_unlock(&mRxLock);
        sleepUnlessExit(50);
        pthread_mutex_lock(&mRxLock);
        if (directReader()) readAndDispatchLocked();
      }
      continue;
    }
    // The receive loop reads; it hands us its frames.
    if (hu_clock_monotonic_ns() >= deadline) break;
    hu_cond_wait_until(&mRxCond, &mRxLock, deadline);
  }
  bool ok = matchLocked(group, id);
  pthread_mutex_unlock(&mRxLock);
  return ok ? 1 : 0;
}

// The first command is repeated until it is answered or the device closes. The second gets ten
// tries, and going unanswered does not change the result: 0 means only that the device is closed
// or closing.
int MicomLinkDevice::linkHandshake() {
  if (mFd.load() < 0) {
    ALOGE("Device Not Opened for init");
    return 0;
  }
  for (;;) {
    if (mExit || mFd.load() < 0) return 0;
    sendCommand(MICOM_GRP_STATUS, 0x01);
    if (waitAck(MICOM_GRP_STATUS, 0x01)) break;
    if (!sleepUnlessExit(2000)) return 0;
  }
  for (int i = 0; i < 10; i++) {
    sendCommand(MICOM_GRP_STATUS, 0x02);
    if (waitAck(MICOM_GRP_STATUS, 0x02)) break;
    if (!sleepUnlessExit(2000)) return 0;
  }
  return 1;
}

// Runs the receive loop on the calling thread and returns when listening is switched off or the
// device closes.
int MicomLinkDevice::listen() {
  if (mFd.load() < 0) {
    ALOGE("Device Not Opened for listen");
    return -1;
  }
  ALOGD("Micom poll started.");
  pthread_mutex_lock(&mRxLock);
  mLoopActive = true;
  mLoopThread = pthread_self();
  pthread_mutex_unlock(&mRxLock);
  for (;;) {
    if (mExit || !mListening || mFd.load() < 0) break;
    int r = waitReadable(20);
    if (r < 0) break;
    // Comes before the normal read because the handshake reads the line itself, through waitAck().
    // The flag is cleared only afterwards, so requests made during a handshake merge into it.
    if (mResync) {
      linkHandshake();
      mResync = 0;
      continue;
    }
    if (r == 1) {
      // Without room the bytes stay in the terminal, and the loop goes round to check its flags
      // again.
      if (!waitTxRoom(kWriteWindowMs)) continue;
      pthread_mutex_lock(&mRxLock);
      const bool read = readAndDispatchLocked();
      pthread_mutex_unlock(&mRxLock);
      if (!read) sleepUnlessExit(kReadRestMs);
    }
  }
  // close() and stopLoop() wait for this change, so it comes after the loop's last use of the
  // line.
  pthread_mutex_lock(&mRxLock);
  mLoopActive = false;
  pthread_cond_broadcast(&mRxCond);
  pthread_mutex_unlock(&mRxLock);
  mListening = 0;
  ALOGD("End micom listen");
  return 0;
}

// The exchange lets one caller in: that one stays inside listen(), while a second gets 0 at once.
int MicomLinkDevice::startListening() {
  if (mListening.exchange(1)) return 0;
  return listen();
}

void MicomLinkDevice::requestResync() {
  pthread_mutex_lock(&mRxLock);
  bool running = mLoopActive;
  pthread_mutex_unlock(&mRxLock);
  if (!running) return;
  mResync = 1;
  wake();
}

// A nonzero value only sets the flag and starts no loop; zero also wakes a running loop so that it
// ends soon.
void MicomLinkDevice::setListening(int value) {
  mListening = value ? 1 : 0;
  if (!value) wake();
}

// Takes no lock: a frame being handed over at this moment may still reach the previous listener
// after this returns. Null turns delivery off.
void MicomLinkDevice::setFrameListener(MicomFrameListener* listener) { mListener = listener; }

// The request is kept in mResume, so it is not lost if it comes before waitResume(); several
// requests count as one.
void MicomLinkDevice::resumeListening() {
  pthread_mutex_lock(&mRxLock);
  mResume = true;
  pthread_cond_broadcast(&mRxCond);
  pthread_mutex_unlock(&mRxLock);
}

bool MicomLinkDevice::waitResume() {
  pthread_mutex_lock(&mRxLock);
  while (!mResume && !mExit) pthread_cond_wait(&mRxCond, &mRxLock);
  bool ok = !mExit;
  if (ok) {
    mResume = false;
    // The loop that runs next starts with a handshake before it reads frames.
    mResync = 1;
  }
  pthread_mutex_unlock(&mRxLock);
  return ok;
}

// Waits at most a second for the loop to end, and not at all when called on the loop's own thread.
void MicomLinkDevice::stopLoop() {
  setListening(0);
  pthread_mutex_lock(&mRxLock);
  int64_t deadline = hu_clock_monotonic_ns() + 1000 * kMs;
  while (mLoopActive && !pthread_equal(mLoopThread, pthread_self())) {
    if (hu_cond_wait_until(&mRxCond, &mRxLock, deadline) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&mRxLock);
}

// Stops the receive loop, so that waitAck() reads the line directly, loads the whole image, then
// sends the update request, the size and the pieces, each repeated until answered, up to ten
// times. Success ends in a reboot. After a failure listening stays off until it is started again.
int MicomLinkDevice::downloadFirmware() {
  stopLoop();
  std::string path = micomFirmwarePath();
  int fd = -1;
  if (path.size() <= MICOM_FIRMWARE_PATH_MAX) {
    // Anyone can bring the stick: a link there is not read through.
    fd = hu_fixed_open(hu::path(path).c_str(), O_RDONLY, 0, HU_FIXED_ANY_OWNER | HU_FIXED_KEEP_LINK);
  } else {
    errno = ENAMETOOLONG;
  }
  if (fd < 0) {
    ALOGE("Micom file open failed. errno : %d", errno);
    return -1;
  }
  struct stat st;
  std::vector<unsigned char> image;
  // The size is checked before memory is set aside for it.
  bool ok = fstat(fd, &st) == 0 && st.st_size >= 0 && st.st_size <= MICOM_FIRMWARE_MAX_SIZE;
  if (ok) {
    image.resize((size_t)st.st_size);
    size_t got = 0;
    // A read may return less than asked for; if the file ends early, got stays short and the image
    // is refused.
    while (got < image.size()) {
      ssize_t n = ::read(fd, image.data() + got, image.size() - got);
      if (n <= 0) break;
      got += (size_t)n;
    }
    ok = got == image.size();
  }
  ::close(fd);
  if (!ok) {
    ALOGE("Micom file open failed. errno : %d", errno);
    return -1;
  }
  const int size = (int)image.size();

  bool answered = false;
  for (int i = 0; i < 10 && !answered; i++) {
    sendCommand(MICOM_GRP_SOD_UPDATE, 0x01);
    answered = waitAck(MICOM_GRP_SOD_UPDATE, 0x01);
    if (!answered && !sleepUnlessExit(1000)) break;
  }
  if (!answered) {
    ALOGE("update mode request failed");
    return -1;
  }
  answered = false;
  for (int i = 0; i < 10 && !answered; i++) {
    sendBinStart(size);
    answered = waitAck(MICOM_GRP_SOD_UPDATE, 0x02);
    if (!answered && !sleepUnlessExit(1000)) break;
  }
  if (!answered) {
    ALOGE("send bin start failed");
    return -1;
  }
  // The bound is inclusive so that the remainder is sent. 25 bytes go as pieces 0, 1 and 2, the
  // last with 5 bytes and 5 zeros; 30 bytes go as pieces 0 to 2 and a piece 3 of zeros.
  for (int index = 0; index <= size / 10; index++) {
    unsigned char chunk[10] = {0};
    int from = index * 10;
    int n = size - from < 10 ? size - from : 10;
    if (n > 0) memcpy(chunk, image.data() + from, (size_t)n);
    answered = false;
    // Holds the piece being waited for, and goes back to -1 on success and on failure.
    mAwaitedChunk = index;
    for (int send = 0; send < 10 && !answered; send++) {
      sendBinChunk(chunk, 10, index);
      answered = waitAck(MICOM_GRP_SOD_SEND_BIN, index);
      if (!answered && !sleepUnlessExit(100)) break;
    }
    if (!answered) {
      mAwaitedChunk = -1;
      ALOGE("send bin resp error");
      return -1;
    }
  }
  mAwaitedChunk = -1;
  if (!sleepUnlessExit(1000)) return -1;
  sendCommand(MICOM_GRP_SOD_UPDATE, 0x03);
  // The command above is only queued; close() gives the writer time to send it before the reboot.
  close();
  android_reboot(ANDROID_RB_RESTART, 0, nullptr);
  return 0;
}
