/*
 * Moves frames over a stream socket with a time limit on each operation. The socket comes from
 * connectTcp or is one end of a socketPair, and the FdTransport built on it owns and closes it.
 * Sending and reading share one pattern: poll for the time left, then make a non-blocking call,
 * until all bytes have moved or the deadline passes. readFrame is built on readExact.
 */
#include <fakephone/fakephone.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace fakephone {

namespace {
using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  // Clamped at zero below, since a negative timeout would make poll wait without limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}
}  // namespace

FdTransport::FdTransport(int fd) : mFd(fd) {}
FdTransport::~FdTransport() { close(); }

void FdTransport::close() {
  if (mFd >= 0) ::close(mFd);
  // The value -1 makes a second close() harmless and lets the loops below see that the socket is
  // gone.
  mFd = -1;
}

bool FdTransport::socketPair(int* phoneFd, int* headUnitFd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  *phoneFd = sv[0];
  *headUnitFd = sv[1];
  return true;
}

std::unique_ptr<FdTransport> FdTransport::connectTcp(const std::string& host, uint16_t port,
                                                     int timeoutMs, int receiveBuffer) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Accepts numeric IPv4 addresses only; no name lookup takes place.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return nullptr;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  // Set before connecting, because TCP settles its window scale during the connection handshake.
  if (receiveBuffer > 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer)) != 0) {
    ::close(fd);
    return nullptr;
  }
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    // A socket becomes writable when the connection attempt ends, whether it worked or not, so
    // SO_ERROR must tell which.
    if (poll(&p, 1, timeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0) {
      r = 0;
    }
  }
  if (r != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FdTransport>(fd);
}

// On false, part of the bytes may already have been sent.
bool FdTransport::send(const Bytes& bytes, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t off = 0;
  while (off < bytes.size()) {
    if (mFd < 0) return false;
    pollfd p{mFd, POLLOUT, 0};
    int pr = poll(&p, 1, remainingMs(deadline));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, and MSG_DONTWAIT
    // keeps a full buffer from blocking past the deadline.
    ssize_t n = ::send(mFd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// On false, bytes already taken from the socket are not put back, so the stream may no longer
// stand at the start of a frame. A length of zero succeeds without touching the socket.
bool FdTransport::readExact(uint8_t* buf, size_t length, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t off = 0;
  while (off < length) {
    if (mFd < 0) return false;
    pollfd p{mFd, POLLIN, 0};
    int pr = poll(&p, 1, remainingMs(deadline));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    ssize_t n = ::recv(mFd, buf + off, length - off, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

bool FdTransport::readFrame(WireFrame* out, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t h[8];
  if (!readExact(h, 4, timeoutMs)) return false;
  out->channel = h[0];
  out->flags = h[1];
  out->total = 0;
  if ((h[1] & 3) == kFragFirst) {
    // Header, total and payload share one deadline, so each later read gets only the time left.
    if (!readExact(h + 4, 4, remainingMs(deadline))) return false;
    out->total = (static_cast<uint32_t>(h[4]) << 24) | (h[5] << 16) | (h[6] << 8) | h[7];
  }
  out->payload.resize((h[2] << 8) | h[3]);
  return readExact(out->payload.data(), out->payload.size(), remainingMs(deadline));
}

// Reads and discards data until the peer closes. False means that the time ran out or poll failed.
bool FdTransport::waitClosed(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (mFd < 0) return true;
    pollfd p{mFd, POLLIN, 0};
    int pr = poll(&p, 1, remainingMs(deadline));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    uint8_t buf[4096];
    ssize_t n = ::recv(mFd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) return true;
    // A hard error such as a connection reset also counts as closed.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
  }
}

}  // namespace fakephone
