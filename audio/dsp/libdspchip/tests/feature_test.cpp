// Feature operations: byte-exact writes per operation, pauses, MX effect.
#include "chip.h"

#include <array>
#include <map>
#include <sstream>

namespace dsptest {
namespace {

// One table row: a call and the exact bus traffic it must cause. The name is printed when a check
// fails, since all rows share the same two assertions.
struct Op {
  const char* name;
  // A std::function rather than a plain function pointer, because some rows capture the local
  // record arrays of the test.
  std::function<int(d3_handle*)> run;
  Lines expect;
};

// Every entry equals its own index, so the bytes on the bus show which entries of a record were
// sent and in what order. Thirteen entries cover the longest record used here: the tone control
// takes entries 0 to 6 for middle and 7 to 12 for treble. Being at namespace scope, it needs no
// lambda capture.
const int kSeq[13] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST_F(Chip, OperationsWriteTheirAddressesAndCommands) {
  // Four different bytes, so a swapped byte order in the 32-bit volume would show.
  const uint32_t vol = 0x12345678;
  // Distinct values again, because some calls reorder their record: the boost call sends entries
  // 3, 2, 0 and 1 of rec4, in that order.
  const int six[6] = {1, 2, 3, 4, 5, 6};
  const int rec4[4] = {1, 2, 3, 4};
  const int rec2[2] = {0x11, 0x22};
  // Each string is one bus transfer, and " ; " separates messages inside one transfer; channel
  // gain sends six messages in a single transfer, while paraeq makes four transfers. Rows with 40
  // 39, 00 92 and 00 93 in sequence are block uploads: data, target address, word count. Rows that
  // write only 00 93 issue a command value instead. In the mute rows, 0x7FF opens a channel and 0
  // silences it. The delay row ends with a write of 7F FF FF to 07 32, which follows every delay
  // length.
  const Op ops[] = {
      {"paraeq", [](d3_handle* h) { return d3_adsp_P_paraeq_scaler(h, 1, 2, 3); },
       {"1C W F4 40 6F 00 01", "1C W F4 40 70 00 02", "1C W F4 40 71 00 03", "1C W F4 40 72 00 03"}},
      {"channel gain", [](d3_handle* h) { return d3_adsp_P_channel_gain_scaler(h, 0x100, 0x200, 0x300); },
       {"1C W F4 40 88 01 00 ; 1C W F4 40 89 01 00 ; 1C W F4 40 8A 02 00 ; 1C W F4 40 8B 02 00 ; "
        "1C W F4 40 8C 03 00 ; 1C W F4 40 8D 03 00"}},
      {"N post", [&](d3_handle* h) { return d3_adsp_N_T_post_scaler(h, 0, rec2); }, {"1C W F4 40 BE 00 11"}},
      {"T post", [&](d3_handle* h) { return d3_adsp_N_T_post_scaler(h, 1, rec2); }, {"1C W F4 40 C3 00 22"}},
      {"treble bandpass", [](d3_handle* h) { return d3_adsp_treble_bandpass_coef(h, kSeq); },
       {"1C W F4 40 39 00 00 00 01 00 02 00 03 00 04", "1C W F4 00 92 00 03 B7", "1C W F4 00 93 00 00 05"}},
      {"bass peaking", [](d3_handle* h) { return d3_adsp_bass_peaking_coef(h, kSeq); },
       {"1C W F4 40 39 00 00 00 01 00 02 00 03 00 04 00 05 00 06 00 07", "1C W F4 00 92 00 03 AF",
        "1C W F4 00 93 00 00 08"}},
      {"tone bass 64", [](d3_handle* h) { return d3_adsp_stream_tone_bass_control(h, 64, kSeq); },
       {"1C W F4 40 39 00 00 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A",
        "1C W F4 00 92 00 06 86", "1C W F4 00 93 00 00 0B"}},
      {"bass gain 40", [](d3_handle* h) { return d3_adsp_stream_tone_bass_gain_db_n14_to_24(h, 40, 0x123); },
       {"1C W F4 46 4B 01 23"}},
      {"middle 32", [](d3_handle* h) { return d3_adsp_stream_tone_mt_control(h, 32, 0, kSeq); },
       {"1C W F4 40 39 00 00 00 01 00 02 00 03 00 04 00 05 00 06", "1C W F4 00 92 00 06 1C",
        "1C W F4 00 93 00 00 07"}},
      {"treble 64", [](d3_handle* h) { return d3_adsp_stream_tone_mt_control(h, 64, 1, kSeq); },
       {"1C W F4 40 39 00 07 00 08 00 09 00 0A 00 0B 00 0C", "1C W F4 00 92 00 06 91", "1C W F4 00 93 00 00 06"}},
      {"boost", [&](d3_handle* h) { return d3_adsp_independent_bass_treble_boost_coef(h, rec4); },
       {"1C W F4 43 BE 00 04", "1C W F4 43 BF 00 03", "1C W F4 43 C6 00 01", "1C W F4 43 CD 00 02"}},
      {"loudness", [&](d3_handle* h) { return d3_adsp_stream_loudness(h, rec4); }, {"1C W F4 43 BE 00 04 00 03"}},
      {"dynamic off", [](d3_handle* h) { return d3_adsp_loudness_dynamic_sw_off(h); }, {"1C W F4 04 12 00 00 00"}},
      {"static 1", [](d3_handle* h) { return d3_adsp_loudness_static_type(h, 1); }, {"1C W F4 00 93 00 00 BC"}},
      {"static 0", [](d3_handle* h) { return d3_adsp_loudness_static_type(h, 0); }, {"1C W F4 00 93 00 00 BA"}},
      {"geq 5", [](d3_handle* h) { return d3_adsp_geq_band_control(h, 5, kSeq); },
       {"1C W F4 40 39 00 07 00 08 00 09 00 0A", "1C W F4 00 92 00 03 7E", "1C W F4 00 93 00 00 04"}},
      {"geq 6", [](d3_handle* h) { return d3_adsp_geq_band_control(h, 6, kSeq); },
       {"1C W F4 40 39 00 00 00 01 00 02 00 03 00 04 00 05 00 06", "1C W F4 00 92 00 03 84",
        "1C W F4 00 93 00 00 07"}},
      {"geq on", [](d3_handle* h) { return d3_adsp_graphic_eq_on_off(h, 1); }, {"1C W F4 00 93 00 00 DC"}},
      {"peq volume", [](d3_handle* h) { return d3_adsp_peq_volume(h, 5, 6); },
       {"1C W F4 40 85 00 05", "1C W F4 40 A5 00 06"}},
      {"voice LPF", [](d3_handle* h) { return d3_adsp_stream_voice_filter_LPF(h, 0xAC01, 1, kSeq); },
       {"1C W F4 40 39 00 00 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09", "1C W F4 00 92 00 06 74",
        "1C W F4 00 93 00 00 0A"}},
      {"voice HPF", [](d3_handle* h) { return d3_adsp_stream_voice_filter_HPF(h, 0xAC00, 0, kSeq); },
       {"1C W F4 40 39 00 00 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09", "1C W F4 00 92 00 06 56",
        "1C W F4 00 93 00 00 0A"}},
      {"delay", [](d3_handle* h) { return d3_adsp_chan_delay_length(h, 2, 100); },
       {"1C W F4 07 2C 00 00 64", "1C W F4 07 32 7F FF FF"}},
      {"mix 3", [](d3_handle* h) { return d3_adsp_superposition_coef_db_n66_to_0(h, 0x7FF3, 1, 2); },
       {"1C W F4 41 27 00 01", "1C W F4 41 28 00 01", "1C W F4 41 29 00 02", "1C W F4 41 2A 00 02"}},
      {"mix smooth T", [](d3_handle* h) { return d3_adsp_superposition_coef_db_n66_to_0_smooth(h, 0xAC01, 1, 2); },
       {"1C W F4 46 E4 00 01", "1C W F4 46 E5 00 01", "1C W F4 46 E6 00 02", "1C W F4 46 E7 00 02"}},
      {"balance 40", [](d3_handle* h) { return d3_adsp_stream_balance_db_0_to_66(h, 40, 3, 4); },
       {"1C W F4 40 AC 00 03", "1C W F4 40 AD 00 04"}},
      {"fader", [](d3_handle* h) { return d3_adsp_fader_db_0_to_66(h, 1, 2); },
       {"1C W F4 40 65 00 01", "1C W F4 40 66 00 02"}},
      {"sw phase", [](d3_handle* h) { return d3_adsp_sw_phase_control(h, 0x800); },
       {"1C W F4 40 AA 08 00", "1C W F4 40 AB 08 00"}},
      {"mute coef N", [&](d3_handle* h) { return d3_adsp_stream_mute_coef(h, 0xAC00, rec2); },
       {"1C W F4 00 6B 00 00 11", "1C W F4 00 6C 00 00 22"}},
      {"mute all six", [](d3_handle* h) { return d3_adsp_mute_on_off(h, 0x7FFD, 0); },
       {"1C W F4 40 9C 07 FF 07 FF 07 FF 07 FF 07 FF 07 FF"}},
      {"mute primary", [](d3_handle* h) { return d3_adsp_mute_on_off(h, 32, 1); }, {"1C W F4 40 9B 00 00"}},
      {"mute rear", [](d3_handle* h) { return d3_adsp_mute_on_off(h, 0x7FFB, 0); }, {"1C W F4 40 9E 07 FF 07 FF"}},
      {"mutesix", [&](d3_handle* h) { return d3_adsp_mutesix_on_off(h, six); },
       {"1C W F4 40 9C 00 01 00 02 00 03 00 04 00 05 00 06"}},
      {"N volume", [](d3_handle* h) { return d3_adsp_N_T_volume(h, 0xAC00, 644); }, {"1C W F4 40 BD 02 84"}},
      {"T scale", [](d3_handle* h) { return d3_adsp_stream_source_scale_db_n60_to_6p02(h, 0xAC01, 0x7FF); },
       {"1C W F4 40 CA 07 FF"}},
      {"mainvol 64", [&](d3_handle* h) { return d3_adsp_stream_mainvol(h, 64, &vol); },
       {"1C W F4 40 D7 12 34 56 78"}},
      {"chime", [](d3_handle* h) { return d3_adsp_chime_start(h); }, {"1C W F4 00 93 00 00 8A"}},
      {"chime off", [](d3_handle* h) { return d3_adsp_chime_enable(h, 0); }, {"1C W F4 00 93 00 00 EC"}},
      {"singen", [](d3_handle* h) { return d3_adsp_singen_on_off(h, 1); }, {"1C W F4 00 93 00 00 9C"}},
      {"ale off", [](d3_handle* h) { return d3_adsp_ale_on_off(h, 0); }, {"1C W F4 00 93 00 01 0A"}},
      {"channel mode 3", [](d3_handle* h) { return d3_adsp_stream_channel_mode(h, 3); }, {"1C W F4 00 93 00 00 70"}},
      {"channel mode 2", [](d3_handle* h) { return d3_adsp_stream_channel_mode(h, 2); }, {"1C W F4 00 93 00 00 74"}},
      {"src 1 on", [](d3_handle* h) { return d3_sdsp_src_on_off(h, 1, 1); }, {"1C W F3 03 85 80 00 00"}},
      {"src 5 off", [](d3_handle* h) { return d3_sdsp_src_on_off(h, 5, 0); }, {"1C W F3 03 89 00 00 00"}},
  };
  for (const Op& op : ops) {
    EXPECT_EQ(op.run(h), 0) << op.name;
    // Taking the lines also empties the log, so each row is compared with its own traffic only.
    EXPECT_EQ(take(), op.expect) << op.name;
  }
}

// Each operation accepts its own set of stream identifiers. 64 is valid for tone bass but not for
// the mute coefficients, and 0xAC00 is valid for the N volume but not for tone bass. An identifier
// outside the set must end in -95 (-EOPNOTSUPP) with errno set and the bus untouched.
TEST_F(Chip, UnlistedIdentifiersAreUnsupported) {
  const uint32_t vol = 1;
  // As long as the longest record above, so a call that wrongly accepted its identifier would
  // still read inside the array and fail on the result.
  const int rec[13] = {};
  // Indices are tried on both sides of their range where they have one: GEQ bands 0, 10 and -1,
  // delay channels 4 and -1, and SRC units 6 and -1.
  const std::pair<const char*, std::function<int(d3_handle*)>> ops[] = {
      {"tone bass N", [&](d3_handle* h) { return d3_adsp_stream_tone_bass_control(h, 0xAC00, rec); }},
      {"bass gain 33", [](d3_handle* h) { return d3_adsp_stream_tone_bass_gain_db_n14_to_24(h, 33, 0); }},
      {"mt 0", [&](d3_handle* h) { return d3_adsp_stream_tone_mt_control(h, 0, 0, rec); }},
      {"geq 0", [&](d3_handle* h) { return d3_adsp_geq_band_control(h, 0, rec); }},
      {"geq 10", [&](d3_handle* h) { return d3_adsp_geq_band_control(h, 10, rec); }},
      {"geq -1", [&](d3_handle* h) { return d3_adsp_geq_band_control(h, -1, rec); }},
      {"voice 32", [&](d3_handle* h) { return d3_adsp_stream_voice_filter_LPF(h, 32, 0, rec); }},
      {"delay 4", [](d3_handle* h) { return d3_adsp_chan_delay_length(h, 4, 1); }},
      {"delay -1", [](d3_handle* h) { return d3_adsp_chan_delay_length(h, -1, 1); }},
      {"mix 32", [](d3_handle* h) { return d3_adsp_superposition_coef_db_n66_to_0(h, 32, 1, 1); }},
      {"balance 64", [](d3_handle* h) { return d3_adsp_stream_balance_db_0_to_66(h, 64, 1, 1); }},
      {"mute coef 64", [&](d3_handle* h) { return d3_adsp_stream_mute_coef(h, 64, rec); }},
      {"ramp 40", [](d3_handle* h) { return d3_adsp_stream_mute_set(h, 40, 0, 0); }},
      {"mute ramp id", [](d3_handle* h) { return d3_adsp_mute_on_off(h, 0x7FF1, 1); }},
      {"volume 32", [](d3_handle* h) { return d3_adsp_N_T_volume(h, 32, 1); }},
      {"scale 64", [](d3_handle* h) { return d3_adsp_stream_source_scale_db_n60_to_6p02(h, 64, 1); }},
      {"mainvol N", [&](d3_handle* h) { return d3_adsp_stream_mainvol(h, 0xAC00, &vol); }},
      {"src 6", [](d3_handle* h) { return d3_sdsp_src_on_off(h, 6, 1); }},
      {"src -1", [](d3_handle* h) { return d3_sdsp_src_on_off(h, -1, 1); }},
  };
  for (const auto& [name, run] : ops) {
    // Reset for each row; otherwise the value left by the previous one would satisfy the errno
    // check.
    errno = 0;
    EXPECT_EQ(run(h), -95) << name;
    EXPECT_EQ(errno, EOPNOTSUPP) << name;
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(Chip, MuteRampTimes) {
  // The register value is inversely proportional to the time: 60 ms gives 0x13D0 = 5072 and 600 ms
  // a tenth of that, 0x1FB = 507.
  EXPECT_EQ(d3_adsp_stream_mute_set(h, 32, 0, 0), 0);  // defaults 60 ms and 600 ms
  EXPECT_EQ(take(), (Lines{"1C W F4 00 56 00 13 D0", "1C W F4 00 57 00 01 FB"}));
  // A negative time selects the default just as 0 does: 0x27A1 = 10145 is twice the unrounded 60
  // ms value, and 0x3F6 = 1014 twice the 600 ms one.
  EXPECT_EQ(d3_adsp_stream_mute_set(h, 0x7FF1, -5, 0), 0);  // twice the factor
  EXPECT_EQ(take(), (Lines{"1C W F4 00 59 00 27 A1", "1C W F4 00 5A 00 03 F6"}));
  // Explicit times replace both defaults: 10 ms gives 0x76E3 = 30435, six times the 60 ms value,
  // and 200 ms gives 0x5F2 = 1522, three times the 600 ms one.
  EXPECT_EQ(d3_adsp_stream_mute_set(h, 0xAC01, 10, 200), 0);
  EXPECT_EQ(take(), (Lines{"1C W F4 00 70 00 76 E3", "1C W F4 00 71 00 05 F2"}));
}

TEST_F(Chip, DelayLinesWriteSamplesAndLatchEach) {
  const uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
  // Index 0 still writes a length of one sample, not zero.
  EXPECT_EQ(d3_adsp_delay_lines_control(h, zero), 0);
  Lines expect;
  for (int i = 0; i < 6; i++) {
    // Lines sit at consecutive addresses from 07 2A. Each length is followed by its own write to
    // 07 32, so six lines make twelve transfers.
    char b[64];
    snprintf(b, sizeof b, "1C W F4 07 %02X 00 00 01", 0x2A + i);
    expect.push_back(b);
    expect.push_back("1C W F4 07 32 7F FF FF");
  }
  EXPECT_EQ(take(), expect);
  const uint8_t mixed[6] = {1, 2, 3, 99, 0, 10};
  EXPECT_EQ(d3_adsp_delay_lines_control(h, mixed), 0);
  auto l = take();
  ASSERT_EQ(l.size(), 12u);
  // Lengths are the even entries, latches the odd ones. The expected counts fit index * 4.41 (0.1
  // ms at 44.1 kHz), truncated, plus one: index 1 gives 4.41 and so 5, index 3 gives 13.23 and so
  // 14, index 10 gives 44.1 and so 45.
  EXPECT_EQ(l[0], "1C W F4 07 2A 00 00 05");
  EXPECT_EQ(l[2], "1C W F4 07 2B 00 00 09");
  EXPECT_EQ(l[4], "1C W F4 07 2C 00 00 0E");
  EXPECT_EQ(l[6], "1C W F4 07 2D 00 01 B5");  // 437 samples
  EXPECT_EQ(l[10], "1C W F4 07 2F 00 00 2D");
}

TEST_F(Chip, DelayIndexBeyondTheTableIsRefusedBeforeAnyWrite) {
  // The last index is checked too: a partial delay set never reaches the chip,
  // and no entry past the table is read.
  const uint8_t bad[6] = {1, 2, 3, 4, 5, 100};
  EXPECT_EQ(d3_adsp_delay_lines_control(h, bad), -22);
  const uint8_t worse[6] = {255, 0, 0, 0, 0, 0};
  EXPECT_EQ(d3_adsp_delay_lines_control(h, worse), -22);
  EXPECT_TRUE(lines().empty());
}

TEST_F(Chip, ScalerSequencesPauseBetweenWrites) {
  int rec[12];
  // Each value names its own index, so 0x10B on the bus is entry 11.
  for (int i = 0; i < 12; i++) rec[i] = 0x100 + i;
  std::vector<size_t> marks;
  int64_t slept = 0;
  // A mark is the number of transfers already made when a pause starts. 1, 2 and 4 mean that 00 50
  // and 40 A5 are each followed by a pause, 40 6F and 40 70 go out as a pair, and 40 A2 comes
  // last. The three pauses add up to 15.
  EXPECT_EQ(run_paused(board.dsp_bus, [&] { return d3_adsp_P_pre_scaler(h, rec); }, &marks, &slept), 0);
  EXPECT_EQ(marks, (std::vector<size_t>{1, 2, 4}));
  EXPECT_EQ(slept, 15);
  EXPECT_EQ(take(), (Lines{"1C W F4 00 50 00 01 00", "1C W F4 40 A5 01 01", "1C W F4 40 6F 01 02",
                           "1C W F4 40 70 01 03", "1C W F4 40 A2 01 04"}));
  // Cleared so that the comparison sees the marks of the second sequence alone.
  marks.clear();
  // The pre-scaler uses entries 0 to 4 and the post-scaler the rest, sending entry 11 first and
  // then 5 to 10. Pauses come after the first and the third write.
  EXPECT_EQ(run_paused(board.dsp_bus, [&] { return d3_adsp_P_post_scaler(h, rec); }, &marks, &slept), 0);
  EXPECT_EQ(marks, (std::vector<size_t>{1, 3}));
  EXPECT_EQ(take(), (Lines{"1C W F4 00 4D 00 01 0B", "1C W F4 40 73 01 05", "1C W F4 40 74 01 06",
                           "1C W F4 40 88 01 07", "1C W F4 40 89 01 08", "1C W F4 40 8A 01 09",
                           "1C W F4 40 8B 01 0A"}));
}

// ---- MX effect ----

uint32_t mx_address(int i) {
  static const std::map<int, uint32_t> singles = {
      {0, 0xD05089},  {1, 0xD0508A},  {32, 0xD0508B}, {33, 0xD0508C}, {34, 0xD0508D}, {35, 0xD05085},
      {36, 0xD05086}, {37, 0xD0508E}, {38, 0xD0508F}, {49, 0xD05080}, {60, 0xD05081}, {71, 0xD05082},
      {82, 0xD05083}, {93, 0xD05084}, {110, 0xD05087}, {111, 0xD05088}};
  static const std::pair<int, uint32_t> runs[] = {
      {2, 0xD050C0},  {7, 0xD050C1},  {12, 0xD050C2}, {17, 0xD050C3}, {22, 0xD050C4}, {27, 0xD050C5},
      {39, 0xD050C6}, {44, 0xD050C7}, {50, 0xD050C8}, {55, 0xD050C9}, {61, 0xD050CA}, {66, 0xD050CB},
      {72, 0xD050CC}, {77, 0xD050CD}, {83, 0xD050CE}, {88, 0xD050CF}};
  if (auto it = singles.find(i); it != singles.end()) return it->second;
  // All five records of a run resolve to the address of its first: 2 to 6 give 0xD050C0, and 7
  // starts the next run.
  for (const auto& [start, addr] : runs)
    if (i >= start && i < start + 5) return addr;
  if (i >= 94 && i <= 109) return 0xD05090 + (uint32_t)(i - 94);
  return 0;
}

// Reads a 24-bit value, high byte first. In an MX write the address is at offset 0 and values
// start at offset 3: D0 50 89 40 00 00 is address 0xD05089, value 0x400000.
uint32_t word_at(const std::vector<uint8_t>& d, size_t off) {
  return (uint32_t)d[off] << 16 | (uint32_t)d[off + 1] << 8 | d[off + 2];
}

TEST_F(Chip, MxTableFollowsTheAddressMapAndTellingRows) {
  uint32_t values[112][4];
  for (int i = 0; i < 112; i++) {
    for (int m = 0; m < 4; m++) {
      // The single-record writer also accepts records inside a run and sends them to the address
      // of the run, which is why mx_address is checked for every index.
      ASSERT_EQ(d3_adsp_mx_plus_write_1word(h, i, m), 0);
      auto t = board.dsp_bus.transcript();
      const auto& d = t.back().msgs[0].data;
      ASSERT_EQ(d.size(), 6u);
      EXPECT_EQ(word_at(d, 0), mx_address(i)) << i;
      values[i][m] = word_at(d, 3);
    }
  }
  // Rows with different patterns across the four modes: the same in all (0), only mode 0 different
  // (1), only mode 3 different (94), and all four different (95). A swapped mode column would show
  // in them.
  const std::pair<int, std::array<uint32_t, 4>> telling[] = {
      {0, {0x400000, 0x400000, 0x400000, 0x400000}}, {1, {0x400000, 0x0FFFFF, 0x0FFFFF, 0x0FFFFF}},
      {94, {0x7FFFFF, 0x7FFFFF, 0x7FFFFF, 0x199999}}, {95, {0, 0x01EBED, 0x101D3F, 0x2D6A86}},
      {104, {0, 0x030480, 0x0B851E, 0x466666}},       {105, {0x400000, 0x2CE56F, 0x31CC3B, 0x333333}},
  };
  for (const auto& [i, v] : telling)
    for (int m = 0; m < 4; m++) EXPECT_EQ(values[i][m], v[m]) << i << "/" << m;
  int same = 0;
  // Counts the records whose value does not depend on the mode: 61 of 112. An edit that makes a
  // record mode-dependent, or stops it being so, has to change this number.
  for (auto& v : values) same += v[0] == v[1] && v[1] == v[2] && v[2] == v[3];
  EXPECT_EQ(same, 61);

  // A five-word run: the first record's address, then five values of the mode.
  board.dsp_bus.clear();
  ASSERT_EQ(d3_adsp_mx_plus_write_5word(h, 72, 2), 0);
  auto d = board.dsp_bus.transcript()[0].msgs[0].data;
  // Three address bytes and five values of three bytes each. The address is sent once for the
  // whole run.
  ASSERT_EQ(d.size(), 18u);
  EXPECT_EQ(word_at(d, 0), 0xD050CCu);
  for (int k = 0; k < 5; k++) EXPECT_EQ(word_at(d, 3 + 3 * k), values[72 + k][2]);
}

TEST_F(Chip, MxWritersRefuseBadModesAndIndices) {
  EXPECT_EQ(d3_adsp_mx_plus_write_1word(h, 0, 4), -22);
  EXPECT_TRUE(log.contains("d3_adsp_mx_plus_write_1word, Wrong mode : 4\n", "LIBDSPCHIP"));
  EXPECT_EQ(log.find("Wrong mode")[0].priority, ANDROID_LOG_ERROR);
  // Record 2 is a valid run start, so the mode alone causes this refusal.
  EXPECT_EQ(d3_adsp_mx_plus_write_5word(h, 2, 4), -22);
  EXPECT_TRUE(log.contains("d3_adsp_mx_plus_write_5word, Wrong mode : 4\n"));
  EXPECT_EQ(d3_adsp_mx_plus_control(h, 4), -22);
  EXPECT_TRUE(log.contains("d3_adsp_mx_plus_control, Wrong mode : 4\n"));
  EXPECT_EQ(d3_adsp_mx_plus_write_1word(h, 0, -1), -22);
  // Records past the table would be read from beyond it.
  EXPECT_EQ(d3_adsp_mx_plus_write_1word(h, 112, 0), -22);
  EXPECT_EQ(d3_adsp_mx_plus_write_1word(h, -1, 0), -22);
  // A run of five from 108 would end at 112, one past the last record. 107 ends at 111 and is
  // accepted below, although no run of the address map starts there: the writer checks the range,
  // not the grouping.
  EXPECT_EQ(d3_adsp_mx_plus_write_5word(h, 108, 0), -22);
  EXPECT_EQ(d3_adsp_mx_plus_write_5word(h, -1, 0), -22);
  EXPECT_EQ(d3_adsp_mx_plus_write_5word(h, 107, 0), 0);
  // Of all the calls in this test, only the last one reached the bus.
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(Chip, MxControlWritesTheWholeTableInOrderWithPauses) {
  std::vector<size_t> marks;
  int64_t slept = 0;
  EXPECT_EQ(run_paused(board.dsp_bus, [&] { return d3_adsp_mx_plus_control(h, 3); }, &marks, &slept), 0);
  // Reverse maps from address to record number, so the traffic can be printed as a readable
  // sequence. runs holds the first record of each run.
  std::map<uint32_t, int> singles, runs;
  for (int i = 0; i < 112; i++) {
    if (i == 2 || i == 7 || i == 12 || i == 17 || i == 22 || i == 27 || i == 39 || i == 44 || i == 50 ||
        i == 55 || i == 61 || i == 66 || i == 72 || i == 77 || i == 83 || i == 88)
      runs[mx_address(i)] = i;
    else if (!runs.count(mx_address(i)))
      singles[mx_address(i)] = i;
  }
  auto t = board.dsp_bus.transcript();
  std::ostringstream seq;
  // Goes one step past the last transfer, so that a pause after it is printed too; the break then
  // comes before t[i] would be read out of range.
  for (size_t i = 0; i <= t.size(); i++) {
    for (size_t m : marks)
      if (m == i) seq << "| ";
    if (i == t.size()) break;
    const auto& d = t[i].msgs[0].data;
    // The length tells the kinds apart: 3 bytes is an address with no value, the publish write; 6
    // bytes is one record; the rest are runs of five.
    if (d.size() == 3) seq << "P ";
    else if (d.size() == 6) seq << "1:" << singles[word_at(d, 0)] << " ";
    else seq << "5:" << runs[word_at(d, 0)] << " ";
  }
  EXPECT_EQ(seq.str(),
            "1:0 1:1 | 5:2 5:7 | 5:12 5:17 | 5:22 5:27 | 1:32 1:33 1:34 | 1:35 1:36 1:37 1:38 | 5:39 5:44 1:49 | "
            "5:50 5:55 1:60 | 5:61 5:66 1:71 | 5:72 5:77 1:82 | 5:83 5:88 1:93 | 1:94 | 1:95 1:96 | 1:97 1:98 | "
            "1:99 1:100 | 1:101 1:102 | 1:103 1:104 | 1:105 | 1:106 1:107 1:108 1:109 | 1:110 1:111 | P | ");
  // The sequence has 21 pauses, the last one after the publish, adding up to 105, or 5 each on
  // average.
  EXPECT_EQ(slept, 105);
  // The publish must be the last write, after the whole table is in place.
  EXPECT_EQ(board.dsp_bus.lines().back(), "1C W D0 50 02");
  // An address missing from the maps would also print as record 0, so the first transfers are
  // compared byte for byte. Record 1 shows the mode column as well: 0x0FFFFF, where mode 0 has
  // 0x400000.
  EXPECT_EQ(board.dsp_bus.lines()[0], "1C W D0 50 89 40 00 00");
  EXPECT_EQ(board.dsp_bus.lines()[1], "1C W D0 50 8A 0F FF FF");
}

TEST_F(Chip, MxControlGoesOnAfterAFailedWrite) {
  board.dsp_bus.fail_next(EREMOTEIO, 1);
  std::vector<size_t> marks;
  int64_t slept = 0;
  // Only the first write fails. The call reports the error but still sends the rest of the table
  // and the publish.
  EXPECT_LT(run_paused(board.dsp_bus, [&] { return d3_adsp_mx_plus_control(h, 1); }, &marks, &slept), 0);
  EXPECT_EQ(lines().size(), 49u);  // 16 runs, 32 singles, the publish
}

TEST_F(Chip, RunCheckReadsTheFirmwareWord) {
  // The check writes 1 to F4 47 24 and then reads F4 47 25, with the address write and the read in
  // one transfer. The result is 0 for the word 0xFFF and 1 for the other value tried below, 0x123,
  // so a positive result is an answer and a negative one a bus error.
  EXPECT_EQ(d3_run_check(h), 0);  // 0xFFF
  EXPECT_EQ(take(), (Lines{"1C W F4 47 24 00 01", "1C W F4 47 25 ; 1C R 0F FF"}));
  board.dsp.set_word(0xF44725, 0x123);
  EXPECT_EQ(d3_run_check(h), 1);
  board.dsp_bus.fail_next(EREMOTEIO);
  EXPECT_LT(d3_run_check(h), 0);
  board.dsp_bus.clear();
  board.dsp_bus.short_next();
  // A short write carries no errno of its own and is reported as -5 (-EIO).
  EXPECT_EQ(d3_run_check(h), -5);
  EXPECT_EQ(lines().size(), 1u);  // no read after a failed write
}

TEST_F(Chip, PreampRegisterWrites) {
  preamp_handle* p = preamp_open("/dev/i2c-1", 0x40);
  ASSERT_NE(p, nullptr);
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  // All six volumes go out in one transfer that starts at register 0x28.
  EXPECT_EQ(d3_preamp_main_vol(p, six), 0);
  // Switching the mix on writes 0C 0C 00 and switching it off writes zeros. The second argument,
  // 99 = 0x63, appears nowhere in the bytes.
  EXPECT_EQ(d3_preamp_ext_vol_mix(p, 1, 99), 0);
  EXPECT_EQ(d3_preamp_ext_vol_mix(p, 0, 0), 0);
  EXPECT_EQ(d3_preamp_ext1_vol(p, 0xA4), 0);
  EXPECT_EQ(d3_preamp_ext2_vol(p, 0x10), 0);
  EXPECT_EQ(board.preamp_bus.lines(), (Lines{"40 W 28 01 02 03 04 05 06", "40 W 30 0C 0C 00", "40 W 30 00 00 00",
                                             "40 W 33 A4", "40 W 34 10"}));
  EXPECT_EQ(board.preamp.reg(0x28), std::vector<uint8_t>(six, six + 6));
  board.preamp_bus.short_next();
  // A short write gives +5 here, not -5 as in the DSP run check, so a caller of the preamp
  // functions has to test for nonzero rather than for negative.
  EXPECT_EQ(d3_preamp_ext1_vol(p, 1), 5);
  preamp_close(p);
  EXPECT_TRUE(lines().empty());  // nothing went to the DSP's bus
}

// Each output combines its fader and balance values as the root of the sum of their squares,
// truncated to an integer. Front 3 with left 4 gives exactly 5; rear 4 with left 4 gives 5.66 and
// so 5. Signs drop out through the squares: front -6 with left 8 gives 10.
TEST(Preamp, AttenuationFromFaderAndBalance) {
  struct Case {
    double front, rear, left, right;
    int fl, fr, rl, rr;
  } cases[] = {{3, 4, 4, 0, 5, 3, 5, 4}, {0, 0, 0, 0, 0, 0, 0, 0}, {-6, 2.5, 8, 1, 10, 6, 8, 2}};
  for (const Case& c : cases) {
    // The outputs start at 7, a value that no case expects, so a field left unwritten would fail.
    d3_preamp_att a{c.front, c.rear, c.left, c.right, 7, 7, 7, 7};
    EXPECT_EQ(d3_preamp_main_vol_att_cal(&a), 0);
    EXPECT_EQ(a.fl, c.fl);
    EXPECT_EQ(a.fr, c.fr);
    EXPECT_EQ(a.rl, c.rl);
    EXPECT_EQ(a.rr, c.rr);
  }
}

}  // namespace
}  // namespace dsptest
