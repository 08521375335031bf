/*
 * Runs the link on a pump thread of its own while the test thread injects chip notifications and
 * drains the data queue itself. SetUp binds the services and installs the event sink before it
 * opens the link, and starts the pump last. Events gather in one global list under a mutex, and
 * the accessors hand out copies. A test sends groups, calls sync(), then looks at the events or at
 * files on the temporary root.
 */
#pragma once
// The data services behind the real chip link: the simulated chip sends
// data notifications, the link thread hands them to the bound parsers, the
// test drains the data queue as the data thread does. Events are kept as
// their JSON texts.
#include <dab/daemon.h>
#include <dab/dataservices.h>
#include <dab/engine.h>
#include <dab/link.h>

#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <husim/dabchip.h>
#include <husim/miscctrl.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dabtest {

using hu::sim::Bytes;
using json = nlohmann::json;
namespace dd = hu::sim::dabdata;

inline std::mutex g_ev_mu;
inline std::vector<std::string> g_events;

// An event without text is dropped, so events_of() never has an empty string to parse.
inline int record_event(int id, const void* data) {
  std::string t = dab::EventText(id, data);
  if (t.empty()) return 0;
  std::lock_guard<std::mutex> lk(g_ev_mu);
  g_events.push_back(t);
  return 0;
}

class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu_mkdirs("/dab", 0770);
    dab::initTunerTasks();
    dab::BindDataServices();
    dab::Data_sls_dls_init();
    dab::MainTask().tunerId = 1;
    dab::Commands().avMode = 7;
    {
      // The list is global and outlives each fixture, so events of an earlier test would otherwise
      // be counted here.
      std::lock_guard<std::mutex> lk(g_ev_mu);
      g_events.clear();
    }
    dab::SetEventSink(record_event);
    ASSERT_EQ(0, dab::SYS_Open(dab::DAB_MessageHandler));
    dab::SN_Reset();
    chip.clear();
    pump = std::thread([this] {
      while (run.load()) {
        dab::SYS_Process();
        std::this_thread::yield();
      }
    });
  }
  void TearDown() override {
    // The flag ends the pump loop, without which join() would wait forever; joining before
    // SYS_Close() keeps SYS_Process() off a closed link.
    run = false;
    pump.join();
    dab::SYS_Close();
    dab::SetEventSink(nullptr);
    dab::Hooks() = dab::EngineHooks{};
    dab::initTunerTasks();
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lk(g_ev_mu);
    return g_events;
  }
  std::vector<json> events_of(int id) {
    std::vector<json> out;
    for (const std::string& t : events()) {
      json j = json::parse(t);
      if (j["msg_id"] == std::to_string(id)) out.push_back(j);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard<std::mutex> lk(g_ev_mu);
    g_events.clear();
  }
  // Waits (real time, bounded) until done() holds.
  bool until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::yield();
    }
    // A last check, for a condition that came true just as the time ran out.
    return done();
  }
  // Everything sent so far has passed the link; the data queue is drained.
  void sync() {
    // The log still holds the markers of earlier syncs, so the wait is for one more: after two
    // syncs, for the third.
    size_t before = log.find("DAB_Data_not ---> 0x02").size();
    chip.notify(Bytes{1, 0xCC, 0, 0, 0x20, 0, 0, 0, 0, 0});  // kind 2: only logged
    EXPECT_TRUE(until([&] { return log.find("DAB_Data_not ---> 0x02").size() > before; }));
    dab::drainDataQueue();
  }
  void send_chunks(uint8_t sink, const std::vector<Bytes>& groups, size_t chunk = 200) {
    for (const Bytes& g : groups)
      for (const Bytes& c : dd::chunks(g, chunk)) chip.notify(dd::data_msg(1, 6, sink, c));
  }
  void send_packets(uint8_t sink, const std::vector<Bytes>& groups) {
    // Declared outside the loop, so the counter carries on from one group to the next.
    uint8_t cont = 0;
    for (const Bytes& g : groups) {
      std::vector<Bytes> ps = dd::packets(g, 0x10, &cont);
      // Up to three packets share a message: seven packets go out as 3, 3 and 1.
      for (size_t i = 0; i < ps.size(); i += 3) {
        Bytes payload;
        for (size_t k = i; k < ps.size() && k < i + 3; k++) payload.insert(payload.end(), ps[k].begin(), ps[k].end());
        chip.notify(dd::data_msg(1, 3, sink, payload));
      }
    }
  }
  static Bytes read_file(const std::string& p) {
    // A file that cannot be opened reads as empty Bytes.
    std::ifstream in(hu::path(p), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  hu::test::TempRoot root;
  hu::sim::MiscCtrl misc;
  hu::sim::DabChip chip;
  hu::LogCapture log;
  std::atomic<bool> run{true};
  std::thread pump;
};

// A JPEG-like object: start and end markers around counting bytes.
inline Bytes jpeg(size_t n, uint8_t salt = 0) {
  Bytes b(n);
  // Values wrap at 256: with salt 0, index 37 gives 259, stored as 3. n must be at least 4 to keep
  // both markers whole.
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + salt);
  b[0] = 0xFF;
  b[1] = 0xD8;
  b[n - 2] = 0xFF;
  b[n - 1] = 0xD9;
  return b;
}

}  // namespace dabtest
