#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

// One connected client of a listener: replies and broadcasts to it never
// interleave, and no sender ever waits on it. What its socket does not take
// at once waits in an output queue of its own, which the listener's thread
// writes as the socket takes it; a client whose queue would pass its bound
// (1 MB) is dropped with a log line. A client no listener serves (a
// connection a daemon opened itself) has nobody to write its queue later:
// its sends wait for the socket, up to the stall time-out.
class SocketClient {
 public:
  // What may wait for one client.
  static constexpr size_t kDefaultOutputBound = 1 << 20;

  SocketClient(int sock, bool owned, bool useCmdNum = false);
  virtual ~SocketClient();

  int getSocket() const { return mSocket; }
  pid_t getPid() const { return mPid; }
  uid_t getUid() const { return mUid; }
  gid_t getGid() const { return mGid; }
  void setCmdNum(int cmdNum) { mCmdNum = cmdNum; }
  int getCmdNum() const { return mCmdNum; }

  // "code [seq ]text[ (errno text)]\0"
  int sendMsg(int code, const char* msg, bool addErrno);
  int sendMsg(int code, const char* msg, bool addErrno, bool useCmdNum);
  // The text and its terminating zero byte as they are.
  int sendMsg(const char* msg);
  // 0 when sent or queued whole, -1 when the client is broken (gone, or
  // dropped now or before).
  int sendData(const void* data, int len);
  // True once a send failed or the queue passed its bound: the listener
  // drops the client.
  bool isBroken() const { return mBroken; }

  // Stall time-out (default 2000 ms): how long a send of a client no
  // listener serves waits for its socket, and how long the listener keeps
  // writing to a client whose input ended or at its stop.
  static void setStallTimeoutMs(int ms);
  static int stallTimeoutMs();
  // Bound of every client's output queue (tests make it small so that a
  // client that never reads is dropped after a few lines).
  static void setOutputBound(size_t bytes);
  static size_t outputBound();

  // For the listener serving this client: from now on queued output is
  // written by its thread, which `wake` rouses when output starts waiting.
  void servedBy(std::function<void()> wake);
  // Output waiting for the socket.
  bool hasQueued();
  // Writes what the socket takes now; false once the client is broken.
  bool flushQueued();

  // What the listener has read of this client's current command: it lives
  // and ends with the client, so whoever gets the descriptor number next
  // starts from an empty line. Only the listener thread touches it.
  struct LineState {
    std::string line;       // read so far, without its terminating zero
    bool skipping = false;  // in the rest of an over-long line
  };
  LineState& lineState() { return mLineState; }

 private:
  size_t queuedLocked() const { return mOut.size() - mOutHead; }
  bool flushLocked();
  // Writes what the socket takes now, never waiting: the bytes taken, or -1
  // when the socket failed (the client is broken then).
  ssize_t sendNowLocked(const char* p, size_t n);
  int sendWaitingLocked(const char* p, size_t n);
  void breakLocked();

  int mSocket;
  bool mOwned;
  bool mUseCmdNum;
  std::atomic<int> mCmdNum{0};
  pid_t mPid = -1;
  uid_t mUid = (uid_t)-1;
  gid_t mGid = (gid_t)-1;
  std::mutex mWriteMutex;  // guards the queue and the wake hook
  std::atomic<bool> mBroken{false};
  std::string mOut;      // queued output, from mOutHead on
  size_t mOutHead = 0;
  std::function<void()> mWake;
  LineState mLineState;
};
