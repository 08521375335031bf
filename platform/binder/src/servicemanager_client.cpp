#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>

#include <android/log.h>
#include <cutils/sockets.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/pathroot.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "smproto.h"
#include "transport.h"

namespace android {

namespace smproto {

namespace {
// Waits for fd to be ready for `events` by the deadline (-1: none).
bool ready(int fd, short events, int64_t deadline) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    int r = hu_dev_poll_until(&p, 1, deadline);
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) errno = ETIMEDOUT;
    return false;
  }
}
}  // namespace

bool send_msg(int fd, uint32_t type, const std::vector<uint8_t>& payload, int64_t deadline) {
  Writer w;
  w.u32(type);
  w.u32((uint32_t)payload.size());
  w.b.insert(w.b.end(), payload.begin(), payload.end());
  size_t off = 0;
  while (off < w.b.size()) {
    ssize_t n = send(fd, w.b.data() + off, w.b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!ready(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

static bool read_exact(int fd, uint8_t* p, size_t n, int64_t deadline) {
  while (n) {
    ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!ready(fd, POLLIN, deadline)) return false;
      continue;
    }
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

bool recv_msg(int fd, uint32_t* type, std::vector<uint8_t>* payload, int64_t deadline) {
  uint32_t h[2];
  if (!read_exact(fd, reinterpret_cast<uint8_t*>(h), sizeof h, deadline)) return false;
  if (h[1] > kMaxPayload) return false;
  *type = h[0];
  payload->resize(h[1]);
  return h[1] == 0 || read_exact(fd, payload->data(), h[1], deadline);
}

}  // namespace smproto

namespace {

class ServiceManagerClient : public IServiceManager {
 public:
  sp<IBinder> getService(const String16& name) const override {
    for (int i = 0; i < 5; i++) {
      sp<IBinder> b = checkService(name);
      if (b != nullptr) return b;
      __android_log_print(ANDROID_LOG_INFO, "ServiceManager", "Waiting for service %s...",
                          String8(name).string());
      hu_sleep_ns(1000000000);
    }
    return nullptr;
  }

  sp<IBinder> checkService(const String16& name) const override {
    smproto::Writer w;
    w.str(String8(name).string());
    std::vector<uint8_t> reply;
    if (!call(smproto::kGet, w.b, &reply)) return nullptr;
    smproto::Reader r(reply);
    uint32_t st = r.u32();
    std::string ep = r.str();
    uint64_t id = r.u64();
    if (!r.ok || st != 0) return nullptr;
    bool created;
    sp<IBinder> b = hostbinder::proxy_for(ep, id, &created);
    // A stale registration of a process that is gone gives nothing.
    if (b != nullptr && b->remoteBinder() && !b->isBinderAlive()) return nullptr;
    if (created && b != nullptr && b->remoteBinder()) hostbinder::note_received("", ep, id, true);
    return b;
  }

  status_t addService(const String16& name, const sp<IBinder>& service, bool) override {
    if (service == nullptr || !service->localBinder()) return BAD_VALUE;
    // A name nobody answers on is not registered.
    if (status_t pool = hostbinder::start_pool(); pool != OK) return pool;
    uint64_t id = hostbinder::export_local(service->localBinder());
    {
      std::lock_guard<std::mutex> lk(mu_);
      keep_.push_back(service);  // registered services live with the process
    }
    smproto::Writer w;
    w.str(String8(name).string());
    w.str(hostbinder::own_endpoint());
    w.u64(id);
    std::vector<uint8_t> reply;
    if (!call(smproto::kAdd, w.b, &reply)) return DEAD_OBJECT;
    smproto::Reader r(reply);
    uint32_t st = r.u32();
    if (!r.ok) return UNKNOWN_ERROR;
    if (st == 0) {
      std::lock_guard<std::mutex> lk(mu_);
      added_.push_back({w.b, getpid(), hu::path(smproto::kPath)});
    }
    return (status_t)st;
  }

  Vector<String16> listServices() override {
    Vector<String16> out;
    std::vector<uint8_t> reply;
    if (!call(smproto::kList, {}, &reply)) return out;
    smproto::Reader r(reply);
    uint32_t n = r.u32();
    for (uint32_t i = 0; i < n && r.ok; i++) {
      std::string s = r.str();
      if (r.ok) out.add(String16(s.c_str()));
    }
    return out;
  }

 private:
  // One connection per process; the names it added die with it. A call has
  // one deadline for all of it, the wait for another thread's call
  // included: a registry that does not answer by then is taken for gone
  // (the connection is closed) and the call fails.
  bool call(uint32_t type, const std::vector<uint8_t>& payload, std::vector<uint8_t>* reply) const {
    const int64_t deadline = hu_clock_monotonic_ns() + kCallTimeoutNs;
    pthread_mutex_lock(&call_mu_);
    // A forked child finds its parent's call for ever under way: not its own.
    if (calling_ != 0 && calling_ != getpid()) calling_ = 0;
    while (calling_ != 0) {
      if (hu_cond_wait_until(&call_done_, &call_mu_, deadline) == ETIMEDOUT && calling_ != 0) {
        pthread_mutex_unlock(&call_mu_);
        __android_log_print(ANDROID_LOG_WARN, "ServiceManager",
                            "another call to the registry still waits after %lld ms: this one fails",
                            (long long)(kCallTimeoutNs / 1000000));
        return false;
      }
    }
    calling_ = getpid();
    pthread_mutex_unlock(&call_mu_);
    // The connection is this thread's until the call ends.
    const bool ok = call_once(type, payload, reply, deadline);
    pthread_mutex_lock(&call_mu_);
    calling_ = 0;
    pthread_cond_broadcast(&call_done_);
    pthread_mutex_unlock(&call_mu_);
    return ok;
  }

  bool call_once(uint32_t type, const std::vector<uint8_t>& payload, std::vector<uint8_t>* reply,
                 int64_t deadline) const {
    if (fd_ >= 0 && owner_ != getpid()) fd_ = -1;  // a forked child opens its own
    for (int attempt = 0; attempt < 2; attempt++) {
      if (fd_ < 0) {
        fd_ = socket_local_client(smproto::kPath, ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
        owner_ = getpid();
        if (fd_ < 0) return false;
        addAgain(deadline);
      }
      uint32_t t;
      if (smproto::send_msg(fd_, type, payload, deadline) && smproto::recv_msg(fd_, &t, reply, deadline) &&
          t == smproto::kReply)
        return true;
      const bool late = errno == ETIMEDOUT;
      close(fd_);
      fd_ = -1;
      if (late) {
        __android_log_print(ANDROID_LOG_WARN, "ServiceManager",
                            "the registry did not answer within %lld ms: call failed, connection closed",
                            (long long)(kCallTimeoutNs / 1000000));
        return false;
      }
    }
    return false;
  }

  // The registry ends the names a connection added with it: on a new
  // connection (the last one cut at a deadline, or the registry started
  // again) this process's names are added again, so a hiccup loses none.
  void addAgain(int64_t deadline) const {
    std::vector<Added> again;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const std::string where = hu::path(smproto::kPath);
      for (const Added& a : added_)
        if (a.pid == getpid() && a.where == where) again.push_back(a);
    }
    size_t done = 0;
    for (const Added& a : again) {
      std::vector<uint8_t> reply;
      uint32_t t;
      if (!smproto::send_msg(fd_, smproto::kAdd, a.request, deadline) ||
          !smproto::recv_msg(fd_, &t, &reply, deadline) || t != smproto::kReply)
        break;  // the call that follows finds the connection's state
      smproto::Reader r(reply);
      done += r.u32() == 0 && r.ok;
    }
    if (!again.empty())
      __android_log_print(done == again.size() ? ANDROID_LOG_INFO : ANDROID_LOG_WARN, "ServiceManager",
                          "new connection to the registry: %zu of this process's %zu names added again", done,
                          again.size());
  }

  struct Added {
    std::vector<uint8_t> request;  // the add as it was sent
    pid_t pid;                     // the process that added it (not a forked child)
    std::string where;             // the registry's path then
  };

  static constexpr int64_t kCallTimeoutNs = 5000000000LL;
  mutable std::mutex mu_;  // keep_, added_
  std::vector<Added> added_;
  mutable pthread_mutex_t call_mu_ = PTHREAD_MUTEX_INITIALIZER;
  mutable pthread_cond_t call_done_ = PTHREAD_COND_INITIALIZER;
  mutable pid_t calling_ = 0;  // a thread of this process owns the connection
  mutable int fd_ = -1;
  mutable pid_t owner_ = 0;
  std::vector<sp<IBinder>> keep_;
};

}  // namespace

sp<IServiceManager> defaultServiceManager() {
  // Never destroyed: registered services must outlive static destruction.
  static sp<IServiceManager>* gSm = new sp<IServiceManager>(new ServiceManagerClient());
  return *gSm;
}

}  // namespace android
