#pragma once
#include <sysutils/SocketClient.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Listens on a socket (an init-reserved one by name, or a descriptor) with
// one poll thread; incoming data goes to onDataAvailable one client at a time.
class SocketListener {
 public:
  SocketListener(const char* socketName, bool listen);
  SocketListener(const char* socketName, bool listen, bool useCmdNum);
  SocketListener(int socketFd, bool listen);
  virtual ~SocketListener();

  int startListener(int backlog = 4);
  int stopListener();
  void sendBroadcast(int code, const char* msg, bool addErrno);
  size_t clientCount();

 protected:
  // False closes the client.
  virtual bool onDataAvailable(SocketClient* c) = 0;
  // A client leaves the listener (end of file, hang-up, error, dropped for a
  // failed or stalled send, or the listener stops): called once, on the
  // listener thread or after it ended, before the listener lets it go.
  virtual void onClientGone(SocketClient* c) { (void)c; }

 private:
  void runListener();
  void addClient(int fd);
  void removeClient(const std::shared_ptr<SocketClient>& c);

  const char* mSocketName;
  int mSock;
  bool mListen;
  bool mUseCmdNum;
  int mCtrlPipe[2] = {-1, -1};
  std::thread mThread;
  std::mutex mClientsLock;
  std::vector<std::shared_ptr<SocketClient>> mClients;
};
