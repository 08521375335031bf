/*
 * Drives the tinyalsa mixer calls against simulated cards and checks both ends: what the caller
 * reads back, and what the card recorded. A Card claims its number while it lives, so controls are
 * added first and the mixer is then opened by that number. Sets made through the mixer enter the
 * card's ordered record; a change made on the card itself shows up in reads but not in that
 * record.
 */
#include <hu/alsacard.h>
#include <tinyalsa/asoundlib.h>

#include <gtest/gtest.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace {

using hu::alsa::Card;
using hu::alsa::MixerSet;

TEST(Mixer, EnumeratedControlsReadAndSetByText) {
  Card card(3);
  card.add_enum("AMP", {"Standby", "Mute", "Normal"});
  // The last argument is the starting index, so this control begins at "Mute"; AMP, given none,
  // begins at entry 0, "Standby".
  card.add_enum("PRE_AMP", {"Normal", "Mute"}, 1);

  mixer* m = mixer_open(3);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(card.open_mixers(), 1);
  mixer_ctl* amp = mixer_get_ctl_by_name(m, "AMP");
  ASSERT_NE(amp, nullptr);
  EXPECT_EQ(mixer_get_ctl_by_name(m, "AMP"), amp);
  EXPECT_EQ(mixer_get_ctl_by_name(m, "LOUDNESS"), nullptr);
  EXPECT_EQ(mixer_ctl_get_type(amp), MIXER_CTL_TYPE_ENUM);
  EXPECT_EQ(mixer_ctl_get_num_enums(amp), 3u);
  EXPECT_STREQ(mixer_ctl_get_enum_string(amp, mixer_ctl_get_value(amp, 0)), "Standby");
  // Three entries have indexes 0 to 2, so 3 is one past the end and yields null.
  EXPECT_EQ(mixer_ctl_get_enum_string(amp, 3), nullptr);

  EXPECT_EQ(mixer_ctl_set_enum_by_string(amp, "Mute"), 0);
  EXPECT_EQ(mixer_ctl_set_enum_by_string(amp, "Loud"), -EINVAL);  // not listed: unchanged, not recorded
  mixer_ctl* pre = mixer_get_ctl_by_name(m, "PRE_AMP");
  EXPECT_STREQ(mixer_ctl_get_enum_string(pre, mixer_ctl_get_value(pre, 0)), "Mute");
  EXPECT_EQ(mixer_ctl_set_enum_by_string(pre, "Normal"), 0);
  EXPECT_EQ(mixer_ctl_set_enum_by_string(amp, "Normal"), 0);

  EXPECT_EQ(card.sets(), (std::vector<MixerSet>{{"AMP", "Mute"}, {"PRE_AMP", "Normal"}, {"AMP", "Normal"}}));
  EXPECT_EQ(card.value("AMP"), "Normal");
  // The driver side changes a value without a record; the mixer reads it.
  EXPECT_TRUE(card.set_value("AMP", "Standby"));
  EXPECT_STREQ(mixer_ctl_get_enum_string(amp, mixer_ctl_get_value(amp, 0)), "Standby");
  EXPECT_EQ(card.sets().size(), 3u);
  mixer_close(m);
  EXPECT_EQ(card.open_mixers(), 0);
}

TEST(Mixer, MissingCardsAndInjectedFaults) {
  // Cleared first so that ENODEV can only come from the open below.
  errno = 0;
  EXPECT_EQ(mixer_open(7), nullptr);
  EXPECT_EQ(errno, ENODEV);
  {
    Card card(7);
    card.add_enum("DSP_RESET", {"Off", "On"});
    card.fail_open(EBUSY);
    EXPECT_EQ(mixer_open(7), nullptr);
    EXPECT_EQ(errno, EBUSY);
    card.fail_open(0);
    mixer* m = mixer_open(7);
    ASSERT_NE(m, nullptr);
    mixer_ctl* c = mixer_get_ctl_by_name(m, "DSP_RESET");
    // Holds for one set: the first try returns -EIO and leaves no record, the second succeeds,
    // hence the single entry in sets().
    card.fail_next_set(EIO);
    EXPECT_EQ(mixer_ctl_set_enum_by_string(c, "On"), -EIO);
    EXPECT_EQ(mixer_ctl_set_enum_by_string(c, "On"), 0);
    EXPECT_EQ(card.sets(), (std::vector<MixerSet>{{"DSP_RESET", "On"}}));
    mixer_close(m);
  }
  // The card is gone with its owner.
  EXPECT_EQ(mixer_open(7), nullptr);
}

TEST(Mixer, SetsGoToTheLogFile) {
  hu::test::TempRoot root;
  std::string path = hu::path("/mixer.log");
  Card card(0);
  card.add_enum("AMP", {"Standby", "Mute", "Normal"});
  card.set_log_file(path);
  mixer* m = mixer_open(0);
  ASSERT_EQ(mixer_ctl_set_enum_by_string(mixer_get_ctl_by_name(m, "AMP"), "Normal"), 0);
  mixer_close(m);
  // Read while the card still lives, so the line must have reached the file by now, not at the
  // card's destruction.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "card0 set AMP = Normal\n");
}

}  // namespace
