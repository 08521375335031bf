// Command records, their ring and stack, mutex helpers and the console logger.
#include <nbus/NBusCmd.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

NBUS_CMD::NBUS_CMD()
    : data(nullptr), size(0), spare(0), type(NBUS_CMD_TYPE_NONE), hasSender(0), senderPid(0),
      senderUid(0) {}

NBUS_CMD::NBUS_CMD(unsigned n) : NBUS_CMD() {
  if (n > 0) {
    // One zero byte behind the data, so receivers may read it as text.
    data = new unsigned char[n + 1]();
    size = (int)n;
  }
}

NBUS_CMD::NBUS_CMD(const NBUS_CMD& o) : NBUS_CMD() { *this = o; }

NBUS_CMD& NBUS_CMD::operator=(const NBUS_CMD& o) {
  if (this == &o) return *this;
  delete[] data;
  data = nullptr;
  size = o.size;
  spare = o.spare;
  type = o.type;
  hasSender = o.hasSender;
  senderPid = o.senderPid;
  senderUid = o.senderUid;
  if (o.size > 0 && o.data) {
    data = new unsigned char[o.size + 1];
    memcpy(data, o.data, o.size);
    data[o.size] = 0;
  } else {
    size = 0;
  }
  return *this;
}

NBUS_CMD::~NBUS_CMD() { delete[] data; }

namespace {

void freeSlot(NBUS_CMD& slot) {
  delete[] slot.data;
  slot.data = nullptr;
  slot.size = 0;
}

int checkedCapacity(int capacity) { return capacity > 0 ? capacity : 1; }

struct Guard {
  explicit Guard(pthread_mutex_t* m) : m(m) { pthread_mutex_lock(m); }
  ~Guard() { pthread_mutex_unlock(m); }
  pthread_mutex_t* m;
};

}  // namespace

NBUS_CMD_QUEUE::NBUS_CMD_QUEUE() : NBUS_CMD_QUEUE(512) {}

NBUS_CMD_QUEUE::NBUS_CMD_QUEUE(int capacity)
    : mRead(0), mWrite(0), mCapacity(checkedCapacity(capacity)), mCount(0), mFull(0),
      mRecords(new NBUS_CMD[mCapacity]), mMutex(Lock::createMutex()) {}

NBUS_CMD_QUEUE::~NBUS_CMD_QUEUE() {
  delete[] mRecords;
  Lock::deleteMutex(mMutex);
}

bool NBUS_CMD_QUEUE::pushLocked(NBUS_CMD& record) {
  if (mFull) return false;
  mRecords[mWrite] = record;
  mCount++;
  mWrite = (mWrite + 1) % mCapacity;
  if (mCount == mCapacity) mFull = 1;
  return true;
}

int NBUS_CMD_QUEUE::push(NBUS_CMD& record) {
  Guard g(mMutex);
  if (!pushLocked(record)) return mCapacity;
  return mCount;
}

bool NBUS_CMD_QUEUE::tryPush(NBUS_CMD& record) {
  Guard g(mMutex);
  return pushLocked(record);
}

NBUS_CMD* NBUS_CMD_QUEUE::pop() {
  Guard g(mMutex);
  if (mCount == 0) return nullptr;
  NBUS_CMD* out = new NBUS_CMD(mRecords[mRead]);
  freeSlot(mRecords[mRead]);
  mFull = 0;
  mRead = (mRead + 1) % mCapacity;
  mCount--;
  return out;
}

int NBUS_CMD_QUEUE::getSize() {
  Guard g(mMutex);
  return mCount;
}

void NBUS_CMD_QUEUE::clear() {
  Guard g(mMutex);
  for (int i = 0; i < mCapacity; i++) freeSlot(mRecords[i]);
  mRead = mWrite = mCount = 0;
  mFull = 0;
}

NBUS_CMD_STACK::NBUS_CMD_STACK() : NBUS_CMD_STACK(512) {}

NBUS_CMD_STACK::NBUS_CMD_STACK(int capacity)
    : mRead(0), mWrite(0), mCapacity(checkedCapacity(capacity)), mCount(0), mFull(0),
      mRecords(new NBUS_CMD[mCapacity]), mMutex(Lock::createMutex()) {}

NBUS_CMD_STACK::~NBUS_CMD_STACK() {
  delete[] mRecords;
  Lock::deleteMutex(mMutex);
}

void NBUS_CMD_STACK::clearLocked() {
  for (int i = 0; i < mCapacity; i++) freeSlot(mRecords[i]);
  mRead = mWrite = mCount = 0;
  mFull = 0;
}

void NBUS_CMD_STACK::clear() {
  Guard g(mMutex);
  clearLocked();
}

int NBUS_CMD_STACK::push(NBUS_CMD& record) {
  Guard g(mMutex);
  if (mFull) return mCapacity;
  mRecords[mWrite] = record;
  mWrite++;
  mCount++;
  if (mCount == mCapacity) mFull = 1;
  return mCount;
}

NBUS_CMD* NBUS_CMD_STACK::pop() {
  Guard g(mMutex);
  if (mCount == 0) return nullptr;
  mWrite--;
  mCount--;
  mFull = 0;
  NBUS_CMD* out = new NBUS_CMD(mRecords[mWrite]);
  freeSlot(mRecords[mWrite]);
  return out;
}

NBUS_CMD* NBUS_CMD_STACK::popclear() {
  Guard g(mMutex);
  if (mCount == 0) return nullptr;
  NBUS_CMD* out = new NBUS_CMD(mRecords[mWrite - 1]);
  clearLocked();
  return out;
}

int NBUS_CMD_STACK::getSize() {
  Guard g(mMutex);
  return mCount;
}

pthread_mutex_t* Lock::createMutex() { return createMutex(false); }

pthread_mutex_t* Lock::createMutex(bool locked) {
  pthread_mutex_t* m = new pthread_mutex_t;
  pthread_mutex_init(m, nullptr);
  if (locked) pthread_mutex_lock(m);
  return m;
}

int Lock::unlockMutex(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }

int Lock::deleteMutex(pthread_mutex_t* mutex) {
  if (!mutex) return 0;
  // Take it if free (or find it held), then release: it ends up unlocked.
  pthread_mutex_trylock(mutex);
  pthread_mutex_unlock(mutex);
  pthread_mutex_destroy(mutex);
  delete mutex;
  return 0;
}

pthread_mutex_t* gPrintLock = nullptr;

namespace {
pthread_once_t gPrintOnce = PTHREAD_ONCE_INIT;
void makePrintLock() {
  if (!gPrintLock) gPrintLock = Lock::createMutex();
}
__attribute__((constructor)) void initPrintLock() { pthread_once(&gPrintOnce, makePrintLock); }

const char* levelWord(int level) {
  switch (level) {
    case -1: return "ERROR";
    case 0: return "WARN";
    case 1: return "INFO";
    case 2: return "DEBUG";
    default: return "";
  }
}
}  // namespace

void NBUS_PrintMessage(int level, const char* file, int line, const char* format, ...) {
  pthread_once(&gPrintOnce, makePrintLock);
  char prefix[80];
  snprintf(prefix, sizeof prefix, "[%s line %d at %s] ", levelWord(level), line,
           file ? file : "");
  pthread_mutex_lock(gPrintLock);
  fputs(prefix, stdout);
  va_list ap;
  va_start(ap, format);
  vfprintf(stdout, format, ap);
  va_end(ap);
  fflush(stdout);
  fputc('\n', stdout);
  fflush(stdout);
  pthread_mutex_unlock(gPrintLock);
}
