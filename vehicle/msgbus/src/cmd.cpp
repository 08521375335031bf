// Command records, their ring and stack, mutex helpers and the console logger.
#include <nbus/NBusCmd.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

// Implements message records that own a byte buffer, and two fixed-capacity containers for them, a
// ring (oldest out first) and a stack (newest out first), each guarded by its own mutex. Records
// enter by copy through push and tryPush, or by handing over their buffer through tryTake; pops
// move the buffer out, leaving the slot without data. Allocation uses nothrow new, so lack of
// memory shows as null, false, a size of 0 or a refused push. The console logger is independent of
// the containers and has one process-wide lock.
NBUS_CMD::NBUS_CMD()
    : data(nullptr), size(0), spare(0), type(NBUS_CMD_TYPE_NONE), hasSender(0), senderPid(0),
      senderUid(0) {}

NBUS_CMD::NBUS_CMD(unsigned n) : NBUS_CMD() {
  if (n > 0) {
    // One zero byte behind the data, so receivers may read it as text.
    // Without memory the record has no data (size 0).
    data = new (std::nothrow) unsigned char[n + 1]();
    // Counts the payload only: n = 5 allocates 6 bytes and sets size to 5.
    if (data) size = (int)n;
  }
}

// Delegates first so that data is null when the assignment deletes it.
NBUS_CMD::NBUS_CMD(const NBUS_CMD& o) : NBUS_CMD() { *this = o; }

NBUS_CMD& NBUS_CMD::operator=(const NBUS_CMD& o) {
  // Without this, self-assignment would free the buffer it is about to copy.
  if (this == &o) return *this;
  delete[] data;
  data = nullptr;
  size = o.size;
  spare = o.spare;
  type = o.type;
  hasSender = o.hasSender;
  senderPid = o.senderPid;
  senderUid = o.senderUid;
  if (o.size > 0 && o.data) data = new (std::nothrow) unsigned char[o.size + 1];
  if (data) {
    memcpy(data, o.data, o.size);
    data[o.size] = 0;
  } else {
    // Also reached when the source has no data. A positive size thus implies a buffer, while type
    // and sender are still copied.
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

// Moves a record's contents into another (whose data is freed first): no
// allocation.
void moveRecord(NBUS_CMD& to, NBUS_CMD& from) {
  // The two records must be distinct: moving one onto itself would free its buffer and lose it.
  delete[] to.data;
  to.data = from.data;
  to.size = from.size;
  to.spare = from.spare;
  to.type = from.type;
  to.hasSender = from.hasSender;
  to.senderPid = from.senderPid;
  to.senderUid = from.senderUid;
  // Ownership has passed on; a pointer left here would be deleted twice.
  from.data = nullptr;
  from.size = 0;
}

// A copy of a record; false (nothing stored) when its data cannot be copied.
bool copyRecord(NBUS_CMD& to, const NBUS_CMD& from) {
  to = from;
  // Only a source with bytes whose copy has none is a failure; an empty record copies
  // successfully.
  return !(from.size > 0 && from.data && !to.data);
}

// A record popped into a new one, the slot's data moved with it; null
// (the slot untouched) without memory.
NBUS_CMD* takeSlot(NBUS_CMD& slot) {
  NBUS_CMD* out = new (std::nothrow) NBUS_CMD;
  if (out) moveRecord(*out, slot);
  return out;
}

// Zero or negative becomes 1, so the ring's modulo never divides by zero.
int checkedCapacity(int capacity) { return capacity > 0 ? capacity : 1; }

struct Guard {
  explicit Guard(pthread_mutex_t* m) : m(m) { pthread_mutex_lock(m); }
  ~Guard() { pthread_mutex_unlock(m); }
  pthread_mutex_t* m;
};

// A container without its records or its mutex (no memory when it was
// made) holds nothing and refuses every push.
void makeContainer(NBUS_CMD*& records, pthread_mutex_t*& mutex, int capacity) {
  records = new (std::nothrow) NBUS_CMD[capacity];
  mutex = records ? Lock::createMutex() : nullptr;
  if (!mutex) {
    delete[] records;
    records = nullptr;
  }
}

}  // namespace

NBUS_CMD_QUEUE::NBUS_CMD_QUEUE() : NBUS_CMD_QUEUE(512) {}

NBUS_CMD_QUEUE::NBUS_CMD_QUEUE(int capacity)
    : mRead(0), mWrite(0), mCapacity(checkedCapacity(capacity)), mCount(0), mFull(0),
      mRecords(nullptr), mMutex(nullptr) {
  makeContainer(mRecords, mMutex, mCapacity);
}

NBUS_CMD_QUEUE::~NBUS_CMD_QUEUE() {
  delete[] mRecords;
  Lock::deleteMutex(mMutex);
}

// The caller holds mMutex. A failed copy returns before the counters move, so the slot stays free
// for the next push.
bool NBUS_CMD_QUEUE::pushLocked(NBUS_CMD& record) {
  if (mFull) return false;
  if (!copyRecord(mRecords[mWrite], record)) return false;
  mCount++;
  // Wraps round: with capacity 4, index 3 is followed by 0.
  mWrite = (mWrite + 1) % mCapacity;
  // mRead equals mWrite both when empty and when full, so the count decides.
  if (mCount == mCapacity) mFull = 1;
  return true;
}

int NBUS_CMD_QUEUE::push(NBUS_CMD& record) {
  if (!ok()) return mCapacity;
  Guard g(mMutex);
  if (!pushLocked(record)) return mCapacity;
  return mCount;
}

bool NBUS_CMD_QUEUE::tryPush(NBUS_CMD& record) {
  if (!ok()) return false;
  Guard g(mMutex);
  return pushLocked(record);
}

// On false the record is untouched and keeps its buffer, which lets queueTaken retry with the same
// one while it waits for room.
bool NBUS_CMD_QUEUE::tryTake(NBUS_CMD& record) {
  if (!ok()) return false;
  Guard g(mMutex);
  if (mFull) return false;
  moveRecord(mRecords[mWrite], record);
  mCount++;
  mWrite = (mWrite + 1) % mCapacity;
  if (mCount == mCapacity) mFull = 1;
  return true;
}

NBUS_CMD* NBUS_CMD_QUEUE::pop() {
  if (!ok()) return nullptr;
  Guard g(mMutex);
  if (mCount == 0) return nullptr;
  NBUS_CMD* out = takeSlot(mRecords[mRead]);
  // The record stays queued when there is no memory, so null does not prove the queue empty.
  if (!out) return nullptr;
  mFull = 0;
  mRead = (mRead + 1) % mCapacity;
  mCount--;
  return out;
}

// Needs no allocation, and frees whatever buffer out held before; on false out is unchanged.
bool NBUS_CMD_QUEUE::popInto(NBUS_CMD& out) {
  if (!ok()) return false;
  Guard g(mMutex);
  if (mCount == 0) return false;
  moveRecord(out, mRecords[mRead]);
  mFull = 0;
  mRead = (mRead + 1) % mCapacity;
  mCount--;
  return true;
}

int NBUS_CMD_QUEUE::getSize() {
  if (!ok()) return 0;
  Guard g(mMutex);
  return mCount;
}

void NBUS_CMD_QUEUE::clear() {
  if (!ok()) return;
  Guard g(mMutex);
  // Visits free slots too, where deleting a null buffer does nothing.
  for (int i = 0; i < mCapacity; i++) freeSlot(mRecords[i]);
  mRead = mWrite = mCount = 0;
  mFull = 0;
}

NBUS_CMD_STACK::NBUS_CMD_STACK() : NBUS_CMD_STACK(512) {}

NBUS_CMD_STACK::NBUS_CMD_STACK(int capacity)
    : mRead(0), mWrite(0), mCapacity(checkedCapacity(capacity)), mCount(0), mFull(0),
      mRecords(nullptr), mMutex(nullptr) {
  makeContainer(mRecords, mMutex, mCapacity);
}

NBUS_CMD_STACK::~NBUS_CMD_STACK() {
  delete[] mRecords;
  Lock::deleteMutex(mMutex);
}

// The caller holds mMutex; popclear needs this form because it already has the lock.
void NBUS_CMD_STACK::clearLocked() {
  for (int i = 0; i < mCapacity; i++) freeSlot(mRecords[i]);
  mRead = mWrite = mCount = 0;
  mFull = 0;
}

void NBUS_CMD_STACK::clear() {
  if (!ok()) return;
  Guard g(mMutex);
  clearLocked();
}

int NBUS_CMD_STACK::push(NBUS_CMD& record) {
  if (!ok()) return mCapacity;
  Guard g(mMutex);
  if (mFull) return mCapacity;
  if (!copyRecord(mRecords[mWrite], record)) return mCapacity;
  // No wrap is needed: mWrite equals mCount here, and mFull refuses a push before the index could
  // leave the array.
  mWrite++;
  mCount++;
  if (mCount == mCapacity) mFull = 1;
  return mCount;
}

NBUS_CMD* NBUS_CMD_STACK::pop() {
  if (!ok()) return nullptr;
  Guard g(mMutex);
  if (mCount == 0) return nullptr;
  // mWrite is the next free slot, so with 3 records the top is slot 2.
  NBUS_CMD* out = takeSlot(mRecords[mWrite - 1]);
  if (!out) return nullptr;
  mWrite--;
  mCount--;
  mFull = 0;
  return out;
}

// Returns the newest record and discards the rest under one lock, so no push can slip in between.
// If the result cannot be allocated, nothing is discarded.
NBUS_CMD* NBUS_CMD_STACK::popclear() {
  if (!ok()) return nullptr;
  Guard g(mMutex);
  if (mCount == 0) return nullptr;
  NBUS_CMD* out = takeSlot(mRecords[mWrite - 1]);
  if (!out) return nullptr;
  clearLocked();
  return out;
}

int NBUS_CMD_STACK::getSize() {
  if (!ok()) return 0;
  Guard g(mMutex);
  return mCount;
}

pthread_mutex_t* Lock::createMutex() { return createMutex(false); }

pthread_mutex_t* Lock::createMutex(bool locked) {
  pthread_mutex_t* m = new (std::nothrow) pthread_mutex_t;
  if (!m) return nullptr;
  pthread_mutex_init(m, nullptr);
  if (locked) pthread_mutex_lock(m);
  return m;
}

int Lock::unlockMutex(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }

int Lock::deleteMutex(pthread_mutex_t* mutex) {
  // Containers that failed to get a mutex pass null here.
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
// Runs at load time; the shared once-control lets an earlier print call create the lock itself
// without making a second one.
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
  // A long file name is cut to fit the prefix; the message is printed separately and has no such
  // limit.
  snprintf(prefix, sizeof prefix, "[%s line %d at %s] ", levelWord(level), line,
           file ? file : "");
  // Without memory for the lock the line is printed all the same.
  if (gPrintLock) pthread_mutex_lock(gPrintLock);
  // The lock covers prefix, message and newline, so lines printed here by several threads do not
  // mix.
  fputs(prefix, stdout);
  va_list ap;
  va_start(ap, format);
  vfprintf(stdout, format, ap);
  va_end(ap);
  fflush(stdout);
  fputc('\n', stdout);
  fflush(stdout);
  if (gPrintLock) pthread_mutex_unlock(gPrintLock);
}
