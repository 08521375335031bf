#pragma once
// The whole daemon against its peers: the micro-controller simulator, the bus
// service fake, "svc.micom", the user interface, the key device and the board
// control device.
#include "helpers.h"

#include <fakebus.h>
#include <husim/miscctrl.h>
#include <vlink/MicomLinkDaemon.h>
#include <vlinksim/peers.h>

#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace vlinktest {

inline std::string maskKey(int mask) { return "{\"mask\":\"" + std::to_string(mask) + "\""; }

struct BusMessage {
  std::string data;
  int type;
};
inline BusMessage command(const std::string& text) { return {text, NBUS_MSG_COMMAND}; }
inline BusMessage storageCode(int32_t code) {
  return {std::string(reinterpret_cast<const char*>(&code), sizeof code), NBUS_MSG_NOTIFY};
}

// Sends the messages to the node from a forked child that has become uid and
// gid `id` with no supplementary groups, as an application of that uid would:
// one connection each, and the next only once the node has read the last
// (it closes the connection after reading). The child's exit status: 0 when
// the node read every one. Needs root.
inline int castAsUid(uid_t id, const std::vector<BusMessage>& messages,
                     const char* node = "node.micom") {
  struct sockaddr_un addr;
  socklen_t len = 0;
  if (hu_abstract_addr(node, &addr, &len) != 0) return -1;
  // Built before the fork: the child of a threaded test allocates nothing.
  std::vector<std::string> frames;
  for (const BusMessage& m : messages) {
    uint32_t head[2] = {(uint32_t)m.type, (uint32_t)m.data.size()};
    frames.push_back(std::string(reinterpret_cast<const char*>(head), sizeof head) + m.data);
  }
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0)
      _exit(2);
    for (const std::string& f : frames) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len) != 0) _exit(3);
      if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) != (ssize_t)f.size()) _exit(4);
      // A guard against a node that never closes, not a pause.
      struct timeval tv = {60, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char c;
      if (read(fd, &c, 1) != 0) _exit(5);
      close(fd);
    }
    _exit(0);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class DaemonFixture : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    ASSERT_EQ(0, bus.start());
    ASSERT_EQ(0, notify.start());
    ASSERT_EQ(0, ui.start());
  }
  void TearDown() override {
    stopDaemon();
    ui.stop();
    notify.stop();
    bus.stop();
    LinkFixture::TearDown();
  }

  // Starts the daemon and waits until the link is up and listening.
  void startDaemon() {
    daemon = new MicomLinkDaemon();
    runner = std::thread([this] { daemon->run(); });
    ASSERT_TRUE(waitUntil([&] {
      return sim.count(0xF9, 0x02) >= 1 && daemon->micomThread()->device()->loopActive();
    }));
  }
  void stopDaemon() {
    if (!daemon) return;
    daemon->shutdown();
    runner.join();
    delete daemon;
    daemon = nullptr;
  }
  // Command 200, then the re-handshake it asks for, until the controller's
  // answer to the version request is on the line (it is counted when read,
  // before it is answered): what the test sends next comes behind it, not
  // ahead of it, where it would keep the daemon in its handshake.
  void sync() {
    size_t versions = sim.count(0xF9, 0x02);
    ASSERT_EQ(0, vlinksim::castCommand("200"));
    ASSERT_TRUE(waitText(maskKey(32)));
    ASSERT_TRUE(sim.waitCount(0xF9, 0x02, versions + 1));
    ASSERT_TRUE(waitUntil([&] { return sim.idle(); }));
  }
  bool waitText(const std::string& needle, size_t count = 1, int timeoutMs = 20000) {
    return notify.waitFor(
        [&](const std::vector<vlinksim::NodeMessage>& got) {
          size_t n = 0;
          for (const auto& m : got)
            if (m.data.find(needle) != std::string::npos) n++;
          return n >= count;
        },
        timeoutMs);
  }
  std::vector<std::string> textsWith(const std::string& needle) {
    std::vector<std::string> out;
    for (const std::string& t : notify.texts())
      if (t.find(needle) != std::string::npos) out.push_back(t);
    return out;
  }
  // Sends a frame and waits for the daemon's acknowledgement of it.
  void sendAndAck(const vlinksim::Frame& f, uint8_t ackGroup, uint8_t ackId) {
    size_t before = sim.count(ackGroup, ackId);
    sim.send(f);
    ASSERT_TRUE(sim.waitCount(ackGroup, ackId, before + 1)) << vlinksim::hex(f);
  }
  void writeFile(const std::string& systemPath, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = (char)((i * 7 + 3) & 0xFF);
    hu::test::write_file(systemPath, bytes);
  }
  std::vector<uint8_t> fileBytes(const std::string& systemPath) {
    std::ifstream in(hu::path(systemPath), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  nbussim::FakeBusService bus;
  vlinksim::FakeNotifyNode notify{"svc.micom"};
  vlinksim::FakeUiNode ui;
  vlinksim::ExternalInput keys;
  hu::sim::MiscCtrl misc;
  MicomLinkDaemon* daemon = nullptr;
  std::thread runner;
};

}  // namespace vlinktest
