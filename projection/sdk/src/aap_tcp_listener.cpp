// TCP server of wireless projection: one accept thread, one waiting
// connection for the next session start and one kept apart for a switch.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <aap/aap_transport.h>
#include <android/log.h>
#include <hu/acceptrest.h>
#include <hu/clock.h>
#include <hu/devfile.h>

#include "sdk_log.h"

namespace aap {

namespace {
constexpr const char* kTag = "TRANS_TCP_LISTENER";
constexpr uint32_t kModule = kSdkTransportModule;
constexpr int kRecvBuffer = 16384;
constexpr int kAcceptWaitMs = 15000;

// The shortage lines of the accept loop go to the session layer's log.
void rest_line(int prio, const char* line) {
  SDK_LOG(prio >= ANDROID_LOG_ERROR ? 1 : prio >= ANDROID_LOG_WARN ? 2 : 3, kModule, kTag, "%s", line);
}
}  // namespace

TcpListener::TcpListener(const char* ip_address, int port, AAP_TransTcpConnCb conn_cb,
                         void* cb_context)
    : port_(port), conn_cb_(conn_cb), cb_context_(cb_context) {
  if (ip_address != nullptr && ip_address[0] != '\0') {
    SDK_LOG(3, kModule, kTag, "TCP server details IPaddress=%s, Port no=%d", ip_address, port);
    snprintf(ip_address_, sizeof ip_address_, "%s", ip_address);
    int r = init();
    if (r != 0) {
      SDK_LOG(1, kModule, kTag, "TCP server creation is failed : %d", r);
      return;
    }
  }
  SDK_LOG(3, kModule, kTag, "TCP listener created is successfully");
}

TcpListener::~TcpListener() { deinit(); }

int TcpListener::init() {
  auto fail = [this](const char* fmt, unsigned code) {
    SDK_LOG(1, kModule, kTag, fmt, code);
    deinit();
    return -1;
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("Creating TCP server socket is failed:%u", (unsigned)errno);
  server_fd_.store(fd);
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail("Failed to set REUSEADDR option for TCP server socket :%u", (unsigned)errno);
  int size = kRecvBuffer;
  SDK_LOG(4, kModule, kTag, "Setting recv buffer size to %d", size);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
    return fail("Error setting recv buffer size for TCP socket:%u", (unsigned)errno);
  socklen_t len = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0)
    return fail("Error getting recv buffer size for TCP Socket:%u", (unsigned)errno);
  SDK_LOG(4, kModule, kTag, "Got recv buffer size as %d", size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, ip_address_, &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A listener never listens on an address it did not bind.
    SDK_LOG(2, kModule, kTag, "Binding to server socket is failed:%u", (unsigned)errno);
    deinit();
    return -1;
  }
  if (::listen(fd, 5) != 0) return fail("Server Socket listen is failed:%u", (unsigned)errno);
  SDK_LOG(4, kModule, kTag, "listen successful");
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return fail("Failed to run the TCP listener thread%u", 0u);
  keep_running_.store(true);
  bool started = start();
  thread_started_.store(started);
  if (!started) {
    SDK_LOG(1, kModule, kTag, "Failed to run the TCP listener thread");
    deinit();
    return -1;
  }
  setName("THREAD_204");
  SDK_LOG(3, kModule, kTag, "TCP sever creation is successful");
  return 0;
}

void TcpListener::deinit() {
  {
    proj::Autolock l(lock_);
    keep_running_.store(false);
  }
  if (thread_started_.load()) {
    // Wakes the accept wait; the loop then sees keep_running cleared.
    uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0)
      SDK_LOG(2, kModule, kTag, "Failed to wake the TCP listener thread");
    join();
    SDK_LOG(3, kModule, kTag, "TCP listener thread has been joined");
  } else {
    SDK_LOG(4, kModule, kTag, "TCP listener thread is not running");
  }
  thread_started_.store(false);
  proj::Autolock l(lock_);
  int fd = server_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (in_use_fd_ >= 0) ::close(in_use_fd_);
  if (switch_fd_ >= 0) ::close(switch_fd_);
  in_use_fd_ = switch_fd_ = -1;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

int TcpListener::bound_port() const {
  int fd = server_fd_.load();
  if (fd < 0) return -1;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// A waiting connection whose phone has closed its side (a FIN, which raises
// no POLLHUP while bytes it sent wait unread) or reset it is gone. Only
// polled: what a live phone sent stays for the session to read.
bool TcpListener::alive(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  return !(p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void TcpListener::update_fd(int fd) {
  proj::Autolock l(lock_);
  if (switch_pending_) {
    if (switch_fd_ >= 0) ::close(switch_fd_);
    switch_fd_ = fd;
    switch_pending_ = false;
  } else if (in_use_fd_ >= 0 && alive(in_use_fd_)) {
    // A newcomer never takes the place of a phone that still waits.
    SDK_LOG(2, kModule, kTag, "A connection is already waiting. Closing new client %d", fd);
    ::close(fd);
  } else {
    if (in_use_fd_ >= 0) {
      SDK_LOG(3, kModule, kTag, "Waiting client %d is gone; replacing it", in_use_fd_);
      ::close(in_use_fd_);
    }
    in_use_fd_ = fd;
  }
  SDK_LOG(3, kModule, kTag, "New client is connected with=%d. InUse=%d, Temp=%d", fd, in_use_fd_,
          switch_fd_);
}

int TcpListener::get_socket_fd() {
  proj::Autolock l(lock_);
  if (in_use_fd_ >= 0 && switch_fd_ >= 0 && !alive(in_use_fd_)) {
    // A phone that left never costs the one still waiting its place.
    SDK_LOG(3, kModule, kTag, "Waiting client %d is gone; taking %d", in_use_fd_, switch_fd_);
    ::close(in_use_fd_);
    in_use_fd_ = -1;
  }
  int fd = in_use_fd_;
  if (fd < 0) {
    fd = switch_fd_;
  } else if (switch_fd_ >= 0) {
    // Nobody could take it any more.
    ::close(switch_fd_);
  }
  SDK_LOG(3, kModule, kTag, "Received TCP connection with FD=%d. InUse=%d, Temp=%d", fd,
          in_use_fd_, switch_fd_);
  in_use_fd_ = switch_fd_ = -1;
  return fd;
}

bool TcpListener::is_switch_device_connected() {
  proj::Autolock l(lock_);
  if (switch_fd_ >= 0 && !alive(switch_fd_)) {
    // A restart could only be given a connection that has ended.
    SDK_LOG(3, kModule, kTag, "Switch client %d is gone", switch_fd_);
    ::close(switch_fd_);
    switch_fd_ = -1;
  }
  SDK_LOG(4, kModule, kTag, "Got the FD for 2nd device %d, %d", switch_fd_, in_use_fd_);
  return switch_fd_ >= 0;
}

void TcpListener::accept_user_switch_connection() {
  proj::Autolock l(lock_);
  switch_pending_ = true;
}

void TcpListener::run() {
  SDK_LOG(3, kModule, kTag, "TcpListener thread creation successful");
  // Short of descriptors or memory the server rests and accepts again by
  // itself: a phone is never shut out until the head unit restarts.
  hu::AcceptRest rest(kTag, "TCP server", rest_line);
  while (keep_running_.load()) {
    pollfd p[2] = {{rest.pollFd(server_fd_.load()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = hu_dev_poll_until(p, 2, rest.deadline(hu_clock_monotonic_ns() + kAcceptWaitMs * 1000000LL));
    if (!keep_running_.load()) break;
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(server_fd_.load(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (rest.failed(e) != hu::AcceptRest::kEnd) continue;
      SDK_LOG(1, kModule, kTag, "TCP server failed to accept the connection from client: %s", strerror(e));
      break;
    }
    rest.accepted();
    update_fd(fd);
    if (conn_cb_ != nullptr) conn_cb_(cb_context_);
  }
  SDK_LOG(2, kModule, kTag, "TCP server is closed");
  keep_running_.store(false);
}

}  // namespace aap
