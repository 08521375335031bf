// The service registry: names to binder objects, on "/dev/binder" under the
// path root. A name belongs to the process that added it while that process
// keeps its connection: another process cannot take it, and it dies with
// the connection. Only allowed uids add names ("servicemanager.allowed_uids",
// default root and the registry's own uid).
//
// One poll loop serves every client with buffers of its own in each
// direction: it reads what has arrived, answers whole requests (64 KB of
// answers per client and round, the rest in the next round) and writes what
// the socket takes, so no client holds up another. A client whose unsent
// answers pass 1 MB, or whose request stays incomplete for 2 s, is dropped
// (its names end as when it leaves). One registry per root: a second one
// ends at the instance lock, before it touches "/dev/binder".
#include <android/log.h>
#include <cutils/sockets.h>
#include <hu/acceptrest.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/instance.h>
#include <hu/pathroot.h>
#include <hu/peercheck.h>
#include <hu/repeatlog.h>
#include <hu/usage.h>
#include <utils/Errors.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../src/smproto.h"

#define TAG "servicemanager"

using namespace android::smproto;

namespace {

constexpr size_t kMaxUnsent = 1 << 20;               // answers waiting for one client
constexpr int64_t kRequestTimeoutNs = 2000000000LL;  // for the whole of one request
constexpr size_t kReadChunk = 64 * 1024;             // per client and round: the others' turn comes
// Answer bytes per client and round. Eight bytes ask for the whole list:
// answered at once, a burst of such requests would keep the loop on one
// client for a megabyte of answers and more.
constexpr size_t kAnswerShare = 64 * 1024;
constexpr int kAcceptsPerRound = 64;
constexpr int64_t kStopFlushNs = 200000000LL;  // a stop still sends what was answered
constexpr size_t kHeader = 8;
// A client whose request found no memory (its buffer, its answer) rests
// this long, then its request is taken again.
constexpr int64_t kRestNs = 100000000LL;

struct Client {
  int fd = -1;
  pid_t pid = 0;
  uid_t uid = (uid_t)-1;
  std::vector<uint8_t> in;  // received, not yet a whole request
  int64_t in_since = 0;     // when the request begun in `in` started to arrive
  bool backlog = false;     // whole requests in `in` wait for the next round
  std::string out;          // answers the socket has not taken yet, from out_head
  size_t out_head = 0;
  bool gone = false;
  int64_t rest_until = 0;   // no memory for its request: left alone until then

  size_t unsent() const { return out.size() - out_head; }
};

struct Entry {
  std::string endpoint;
  uint64_t id;
  const Client* owner;  // the connection that added it; its names go with it
};

class Registry {
 public:
  explicit Registry(int lfd) : lfd_(lfd) {}
  void run(const volatile sig_atomic_t& stop);

 private:
  // Short of descriptors or memory, the connection stays in the backlog
  // while accepting rests.
  void accept_some();
  void read_from(Client& c);
  bool answer(Client& c, uint32_t type, const std::vector<uint8_t>& p);
  android::status_t add(Client& c, const std::string& name, const std::string& ep, uint64_t id);
  bool holder_left(Client& holder);
  void queue(Client& c, const std::vector<uint8_t>& payload);
  bool flush(Client& c);
  void drop(Client& c);
  void flush_at_stop();
  void rest(Client& c, const char* doing);
  static bool resting(const Client& c, int64_t now) { return c.rest_until > now; }

  int lfd_;
  bool accepting_ = true;
  hu::AcceptRest rest_{TAG, "registry"};
  hu::RepeatLog short_{ANDROID_LOG_WARN, TAG};
  std::vector<std::unique_ptr<Client>> clients_;
  std::map<std::string, Entry> services_;
};

void Registry::accept_some() {
  for (int i = 0; i < kAcceptsPerRound; i++) {
    int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int e = errno;
      if (rest_.failed(e, lfd_) == hu::AcceptRest::kEnd) {
        __android_log_print(ANDROID_LOG_ERROR, TAG, "listening socket failed (%s): no new clients", strerror(e));
        accepting_ = false;
      }
      return;
    }
    try {
      auto c = std::make_unique<Client>();
      c->fd = fd;
      hu_peer_credentials(fd, &c->pid, &c->uid, nullptr);
      clients_.push_back(std::move(c));
    } catch (const std::bad_alloc&) {
      close(fd);
      rest_.shortOf("keep a new client", ENOMEM);
      return;
    }
    rest_.accepted();
  }
}

// The client's names end with it, then its connection.
void Registry::drop(Client& c) {
  if (c.gone) return;
  for (auto it = services_.begin(); it != services_.end();) {
    if (it->second.owner == &c) {
      __android_log_print(ANDROID_LOG_INFO, TAG, "service '%s' died", it->first.c_str());
      it = services_.erase(it);
    } else {
      ++it;
    }
  }
  close(c.fd);
  c.fd = -1;
  c.gone = true;
  c.backlog = false;
  c.in.clear();
  c.out.clear();
  c.out_head = 0;
}

// Writes what the socket takes now; false when the client is gone.
bool Registry::flush(Client& c) {
  while (c.unsent() > 0) {
    ssize_t n = send(c.fd, c.out.data() + c.out_head, c.unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_head += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (c.out_head == c.out.size()) {
    c.out.clear();
    c.out_head = 0;
  } else if (c.out_head >= kReadChunk && c.out_head * 2 >= c.out.size()) {
    c.out.erase(0, c.out_head);
    c.out_head = 0;
  }
  return true;
}

// The answer goes whole or not at all: its room is had before it is put.
void Registry::queue(Client& c, const std::vector<uint8_t>& payload) {
  Writer w;
  w.u32(kReply);
  w.u32((uint32_t)payload.size());
  c.out.reserve(c.out.size() + w.b.size() + payload.size());
  c.out.append(reinterpret_cast<const char*>(w.b.data()), w.b.size());
  c.out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

// Costs the client a rest, never its connection or its names: what it sent
// stays in its socket or its buffer, and is taken again once the rest ends.
void Registry::rest(Client& c, const char* doing) {
  short_.fail("client pid %d (uid %u): no memory to %s: it waits %lld ms", (int)c.pid, (unsigned)c.uid, doing,
              (long long)(kRestNs / 1000000));
  c.rest_until = hu_clock_monotonic_ns() + kRestNs;
  c.backlog = true;
}

// True when the connection holding a name has ended (its process is gone or
// it hung up): it is dropped now, before its end would be read in turn, so a
// restarted service gets its name back at once.
bool Registry::holder_left(Client& holder) {
  struct pollfd p = {holder.fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  drop(holder);
  return true;
}

android::status_t Registry::add(Client& c, const std::string& name, const std::string& ep, uint64_t id) {
  if (!hu_peer_allowed(c.fd, TAG)) {
    __android_log_print(ANDROID_LOG_WARN, TAG, "add service '%s' refused: uid %u (pid %d) may not add names",
                        name.c_str(), (unsigned)c.uid, (int)c.pid);
    return android::PERMISSION_DENIED;
  }
  auto it = services_.find(name);
  if (it != services_.end() && it->second.owner != &c) {
    // The process that holds it may add it again over another connection.
    Client* holder = nullptr;
    for (auto& o : clients_) {
      if (o.get() == it->second.owner) holder = o.get();
    }
    if (holder && holder->pid != c.pid && !holder_left(*holder)) {
      __android_log_print(ANDROID_LOG_WARN, TAG, "add service '%s' by pid %d (uid %u) refused: held by pid %d",
                          name.c_str(), (int)c.pid, (unsigned)c.uid, (int)holder->pid);
      return android::ALREADY_EXISTS;
    }
  }
  services_[name] = {ep, id, &c};
  __android_log_print(ANDROID_LOG_INFO, TAG, "add service '%s'", name.c_str());
  return android::OK;
}

// Answers one whole request; false for one the registry does not take.
bool Registry::answer(Client& c, uint32_t type, const std::vector<uint8_t>& p) {
  Reader r(p);
  Writer w;
  switch (type) {
    case kAdd: {
      std::string name = r.str(), ep = r.str();
      uint64_t id = r.u64();
      if (!r.ok || name.empty() || ep.empty() || name.size() > 256) return false;
      w.u32((uint32_t)add(c, name, ep, id));
      break;
    }
    case kGet: {
      std::string name = r.str();
      if (!r.ok) return false;
      auto it = services_.find(name);
      if (it == services_.end()) {
        w.u32(1);
        w.str("");
        w.u64(0);
      } else {
        w.u32(0);
        w.str(it->second.endpoint);
        w.u64(it->second.id);
      }
      break;
    }
    case kList:
      w.u32((uint32_t)services_.size());
      for (auto& [name, e] : services_) w.str(name);
      break;
    default:
      return false;
  }
  queue(c, w.b);
  return true;
}

// Reads what arrived, unless requests of the last round still wait, and
// answers whole requests up to the client's share of the round.
void Registry::read_from(Client& c) {
  const bool had_part = !c.in.empty() && !c.backlog;
  if (!c.backlog) {
    const size_t old = c.in.size();
    try {
      c.in.resize(old + kReadChunk);
    } catch (const std::bad_alloc&) {
      rest(c, "read its request");
      return;
    }
    ssize_t n;
    do {
      n = recv(c.fd, c.in.data() + old, kReadChunk, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    c.in.resize(old + (n > 0 ? (size_t)n : 0));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {  // it left (or its connection failed)
      drop(c);
      return;
    }
  }
  c.backlog = false;
  size_t pos = 0, answered = 0;
  while (c.in.size() - pos >= kHeader) {
    uint32_t h[2];
    memcpy(h, c.in.data() + pos, sizeof h);
    if (h[1] > kMaxPayload) {
      __android_log_print(ANDROID_LOG_WARN, TAG, "client pid %d (uid %u) dropped: request of %u bytes",
                          (int)c.pid, (unsigned)c.uid, h[1]);
      drop(c);
      return;
    }
    if (c.in.size() - pos - kHeader < h[1]) break;
    if (answered >= kAnswerShare) {  // the others' turn
      c.backlog = true;
      break;
    }
    const size_t queued = c.out.size();
    bool answerable;
    try {
      const std::vector<uint8_t> payload(c.in.begin() + (ptrdiff_t)(pos + kHeader),
                                         c.in.begin() + (ptrdiff_t)(pos + kHeader + h[1]));
      answerable = answer(c, h[0], payload);
    } catch (const std::bad_alloc&) {
      rest(c, "answer it");  // this request is answered after the rest
      break;
    }
    pos += kHeader + h[1];
    if (!answerable) {
      __android_log_print(ANDROID_LOG_WARN, TAG, "client pid %d (uid %u) dropped: malformed request (type %u)",
                          (int)c.pid, (unsigned)c.uid, h[0]);
      drop(c);
      return;
    }
    answered += c.out.size() - queued;
    if (c.unsent() > kMaxUnsent && !flush(c)) {
      drop(c);
      return;
    }
    if (c.unsent() > kMaxUnsent) {
      __android_log_print(ANDROID_LOG_WARN, TAG,
                          "client pid %d (uid %u) dropped: %zu bytes of answers unsent, over its %zu-byte bound",
                          (int)c.pid, (unsigned)c.uid, c.unsent(), kMaxUnsent);
      drop(c);
      return;
    }
  }
  c.in.erase(c.in.begin(), c.in.begin() + (ptrdiff_t)pos);
  if (!c.rest_until) short_.ok();
  // One deadline for the whole of a request, from its first byte; none
  // while whole ones wait for their turn.
  if (c.in.empty() || c.backlog) c.in_since = 0;
  else if (pos > 0 || !had_part) c.in_since = hu_clock_monotonic_ns();
  if (!flush(c)) drop(c);
}

void Registry::flush_at_stop() {
  const int64_t deadline = hu_clock_monotonic_ns() + kStopFlushNs;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Client*> who;
    for (auto& c : clients_) {
      if (c->gone || c->unsent() == 0) continue;
      fds.push_back({c->fd, POLLOUT, 0});
      who.push_back(c.get());
    }
    if (fds.empty() || hu_dev_poll_until(fds.data(), fds.size(), deadline) <= 0) return;
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents && !flush(*who[i])) drop(*who[i]);
    }
  }
}

void Registry::run(const volatile sig_atomic_t& stop) {
  int fl = fcntl(lfd_, F_GETFL);
  if (fl >= 0) fcntl(lfd_, F_SETFL, fl | O_NONBLOCK);
  std::vector<pollfd> fds;
  std::vector<Client*> who;
  while (!stop) {
    const int64_t now = hu_clock_monotonic_ns();
    int64_t deadline = rest_.deadline(now + 500000000LL);  // looks at the stop flag
    for (auto& c : clients_) {
      if (resting(*c, now)) {
        deadline = std::min(deadline, c->rest_until);
      } else if (c->backlog) {
        c->rest_until = 0;
        deadline = now;  // its waiting requests are answered this round
      } else if (!c->in.empty() && c->in_since + kRequestTimeoutNs <= now) {
        __android_log_print(ANDROID_LOG_WARN, TAG, "client pid %d (uid %u) dropped: request incomplete for %lld ms",
                            (int)c->pid, (unsigned)c->uid, (long long)(kRequestTimeoutNs / 1000000));
        drop(*c);
      } else if (!c->in.empty()) {
        deadline = std::min(deadline, c->in_since + kRequestTimeoutNs);
      }
    }
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->gone; }),
                   clients_.end());
    // While resting the listener is not polled, or the waiting connection
    // would wake the loop at once, round after round.
    fds.assign(1, pollfd{accepting_ ? rest_.pollFd(lfd_) : -1, POLLIN, 0});
    who.assign(1, nullptr);
    // A resting client is not polled: a hang-up would wake the loop at once.
    for (auto& c : clients_) {
      fds.push_back({resting(*c, now) ? -1 : c->fd, (short)(POLLIN | (c->unsent() ? POLLOUT : 0)), 0});
      who.push_back(c.get());
    }
    if (hu_dev_poll_until(fds.data(), fds.size(), deadline) < 0) continue;
    if (fds[0].revents & POLLIN) accept_some();
    for (size_t i = 1; i < fds.size(); i++) {
      Client& c = *who[i];
      if (c.gone || fds[i].fd < 0 || (!fds[i].revents && !c.backlog)) continue;
      if ((fds[i].revents & POLLOUT) && !flush(c)) {
        drop(c);
        continue;
      }
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || c.backlog) read_from(c);
    }
  }
  flush_at_stop();
  for (auto& c : clients_) drop(*c);
  clients_.clear();
}

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: servicemanager\n"
      "The service registry on \"/dev/binder\" in the sandbox root HU_ROOT (an existing\n"
      "folder); ends on SIGTERM, SIGINT or SIGHUP.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  hu_require_sandbox(argv[0]);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  signal(SIGHUP, on_term);
  // Before "/dev/binder" is touched: a second registry would take the
  // first one's clients and, at its end, remove the first one's socket.
  if (hu_instance_lock("servicemanager") < 0) return 1;
  hu_mkdirs("/dev", 0755);
  // A live listener there that holds no lock keeps its socket as well.
  if (pid_t other = hu_local_listener_pid(kPath, ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM); other != 0) {
    const int e = errno;  // why no probe could be made, or 0
    if (other < 0 && e != 0)
      __android_log_print(ANDROID_LOG_ERROR, TAG, "cannot listen on %s: cannot look for a registry there: %s",
                          hu::path(kPath).c_str(), strerror(e));
    else
      __android_log_print(ANDROID_LOG_ERROR, TAG, "cannot listen on %s: a registry answers there (pid %d)",
                          hu::path(kPath).c_str(), (int)other);
    return 1;
  }
  // Listen under a temporary name and move it into place: once "/dev/binder"
  // exists, connections to it are accepted. The name is one for every
  // registry of the root (the instance lock makes them take turns), so one
  // killed before the move leaves a file the next one takes over.
  std::string tmp = std::string(kPath) + ".tmp";
  int lfd = socket_local_server(tmp.c_str(), ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
  if (lfd < 0 || chmod(hu::path(tmp).c_str(), 0660) != 0 ||
      rename(hu::path(tmp).c_str(), hu::path(kPath).c_str()) != 0) {
    const int e = errno;
    __android_log_print(ANDROID_LOG_ERROR, TAG, "cannot listen on %s: %s%s", hu::path(kPath).c_str(),
                        lfd < 0 ? "" : "its socket cannot be put in place: ", strerror(e));
    if (lfd >= 0) unlink(hu::path(tmp).c_str());
    return 1;
  }
  __android_log_print(ANDROID_LOG_INFO, TAG, "ready on %s", hu::path(kPath).c_str());
  Registry(lfd).run(g_stop);
  unlink(hu::path(kPath).c_str());
  return 0;
}
