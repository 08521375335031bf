#pragma once
// The real dabsvcd as init starts it: a fresh root, the service registry,
// the reserved socket, the simulated chip preloaded with an air script, and a
// client of the command socket that reads the events.
#include <cutils/sockets.h>

#include <gtest/gtest.h>
#include <hu/pathroot.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dbquery.h"

namespace dabsvcdtest {

using json = nlohmann::json;

inline bool eventually(const std::function<bool()>& cond, int timeout_ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

inline bool exists(const char* p) { return access(hu::path(p).c_str(), F_OK) == 0; }

// One zero-terminated message within timeout_ms ("" when none came).
inline std::string read_msg(int fd, int timeout_ms) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) != 1) return "";
    char c;
    if (read(fd, &c, 1) != 1) return "";
    if (c == 0) return out;
    out += c;
  }
}

inline std::string file_text(const std::string& host_path) {
  std::ifstream in(host_path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first column of the first row of a query on the working database.
inline int count_rows(const char* sql) { return db_number("/dab/DABdata.db", sql); }

// The daemon with the simulated chip receiving the air script (host paths);
// its log goes to `log` when one is named, else nowhere. `env` ("NAME=value"
// each) is added to its environment; `preload` follows the chip in its
// LD_PRELOAD (a preload that fails calls counts them from main on, so the
// chip's own set-up is never among them).
inline pid_t spawn_on_air(const std::string& air, const std::string& chiplog, const std::string& log = "",
                          std::vector<std::string> env = {}, const std::string& preload = "") {
  setenv("HU_LOG_QUIET", "1", 1);
  setenv("LD_PRELOAD", (HUSIMDAB_AUTO_LIB + (preload.empty() ? std::string() : ":" + preload)).c_str(), 1);
  setenv("HU_SIM_DAB_AIR", air.c_str(), 1);
  if (!chiplog.empty()) setenv("HU_SIM_DAB_LOG", chiplog.c_str(), 1);
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  int err = -1;
  if (!log.empty()) {
    unsetenv("HU_LOG_QUIET");
    err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  pid_t pid = hu::test::spawn(DABSVCD_BIN, {}, -1, -1, err, std::move(env));
  if (err >= 0) close(err);
  setenv("HU_LOG_QUIET", "1", 1);
  unsetenv("LD_PRELOAD");
  unsetenv("HU_SIM_DAB_AIR");
  unsetenv("HU_SIM_DAB_LOG");
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  return pid;
}

class DabsvcdTest : public ::testing::Test {
 protected:
  explicit DabsvcdTest(const std::string& parent = "/tmp") : root(parent) {}
  void TearDown() override {
    hu::test::stop(daemon_);
    hu::test::stop(sm_);
    unsetenv("ANDROID_SOCKET_dabsvcd");
  }
  hu::test::TempRoot root;
  pid_t sm_ = -1;
  pid_t daemon_ = -1;
};

// A client of the command socket and, when asked for, the "dspd" socket the
// daemon mutes through.
class ColdStartTest : public DabsvcdTest {
 protected:
  using DabsvcdTest::DabsvcdTest;
  void TearDown() override {
    if (client_ >= 0) close(client_);
    if (dsp_peer_ >= 0) close(dsp_peer_);
    if (dsp_ >= 0) close(dsp_);
    unsetenv("ANDROID_SOCKET_dspd");
    DabsvcdTest::TearDown();
  }
  void send(const std::string& args) {
    std::string line = std::to_string(++seq_) + " dabc " + args;
    ASSERT_EQ(ssize_t(line.size() + 1), write(client_, line.c_str(), line.size() + 1));
  }
  // Events until one satisfies `want` (the others are kept in seen_); null
  // when none did in time. Events are JSON objects: anything else is skipped.
  json until(const std::function<bool(const json&)>& want, int timeout_ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      std::string m = read_msg(client_, 1000);
      if (m.size() < 2 || m.rfind("1 ", 0) != 0) continue;
      json j = json::parse(m.substr(2), nullptr, false);
      if (!j.is_object()) continue;
      seen_.push_back(j);
      if (want(j)) return j;
    }
    return json();
  }
  static std::function<bool(const json&)> service_on(int freq) {
    return [freq](const json& j) {
      return j.is_object() && j.value("msg_id", "") == "0" && j.value("freq", "") == std::to_string(freq) &&
             j.value("comp_label", "").rfind("Searching", 0) != 0 && j.value("comp_label", "") != "DAB - Station";
    };
  }
  // What "dspd" received so far (its connection taken on first use).
  std::string dsp_lines(int timeout_ms) {
    if (dsp_peer_ < 0) {
      struct pollfd p = {dsp_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) == 1) dsp_peer_ = accept(dsp_, nullptr, nullptr);
    }
    std::string out;
    char buf[256];
    struct pollfd p = {dsp_peer_, POLLIN, 0};
    while (dsp_peer_ >= 0 && poll(&p, 1, timeout_ms) == 1) {
      ssize_t n = read(dsp_peer_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
      timeout_ms = 200;
    }
    for (char& c : out)
      if (c == 0) c = '\n';
    return out;
  }
  int client_ = -1;
  int dsp_ = -1;
  int dsp_peer_ = -1;
  int seq_ = 0;
  std::vector<json> seen_;
};

}  // namespace dabsvcdtest
