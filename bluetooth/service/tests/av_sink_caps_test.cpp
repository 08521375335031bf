// The A2DP sink's codec rules on their own: the capability list for the
// Android side, the choice of a remote endpoint and the element walk.
#include <btservice/av_sink.h>
#include <gtest/gtest.h>
#include <ovk/btav.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The header fields are set by hand and the codec fields come from running the raw AVDTP elements
// through StoreCapabilities, so these tests cover the parser as well. Type 0 for media and
// endpoint means an audio source, the peer a sink looks for.
avsink::Slot SlotOf(uint8_t seid, const Bytes& caps, uint8_t inUse = 0) {
  avsink::Slot s;
  s.seid = seid;
  s.inUse = inUse;
  s.mediaType = 0;
  s.endpointType = 0;
  avsink::StoreCapabilities(s, caps.data(), (uint16_t)caps.size());
  return s;
}

TEST(AvSinkCapsTest, CapabilityListRecordsAreEightByteAligned) {
  avsink::Slot slots[4] = {
      SlotOf(1, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x39, 0xFF, 0x02, 0x35, 0x04, 0x02, 0x02,
                 0x00}),
      SlotOf(2, {0x07, 0x09, 0x00, 0xFF, 0x4F, 0x00, 0x00, 0x00, 0x01, 0x00, 0x22}),
      SlotOf(3, {0x07, 0x09, 0x00, 0xFF, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x22}),  // no record
      SlotOf(4, {0x07, 0x04, 0x00, 0x00, 0x39, 0xFF}),  // short: no capabilities
  };
  EXPECT_TRUE(slots[0].valid && slots[0].scmst);
  EXPECT_FALSE(slots[3].valid);
  // The length field counts a record without its padding: SCMS-T says 12 but takes 16 bytes, so a
  // reader must round up to reach the next record. Sampling bits are renumbered on the way: 0x30
  // in the SBC element becomes 0x0180, little endian, and the vendor's 0x20 becomes 0x80.
  Bytes want = {
      // SBC: 44.1 and 48 kHz, joint stereo and mono, all blocks, subbands, allocations, 2-53
      0x02, 0x08, 0, 0, 16, 0, 0, 0, 0x80, 0x01, 0x09, 0xF0, 0x0C, 0x03, 0x02, 0x35,
      // SCMS-T, 12 bytes padded to 16
      0x01, 0x80, 0, 0, 12, 0, 0, 0, 0x02, 0x00, 0, 0, 0, 0, 0, 0,
      // vendor 0x4F: codec 1, 44.1 kHz, stereo
      0x06, 0x08, 0, 0, 24, 0, 0, 0, 0x01, 0x00, 0x80, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0};
  EXPECT_EQ(want, avsink::CapabilityList(slots, 4));
  EXPECT_TRUE(avsink::CapabilityList(slots + 3, 1).empty());
}

TEST(AvSinkCapsTest, ChoiceNarrowsAnUnstoredConfiguration) {
  avsink::Slot slots[2] = {
      SlotOf(4, {0x07, 0x06, 0x00, 0x00, 0x39, 0xFF, 0x02, 0x35}, 1),  // in use: fallback
      SlotOf(5, {0x07, 0x06, 0x00, 0x00, 0x39, 0xFF, 0x05, 0x30}),
  };
  avsink::Config c;
  auto ch = avsink::ChooseRemote(c, false, slots, 2);
  EXPECT_EQ(0, ch.result);
  EXPECT_EQ(5, ch.seid) << "the free endpoint before the one in use";
  // One bit is left per field. The offer 0x39 holds 44.1 and 48 kHz with mono and joint stereo,
  // and 48 kHz (0x10) and joint stereo (0x01) win. From 0xFF come 16 blocks, 8 subbands and
  // loudness allocation.
  EXPECT_EQ(0x10, c.sampling);
  EXPECT_EQ(0x01, c.channel);
  EXPECT_EQ(0x10, c.block);
  EXPECT_EQ(0x04, c.subbands);
  EXPECT_EQ(0x01, c.allocation);
  EXPECT_EQ(5, c.minBitpool);
  EXPECT_EQ(0x30, c.maxBitpool);
  // Only the one in use: it is taken.
  avsink::Config d;
  ch = avsink::ChooseRemote(d, false, slots, 1);
  EXPECT_EQ(0, ch.result);
  EXPECT_EQ(4, ch.seid);
  // 44.1 kHz, stereo and mono only.
  avsink::Slot other = SlotOf(6, {0x07, 0x06, 0x00, 0x00, 0x2A, 0xFF, 0x02, 0x35});
  avsink::Config e;
  ch = avsink::ChooseRemote(e, false, &other, 1);
  EXPECT_EQ(0x20, e.sampling);
  EXPECT_EQ(0x02, e.channel);

  // A stored configuration whose bitpool the remote cannot meet.
  avsink::Config stored;
  // The remote's bitpool ends at 0x35, which is 53. A stored maximum of 60 is not clamped to it:
  // the choice fails with 1 and names no endpoint, 255.
  stored.maxBitpool = 60;
  ch = avsink::ChooseRemote(stored, true, slots, 1);
  EXPECT_EQ(1, ch.result);
  EXPECT_EQ(255, ch.seid);
  // Content protection wanted but not offered: the slot is the fallback.
  avsink::Config cp;
  cp.scmst = 1;
  ch = avsink::ChooseRemote(cp, false, slots + 1, 1);
  EXPECT_EQ(3, ch.result);
  EXPECT_EQ(5, ch.seid);
  // With a count of zero there is not even a fallback, which gives 2 instead of 3.
  EXPECT_EQ(2, avsink::ChooseRemote(cp, false, slots, 0).result);
}

// Each endpoint is weighed against the configuration as it came in, and the
// configuration leaves with the offer of the endpoint it names.
TEST(AvSinkCapsTest, ChoiceTakesTheOfferOfTheEndpointItNames) {
  // The two offers share no bit: 0x11 & 0x22 and 0x15 & 0x2A are both zero. A configuration
  // already narrowed by one of them could therefore not match the other, which exposes any
  // carry-over between endpoints.
  const Bytes only48 = {0x07, 0x06, 0x00, 0x00, 0x11, 0x15, 0x02, 0x35};
  const Bytes only44 = {0x07, 0x06, 0x00, 0x00, 0x22, 0x2A, 0x0A, 0x20};
  struct Case {
    const char* name;
    std::vector<avsink::Slot> slots;
    avsink::Config config;
    bool stored;
    int result;
    uint8_t seid;
    Bytes set;  // sampling | channel, blocks | subbands | allocation, bitpools
  } cases[] = {
      {"an endpoint in use does not narrow the next one",
       {SlotOf(4, only48, 1), SlotOf(5, only44)}, {}, false, 0, 5, {0x22, 0x2A, 0x0A, 0x20}},
      {"only endpoints in use: the last one's offer",
       {SlotOf(4, only44, 1), SlotOf(5, only48, 1)}, {}, false, 0, 5, {0x11, 0x15, 0x02, 0x35}},
      {"content protection missing: the fallback's offer",
       {SlotOf(4, only44), SlotOf(5, only48)}, [] {
         avsink::Config c;
         c.scmst = 1;
         return c;
       }(), false, 3, 4, {0x22, 0x2A, 0x0A, 0x20}},
      {"a stored configuration of several values",
       {SlotOf(4, only44)}, [] {
         avsink::Config c;
         // Both frequencies are allowed, and the offer 0x22 leaves 0x20. Blocks 0x30 shrink to
         // 0x20 in the same way. The bitpools 12 to 30 lie inside the offered 10 to 32 and are
         // kept, not widened to the offer.
         c.sampling = 0x30;
         c.channel = 0x03;
         c.block = 0x30;
         c.minBitpool = 12;
         c.maxBitpool = 30;
         return c;
       }(), true, 0, 4, {0x22, 0x2A, 12, 30}},
      {"a stored configuration without a usable endpoint stays as it is",
       {SlotOf(4, only44)}, [] {
         avsink::Config c;
         // Result 3 names the endpoint but leaves a stored configuration alone: 0x30 with the
         // untouched channel default 0x0F still reads 0x3F. The unstored case above takes over the
         // fallback's offer instead.
         c.sampling = 0x30;
         c.minBitpool = 12;
         c.maxBitpool = 30;
         c.scmst = 1;
         return c;
       }(), true, 3, 4, {0x3F, 0xFF, 12, 30}},
      {"a stored configuration whose bitpools are reversed",
       {SlotOf(4, only44)}, [] {
         avsink::Config c;
         // Both ends lie within the remote's 10 to 32, so only their order can cause the refusal.
         c.minBitpool = 30;
         c.maxBitpool = 12;
         return c;
       }(), true, 1, 255, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ChooseRemote writes its result into the configuration, so it gets a copy.
    avsink::Config config = c.config;
    auto ch = avsink::ChooseRemote(config, c.stored, c.slots.data(), (int)c.slots.size());
    EXPECT_EQ(c.result, ch.result);
    EXPECT_EQ(c.seid, ch.seid);
    // An empty set marks a case where only the result and the endpoint are checked.
    if (c.set.empty()) continue;
    EXPECT_EQ(c.set, (Bytes{(uint8_t)(config.sampling | config.channel),
                            (uint8_t)(config.block | config.subbands | config.allocation),
                            config.minBitpool, config.maxBitpool}));
  }

  // A vendor codec: one sampling frequency and one channel mode, stereo first.
  avsink::Slot vendor = SlotOf(6, {0x07, 0x09, 0x00, 0xFF, 0x4F, 0, 0, 0, 0x01, 0x00, 0x3B});
  avsink::Config v;
  v.kind = avsink::kKindVendor;
  v.vendorId = 0x4F;
  v.codecId = 1;
  // 0x60 meets the offered 0x30 only in 0x20. The channels 0x0F and 0x0B share three bits, of
  // which stereo, 0x02, is taken.
  v.sampling = 0x60;
  v.channel = 0x0F;
  auto ch = avsink::ChooseRemote(v, true, &vendor, 1);
  EXPECT_EQ(0, ch.result);
  EXPECT_EQ(0x20, v.sampling);
  EXPECT_EQ(0x02, v.channel);
  // The channel is still the 0x02 chosen above, which the remote offers, so the sampling frequency
  // alone makes this fail.
  v.sampling = 0x40;  // not offered
  EXPECT_EQ(1, avsink::ChooseRemote(v, true, &vendor, 1).result);
}

TEST(AvSinkCapsTest, ElementWalkNeverReadsPastTheList) {
  const Bytes list = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35, 0x06, 0x05, 0x01};
  uint16_t at = 0;
  // Asking for category 7 skips the empty transport element and returns the codec's header at
  // offset 2. The position moves past its 2 header and 6 payload bytes to 10, where the next call
  // resumes.
  const uint8_t* e = OvkBtAvNextServiceCapability(list.data(), (uint16_t)list.size(), &at, 7);
  ASSERT_EQ(list.data() + 2, e);
  EXPECT_EQ(10, at);
  // The multiplexing element claims 5 bytes with 1 left.
  EXPECT_EQ(nullptr, OvkBtAvNextServiceCapability(list.data(), (uint16_t)list.size(), &at,
                                                  OVK_AVDTP_ANY_CATEGORY));
  // The codes are AVDTP's: 0x23 for a transport element that should be empty, 0x29 for services
  // that are known but not supported, and 0x17 for categories outside 1 to 8.
  struct Case {
    Bytes element;
    uint8_t error;
  } cases[] = {{{0x01, 0x00}, 0},    {{0x01, 0x01, 0x00}, 0x23}, {{0x02, 0x00}, 0x29},
               {{0x03, 0x00}, 0x29}, {{0x05, 0x00}, 0x29},       {{0x06, 0x00}, 0x29},
               {{0x08, 0x00}, 0},    {{0x09, 0x00}, 0x17},       {{0x00, 0x00}, 0x17}};
  for (const Case& c : cases)
    EXPECT_EQ(c.error, OvkBtAvValidateServiceCapability(c.element.data(),
                                                        (uint16_t)c.element.size()))
        << (int)c.element[0];
}

TEST(AvSinkCapsTest, ConfigurationElementsAndLocalEndpoints) {
  avsink::Config sbc;
  sbc.sampling = 0x10;
  sbc.channel = 0x01;
  sbc.block = 0x10;
  sbc.subbands = 0x04;
  sbc.allocation = 0x01;
  // The minimum is left at its default, which shows up as the 0x02 before 0x35 in the expected
  // bytes.
  sbc.maxBitpool = 53;
  sbc.scmst = 1;
  EXPECT_EQ((Bytes{0x07, 0x06, 0x00, 0x00, 0x11, 0x15, 0x02, 0x35, 0x04, 0x02, 0x02, 0x00}),
            avsink::ConfigElements(sbc));
  // The form spreads out what the element packs: vendor id from byte 4, codec id from 8, sampling
  // at 10 and channel at 12, both little endian ids. The element joins the last two into 0x22.
  Bytes form(25, 0);
  form[0] = 0xFF;
  form[4] = 0x4F;
  form[8] = 0x01;
  form[10] = 0x20;
  form[12] = 0x02;
  avsink::Config v;
  ASSERT_TRUE(avsink::ParseConfig(form.data(), (uint16_t)form.size(), &v));
  EXPECT_EQ((Bytes{0x07, 0x09, 0x00, 0xFF, 0x4F, 0, 0, 0, 0x01, 0x00, 0x22}),
            avsink::ConfigElements(v));
  // SBC is local endpoint 1 and the vendor records follow from 2. The first record differs in its
  // codec id, so the second one matches and gives 3; its 0x30 includes the wanted 0x20.
  AvSinkCodecEntry records[2] = {{0x4F, 0x0002, 0x20, 0x02, {}, 0, 0},
                                 {0x4F, 0x0001, 0x30, 0x02, {}, 0, 0}};
  avsink::Local local;
  local.vendors = records;
  local.vendorCount = 2;
  EXPECT_EQ(3, avsink::LocalSeid(v, local));
  EXPECT_EQ(1, avsink::LocalSeid(sbc, local));
  // This value takes part in the match: changing it alone turns 3 into 0, no local endpoint.
  v.valueA = 1;
  EXPECT_EQ(0, avsink::LocalSeid(v, local));
  avsink::Config refused;
  refused.kind = avsink::kKindRefused;
  EXPECT_TRUE(avsink::ConfigElements(refused).empty());
}

}  // namespace
