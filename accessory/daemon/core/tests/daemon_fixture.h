#pragma once
// The daemon running in this process on its own thread, under a fresh path
// root, with raw-socket and library clients and devices added on its loop.
#include <appledev/jxq_ipod_client.h>
#include <appledevd/appledevd.h>
#include <appledevd/config.h>
#include <appledevd/devices.h>
#include <appledevd/usbport.h>
#include <arpa/inet.h>
#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <hu/forkserver.h>
#include <hu/initctl.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "daemon_runner.h"
#if __has_include("usbsim/bus.h")
#include "usbsim/bus.h"
#define APPLEDEVD_FIXTURE_USBSIM 1
#endif

namespace appledevd::test {

using hu::test::write_file;

// A tree built in place; frees itself.
struct Tree {
  serialize_value* v = nullptr;
  Tree() = default;
  explicit Tree(serialize_value* t) : v(t) {}
  Tree(Tree&& o) noexcept : v(o.v) { o.v = nullptr; }
  Tree& operator=(Tree&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~Tree() { serialize_free(v); }
  serialize_value* get(const char* key) const { return serialize_hash_get(v, key); }
  int i(const char* key) const { return serialize_get_int(get(key)); }
  std::string s(const char* key) const {
    const char* t = serialize_get_string(get(key));
    return t ? t : "";
  }
  serialize_value* at(uint32_t k) const { return serialize_array_get(v, k); }
  uint32_t count() const { return serialize_array_count(v); }
  bool has(const char* key) const { return get(key) != nullptr; }
};

inline serialize_value* texts(std::initializer_list<const char*> items) {
  serialize_value* a = serialize_array();
  for (const char* t : items) serialize_array_add(a, serialize_string(t));
  return a;
}

// A client speaking the packet format directly.
class RawClient {
 public:
  RawClient() {
    fd_ = socket_local_client(IPOD_DEFAULT_SOCKET_NAME, ANDROID_SOCKET_NAMESPACE_ABSTRACT,
                              SOCK_STREAM);
  }
  ~RawClient() { close_now(); }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  static std::vector<uint8_t> header(uint16_t tid, uint8_t code, uint32_t length) {
    std::vector<uint8_t> h(12, 0);
    h[0] = 0xFE;
    h[2] = tid >> 8;
    h[3] = tid & 0xFF;
    h[4] = code;
    h[8] = length >> 24;
    h[9] = length >> 16;
    h[10] = length >> 8;
    h[11] = length;
    return h;
  }
  static std::vector<uint8_t> packet(uint16_t tid, uint8_t code, serialize_value* tree) {
    uint32_t size = 0;
    void* payload = tree ? serialize(tree, &size) : nullptr;
    serialize_free(tree);
    std::vector<uint8_t> p = header(tid, code, size);
    p.insert(p.end(), static_cast<uint8_t*>(payload), static_cast<uint8_t*>(payload) + size);
    free(payload);
    return p;
  }
  bool send_bytes(const std::vector<uint8_t>& b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  bool send(uint16_t tid, uint8_t code, serialize_value* tree = nullptr) {
    return send_bytes(packet(tid, code, tree));
  }

  struct Packet {
    uint8_t kind = 0;
    uint16_t tid = 0;
    uint8_t code = 0;
    Tree tree;
  };
  // Next packet within timeout_ms; false on time-out or a closed connection.
  bool read(Packet* out, int timeout_ms = 5000) {
    while (true) {
      if (buf_.size() >= 12) {
        uint32_t len = (uint32_t(buf_[8]) << 24) | (uint32_t(buf_[9]) << 16) |
                       (uint32_t(buf_[10]) << 8) | buf_[11];
        if (buf_.size() >= 12 + len) {
          out->kind = buf_[0];
          out->tid = static_cast<uint16_t>(buf_[2] << 8 | buf_[3]);
          out->code = buf_[4];
          out->tree = Tree(len ? unserialize(buf_.data() + 12, len) : nullptr);
          buf_.erase(buf_.begin(), buf_.begin() + 12 + len);
          return true;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      uint8_t chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }
  // Next reply (events skipped).
  bool reply(Packet* out, int timeout_ms = 5000) {
    while (read(out, timeout_ms))
      if (out->code != IPOD_FN_EVENT) return true;
    return false;
  }
  Tree call(uint8_t code, serialize_value* tree = nullptr) {
    uint16_t tid = ++tid_;
    send(tid, code, tree);
    Packet p;
    while (reply(&p)) {
      if (p.tid == tid) return std::move(p.tree);
    }
    ADD_FAILURE() << "no reply to code " << int(code);
    return Tree();
  }
  bool closed() const { return closed_; }
  // True when the peer closed the connection within timeout_ms.
  bool wait_closed(int timeout_ms = 5000) {
    Packet p;
    while (read(&p, timeout_ms)) {
    }
    return closed_;
  }

 private:
  int fd_ = -1;
  uint16_t tid_ = 0;
  bool closed_ = false;
  std::vector<uint8_t> buf_;
};

// What the iAP1 engine was handed.
struct Iap1Record {
  uint32_t session, device, type, length;
  std::string data;
};

struct Recorder {
  std::mutex mu;
  std::vector<Iap1Record> iap1;
  static Recorder& get() {
    static Recorder r;
    return r;
  }
  void reset() {
    std::lock_guard<std::mutex> lk(mu);
    iap1.clear();
  }
  std::vector<Iap1Record> iap1_of_type(uint32_t type) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<Iap1Record> out;
    for (auto& r : iap1)
      if (r.type == type) out.push_back(r);
    return out;
  }
};

// The iAP1 engine's entry records what the core posts.
inline void install_recording_engine() {
  Recorder::get().reset();
  appledevd_set_iap1_handler([](iap1_handler_msg* m, ipod_device_session*) {
    auto& r = Recorder::get();
    std::lock_guard<std::mutex> lk(r.mu);
    r.iap1.push_back({m->session, m->device, m->type, m->length,
                      m->data ? std::string(static_cast<char*>(m->data), m->length) : ""});
    return 0;
  });
}

struct DeviceSpec {
  const char* serial = "SER1";
  const char* name = "Phone";
  int protocol = 2;
  int transport = IPOD_TRANSPORT_USB;
  int host_mode = 0;
  int bus = 1;
  int address = 4;
  int rfcomm = -1;
  int product = 0x12a8;
  const char* ml_uid = "";
  bool link = false;
  bool io = false;  // transport state as the transports give it (now-playing state)
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_recording_engine();
    // The usbfs directory the USB transport looks for at start.
    hu_mkdirs(hu::path("/dev/bus/usb/001").c_str(), 0755);
#ifdef APPLEDEVD_FIXTURE_USBSIM
    // The transports are the real ones: an empty simulated bus and
    // injected netlink sockets stand in for the host's.
    usbsim::Bus::get().reset();
    usbsim::Bus::get().install();
    usbsim::netlink_install(root.dir() + "/dev");
#endif
  }
  void TearDown() override {
    stop();
    appledevd_set_iap1_handler(nullptr);
#ifdef APPLEDEVD_FIXTURE_USBSIM
    appledevd_usbport_install(nullptr);
    appledevd_netlink_install(nullptr);
#endif
  }

  // The configuration file that start-up picks when no property is set.
  void config(const std::string& text) { write_file("/etc/appledevd-orlenta.cfg", text); }

  // Starts the daemon with these options; false when it did not come up.
  bool start(std::vector<std::string> args = {}) { return runner_.start(std::move(args)); }
  // Waits for the daemon's loop to end by itself; its status or -1.
  int wait_exit(int timeout_ms = 30000) { return runner_.wait_exit(timeout_ms); }
  bool running() { return runner_.running(); }
  void stop() { runner_.stop(); }

  // Runs fn on the daemon's loop thread and waits for it.
  void on_loop(const std::function<void()>& fn) {
    struct Task {
      std::function<void()> fn;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto task = std::make_shared<Task>();
    task->fn = fn;
    auto* keep = new std::shared_ptr<Task>(task);
    timeval zero{0, 0};
    int r = event_base_once(
        ctx_->base, -1, EV_TIMEOUT,
        [](evutil_socket_t, short, void* arg) {
          auto* t = static_cast<std::shared_ptr<Task>*>(arg);
          (*t)->fn();
          {
            std::lock_guard<std::mutex> lk((*t)->mu);
            (*t)->done = true;
          }
          (*t)->cv.notify_all();
          delete t;
        },
        keep, &zero);
    ASSERT_EQ(r, 0);
    std::unique_lock<std::mutex> lk(task->mu);
    ASSERT_TRUE(task->cv.wait_for(lk, std::chrono::seconds(30), [&] { return task->done; }));
  }

  // Waits (real time, timeout_ms at most) until pred holds on the loop
  // thread. The loop is left alone a moment between two looks: a look queued
  // while it runs the last one is run before it polls its sockets again, so
  // looks in a row could keep a request from being read.
  bool wait_loop(const std::function<bool()>& pred, int timeout_ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      bool ok = false;
      on_loop([&] { ok = pred(); });
      if (ok) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      usleep(1000);
    }
  }

  // Adds a device at the end of the list and announces it (test-only path).
  ipod_device_session* add_device(const DeviceSpec& spec) {
    ipod_device_session* out = nullptr;
    on_loop([&] {
      ipod_device_session* d = ipod_device_new(ctx_);
      snprintf(d->serial, sizeof d->serial, "%s", spec.serial);
      snprintf(d->name, sizeof d->name, "%s", spec.name);
      d->protocol_in_use = spec.protocol;
      d->transport = spec.transport;
      d->usb_host_mode = spec.host_mode;
      d->usb_bus = spec.bus;
      d->usb_address = spec.address;
      d->rfcomm_id = spec.rfcomm;
      d->usb_product_id = spec.product;
      snprintf(d->media_library_uid, sizeof d->media_library_uid, "%s", spec.ml_uid);
      if (spec.io) {
        auto* io = static_cast<ipod_device_io*>(calloc(1, sizeof(ipod_device_io)));
        io->tty_fd = io->bt_fd = io->carplay_fd = -1;
        d->io = io;
      }
      if (spec.link) ipod_device_create_link(d);
      pthread_mutex_lock(&ctx_->mutex);
      ipod_device_session** pp = &ctx_->devices;
      while (*pp) pp = &(*pp)->next;
      *pp = d;
      pthread_mutex_unlock(&ctx_->mutex);
      connected_ipod(ctx_, d);
      out = d;
    });
    return out;
  }

  void remove_device(ipod_device_session* d) {
    on_loop([&] {
      disconnected_ipod(ctx_, d);
      client_unbind_device(ctx_, d);
      ipod_device_free(ctx_, d);
    });
  }

  hu::test::TempRoot root;
  ipod_daemon_context* ctx_ = nullptr;

 private:
  DaemonRunner runner_{&ctx_};
};

}  // namespace appledevd::test
