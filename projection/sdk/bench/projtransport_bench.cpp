// Transport figures: bytes from a TCP loopback phone through the Wi-Fi
// accessory and its ring to the receiver's read, and the cost of one 16 KB
// bulk transfer through the USB adapter library in a JVM.
#include "bench_jvm.h"
#include <aap/aap_transport.h>
#include <aap/android_usb.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <jni.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <proj/receiver.h>

namespace {

// A connected TCP pair on 127.0.0.1: {phone, head unit}.
bool tcpPair(int* phone, int* hu) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(l);
    return false;
  }
  *phone = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(*phone, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  *hu = ::accept(l, nullptr, nullptr);
  ::close(l);
  return *hu >= 0;
}

void nothing(AAP_TransDeviceInfo*, AAP_TransDevStatusType, void*) {}

// Throughput, and the time from a chunk sent to the same chunk read.
void BM_WifiToRead(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  int phone = -1, hu = -1;
  if (!tcpPair(&phone, &hu)) {
    state.SkipWithError("no loopback pair");
    return;
  }
  AAP_TransConfig cfg{};
  cfg.device.device_type = AAP_TRANS_DEV_WIFI;
  proj::shared_ptr<proj::ProjReceiver> rx{new proj::ProjReceiver};
  proj::shared_ptr<aap::Accessory> acc(new aap::WiFiAccessory(nothing, nullptr, &cfg, hu));
  acc->prepare_device();
  acc->start_transport_reader_thread();
  std::vector<uint8_t> out(chunk, 0x5A), in(chunk);
  for (auto _ : state) {
    if (::send(phone, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      state.SkipWithError("send failed");
      break;
    }
    if (acc->read_from_circ_buf(in.data(), static_cast<uint32_t>(in.size())) != static_cast<int32_t>(chunk)) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk));
  acc->abort_reads();
  acc->aap_stop();
  acc.reset();
  ::close(phone);
}
BENCHMARK(BM_WifiToRead)->Arg(1024)->Arg(16384)->Arg(65536)->UseRealTime();

// The whole receiver transport: AAPTransport::read as the receiver's reader
// calls it, fed by a phone streaming on its own thread.
void BM_WifiStreamThroughTransport(benchmark::State& state) {
  int phone = -1, hu = -1;
  if (!tcpPair(&phone, &hu)) {
    state.SkipWithError("no loopback pair");
    return;
  }
  AAP_TransConfig cfg{};
  cfg.device.device_type = AAP_TRANS_DEV_WIFI;
  proj::shared_ptr<proj::ProjReceiver> rx{new proj::ProjReceiver};
  proj::shared_ptr<aap::Accessory> acc(new aap::WiFiAccessory(nothing, nullptr, &cfg, hu));
  acc->prepare_device();
  acc->start_transport_reader_thread();
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::vector<uint8_t> b(16384, 0x33);
    while (!stop.load())
      if (::send(phone, b.data(), b.size(), MSG_NOSIGNAL) <= 0) return;
  });
  std::vector<uint8_t> in(16384);
  int64_t bytes = 0;
  {
    struct Reader : aap::AAPTransport {
      using AAPTransport::AAPTransport;
    } t(rx, acc);
    for (auto _ : state) {
      int n = t.read(in.data(), in.size());
      if (n <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      bytes += n;
    }
    stop.store(true);
    ::shutdown(phone, SHUT_RDWR);
  }
  feeder.join();
  ::close(phone);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_WifiStreamThroughTransport)->UseRealTime();

// ------------------------------------------------------------------- USB

JavaVM* g_vm = nullptr;

// A JVM with the Java double of the USB class and libprojusb loaded into it.
bool jvm() {
  static bool ok = (g_vm = projbench::start_jvm(PROJTRANSPORT_CLASSES, PROJTRANSPORT_LIBDIR, "projusb")) != nullptr;
  return ok;
}

void BM_UsbBulk16K(benchmark::State& state) {
  const bool write = state.range(0) != 0;
  const bool attached = state.range(1) != 0;
  if (!jvm()) {
    state.SkipWithError("no JVM");
    return;
  }
  JNIEnv* env = nullptr;
  if (attached) g_vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
  std::vector<uint8_t> buf(16384, 0x11);
  for (auto _ : state) {
    int32_t r = write ? android_usb_bulk_transfer_write(buf.data(), 16384, 500)
                      : android_usb_bulk_transfer_read(buf.data(), 16384, 1200);
    if (r != 16384) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  if (attached) g_vm->DetachCurrentThread();
  state.SetBytesProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_UsbBulk16K)->ArgNames({"write", "attached"})->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0});

}  // namespace

int main(int argc, char** argv) {
  // On its own thread: the JVM expects to be created off the primordial thread.
  int rc = 0;
  std::thread t([&] {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      rc = 1;
      return;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  });
  t.join();
  // The JVM's own threads keep running: leave without tearing it down.
  std::fflush(nullptr);
  _exit(rc);
}
