// The workloads of msgbus_bench over D-Bus (libdbus through a private
// dbus-daemon), to set the bus's figures beside: one-way messages of 64 bytes
// and 4 KB on a kept connection, and the latency from a send to the
// receiver's callback. The receiver is a second connection of this process
// with a thread of its own, as the bus's node is. Socket calls are counted
// for this process only; the daemon's own come on top.
#include "measure.h"

#include <benchmark/benchmark.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const char* const kInterface = "org.example.BusBench";

// A dbus-daemon of our own, in a folder of our own, for the whole run.
class PrivateDaemon {
 public:
  bool start() {
    char tmpl[] = "/tmp/dbusbench.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    mDir = tmpl;
    std::string conf = mDir + "/bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << mDir
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::string confArg = "--config-file=" + conf;
    std::string printArg = "--print-address=" + std::to_string(fds[1]);
    const char* argv[] = {"dbus-daemon", confArg.c_str(), printArg.c_str(), "--nofork", "--nopidfile", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    int r = posix_spawnp(&mPid, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (r != 0) {
      ::close(fds[0]);
      mPid = -1;
      return false;
    }
    char buf[512];
    ssize_t n = 0, k;
    while (n < (ssize_t)sizeof buf - 1 && (k = ::read(fds[0], buf + n, sizeof buf - 1 - n)) > 0) {
      n += k;
      if (memchr(buf, '\n', (size_t)n)) break;
    }
    ::close(fds[0]);
    buf[n > 0 ? n : 0] = 0;
    if (char* nl = strchr(buf, '\n')) *nl = 0;
    mAddress = buf;
    return !mAddress.empty();
  }
  void stop() {
    if (mPid > 0) {
      kill(mPid, SIGTERM);
      waitpid(mPid, nullptr, 0);
      mPid = -1;
    }
    if (!mDir.empty()) {
      unlink((mDir + "/bus.conf").c_str());
      rmdir(mDir.c_str());  // the daemon removes its socket
    }
  }
  const std::string& address() const { return mAddress; }

 private:
  pid_t mPid = -1;
  std::string mDir, mAddress;
};

PrivateDaemon gDaemon;

DBusConnection* openConnection() {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(gDaemon.address().c_str(), &err);
  if (!c || !dbus_bus_register(c, &err)) {
    fprintf(stderr, "dbus: %s\n", err.message ? err.message : "no connection");
    dbus_error_free(&err);
    if (c) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
    return nullptr;
  }
  return c;
}

void disconnect(DBusConnection* c) {
  if (!c) return;
  dbus_connection_flush(c);
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

// A receiving connection on its own thread: counts the messages of the
// bench's interface and stamps the last one's arrival.
class Receiver {
 public:
  Receiver() : mConn(openConnection()) {
    if (mConn) mThread = std::thread([this] { run(); });
  }
  ~Receiver() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
    disconnect(mConn);
  }
  bool ok() const { return mConn != nullptr; }
  const char* name() const { return dbus_bus_get_unique_name(mConn); }
  bool waitFor(long n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return count >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  long count = 0;
  std::chrono::steady_clock::time_point stamp;

 private:
  void run() {
    while (!mStop) {
      if (!dbus_connection_read_write(mConn, 50)) break;
      while (DBusMessage* m = dbus_connection_pop_message(mConn)) {
        if (dbus_message_has_interface(m, kInterface)) {
          const char* data = nullptr;
          int len = 0;
          DBusMessageIter it, arr;
          if (dbus_message_iter_init(m, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&it, &arr);
            dbus_message_iter_get_fixed_array(&arr, &data, &len);
          }
          benchmark::DoNotOptimize(data);
          std::lock_guard<std::mutex> l(mu);
          count++;
          stamp = std::chrono::steady_clock::now();
          cv.notify_all();
        }
        dbus_message_unref(m);
      }
    }
  }
  DBusConnection* mConn;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// One message to the receiver: a signal addressed to it, its body a byte array.
bool sendTo(DBusConnection* c, const char* dest, const std::string& body) {
  DBusMessage* m = dbus_message_new_signal("/org/example/BusBench", kInterface, "Message");
  if (!m) return false;
  dbus_message_set_destination(m, dest);
  const char* p = body.data();
  dbus_message_append_args(m, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &p, (int)body.size(), DBUS_TYPE_INVALID);
  bool ok = dbus_connection_send(c, m, nullptr);
  dbus_message_unref(m);
  return ok;
}

// A sending connection and a receiver, for one benchmark.
struct Pair {
  Receiver receiver;
  DBusConnection* sender = openConnection();
  ~Pair() { disconnect(sender); }
  bool ok(benchmark::State& state) {
    if (receiver.ok() && sender) return true;
    state.SkipWithError("no D-Bus connection");
    return false;
  }
};

void BM_DBusMessageKeptConnection(benchmark::State& state) {
  Pair pair;
  if (!pair.ok(state)) return;
  Receiver& receiver = pair.receiver;
  DBusConnection* sender = pair.sender;
  std::string msg(state.range(0), 'm');
  sendTo(sender, receiver.name(), msg);
  dbus_connection_flush(sender);
  receiver.waitFor(1);
  long sent = 0;
  syscount::CallCounter calls;
  for (auto _ : state) {
    sendTo(sender, receiver.name(), msg);
    sent++;
  }
  dbus_connection_flush(sender);
  receiver.waitFor(sent + 1);
  calls.report(state, sent);
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * (long)msg.size());
}
// Real time, as msgbus_bench: the daemon and the receiver work beside the loop.
BENCHMARK(BM_DBusMessageKeptConnection)->Arg(64)->Arg(4096)->UseRealTime();

void BM_DBusCastToCallbackLatency(benchmark::State& state) {
  Pair pair;
  if (!pair.ok(state)) return;
  Receiver& receiver = pair.receiver;
  DBusConnection* sender = pair.sender;
  const std::string msg = "{\"id\":1}";
  std::vector<double> us;
  long n = 0;
  syscount::CallCounter calls;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    sendTo(sender, receiver.name(), msg);
    dbus_connection_flush(sender);
    receiver.waitFor(++n);
    std::chrono::steady_clock::time_point t1;
    {
      std::lock_guard<std::mutex> l(receiver.mu);
      t1 = receiver.stamp;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  calls.report(state, n);
  syscount::reportLatency(state, std::move(us));
}
BENCHMARK(BM_DBusCastToCallbackLatency)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!gDaemon.start()) {
    fprintf(stderr, "msgbus_dbus_bench: dbus-daemon did not start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gDaemon.stop();
  return 0;
}
