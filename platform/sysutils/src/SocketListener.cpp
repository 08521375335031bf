#include <sysutils/SocketListener.h>

#include <android/log.h>
#include <cutils/sockets.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#define TAG "SocketListener"

SocketListener::SocketListener(const char* socketName, bool listen)
    : SocketListener(socketName, listen, false) {}

SocketListener::SocketListener(const char* socketName, bool listen, bool useCmdNum)
    : mSocketName(socketName), mSock(-1), mListen(listen), mUseCmdNum(useCmdNum) {}

SocketListener::SocketListener(int socketFd, bool listen)
    : mSocketName(nullptr), mSock(socketFd), mListen(listen), mUseCmdNum(false) {}

SocketListener::~SocketListener() {
  stopListener();
  if (mSocketName && mSock >= 0) close(mSock);
}

int SocketListener::startListener(int backlog) {
  if (!mSocketName && mSock == -1) {
    errno = EINVAL;
    return -1;
  }
  if (mSocketName) {
    mSock = android_get_control_socket(mSocketName);
    if (mSock < 0) {
      __android_log_print(ANDROID_LOG_ERROR, TAG, "Obtaining file descriptor socket '%s' failed",
                          mSocketName);
      return -1;
    }
    fcntl(mSock, F_SETFD, FD_CLOEXEC);
  }
  if (mListen && listen(mSock, backlog) < 0) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "Unable to listen on socket (%s)", strerror(errno));
    return -1;
  }
  if (!mListen) addClient(mSock);
  if (pipe2(mCtrlPipe, O_CLOEXEC) != 0) return -1;
  mThread = std::thread([this] { runListener(); });
  return 0;
}

int SocketListener::stopListener() {
  if (!mThread.joinable()) return 0;
  char c = 0;
  if (write(mCtrlPipe[1], &c, 1) != 1) return -1;
  mThread.join();
  close(mCtrlPipe[0]);
  close(mCtrlPipe[1]);
  mCtrlPipe[0] = mCtrlPipe[1] = -1;
  std::vector<std::shared_ptr<SocketClient>> gone;
  {
    std::lock_guard<std::mutex> lk(mClientsLock);
    gone.swap(mClients);
  }
  for (auto& g : gone) onClientGone(g.get());
  return 0;
}

void SocketListener::addClient(int fd) {
  std::lock_guard<std::mutex> lk(mClientsLock);
  mClients.push_back(std::make_shared<SocketClient>(fd, fd != mSock, mUseCmdNum));
}

// On the listener thread only, which alone removes clients while it runs.
void SocketListener::removeClient(const std::shared_ptr<SocketClient>& c) {
  {
    std::lock_guard<std::mutex> lk(mClientsLock);
    auto it = std::find(mClients.begin(), mClients.end(), c);
    if (it == mClients.end()) return;
    mClients.erase(it);
  }
  onClientGone(c.get());
}

size_t SocketListener::clientCount() {
  std::lock_guard<std::mutex> lk(mClientsLock);
  return mClients.size();
}

void SocketListener::sendBroadcast(int code, const char* msg, bool addErrno) {
  std::vector<std::shared_ptr<SocketClient>> clients;
  {
    std::lock_guard<std::mutex> lk(mClientsLock);
    clients = mClients;
  }
  for (auto& c : clients) c->sendMsg(code, msg, addErrno, false);
}

void SocketListener::runListener() {
  for (;;) {
    std::vector<std::shared_ptr<SocketClient>> clients;
    {
      std::lock_guard<std::mutex> lk(mClientsLock);
      clients = mClients;
    }
    // Clients whose sends failed or stalled (a broadcast too) are dropped here.
    for (auto it = clients.begin(); it != clients.end();) {
      if ((*it)->isBroken()) {
        removeClient(*it);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<struct pollfd> fds;
    fds.push_back({mCtrlPipe[0], POLLIN, 0});
    if (mListen) fds.push_back({mSock, POLLIN, 0});
    size_t first = fds.size();
    for (auto& c : clients) fds.push_back({c->getSocket(), POLLIN, 0});
    int r = poll(fds.data(), fds.size(), 500);
    if (r < 0) {
      if (errno == EINTR) continue;
      __android_log_print(ANDROID_LOG_ERROR, TAG, "poll failed (%s)", strerror(errno));
      sleep(1);
      continue;
    }
    if (fds[0].revents & POLLIN) return;
    if (mListen && (fds[1].revents & POLLIN)) {
      int c = accept4(mSock, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) addClient(c);
    }
    for (size_t i = first; i < fds.size(); i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto& c = clients[i - first];
      // Data before a hang-up is still read; the read then ends the client.
      if (!onDataAvailable(c.get()) || c->isBroken()) removeClient(c);
    }
  }
}
