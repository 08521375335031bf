/*
 * Drives a device record from the test's own threads and turns slot calls into text lines a test
 * can wait for. open() builds the daemon context, the socket pair and the record, then starts a
 * thread that feeds received bytes to ipod_device_recv. start() adds the attach and the
 * identification, and start_accepted() also installs the recorders once init_state is 1. The
 * recorders are plain functions without a fixture pointer, so they share one process-wide log,
 * which open() clears. stop() undoes it all in an order that keeps the record alive until the
 * reader thread has ended.
 */
#pragma once
// A device record of the daemon on a real transport (a socket pair standing
// for the Bluetooth socket, the CarPlay socket or the host-mode TTY) with a
// simulated device (iap2sim::Phone) on the far end: the daemon's receive
// path, link and control session run as in the daemon. Every device
// callback slot is wrapped by a recorder that keeps "slot args" lines in
// call order and then calls the daemon's slot; slots 23 and 25 (telephony
// records) are recorded only.
#include <appledevd/config.h>
#include <appledevd/devices.h>
#include <gtest/gtest.h>
#include <hu/allocspare.h>
#include <hu/clock.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <iap2control/control.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iap2sim/phone.h"

namespace iap2ctltest {

// One instance serves the whole process. mu guards lines; real is filled by install_recorders
// under the device's mutex instead.
struct SlotLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // The daemon's slot pointers by slot number, null where its table had none.
  void* real[IPOD_DEVICE_CALLBACKS] = {};
  iap2_call_state call{};
  iap2_communications comm{};
  std::string call_remote, call_display;

  static SlotLog& get() {
    static SlotLog l;
    return l;
  }
  void add(std::string s) {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  // Returns a copy and leaves the log as it is; clear() is what empties it.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lk(mu);
    return lines;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu);
    lines.clear();
  }
  // Lines starting with prefix.
  std::vector<std::string> with(const std::string& prefix) {
    // A plain starts-with test, so end the slot number with a space: "2" would also match "20 1"
    // and "23 ...", "2 " does not.
    std::vector<std::string> out;
    for (auto& l : take())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Matches a whole line, including one recorded before the wait began; false when ms run out.
  // Call clear() first to wait for a fresh call.
  bool wait(const std::string& line, int ms = 5000) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      for (auto& l : lines)
        if (l == line) return true;
      return false;
    });
  }
  // count is the total since the last clear(), not the number of new lines: with two matches
  // already logged, a count of 2 returns at once.
  bool wait_prefix(const std::string& prefix, size_t count = 1, int ms = 5000) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      size_t n = 0;
      for (auto& l : lines) n += l.rfind(prefix, 0) == 0;
      return n >= count;
    });
  }
};

// A recorder's own line is the test's, never the daemon's allocation; the
// slot it calls is the daemon's.
template <int N>
void rec_int(void* tag, ipod_device_session* d, int32_t v) {
  {
    // The inner block ends the spare before the daemon's slot is called, so what that slot
    // allocates still counts. With N = 4 and v = 1 the line is "4 1".
    hu::AllocSpare spare;
    SlotLog::get().add(std::to_string(N) + " " + std::to_string(v));
  }
  // A slot the daemon left empty is recorded and goes no further.
  if (auto f = reinterpret_cast<void (*)(void*, ipod_device_session*, int32_t)>(SlotLog::get().real[N]))
    f(tag, d, v);
}
template <int N>
void rec_text(void* tag, ipod_device_session* d, const char* t) {
  {
    hu::AllocSpare spare;
    SlotLog::get().add(std::to_string(N) + " " + (t ? t : "(null)"));
  }
  if (auto f = reinterpret_cast<void (*)(void*, ipod_device_session*, const char*)>(SlotLog::get().real[N]))
    f(tag, d, t);
}
inline void rec_artwork(void* tag, ipod_device_session* d, int flag, const char* name,
                        const uint8_t* b, uint32_t n) {
  {
    hu::AllocSpare spare;
    // Only the size of the image is logged, not its bytes: "14 1 cover 2048".
    SlotLog::get().add("14 " + std::to_string(flag) + " " + (name ? name : "(null)") + " " +
                       std::to_string(n));
  }
  // Forwarded without the null test of rec_int and rec_text: slot 14 must have been filled when
  // the recorders went in.
  reinterpret_cast<void (*)(void*, ipod_device_session*, int, const char*, const uint8_t*, uint32_t)>(
      SlotLog::get().real[14])(tag, d, flag, name, b, n);
}
inline void rec_data(void* tag, ipod_device_session* d, uint8_t p, uint16_t s, const uint8_t* b,
                     uint16_t n) {
  {
    hu::AllocSpare spare;
    // A null buffer gives "-", while a non-null one of length 0 gives nothing after the last
    // space. The bytes are logged raw, so a NUL in the data stays in the line.
    std::string data = b ? std::string(reinterpret_cast<const char*>(b), n) : "-";
    SlotLog::get().add("26 " + std::to_string(p) + " " + std::to_string(s) + " " + data);
  }
  reinterpret_cast<void (*)(void*, ipod_device_session*, uint8_t, uint16_t, const uint8_t*, uint16_t)>(
      SlotLog::get().real[26])(tag, d, p, s, b, n);
}
inline void rec_vehicle(void* tag, ipod_device_session* d, int started, uint32_t bits) {
  {
    hu::AllocSpare spare;
    SlotLog::get().add("28 " + std::to_string(started) + " " + std::to_string(bits));
  }
  reinterpret_cast<void (*)(void*, ipod_device_session*, int, uint32_t)>(SlotLog::get().real[28])(
      tag, d, started, bits);
}
inline void rec_wifi(void* tag, ipod_device_session* d, int32_t st, int32_t ty, const char* ssid,
                     const char* pass) {
  {
    hu::AllocSpare spare;
    SlotLog::get().add("29 " + std::to_string(st) + " " + std::to_string(ty) + " " + ssid + " " + pass);
  }
  reinterpret_cast<void (*)(void*, ipod_device_session*, int32_t, int32_t, const char*, const char*)>(
      SlotLog::get().real[29])(tag, d, st, ty, ssid, pass);
}
inline void rec_wifi_config(void* tag, ipod_device_session* d) {
  {
    hu::AllocSpare spare;
    SlotLog::get().add("33");
  }
  reinterpret_cast<void (*)(void*, ipod_device_session*)>(SlotLog::get().real[33])(tag, d);
}
inline std::string s(const char* t) { return t ? t : "(null)"; }
// Does not forward, so a test sees the record only as this line. The strings are copied into it
// during the call, so the log holds no pointer into c.
inline void rec_call(void*, ipod_device_session*, const iap2_call_state* c) {
  hu::AllocSpare spare;
  SlotLog::get().add("23 " + s(c->remote_id) + "|" + s(c->display_name) + "|" +
                     std::to_string(c->status) + "|" + std::to_string(c->direction) + "|" +
                     s(c->call_uuid));
}
inline void rec_comm(void*, ipod_device_session*, const iap2_communications* c) {
  hu::AllocSpare spare;
  std::string v;
  // Each uint8_t is printed as a number followed by a comma, the last one too: 1, 0 becomes
  // "1,0,".
  for (uint8_t x : c->values) v += std::to_string(x) + ",";
  SlotLog::get().add("25 " + std::to_string(c->signal_strength) + "|" +
                     std::to_string(c->registration_status) + "|" + s(c->carrier_name) + "|" + v);
}

// Puts the recorders in front of the device's slots (after the daemon
// installed its table).
inline void install_recorders(ipod_device_session* d) {
  SlotLog& l = SlotLog::get();
  pthread_mutex_lock(&d->mutex);
  void** t = d->io->callbacks;
  // Slot 0 tells whether the recorders are already in. A second pass would copy them into real,
  // and each forwarding recorder would then call itself without end.
  if (t[0] == reinterpret_cast<void*>(rec_text<0>)) {
    pthread_mutex_unlock(&d->mutex);
    return;
  }
  // The whole table is saved before an entry changes. Slots 16, 19 and 24 get no recorder: they
  // stay the daemon's own and leave no line.
  for (int i = 0; i < IPOD_DEVICE_CALLBACKS; i++) l.real[i] = t[i];
  // The cast drops the function type, so the compiler cannot check a pairing: the recorder's
  // parameters must fit the slot, and its template number must equal the index, since it picks
  // both the log prefix and the slot to forward to.
  auto set = [&](int i, auto fn) { t[i] = reinterpret_cast<void*>(fn); };
  set(0, rec_text<0>); set(1, rec_text<1>); set(2, rec_text<2>); set(3, rec_text<3>);
  set(4, rec_int<4>); set(5, rec_int<5>); set(6, rec_int<6>); set(7, rec_int<7>);
  set(8, rec_int<8>); set(9, rec_int<9>); set(10, rec_int<10>); set(11, rec_int<11>);
  set(12, rec_int<12>); set(13, rec_int<13>); set(14, rec_artwork); set(15, rec_int<15>);
  set(17, rec_int<17>); set(18, rec_int<18>); set(20, rec_int<20>); set(21, rec_text<21>);
  set(22, rec_text<22>); set(23, rec_call); set(25, rec_comm); set(26, rec_data);
  set(27, rec_int<27>); set(28, rec_vehicle); set(29, rec_wifi); set(30, rec_int<30>);
  set(31, rec_int<31>); set(32, rec_text<32>); set(33, rec_wifi_config);
  pthread_mutex_unlock(&d->mutex);
}

// What open() copies into the context and the record; the defaults give a Bluetooth device with no
// optional data.
struct DeviceSetup {
  int transport = IPOD_TRANSPORT_BLUETOOTH;
  int host_mode = 0;
  // Written straight after a key of [General], so plain keys belong to that section until a line
  // opens another.
  std::string config;  // extra INI lines
  std::string bt_address;
  std::vector<std::string> eap;  // "" entries keep their position
  std::string team_id;
  std::string vehicle_name;
  int engine_type = 0;
  std::string display_name;
  std::string artwork_path;
  ipod_media_library_plugin plugin{};
};

class ControlFixture : public ::testing::Test {
 protected:
  // Also runs when an ASSERT ended the test early; after an explicit stop() it does nothing.
  void TearDown() override { stop(); }

  // Brings the device and its link up; identification starts when `identify`.
  void start(const DeviceSetup& s, bool identify = true) {
    ASSERT_TRUE(open(s)) << "device record or link refused";
    // open() has already started the reader, so whatever the phone answers to the attach is picked
    // up.
    iAP2LinkRunLoopOnAttach(rl());
    if (identify) {
      ASSERT_TRUE(phone->identify());
    }
  }

  // The device record and its link on a transport with the phone at its
  // far end; false when the daemon refused them (nothing kept). The test's
  // own set-up allocates spared: only the daemon's allocations count.
  bool open(const DeviceSetup& s) {
    {
      hu::AllocSpare spare;
      // The log outlives the fixture, so lines of an earlier test would otherwise satisfy this
      // one's waits.
      SlotLog::get().clear();
      hu_mkdirs("/etc", 0755);
      // The stream is a temporary: it is flushed and closed at the end of this statement, before
      // the daemon reads the file.
      std::ofstream(hu::path("/etc/ctl.cfg")) << "[General]\nmax_number_of_connected_devices=0\n"
                                              << s.config;
      EXPECT_EQ(daemon_config_read("/etc/ctl.cfg"), 1);
      pthread_mutexattr_t a;
      pthread_mutexattr_init(&a);
      // Recursive, so a thread that holds the context's mutex can lock it again.
      pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
      pthread_mutex_init(&ctx.mutex, &a);
      pthread_mutexattr_destroy(&a);
      ctx.highest_protocol_mode = 2;
      snprintf(ctx.bt_address, sizeof ctx.bt_address, "%s", s.bt_address.c_str());
      snprintf(ctx.bt_name, sizeof ctx.bt_name, "%s", "HU-BT");
      // With no entries the pointer stays null and the count 0. An "" entry becomes an allocated
      // empty string, so later indexes do not shift.
      if (!s.eap.empty()) {
        ctx.eap_protocols = static_cast<char**>(calloc(s.eap.size(), sizeof(char*)));
        for (size_t i = 0; i < s.eap.size(); i++) ctx.eap_protocols[i] = strdup(s.eap[i].c_str());
        ctx.eap_protocol_count = static_cast<int>(s.eap.size());
      }
      // On the heap because stop() releases it with free(); an empty id leaves the pointer null.
      if (!s.team_id.empty()) ctx.app_match_team_id = strdup(s.team_id.c_str());
      snprintf(ctx.vehicle_component_name, sizeof ctx.vehicle_component_name, "%s", s.vehicle_name.c_str());
      ctx.vehicle_engine_type = s.engine_type;
      snprintf(ctx.vehicle_display_name, sizeof ctx.vehicle_display_name, "%s", s.display_name.c_str());
      snprintf(ctx.artwork_path, sizeof ctx.artwork_path, "%s", s.artwork_path.c_str());
      snprintf(ctx.media_library_db_path, sizeof ctx.media_library_db_path, "%s", "/data/ml.db");
      ctx.media_library = s.plugin;
      // Set before the sockets and the record exist, so that stop() also cleans up after a
      // refusal: then d is null, but the phone, both sockets and the context are still there.
      started_ = true;

      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      // 1 MiB asked for each direction, to let one side write a large burst before the other
      // reads. The kernel may grant less, and the result is not checked.
      int big = 1 << 20;
      for (int fd : sv) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      }
      acc_ = sv[0];
      phone_fd_ = sv[1];
      phone = std::make_unique<iap2sim::Phone>(phone_fd_);
      // The phone may write before a reader exists; its bytes wait in the socket buffer.
      phone->start();
    }
    d = ipod_device_add(&ctx);
    if (!d) return false;
    d->transport = s.transport;
    d->usb_host_mode = s.host_mode;
    // The transport decides which fd field receives the accessory end, and it is set before the
    // link is created.
    if (s.transport == IPOD_TRANSPORT_BLUETOOTH) d->io->bt_fd = acc_;
    if (s.transport == IPOD_TRANSPORT_CARPLAY) d->io->carplay_fd = acc_;
    if (s.transport == IPOD_TRANSPORT_USB) d->io->tty_fd = acc_;
    if (!ipod_device_create_link(d) || !d->link_run_loop) {
      // Taken back before the removal, because acc_ belongs to the fixture and stop() closes it.
      d->io->bt_fd = d->io->carplay_fd = d->io->tty_fd = -1;
      ipod_device_remove(&ctx, d);
      d = nullptr;
      return false;
    }
    // Must come before the thread starts: read_loop() would see false and return at once.
    running_ = true;
    hu::AllocSpare spare;
    reader_ = std::thread([this] { read_loop(); });
    return true;
  }

  // Identified, features started and the recorders in place.
  void start_accepted(const DeviceSetup& s) {
    // The order matters: the recorders replace a table the daemon has already installed, so slot
    // calls made before init_state reached 1 are not in the log. The final wait is for the
    // accessory's message 0x5000.
    start(s);
    ASSERT_TRUE(iap2sim::Device::waitFor([&] { return init_state() == 1; }));
    install_recorders(d);
    ASSERT_TRUE(phone->waitFor(0x5000));
  }

  void stop() {
    if (!started_) return;
    started_ = false;
    if (phone) phone->stop();
    running_ = false;
    // Joined before the record is removed, since the reader passes d to ipod_device_recv. After a
    // refused open() no thread was started and joinable() is false.
    if (reader_.joinable()) reader_.join();
    if (d) {
      // The record keeps none of the fds.
      d->io->bt_fd = d->io->carplay_fd = d->io->tty_fd = -1;
      ipod_device_remove(&ctx, d);
      d = nullptr;
    }
    phone.reset();
    close(acc_);
    close(phone_fd_);
    free_context_eap(&ctx);
    free(ctx.app_match_team_id);
    ctx.app_match_team_id = nullptr;
    pthread_mutex_destroy(&ctx.mutex);
    // Back to null pointers and zero counts, so a second open() in the same test does not see
    // freed ones.
    ctx = {};
  }

  // Read under the record's mutex because the daemon's code may change it on the reader thread.
  int init_state() {
    pthread_mutex_lock(&d->mutex);
    int v = d->io->init_state;
    pthread_mutex_unlock(&d->mutex);
    return v;
  }
  // Valid only between a successful open() and stop(), as is link(): both go through d.
  iAP2LinkRunLoop* rl() { return static_cast<iAP2LinkRunLoop*>(d->link_run_loop); }
  iAP2Link* link() { return rl()->link; }

  // The accessory's messages with an id (waits for `count`).
  std::vector<iap2sim::ControlMessage> sent(uint16_t id, size_t count = 1) {
    // A timeout marks the test failed but does not end it, and the list may then hold fewer than
    // count messages: check its size before indexing.
    EXPECT_TRUE(phone->waitFor(id, count)) << std::hex << id;
    return phone->messagesWithId(id);
  }

  // Declared first and so destroyed last: the temporary root outlasts the other members.
  hu::test::TempRoot root;
  ipod_daemon_context ctx{};
  ipod_device_session* d = nullptr;
  std::unique_ptr<iap2sim::Phone> phone;

 private:
  void read_loop() {
    std::vector<uint8_t> buf;
    {
      hu::AllocSpare spare;  // the transport's read buffer, not the daemon's
      buf.resize(65536);
    }
    while (running_) {
      pollfd p{acc_, POLLIN, 0};
      // The 2 ms timeout bounds how long a quiet socket can delay noticing that running_ was
      // cleared.
      if (poll(&p, 1, 2) <= 0) continue;
      ssize_t n = read(acc_, buf.data(), buf.size());
      // End of stream or an error is not reported to the daemon; the loop goes on until stop().
      if (n <= 0) continue;
      // The bytes arrive in whatever pieces the socket gives, up to 65,536 at a time, not packet
      // by packet. The daemon's receive path runs on this thread.
      ipod_device_recv(d, buf.data(), static_cast<uint32_t>(n));
    }
  }

  bool started_ = false;
  int acc_ = -1, phone_fd_ = -1;
  // Atomic because the test's thread writes it while the reader polls it.
  std::atomic<bool> running_{false};
  std::thread reader_;
};

}  // namespace iap2ctltest
