#pragma once
// Byte pipe of one link and the two threads that move frames between it and
// the receiver.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <proj/iobuffer.h>
#include <proj/kit.h>
#include <proj/shared_ptr.h>

namespace proj {

class ProjReceiver;
class Transport;

class ProjReaderThread : public Thread {
 public:
  explicit ProjReaderThread(Transport* t) : mTransport(t) {}
  ~ProjReaderThread() override { joinIfRunning(); }

 protected:
  void run() override;

 private:
  Transport* mTransport;
};

class ProjWriterThread : public Thread {
 public:
  explicit ProjWriterThread(Transport* t) : mTransport(t) {}
  ~ProjWriterThread() override { joinIfRunning(); }

 protected:
  void run() override;

 private:
  Transport* mTransport;
};

// Subclasses implement read, write and abortReads; they must call
// requestStop() and waitForExit() before they are destroyed.
//
// A stop asked for from outside (requestStop) is orderly: the writer first
// finishes the frame it holds and sends what is queued on the control
// channel (a bye-bye or its answer), for at most kStopSendMs or until the
// transport refuses, and only then are the reads aborted. A stop on a failed
// link (stopNow, what the threads call) aborts at once and sends nothing more.
class Transport {
 public:
  static constexpr int kStopSendMs = 500;

  explicit Transport(const shared_ptr<ProjReceiver>& receiver);
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Make a blocked read() return. Called once the stop sent what it could;
  // a transport whose write may block should make that return too.
  virtual void abortReads() = 0;
  // Bytes moved, -1 on a fatal error, -2 when nothing moved and to be retried.
  virtual int read(uint8_t* buffer, size_t length) = 0;
  virtual int write(const uint8_t* buffer, size_t length) = 0;
  // The descriptor whose room for bytes the writer waits for (or a stop)
  // after write() answered -2; -1 when write() waits on its transport
  // itself before it answers -2.
  virtual int writeFd() const { return -1; }

  // True only when both threads run.
  bool start();
  void requestStop();
  void stopNow();
  // Waits for the stop's last sends (up to their bound), then joins both threads.
  void waitForExit();
  bool readOrFail(uint8_t* buffer, size_t length);
  bool writeOrFail(const uint8_t* buffer, size_t length);
  bool isStopRequested() const { return mStopRequested.load(); }
  // What the receiver queued for the phone reached its bound: the threads
  // end the link as on a failure (stopNow).
  bool outgoingQueueFull() const;
  const shared_ptr<ProjReceiver>& receiver() const { return mReceiver; }
  ProjReaderThread& readerThread() { return mReader; }
  ProjWriterThread& writerThread() { return mWriter; }

 private:
  friend class ProjWriterThread;
  void stop(bool orderly);
  // Writer thread: writes a whole frame; while a stop sends its last frames
  // it keeps going until their bound. False when the frame did not all go.
  bool writeFrame(const uint8_t* buffer, size_t length, size_t* sent, bool* refused);
  // Writer thread, after its loop: the rest of the frame in hand, then the
  // control channel's queue; then the reads are aborted.
  void sendBeforeClosing(IoBuffer* buf, size_t sent, size_t length, bool refused);
  bool sendingLast() const { return mSendLast.load() && !mSendCut.load(); }
  // Writer thread, after write() answered -2: waits for room on writeFd(),
  // a stop, or (during a stop's last sends) their bound; never spins.
  void waitForRoom();
  // Writer thread, while the receiver hands out no frames (it stopped):
  // sleeps until the link's stop.
  void waitForStop();

  // Orders the stops and carries "the last sends are over" to waitForExit.
  // Declared before the threads, so it outlives them.
  struct StopSync {
    StopSync() {
      pthread_mutex_init(&mutex, nullptr);
      pthread_cond_init(&done, nullptr);
    }
    ~StopSync() {
      pthread_cond_destroy(&done);
      pthread_mutex_destroy(&mutex);
    }
    pthread_mutex_t mutex;
    pthread_cond_t done;
  };

  shared_ptr<ProjReceiver> mReceiver;
  StopSync mStopSync;
  bool mSendDone = false;  // guarded by mStopSync.mutex
  // Written by the first stop before mStopRequested.
  std::atomic<bool> mSendLast{false};
  std::atomic<int64_t> mSendDeadlineNs{0};
  // The link failed while the last frames went out.
  std::atomic<bool> mSendCut{false};
  std::atomic<bool> mStopRequested{false};
  // Readable once a stop was asked for: ends the writer's waits.
  int mStopFd = -1;
  ProjReaderThread mReader;
  ProjWriterThread mWriter;
};

}  // namespace proj
