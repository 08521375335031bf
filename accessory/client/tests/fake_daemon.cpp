/*
 * Runs a scripted daemon on its own thread: a poll loop accepts clients, cuts their byte streams
 * into packets, records the requests and answers them through a test's handler or built-in
 * defaults. The listen functions start that thread, so a handler or device list meant for the
 * first request has to be set before them. A connection's number is its index in accept order and
 * stays taken after a close, when its descriptor becomes -1. Test threads and the loop share this
 * state under mu_; where both locks are needed, write_mu_ comes first.
 */
#include "fake_daemon.h"

#include <appledev/jxq_ipod_client.h>
#include <cutils/sockets.h>
#include <hu/allocspare.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace appledev::test {

serialize_value* Request::tree() const {
  return payload.empty() ? nullptr : unserialize(payload.data(), payload.size());
}

// The 12-byte header holds the kind at 0, the tid at 2 and 3, the code at 4 and the body length at
// 8 to 11, high byte first; the other bytes stay zero. A null tree gives a bare header with length
// 0.
std::vector<uint8_t> make_packet(uint8_t kind, uint16_t tid, uint8_t code,
                                 const serialize_value* tree) {
  uint32_t size = 0;
  void* body = tree ? serialize(tree, &size) : nullptr;
  std::vector<uint8_t> out(12 + size, 0);
  out[0] = kind;
  out[2] = tid >> 8;
  out[3] = tid & 0xFF;
  out[4] = code;
  // Storing into a byte keeps the low eight bits, so a size of 258 becomes 0, 0, 1, 2.
  out[8] = size >> 24;
  out[9] = size >> 16;
  out[10] = size >> 8;
  out[11] = size;
  if (size) memcpy(out.data() + 12, body, size);
  free(body);
  return out;
}

serialize_value* make_device(const char* serial, int protocol, int transport, int bus,
                             int address) {
  serialize_value* d = serialize_hash();
  serialize_hash_add(d, "serial", serialize_string(serial));
  serialize_hash_add(d, "name", serialize_string("iPod"));
  serialize_hash_add(d, "used", serialize_int(0));
  serialize_hash_add(d, "extended", serialize_int(0));
  serialize_hash_add(d, "protocolinuse", serialize_int(protocol));
  serialize_hash_add(d, "transport", serialize_int(transport));
  serialize_hash_add(d, "bus", serialize_int(bus));
  serialize_hash_add(d, "address", serialize_int(address));
  serialize_hash_add(d, "rfcommId", serialize_int(-1));
  return d;
}

FakeDaemon::FakeDaemon() {
  // The loop drains the read end until read fails, which on a blocking pipe would hang it once the
  // pipe was empty.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) abort();
  devices_ = serialize_array();
  serialize_array_add(devices_, make_device("SERIAL-A"));
}

FakeDaemon::~FakeDaemon() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Ends the current poll at once. If the write fails, the loop still sees stop_ when its 200 ms
  // timeout runs out. The join has to precede the closes below, because run() uses those
  // descriptors.
  if (write(wake_[1], "x", 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  // The name goes first: a client that sees its connection close must not
  // reach a daemon that is going away.
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : fds_)
    if (fd >= 0) close(fd);
  if (!path_.empty()) unlink(path_.c_str());
  close(wake_[0]);
  close(wake_[1]);
  serialize_free(devices_);
}

bool FakeDaemon::listen_abstract(const char* name) {
  listen_fd_ = socket_local_server(name ? name : JXQIPOD_DAEMON_SOCKET,
                                   ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (listen_fd_ < 0) return false;
  thread_ = std::thread([this] {
    hu::AllocSpare peer;  // the fake daemon is the test's, never short of memory
    run();
  });
  return true;
}

bool FakeDaemon::listen_tcp(int port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0)
    return false;
  socklen_t len = sizeof a;
  // For port 0 the kernel chose the number during bind, so it is read back here, before a test
  // asks port().
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    hu::AllocSpare peer;  // the fake daemon is the test's, never short of memory
    run();
  });
  return true;
}

bool FakeDaemon::listen_path(const std::string& path) {
  listen_fd_ = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_LOCAL;
  // The terminating zero needs a place too: with the 108 bytes Linux gives sun_path, the longest
  // path is 107 characters.
  if (path.size() >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // bind refuses a name that already exists, such as a socket file left by an earlier run.
  unlink(path.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0)
    return false;
  // Recorded after bind succeeded, so the destructor unlinks a name this object created.
  path_ = path;
  thread_ = std::thread([this] {
    hu::AllocSpare peer;  // the fake daemon is the test's, never short of memory
    run();
  });
  return true;
}

void FakeDaemon::set_handler(Handler h) {
  std::lock_guard<std::mutex> lk(mu_);
  handler_ = std::move(h);
}

void FakeDaemon::set_devices(serialize_value* list) {
  std::lock_guard<std::mutex> lk(mu_);
  // Freed under the lock, since devices_copy() may be duplicating the old tree on the daemon's
  // thread.
  serialize_free(devices_);
  devices_ = list;
}

serialize_value* FakeDaemon::devices_copy() {
  std::lock_guard<std::mutex> lk(mu_);
  return serialize_dup(devices_);
}

// Holds write_mu_ for the whole packet, so packets from two threads do not mix and the descriptor
// cannot be closed and reused midway. mu_ is released before sending, which keeps the observers
// usable while a client reads slowly. An unknown or closed connection drops the data.
void FakeDaemon::write_conn(int conn, const void* data, size_t len) {
  std::lock_guard<std::mutex> wl(write_mu_);
  int fd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (conn < 0 || conn >= static_cast<int>(fds_.size())) return;
    fd = fds_[conn];
  }
  if (fd < 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // A client that has gone yields an error here instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

void FakeDaemon::reply(int conn, uint16_t tid, serialize_value* tree, uint8_t code) {
  std::vector<uint8_t> pkt = make_packet(0xFD, tid, code, tree);
  serialize_free(tree);
  write_conn(conn, pkt.data(), pkt.size());
}

void FakeDaemon::send_raw(int conn, const std::vector<uint8_t>& bytes) {
  write_conn(conn, bytes.data(), bytes.size());
}

void FakeDaemon::push_event(const char* name, const char* serial, serialize_value* data,
                            int session) {
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "event", serialize_string(name));
  serialize_hash_add(h, "session", serialize_int(session));
  serialize_hash_add(h, "serial", serialize_string(serial ? serial : "unknown"));
  if (data) serialize_hash_add(h, "data", data);
  // Events go out with kind 0, tid 0 and code 2. The data belongs to the hash by now and is freed
  // with it.
  std::vector<uint8_t> pkt = make_packet(0, 0, 2, h);
  serialize_free(h);
  int n;
  {
    std::lock_guard<std::mutex> lk(mu_);
    n = static_cast<int>(fds_.size());
  }
  for (int i = 0; i < n; i++) write_conn(i, pkt.data(), pkt.size());
}

void FakeDaemon::reset(int conn) {
  std::lock_guard<std::mutex> wl(write_mu_);
  std::lock_guard<std::mutex> lk(mu_);
  if (conn < 0 || conn >= static_cast<int>(fds_.size()) || fds_[conn] < 0) return;
  // Lingering for zero seconds makes close on a TCP socket discard unsent data and send a reset
  // instead of a normal end.
  struct linger lg = {1, 0};
  setsockopt(fds_[conn], SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fds_[conn]);
  fds_[conn] = -1;
  if (write(wake_[1], "x", 1) < 0) {
  }
}

void FakeDaemon::close_conn(int conn) {
  std::lock_guard<std::mutex> wl(write_mu_);
  std::lock_guard<std::mutex> lk(mu_);
  if (conn < 0 || conn >= static_cast<int>(fds_.size()) || fds_[conn] < 0) return;
  shutdown(fds_[conn], SHUT_RDWR);
  close(fds_[conn]);
  fds_[conn] = -1;
  if (write(wake_[1], "x", 1) < 0) {
  }
}

void FakeDaemon::pause_reading(bool on) {
  // While paused, requests wait in the kernel's socket buffers; new connections are still
  // accepted.
  paused_ = on;
  if (write(wake_[1], "x", 1) < 0) {
  }
}

std::vector<Request> FakeDaemon::requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

bool FakeDaemon::wait_requests(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  // Counts requests since construction, not since this call, so a test waits for its earlier count
  // plus the new ones.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                      [&] { return requests_.size() >= n; });
}

int FakeDaemon::connections() {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int>(fds_.size());
}

bool FakeDaemon::wait_connections(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                      [&] { return static_cast<int>(fds_.size()) >= n; });
}

bool FakeDaemon::wait_stopping(int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return stop_.load(); });
}

int FakeDaemon::last_conn() {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int>(fds_.size()) - 1;
}

void FakeDaemon::handle(const Request& r) {
  Handler h;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Called from a copy with no lock held, so a handler may use reply(), set_handler() and the
    // other locking methods.
    h = handler_;
  }
  // A handler that replied itself must return true, or the default sends a second reply.
  if (h && h(*this, r)) return;
  switch (r.code) {
    case JXQIPOD_FN_HELLO:
      reply(r.conn, r.tid, devices_copy());
      break;
    case JXQIPOD_FN_KEEP_ALIVE:
    {
      // The daemon's own form of the answer.
      serialize_value* h = serialize_hash();
      serialize_hash_add(h, "result", serialize_int(keep_alive_answer_));
      reply(r.conn, r.tid, h);
    }
      break;
    case JXQIPOD_FN_OPEN_SESSION:
    case JXQIPOD_FN_CLOSE_SESSION: {
      serialize_value* h2 = serialize_hash();
      serialize_hash_add(h2, "devices", devices_copy());
      serialize_hash_add(h2, "result", serialize_int(1));
      reply(r.conn, r.tid, h2);
      break;
    }
    default:
      reply(r.conn, r.tid, serialize_int(0));
      break;
  }
}

void FakeDaemon::run() {
  std::vector<uint8_t> chunk(65536);
  while (!stop_) {
    std::vector<pollfd> pfds;
    std::vector<int> conns;
    pfds.push_back({wake_[0], POLLIN, 0});
    pfds.push_back({listen_fd_, POLLIN, 0});
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!paused_) {
        for (size_t i = 0; i < fds_.size(); i++) {
          if (fds_[i] < 0) continue;
          pfds.push_back({fds_[i], POLLIN, 0});
          conns.push_back(static_cast<int>(i));
        }
      }
    }
    if (poll(pfds.data(), pfds.size(), 200) <= 0) continue;
    if (pfds[0].revents) {
      char b[64];
      while (read(wake_[0], b, sizeof b) > 0) {
      }
    }
    if (pfds[1].revents) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // fds_ and bufs_ grow together, so one connection number indexes both.
        std::lock_guard<std::mutex> lk(mu_);
        fds_.push_back(fd);
        bufs_.emplace_back();
        cv_.notify_all();
      }
    }
    for (size_t k = 0; k < conns.size(); k++) {
      // Entries 0 and 1 are the wake pipe and the listener, so conns[k] belongs to pfds[k + 2].
      if (!pfds[k + 2].revents) continue;
      int conn = conns[k];
      std::vector<Request> got;
      {
        std::lock_guard<std::mutex> wl(write_mu_);
        std::lock_guard<std::mutex> lk(mu_);
        int fd = fds_[conn];
        // Another thread may have paused reading or closed this connection since poll returned.
        if (paused_ || fd < 0 || fd != pfds[k + 2].fd) continue;
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n <= 0) {
          close(fd);
          fds_[conn] = -1;
          continue;
        }
        auto& b = bufs_[conn];
        b.insert(b.end(), chunk.data(), chunk.data() + n);
        size_t off = 0;
        // One read may bring several packets or part of one. With 20 bytes buffered and a body
        // length of 5, one request takes 17 and the other 3 wait for the next read.
        while (b.size() - off >= 12) {
          const uint8_t* h = b.data() + off;
          uint32_t len = (uint32_t)h[8] << 24 | (uint32_t)h[9] << 16 | (uint32_t)h[10] << 8 | h[11];
          if (b.size() - off - 12 < len) break;
          Request r;
          r.conn = conn;
          memcpy(r.header, h, 12);
          r.tid = static_cast<uint16_t>(h[2] << 8 | h[3]);
          r.code = h[4];
          r.payload.assign(h + 12, h + 12 + len);
          got.push_back(std::move(r));
          off += 12 + len;
        }
        b.erase(b.begin(), b.begin() + static_cast<long>(off));
      }
      // Handled after both locks are released, because reply() takes them again. A request is
      // recorded before it is answered, so wait_requests() can return ahead of the reply.
      for (const Request& r : got) {
        {
          std::lock_guard<std::mutex> lk(mu_);
          requests_.push_back(r);
          cv_.notify_all();
        }
        handle(r);
      }
    }
  }
}

}  // namespace appledev::test
