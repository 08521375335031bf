// The tuner's serial device: raw 9600 baud, read by the dispatch thread,
// written by Java, both under one mutex.
#define LOG_TAG "RadioDev"
#include <errno.h>
#include <fcntl.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <log/log.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <tmcradio/radio.h>
#include <unistd.h>

namespace {
// One mread makes at most six read calls, those that return data included. A call that finds
// nothing costs a 10 ms pause, so the pauses add up to 60 ms at most.
constexpr int kReadCalls = 6;
constexpr int kReadPauseMs = 10;
constexpr int kPollMs = 100;
constexpr int64_t kListenEndWaitNs = 5000000000LL;

struct CrcTable {
  uint8_t t[256];
  CrcTable() {
    for (int b = 0; b < 256; b++) {
      uint8_t r = (uint8_t)b;
      // Works from the least significant bit. For b = 0x80, seven shifts bring the bit down to 1
      // and the eighth turns it into 0xB2, so t[0x80] is 0xB2.
      for (int i = 0; i < 8; i++) r = (r & 1) ? (uint8_t)((r >> 1) ^ 0xB2) : (uint8_t)(r >> 1);
      t[b] = r;
    }
  }
};
const CrcTable kCrc;
}  // namespace

// The speed is a termios speed code that goes straight into c_cflag, not a number of bauds. The
// device is opened and configured here; if either fails, mFd stays -1, and writing and listening
// refuse.
RadioDev::RadioDev(const char* path, int speed, IRadioDevListener* listener)
    : mFd(-1), mClose(false), mSpeed(speed), mDataBits(8), mStopBits(1), mParity(0),
      mListener(listener), mListening(false), mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  memset(mPath, 0, sizeof mPath);
  strncpy(mPath, path ? path : "", sizeof mPath - 1);
  memset(mRecv, 0, sizeof mRecv);
  pthread_mutex_init(&mMutex, nullptr);
  pthread_mutex_init(&mListenLock, nullptr);
  pthread_cond_init(&mListenCond, nullptr);
  if (mopen() == 0) mconfig();
}

RadioDev::~RadioDev() {
  // Has to come first: it uses the locks, the condition and the wake descriptor that are destroyed
  // below.
  mclose();
  if (mWakeFd >= 0) close(mWakeFd);
  pthread_cond_destroy(&mListenCond);
  pthread_mutex_destroy(&mListenLock);
  pthread_mutex_destroy(&mMutex);
}

int RadioDev::mopen() {
  mClose = false;
  // A close's wake-up is spent: the next listen sleeps again.
  uint64_t spent;
  // Reading an eventfd sets its count back to zero. The descriptor is non-blocking, so this
  // returns at once when no wake-up is pending.
  if (mWakeFd >= 0) (void)!read(mWakeFd, &spent, sizeof spent);
  int fd = hu_dev_open(mPath, O_RDWR | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    ALOGE("TTY Open Fail: %s", strerror(errno));
    ALOGE("Open: %s Failure.", mPath);
    return -1;
  }
  pthread_mutex_lock(&mMutex);
  mFd = fd;
  pthread_mutex_unlock(&mMutex);
  return 0;
}

int RadioDev::mconfig(int speed, int dataBits, int stopBits, int parity) {
  mSpeed = speed;
  mDataBits = dataBits;
  mStopBits = stopBits;
  mParity = parity;
  return mconfig();
}

int RadioDev::mconfig() {
  if (mFd < 0) return -1;
  struct termios tio;
  int r = tcgetattr(mFd, &tio);
  if (r == 0) {
    tio.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_oflag &= ~(tcflag_t)OPOST;
    tio.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // The size and speed bits are fields, not single flags, so the old values must be cleared
    // before the new ones are ORed in.
    tio.c_cflag &= ~(tcflag_t)(CSIZE | CBAUD | PARENB);
    tio.c_cflag |= (tcflag_t)(CS8 | mSpeed);
    r = tcsetattr(mFd, TCSANOW, &tio);
  }
  if (r != 0) {
    // Saved first, because logging may change errno.
    int err = errno;
    ALOGE("tcsetattr failed");
    ALOGE("TTY Config Failed: %s", strerror(err));
    pthread_mutex_lock(&mMutex);
    hu_dev_close(mFd);
    mFd = -1;
    pthread_mutex_unlock(&mMutex);
    return -1;
  }
  return 0;
}

int RadioDev::mreset() {
  mclose();
  if (mopen() != 0) return -1;
  return mconfig();
}

// Sets the flag, wakes the listener and waits for its loop to end before closing the descriptor,
// so that the number is not closed, and perhaps reused, under a running poll. The wait ends after
// five seconds, and the descriptor is then closed anyway.
void RadioDev::mclose() {
  pthread_mutex_lock(&mListenLock);
  mClose = true;
  if (mWakeFd >= 0) {
    const uint64_t one = 1;
    (void)!write(mWakeFd, &one, sizeof one);
  }
  int64_t deadline = hu_clock_monotonic_ns() + kListenEndWaitNs;
  while (mListening) {
    if (hu_cond_wait_until(&mListenCond, &mListenLock, deadline) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&mListenLock);
  pthread_mutex_lock(&mMutex);
  if (mFd >= 0) hu_dev_close(mFd);
  mFd = -1;
  pthread_mutex_unlock(&mMutex);
}

// Returns the full length or -1. A failure after a partial write is also -1, so the caller cannot
// tell how much went out.
int RadioDev::mwrite(const uint8_t* bytes, int length) {
  if (length < 0 || (length > 0 && !bytes)) return -1;
  pthread_mutex_lock(&mMutex);
  if (mFd < 0) {
    pthread_mutex_unlock(&mMutex);
    return -1;
  }
  int done = 0;
  while (done < length) {
    ssize_t w = hu_dev_write(mFd, bytes + done, (size_t)(length - done));
    // The output queue is full: wait up to 100 ms for room, then try the same remainder again.
    if (w < 0 && errno == EAGAIN) {
      struct pollfd p = {mFd, POLLOUT, 0};
      hu_dev_poll(&p, 1, kPollMs);
      continue;
    }
    if (w <= 0) {
      ALOGE("write failed: %s", strerror(errno));
      done = -1;
      break;
    }
    done += (int)w;
  }
  pthread_mutex_unlock(&mMutex);
  return done;
}

// Caller holds the device mutex.
int RadioDev::mread(uint8_t* buffer, int size) {
  if (mFd < 0 || size <= 0) return -1;
  int got = 0;
  for (int call = 0; call < kReadCalls && got < size; call++) {
    ssize_t r = hu_dev_read(mFd, buffer + got, (size_t)(size - got));
    if (r > 0) {
      got += (int)r;
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EINTR) {
      // Bytes already read are handed over despite the error; only a read that got nothing reports
      // it.
      if (got == 0) return -1;
      break;
    }
    // Lets a message gather: at 9600 baud, with ten bits on the line per byte, 10 ms brings about
    // nine more bytes.
    hu_msleep(kReadPauseMs);
  }
  return got;
}

int RadioDev::mpoll(int timeoutMs) {
  struct pollfd p = {mFd, POLLIN, 0};
  int r = hu_dev_poll(&p, 1, timeoutMs);
  if (r <= 0) return r;
  if (p.revents & POLLIN) return 1;
  return -2;  // hang-up or error without input
}

void RadioDev::mlisten() {
  pthread_mutex_lock(&mListenLock);
  // Checked under the same lock in which mclose sets the flag. Either the close is seen here, or
  // mclose sees mListening and waits.
  if (mFd < 0 || mClose) {
    pthread_mutex_unlock(&mListenLock);
    ALOGE("Device Not Opened for listen");
    return;
  }
  mListening = true;
  pthread_mutex_unlock(&mListenLock);
  while (!mClose) {
    // Sleeps until input or the close; without the close's descriptor it
    // looks for the close now and then.
    struct pollfd p[2] = {{mFd, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
    int r = hu_dev_poll(p, 2, mWakeFd >= 0 ? -1 : kPollMs);
    // Input wins over a hang-up reported with it, so the last bytes are still read. A wake-up
    // alone gives 0, and the loop then looks at mClose.
    if (r > 0) r = (p[0].revents & POLLIN) ? 1 : p[0].revents ? -2 : 0;
    if (r == 0 || r == -1) continue;
    if (r == -2) {
      // A terminal without its other end reports hang-up at once: pause
      // instead of spinning until it comes back or we are closed.
      hu_msleep(kPollMs);
      continue;
    }
    pthread_mutex_lock(&mMutex);
    memset(mRecv, 0, sizeof mRecv);
    int n = mread(mRecv, (int)sizeof mRecv);
    // The listener runs with the device mutex held, so it must not write to or close this device
    // from the callback; the mutex is not recursive.
    if (n > 0 && mListener) mListener->devCallback(mRecv, n);
    pthread_mutex_unlock(&mMutex);
  }
  pthread_mutex_lock(&mListenLock);
  mListening = false;
  pthread_cond_broadcast(&mListenCond);
  pthread_mutex_unlock(&mListenLock);
}

int RadioDev::sendMessage(const uint8_t* bytes, int length) { return mwrite(bytes, length); }

int RadioDev::sendResp(uint8_t a1, uint8_t a2, uint8_t a3, uint8_t a4, uint8_t a5, uint8_t a6) {
  // The ninth byte is the CRC over the eight before it, both markers included.
  uint8_t frame[9] = {0xFD, a1, a2, a3, a4, a5, a6, 0xFE, 0};
  frame[8] = getCRC8(frame, 8);
  return mwrite(frame, (int)sizeof frame);
}

// The register starts as the inverted seed and is inverted again at the end, so no bytes at all
// return the seed: 2 becomes 0xFD, then 2 again.
uint8_t RadioDev::getCRC8(const uint8_t* bytes, int length, uint8_t seed) {
  uint8_t reg = (uint8_t)~seed;
  for (int i = 0; i < length; i++) reg = kCrc.t[reg ^ bytes[i]];
  return (uint8_t)(reg ^ 0xFF);
}

bool RadioDev::checkCRC(const uint8_t* bytes, int length) {
  if (!bytes || length < 1) return false;
  return getCRC8(bytes, length - 1) == bytes[length - 1];
}
