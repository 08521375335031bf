#pragma once
// Byte pipe of one link and the two threads that move frames between it and
// the receiver.
#include <atomic>
#include <cstddef>
#include <cstdint>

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
class Transport {
 public:
  explicit Transport(const shared_ptr<ProjReceiver>& receiver);
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Make a blocked read() return.
  virtual void abortReads() = 0;
  // Bytes moved, -1 on a fatal error, -2 when nothing moved and to be retried.
  virtual int read(uint8_t* buffer, size_t length) = 0;
  virtual int write(const uint8_t* buffer, size_t length) = 0;

  // True only when both threads run.
  bool start();
  void requestStop();
  void waitForExit();
  bool readOrFail(uint8_t* buffer, size_t length);
  bool writeOrFail(const uint8_t* buffer, size_t length);
  bool isStopRequested() const { return mStopRequested.load(); }
  const shared_ptr<ProjReceiver>& receiver() const { return mReceiver; }
  ProjReaderThread& readerThread() { return mReader; }
  ProjWriterThread& writerThread() { return mWriter; }

 private:
  shared_ptr<ProjReceiver> mReceiver;
  ProjReaderThread mReader;
  ProjWriterThread mWriter;
  std::atomic<bool> mStopRequested{false};
};

}  // namespace proj
