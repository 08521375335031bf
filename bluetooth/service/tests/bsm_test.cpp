// The RFCOMM data-socket manager over a running socket link: a client of
// class 0x0526 asks, the kit stand-in records the connection manager's
// requests and the test plays its events.
#include <btservice/bsm.h>
#include <btservice/control.h>
#include <hu/clock.h>
#include <ovk/bt.h>

#include <dirent.h>
#include <hu/pathroot.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "link_fixture.h"

namespace {

using btipc::Bytes;
using ovk::test::KitRequest;

// Looked up by name at each call. The power-on test checks that the manager registers its channels
// with this same queue, which is why the kit's events are injected here.
uint16_t BsmQueue() { return ovk::test::KitQueueOf("OVK_ANDROID_BSM_HANDLER"); }
// The queue number that tests put into their requests, right after the type. SetUp passes the same
// value when it waits for the registration.
constexpr uint16_t kAnswerQueue = 0x4000;

// A process id below 65536 that no process has.
uint16_t GonePid() {
  // Searches downward from 65000 and takes the first number without a /proc entry. The result has
  // to fit 16 bits because a server request carries the process id in the upper half of one 32-bit
  // word. 0 means that nothing down to 1001 was free, and callers assert against it.
  for (uint32_t pid = 65000; pid > 1000; pid--) {
    struct stat st;
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return (uint16_t)pid;
  }
  return 0;
}


// The Android side's listener on a data-socket path.
class Listener {
 public:
  // The id picks the path. A client's id is its channel number, a server's is 0xFF00 plus the
  // channel, so the built-in server on channel 12 connects to 0xFF0C, which the tests write as
  // 65292.
  explicit Listener(uint16_t id) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string host = hu::path("/data/meridal/ovkspp" + std::to_string(id));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, host.c_str(), host.size() + 1);
    // A socket file outlives the descriptor that created it, and bind refuses a path that exists.
    // Without this a file left by an earlier listener on the same id would fail the test here.
    unlink(host.c_str());
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // With a backlog the peer's connect completes before anyone accepts it.
    // ListenerThatNeverAcceptsStallsNothing depends on this.
    EXPECT_EQ(0, listen(fd_, 8));
  }
  // Closes the accepted connection as well as the listening socket, which a test can use to end a
  // connection by leaving a scope. The socket file is left in place, and descriptors handed out by
  // Take stay with the test.
  ~Listener() {
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  // Accepts the next announcement: channel word, record and (servers) a descriptor.
  bool Take(uint32_t* channel, uint8_t* record, int* passed) {
    pollfd p{fd_, POLLIN, 0};
    // On a timeout the connection accepted earlier is kept. It is closed further down, once a new
    // one is waiting, so conn() refers to the latest announcement.
    if (poll(&p, 1, 10000) != 1) return false;
    if (conn_ >= 0) close(conn_);
    conn_ = accept(fd_, nullptr, nullptr);
    // The channel word is read by itself and to exactly 4 bytes. A plain recv that ran into the
    // record would discard a descriptor attached to it, so the record is left for recvmsg below.
    if (conn_ < 0 || !ReadAll(channel, 4)) return false;
    iovec iov{record, 16};
    // Room for one descriptor, aligned because the buffer is read through a cmsghdr pointer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    p = {conn_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    // MSG_WAITALL gathers the record even if the stream delivers it in pieces. A peer that closes
    // early gives fewer than 16 bytes, which counts as a failure.
    ssize_t n = recvmsg(conn_, &msg, MSG_WAITALL);
    if (n != 16) return false;
    *passed = -1;
    // Without a control message the result stays -1, as OutgoingConnect expects for a client. A
    // received descriptor is new in this process, and the caller has to close it.
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (cm && cm->cmsg_type == SCM_RIGHTS) memcpy(passed, CMSG_DATA(cm), sizeof(int));
    return true;
  }
  // A zero timeout makes this a pure look: the connection stays in the backlog for a later Take.
  bool Pending() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // Still owned by the listener. The number is valid until the next successful wait in Take, a
  // Drop or the end of the listener, and callers do not close it.
  int conn() const { return conn_; }
  // The Android side drops the announcing connection it accepted.
  void Drop() {
    if (conn_ >= 0) close(conn_);
    // Resetting the number keeps a later Take or the destructor from closing it twice, which could
    // hit an unrelated descriptor that has since been given the same number.
    conn_ = -1;
  }

 private:
  // A stream may return less than asked, so this loops until n bytes are in. The 10 seconds apply
  // to each wait, not to the whole read. Timeout, end of stream and error all give false, with the
  // buffer possibly part filled.
  bool ReadAll(void* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return false;
      ssize_t r = recv(conn_, static_cast<uint8_t*>(out) + got, n - got, 0);
      if (r <= 0) return false;
      got += (size_t)r;
    }
    return true;
  }
  int fd_ = -1, conn_ = -1;
};

// Does for a descriptor owned by the test what the listener's own read loop does for its
// connection: partial reads are joined, and a timeout or a closed peer gives false.
bool ReadExactly(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

// The count includes the two dot entries and the descriptor opendir itself holds, so the number
// means little alone. Compare two calls instead, since the extras are the same in both.
size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// Its bytes all differ, so a swapped order shows up. The manager's answers carry it as 56 34 12 00
// 78 bc 9a, the first part widened to four bytes, while the record on the data socket has it most
// significant byte first, 9a bc 78 12 34 56.
const OvkBdAddr kPhone{0x123456, 0x78, 0x9abc};

// Tests drive the manager from three sides: app_ sends requests over the link and reads the
// answers, Event plays the connection manager, and a Listener is the Android end of the data
// sockets. Sending returns before the manager has acted, so a test waits for the kit request it
// caused before it injects the matching event. Kit requests and deliveries pile up until Restart
// clears them, so the counts in the tests are totals.
class BsmTest : public bttest::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    ASSERT_TRUE(app_.connect());
    ASSERT_TRUE(app_.registerFor(6, 0, OVK_ANDROID_BSM_PRIM));
    // Requests start after this wait, so the registration is in place before a first answer is
    // due.
    ASSERT_TRUE(bttest::WaitRegistered(app_, OVK_ANDROID_BSM_PRIM, kAnswerQueue, 0x8007));
  }
  void TearDown() override {
    // The client leaves before the base fixture takes down the link it is connected to.
    app_.close();
    LinkFixture::TearDown();
  }

  // Filters the whole record of kit requests and keeps their order, so an index counts from the
  // start of the test or the last Restart. After power on, index 0 and 1 of type 0x0100 are the
  // built-in servers and index 2 is the first one a test asked for.
  std::vector<KitRequest> Cm(uint16_t type, uint16_t primClass = OVK_BT_CM_PRIM) {
    std::vector<KitRequest> out;
    for (auto& r : ovk::test::KitRequests())
      if (r.primClass == primClass && r.type == type) out.push_back(r);
    return out;
  }
  // Waits until n requests of the type were taken by the kit.
  std::vector<KitRequest> WaitCm(uint16_t type, size_t n = 1,
                                 uint16_t primClass = OVK_BT_CM_PRIM) {
    // n is a total, not a number of new requests. On a timeout the shorter list is returned
    // without a failure, and the list may also hold more than n, so callers check its size. For
    // example, the first server a test creates waits for 3, because two registrations came with
    // power on.
    int64_t end = hu_clock_realtime_ns() / 1000000 + 10000;
    for (;;) {
      auto got = Cm(type, primClass);
      if (got.size() >= n || hu_clock_realtime_ns() / 1000000 > end) return got;
      ovk::test::KitWaitIdle(200);
    }
  }
  void Request(uint16_t type, const Bytes& rest = {}) {
    // rest holds the fields after the type and the answer queue. An ASSERT leaves just this
    // helper, so after a failed send the test goes on and usually fails again at its next answer.
    ASSERT_TRUE(app_.sendPayload(6, OVK_ANDROID_BSM_PRIM, btipc::Payload(type, kAnswerQueue, rest)));
  }
  // The next answer of the manager, as payload bytes.
  Bytes Answer() {
    // Answers are taken in order of arrival, so one left unread would be returned by the next
    // call. The payload begins with the type, low byte first: 0x8001 reads as 01 80. A timeout
    // records a failure and gives an empty payload, which matches no expected answer.
    auto f = app_.receive(10000);
    EXPECT_TRUE(f) << "no answer";
    return f ? f->payload : Bytes{};
  }
  void PowerOn() {
    // The power change goes to the control task's queue rather than to the manager. The manager's
    // two channel registrations are the sign that it has become active.
    OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                       OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeReqNew(0xFFFF, 2, 0, 0));
    // Expects exactly two in total, so a second power on within one test needs the kit record
    // cleared first, as Restart does.
    ASSERT_EQ(2u, WaitCm(0x0100, 2).size());
  }
  void ChannelRegistered(uint8_t channel, uint16_t result = 0) {
    // The event carries a channel but nothing that names the request it answers, so tests confirm
    // a registration before they cause the next one that needs a confirm. For a request on channel
    // 0 this number is the assigned channel. A nonzero result reports a failure.
    auto* e = static_cast<OvkBtCmPrim8003*>(OvkMemAlloc(sizeof(OvkBtCmPrim8003)));
    *e = {0x8003, result, 0x000C, channel};
    ovk::test::KitInject(BsmQueue(), OVK_BT_CM_PRIM, e);
  }
  // Powered on with both built-in servers' channels registered.
  void PowerOnRegistered() {
    PowerOn();
    // Confirmed in the order in which the manager asks for them. The total of type 0x0100 stands
    // at two afterwards.
    ChannelRegistered(12);
    ChannelRegistered(19);
  }
  // Low byte first, as the link carries it. A server request for process 1 on channel 12 is 1 <<
  // 16 | 12, or 0x0001000C, and goes out as 0C 00 01 00.
  static Bytes U32(uint32_t v) {
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  }

  template <class T>
  void Event(T e) {
    // The caller fills in the event's own type field, because nothing here derives it from T. The
    // class is fixed to the connection manager's, so requests of the app cannot be injected this
    // way.
    auto* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
    *m = e;
    ovk::test::KitInject(BsmQueue(), OVK_BT_CM_PRIM, m);
  }
  // Earlier events and requests were handled once this answer is in.
  void SyncBsm() {
    // Works as a barrier: id 0x7F00 belongs to no instance in these tests, so the request changes
    // nothing and is answered with 0, whether the manager is active or not. Read any outstanding
    // answer first, or the comparison below meets that one instead.
    Request(0x0002, {0x00, 0x7F, 0, 0});
    EXPECT_EQ((Bytes{0x02, 0x80, 0}), Answer());
    ovk::test::KitWaitIdle(2000);
  }
  // Channel 12 served for pid 1 and accepting; *passed is the Android end.
  void AcceptOn12(Listener& l, uint32_t connection, uint16_t frame, int* passed,
                  bool anew = false) {
    // Counts registrations of channel 12 alone, since servers on other channels may add to the
    // total meanwhile.
    auto on12 = [this] {
      size_t n = 0;
      for (auto& r : Cm(0x0100)) n += r.as<OvkBtCmPrim0100>().channel == 12;
      return n;
    };
    // Sampled before the request, because a re-created server may register at any moment after it.
    size_t regs = on12();
    Request(0x0001, U32(1u << 16 | 12));
    if (anew) {  // the server ended with its last connection
      int64_t end = hu_clock_realtime_ns() / 1000000 + 10000;
      while (on12() == regs && hu_clock_realtime_ns() / 1000000 < end) ovk::test::KitWaitIdle(200);
      ASSERT_EQ(regs + 1, on12());
      // A re-created server has to get its channel confirmed again before the answer below can
      // arrive. A built-in server that is still registered answers without a further kit request.
      ChannelRegistered(12);
    }
    EXPECT_EQ((Bytes{0x01, 0x80, 1, 0x0C, 0xFF}), Answer());
    // Taken before the accept request for the same reason as the registrations above: the count is
    // a total, and the new accept has to be told from those of earlier rounds.
    size_t accepts = Cm(0x0102).size();
    Request(0x0005, {0x0C, 0xFF, 0, 0});
    ASSERT_EQ(accepts + 1, WaitCm(0x0102, accepts + 1).size());
    // Value initialisation leaves the result at 0, meaning success. From here on the manager has a
    // connection to announce to the listener.
    OvkBtCmPrim8002 e{};
    e.type = 0x8002;
    e.supplier = 0x000C;
    e.addr = kPhone;
    e.localChannel = 12;
    e.connection = connection;
    e.frameSize = frame;
    Event(e);
    uint32_t channel = 0;
    uint8_t record[16];
    ASSERT_TRUE(l.Take(&channel, record, passed));
    EXPECT_EQ(12u, channel);
    EXPECT_EQ((Bytes{16, 0, 0x9a, 0xbc, 0x78, 0x12, 0x34, 0x56, 10, 0, 0, 0, 0, 0, 0, 0}),
              Bytes(record, record + 16));
    // A server hands over one end of a new data socket and keeps the announcing connection for
    // later accepts. The caller owns this end, and closing it ends the connection.
    ASSERT_GE(*passed, 0);
    EXPECT_EQ((Bytes{0x05, 0x80, 0x56, 0x34, 0x12, 0x00, 0x78, 0xbc, 0x9a, 1}), Answer());
  }
  // A client of the object-push server's class, as the Android side has.
  void OpsClient(btipc::Client& ops) {
    // Call this before a server accepts, so that the class is registered when the first notice
    // goes out. The caller closes the client.
    ASSERT_TRUE(ops.connect());
    ASSERT_TRUE(ops.registerFor(0, 0, OVK_ANDROID_OPS_PRIM));
    ASSERT_TRUE(bttest::WaitRegistered(ops, OVK_ANDROID_OPS_PRIM, 0xFFFF, 0x0001));
  }
  static uint16_t NextType(btipc::Client& c) {
    // 0 stands for a timeout. It cannot pass for a notice, since the types the tests wait for are
    // 1, 2, 7 and 8.
    auto f = c.receive(10000);
    EXPECT_TRUE(f) << "no notice";
    return f ? f->type() : 0;
  }
  bool PowerConfirmed() {
    // Looks through all deliveries since the last clear, so a confirm from an earlier power off
    // would still count. Power on adds none here: the tests find this false after powering on.
    for (auto& d : bttest::Deliveries::get().all())
      if (d.primClass == OVK_ANDROID_CONTROL_PRIM &&
          d.type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM)
        return true;
    return false;
  }
  void PowerOff() {
    // Returns once the message is queued. Unlike in PowerOn, the first argument names a task's
    // queue, and the confirm then shows up among the recorded deliveries.
    OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                       OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeReqNew(
                           ovk::test::KitQueueOf("OVK_ANDROID_HF_HANDLER"), 1, 0, 0));
  }
  // Waits for the control task's answer to a power change (real time).
  bool WaitPowerConfirmed() {
    int64_t end = hu_clock_realtime_ns() / 1000000 + 10000;
    while (!PowerConfirmed()) {
      // A confirm that arrives between the check and this count is already included in n, and the
      // wait would then be for one delivery too many. The 200 ms limit covers that: the loop wakes
      // up and checks again.
      size_t n = bttest::Deliveries::get().all().size();
      if (hu_clock_realtime_ns() / 1000000 > end) return false;
      bttest::Deliveries::get().waitCount(n + 1, 200);
    }
    return true;
  }
  // Channel 12 served for pid 1 and accepting, not connected yet.
  void AcceptingOn12() {
    // Leaves the accept request unanswered. Its 0x8005 answer comes once the test injects a
    // confirm or the accept is cancelled, and the test has to read it then. No registration is
    // awaited because the built-in server already has its channel.
    Request(0x0001, U32(1u << 16 | 12));
    EXPECT_EQ((Bytes{0x01, 0x80, 1, 0x0C, 0xFF}), Answer());
    size_t accepts = Cm(0x0102).size();
    Request(0x0005, {0x0C, 0xFF, 0, 0});
    ASSERT_EQ(accepts + 1, WaitCm(0x0102, accepts + 1).size());
  }
  static OvkBtCmPrim8002 AcceptConfirm(uint8_t channel, uint32_t connection,
                                       uint16_t result = 0) {
    // Unnamed fields stay zero. With a result other than 0 the same event reports a failed accept.
    OvkBtCmPrim8002 e{};
    e.type = 0x8002;
    e.result = result;
    e.supplier = 0x000C;
    e.addr = kPhone;
    e.localChannel = channel;
    e.connection = connection;
    e.frameSize = 127;
    return e;
  }
  // After a power off: on again with fresh kit records and confirms.
  void Restart() {
    // Waiting for idle comes first, because a late request of the old session would otherwise be
    // recorded after the clear. Both records have to be empty: PowerOn expects exactly two
    // registrations, and an old confirm would satisfy WaitPowerConfirmed at once.
    ASSERT_TRUE(ovk::test::KitWaitIdle(5000));
    ovk::test::KitRequestsClear();
    bttest::Deliveries::get().clear();
    PowerOnRegistered();
  }
  static bool Exists(const std::string& systemPath) {
    struct stat st;
    // Maps the path as Listener does, so both look at the same file.
    return stat(hu::path(systemPath).c_str(), &st) == 0;
  }
  btipc::Client app_;
};

TEST_F(BsmTest, InactiveManagerRefusesEveryRequest) {
  // A refusal has the length of the answer and zeros after the type. The answer's type is not
  // simply the request's plus 0x8000: 0x0008 is answered by 0x8007, 0x0009 by 0x8006 and 0x000a by
  // 0x8008. The 0x8007 answer has no result at all, so it looks the same on success.
  struct Case {
    uint16_t type;
    Bytes rest, answer;
  } cases[] = {
      {0x0000, {}, {0x00, 0x80, 0, 0, 0}},
      {0x0001, U32(5), {0x01, 0x80, 0, 0, 0}},
      {0x0002, {0x0C, 0xFF, 1, 0}, {0x02, 0x80, 0}},
      {0x0003, {0x0C, 0xFF, 1, 0}, {0x03, 0x80, 0}},
      {0x0004, Bytes(10, 0), {0x04, 0x80, 0}},
      {0x0005, {0x0C, 0xFF, 0, 0}, {0x05, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x0008, {0x0C, 0xFF}, {0x07, 0x80}},
      {0x0009, {0x0C, 0xFF, 'a', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0},
       {0x06, 0x80, 0, 0, 0, 0, 0}},
      {0x000a, U32(1), {0x08, 0x80, 0}},
  };
  for (auto& c : cases) {
    Request(c.type, c.rest);
    EXPECT_EQ(c.answer, Answer()) << std::hex << c.type;
  }
  // Socket data while inactive is dropped without an answer.
  Request(0x0006, {0x0C, 0xFF, 2, 0, 'h', 'i'});
  // A second request makes the silence testable without a delay. Had the socket data been
  // answered, that answer would come first and the comparison would fail.
  Request(0x0000);
  EXPECT_EQ((Bytes{0x00, 0x80, 0, 0, 0}), Answer());
  EXPECT_TRUE(Cm(0x0100).empty());
}

TEST_F(BsmTest, PowerOnStartsBuiltInServersAndAnswersControl) {
  PowerOn();
  auto reg = Cm(0x0100);
  ASSERT_EQ(2u, reg.size());
  EXPECT_EQ(12, reg[0].as<OvkBtCmPrim0100>().channel);
  EXPECT_EQ(19, reg[1].as<OvkBtCmPrim0100>().channel);
  EXPECT_EQ(BsmQueue(), reg[0].as<OvkBtCmPrim0100>().queue);
  // The serial port class is announced (the AV control task adds its own).
  int64_t end = hu_clock_realtime_ns() / 1000000 + 10000;
  // The announcement may follow the registrations, so the loop polls for it. Each pass adds up the
  // whole record and the loop ends at the first nonzero sum, so a result of 1 means one
  // announcement and not one per pass.
  size_t serial = 0;
  while (!serial && hu_clock_realtime_ns() / 1000000 < end) {
    ovk::test::KitWaitIdle(200);
    for (auto& r : Cm(0x0010, OVK_BT_SD_PRIM))
      serial += r.as<OvkBtSdPrim0010>().serviceClass == 0x1101;
  }
  EXPECT_EQ(1u, serial);
}

TEST_F(BsmTest, ServerOnAnyChannelGetsTheAssignedOne) {
  PowerOnRegistered();
  // Channel 0 asks for any channel. It is passed to the kit as 0, and the channel in the kit's
  // confirm then forms the id: 5 gives 0xFF05.
  Request(0x0001, U32(1234u << 16 | 0));
  auto reg = WaitCm(0x0100, 3);
  ASSERT_EQ(3u, reg.size());
  EXPECT_EQ(0, reg[2].as<OvkBtCmPrim0100>().channel);
  ChannelRegistered(5);
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 0x05, 0xFF}), Answer());
  // Asked again by its channel: the same server, no new registration.
  Request(0x0001, U32(1234u << 16 | 5));
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 0x05, 0xFF}), Answer());
  EXPECT_EQ(3u, Cm(0x0100).size());
}

TEST_F(BsmTest, ChannelsThatDoNotFitAByteAreRefused) {
  PowerOnRegistered();
  // Only the low byte could become part of an id, and 0x10C cut to 0x0C would name the built-in
  // server.
  Request(0x0001, U32(1234u << 16 | 0x10C));  // would alias channel 12
  EXPECT_EQ((Bytes{0x01, 0x80, 0, 0, 0}), Answer());
  // Cut to a byte this would be 0, the value that asks for any channel, so it has to be refused on
  // the full number too.
  Request(0x0001, U32(1234u << 16 | 0x100));
  EXPECT_EQ((Bytes{0x01, 0x80, 0, 0, 0}), Answer());
  EXPECT_EQ(2u, Cm(0x0100).size());
}

TEST_F(BsmTest, ServerTakeoverDependsOnTheOwnerBeingAlive) {
  PowerOnRegistered();
  // This request stays unanswered through the test because its channel is not confirmed. The
  // owner's claim counts already, and the second process is refused at once.
  Request(0x0001, U32(1u << 16 | 7));  // pid 1 lives; the kit has not answered yet
  ASSERT_EQ(3u, WaitCm(0x0100, 3).size());
  Request(0x0001, U32(4321u << 16 | 7));
  EXPECT_EQ((Bytes{0x01, 0x80, 0, 0, 0}), Answer());
  uint16_t gone = GonePid();
  ASSERT_NE(0, gone);
  Request(0x0001, U32((uint32_t)gone << 16 | 8));
  ASSERT_EQ(4u, WaitCm(0x0100, 4).size());
  Request(0x0001, U32(4321u << 16 | 8));
  // No confirm for channel 8 was injected. The takeover is answered while the registration is
  // still pending, and the gone owner's own request gets no answer ahead of it.
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 0x08, 0xFF}), Answer());
}

TEST_F(BsmTest, ClientCreationAndSecurity) {
  PowerOnRegistered();
  Request(0x0000);
  auto reg = WaitCm(0x0100, 3);
  ASSERT_EQ(3u, reg.size());
  EXPECT_EQ(0, reg[2].as<OvkBtCmPrim0100>().channel);
  ChannelRegistered(3);
  // A client's id has 0 in its high byte where a server's has 0xFF, so channel 3 gives id 3.
  EXPECT_EQ((Bytes{0x00, 0x80, 1, 0x03, 0x00}), Answer());
  // The kit's result is passed through; an unknown id gets 0.
  Request(0x0002, {0x03, 0x00, 0x10, 0x00});
  EXPECT_EQ((Bytes{0x02, 0x80, 0}), Answer());
  Request(0x0003, {0x09, 0x00, 0x10, 0x00});
  EXPECT_EQ((Bytes{0x03, 0x80, 0}), Answer());
  // A failed registration answers {0, 0} and forgets the client.
  Request(0x0000);
  ASSERT_EQ(4u, WaitCm(0x0100, 4).size());
  ChannelRegistered(0, 1);
  EXPECT_EQ((Bytes{0x00, 0x80, 0, 0, 0}), Answer());
}

TEST_F(BsmTest, PowerOffWithIdleInstancesAnswersAtOnce) {
  PowerOnRegistered();
  Request(0x0000);
  ASSERT_EQ(3u, WaitCm(0x0100, 3).size());
  ChannelRegistered(3);
  EXPECT_EQ((Bytes{0x00, 0x80, 1, 0x03, 0x00}), Answer());
  // Sampled before the power change, so the wait below is for something new. The loop after it
  // then looks for the confirm by class and type.
  size_t before = bttest::Deliveries::get().all().size();
  OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                     OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeReqNew(
                         ovk::test::KitQueueOf("OVK_ANDROID_HF_HANDLER"), 1, 0, 0));
  ASSERT_TRUE(bttest::Deliveries::get().waitCount(before + 1));
  bool confirmed = false;
  for (auto& d : bttest::Deliveries::get().all())
    if (d.primClass == OVK_ANDROID_CONTROL_PRIM && d.type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM)
      confirmed = true;
  EXPECT_TRUE(confirmed);
  // The client and both built-in servers gave their channels back.
  std::vector<uint8_t> unregistered;
  for (auto& r : Cm(0x0208)) unregistered.push_back(r.as<OvkBtCmPrim0208>().channel);
  // Sorted because the order in which the instances give up their channels is not part of what is
  // tested.
  std::sort(unregistered.begin(), unregistered.end());
  EXPECT_EQ((std::vector<uint8_t>{3, 12, 19}), unregistered);
  Request(0x0000);
  EXPECT_EQ((Bytes{0x00, 0x80, 0, 0, 0}), Answer());
}

TEST_F(BsmTest, AcceptOnBuiltInChannelAnnouncesTheConnection) {
  btipc::Client ops;
  ASSERT_TRUE(ops.connect());
  ASSERT_TRUE(ops.registerFor(0, 0, OVK_ANDROID_OPS_PRIM));
  ASSERT_TRUE(bttest::WaitRegistered(ops, OVK_ANDROID_OPS_PRIM, 0xFFFF, 0x0001));
  PowerOnRegistered();
  Listener l(65292);
  int passed = -1;
  AcceptOn12(l, 77, 127, &passed);
  // The object-push record, registered once, with the server's channel.
  auto recs = Cm(0x0109);
  ASSERT_EQ(1u, recs.size());
  // The decimal values stand out on purpose of comparison with the server: 12 is its channel, and
  // 9 is the length of the name that follows.
  Bytes opp = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x05, 0x09, 0x00, 0x04, 0x35, 0x11,
               0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 12,   0x35,
               0x03, 0x19, 0x00, 0x08, 0x09, 0x00, 0x05, 0x35, 0x03, 0x19, 0x10, 0x02, 0x09,
               0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x05, 0x09, 0x01, 0x00, 0x09,
               0x01, 0x00, 0x25, 9,    'O',  'P',  'P',  'S',  'e',  'r',  'v',  'e',  'r',
               0x09, 0x03, 0x03, 0x35, 0x0a, 0x08, 0x01, 0x08, 0x02, 0x08, 0x03, 0x08, 0x04,
               0x08, 0xff};
  EXPECT_EQ(opp, recs[0].data);
  // The context is the server's id. The kit's confirm, event 0x8109, carries the same value back
  // and so finds the server again.
  EXPECT_EQ(0xFF0Cu, recs[0].as<OvkBtCmPrim0109>().context);
  auto notice = ops.receive(10000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(0x0002, notice->type());
  auto modem = WaitCm(0x020b);
  ASSERT_EQ(1u, modem.size());
  EXPECT_EQ(77u, modem[0].as<OvkBtCmPrim020b>().connection);
  EXPECT_EQ(OvkBtModemSignalsEncode(5, 1), modem[0].as<OvkBtCmPrim020b>().modem);
  // The passed descriptor works both ways.
  ASSERT_EQ(2, send(passed, "hi", 2, MSG_NOSIGNAL));
  auto frames = WaitCm(0x0209);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ((Bytes{'h', 'i'}), frames[0].data);
  // Asked for again while its owner lives: refused, and the announcing
  // socket it forgets is closed rather than leaked.
  Request(0x0001, U32(1u << 16 | 12));
  EXPECT_EQ((Bytes{0x01, 0x80, 0, 0, 0}), Answer());
  uint8_t byte;
  pollfd p{l.conn(), POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 10000));
  // A read of 0 bytes is the end of the stream, which shows that the manager closed its side.
  EXPECT_EQ(0, recv(l.conn(), &byte, 1, 0));
  close(passed);
  ops.close();
}

TEST_F(BsmTest, StopAndWaitInBothDirections) {
  PowerOnRegistered();
  Listener l(65292);
  int passed = -1;
  AcceptOn12(l, 77, 127, &passed);
  Bytes sent(1000);
  // Since 7 is odd, the pattern takes 256 steps to repeat, so a lost, doubled or swapped frame
  // changes the joined result.
  for (size_t i = 0; i < sent.size(); i++) sent[i] = (uint8_t)(i * 7);
  ASSERT_EQ(1000, send(passed, sent.data(), sent.size(), MSG_NOSIGNAL));
  Bytes out;
  const uint8_t stop = 0x01;  // EA only: nothing allowed
  const uint8_t allow = OvkBtModemSignalsEncode(0x3F, 2) | OvkBtModemSignalsEncode(0x3F, 1);
  // Checks the two constants themselves: decoded, the allowing status must have one of the bits
  // 0x06 and the stopping one neither. Otherwise the step with n == 3 would prove nothing.
  ASSERT_NE(0, OvkBtModemSignalsDecode(allow, 1) & 0x06);
  ASSERT_EQ(0, OvkBtModemSignalsDecode(stop, 1) & 0x06);
  for (size_t n = 1; out.size() < sent.size(); n++) {
    auto frames = WaitCm(0x0209, n);
    ASSERT_EQ(n, frames.size());
    ASSERT_LE(frames.back().data.size(), 127u);
    out.insert(out.end(), frames.back().data.begin(), frames.back().data.end());
    // Gives the manager the chance to send too early. The count after it has to be unchanged, as
    // one frame may be out until its 0x8009 confirm arrives.
    SyncBsm();
    ASSERT_EQ(n, Cm(0x0209).size()) << "a frame before the confirm";
    if (n == 3) {  // a stopping status holds the data until an allowing one
      // The stopping status has to come before the confirm. In the other order the confirm would
      // release the fourth frame before the stop was seen.
      Event(OvkBtCmPrim800a{0x800a, 77, stop, 0});
      Event(OvkBtCmPrim8009{0x8009, 77});
      SyncBsm();
      ASSERT_EQ(n, Cm(0x0209).size());
      // The confirm for this frame has already been given, so the allowing status alone lets the
      // next one go.
      Event(OvkBtCmPrim800a{0x800a, 77, allow, 0});
    } else {
      Event(OvkBtCmPrim8009{0x8009, 77});
    }
  }
  EXPECT_EQ(sent, out);
  // 1000 bytes in frames of at most 127 make seven full frames, 889 bytes, and a last one of 111.
  EXPECT_EQ(8u, Cm(0x0209).size());
  // Kit data reaches the Android end and is confirmed after delivery.
  auto* data = static_cast<uint8_t*>(OvkMemAlloc(5));
  memcpy(data, "hello", 5);
  Event(OvkBtCmPrim8008{0x8008, 77, 5, data});
  uint8_t got[5];
  ASSERT_TRUE(ReadExactly(passed, got, 5));
  EXPECT_EQ(0, memcmp(got, "hello", 5));
  auto confirms = WaitCm(0x020a);
  ASSERT_EQ(1u, confirms.size());
  EXPECT_EQ(77u, confirms[0].as<OvkBtCmPrim020a>().connection);
  close(passed);
}

TEST_F(BsmTest, ClosingTheAndroidEndEndsTheConnectionOnly) {
  PowerOnRegistered();
  // A second live connection on a server of the Android side.
  Request(0x0001, U32(1u << 16 | 20));
  ASSERT_EQ(3u, WaitCm(0x0100, 3).size());
  ChannelRegistered(20);
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 20, 0xFF}), Answer());
  Listener other(0xFF00 | 20);
  Request(0x0005, {20, 0xFF, 0, 0});
  ASSERT_EQ(1u, WaitCm(0x0102, 1).size());
  OvkBtCmPrim8002 e{};
  e.type = 0x8002;
  e.supplier = 0x000C;
  e.addr = kPhone;
  e.localChannel = 20;
  e.connection = 500;
  e.frameSize = 127;
  Event(e);
  uint32_t ch;
  uint8_t rec[16];
  int otherEnd = -1;
  ASSERT_TRUE(other.Take(&ch, rec, &otherEnd));
  // The accept's answer is read and dropped, so that the answers in the loop below line up with
  // their requests.
  Answer();

  Listener l(65292);
  size_t before = 0;
  for (int i = 0; i < 100; i++) {
    int passed = -1;
    // From the second round on the server has ended with its previous connection, so its channel
    // is registered and confirmed anew.
    AcceptOn12(l, 1000 + i, 127, &passed, i > 0);
    // The baseline is taken in the second round, after whatever the first one sets up for good.
    // With 98 more rounds to follow, a single descriptor lost per round would go far past the
    // margin of 2 allowed below.
    if (i == 1) before = OpenDescriptors();
    close(passed);
    auto disc = WaitCm(0x0104, (size_t)i + 1);
    ASSERT_EQ((size_t)i + 1, disc.size());
    EXPECT_EQ(1000u + i, disc.back().as<OvkBtCmPrim0104>().connection);
    Event(OvkBtCmPrim8004{0x8004, 1, 0x000C, (uint32_t)(1000 + i)});
    // The end of the connection has to be handled before the disconnects are counted, and before
    // the next round asks for the server again.
    SyncBsm();
    EXPECT_EQ((size_t)i + 1, Cm(0x0104).size()) << "one close, one disconnect";
  }
  // The servers are gone after each end (re-created by the next request).
  EXPECT_LE(OpenDescriptors(), before + 2);
  // The other connection still carries data.
  ASSERT_EQ(3, send(otherEnd, "abc", 3, MSG_NOSIGNAL));
  auto frames = WaitCm(0x0209);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ((Bytes{'a', 'b', 'c'}), frames[0].data);
  close(otherEnd);
}

TEST_F(BsmTest, OutgoingConnect) {
  PowerOnRegistered();
  Request(0x0000);
  ASSERT_EQ(3u, WaitCm(0x0100, 3).size());
  ChannelRegistered(3);
  EXPECT_EQ((Bytes{0x00, 0x80, 1, 3, 0}), Answer());
  // The client's id, the phone's address and the remote channel 5.
  Bytes connect = {3, 0, 0x56, 0x34, 0x12, 0x00, 0x78, 0xbc, 0x9a, 5};
  {
    // Scoped so that its destructor closes the accepted connection at the brace. That is how this
    // test ends the connection from the Android side.
    Listener l(3);
    Request(0x0004, connect);
    auto req = WaitCm(0x0107);
    ASSERT_EQ(1u, req.size());
    auto r = req[0].as<OvkBtCmPrim0107>();
    EXPECT_EQ(3, r.localChannel);
    EXPECT_EQ(5, r.remoteChannel);
    EXPECT_EQ(7, r.port.baud);
    EXPECT_EQ(0x3FFF, r.port.mask);
    EXPECT_EQ(250, r.frameSize);
    EXPECT_EQ(OvkBtModemSignalsEncode(10, 2), r.modem);
    OvkBtCmPrim8001 c{};
    c.type = 0x8001;
    c.addr = kPhone;
    c.connection = 9;
    c.frameSize = 127;
    Event(c);
    uint32_t channel = 0;
    uint8_t rec[16];
    int none = -1;
    ASSERT_TRUE(l.Take(&channel, rec, &none));
    // For a client the channel word is the remote channel, here 5. A server's announcement has its
    // own channel there, 12 in AcceptOn12.
    EXPECT_EQ(5u, channel);
    EXPECT_EQ(5, rec[8]);
    // No descriptor comes along: a client's data runs over the announcing connection itself, which
    // is why the test sends on conn().
    EXPECT_EQ(-1, none);
    EXPECT_EQ((Bytes{0x04, 0x80, 1}), Answer());
    ASSERT_EQ(4, send(l.conn(), "ping", 4, MSG_NOSIGNAL));
    auto frames = WaitCm(0x0209);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ((Bytes{'p', 'i', 'n', 'g'}), frames[0].data);
    // Without it the reader would still be waiting for the confirm of "ping" and would not notice
    // the close that follows.
    Event(OvkBtCmPrim8009{0x8009, 9});  // the read thread reads on
  }
  // The listener went away: the data socket closed, the connection ends.
  ASSERT_EQ(1u, WaitCm(0x0104).size());
  Event(OvkBtCmPrim8004{0x8004, 1, 0x000C, 9});
  SyncBsm();
  // No listener: failure answer and a disconnect, nothing written.
  Request(0x0000);
  ASSERT_EQ(4u, WaitCm(0x0100, 4).size());
  ChannelRegistered(4);
  EXPECT_EQ((Bytes{0x00, 0x80, 1, 4, 0}), Answer());
  // The same request for the second client, whose id is 4 and whose path has no listener.
  connect[0] = 4;
  Request(0x0004, connect);
  ASSERT_EQ(2u, WaitCm(0x0107, 2).size());
  OvkBtCmPrim8001 c{};
  c.type = 0x8001;
  c.addr = kPhone;
  c.connection = 10;
  c.frameSize = 127;
  Event(c);
  // The kit did connect, but there is no Android end to serve, so the request fails and the
  // manager has to give connection 10 back itself.
  EXPECT_EQ((Bytes{0x04, 0x80, 0}), Answer());
  auto disc = WaitCm(0x0104, 2);
  ASSERT_EQ(2u, disc.size());
  EXPECT_EQ(10u, disc[1].as<OvkBtCmPrim0104>().connection);
}

TEST_F(BsmTest, ListenerThatNeverAcceptsStallsNothing) {
  PowerOnRegistered();
  Listener l(65292);  // never accepts: connects queue in its backlog
  int passed = -1;
  Request(0x0001, U32(1u << 16 | 12));
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 0x0C, 0xFF}), Answer());
  Request(0x0005, {0x0C, 0xFF, 0, 0});
  ASSERT_EQ(1u, WaitCm(0x0102).size());
  OvkBtCmPrim8002 e{};
  e.type = 0x8002;
  e.supplier = 0x000C;
  e.addr = kPhone;
  e.localChannel = 12;
  e.connection = 5;
  e.frameSize = 127;
  Event(e);
  EXPECT_EQ((Bytes{0x05, 0x80, 0x56, 0x34, 0x12, 0x00, 0x78, 0xbc, 0x9a, 1}), Answer());
  SyncBsm();  // the manager still answers
  // The connection is there and still not accepted, so the answer above did not depend on the
  // listener taking its record.
  EXPECT_TRUE(l.Pending());
  (void)passed;
}

TEST_F(BsmTest, SerialPortRecordAndItsLimits) {
  PowerOnRegistered();
  Request(0x0001, U32(1u << 16 | 22));
  ASSERT_EQ(3u, WaitCm(0x0100, 3).size());
  ChannelRegistered(22);
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 22, 0xFF}), Answer());
  // UUID 00001101-0000-1000-8000-00805F9B34FB as four little-endian words.
  Bytes uuid = {0x01, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
                0x80, 0x00, 0x00, 0x80, 0xFB, 0x34, 0x9B, 0x5F};
  // The message is built by hand because the name is a separate block behind a pointer. The name
  // it was created with is freed before the new one takes its place, and the message is freed here
  // after sending. Channel 22 is 0x16, hence the default id 0xFF16.
  auto addRecord = [&](const std::string& name, uint16_t id = 0xFF16) {
    auto* m = static_cast<Bsm0009*>(btipc::NewMessage(OVK_ANDROID_BSM_PRIM, 0x0009, kAnswerQueue));
    ASSERT_NE(nullptr, m);
    m->id = id;
    OvkMemFree(m->name);
    m->name = OvkStrDup(name.c_str());
    memcpy(m->uuid, uuid.data(), 16);
    ASSERT_TRUE(app_.send(6, OVK_ANDROID_BSM_PRIM, m));
    ConverterFreeMessage(OVK_ANDROID_BSM_PRIM, m);
  };
  // A name over 255 bytes, through the link (the text follows the fixed
  // fields) and put on the manager's queue directly.
  addRecord(std::string(256, 'x'));
  EXPECT_EQ((Bytes{0x06, 0x80, 0, 0, 0, 0, 0}), Answer());
  // This one bypasses the link and its conversion, so the refusal has to come from the manager's
  // own length check.
  auto* longName = static_cast<Bsm0009*>(OvkMemAlloc(sizeof(Bsm0009)));
  *longName = {0x0009, kAnswerQueue, 0xFF16, OvkStrDup(std::string(256, 'x').c_str()), {}, 0};
  memcpy(longName->uuid, uuid.data(), 16);
  ovk::test::KitInject(BsmQueue(), OVK_ANDROID_BSM_PRIM, longName);
  EXPECT_EQ((Bytes{0x06, 0x80, 0, 0, 0, 0, 0}), Answer());
  EXPECT_TRUE(Cm(0x0109).empty());
  addRecord("COM");
  auto recs = WaitCm(0x0109);
  ASSERT_EQ(1u, recs.size());
  Bytes spp = {0x09, 0x00, 0x01, 0x35, 0x11, 0x1c, 0x00, 0x00, 0x11, 0x01, 0x00, 0x00,
               0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB, 0x09, 0x00,
               0x04, 0x35, 0x0c, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00,
               0x03, 0x08, 22,   0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11,
               0x01, 0x09, 0x01, 0x02, 0x09, 0x01, 0x00, 0x25, 3,    'C',  'O',  'M'};
  EXPECT_EQ(spp, recs[0].data);
  OvkBtCmPrim8109 reg{0x8109, 0, 0x000C, 0xFF16, 0x10001};
  Event(reg);
  EXPECT_EQ((Bytes{0x06, 0x80, 1, 0x16, 0xFF, 0, 0}), Answer());
  Request(0x000a, U32(0xFF16));
  auto rm = WaitCm(0x011e);
  ASSERT_EQ(1u, rm.size());
  // The app names the record by the server's id, while the kit knows it by the handle from its
  // confirm. The manager translates between the two.
  EXPECT_EQ(0x10001u, rm[0].as<OvkBtCmPrim011e>().handle);
  Event(OvkBtCmPrim8108{0x8108, 0, 0x000C, 0x10001});
  EXPECT_EQ((Bytes{0x08, 0x80, 1}), Answer());
  // A name of 255 bytes fits its length byte.
  Request(0x0001, U32(1u << 16 | 23));
  ASSERT_EQ(4u, WaitCm(0x0100, 4).size());
  ChannelRegistered(23);
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 23, 0xFF}), Answer());
  addRecord(std::string(255, 'y'), 0xFF17);
  recs = WaitCm(0x0109, 2);
  ASSERT_EQ(2u, recs.size());
  // The record differs from the one for "COM" in its channel, its length byte and its name. The
  // name stands last, so 3 bytes give way to 255, and the length byte is at the size of the short
  // record minus 4.
  ASSERT_EQ(spp.size() - 3 + 255, recs[1].data.size());
  EXPECT_EQ(255, recs[1].data[spp.size() - 4]);
  EXPECT_EQ(Bytes(255, 'y'), Bytes(recs[1].data.end() - 255, recs[1].data.end()));
  // The name goes on the air as characters: a broken byte becomes U+FFFD,
  // and the repaired name is cut to its 255 bytes between characters.
  Request(0x0001, U32(1u << 16 | 24));
  ASSERT_EQ(5u, WaitCm(0x0100, 5).size());
  ChannelRegistered(24);
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 24, 0xFF}), Answer());
  // 253 bytes go in: C, a broken byte, a bracket, 249 letters and another broken byte. Each broken
  // byte grows to three, which makes 257. Cutting at 255 would split the last replacement, so it
  // is dropped whole and 254 bytes remain. The bracket survives, since it is no continuation of
  // the byte before it.
  addRecord("C\xC3(" + std::string(249, 'z') + "\xFF", 0xFF18);
  recs = WaitCm(0x0109, 3);
  ASSERT_EQ(3u, recs.size());
  const std::string want = "C\xEF\xBF\xBD(" + std::string(249, 'z');
  ASSERT_EQ(spp.size() - 3 + want.size(), recs[2].data.size());
  EXPECT_EQ(want.size(), recs[2].data[spp.size() - 4]);
  EXPECT_EQ(want, std::string(recs[2].data.end() - (long)want.size(), recs[2].data.end()));
}

TEST_F(BsmTest, PowerOffWaitsForTheKitsDisconnection) {
  PowerOnRegistered();
  Request(0x0000);
  ASSERT_EQ(3u, WaitCm(0x0100, 3).size());
  ChannelRegistered(3);
  EXPECT_EQ((Bytes{0x00, 0x80, 1, 3, 0}), Answer());
  // The first two listeners stand on paths of the manager's instances, a client and a built-in
  // server. 21 belongs to none of them and checks that power off leaves other socket files alone.
  Listener l(3), opp(65292), other(21);
  Request(0x0004, {3, 0, 0x56, 0x34, 0x12, 0x00, 0x78, 0xbc, 0x9a, 5});
  ASSERT_EQ(1u, WaitCm(0x0107).size());
  OvkBtCmPrim8001 c{};
  c.type = 0x8001;
  c.addr = kPhone;
  c.connection = 9;
  c.frameSize = 127;
  Event(c);
  uint32_t channel;
  uint8_t rec[16];
  int none;
  ASSERT_TRUE(l.Take(&channel, rec, &none));
  EXPECT_EQ((Bytes{0x04, 0x80, 1}), Answer());
  auto confirmed = [] {
    for (auto& d : bttest::Deliveries::get().all())
      if (d.primClass == OVK_ANDROID_CONTROL_PRIM &&
          d.type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM)
        return true;
    return false;
  };
  OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                     OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeReqNew(
                         ovk::test::KitQueueOf("OVK_ANDROID_HF_HANDLER"), 1, 0, 0));
  ASSERT_EQ(1u, WaitCm(0x0104).size());
  ovk::test::KitWaitIdle(2000);
  Request(0x0000);  // inactive now
  EXPECT_EQ((Bytes{0x00, 0x80, 0, 0, 0}), Answer());
  // The manager refuses requests already, yet the power change is still open until the kit reports
  // the connection's end.
  EXPECT_FALSE(confirmed());
  // The Android side's paths of the connection and the servers are gone.
  EXPECT_FALSE(Exists("/data/meridal/ovkspp3"));
  EXPECT_FALSE(Exists("/data/meridal/ovkspp65292"));
  EXPECT_TRUE(Exists("/data/meridal/ovkspp21"));
  size_t before = bttest::Deliveries::get().all().size();
  Event(OvkBtCmPrim8004{0x8004, 1, 0x000C, 9});
  ASSERT_TRUE(bttest::Deliveries::get().waitCount(before + 1));
  EXPECT_TRUE(confirmed());
}

TEST_F(BsmTest, ConnectConfirmGoesToTheWaitingClient) {
  PowerOnRegistered();
  Listener l3(3), l4(4);
  for (uint8_t ch : {3, 4}) {
    Request(0x0000);
    // The expected total works out to ch itself: 3 for the first client and 4 for the second, on
    // top of the two built-in servers.
    ASSERT_EQ(2u + ch - 2, WaitCm(0x0100, 2u + ch - 2).size());
    ChannelRegistered(ch);
    EXPECT_EQ((Bytes{0x00, 0x80, 1, ch, 0}), Answer());
  }
  // The event as filled in here names the phone but no client. Both clients connect to the same
  // phone, so the address alone cannot decide whose confirm it is.
  OvkBtCmPrim8001 c{};
  c.type = 0x8001;
  c.addr = kPhone;
  c.frameSize = 127;
  uint32_t channel;
  uint8_t rec[16];
  int none;
  // The first client connects to the phone...
  Request(0x0004, {3, 0, 0x56, 0x34, 0x12, 0x00, 0x78, 0xbc, 0x9a, 5});
  ASSERT_EQ(1u, WaitCm(0x0107).size());
  c.connection = 9;
  Event(c);
  ASSERT_TRUE(l3.Take(&channel, rec, &none));
  EXPECT_EQ((Bytes{0x04, 0x80, 1}), Answer());
  // ...then the second one: its confirm is not taken by the first.
  Request(0x0004, {4, 0, 0x56, 0x34, 0x12, 0x00, 0x78, 0xbc, 0x9a, 6});
  ASSERT_EQ(2u, WaitCm(0x0107, 2).size());
  c.connection = 11;
  Event(c);
  ASSERT_TRUE(l4.Take(&channel, rec, &none));
  EXPECT_EQ(6u, channel);
  EXPECT_EQ((Bytes{0x04, 0x80, 1}), Answer());
  // Both carry their own data.
  ASSERT_EQ(1, send(l4.conn(), "4", 1, MSG_NOSIGNAL));
  auto frames = WaitCm(0x0209);
  ASSERT_EQ(1u, frames.size());
  // The byte was sent on the second client's socket and leaves on connection 11, so the two
  // connections are not mixed up.
  EXPECT_EQ(11u, frames[0].as<OvkBtCmPrim0209>().connection);
}

TEST_F(BsmTest, PowerOffWindsAnAcceptingServerDownThroughKitEvents) {
  PowerOnRegistered();
  Request(0x0001, U32(1u << 16 | 12));
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 0x0C, 0xFF}), Answer());
  Request(0x0005, {0x0C, 0xFF, 0, 0});
  ASSERT_EQ(1u, WaitCm(0x0102).size());
  // Confirms the record that the accept caused to be registered and gives it handle 0x20. The sync
  // after it makes sure the server knows the handle before the power change arrives.
  Event(OvkBtCmPrim8109{0x8109, 0, 0x000C, 0xFF0C, 0x20});
  SyncBsm();
  auto confirmed = [] {
    for (auto& d : bttest::Deliveries::get().all())
      if (d.primClass == OVK_ANDROID_CONTROL_PRIM &&
          d.type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM)
        return true;
    return false;
  };
  OvkSchedMessagePut(ovk::test::KitQueueOf("OVK_ANDROID_CONTROL_HANDLER"),
                     OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlPowerStateChangeReqNew(
                         ovk::test::KitQueueOf("OVK_ANDROID_HF_HANDLER"), 1, 0, 0));
  auto cancel = WaitCm(0x0103);
  ASSERT_EQ(1u, cancel.size());
  EXPECT_EQ(12, cancel[0].as<OvkBtCmPrim0103>().channel);
  // Events of the running session change nothing now.
  Event(OvkBtCmPrim8009{0x8009, 1});
  Request(0x0000);
  EXPECT_EQ((Bytes{0x00, 0x80, 0, 0, 0}), Answer());
  EXPECT_FALSE(confirmed());
  // Cancelled with a record: the record goes first.
  Event(OvkBtCmPrim8000{0x8000, 0, 0x000C, 12});
  auto rm = WaitCm(0x011e);
  ASSERT_EQ(1u, rm.size());
  EXPECT_EQ(0x20u, rm[0].as<OvkBtCmPrim011e>().handle);
  EXPECT_FALSE(confirmed());
  size_t before = bttest::Deliveries::get().all().size();
  Event(OvkBtCmPrim8108{0x8108, 0, 0x000C, 0x20});
  // The accept request from before the power off is still owed an answer. It gets its failure once
  // the record is gone.
  EXPECT_EQ((Bytes{0x05, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}), Answer());
  ASSERT_TRUE(bttest::Deliveries::get().waitCount(before + 1));
  EXPECT_TRUE(confirmed());
  std::vector<uint8_t> unregistered;
  for (auto& r : Cm(0x0208)) unregistered.push_back(r.as<OvkBtCmPrim0208>().channel);
  std::sort(unregistered.begin(), unregistered.end());
  EXPECT_EQ((std::vector<uint8_t>{12, 19}), unregistered);
}

TEST_F(BsmTest, ClosedTransferServerIsAnnouncedOnceMoreAtPowerOff) {
  btipc::Client ops;
  OpsClient(ops);
  PowerOnRegistered();
  AcceptingOn12();
  EXPECT_EQ(0x0002, NextType(ops));
  // The Android side closes the accepting server: cancelled, closing notice.
  Request(0x0008, {0x0C, 0xFF});
  EXPECT_EQ((Bytes{0x07, 0x80}), Answer());
  ASSERT_EQ(1u, WaitCm(0x0103).size());
  EXPECT_EQ(0x0001, NextType(ops));
  // Power off tells the object-push client once more, then forgets it.
  PowerOff();
  EXPECT_EQ(0x0002, NextType(ops));
  ASSERT_TRUE(WaitPowerConfirmed());
  // A second cycle without a close: the next notices are the accept's and
  // the close's only.
  Restart();
  // Power goes off with no accept or close in this session, and no notice may come from that.
  PowerOff();
  ASSERT_TRUE(WaitPowerConfirmed());
  Restart();
  AcceptingOn12();
  EXPECT_EQ(0x0002, NextType(ops));
  Request(0x0008, {0x0C, 0xFF});
  EXPECT_EQ((Bytes{0x07, 0x80}), Answer());
  // An extra notice from the earlier power off would have been read as the accept's, and the
  // accept's own 0x0002 would then turn up here instead of 0x0001.
  EXPECT_EQ(0x0001, NextType(ops));
  ops.close();
}

TEST_F(BsmTest, IdleServerWithoutRecordClosesWithoutNotice) {
  btipc::Client ops;
  OpsClient(ops);
  PowerOnRegistered();
  AcceptingOn12();
  EXPECT_EQ(0x0002, NextType(ops));
  // The accept fails before the record is registered: the server is idle
  // on its channel with no record.
  Event(AcceptConfirm(12, 5, 1));
  EXPECT_EQ((Bytes{0x05, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}), Answer());
  Request(0x0008, {0x0C, 0xFF});
  EXPECT_EQ((Bytes{0x07, 0x80}), Answer());
  auto unreg = WaitCm(0x0208);
  ASSERT_EQ(1u, unreg.size());
  EXPECT_EQ(12, unreg[0].as<OvkBtCmPrim0208>().channel);
  // Neither a closing notice nor one at power off: the next notice is the
  // next accept's.
  PowerOff();
  ASSERT_TRUE(WaitPowerConfirmed());
  Restart();
  AcceptingOn12();
  // A closing notice, had one been sent, would have been queued first and read here as 0x0001.
  EXPECT_EQ(0x0002, NextType(ops));
  ops.close();
}

TEST_F(BsmTest, FailedRecordRemovalKeepsTheRecord) {
  PowerOnRegistered();
  Request(0x0001, U32(1u << 16 | 22));
  ASSERT_EQ(3u, WaitCm(0x0100, 3).size());
  ChannelRegistered(22);
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 22, 0xFF}), Answer());
  auto* m = static_cast<Bsm0009*>(btipc::NewMessage(OVK_ANDROID_BSM_PRIM, 0x0009, kAnswerQueue));
  ASSERT_NE(nullptr, m);
  m->id = 0xFF16;
  OvkMemFree(m->name);
  m->name = OvkStrDup("COM");
  ASSERT_TRUE(app_.send(6, OVK_ANDROID_BSM_PRIM, m));
  ConverterFreeMessage(OVK_ANDROID_BSM_PRIM, m);
  ASSERT_EQ(1u, WaitCm(0x0109).size());
  Event(OvkBtCmPrim8109{0x8109, 0, 0x000C, 0xFF16, 0x10001});
  EXPECT_EQ((Bytes{0x06, 0x80, 1, 0x16, 0xFF, 0, 0}), Answer());
  // The kit cannot remove it: failure answered, the record stays.
  Request(0x000a, U32(0xFF16));
  ASSERT_EQ(1u, WaitCm(0x011e).size());
  Event(OvkBtCmPrim8108{0x8108, 1, 0x000C, 0x10001});
  EXPECT_EQ((Bytes{0x08, 0x80, 0}), Answer());
  // The repeated request reaches the kit with the same handle, which shows that the failed removal
  // did not make the manager forget it.
  Request(0x000a, U32(0xFF16));
  auto rm = WaitCm(0x011e, 2);
  ASSERT_EQ(2u, rm.size());
  EXPECT_EQ(0x10001u, rm[1].as<OvkBtCmPrim011e>().handle);
  Event(OvkBtCmPrim8108{0x8108, 0, 0x000C, 0x10001});
  EXPECT_EQ((Bytes{0x08, 0x80, 1}), Answer());
  // Gone with it: a server of the Android side ends with its record.
  auto unreg = WaitCm(0x0208);
  ASSERT_EQ(1u, unreg.size());
  EXPECT_EQ(22, unreg[0].as<OvkBtCmPrim0208>().channel);
  // The server no longer exists, so this is refused without a kit event being needed.
  Request(0x000a, U32(0xFF16));
  EXPECT_EQ((Bytes{0x08, 0x80, 0}), Answer());
}

TEST_F(BsmTest, PortNegotiationAnswers) {
  const OvkBtRfcPortParams fixed = {7, 3, 0, 1, 2, 4, 0x11, 0x13, 0x3FFF};
  const OvkBtRfcPortParams asked = {3, 2, 1, 0, 1, 0, 0x21, 0x23, 0x0101};
  struct Case {
    bool active;
    uint8_t request;
    const OvkBtRfcPortParams& answer;
  } cases[] = {
      {false, 1, fixed}, {false, 0, asked}, {true, 1, fixed}, {true, 0, asked}, {true, 2, asked},
  };
  size_t n = 0;
  // Request value 1 is answered with the fixed parameters, and 0 and 2 with the ones that came in.
  // Being active makes no difference.
  for (auto& c : cases) {
    // Powers on once, ahead of the third row. The rows for the inactive manager therefore have to
    // stay first in the table.
    if (c.active && n == 2) PowerOnRegistered();
    Event(OvkBtCmPrim800c{0x800c, (uint32_t)(40 + n), c.request, asked});
    auto answers = WaitCm(0x020c, ++n);
    ASSERT_EQ(n, answers.size());
    auto a = answers.back().as<OvkBtCmPrim020c>();
    // n was incremented by the wait above, so the connection sent as 40 + n is now 40 + n - 1.
    EXPECT_EQ(40u + n - 1, a.connection);
    EXPECT_EQ(0, memcmp(&c.answer, &a.port, sizeof a.port))
        << "request " << (int)c.request << (c.active ? " active" : " inactive");
  }
}

TEST_F(BsmTest, RecordThatCannotGoOutMakesTheNextAcceptConnectAfresh) {
  PowerOnRegistered();
  Listener l(65292);
  int first = -1;
  AcceptOn12(l, 77, 127, &first);
  // The Android side drops the announcing connection; an accept asked for
  // during the connection runs on when it ends.
  l.Drop();
  // While connection 77 lasts this request is held back, and no new accept goes to the kit. The
  // sync makes sure the request is in before the connection ends.
  Request(0x0005, {0x0C, 0xFF, 0, 0});
  SyncBsm();
  Event(OvkBtCmPrim8004{0x8004, 1, 0x000C, 77});
  ASSERT_EQ(2u, WaitCm(0x0102, 2).size());
  // Its record has nowhere to go: failure, disconnect.
  Event(AcceptConfirm(12, 78));
  EXPECT_EQ((Bytes{0x05, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}), Answer());
  auto disc = WaitCm(0x0104);
  // One disconnect in all, for 78. Connection 77 was ended by the kit, so the manager had none to
  // ask for.
  ASSERT_EQ(1u, disc.size());
  EXPECT_EQ(78u, disc[0].as<OvkBtCmPrim0104>().connection);
  // The next accept connects to the listener anew.
  Request(0x0005, {0x0C, 0xFF, 0, 0});
  SyncBsm();
  Event(OvkBtCmPrim8004{0x8004, 1, 0x000C, 78});
  ASSERT_EQ(3u, WaitCm(0x0102, 3).size());
  // The failed write made the manager give up its old announcing connection, so this accept
  // connects again and the listener sees a new one.
  Event(AcceptConfirm(12, 79));
  uint32_t channel = 0;
  uint8_t record[16];
  int passed = -1;
  ASSERT_TRUE(l.Take(&channel, record, &passed));
  EXPECT_EQ(12u, channel);
  ASSERT_GE(passed, 0);
  EXPECT_EQ((Bytes{0x05, 0x80, 0x56, 0x34, 0x12, 0x00, 0x78, 0xbc, 0x9a, 1}), Answer());
  ASSERT_EQ(2, send(passed, "ok", 2, MSG_NOSIGNAL));
  auto frames = WaitCm(0x0209);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(79u, frames[0].as<OvkBtCmPrim0209>().connection);
  close(passed);
  close(first);
}

TEST_F(BsmTest, AcceptWithoutListenerFailsAndDisconnects) {
  PowerOnRegistered();
  AcceptingOn12();
  Event(AcceptConfirm(12, 30));
  EXPECT_EQ((Bytes{0x05, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}), Answer());
  auto disc = WaitCm(0x0104);
  ASSERT_EQ(1u, disc.size());
  EXPECT_EQ(30u, disc[0].as<OvkBtCmPrim0104>().connection);
  // The modem signals go out after a successful announcement, so a connection that fails before it
  // gets none.
  EXPECT_TRUE(Cm(0x020b).empty());
}

TEST_F(BsmTest, TakeoverFromAGoneOwnerFailsItsWaitingRequests) {
  PowerOnRegistered();
  uint16_t gone = GonePid();
  ASSERT_NE(0, gone);
  Request(0x0001, U32((uint32_t)gone << 16 | 8));
  ASSERT_EQ(3u, WaitCm(0x0100, 3).size());
  ChannelRegistered(8);
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 0x08, 0xFF}), Answer());
  Request(0x0005, {0x08, 0xFF, 0, 0});
  ASSERT_EQ(1u, WaitCm(0x0102).size());
  // While accepting a record request only waits.
  auto* m = static_cast<Bsm0009*>(btipc::NewMessage(OVK_ANDROID_BSM_PRIM, 0x0009, kAnswerQueue));
  ASSERT_NE(nullptr, m);
  // The name is left as the message was created, since this record is not meant to reach the kit.
  m->id = 0xFF08;
  ASSERT_TRUE(app_.send(6, OVK_ANDROID_BSM_PRIM, m));
  ConverterFreeMessage(OVK_ANDROID_BSM_PRIM, m);
  // A live process takes the server over: the gone owner's accept is
  // cancelled and answered, its record request too.
  Request(0x0001, U32(1u << 16 | 8));
  // The order counts: what the gone owner was waiting for is failed first, and then the new owner
  // gets its success.
  EXPECT_EQ((Bytes{0x05, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}), Answer());
  EXPECT_EQ((Bytes{0x06, 0x80, 0, 0, 0, 0, 0}), Answer());
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 0x08, 0xFF}), Answer());
  auto cancel = WaitCm(0x0103);
  ASSERT_EQ(1u, cancel.size());
  EXPECT_EQ(8, cancel[0].as<OvkBtCmPrim0103>().channel);
  EXPECT_TRUE(Cm(0x0109).empty());
  // Now the live owner holds it.
  Request(0x0001, U32(4321u << 16 | 8));
  EXPECT_EQ((Bytes{0x01, 0x80, 0, 0, 0}), Answer());
}

TEST_F(BsmTest, FileTransferServerNoticesReachTheirClass) {
  btipc::Client fts;
  ASSERT_TRUE(fts.connect());
  ASSERT_TRUE(fts.registerFor(0, 0, OVK_ANDROID_FTS_PRIM));
  ASSERT_TRUE(bttest::WaitRegistered(fts, OVK_ANDROID_FTS_PRIM, 0xFFFF, 0x0001));
  PowerOnRegistered();
  Request(0x0001, U32(1u << 16 | 24));
  ASSERT_EQ(3u, WaitCm(0x0100, 3).size());
  ChannelRegistered(24);
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 24, 0xFF}), Answer());
  // A record of class 0x1106 makes it a file-transfer server.
  auto* m = static_cast<Bsm0009*>(btipc::NewMessage(OVK_ANDROID_BSM_PRIM, 0x0009, kAnswerQueue));
  ASSERT_NE(nullptr, m);
  m->id = 0xFF18;
  OvkMemFree(m->name);
  m->name = OvkStrDup("FTP");
  // Compared with the serial port's UUID in SerialPortRecordAndItsLimits, just the first byte
  // differs, giving class 0x1106.
  const uint8_t uuid[16] = {0x06, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
                            0x80, 0x00, 0x00, 0x80, 0xFB, 0x34, 0x9B, 0x5F};
  memcpy(m->uuid, uuid, 16);
  ASSERT_TRUE(app_.send(6, OVK_ANDROID_BSM_PRIM, m));
  ConverterFreeMessage(OVK_ANDROID_BSM_PRIM, m);
  ASSERT_EQ(1u, WaitCm(0x0109).size());
  Event(OvkBtCmPrim8109{0x8109, 0, 0x000C, 0xFF18, 0x40});
  EXPECT_EQ((Bytes{0x06, 0x80, 1, 0x18, 0xFF, 0, 0}), Answer());
  Request(0x0005, {0x18, 0xFF, 0, 0});
  auto accept = WaitCm(0x0102);
  ASSERT_EQ(1u, accept.size());
  EXPECT_EQ(0x1106, accept[0].as<OvkBtCmPrim0102>().profile);
  // This class has its own notice numbers: 0x0008 for the accept and 0x0007 for the close, where
  // the object-push client gets 0x0002 and 0x0001.
  EXPECT_EQ(0x0008, NextType(fts));
  Request(0x0008, {0x18, 0xFF});
  EXPECT_EQ((Bytes{0x07, 0x80}), Answer());
  EXPECT_EQ(0x0007, NextType(fts));
  fts.close();
}

TEST_F(BsmTest, PowerOffEndsThroughLateKitEvents) {
  PowerOnRegistered();
  // An Android server accepting on channel 20 and the built-in one on 12,
  // whose record the kit has not confirmed yet.
  Request(0x0001, U32(1u << 16 | 20));
  ASSERT_EQ(3u, WaitCm(0x0100, 3).size());
  ChannelRegistered(20);
  EXPECT_EQ((Bytes{0x01, 0x80, 1, 20, 0xFF}), Answer());
  Request(0x0005, {20, 0xFF, 0, 0});
  ASSERT_EQ(1u, WaitCm(0x0102).size());
  AcceptingOn12();
  PowerOff();
  ASSERT_EQ(2u, WaitCm(0x0103, 2).size());
  // The remote connected to channel 20 before the cancel: disconnected,
  // the accept failed; a failed disconnection is asked again.
  Event(AcceptConfirm(20, 60));
  EXPECT_EQ((Bytes{0x05, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}), Answer());
  ASSERT_EQ(1u, WaitCm(0x0104).size());
  // Result 0x16 is taken as a failure and 1 as the end of the connection. A failed disconnection
  // must not count as done, or the power off would finish with the connection still up.
  Event(OvkBtCmPrim8004{0x8004, 0x16, 0x000C, 60});
  auto disc = WaitCm(0x0104, 2);
  ASSERT_EQ(2u, disc.size());
  EXPECT_EQ(60u, disc[1].as<OvkBtCmPrim0104>().connection);
  Event(OvkBtCmPrim8004{0x8004, 1, 0x000C, 60});
  SyncBsm();
  // Channel 20 is finished, but channel 12 still has a cancel and a record open.
  EXPECT_FALSE(PowerConfirmed());
  // The late record of channel 12 is removed again, also once its accept
  // is cancelled; its removal ends the power off.
  Event(OvkBtCmPrim8109{0x8109, 0, 0x000C, 0xFF0C, 0x30});
  Event(OvkBtCmPrim8000{0x8000, 0, 0x000C, 12});
  // Two removals of one handle: the first from the late record confirm, the second from the cancel
  // confirm. A single 0x8108 is enough to end the wait.
  auto rm = WaitCm(0x011e, 2);
  ASSERT_EQ(2u, rm.size());
  EXPECT_EQ(0x30u, rm[0].as<OvkBtCmPrim011e>().handle);
  SyncBsm();
  EXPECT_FALSE(PowerConfirmed());
  Event(OvkBtCmPrim8108{0x8108, 0, 0x000C, 0x30});
  EXPECT_EQ((Bytes{0x05, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}), Answer());
  ASSERT_TRUE(WaitPowerConfirmed());
  std::vector<uint8_t> unregistered;
  for (auto& r : Cm(0x0208)) unregistered.push_back(r.as<OvkBtCmPrim0208>().channel);
  std::sort(unregistered.begin(), unregistered.end());
  EXPECT_EQ((std::vector<uint8_t>{12, 19, 20}), unregistered);
}

TEST_F(BsmTest, KitDisconnectionReleasesAReadThreadAwaitingItsConfirm) {
  PowerOnRegistered();
  Request(0x0000);
  ASSERT_EQ(3u, WaitCm(0x0100, 3).size());
  ChannelRegistered(3);
  EXPECT_EQ((Bytes{0x00, 0x80, 1, 3, 0}), Answer());
  Listener l(3);
  Request(0x0004, {3, 0, 0x56, 0x34, 0x12, 0x00, 0x78, 0xbc, 0x9a, 5});
  ASSERT_EQ(1u, WaitCm(0x0107).size());
  OvkBtCmPrim8001 c{};
  c.type = 0x8001;
  c.addr = kPhone;
  c.connection = 9;
  c.frameSize = 127;
  Event(c);
  uint32_t channel;
  uint8_t rec[16];
  int none;
  ASSERT_TRUE(l.Take(&channel, rec, &none));
  EXPECT_EQ((Bytes{0x04, 0x80, 1}), Answer());
  // A frame out, its confirm never comes: the remote goes away instead.
  ASSERT_EQ(1, send(l.conn(), "x", 1, MSG_NOSIGNAL));
  ASSERT_EQ(1u, WaitCm(0x0209).size());
  // The reader waits for a 0x8009 that will not come. The disconnection has to release it, or the
  // socket would stay open and the reads below would time out.
  Event(OvkBtCmPrim8004{0x8004, 1, 0x000C, 9});
  uint8_t byte;
  pollfd p{l.conn(), POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 10000));
  EXPECT_EQ(0, recv(l.conn(), &byte, 1, 0));
  auto unreg = WaitCm(0x0208);
  ASSERT_EQ(1u, unreg.size());
  EXPECT_EQ(3, unreg[0].as<OvkBtCmPrim0208>().channel);
  EXPECT_FALSE(Exists("/data/meridal/ovkspp3"));
  // The kit reported the end itself, so the manager has nothing to disconnect.
  EXPECT_TRUE(Cm(0x0104).empty());
}

}  // namespace
