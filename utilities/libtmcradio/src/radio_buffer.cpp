// The message queue between the dispatch thread and Java: a ring of ten, one
// entry always free.
#define LOG_TAG "RadioBuffer"
#include <log/log.h>
#include <string.h>
#include <tmcradio/radio.h>

RadioBuffer::RadioBuffer() : mHead(0), mTail(0), mMutex(Lock::createMutex()) { init(); }

RadioBuffer::~RadioBuffer() { Lock::deleteMutex(mMutex); }

void RadioBuffer::init() {
  pthread_mutex_lock(mMutex);
  memset(mRing, 0, sizeof mRing);
  mHead = mTail = 0;
  pthread_mutex_unlock(mMutex);
}

int RadioBuffer::push(const uint8_t* bytes, int length) {
  pthread_mutex_lock(mMutex);
  int result = 0;
  if ((mTail + 1) % RADIO_QUEUE_SIZE == mHead) {
    ALOGE("push failed. msg queue is full!!");
  } else if (length > RADIO_MSG_SIZE || length < 0 || (length > 0 && !bytes)) {
    ALOGE("push failed. data size is too big!!");
  } else {
    mRing[mTail].length = length;
    if (length > 0) memcpy(mRing[mTail].data, bytes, (size_t)length);
    mTail = (mTail + 1) % RADIO_QUEUE_SIZE;
    result = 1;
  }
  pthread_mutex_unlock(mMutex);
  return result;
}

int RadioBuffer::pop(RadioMessage* out) {
  pthread_mutex_lock(mMutex);
  int result = 0;
  if (mHead == mTail) {
    ALOGE("pop failed. msg queue is empty!!");
  } else {
    if (out) *out = mRing[mHead];
    mHead = (mHead + 1) % RADIO_QUEUE_SIZE;
    result = 1;
  }
  pthread_mutex_unlock(mMutex);
  return result;
}

// Under the mutex: the dispatch thread moves the tail while Java asks.
bool RadioBuffer::isEmpty() {
  pthread_mutex_lock(mMutex);
  bool empty = mHead == mTail;
  pthread_mutex_unlock(mMutex);
  return empty;
}
