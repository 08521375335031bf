// Board operations on the simulated board: time and I2C bytes per operation
// (waits kept out by a clock that jumps whenever something sleeps), and a
// "volume" command over the daemon's socket.
#include <benchmark/benchmark.h>
#include <dspboard/dspboard.h>
#include <husim/dsp.h>
#include <husim/dspboard.h>
#include <husim/miscctrl.h>

#include "DiranaControlDaemon.h"

#include <cutils/sockets.h>
#include <hu/clock.h>
#include <hu/pathroot.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Shared fixture of simulated devices plus a thread that drives the virtual clock. The constructor
// sets the root directory before it creates any device.
struct World {
  hu::sim::Board* board;
  hu::sim::SettingsStore* store;
  hu::sim::BoardCard* card;
  hu::sim::MiscCtrl* misc;
  hu::sim::QuickRadio* qradio;
  std::atomic<bool> run{true};
  std::thread clock;

  World() {
    char tmpl[] = "/tmp/hu-dspboard-bench-XXXXXX";
    hu_set_root(mkdtemp(tmpl));
    setenv("HU_LOG_QUIET", "1", 1);
    int fd = open("/dev/null", O_RDONLY);  // no terminal: printers go to the (quiet) log
    dup2(fd, STDIN_FILENO);
    close(fd);
    board = new hu::sim::Board();
    store = new hu::sim::SettingsStore();
    card = new hu::sim::BoardCard(0);
    misc = new hu::sim::MiscCtrl();
    qradio = new hu::sim::QuickRadio();
    hu_clock_virtual_enable();
    // Every wait of the board ends at once.
    clock = std::thread([this] {
      // A zero result moves the clock on one second, so a 300 ms wait ends after one jump and a
      // 2.5 s wait after three.
      while (run)
        if (hu_clock_wait_sleepers(1, 20) == 0) hu_clock_advance_ns(1000000000LL);
    });
  }
  // Sums the message data both buses hold since the last clear(), so without a clear between
  // readings the same bytes count twice.
  size_t bytes() const {
    size_t n = 0;
    for (const auto* bus : {&board->dsp_bus, &board->preamp_bus})
      for (const auto& t : bus->transcript())
        for (const auto& m : t.msgs) n += m.data.size();
    return n;
  }
  void clear() {
    board->dsp_bus.clear();
    board->preamp_bus.clear();
    card->clear_sets();
    misc->clear();
    store->clear();
  }
};

// Built on first use and never deleted: the clock thread keeps using the object, and destroying a
// joinable std::thread ends the process.
World& world() {
  static World* w = new World();
  return *w;
}

krv500_d3_dev* openBoard(int hw) {
  world().store->set_hw_version(hw);
  krv500_d3_dev* dev = krv500_d3_open("/dev/i2c-0", 0, 0);
  dev->is_first_mode = 0;
  krv500_d3_route_change_main(dev, 0x20000, 20, 1);
  return dev;
}

// Runs op each iteration; reports I2C bytes per operation.
template <class Op>
void measure(benchmark::State& state, int hw, Op op) {
  World& w = world();
  // The library may call a benchmark several times with different iteration counts, so each call
  // opens its own device and closes it at the end.
  krv500_d3_dev* dev = openBoard(hw);
  size_t bytes = 0;
  int64_t n = 0;
  for (auto _ : state) {
    op(dev, n);
    state.PauseTiming();
    bytes += w.bytes();
    w.clear();
    n++;
    state.ResumeTiming();
  }
  state.counters["i2c_bytes_per_op"] = n ? (double)bytes / (double)n : 0;
  krv500_d3_close(dev);
}

void main_volume_preamp(benchmark::State& s) {
  // Steps run from 10 to 29 and wrap (n = 19 gives 29, n = 20 gives 10), so consecutive calls
  // never repeat a step.
  measure(s, 0xC3, [](krv500_d3_dev* d, int64_t n) { krv500_d3_main_volume(d, 10 + (int)(n % 20)); });
}
void main_volume_dsp(benchmark::State& s) {
  measure(s, 0x10, [](krv500_d3_dev* d, int64_t n) { krv500_d3_main_volume(d, 10 + (int)(n % 20)); });
}
void balance(benchmark::State& s) {
  // Covers -15 to 15: n = 0 gives -15, n = 30 gives 15, n = 31 starts again.
  measure(s, 0xC3, [](krv500_d3_dev* d, int64_t n) { krv500_d3_balance(d, (int)(n % 31) - 15); });
}
void peq_preset(benchmark::State& s) {
  measure(s, 0xC3, [](krv500_d3_dev* d, int64_t n) { krv500_d3_peq_preset(d, (int)(n % 10)); });
}
void cross_over(benchmark::State& s) {
  measure(s, 0xC3, [](krv500_d3_dev* d, int64_t n) {
    const int g = (int)(n % 12);  // a new setting every time
    // With n = 5 the arguments are 0x255, 0x153 and 0x357; only the middle digit follows g.
    krv500_d3_cross_over(d, (2 << 8) | (g << 4) | 5, (1 << 8) | (g << 4) | 3, (3 << 8) | (g << 4) | 7);
  });
}
void route_change(benchmark::State& s) {
  // Starts with 0x400000, then alternates, so each call differs from the one before and the first
  // from the 0x20000 set in openBoard.
  measure(s, 0xC3, [](krv500_d3_dev* d, int64_t n) { krv500_d3_route_change_main(d, n % 2 ? 0x10000 : 0x400000, 20, 1); });
}

bool readReply(int fd) {
  char c;
  for (;;) {
    if (recv(fd, &c, 1, 0) != 1) return false;
    if (c == 0) return true;
  }
}

// "volume 8192 9 15" (navigation step), then a line that is answered, so
// the round trip ends when the volume is set.
void volume_round_trip(benchmark::State& state) {
  World& w = world();
  // A static local, so repeated calls share one daemon and the socket is reserved once, before the
  // daemon is constructed.
  static dspd::DiranaControlDaemon* daemon = [] {
    hu_init_reserve_socket("dspd", SOCK_STREAM, 0600);
    auto* d = new dspd::DiranaControlDaemon("dspd");
    d->service()->initHw(false);
    d->startListener();
    return d;
  }();
  (void)daemon;
  int fd = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  const char first[] = "1 mode 4096 3 2 10";
  send(fd, first, sizeof first, MSG_NOSIGNAL);
  // The literal is split because "\03" would be read as one octal escape. sizeof counts both zero
  // bytes, so one send carries two complete commands.
  const char cmd[] = "2 volume 8192 9 15\0" "3 volume";
  for (auto _ : state) {
    send(fd, cmd, sizeof cmd, MSG_NOSIGNAL);
    readReply(fd);
    state.PauseTiming();
    w.clear();
    state.ResumeTiming();
  }
  close(fd);
}

}  // namespace

BENCHMARK(main_volume_preamp);
BENCHMARK(main_volume_dsp);
BENCHMARK(balance);
// Measures by wall time, since this thread's CPU time leaves out periods when it is blocked.
BENCHMARK(peq_preset)->UseRealTime();
BENCHMARK(cross_over)->UseRealTime();
BENCHMARK(route_change)->UseRealTime();
BENCHMARK(volume_round_trip)->UseRealTime();
BENCHMARK_MAIN();
