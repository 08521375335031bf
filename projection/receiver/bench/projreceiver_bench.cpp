// Inbound media through the whole receiver: bytes per second from
// ProjReceiver::queueIncoming to a video sink's data callback, in clear and
// through TLS, and the latency from the fake phone's send to the callback on
// a running link. Outbound: input reports and sensor values per second from
// a session thread to the phone, sensors also while caching with a request
// racing them. Reports only; nothing here passes or fails.
#include <benchmark/benchmark.h>
#include <hu/clock.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fakephone/fakephone.h>
#include <fakephone/headunit.h>
#include <proj/input_source.h>
#include <proj/media_sink.h>
#include <proj/receiver.h>
#include <proj/sensor_source.h>

#include <projproto/control.pb.h>
#include <projproto/input.pb.h>
#include <projproto/sensors.pb.h>

namespace {

using fakephone::Bytes;
using Clock = std::chrono::steady_clock;

using QuietController = fakephone::QuietController;

// Counts delivered bytes; optionally measures send-to-callback time, the
// phone having put its send time (steady clock, ns) into the time stamp.
class VideoCounter : public proj::IVideoSinkCallbacks {
 public:
  void dataAvailableCallback(int, uint64_t, uint8_t*, uint32_t) override {}
  void dataAvailableCallback(int, uint64_t ts, const proj::shared_ptr<proj::IoBuffer>&, uint8_t*,
                             uint32_t length) override {
    bytes.fetch_add(length, std::memory_order_relaxed);
    if (!timing) return;
    const uint64_t now = Clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
    std::lock_guard<std::mutex> l(mu);
    latencies.push_back(static_cast<double>(now - ts) / 1000.0);
    cv.notify_all();
  }
  void codecConfigCallback(uint8_t*, uint32_t) override {}
  int setupCallback(int) override { return 0; }
  void playbackStartCallback(int) override {}
  void playbackStopCallback(int) override {}
  void sourceVideoConfigCallback(int) override {}
  void videoFocusCallback(int, int) override {}

  std::atomic<uint64_t> bytes{0};
  bool timing = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> latencies;  // microseconds
};

Bytes mediaData(uint64_t ts, size_t payload) {
  Bytes m(10 + payload, 0x5A);
  m[0] = m[1] = 0;
  for (int i = 0; i < 8; i++) m[2 + i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
  return m;
}

// A receiver driven by hand: this thread plays the reader, a helper thread
// the writer, whose frames the phone side reads.
struct InboundRig {
  fakephone::TestPki pki;
  proj::shared_ptr<proj::ProjReceiver> rx{new proj::ProjReceiver};
  VideoCounter* counter = new VideoCounter;
  proj::VideoSink sink{&rx->router(), 1};
  std::unique_ptr<fakephone::TlsServer> phone;
  std::thread writer;
  std::mutex mu;
  std::condition_variable cv;
  fakephone::FrameDecoder out;
  fakephone::Reassembler joiner;
  uint8_t channel = 0;
  bool ok = false;
  std::atomic<bool> up{false};

  explicit InboundRig(bool tls) {
    const fakephone::KeyPair hu = pki.headUnit();
    rx->controller().setClientCreds(pki.rootCertPem().c_str(), hu.certPem.c_str(),
                                    hu.keyPem.c_str());
    rx->init(proj::shared_ptr<proj::IControllerCallbacks>(new QuietController));
    sink.setMediaCodecType(3);
    sink.addSupportedConfiguration(2, 30, 0, 0, 160, 160, 0, 0);
    sink.registerCallbacks(proj::shared_ptr<proj::IVideoSinkCallbacks>(counter));
    rx->registerService(&sink);
    writer = std::thread([this] {
      proj::IoBuffer buf;
      while (rx->getEncodedFrame(&buf)) {
        // Once the link is up nobody reads the answers (the sink's
        // acknowledgements): keeping them would grow the decoder's buffer
        // for the whole run and time that instead of the inbound path.
        if (up.load()) continue;
        std::lock_guard<std::mutex> l(mu);
        out.feed(buf.raw(), buf.length());
        cv.notify_all();
      }
    });
    ok = tls ? connect() : clearOnChannelZero();
    up.store(true);
  }
  ~InboundRig() {
    rx->prepareShutdown();
    writer.join();
    rx->shutdown();
  }
  // Without TLS only channel 0 takes data: the sink stands in for the
  // controller there.
  bool clearOnChannelZero() {
    rx->router().setupMapping(1, 0);
    sink.onChannelOpened(0);
    return true;
  }
  bool nextMessage(Bytes* msg) {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      fakephone::WireFrame f;
      while (out.next(&f)) {
        if (f.flags & fakephone::kFlagEncrypted) {
          Bytes plain;
          if (!phone->decrypt(f.payload.data(), f.payload.size(), &plain)) return false;
          f.payload = plain;
        }
        if (joiner.add(f, msg)) return true;
      }
      if (cv.wait_for(l, std::chrono::seconds(5)) == std::cv_status::timeout) return false;
    }
  }
  void feed(const Bytes& frame) { rx->queueIncoming(frame.data(), frame.size()); }
  proj::shared_ptr<proj::IoBuffer> buffer(const Bytes& frame) {
    proj::shared_ptr<proj::IoBuffer> b = rx->allocateBuffer(static_cast<uint32_t>(frame.size()));
    memcpy(b->data(), frame.data(), frame.size());
    return b;
  }
  bool connect() {
    phone = std::make_unique<fakephone::TlsServer>(pki.rootCertPem(), pki.phone());
    rx->start();
    Bytes msg;
    if (!nextMessage(&msg) || fakephone::messageType(msg) != 1) return false;
    feed(fakephone::encodeFrame(0, fakephone::kFragUnfragmented,
                                fakephone::versionResponse(1, 5, 0)));
    for (;;) {
      if (!nextMessage(&msg)) return false;
      const int type = fakephone::messageType(msg);
      if (type == 4) break;
      if (type != 3) return false;
      Bytes reply;
      if (phone->handshake(msg.data() + 2, msg.size() - 2, &reply) < 0) return false;
      if (!reply.empty()) {
        feed(fakephone::encodeFrame(0, fakephone::kFragUnfragmented,
                                    fakephone::rawMessage(3, reply)));
      }
    }
    channel = 1;
    feed(fakephone::encodeFrame(
        channel, fakephone::kFragUnfragmented | fakephone::kFlagControl | fakephone::kFlagEncrypted,
        phone->encrypt(fakephone::channelOpenRequest(0, 1))));
    return nextMessage(&msg) && fakephone::messageType(msg) == 8;
  }
  Bytes frame(size_t frameSize) {
    const Bytes m = mediaData(1, frameSize - 10);
    if (!phone) return fakephone::encodeFrame(channel, fakephone::kFragUnfragmented, m);
    return fakephone::encodeFrame(channel,
                                  fakephone::kFragUnfragmented | fakephone::kFlagEncrypted,
                                  phone->encrypt(m));
  }
};

void BM_Inbound(benchmark::State& state) {
  const size_t frameSize = static_cast<size_t>(state.range(0));
  const bool tls = state.range(1) != 0;
  InboundRig rig(tls);
  if (!rig.ok) {
    state.SkipWithError("link set-up failed");
    return;
  }
  // TLS records carry sequence numbers, so each frame is encrypted once;
  // batches are made outside the timed part.
  // Frames come as the transport's reader hands them on: whole frames in
  // the receiver's buffers. Batches are small enough to stay in cache, as a
  // frame just read from the socket is; the receiver takes each buffer
  // over, so batches are made untimed.
  std::vector<proj::shared_ptr<proj::IoBuffer>> ready;
  size_t next = 0;
  const Bytes clear = tls ? Bytes() : rig.frame(frameSize);
  for (auto _ : state) {
    if (next == ready.size()) {
      state.PauseTiming();
      ready.clear();
      next = 0;
      for (int i = 0; i < 32; i++) ready.push_back(rig.buffer(tls ? rig.frame(frameSize) : clear));
      state.ResumeTiming();
    }
    rig.rx->queueIncoming(ready[next++]);
  }
  if (rig.counter->bytes.load() == 0) state.SkipWithError("nothing reached the sink");
  state.SetBytesProcessed(static_cast<int64_t>(rig.counter->bytes.load()));
  state.SetLabel(tls ? "tls" : "clear");
}
BENCHMARK(BM_Inbound)->ArgsProduct({{1024, 16128}, {0, 1}})->ArgNames({"frame", "tls"});

// From the phone's send to the data callback on a running link.
void BM_PhoneToCallbackLatency(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  fakephone::TestPki pki;
  const fakephone::KeyPair hu = pki.headUnit();
  proj::shared_ptr<proj::ProjReceiver> rx(new proj::ProjReceiver);
  auto* counter = new VideoCounter;
  counter->timing = true;
  proj::VideoSink sink(&rx->router(), 1);
  sink.registerCallbacks(proj::shared_ptr<proj::IVideoSinkCallbacks>(counter));
  rx->controller().setClientCreds(pki.rootCertPem().c_str(), hu.certPem.c_str(),
                                  hu.keyPem.c_str());
  rx->init(proj::shared_ptr<proj::IControllerCallbacks>(new QuietController));
  rx->registerService(&sink);
  int phoneFd, huFd;
  fakephone::FdTransport::socketPair(&phoneFd, &huFd);
  fakephone::FakePhone phone(std::make_unique<fakephone::FdTransport>(phoneFd), pki.rootCertPem(),
                             pki.phone());
  {
    fakephone::SocketTransport transport(rx, huFd);
    transport.start();
    rx->start();
    fakephone::FakePhone::Received r;
    if (phone.connect(5000) != 0 ||
        !phone.sendMessage(1, fakephone::channelOpenRequest(0, 1), true, true) ||
        !phone.receive(&r, 5000)) {
      state.SkipWithError("link set-up failed");
    } else {
      for (auto _ : state) {
        const size_t before = counter->latencies.size();
        const uint64_t now = Clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
        phone.sendMessage(1, mediaData(now, payload), true);
        std::unique_lock<std::mutex> l(counter->mu);
        if (!counter->cv.wait_for(l, std::chrono::seconds(5),
                                  [&] { return counter->latencies.size() > before; })) {
          state.SkipWithError("frame lost");
          break;
        }
      }
      std::vector<double> v;
      {
        std::lock_guard<std::mutex> l(counter->mu);
        v = counter->latencies;
      }
      if (!v.empty()) {
        std::sort(v.begin(), v.end());
        state.counters["p50_us"] = v[v.size() / 2];
        state.counters["p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
      }
    }
  }
  rx->shutdown();
}
BENCHMARK(BM_PhoneToCallbackLatency)->Arg(1024)->Arg(16118)->Iterations(300)->UseRealTime();

// A running link to the fake phone, with one endpoint registered by the
// caller; after set-up a phone thread counts what arrives on a channel.
struct OutboundRig {
  fakephone::TestPki pki;
  proj::shared_ptr<proj::ProjReceiver> rx{new proj::ProjReceiver};
  // The endpoint lives in the rig: the link ends (and tells it its
  // channel closed) before it goes.
  std::unique_ptr<proj::ProtocolEndpointBase> endpoint;
  std::unique_ptr<fakephone::FakePhone> phone;
  std::unique_ptr<fakephone::SocketTransport> transport;
  std::thread counter;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  uint8_t channel = 1;

  OutboundRig() {
    const fakephone::KeyPair hu = pki.headUnit();
    rx->controller().setClientCreds(pki.rootCertPem().c_str(), hu.certPem.c_str(),
                                    hu.keyPem.c_str());
    rx->init(proj::shared_ptr<proj::IControllerCallbacks>(new QuietController));
  }
  ~OutboundRig() {
    stop.store(true);
    if (counter.joinable()) counter.join();
    // The writer may be blocked on a full socket: closing our end frees it.
    if (phone) phone->link().close();
    transport.reset();
    rx->shutdown();
  }
  template <typename T, typename... Args>
  T& make(Args&&... args) {
    auto e = std::make_unique<T>(&rx->router(), std::forward<Args>(args)...);
    T& made = *e;
    endpoint = std::move(e);
    return made;
  }
  // Brings the link up and opens the channel to the endpoint's service.
  bool up(proj::ProtocolEndpointBase* endpoint) {
    rx->registerService(endpoint);
    int phoneFd, huFd;
    if (!fakephone::FdTransport::socketPair(&phoneFd, &huFd)) return false;
    phone = std::make_unique<fakephone::FakePhone>(std::make_unique<fakephone::FdTransport>(phoneFd),
                                                   pki.rootCertPem(), pki.phone());
    transport = std::make_unique<fakephone::SocketTransport>(rx, huFd);
    if (!transport->start()) return false;
    rx->start();
    fakephone::FakePhone::Received r;
    if (phone->connect(5000) != 0 ||
        !phone->sendMessage(channel, fakephone::channelOpenRequest(0, endpoint->serviceId()), true,
                            true) ||
        !phone->receive(&r, 5000)) {
      return false;
    }
    for (int i = 0; i < 2000 && !endpoint->isChannelOpen(); i++) hu_usleep(1000);
    return endpoint->isChannelOpen();
  }
  // One phone request and its answer, before counting starts.
  bool ask(uint16_t type, const google::protobuf::MessageLite& body) {
    fakephone::FakePhone::Received r;
    return phone->sendMessage(channel, fakephone::message(type, body), true) &&
           phone->receive(&r, 5000);
  }
  // From here on only the counting thread uses the phone.
  void startCounting(int type) {
    counter = std::thread([this, type] {
      fakephone::FakePhone::Received r;
      while (!stop.load()) {
        if (phone->receive(&r, 100) && r.channel == channel &&
            fakephone::messageType(r.message) == type) {
          received.fetch_add(1);
        }
      }
    });
  }
  // Waits (bounded) until the phone has n messages.
  bool waitReceived(uint64_t n) {
    for (int i = 0; i < 10000 && received.load() < n; i++) hu_usleep(1000);
    return received.load() >= n;
  }
};

// Key reports from a session thread through TLS to the phone.
void BM_InputReportsToPhone(benchmark::State& state) {
  OutboundRig rig;
  proj::InputSource& input = rig.make<proj::InputSource>(2);
  input.addSupportedKeyCode(19);
  projproto::KeyBindingRequest bind;
  bind.add_keycodes(19);
  if (!rig.up(&input) || !rig.ask(proj::INPUT_MESSAGE_KEY_BINDING_REQUEST, bind) ||
      !input.isBound(19)) {
    state.SkipWithError("link set-up failed");
    return;
  }
  rig.startCounting(proj::INPUT_MESSAGE_REPORT);
  uint64_t sent = 0;
  for (auto _ : state) {
    if (input.reportKey(sent, 19, (sent & 1) != 0, 0) == 0) sent++;
  }
  if (!rig.waitReceived(sent)) state.SkipWithError("reports lost");
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_InputReportsToPhone)->UseRealTime();

// Speed values: with the phone's request in place every value goes out; in
// the caching state a second thread keeps requesting and cancelling the
// sensor, as the reader thread would, so values go to the cache or out.
void BM_SensorReports(benchmark::State& state) {
  const bool caching = state.range(0) != 0;
  OutboundRig rig;
  proj::SensorSource& sensors =
      rig.make<proj::SensorSource>(0, std::vector<int>{}, std::vector<int>{});
  sensors.registerSensor(proj::SENSOR_SPEED);
  projproto::SensorRequest req;
  req.set_type(proj::SENSOR_SPEED);
  req.set_min_update_period(0);
  if (!rig.up(&sensors) || (!caching && !rig.ask(proj::SENSOR_MESSAGE_REQUEST, req))) {
    state.SkipWithError("link set-up failed");
    return;
  }
  rig.startCounting(proj::SENSOR_MESSAGE_BATCH);
  std::atomic<bool> done{false};
  std::thread requester;
  if (caching) {
    requester = std::thread([&] {
      projproto::SensorRequest r = req;
      for (int64_t i = 0; !done.load(); i++) {
        r.set_min_update_period((i & 1) ? -1 : 0);
        sensors.handleSensorRequest(r);
      }
    });
  }
  int32_t speed = 0;
  for (auto _ : state) sensors.reportSpeedData(speed++, true, false, false, 0);
  done.store(true);
  if (requester.joinable()) requester.join();
  if (!caching && !rig.waitReceived(static_cast<uint64_t>(speed))) {
    state.SkipWithError("values lost");
  }
  state.SetItemsProcessed(speed);
  state.SetLabel(caching ? "caching, request racing" : "requested");
}
BENCHMARK(BM_SensorReports)->Arg(0)->Arg(1)->ArgName("caching")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
