// The protocol operations of the client tables: checks, pending codes, what
// reaches the iAP1 engine, the iAP2 answers, and one reply per request.
#include <appledevd/devices.h>
#include <iap1/iap1.h>

#include <functional>
#include <set>

#include "daemon_fixture.h"

namespace appledevd::test {
namespace {

using Make = std::function<serialize_value*()>;

// The tables hold makers rather than values, so each call builds a new tree. The last table test
// relies on that: it sends the value of one maker with code after code.
Make I(int v) {
  return [v] { return serialize_int(v); };
}
// The text is copied into a std::string that the lambda owns, so the maker does not depend on the
// lifetime of the pointer it was given.
Make S(const char* t) {
  std::string s = t;
  return [s] { return serialize_string(s.c_str()); };
}
Make Ints(std::vector<int> v) {
  return [v] {
    serialize_value* a = serialize_array();
    for (int x : v) serialize_array_add(a, serialize_int(x));
    return a;
  };
}
// A struct value of n zero bytes, used where only the size or the error matters. Struct(8 * 18)
// and Struct(144) are the same size, while Struct(4) and Struct(100) are refused by the codes they
// are sent with.
Make Struct(size_t n) {
  return [n] {
    std::vector<uint8_t> b(n, 0);
    return serialize_struct(b.data(), static_cast<uint32_t>(n));
  };
}
// A null value stands for a request that carries no value at all, which is different from an empty
// array or an empty string.
const Make kNone = [] { return static_cast<serialize_value*>(nullptr); };

class HandlerTest : public DaemonTest {
 protected:
  // The assertion is fatal, so when the daemon does not start, gtest skips the test body instead
  // of running it against nothing.
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_TRUE(start());
  }
  // The index follows the order of the add_device calls: 0 is the first device a test adds, 1 the
  // second. A failed assertion here only leaves this helper; the calling test goes on.
  void open(RawClient& c, int index) {
    Tree t = c.call(IPOD_FN_OPEN_SESSION, serialize_int(index));
    ASSERT_EQ(t.i("result"), 1);
  }
  // Device state belongs to the loop, so tests change it there and not from their own thread.
  // Capturing by reference is possible because on_loop returns only after the function has run.
  void set_extended(ipod_device_session* d, int ext) {
    on_loop([&] { d->session->extended = ext; });
  }
  // The only client's pending code.
  int pending_of_first_client() {
    // -1 means that no client is connected, which keeps that case apart from a connected client
    // that is idle, whose code is 0.
    int p = -1;
    on_loop([&] { p = ctx_->clients ? ctx_->clients->pending : -1; });
    return p;
  }
  // The messages of this type the engine was handed, once there is one
  // (10 s of real time at most; none then). The loop reads the request some
  // time after it was sent.
  std::vector<Iap1Record> posted(uint32_t type) {
    // The predicate both fetches and tests: each try overwrites got, so after success it holds the
    // records that ended the wait, and after a timeout it is empty.
    std::vector<Iap1Record> got;
    hu::test::eventually_true([&] { return !(got = Recorder::get().iap1_of_type(type)).empty(); });
    return got;
  }
  bool wait_posted(uint32_t type) { return !posted(type).empty(); }
  // The engine answers the session's waiting client with this code.
  void engine_answers(ipod_device_session* d, int code, serialize_value* tree) {
    // The code has to equal the pending code of the client, or the answer reaches nobody.
    // reply_client leaves the tree with its caller, so this helper frees it; pass a newly made
    // tree and do not use it afterwards.
    on_loop([&] { reply_client(d->session, code, tree); });
    serialize_free(tree);
  }
};

// Every iAP1 row: what the engine is handed and the pending code the
// engine's answer finds the client by.
TEST_F(HandlerTest, Iap1RowsPostTheirCommandAndWaitForTheEngine) {
  // The device is put in state 1 because the handlers refuse many of these codes while extended is
  // 0 or 4, as the next test shows.
  ipod_device_session* d = add_device({.serial = "P1", .protocol = 1});
  set_extended(d, 1);
  // Reading a row: {37, I(5000), 60, "position=5000", 23} means that request 37 with the int 5000
  // must reach the engine as a message of type 60 with that text, and leave the client pending
  // with code 23 until the engine answers with 23.
  struct Row {
    int code;
    Make value;
    uint32_t type;
    const char* text;  // the message's text; none: not compared
    int pending;
  } rows[] = {
      {8, kNone, 7, "", 2},
      {9, S("ML1"), 110, "mlid=ML1", 3},
      {10, kNone, 10, "", 4},
      {11, kNone, 9, "", 5},
      {12, kNone, 8, "", 6},
      {13, kNone, 16, "", 7},
      {14, kNone, 15, "", 8},
      {15, kNone, 17, "", 9},
      {16, kNone, 104, "", 11},
      {17, kNone, 105, "", 12},
      {18, Struct(8 * 18), 108, nullptr, 13},
      {19, Struct(144), 109, nullptr, 14},
      {20, Struct(392), 120, nullptr, 15},
      {21, kNone, 113, "", 16},
      {22, S("ML1"), 111, "mlid=ML1", 47},
      {23, S("ML1"), 112, "mlid=ML1", 48},
      {24, kNone, 118, "", 49},
      {25, kNone, 119, "", 50},
      {26, [] { return texts({"ML1", "7"}); }, 115, "mlid=ML1;lastrevision=7", 51},
      {27, kNone, 132, "", 17},
      {28, kNone, 131, "", 18},
      {29, kNone, 133, "", 19},
      {30, kNone, 11, "", 20},
      {31, kNone, 12, "", 21},
      {32, kNone, 13, "", 22},
      {37, I(5000), 60, "position=5000", 23},
      {38, I(3), 130, "index=3", 104},
      {39, kNone, 51, "", 24},
      {40, kNone, 23, "", 89},
      {41, kNone, 24, "", 90},
      {42, kNone, 25, "", 91},
      {43, I(2), 20, "track_index=2", 25},
      {44, Ints({2, 9}), 21, "track_index=2;track_time_position=9", 26},
      {45, I(2), 22, nullptr, 27},
      {46, kNone, 54, "", 28},
      {47, kNone, 106, "", 29},
      {48, kNone, 107, "", 30},
      {49, Ints({500, 1}), 116, "current=500;ifcharge=1", 31},
      {50, kNone, 55, "", 32},
      {51, I(1), 30, "option=1", 33},
      {52, kNone, 26, "", 34},
      {53, I(2), 33, "option=2", 35},
      {54, kNone, 35, "", 36},
      {55, I(4), 56, "type=4", 37},
      {56, I(1), 57, "type=1", 38},
      {57, Ints({3, 1}), 58, "index=3;view=1", 39},
      {58, Ints({0, 10}), 59, "offset=0;count=10", 40},
      {60, Ints({1, 2}), 62, "key=1;value=2", 42},
      {61, I(1), 61, "key=1", 43},
      {63, kNone, 63, "", 44},
      {64, I(1), 69, "state=1", 54},
      {65, kNone, 64, nullptr, 45},
      {66, kNone, 65, "", 46},
      {67, I(1), 66, "option=1", 52},
      {68, I(1), 67, "option=1", 53},
      {69, I(6), 68, "button=playpause", 55},
      {70, kNone, 49, "", 56},
      {71, kNone, 70, "", 57},
      {72, S("com.example.app"), 71, "application=com.example.app", 58},
      {73, I(1), 72, "button=1", 59},
      {74, I(1), 73, "button=1", 60},
      {75, I(1), 74, "button=1", 61},
      {76, I(1), 75, "button=1", 62},
      {77, I(1), 76, "button=1", 63},
      {78, I(4), 77, "track_index=4", 64},
      {79, I(1), 78, "type=1", 65},
      {80, Ints({1, 2, 3}), 79, nullptr, 66},
      {81, Ints({1, 2, 3}), 80, nullptr, 67},
      {82,
       [] {
         // Built by hand because Ints can only hold ints. The third int is the length of the blob
         // that follows, here 2, and comes out as data_len=2.
         serialize_value* a = serialize_array();
         for (int v : {0, 1, 2}) serialize_array_add(a, serialize_int(v));
         // The two bytes appear unchanged in the message text. Neither may be zero, since the text
         // is compared through c_str() and would end at the first zero byte.
         uint8_t b[2] = {0xAB, 0xCD};
         serialize_array_add(a, serialize_bytes(b, 2));
         return a;
       },
       81, "cur=0;max=1;data_len=2;data=\xAB\xCD", 68},
      {83, kNone, 82, "", 69},
      {84, I(4), 83, "lingo=4", 70},
      {85, I(10), 84, "delay=10", 71},
      {86, I(100), 85, "value=100", 72},
      {87, I(1), 86, "value=1", 73},
      {88, Ints({1, 0x102, 3, 4, 5, 6, 7, 8}), 87,
       "duration=1;source=2;controllertype=3;direction=4;action=5;type=6;moved=7;total=8", 74},
      {89, I(0x101), 88, "type=1", 75},
      {90, kNone, 89, "", 76},
      {91,
       [] {
         // The first int becomes type and the other five become data0 to data4; the string after
         // them ends up in data4_str.
         serialize_value* a = serialize_array();
         for (int v : {1, 2, 3, 4, 5, 6}) serialize_array_add(a, serialize_int(v));
         serialize_array_add(a, serialize_string("hi"));
         return a;
       },
       90, "type=1;data0=2;data1=3;data2=4;data3=5;data4=6;data4_str=hi", 77},
      {92, I(1), 91, "type=1", 78},
      {93, Ints({1, 2}), 92, "type=1;value=2", 79},
      {94, I(1), 93, "type=1", 80},
      {95, I(1), 94, "type=1", 81},
      {96, Ints({1, 2, 3, 4, 5}), 95, "index=1;vid=2;pid=3;country_code=4;usb_hid_report=5", 82},
      {97, Ints({1, 2, 3}), 96, "index=1;report_type=2;usb_hid_report=3", 83},
      {98, Ints({1}), 97, "type=1", 84},
      {99, Ints({1, 2}), 98, "type=1;index=2", 85},
      {100, I(1), 99, "index=1", 86},
      {101, Ints({1, 2}), 100, "type=1;index=2", 87},
      {102, Ints({1, 2}), 101, "type=1;index=2", 88},
      {113, kNone, 123, "", 97},
      {114, Ints({1, 0}), 124, "index=1;isresotre=0", 98},
      {115, kNone, 125, "", 99},
      {116, I(2), 126, "index=2", 100},
      {117, kNone, 127, "", 101},
      {118, kNone, 128, "", 102},
      {119, Ints({1, 1}), 129, "state=1;isresotre=1", 103},
      {125, kNone, 135, "", 111},
      {126, kNone, 136, "", 112},
      {127, I(1), 137, "index=1", 113},
      {128, I(1), 138, "index=1", 114},
      {129,
       [] {
         // The eight bytes are read with the least significant first, so 05 00 00 00 00 00 00 00
         // becomes track_uid=5.
         serialize_value* a = serialize_array();
         uint8_t b[8] = {5, 0, 0, 0, 0, 0, 0, 0};
         serialize_array_add(a, serialize_bytes(b, 8));
         return a;
       },
       139, "track_uid=5", 115},
  };
  // One client serves all the rows, so each row must be finished with the engine's answer before
  // the next request goes out.
  RawClient c;
  open(c, 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    // Forgets the messages of the row before, so got[0] below can only come from this request.
    Recorder::get().reset();
    // A tid derived from the code, such as 1037 for code 37, ties the reply to its row.
    uint16_t tid = static_cast<uint16_t>(1000 + r.code);
    ASSERT_TRUE(c.send(tid, static_cast<uint8_t>(r.code), r.value()));
    std::vector<Iap1Record> got = posted(r.type);
    ASSERT_FALSE(got.empty()) << "nothing posted";
    // Only a null text skips the comparison; "" demands a message without text. Some texts also
    // show narrowing: code 88 sends 0x102 and expects source=2, and code 89 sends 0x101 and
    // expects type=1, so only the low byte is kept.
    if (r.text) {
      EXPECT_EQ(std::string(got[0].data.c_str()), r.text);
    }
    EXPECT_EQ(got[0].session, d->session->number);
    // This has to follow the wait in posted(): just after the send the loop may not have read the
    // request yet, and the code would still be 0.
    EXPECT_EQ(pending_of_first_client(), r.pending);
    // The answer is an array holding just the request code, [37] for code 37, so the checks below
    // show that the engine's tree reaches the client with its content intact.
    engine_answers(d, r.pending, Ints({r.code})());
    RawClient::Packet p;
    ASSERT_TRUE(c.reply(&p));
    EXPECT_EQ(p.tid, tid);
    ASSERT_EQ(serialize_type(p.tree.v), static_cast<uint32_t>(SERIALIZE_TYPE_ARRAY));
    EXPECT_EQ(serialize_get_int(p.tree.at(0)), r.code);
  }
}

// Failures answer at once and leave the client idle.
TEST_F(HandlerTest, Iap1ChecksAnswerBeforeAnythingIsPosted) {
  // The order of the two calls matters: device 0 in the cases is the protocol 1 device, device 1
  // the one with protocol 0.
  ipod_device_session* one = add_device({.serial = "P1", .protocol = 1});
  ipod_device_session* zero = add_device({.serial = "P0", .protocol = 0});
  // Each case expects one error text, so it also fixes which check comes first when several would
  // fail. Code 99 with extended 0 must report the missing extended format, while code 37 in the
  // same state reports the unfinished initialization.
  struct Case {
    int device;  // -1 unbound
    int extended;
    int code;
    Make value;
    const char* error;
  } cases[] = {
      {0, 1, 51, I(-1), "shuffle options is not valid"},
      {-1, 1, 37, S("10"), "invalid argument"},  // type before session
      {-1, 1, 8, kNone, "session is not opened"},
      {0, 4, 15, kNone, "session still in initialize process"},
      {0, 0, 37, I(1), "session still in initialize process"},
      {0, 0, 99, Ints({1, 2}), "Device does not support extended format."},
      {1, 0, 99, Ints({1, 2}), "Device does not support extended format."},
      {0, 1, 58, Ints({0, 0}), "Bad parameters"},
      {0, 1, 58, Ints({-1, 3}), "Bad parameters"},
      {0, 1, 60, Ints({1, -2}), "Bad parameters"},
      {0, 1, 80, Ints({1, -2, 0}), "Bad parameters"},
      {0, 1, 69, I(13), "navigate video out options is not valid"},
      {0, 1, 69, I(-1), "navigate video out options is not valid"},
      {0, 1, 22, Ints({1}), "invalid argument"},
      {0, 1, 22, kNone, "start lib update uid is not valid"},
      {0, 1, 9, kNone, "play current selection uid is not valid"},
      {0, 1, 23, kNone, "stop lib update uid is not valid"},
      {0, 1, 18, kNone, "invalid argument"},
      {0, 1, 18, Struct(4), "invalid argument"},  // shorter than its count says
      {0, 1, 88, Ints({1, 2, 3}), "invalid argument"},
      {0, 1, 26, [] { return texts({"ML1"}); }, "invalid argument"},
      {0, 1, 72, kNone, "invalid argument"},
      {0, 1, 38, I(-3), "invalid parameter"},
      {0, 1, 43, I(-1), "current track artwork times index is not valid"},
      {0, 1, 73, I(-1), "simple context button is not valid"},
      {0, 1, 84, I(-1), "lingo id is not valid"},
      {0, 1, 129, Ints({1}), "invalid argument"},
      {0, 1, 82, Ints({0, 1, 4}), "invalid argument"},
  };
  ipod_device_session* devs[] = {one, zero};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.code << " on " << k.device);
    Recorder::get().reset();
    // Both devices get the value, whichever one the case opens, so nothing is left over from the
    // case before.
    for (auto* d : devs) set_extended(d, k.extended);
    // A new client per case starts without a device, which the cases with device -1 need.
    RawClient c;
    if (k.device >= 0) open(c, k.device);
    Tree t = c.call(static_cast<uint8_t>(k.code), k.value());
    EXPECT_EQ(t.i("errorno"), -1);
    EXPECT_EQ(t.s("error"), k.error);
    // The reply can arrive while the handler is still running on the loop. An empty function run
    // there lets it finish, so a message posted after the reply would be seen by the next check.
    on_loop([] {});
    EXPECT_TRUE(Recorder::get().iap1.empty());
    EXPECT_EQ(pending_of_first_client(), 0);
  }
  // The same MUTE passes on a device that does not speak iAP1 yet.
  set_extended(zero, 4);
  RawClient c;
  open(c, 1);
  Recorder::get().reset();
  ASSERT_TRUE(c.send(1, 15));
  // One MUTE request, code 15, gives two messages, types 17 and 18. Waiting for 18 covers both as
  // long as 17 is posted no later, which the counts below rely on.
  ASSERT_TRUE(wait_posted(18)) << "nothing of type 18";
  EXPECT_EQ(Recorder::get().iap1_of_type(17).size(), 1u);
  EXPECT_EQ(Recorder::get().iap1_of_type(18).size(), 1u);
  // A second request while the first waits (no serialisation here).
  Tree busy = c.call(8);
  // The first request is still pending because no engine answers here, so the second is refused at
  // once instead of being queued.
  EXPECT_EQ(busy.s("error"), "session status is not ready");
}

// These codes are answered by the handler itself: nothing calls engine_answers here, and the
// client's pending code must be 0 afterwards even when a message went to the engine.
TEST_F(HandlerTest, Iap1ImmediateRowsAnswerOneAndLingoOptionsReadTheDevice) {
  ipod_device_session* d = add_device({.serial = "P1", .protocol = 1});
  set_extended(d, 1);
  on_loop([&] {
    d->iap1_lingo_options[1] = 0x0102030405060708ull;  // lingo 4
    d->iap1_lingo_options[5] = 0x1Cull;                // lingo 2
  });
  // A client without a device gets eight zero bytes for code 7 and not an error.
  RawClient unbound;
  Tree none = unbound.call(7, serialize_int(4));
  uint32_t n = 0;
  const uint8_t* b = static_cast<const uint8_t*>(serialize_get_bytes(none.v, &n));
  // This must be a fatal check: the next line reads eight bytes from b, which a shorter reply
  // would not hold.
  ASSERT_EQ(n, 8u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 8), std::vector<uint8_t>(8, 0));

  RawClient c;
  open(c, 0);
  // The 64-bit options are sent with the most significant byte first: 0x0102030405060708 becomes 1
  // to 8, and 0x1C becomes seven zeros and then 0x1C. Lingoes 1 and 0x0E, for which the test set
  // nothing, still answer with eight bytes, all zero.
  struct {
    int lingo;
    std::vector<uint8_t> bytes;
  } lingos[] = {{4, {1, 2, 3, 4, 5, 6, 7, 8}}, {2, {0, 0, 0, 0, 0, 0, 0, 0x1C}},
                {1, std::vector<uint8_t>(8, 0)}, {0x0E, std::vector<uint8_t>(8, 0)}};
  for (auto& l : lingos) {
    Tree t = c.call(7, serialize_int(l.lingo));
    b = static_cast<const uint8_t*>(serialize_get_bytes(t.v, &n));
    ASSERT_EQ(n, 8u);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8), l.bytes) << l.lingo;
  }

  Tree loc = c.call(108, serialize_string("$GPGGA"));
  EXPECT_EQ(serialize_get_int(loc.v), 1);
  // There is no wait here, so the check relies on the message being posted before the reply is
  // sent. The length in the text is that of the string: "$GPGGA" has 6 characters.
  ASSERT_EQ(Recorder::get().iap1_of_type(140).size(), 1u);
  EXPECT_EQ(std::string(Recorder::get().iap1_of_type(140)[0].data.c_str()),
            "location_data=$GPGGA;location_data_len=6");
  EXPECT_EQ(pending_of_first_client(), 0);

  // Code 107 takes two ints and a blob. The second int is the size of the blob, 2 for the bytes 9
  // and 8.
  serialize_value* eap = serialize_array();
  serialize_array_add(eap, serialize_int(3));
  serialize_array_add(eap, serialize_int(2));
  uint8_t bytes[2] = {9, 8};
  serialize_array_add(eap, serialize_bytes(bytes, 2));
  Tree ea = c.call(107, eap);
  EXPECT_EQ(serialize_get_int(ea.v), 1);
  EXPECT_EQ(Recorder::get().iap1_of_type(134).size(), 1u);
  EXPECT_EQ(pending_of_first_client(), 0);
}

// A waiting client hears that its device went away.
TEST_F(HandlerTest, WaitingClientIsAnsweredWhenItsDeviceGoes) {
  ipod_device_session* d = add_device({.serial = "P1", .protocol = 1});
  set_extended(d, 1);
  RawClient c;
  open(c, 0);
  // send and not call, because call waits for a reply and none comes until the device is removed.
  // Code 8 is posted as type 7 and leaves pending code 2.
  ASSERT_TRUE(c.send(9, 8));
  ASSERT_TRUE(wait_posted(7)) << "nothing of type 7";
  // The client must be known to be waiting before the device goes. A request handled only after
  // the removal gets the same error text, so the reply alone would not tell the two cases apart.
  ASSERT_EQ(pending_of_first_client(), 2);
  remove_device(d);
  RawClient::Packet p;
  ASSERT_TRUE(c.reply(&p));
  EXPECT_EQ(p.tid, 9);
  EXPECT_EQ(p.tree.i("errorno"), -1);
  EXPECT_EQ(p.tree.s("error"), "session is not opened");
  // The connection outlives the device: the client can still send requests, but is no longer bound
  // to anything.
  Tree after = c.call(8);
  EXPECT_EQ(after.s("error"), "session is not opened");
}

// Opening another device ends the wait on the first. The client must get two replies in a fixed
// order: the failure of the request it was waiting for, tid 9, and then the result of the open,
// tid 10.
TEST_F(HandlerTest, OpeningAnotherDeviceWhileWaitingAnswersTheWait) {
  // Not yet speaking iAP1: its requests are not serialised.
  ipod_device_session* d = add_device({.serial = "P0", .protocol = 0});
  add_device({.serial = "P2", .protocol = 2, .io = true});
  set_extended(d, 1);
  RawClient c;
  open(c, 0);
  ASSERT_TRUE(c.send(9, 8));
  ASSERT_TRUE(wait_posted(7)) << "nothing of type 7";
  ASSERT_EQ(pending_of_first_client(), 2);
  // Sent without waiting for the result, because the first packet to arrive belongs to the earlier
  // request and the test reads both in turn.
  ASSERT_TRUE(c.send(10, IPOD_FN_OPEN_SESSION, serialize_int(1)));
  RawClient::Packet p;
  ASSERT_TRUE(c.reply(&p));
  EXPECT_EQ(p.tid, 9);
  EXPECT_EQ(p.tree.s("error"), "session is not opened");
  ASSERT_TRUE(c.reply(&p));
  EXPECT_EQ(p.tid, 10);
  EXPECT_EQ(p.tree.i("result"), 1);
  // The engine's late answer finds nobody.
  engine_answers(d, 2, serialize_int(1));
  // Code 46 on the iAP2 device answers with a tree of its play state. The late answer was the
  // plain int 1, which has no such key, so it cannot be mistaken for this reply.
  Tree state = c.call(46);
  EXPECT_TRUE(state.has("current_play_status"));
}

// ---- iAP2

TEST_F(HandlerTest, Iap2MediaButtonsCheckPlaybackStateThenAnswerUnsupported) {
  ipod_device_session* d = add_device({.serial = "P2", .protocol = 2, .io = true});
  RawClient c;
  open(c, 0);
  // errorno tells the two refusals apart: -1 for a playback state or value that does not fit, -2
  // for a request that passed those checks but has no iAP2 counterpart. Code 8 gives -1 in state 1
  // and -2 in states 0 and 2.
  struct Case {
    int state;
    int code;
    Make value;
    int errorno;
    const char* error;
  } cases[] = {
      {1, 8, kNone, -1, "Cannot play because the playback state is not pause/stop"},
      {0, 8, kNone, -2, "Feature not supported for protocol IAP2"},
      {2, 8, S("x"), -2, "Feature not supported for protocol IAP2"},
      {2, 12, kNone, -1, "Cannot pause because the playback state is not playing"},
      {0, 11, kNone, -1, "Cannot stop(pause) because the playback state is not playing"},
      {1, 12, kNone, -2, "Feature not supported for protocol IAP2"},
      {1, 32, kNone, -1,
       "Cannot stop ffw/rew because the the playback state is not ffw/rew or pause(after fast "
       "backwarding to time position 0)"},
      {5, 32, kNone, -2, "Feature not supported for protocol IAP2"},
      {1, 51, I(1), -2, "Feature not supported for protocol IAP2"},
      {1, 53, Ints({1}), -2, "Feature not supported for protocol IAP2"},
      {1, 15, I(1), -1, "invalid argument"},
  };
  // These codes must give -2 in the state the device starts with. Codes 8, 11, 12 and 32 are left
  // to the table because their answer depends on the playback state.
  for (int code : {10, 13, 14, 15, 16, 17, 27, 28, 29, 30, 31, 33, 34, 35, 36}) {
    Tree t = c.call(static_cast<uint8_t>(code));
    EXPECT_EQ(t.i("errorno"), -2) << code;
    EXPECT_EQ(pending_of_first_client(), 0);
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    on_loop([&] { d->io->state.play_state = k.state; });
    Tree t = c.call(static_cast<uint8_t>(k.code), k.value());
    EXPECT_EQ(t.i("errorno"), k.errorno);
    EXPECT_EQ(t.s("error"), k.error);
    EXPECT_EQ(pending_of_first_client(), 0);
    // Once the request is answered, the device must not go on pointing to the client.
    on_loop([&] { EXPECT_EQ(d->current_client, nullptr); });
  }
}

// Without a link every message is refused with the row's text, and the
// client is idle again.
TEST_F(HandlerTest, Iap2MessagesAnswerTheirFailureWhenTheLinkRefuses) {
  add_device({.serial = "P2", .protocol = 2, .ml_uid = "ML", .io = true});
  RawClient c;
  open(c, 0);
  // The count is passed separately from the ids so that a case can make them disagree:
  // play_items(2, {id8}) announces two items and carries one. The int after the count is 0 in each
  // of these requests.
  auto play_items = [](int count, std::vector<std::vector<uint8_t>> ids) {
    return [count, ids] {
      serialize_value* a = serialize_array();
      serialize_array_add(a, serialize_int(count));
      serialize_array_add(a, serialize_int(0));
      for (auto& id : ids) serialize_array_add(a, serialize_bytes(id.data(), id.size()));
      return a;
    };
  };
  // An item id must be 8 bytes long; id7 is one byte short and has to be refused as an invalid
  // argument.
  std::vector<uint8_t> id8(8, 1), id7(7, 1);
  // The error text shows how far a request got. "unable to ..." means that its value was accepted
  // and the sending failed; "invalid argument" means that it was stopped at the value.
  struct Case {
    int code;
    Make value;
    const char* error;
  } cases[] = {
      {9, S("ML"), "unable to start media lib updates"},
      {18, play_items(1, {id8}), "unable to play media library items"},
      {19, Struct(144), "unable to play collection"},
      {22, S("ML"), "unable to start media lib updates"},
      {23, S("ML"), "unable to stop media lib updates"},
      {24, kNone, "unable to start USB audio device"},
      {25, kNone, "unable to stop USB audio device"},
      {26, [] { return texts({"ML", "3"}); }, "unable to start media lib updates"},
      {49, Ints({1000, 1}), "unable to update power source"},
      {72, S("com.example"), "unable to launch application"},
      {90, kNone, "unable to send wifi_connection_info"},
      {104, kNone, "unable to start BT connection updates"},
      {105, kNone, "unable to stop BT connection updates"},
      {108, S("$GPGGA"), "unable to send localization_info"},
      {120, I(1), "unable to start Telephony callstate information"},
      {121, kNone, "unable to stop Telephony callstate information"},
      {122, Ints({1, 2, 3, 4, 5}), "unable to send vehicle_status_updates"},
      {123, kNone, "unable to start telephony updates"},
      {124, kNone, "unable to stop telephony updates"},
      {107,
       [] {
         serialize_value* a = serialize_array();
         serialize_array_add(a, serialize_int(1));
         serialize_array_add(a, serialize_int(1));
         uint8_t b = 7;
         serialize_array_add(a, serialize_bytes(&b, 1));
         return a;
       },
       "unable to send EAP datagram"},
      // Malformed values, before any state change.
      {22, Ints({1}), "invalid argument"},
      {18, play_items(8001, {}), "invalid argument"},
      {18, play_items(-1, {}), "invalid argument"},
      {18, play_items(2, {id8}), "invalid argument"},
      {18, play_items(1, {id7}), "invalid argument"},
      {18, kNone, "invalid argument"},
      {19, Struct(100), "invalid argument"},
      {49, kNone, "invalid argument"},
      {122, Ints({1, 2}), "invalid argument"},
      {120, kNone, "invalid argument"},
      {107, Ints({1, 1}), "invalid argument"},
      {103, kNone, "invalid argument"},
      {103, I(1), "ipod-daemon was not started with -b parameter"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    Tree t = c.call(static_cast<uint8_t>(k.code), k.value());
    EXPECT_EQ(t.i("errorno"), -1);
    EXPECT_EQ(t.s("error"), k.error);
    // A refused message has to clear the pending code, or the client would still count as waiting
    // when the next case sends its request.
    EXPECT_EQ(pending_of_first_client(), 0);
  }
  // A temporary client that never opens a session: a valid value does not help without a device.
  Tree unbound = RawClient().call(22, serialize_string("ML"));
  EXPECT_EQ(unbound.s("error"), "session is not opened");
}

TEST_F(HandlerTest, Iap2StateQueriesAnswerFromTheNowPlayingState) {
  ipod_device_session* d = add_device({.serial = "P2", .protocol = 2, .io = true});
  RawClient c;
  open(c, 0);
  // Before a library uid is set, code 21 answers with an error; the same request after the setters
  // returns the uid.
  Tree uid = c.call(21);
  EXPECT_EQ(uid.s("error"), "MediaLibUID is NULL");
  // The setters run on the loop, in a single call, so the queries that follow see all the values
  // together.
  on_loop([&] {
    ipod_set_track_title(nullptr, d, "Song");
    ipod_set_track_artist(nullptr, d, "Band");
    ipod_set_track_album(nullptr, d, "Album");
    ipod_set_track_length(nullptr, d, 200000);
    ipod_set_track_position(nullptr, d, 1500);
    ipod_set_track_index(nullptr, d, 3);
    ipod_set_number_of_tracks(nullptr, d, 12);
    ipod_set_play_state(nullptr, d, 1);
    ipod_set_shuffle_mode(nullptr, d, 1);
    ipod_set_repeat_mode(nullptr, d, 2);
    ipod_set_current_draw(nullptr, d, 1000);
    ipod_set_if_charge(nullptr, d, 1);
    // The setter takes a code and not a rate: 7 is reported as 44100 by request 40 below.
    ipod_set_sample_rate(nullptr, d, 7);
    ipod_set_chapter_index(nullptr, d, 2);
    ipod_set_bluetooth_connection(nullptr, d, "A2DP");
    ipod_set_current_media_library_uid(nullptr, d, "LIB-1");
  });
  // The std::string makes this a comparison of text and not of pointers.
  EXPECT_EQ(serialize_get_string(c.call(21).v), std::string("LIB-1"));
  // Code 39 ignores a value it does not need, whereas code 46 refuses one, as the end of this test
  // checks.
  Tree info = c.call(39, serialize_string("ignored"));
  EXPECT_EQ(info.i("current_track_info"), 1);
  EXPECT_EQ(info.s("title"), "Song");
  EXPECT_EQ(info.s("artist"), "Band");
  EXPECT_EQ(info.s("album"), "Album");
  // Fields that were not set still appear in the reply, with defaults: an empty chapter title here
  // and a chapter_count of -1 below.
  EXPECT_EQ(info.s("chapter"), "");
  EXPECT_EQ(info.i("length"), 200000);
  EXPECT_EQ(info.i("position"), 1500);
  EXPECT_EQ(info.i("track_index"), 3);
  EXPECT_EQ(info.i("number_of_tracks"), 12);
  EXPECT_EQ(info.i("state"), 1);
  EXPECT_EQ(info.i("chapter_count"), -1);
  EXPECT_TRUE(info.has("timestamp") && info.has("timestamp_usec"));
  EXPECT_EQ(c.call(40).i("sample_rate"), 44100);
  EXPECT_TRUE(c.call(41).has("is_audiobook_explicitly"));
  Tree play = c.call(46);
  EXPECT_EQ(play.i("current_play_status"), 1);
  EXPECT_EQ(play.i("length"), 200000);
  EXPECT_EQ(play.i("position"), 1500);
  EXPECT_EQ(c.call(47).i("current_draw"), 1000);
  EXPECT_EQ(c.call(48).i("if_charge"), 1);
  // Codes 50, 52, 54 and 125 answer with a bare int and not a tree with keys: the track index 3,
  // shuffle mode 1, repeat mode 2 and chapter index 2 set above.
  EXPECT_EQ(serialize_get_int(c.call(50).v), 3);
  EXPECT_EQ(serialize_get_int(c.call(52).v), 1);
  EXPECT_EQ(serialize_get_int(c.call(54).v), 2);
  EXPECT_EQ(c.call(106).s("current_bt_status"), "A2DP");
  EXPECT_EQ(serialize_get_int(c.call(125).v), 2);
  EXPECT_EQ(c.call(46, serialize_int(1)).s("error"), "invalid argument");
  EXPECT_EQ(pending_of_first_client(), 0);
}

TEST_F(HandlerTest, Iap2ArtworkSizeComesFromTheFirstC0Segment) {
  ipod_device_session* d = add_device({.serial = "P2", .protocol = 2, .io = true});
  RawClient c;
  open(c, 0);
  EXPECT_EQ(c.call(43).s("error"), "artwork not available");
  // SOI, an APP0 segment of 16 bytes, then SOF0 with height 0x0120, width 0x0200.
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
  // The segment length 0x0010 counts its own two bytes, so 14 more bytes complete the segment and
  // the next marker starts at offset 20.
  jpeg.resize(jpeg.size() + 14, 0);
  // After the marker come the length 0x0011, the precision 8, the height 01 20 and the width 02
  // 00. Height comes before width here, while the table below lists the width first.
  std::vector<uint8_t> sof = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0x20, 0x02, 0x00, 0x03};
  jpeg.insert(jpeg.end(), sof.begin(), sof.end());
  // Filler in place of real image data, so the size can only come from the segment headers. The
  // whole image is 6 + 14 + 10 + 20 = 50 bytes.
  jpeg.resize(jpeg.size() + 20, 0x55);
  // An image with no C0 segment: one APP0 segment of length 4, then the end marker and three spare
  // bytes. It is still delivered, with width and height 0.
  std::vector<uint8_t> plain = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0, 0, 0xFF, 0xD9, 0, 0, 0};
  struct {
    std::vector<uint8_t>* image;
    int width, height;
  } cases[] = {{&jpeg, 0x200, 0x120}, {&plain, 0, 0}};
  for (auto& k : cases) {
    on_loop([&] {
      ipod_set_current_track_artwork(nullptr, d, 1, "art.jpg", k.image->data(),
                                     static_cast<uint32_t>(k.image->size()));
    });
    Tree t = c.call(43);
    EXPECT_EQ(t.i("width"), k.width);
    EXPECT_EQ(t.i("height"), k.height);
    EXPECT_EQ(t.i("rowstride"), 0);
    EXPECT_EQ(t.i("pixel_format"), -1);
    // The length and the bytes are those of the stored file, not of decoded pixels; rowstride 0
    // and pixel_format -1 go with that.
    EXPECT_EQ(t.i("data_length"), static_cast<int>(k.image->size()));
    uint32_t n = 0;
    const uint8_t* b = static_cast<const uint8_t*>(serialize_get_bytes(t.get("image"), &n));
    EXPECT_EQ(std::vector<uint8_t>(b, b + n), *k.image);
  }
  // Clearing the artwork must bring back the error from the start of the test and not leave the
  // last image in place.
  on_loop([&] { ipod_set_current_track_artwork(nullptr, d, 0, nullptr, nullptr, 0); });
  EXPECT_EQ(c.call(43).s("error"), "artwork not available");
}

// Every code, bound to nothing, an iAP1 device or an iAP2 device, with a
// valid-looking, missing or wrong-typed value: one reply (none for the
// silent codes), and the daemon stays up.
TEST_F(HandlerTest, EveryCodeGetsExactlyOneReply) {
  // The engine answers every command with a failure, as it does for a
  // device that does not answer.
  appledevd_set_iap1_handler([](iap1_handler_msg* m, ipod_device_session* d) {
    // Messages without a device or a session have no client list to search.
    if (!d || !d->session) return 0;
    // Answers the first client that is waiting and then stops, so one message gives at most one
    // reply. Type 18 is passed over because a MUTE request posts it together with type 17, and
    // only one of the two should be answered.
    for (ipod_session_client* e = d->session->clients; e; e = e->next)
      if (e->client->pending && m->type != 18) {
        serialize_value* t = ipod_error_tree(-1, "no answer");
        reply_client(d->session, e->client->pending, t);
        serialize_free(t);
        break;
      }
    return 0;
  });
  ipod_device_session* p1 = add_device({.serial = "P1", .protocol = 1});
  add_device({.serial = "P2", .protocol = 2, .ml_uid = "ML", .io = true});
  set_extended(p1, 1);
  // For these codes no reply is required, but more than one is still an error.
  const std::set<int> silent = {62, 133, 134};
  // An int, no value, and a hash with a single key, which is the wrong type for requests that take
  // an int, a string or an array.
  std::vector<Make> values = {I(1), kNone, [] {
                                serialize_value* h = serialize_hash();
                                serialize_hash_add(h, "k", serialize_int(1));
                                return h;
                              }};
  // -1 leaves the client unbound, 0 binds it to the iAP1 device and 1 to the iAP2 device. Each
  // pairing with a value gets its own client.
  for (int bind : {-1, 0, 1}) {
    for (size_t v = 0; v < values.size(); v++) {
      RawClient c;
      if (bind >= 0) open(c, bind);
      for (int code = 0; code <= 134; code++) {
        SCOPED_TRACE(testing::Message() << "code " << code << " bind " << bind << " value " << v);
        if (code == 2 || code == 3 || code == 4) continue;
        // The tids run from 1 to 135, so they cannot collide with 999, the tid of the keep-alive.
        uint16_t tid = static_cast<uint16_t>(code + 1);
        ASSERT_TRUE(c.send(tid, static_cast<uint8_t>(code), values[v]()));
        // The keep-alive marks the end of the replies: once 999 is answered, the request before it
        // has had its turn. A silent code is thus recognized without waiting for a timeout.
        ASSERT_TRUE(c.send(999, IPOD_FN_KEEP_ALIVE));
        int replies = 0;
        RawClient::Packet p;
        for (;;) {
          ASSERT_TRUE(c.reply(&p, 10000)) << "no reply";
          if (p.tid == 999) break;
          if (p.tid == tid) replies++;
        }
        // For a silent code this compares the count with itself and so demands nothing; the next
        // line still limits it to one reply.
        EXPECT_EQ(replies, silent.count(code) ? replies : 1);
        EXPECT_LE(replies, 1);
        // These two codes change the binding the remaining codes are tested with. With bind 0 and
        // the value 1, for example, the open request moves the client to the iAP2 device, so the
        // binding is restored before the next code.
        if (code == IPOD_FN_OPEN_SESSION || code == IPOD_FN_CLOSE_SESSION) {
          if (bind >= 0) {
            open(c, bind);
          } else {
            c.call(IPOD_FN_CLOSE_SESSION);
          }
        }
      }
    }
  }
  EXPECT_TRUE(running());
}

}  // namespace
}  // namespace appledevd::test

namespace appledevd::test {
namespace {

// With the iAP1 engine itself: its failure trees come back through the
// result dispatch to the waiting client; requests to the device run one at
// a time in arrival order, and a client leaving mid-request lets the next run.
TEST_F(HandlerTest, Iap1EngineAnswersThroughTheResultDispatch) {
  // Puts the real engine in place of the handler that the other tests of this fixture observe, so
  // answers here come from the engine and not from engine_answers.
  appledevd_set_iap1_handler(iap1_handler_process);
  iap1_handler_msg reset{0, 0, 50, 0, nullptr};
  iap1_handler_process(&reset, nullptr);
  ipod_device_session* d = add_device({.serial = "P1", .protocol = 1});
  set_extended(d, 1);
  RawClient a, b;
  open(a, 0);
  open(b, 0);
  // PLAYPAUSE has no executor here: the engine answers with its failure,
  // which reaches the client as the result value.
  Tree pp = a.call(10);
  // The failure arrives as a plain int, unlike the handlers' own refusals, which are trees with
  // errorno and error.
  ASSERT_EQ(serialize_type(pp.v), static_cast<uint32_t>(SERIALIZE_TYPE_INT));
  EXPECT_EQ(serialize_get_int(pp.v), -1);
  Tree rate = b.call(40);
  EXPECT_TRUE(rate.has("sample_rate"));

  // PLAY waits for the device (which never answers here); b's request
  // queues behind it and runs once a leaves.
  ASSERT_TRUE(a.send(50, 8));
  // Both requests of b have to wait behind a's request 50, because they are for the same device.
  ASSERT_TRUE(b.send(51, 10));
  ASSERT_TRUE(b.send(52, 40));
  on_loop([] {});
  // Closing the connection ends a's turn although its request was never answered; without that,
  // b's requests would stay in the queue.
  a.close_now();
  RawClient::Packet p;
  ASSERT_TRUE(b.reply(&p, 10000));
  // The replies come in the order the requests were sent, 51 before 52. The -1 is the same failure
  // that a got for code 10, so the queued request did reach the engine.
  EXPECT_EQ(p.tid, 51);
  EXPECT_EQ(serialize_get_int(p.tree.v), -1);
  ASSERT_TRUE(b.reply(&p, 10000));
  EXPECT_EQ(p.tid, 52);
  EXPECT_TRUE(p.tree.has("sample_rate"));
}

}  // namespace
}  // namespace appledevd::test
