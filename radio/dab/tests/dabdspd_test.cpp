// dabsvcd and dspd together, both started as init would on their
// simulations (the DAB chip with an air carrying a label and a slideshow,
// the DSP board): the mutes of a station choice reach the DSP model, the
// data events reach the radio application, a restarted dspd is reached
// again and a refused peer changes nothing.
#include <binder/IServiceManager.h>
#include <cutils/properties.h>
#include <cutils/sockets.h>

#include <gtest/gtest.h>
#include <hu/pathroot.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;

bool eventually(const std::function<bool()>& cond, int timeout_ms = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string file_text(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

// Runs bin with stderr into a file, with extra environment for the child
// (an empty value unsets the variable).
pid_t spawn_logged(const char* bin, const std::string& log, const std::vector<std::pair<const char*, std::string>>& env) {
  std::vector<std::pair<std::string, std::string>> saved;
  for (auto& [k, v] : env) {
    const char* old = getenv(k);
    saved.emplace_back(k, old ? old : "\x01");
    if (v.empty()) {
      unsetenv(k);  // e.g. HU_LOG_QUIET: the child logs
    } else {
      setenv(k, v.c_str(), 1);
    }
  }
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int keep = dup(2);
  dup2(fd, 2);
  pid_t pid = hu::test::spawn(bin);
  dup2(keep, 2);
  close(keep);
  close(fd);
  for (auto& [k, v] : saved) {
    if (v == "\x01") unsetenv(k.c_str());
    else setenv(k.c_str(), v.c_str(), 1);
  }
  return pid;
}

class DabDspdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    asan_ = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    slide_ = std::string(1000, 'x');
    slide_[0] = char(0xFF);
    slide_[1] = char(0xD8);
    slide_[998] = char(0xFF);
    slide_[999] = char(0xD9);
    std::ofstream(hu::path("/slide.jpg"), std::ios::binary) << slide_;
    std::ofstream(hu::path("/air.txt"))
        << "tune_delay_ms 50\nperiod_ms 200\nstatus 3 49 0\n"
           "ensemble 174928 E1 C181 Test One\nservice C221 0 1 10 One Pop\n"
           "slide 226 " << hu::path("/slide.jpg") << "\nlabel Song - Band\ndltag 1 1 4\ndltag 4 8 4\n"
           "ensemble 178352 E1 C182 Test Two\nrssi -55\nservice C301 0 5 10 Two Pop\n";
    property_set("sys.media.radio.type", "1");
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    hu::test::stop(dab_);
    hu::test::stop(dsp_);
    hu::test::stop(sm_);
    unsetenv("ANDROID_SOCKET_dspd");
    unsetenv("ANDROID_SOCKET_dabsvcd");
  }
  void start_dspd() {
    int s = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
    ASSERT_GE(s, 0);
    dsp_ = spawn_logged(DSPD_BIN, dsplog_, {{"LD_PRELOAD", HUSIMDSP_AUTO_LIB}, {"HU_SIM_DSP_LOG", board_},
                                            {"ASAN_OPTIONS", asan_}, {"HU_LOG_QUIET", ""}});
    close(s);
    unsetenv("ANDROID_SOCKET_dspd");
    // Its command traces on, so the lines it takes show in its log.
    property_set("dspd.debug.verbose", "1");
    ASSERT_TRUE(eventually([&] {
      int c = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
      if (c < 0) return false;
      const char line[] = "1 diranac verbose";
      bool ok = write(c, line, sizeof line) == ssize_t(sizeof line);  // no reply
      close(c);
      return ok;
    }, hu::test::kStartMs));
  }
  void send(const std::string& args) {
    std::string line = std::to_string(++seq_) + " dabc " + args;
    ASSERT_EQ(ssize_t(line.size() + 1), write(client_, line.c_str(), line.size() + 1));
  }
  // Events until one satisfies want.
  json until(const std::function<bool(const json&)>& want, int timeout_ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string cur;
    while (std::chrono::steady_clock::now() < end) {
      struct pollfd p = {client_, POLLIN, 0};
      if (poll(&p, 1, 200) != 1) continue;
      char c;
      if (read(client_, &c, 1) != 1) return json();
      if (c != 0) {
        cur += c;
        continue;
      }
      std::string m = cur;
      cur.clear();
      if (m.rfind("1 ", 0) != 0) continue;
      seen_.push_back(m);
      EXPECT_LE(m.size() - 2, 512u);
      json j = json::parse(m.substr(2), nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << m;
      if (!j.is_discarded() && want(j)) return j;
    }
    return json();
  }
  static std::function<bool(const json&)> has(const char* key, const std::string& value) {
    return [key, value](const json& j) { return j.value(key, "") == value; };
  }
  std::string board() { return file_text(board_); }
  std::string dsplog() { return file_text(dsplog_); }

  hu::test::TempRoot root;
  std::string asan_, slide_;
  std::string board_ = hu::path("/board.log");
  std::string dsplog_ = hu::path("/dspd.log");
  std::string chiplog_ = hu::path("/chip.log");
  pid_t sm_ = -1, dsp_ = -1, dab_ = -1;
  int client_ = -1;
  int seq_ = 0;
  std::vector<std::string> seen_;
  std::string seen() {
    std::string out;
    for (size_t i = seen_.size() > 30 ? seen_.size() - 30 : 0; i < seen_.size(); i++) out += seen_[i] + "\n";
    return out;
  }
};

// The mute reason's write on the DSP model (control function 0x21 adds it).
constexpr const char* kMuteWrite = "F4 40 9C";
// dspd's traces of the lines "0 mode 4103 33 0 0 (errno text)" and "... 32 ...".
constexpr const char* kMuteLine = "CMD_MODE_AUDIO_MUTE_CONTROL function=33 attack=0 release=0";
constexpr const char* kUnmuteLine = "CMD_MODE_AUDIO_MUTE_CONTROL function=32 attack=0 release=0";

TEST_F(DabDspdTest, MutesLabelsAndSlideshowEndToEnd) {
  sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
  ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  start_dspd();
  ASSERT_TRUE(eventually([&] { return !board().empty(); }, hu::test::kStartMs)) << dsplog();
  int s = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  dab_ = spawn_logged(DABSVCD_BIN, hu::path("/dabsvcd.log"),
                      {{"LD_PRELOAD", HUSIMDAB_AUTO_LIB}, {"HU_SIM_DAB_AIR", hu::path("/air.txt")},
                       {"HU_SIM_DAB_LOG", chiplog_}, {"ASAN_OPTIONS", asan_}, {"HU_LOG_QUIET", "1"}});
  close(s);
  ASSERT_TRUE(eventually([&] {
    if (client_ < 0) client_ = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    if (client_ < 0) return false;
    send("0");
    struct pollfd p = {client_, POLLIN, 0};
    return poll(&p, 1, 200) == 1;
  }, hu::test::kStartMs));

  // AV mode 7 and a station: mute, then unmute, through dspd.
  size_t mutes0 = count_of(board(), kMuteWrite);
  send("13 7");
  send("64 1 1");
  // The first seek key may be taken for stopping what the main tuner still
  // does after the start (a key stops a running frequency seek): sent again
  // until a seek shows the first ensemble.
  // Seek keys until a seek shows the ensemble at freq.
  auto seek_to = [&](const char* freq, const char* label, int tries, int ms) {
    json found;
    for (int i = 0; i < tries && found.is_null(); i++) {
      send("1 1");
      found = until([&](const json& j) {
        return j.value("msg_id", "") == "0" && j.value("freq", "") == freq &&
               j.value("comp_label", "").rfind(label, 0) == 0;
      }, ms);
    }
    return found;
  };
  json one = seek_to("174928", "One Pop", 6, 10000);
  ASSERT_FALSE(one.is_null()) << seen();
  // On to the second ensemble (a seek key while the first seek still
  // stores its ensemble is not taken: sent again until it is).
  json two = seek_to("178352", "Two Pop", 10, 4000);
  ASSERT_FALSE(two.is_null()) << seen();
  // A station-list choice of the first one: muted while it tunes.
  const std::string pick = "3 174928 49537 49697 " + one.value("intrcompid", "0");
  const std::string other = "3 178352 49538 49921 " + two.value("intrcompid", "0");
  send(pick);
  ASSERT_TRUE(eventually([&] { return dsplog().find(kUnmuteLine) != std::string::npos; })) << dsplog();
  std::string log = dsplog();
  size_t mute = log.find(kMuteLine);
  ASSERT_NE(std::string::npos, mute) << log;
  EXPECT_LT(mute, log.find(kUnmuteLine));
  EXPECT_GT(count_of(board(), kMuteWrite), mutes0);

  // The label, its DL Plus items and the slideshow follow.
  EXPECT_FALSE(until(has("dls_title", "Song")).is_null());
  EXPECT_FALSE(until(has("dls_artist", "Band")).is_null());
  EXPECT_FALSE(until(has("dls_album", " ")).is_null());
  EXPECT_FALSE(until(has("sls", "/dab/sls.img")).is_null());
  EXPECT_EQ(slide_, file_text(hu::path("/dab/sls.img")));

  // dspd dies and comes back: a later mute reaches the new one.
  hu::test::stop(dsp_);
  dsp_ = -1;
  size_t before = count_of(dsplog(), kMuteLine);
  start_dspd();
  ASSERT_TRUE(eventually([&] {
    send(other);  // each choice mutes and unmutes
    until(has("sid", "49921"), 5000);
    send(pick);
    until(has("sid", "49697"), 5000);
    return count_of(dsplog(), kMuteLine) > before;
  }, 60000)) << dsplog();
  EXPECT_EQ(0, waitpid(dab_, nullptr, WNOHANG));

  // dspd allows another uid only: the mutes are refused and logged, the
  // outputs stay as they were.
  ASSERT_TRUE(eventually([&] {
    return count_of(dsplog(), kUnmuteLine) >= count_of(dsplog(), kMuteLine);
  }));
  property_set("dspd.allowed_uids", std::to_string(getuid() + 4242).c_str());
  size_t writes = count_of(board(), kMuteWrite);
  size_t refused = count_of(dsplog(), "refused");
  send(other);
  ASSERT_TRUE(eventually([&] { return count_of(dsplog(), "refused") > refused; })) << dsplog();
  until(has("msg_id", "0"), 3000);
  EXPECT_EQ(writes, count_of(board(), kMuteWrite));
  EXPECT_EQ(0, waitpid(dab_, nullptr, WNOHANG));
  EXPECT_EQ(0, waitpid(dsp_, nullptr, WNOHANG));
}

}  // namespace
