// Opening, configuration from the settings store, saving tone blocks, mixer.
#include "board.h"

#include <hu/devfile.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace boardtest {
namespace {

using Record = hu::sim::SettingsStore::Record;

TEST_F(BoardTest, OpenStartsInFirstModeWithInitialState) {
  open();
  EXPECT_TRUE(logged("dev - krv500_d3_open!!!", "dirana_dev"));
  // The mixer's six controls are printed through the switched printer.
  EXPECT_TRUE(logged("krv500_alsa_mixer_open(): AMP: Standby", "D3_KRV500"));
  EXPECT_TRUE(logged("krv500_alsa_mixer_open(): DSP_AMP_CLIP_IND: Normal", "D3_KRV500"));
  EXPECT_EQ(card.open_mixers(), 1);
  EXPECT_EQ(dev->is_first_mode, 1);
  EXPECT_EQ(dev->cur_major, -1);
  EXPECT_EQ(dev->prev_major, -1);
  EXPECT_EQ(dev->n_route_mute, 1);
  EXPECT_EQ(dev->cur_output_mode, 2);
  EXPECT_EQ(dev->rear_speaker_mode, 1);
  EXPECT_EQ(dev->vol_att_spk[4], 255);
  EXPECT_EQ(dev->vol_att_spk[5], 255);
  EXPECT_EQ(dev->chime_level, 3);
  EXPECT_EQ(dev->xover_front_level, 12);
  EXPECT_TRUE(logged("preamp_version(2)", "dirana_dev"));  // the view at the end of the open
  // While in the first mode the configuration reaches neither chip.
  EXPECT_TRUE(board.preamp.writes().empty());
  int init = -1;
  EXPECT_EQ(krv500_dirana_check_initialized(dev, &init), 0);
  EXPECT_EQ(init, 1);
  krv500_d3_close(dev);
  dev = nullptr;
  EXPECT_EQ(card.open_mixers(), 0);
  EXPECT_EQ(board.dsp_bus.open_count(), 0);
  EXPECT_EQ(board.preamp_bus.open_count(), 0);
}

TEST_F(BoardTest, HardwareVersionSelectsThePreAmplifier) {
  struct Case {
    int hw;
    int fail_requests;
    int version;
    const char* line;
  };
  const Case cases[] = {
      {0xC2, 0, 1, "Use Pre_AMP_1"}, {0xC3, 0, 2, "Use Pre_AMP_2"}, {0xC1, 0, 0, "No Use Pre_AMP"},
      {0xC3, 100, 0, "No Use Pre_AMP"},  // never answered: stays -1
      {0xC2, 3, 1, "Use Pre_AMP_1"},     // answered on the fourth attempt
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hw);
    log.clear();
    store.fail_requests(hu::sim::SettingsStore::kHwVersion, EIO, c.fail_requests);
    open(c.hw);
    EXPECT_EQ(dev->preamp_version, c.version);
    EXPECT_TRUE(logged(c.line, "dirana_dev"));
    EXPECT_EQ(dev->hw_id, c.fail_requests >= 100 ? -1 : c.hw);
    EXPECT_EQ(logged("getHwVersion -> Fail!!!"), c.fail_requests >= 100);
    EXPECT_EQ(count("Read HW Version!"), (size_t)std::min(c.fail_requests + 1, 100));
    krv500_d3_close(dev);
    dev = nullptr;
  }
}

TEST_F(BoardTest, ConfigurationTakesTheSettingsRecord) {
  Record r = hu::sim::SettingsStore::neutral_record();
  r[3] = 4;    // mode byte
  r[8] = 1;    // flag
  r[95] = 9;   // region
  r[136] = 2;  // MX for FM
  r[75] = 18;  // balance +3
  r[81] = 1;   // subwoofer on, level 5
  r[82] = 5;
  r[154] = 3;  // user preset
  r[76] = 16;  // bass +2 (set after the preset)
  r[84] = 5;
  store.set_record(r);
  open();
  EXPECT_EQ(dev->vol_comp_radio, 6);
  EXPECT_EQ(dev->vol_comp_mx, 12);
  EXPECT_EQ(dev->balance_index, 18);
  EXPECT_EQ(dev->balance_left, 6);
  EXPECT_EQ(dev->vol_att_spk[0], 6);
  EXPECT_EQ(dev->vol_att_spk[4], 10);  // 15 - level
  EXPECT_EQ(dev->peq_preset, 3);
  EXPECT_EQ(dev->bass, 16);
  EXPECT_EQ(dev->mid, 14);  // the tone bytes follow the preset's indices
  EXPECT_EQ(dev->peq_preset_bandext, 24);
  EXPECT_EQ(dev->vol_comp_eq_level, 24);
  EXPECT_EQ(dev->vol_comp_eq, 11);
  EXPECT_EQ(dev->chime_level, 5);
  krv500_d3_close(dev);
  dev = nullptr;

  // Defeat: radio compensation only, no preset and no tone indices.
  r[109] = 1;
  store.set_record(r);
  open();
  EXPECT_EQ(dev->vol_comp_radio, 6);
  EXPECT_EQ(dev->vol_comp_mx, 0);
  EXPECT_EQ(dev->peq_preset, 0);
  EXPECT_EQ(dev->bass, 14);
  EXPECT_EQ(dev->vol_comp_eq_level, 14);
  krv500_d3_close(dev);
  dev = nullptr;

  // Region 8: no radio or MX compensation; the HD Radio byte counts there only.
  r[109] = 0;
  r[95] = 8;
  r[15] = 2;
  store.set_record(r);
  open();
  EXPECT_EQ(dev->vol_comp_radio, 0);
  EXPECT_EQ(dev->vol_comp_mx, 0);
  EXPECT_EQ(dev->hdradio_feature, 2);
}

TEST_F(BoardTest, UnreadableStoreIsRetriedThenConfigurationGoesOn) {
  store.bad_letters(2);
  store.fail_opens(1);
  int64_t ms = 0;
  dev = pumped([] { return krv500_d3_open("/dev/i2c-0", 0, 0); }, &ms);
  ASSERT_NE(dev, nullptr);
  EXPECT_TRUE(logged("fts device open failed !!", "dirana_dev"));
  EXPECT_EQ(log.find("fts ioctl failed !! invalid datas", "dirana_dev").size(), 2u);
  // The first read's line, then the retries' first and their count.
  EXPECT_EQ(count("Read RUV Setting!"), 3u);
  EXPECT_TRUE(logged("Read RUV Setting! [ended after 3 times]"));
  EXPECT_FALSE(logged("readRuvSettings -> Fail!!!"));
  EXPECT_GE(ms, 30);
  EXPECT_EQ(dev->chime_level, 3);
  krv500_d3_close(dev);
  dev = nullptr;

  log.clear();
  store.bad_letters(100);
  dev = pumped([] { return krv500_d3_open("/dev/i2c-0", 0, 0); }, &ms);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(count("Read RUV Setting!"), 3u);
  EXPECT_EQ(count("fts ioctl failed !! invalid datas"), 2u);
  EXPECT_TRUE(logged("fts ioctl failed !! invalid datas [ended after 100 times]"));
  EXPECT_TRUE(logged("readRuvSettings -> Fail!!!", "dirana_dev"));
  EXPECT_GE(ms, 990);
  // A second configuration starts over in the first mode.
  dev->is_first_mode = 0;
  dev->main_vol = 20;
  pumped([&] {
    krv500_d3_config(dev);
    return 0;
  });
  EXPECT_EQ(dev->is_first_mode, 1);
  EXPECT_EQ(dev->main_vol, 0);
}

TEST_F(BoardTest, OutOfRangeStoreBytesBecomeNeutral) {
  struct Case {
    int offset;
    uint8_t bad;
    int32_t krv500_d3_dev::*field;
    int expected;
  };
  const Case cases[] = {
      {76, 29, &krv500_d3_dev::bass, 14},       {78, 200, &krv500_d3_dev::treble, 14},
      {75, 31, &krv500_d3_dev::balance_index, 15}, {74, 255, &krv500_d3_dev::fader_index, 15},
      {121, 13, &krv500_d3_dev::xover_front_level, 12}, {127, 99, &krv500_d3_dev::xover_sw_level, 12},
      {84, 7, &krv500_d3_dev::chime_level, 3},  {136, 4, &krv500_d3_dev::mx_hd_fm, 0},
      {142, 9, &krv500_d3_dev::mx_hd_hd, 0},    {154, 10, &krv500_d3_dev::peq_user_preset, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    log.clear();
    Record r = hu::sim::SettingsStore::neutral_record();
    r[c.offset] = c.bad;
    store.set_record(r);
    open();
    EXPECT_EQ(dev->*c.field, c.expected);
    EXPECT_TRUE(logged("settings byte " + std::to_string(c.offset) + " out of range (" + std::to_string(c.bad) + ")",
                       "dirana_dev"));
    krv500_d3_close(dev);
    dev = nullptr;
  }
}

TEST_F(BoardTest, SavedToneBlocksKeepTheOtherBytes) {
  Record r = hu::sim::SettingsStore::neutral_record();
  r[300] = 0xAB;  // another user's byte
  r[76] = 99;     // out of range here, but not the saver's to change
  store.set_record(r);
  uint8_t block[20];
  for (int i = 0; i < 20; i++) block[i] = (uint8_t)(0x40 + i);

  EXPECT_EQ(save_peq_band(2, block), -1);
  EXPECT_TRUE(store.requests().empty());

  struct Case {
    int band, offset, len;
  };
  for (const Case& c : {Case{1, 155, 14}, Case{7, 169, 20}, Case{4, 190, 14}}) {
    SCOPED_TRACE(c.band);
    Record before = store.record();
    EXPECT_EQ(save_peq_band(c.band, block), 0);
    Record after = store.record();
    for (int i = 0; i < 384; i++) {
      if (i >= c.offset && i < c.offset + c.len)
        EXPECT_EQ(after[i], block[i - c.offset]) << i;
      else
        EXPECT_EQ(after[i], before[i]) << i;
    }
  }
  EXPECT_EQ(store.byte(300), 0xAB);
  EXPECT_EQ(store.byte(76), 99);
  using V = std::vector<unsigned long>;

  // The block the store holds already: read, and nothing written.
  store.clear();
  EXPECT_EQ(save_peq_band(7, block), 0);
  EXPECT_EQ(store.requests(), V{0x3001});
  EXPECT_EQ(store.writes(), 0);
  EXPECT_TRUE(logged("save_peq_band -> OK!!", "libdspchip_volume"));

  // A refused write waits 10 ms and starts again with a fresh read.
  block[0] ^= 0xFF;
  store.clear();
  store.fail_requests(hu::sim::SettingsStore::kWrite, EIO, 2);
  int64_t ms = 0;
  EXPECT_EQ(pumped([&] { return save_peq_band(1, block); }, &ms), 0);
  EXPECT_EQ(store.requests(), (V{0x3001, 0x3000, 0x3001, 0x3000, 0x3001, 0x3000}));
  EXPECT_GE(ms, 20);
  EXPECT_EQ(log.find("fts ioctl failed !!", "libdspchip_volume").size(), 2u);
  EXPECT_TRUE(logged("save_peq_band -> OK!!", "libdspchip_volume"));
  // A store that never answers gives up after 100 attempts: its first
  // failure logged and their count.
  store.fail_opens(1000);
  log.clear();
  EXPECT_EQ(pumped([&] { return save_peq_band(4, block); }), -1);
  EXPECT_EQ(count("fts device open failed !!"), 2u);
  EXPECT_TRUE(logged("fts device open failed !! [ended after 100 times]"));
}

TEST_F(BoardTest, MissingCardOrPreAmplifier) {
  card.fail_open(ENODEV);
  EXPECT_EQ(pumped([] { return krv500_d3_open("/dev/i2c-0", 0, 0); }), nullptr);
  EXPECT_TRUE(logged("krv500_d3_open(): could not open mixer for card 0", "D3_KRV500"));
  EXPECT_EQ(board.dsp_bus.open_count(), 0);
  EXPECT_EQ(board.preamp_bus.open_count(), 0);
  EXPECT_EQ(krv500_alsa_mixer_open(5), nullptr);
  card.fail_open(0);

  // A pre-amplifier that is there but cannot be opened (no descriptors):
  // the board does not open, rather than leave the volumes it holds unset,
  // and keeps nothing open.
  hu_dev_fail_next("/dev/i2c-1", HU_DEV_OPEN, EMFILE, 1);
  int err = 0;
  EXPECT_EQ(pumped([&] {
              krv500_d3_dev* d = krv500_d3_open("/dev/i2c-0", 0, 0);
              err = errno;
              return d;
            }),
            nullptr);
  EXPECT_EQ(err, EMFILE);
  EXPECT_TRUE(logged("krv500_d3_open(): could not open the pre-amplifier: Too many open files", "D3_KRV500"));
  EXPECT_EQ(board.dsp_bus.open_count(), 0);
  EXPECT_EQ(board.preamp_bus.open_count(), 0);

  // Without the pre-amplifier node the board opens; its writes report -19.
  board.preamp_bus.unplug();
  openLive();
  EXPECT_EQ(dev->preamp, nullptr);
  EXPECT_EQ(krv500_d3_chime_level(dev, 2), -19);
  EXPECT_EQ(krv500_d3_main_volume_set(dev, 10), -19);
  EXPECT_EQ(dev->chime_level, 2);
  EXPECT_TRUE(board.preamp.writes().empty());

  // Mixer helpers on a missing control.
  EXPECT_EQ(krv500_alsa_mixer_get_val(dev->mixer, "LOUDNESS"), nullptr);
  EXPECT_EQ(krv500_alsa_mixer_set_val(dev->mixer, "LOUDNESS", "On"), -2);
  EXPECT_STREQ(krv500_alsa_mixer_get_val(dev->mixer, "PRE_AMP"), "Mute");
  EXPECT_EQ(krv500_alsa_mixer_set_val(dev->mixer, "PRE_AMP", "Normal"), 0);
}

// ---- A close from another thread while a call on the board is in progress ----

// Moves the virtual clock to the deadline of the waiting thread, `steps`
// times or until done() holds: one pause of the call under test per step.
int step_waits(int steps, const std::function<bool()>& done) {
  int taken = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (taken < steps && !done() && std::chrono::steady_clock::now() < until) {
    if (hu_clock_wait_sleepers(1, 20) != 0) continue;
    const int64_t next = hu_clock_next_deadline_ns(nullptr);
    if (next < 0) continue;
    hu_clock_advance_ns(std::max<int64_t>(next - hu_clock_monotonic_ns(), 0));
    taken++;
  }
  return taken;
}

struct PausingCall {
  const char* name;
  void (*prepare)(krv500_d3_dev*);
  int (*call)(krv500_d3_dev*);
};

const PausingCall kPausingCalls[] = {
    {"effect mute", nullptr, [](krv500_d3_dev* d) { return krv500_d3_effect_mute_control(d, 1); }},
    {"main route to FM", nullptr, [](krv500_d3_dev* d) { return krv500_d3_route_change_main(d, 1 << 16, 10, 1); }},
    {"navigation mixed in", nullptr, [](krv500_d3_dev* d) { return krv500_d3_route_subch_mixon(d, 0x20, 5); }},
    {"traffic announcement fade",
     [](krv500_d3_dev* d) {
       d->ta_mode = 2;
       d->fade_from = 0;
       d->fade_to = 10;
     },
     [](krv500_d3_dev* d) { return krv500_d3_audio_mute_control(d, 0x50, 0, 0); }},
    // Behind the effect mute's pause: nothing of theirs after it.
    {"equaliser preset", nullptr, [](krv500_d3_dev* d) { return krv500_d3_peq_preset(d, 3); }},
    {"crossover", nullptr, [](krv500_d3_dev* d) { return krv500_d3_cross_over(d, 677, 451, 951); }},
    {"delay lines", nullptr, [](krv500_d3_dev* d) { return krv500_d3_delay_lines(d, 5, 6, 7, 8, 0, 0); }},
    {"subwoofer phase", nullptr, [](krv500_d3_dev* d) { return krv500_d3_subwoofer_control(d, 1, 10, 1); }},
    // In the chip's own pauses.
    {"MX mode", nullptr, [](krv500_d3_dev* d) { return krv500_d3_mx_hd(d, 2, 0); }},
};

TEST_F(BoardTest, CloseEndsThePauseOfACallInProgressAndNothingMoreIsWritten) {
  const size_t rows = std::size(kPausingCalls);
  auto start = [&](const PausingCall& c) {
    card.set_value("AMP", "Standby");
    card.set_value("PRE_AMP", "Mute");
    openLive();
    if (c.prepare) c.prepare(dev);
  };
  // Each call's pauses and answer, from one run to its end.
  std::vector<int> pauses, answers;
  for (const PausingCall& c : kPausingCalls) {
    start(c);
    std::atomic<bool> done{false};
    int result = 1;
    std::thread t([&] {
      result = c.call(dev);
      done = true;
    });
    pauses.push_back(step_waits(1000, [&] { return done.load(); }));
    t.join();
    answers.push_back(result);
    EXPECT_GT(pauses.back(), 0) << c.name;
    EXPECT_NE(result, -19) << c.name;
    krv500_d3_close(dev);
    dev = nullptr;
  }
  for (int round = 0; round < 100; round++) {
    const size_t i = (size_t)round % rows;
    const PausingCall& c = kPausingCalls[i];
    // The close comes in pause 1, 2, ... of the call, or after its end;
    // every other round it is a shutdown first, the close once the call left.
    const int at = round / (int)rows % (pauses[i] + 1) + 1;
    const bool shut = round % 2 == 1;
    SCOPED_TRACE(testing::Message() << c.name << (shut ? " shut down" : " closed") << " at pause " << at);
    start(c);
    std::atomic<bool> done{false};
    int result = 1;
    std::thread t([&] {
      result = c.call(dev);
      done = true;
    });
    step_waits(at - 1, [&] { return done.load(); });
    const bool waiting = at <= pauses[i];
    if (waiting) {
      EXPECT_EQ(hu_clock_wait_sleepers(1, 20000), 0);
    } else {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    const size_t dsp = board.dsp_bus.transcript().size(), pre = board.preamp_bus.transcript().size(),
                 sets = card.sets().size();
    if (shut) {
      krv500_d3_shutdown(dev);
      EXPECT_EQ(krv500_d3_balance(dev, 1), -19) << "refused as in a close";
      EXPECT_EQ(krv500_d3_refused_transfers(dev), -19);
      // The call leaves by itself, the clock standing still.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    } else {
      krv500_d3_close(dev);
      dev = nullptr;
    }
    EXPECT_EQ(step_waits(1000, [&] { return done.load(); }), 0) << "the close ended the pause";
    t.join();
    if (shut) {
      krv500_d3_close(dev);
      dev = nullptr;
    }
    EXPECT_EQ(result, waiting ? -19 : answers[i]);
    if (waiting) {
      EXPECT_EQ(board.dsp_bus.transcript().size(), dsp);
      EXPECT_EQ(board.preamp_bus.transcript().size(), pre);
      EXPECT_EQ(card.sets().size(), sets);
    }
    EXPECT_EQ(card.open_mixers(), 0);
    EXPECT_EQ(board.dsp_bus.open_count(), 0);
    EXPECT_EQ(board.preamp_bus.open_count(), 0);
    if (HasFailure()) return;
  }
}

TEST_F(BoardTest, CloseWaitsForAWriteInProgressAndRefusesCallsThatStartMeanwhile) {
  // A board call that starts once the close began answers -19; one that
  // would reach no chip answers -22 before (balance out of range).
  struct Probe {
    const char* name;
    std::function<int()> call;
    int open_answer;
  } probes[] = {
      {"balance out of range", [&] { return krv500_d3_balance(dev, 99); }, -22},
      {"refused transfers", [&] { return krv500_d3_refused_transfers(dev); }, 0},
  };
  for (int round = 0; round < 6; round++) {
    const Probe& p = probes[(size_t)round % std::size(probes)];
    SCOPED_TRACE(p.name);
    auto probe = p.call;
    openLive();
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false;
    int before = 1, after = 1;
    board.dsp_bus.hold_next([&] {
      before = probe();
      {
        std::lock_guard<std::mutex> lk(mu);
        inside = true;
      }
      cv.notify_all();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((after = probe()) == p.open_answer && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    int result = 1;
    std::thread t([&] { result = krv500_d3_mute(dev, 1); });
    bool held;
    {
      std::unique_lock<std::mutex> lk(mu);
      held = cv.wait_for(lk, std::chrono::seconds(20), [&] { return inside; });
    }
    EXPECT_TRUE(held);
    if (!held) board.dsp_bus.hold_next(nullptr);
    krv500_d3_close(dev);  // returns once the call in progress has left
    dev = nullptr;
    t.join();
    EXPECT_EQ(before, p.open_answer);
    EXPECT_EQ(after, -19);
    EXPECT_EQ(result, 0) << "the call in progress ends as it would have";
    EXPECT_EQ(card.open_mixers(), 0);
    EXPECT_EQ(board.dsp_bus.open_count(), 0);
  }
}

}  // namespace
}  // namespace boardtest
