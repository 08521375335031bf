// Client operations of iAP1 devices as handler messages: the type, the
// bytes and the length each posts, and requests that cannot make a whole
// message.
#include <appledevd/marshal.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Checks the client-side session calls by what reaches the iAP1 handler. The fixture installs a
// handler that copies what it receives into g_posted, and the tests call an operation on a session
// bound to a device and then read that list. Accepted requests are compared by type, session,
// device and exact bytes, terminators included. Refused ones must return -1 and leave the list
// empty. The list is shared by the tests and their table rows, so it has to be cleared before an
// operation whose messages are counted.
struct Posted {
  uint32_t session, device, type;
  std::string data;  // length bytes
};
// Global because the handler lambda captures nothing and so cannot reach the fixture's members.
std::vector<Posted> g_posted;

class MarshalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_posted.clear();
    appledevd_set_iap1_handler([](iap1_handler_msg* m, ipod_device_session* d) {
      // An empty message carries a null pointer and a non-empty one never does; the copy below
      // relies on the length alone to decide whether data may be read.
      EXPECT_EQ(m->length == 0, m->data == nullptr);
      EXPECT_EQ(d->id, m->device);
      // Copied by length and not as a C string, so zero bytes inside or at the end of a message
      // take part in the comparison.
      g_posted.push_back({m->session, m->device, m->type,
                          m->length ? std::string(static_cast<char*>(m->data), m->length) : ""});
      return 0;
    });
    // Arbitrary but different numbers, so that a message with session and device swapped would
    // fail the checks for 7 and 41.
    device_.id = 41;
    session_.number = 7;
    session_.device = &device_;
  }
  void TearDown() override { appledevd_set_iap1_handler(nullptr); }
  ipod_daemon_context ctx_{};
  ipod_device_session device_{};
  ipod_session session_{};
};

// Text as posted with its terminating zero. The zero is added as a one-character string because
// appending the literal "\0" would add nothing.
std::string z(const std::string& text) { return text + std::string(1, '\0'); }
std::string raw(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

TEST_F(MarshalTest, OperationsPostTheirTypeBytesAndLength) {
  // Expected image of the track info request: 152 bytes, zero except for the three arguments 5, -1
  // and 300 as 4-byte integers at offsets 92, 96 and 108.
  uint8_t rec[152] = {};
  int a = 5, b = -1, c = 300;
  memcpy(rec + 92, &a, 4);
  memcpy(rec + 96, &b, 4);
  memcpy(rec + 108, &c, 4);
  // Four different bytes, so a change of byte order or a shortened copy shows in the comparison.
  int idx = 0x01020304;
  // The first word counts 3 entries, which makes a message of (3 + 18) * 8 = 168 bytes. The buffer
  // has 16 more, and the row expects them to be left out.
  std::vector<uint8_t> items((3 + 18) * 8 + 16, 0xAB);
  uint32_t three = 3;
  memcpy(items.data(), &three, 4);
  // Of the 200 collection bytes only the first 144 are posted, while the 392 update bytes go out
  // whole.
  std::vector<uint8_t> coll(200, 0x11), upd(392, 0x22);
  std::string resume = "mlid=ML1;lastrevision=42";
  // The text is 24 characters, but the message is 27 long: 3 for "ML1", 2 for "42" and 22 fixed.
  // The last three bytes are therefore zeros, not one terminator.
  resume.resize(3 + 2 + 22, '\0');
  using Op = std::function<int(ipod_daemon_context*, ipod_session*)>;
  // Several rows pass values too wide for their field and expect the low bits only: 0x1FF becomes
  // 255, 0x102 becomes 2, 0x12345 becomes 0x2345 = 9029 and 0x112A8 becomes 0x12A8 = 4776. The
  // artwork by uid row expects no terminating zero, unlike the other text rows.
  struct Row {
    const char* name;
    Op op;
    // Message types in posting order. Mute and the volume steps post two messages, the second of
    // type 18.
    std::vector<uint32_t> types;
    std::string data;  // of the last message
  } rows[] = {
      {"play", session_play, {7}, ""},
      {"mute", session_mute, {17, 18}, ""},
      {"volume up", session_volume_inc, {104, 18}, ""},
      {"volume down", session_volume_dec, {105, 18}, ""},
      {"set shuffle 2", [](auto* x, auto* s) { return session_set_shuffle(x, s, 2); }, {30},
       z("option=2")},
      {"select db", [](auto* x, auto* s) { return session_select_db(x, s, -3, 1); }, {58},
       z("index=-3;view=1")},
      {"navigate 0", [](auto* x, auto* s) { return session_navigate_videoout(x, s, 0); }, {68},
       z("button=select")},
      {"navigate 12", [](auto* x, auto* s) { return session_navigate_videoout(x, s, 12); }, {68},
       z("button=beginreverse")},
      {"artwork times", [&](auto* x, auto* s) { return session_current_track_artwork_times(x, s, idx); },
       {22}, raw(&idx, 4)},
      {"enter video out", session_enter_videooutmode, {64}, std::string(1, '\0')},
      {"db track info", [](auto* x, auto* s) { return session_get_db_track_info(x, s, 5, -1, 300); },
       {79}, raw(rec, 152)},
      {"lingo version", [](auto* x, auto* s) { return session_request_lingo_version(x, s, 10); },
       {83}, z("lingo=10")},
      {"rotation",
       [](auto* x, auto* s) { return session_rotation_input(x, s, 100, 2, 0x1FF, 0x102, 3, 4, 0x12345, 7); },
       {87},
       z("duration=100;source=2;controllertype=255;direction=2;action=3;type=4;moved=9029;total=7")},
      {"voiceover", [](auto* x, auto* s) { return session_voiceover_event(x, s, 1, 2, 0x103, 4, 5, 6, "hi"); },
       {90}, z("type=1;data0=2;data1=3;data2=4;data3=5;data4=6;data4_str=hi")},
      {"register descriptor",
       [](auto* x, auto* s) { return session_register_descriptor(x, s, 1, 0x5AC, 0x112A8, 0x121, 0x1FF); },
       {95}, z("index=1;vid=1452;pid=4776;country_code=33;usb_hid_report=255")},
      {"playitems", [&](auto* x, auto* s) { return session_playitems(x, s, items.data(), items.size()); },
       {108}, raw(items.data(), (3 + 18) * 8)},
      {"playcollection", [&](auto* x, auto* s) { return session_playcollection(x, s, coll.data(), 200); },
       {109}, raw(coll.data(), 144)},
      {"set update items", [&](auto* x, auto* s) { return session_set_update_items(x, s, upd.data(), 392); },
       {120}, raw(upd.data(), 392)},
      {"play current selection",
       [](auto* x, auto* s) { return session_play_current_selection(x, s, "ML9"); }, {110}, z("mlid=ML9")},
      {"resume lib update", [](auto* x, auto* s) { return session_resume_lib_update(x, s, "ML1", "42"); },
       {115}, resume},
      {"power source", [](auto* x, auto* s) { return session_power_source_update(x, s, 500, 1); }, {116},
       z("current=500;ifcharge=1")},
      {"eq profile", [](auto* x, auto* s) { return session_set_current_eqprofile_index(x, s, 3, 1); },
       {124}, z("index=3;isresotre=1")},
      {"artwork by uid",
       [](auto* x, auto* s) { return session_get_track_artwork_by_uid(x, s, UINT64_MAX); }, {139},
       "track_uid=18446744073709551615"},
      {"location", [](auto* x, auto* s) { return session_send_location_info(x, s, "$GPGGA,1"); }, {140},
       z("location_data=$GPGGA,1;location_data_len=8")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_posted.clear();
    EXPECT_EQ(r.op(&ctx_, &session_), 0);
    // Must stop the test on a mismatch, since the loop below indexes g_posted by the expected
    // count and back() needs an element.
    ASSERT_EQ(g_posted.size(), r.types.size());
    for (size_t i = 0; i < r.types.size(); i++) {
      EXPECT_EQ(g_posted[i].type, r.types[i]);
      EXPECT_EQ(g_posted[i].session, 7u);
      EXPECT_EQ(g_posted[i].device, 41u);
    }
    EXPECT_EQ(g_posted.back().data, r.data);
  }
}

TEST_F(MarshalTest, BinaryTailsCarryTheWholeBytesElement) {
  serialize_value* req = serialize_array();
  serialize_array_add(req, serialize_int(1));
  serialize_array_add(req, serialize_int(9));
  serialize_array_add(req, serialize_int(3));
  // One byte more than the data_len of 3 before it: "abc" is copied and the place of the fourth
  // byte stays zero, which is the zero at the end of the expected text.
  serialize_array_add(req, serialize_bytes("abcd", 4));
  EXPECT_EQ(session_prepare_uid_list(&ctx_, &session_, req), 0);
  serialize_free(req);
  req = serialize_array();
  serialize_array_add(req, serialize_int(2));
  serialize_array_add(req, serialize_int(2));
  // Here data_len equals the element's size, so the expected message ends with "xy" and has no
  // zero after it.
  serialize_array_add(req, serialize_struct("xy", 2));
  EXPECT_EQ(session_send_eap_datagram(&ctx_, &session_, req), 0);
  serialize_free(req);
  ASSERT_EQ(g_posted.size(), 2u);
  EXPECT_EQ(g_posted[0].type, 81u);
  // data_len bytes copied; the length counts the whole element.
  EXPECT_EQ(g_posted[0].data, std::string("cur=1;max=9;data_len=3;data=abc") + std::string(1, '\0'));
  EXPECT_EQ(g_posted[1].type, 134u);
  EXPECT_EQ(g_posted[1].data, "session_id=2;data_len=2;data=xy");
}

TEST_F(MarshalTest, RequestsThatCannotMakeAWholeMessagePostNothing) {
  // 143 is one byte below the 144 that a collection message takes.
  std::vector<uint8_t> small(143), items(200);
  // That is 944 bytes against the 200 given, so copying by the count would read past the buffer.
  uint32_t many = 100;  // needs (100 + 18) * 8 bytes
  memcpy(items.data(), &many, 4);
  // The largest 32-bit count. The size has to be checked without trusting 32-bit arithmetic, where
  // 0xFFFFFFFF + 18 becomes 17.
  uint32_t huge = 0xFFFFFFFF;
  std::vector<uint8_t> wrap(64);
  memcpy(wrap.data(), &huge, 4);
  std::string long_app(64, 'a');
  std::string long_mlid(60, 'm');
  // Builds [1, data_len, bytes] with the stated and the real length chosen separately, so that the
  // two can disagree. The caller frees the result.
  auto tail = [](int data_len, uint32_t bytes) {
    serialize_value* r = serialize_array();
    serialize_array_add(r, serialize_int(1));
    serialize_array_add(r, serialize_int(data_len));
    serialize_array_add(r, serialize_bytes(std::string(bytes, 'q').data(), bytes));
    return r;
  };
  using Op = std::function<int(ipod_daemon_context*, ipod_session*)>;
  struct Row {
    const char* name;
    Op op;
  } rows[] = {
      {"playcollection short", [&](auto* x, auto* s) { return session_playcollection(x, s, small.data(), 143); }},
      {"playitems short", [&](auto* x, auto* s) { return session_playitems(x, s, items.data(), 200); }},
      {"playitems count wraps", [&](auto* x, auto* s) { return session_playitems(x, s, wrap.data(), 64); }},
      {"playitems no word", [&](auto* x, auto* s) { return session_playitems(x, s, items.data(), 3); }},
      {"update items short", [&](auto* x, auto* s) { return session_set_update_items(x, s, items.data(), 200); }},
      {"eap data_len above bytes",
       [&](auto* x, auto* s) {
         serialize_value* r = tail(5, 4);
         int v = session_send_eap_datagram(x, s, r);
         serialize_free(r);
         return v;
       }},
      {"eap negative data_len",
       [&](auto* x, auto* s) {
         // Used as an unsigned size, -1 would be a huge length, so the sign has to be caught
         // before anything is copied.
         serialize_value* r = tail(-1, 4);
         int v = session_send_eap_datagram(x, s, r);
         serialize_free(r);
         return v;
       }},
      {"uid list without bytes",
       [&](auto* x, auto* s) {
         // Three integers and no fourth element, which is where the uid list request carries its
         // bytes.
         serialize_value* r = serialize_array();
         for (int i = 0; i < 3; i++) serialize_array_add(r, serialize_int(0));
         int v = session_prepare_uid_list(x, s, r);
         serialize_free(r);
         return v;
       }},
      {"application too long", [&](auto* x, auto* s) { return session_launchapplication(x, s, long_app.c_str()); }},
      {"mlid too long", [&](auto* x, auto* s) { return session_start_lib_update(x, s, long_mlid.c_str()); }},
      {"resume too long",
       [&](auto* x, auto* s) { return session_resume_lib_update(x, s, std::string(120, 'u').c_str(), std::string(120, 'r').c_str()); }},
      {"two extreme integers in 32 bytes",
       [](auto* x, auto* s) { return session_set_preference(x, s, INT32_MIN, INT32_MIN); }},
      {"navigate 13", [](auto* x, auto* s) { return session_navigate_videoout(x, s, 13); }},
      {"no device", [](auto* x, auto*) {
         // Value-initialised, so its device pointer is null and there is no device to address a
         // message to.
         ipod_session lone{};
         return session_play(x, &lone);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_posted.clear();
    EXPECT_EQ(r.op(&ctx_, &session_), -1);
    // Checked besides the -1, because an operation could post a cut message and still report
    // failure.
    EXPECT_TRUE(g_posted.empty());
  }
}

}  // namespace
