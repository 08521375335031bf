#pragma once
// Command records moved between the bus's threads, their fixed-size
// containers, the exported mutex helpers and the serialised console logger.
#include <pthread.h>
#include <sys/types.h>

// Type of a record that nobody typed.
#define NBUS_CMD_TYPE_NONE 18

class NBUS_CMD {
 public:
  NBUS_CMD();
  // Without memory for the data a record has none (data null, size 0),
  // and a copy of a record has none either.
  explicit NBUS_CMD(unsigned size);
  NBUS_CMD(const NBUS_CMD& other);
  NBUS_CMD& operator=(const NBUS_CMD& other);
  virtual ~NBUS_CMD();

  unsigned char* data;  // owned; null when size is 0
  int size;
  int spare;  // 0 in this system, copied with the record
  int type;   // message type (some users keep a mask here)

  // Who sent the message, for records that arrived on a node socket.
  int hasSender;  // 0: no credentials (e.g. queued with addQueue)
  pid_t senderPid;
  uid_t senderUid;
};

// First in, first out ring of records; every operation holds the ring's mutex.
// A queue made without memory for its records or its mutex (ok() false)
// holds nothing and refuses every push.
class NBUS_CMD_QUEUE {
 public:
  NBUS_CMD_QUEUE();
  explicit NBUS_CMD_QUEUE(int capacity);
  virtual ~NBUS_CMD_QUEUE();
  NBUS_CMD_QUEUE(const NBUS_CMD_QUEUE&) = delete;
  NBUS_CMD_QUEUE& operator=(const NBUS_CMD_QUEUE&) = delete;

  bool ok() const { return mRecords && mMutex; }
  // Stores a copy; the count after the push, or the capacity when full (or
  // the copy could not be made: nothing stored).
  int push(NBUS_CMD& record);
  // Stores a copy and says so; false (nothing stored) when full or without
  // memory for the copy. Unlike push, whose result is the capacity both
  // when it filled the queue and when it found it full.
  bool tryPush(NBUS_CMD& record);
  // Stores the record itself, taking its data (the record is left without
  // any); false, the record untouched, only when full. Allocates nothing.
  bool tryTake(NBUS_CMD& record);
  // A new record with the oldest entry (caller deletes it), or null (empty,
  // or no memory for the record: the entry stays).
  NBUS_CMD* pop();
  // Moves the oldest entry into `out` (its data freed first); false when
  // empty. Allocates nothing.
  bool popInto(NBUS_CMD& out);
  int getSize();
  void clear();

 private:
  bool pushLocked(NBUS_CMD& record);
  int mRead;
  int mWrite;
  int mCapacity;
  int mCount;
  unsigned char mFull;
  NBUS_CMD* mRecords;
  pthread_mutex_t* mMutex;
};

// Last in, first out stack of records with the same layout as the queue,
// and the same refusals when made without memory.
class NBUS_CMD_STACK {
 public:
  NBUS_CMD_STACK();
  explicit NBUS_CMD_STACK(int capacity);
  virtual ~NBUS_CMD_STACK();
  NBUS_CMD_STACK(const NBUS_CMD_STACK&) = delete;
  NBUS_CMD_STACK& operator=(const NBUS_CMD_STACK&) = delete;

  bool ok() const { return mRecords && mMutex; }

  virtual void clear();
  virtual int push(NBUS_CMD& record);
  virtual NBUS_CMD* pop();
  // Pops the newest entry and drops the rest; the popped record or null.
  virtual NBUS_CMD* popclear();
  int getSize();

 private:
  void clearLocked();
  int mRead;
  int mWrite;  // top
  int mCapacity;
  int mCount;
  unsigned char mFull;
  NBUS_CMD* mRecords;
  pthread_mutex_t* mMutex;
};

// Mutex helpers; callers lock with pthread_mutex_lock themselves.
// createMutex returns null without memory.
class Lock {
 public:
  static pthread_mutex_t* createMutex();
  static pthread_mutex_t* createMutex(bool locked);
  static int unlockMutex(pthread_mutex_t* mutex);
  static int deleteMutex(pthread_mutex_t* mutex);
};

extern pthread_mutex_t* gPrintLock;

// One console line on standard output: "[LEVEL line N at FILE] message".
// Levels: -1 ERROR, 0 WARN, 1 INFO, 2 DEBUG.
void NBUS_PrintMessage(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
