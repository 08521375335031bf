#pragma once
// The head unit's side of a test link: a proj::Transport over one end of a
// socketpair or a TCP connection, and a loopback listener to get one.
// Header only; whoever includes it links projcore.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <proj/callbacks.h>
#include <proj/receiver.h>
#include <proj/transport.h>

namespace fakephone {

// A read sleeps until the phone sends or the reads are aborted.
class SocketTransport : public proj::Transport {
 public:
  SocketTransport(const proj::shared_ptr<proj::ProjReceiver>& rx, int fd)
      : Transport(rx), mFd(fd), mAbortFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~SocketTransport() override {
    requestStop();
    waitForExit();
    closeFd();
    if (mAbortFd >= 0) ::close(mAbortFd);
  }
  void abortReads() override {
    mAbort.store(true);
    const uint64_t one = 1;
    if (mAbortFd >= 0) (void)!::write(mAbortFd, &one, sizeof one);
  }
  int read(uint8_t* buf, size_t len) override {
    if (mAbort.load()) return -1;
    // Without an abort descriptor, look for the abort now and then.
    pollfd p[2] = {{mFd, POLLIN, 0}, {mAbortFd, POLLIN, 0}};
    int pr = poll(p, 2, mAbortFd >= 0 ? -1 : 20);
    // Woken by the abort alone: the caller sees the stop, as after a step.
    if (pr == 0 || (pr < 0 && errno == EINTR) || (pr > 0 && p[0].revents == 0)) return -2;
    ssize_t n = recv(mFd, buf, len, MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -2;
    return -1;
  }
  // A phone that stops reading holds a write up for one step at a time, so
  // a stop's bound on its last sends holds here too.
  int write(const uint8_t* buf, size_t len) override {
    pollfd p{mFd, POLLOUT, 0};
    int pr = poll(&p, 1, 20);
    if (pr == 0 || (pr < 0 && errno == EINTR)) return -2;
    ssize_t n = send(mFd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EINTR ? -2 : -1;
  }
  int writeFd() const override { return mFd; }
  void closeFd() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
  }

 private:
  int mFd;
  int mAbortFd;
  std::atomic<bool> mAbort{false};
};

// A listening socket on 127.0.0.1 with a kernel-chosen port; -1 on failure.
inline int listenLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// One connection within the time-out; -1 otherwise.
inline int acceptWithin(int listenFd, int timeoutMs) {
  pollfd p{listenFd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return -1;
  return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

// A controller that ignores every callback, for benches and demos that only
// need the link up.
class QuietController : public proj::IControllerCallbacks {
 public:
  void serviceDiscoveryRequestCallback(const std::string&, const std::string&, const std::string&,
                                       const std::string&, const std::string&) override {}
  void unrecoverableErrorCallback(proj::MessageStatus) override {}
  void bugreportRequestCallback(int64_t) override {}
  void pingResponseCallback(int64_t) override {}
  void navigationFocusCallback(proj::NavFocusType) override {}
  void byeByeRequestCallback(proj::ByeByeReason) override {}
  void byeByeResponseCallback() override {}
  void voiceSessionNotificationCallback(proj::VoiceSessionStatus) override {}
  void audioFocusRequestCallback(proj::AudioFocusRequestType) override {}
  void carConnectedDevicesRequestCallback() override {}
  void userSwitchRequestCallback(const proj::ConnectedDeviceStruct&) override {}
  void batteryStatusNotificationCallback(int, int, bool) override {}
};

}  // namespace fakephone

