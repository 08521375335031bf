#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

// One connected client of a listener: replies and broadcasts to it never
// interleave, and a client that stops reading for longer than the stall
// time-out is dropped instead of stalling the listener.
class SocketClient {
 public:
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
  int sendData(const void* data, int len);
  // True once a send failed or stalled: the listener drops the client.
  bool isBroken() const { return mBroken; }

  // Stall time-out for every client's sends (default 2000 ms).
  static void setStallTimeoutMs(int ms);

  // What the listener has read of this client's current command: it lives
  // and ends with the client, so whoever gets the descriptor number next
  // starts from an empty line. Only the listener thread touches it.
  struct LineState {
    std::string line;       // read so far, without its terminating zero
    bool skipping = false;  // in the rest of an over-long line
  };
  LineState& lineState() { return mLineState; }

 private:
  int mSocket;
  bool mOwned;
  bool mUseCmdNum;
  std::atomic<int> mCmdNum{0};
  pid_t mPid = -1;
  uid_t mUid = (uid_t)-1;
  gid_t mGid = (gid_t)-1;
  std::mutex mWriteMutex;
  std::atomic<bool> mBroken{false};
  LineState mLineState;
};
