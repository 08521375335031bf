#pragma once
// The latest frame of each notification kind, one slot per mask bit; a new
// entry wakes the daemon's looper.
#include <hu/repeatlog.h>
#include <nbus/NBusCmd.h>
#include <nbus/NodeLooper.h>

#include <pthread.h>

class MicomBuffer : public NBUS_CMD_QUEUE {
 public:
  static constexpr int kSlots = 20;

  explicit MicomBuffer(NodeLooper* looper);
  ~MicomBuffer() override;
  MicomBuffer(const MicomBuffer&) = delete;
  MicomBuffer& operator=(const MicomBuffer&) = delete;

  // Base push followed by a looper wake-up.
  int push(NBUS_CMD& record);
  // Keeps a copy of entry in the slot of its mask (entry.type) and wakes the looper.
  virtual void pushBack(NBUS_CMD& entry);
  // A new NBUS_CMD[count] in *out (delete[]); fresh: entries not yet taken,
  // which are then marked taken; otherwise every stored entry with type
  // 1 << slot. Returns the count (0: no array).
  int takeEntries(NBUS_CMD** out, int fresh);
  void clearAll();

  // The per-frame lines of the link (the dispatch's and the push-backs'):
  // a kind's line when it first comes and when its frame changes, the
  // repeats summed up once a minute; every line with the property
  // "vehiclelinkd.debug" set to 1.
  hu::RepeatSummary& frameLines() { return mFrameLines; }

 private:
  NodeLooper* mLooper;
  NBUS_CMD mSlots[kSlots];
  pthread_mutex_t* mMutex;
  hu::RepeatSummary mFrameLines;
};
