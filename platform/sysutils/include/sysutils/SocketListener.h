#pragma once
#include <sysutils/SocketClient.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Listens on a socket (an init-reserved one by name, or a descriptor) with
// one poll thread; incoming data goes to onDataAvailable one client at a
// time. The same thread writes what waits in each client's output queue
// when its socket takes it, so neither it nor a broadcasting thread ever
// waits on one client.
class SocketListener {
 public:
  SocketListener(const char* socketName, bool listen);
  SocketListener(const char* socketName, bool listen, bool useCmdNum);
  SocketListener(int socketFd, bool listen);
  virtual ~SocketListener();

  // 0, or -1 (errno set) with nothing kept: no socket, no memory or thread
  // for the listener, or a listener still running (or stopping).
  int startListener(int backlog = 4);
  // Ends the thread; what waits for the clients is still written for up to
  // the stall time-out, then they go. Nothing the clients sent is handed to
  // onDataAvailable once the stop began. From the listener's own thread (a
  // command that stops it) it returns at once: the thread ends the stop as
  // the command returns, then ends by itself; a stop from another thread
  // meanwhile waits for that end.
  int stopListener();
  void sendBroadcast(int code, const char* msg, bool addErrno);
  size_t clientCount();

 protected:
  // False closes the client.
  virtual bool onDataAvailable(SocketClient* c) = 0;
  // A client leaves the listener (end of file, hang-up, error, dropped for a
  // failed send or a full output queue, or the listener stops): called once,
  // on the listener thread or after it ended, before the listener lets it go.
  virtual void onClientGone(SocketClient* c) { (void)c; }
  // A stop has begun: what is still read is not acted on.
  bool stopping() const { return mStopping.load(); }

 private:
  struct Wake;
  // A client whose input ended while output still waited for it: written
  // until it has all, hangs up or the stall time-out passes.
  struct Ending {
    std::shared_ptr<SocketClient> client;
    int64_t deadline_ns;
  };

  void runListener();
  // One run of the poll loop, until a stop (or an allocation that fails).
  void serve(bool& accepting, bool& short_of_memory);
  // After the thread has left its loop: the clients get what waits for
  // them, then go.
  void finishStop();
  // False when the client's state cannot be had (the caller refuses it).
  bool addClient(int fd);
  void removeClient(const std::shared_ptr<SocketClient>& c);
  void endClient(const std::shared_ptr<SocketClient>& c, short revents);
  void serveEnding(const std::vector<short>& revents);
  void flushAtStop(std::vector<std::shared_ptr<SocketClient>> clients);

  const char* mSocketName;
  int mSock;
  bool mListen;
  bool mUseCmdNum;
  std::shared_ptr<Wake> mWake;  // shared with the clients it wakes for
  std::atomic<bool> mStopping{false};
  // The thread and its end: mLife guards mThread, mRunning (a thread runs or
  // finishes a stop) and mSelfStop (stopped from its own thread, which then
  // finishes the stop and ends detached).
  std::mutex mLife;
  std::condition_variable mEnded;
  bool mRunning = false;
  bool mSelfStop = false;
  std::thread mThread;
  std::thread::id mThreadId;
  std::mutex mClientsLock;
  std::vector<std::shared_ptr<SocketClient>> mClients;
  std::vector<Ending> mEnding;  // the listener thread's own
};
