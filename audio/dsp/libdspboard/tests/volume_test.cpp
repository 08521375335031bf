// Volume steps, balance and fader, mute reasons, output modes, speakers, chime.
#include "board.h"

namespace boardtest {
namespace {

using Bytes = std::vector<uint8_t>;

TEST_F(BoardTest, PreAmplifierBytesFollowAttenuationAndCompensation) {
  openLive();
  // Step 27 has base 0: an open output with no attenuation sits at 128.
  dev->vol_comp_radio = dev->vol_comp_mx = dev->vol_comp_eq = 0;
  dev->vol_att_spk[0] = 0;
  dev->vol_att_spk[1] = 255;
  dev->vol_att_spk[2] = 100;
  dev->vol_att_spk[3] = 6;
  EXPECT_EQ(krv500_d3_main_volume(dev, 27), 0);
  EXPECT_EQ(preampWrites(0x28).back(), (Bytes{128, 0xFF, 207, 134, 0xFF, 0xFF}));
  // Step 35 (base 8) with radio 6, MX 12 and EQ 12: common 38.
  dev->vol_comp_radio = 6;
  dev->vol_comp_mx = 12;
  dev->vol_comp_eq = 12;
  dev->vol_att_spk[2] = 60;
  EXPECT_EQ(krv500_d3_main_volume(dev, 35), 0);
  EXPECT_EQ(preampWrites(0x28).back(), (Bytes{105, 0xFF, 150, 105, 0xFF, 0xFF}));  // 90 is sent as 105
  // Step 0 closes every output.
  EXPECT_EQ(krv500_d3_main_volume(dev, 0), 0);
  EXPECT_EQ(preampWrites(0x28).back(), Bytes(6, 0xFF));
  EXPECT_EQ(dev->main_vol, 0);
}

TEST_F(BoardTest, MainVolumeOnABoardWithoutPreAmplifier) {
  openLive(0x10);
  ASSERT_EQ(dev->preamp_version, 0);
  EXPECT_EQ(krv500_d3_main_volume(dev, 20), 0);
  EXPECT_EQ(words(kMainVol, 2), (std::vector<uint32_t>{0x07FF, 0x00B6}));
  EXPECT_EQ(krv500_d3_main_volume(dev, 40), -22);
  EXPECT_EQ(krv500_d3_main_volume(dev, -1), -22);
  EXPECT_EQ(dev->main_vol, 20);
  // Ducked while a navigation mix counts: step 6 is written, 25 is kept.
  dev->ducking_mode = 1;
  EXPECT_EQ(krv500_d3_main_volume(dev, 25), 0);
  EXPECT_EQ(words(kMainVol, 2), (std::vector<uint32_t>{0x07FF, 0x000C}));
  EXPECT_EQ(dev->main_vol, 25);
  dev->ducking_mode = 0;
  // Output mode MUTE stores without writing.
  board.dsp_bus.clear();
  krv500_d3_audio_output_mode(dev, 1);
  board.dsp_bus.clear();
  EXPECT_EQ(krv500_d3_main_volume(dev, 30), 0);
  EXPECT_TRUE(board.dsp_bus.lines().empty());
  EXPECT_EQ(dev->main_vol, 30);
  // Balance and fader do nothing on this board.
  EXPECT_EQ(krv500_d3_balance(dev, 5), 0);
  EXPECT_EQ(dev->balance_index, 15);
  // First mode: nothing stored or written.
  dev->is_first_mode = 1;
  EXPECT_EQ(krv500_d3_main_volume(dev, 12), 0);
  EXPECT_EQ(dev->main_vol, 30);
}

TEST_F(BoardTest, BalanceAndFaderAttenuateAndReapplyTheVolume) {
  openLive();
  dev->vol_comp_radio = dev->vol_comp_mx = dev->vol_comp_eq = 0;
  dev->main_vol = 27;
  EXPECT_EQ(krv500_d3_balance(dev, 3), 0);
  EXPECT_EQ(dev->balance_left, 6);
  EXPECT_EQ(dev->balance_right, 0);
  EXPECT_EQ(dev->balance_index, 18);
  EXPECT_EQ(dev->vol_att_spk[0], 6);
  EXPECT_EQ(dev->vol_att_spk[2], 6);
  EXPECT_EQ(dev->vol_att_spk[1], 0);
  EXPECT_EQ(preampWrites(0x28).back(), (Bytes{134, 128, 134, 128, 0xFF, 0xFF}));
  EXPECT_EQ(krv500_d3_fader(dev, -15), 0);
  EXPECT_EQ(dev->fader_rear, 255);
  EXPECT_EQ(dev->vol_att_spk[2], 255);  // 255 turns the output off
  EXPECT_EQ(preampWrites(0x28).back(), (Bytes{134, 128, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(krv500_d3_balance(dev, 16), -22);
  EXPECT_EQ(krv500_d3_fader(dev, -16), -22);
  // Rear speakers off and on again.
  EXPECT_EQ(krv500_d3_fader(dev, 0), 0);
  krv500_d3_rear_speaker_control(dev, 0);
  EXPECT_EQ(preampWrites(0x28).back(), (Bytes{134, 128, 0xFF, 0xFF, 0xFF, 0xFF}));
  krv500_d3_rear_speaker_control(dev, 1);
  EXPECT_EQ(preampWrites(0x28).back(), (Bytes{134, 128, 134, 128, 0xFF, 0xFF}));
}

TEST_F(BoardTest, MuteReasonsMuteOnceAndUnmuteOnTheLast) {
  openLive();
  dev->main_vol = 20;
  // The effect bracket mutes the stream and the outputs and waits 200 ms.
  int64_t ms = 0;
  pumped([&] { return krv500_d3_effect_mute_control(dev, 1); }, &ms);
  EXPECT_GE(ms, 200);
  EXPECT_EQ(word(kMainMute), 0u);
  EXPECT_EQ(words(kSixMute, 6), std::vector<uint32_t>(6, 0));
  // The mute key while bracketed writes nothing.
  board.dsp_bus.clear();
  EXPECT_EQ(krv500_d3_mute(dev, 1), 0);
  EXPECT_TRUE(board.dsp_bus.lines().empty());
  // Ending the bracket opens the outputs (crossover gains) but the stream stays muted.
  EXPECT_EQ(krv500_d3_effect_mute_control(dev, 0), 0);
  EXPECT_EQ(dev->main_mute, 0x100);
  EXPECT_EQ(word(kMainMute), 0u);
  EXPECT_EQ(words(kSixMute, 6), std::vector<uint32_t>(6, 2047));
  EXPECT_EQ(krv500_d3_mute(dev, 0), 0);
  EXPECT_EQ(word(kMainMute), (uint32_t)kOpen);

  // Function 0x21 mutes the outputs; 0x20 opens them only when no other reason is left.
  dev->xover_front_level = 0;
  EXPECT_EQ(krv500_d3_audio_mute_control(dev, 0x21, 0, 0), 0);
  EXPECT_EQ(words(kSixMute, 6), std::vector<uint32_t>(6, 0));
  dev->six_channel_mute |= KRV500_SIX_MUTE_SUBCH;
  EXPECT_EQ(krv500_d3_audio_mute_control(dev, 0x20, 0, 0), 0);
  EXPECT_EQ(words(kSixMute, 6), std::vector<uint32_t>(6, 0));
  EXPECT_EQ(dev->six_channel_mute, KRV500_SIX_MUTE_SUBCH);
  dev->six_channel_mute = 0x100;
  EXPECT_EQ(krv500_d3_audio_mute_control(dev, 0x20, 0, 0), 0);
  EXPECT_EQ(words(kSixMute, 6), (std::vector<uint32_t>{514, 514, 2047, 2047, 2047, 2047}));
  // 0x10 releases the HD Radio hold.
  dev->main_mute = KRV500_MAIN_MUTE_HDRADIO;
  EXPECT_EQ(krv500_d3_audio_mute_control(dev, 0x10, 0, 0), 0);
  EXPECT_EQ(dev->main_mute, 0);
  EXPECT_TRUE(logged("audio_mute_control(Primary Channel) -> HDRadio Mute Off", "libdspchip_volume"));
}

TEST_F(BoardTest, OutputModeMuteAndBack) {
  openLive(0x10);
  dev->main_vol = 20;
  dev->n_route_mute = 0;
  dev->n_vol = 9;
  EXPECT_EQ(krv500_d3_audio_output_mode(dev, 1), 0);
  EXPECT_EQ(word(kMainMute), 0u);
  EXPECT_EQ(word(kNavMute), 0u);
  EXPECT_EQ(dev->main_mute, 0x1000);
  EXPECT_EQ(krv500_d3_audio_output_mode(dev, 2), 0);
  EXPECT_EQ(word(kMainMute), (uint32_t)kOpen);
  EXPECT_EQ(word(kNavMute), (uint32_t)kOpen);
  EXPECT_EQ(word(kNavVol), 32u);  // stored navigation step 9
  EXPECT_EQ(words(kMainVol, 2), (std::vector<uint32_t>{0x07FF, 0x00B6}));
  EXPECT_EQ(dev->main_mute, 0);
  for (int mode : {3, 4, 5}) {
    board.dsp_bus.clear();
    EXPECT_EQ(krv500_d3_audio_output_mode(dev, mode), 0);
    EXPECT_TRUE(board.dsp_bus.lines().empty());
    EXPECT_EQ(dev->cur_output_mode, mode);
  }
  EXPECT_TRUE(logged("set audio_output_mode to Main MUTE -> Not Support"));
}

TEST_F(BoardTest, SubChannelVolumesByBoardKind) {
  struct Case {
    int hw;
    int mask;
    int step;
    uint32_t nav_word, phone_word;  // DSP words (0: untouched)
    Bytes ext2, main;               // pre-amplifier writes (empty: none)
  };
  const Case cases[] = {
      {0x10, 0x20, 15, 64, 0, {}, {}},
      {0x10, 0x4, 15, 0, 64, {}, {}},
      {0xC2, 0x100, 15, 644, 0, {}, {}},  // first pre-amplifier: fixed navigation word
      {0xC3, 0x80, 15, 0, 0, {148}, {}},
      {0xC3, 0x80, 0, 0, 0, {0xFF}, {}},
      {0xC3, 0x8, 15, 0, 0, {}, {142, 142, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0xC2, 0x10, 0, 0, 0, {}, Bytes(6, 0xFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hw << " " << c.mask << " " << c.step);
    openLive(c.hw);
    board.dsp.set_word(kNavVol, 0);
    board.dsp.set_word(kPhoneVol, 0);
    EXPECT_EQ(krv500_d3_subch_volume(dev, c.mask, c.step), 0);
    EXPECT_EQ(word(kNavVol), c.nav_word);
    EXPECT_EQ(word(kPhoneVol), c.phone_word);
    auto ext2 = preampWrites(0x34);
    auto main = preampWrites(0x28);
    EXPECT_EQ(ext2.empty() ? Bytes{} : ext2.back(), c.ext2);
    EXPECT_EQ(main.empty() ? Bytes{} : main.back(), c.main);
    krv500_d3_close(dev);
    dev = nullptr;
  }
  openLive();
  errno = 0;
  EXPECT_EQ(krv500_d3_subch_volume(dev, 0x40, 10), -22);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(krv500_d3_subch_volume(dev, 0x20, 36), -22);
  // Ducking output mode keeps a loud navigation step for later.
  dev->new_output_mode = 3;
  EXPECT_EQ(krv500_d3_subch_volume(dev, 0x20, 20), 0);
  EXPECT_TRUE(preampWrites(0x34).empty());
  EXPECT_EQ(dev->n_vol, 20);
}

TEST_F(BoardTest, ChimeAndSubwooferLevelsOutsideTheirTables) {
  openLive();
  struct Chime {
    int asked, stored;
    uint8_t byte;
  };
  for (const Chime& c : {Chime{0, 0, 0xFF}, Chime{6, 6, 0x92}, Chime{9, 3, 0xA4}, Chime{-3, 3, 0xA4}}) {
    EXPECT_EQ(krv500_d3_chime_level(dev, c.asked), 0) << c.asked;
    EXPECT_EQ(dev->chime_level, c.stored);
    EXPECT_EQ(preampWrites(0x33).back(), Bytes{c.byte});
  }
  struct Sub {
    int asked, level;
  };
  for (const Sub& c : {Sub{5, 5}, Sub{20, 0}, Sub{-1, 0}, Sub{15, 15}}) {
    krv500_d3_subwoofer_control(dev, 1, c.asked, 0);
    EXPECT_EQ(dev->subwoofer_level, c.level) << c.asked;
    EXPECT_EQ(dev->vol_att_spk[4], 15 - c.level);
  }
  // A phase change is bracketed by the effect mute.
  board.dsp_bus.clear();
  pumped([&] { return krv500_d3_subwoofer_control(dev, 1, 4, 1); });
  EXPECT_EQ(word(0xF440AA), 0x800u);
  EXPECT_EQ(dev->main_mute, 0);
  EXPECT_EQ(word(kMainMute), (uint32_t)kOpen);
  krv500_d3_subwoofer_control(dev, 0, 4, 1);
  EXPECT_EQ(dev->vol_att_spk[4], 255);
}

}  // namespace
}  // namespace boardtest
