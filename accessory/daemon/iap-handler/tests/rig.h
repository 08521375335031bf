#pragma once
// A device session wired to the engine: the engine's frames go through a
// socketpair to the simulated device, the device's bytes come back through
// the byte parser and iap1_post_received_frame, as the daemon core does.
#include <appledevd/appledevd.h>
#include <iap1/iap1.h>
#include <iap1sim/device_sim.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_double.h"

namespace iap1test {

// Every test starts from empty pools and an empty recording.
inline void fresh_engine() {
  appledevd_set_iap1_handler(iap1_handler_process);
  HostDouble::get().clear();
  iap1_handler_msg m{0, 0, 50, 0, nullptr};
  iap1_handler_process(&m, nullptr);
}

// A device session record with its daemon context.
struct Device {
  ipod_daemon_context ctx{};
  ipod_device_session session{};
  std::vector<std::string> protocols;
  std::vector<char*> protocol_ptrs;
  std::string team;

  explicit Device(uint32_t id) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&session.mutex, &a);
    pthread_mutexattr_destroy(&a);
    session.id = id;
    session.context = &ctx;
    session.protocol_in_use = 1;
  }
  ~Device() { pthread_mutex_destroy(&session.mutex); }
  void set_protocols(std::vector<std::string> names, const char* team_id) {
    protocols = std::move(names);
    protocol_ptrs.clear();
    for (auto& p : protocols) protocol_ptrs.push_back(p.data());
    ctx.eap_protocols = protocol_ptrs.data();
    ctx.eap_protocol_count = static_cast<int>(protocol_ptrs.size());
    if (team_id) {
      team = team_id;
      ctx.app_match_team_id = team.data();
    } else {
      ctx.app_match_team_id = nullptr;
    }
  }
};

inline int post(uint32_t handle, uint32_t device, uint32_t type, const std::string& text,
                ipod_device_session* session) {
  std::string data = text;
  iap1_handler_msg m{handle, device, type, text.empty() ? 0u : static_cast<uint32_t>(text.size() + 1),
                     text.empty() ? nullptr : data.data()};
  return iap1_handler_process(&m, session);
}

// Feeds raw device bytes the way the core's receive path does; answers the
// number of frames posted.
class Feeder {
 public:
  explicit Feeder(ipod_device_session* s) : session_(s) {}
  ~Feeder() { iap1_frame_free(rec_); }
  int feed(const uint8_t* p, size_t n) {
    int posted = 0;
    while (n > 0) {
      if (!rec_) rec_ = iap1_frame_new();
      int start = 0;
      uint32_t used = iap1_parse_bytes(p, static_cast<uint32_t>(n), rec_, &start);
      if (rec_->parser_state == IAP1_PARSE_COMPLETE) {
        iap1_post_received_frame(session_, rec_);
        posted++;
      }
      if (rec_->parser_state == IAP1_PARSE_COMPLETE || rec_->parser_state == IAP1_PARSE_ERROR) {
        iap1_frame_free(rec_);
        rec_ = nullptr;
      }
      p += used;
      n -= used;
      if (used == 0) break;
    }
    return posted;
  }

 private:
  ipod_device_session* session_;
  iap1_frame* rec_ = nullptr;
};

class Rig {
 public:
  static constexpr uint32_t kHandle = 7;

  // `fresh`: start from empty pools (a second rig beside a first one keeps them).
  explicit Rig(iap1sim::Config config = {}, uint32_t device_id = 41, bool fresh = true,
               uint32_t handle_ = kHandle)
      : handle(handle_), device(device_id) {
    if (fresh) fresh_engine();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    host_fd_ = sv[0];
    sim_fd_ = sv[1];
    HostDouble::get().route(device_id, host_fd_);
    sim = std::make_unique<iap1sim::DeviceSim>(sim_fd_, std::move(config));
    feeder = std::make_unique<Feeder>(&device.session);
    sim->start();
  }
  ~Rig() {
    sim->stop();
    HostDouble::get().route(device.session.id, -1);
    close(host_fd_);
    close(sim_fd_);
  }

  int start(const std::string& params = "type=1;dal=1;product=4704") {
    return post(handle, device.session.id, 5, params, &device.session);
  }

  // Reads what the device sends, in reads of at most `chunk` bytes, and
  // feeds it to the engine until `done` holds or the time-out passes.
  bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{host_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left < 50 ? left : 50)) <= 0) continue;
      uint8_t buf[4096];
      size_t want = chunk < sizeof buf ? chunk : sizeof buf;
      ssize_t n = read(host_fd_, buf, want);
      if (n <= 0) return false;
      feeder->feed(buf, static_cast<size_t>(n));
    }
    return true;
  }

  bool wait_result(const char* key, size_t from = 0) {
    return pump_until([&] { return HostDouble::get().find(key, from, handle) >= 0; });
  }
  bool wait_event(const char* name, size_t from = 0) {
    return pump_until([&] { return HostDouble::get().find_event(name, from) >= 0; });
  }
  bool wait_sim(uint8_t lingo, uint16_t command, size_t from = 0) {
    return pump_until([&] { return sim->find(lingo, command, from) >= 0; });
  }
  // Identifies with IDPS and waits for the outcome.
  bool identify(const std::string& params = "type=1;dal=1;product=4704") {
    size_t from = HostDouble::get().result_count();
    start(params);
    return wait_result("init_state", from);
  }

  // The context of this rig's handle.
  iap1_context* context() {
    for (int i = 0; i < IAP1_CONTEXTS; i++) {
      iap1_context* c = iap1_context_at(i);
      if (!c->free && c->handle == handle && c->device && c->device->device_id == device.session.id) return c;
    }
    return nullptr;
  }

  // Posts a client request and waits for a tree with `key`; a copy of it
  // (free with serialize_free), or none after the time-out.
  serialize_value* request(uint32_t type, const std::string& text, const char* key, int timeout_ms = 5000) {
    size_t from = HostDouble::get().result_count();
    post(handle, device.session.id, type, text, &device.session);
    if (!pump_until([&] { return HostDouble::get().find(key, from, handle) >= 0; }, timeout_ms)) return nullptr;
    return HostDouble::get().result(static_cast<size_t>(HostDouble::get().find(key, from, handle)));
  }
  // The same for a list whose first element is `key`; the data may be binary.
  serialize_value* request_list(uint32_t type, const std::string& data, const char* key, int timeout_ms = 5000) {
    size_t from = HostDouble::get().result_count();
    send_request(type, data);
    return wait_list(key, from, timeout_ms);
  }
  void send_request(uint32_t type, const std::string& data) {
    std::string copy = data;
    iap1_handler_msg m{handle, device.session.id, type, static_cast<uint32_t>(copy.size()),
                       copy.empty() ? nullptr : copy.data()};
    iap1_handler_process(&m, &device.session);
  }
  serialize_value* wait_list(const char* key, size_t from, int timeout_ms = 5000) {
    if (!pump_until([&] { return HostDouble::get().find_list(key, from, handle) >= 0; }, timeout_ms)) return nullptr;
    return HostDouble::get().result(static_cast<size_t>(HostDouble::get().find_list(key, from, handle)));
  }

  // Frames the engine transmitted from index `from` of the recording,
  // decoded; payloads without the transaction id while ids are in use.
  std::vector<iap1sim::Frame> sent(size_t from = 0) {
    auto frames = HostDouble::get().frames();
    std::vector<iap1sim::Frame> out;
    for (size_t i = from; i < frames.size(); i++) {
      iap1sim::Decoder d;
      for (auto& f : d.feed(frames[i].bytes.data(), frames[i].bytes.size())) {
        if (context() && context()->device->uses_tid && f.payload.size() >= 2) {
          f.has_tid = true;
          f.tid = static_cast<uint16_t>(f.payload[0] << 8 | f.payload[1]);
          f.payload.erase(f.payload.begin(), f.payload.begin() + 2);
        }
        out.push_back(std::move(f));
      }
    }
    return out;
  }
  size_t sent_count() const { return HostDouble::get().frames().size(); }

  uint32_t handle;
  Device device;
  std::unique_ptr<iap1sim::DeviceSim> sim;
  std::unique_ptr<Feeder> feeder;
  size_t chunk = 4096;

 private:
  int host_fd_ = -1;
  int sim_fd_ = -1;
};

}  // namespace iap1test
