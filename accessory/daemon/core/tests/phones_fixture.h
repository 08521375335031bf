#pragma once
// Simulated iAP2 phones served side by side by the daemon: on the Bluetooth
// or CarPlay socket or on the host-mode TTY (a pseudo-terminal), with a raw
// client watching every event.
#include <hu/clock.h>
#include <iap2link/iAP2LinkRunLoop.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "iap2sim/phone.h"
#include "usb_fixture.h"

namespace appledevd::test {

using namespace iap2sim::devmsg;

enum class Kind { Bluetooth, UsbHost, CarPlay };

// One phone: its transport end and the simulated device on it.
struct Phone {
  Kind kind = Kind::Bluetooth;
  std::string tag;     // names what it sends
  std::string serial;  // what the daemon calls it
  int fd = -1;         // socket, or the pseudo-terminal's master
  int slave = -1;
  std::unique_ptr<iap2sim::Phone> sim;
};

// An event as the client got it (texts only; other data left empty).
struct Seen {
  std::string event, serial, text;
};

inline std::vector<uint8_t> artwork(size_t size, uint8_t fill) {
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x40, 0x00, 0x80};
  jpeg.resize(size, fill);
  return jpeg;
}

class TwoDevices : public TtyTest {
 protected:
  void TearDown() override {
    for (Phone* p : {&a_, &b_}) {
      if (p->sim) p->sim->stop();
      p->sim.reset();
      if (p->fd >= 0) close(p->fd);
      if (p->slave >= 0) close(p->slave);
    }
    TtyTest::TearDown();
  }

  void start_daemon(const std::string& connectivity = "", std::vector<std::string> args = {}) {
    config("[General]\nmax_iap_version=2\nmax_number_of_connected_devices=2\n"
           "[Plugins]\nartwork_path=/data/art\n[Connectivity]\n" + connectivity);
    ASSERT_TRUE(start(std::move(args)));
    events_ = std::make_unique<RawClient>();
    ASSERT_TRUE(events_->ok());
    events_->call(IPOD_FN_HELLO);
  }

  // The phone's transport comes up: the daemon has its record and link; the
  // phone itself does not answer yet.
  void arrive(Phone& p) {
    if (p.kind == Kind::CarPlay) {
      p.fd = socket_local_client("carplay_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
      ASSERT_GE(p.fd, 0);
    } else if (p.kind == Kind::Bluetooth) {
      p.fd = socket_local_client("bluetooth_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
      ASSERT_GE(p.fd, 0);
      // A phone whose serial is to be "N/A" gives no address (a zero byte).
      std::string address = p.serial == "N/A" ? "" : p.serial;
      ASSERT_EQ(send(p.fd, address.c_str(), address.size() + 1, MSG_NOSIGNAL),
                static_cast<ssize_t>(address.size() + 1));
    } else {
      hu::test::PtyLink pty = hu::test::pty_link(hu::path("/dev/ttyIAP20"));
      ASSERT_GE(pty.master, 0);
      p.fd = pty.master;
      p.slave = pty.slave;
      property_set("sys.usb.config", "carplay_bkm");
      // The CarPlay connection sequence has run (the phone switched roles).
      on_loop([&] { ctx_->carplay_active = 1; });
      ASSERT_TRUE(uevent(0, gadget("USB_STATE=CONFIGURED")));
    }
    ASSERT_TRUE(wait_loop([&] {
      ipod_device_session* d = find(p);
      return d && d->link_run_loop;
    })) << p.tag << " never got a device record";
  }

  // The phone answers: link, identification, features started.
  void bring_up(Phone& p, iap2sim::Config cfg = {}) {
    p.sim = std::make_unique<iap2sim::Phone>(p.fd, cfg);
    p.sim->start();
    ASSERT_TRUE(p.sim->identify(20000)) << p.tag;
    // The last message identification makes the daemon send: the link is
    // quiet afterwards.
    uint16_t last = p.kind == Kind::UsbHost ? 0x5000 : 0xDA00;
    ASSERT_TRUE(p.sim->waitFor(last, 1, 20000)) << p.tag << ": features not started";
  }

  void leave(Phone& p) {
    p.sim->stop();
    if (p.kind != Kind::UsbHost) {
      close(p.fd);
      p.fd = -1;
    } else {
      ASSERT_TRUE(uevent(0, gadget("USB_STATE=DISCONNECTED")));
    }
    ASSERT_TRUE(wait_for([&] { return count("disconnected_ipod", "unknown", p.serial) == 1; }))
        << p.tag << " did not leave";
    ASSERT_TRUE(wait_loop([&] { return find(p) == nullptr; }));
  }

  ipod_device_session* find(const Phone& p) {
    Kind kind = Kind::Bluetooth;
    for (ipod_device_session* d = ctx_->devices; d; d = d->next) {
      if (d->transport == IPOD_TRANSPORT_USB && d->usb_host_mode == 1)
        kind = Kind::UsbHost;
      else if (d->transport == IPOD_TRANSPORT_CARPLAY)
        kind = Kind::CarPlay;
      else if (d->transport == IPOD_TRANSPORT_BLUETOOTH)
        kind = Kind::Bluetooth;
      else
        continue;
      if (kind == p.kind && p.serial == d->serial) return d;
    }
    return nullptr;
  }

  // The phone's position in the device list, for OPEN_SESSION.
  int index_of(const Phone& p) {
    int index = -1;
    on_loop([&] {
      int i = 0;
      for (ipod_device_session* d = ctx_->devices; d; d = d->next, i++)
        if (d == find(p)) index = i;
    });
    return index;
  }

  // Reads events until pred holds (20 s at most: a loaded machine).
  bool wait_for(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      RawClient::Packet pk;
      if (!events_->read(&pk, 200) || pk.code != IPOD_FN_EVENT) continue;
      Seen s{pk.tree.s("event"), pk.tree.s("serial"), ""};
      if (serialize_value* data = pk.tree.get("data"))
        if (const char* t = serialize_get_string(data)) s.text = t;
      seen_.push_back(s);
    }
    return true;
  }

  size_t count(const std::string& event, const std::string& serial, const std::string& text) {
    return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
      return s.event == event && s.serial == serial && s.text == text;
    }));
  }

  // The texts of one event, per serial, in arrival order.
  std::map<std::string, std::vector<std::string>> texts(const std::string& event) {
    std::map<std::string, std::vector<std::string>> out;
    for (const Seen& s : seen_)
      if (s.event == event) out[s.serial].push_back(s.text);
    return out;
  }

  // A device name the phone sends, and waits until the client has it.
  void name(Phone& p, const std::string& text) {
    p.sim->send(deviceName(text));
    ASSERT_TRUE(wait_for([&] { return count("ipod_device_name", p.serial, text) >= 1; }))
        << p.tag << ": \"" << text << "\" never reached the client";
  }

  // Now playing with artwork, a file transfer and a name, `rounds` times,
  // then an end mark (the link keeps order: once it is seen, every earlier
  // message of the phone has been handled).
  static void play(Phone& p, int rounds) {
    for (int k = 0; k < rounds; k++) {
      p.sim->send(deviceName(p.tag + "-" + std::to_string(k)));
      NowPlaying n;
      n.hasItem = true;
      n.title = p.tag + " song " + std::to_string(k);
      n.artist = p.tag + " band";
      n.album = "album " + std::to_string(k);
      n.durationMs = 1000 * (k + 1);
      n.artworkBuffer = k + 1;
      n.hasPlayback = true;
      n.status = 1;
      p.sim->send(nowPlaying(n));
      p.sim->sendFile(static_cast<uint8_t>(k + 1), artwork(file_size(p, k), uint8_t(k)), 700);
    }
    p.sim->send(deviceName(p.tag + "-end"));
  }
  static size_t file_size(const Phone& p, int k) {
    return 1500 + 300 * static_cast<size_t>(k) + (p.tag == "A" ? 0 : 50);
  }

  // What play() must have left: every name and artwork once, in order,
  // under the phone's serial; now playing and the image of the last round.
  void check_played(const Phone& p, int rounds) {
    std::vector<std::string> names, art;
    for (int k = 0; k < rounds; k++) {
      names.push_back(p.tag + "-" + std::to_string(k));
      art.push_back("/data/art/artwork_" + p.tag + " band_album " + std::to_string(k) + ".jpg");
    }
    names.push_back(p.tag + "-end");
    EXPECT_EQ(texts("ipod_device_name")[p.serial], names) << p.tag;
    EXPECT_EQ(texts("artwork_transfer_done")[p.serial], art) << p.tag;
    RawClient c;
    ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(index_of(p))).i("result"), 1);
    EXPECT_EQ(c.call(39).s("title"), p.tag + " song " + std::to_string(rounds - 1));
    EXPECT_EQ(c.call(46).i("length"), 1000 * rounds);
    EXPECT_EQ(c.call(43).i("data_length"), static_cast<int>(file_size(p, rounds - 1)));
  }

  // The phone's transport goes and its simulated device is dropped, so that
  // it can come back as a new connection.
  void gone(Phone& p) {
    leave(p);
    seen_.clear();  // its next departure is counted afresh
    p.sim.reset();
    if (p.fd >= 0) close(p.fd);
    if (p.slave >= 0) close(p.slave);
    p.fd = p.slave = -1;
  }

  // The daemon with phone A alone on the Bluetooth socket, brought up.
  void one_phone(iap2sim::Config cfg = {}) {
    a_.tag = "A";
    a_.serial = "00:11:22:33:44:0A";
    start_daemon();
    arrive(a_);
    bring_up(a_, cfg);
  }
  iAP2LinkRunLoop* run_loop(const Phone& p) {
    iAP2LinkRunLoop* r = nullptr;
    on_loop([&] { r = static_cast<iAP2LinkRunLoop*>(find(p)->link_run_loop); });
    return r;
  }
  static int link_state(iAP2LinkRunLoop* r) {
    iAP2LinkRunLoopLock(r);
    int st = iAP2LinkGetState(r->link);
    iAP2LinkRunLoopUnlock(r);
    return st;
  }
  // Data packets of a link not acknowledged yet, and how many of them wait
  // for their retransmit timer.
  static int in_flight(iAP2LinkRunLoop* r, bool armed_only) {
    iAP2LinkRunLoopLock(r);
    int n = 0;
    const iAP2SlotList* l = r->link->sentPckList;
    for (uint8_t i = iAP2SlotListHead(l); i != kiAP2ListIndexNone; i = iAP2SlotListNext(l, i)) {
      const iAP2Packet* pk = *static_cast<iAP2Packet* const*>(iAP2SlotListItem(l, i));
      n += iAP2PacketIsData(pk) && (!armed_only || pk->timer != kiAP2TimerIdNone);
    }
    iAP2LinkRunLoopUnlock(r);
    return n;
  }
  // The phone resets the link and the handshake completes.
  static bool reset_link(Phone& p, iAP2LinkRunLoop* r) {
    p.sim->device().sendRst();
    return iap2sim::Device::waitFor(
        [&] { return p.sim->device().connected() && link_state(r) == kiAP2LinkStateConnected; },
        20000);
  }

  // The daemon's link to the phone has nothing unacknowledged (so that a
  // jump of the clock starts no retransmission).
  bool idle(const Phone& p) {
    iAP2LinkRunLoop* rl = run_loop(p);
    return iap2sim::Device::waitFor([&] { return in_flight(rl, false) == 0; }, 20000);
  }

  // Bytes the daemon holds for the phone, or -1 once it has no device.
  long unsent(const Phone& p) {
    long n = -1;
    on_loop([&] {
      if (ipod_device_session* d = find(p)) n = static_cast<long>(ipod_device_unsent(d));
    });
    if (n > peak_) peak_ = n;
    return n;
  }

  // Small data packets on the file-transfer session (no transfer is set
  // up, so the daemon only acknowledges them): each one makes it send an
  // acknowledgement of 9 bytes. They go in one write; the last one through
  // the device, so that its own numbering follows. A raw sender repeats
  // nothing, so each burst is left to be taken whole before the next.
  void provoke(Phone& p, int packets) {
    iap2sim::Device& dev = p.sim->device();
    const std::vector<uint8_t> payload = {0xEE, 0x00};
    uint8_t seq = dev.lastSentSeq();
    std::vector<uint8_t> burst;
    for (int i = 1; i < packets; i++) {
      std::vector<uint8_t> f =
          iap2sim::encodeFrame(iap2sim::kAck, ++seq, dev.lastRecvSeq(), 2, payload);
      burst.insert(burst.end(), f.begin(), f.end());
    }
    dev.sendBytes(burst);
    dev.sendDataSeq(++seq, 2, payload);
    ASSERT_TRUE(taken_all(p)) << p.tag << ": the daemon never took its packets";
  }

  // The daemon's link has taken every packet the phone sent (and written or
  // queued its acknowledgements), or the phone has no device any more.
  bool taken_all(const Phone& p) {
    uint8_t last = p.sim->device().lastSentSeq();
    return iap2sim::Device::waitFor(
        [&] {
          bool done = true;
          on_loop([&] {
            ipod_device_session* d = find(p);
            auto* rl = d ? static_cast<iAP2LinkRunLoop*>(d->link_run_loop) : nullptr;
            if (!rl) return;
            iAP2LinkRunLoopLock(rl);
            done = rl->link->recvSeq == last;
            iAP2LinkRunLoopUnlock(rl);
          });
          return done;
        },
        20000);
  }

  // Provokes until the phone's transport is full: the daemon holds bytes.
  bool fill(Phone& p) {
    for (int batch = 0; batch < 800; batch++) {
      if (unsent(p) > 0) return true;
      provoke(p, 50);
    }
    return false;
  }

  std::unique_ptr<RawClient> events_;
  std::vector<Seen> seen_;
  Phone a_, b_;
  long peak_ = 0;  // the most bytes unsent() saw waiting
};

// A phone that counter-proposes these link values once, then agrees, and
// acknowledges every packet at once.
inline iap2sim::Config counter_proposing(uint16_t retransmit_ms, uint8_t retransmissions) {
  iap2sim::Config cfg;
  cfg.synAnswer = iap2sim::SynAnswer::CounterPropose;
  cfg.params.retransmitTimeout = retransmit_ms;
  cfg.params.cumAckTimeout = 72;
  cfg.params.maxRetransmissions = retransmissions;
  cfg.params.maxCumAck = 1;
  return cfg;
}

}  // namespace appledevd::test
