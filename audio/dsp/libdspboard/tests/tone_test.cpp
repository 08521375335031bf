// Tone, presets, user bands, equaliser compensation, crossover, delays, MX.
#include "board.h"

#include <algorithm>
#include <functional>

namespace boardtest {
namespace {

// Index of the first transcript line containing `needle` at or after `from`, or -1.
int lineIndex(const std::vector<std::string>& lines, const std::string& needle, int from = 0) {
  for (int i = from; i < (int)lines.size(); i++)
    if (lines[i].find(needle) != std::string::npos) return i;
  return -1;
}
int lastIndex(const std::vector<std::string>& lines, const std::string& needle) {
  for (int i = (int)lines.size() - 1; i >= 0; i--)
    if (lines[i].find(needle) != std::string::npos) return i;
  return -1;
}

TEST_F(BoardTest, PresetWritesNineBandsInsideTheEffectBracket) {
  openLive();
  dev->main_vol = 20;
  EXPECT_EQ(pumped([&] { return krv500_d3_peq_preset(dev, 3); }), 0);
  EXPECT_EQ(dev->bass, 8);
  EXPECT_EQ(dev->mid, 24);
  EXPECT_EQ(dev->treble, 18);
  EXPECT_EQ(dev->peq_preset_bandext, 24);
  EXPECT_EQ(dev->vol_comp_eq, 11);
  EXPECT_EQ(words(0xF44085, 1), std::vector<uint32_t>{0xDBF});
  EXPECT_EQ(board.dsp.uploads().size(), 36u);  // nine bands, four rows
  const auto lines = board.dsp_bus.lines();
  const int mute = lineIndex(lines, "F4 40 9B 00 00");
  const int firstUpload = lineIndex(lines, "F4 00 93");
  const int lastUpload = lastIndex(lines, "F4 00 93");
  const int unmute = lastIndex(lines, "F4 40 9B 07 FF");
  ASSERT_GE(mute, 0);
  EXPECT_LT(mute, firstUpload);
  EXPECT_LT(lastUpload, unmute);
  EXPECT_TRUE(logged("krv500_d3_peq_preset - preset(3), band(8)"));

  // Out of the table: preset 0 (flat), the asked value logged.
  board.dsp.set_word(0xF44085, 0);
  EXPECT_EQ(pumped([&] { return krv500_d3_peq_preset(dev, 12); }), 0);
  EXPECT_TRUE(logged("krv500_d3_peq_preset - preset(12)"));
  EXPECT_EQ(dev->peq_preset, 0);
  EXPECT_EQ(dev->bass, 14);
  EXPECT_EQ(dev->vol_comp_eq, 0);
  EXPECT_EQ(words(0xF44085, 1), std::vector<uint32_t>{0x7FF});
  EXPECT_EQ(pumped([&] { return krv500_d3_peq_preset(dev, -4); }), 0);
  EXPECT_EQ(dev->peq_preset, 0);
  // In the first mode only the indices change.
  dev->is_first_mode = 1;
  board.dsp_bus.clear();
  EXPECT_EQ(krv500_d3_peq_preset(dev, 7), 0);
  EXPECT_EQ(dev->bass, 24);
  EXPECT_TRUE(board.dsp_bus.lines().empty());
}

TEST_F(BoardTest, ToneBlocksAreSavedWhereTheirBandBelongs) {
  openLive();
  struct Case {
    int (*fn)(krv500_d3_dev*, int);
    int level;
    int offset, len;
    const char* design;
  };
  const Case cases[] = {
      {krv500_d3_main_tone_bass, 4, 155, 14, "krv500_d3_main_tone_bass(fc : 125.000000, Q : 3.000000, Gdb : 2.600000)"},
      {krv500_d3_main_tone_treble, 2, 169, 20,
       "krv500_d3_main_tone_treble(fc : 8000.000000, Q : 3.000000, Gdb : 1.300000)"},
      {krv500_d3_main_tone_mid, -3, 190, 14, "krv500_d3_main_tone_mid(fc : 1000.000000, Q : 3.000000, Gdb : -1.950000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.design);
    auto before = store.record();
    EXPECT_EQ(c.fn(dev, c.level), 0);
    EXPECT_TRUE(logged(c.design, "libdspchip_volume"));
    auto after = store.record();
    bool changed = false;
    for (int i = 0; i < 384; i++) {
      if (i >= c.offset && i < c.offset + c.len)
        changed |= after[i] != before[i];
      else
        EXPECT_EQ(after[i], before[i]) << i;
    }
    EXPECT_TRUE(changed);
  }
  EXPECT_EQ(dev->bass, 18);
  EXPECT_EQ(dev->treble, 16);
  EXPECT_EQ(dev->mid, 11);
  // The bass raised the equaliser level: compensation follows.
  EXPECT_EQ(dev->vol_comp_eq_level, 18);
  EXPECT_EQ(dev->vol_comp_eq, 7);
  EXPECT_EQ(krv500_d3_main_tone_bass(dev, 15), -22);
  EXPECT_EQ(krv500_d3_main_tone_treble(dev, -15), -22);
  // A store that cannot be written is only logged.
  store.fail_opens(1000);
  EXPECT_EQ(pumped([&] { return krv500_d3_main_tone_bass(dev, 1); }), 0);
  EXPECT_TRUE(logged("Save peq bass failed !!", "libdspchip_volume"));
}

TEST_F(BoardTest, UserBandChecksEveryNumberBeforeWriting) {
  open();  // the user band is written even in the first mode
  struct Bad {
    int band;
    double fc;
    int q, level, group;
  };
  const Bad bad[] = {
      {-1, 1000, 0, 14, 0}, {9, 1000, 0, 14, 0},  {0, 19.9, 0, 14, 0}, {0, 20000.1, 0, 14, 0},
      {0, 1000, -1, 14, 0}, {0, 1000, 3, 14, 0},  {0, 1000, 0, -1, 0}, {0, 1000, 0, 29, 0},
      {0, 1000, 0, 14, -1}, {0, 1000, 0, 14, 3},
  };
  board.dsp_bus.clear();
  for (const Bad& b : bad)
    EXPECT_EQ(krv500_d3_peq_band(dev, b.band, b.fc, b.q, b.level, b.group), -22)
        << b.band << " " << b.fc << " " << b.q << " " << b.level << " " << b.group;
  EXPECT_TRUE(board.dsp_bus.lines().empty());

  struct Good {
    int group;
    size_t uploads;
  };
  for (const Good& g : {Good{0, 4}, Good{1, 2}, Good{2, 2}}) {
    size_t before = board.dsp.uploads().size();
    EXPECT_EQ(krv500_d3_peq_band(dev, 8, 20, 2, 14, g.group), 0);
    EXPECT_EQ(board.dsp.uploads().size() - before, g.uploads) << g.group;
  }
  EXPECT_TRUE(logged("krv500_d3_peq_band - band(8), fc(20.000000), Q(5.000000), Gdb(0.000000), ch(2)"));
  // Write failures show in the result.
  board.dsp_bus.fail_next(EIO, 1000);
  EXPECT_LT(krv500_d3_peq_band(dev, 3, 500, 1, 20, 0), 0);
}

TEST_F(BoardTest, CrossoverWritesOnlyChangesAndOpensOutputsAtTheNewLevels) {
  openLive();
  const int front = (2 << 8) | (10 << 4) | 5;  // 63 Hz, -2 dB, slope 2
  const int rear = (1 << 8) | (12 << 4) | 3;
  const int sub = (3 << 8) | (11 << 4) | 7;
  EXPECT_EQ(pumped([&] { return krv500_d3_cross_over(dev, front, rear, sub); }), 0);
  const size_t uploads = board.dsp.uploads().size();
  EXPECT_GT(uploads, 0u);
  EXPECT_EQ(dev->xover_front_level, 10);
  EXPECT_EQ(dev->xover_rear_level, 12);
  EXPECT_EQ(dev->xover_sw_level, 11);
  EXPECT_EQ(words(kSixMute, 6), (std::vector<uint32_t>{1625, 1625, 2047, 2047, 1824, 1824}));
  EXPECT_TRUE(logged("krv500_d3_cross_over - Front HPF fc(63.000000), Gdb(-2.000000), slope(2)"));

  // The same setting again: the bracket runs, nothing is designed.
  board.dsp_bus.clear();
  EXPECT_EQ(pumped([&] { return krv500_d3_cross_over(dev, front, rear, sub); }), 0);
  EXPECT_EQ(board.dsp.uploads().size(), uploads);
  EXPECT_GE(lineIndex(board.dsp_bus.lines(), "F4 40 9C 00 00"), 0);

  // A setting that cannot be unpacked is neither written nor kept.
  EXPECT_LT(pumped([&] { return krv500_d3_cross_over(dev, 0x0F, rear, sub); }), 0);
  EXPECT_TRUE(logged("krv500_d3_cross_over(Front) -> Fail!!!"));
  EXPECT_EQ(dev->xover_front, front);
  EXPECT_EQ(dev->xover_front_level, 10);
  EXPECT_EQ(board.dsp.uploads().size(), uploads);
}

// What a bus carried that the chip took, in order.
std::vector<std::string> taken(const hu::sim::I2cAdapter& bus) {
  std::vector<std::string> out;
  for (const auto& t : bus.transcript())
    if (t.error == 0 && t.result >= 0) out.push_back(hu::sim::to_string(t));
  return out;
}

// A value the board skips when it is unchanged is kept only once the chip
// has taken it. With every transfer failing the old value stays; the same
// change asked again once the chip is back writes what a healthy change
// writes, transfer for transfer.
TEST_F(BoardTest, AChangeTheChipDidNotTakeIsWrittenWholeWhenAskedAgain) {
  openLive();
  dev->main_vol = 20;
  struct Case {
    const char* name;
    std::function<int()> from, to;
    std::function<std::vector<int>()> kept;
  };
  const int xf = (2 << 8) | (10 << 4) | 5, xr = (1 << 8) | (12 << 4) | 3, xs = (3 << 8) | (11 << 4) | 7;
  const Case cases[] = {
      {"crossover", [&] { return krv500_d3_cross_over(dev, xf, xr, xs); },
       [&] { return krv500_d3_cross_over(dev, (4 << 8) | (8 << 4) | 2, xr, xs); },
       [&] { return std::vector<int>{dev->xover_front, dev->xover_front_level}; }},
      {"bass raising the equaliser level", [&] { return krv500_d3_main_tone_bass(dev, 0); },
       [&] { return krv500_d3_main_tone_bass(dev, 9); },
       [&] { return std::vector<int>{dev->bass, dev->vol_comp_eq_level, dev->vol_comp_eq}; }},
      {"MX mode", [&] { return krv500_d3_mx_hd(dev, 0, 1); }, [&] { return krv500_d3_mx_hd(dev, 2, 1); },
       [&] { return std::vector<int>{dev->mx_hd}; }},
      {"subwoofer phase", [&] { return krv500_d3_subwoofer_control(dev, 1, 5, 0); },
       [&] { return krv500_d3_subwoofer_control(dev, 1, 5, 1); },
       [&] { return std::vector<int>{dev->subwoofer_phase}; }},
      {"output mode", [&] { return krv500_d3_audio_output_mode(dev, 2); },
       [&] { return krv500_d3_audio_output_mode(dev, 1); },
       [&] { return std::vector<int>{dev->cur_output_mode == 1, dev->main_mute}; }},
      {"mute key", [&] { return krv500_d3_mute(dev, 0); }, [&] { return krv500_d3_mute(dev, 1); },
       [&] { return std::vector<int>{dev->main_mute}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A healthy change from the old value, for the record of what it writes.
    ASSERT_EQ(pumped(c.from), 0);
    const std::vector<int> old = c.kept();
    clear();
    ASSERT_EQ(pumped(c.to), 0);
    const std::vector<int> changed = c.kept();
    ASSERT_NE(old, changed);
    const auto dspWrites = taken(board.dsp_bus), preampWrites = taken(board.preamp_bus);
    ASSERT_FALSE(dspWrites.empty());
    ASSERT_EQ(pumped(c.from), 0);
    ASSERT_EQ(c.kept(), old);

    // The chip gone: nothing is taken, and nothing is kept.
    board.dsp_bus.fail_next(EIO, 100000);
    board.preamp_bus.fail_next(EIO, 100000);
    EXPECT_LT(pumped(c.to), 0);
    EXPECT_EQ(c.kept(), old);
    board.dsp_bus.fail_next(EIO, 0);
    board.preamp_bus.fail_next(EIO, 0);

    // Back: the same change again is written whole.
    clear();
    EXPECT_EQ(pumped(c.to), 0);
    EXPECT_EQ(c.kept(), changed);
    EXPECT_EQ(taken(board.dsp_bus), dspWrites);
    EXPECT_EQ(taken(board.preamp_bus), preampWrites);
    ASSERT_EQ(pumped(c.from), 0);
  }
}

// Leaving the mute, the stream is unmuted but the preamplifier refuses the
// volume: the chip is in neither mode. Asked for the mute again, the board
// writes it whole, as from the normal mode; and the normal mode after that
// is written whole too.
TEST_F(BoardTest, AnOutputModeWrittenPartWayIsWrittenWholeNext) {
  constexpr int kMute = 1, kNormal = 2;  // output modes
  openLive();
  dev->main_vol = 20;
  ASSERT_EQ(pumped([&] { return krv500_d3_audio_output_mode(dev, kNormal); }), 0);
  clear();
  ASSERT_EQ(pumped([&] { return krv500_d3_audio_output_mode(dev, kMute); }), 0);
  const auto muteWrites = taken(board.dsp_bus);
  ASSERT_FALSE(muteWrites.empty());
  clear();
  ASSERT_EQ(pumped([&] { return krv500_d3_audio_output_mode(dev, kNormal); }), 0);
  const auto normalDsp = taken(board.dsp_bus), normalPreamp = taken(board.preamp_bus);
  ASSERT_FALSE(normalPreamp.empty()) << "the normal mode sets the volume on the preamplifier";
  ASSERT_EQ(pumped([&] { return krv500_d3_audio_output_mode(dev, kMute); }), 0);

  board.preamp_bus.fail_next(EIO, 100000);
  clear();
  EXPECT_NE(pumped([&] { return krv500_d3_audio_output_mode(dev, kNormal); }), 0);
  ASSERT_FALSE(taken(board.dsp_bus).empty()) << "the stream was unmuted meanwhile";
  board.preamp_bus.fail_next(EIO, 0);

  clear();
  EXPECT_EQ(pumped([&] { return krv500_d3_audio_output_mode(dev, kMute); }), 0);
  EXPECT_EQ(taken(board.dsp_bus), muteWrites);
  EXPECT_EQ(dev->cur_output_mode, kMute);
  clear();
  EXPECT_EQ(pumped([&] { return krv500_d3_audio_output_mode(dev, kNormal); }), 0);
  EXPECT_EQ(taken(board.dsp_bus), normalDsp);
  EXPECT_EQ(taken(board.preamp_bus), normalPreamp);
}

TEST_F(BoardTest, DelayIndicesOutsideTheTableWriteNothing) {
  openLive();
  EXPECT_EQ(pumped([&] { return krv500_d3_delay_lines(dev, 10, 0, 99, 0, 0, 0); }), 0);
  EXPECT_EQ(word(kDelay), 45u);
  EXPECT_EQ(word(kDelay + 2), 437u);
  struct Bad {
    int fl, fr, rl, rr, swl, swr;
  };
  for (const Bad& b : {Bad{100, 0, 0, 0, 0, 0}, Bad{0, 0, 0, 0, 0, -1}, Bad{0, -200, 0, 0, 0, 0}}) {
    board.dsp_bus.clear();
    EXPECT_LT(pumped([&] { return krv500_d3_delay_lines(dev, b.fl, b.fr, b.rl, b.rr, b.swl, b.swr); }), 0);
    EXPECT_EQ(lineIndex(board.dsp_bus.lines(), "F4 07 2"), -1);
    EXPECT_TRUE(logged("krv500_d3_delay_line -> Fail!!!"));
    EXPECT_EQ(dev->main_mute, 0);  // the bracket still ends
  }
  EXPECT_EQ(word(kDelay), 45u);
}

TEST_F(BoardTest, MxModeWritesOnChangeAndAlwaysSetsCompensation) {
  openLive();
  dev->mx_hd = 2;
  board.dsp_bus.clear();
  EXPECT_EQ(krv500_d3_mx_hd(dev, 2, 0), 0);
  EXPECT_TRUE(board.dsp_bus.lines().empty());
  EXPECT_EQ(dev->vol_comp_mx, 12);
  struct Case {
    int asked, mode, comp;
  };
  for (const Case& c : {Case{3, 3, 12}, Case{7, 0, 0}, Case{1, 1, 12}, Case{-1, 0, 0}}) {
    board.dsp_bus.clear();
    EXPECT_EQ(pumped([&] { return krv500_d3_mx_hd(dev, c.asked, 0); }), 0) << c.asked;
    EXPECT_FALSE(board.dsp_bus.lines().empty());
    EXPECT_EQ(dev->mx_hd, c.mode);
    EXPECT_EQ(dev->vol_comp_mx, c.comp);
  }
  // Effect 1 brackets, effect 2 re-applies the volume on the radio only.
  dev->main_vol = 27;
  dev->cur_major = 1;
  board.dsp_bus.clear();
  EXPECT_EQ(pumped([&] { return krv500_d3_mx_hd(dev, 2, 1); }), 0);
  EXPECT_GE(lineIndex(board.dsp_bus.lines(), "F4 40 9B 00 00"), 0);
  board.preamp_bus.clear();
  EXPECT_EQ(pumped([&] { return krv500_d3_mx_hd(dev, 0, 2); }), 0);
  EXPECT_EQ(preampWrites(0x28).size(), 1u);
  dev->subch_mask = 0x8;
  board.preamp_bus.clear();
  EXPECT_EQ(pumped([&] { return krv500_d3_mx_hd(dev, 1, 2); }), 0);
  EXPECT_TRUE(preampWrites(0x28).empty());
}

}  // namespace
}  // namespace boardtest
