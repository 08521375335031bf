// Two iAP2 phones served side by side: simulated phones on the Bluetooth
// socket and on the host-mode TTY, a raw client watching every event. Each
// phone's messages reach the client exactly once, under its own serial,
// whatever the order in which the phones come and go. Also the first
// message after a link that gave up is reset.
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <iap2control/codec.h>
#include <iap2link/iAP2LinkRunLoop.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "phones_fixture.h"

namespace appledevd::test {
namespace {

using namespace iap2sim::devmsg;

// Six bytes of an address text.
std::vector<uint8_t> mac_bytes(const std::string& text) {
  unsigned v[6] = {};
  EXPECT_EQ(sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]),
            6);
  return std::vector<uint8_t>(v, v + 6);
}

// A client asking for the device list and the names over and over (HELLO
// and the health command "iap-state") until told to stop: every entry must
// be one of the phones' serials with one of that phone's names, whole.
class ListWatcher {
 public:
  explicit ListWatcher(std::map<std::string, std::set<std::string>> allowed)
      : allowed_(std::move(allowed)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ListWatcher() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> faults() {
    std::lock_guard<std::mutex> lk(mu_);
    return faults_;
  }
  int rounds() const { return rounds_; }

 private:
  void run() {
    RawClient c;
    if (!c.ok()) return fault("no client connection");
    while (!stop_) {
      check(c.call(IPOD_FN_HELLO), "hello");
      check(c.call(IPOD_FN_HEALTH_EXAMINE, texts({"iap-state"})), "iap-state");
      rounds_++;
    }
  }
  void check(const Tree& list, const char* what) {
    for (uint32_t k = 0; k < list.count(); k++) {
      Tree e(serialize_dup(list.at(k)));
      std::string serial = e.s("serial"), name = e.s("name");
      auto it = allowed_.find(serial);
      if (it == allowed_.end())
        fault(std::string(what) + ": unknown serial \"" + serial + "\"");
      else if (!it->second.count(name))
        fault(std::string(what) + ": " + serial + " named \"" + name + "\"");
    }
  }
  void fault(const std::string& f) {
    std::lock_guard<std::mutex> lk(mu_);
    if (faults_.size() < 20) faults_.push_back(f);
  }

  std::map<std::string, std::set<std::string>> allowed_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::mutex mu_;
  std::vector<std::string> faults_;
  std::thread thread_;
};

// Phone A is on Bluetooth, phone B on Bluetooth or the host-mode TTY.
struct Case {
  const char* name;
  Kind b_kind;
  bool b_arrives_first;
  bool earlier_leaves_first;  // the phone that arrived first leaves first
};

class TwoDevicesOrder : public TwoDevices, public ::testing::WithParamInterface<Case> {};

// Arrival: the later phone's connection alone (it does not even answer the
// detect) leaves the earlier one's session working; then both play at
// once; one leaves, the other goes on; then it leaves too.
TEST_P(TwoDevicesOrder, EachPhoneIsServedOnItsOwn) {
  const Case& c = GetParam();
  a_.tag = "A";
  a_.serial = "00:11:22:33:44:0A";
  b_.kind = c.b_kind;
  b_.tag = "B";
  b_.serial = c.b_kind == Kind::UsbHost ? "N/A" : "00:11:22:33:44:0B";
  start_daemon();
  Phone& early = c.b_arrives_first ? b_ : a_;
  Phone& late = c.b_arrives_first ? a_ : b_;

  arrive(early);
  bring_up(early);
  name(early, early.tag + "-alone");
  size_t infos = early.sim->messagesWithId(0x1D01).size();

  // It identifies again while the other connects (which, on Bluetooth,
  // writes the address identification reads), and once more after that.
  early.sim->peer().start();
  arrive(late);
  EXPECT_TRUE(early.sim->waitFor(0x1D01, infos + 1, 20000)) << early.tag;
  name(early, early.tag + "-beside");
  early.sim->peer().start();
  EXPECT_TRUE(early.sim->waitFor(0x1D01, infos + 2, 20000))
      << early.tag << ": no IdentificationInformation once " << late.tag << " connected";
  bring_up(late);
  name(late, late.tag + "-up");
  name(early, early.tag + "-still");

  // Both at once: names, now playing and files interleave on the two links.
  seen_.clear();
  const int rounds = 3;
  std::thread ta([&] { play(a_, rounds); });
  std::thread tb([&] { play(b_, rounds); });
  ta.join();
  tb.join();
  ASSERT_TRUE(wait_for([&] {
    return count("ipod_device_name", a_.serial, "A-end") &&
           count("ipod_device_name", b_.serial, "B-end");
  }));
  check_played(a_, rounds);
  check_played(b_, rounds);

  // One leaves: the other goes on, its messages still reach the client once.
  Phone& gone = c.earlier_leaves_first ? early : late;
  Phone& stays = c.earlier_leaves_first ? late : early;
  RawClient bound;
  ASSERT_EQ(bound.call(IPOD_FN_OPEN_SESSION, serialize_int(index_of(gone))).i("result"), 1);
  leave(gone);
  EXPECT_EQ(bound.call(39).s("error"), "session is not opened");
  seen_.clear();
  stays.sim->send(deviceName(stays.tag + "-after"));
  name(stays, stays.tag + "-last");
  EXPECT_EQ(texts("ipod_device_name"),
            (std::map<std::string, std::vector<std::string>>{
                {stays.serial, {stays.tag + "-after", stays.tag + "-last"}}}));
  RawClient c2;
  ASSERT_EQ(c2.call(IPOD_FN_OPEN_SESSION, serialize_int(index_of(stays))).i("result"), 1);
  EXPECT_EQ(c2.call(39).s("title"), stays.tag + " song " + std::to_string(rounds - 1));
  leave(stays);
  on_loop([&] { EXPECT_EQ(ctx_->devices, nullptr); });
}

// Names a phone sends while a client reads the list: long and short in
// turn, so that a name read while it is rewritten shows as a mixture.
std::vector<std::string> names_of(const std::string& tag) {
  std::vector<std::string> out;
  for (int k = 0; k < 6; k++)
    out.push_back(tag + "-" + std::string(k % 2 ? 240 : 3, static_cast<char>('a' + k)));
  return out;
}

// Each phone is told its own Bluetooth address, never the other's: a
// Bluetooth phone the one its connection gave (which is also its serial),
// the host-mode phone the configured one. Both identify, identify again
// (one while the other connects, both at once, one after the other left),
// leave, come back and leave in every order, while their names change and a
// client reads the device list and the names in a loop.
TEST_P(TwoDevicesOrder, EachIdentificationCarriesItsOwnAddress) {
  const Case& c = GetParam();
  const std::string configured = "02:BA:25:36:A6:FF";
  a_.tag = "A";
  a_.serial = "02:BA:25:36:A6:01";
  b_.kind = c.b_kind;
  b_.tag = "B";
  b_.serial = c.b_kind == Kind::UsbHost ? "N/A" : "02:BA:25:36:A6:02";
  start_daemon("bt_mac_address=" + configured + "\n");
  std::map<std::string, std::set<std::string>> allowed;
  for (Phone* p : {&a_, &b_}) {
    std::vector<std::string> n = names_of(p->tag);
    allowed[p->serial] = {n.begin(), n.end()};
    allowed[p->serial].insert(p->kind == Kind::UsbHost ? "IPod-USB-Host" : "IPod-bt");
  }
  ListWatcher watcher(allowed);

  auto address_of = [&](const Phone& p) {
    return mac_bytes(p.kind == Kind::UsbHost ? configured : p.serial);
  };
  // Every IdentificationInformation the phone got carries its address.
  auto check_identifications = [&](const Phone& p, size_t at_least) {
    std::vector<iap2sim::ControlMessage> infos = p.sim->messagesWithId(0x1D01);
    EXPECT_GE(infos.size(), at_least) << p.tag;
    for (const iap2sim::ControlMessage& m : infos) {
      const iap2sim::Param* group = m.find(17);
      ASSERT_NE(group, nullptr) << p.tag << ": no Bluetooth transport component";
      std::vector<iap2sim::Param> members = group->members();
      auto mac = std::find_if(members.begin(), members.end(),
                              [](const iap2sim::Param& x) { return x.id == 3; });
      ASSERT_NE(mac, members.end()) << p.tag;
      EXPECT_EQ(mac->data, address_of(p)) << p.tag;
    }
  };
  auto again = [&](Phone& p) {
    size_t n = p.sim->messagesWithId(0x1D01).size();
    p.sim->peer().start();
    return n + 1;
  };
  auto answered = [&](Phone& p, size_t n) {
    EXPECT_TRUE(p.sim->waitFor(0x1D01, n, 20000)) << p.tag << ": identification " << n;
  };
  // The phones send their names at once; the client has the last of each.
  auto rename = [&](std::initializer_list<Phone*> phones) {
    seen_.clear();
    std::vector<std::thread> senders;
    for (Phone* p : phones)
      senders.emplace_back([p] {
        for (const std::string& n : names_of(p->tag)) p->sim->send(deviceName(n));
      });
    for (std::thread& t : senders) t.join();
    for (Phone* p : phones)
      EXPECT_TRUE(wait_for([&] {
        return count("ipod_device_name", p->serial, names_of(p->tag).back()) >= 1;
      })) << p->tag;
  };

  Phone& early = c.b_arrives_first ? b_ : a_;
  Phone& late = c.b_arrives_first ? a_ : b_;
  arrive(early);
  bring_up(early);
  rename({&early});
  // It identifies again while the other connects, then both come up.
  size_t e = again(early);
  arrive(late);
  answered(early, e);
  bring_up(late);
  rename({&early, &late});
  // Both at once.
  e = again(early);
  size_t l = again(late);
  answered(early, e);
  answered(late, l);
  check_identifications(early, 3);
  check_identifications(late, 1);

  // One leaves; the other identifies again alone; the first comes back on a
  // new connection and both identify once more.
  Phone& leaver = c.earlier_leaves_first ? early : late;
  Phone& stays = c.earlier_leaves_first ? late : early;
  check_identifications(leaver, 1);
  gone(leaver);
  answered(stays, again(stays));
  rename({&stays});
  arrive(leaver);
  bring_up(leaver);
  rename({&stays, &leaver});
  l = again(leaver);
  size_t s2 = again(stays);
  answered(leaver, l);
  answered(stays, s2);
  check_identifications(leaver, 2);
  check_identifications(stays, 3);

  // Both leave, the one that stayed first.
  gone(stays);
  gone(leaver);
  on_loop([&] { EXPECT_EQ(ctx_->devices, nullptr); });
  watcher.stop();
  EXPECT_EQ(watcher.faults(), std::vector<std::string>{});
  EXPECT_GT(watcher.rounds(), 0);
  // The daemon's own address is what it was configured with.
  on_loop([&] { EXPECT_STREQ(ctx_->bt_address, configured.c_str()); });
}

// A Bluetooth phone whose connection gave no address is identified with the
// daemon's configured address, or without a Bluetooth component when none is
// configured; the phone beside it still gets its own.
TEST_F(TwoDevices, APhoneWithoutAnAddressGetsTheConfiguredOne) {
  for (const std::string configured : {"02:BA:25:36:A6:FF", ""}) {
    SCOPED_TRACE("configured \"" + configured + "\"");
    a_.tag = "A";
    a_.serial = "N/A";
    b_.tag = "B";
    b_.serial = "02:BA:25:36:A6:02";
    start_daemon(configured.empty() ? "" : "bt_mac_address=" + configured + "\n");
    for (Phone* p : {&a_, &b_}) {
      arrive(*p);
      p->sim = std::make_unique<iap2sim::Phone>(p->fd);
      p->sim->start();
      ASSERT_TRUE(p->sim->identify(20000)) << p->tag;
      ASSERT_TRUE(p->sim->waitFor(0x1D01, 1, 20000)) << p->tag;
    }
    iap2sim::ControlMessage none = a_.sim->messagesWithId(0x1D01)[0];
    iap2sim::ControlMessage own = b_.sim->messagesWithId(0x1D01)[0];
    auto mac = [](const iap2sim::ControlMessage& m) {
      const iap2sim::Param* group = m.find(17);
      if (!group) return std::vector<uint8_t>{};
      for (const iap2sim::Param& x : group->members())
        if (x.id == 3) return x.data;
      return std::vector<uint8_t>{};
    };
    auto lists_bluetooth = [](const iap2sim::ControlMessage& m) {
      std::vector<uint16_t> sent = m.find(6)->asIds();
      return std::find(sent.begin(), sent.end(), 0x4E01) != sent.end();
    };
    EXPECT_EQ(mac(own), mac_bytes(b_.serial));
    EXPECT_TRUE(lists_bluetooth(own));
    if (configured.empty()) {
      EXPECT_EQ(none.find(17), nullptr);
      EXPECT_FALSE(lists_bluetooth(none));
    } else {
      EXPECT_EQ(mac(none), mac_bytes(configured));
      EXPECT_TRUE(lists_bluetooth(none));
    }
    for (Phone* p : {&a_, &b_}) gone(*p);
    events_.reset();
    stop();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, TwoDevicesOrder,
    ::testing::Values(Case{"BtBt_FirstLeavesFirst", Kind::Bluetooth, false, true},
                      Case{"BtBt_SecondLeavesFirst", Kind::Bluetooth, false, false},
                      Case{"BtUsb_BtArrivesFirst_BtLeavesFirst", Kind::UsbHost, false, true},
                      Case{"BtUsb_BtArrivesFirst_UsbLeavesFirst", Kind::UsbHost, false, false},
                      Case{"BtUsb_UsbArrivesFirst_UsbLeavesFirst", Kind::UsbHost, true, true},
                      Case{"BtUsb_UsbArrivesFirst_BtLeavesFirst", Kind::UsbHost, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A phone whose link gave up (it stopped taking the daemon's packets and
// left a packet waiting for a gap) resets its link: the handshake needs no
// retransmission, the first message after it reaches the client exactly
// once and the packet from before the reset never does. The other phone is
// served all along. Time moves only when the test moves it.
TEST_F(TwoDevices, FirstMessageAfterTheResetOfALinkThatGaveUp) {
  hu::VirtualClock clock;
  a_.tag = "A";
  a_.serial = "00:11:22:33:44:0A";
  b_.kind = Kind::UsbHost;
  b_.tag = "B";
  b_.serial = "N/A";
  start_daemon();
  // Both agree 300 ms and 4 retries.
  iap2sim::Config cfg = counter_proposing(300, 4);
  for (Phone* p : {&a_, &b_}) {
    arrive(*p);
    bring_up(*p, cfg);
  }
  iAP2LinkRunLoop* rl = run_loop(a_);
  auto state = [&] { return link_state(rl); };
  iap2sim::Device& dev = a_.sim->device();
  name(a_, "A-before");

  // A packet beyond a gap the phone never fills: the daemon holds it.
  uint8_t beyond = static_cast<uint8_t>(dev.lastSentSeq() + 2);
  dev.sendBytes(iap2sim::encodeFrame(iap2sim::kAck, beyond, dev.lastRecvSeq(), 1,
                                     deviceName("A-stale")));
  // The clock is about to jump: every packet of both links is acknowledged
  // first, so that only the one to the deaf phone is retransmitted.
  iAP2LinkRunLoop* rl_b = run_loop(b_);
  ASSERT_TRUE(iap2sim::Device::waitFor(
      [&] { return in_flight(rl, false) == 0 && in_flight(rl_b, false) == 0; }, 20000));
  // The phone stops taking packets; a message to it is retransmitted until
  // the link gives up.
  dev.setDeaf(true);
  RawClient bound;
  ASSERT_EQ(bound.call(IPOD_FN_OPEN_SESSION, serialize_int(index_of(a_))).i("result"), 1);
  auto data_frames = [&] {
    size_t n = 0;
    for (const iap2sim::Frame& f : dev.received()) n += f.isData();
    return n;
  };
  size_t before = data_frames();
  EXPECT_EQ(serialize_get_int(bound.call(90).v), 1);
  for (size_t sent = 1; sent <= 5; sent++) {
    ASSERT_TRUE(iap2sim::Device::waitFor(
        // The packet reaches the wire before its retransmit timer starts.
        [&] { return data_frames() >= before + sent && in_flight(rl, true) == 1; }, 20000))
        << "send " << sent;
    clock.advance_ms(300);
  }
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return state() == kiAP2LinkStateFailed; }, 20000));
  name(b_, "B-while-A-failed");

  // The phone resets the link: SYN, its counter-proposal, the re-proposal,
  // its acceptance and the daemon's ACK, all without a retransmission.
  seen_.clear();
  dev.setDeaf(false);
  ASSERT_TRUE(reset_link(a_, rl)) << "the handshake after the reset did not complete";
  a_.sim->send(deviceName("A-first"));
  b_.sim->send(deviceName("B-beside"));
  name(a_, "A-second");
  name(b_, "B-last");
  EXPECT_EQ(texts("ipod_device_name"),
            (std::map<std::string, std::vector<std::string>>{
                {a_.serial, {"A-first", "A-second"}}, {b_.serial, {"B-beside", "B-last"}}}));
}

// The phone resets the link halfway through a long message: the half
// received before the reset never joins what comes after it, and every
// message after the reset reaches the client exactly once.
TEST_F(TwoDevices, MessageCutByAResetSwallowsNothingAfterIt) {
  one_phone();
  iAP2LinkRunLoop* rl = run_loop(a_);
  iap2sim::Device& dev = a_.sim->device();
  name(a_, "before");
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return dev.allAcknowledged(); }));
  // The first packet of a device name of 3,000 characters, then the reset.
  std::vector<uint8_t> cut = deviceName("cut-" + std::string(3000, 'H'));
  cut.resize(2038);  // what one packet of the agreed size carries
  hu::LogCapture log;
  dev.sendDataSeq(static_cast<uint8_t>(dev.lastSentSeq() + 1), 1, cut);
  ASSERT_TRUE(reset_link(a_, rl)) << "the handshake after the reset did not complete";
  std::vector<std::string> after;
  for (int k = 0; k < 60; k++) {
    after.push_back("after-reset-" + std::to_string(k));
    a_.sim->send(deviceName(after.back()));
  }
  ASSERT_TRUE(wait_for([&] { return count("ipod_device_name", a_.serial, after.back()) == 1; }))
      << "the last name never came";
  std::vector<std::string> want = {"before"};
  want.insert(want.end(), after.begin(), after.end());
  EXPECT_EQ(texts("ipod_device_name")[a_.serial], want);
  EXPECT_TRUE(log.contains("2038 bytes of a message cut by a link reset dropped"));
}

// The phone takes none of a three-packet message (window 2): its first two
// packets are sent until the retransmission limit, the link gives up and
// the client that asked for it is answered with its failure. After the
// phone's reset no packet of that message goes out, and the link carries
// the next messages whole. Time moves only when the test moves it.
TEST_F(TwoDevices, MessageOfALinkThatGaveUpIsNeverSentAsItsTail) {
  hu::VirtualClock clock;
  iap2sim::Config cfg = counter_proposing(200, 3);
  cfg.params.maxOutstanding = 2;
  cfg.params.maxPacketSize = 200;
  one_phone(cfg);
  iAP2LinkRunLoop* rl = run_loop(a_);
  iap2sim::Device& dev = a_.sim->device();
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return in_flight(rl, false) == 0; }, 20000));
  RawClient c;
  ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(index_of(a_))).i("result"), 1);
  // An app launch of 511 bytes: packets of 190, 190 and 131 bytes.
  const std::string app(500, 'L');
  dev.setDeaf(true);
  dev.clearReceived();
  hu::LogCapture log;
  ASSERT_TRUE(c.send(7, 72, serialize_string(app.c_str())));
  auto data_frames = [&] {
    std::vector<iap2sim::Frame> out;
    for (const iap2sim::Frame& f : dev.received())
      if (f.isData()) out.push_back(f);
    return out;
  };
  for (size_t round = 1; round <= 4; round++) {
    ASSERT_TRUE(iap2sim::Device::waitFor(
        [&] { return data_frames().size() >= 2 * round && in_flight(rl, true) == 2; }, 20000))
        << "send " << round;
    clock.advance_ms(200);
  }
  ASSERT_TRUE(iap2sim::Device::waitFor([&] { return link_state(rl) == kiAP2LinkStateFailed; },
                                       20000));
  std::vector<iap2sim::Frame> before = data_frames();
  ASSERT_EQ(before.size(), 8u) << "two packets, each sent once and retransmitted three times";
  for (const iap2sim::Frame& f : before) EXPECT_EQ(f.payload.size(), 190u);
  RawClient::Packet p;
  ASSERT_TRUE(c.reply(&p));
  EXPECT_EQ(p.tid, 7);
  EXPECT_EQ(p.tree.i("errorno"), -1);
  EXPECT_EQ(p.tree.s("error"), "unable to launch application");
  EXPECT_TRUE(log.contains("link gave up: 1 unsent segments of a message on session 1 dropped"));

  // The reset: nothing of the message follows it.
  dev.setDeaf(false);
  dev.clearReceived();
  ASSERT_TRUE(reset_link(a_, rl)) << "the handshake after the reset did not complete";
  EXPECT_EQ(serialize_get_int(c.call(72, serialize_string("com.example.next")).v), 1);
  ASSERT_TRUE(a_.sim->waitFor(iap2msg::RequestAppLaunch.id, 1, 20000));
  std::vector<uint8_t> sent;
  for (const iap2sim::Frame& f : data_frames())
    if (f.session == 1) sent.insert(sent.end(), f.payload.begin(), f.payload.end());
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], 0x40);
  EXPECT_EQ(sent[1], 0x40) << "the link's first data after the reset is not a message start";
  auto launches = a_.sim->messagesWithId(iap2msg::RequestAppLaunch.id);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].find(0)->asText(), "com.example.next");
  name(a_, "after");
}

// An artist of 700 three-byte characters makes an artwork file name longer
// than 2,048 bytes: it is cut on a whole character and keeps ".jpg", in
// the event and in the track's information.
TEST_F(TwoDevices, LongArtworkNameIsCutOnACharacter) {
  one_phone();
  std::string artist;
  for (int i = 0; i < 700; i++) artist += "\u97f3";
  NowPlaying n;
  n.hasItem = true;
  n.title = "Song";
  n.artist = artist;
  n.artworkBuffer = 5;
  a_.sim->send(nowPlaying(n));
  a_.sim->sendFile(5, artwork(500, 1));
  ASSERT_TRUE(wait_for([&] { return !texts("artwork_transfer_done")[a_.serial].empty(); }));
  // "/data/art/artwork_" is 18 bytes: 675 whole characters fit before ".jpg".
  std::string want = "/data/art/artwork_";
  for (int i = 0; i < 675; i++) want += "\u97f3";
  want += ".jpg";
  ASSERT_EQ(want.size(), 2047u);
  EXPECT_EQ(texts("artwork_transfer_done")[a_.serial].front(), want);
  RawClient c;
  ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(index_of(a_))).i("result"), 1);
  EXPECT_EQ(c.call(39).s("artworkName"), want);
}

}  // namespace
}  // namespace appledevd::test
