#pragma once
// Clients of a command socket (zero-terminated text lines) that leave in the
// ways a listener must survive without handing anything of theirs to the
// client that comes next: a line cut off by a close or by a hang-up, a client
// dropped for never reading its replies, clients sending random bytes. Real
// sockets; every wait is for a condition (the kernel's count of connections
// on the socket, the bytes the listener has not read yet), never for a time.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace hu::test {

// Connections the kernel holds on the socket bound at host_path, the
// listening socket included (accepted ones carry its address); a closed
// client counts until the listener closes its side too.
inline int socket_connections(const std::string& host_path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  int n = 0;
  const std::string tail = " " + host_path;
  while (std::getline(in, line)) {
    if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) n++;
  }
  return n;
}

// Bytes written on fd that its peer has not read yet, or -1.
inline int unread_by_peer(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Checks pred until it holds (true) or timeout_ms of real time passed,
// running tick between checks (e.g. to move a virtual clock).
inline bool wait_for(const std::function<bool()>& pred, int timeout_ms = 30000,
                     const std::function<void()>& tick = {}) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (tick) tick();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

inline std::string zline(const std::string& s) { return s + std::string(1, '\0'); }

// The zero-terminated messages a command socket sends one connection, read
// in chunks.
struct ZeroMessages {
  int fd;
  std::string buf;
  // The next message: "<end>" at the end of the stream, "<timeout>" when
  // none came within timeout_ms.
  std::string next(int timeout_ms = 30000) {
    for (;;) {
      size_t end = buf.find('\0');
      if (end != std::string::npos) {
        std::string m = buf.substr(0, end);
        buf.erase(0, end + 1);
        return m;
      }
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) return "<timeout>";
      char chunk[65536];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return "<end>";
      buf.append(chunk, (size_t)n);
    }
  }
  // Reads up to `want`: false at the end or a time-out first.
  bool until(const std::string& want) {
    for (;;) {
      std::string m = next();
      if (m == want) return true;
      if (m == "<end>" || m == "<timeout>") return false;
    }
  }
};

class LeavingClients {
 public:
  // connect: a new client of the socket (or -1); host_path: where that
  // socket is bound; tick: runs while waiting on the listener (a virtual
  // clock may have to move for its send time-outs).
  LeavingClients(std::function<int()> connect, std::string host_path, std::function<void()> tick = {})
      : connect_(std::move(connect)), path_(std::move(host_path)), tick_(std::move(tick)) {}

  // Connections on the socket now, and a wait until they are down to
  // `before` again (true), for a caller's own clients: each way of leaving
  // below takes the count as it finds it for the one it starts with, so the
  // caller's earlier clients must be gone by then.
  int connections() const { return socket_connections(path_); }
  bool gone(int before) {
    return wait_for([&] { return socket_connections(path_) <= before; }, 30000, tick_);
  }

  // Each returns true once the listener has let its client(s) go.

  // Complete lines and an unterminated one in one write, then a close.
  bool cut_by_close(const std::string& lines, const std::string& partial) {
    int before = socket_connections(path_);
    int fd = send_cut(lines, partial);
    if (fd < 0) return false;
    close(fd);
    return gone(before);
  }

  // The same, then a hang-up of both directions; the descriptor stays open
  // until the listener has let the connection go.
  bool cut_by_hangup(const std::string& lines, const std::string& partial) {
    int before = socket_connections(path_);
    int fd = send_cut(lines, partial);
    if (fd < 0) return false;
    shutdown(fd, SHUT_RDWR);
    bool ok = gone(before);
    close(fd);
    return ok;
  }

  // A client that never reads: writes of `filler` lines (each one answered)
  // ending in `partial`, each write read whole by the listener before the
  // next one (which ends that partial first), until the listener drops it
  // for the replies it leaves unread, in the middle of `partial`.
  bool dropped_non_reader(const std::string& filler, const std::string& partial) {
    int before = socket_connections(path_);
    int fd = connect_();
    if (fd < 0) return false;
    std::string first, next;
    for (std::string* w : {&first, &next}) {
      if (w == &next) *w = std::string(1, '\0');
      while (w->size() + filler.size() + 1 + partial.size() <= 4000) *w += zline(filler);
      *w += partial;
    }
    bool dropped = false;
    for (int i = 0; i < 10000 && !dropped; i++) {
      const std::string& w = i == 0 ? first : next;
      // A failed write: the listener has shut the connection.
      if (::send(fd, w.data(), w.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != (ssize_t)w.size()) break;
      // Read whole, or the connection is gone (its unread bytes go with it).
      wait_for([&] { return unread_by_peer(fd) == 0; }, 30000, tick_);
      dropped = socket_connections(path_) <= before;
    }
    bool ok = gone(before);
    close(fd);
    return ok;
  }

  // n clients one after another, each writing 1 to 600 random bytes (from
  // seed) and closing.
  bool random_bytes(unsigned seed, int n) {
    std::mt19937 rng(seed);
    for (int k = 0; k < n; k++) {
      int before = socket_connections(path_);
      int fd = connect_();
      if (fd < 0) return false;
      std::string bytes(1 + rng() % 600, '\0');
      for (char& c : bytes) c = (char)(rng() & 0xFF);
      ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      close(fd);
      if (sent != (ssize_t)bytes.size() || !gone(before)) return false;
    }
    return true;
  }

 private:
  // A new client that has sent `lines` and the unterminated `partial` in one
  // write; -1 (nothing left open) when it could not.
  int send_cut(const std::string& lines, const std::string& partial) {
    int fd = connect_();
    if (fd < 0) return -1;
    std::string bytes = lines + partial;
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != (ssize_t)bytes.size()) {
      close(fd);
      return -1;
    }
    return fd;
  }

  std::function<int()> connect_;
  std::string path_;
  std::function<void()> tick_;
};

}  // namespace hu::test
