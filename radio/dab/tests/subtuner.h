/*
 * Provides a fixture that runs the sub tuner's tasks against a simulated chip, with a station
 * database under a temporary root. SetUp puts the engine into the state that follows the
 * initialisation without running it, and a second thread then works the link so that replies get
 * through. A test sets a task, fills in scan results by hand and calls run_until, which makes the
 * task passes on the test's own thread. What the chip received and what the database holds are
 * then read back. The thread must end before the link closes, which TearDown sees to.
 */
#pragma once
// A chip simulator on the real link with a station database, both tuner
// slots set up as after the initialisation (main 1, sub 2); tests drive the
// task table pass by pass.
#include <dab/bgscan.h>
#include <dab/engine.h>
#include <dab/link.h>
#include <dab/stationdb.h>
#include <dab/tuner.h>

#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <husim/dabchip.h>
#include <husim/miscctrl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dabtest {

using hu::sim::Bytes;
using hu::sim::DabChip;
using hu::sim::DabHostMessage;

constexpr uint8_t kSub = 2;

inline dab::StationRecord station(int freq, int eid, int sid, const char* label) {
  dab::StationRecord r;
  dab::ClearStation(&r);
  r.Freq = freq;
  r.Eid = uint16_t(eid);
  r.Ecc = 0xE1;
  r.Sid = sid;
  r.Primaryflag = 1;
  r.Sq = 60;
  dab::SetLabel(r.Complabel, label);
  dab::SetLabel(r.Svclabel, label);
  dab::SetLabel(r.Esblabel, "ens");
  return r;
}

class SubTunerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu_mkdirs("/dab", 0770);
    dab::initTunerTasks();
    dab::UnbindAllTasks();
    dab::BindTuningPath();
    ASSERT_EQ(1, dab::OpenStationDatabase());
    // Row 1 is the place of the last service, so it is filled before a test adds stations of its
    // own.
    ASSERT_EQ(1, dab::SaveLastInfo(station(1, 0, 0, "")));
    chip.auto_ack(true);
    // AbortScan_cmd: "no active scan" unless a test scripts otherwise.
    chip.on(3, 0x49, [this](const DabHostMessage& m) {
      // Each abort takes the next scripted status from the front, and 21 once the list is empty.
      // With {0, 0xF0} scripted, the first abort is answered with 0, the second not at all, the
      // third with 21.
      uint8_t st = 21;
      std::lock_guard<std::mutex> lk(abort_mu);
      if (!abort_status.empty()) {
        st = abort_status.front();
        abort_status.erase(abort_status.begin());
      }
      if (st == 0xF0) return std::vector<Bytes>{};  // no answer
      return std::vector<Bytes>{{m.msg[0], m.msg[1], m.msg[2], st}};
    });
    ASSERT_EQ(0, dab::SYS_Open(dab::DAB_MessageHandler));
    dab::SN_Reset();
    // Drops what was recorded so far, so that sent() returns only messages of the test itself.
    chip.clear();
    pump = std::thread([this] {
      while (run.load()) {
        dab::SYS_Process();
        std::this_thread::yield();
      }
    });
    dab::MainTask().tunerId = 1;
    dab::SubTask().tunerId = kSub;
    // With no task on the main tuner, the passes of run_until work on the sub tuner alone.
    dab::setTunerTask(&dab::MainTask(), dab::eTask_None, 0);
  }
  void TearDown() override {
    // The thread is joined before SYS_Close, or SYS_Process could still run on a closed link.
    run = false;
    pump.join();
    dab::SYS_Close();
    dab::UnbindAllTasks();
    dab::CloseDatabase();
    dab::initTunerTasks();
  }
  bool run_until(const std::function<bool()>& done, int max_passes = 50) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < max_passes && std::chrono::steady_clock::now() < deadline; i++) {
      if (done()) return true;
      dab::runTunerTasks();
    }
    return done();
  }
  static int task() { return dab::SubTask().task.load() & 0x7F; }
  static int step() { return dab::SubTask().step.load() & 0x7F; }
  // Bit 7 of the step is a flag beside the number: 0x82 reads as step 2, stopped.
  static bool stopped() { return (dab::SubTask().step.load() & 0x80) != 0; }
  dab::DAB_ReceiverState& rx() { return *dab::Receiver(kSub); }
  std::vector<DabHostMessage> sent(uint8_t id) {
    std::vector<DabHostMessage> out;
    for (const DabHostMessage& m : chip.messages())
      if (m.id() == id) out.push_back(m);
    return out;
  }
  void found(std::vector<std::pair<int32_t, uint8_t>> list) {
    rx().scanFoundCount = uint8_t(list.size());
    for (size_t i = 0; i < list.size(); i++) {
      rx().scanFoundFreq[i] = list[i].first;
      rx().livingMark[i] = list[i].second;
    }
  }
  int q(const std::string& sql) {
    // Starts at -1, so a query that delivers no count is not taken for a count of 0.
    int n = -1;
    dab::ExcuteStatement(sql, dab::kResultCount, &n);
    return n;
  }
  // The sub tuner's ensemble as a living band scan reports it.
  void heard(int freq, int eid, std::vector<std::pair<int, const char*>> services, int sq = 60) {
    dab::EnsembleInfo& e = dab::SubEnsemble();
    memset(&e, 0, sizeof e);
    e.hdr.Freq = freq;
    e.hdr.Eid = uint16_t(eid);
    e.hdr.Ecc = 0xE1;
    e.hdr.Sq = uint8_t(sq);
    dab::SetLabel(e.hdr.Esblabel, "heard");
    e.hdr.Numcomp = uint8_t(services.size());
    for (size_t i = 0; i < services.size(); i++) {
      dab::StationRecord& s = e.entries[i];
      s.Sid = services[i].first;
      s.Primaryflag = 1;
      s.Intrcompid = uint16_t(i + 1);
      dab::SetLabel(s.Svclabel, services[i].second);
      dab::SetLabel(s.Complabel, services[i].second);
    }
    // The flags go up last, when the ensemble they announce is complete.
    rx().newEnsembleSeen = 1;
    rx().scanComplete = 1;
  }

  hu::test::TempRoot root;
  hu::sim::MiscCtrl misc;
  DabChip chip;
  void script_abort(std::vector<uint8_t> st) {
    std::lock_guard<std::mutex> lk(abort_mu);
    abort_status = std::move(st);
  }
  std::mutex abort_mu;
  std::vector<uint8_t> abort_status;  // statuses of the next abort replies
  std::atomic<bool> run{true};
  std::thread pump;
};

}  // namespace dabtest
