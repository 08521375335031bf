// Figures: building and parsing a 1,000-parameter control message, payloads
// per second from a host thread through the event thread, received control
// messages per second through the event thread to the host's notify, and the
// build time of IdentificationInformation; EA datagrams per second through
// the host link send; a 1,000-item media-library update to its host event.
#include <iap2vendor/iAP2ControlFeatures.h>
#include <iap2vendor/iAP2SessCtrl.h>
#include <iap2vendor/iAP2Session.h>
#include <iap2vendor/iAP2SessionPacket.h>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include "iap2bringup.h"
#include "iap2identity.h"
#include "iap2sim/control.h"
#include "iap2sim/phone.h"
#include "iap2testhost.h"

namespace {

// Times the packet code directly and the session layer through a test host. The direct cases build
// or parse one table of parameters; the threaded cases queue messages from the benchmark's thread
// and try again whenever the queue refuses one; the inline cases switch the session thread off so
// that the work is done inside the timed call. That switch takes no session, so it outlasts the
// host, and each inline case turns it back on before returning. Callbacks are plain functions with
// no state of their own, so their results come back through globals.
constexpr int kParams = 1000;
const uint8_t kValue[] = {0x00, 0x01, 0x02, 0x03};

// Rows hold a pointer to kValue rather than a copy, so the table can be returned and moved freely.
// On the wire a parameter is a two-byte length, a two-byte id and the value, here 8 bytes, so
// 1,000 of them plus the six-byte message header make 8,006 bytes.
std::vector<iAP2SessionPacketParam_st> makeTable() {
  std::vector<iAP2SessionPacketParam_st> t(kParams);
  for (int i = 0; i < kParams; ++i) {
    // A row for building has 1 in its first field and carries length and data. The parse table
    // further down has 0 there and a callback in the last field instead.
    t[i] = {1, uint16_t(i), kiAP2ParamTypeUint32, 4, kValue, nullptr};
  }
  return t;
}

void BM_Build1000(benchmark::State& state) {
  auto table = makeTable();
  uint64_t bytes = 0;
  for (auto _ : state) {
    iAP2SessionPacket* p = iAP2SessionPacketMakePacketUsingParamList(
        nullptr, 1, nullptr, 0, 0x4C04, table.data(), kParams, "bench");
    // The length has to be read before the packet is destroyed at the end of the pass.
    bytes += p->length;
    benchmark::DoNotOptimize(p->data);
    iAP2SessionPacketDestroy(p);
  }
  state.counters["messages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_Build1000);

uint64_t gSum = 0;
// Parse callback: decodes one value into a local and adds it to gSum, which keeps the decoding
// from being optimized away. The last argument of the decode call is the room in v, four bytes.
int32_t sumValue(uint8_t* d, int32_t len, uint16_t type, void*, uint8_t, uint16_t) {
  uint32_t v = 0;
  iAP2SessionPacketParseDataByType(d, len, type, &v, 4);
  gSum += v;
  return 4;
}

// Builds one packet up front and parses it again on every pass, so building is not part of the
// time.
void BM_Parse1000(benchmark::State& state) {
  auto build = makeTable();
  iAP2SessionPacket* p = iAP2SessionPacketMakePacketUsingParamList(
      nullptr, 1, nullptr, 0, 0x4C04, build.data(), kParams, "bench");
  std::vector<iAP2SessionPacketParam_st> table(kParams);
  // The ids are the same 0 to 999 the packet was built with, so each parameter has a row. Length
  // and data stay empty because the value arrives through sumValue.
  for (int i = 0; i < kParams; ++i) table[i] = {0, uint16_t(i), kiAP2ParamTypeUint32, 0, nullptr, sumValue};
  for (auto _ : state) {
    // Parameters begin after the six header bytes: two start bytes, two of total length, two of
    // message id. Of the 8,006 bytes, 8,000 are parsed.
    iAP2SessionPacketParseParamList(table.data(), kParams, p->data + 6, int32_t(p->length - 6),
                                    nullptr, "bench");
  }
  benchmark::DoNotOptimize(gSum);
  state.counters["messages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  // Uses p->length, so it must stay ahead of the destroy below.
  state.SetBytesProcessed(int64_t(state.iterations()) * p->length);
  iAP2SessionPacketDestroy(p);
}
BENCHMARK(BM_Parse1000);

// Control messages of an id no table row takes: routed, looked up, dropped.
void BM_EventThreadPayloads(benchmark::State& state) {
  iap2test::Host host;
  host.setQueueCapacity(4096);
  iAP2SessionSetUsedThread(1);
  // The thread handle is kept in the host's session while the benchmark runs, then handed to
  // iAP2SessionDeinit and cleared.
  host.session()->sessionThread = iAP2SessionInit(host.link());
  size_t size = size_t(state.range(0));
  std::vector<uint8_t> payload(size, 0x5A);
  // The size passed covers the header too: the argument 64 means 64 bytes in all, 58 of them
  // filler.
  iAP2SessionPacketInitHeader(payload.data(), 0x9999, uint16_t(size));
  uint64_t sent = 0;
  for (auto _ : state) {
    // Only a result of 1 means the payload was accepted. The same payload is offered until then,
    // so sent counts accepted payloads and not attempts.
    while (iAP2SessionDispatchMsg(host.link(), payload.data(), uint32_t(payload.size()), 1) != 1) {
      std::this_thread::yield();  // queue full: let the event thread catch up
    }
    ++sent;
  }
  // Lets the queue drain before the thread is taken down. The timer has already stopped here, so
  // payloads still queued when the loop ends are counted in the rate but their handling is not
  // timed.
  host.waitQueued(0, 60000);
  iAP2SessionDeinit(host.session()->sessionThread);
  host.session()->sessionThread = nullptr;
  state.counters["payloads/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(sent * payload.size()));
}
// The handling runs on another thread, so the rate is taken from wall time; the CPU time of the
// benchmark's own thread would leave that work out.
BENCHMARK(BM_EventThreadPayloads)->Arg(64)->Arg(1024)->UseRealTime();

// Atomic because the event thread increments it while the benchmark's thread reads it.
std::atomic<uint64_t> gNotified{0};
void countNotify(int, intptr_t, intptr_t, android::Parcel*) { gNotified++; }

// DeviceTimeUpdate messages from the host's thread to the notify callback.
void BM_ControlMessagesToNotify(benchmark::State& state) {
  iap2test::Host host;
  host.setQueueCapacity(4096);
  host.interface()->Notify_cb = countNotify;
  iAP2SessCtrlSetUsedSessionThread(1);
  android::Parcel ident;
  iap2test::IdentityConfig{}.write(ident);
  iap2test::Link link(host, &ident);
  // The total length 23 is the 6-byte header plus parameters of 12 and 5 bytes. Each parameter
  // length includes its own four bytes of length and id, which leaves values of 8 bytes and 1
  // byte. Changing a value's size means changing both lengths.
  std::vector<uint8_t> msg = {0x40, 0x40, 0, 23, 0x4E, 0x0B,  // DeviceTimeUpdate
                              0, 12, 0, 0, 0, 0, 0, 0, 0x29, 0xB9, 0x27, 0x00,
                              0, 5, 0, 2, 0xC4};
  // Reset after the link is up, so that a notify raised during bring-up is not counted, and on
  // every run, because the library calls this function several times and the global persists.
  gNotified = 0;
  uint64_t sent = 0;
  for (auto _ : state) {
    while (iAP2SessCtrlDispatchMsg(host.link(), msg.data(), uint32_t(msg.size()), 1) != 1) {
      std::this_thread::yield();
    }
    ++sent;
  }
  while (gNotified.load() < sent) std::this_thread::yield();
  state.counters["messages/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ControlMessagesToNotify)->UseRealTime();

// IdentificationInformation of a host with a few protocols, languages and
// components.
void BM_IdentificationInformationBuild(benchmark::State& state) {
  iap2test::Host host;
  // With the session thread off, the setup is handled on this thread and nothing runs beside the
  // timed builds.
  iAP2SessCtrlSetUsedSessionThread(0);
  iap2test::IdentityConfig cfg;
  cfg.protocols = {{"com.example.a", 1, 1, 1, 0}, {"com.example.b", 1, 2, 0, 0},
                   {"com.example.c", 0, 3, 0, 0}};
  cfg.languages = {"en", "de", "fr", "it", "es", "nl", "sv", "ja"};
  cfg.usb = {{"USB", 1, 1, 2, 0}};
  cfg.bt = 1;
  cfg.bts = {{"BT", 0, {1, 2, 3, 4, 5, 6}, 0}};
  android::Parcel ident;
  cfg.write(ident);
  iap2test::Link link(host, &ident);
  uint64_t bytes = 0;
  for (auto _ : state) {
    // There is no incoming message to answer, so the payload is null with length zero.
    iAP2SessionPacket* p =
        iAP2ControlIden_CreateIdentificationPacket(host.link(), 1, nullptr, 0, 0x1D01);
    bytes += p->length;
    iAP2SessionPacketDestroy(p);
  }
  iAP2SessCtrlSetUsedSessionThread(1);
  state.counters["builds/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_IdentificationInformationBuild);

// EA datagrams from the host through the library to the host's link send.
void BM_EaDatagramsToLinkSend(benchmark::State& state) {
  iap2test::Host host;
  android::Parcel id;
  iap2test::IdentityConfig{}.write(id);
  iAP2SessCtrlSetUsedSessionThread(0);
  {
    // The inner block ends the link's life before the session thread switch is turned back on
    // below.
    iap2test::Link link(host, &id);
    iAP2HostSession_st* hs = host.session();
    // The present EA session is destroyed before its pointer is overwritten. The new one gets a
    // data callback that ignores everything, since only sending is measured.
    iAP2SessCtrlDestroyEASession(hs->eaSession);
    hs->eaSession = iAP2SessCtrlCreateEASession(host.link(), hs->controlSession,
                                                [](int, int, int, void*) {});
    // The 7 here is the same number the Parcel below starts with; the two must agree for the
    // datagrams to belong to the session that was started.
    link.deliver(iap2sim::devea::start(1, 7));
    std::vector<uint8_t> data(size_t(state.range(0)), 0x5A);
    android::Parcel p;
    p.writeInt32(7);
    p.writeInt32(int32_t(data.size()));
    p.write(data.data(), data.size());
    int64_t n = 0;
    for (auto _ : state) {
      // Sending reads the Parcel and moves its position, so it is rewound to let one Parcel serve
      // every pass.
      p.setDataPosition(0);
      if (iAP2SessCtrlSendEaData(host.runLoop(), &p) != 1) state.SkipWithError("send failed");
      ++n;
      // The test host keeps what was sent; keep it small.
      if ((n & 1023) == 0) {
        // With 4,096-byte datagrams, the 1,024 sends between two clears hold about 4 MiB of data.
        // The timer is paused so that freeing them does not count.
        state.PauseTiming();
        host.clearSent();
        state.ResumeTiming();
      }
    }
    state.counters["datagrams/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(n * int64_t(data.size()));
  }
  iAP2SessCtrlSetUsedSessionThread(1);
}
BENCHMARK(BM_EaDatagramsToLinkSend)->Arg(64)->Arg(4096);

// A MediaLibraryUpdate of 1,000 items handled inline to its event Parcel;
// the process's peak resident size is reported beside the time.
size_t gLastParcel = 0;
// Each notify overwrites the size, so the last event's Parcel is the one reported; an event
// without a Parcel gives 0.
void keepParcelSize(int, intptr_t, intptr_t, android::Parcel* p) {
  gLastParcel = p != nullptr ? p->dataSize() : 0;
}
void BM_MediaLibraryUpdate1000(benchmark::State& state) {
  iap2test::Host host;
  host.interface()->Notify_cb = keepParcelSize;
  iAP2SessCtrlSetUsedSessionThread(0);
  android::Parcel ident;
  iap2test::IdentityConfig cfg;
  cfg.mla = 1;
  cfg.write(ident);
  iap2test::Link link(host, &ident);
  iap2sim::devmsg::LibraryUpdate u;
  u.uid = "LIB-1";
  for (int i = 0; i < 1000; ++i) {
    iap2sim::devmsg::MediaItem m;
    m.id = uint64_t(i) + 1;
    m.title = "Title " + std::to_string(i);
    m.artist = "Artist";
    m.album = "Album";
    m.types = {0};
    u.items.push_back(m);
  }
  // Encoded once outside the loop, so the time covers handling only.
  std::vector<uint8_t> msg = iap2sim::devmsg::mediaLibraryUpdate(u);
  for (auto _ : state) {
    // Dispatch takes a writable pointer, so every pass works on a fresh copy and msg stays intact.
    // Copying is part of the measured time.
    std::vector<uint8_t> copy = msg;
    iAP2SessCtrlDispatchMsg(host.link(), copy.data(), uint32_t(copy.size()), 1);
  }
  iAP2SessCtrlSetUsedSessionThread(1);
  // ru_maxrss is the high-water mark of the whole process, so benchmarks that ran earlier count as
  // well. Run this one alone for a figure of its own.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["message bytes"] = double(msg.size());
  state.counters["parcel bytes"] = double(gLastParcel);
  state.counters["peak RSS KiB"] = double(ru.ru_maxrss);
}
BENCHMARK(BM_MediaLibraryUpdate1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
