// Main routes, the amplifier, traffic announcements, sub-channel mixing, GPIO.
#include "board.h"

namespace boardtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns the index of the first match at or after `from`, or -1 when there is none. The indices
// compare as positions in time, because the journal is written in order.
int find(const std::vector<std::string>& lines, const std::string& needle, int from = 0) {
  for (int i = from; i < (int)lines.size(); i++)
    if (lines[i].find(needle) != std::string::npos) return i;
  return -1;
}

// Collects the main volume steps from the log, oldest first, so a fade can be compared as a whole
// list. A missing, extra or swapped step then fails the comparison.
std::vector<std::string> volumeSteps(const hu::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.find("set main volume to Out - vol(", "libdspchip_volume")) out.push_back(e.text);
  return out;
}

// The wrappers go through pumped because routing and mixing wait on the virtual clock. Called
// directly, such a wait would stay blocked, as nothing else here moves the clock.
class RouteTest : public BoardTest {
 protected:
  // `ms`, when given, receives the virtual time the route took. It can exceed the sum of the
  // pauses, since pumped moves the clock in 10 ms steps, so tests compare it with a lower bound.
  int route(int mask, int volume, int apply = 1, int64_t* ms = nullptr) {
    return pumped([&] { return krv500_d3_route_change_main(dev, mask, volume, apply); }, ms);
  }
  int mixon(int mask, int volume) {
    return pumped([&] { return krv500_d3_route_subch_mixon(dev, mask, volume); });
  }
  int mixoff(int mask) {
    return pumped([&] { return krv500_d3_route_subch_mixoff(dev, mask); });
  }
};

TEST_F(RouteTest, FirstRouteSwitchesTheAmplifierOnInOrder) {
  openLive();
  // The journal starts after the board is open and holds both buses, the card and the control
  // device in one file. That makes the order across devices checkable, which separate transcripts
  // could not show.
  const std::string journal = journalPath();
  int64_t ms = 0;
  EXPECT_EQ(route(0x10000, 20, 1, &ms), 0);
  const auto lines = readLines(journal);
  // The card's AMP control starts at "Standby", and from there the switch-on passes through "Mute"
  // before "Normal". The needle does not match the PRE_AMP lines, because "set " must come
  // directly before "AMP".
  const int ampMute = find(lines, "card0 set AMP = Mute");
  const int mixOn = find(lines, "/dev/i2c-1 40 W 30 0C 0C 00");
  const int ampNormal = find(lines, "card0 set AMP = Normal");
  const int preNormal = find(lines, "card0 set PRE_AMP = Normal");
  const int gpio = find(lines, "/dev/ruv_misc_ctrl ioctl 0x4010745E value 1");
  // F4 40 9B are the address bytes of kMainMute. Data 00 00 closes the primary stream and 07 FF,
  // which is 2047 or kOpen, opens it, so the source and the gains must change between these two
  // writes.
  const int streamMute = find(lines, "1C W F4 40 9B 00 00");
  const int source = find(lines, "/dev/i2c-0 1C W 20 00");
  const int gains = find(lines, "1C W F4 40 88");
  const int unmute = find(lines, "1C W F4 40 9B 07 FF");
  // Only the first index needs this check. A later line that is missing gives -1, which cannot be
  // greater than an index of 0 or more, so the comparison that has it on the right fails.
  ASSERT_GE(ampMute, 0);
  EXPECT_LT(ampMute, mixOn);
  EXPECT_LT(mixOn, ampNormal);
  EXPECT_LT(ampNormal, preNormal);
  EXPECT_LT(preNormal, gpio);
  EXPECT_LT(gpio, streamMute);
  EXPECT_LT(streamMute, source);
  EXPECT_LT(source, gains);
  EXPECT_LT(gains, unmute);
  // The pauses of a switch-on together with a source change add up to at least 560 ms of virtual
  // time.
  EXPECT_GE(ms, 150 + 100 + 10 + 200 + 100);
  EXPECT_EQ(words(kGains, 6), std::vector<uint32_t>(6, 655));  // AM or none
  EXPECT_EQ(dev->amp_status, 1);
  EXPECT_EQ(dev->preamp_status, 1);
  EXPECT_EQ(dev->cur_major, 1);
  EXPECT_EQ(dev->main_vol, 20);
  EXPECT_EQ(dev->main_mute, 0);
  EXPECT_TRUE(logged("Amp Control - Main : Off -> On", "libdspchip_route"));
  EXPECT_EQ(card.value("AMP"), "Normal");

  // Already on and "Normal": no amplifier writes on the next route.
  card.clear_sets();
  // The major number is the mask's upper half: 0x10000 gives 1, as cur_major shows above, and
  // 0x20000 gives 2.
  EXPECT_EQ(route(0x20000, 20), 0);
  EXPECT_TRUE(card.sets().empty());
  EXPECT_TRUE(logged("Amp Control - Main : Already On"));
  EXPECT_EQ(words(kGains, 6), std::vector<uint32_t>(6, 554));
  EXPECT_EQ(regs().back(), (Bytes{0x20, 24}));  // media on the second pre-amplifier
}

TEST_F(RouteTest, VolumeMinusTwoSwitchesOffAndASourceSwitchesOnAgain) {
  openLive();
  ASSERT_EQ(route(0x400000, 20), 0);
  const std::string journal = journalPath();
  misc.clear();
  // Volume -2 is a request to switch off, not a level. The journal and the control device's record
  // were started afresh after the first route, so they hold the switch-off alone.
  route(0x400000, -2);
  EXPECT_EQ(dev->amp_status, 2);
  EXPECT_EQ(dev->preamp_status, 2);
  EXPECT_EQ(card.value("AMP"), "Mute");
  EXPECT_EQ(card.value("PRE_AMP"), "Mute");
  EXPECT_EQ(misc.values(kGpio4), std::vector<uint32_t>{0});
  // Six FF bytes to pre-amplifier register 0x28 silence all six outputs. This has to come before
  // the mixer and amplifier steps, so that the amplifier is muted with no signal on it.
  const auto lines = readLines(journal);
  const int step0 = find(lines, "40 W 28 FF FF FF FF FF FF");
  const int mixOff = find(lines, "40 W 30 00 00 00");
  const int ampMute = find(lines, "card0 set AMP = Mute");
  const int gpioOff = find(lines, "0x4010745E value 0");
  const int preMute = find(lines, "card0 set PRE_AMP = Mute");
  ASSERT_GE(step0, 0);
  EXPECT_LT(step0, mixOff);
  EXPECT_LT(mixOff, ampMute);
  EXPECT_LT(ampMute, gpioOff);
  EXPECT_LT(gpioOff, preMute);
  EXPECT_TRUE(logged("Amp Control - Main : On -> Off"));
  // While off, volumes are not applied.
  board.preamp_bus.clear();
  // The call still answers 0 while the amplifier is off, so the return value does not tell whether
  // the volume reached the chip; the absence of a 0x28 write does.
  EXPECT_EQ(krv500_d3_main_volume(dev, 30), 0);
  EXPECT_TRUE(preampWrites(0x28).empty());
  log.clear();
  route(0x400000, -2);
  EXPECT_TRUE(logged("Amp Control - Main : Already Off"));
  // A route with a volume switches on again (AMP reads "Mute": no standby step).
  card.clear_sets();
  EXPECT_EQ(route(0x400000, 20), 0);
  EXPECT_EQ(dev->amp_status, 1);
  EXPECT_EQ(card.sets(), (std::vector<hu::alsa::MixerSet>{{"AMP", "Normal"}, {"PRE_AMP", "Normal"}}));
  // The record was last cleared before the switch-off, so 0 comes from that and 1 from this route.
  // The repeated -2 in between added no call.
  EXPECT_EQ(misc.values(kGpio4), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(regs().back(), (Bytes{0x20, 19}));  // DAB
}

TEST_F(RouteTest, RadioTypeAndRegionChooseGainAndCompensation) {
  auto rec = hu::sim::SettingsStore::neutral_record();
  rec[95] = 9;
  rec[136] = 2;
  // The settings are read while the board opens, so the record must be in place before this.
  store.set_record(rec);
  openLive();
  struct Case {
    const char* type;
    int region;
    uint32_t gain;
    int comp, mx;
  };
  // Type "1" selects FM and "0" AM. In these rows only FM in region 9 gets compensation 6 and gain
  // 480, and region 8 turns the MX mode off although the store asks for 2.
  const Case cases[] = {
      {"1", 9, 480, 6, 2}, {"1", 3, 484, 0, 2}, {"1", 8, 484, 0, 0}, {"0", 9, 655, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.region);
    property_set("sys.media.radio.type", c.type);
    // Writing the field directly changes the region without reopening the board. The route works
    // out gain, compensation and MX mode again on each call, even when the source stays the same.
    dev->vol_comp_region = c.region;
    EXPECT_EQ(route(0x10000, 15), 0);
    EXPECT_EQ(words(kGains, 6), std::vector<uint32_t>(6, c.gain));
    EXPECT_EQ(dev->vol_comp_radio, c.comp);
    EXPECT_EQ(dev->mx_hd, c.mx);
    EXPECT_EQ(regs().back(), (Bytes{0x20, 0}));
  }
  EXPECT_TRUE(logged("Change Radio -> FM or FM_TA"));
  EXPECT_TRUE(logged("Change Radio -> AM or NONE"));
  // AUX: gain by hardware version.
  EXPECT_EQ(route(0x40000, 15), 0);
  EXPECT_TRUE(logged("Change for AUX(0xc3)"));
  EXPECT_EQ(words(kGains, 6), std::vector<uint32_t>(6, 1962));
  EXPECT_EQ(regs().back(), (Bytes{0x20, 8}));
  // Defeat in the store: every MX mode reads 0.
  rec[109] = 1;
  // The board stays open here, so the route itself must read the store again to see the new byte.
  // Type "1" and region 9 gave MX mode 2 in the first row, so the 0 below comes from defeat alone.
  store.set_record(rec);
  property_set("sys.media.radio.type", "1");
  dev->vol_comp_region = 9;
  EXPECT_EQ(route(0x10000, 15), 0);
  EXPECT_EQ(dev->mx_hd_fm, 0);
  EXPECT_EQ(dev->mx_hd, 0);
}

TEST_F(RouteTest, TrafficAnnouncementFadesOnTheSameSource) {
  openLive();
  ASSERT_EQ(route(0x10000, 10), 0);
  property_set("sys.media.radio.ta", "2");
  log.clear();
  // A source change adds a DSP register write, so an unchanged count shows that the announcement
  // only faded the volume.
  const size_t regsBefore = regs().size();
  int64_t ms = 0;
  EXPECT_EQ(route(0x10000, 15, 1, &ms), 0);
  EXPECT_TRUE(logged("Enter TA Mode"));
  EXPECT_EQ(volumeSteps(log), (std::vector<std::string>{"set main volume to Out - vol(11)", "set main volume to Out - vol(12)",
                                                         "set main volume to Out - vol(13)", "set main volume to Out - vol(14)",
                                                         "set main volume to Out - vol(15)"}));
  // Five steps have at least four pauses of 30 ms between them, hence 120 ms.
  EXPECT_GE(ms, 4 * 30);
  EXPECT_EQ(regs().size(), regsBefore);  // no source change
  EXPECT_EQ(dev->ta_mode, 2);
  EXPECT_EQ(dev->fade_from, 10);
  EXPECT_EQ(dev->fade_to, 15);

  // Leaving steps down by three.
  property_set("sys.media.radio.ta", "1");
  log.clear();
  // From 15 down to 3 in threes gives 12, 9, 6 and 3, where entering climbed one step at a time.
  EXPECT_EQ(route(0x10000, 3), 0);
  EXPECT_TRUE(logged("Exit TA Mode"));
  EXPECT_EQ(volumeSteps(log), (std::vector<std::string>{"set main volume to Out - vol(12)", "set main volume to Out - vol(9)",
                                                         "set main volume to Out - vol(6)", "set main volume to Out - vol(3)"}));
  // Function 0x50 runs the stored fade while entering.
  dev->ta_mode = 2;
  // The stored range is set by hand, so the fade must start from these fields: 3 to 6 gives 4, 5
  // and 6, without the starting step.
  dev->fade_from = 3;
  dev->fade_to = 6;
  log.clear();
  pumped([&] { return krv500_d3_audio_mute_control(dev, 0x50, 0, 0); });
  EXPECT_EQ(volumeSteps(log), (std::vector<std::string>{"set main volume to Out - vol(4)", "set main volume to Out - vol(5)",
                                                         "set main volume to Out - vol(6)"}));
  // A fade towards a step beyond the table walks only the table's steps.
  property_set("sys.media.radio.ta", "2");
  log.clear();
  // paced is used because this checks an upper limit on time, and pumped could overshoot. The fade
  // still runs to step 35, the last in the table, before the call answers -22.
  EXPECT_EQ(paced([&] { return krv500_d3_route_change_main(dev, 0x10000, 500, 1); }, &ms), -22);
  EXPECT_EQ(volumeSteps(log).size(), 35u - 6u);  // from step 6, where 0x50 left it
  // The 29 steps take about 870 ms. Pausing for each step up to 500 would take 494 times 30 ms,
  // nearly 15 s.
  EXPECT_LT(ms, 2000) << "waited on refused steps too";  // 29 steps of 30 ms
  EXPECT_EQ(dev->main_vol, 35);
  // Another source: no fade, the source is switched.
  property_set("sys.media.radio.ta", "2");
  EXPECT_EQ(route(0x20000, 12), 0);
  EXPECT_GT(regs().size(), regsBefore);
}

TEST_F(RouteTest, UnknownAndSilentMajors) {
  openLive();
  // Major 0 is accepted and selects a source, but leaves the amplifier off and the stream muted
  // under the route's own mute reason.
  EXPECT_EQ(route(0, 20), 0);
  EXPECT_TRUE(logged("Amp Control - Main : Mute(Off)"));
  EXPECT_EQ(dev->amp_status, 0);
  EXPECT_EQ(regs().back(), (Bytes{0x20, 2}));
  EXPECT_EQ(word(kMainMute), 0u);
  EXPECT_EQ(dev->main_mute, KRV500_MAIN_MUTE_ROUTE);

  // Mask -1 (unknown channel): amplifier, announcement and radio steps, then refused.
  log.clear();
  const size_t regsBefore = regs().size();
  // The refusal comes late: the amplifier is already on when -22 is returned, so a failed route
  // can still change state. The source register is left alone.
  EXPECT_EQ(route(-1, 20), -22);
  EXPECT_EQ(dev->amp_status, 1);
  EXPECT_TRUE(logged("Amp Control - Main : Off -> On"));
  EXPECT_TRUE(logged("Change Radio -> AM or NONE"));
  EXPECT_TRUE(logged("set route main change source major(0xffff), minor(0xffff)"));
  EXPECT_EQ(regs().size(), regsBefore);
  // These majors are accepted with 0, yet write no source register.
  for (int major : {8, 16, 32}) {
    EXPECT_EQ(route(major << 16, 20), 0);
    EXPECT_EQ(regs().size(), regsBefore);
  }
}

TEST_F(RouteTest, PhoneMixMutesTheOutputsUntilItLeaves) {
  openLive();
  ASSERT_EQ(route(0x20000, 20), 0);
  EXPECT_EQ(mixon(0x8, 15), 0);
  EXPECT_EQ(words(kSixMute, 6), std::vector<uint32_t>(6, 0));
  // six_channel_mute holds the reasons for muting as flags, and the six words open again only when
  // it reaches 0.
  EXPECT_EQ(dev->six_channel_mute, KRV500_SIX_MUTE_SUBCH);
  EXPECT_EQ(regs().back(), (Bytes{0xAC, 0x01, 41}));
  EXPECT_EQ(word(kPhoneMute), (uint32_t)kOpen);
  EXPECT_EQ(dev->t_route_mute, 0);
  EXPECT_EQ(dev->t_vol, 15);
  // A second reason keeps the outputs muted when the phone leaves.
  krv500_d3_audio_mute_control(dev, 0x21, 0, 0);
  EXPECT_EQ(mixoff(0x8), 0);
  EXPECT_EQ(words(kSixMute, 6), std::vector<uint32_t>(6, 0));
  EXPECT_EQ(word(kPhoneMute), 0u);
  EXPECT_EQ(dev->t_route_mute, 1);
  krv500_d3_audio_mute_control(dev, 0x20, 0, 0);
  EXPECT_EQ(words(kSixMute, 6), std::vector<uint32_t>(6, 2047));
  EXPECT_EQ(dev->six_channel_mute, 0);
}

TEST_F(RouteTest, NavigationDucksInMixingModeThreeAndRestores) {
  openLive();
  ASSERT_EQ(route(0x20000, 20), 0);
  dev->mixing_mode = 3;
  board.preamp_bus.clear();
  EXPECT_EQ(mixon(0x20, 10), 0);
  EXPECT_EQ(dev->ducking_mode, 1);
  // A higher byte means a quieter output: 139 at step 20 becomes 167 at step 6. The last two
  // outputs are at FF both before and after ducking.
  EXPECT_EQ(preampWrites(0x28).back(), (Bytes{167, 167, 167, 167, 0xFF, 0xFF}));  // step 6
  EXPECT_EQ(preampWrites(0x34).back(), (Bytes{153}));                             // navigation step 10
  EXPECT_EQ(regs().back(), (Bytes{0xAC, 0x00, 22}));
  EXPECT_EQ(word(kNavMute), (uint32_t)kOpen);
  // Mode 3 lowers the main source instead of muting it, so no mute reason is set.
  EXPECT_EQ(dev->six_channel_mute, 0);
  EXPECT_EQ(mixoff(0x20), 0);
  EXPECT_EQ(dev->ducking_mode, 0);
  EXPECT_EQ(preampWrites(0x28).back(), (Bytes{139, 139, 139, 139, 0xFF, 0xFF}));  // step 20 again

  // Mixing mode 1 mutes the outputs; an unknown mode is refused.
  dev->mixing_mode = 1;
  EXPECT_EQ(mixon(0x20, 10), 0);
  EXPECT_EQ(words(kSixMute, 6), std::vector<uint32_t>(6, 0));
  EXPECT_EQ(mixoff(0x20), 0);
  dev->mixing_mode = 7;
  EXPECT_EQ(mixon(0x20, 10), -22 | 0);
}

TEST_F(RouteTest, SpdifNavigationBlocksTheOthers) {
  openLive();
  ASSERT_EQ(route(0x20000, 20), 0);
  ASSERT_EQ(mixon(0x80, 10), 0);
  board.dsp_bus.clear();
  board.preamp_bus.clear();
  log.clear();
  EXPECT_EQ(mixon(0x100, 10), 0);
  EXPECT_TRUE(logged("Already subch SPDIF Playing!!!"));
  // The mask records the request although nothing is played: 0x80 and 0x100 give 0x180, and 0x20
  // then makes it 0x1A0. The cleared DSP bus staying empty shows that no chip was touched.
  EXPECT_EQ(dev->subch_mask, 0x180);
  EXPECT_TRUE(board.dsp_bus.lines().empty());
  EXPECT_EQ(mixon(0x20, 10), 0);
  EXPECT_EQ(dev->subch_mask, 0x1A0);
  EXPECT_TRUE(board.dsp_bus.lines().empty());
  EXPECT_EQ(mixon(0x10, 10), 0);
  EXPECT_TRUE(logged("TMU -> Not Support!!!"));
}

TEST_F(RouteTest, UnknownSubChannelsChangeNothing) {
  openLive();
  ASSERT_EQ(route(0x20000, 20), 0);
  // An active phone mix gives the refused calls something to disturb: its mask 0x8 and the muted
  // outputs must both survive.
  ASSERT_EQ(mixon(0x8, 10), 0);
  board.dsp_bus.clear();
  card.clear_sets();
  struct Case {
    bool on;
    int mask;
  };
  // Combined masks are refused as well: 0x8 | 0x20 names two valid sub-channels, but a call takes
  // one.
  const Case cases[] = {{true, -1}, {true, 0x40}, {true, 0}, {true, 1}, {true, 0x10000},
                        {false, -1}, {false, 0x200}, {false, 2}, {false, 0x8 | 0x20}};
  for (const Case& c : cases) {
    // Refused before any wait, so called on this thread for its errno.
    errno = 0;
    EXPECT_EQ(c.on ? krv500_d3_route_subch_mixon(dev, c.mask, 10) : krv500_d3_route_subch_mixoff(dev, c.mask), -22)
        << c.on << " " << c.mask;
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dev->subch_mask, 0x8);
  }
  EXPECT_TRUE(board.dsp_bus.lines().empty());
  EXPECT_TRUE(card.sets().empty());
  EXPECT_EQ(words(kSixMute, 6), std::vector<uint32_t>(6, 0));
}

TEST_F(RouteTest, SubChannelStartsTheAmplifierOnlyWhenPowerAllows) {
  openLive();
  dev->mixing_mode = 2;
  ASSERT_EQ(mixon(0x20, 10), 0);  // first use: switched on
  EXPECT_TRUE(logged("Amp Control - Sub : Off -> On"));
  EXPECT_EQ(dev->amp_status, 1);
  ASSERT_EQ(mixoff(0x20), 0);
  // This leaves status 2, switched off on request, unlike the 0 of a fresh board. From 2 a
  // sub-channel may switch on only when the power status property is "2"; unset or "1" leaves the
  // amplifier off.
  route(0x20000, -2);
  ASSERT_EQ(dev->amp_status, 2);
  misc.clear();
  mixon(0x20, 10);
  EXPECT_EQ(dev->amp_status, 2);
  mixoff(0x20);
  property_set("sys.media.power.status", "1");
  mixon(0x100, 10);
  EXPECT_TRUE(logged("Amp Control - Current Power Status(1)"));
  EXPECT_EQ(dev->amp_status, 2);
  mixoff(0x100);
  property_set("sys.media.power.status", "2");
  mixon(0x100, 10);
  EXPECT_EQ(dev->amp_status, 1);
  // A single call with value 1 since the clear shows that the two earlier mixes did not touch the
  // GPIO either.
  EXPECT_EQ(misc.values(kGpio4), std::vector<uint32_t>{1});
  // Re-init when the amplifier reads "Mute" while on.
  mixoff(0x100);
  // The control is changed behind the board's back while amp_status stays 1, so the next mix must
  // read the card itself to notice it.
  card.set_value("AMP", "Mute");
  mixon(0x8, 10);
  EXPECT_TRUE(logged("Amp Control - Sub : Re-Init"));
  EXPECT_EQ(card.value("AMP"), "Normal");
}

TEST_F(RouteTest, GpioFunctionsAndChime) {
  openLive();
  struct Case {
    int function, value, result;
    size_t calls;
  };
  // Functions 7 and -5 are unknown: they answer 0 and send no control call, though the device is
  // still opened and closed. Function 0 passes its value 9 through unchanged.
  for (const Case& c : {Case{7, 1, 0, 0}, Case{-5, 1, 0, 0}, Case{3, 1, 0, 1}, Case{0, 9, 0, 1}}) {
    misc.clear();
    const int opens = misc.opens_total();
    EXPECT_EQ(krv500_d3_audio_gpio_control(dev, c.function, c.value), c.result) << c.function;
    EXPECT_EQ(misc.calls().size(), c.calls) << c.function;
    EXPECT_EQ(misc.opens_total(), opens + 1);
    EXPECT_EQ(misc.open_count(), 0);
  }
  // Function 0 uses a request four below kGpio4, the one for function 4.
  EXPECT_EQ(misc.calls().back().request, 0x4010745Aul);
  EXPECT_EQ(misc.calls().back().value(), 9u);
  // Left by function 3 with value 1 in the loop; the function 0 call after it did not change it.
  EXPECT_EQ(dev->preamp_status, 1);
  misc.fail_next(EIO);
  EXPECT_LT(krv500_d3_audio_gpio_control(dev, 3, 0), 0);
  EXPECT_EQ(dev->preamp_status, 0);  // stored in any case
  EXPECT_TRUE(logged("ruv_misc_ctrl ioctl failed!!"));
  misc.unplug();
  EXPECT_EQ(krv500_d3_audio_gpio_control(dev, 4, 1), -1);
  EXPECT_TRUE(logged("ruv_misc_ctrl open failed!!"));
  // The device has to be back before the chime, which switches the amplifier on first.
  misc.plug();

  EXPECT_EQ(pumped([&] { return krv500_d3_chime(dev); }), 0);
  EXPECT_TRUE(logged("Amp Control : Off -> On", "libdspboard"));
  EXPECT_EQ(board.dsp.commands().back(), 138u);
  EXPECT_EQ(dev->amp_status, 1);
}

}  // namespace
}  // namespace boardtest
