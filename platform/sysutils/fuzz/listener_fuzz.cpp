// Fuzz target of the framework listener's command lines: four client slots
// of one listener (sequence numbers on) write the input's bytes one at a
// time, interleaved as the input says, and leave as it says (close without
// reading, hang-up, or an orderly end); a slot written to again connects a
// new client, which the listener usually serves on the descriptor number of
// the one before. Every line a client starts begins with a number of its
// own, so every reply names the line it answers: each client must get
// exactly the replies of its own lines (one per ended or over-long line), in
// order, whatever the clients before it left behind.
//
// Input: operations of one byte h, slot = h & 3, a = h >> 2:
//   a < 40   write the next 1 + a % 8 input bytes, byte by byte
//   a < 48   close without reading the replies
//   a < 56   hang up (shutdown of writing), read every reply to the end, close
//   else     read the replies due so far
#include <cutils/sockets.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <sysutils/FrameworkListener.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// Replies once to every line, so every ended line has exactly one answer.
struct EchoCmd : FrameworkCommand {
  EchoCmd() : FrameworkCommand("echo") {}
  int runCommand(SocketClient* c, int argc, char** argv) override {
    std::string s;
    for (int i = 1; i < argc; i++) s += (i > 1 ? "|" : "") + std::string(argv[i]);
    c->sendMsg(200, s.c_str(), false);
    return 0;
  }
};

FrameworkListener* g_listener = nullptr;
std::string g_root;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "listener_fuzz: %s %s\n", what, detail.c_str());
  abort();
}

void wait_clients(size_t n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (g_listener->clientCount() != n) {
    if (std::chrono::steady_clock::now() > end) fail("listener keeps clients", std::to_string(n));
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

struct Slot {
  enum Mode { kStart, kInLine, kSkipping };
  int fd = -1;
  Mode mode = kStart;
  size_t len = 0;             // bytes of the current line, as the listener counts them
  unsigned id = 0;            // number of the current line
  std::deque<unsigned> due;   // numbers of the lines answered so far, in order

  void send_bytes(const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) fail("a reading client was dropped");
      p += k;
      n -= (size_t)k;
    }
  }
  // One zero-terminated reply, or "" at the end of the connection.
  std::string read_reply(bool* ended) {
    std::string out;
    for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      int r = poll(&p, 1, 8000);
      if (r < 0 && errno == EINTR) continue;  // libFuzzer's timer
      if (r != 1) fail("no reply");
      char c;
      ssize_t n = recv(fd, &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!out.empty()) fail("reply cut", out);
        *ended = true;
        return out;
      }
      if (c == 0) return out;
      out.push_back(c);
    }
  }
  void check_reply(const std::string& r) {
    // "code number text": the number is the answered line's.
    size_t a = r.find(' ');
    if (a == std::string::npos || due.empty()) fail("reply nobody's line asked for", r);
    unsigned got = (unsigned)strtoul(r.c_str() + a + 1, nullptr, 10);
    if (got != due.front()) fail("reply for another line", r + " (want " + std::to_string(due.front()) + ")");
    due.pop_front();
  }
  void read_due() {
    while (!due.empty()) {
      bool ended = false;
      std::string r = read_reply(&ended);
      if (ended) fail("connection ended before its replies");
      check_reply(r);
    }
  }
};

unsigned g_next_id;

void write_byte(Slot& s, char b) {
  if (s.fd < 0) {
    s = Slot();
    for (int tries = 0; s.fd < 0 && tries < 100; tries++)
      s.fd = socket_local_client("fuzzd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    if (s.fd < 0) fail("cannot connect");
  }
  if (s.mode == Slot::kStart) {
    s.id = g_next_id++;
    std::string prefix = std::to_string(s.id) + " ";
    s.send_bytes(prefix.data(), prefix.size());
    s.len = prefix.size();
    s.mode = Slot::kInLine;
  }
  if (s.mode == Slot::kInLine) {
    if (b == 0) {
      s.due.push_back(s.id);
      s.mode = Slot::kStart;
    } else if (++s.len > FrameworkListener::CMD_LINE_MAX) {
      s.due.push_back(s.id);  // "Command too long", the rest skipped
      s.mode = Slot::kSkipping;
    }
  } else if (b == 0) {
    s.mode = Slot::kStart;
  }
  s.send_bytes(&b, 1);
  if (s.due.size() > 64) s.read_due();  // a client that reads is never dropped
}

size_t connected(const Slot* slots) {
  size_t n = 0;
  for (int i = 0; i < 4; i++) n += slots[i].fd >= 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  char tmpl[] = "/tmp/hu-listener-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) fail("no root");
  g_root = tmpl;
  hu_set_root(g_root.c_str());
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
  if (hu_init_reserve_socket("fuzzd", SOCK_STREAM, 0600) < 0) fail("no socket");
  // Both live as long as the process.
  g_listener = new FrameworkListener("fuzzd", true);
  g_listener->registerCmd(new EchoCmd());
  if (g_listener->startListener(16) != 0) fail("listener did not start");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  g_next_id = 1;
  Slot slots[4];
  size_t i = 0;
  while (i < size) {
    uint8_t h = data[i++];
    Slot& s = slots[h & 3];
    unsigned a = h >> 2;
    if (a < 40) {
      for (size_t n = 1 + a % 8; n > 0 && i < size; n--) write_byte(s, (char)data[i++]);
    } else if (s.fd < 0) {
      continue;
    } else if (a < 48) {
      close(s.fd);
      s.fd = -1;
      wait_clients(connected(slots));  // its descriptor number is free for the next
    } else if (a < 56) {
      shutdown(s.fd, SHUT_WR);
      for (bool ended = false;;) {
        std::string r = s.read_reply(&ended);
        if (ended) break;
        s.check_reply(r);
      }
      if (!s.due.empty()) fail("hang-up lost replies");
      close(s.fd);
      s.fd = -1;
      wait_clients(connected(slots));
    } else {
      s.read_due();
    }
  }
  // The end: every open client ends its line, then a last command of its own.
  for (Slot& s : slots) {
    if (s.fd < 0) continue;
    if (s.mode != Slot::kStart) write_byte(s, 0);
    for (char c : std::string("echo end")) write_byte(s, c);
    write_byte(s, 0);
    s.read_due();
    close(s.fd);
    s.fd = -1;
  }
  wait_clients(0);
  return 0;
}
