/*
 * Runs the DAB command encoders with fixed arguments and compares what reaches a simulated chip
 * with expected hex text. An encoder queues its message on the link, SYS_Process passes it on, and
 * the chip's decoded copy is printed with its length byte in front. The link has to be opened and
 * reset before the first command, which the fixture does for each test. Beside the table of plain
 * commands, two tests cover the largest grid table that fits one frame and the concealment
 * command, whose length depends on its parameters.
 */
#include <dab/encoders.h>
#include <dab/link.h>

#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/testroot.h>
#include <husim/dabchip.h>

#include <functional>
#include <thread>

using hu::sim::Bytes;
namespace codec = hu::sim::dabcodec;

namespace {

// The handler SYS_Open is given; these tests look at what the chip receives, so whatever comes
// back is dropped.
void ignore(uint8_t, const uint8_t*, int) {}

// Each encoder's message travels the link into the simulated chip; the chip's
// own codec gives back the message bytes, shown here with their length byte.
class EncoderTest : public ::testing::Test {
 protected:
  // SN_Reset sleeps on the virtual clock in this thread, so a second thread has to move time on.
  // It waits for one sleeper before advancing, because time moved earlier would not count towards
  // the reset's wait. The join comes before the clock leaves scope, as the ticker refers to it.
  void SetUp() override {
    dab::SYS_Open(ignore);
    hu::VirtualClock clock;  // the reset's 25 ms pass without waiting
    std::thread ticker([&] {
      if (clock.wait_sleepers(1)) clock.advance_ms(25);
    });
    dab::SN_Reset();
    ticker.join();
  }
  void TearDown() override { dab::SYS_Close(); }
  // "" when nothing was queued.
  std::string sent(const std::function<int()>& encode, int* result = nullptr) {
    // The chip keeps earlier messages, so the count tells a new one from an old one. Without it a
    // refused command would seem to have sent the bytes of the command before it.
    size_t before = chip.messages().size();
    int r = encode();
    if (result) *result = r;
    dab::SYS_Process();
    auto m = chip.messages();
    if (m.size() == before) return "";
    Bytes b = m.back().msg;
    b.insert(b.begin(), uint8_t(b.size()));
    return codec::hex(b);
  }

  // Members are built in this order and before SetUp, so root and chip exist when the link opens.
  // They are destroyed in reverse, after TearDown has closed it.
  hu::test::TempRoot root;
  hu::sim::DabChip chip;
};

// encode is a std::function rather than a plain pointer because the LoadGridTable case captures
// its frequency array.
struct Case {
  const char* name;
  std::function<int()> encode;
  const char* bytes;
};

TEST_F(EncoderTest, EveryCommandByteForByte) {
  const uint32_t two[] = {174928, 176640};
  // Values go out high byte first: 174928 is 0x02AB50, sent as 00 02 AB 50. Some arguments are too
  // wide on purpose, to show that they are cut to their field: SetTuneStatusNot turns 7 into 03,
  // SetAudioPropertiesNot turns 5 into 01. In SetAudioMuteParams2 a flag removes its value from
  // the message: a=1 drops 01 02, e=1 drops 03 04.
  const Case cases[] = {
      {"TuneTo", [] { return dab::TuneTo_cmd(1, 174928, 0); }, "07 01 EA 00 02 AB 50 00"},
      {"LoadGridTable", [&] { return dab::LoadGridTable_cmd(1, 3, 2, two); },
       "0C 01 15 60 02 00 02 AB 50 00 02 B2 00"},
      {"LoadGridTable empty", [] { return dab::LoadGridTable_cmd(1, 1, 0, nullptr); }, "04 01 15 20 00"},
      {"SetTuneStatusNot", [] { return dab::SetTuneStatusNot_cmd(2, 7); }, "03 02 19 03"},
      {"SetQualityNotifier", [] { return dab::SetQualityNotifier_cmd(1, 0x1234, 0xABCD); },
       "08 01 08 25 00 12 34 AB CD"},
      {"SetAudioPropertiesNot", [] { return dab::SetAudioPropertiesNot_cmd(1, 5); }, "03 01 8A 01"},
      {"SetAudioStatus3Notifier", [] { return dab::SetAudioStatus3Notifier_cmd(1, 1, 2); },
       "07 01 0E 42 06 00 00 00"},
      {"SetServListChangedNotifier", [] { return dab::SetServListChangedNotifier_cmd(1, 3); }, "03 01 C3 01"},
      {"SetServPropsChangedNotifier", [] { return dab::SetServPropsChangedNotifier_cmd(1, 1); }, "03 01 C2 01"},
      {"SetLabelChangedNotifier", [] { return dab::SetLabelChangedNotifier_cmd(1, 1); }, "04 01 09 34 01"},
      {"SetControlFlags", [] { return dab::SetControlFlags_cmd(1, 1, 1, 1); }, "03 01 B7 0B"},
      {"SetFIGFilter", [] { return dab::SetFIGFilter_cmd(1, 0xA, 1, 0x0102, 0x0304, 0x0506, 7, 8); },
       "0B 01 BC A1 01 02 03 04 05 06 07 08"},
      {"GetVersionNumbers", [] { return dab::GetVersionNumbers_req(0x10); }, "02 10 EF"},
      {"SystemControl", [] { return dab::SystemControl_cmd(0, 0x0102, 0x0304); }, "06 00 F4 01 02 03 04"},
      {"CreateReceiver", [] { return dab::CreateReceiver_cmd(0, 2); }, "03 00 E0 02"},
      {"CreateContext", [] { return dab::CreateContext_cmd(1); }, "02 01 E6"},
      {"RegisterSinkToServComp", [] { return dab::RegisterSinkToServComp_cmd(1, 5, 1, 3, 1, 0x2A, 1, 0x1FF, 7, 9); },
       "08 01 B5 05 EA 39 FF 07 09"},
      {"UnRegisterSinkToServComp", [] { return dab::UnRegisterSinkToServComp_cmd(1, 5, 1, 3, 1, 0x2A, 1, 0x1FF); },
       "06 01 B6 05 EA 39 FF"},
      {"SetAudioMuteParams2 all values",
       [] { return dab::SetAudioMuteParams2_cmd(1, 0, 0, 0, 0, 0, 0, 0x0102, 0x0304, 0x0506); },
       "0B 01 0E A8 00 00 01 02 03 04 05 06"},
      {"SetAudioMuteParams2 a=1", [] { return dab::SetAudioMuteParams2_cmd(1, 1, 0, 0, 0, 0, 0, 0x0102, 0x0304, 0x0506); },
       "09 01 0E A8 00 80 03 04 05 06"},
      {"SetAudioMuteParams2 e=1", [] { return dab::SetAudioMuteParams2_cmd(1, 0, 0, 0, 0, 1, 0, 0x0102, 0x0304, 0x0506); },
       "09 01 0E A8 00 04 01 02 05 06"},
      {"SetAudioMuteParams2 no values",
       [] { return dab::SetAudioMuteParams2_cmd(1, 1, 1, 1, 1, 1, 1, 0x0102, 0x0304, 0x0506); }, "05 01 0E A8 00 EE"},
      {"StartScan",
       [] { return dab::StartScan_cmd(1, 2, 0x11223344, 0x55667788, 0x99AABBCC, 1, 1, 1, 0xF, 3, 1, 3); },
       "16 01 03 48 02 11 22 33 44 55 66 77 88 99 AA BB CC DF 67 00 00 00 00"},
      {"AbortScan", [] { return dab::AbortScan_cmd(1); }, "05 01 03 49 00 00"},
      {"SelectService2", [] { return dab::SelectService2_cmd(1, 0xE1C0FFEE, 4, 5, 1, 1, 0x1234); },
       "0D 01 0A 46 00 E1 C0 FF EE 04 05 03 12 34"},
      {"GetEnsembleInfo", [] { return dab::GetEnsembleInfo_req(2); }, "02 02 A5"},
      {"GetServiceInfo", [] { return dab::GetServiceInfo_req(2); }, "02 02 A7"},
      {"GetComponentInfo", [] { return dab::GetComponentInfo_req(1, 0xC221, 1); }, "07 01 A2 00 00 C2 21 01"},
      {"GetComponentProperty", [] { return dab::GetComponentProperty_req(1, 0x0102, 0xC221, 3); },
       "09 01 A3 01 02 00 00 C2 21 03"},
      {"GetSubChannelInfo", [] { return dab::GetSubChannelInfo_req(1, 0x0102, 0xC221); },
       "08 01 A9 01 02 00 00 C2 21"},
      {"SetVBER", [] { return dab::SetVBER_cmd(1, 5, 50, 6); }, "06 01 B0 05 00 32 02"},
      {"AnnouncementSwitching", [] { return dab::AnnouncementSwitching_cmd(1, 1, 0x45, 5); }, "04 01 50 85 01"},
      {"PrepareForBlending", [] { return dab::PrepareForBlending_cmd(1, 2, 0x123456, 1, 2, 3, 9); },
       "09 01 73 02 12 34 56 53 09 00"},
      {"CancelPrepareForBlending", [] { return dab::DAB_CancelPrepareForBlending_cmd(1, 1, 1); }, "03 01 75 C0"},
      {"StartTimeAlignment", [] { return dab::StartTimeAlignment_cmd(1, 0x0A0B0C, 2); }, "06 01 76 0A 0B 0C 02"},
      {"StartTimeStretch", [] { return dab::StartTimeStretch_cmd(1, 0x01020304, 5, 6, 3, 0xF, 7); },
       "0C 01 0E B0 00 01 02 03 04 05 06 3F 07"},
      {"StartBlending", [] { return dab::StartBlending_cmd(1, 1, 1, 1, 1, 3, 0x1234, 1, 0x7F); },
       "08 01 78 DB 00 00 12 34 FF"},
      {"SetDriftTracking", [] { return dab::DAB_SetDriftTracking_cmd(1, 2, 1, 1, 0, 1, 0, 0, 1, 0x15); },
       "04 01 7B 9A 55"},
      {"SetAudioControl", [] { return dab::SetAudioControl_cmd(1, 2); }, "05 01 0E F0 02 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int r = -1;
    EXPECT_EQ(c.bytes, sent(c.encode, &r));
    EXPECT_EQ(0, r);
  }
  // Matching bytes alone would not show a framing error, so the chip's list of rejected frames is
  // checked too.
  EXPECT_TRUE(chip.bad_frames().empty());
}

// The message has 4 bytes before the frequencies, so 61 of them make 4 + 61 * 4 = 248 (F8), or 249
// bytes with the length byte. A 62nd would need 252.
TEST_F(EncoderTest, GridTableLimit) {
  std::vector<uint32_t> f(62);
  for (size_t i = 0; i < f.size(); i++) f[i] = 174928 + uint32_t(i) * 1712;
  std::string full = sent([&] { return dab::LoadGridTable_cmd(1, 0, 61, f.data()); });
  // Hex text takes three characters a byte less the last space: 249 bytes are 746 characters, the
  // first 9 bytes are 26 and the last 4 are 11.
  ASSERT_EQ(249u * 3 - 1, full.size());  // 249 bytes: one full frame
  EXPECT_EQ("F8 01 15 00 3D 00 02 AB 50", full.substr(0, 26));
  EXPECT_EQ(codec::hex({uint8_t(f[60] >> 24), uint8_t(f[60] >> 16), uint8_t(f[60] >> 8), uint8_t(f[60])}),
            full.substr(full.size() - 11));
  int r = 0;
  // One frequency too many is refused as a whole: the encoder returns 1 and queues nothing, rather
  // than sending a shortened table.
  EXPECT_EQ("", sent([&] { return dab::LoadGridTable_cmd(1, 0, 62, f.data()); }, &r));
  EXPECT_EQ(1, r);
}

// Default parameters give the bare 9-byte message with no blocks. Each block that is present adds
// 10 bytes.
TEST_F(EncoderTest, ConcealmentBlocksFollowTheirConditions) {
  dab::ConcealmentParams none;
  EXPECT_EQ("09 01 0E A4 00 00 00 00 00 00", sent([&] { return dab::SetAudioErrorConcealment2_cmd(1, none); }));

  dab::ConcealmentParams p;
  p.set16(0, 0x0102);
  p.p[2] = 3, p.p[3] = 1, p.p[4] = 0x7F;
  p.p[5] = 1, p.p[6] = 1, p.p[7] = 1, p.p[8] = 1, p.p[9] = 1;
  p.p[10] = 0, p.p[11] = 1, p.p[12] = 0;  // block 2 left out
  // These four flags share the first byte of block 1 as bits 3 to 0: 1, 0, 1, 0 give 0A. The bytes
  // 18 to 23 follow as 12 to 17, and p[24] = 3 lands in the top two bits as C0.
  p.p[14] = 1, p.p[15] = 0, p.p[16] = 1, p.p[17] = 0;
  for (int i = 18; i <= 23; i++) p.p[i] = uint8_t(i);
  p.p[24] = 3;
  p.p[28] = 1, p.p[29] = 1, p.p[30] = 0x30;
  p.p[32] = 1, p.p[33] = 1, p.p[34] = 0;
  p.set16(36, 0x0A0B);
  p.set16(38, 0x0C0D);
  for (int i = 40; i <= 43; i++) p.p[i] = uint8_t(0x40 + i - 40);
  // One row for the 10 leading bytes, then one for each of blocks 1, 3 and 4. The length 27 is 39,
  // the 40 bytes shown less the length byte itself.
  EXPECT_EQ(
      "27 01 0E A4 01 02 03 FF 8F 02 "
      "0A 12 13 14 15 16 17 C0 00 00 "
      "05 30 00 00 00 00 00 00 00 00 "
      "06 00 0A 0B 0C 0D 40 41 42 43",
      sent([&] { return dab::SetAudioErrorConcealment2_cmd(1, p); }));

  // Block 2 comes in between blocks 1 and 3, not at the end: it starts at byte 20, after the 10
  // leading bytes and the 10 of block 1. The length rises from 27 to 31, which is 49.
  p.p[11] = 0;  // all four blocks: 50 bytes
  p.p[25] = 1, p.p[26] = 1, p.p[27] = 0x27;
  std::string all = sent([&] { return dab::SetAudioErrorConcealment2_cmd(1, p); });
  EXPECT_EQ(50u * 3 - 1, all.size());
  EXPECT_EQ("31 01 0E A4", all.substr(0, 11));
  EXPECT_EQ("05 27 00", all.substr(20 * 3, 8));  // block 2 after block 1
}

}  // namespace
