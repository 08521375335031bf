// A player's decoding thread inside a decode while another thread closes
// the decoder: the decode is held inside the library (at a host function or
// a test seam it calls) until the close has begun. The close waits for it,
// the decode ends with its answer, decodes that start meanwhile are
// refused, and the decoder's memory goes once.
#include <dec_records.h>
#include <dmx_records.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/failalloc.h>
#include <hu/testproc.h>
#include <mediahost.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "call_hold.h"
#include "media_files.h"

extern "C" void mp2_dec_set_status_hook(int32_t (*hook)(int32_t));
extern "C" void vorbis_dec_set_synthesis_hook(int32_t (*hook)(int32_t));

using mediatest::media;
using mediatest::read_file;

namespace {

mediatest::CallHold g_hold;
media_copy_fn g_copy = nullptr;

void* HeldCopy(void* d, const void* s, size_t n) {
  g_hold.on_call();
  return g_copy(d, s, n);
}
int32_t HeldStatus(int32_t status) {
  g_hold.on_call();
  return status;
}

// One decoder: its stream, opened on a host, and the player's calls.
struct Decoder {
  virtual ~Decoder() = default;
  bool open(mediahost::Host& host) { return prepare(host) && init(); }
  // The stream and the init record; then the init itself.
  virtual bool prepare(mediahost::Host& host) = 0;
  virtual bool init() = 0;
  // One decode of the player's thread, on its own copy of the handle.
  virtual int32_t play(void* handle) = 0;
  // A decode that needs no stream; true when it was refused.
  virtual bool refused(void* handle) = 0;
  virtual int32_t close(void* handle) = 0;
  // The handle argument's target as the player keeps it.
  virtual void* handle() = 0;
};

struct Wmv : Decoder {
  std::vector<std::vector<uint8_t>> packets;
  size_t next = 0;
  void* dec = nullptr;
  wmv_init_record rec_{};
  bool prepare(mediahost::Host& host) override {
    std::string path = media("wmv1.avi");  // no codec private data to pass
    avi_open_record rec{};
    rec.host = host.common();
    rec.name = path.c_str();
    void* avi = nullptr;
    avi_open_out info{};
    if (QVR_AVI_DMX(MEDIA_OP_OPEN, &avi, &rec, &info) != 0) return false;
    wmv_init_record& init = rec_;
    init.mem = {rec.host.alloc, rec.host.free, HeldCopy, rec.host.fill, rec.host.realloc, rec.host.move};
    init.fourcc = info.video[0].fourcc;
    init.width = info.video[0].width;
    init.height = info.video[0].height;
    dmx_packet_out p{};
    while (packets.size() < 30 && QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &avi, nullptr, &p) == 0)
      packets.emplace_back(p.data, p.data + p.size);
    QVR_AVI_DMX(MEDIA_OP_CLOSE, &avi, nullptr, nullptr);
    g_copy = rec.host.copy;
    return !packets.empty();
  }
  bool init() override { return QVR_WMV78_DEC(0, &dec, &rec_, nullptr) == 0; }
  int32_t play(void* h) override {
    const auto& p = packets[next++ % packets.size()];
    media_packet_in in{p.data(), p.size()};
    uintptr_t planes[3] = {};
    wmv_decode_out out{planes, 0, 0};
    return QVR_WMV78_DEC(2, &h, &in, &out);
  }
  bool refused(void* h) override {
    media_packet_in in{nullptr, 0};
    wmv_decode_out out{nullptr, 0, 99};  // a decoder there reports no picture
    QVR_WMV78_DEC(2, &h, &in, &out);
    return out.status == 99;
  }
  int32_t close(void* h) override { return QVR_WMV78_DEC(4, &h, nullptr, nullptr); }
  void* handle() override { return dec; }
};

struct Mp2 : Decoder {
  std::vector<uint8_t> data;
  mp2_stream_record stream{};
  media_pcm_record pcm{};
  std::vector<int16_t> out = std::vector<int16_t>(1152 * 2);
  void* dec = nullptr;
  mp2_init_record rec{};
  bool prepare(mediahost::Host& host) override {
    data = read_file(media("mpeg1.mp2"));
    media_host_record h = host.common();
    stream.data = data.data();
    stream.available = data.size();
    pcm.interleaved = 1;
    pcm.out = out.data();
    rec.stream = &stream;
    rec.pcm = &pcm;
    rec.alloc = h.alloc;
    rec.free = h.free;
    rec.further = reinterpret_cast<void*>(h.copy);
    rec.fill = h.fill;
    mp2_dec_set_status_hook(HeldStatus);
    return !data.empty();
  }
  bool init() override { return QVR_MP2_DEC(DEC_OP_INIT, &dec, &rec, nullptr) == 0; }
  int32_t play(void* h) override {
    int32_t r = QVR_MP2_DEC(DEC_OP_DECODE, &h, &stream, &pcm);
    if (r == -4 || stream.available == 0) {  // the end: from the start again
      stream.data = data.data();
      stream.available = data.size();
    }
    return r;
  }
  bool refused(void* h) override {
    mp2_stream_record empty = stream;
    empty.available = 0;
    media_pcm_record p = pcm;
    return QVR_MP2_DEC(DEC_OP_DECODE, &h, &empty, &p) == -1;  // with an instance: more data needed
  }
  int32_t close(void* h) override { return QVR_MP2_DEC(DEC_OP_CLOSE, &h, nullptr, nullptr); }
  void* handle() override { return dec; }
  ~Mp2() override { mp2_dec_set_status_hook(nullptr); }
};

struct Vorbis : Decoder {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> headers;
  media_pcm_record pcm{};
  std::vector<int16_t> out = std::vector<int16_t>(VORBIS_CONVBUFFER_SAMPLES);
  std::vector<int16_t> probe_out = std::vector<int16_t>(VORBIS_CONVBUFFER_SAMPLES);
  size_t next = 3;
  int32_t slot = 0;
  vorbis_init_record rec{};
  bool prepare(mediahost::Host& host) override {
    packets = mediahost::ogg_packets(read_file(media("vorbis2.ogg")));
    headers = mediahost::vorbis_headers(packets);
    rec = host.vorbis(headers, &pcm, 0);
    pcm.out = out.data();
    vorbis_dec_set_synthesis_hook(HeldStatus);
    return packets.size() > 4;
  }
  bool init() override { return QVR_VORBIS_DEC(DEC_OP_INIT, &slot, &rec, nullptr) == 0; }
  int32_t play(void* h) override {
    if (next >= packets.size()) next = 3;
    const auto& p = packets[next++];
    media_packet_in in{p.data(), p.size()};
    return QVR_VORBIS_DEC(DEC_OP_DECODE, h, &in, &pcm);
  }
  bool refused(void* h) override {
    media_packet_in in{nullptr, 0};
    media_pcm_record p{};
    p.out = probe_out.data();
    return QVR_VORBIS_DEC(DEC_OP_DECODE, h, &in, &p) == -1;  // a busy slot takes an empty packet
  }
  int32_t close(void* h) override { return QVR_VORBIS_DEC(DEC_OP_CLOSE, h, nullptr, nullptr); }
  void* handle() override { return &slot; }
  ~Vorbis() override { vorbis_dec_set_synthesis_hook(nullptr); }
};

struct Case {
  const char* name;
  std::function<std::unique_ptr<Decoder>()> make;
  std::set<int32_t> answers;
  int holds;  // the held pass is one of the first `holds` through the hold point
  int32_t secondClose;  // a second close's answer while the first waits
};

TEST(DecoderCloseRace, CloseWhileADecodeIsInProgress) {
  const Case cases[] = {
      {"wmv", [] { return std::unique_ptr<Decoder>(new Wmv); }, {0, -1, -3, -4, -5}, 600, 0},
      {"mp2", [] { return std::unique_ptr<Decoder>(new Mp2); }, {0, -4, -5, -7, -15}, 8, -1},
      {"vorbis", [] { return std::unique_ptr<Decoder>(new Vorbis); }, {0, -11}, 8, 0},
  };
  std::mt19937 rng(162);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 34; round++) {
      mediahost::Host host;
      std::unique_ptr<Decoder> d = c.make();
      ASSERT_TRUE(d->open(host));
      // Each thread keeps its own copy of what the handle argument points to
      // (the Vorbis slot number is the same in both).
      void* theirs = d->handle();
      g_hold.arm(1 + (int)(rng() % c.holds));
      std::atomic<bool> stop{false};
      std::atomic<int32_t> strange{0};
      std::thread player([&, mine = theirs] {
        while (!stop.load()) {
          int32_t r = d->play(mine);
          if (!c.answers.count(r)) strange.store(r == 0 ? 1 : r);
        }
      });
      const bool held = g_hold.wait_held();
      stop.store(true);
      if (!held) {
        g_hold.release();
        player.join();
        FAIL() << "round " << round << ": no decode held";
      }
      int32_t closed = 12345;
      std::thread closer([&] { closed = d->close(theirs); });
      const int64_t deadline = hu_clock_monotonic_ns() + 10'000'000'000;
      bool refused = false;
      while (!(refused = d->refused(theirs)) && hu_clock_monotonic_ns() < deadline) std::this_thread::yield();
      EXPECT_TRUE(refused) << "round " << round;
      // A second close meanwhile (another thread of the player) returns at
      // once with its answer: the first frees the gate it would wait on.
      auto second = std::async(std::launch::async, [&, again = theirs] { return d->close(again); });
      EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << "round " << round << ": a second close waits for the decode";
      g_hold.release();
      player.join();
      closer.join();
      EXPECT_EQ(closed, 0) << "round " << round;
      EXPECT_EQ(second.get(), c.secondClose) << "round " << round;
      EXPECT_EQ(strange.load(), 0) << "round " << round;
      EXPECT_EQ(host.live_blocks(), 0) << "round " << round;
    }
  }
}

// A decoder's init with each of its allocations failing (the host's and
// the library's own) and with 0 to 5 descriptors free: done, or refused;
// never an exception; once closed (a refused init leaves nothing to close)
// no block and no descriptor kept. The Vorbis decoder only short of
// descriptors: the Tremor library inside it writes through a block its own
// allocation did not get.
TEST(DecoderShortage, InitShortOfMemoryOrDescriptorsKeepsNothing) {
  hu::test::start_hang_guard();
  const struct {
    const char* name;
    std::function<std::unique_ptr<Decoder>()> make;
    bool allocations;
  } cases[] = {
      {"wmv", [] { return std::unique_ptr<Decoder>(new Wmv); }, true},
      {"mp2", [] { return std::unique_ptr<Decoder>(new Mp2); }, true},
      {"vorbis", [] { return std::unique_ptr<Decoder>(new Vorbis); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = hu::test::process_fds(getpid());
    auto host = std::make_unique<mediahost::Host>();
    std::unique_ptr<Decoder> d = c.make();
    ASSERT_TRUE(d->prepare(*host));
    const auto check = [&](const std::string& at, bool done) {
      if (done) d->close(d->handle());
      EXPECT_EQ(host->live_blocks(), 0) << at;
      EXPECT_EQ(fds, hu::test::process_fds(getpid())) << at;
      d.reset();
      host.reset();  // one host at a time
      host = std::make_unique<mediahost::Host>();
      d = c.make();
      ASSERT_TRUE(d->prepare(*host)) << at;
    };
    if (c.allocations) {
      hu::test::walk_failing_allocations(c.name, [&] { return d->init(); },
                                         [&](long n, bool, bool done) { check("allocation " + std::to_string(n), done); });
    }
    hu::test::walk_descriptor_limits(c.name, [&] { return d->init(); },
                                     [&](int extra, bool done) { check(std::to_string(extra) + " free", done); });
    d.reset();
  }
}

}  // namespace
