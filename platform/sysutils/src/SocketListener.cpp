#include <sysutils/SocketListener.h>

#include <android/log.h>
#include <cutils/sockets.h>
#include <hu/acceptrest.h>
#include <hu/clock.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define TAG "SocketListener"

// Rouses the listener's poll: output started waiting for a client, or the
// listener stops. At most one byte is ever in the pipe.
struct SocketListener::Wake {
  int fds[2] = {-1, -1};
  std::atomic<bool> pending{false};
  ~Wake() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void rouse() {
    if (!pending.exchange(true)) {
      char c = 1;
      (void)!write(fds[1], &c, 1);
    }
  }
  // Before the poll set is built again: a rouse after this writes anew.
  void drain() {
    pending = false;
    char buf[16];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
  }
};

namespace {
// The ends of clients and the stop are bounded in real time: a stop never
// waits on a virtual clock that nobody moves.
int64_t real_now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}
int64_t stall_ns() { return (int64_t)SocketClient::stallTimeoutMs() * 1000000; }
}  // namespace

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
  std::lock_guard<std::mutex> life(mLife);
  if (mRunning) {
    errno = EBUSY;
    return -1;
  }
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
  std::shared_ptr<Wake> wake;
  try {
    wake = std::make_shared<Wake>();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  if (pipe2(wake->fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  mWake = wake;
  mStopping = false;
  if (!mListen && !addClient(mSock)) {
    mWake.reset();
    errno = ENOMEM;
    return -1;
  }
  try {
    mThread = std::thread([this] {
      runListener();
      bool finish;
      {
        std::lock_guard<std::mutex> lk(mLife);
        finish = mSelfStop;
      }
      if (!finish) return;  // the stopping thread joins and finishes
      finishStop();
      // Touches nothing of the listener after this: a stop waiting for
      // the end may free it at once.
      std::lock_guard<std::mutex> lk(mLife);
      mRunning = false;
      mSelfStop = false;
      mEnded.notify_all();
    });
  } catch (const std::exception& e) {
    // No thread (or no memory for one): the listener is not started and
    // keeps nothing.
    std::vector<std::shared_ptr<SocketClient>> gone;
    {
      std::lock_guard<std::mutex> lk(mClientsLock);
      gone.swap(mClients);
    }
    gone.clear();
    mWake.reset();
    __android_log_print(ANDROID_LOG_ERROR, TAG, "Unable to start the listener thread (%s)", e.what());
    const auto* sys = dynamic_cast<const std::system_error*>(&e);
    errno = sys != nullptr && sys->code().value() != 0 ? sys->code().value() : ENOMEM;
    return -1;
  }
  mThreadId = mThread.get_id();
  mRunning = true;
  return 0;
}

int SocketListener::stopListener() {
  std::unique_lock<std::mutex> life(mLife);
  if (!mRunning) return 0;
  mStopping = true;
  mWake->rouse();
  if (std::this_thread::get_id() == mThreadId) {
    // From a command on the listener's own thread: it cannot join itself.
    // It leaves its loop as the command returns, finishes the stop and
    // ends detached, unless another stop already joins it (that one
    // finishes).
    if (mThread.joinable()) {
      mSelfStop = true;
      mThread.detach();
    }
    return 0;
  }
  if (!mThread.joinable()) {
    // Another stop joins the thread, or the thread finishes a stop of its
    // own: this one waits for the end.
    mEnded.wait(life, [this] { return !mRunning; });
    return 0;
  }
  std::thread t = std::move(mThread);
  life.unlock();
  t.join();
  finishStop();
  life.lock();
  mRunning = false;
  mEnded.notify_all();
  return 0;
}

void SocketListener::finishStop() {
  std::vector<std::shared_ptr<SocketClient>> gone;
  {
    std::lock_guard<std::mutex> lk(mClientsLock);
    gone.swap(mClients);
  }
  try {
    std::vector<std::shared_ptr<SocketClient>> all = gone;
    for (auto& e : mEnding) all.push_back(e.client);
    flushAtStop(std::move(all));
  } catch (const std::bad_alloc&) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "out of memory at the stop: what waits for the clients is dropped");
  }
  mEnding.clear();
  for (auto& g : gone) onClientGone(g.get());
}

// What was answered before the stop still goes out, within the bound.
void SocketListener::flushAtStop(std::vector<std::shared_ptr<SocketClient>> clients) {
  const int64_t deadline = real_now_ns() + stall_ns();
  for (;;) {
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [](const std::shared_ptr<SocketClient>& c) { return !c->hasQueued(); }),
                  clients.end());
    const int64_t left = deadline - real_now_ns();
    if (clients.empty() || left <= 0) return;
    std::vector<struct pollfd> fds;
    for (auto& c : clients) fds.push_back({c->getSocket(), POLLOUT, 0});
    if (poll(fds.data(), fds.size(), (int)std::min<int64_t>(left / 1000000 + 1, 50)) < 0 && errno != EINTR) return;
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents & (POLLHUP | POLLERR)) {
        clients[i].reset();  // gone: nothing more reaches it
        continue;
      }
      if (fds[i].revents & POLLOUT) clients[i]->flushQueued();
    }
    clients.erase(std::remove(clients.begin(), clients.end(), nullptr), clients.end());
  }
}

// Refused for want of memory, an accepted client's socket is closed here
// (by its SocketClient once there is one), never by the caller.
bool SocketListener::addClient(int fd) {
  std::shared_ptr<SocketClient> c;
  try {
    c = std::make_shared<SocketClient>(fd, fd != mSock, mUseCmdNum);
  } catch (const std::bad_alloc&) {
    if (fd != mSock) close(fd);
    return false;
  }
  try {
    std::shared_ptr<Wake> wake = mWake;
    c->servedBy([wake] { wake->rouse(); });
    std::lock_guard<std::mutex> lk(mClientsLock);
    mClients.push_back(c);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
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

// The client's input ended. A client that still reads (it hung up only its
// sending side) gets what waits for it first.
void SocketListener::endClient(const std::shared_ptr<SocketClient>& c, short revents) {
  const bool reads = !(revents & (POLLHUP | POLLERR)) && !c->isBroken();
  const bool waiting = reads && c->hasQueued();
  removeClient(c);
  if (waiting) mEnding.push_back({c, real_now_ns() + stall_ns()});
}

void SocketListener::serveEnding(const std::vector<short>& revents) {
  const int64_t now = real_now_ns();
  for (size_t i = 0, k = 0; i < mEnding.size(); k++) {
    Ending& e = mEnding[i];
    const short rv = k < revents.size() ? revents[k] : 0;
    bool done = (rv & (POLLHUP | POLLERR)) != 0;
    if (!done && (rv & POLLOUT)) e.client->flushQueued();
    done = done || !e.client->hasQueued();
    if (!done && now >= e.deadline_ns) {
      __android_log_print(ANDROID_LOG_WARN, TAG,
                          "Client (pid %d, uid %u) closed: its last answers not taken within %d ms",
                          (int)e.client->getPid(), (unsigned)e.client->getUid(), SocketClient::stallTimeoutMs());
      done = true;
    }
    if (done) {
      mEnding.erase(mEnding.begin() + (ptrdiff_t)i);
    } else {
      i++;
    }
  }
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

// Short of memory the listener's round is given up: it rests (a stop still
// wakes it) and goes on, and the shortage is logged when it begins and when
// it passes.
void SocketListener::runListener() {
  bool accepting = mListen;
  bool short_of_memory = false;
  for (;;) {
    try {
      serve(accepting, short_of_memory);
      return;
    } catch (const std::bad_alloc&) {
      if (!short_of_memory)
        __android_log_print(ANDROID_LOG_ERROR, TAG, "out of memory: the listener rests and tries again");
      short_of_memory = true;
      if (mStopping) return;
      struct pollfd p = {mWake->fds[0], POLLIN, 0};
      poll(&p, 1, 100);
      if (mStopping) return;
    }
  }
}

void SocketListener::serve(bool& accepting, bool& short_of_memory) {
  std::vector<struct pollfd> fds;
  std::vector<short> ending;
  hu::AcceptRest rest(TAG, std::string("socket '") + (mSocketName ? mSocketName : "(given)") + "'");
  for (;;) {
    std::vector<std::shared_ptr<SocketClient>> clients;
    {
      std::lock_guard<std::mutex> lk(mClientsLock);
      clients = mClients;
    }
    // Clients whose sends failed or whose queue overflowed (a broadcast's
    // too) are dropped here.
    for (auto it = clients.begin(); it != clients.end();) {
      if ((*it)->isBroken()) {
        removeClient(*it);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
    fds.clear();
    fds.push_back({mWake->fds[0], POLLIN, 0});
    // While accepting rests the listening socket is not watched: the
    // connection waiting on it would wake the poll at once, round after round.
    if (mListen) fds.push_back({accepting ? rest.pollFd(mSock) : -1, POLLIN, 0});
    const size_t first = fds.size();
    for (auto& c : clients) fds.push_back({c->getSocket(), (short)(POLLIN | (c->hasQueued() ? POLLOUT : 0)), 0});
    const size_t firstEnding = fds.size();
    for (auto& e : mEnding) fds.push_back({e.client->getSocket(), POLLOUT, 0});
    int timeout_ms = mEnding.empty() ? 500 : 50;
    const int64_t rest_end = rest.restUntilNs();
    if (rest_end >= 0) {
      const int64_t left_ms = (rest_end - hu_clock_monotonic_ns() + 999999) / 1000000;
      timeout_ms = (int)std::max<int64_t>(1, std::min<int64_t>(timeout_ms, left_ms));
    }
    int r = poll(fds.data(), fds.size(), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      __android_log_print(ANDROID_LOG_ERROR, TAG, "poll failed (%s)", strerror(errno));
      sleep(1);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      mWake->drain();
      if (mStopping) return;
    }
    if (mListen && (fds[1].revents & POLLIN)) {
      int c = accept4(mSock, nullptr, nullptr, SOCK_CLOEXEC);
      const int err = errno;
      if (c >= 0 && addClient(c)) {
        rest.accepted();
      } else if (c >= 0) {
        rest.shortOf("keep a new client", ENOMEM);
      } else if (rest.failed(err) == hu::AcceptRest::kEnd) {
        __android_log_print(ANDROID_LOG_ERROR, TAG, "listening socket failed (%s): no new clients",
                            strerror(err));
        accepting = false;  // the clients it has are still served
      }
    }
    ending.clear();
    for (size_t i = firstEnding; i < fds.size(); i++) ending.push_back(fds[i].revents);
    for (size_t i = first; i < firstEnding; i++) {
      const short rv = fds[i].revents;
      auto& c = clients[i - first];
      if (rv & POLLOUT) c->flushQueued();
      if (!(rv & (POLLIN | POLLHUP | POLLERR))) continue;
      // A stop began while an earlier client's command ran: the others of
      // this round are not served.
      if (mStopping) return;
      // Data before a hang-up is still read; the read then ends the client.
      // A read or command short of memory ends its client alone.
      bool more = false;
      try {
        more = onDataAvailable(c.get());
      } catch (const std::bad_alloc&) {
        __android_log_print(ANDROID_LOG_ERROR, TAG, "Client (pid %d): out of memory for its command; closed",
                            (int)c->getPid());
        endClient(c, POLLERR);
        continue;
      }
      if (!more) {
        endClient(c, rv);
      } else if (c->isBroken()) {
        removeClient(c);
      }
    }
    serveEnding(ending);
    if (short_of_memory) {
      __android_log_print(ANDROID_LOG_INFO, TAG, "memory again: the listener serves as before");
      short_of_memory = false;
    }
  }
}
