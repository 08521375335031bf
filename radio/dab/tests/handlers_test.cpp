// Chip messages from the simulated chip through the real link into the
// dispatcher and the records it writes.
#include <dab/engine.h>
#include <dab/link.h>
#include <dab/quality.h>
#include <dab/stationdb.h>

#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <husim/dabchip.h>

#include <cstring>
#include <string>
#include <vector>

using hu::sim::Bytes;

namespace {

// Multi-byte fields go to the link with the high byte first, so 0x01020304 becomes 01 02 03 04.
// Signed values are cast to unsigned by the callers before they are split.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Labels have a fixed width of 16 bytes: shorter text is filled with spaces, longer text is cut.
// The spaces survive into the records, which is why many expected labels end in a run of blanks.
Bytes label16(const std::string& s) {
  Bytes b(16, ' ');
  for (size_t i = 0; i < s.size() && i < 16; i++) b[i] = uint8_t(s[i]);
  return b;
}

// Tune status header (16 bytes) for the given flags.
Bytes tune_status(uint8_t handle, uint32_t freq, uint8_t flags, uint8_t berM, int8_t berE, int8_t snr, uint8_t b11,
                  int8_t rssi) {
  // Byte 1 is the group 3 and byte 2 the id 0x4A; the frequency fills bytes 3 to 6 and the flags
  // byte 7. The tests use flag 0x80 for a signal that was found and 0x01 for a change of
  // frequency. The three zero bytes bring the header to 16, and ensemble data has to start right
  // behind them.
  return Bytes{handle, 3, 0x4A} + be32(freq) + Bytes{flags, berM, uint8_t(berE), uint8_t(snr), b11, uint8_t(rssi), 0, 0, 0};
}

// Input for ensemble(). The label must already be 16 bytes in the given charset, since it is
// copied without padding; label16() or a literal of that length provides it.
struct Svc {
  uint32_t sid;
  uint8_t charset;
  Bytes label;
  std::vector<Bytes> comps;  // each already encoded
};

// Encodes one component as 30 bytes. The primary flag shares a byte with mech, ua sits in the
// upper 11 bits of its field (7 becomes 0x00E0), and scid is the high half of its byte (1 becomes
// 0x10). A wrong width here would shift the components and services that follow.
Bytes component(uint16_t id, bool primary, uint8_t mech, uint8_t type, uint16_t ua, uint8_t subch, uint8_t scid,
                uint8_t charset, const std::string& label) {
  return be16(id) + Bytes{uint8_t((primary ? 0x80 : 0) | mech), 0, type} + be16(uint16_t(ua << 5)) +
         Bytes{subch, uint8_t(scid << 4), 0, 0} + Bytes{charset} + label16(label) + be16(0xFF00);
}

// Ensemble data with information, labels and component lists.
Bytes ensemble(uint16_t eid, uint8_t charset, const Bytes& label, const std::vector<Svc>& svcs, int count = -1) {
  Bytes b = Bytes{0xE1} + be16(eid) + Bytes{charset} + label + be16(0xF000);
  // A count of 0 or more replaces the true number of services, so a test can announce more than
  // the message holds. The component counts further down are always the real ones.
  b.push_back(uint8_t(count < 0 ? svcs.size() : size_t(count)));
  for (const Svc& s : svcs) {
    b = b + Bytes{0, 0} + be32(s.sid) + Bytes{0x30, 0x05, 1, 10, 1, 0};
    b = b + Bytes{s.charset} + s.label + be16(0x8000) + be16(0x0002);
    b.push_back(uint8_t(s.comps.size()));
    for (const Bytes& c : s.comps) b = b + c;
  }
  return b;
}

// Runs messages on the test's own thread: deliver() queues them at the simulated chip and drives
// SYS_Process() until they are used up, so records can be checked right after it returns. The
// members are destroyed only after TearDown(), so the database is closed while its temporary
// directory still exists.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu_mkdirs("/dab", 0770);
    dab::initTunerTasks();
    dab::SqUpdateQueue().reset();
    ASSERT_EQ(0, dab::SYS_Open(dab::DAB_MessageHandler));
    // The link works only with a chip it has reset. The traffic of that reset is then cleared, so
    // it does not mix with what a test sends.
    dab::SN_Reset();
    chip.clear();
  }
  void TearDown() override {
    dab::SYS_Close();
    dab::CloseDatabase();
    dab::SetEventSink(nullptr);
    dab::initTunerTasks();
  }
  // Sends chip messages and runs the link until the chip has none pending.
  void deliver(const std::vector<Bytes>& msgs) {
    for (const Bytes& m : msgs) chip.notify(m);
    // Five seconds bound the wait, so a message the link never takes fails the check below instead
    // of hanging the run. That ASSERT leaves only deliver(); the calling test goes on with its
    // next line.
    int64_t until = hu_clock_monotonic_ns() + 5000000000LL;
    while (chip.pending() > 0 && hu_clock_monotonic_ns() < until) dab::SYS_Process();
    ASSERT_EQ(0u, chip.pending());
  }
  void deliver(const Bytes& m) { deliver(std::vector<Bytes>{m}); }

  hu::test::TempRoot root;
  hu::sim::DabChip chip;
  hu::LogCapture log;
};

TEST_F(HandlerTest, ReplySlotsByReceiverAndGroup) {
  // 0xF0 differs from every status sent below, so a slot that still holds it was not written.
  dab::Receiver(1)->abortScan = 0xF0;
  dab::Receiver(2)->abortScan = 0xF0;
  dab::Replies().audioControl = 0xF0;
  dab::Replies().prepareBlending = 0xF0;
  // When byte 1 is 3 or 0x0E it names a group, and byte 2 holds the id with the status behind it;
  // otherwise byte 1 is itself the id. So {2, 3, 0x49, 7} puts 7 in the abort scan slot of
  // receiver 2, while {1, 0x73, 2} has its status right after the id.
  deliver({{2, 3, 0x49, 0x07},         // grouped abort scan reply of receiver 2
           {1, 0x0E, 0xF0, 0x05},      // grouped audio control reply: global
           {1, 0x73, 0x02},            // plain prepare-for-blending reply: global
           {1, 0x01, 0x49, 0x09},      // byte 1 = 1 is no group: id 1, ignored
           {3, 3, 0x49, 0x01},         // no receiver 3
           {2, 0xE0, 0x00, 0x01}});    // CreateReceiver: receiver 1 gets handle 2
  EXPECT_EQ(7, dab::Receiver(2)->abortScan.load());
  EXPECT_EQ(0xF0, dab::Receiver(1)->abortScan.load());
  EXPECT_EQ(5, dab::Replies().audioControl.load());
  EXPECT_EQ(2, dab::Replies().prepareBlending.load());
  EXPECT_EQ(2u, dab::Receiver(1)->handle.load());
  EXPECT_EQ(0, dab::Replies().createReceiver.load());
}

TEST_F(HandlerTest, QualityGivesSqAndItsAverage) {
  // Builds the quality notification with flags 0x0E in byte 8, for which the expected
  // DAB_CalcSignalQuality() calls pass 7 as first argument. The helper takes RSSI and SNR first,
  // the engine function takes the error rate first, so the numbers swap places between the two.
  auto quality = [](int8_t rssi, int8_t snr, uint8_t berM, int8_t berE) {
    return Bytes{1, 0, 0x27, 0} + be32(0x01020304) +
           Bytes{0x0E, 0, uint8_t(rssi), uint8_t(snr), berM, uint8_t(berE)};
  };
  deliver(quality(-60, 12, 2, -4));
  int sq1 = dab::DAB_CalcSignalQuality(7, 2, -4, 12, -60);
  EXPECT_EQ(sq1, dab::Receiver(1)->sq.load());
  deliver(quality(-90, 2, 5, -2));
  int sq2 = dab::DAB_CalcSignalQuality(7, 5, -2, 2, -90);
  EXPECT_EQ(sq2, dab::Receiver(1)->sq.load());
  // sq holds the newest value alone, while sqSmoothed is the whole-number mean of both
  // measurements.
  EXPECT_EQ((sq1 + sq2) / 2, dab::Receiver(1)->sqSmoothed.load());
  EXPECT_EQ(0x01020304u, dab::Receiver(1)->qualityValue.load());
  EXPECT_EQ(-90, dab::Receiver(1)->rssi.load());
  // No valid flag: values kept, SQ untouched.
  deliver(Bytes{1, 0, 0x27, 0} + be32(9) + Bytes{0x00, 0, 0, 0, 0, 0});
  EXPECT_EQ(sq2, dab::Receiver(1)->sq.load());
  // Cut short: logged, nothing kept.
  deliver(Bytes{1, 0, 0x27, 0, 0, 0});
  // The 9 came with the message without valid flags, so the value is stored even when SQ is not
  // recomputed. It also proves that the cut message after it wrote nothing.
  EXPECT_EQ(9u, dab::Receiver(1)->qualityValue.load());
  EXPECT_TRUE(log.contains("quality notification: message of 6 bytes cut short"));
}

TEST_F(HandlerTest, ReconfigurationWhileBusyOnlyLogs) {
  deliver(Bytes{1, 3, 0x36});
  dab::ReconfigRequest* r = dab::Reconfig(1);
  EXPECT_EQ(1, r->requested.load());
  EXPECT_EQ(1, r->busy.load());
  EXPECT_EQ(3, r->kind.load());
  EXPECT_EQ(13, dab::Timers().reconfigDelay.load());
  // The first message set the delay to 13. Clearing it by hand makes a second start visible: had
  // either later message begun a reconfiguration, the delay would no longer be 0.
  dab::Timers().reconfigDelay = 0;
  deliver({{1, 0xC4}, {2, 0xC1}});
  EXPECT_EQ(3, r->kind.load());
  EXPECT_EQ(0, dab::Timers().reconfigDelay.load());
  EXPECT_TRUE(log.contains("Reconfiguration: ProgrammeServListChanged_not(1)"));
  EXPECT_TRUE(log.contains("SUB Reconfiguration: DAB_ServPropsChanged_not"));
  // The message for receiver 2 is logged under the SUB prefix and does not start a request there,
  // even though only receiver 1 was busy.
  EXPECT_EQ(0, dab::Reconfig(2)->busy.load());
}

TEST_F(HandlerTest, VersionTexts) {
  // After the status byte come two texts, each led by its own length: 5 for "SW1.2" and 3 for
  // "HW9".
  deliver(Bytes{1, 0xEF, 0, 5, 'S', 'W', '1', '.', '2', 3, 'H', 'W', '9'});
  EXPECT_STREQ("SW1.2", dab::Replies().version.sw);
  EXPECT_STREQ("HW9", dab::Replies().version.hw);
  EXPECT_EQ(0, dab::Replies().version.status.load());
  // Lengths beyond the message are cut to what is there.
  deliver(Bytes{1, 0xEF, 0, 200, 'a', 'b'});
  EXPECT_STREQ("ab", dab::Replies().version.sw);
  // The cut message has no hardware text at all, and the slot becomes empty; it must not keep
  // "HW9" from the reply before.
  EXPECT_STREQ("", dab::Replies().version.hw);
  EXPECT_TRUE(log.contains("version reply: message of 6 bytes cut short"));
  // The chip's texts as characters: a byte that is none is U+FFFD, and one
  // that widens past 255 bytes is cut between characters.
  const std::string R = "\xEF\xBF\xBD";
  deliver(Bytes{1, 0xEF, 0, 5, 'v', 0xFF, '1', 0xC0, 0xAF, 4, 'h', 0xED, 0xA0, 0x80});
  // Each byte that cannot be part of a valid UTF-8 character gives its own U+FFFD: one for 0xFF,
  // two for C0 AF and three for ED A0 80, which would encode a surrogate.
  EXPECT_EQ("v" + R + "1" + R + R, dab::Replies().version.sw);
  EXPECT_EQ("h" + R + R + R, dab::Replies().version.hw);
  Bytes wide{1, 0xEF, 0, 255};
  for (int i = 0; i < 250; i++) wide.push_back('a');
  wide = wide + Bytes{0xFF, 0xFF, 'x', 'y', 'z', 0};
  deliver(wide);
  // U+FFFD takes 3 bytes, so 250 letters and one of them make 253. The second would reach 256 and
  // is left out whole, and "xyz" is not moved up into the two bytes still free.
  EXPECT_EQ(std::string(250, 'a') + R, dab::Replies().version.sw);
}

TEST_F(HandlerTest, SystemErrorsAreLogged) {
  deliver({Bytes{1, 0x0E, 0xF8, 0, 4, 5, 'o', 'o', 'p', 's', '!'}, Bytes{2, 0x0E, 0xF8, 0, 2, 0},
           Bytes{1, 0xF2, 0x11, 0x22, 0xFF, 0xFF, 'x', 'y'}});
  auto entries = log.entries();
  // Gives the index of the first log entry that contains the text, or -1. Comparing indexes lets
  // the test require that the error message directly follows its cause, which log.contains()
  // cannot show.
  auto at = [&](const std::string& t) {
    for (size_t i = 0; i < entries.size(); i++)
      if (entries[i].text.find(t) != std::string::npos) return int(i);
    return -1;
  };
  ASSERT_GE(at("ErrorCause: [04]"), 0);
  EXPECT_EQ(at("ErrorCause: [04]") + 1, at("Error Message: oops!"));
  EXPECT_GE(at("[2] Saturn Sytem Tx Timeout Error!!"), 0);
  EXPECT_GE(at("ProcessorId : 11, ErrorType : 22 !!"), 0);
  EXPECT_GE(at("[xy]"), 0);  // 65535 announced, 2 there
  // The chip's error texts are logged as characters, the long one cut
  // between them at 1 KiB.
  Bytes bad{1, 0xF2, 0x11, 0x22, 0x00, 0x05, 'e', 0xC3, '(', 0xED, 0xA0};
  // The length field 0x0401 announces 1025 bytes: 1023 letters and one two-byte character. A cut
  // at exactly 1024 would keep half of that character, so only the 1023 letters are logged.
  Bytes longText{1, 0xF2, 0x11, 0x22, 0x04, 0x01};
  for (int i = 0; i < 1023; i++) longText.push_back('z');
  longText = longText + Bytes{0xC3, 0xA9};
  deliver({bad, longText});
  // 0xC3 needs a continuation byte, and "(" is none: the lead byte is replaced and the bracket
  // kept. ED A0 at the end gives two more replacements.
  EXPECT_TRUE(log.contains("[e\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD] "));
  EXPECT_TRUE(log.contains("[" + std::string(1023, 'z') + "] "));
}

TEST_F(HandlerTest, TuneStatusFillsTheEnsemble) {
  // Charset 6 carries two bytes per character: 0055, 0043 and 20AC, then zeros that end the text.
  // The stored label is therefore "UC" and the euro sign in UTF-8, with no blanks behind it, and
  // its charset is rewritten to 15.
  Svc a{0xC221, 0x06, Bytes{0x00, 'U', 0x00, 'C', 0x20, 0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}};
  a.comps.push_back(component(0x0011, true, 0, 2, 0, 5, 0, 4, "Comp\xE9"));
  a.comps.push_back(component(0x0012, false, 0, 2, 0, 6, 1, 0, "Second"));  // secondary audio: new entry
  a.comps.push_back(component(0x0013, false, 3, 5, 7, 7, 1, 0, "Data"));    // same scid: id only
  Svc b{0xC333, 0x00, label16("B\x24"), {}};
  Bytes data = ensemble(0x10F1, 0x00, label16("Ens \xA9"), {a, b});
  dab::Receiver(1)->freq = 225648;
  // The component lists are announced through b11, which is 0xC0 here.
  // TruncatedAndOverCountedMessages sends the same flags 0x86 with b11 at 0 and leaves the lists
  // out. With 0xC0 the expected quality is computed with a first argument of 7; the sweep test,
  // with b11 at 0, uses 6.
  deliver(tune_status(1, 225648, 0x80 | 0x04 | 0x02, 1, -5, 15, 0xC0, -50) + data);

  dab::EnsembleInfo& e = dab::MainEnsemble();
  EXPECT_EQ(225648, e.hdr.Freq);
  EXPECT_EQ(0x10F1, e.hdr.Eid);
  EXPECT_EQ(0xE1, e.hdr.Ecc);
  EXPECT_EQ(std::string("Ens \xE2\x82\xAC") + std::string(11, ' '), e.hdr.Esblabel);
  EXPECT_EQ(15, e.hdr.Esbcharset);
  EXPECT_EQ(dab::DAB_CalcSignalQuality(7, 1, -5, 15, -50), e.hdr.Sq);
  EXPECT_EQ(1, dab::Receiver(1)->newEnsembleSeen.load());
  EXPECT_EQ(225648, dab::TargetStation().get().Freq);
  // Two services give three entries: the primary component of the first, its secondary audio, and
  // the second service, which gets an entry although it has no components. The data component
  // shares scid 1 with "Second" and only adds its id there as Dcompid.
  ASSERT_EQ(3, e.hdr.Numcomp);
  const dab::StationRecord& s0 = e.entries[0];
  EXPECT_EQ(0xC221, s0.Sid);
  EXPECT_EQ(std::string("UC\xE2\x82\xAC"), s0.Svclabel);
  EXPECT_EQ(15, s0.Svccharset);
  EXPECT_EQ(1, s0.Primaryflag);
  EXPECT_EQ(0x11, s0.Intrcompid);
  // Charset 4 keeps its number and its characters; a byte that is none is U+FFFD.
  EXPECT_EQ(std::string("Comp\xEF\xBF\xBD") + std::string(11, ' '), s0.Complabel);
  EXPECT_EQ(4, s0.Compcharset);
  EXPECT_EQ(10u, s0.Tbd1);  // the static programme type: the dynamic one is 0
  EXPECT_EQ(3, s0.Ptlevel);
  const dab::StationRecord& s1 = e.entries[1];
  EXPECT_EQ(0xC221, s1.Sid);
  EXPECT_EQ(0, s1.Primaryflag);
  EXPECT_EQ(0x12, s1.Intrcompid);
  EXPECT_EQ(0x13u, s1.Dcompid);
  EXPECT_EQ(std::string("Second") + std::string(10, ' '), s1.Complabel);
  EXPECT_EQ(0xC333, e.entries[2].Sid);
  EXPECT_EQ(std::string("B\xC5\x82") + std::string(14, ' '), e.entries[2].Svclabel);
}

TEST_F(HandlerTest, TuneStatusOutsideTheSweep) {
  dab::Receiver(2)->livingFreq = 178352;
  struct Case {
    uint32_t freq;
    uint8_t flags;
    int complete;
  } cases[] = {{178352, 0x01, 0}, {176640, 0x00, 0}, {178352, 0x00, 1}};
  // Without a sweep running, only a status for livingFreq without the change flag 0x01 completes
  // the scan. The first row has the flag set, the second another frequency. The target station
  // takes the frequency in all three, and SubEnsemble() stays empty because nothing was found.
  for (const Case& k : cases) {
    dab::Receiver(2)->scanComplete = 0;
    deliver(tune_status(2, k.freq, k.flags, 0, 0, 0, 0, 0));
    EXPECT_EQ(k.complete, dab::Receiver(2)->scanComplete.load()) << k.freq;
    EXPECT_EQ(int32_t(k.freq), dab::TargetStation().get().Freq);
  }
  EXPECT_EQ(0, dab::SubEnsemble().hdr.Freq);
}

TEST_F(HandlerTest, SweepQueuesOnlyUsableResults) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  // This task makes the statuses of receiver 2 count as sweep results, as the completion at the
  // first grid frequency below shows.
  dab::setTunerTask(&dab::SubTask(), dab::eTask_AllFreqScan, 4);
  int strong = dab::DAB_CalcSignalQuality(6, 1, -6, 20, 0);
  int weak = dab::DAB_CalcSignalQuality(6, 9, -1, -5, 0);
  // The two signals have to lie on either side of the limit 28. Checking this first separates a
  // change in the quality formula from a change in the sweep logic.
  ASSERT_GE(strong, 28);
  ASSERT_LT(weak, 28);
  deliver({tune_status(2, 176640, 0x80, 9, -1, -5, 0, 0),    // weak: nothing
           tune_status(2, 178352, 0x80, 1, -6, 20, 0, 0),    // strong
           tune_status(2, 178352, 0x80, 1, -6, 20, 0, 0),    // again: queued, not listed twice
           tune_status(2, 180064, 0x01, 0, 0, 0, 0, 0),      // changed: nothing found there
           tune_status(2, 181936, 0x81, 1, -6, 20, 0, 0),    // changed and found: one entry
           tune_status(2, 183648, 0x81, 9, -1, -5, 0, 0),    // changed, found weak: nothing found
           tune_status(2, 174928, 0x00, 0, 0, 0, 0, 0)});    // first grid frequency: sweep done
  dab::DAB_ReceiverState* rx = dab::Receiver(2);
  ASSERT_EQ(2, rx->scanFoundCount.load());
  EXPECT_EQ(178352, rx->scanFoundFreq[0]);
  EXPECT_EQ(181936, rx->scanFoundFreq[1]);
  EXPECT_EQ(1, rx->livingMark[0]);  // nothing stored there
  EXPECT_EQ(1, rx->scanComplete.load());
  std::vector<std::pair<uint32_t, uint32_t>> q;
  uint32_t f, s;
  while (!dab::SqUpdateQueue().empty() && dab::SqUpdateQueue().bgpop(&f, &s)) q.push_back({f, s});
  // An unchanged frequency is queued only when strong, and each time it is reported, while the
  // found list takes it once. After a change there is always an entry: 255 when nothing usable was
  // found, otherwise the quality with kSqAfterChange added.
  std::vector<std::pair<uint32_t, uint32_t>> want = {{178352, uint32_t(strong)},
                                                     {178352, uint32_t(strong)},
                                                     {180064, 255},
                                                     {181936, uint32_t(strong) | dab::kSqAfterChange},
                                                     {183648, 255}};
  EXPECT_EQ(want, q);
  EXPECT_EQ(183648, dab::TargetStation().get().Freq);  // the last frequency changed to
}

TEST_F(HandlerTest, ServiceOnTwoFrequenciesMarksBothKnown) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  dab::StationRecord last;
  dab::ClearStation(&last);
  ASSERT_EQ(1, dab::SaveLastInfo(last));  // row 1 is the last service
  // Both rows agree in ensemble, service and label and differ only in frequency. The sweep has to
  // look a station up by its frequency too; if it stopped at the first row for the service, one of
  // the two marks would be 1, as for a frequency with nothing stored.
  for (int freq : {181936, 183648}) {
    dab::StationRecord r;
    dab::ClearStation(&r);
    r.Freq = freq;
    r.Eid = 0x2001;
    r.Sid = 0xD100;
    r.Primaryflag = 1;
    dab::SetLabel(r.Complabel, "twice");
    ASSERT_EQ(1, dab::StoreStation(r));
  }
  dab::setTunerTask(&dab::SubTask(), dab::eTask_AllFreqScan, 4);
  deliver({tune_status(2, 181936, 0x80, 1, -6, 20, 0, 0), tune_status(2, 183648, 0x80, 1, -6, 20, 0, 0)});
  dab::DAB_ReceiverState* rx = dab::Receiver(2);
  ASSERT_EQ(2, rx->scanFoundCount.load());
  EXPECT_NE(1, rx->livingMark[0]);
  EXPECT_NE(1, rx->livingMark[1]);
}

TEST_F(HandlerTest, TruncatedAndOverCountedMessages) {
  // Five services announced, one present: one entry, the cut logged.
  Svc a{0xC221, 15, label16("Only"), {}};
  Bytes one = ensemble(0x10F1, 15, label16("E"), {a}, 5);
  one.pop_back();  // a component count byte belongs to the lists, which are not flagged
  deliver(tune_status(1, 174928, 0x86, 0, 0, 0, 0, 0) + one);
  EXPECT_EQ(1, dab::MainEnsemble().hdr.Numcomp);
  EXPECT_TRUE(log.contains("service list cut at service 1 of 5"));

  // Service information: three announced, one record present.
  Bytes svc = Bytes{15} + label16("Svc") + be16(0) + be32(0xC999) + Bytes{1, 4, 0, 0};
  // The reply announces 3 records behind its status 0, but only one is there. The list in
  // MainEnsemble() is replaced, not extended: Numcomp stays 1 and the entry is now 0xC999 instead
  // of 0xC221.
  deliver(Bytes{1, 0xA7, 0, 3} + svc);
  EXPECT_EQ(1, dab::MainEnsemble().hdr.Numcomp);
  EXPECT_EQ(0xC999, dab::MainEnsemble().entries[0].Sid);
  EXPECT_EQ(1, dab::Receiver(1)->serviceCount.load());
  EXPECT_EQ(0xC999u, dab::Receiver(1)->serviceIdList[0]);
  EXPECT_EQ(4u, dab::MainEnsemble().entries[0].Tbd1);

  // A header too short to hold its fields is dropped.
  deliver(Bytes{1, 3, 0x4A, 0, 2});
  EXPECT_TRUE(log.contains("tune status notification: message of 5 bytes cut short"));

  // A failed ensemble information reply sets the error and changes nothing.
  deliver(Bytes{1, 0xA5, 3});
  EXPECT_EQ(1, dab::Receiver(1)->infoError.load());
  EXPECT_EQ(3, dab::Receiver(1)->ensembleInfo.load());

  // Component information: 200 announced, 2 present.
  Bytes comp(25, 0);
  comp[0] = 0x00;
  comp[1] = 0x21;
  comp[22] = 0x0A;  // value 5 in bits 4..1
  // Each record takes 25 bytes, so the 50 present give a count of 2 whatever the 200 says.
  // Checking index 1 shows that the second record was read at the right offset.
  deliver(Bytes{1, 0xA2, 0, 0, 200} + comp + comp);
  EXPECT_EQ(2, dab::Receiver(1)->propCount.load());
  EXPECT_EQ(0x21, dab::Receiver(1)->propComponentId[1]);
  EXPECT_EQ(5, dab::Receiver(1)->propValue[1]);
}

int g_data_len = -1;
int g_data_calls = 0;
bool g_fail_first = false;
void data_hook(uint8_t, const uint8_t*, int len) {
  g_data_len = len;
  g_data_calls++;
}
// Fails on the first call only, and only while g_fail_first is set, so g_data_calls must be 0
// before a message that tests the retry. The preceding FIG check leaves it at 0.
bool group_hook(uint8_t, const dab::DataHeader&, const uint8_t*, int len) {
  g_data_len = len;
  g_data_calls++;
  if (g_fail_first && g_data_calls == 1) return false;
  return true;
}
int g_resets = 0;
void reset_hook() { g_resets++; }

TEST_F(HandlerTest, DataGoesToTheBoundParsers) {
  dab::EngineHooks saved = dab::Hooks();
  dab::Hooks().figHandler = data_hook;
  dab::Hooks().dataGroup = group_hook;
  dab::Hooks().dataGroupReset = reset_hook;
  // Keeps the announced length apart from the data, so the two can disagree. The type goes into
  // the high half of byte 4: 8 becomes 0x80.
  auto data = [](uint8_t handle, uint8_t type, uint8_t b3, uint16_t len, const Bytes& d) {
    return Bytes{handle, 0xCC, 0, b3, uint8_t(type << 4), 0, 0, 0} + be16(len) + d;
  };
  // FIG data: 100 bytes announced, 3 there.
  deliver(data(1, 8, 0, 100, {0x05, 1, 2}));
  // The parser gets the 3 bytes that are there, not the 100 announced; otherwise it would read
  // past the end of the message.
  EXPECT_EQ(3, g_data_len);
  EXPECT_TRUE(log.contains("100 data bytes announced, 3 present"));
  // FIG data starting at 32 or above is not FIG.
  g_data_calls = 0;
  deliver(data(1, 8, 0, 2, {0x20, 1}));
  EXPECT_EQ(0, g_data_calls);
  // A data group that fails is given once more after a reset; only for the main tuner.
  g_fail_first = true;
  deliver(data(1, 6, 0, 2, {1, 2}));
  EXPECT_EQ(2, g_data_calls);
  EXPECT_EQ(1, g_resets);
  g_data_calls = 0;
  deliver(data(2, 6, 0, 2, {1, 2}));
  EXPECT_EQ(0, g_data_calls);
  // Puts back the hooks saved at the start, so the last message meets the engine as it is without
  // test parsers.
  dab::Hooks() = saved;
  // Unbound parsers drop the data.
  deliver(data(1, 3, 0, 2, {1, 2}));
}

TEST_F(HandlerTest, BlendingPreparationReports) {
  // The delay travels as a 24-bit two's complement number: -300 is 0xFFFED4, sent as FF FE D4. The
  // reader has to extend the sign to get -300 back.
  auto report = [](uint8_t b3, int32_t delay, uint8_t b7, int16_t level) {
    uint32_t d = uint32_t(delay) & 0xFFFFFF;
    return Bytes{1, 0x74, 1, b3, uint8_t(d >> 16), uint8_t(d >> 8), uint8_t(d), b7, 0, 0} + be16(uint16_t(level));
  };
  struct Case {
    const char* name;
    uint8_t kind, delayState, fmStatus;
    uint8_t b3, b7;
    int prep, retry, fmAfter;
    const char* line;
  } cases[] = {
      {"level state 0", 1, 0, 0, 0x41, 0x80, 0xEE, 0, 0, nullptr},
      {"low confidence", 1, 1, 0, 0x41, 0x50, 0, 0, 3, "Delay ConfidenceLevel Fail"},
      {"correlation", 2, 1, 3, 0x21, 0x90, 5, 3, 3, "Delay Correlation Fail"},
      {"correlation, no FM", 2, 1, 0, 0x21, 0x90, 5, 0, 0, "FM removed: Because DAB target change"},
      {"found DAB", 1, 1, 0, 0x41, 0x90, 6, 0, 0, "PrepareForBlending_not: Confi:2 Level Sta:1, Delay:-300"},
      {"first report", 1, 1, 0, 0x00, 0x00, 0xEE, 0, 0, "Get Delay.. 1"},
      {"not found, FM", 2, 2, 3, 0x00, 0x00, 5, 5, 3, "Delay Not Found 2"},
  };
  // 0xEE in prepState marks "not written". In b7, 0x90 is logged as confidence 2 and level state
  // 1; 0x80 lacks the level state and 0x50 has a lower confidence. In b3, 0x41 holds the quality
  // 32 above its lowest bit, and 0x21 holds 16, which fails. FM rows with fmStatus 3 also get a
  // retry delay: 3 after a failed correlation, 5 when not found.
  for (const Case& k : cases) {
    log.clear();
    dab::Ddf().prepState = 0xEE;
    dab::Ddf().fmStatus = k.fmStatus;
    dab::Timers().fmRetry = 0;
    dab::Blend().targetKind = k.kind;
    dab::Blend().delayState = k.delayState;
    deliver(report(k.b3, -300, k.b7, -7));
    EXPECT_EQ(k.prep, dab::Ddf().prepState.load()) << k.name;
    EXPECT_EQ(k.retry, dab::Timers().fmRetry.load()) << k.name;
    EXPECT_EQ(k.fmAfter, dab::Ddf().fmStatus.load()) << k.name;
    if (k.line) {
      EXPECT_TRUE(log.contains(k.line)) << k.name;
    }
  }
  // These values come from the "found DAB" row; the FM rows after it must leave them alone.
  EXPECT_EQ(-300, dab::DelayDab().Delay);
  EXPECT_EQ(-7, dab::DelayDab().Level);
  EXPECT_EQ(32, dab::DelayDab().Cq);
  EXPECT_EQ(2, dab::Blend().delayState.load());  // after the first report
  // Ignored while the audio comes from FM.
  dab::Ddf().fmLink = 1;
  dab::Ddf().prepState = 0xEE;
  deliver(report(0x41, 10, 0x90, 1));
  EXPECT_EQ(0xEE, dab::Ddf().prepState.load());
}

TEST_F(HandlerTest, AlignmentStretchAndDrift) {
  deliver({Bytes{1, 0x77, 0x81}, Bytes{1, 0x77, 0x02}});
  EXPECT_EQ(10, dab::Ddf().prepState.load());
  EXPECT_EQ(10, dab::Ddf().fmStatus.load());
  EXPECT_EQ(9, dab::Ddf().followStatus.load());
  EXPECT_TRUE(log.contains("TimeAlignment DAB(2) Error"));
  // The stretch report that follows concerns source 2, and its completion moves followStatus on
  // from the 9 left by the failed alignment to 10.
  dab::Align().targetSource = 2;
  deliver(Bytes{1, 0x0E, 0xB2, 0} + be32(40) + Bytes{0x80});
  EXPECT_EQ(10, dab::Ddf().followStatus.load());
  EXPECT_TRUE(log.contains("TimeStretch Complete: Current strech(40)"));

  dab::Drift().instanceId = 1;
  dab::Drift().mem.Delay = 100;
  deliver(Bytes{1, 0x7B, 0, 0x40});
  EXPECT_TRUE(log.contains("TrackingInstanceID Valid"));
  EXPECT_EQ(0, dab::Replies().driftTracking.load());
  // Confidence 40 (> 30), valid, delay 5000: taken.
  deliver(Bytes{1, 0x0E, 0xCA, 0x01, uint8_t(40 << 1 | 1), 0x00, 0x13, 0x88, 1});
  // The delay bytes 00 13 88 make 0x1388, that is 5000, replacing the 100 set above. The
  // confidence 40 is shifted up by one to leave the lowest bit for the valid mark.
  EXPECT_EQ(5000, dab::Drift().mem.Delay);
  EXPECT_EQ(1, dab::Drift().updated.load());
  // Wrong instance: only logged.
  deliver(Bytes{1, 0x0E, 0xCA, 0x00, uint8_t(40 << 1 | 1), 0x00, 0x00, 0x01, 1});
  EXPECT_EQ(5000, dab::Drift().mem.Delay);
  EXPECT_TRUE(log.contains("DAB_DriftTracking_not: Invalid TrackingInstanceID(1)(0)"));
}

TEST_F(HandlerTest, TuneFrequencyFlags) {
  // The old frequency must differ from the reported one, because the log line names both as
  // 174928/176640. The handler therefore needs the old value before it overwrites freq.
  dab::Receiver(1)->freq = 174928;
  deliver(Bytes{1, 0x13, 0xE1} + be32(176640));
  EXPECT_EQ(176640, dab::Receiver(1)->freq.load());
  EXPECT_EQ(1, dab::Receiver(1)->signalPresent.load());
  EXPECT_EQ(1, dab::Receiver(1)->mciAvailable.load());
  EXPECT_EQ(1, dab::Receiver(1)->serviceInfoReady.load());
  EXPECT_TRUE(log.contains("FreqChangeOnly:176640"));
  EXPECT_TRUE(log.contains("Tune Frequency Out of Resource [174928/176640][1][1][1] "));
}

}  // namespace
