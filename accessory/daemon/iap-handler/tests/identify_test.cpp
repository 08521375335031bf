// Identification against the simulated device: IDPS with its FID token
// list, the older procedure with the full identify, accessory information.
#include <appledevd/config.h>
#include <gtest/gtest.h>
#include <hu/logcapture.h>

#include "rig.h"

namespace {

using namespace iap1test;
using iap1sim::Frame;

// One entry of the FID token list, with its length and type bytes already checked and removed.
struct Token {
  uint8_t subtype;
  std::vector<uint8_t> body;  // after length, type and subtype
};

// The first byte is the number of tokens. Each token then has a length byte, which does not count
// itself, a type, a subtype and the body. With length 3 at k the body is the single byte at k + 3,
// and the next token starts at k + 4.
std::vector<Token> parse_tokens(const std::vector<uint8_t>& p) {
  std::vector<Token> out;
  if (p.empty()) return out;
  size_t k = 1;
  while (k < p.size()) {
    uint8_t len = p[k];
    EXPECT_LE(k + 1 + len, p.size());
    EXPECT_EQ(p[k + 1], 0x00) << "token type";
    out.push_back({p[k + 2], std::vector<uint8_t>(p.begin() + static_cast<long>(k + 3),
                                                  p.begin() + static_cast<long>(k + 1 + len))});
    // One for the length byte itself, plus what it counts.
    k += 1u + len;
  }
  // Compares the tokens found by walking the lengths with the number announced in front. A wrong
  // length byte usually shows up here or in the type check.
  EXPECT_EQ(out.size(), p[0]) << "token count";
  return out;
}

// Short names: "id", "caps", "info<type>", "pref<class>=<setting>", "proto<i>:<name>",
// "meta<i>", "team:<id>".
std::vector<std::string> names(const std::vector<Token>& ts) {
  // Keeps the order of the tokens, so comparing two name lists also compares the sequence on the
  // wire.
  std::vector<std::string> out;
  for (const auto& t : ts) {
    char b[300];
    switch (t.subtype) {
      case 0x00: snprintf(b, sizeof b, "id"); break;
      case 0x01: snprintf(b, sizeof b, "caps"); break;
      // Printed in decimal, so information type 0x0C appears as info12, whereas preference classes
      // are printed as two hex digits.
      case 0x02: snprintf(b, sizeof b, "info%d", t.body[0]); break;
      case 0x03: snprintf(b, sizeof b, "pref%02x=%d", t.body[0], t.body[1]); break;
      // Reads the name as C text from the second body byte, so it depends on the NUL that ends the
      // name inside the token.
      case 0x04: snprintf(b, sizeof b, "proto%d:%s", t.body[0], reinterpret_cast<const char*>(&t.body[1])); break;
      case 0x08: snprintf(b, sizeof b, "meta%d", t.body[0]); break;
      case 0x05: snprintf(b, sizeof b, "team:%s", reinterpret_cast<const char*>(t.body.data())); break;
      default: snprintf(b, sizeof b, "?%d", t.subtype); break;
    }
    out.push_back(b);
  }
  return out;
}

// Returns the value of the first capabilities token, read with the most significant byte first.
// Without such a token all bits are set, which no case expects, so an absent token is not mistaken
// for capabilities of 0.
uint64_t caps_of(const std::vector<Token>& ts) {
  for (const auto& t : ts) {
    if (t.subtype != 0x01) continue;
    uint64_t v = 0;
    for (uint8_t b : t.body) v = v << 8 | b;
    return v;
  }
  return ~0ull;
}

// The body of the id token starts with a count and then lists that many lingo numbers. What
// follows them is ignored here.
std::vector<uint8_t> lingoes_of(const std::vector<Token>& ts) {
  for (const auto& t : ts)
    if (t.subtype == 0x00) return {t.body.begin() + 1, t.body.begin() + 1 + t.body[0]};
  return {};
}

class Iap1Identify : public ::testing::Test {
 protected:
  // The identity is a global that some tests overwrite, so all five texts are set again before
  // each test. The configuration is cleared as well, because its values take precedence over the
  // identity.
  void SetUp() override {
    daemon_config_clear();
    snprintf(g_accessory_identity.name, sizeof g_accessory_identity.name, "Test head unit");
    snprintf(g_accessory_identity.manufacturer, sizeof g_accessory_identity.manufacturer, "Maker");
    snprintf(g_accessory_identity.model, sizeof g_accessory_identity.model, "M1");
    snprintf(g_accessory_identity.firmware_version, sizeof g_accessory_identity.firmware_version, "1");
    snprintf(g_accessory_identity.hardware_version, sizeof g_accessory_identity.hardware_version, "1");
  }
  void TearDown() override { daemon_config_clear(); }
};

// Gives the last context in use, or null if there is none. The result is unambiguous only while a
// single device is connected.
iap1_context* only_context() {
  iap1_context* c = nullptr;
  for (int i = 0; i < IAP1_CONTEXTS; i++)
    if (!iap1_context_at(i)->free) c = iap1_context_at(i);
  return c;
}

TEST_F(Iap1Identify, IdpsIdentifiesAndKeepsLingoOptions) {
  iap1sim::Config cfg;
  // Lingoes that are not listed here count as refused by the simulated device. Every value differs
  // from the others, so options stored in the wrong slot are noticed.
  cfg.lingo_options = {{0x00, 0x2001},               // line-out, app communication
                       {0x02, 0x1C},                 // button bits 2, 3, 4
                       {0x03, 0x0},
                       {0x04, 0x42},                 // play control, get info
                       {0x0A, 0x01},
                       {0x0E, 0x0102030405060708}};  // 0x0C and 0x0D refused
  Rig rig(cfg);
  ASSERT_TRUE(rig.identify());
  auto& host = HostDouble::get();
  long idps = host.find("IDPS");
  long init = host.find("init_state");
  ASSERT_GE(idps, 0);
  // The IDPS result must be delivered before the final state, not just be present.
  ASSERT_GT(init, idps);
  serialize_value* t = host.result(static_cast<size_t>(idps));
  EXPECT_EQ(tree_int(t, "IDPS"), 1);
  serialize_free(t);
  t = host.result(static_cast<size_t>(init));
  EXPECT_EQ(tree_int(t, "init_state"), 1);
  EXPECT_EQ(serialize_hash_get(t, "error"), nullptr);
  serialize_free(t);

  // The sequence, every command with a fresh transaction id; the first
  // frame that reached the context started identification a second time.
  std::vector<std::pair<int, int>> seq;
  uint16_t last = 0;
  bool first = true;
  for (const auto& f : rig.sim->received()) {
    // For 0x4B the first payload byte, the lingo being asked about, is kept too, so the order of
    // the questions is checked. Other commands get -1.
    seq.push_back({f.command, f.command == 0x4B ? f.payload.at(0) : -1});
    ASSERT_TRUE(f.has_tid);
    if (!first) {
      // The cast lets the id wrap from 0xFFFF to 0 without failing the comparison.
      EXPECT_EQ(f.tid, static_cast<uint16_t>(last + 1));
    }
    last = f.tid;
    first = false;
  }
  // Two starts, one question for each of eight lingoes, then 0x11, the token list 0x39 and the end
  // 0x3B.
  const std::vector<std::pair<int, int>> want = {
      {0x38, -1}, {0x38, -1}, {0x4B, 0x00}, {0x4B, 0x04}, {0x4B, 0x0A}, {0x4B, 0x03}, {0x4B, 0x0C},
      {0x4B, 0x02}, {0x4B, 0x0E}, {0x4B, 0x0D}, {0x11, -1}, {0x39, -1}, {0x3B, -1}};
  EXPECT_EQ(seq, want);

  // The slots follow an order of their own and not the lingo number: 0x04 is in slot 1 and 0x02 in
  // slot 5. A refused lingo leaves 0 in its slot.
  uint64_t* slots = rig.device.session.iap1_lingo_options;
  EXPECT_EQ(slots[0], 0x2001u);              // 0x00
  EXPECT_EQ(slots[1], 0x42u);                // 0x04
  EXPECT_EQ(slots[2], 0u);                   // 0x0D refused
  EXPECT_EQ(slots[3], 0x01u);                // 0x0A
  EXPECT_EQ(slots[5], 0x1Cu);                // 0x02
  EXPECT_EQ(slots[6], 0x0102030405060708u);  // 0x0E

  iap1_context* c = only_context();
  ASSERT_NE(c, nullptr);
  // Identification has ended, so no executor may be left on the context.
  EXPECT_EQ(c->executor, nullptr);
  const iap1_device_record& r = *c->device;
  EXPECT_TRUE(r.uses_tid);
  // The flags come from the option bits above: 0x2001 has bits 0 and 13 set, for line-out and app
  // communication, and 0x1C has bits 2, 3 and 4, for the buttons.
  EXPECT_TRUE(r.line_out && r.video && r.app_communication);
  EXPECT_TRUE(r.button_lingo && r.button_bits_2_3 && r.button_bit_4);
  EXPECT_TRUE(r.extended_lingo && r.play_control && r.get_info && r.display_lingo && r.location);
  // 0x0C was refused, so there is no storage. For the same reason, with 0x0D refused, ipod_out
  // stays 0.
  EXPECT_FALSE(r.storage);
  EXPECT_EQ(r.ipod_out, 0);
  // The list sent to the device is in ascending order, unlike the questions, and leaves out the
  // two refused lingoes.
  EXPECT_EQ(lingoes_of(parse_tokens(rig.sim->tokens())),
            (std::vector<uint8_t>{0x00, 0x02, 0x03, 0x04, 0x0A, 0x0E}));
}

TEST_F(Iap1Identify, FidTokenLists) {
  struct Case {
    const char* what;
    std::map<uint8_t, uint64_t> options;
    const char* start;
    std::vector<std::string> protocols;
    const char* team;
    std::vector<std::string> want;
    uint64_t caps;
  };
  // These information tokens appear in every case, right after id and caps, whatever the device
  // supports.
  const std::vector<std::string> info = {"info1", "info4", "info5", "info6", "info7", "info12"};
  // Puts the fixed beginning in front of the tokens a case is about, so the rows list only what
  // differs.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> v = {"id", "caps"};
    v.insert(v.end(), info.begin(), info.end());
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // Protocols are announced only when a team id is set: a null team drops them, an empty one keeps
  // them but sends no team token. An empty protocol name is skipped without renumbering, so the
  // third stays proto3. Digital audio over line-out gives capabilities 1 + 4 + 16 = 0x15, while
  // type=2 gives 0 and changes pref03 to 1. The button options 0x1C give bits 17 and 23.
  const Case cases[] = {
      {"app communication without protocols", {{0x00, 0x2000}}, "type=1;dal=0;product=4704", {}, nullptr,
       with({}), 0},
      {"protocols without team id", {{0x00, 0x2000}}, "type=1;dal=0;product=4704", {"com.a.one"}, nullptr,
       with({}), 0},
      {"line-out with digital audio", {{0x00, 0x01}}, "type=1;dal=1;product=4704", {}, nullptr,
       with({"pref03=0", "pref00=1", "pref01=1", "pref02=0", "pref08=1"}), (1u << 0) | (1u << 2) | (1u << 4)},
      {"line-out over bluetooth", {{0x00, 0x01}}, "type=2;dal=1;product=4704", {}, nullptr,
       with({"pref03=1", "pref00=1", "pref01=1", "pref02=0", "pref08=1"}), 0},
      {"product without video", {{0x00, 0x01}}, "type=1;dal=0;product=4778", {}, nullptr, with({}), 0},
      {"product without video, iPod Out", {{0x00, 0x01}, {0x0D, 0x03}}, "type=1;dal=0;product=4778", {},
       nullptr, with({"pref02=0", "pref08=0", "pref00=1"}), 0},
      {"buttons", {{0x00, 0}, {0x02, 0x1C}}, "type=0;dal=0;product=0", {}, nullptr,
       with({"pref14=0", "pref16=0"}), (1u << 17) | (1u << 23)},
      {"protocols and team id", {{0x00, 0x2000}}, "type=1;dal=0;product=4704", {"com.a.one", "", "com.a.three"},
       "TEAM42", with({"proto1:com.a.one", "meta1", "proto3:com.a.three", "meta3", "team:TEAM42"}), 1u << 9},
      {"empty team id", {{0x00, 0x2000}}, "type=1;dal=0;product=4704", {"com.a.one"}, "",
       with({"proto1:com.a.one", "meta1"}), 1u << 9},
  };
  for (const auto& k : cases) {
    iap1sim::Config cfg;
    cfg.lingo_options = k.options;
    Rig rig(cfg);
    // Called only when a case has something to set. A case with protocols but no team id passes
    // the null pointer on, which is what tells it from the empty id.
    if (!k.protocols.empty() || k.team) rig.device.set_protocols(k.protocols, k.team);
    ASSERT_TRUE(rig.identify(k.start)) << k.what;
    auto tokens = parse_tokens(rig.sim->tokens());
    // An exact comparison, so an extra token or a changed order fails as well.
    EXPECT_EQ(names(tokens), k.want) << k.what;
    EXPECT_EQ(caps_of(tokens), k.caps) << k.what;
  }
}

TEST_F(Iap1Identify, AccessoryInformationTokensCarryTheIdentity) {
  // The fixture has set both versions to "1" in the identity, so the expected 2, 4, 1 proves that
  // the configured value wins.
  daemon_config_set("acc_firmware_version", "2.4.1");
  // Each part has to fit one byte: 300 is limited to 255, -4 to 0, and the absent third part
  // becomes 0.
  daemon_config_set("acc_hardware_version", "300.-4");
  // More than a token can carry. Its length byte counts type, subtype, information type, text and
  // NUL, so 2 + 1 + 251 + 1 = 255 leaves at most 251 bytes of text.
  std::string long_name(300, 'n');
  snprintf(g_accessory_identity.name, sizeof g_accessory_identity.name, "%s", long_name.c_str());
  Rig rig;
  ASSERT_TRUE(rig.identify());
  auto tokens = parse_tokens(rig.sim->tokens());
  // The indexes below follow the fixed beginning of the list: id, caps, then info1, info4, info5,
  // info6, info7 and info12 at 2 to 7.
  ASSERT_GE(tokens.size(), 8u);
  EXPECT_EQ(tokens[3].body, (std::vector<uint8_t>{0x04, 2, 4, 1}));
  EXPECT_EQ(tokens[4].body, (std::vector<uint8_t>{0x05, 255, 0, 0}));
  // The name is cut so that its token's length byte stays right.
  EXPECT_EQ(tokens[2].body.size(), 1u + 251 + 1);
  EXPECT_EQ(tokens[5].body, (std::vector<uint8_t>{0x06, 'M', 'a', 'k', 'e', 'r', 0}));
  EXPECT_EQ(tokens[7].body, (std::vector<uint8_t>{0x0C, 0, 0, 0, 0}));
  const auto& id = tokens[0].body;
  // The id token ends in eight zero bytes in this setup.
  EXPECT_EQ(std::vector<uint8_t>(id.end() - 8, id.end()), std::vector<uint8_t>(8, 0));
}

// The identity goes to the device as valid UTF-8: a name cut between
// characters where its token ends, a broken configured text repaired.
TEST_F(Iap1Identify, IdentityTextsAreValidUtf8CutBetweenCharacters) {
  const std::string name = std::string(250, 'n') + "\xC3\xA9";  // 252 bytes, 251 kept
  snprintf(g_accessory_identity.name, sizeof g_accessory_identity.name, "%s", name.c_str());
  snprintf(g_accessory_identity.manufacturer, sizeof g_accessory_identity.manufacturer, "%s",
           "Mak\xC3\x28");
  Rig rig;
  ASSERT_TRUE(rig.identify());
  auto tokens = parse_tokens(rig.sim->tokens());
  ASSERT_GE(tokens.size(), 6u);
  // Cutting at 251 bytes would keep 0xC3 without its second byte, so the whole character goes and
  // 250 letters remain.
  std::vector<uint8_t> want_name = {0x01};
  want_name.insert(want_name.end(), 250, 'n');
  want_name.push_back(0);
  EXPECT_EQ(tokens[2].body, want_name);
  // 0xC3 is not followed by a continuation byte and becomes EF BF BD. The 0x28 after it is a valid
  // character by itself and is kept as '('.
  EXPECT_EQ(tokens[5].body,
            (std::vector<uint8_t>{0x06, 'M', 'a', 'k', 0xEF, 0xBF, 0xBD, '(', 0}));
}

TEST_F(Iap1Identify, RefusedTokensOrStatusEndIdentification) {
  {
    Rig rig({.accept_tokens = false});
    // True although the device was refused: a true result does not mean that identification
    // succeeded, so the state has to be read from the tree.
    ASSERT_TRUE(rig.identify());
    serialize_value* t = HostDouble::get().result(static_cast<size_t>(HostDouble::get().find("init_state")));
    EXPECT_EQ(tree_int(t, "init_state"), -5);
    EXPECT_EQ(tree_text(t, "error"), "Identification of iPod device failed");
    serialize_free(t);
    // After refused tokens the engine must not go on to the closing step of the procedure.
    EXPECT_EQ(rig.sim->find(0x00, 0x3B), -1);
    EXPECT_EQ(only_context()->executor, nullptr);
  }
  {
    // A refused end of IDPS runs the full identify.
    Rig rig({.idps_status = 0x04});
    ASSERT_TRUE(rig.identify());
    serialize_value* t = HostDouble::get().result(static_cast<size_t>(HostDouble::get().find("init_state")));
    EXPECT_EQ(tree_int(t, "init_state"), 1);
    serialize_free(t);
    long full = rig.sim->find(0x00, 0x13);
    ASSERT_GE(full, 0);
    auto f = rig.sim->received()[static_cast<size_t>(full)];
    EXPECT_FALSE(f.has_tid);
    // A bit mask with one bit per lingo: 0x141D has bits 0, 2, 3, 4, 10 and 12 set, that is
    // lingoes 0x00, 0x02, 0x03, 0x04, 0x0A and 0x0C.
    EXPECT_EQ(f.payload, (std::vector<uint8_t>{0, 0, 0x14, 0x1D, 0, 0, 0, 0, 0, 0, 0, 0}));
    long pref = rig.sim->find(0x00, 0x2B);
    ASSERT_GE(pref, 0);
    EXPECT_EQ(rig.sim->received()[static_cast<size_t>(pref)].payload, (std::vector<uint8_t>{0x03, 0x00, 0x01}));
  }
}

TEST_F(Iap1Identify, OlderProcedureAndAccessoryInformation) {
  Rig rig({.accept_idps = false});
  // start is used here instead of identify, because the final state does not come until the device
  // asks for accessory information further down.
  rig.start("type=1;dal=0;product=4704");
  ASSERT_TRUE(rig.wait_result("IDPS"));
  ASSERT_TRUE(rig.wait_sim(0x00, 0x13));
  auto& host = HostDouble::get();
  serialize_value* t = host.result(static_cast<size_t>(host.find("IDPS")));
  EXPECT_EQ(tree_int(t, "IDPS"), 0);
  serialize_free(t);
  auto f13 = rig.sim->received()[static_cast<size_t>(rig.sim->find(0x00, 0x13))];
  // Only bit 0 is set, so the first identify names the General lingo alone.
  EXPECT_EQ(f13.payload, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Wait until the engine took the ACK of the General-only identify.
  ASSERT_TRUE(rig.pump_until([] { return only_context()->legacy_stage == 1; }));

  // The first request for accessory information runs the full identify.
  rig.sim->send(rig.sim->make(0x00, 0x27, {0x00}));
  ASSERT_TRUE(rig.wait_result("init_state"));
  t = host.result(static_cast<size_t>(host.find("init_state")));
  EXPECT_EQ(tree_int(t, "init_state"), 1);
  serialize_free(t);
  // Searches from one past the first 0x13, because the General-only identify used the same
  // command.
  long full = rig.sim->find(0x00, 0x13, static_cast<size_t>(rig.sim->find(0x00, 0x13)) + 1);
  ASSERT_GE(full, 0);
  EXPECT_EQ(rig.sim->received()[static_cast<size_t>(full)].payload,
            (std::vector<uint8_t>{0, 0, 0x10, 0x1D, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_GE(rig.sim->find(0x00, 0x2B), 0);

  // Later requests are answered, without transaction id.
  struct Case {
    uint8_t type;
    std::vector<uint8_t> answer;
  };
  // The mask 0xF3 has bits 0, 1, 4, 5, 6 and 7 set, which are just the types asked for in these
  // rows. The version "1" is filled up with zeros to 1, 0, 0.
  const Case cases[] = {
      {0x00, {0x00, 0, 0, 0, 0xF3}},
      {0x01, {0x01, 'T', 'e', 's', 't', ' ', 'h', 'e', 'a', 'd', ' ', 'u', 'n', 'i', 't', 0}},
      {0x04, {0x04, 1, 0, 0}},
      {0x05, {0x05, 1, 0, 0}},
      {0x06, {0x06, 'M', 'a', 'k', 'e', 'r', 0}},
      {0x07, {0x07, 'M', '1', 0}},
  };
  for (const auto& k : cases) {
    // Taken before the request, so the answer to an earlier row cannot satisfy the wait.
    size_t from = rig.sim->received_count();
    rig.sim->send(rig.sim->make(0x00, 0x27, {k.type}));
    ASSERT_TRUE(rig.wait_sim(0x00, 0x28, from)) << int(k.type);
    auto a = rig.sim->received()[static_cast<size_t>(rig.sim->find(0x00, 0x28, from))];
    EXPECT_FALSE(a.has_tid);
    EXPECT_EQ(a.payload, k.answer) << int(k.type);
  }
  EXPECT_EQ(only_context()->legacy_stage, 3);
  // Another information type gets no answer; it is logged.
  hu::LogCapture log;
  size_t from = rig.sim->received_count();
  rig.sim->send(rig.sim->make(0x00, 0x27, {0x02}));
  rig.sim->send(rig.sim->make(0x00, 0x27, {0x07}));  // a marker that is answered
  ASSERT_TRUE(rig.wait_sim(0x00, 0x28, from));
  // The first 0x28 after both requests already belongs to type 7, so type 2 was passed over.
  EXPECT_EQ(rig.sim->received()[static_cast<size_t>(rig.sim->find(0x00, 0x28, from))].payload[0], 0x07);
  EXPECT_TRUE(log.contains("no accessory information of type 2"));
}

TEST_F(Iap1Identify, RefusedGeneralIdentifyFallsBackToTheOldestIdentify) {
  Rig rig({.accept_idps = false, .accept_general_identify = false});
  // Only started, not identified to the end: the test is over once the one-byte identify 0x01 has
  // been seen.
  rig.start();
  ASSERT_TRUE(rig.wait_sim(0x00, 0x01));
  EXPECT_EQ(rig.sim->received()[static_cast<size_t>(rig.sim->find(0x00, 0x01))].payload,
            std::vector<uint8_t>{0x04});
}

TEST_F(Iap1Identify, DeviceAskingToBeIdentifiedStartsIdps) {
  Rig rig;
  ASSERT_TRUE(rig.identify());
  size_t from = rig.sim->received_count();
  rig.sim->send(rig.sim->make(0x00, 0x00, {}));
  size_t results = HostDouble::get().result_count();
  // Waits for a second init_state, so the new identification has to run to its end and not merely
  // begin.
  ASSERT_TRUE(rig.wait_result("init_state", results));
  // Equal to the start index, so 0x38 is the very first frame sent in reaction to the request.
  EXPECT_EQ(rig.sim->find(0x00, 0x38, from), static_cast<long>(from));
}

}  // namespace
