// Session figures over TCP loopback with an in-process fake phone: the start
// request to CONNECTED (version, TLS, service discovery included), and
// READY_TO_SWITCH to the second phone's CONNECTED (the first phone's
// bye-bye, teardown, new core and the second link included). p50 and p99
// are reported as counters.
#include <aap/aap_session.h>
#include <aap/plat_player_doubles.h>
#include <benchmark/benchmark.h>
#include <hu/logcapture.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fakephone/fakephone.h>
#include <proj/controller.h>
#include <projproto/control.pb.h>

namespace {

using Clock = std::chrono::steady_clock;

// Keeps what the session reports, so the benchmark thread can poll for it. The list grows until
// clear(), so an old event keeps matching has() until then.
struct Events {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, AAP_SessionInfo>> list;

  // A plain function, as the C interface needs; the object comes back through the user pointer
  // given at creation.
  static int cb(uint32_t, AAP_CommEvent* e, void* user) {
    auto* self = static_cast<Events*>(user);
    AAP_SessionInfo info{};
    // Copies no more than the smaller of the two sizes. A short payload leaves the rest of info
    // zero, and events of other types are stored with info all zero.
    if (e->type == E_AAP_EVENT_SESSION_STATUS && e->payload)
      memcpy(&info, e->payload, e->size < sizeof info ? e->size : sizeof info);
    std::lock_guard<std::mutex> l(self->lock);
    self->list.emplace_back(e->type, info);
    self->cv.notify_all();
    return 0;
  }
  // Without any, state and reason must both match exactly; with it the type alone decides, which
  // suits events that carry no session info.
  bool has(uint32_t type, uint32_t state = 0, uint32_t reason = 0, bool any = false) {
    std::lock_guard<std::mutex> l(lock);
    for (auto& [t, i] : list)
      if (t == type && (any || (i.state == state && i.reason == reason))) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> l(lock);
    list.clear();
  }
};

// Uses malloc because the session's attribute buffers are released with free. No NUL is added; the
// length is stored beside the pointer.
uint8_t* copy(const std::string& s) {
  auto* p = static_cast<uint8_t*>(malloc(s.size()));
  memcpy(p, s.data(), s.size());
  return p;
}

template <typename M>
bool sendMsg(fakephone::FakePhone& p, int type, const M& m) {
  // Channel 0 carries the control messages; the type is narrowed to the 16 bits it has on the
  // wire.
  return p.sendMessage(0, fakephone::message(static_cast<uint16_t>(type), m), true);
}

// Control messages the phone got, by type.
std::vector<int> gSeen;

// Serves the phone (pings, bye-bye) until cond holds; false after 10 s.
template <typename F>
bool serveUntil(fakephone::FakePhone* p, F cond) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  // The condition is tested before anything is read, so a call whose condition already holds
  // returns at once and leaves the phone's messages unread.
  while (!cond()) {
    if (Clock::now() > end) return false;
    fakephone::FakePhone::Received r;
    // The short limit of 5 ms lets the condition be tested again even when the phone gets nothing.
    // With a null phone the loop merely polls the condition.
    if (p == nullptr || !p->receive(&r, 5)) continue;
    const int t = fakephone::messageType(r.message);
    if (r.channel != 0) continue;
    // Noted before any reply is sent, and for channel 0 only, as messages on other channels have
    // been dropped by now.
    gSeen.push_back(t);
    if (t == proj::MSG_PING_REQUEST) {
      projproto::PingRequest ping;
      fakephone::parseBody(r.message, &ping);
      projproto::PingResponse resp;
      // The answer carries the timestamp of the ping it belongs to.
      resp.set_timestamp(ping.timestamp());
      sendMsg(*p, proj::MSG_PING_RESPONSE, resp);
    } else if (t == proj::MSG_BYEBYE_REQUEST) {
      // The phone in this program answers only while serveUntil runs, so waits that involve a
      // goodbye must be made through it.
      sendMsg(*p, proj::MSG_BYEBYE_RESPONSE, projproto::ByeByeResponse());
    }
  }
  return true;
}

class Bench {
 public:
  fakephone::TestPki pki;
  // Initialized from pki, so it must be declared after it. Both last for the whole benchmark, and
  // the same key pair serves each iteration.
  fakephone::KeyPair hu = pki.headUnit();
  Events ev;
  AAP_SessionHandle* s = nullptr;

  bool create() {
    // Otherwise the CONNECTED of the previous iteration would end the next wait at once.
    ev.clear();
    AAP_CreateSessionReq req{};
    snprintf(req.wifi_info.ip_address, sizeof req.wifi_info.ip_address, "127.0.0.1");
    // The session keeps reporting to ev, so it has to be destroyed before this object.
    if (aap_service_create_session(&s, &req, Events::cb, &ev) != 0) return false;
    AAP_HUAttributes* a = s->hu_attributes;
    // The session's own credentials are replaced by ones from the test PKI that the phone uses
    // too. This must be done before the session starts its TLS handshake.
    free(a->root_cert);
    free(a->client_cert);
    free(a->private_key);
    a->root_cert = copy(pki.rootCertPem());
    a->root_cert_len = static_cast<uint32_t>(pki.rootCertPem().size());
    a->client_cert = copy(hu.certPem);
    a->client_cert_len = static_cast<uint32_t>(hu.certPem.size());
    a->private_key = copy(hu.keyPem);
    a->private_key_len = static_cast<uint32_t>(hu.keyPem.size());
    return true;
  }
  std::unique_ptr<fakephone::FakePhone> dial() {
    auto link = fakephone::FdTransport::connectTcp(
        "127.0.0.1", static_cast<uint16_t>(s->transport_iface->tcp_listener()->bound_port()), 2000);
    if (!link) return nullptr;
    return std::make_unique<fakephone::FakePhone>(std::move(link), pki.rootCertPem(), pki.phone());
  }
  // Callers must keep size within the request's data array, since it is not checked here. A null
  // pointer goes with size 0, as in the stop request.
  uint32_t request(uint32_t code, const void* data, uint32_t size) {
    auto req = std::make_unique<AAP_CommRequest>();
    memset(req.get(), 0, sizeof *req);
    req->type = code;
    req->size = size;
    if (data) memcpy(req->data, data, size);
    return aap_service_session_process_request(s, req.get(), nullptr, nullptr);
  }
  // Returns once the discovery request is sent and does not wait for the response; callers wait
  // for the CONNECTED event instead.
  bool discover(fakephone::FakePhone& p) {
    if (p.connect(5000) != 0) return false;
    projproto::ServiceDiscoveryRequest sd;
    sd.set_large_icon("icon");
    sd.set_label("label");
    sd.set_device_name("Phone");
    return sendMsg(p, proj::MSG_SERVICE_DISCOVERY_REQUEST, sd);
  }
  // Start request to CONNECTED with the given phone.
  bool start(fakephone::FakePhone& p) {
    AAP_StartInfo st{};
    st.device.device_type = AAP_DEVICE_TYPE_WIFI;
    snprintf(st.device.serial, sizeof st.device.serial, "SER0");
    // The request returns before the session is up, which lets this same thread play the phone's
    // part next.
    if (request(E_AAP_REQ_START_SESSION, &st, sizeof st) != 0) return false;
    if (!discover(p)) return false;
    return serveUntil(&p, [&] { return ev.has(E_AAP_EVENT_SESSION_STATUS, AAP_SESSION_STATE_CONNECTED, 0); });
  }
  void finish(fakephone::FakePhone* p) {
    // The phone has to be served while the session stops, so that a goodbye gets its answer. The
    // session is destroyed even if the wait runs out.
    if (request(E_AAP_REQ_STOP_SESSION, nullptr, 0) == 0) serveUntil(p, [&] { return ev.has(E_AAP_EVENT_SESSION_STATUS, 0, 0); });
    aap_service_destroy_session(&s);
  }
};

// Of 50 samples p50 is number 25 and p99 number 49, counted from 0 after sorting.
void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_StartToConnected(benchmark::State& state) {
  Bench b;
  std::vector<double> ms;
  for (auto _ : state) {
    if (!b.create()) {
      state.SkipWithError("create");
      break;
    }
    auto phone = b.dial();
    // The clock starts only after the link is dialled and status 0x304 has arrived, so neither is
    // part of the figure.
    if (!phone || !serveUntil(nullptr, [&] { return b.ev.has(E_AAP_EVENT_SESSION_STATUS, 0x304, 0); })) {
      state.SkipWithError("connection");
      break;
    }
    const auto t0 = Clock::now();
    const bool ok = b.start(*phone);
    const double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // The library wants seconds: 250 ms is passed as 0.25.
    state.SetIterationTime(d / 1000);
    ms.push_back(d);
    // Comes before the test of ok, so the session is also torn down when the start failed.
    b.finish(phone.get());
    if (!ok) {
      state.SkipWithError("start");
      break;
    }
  }
  report(state, ms);
}
// Manual time keeps creating and destroying the session out of the result.
BENCHMARK(BM_StartToConnected)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SwitchToConnected(benchmark::State& state) {
  Bench b;
  std::vector<double> ms;
  for (auto _ : state) {
    if (!b.create()) {
      state.SkipWithError("create");
      break;
    }
    auto first = b.dial();
    if (!first || !serveUntil(nullptr, [&] { return b.ev.has(E_AAP_EVENT_SESSION_STATUS, 0x304, 0); }) ||
        !b.start(*first)) {
      state.SkipWithError("first phone");
      b.finish(first.get());
      break;
    }
    AAP_SupportedDevList list{};
    list.num_devices = 1;
    list.devices[0].device_type = AAP_DEVICE_TYPE_WIFI;
    snprintf(list.devices[0].device_name, sizeof list.devices[0].device_name, "Tablet");
    snprintf(list.devices[0].serial, sizeof list.devices[0].serial, "SER1");
    // The list is global and still holds types from earlier steps, which could end the wait below
    // before the new message arrives.
    gSeen.clear();
    b.request(E_AAP_REQ_AAP_SUPPORTED_DEV, &list, sizeof list);
    // The phone must have been sent the device list before it picks a device from it.
    serveUntil(first.get(), [] {
      return std::find(gSeen.begin(), gSeen.end(), proj::MSG_CAR_CONNECTED_DEVICES) != gSeen.end();
    });
    projproto::UserSwitchRequest sw;
    sw.mutable_selected_device()->set_device_name("Tablet");
    sw.mutable_selected_device()->set_device_id(1);
    sendMsg(*first, proj::MSG_USER_SWITCH_REQUEST, sw);
    // This event is matched by its type alone, whatever info was stored with it.
    serveUntil(first.get(), [&] { return b.ev.has(E_AAP_USER_SWITCH_REQ_CB, 0, 0, true); });
    auto second = b.dial();
    // The first phone is still the active one, so it is served while the second one's connection
    // is awaited.
    serveUntil(first.get(), [&] { return b.s->transport_iface->tcp_listener()->is_switch_device_connected(); });

    // Both TCP connections have been dialled by now; the second phone's handshake and discovery
    // still fall inside the measured time.
    const auto t0 = Clock::now();
    uint32_t ready = 1;
    b.request(E_AAP_REQ_READY_TO_SWITCH, &ready, 4);
    // The first phone answers its bye-bye; then the second comes up.
    serveUntil(first.get(), [&] { return b.s->device_switched.load() == 1; });
    const bool ok = second && b.discover(*second) &&
                    serveUntil(second.get(), [&] {
                      // The reason tells the two phones apart: the first one's CONNECTED, with
                      // reason 0, is still in the list because it is not cleared between them.
                      return b.ev.has(E_AAP_EVENT_SESSION_STATUS, AAP_SESSION_STATE_CONNECTED, AAP_REASON_SWITCHED);
                    });
    const double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.SetIterationTime(d / 1000);
    ms.push_back(d);
    // Takes a null pointer too, when the second dial failed: serveUntil then waits without a
    // phone.
    b.finish(second.get());
    if (!ok) {
      state.SkipWithError("switch");
      break;
    }
  }
  report(state, ms);
}
BENCHMARK(BM_SwitchToConnected)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket whose other end has closed would otherwise end the process; with the
  // signal ignored the write fails with an error.
  signal(SIGPIPE, SIG_IGN);
  hu::log_set_stderr(false);
  aaptest::doubles_reset();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
