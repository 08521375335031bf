// The sub tuner's background scans, run through the task table against the
// simulated chip over the real link, with a real station database.
#include "subtuner.h"

namespace {

using namespace dabtest;
using BgScanTest = SubTunerTest;

TEST_F(BgScanTest, EmptySweepSetsTheFlagAndSweepsAgain) {
  hu::LogCapture log;
  dab::Timers().scan = 15;
  dab::setTunerTask(&dab::SubTask(), dab::eTask_AllFreqScan, 1);
  ASSERT_TRUE(run_until([] { return step() == 3 && stopped(); }));
  auto grid = sent(0x15);
  ASSERT_EQ(1u, grid.size());
  // The top three bits of this byte hold the value 7, so the whole byte is 224.
  EXPECT_EQ(7 << 5, grid[0].msg[2]);
  EXPECT_EQ(41, grid[0].msg[3]);
  auto scan = sent(0x48);
  ASSERT_EQ(1u, scan.size());
  // first, last and start of the band; mode 0, not single
  const Bytes& s = scan[0].msg;
  // Numbers in the command have their high byte first: 174928 is 0x2AB50 and is sent as 00 02 AB
  // 50.
  auto u32 = [&](size_t at) {
    return uint32_t(s[at]) << 24 | uint32_t(s[at + 1]) << 16 | uint32_t(s[at + 2]) << 8 | uint32_t(s[at + 3]);
  };
  EXPECT_EQ(174928u, u32(4));
  EXPECT_EQ(239200u, u32(8));
  EXPECT_EQ(174928u, u32(12));
  // Byte 17 holds the scan mode in its top three bits and the single-frequency flag in bit 2. The
  // sweep has 0 in both; a living band visit has mode 3 and the flag set.
  EXPECT_EQ(0, s[17] >> 5);
  EXPECT_EQ(0, (s[17] >> 2) & 1);

  // Nothing ends the sweep until the chip reports it.
  dab::runTunerTasks();
  EXPECT_EQ(3, step());
  // The flag is set by hand in place of the chip's report. No frequency was found, so the task
  // marks the sweep as empty, returns to step 1 with a fresh timer of 15 and sends a second scan
  // command.
  rx().scanComplete = 1;
  ASSERT_TRUE(run_until([] { return dab::Ddf().allScanEmpty.load() == 1; }));
  EXPECT_EQ(dab::eTask_AllFreqScan, task());
  EXPECT_EQ(1, step());
  EXPECT_EQ(15, dab::Timers().scan.load());
  EXPECT_TRUE(log.contains("[Sub-Tuner] All_Freq_Check Complete !!"));
  ASSERT_TRUE(run_until([this] { return sent(0x48).size() == 2; }));
}

TEST_F(BgScanTest, SweepTimeOutWithFoundFrequenciesStartsTheLivingBand) {
  hu::LogCapture log;
  // The flag is set beforehand so that its clearing can be seen.
  dab::Ddf().allScanEmpty = 1;
  // With the timer at 0 and scanComplete not set, the time-out alone has to end the sweep. The one
  // frequency found so far is enough to go on to the living band.
  dab::Timers().scan = 0;
  found({{176640, 1}});
  dab::setTunerTask(&dab::SubTask(), dab::eTask_AllFreqScan, 3, 0, 0x80);
  ASSERT_TRUE(run_until([] { return task() == dab::eTask_LivingBandScan; }));
  EXPECT_TRUE(log.contains("AllBgScan TimeOut"));
  EXPECT_EQ(1, step());
  EXPECT_EQ(0, dab::Ddf().allScanEmpty.load());
  EXPECT_EQ(15, dab::Timers().livingScan.load());
  EXPECT_EQ(10, dab::Timers().scan.load());
}

TEST_F(BgScanTest, AbortIsRetriedUntilNoScanIsActive) {
  hu::LogCapture log;
  // Both scripted replies of 0 cause a retry and the next abort succeeds, which makes three abort
  // commands and two retry lines.
  script_abort({0, 0});
  dab::setTunerTask(&dab::SubTask(), dab::eTask_AllFreqScan, 1);
  dab::Timers().scan = 15;
  ASSERT_TRUE(run_until([] { return step() >= 2; }));
  EXPECT_EQ(3u, sent(0x49).size());
  EXPECT_EQ(2u, log.find("ABORT SCAN Retry").size());

  // A missing reply stops the step; the entry still runs.
  script_abort({0xF0});
  dab::setTunerTask(&dab::SubTask(), dab::eTask_AllFreqScan, 1);
  dab::runTunerTasks();
  EXPECT_TRUE(stopped());
  EXPECT_EQ(1, step());
  EXPECT_TRUE(log.contains("[Error] sAbortScan2"));
}

TEST_F(BgScanTest, LivingBandChoiceSkipsThePlayingFrequency) {
  // playing on 176640 (Eid 1); 180064 unknown; 178352 listed.
  dab::CurrentStation().set(station(176640, 1, 0xC221, "playing"));
  dab::SaveLastInfo(dab::CurrentStation().get());
  dab::StoreStation(station(176640, 1, 0xC221, "playing"));
  dab::StoreStation(station(176640, 2, 0xC999, "other"));
  // The counts start at 10 rather than at the default of 15, so the reset by the mark 1 pass shows
  // in the result.
  q("UPDATE EsbTable SET Sqcount = 10 WHERE Uid > 1;");
  dab::Receiver(1)->sq = 73;
  // A list entry is a frequency with its mark. Lower marks are visited first whatever the order of
  // the list: marks 3, 1 and 2 on 178352, 180064 and 181936 give 180064, 181936, 178352. A
  // frequency is handed out once, and 0 says that none is left.
  struct Case {
    std::vector<std::pair<int32_t, uint8_t>> list;
    std::vector<int32_t> order;
  } cases[] = {
      {{{178352, 3}, {176640, 1}, {180064, 1}, {181936, 2}}, {180064, 181936, 178352, 0}},
      {{{176640, 2}, {183648, 3}}, {183648, 0}},
      {{{176640, 3}}, {0}},
      {{}, {0}},
  };
  for (const Case& c : cases) {
    found(c.list);
    std::vector<int32_t> got;
    for (size_t i = 0; i < c.order.size(); i++) got.push_back(dab::livingBandFreq(&rx(), 176640));
    EXPECT_EQ(c.order, got);
  }
  // Passing the playing frequency with mark 1 took the main tuner's SQ;
  // with mark 2 the playing ensemble's rows counted up, others down.
  // (15 = SqDefaultCount; then two passes with mark 2 and 3.)
  EXPECT_EQ(2, q("SELECT count(*) FROM EsbTable WHERE Freq = 176640 AND Sq = 73 AND Uid > 1;"));
  // The playing ensemble goes from 10 to 15 with mark 1, then to 16 and 17. The other ensemble on
  // that frequency goes from 10 to 15, then to 14 and 13.
  EXPECT_EQ(17, dab::GetSqcount(176640, 1, 0xC221, 0));
  EXPECT_EQ(13, dab::GetSqcount(176640, 2, 0xC999, 0));
}

TEST_F(BgScanTest, UsedUpMarksFallBackToTheSweep) {
  hu::LogCapture log;
  // With mark 0 the frequency has no visit left, so the list counts as used up although it is not
  // empty. The timer then changes from 10 to the sweep's 15.
  found({{178352, 0}});
  dab::setTunerTask(&dab::SubTask(), dab::eTask_LivingBandScan, 2);
  dab::Timers().scan = 10;
  dab::runTunerTasks();
  EXPECT_TRUE(log.contains("Freq Null All Freq Start"));
  EXPECT_EQ(dab::eTask_AllFreqScan, task());
  EXPECT_EQ(2, step());
  EXPECT_EQ(15, dab::Timers().scan.load());
}

TEST_F(BgScanTest, LivingBandStoresTheEnsembleAndPicksCandidates) {
  hu::LogCapture log;
  dab::CurrentStation().set(station(176640, 1, 0xC221, "playing"));
  dab::SaveLastInfo(dab::CurrentStation().get());
  // Both marks are 1, so the frequencies are visited in list order: 178352 first, then 180064.
  found({{178352, 1}, {180064, 1}});

  // Same ensemble elsewhere: a delay row at once, no selection.
  dab::setTunerTask(&dab::SubTask(), dab::eTask_LivingBandScan, 1);
  dab::Timers().scan = 10;
  ASSERT_TRUE(run_until([] { return step() == 3 && stopped(); }));
  EXPECT_EQ(178352, rx().livingFreq.load());
  auto scan = sent(0x48);
  ASSERT_EQ(1u, scan.size());
  EXPECT_EQ(3, scan[0].msg[17] >> 5);
  EXPECT_EQ(1, (scan[0].msg[17] >> 2) & 1);
  dab::Timers().livingScan = 15;
  // Ensemble 1 is also the playing one, so the delay is known to be 0 without a measurement. Both
  // services heard go into the database.
  heard(178352, 1, {{0xC221, "playing"}, {0xC333, "news"}});
  dab::runTunerTasks();
  EXPECT_EQ(4, step());
  EXPECT_EQ(2, q("SELECT count(*) FROM EsbTable WHERE Freq = 178352 AND Uid > 1;"));
  dab::DelayMemDab d{};
  ASSERT_EQ(1, dab::GetDelayDab(1, 0xC221, 1, 0xC221, &d));
  EXPECT_EQ(0, d.Delay);
  EXPECT_EQ(4096, d.Level);
  EXPECT_EQ(100, d.Cq);
  EXPECT_TRUE(log.contains("Write DAB_DelayMem Eid 1 Sid c221 TEid 1 TSid c221 Cq 100 Delay 0 Level 4096"));
  EXPECT_TRUE(sent(0x46).empty());

  // The wait holds while the ensemble is good and the timer runs.
  dab::runTunerTasks();
  EXPECT_EQ(4, step());
  // The expired timer ends the wait. The task returns to step 1 for the next frequency and counts
  // the visit in bgWaitCount.
  dab::Timers().livingScan = 0;
  dab::runTunerTasks();
  EXPECT_EQ(dab::eTask_LivingBandScan, task());
  EXPECT_EQ(1, step());
  EXPECT_EQ(1, rx().bgWaitCount.load());

  // A hard-linked service in another ensemble: selected on the sub tuner.
  dab::DirectStatement(
      "INSERT INTO LinkingTable (Ils, Cid, Ecc, Lsn, Sid, SH, IdLQ, LA, DeadLink, AvailCount) VALUES "
      "(0, 0, 225, 5, 49697, 1, 0, 1, 0, 3), (0, 0, 225, 5, 53248, 1, 0, 1, 0, 3);");
  ASSERT_TRUE(run_until([] { return step() == 3 && stopped(); }));
  EXPECT_EQ(180064, rx().livingFreq.load());
  // Ensemble 7 differs from the playing ensemble 1, so no delay row can be written at once. The
  // linked service has to be selected first and its delay measured.
  heard(180064, 7, {{0xD000, "linked"}});
  dab::runTunerTasks();  // the check and then the selection (step 5)
  EXPECT_EQ(30, dab::Timers().scan.load());
  EXPECT_EQ(0xD000, dab::BlendTarget().Sid);
  EXPECT_EQ(180064, dab::BlendTarget().Freq);
  EXPECT_TRUE(log.contains("sSelectServiceBeforeBlendig[heard](linked) Freq:180064, Eid:0007, Sid: 0000D000"));
  auto sel = sent(0x46);
  ASSERT_EQ(1u, sel.size());
  EXPECT_EQ(kSub, sel[0].handle());
  EXPECT_EQ(4, step());
  EXPECT_EQ(10, dab::Timers().blend.load());
  uint8_t e[dab::kCmdEntrySize];
  // The selection leaves a request of kind 1 in the queue, which asks the blending preparation to
  // measure a DAB target.
  ASSERT_TRUE(dab::FollowQueue().pop(e));
  EXPECT_EQ(1, e[0]);

  // Second visit done: back to the sweep.
  dab::Timers().livingScan = 0;
  dab::runTunerTasks();
  EXPECT_EQ(dab::eTask_AllFreqScan, task());
  EXPECT_EQ(15, dab::Timers().scan.load());
}

TEST_F(BgScanTest, WeakOrAnnouncedEnsemblesGiveNoCandidate) {
  dab::CurrentStation().set(station(176640, 1, 0xC221, "playing"));
  dab::SaveLastInfo(dab::CurrentStation().get());
  // An SQ of 5 is too weak even to store the ensemble. During an announcement an ensemble with SQ
  // 60 is stored, but no candidate is taken from it. The weak case comes first, so the table still
  // has no row when it is checked.
  struct Case {
    int sq;
    bool announcement;
    bool stored;
  } cases[] = {{5, false, false}, {60, true, true}};
  for (const Case& c : cases) {
    dab::Announcement().switched = c.announcement ? 1 : 0;
    dab::setTunerTask(&dab::SubTask(), dab::eTask_LivingBandScan, 3, 0, 0x80);
    dab::Timers().livingScan = 15;
    heard(178352, 1, {{0xC221, "playing"}}, c.sq);
    dab::runTunerTasks();
    EXPECT_NE(5, step());
    EXPECT_EQ(c.stored ? 1 : 0, q("SELECT count(*) FROM EsbTable WHERE Freq = 178352 AND Uid > 1;"));
    EXPECT_EQ(0, dab::CountDelayDabAll());
  }
}

TEST_F(BgScanTest, PauseHoldsBothWaits) {
  hu::LogCapture log;
  // bgStatus 1 asks for a pause. The sweep answers with 2 and the living band with 3, so the value
  // also tells which scan is to be resumed later.
  dab::Ddf().bgStatus = 1;
  dab::Ddf().scanPauseId = 4;
  found({{178352, 1}});
  dab::setTunerTask(&dab::SubTask(), dab::eTask_AllFreqScan, 4);
  // The extra passes show that the task stays at step 4 after it has acknowledged the pause.
  for (int i = 0; i < 3; i++) dab::runTunerTasks();
  EXPECT_EQ(2, dab::Ddf().bgStatus.load());
  EXPECT_EQ(4, step());
  EXPECT_TRUE(log.contains("All Scan Pause (Proid:4)"));
  // Clearing the request lets the sweep end, and the one frequency found takes it to the living
  // band.
  dab::Ddf().bgStatus = 0;
  dab::runTunerTasks();
  EXPECT_EQ(dab::eTask_LivingBandScan, task());

  dab::Ddf().bgStatus = 1;
  // The expired timer would normally end this wait. The pause has to come first, which is why no
  // release may be logged.
  dab::Timers().livingScan = 0;
  dab::setTunerTask(&dab::SubTask(), dab::eTask_LivingBandScan, 4);
  for (int i = 0; i < 3; i++) dab::runTunerTasks();
  EXPECT_EQ(3, dab::Ddf().bgStatus.load());
  EXPECT_EQ(4, step());
  EXPECT_TRUE(log.contains("Living Band Pause (Proid:4)"));
  EXPECT_FALSE(log.contains("BG Wait Release"));

  // A restart request after the sweep's SQ update is acknowledged.
  dab::Ddf().bgStatus = 4;
  dab::setTunerTask(&dab::SubTask(), dab::eTask_AllFreqScan, 4);
  dab::runTunerTasks();
  EXPECT_EQ(5, dab::Ddf().bgStatus.load());
  EXPECT_EQ(4, step());
}

TEST_F(BgScanTest, QueuedSqUpdatesStayWithinTheLimits) {
  dab::StoreStation(station(180064, 5, 0x300, "a"));
  dab::StoreStation(station(180064, 5, 0x301, "b"));
  // 768 is 0x300 and 769 is 0x301. The first row can still rise by one, from 19 to 20, and takes
  // the new SQ of 44. The second is at the limit and keeps both its count and its SQ of 60.
  q("UPDATE EsbTable SET Sqcount = 19 WHERE Sid = 768;");   // below SqMaxCount (20)
  q("UPDATE EsbTable SET Sqcount = 20 WHERE Sid = 769;");   // at it
  dab::SqUpdateQueue().bgpush(180064, 44);
  ASSERT_NE(nullptr, dab::Hooks().drainSqUpdates);
  dab::Hooks().drainSqUpdates();
  EXPECT_TRUE(dab::SqUpdateQueue().empty());
  EXPECT_EQ(20, dab::GetSqcount(180064, 5, 0x300, 0));
  EXPECT_EQ(20, dab::GetSqcount(180064, 5, 0x301, 0));
  EXPECT_EQ(44, q("SELECT Sq FROM EsbTable WHERE Sid = 768;"));
  EXPECT_EQ(60, q("SELECT Sq FROM EsbTable WHERE Sid = 769;"));

  // Both 255 and 300 count as no signal, so the count falls twice, from 20 to 18, and the SQ
  // becomes 0. The low byte of 300 is 44, so cutting the value to a byte would turn it into a
  // usable quality.
  dab::SqUpdateQueue().bgpush(180064, 255);
  dab::SqUpdateQueue().bgpush(180064, 300);
  dab::Hooks().drainSqUpdates();
  EXPECT_EQ(18, dab::GetSqcount(180064, 5, 0x300, 0));
  EXPECT_EQ(0, q("SELECT Sq FROM EsbTable WHERE Sid = 768;"));
}

// The data thread drains every millisecond; an empty queue is no failure.
TEST_F(BgScanTest, DrainingAnEmptyQueueLogsNothing) {
  hu::LogCapture log;
  for (int i = 0; i < 100; i++) dab::Hooks().drainSqUpdates();
  EXPECT_FALSE(log.contains("bgpop"));
}

}  // namespace
