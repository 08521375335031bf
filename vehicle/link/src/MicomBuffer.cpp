// Keeps the latest entry of each kind, one slot per one-bit mask, and wakes the looper so that a
// consumer can collect them with takeEntries. A new entry overwrites the slot under the mutex, so
// a burst of one kind leaves a single entry to deliver. A slot's type doubles as its freshness
// mark: a write sets it to the mask, a fresh take puts it back to -1, and the data stays for a
// later full report.
#define LOG_TAG "MicomBuffer"
#include <vlink/MicomBuffer.h>

#include <log/log.h>

#include <cstdio>

namespace {

hu::RepeatSummary::Options frameLineOptions() {
  hu::RepeatSummary::Options o;
  o.noun = "frames";
  o.debug_property = "vehiclelinkd.debug";
  return o;
}

// Slot of a one-bit mask, or -1.
int slotOf(int mask) {
  for (int n = 0; n < MicomBuffer::kSlots; n++)
    if (mask == (1 << n)) return n;
  return -1;
}
}  // namespace

MicomBuffer::MicomBuffer(NodeLooper* looper)
    : NBUS_CMD_QUEUE(1024),
      mLooper(looper),
      mMutex(Lock::createMutex()),
      mFrameLines(ANDROID_LOG_DEBUG, "MicomThread", frameLineOptions()) {
  for (NBUS_CMD& s : mSlots) s.type = -1;
}

MicomBuffer::~MicomBuffer() { Lock::deleteMutex(mMutex); }

int MicomBuffer::push(NBUS_CMD& record) {
  int r = NBUS_CMD_QUEUE::push(record);
  if (mLooper) mLooper->wakeup();
  return r;
}

void MicomBuffer::pushBack(NBUS_CMD& entry) {
  int slot = slotOf(entry.type);
  // A mask with no bit or several bits set, such as 6, matches no slot and is dropped.
  if (slot < 0) return;
  pthread_mutex_lock(mMutex);
  mSlots[slot] = entry;
  pthread_mutex_unlock(mMutex);
  // The line says only that an entry of this kind came: once per kind, then
  // counted (a firmware download's progress, a car's periodic status).
  char kind[24];
  snprintf(kind, sizeof kind, "mask %d", entry.type);
  mFrameLines.note(ANDROID_LOG_DEBUG, LOG_TAG, kind, nullptr, 0, "Micom Buffer pushback ...");
  if (mLooper) mLooper->wakeup();
}

int MicomBuffer::takeEntries(NBUS_CMD** out, int fresh) {
  if (!out) return 0;
  *out = nullptr;
  pthread_mutex_lock(mMutex);
  int count = 0;
  for (NBUS_CMD& s : mSlots)
    if (s.data && (!fresh || s.type != -1)) count++;
  if (count > 0) {
    NBUS_CMD* list = new NBUS_CMD[count];
    int i = 0;
    for (int n = 0; n < kSlots; n++) {
      NBUS_CMD& s = mSlots[n];
      if (!s.data || (fresh && s.type == -1)) continue;
      list[i] = s;
      if (fresh) {
        s.type = -1;
      } else {
        // The slot's type may already be -1 here, so the mask is rebuilt from the index: slot 3
        // gives 8.
        list[i].type = 1 << n;
      }
      i++;
    }
    *out = list;
  }
  pthread_mutex_unlock(mMutex);
  return count;
}

void MicomBuffer::clearAll() {
  pthread_mutex_lock(mMutex);
  for (NBUS_CMD& s : mSlots) {
    s = NBUS_CMD();
    s.type = -1;
  }
  pthread_mutex_unlock(mMutex);
}
