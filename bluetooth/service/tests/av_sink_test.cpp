// The A2DP sink task end to end: activation, outgoing and incoming streams,
// the phone's own signalling, retries, power and deactivation, media on the
// sink socket.
#include <cutils/properties.h>

#include "av_sink_fixture.h"

namespace avsinktest {
namespace {

// The kit records of a kind, in order.
std::vector<uint16_t> Types(const std::vector<KitRequest>& all, uint16_t primClass) {
  // Keeps the order of the record, so a test can compare a whole command sequence at once.
  std::vector<uint16_t> out;
  for (auto& r : all)
    if (r.primClass == primClass) out.push_back(r.type);
  return out;
}

// ---- activation ----------------------------------------------------------------------
TEST_F(AvSinkTest, ActivationMakesTwoEntriesAndAnswersAfterBothConfirms) {
  // Without the rule nothing confirms the activation, so the test can look at the task between the
  // first and the second confirm.
  ovk::test::KitRuleSet(OVK_BT_AV_PRIM, 0x0000, nullptr);  // confirms by hand
  Activate(0, 0, false);  // count 0: ignored
  Activate(3, 0, false);
  ASSERT_TRUE(WaitAv(0x0000, 2));
  // A third request would be recorded by the time the kit is idle, which makes the count of two
  // below meaningful.
  ovk::test::KitWaitIdle();
  auto acts = Av(0x0000);
  ASSERT_EQ(2u, acts.size()) << "count 3 makes two entries";
  for (auto& a : acts) {
    EXPECT_EQ(SinkQueue(), a.as<OvkBtAvPrim0000>().queue);
    EXPECT_EQ(OVK_BT_AV_ROLE_SINK, a.as<OvkBtAvPrim0000>().role);
  }
  Confirm(0x8011);
  // Active after the first confirm (a suspend for nobody is answered 7), not
  // yet announced.
  HandleRequest(0x0008);
  auto s = As<AvSinkMsg8008>(0x800a);
  ASSERT_TRUE(s);
  EXPECT_EQ(7, s->b);
  // The second confirm completes the pair and releases the one 0x8000 for the whole activation.
  Confirm(0x8011);
  auto done = As<AvSinkMsg8000>(0x8000);
  ASSERT_TRUE(done);
  EXPECT_EQ(0, done->a);
  Activate(2, 0, false);  // a repeat is ignored
  EXPECT_TRUE(Quiet());
  EXPECT_EQ(2u, Av(0x0000).size());
}

// ---- an outgoing stream ------------------------------------------------------------------
TEST_F(AvSinkTest, OutgoingStreamChoosesTheConfigurationAndDefersAStartWhileDiscovering) {
  Activate();
  // Keeps the entry in discovery after the link is up, so the start below meets it there.
  K().discover = false;
  AddrRequest(0x0001);
  auto up = As<AvSinkMsg8001>(0x8001);
  ASSERT_TRUE(up);
  EXPECT_EQ(0, up->a);
  EXPECT_TRUE(SameAddr(kPhone, up->addr));
  EXPECT_STREQ("Phone", up->text);
  EXPECT_EQ(kDeviceValue, up->b);
  // The discover request is kept because the confirm sent by hand has to carry its label.
  auto discover = WaitAv(0x0005);
  ASSERT_TRUE(discover);
  // A start while discovering waits for the stream.
  HandleRequest(0x0007);
  EXPECT_TRUE(Quiet());
  EXPECT_TRUE(Av(0x000b).empty());
  DiscoverConfirm(discover->as<OvkBtAvPrim0004>().label, false);

  // From here the held start runs through by itself: configuration (0x800e), open (0x800d), start
  // answer (0x8008), then streaming (0x800d).
  auto conf = As<AvSinkMsg800e>(0x800e);
  ASSERT_TRUE(conf && conf->info);
  EXPECT_EQ(0, conf->info->a);
  EXPECT_EQ(0x10, conf->info->b);  // 48 kHz
  EXPECT_EQ(0x01, conf->info->c);  // joint stereo
  EXPECT_EQ(0x10, conf->info->d);  // 16 blocks
  EXPECT_EQ(0x04, conf->info->e);  // 8 subbands
  auto opened = As<AvSinkMsg800d>(0x800d);
  ASSERT_TRUE(opened);
  // 1 for a stream opened from our side; a stream the phone opens reports 0.
  EXPECT_EQ(1, opened->a);
  // The state field is 5 for an open stream and 6 for a streaming one.
  EXPECT_EQ(5, opened->b);
  EXPECT_EQ(kHandle, opened->c);
  auto started = As<AvSinkMsg8008>(0x8008);
  ASSERT_TRUE(started);
  EXPECT_EQ(kHandle, started->a);
  EXPECT_EQ(0, started->b);
  auto streaming = As<AvSinkMsg800d>(0x800d);
  ASSERT_TRUE(streaming);
  EXPECT_EQ(6, streaming->b);

  auto all = ovk::test::KitRequests();
  // Two activations, link, discover, capabilities, set configuration, open, start. The single
  // 0x000b at the end shows that the early start was held and not sent twice.
  std::vector<uint16_t> want = {0x0000, 0x0000, 0x0002, 0x0005, 0x0006, 0x0007, 0x000a, 0x000b};
  EXPECT_EQ(want, Types(all, OVK_BT_AV_PRIM));
  EXPECT_EQ(1u, KitOf(OVK_BT_SD_PRIM, 0x0002).size());
  auto link = Av(0x0002)[0].as<OvkBtAvPrim0002>();
  EXPECT_EQ(0, link.a);
  EXPECT_EQ(1, link.b);
  EXPECT_EQ(1, Av(0x0006)[0].as<OvkBtAvPrim0006>().seid);  // the source, not the sink
  auto set = Av(0x0007)[0];
  EXPECT_EQ(1, set.as<OvkBtAvPrim0007>().acpSeid);
  EXPECT_EQ(1, set.as<OvkBtAvPrim0007>().intSeid);
  // The phone offers 0x39 0xFF: 48 kHz (0x10) with joint stereo (0x01) gives 0x11, and 16 blocks
  // (0x10), 8 subbands (0x04) and loudness (0x01) give 0x15. The bitpool range 2 to 53 is taken
  // over as it is.
  EXPECT_EQ((Bytes{0x07, 0x06, 0x00, 0x00, 0x11, 0x15, 0x02, 0x35}), set.data);
  // Every command of the entry carries its label (entry 0: base 0 + 1).
  EXPECT_EQ(1, set.as<OvkBtAvPrim0007>().label);
  EXPECT_EQ((Bytes{kHandle}), Av(0x000b)[0].data);
}

TEST_F(AvSinkTest, ConfigurationInForceIsAnsweredAfterTheMediaChannel) {
  Activate();
  // The stream opens but has no media channel, and the answer to the configuration needs that
  // channel's MTU and id.
  K().channel = false;
  OpenOutgoing();
  // The configuration in force as the Android side writes it.
  Bytes form(13, 0);
  // Byte 4 holds the sampling frequency, 6 the channel mode, 7 the blocks, 8 the subbands, 9 the
  // allocation, 10 and 11 the bitpool limits. These values equal the 0x11 0x15 2 53 already set,
  // so no reconfigure is needed.
  form[4] = 0x10;
  form[6] = 0x01;
  form[7] = 0x10;
  form[8] = 0x04;
  form[9] = 0x01;
  form[10] = 2;
  form[11] = 53;
  Configure(form, 0x5A);
  EXPECT_TRUE(Quiet());
  // Supplies what the held answer was waiting for; the MTU and channel id checked below come from
  // this message.
  MediaChannel();
  auto a = As<AvSinkMsg8007>(0x8007);
  ASSERT_TRUE(a);
  EXPECT_EQ(0x5A, a->a);
  EXPECT_EQ(kHandle, a->b);
  EXPECT_EQ(kMtu, a->c);
  EXPECT_EQ(kChannel, a->d);
  EXPECT_EQ(0, a->e);
}

TEST_F(AvSinkTest, MediaChannelBeforeTheOpenConfirmStillAnswersTheConfiguration) {
  Activate();
  K().open = false;  // the channel comes up first, the confirm after it
  Bytes form(13, 0);
  form[4] = 0x10;
  form[6] = 0x01;
  form[7] = 0x10;
  form[8] = 0x04;
  form[9] = 0x01;
  form[10] = 2;
  form[11] = 53;
  // No link exists yet: the configuration request brings it up itself, which is why 0x8002 follows
  // and not the 0x8001 that answers a connect request.
  Configure(form, 0x21);
  ASSERT_TRUE(Next(0x8002));
  ASSERT_TRUE(Next(0x800e));
  auto open = WaitAv(0x000a);
  ASSERT_TRUE(open);
  // The rule has sent the media channel by now, and the sync shows that this alone produced no
  // answer.
  ASSERT_TRUE(Sync());
  Signal8019(0x8019, kHandle, open->as<OvkBtAvPrim000a>().label);
  auto a = As<AvSinkMsg8007>(0x8007);
  ASSERT_TRUE(a);
  EXPECT_EQ(0x21, a->a);
  EXPECT_EQ(kHandle, a->b);
  EXPECT_EQ(0, a->e);
  // With the channel already there, the configuration is answered before the open state is
  // reported.
  ASSERT_TRUE(Next(0x800d));
}

TEST_F(AvSinkTest, ConfigureRequestsThatCannotBeOfferedAnswerTen) {
  Activate();
  // Each form breaks one condition: SBC one byte short of 13, an unknown kind in byte 0, and a
  // vendor form one byte short of 25.
  Bytes shortSbc(12, 0), kind1(13, 0), shortVendor(24, 0);
  kind1[0] = 1;
  shortVendor[0] = 0xFF;
  // Long enough and of the vendor kind, but no vendor codec was announced with 0x0004, so there is
  // nothing to match it with.
  Bytes unknownVendor(25, 0);
  unknownVendor[0] = 0xFF;
  unknownVendor[4] = 0x4F;
  for (const Bytes& form : {shortSbc, kind1, shortVendor, unknownVendor}) {
    Configure(form, 3);
    auto a = As<AvSinkMsg8007>(0x8007);
    ASSERT_TRUE(a);
    // 10 is also the reason given when a phone's offer leaves no usable value.
    EXPECT_EQ(10, a->e) << form.size();
  }
  EXPECT_TRUE(Av(0x0002).empty()) << "no link for a refused configuration";
}

// ---- the configuration set from the phone's offer ------------------------------------------
// The phone's SBC octets (sampling | channel, blocks | subbands | allocation,
// minimum and maximum bitpool) and the octets the set configuration must
// carry; none: no field value in common, the link is released.
struct Offer {
  const char* name;
  Bytes sbc, set;
};
// GoogleTest finds this by argument lookup and prints the case name in place of the struct's raw
// bytes.
void PrintTo(const Offer& o, std::ostream* os) { *os << o.name; }

// One value the phone offered in every field, the bitpools inside its range,
// and the 0x800e report equal to what was set.
void ExpectSetWithinOffer(const Bytes& offer, const Bytes& element, const AvSinkInfo800e* info,
                          uint8_t kind = 0) {
  // The first four bytes are category, length, media type and codec type; the SBC octets start at
  // index 4.
  ASSERT_GE(element.size(), 8u);
  // Sampling frequency, channel mode, blocks, subbands and allocation, each as an octet index and
  // the bits it occupies there.
  const struct {
    int octet;
    uint8_t mask;
  } fields[] = {{0, 0xF0}, {0, 0x0F}, {1, 0xF0}, {1, 0x0C}, {1, 0x03}};
  if (kind == 0) {
    for (const auto& f : fields) {
      unsigned v = element[4 + f.octet] & f.mask;
      // v & (v - 1) clears the lowest set bit, so it is zero when a single bit is set: 0x20 & 0x1F
      // = 0, but 0x30 & 0x2F = 0x20. The test for v itself rules out an empty field.
      EXPECT_TRUE(v && !(v & (v - 1))) << std::hex << "field 0x" << (int)f.mask << ": 0x" << v;
      EXPECT_EQ(v, v & offer[f.octet]) << std::hex << "field 0x" << (int)f.mask;
    }
    EXPECT_GE(element[6], offer[2]);
    EXPECT_LE(element[7], offer[3]);
    // Together with the two checks above this keeps the range inside the offer and not reversed.
    EXPECT_LE(element[6], element[7]);
  }
  ASSERT_TRUE(info);
  // In a vendor element a 4-byte vendor id and a 2-byte codec id come first, which moves the octet
  // with frequency and channel mode from index 4 to 10.
  uint8_t ab = element[kind == 0 ? 4 : 10];
  EXPECT_EQ(kind, info->a);
  EXPECT_EQ(ab & 0xF0, info->b);
  EXPECT_EQ(ab & 0x0F, info->c);
  // The block and subband fields exist for SBC alone; a vendor report is not checked for them.
  if (kind == 0) {
    EXPECT_EQ(element[5] & 0xF0, info->d);
    EXPECT_EQ(element[5] & 0x0C, info->e);
  }
}

// Puts an empty media transport element (0x01, 0x00) in front of the codec element; length 6
// covers two type bytes and the four octets.
Bytes SbcCaps(const Bytes& octets) {
  Bytes caps = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00};
  caps.insert(caps.end(), octets.begin(), octets.end());
  return caps;
}

class AvSinkOfferTest : public AvSinkTest, public ::testing::WithParamInterface<Offer> {};

TEST_P(AvSinkOfferTest, SetConfigurationHoldsOnlyWhatThePhoneOffered) {
  const Offer& o = GetParam();
  // SetUp has put the default capabilities in place, so they are replaced here, before the link
  // makes the sink task ask for them.
  K().setCaps(SbcCaps(o.sbc));
  Activate();
  AddrRequest(0x0001);
  ASSERT_TRUE(Next(0x8001));
  // The link still comes up and the offer is read; only then is it given up, with 0x8004 and
  // reason 10, and no set configuration goes out.
  if (o.set.empty()) {
    auto gone = As<AvSinkMsg8003>(0x8004);
    ASSERT_TRUE(gone);
    EXPECT_EQ(10, gone->a);
    EXPECT_TRUE(Av(0x0007).empty()) << "nothing set from an offer without a value";
    return;
  }
  auto conf = As<AvSinkMsg800e>(0x800e);
  ASSERT_TRUE(conf);
  // No wait is needed: 0x800e is sent after the set configuration was confirmed, so the request is
  // already in the record.
  auto set = Av(0x0007);
  ASSERT_EQ(1u, set.size());
  Bytes want = {0x07, 0x06, 0x00, 0x00};
  want.insert(want.end(), o.set.begin(), o.set.end());
  EXPECT_EQ(want, set[0].data);
  ExpectSetWithinOffer(o.sbc, set[0].data, conf->info);
  ASSERT_TRUE(Next(0x800d));
}

// Within an offer the higher rate, joint stereo before stereo, more blocks, 8 subbands and
// loudness win. Only12Blocks: 0xFF gives 0x11, and 0x2F leaves 0x20 for the blocks plus 0x04 and
// 0x01, which is 0x25. Bitpool limits pass through unchanged, even 250. The names become part of
// the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Offers, AvSinkOfferTest,
    ::testing::Values(
        // The three offers that were answered with 44.1 kHz, 16 blocks, 8 subbands, loudness.
        Offer{"Issue16kHzStereo4Blocks4SubbandsSnr", {0x82, 0x8A, 2, 10}, {0x82, 0x8A, 2, 10}},
        Offer{"Issue32kHzDual8Blocks", {0x44, 0x45, 20, 40}, {0x44, 0x45, 20, 40}},
        Offer{"Issue44kHzStereo12Blocks", {0x22, 0x2F, 2, 53}, {0x22, 0x25, 2, 53}},
        // One field narrowed to a value that is not the preferred one.
        Offer{"Only44kHz", {0x2F, 0xFF, 2, 53}, {0x21, 0x15, 2, 53}},
        Offer{"Only32kHz", {0x4F, 0xFF, 2, 53}, {0x41, 0x15, 2, 53}},
        Offer{"Only16kHz", {0x8F, 0xFF, 2, 53}, {0x81, 0x15, 2, 53}},
        Offer{"Rates32And16kHzGiveTheHigher", {0xCF, 0xFF, 2, 53}, {0x41, 0x15, 2, 53}},
        Offer{"OnlyStereo", {0xF2, 0xFF, 2, 53}, {0x12, 0x15, 2, 53}},
        Offer{"OnlyDualChannel", {0xF4, 0xFF, 2, 53}, {0x14, 0x15, 2, 53}},
        Offer{"OnlyMono", {0xF8, 0xFF, 2, 53}, {0x18, 0x15, 2, 53}},
        Offer{"Only12Blocks", {0xFF, 0x2F, 2, 53}, {0x11, 0x25, 2, 53}},
        Offer{"Only8Blocks", {0xFF, 0x4F, 2, 53}, {0x11, 0x45, 2, 53}},
        Offer{"Only4Blocks", {0xFF, 0x8F, 2, 53}, {0x11, 0x85, 2, 53}},
        Offer{"Blocks8And4GiveTheMore", {0xFF, 0xCF, 2, 53}, {0x11, 0x45, 2, 53}},
        Offer{"Only4Subbands", {0xFF, 0xFB, 2, 53}, {0x11, 0x19, 2, 53}},
        Offer{"OnlySnr", {0xFF, 0xFE, 2, 53}, {0x11, 0x16, 2, 53}},
        Offer{"Bitpool20To40", {0xFF, 0xFF, 20, 40}, {0x11, 0x15, 20, 40}},
        Offer{"Bitpool2To250", {0xFF, 0xFF, 2, 250}, {0x11, 0x15, 2, 250}},
        Offer{"BitpoolOfOneValue", {0xFF, 0xFF, 33, 33}, {0x11, 0x15, 33, 33}},
        // Every field narrowed at once.
        Offer{"Mono16kHz4Blocks4SubbandsSnr", {0x88, 0x8A, 2, 10}, {0x88, 0x8A, 2, 10}},
        Offer{"Stereo32kHz12Blocks4SubbandsSnr", {0x42, 0x2A, 5, 20}, {0x42, 0x2A, 5, 20}},
        // A field without a value is no valid offer: nothing is made up for it.
        Offer{"NoSamplingFrequency", {0x0F, 0xFF, 2, 53}, {}},
        Offer{"NoChannelMode", {0xF0, 0xFF, 2, 53}, {}},
        Offer{"NoBlockLength", {0xFF, 0x0F, 2, 53}, {}},
        Offer{"NoSubbands", {0xFF, 0xF3, 2, 53}, {}},
        Offer{"NoAllocation", {0xFF, 0xFC, 2, 53}, {}},
        Offer{"MinimumBitpoolAboveTheMaximum", {0xFF, 0xFF, 40, 20}, {}},
        Offer{"MaximumBitpoolBelowTwo", {0xFF, 0xFF, 0, 1}, {}}),
    [](const ::testing::TestParamInfo<Offer>& info) { return std::string(info.param.name); });

// Android's configuration with several values in a field: the set
// configuration and a later reconfigure take one the phone offered.
TEST_F(AvSinkTest, AndroidConfigurationIsNarrowedToThePhonesOffer) {
  const Bytes offer = {0x22, 0x2A, 10, 40};  // 44.1 kHz stereo, 12 blocks, 4 subbands, SNR
  // Every field of this offer has a single value, so the result does not depend on any preference.
  K().setCaps(SbcCaps(offer));
  Activate();
  Bytes form(13, 0);
  form[4] = 0x30;  // 48 and 44.1 kHz
  form[6] = 0x03;  // joint stereo and stereo
  form[7] = 0x30;  // 16 and 12 blocks
  form[8] = 0x0C;
  form[9] = 0x03;
  form[10] = 20;
  form[11] = 30;
  // Both sides are intersected: 0x30 with 0x20 gives 0x20, 0x03 with 0x02 gives 0x02, and blocks,
  // subbands and allocation give 0x20, 0x08 and 0x02, which makes 0x22 0x2A. The range 20 to 30
  // lies within 10 to 40 and stays.
  Configure(form, 0x33);
  ASSERT_TRUE(Next(0x8002));
  auto conf = As<AvSinkMsg800e>(0x800e);
  ASSERT_TRUE(conf);
  ASSERT_EQ(1u, Av(0x0007).size());
  const Bytes set = Av(0x0007)[0].data;
  EXPECT_EQ((Bytes{0x07, 0x06, 0x00, 0x00, 0x22, 0x2A, 20, 30}), set);
  ExpectSetWithinOffer(offer, set, conf->info);
  // Here the open confirm comes before the media channel, so the state is reported first and the
  // configuration answered after it.
  ASSERT_TRUE(Next(0x800d));
  auto done = As<AvSinkMsg8007>(0x8007);
  ASSERT_TRUE(done);
  EXPECT_EQ(0, done->e);

  // Open: another configuration of several values is set by a reconfigure.
  form[6] = 0x0F;
  // Wider fields than before still meet the phone's offer in the same single values; the bitpool
  // limits alone differ, and that is enough to call for a reconfigure.
  form[7] = 0xF0;
  form[10] = 15;
  form[11] = 35;
  Configure(form, 0x34);
  // The phone's rules do not answer 0x0009, so the test looks at the request itself and expects no
  // frame for it.
  auto re = WaitAv(0x0009);
  ASSERT_TRUE(re);
  EXPECT_EQ((Bytes{0x07, 0x06, 0x00, 0x00, 0x22, 0x2A, 15, 35}), re->data);
}

// A vendor codec: one sampling frequency and one channel mode of the offer.
TEST_F(AvSinkTest, VendorConfigurationIsNarrowedToThePhonesOffer) {
  // A vendor element of length 9. Its last octet, 0x23, offers 44.1 kHz (0x20) with both channel
  // modes (0x03).
  K().setCaps({0x01, 0x00, 0x07, 0x09, 0x00, 0xFF, 0x4F, 0, 0, 0, 0x01, 0x00, 0x23});
  Activate();
  // Vendor and codec ids, then the frequencies (0x30) and channel modes (0x03) we support.
  AvSinkCodecEntry vendor = {0x4F, 0x0001, 0x30, 0x03, {}, 0, 0};
  Request<AvSinkMsg0004>(0x0004, [&](AvSinkMsg0004* m) {
    m->count = 1;
    m->entries = static_cast<AvSinkCodecEntry*>(OvkMemDup(&vendor, sizeof vendor));
  });
  // 0x0004 has no answer of its own, so the sync makes sure the codec is known before a
  // configuration names it.
  ASSERT_TRUE(Sync());
  Bytes form(25, 0);
  // In a vendor form the vendor id starts at byte 4, the codec id at 8, the frequencies at 10 and
  // the channel modes at 12.
  form[0] = 0xFF;
  form[4] = 0x4F;
  form[8] = 0x01;
  form[10] = 0x30;  // 48 and 44.1 kHz
  form[12] = 0x03;  // both channel modes
  Configure(form, 0x35);
  ASSERT_TRUE(Next(0x8002));
  auto conf = As<AvSinkMsg800e>(0x800e);
  ASSERT_TRUE(conf);
  ASSERT_EQ(1u, Av(0x0007).size());
  auto set = Av(0x0007)[0];
  // SBC is our endpoint 1, so the first vendor codec gets 2.
  EXPECT_EQ(2, set.as<OvkBtAvPrim0007>().intSeid);
  // 44.1 kHz, stereo: the phone offers no 48 kHz.
  EXPECT_EQ((Bytes{0x07, 0x09, 0x00, 0xFF, 0x4F, 0, 0, 0, 0x01, 0x00, 0x22}), set.data);
  // The offer is used for SBC alone, so an empty one will do; what counts here is that the report
  // equals the element.
  ExpectSetWithinOffer({}, set.data, conf->info, 0xFF);
}

// ---- media ------------------------------------------------------------------------------
TEST_F(AvSinkTest, MediaPacketsReachTheSinkClientByteExact) {
  Activate();
  // The client is in place before the stream starts, so the first packet already has a reader.
  ConnectSinkClient();
  Stream();
  Bytes p1 = {0x80, 0x60, 0x00, 0x01, 0xAA, 0xBB, 0xCC};
  Media(p1);
  // An empty packet is not skipped: it arrives as a header with length 0.
  Media({});
  Media({1, 2, 3}, 77);  // no entry holds handle 77
  Media({9});
  // Three headers of 16 bytes with payloads of 7, 0 and 1 bytes, 56 in all.
  uint8_t buf[16 + 7 + 16 + 16 + 1];
  ASSERT_TRUE(ReadSink(buf, sizeof buf));
  // A header is four 32-bit words: 2, the stream handle, the payload length and 0.
  const uint32_t h1[4] = {2, kHandle, 7, 0}, h2[4] = {2, kHandle, 0, 0}, h3[4] = {2, kHandle, 1, 0};
  EXPECT_EQ(0, memcmp(buf, h1, 16));
  EXPECT_EQ(0, memcmp(buf + 16, p1.data(), 7));
  EXPECT_EQ(0, memcmp(buf + 23, h2, 16));
  // The header for the one-byte packet directly follows the empty one; a packet for handle 77
  // would have shown up at this offset.
  EXPECT_EQ(0, memcmp(buf + 39, h3, 16));
  EXPECT_EQ(9, buf[55]);
  // Lets any late write happen before the socket is checked for leftovers.
  ovk::test::KitWaitIdle();
  EXPECT_EQ(0u, SinkPending()) << "the unknown handle's packet is dropped";
}

TEST_F(AvSinkTest, PowerOffWritesNoMedia) {
  Activate();
  ConnectSinkClient();
  Stream();
  K().close = false;  // the stream stays while the close is out
  PowerRequest(OVK_ANDROID_CONTROL_POWER_OFF);
  // Once the close request is recorded the power-off has reached the entry, so the packet below
  // arrives while the stream is being taken down.
  ASSERT_TRUE(WaitAv(0x000c));
  Media({1, 2, 3});
  ovk::test::KitWaitIdle();
  EXPECT_EQ(0u, SinkPending());
}

TEST_F(AvSinkTest, SlowClientLosesWholePacketsWhileSignallingIsAnswered) {
  Activate();
  ConnectSinkClient();
  Stream();
  // Nobody reads: the socket fills, packets are cut and dropped.
  const int kPackets = 1500;
  for (int i = 0; i < kPackets; i++) {
    // The first two bytes hold the packet number, high byte first, and the rest repeat its low
    // byte: packet 258 is 1, 2 and then 2 throughout. Cut or mixed packets can be told apart that
    // way.
    Bytes p(700, (uint8_t)i);
    p[0] = (uint8_t)(i >> 8);
    p[1] = (uint8_t)i;
    Media(p);
  }
  // Signalling is answered meanwhile.
  Request<AvSinkMsg0005>(0x0005, [](AvSinkMsg0005* m) { m->addr = kPhone; });
  // This answer comes from the task that also writes the media, so it shows that a full socket
  // does not block that task.
  auto caps = As<AvSinkMsg8006>(0x8006);
  ASSERT_TRUE(caps);
  EXPECT_EQ(0, caps->a);
  // All packets must have been handled before the socket is drained, or the drain would make room
  // for some of them.
  ovk::test::KitWaitIdle();
  // Read all that is there, then a last packet pushes out any kept tail.
  Bytes got;
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = recv(sink_.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  Media({0xEE, 0xEE, 0xEE});
  Media({0xEF});
  for (;;) {
    pollfd p{sink_.fd(), POLLIN, 0};
    // Gives up after two seconds without data; sawEnd below then reports the missing last packet.
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t r = recv(sink_.fd(), buf, sizeof buf, 0);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
    const uint32_t last[4] = {2, kHandle, 1, 0};
    // A trailing 0xEF alone proves nothing, as packets whose number ends in 0xEF are filled with
    // it. The 16-byte header before it has to match as well.
    if (got.size() >= 17 && got.back() == 0xEF && !memcmp(got.data() + got.size() - 17, last, 16))
      break;
  }
  // Every header is valid and every payload its packet's.
  size_t at = 0;
  int packets = 0, last = -1;
  bool sawEnd = false;
  // Walks from header to header by the length in each one; a single cut packet would put the next
  // header out of place and fail the checks.
  while (at + 16 <= got.size()) {
    uint32_t h[4];
    memcpy(h, got.data() + at, 16);
    ASSERT_EQ(2u, h[0]) << "at " << at;
    ASSERT_EQ(kHandle, h[1]);
    ASSERT_EQ(0u, h[3]);
    // Checked before the payload is touched, so a wrong length cannot lead past the end of the
    // data.
    ASSERT_LE(at + 16 + h[2], got.size());
    const uint8_t* p = got.data() + at + 16;
    if (h[2] == 700) {
      int n = p[0] << 8 | p[1];
      // Gaps are expected, since packets are dropped, but a repeated or reordered one fails here.
      EXPECT_GT(n, last);
      last = n;
      for (uint32_t k = 2; k < 700; k++) ASSERT_EQ((uint8_t)n, p[k]);
    } else if (h[2] == 1 && p[0] == 0xEF) {
      sawEnd = true;
    }
    packets++;
    at += 16 + h[2];
  }
  // Nothing may be left over: the stream also ends on a packet boundary.
  EXPECT_EQ(at, got.size());
  EXPECT_TRUE(sawEnd);
  EXPECT_LT(packets, kPackets) << "a slow client loses packets";
  EXPECT_GT(packets, 2);
}

TEST_F(AvSinkTest, ClientClosingMidStreamLeavesTheServiceRunning) {
  Activate();
  ConnectSinkClient();
  Stream();
  for (int i = 0; i < 50; i++) Media(Bytes(600, 1));
  // Closes with packets unread, so the following writes meet a connection whose other end is gone.
  sink_.close();
  for (int i = 0; i < 50; i++) Media(Bytes(600, 2));
  ovk::test::KitWaitIdle();
  // Still answering, and a new client starts at a packet boundary.
  HandleRequest(0x0007);
  auto s = As<AvSinkMsg8008>(0x8008);
  ASSERT_TRUE(s);
  // A start for a stream that is already running is answered as a success.
  EXPECT_EQ(0, s->b);
  ConnectSinkClient();
  Media({4, 5});
  uint8_t buf[18];
  // One header and the two payload bytes; remains of the earlier packets would appear here first.
  ASSERT_TRUE(ReadSink(buf, sizeof buf));
  uint32_t h[4];
  memcpy(h, buf, 16);
  EXPECT_EQ(2u, h[0]);
  EXPECT_EQ(2u, h[2]);
}

TEST_F(AvSinkTest, NewClientStartsAtAPacketBoundary) {
  Activate();
  ConnectSinkClient();
  Stream();
  // 800 * 1015 = 812,000 bytes with headers.
  for (int i = 0; i < 800; i++) Media(Bytes(999, 0x11));  // nobody reads: a tail is left
  ovk::test::KitWaitIdle();
  // Moving the client keeps its connection open until the test ends, so the new one takes over
  // from a client that is still connected, not from one that closed.
  btipc::Client stalled = std::move(sink_);
  ConnectSinkClient();
  Media({0x42, 0x43});
  uint8_t buf[18];
  ASSERT_TRUE(ReadSink(buf, sizeof buf));
  const uint32_t h[4] = {2, kHandle, 2, 0};
  // Rest of a packet cut for the old client would consist of 0x11 bytes and break this comparison.
  EXPECT_EQ(0, memcmp(buf, h, 16));
  EXPECT_EQ(0x42, buf[16]);
  EXPECT_EQ(0x43, buf[17]);
}

// ---- the phone's side ---------------------------------------------------------------------
TEST_F(AvSinkTest, PhoneConnectingWhileOurLinkRequestIsOutAnswersThePendingRequest) {
  Activate();
  // Leaves our link request unanswered, so the phone's own connection meets an entry that is still
  // connecting.
  K().link = false;
  AddrRequest(0x0001);
  ASSERT_TRUE(WaitAv(0x0002));
  RemoteConnects();
  // The connection answers the open request as 0x8001; an unasked one would be announced as
  // 0x8002.
  auto up = As<AvSinkMsg8001>(0x8001);
  ASSERT_TRUE(up);
  EXPECT_EQ(0, up->a);
  EXPECT_STREQ("Phone", up->text);
  EXPECT_EQ(kDeviceValue, up->b);
  // Now the phone configures: no discover of ours.
  EXPECT_TRUE(Quiet());
  EXPECT_TRUE(Av(0x0005).empty());
  RemoteSetConfiguration({0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35});
  auto conf = As<AvSinkMsg800e>(0x800e);
  ASSERT_TRUE(conf && conf->info);
  // The phone chose 0x21, which is 44.1 kHz (0x20) with joint stereo (0x01).
  EXPECT_EQ(0x20, conf->info->b);
  auto resp = WaitAv(0x0016);
  ASSERT_TRUE(resp);
  // An error of 0 accepts the configuration.
  EXPECT_EQ(0, resp->as<OvkBtAvPrim0016>().error);
}

TEST_F(AvSinkTest, PhoneStartsWhileOurStartIsPending) {
  Activate();
  Incoming();
  // The codec element alone is enough here; the media transport element may be absent.
  RemoteSetConfiguration({0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35});
  ASSERT_TRUE(Next(0x800e));
  RemoteStream(0x8007);  // open
  auto opened = As<AvSinkMsg800d>(0x800d);
  ASSERT_TRUE(opened);
  // 0, because the phone opened this stream.
  EXPECT_EQ(0, opened->a);
  EXPECT_EQ(5, opened->b);
  HandleRequest(0x0007);  // the timer runs: the start waits for the phone
  EXPECT_TRUE(Quiet());
  EXPECT_TRUE(Av(0x000b).empty());
  // One start from the phone does two things: it answers the request that was waiting and moves
  // the stream to streaming.
  RemoteList(0x8008);
  auto s = As<AvSinkMsg8008>(0x8008);
  ASSERT_TRUE(s);
  EXPECT_EQ(kHandle, s->a);
  EXPECT_EQ(0, s->b);
  auto st = As<AvSinkMsg800d>(0x800d);
  ASSERT_TRUE(st);
  EXPECT_EQ(0, st->a);
  EXPECT_EQ(6, st->b);
  // The phone gets its own response besides, listing the handle that was started.
  auto resp = WaitAv(0x001a);
  ASSERT_TRUE(resp);
  EXPECT_EQ(0, resp->as<OvkBtAvPrim001a>().error);
  EXPECT_EQ((Bytes{kHandle}), resp->data);
  EXPECT_TRUE(Quiet()) << "no 0x8009 besides the answer";
}

TEST_F(AvSinkTest, PhoneClosingWhileStreamingStopsTheStream) {
  Activate();
  Stream();
  // The signal for a close, where 0x8008 is a start.
  RemoteStream(0x8009);
  auto stop = As<AvSinkMsg800b>(0x800b);
  ASSERT_TRUE(stop);
  // 0 here, where the phone closed the stream; a deactivation while streaming reports 6 in this
  // field.
  EXPECT_EQ(0, stop->b);
  EXPECT_EQ(kHandle, stop->a);
  auto resp = WaitAv(0x001b);
  ASSERT_TRUE(resp);
  EXPECT_EQ(0, resp->as<OvkBtAvPrim0019>().error);
  // Connected: a connect request is answered at once, no new discovery.
  AddrRequest(0x0001);
  auto up = As<AvSinkMsg8001>(0x8001);
  ASSERT_TRUE(up);
  EXPECT_EQ(0, up->a);
  // Still the one discovery from Stream().
  EXPECT_EQ(1u, Av(0x0005).size());
}

TEST_F(AvSinkTest, RemoteSetConfigurationIsCheckedElementByElement) {
  Activate();
  Incoming();
  const Bytes sbc = {0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};
  // The answer names the category of the element that failed, with an error code. It is 0 when
  // there is no codec element to name; a codec of two octets instead of four and an unknown
  // acceptor SEID both name category 7.
  struct Case {
    const char* what;
    Bytes caps;
    uint8_t seid, category, error;
  } cases[] = {
      {"multiplexing", {0x06, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35}, 1, 6, 0x29},
      {"content protection unsupported", {0x04, 0x02, 0x02, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21,
                                          0x15, 0x02, 0x35}, 1, 4, 0x29},
      {"media transport with data", {0x01, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02,
                                     0x35}, 1, 1, 0x23},
      {"no codec", {0x01, 0x00}, 1, 0, 0x18},
      {"short codec", {0x07, 0x04, 0x00, 0x00, 0x21, 0x15}, 1, 7, 0x18},
      {"acceptor SEID 7", sbc, 7, 7, 0x12},
  };
  // Numbers the responses over the whole record, so each round waits for its own and not for an
  // earlier one.
  size_t n = 0;
  for (const Case& c : cases) {
    // All cases run on the same link: a refusal leaves the entry ready for another configuration.
    RemoteSetConfiguration(c.caps, c.seid);
    auto r = WaitAv(0x0016, ++n);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(c.category, r->as<OvkBtAvPrim0016>().category) << c.what;
    EXPECT_EQ(c.error, r->as<OvkBtAvPrim0016>().error) << c.what;
  }
  // A stored configuration must be met exactly.
  Bytes form(13, 0);
  form[4] = 0x20;
  form[6] = 0x01;
  form[7] = 0x10;
  form[8] = 0x04;
  form[9] = 0x01;
  form[10] = 2;
  form[11] = 40;
  Configure(form, 1);
  // The form is stored without an answer while the phone has yet to configure; the sync would fail
  // on a frame.
  ASSERT_TRUE(Sync());
  RemoteSetConfiguration(sbc);  // bitpool 53, not 40
  auto r = WaitAv(0x0016, ++n);
  ASSERT_TRUE(r);
  // The codec octets are all acceptable in themselves, so this error comes from the comparison
  // with the stored form.
  EXPECT_EQ(0x31, r->as<OvkBtAvPrim0016>().error);
  Bytes same = sbc;
  // Index 7 is the maximum bitpool, the one value that differed from the stored form.
  same[7] = 40;
  RemoteSetConfiguration(same);
  r = WaitAv(0x0016, ++n);
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->as<OvkBtAvPrim0016>().error);
  EXPECT_TRUE(Quiet()) << "an equal configuration is not announced again";
}

// ---- capabilities ----------------------------------------------------------------------
TEST_F(AvSinkTest, PhoneReadsOurEndpointsAndCapabilities) {
  Activate();
  // The first vendor's id also appears in the codec tests; the second is listed as an endpoint but
  // has no capabilities to report.
  AvSinkCodecEntry vendors[2] = {{0x4F, 0x0001, 0x30, 0x02, {}, 0, 0},
                                 {0x0A, 0x0002, 0x30, 0x02, {}, 0, 0}};
  Request<AvSinkMsg0004>(0x0004, [&](AvSinkMsg0004* m) {
    m->count = 2;
    m->entries = static_cast<AvSinkCodecEntry*>(OvkMemDup(vendors, sizeof vendors));
  });
  // 0x0004 is not answered, so this makes sure the endpoints exist before the phone asks for them.
  ASSERT_TRUE(Sync());
  Incoming();
  auto* d = Kit<OvkBtAvPrim8003>(0x8002);
  d->connectionId = kConn;
  d->label = 3;
  Inject(d);
  auto disc = WaitAv(0x0014);
  ASSERT_TRUE(disc);
  // SBC and the two vendor codecs.
  EXPECT_EQ(3, disc->as<OvkBtAvPrim0014>().count);
  // Four bytes per endpoint, beginning with the SEID; the closing 1 marks a sink.
  EXPECT_EQ((Bytes{1, 0, 0, 1, 2, 0, 0, 1, 3, 0, 0, 1}), disc->data);
  // Both ways of asking for capabilities are covered, 0x8003 answered by 0x0015 and 0x8023 by
  // 0x0022. A refused SEID gives result 0x12 and no data, whether the endpoint lacks capabilities
  // or does not exist.
  struct Case {
    uint16_t command, response;
    uint8_t seid;
    Bytes caps;
    uint8_t result;
  } cases[] = {
      {0x8003, 0x0015, 1, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35}, 0},
      {0x8023, 0x0022, 2, {0x01, 0x00, 0x07, 0x09, 0x00, 0xFF, 0x4F, 0, 0, 0, 0x01, 0x00, 0x32}, 0},
      {0x8003, 0x0015, 3, {}, 0x12},  // a vendor without capabilities
      {0x8003, 0x0015, 9, {}, 0x12},
  };
  for (const Case& c : cases) {
    // Several cases share a response type, so the wait is for one more than are already recorded.
    size_t before = Av(c.response).size();
    auto* g = Kit<OvkBtAvPrim8003>(c.command);
    g->connectionId = kConn;
    g->label = 4;
    g->seid = c.seid;
    Inject(g);
    auto r = WaitAv(c.response, before + 1);
    ASSERT_TRUE(r) << (int)c.seid;
    EXPECT_EQ(c.caps, r->data) << (int)c.seid;
    EXPECT_EQ(c.result, r->as<OvkBtAvPrim0015>().result) << (int)c.seid;
  }
}

TEST(AvSinkCapsTest, MaximumBitpoolFromTheProperty) {
  // 53 applies when the property is absent. 150 is held to the upper limit of 99, while 300 comes
  // out as 44, its low eight bits (300 - 256), so the limit acts on the shortened value.
  struct Case {
    const char* value;
    uint8_t max;
  } cases[] = {{nullptr, 53}, {"300", 44}, {"150", 99}, {"", 99}, {"40", 40}};
  for (const Case& c : cases) {
    // A new root per case keeps a value set in one round from reaching the next.
    hu::test::TempRoot root;
    if (c.value) {
      ASSERT_EQ(0, property_set(AV_SINK_MAX_BITPOOL_PROPERTY, c.value));
    }
    EXPECT_EQ(c.max, avsink::MaxBitpool()) << (c.value ? c.value : "absent");
  }
}

// ---- retries -----------------------------------------------------------------------------
TEST_F(AvSinkTest, SetConfigurationTimedOutThreeTimesReleasesTheLink) {
  Activate();
  // A set configuration that ends in this result is sent again as it is; the third failure ends
  // the attempts.
  K().failWord = OVK_BT_AV_WORD(0x8007, 20);
  K().setConfigFailures = 3;
  AddrRequest(0x0001);
  ASSERT_TRUE(Next(0x8001));
  auto gone = As<AvSinkMsg8003>(0x8004);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(SameAddr(kPhone, gone->addr));
  EXPECT_STREQ("Phone", gone->text);
  EXPECT_EQ(3, gone->a);
  EXPECT_EQ(3u, Av(0x0007).size());
  // The link is given up by our own release, which the phone confirms and which leads to the
  // 0x8004 above.
  ASSERT_EQ(1u, Av(0x0004).size());
  EXPECT_EQ(kConn, Av(0x0004)[0].as<OvkBtAvPrim0004>().connectionId);
}

TEST_F(AvSinkTest, DiscoverListingOnlySinksReleasesTheLink) {
  Activate();
  // The one endpoint listed is then a sink, so there is no source to ask for its capabilities.
  K().onlySinks = true;
  AddrRequest(0x0001);
  ASSERT_TRUE(Next(0x8001));
  ASSERT_TRUE(Next(0x8004));
  EXPECT_TRUE(Av(0x0006).empty());
  EXPECT_EQ(1u, Av(0x0004).size());
}

TEST_F(AvSinkTest, RemoteRefusalStartsANewDiscoveryWithoutAPendingAnswer) {
  Activate();
  // Another result and supplier than a timeout: this is a refusal, and the sink task goes back to
  // discovery instead of repeating the same request.
  K().failWord = OVK_BT_AV_WORD(0x29, 39);
  K().setConfigFailures = 1;  // the second round succeeds
  AddrRequest(0x0001);
  ASSERT_TRUE(Next(0x8001));
  ASSERT_TRUE(Next(0x800e));
  // One discovery and one set configuration per round. No frame tells the Android side of the
  // failed round, since 0x800e directly follows 0x8001.
  EXPECT_EQ(2u, Av(0x0005).size());
  EXPECT_EQ(2u, Av(0x0007).size());
  ASSERT_TRUE(Next(0x800d));
}

TEST_F(AvSinkTest, TimerRediscoversOnAnIdleConnectedLink) {
  Activate();
  Stream();
  RemoteStream(0x8009);  // close: Connected, waiting
  ASSERT_TRUE(Next(0x800b));
  // Timer started by no command here: the remote's discover starts it.
  auto* d = Kit<OvkBtAvPrim8003>(0x8002);
  d->connectionId = kConn;
  d->label = 3;
  Inject(d);
  ASSERT_TRUE(WaitAv(0x0014));
  // Stream() has already left a discovery in the record, so the new one is recognised by the
  // count.
  size_t before = Av(0x0005).size();
  // The timer follows the virtual clock, so the second passes at once and only when the test says
  // so.
  clock_->advance_ms(1000);
  ASSERT_TRUE(WaitAv(0x0005, before + 1));
}

// ---- power and deactivation ----------------------------------------------------------------
TEST_F(AvSinkTest, PowerOffClosesTheStreamAndAnswersAfterTheRelease) {
  Activate();
  Stream();
  // Holds the release confirm back, so the test can check that the power confirmation waits for
  // it.
  K().release = false;
  int before = ConfirmCount();
  PowerRequest(OVK_ANDROID_CONTROL_POWER_OFF);
  // The close is confirmed by rule, so the release request follows by itself and marks the point
  // where only the link is left.
  ASSERT_TRUE(WaitAv(0x0004));
  auto stop = As<AvSinkMsg800b>(0x800b);
  ASSERT_TRUE(stop);
  EXPECT_EQ(0, stop->b);
  ASSERT_TRUE(Next(0x800d));
  ovk::test::KitWaitIdle();
  EXPECT_EQ(before, ConfirmCount()) << "answered before the link was released";
  // Sends by hand what RuleRelease would have sent, with the flag for a release of our own.
  LinkLost(kConn, 1);
  ASSERT_TRUE(WaitConfirms(before + 1));
  auto gone = As<AvSinkMsg8003>(0x8003);
  ASSERT_TRUE(gone);
  // The link's end is reported as 0x8003 here, while a deactivation reports it as 0x8004; the
  // reason is 3 in both.
  EXPECT_EQ(3, gone->a);
}

TEST_F(AvSinkTest, DeactivationWhileStreamingClosesFirst) {
  Activate();
  Stream();
  Request<AvSinkMsg0003>(0x0003);
  auto stop = As<AvSinkMsg800b>(0x800b);
  ASSERT_TRUE(stop);
  // 6 marks a stop caused by the deactivation, where a power-off or a close by the phone gives 0.
  EXPECT_EQ(6, stop->b);
  auto closed = As<AvSinkMsg800d>(0x800d);
  ASSERT_TRUE(closed);
  // The state is 8 once the stream is closed.
  EXPECT_EQ(8, closed->b);
  auto gone = As<AvSinkMsg8003>(0x8004);
  ASSERT_TRUE(gone);
  EXPECT_EQ(3, gone->a);
  auto done = As<AvSinkMsg8000>(0x8005);
  ASSERT_TRUE(done);
  auto av = Types(ovk::test::KitRequests(), OVK_BT_AV_PRIM);
  // Close, release and then one deactivation per entry: the kit is asked to deactivate only after
  // the link is gone.
  std::vector<uint16_t> tail(av.end() - 4, av.end());
  EXPECT_EQ((std::vector<uint16_t>{0x000c, 0x0004, 0x0001, 0x0001}), tail);
  // Active again after a new activation.
  Activate();
}

TEST_F(AvSinkTest, DeactivationWithoutEntriesAnswersAtOnce) {
  Activate();
  // The first deactivation has two idle entries and still asks the kit; the second finds none and
  // is answered without it.
  Request<AvSinkMsg0003>(0x0003);
  ASSERT_TRUE(Next(0x8005));
  Request<AvSinkMsg0003>(0x0003);  // nothing left to take down
  auto done = As<AvSinkMsg8000>(0x8005);
  ASSERT_TRUE(done);
  EXPECT_EQ(0, done->a);
  Activate();  // back in state 0: activation works
}

// A deactivation that comes while the kit has not confirmed the activation
// waits for those confirms before it asks the kit, then ends with 0x8005;
// an activation that failed meanwhile has nothing to take down.
TEST_F(AvSinkTest, DeactivationDuringActivationEnds) {
  // Only activations that the kit confirmed are undone: with one success and one failure a single
  // deactivation is asked, with two failures none.
  struct Case {
    std::vector<bool> confirms;  // the kit's activate confirms, in order
    size_t deactivations;        // kit deactivations then asked
  } cases[] = {{{true, true}, 2}, {{true, false}, 1}, {{false, false}, 0}};
  for (const Case& c : cases) {
    // The expected number tells the three cases apart in a failure message.
    SCOPED_TRACE(c.deactivations);
    ovk::test::KitRuleSet(OVK_BT_AV_PRIM, 0x0000, nullptr);  // confirms by hand
    // WaitAv counts over the whole record, so the requests of the previous case have to go first.
    ovk::test::KitRequestsClear();
    Activate(2, 0, false);
    // Both activate requests are out before the deactivation is sent, which puts it between
    // request and confirm.
    ASSERT_TRUE(WaitAv(0x0000, 2));
    Request<AvSinkMsg0003>(0x0003);
    ASSERT_TRUE(Quiet());
    EXPECT_TRUE(Av(0x0001).empty()) << "asked before the activation was confirmed";
    for (bool ok : c.confirms) {
      auto* m = Kit<OvkBtAvPrim8011>(0x8011);
      // Any result but 0x8000 would count as a failure by the pattern of the phone's confirms; the
      // supplier stays the same.
      m->result = ok ? 0x8000 : 0x0001;
      m->supplier = 20;
      ToSink(m);
    }
    auto done = As<AvSinkMsg8000>(0x8005);
    ASSERT_TRUE(done);
    EXPECT_EQ(0, done->a);
    EXPECT_EQ(c.deactivations, Av(0x0001).size());
    EXPECT_TRUE(Quiet());
  }
  // The rule was taken away in the loop; without it the last activation would never be confirmed.
  ovk::test::KitRuleSet(OVK_BT_AV_PRIM, 0x0000, RuleActivate);
  Activate();  // back in state 0
}

TEST_F(AvSinkTest, LinkLostInSetUpLetsARunningDeactivationFinish) {
  Activate();
  Stream();
  // Holds the deactivation at its close request, so that a second link can come and go meanwhile.
  K().close = false;
  // Keeps the second phone's entry waiting for its name, which is the set-up step in which the
  // link is lost.
  K().info = false;
  Request<AvSinkMsg0003>(0x0003);
  ASSERT_TRUE(WaitAv(0x000c));
  size_t infos = KitOf(OVK_BT_SD_PRIM, 0x0002).size();
  RemoteConnects(kPhone2, 4);  // entry 1 (Idle) takes the second phone
  ovk::test::KitWaitIdle();
  ASSERT_EQ(infos + 1, KitOf(OVK_BT_SD_PRIM, 0x0002).size());
  // The entry goes back to idle without a frame for the Android side, as the first one below is
  // already the stop of the stream.
  LinkLost(4, 0);  // lost while reading its information
  ovk::test::KitWaitIdle();
  // The newest close request supplies the label for the confirm that was held back; in 0x801b the
  // label comes before the handle.
  auto close = Av(0x000c).back().as<OvkBtAvPrim000a>();
  Signal8019(0x801b, close.label, kHandle);
  // With the close confirmed the deactivation runs to its end: stream stopped, state changed, link
  // released, 0x8005. The lost second link must not leave it waiting.
  ASSERT_TRUE(Next(0x800b));
  ASSERT_TRUE(Next(0x800d));
  ASSERT_TRUE(Next(0x8004));
  ASSERT_TRUE(Next(0x8005));
}

TEST_F(AvSinkTest, ConnectInRemoteOpenedIsAnswered) {
  Activate();
  Incoming();
  RemoteSetConfiguration({0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35});
  ASSERT_TRUE(Next(0x800e));
  RemoteStream(0x8007);
  ASSERT_TRUE(Next(0x800d));
  // The phone has already opened the stream, so this needs no new link or discovery and is
  // answered with what the entry knows.
  AddrRequest(0x0001);
  auto up = As<AvSinkMsg8001>(0x8001);
  ASSERT_TRUE(up);
  EXPECT_EQ(0, up->a);
  EXPECT_EQ(kDeviceValue, up->b);
}

TEST_F(AvSinkTest, DelayReportOnlyInOpenStates) {
  Activate();
  // Stops the entry in the connected state, with no stream to report a delay for.
  K().discover = false;
  AddrRequest(0x0001);
  ASSERT_TRUE(Next(0x8001));
  AddrRequest(0x000c);  // Connected: nothing
  EXPECT_TRUE(Quiet());
  EXPECT_TRUE(Av(0x0021).empty());
  auto discover = Av(0x0005);
  ASSERT_EQ(1u, discover.size());
  // Lets the set-up go on by hand, with the label of the discovery that was held.
  DiscoverConfirm(discover[0].as<OvkBtAvPrim0004>().label, false);
  ASSERT_TRUE(Next(0x800e));
  ASSERT_TRUE(Next(0x800d));
  AddrRequest(0x000c);
  auto d = WaitAv(0x0021);
  ASSERT_TRUE(d);
  // Differs from the entry's usual label, which is 1 for entry 0.
  EXPECT_EQ(15, d->as<OvkBtAvPrim0021>().label);
  EXPECT_EQ(5000, d->as<OvkBtAvPrim0021>().delay);
  EXPECT_EQ(kHandle, d->as<OvkBtAvPrim0021>().handle);
  EXPECT_TRUE(Quiet()) << "never answered";
}

}  // namespace
}  // namespace avsinktest
