// The OpenMAX base stand-in with small components built on it the way the
// Wi-Fi Display components are: a counting video source, a filter and a
// two-port sink, plus an audio source that pulls its data with a vendor
// event. Buffers carry sequence numbers so that a lost or doubled buffer
// shows.
#include "wfdgraphcore.h"

#include <gtest/gtest.h>
#include <hu/clock.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "wfd_records.h"

namespace {

// An upper bound only: App::wait() returns as soon as its condition holds, so a passing run
// doesn't spend this time.
constexpr int64_t kWaitNs = 10'000'000'000;  // generous for a loaded machine

// For a finished state change d1 is the command and d2 the state reached; for an error d1 is the
// error code. The handle is kept because all four components of a Graph report to one App.
struct Event {
  OMX_HANDLETYPE h;
  OMX_EVENTTYPE event;
  OMX_U32 d1, d2;
};

// The application side: records events and answers PCM requests.
struct App {
  // Guards the events and the PCM fields. The counters in TestPriv are outside it and are read
  // atomically instead.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  std::vector<Event> events;
  uint32_t pcm_served = 0;
  uint32_t pcm_payload = 0;

  // The condition runs with the lock held, so it may read events through count() but must not lock
  // again. The sink's counters change without a notify; a wait on them is woken by other events,
  // such as the steady PCM requests. The condition is tested once more after the last wake-up, so
  // a result that arrives right at the deadline still counts.
  bool wait(const std::function<bool()>& pred) {
    int64_t deadline = hu_clock_monotonic_ns() + kWaitNs;
    pthread_mutex_lock(&lock);
    bool ok = pred();
    while (!ok && hu_clock_monotonic_ns() < deadline) {
      hu_cond_wait_until(&cond, &lock, deadline);
      ok = pred();
    }
    pthread_mutex_unlock(&lock);
    return ok;
  }
  // Takes no lock itself, since conditions passed to wait() call it with the lock already held.
  int count(OMX_HANDLETYPE h, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2) {
    int n = 0;
    for (auto& ev : events) n += ev.h == h && ev.event == e && ev.d1 == d1 && ev.d2 == d2;
    return n;
  }
  // Callers change the state and notify under the lock, so a change can't slip in between the
  // waiter's test and its sleep.
  void notify() {
    pthread_cond_broadcast(&cond);
  }
};

// Handles both directions: ordinary events are stored for the test to wait on, while a PCM request
// is answered through ev, which then points at the caller's slot.
OMX_ERRORTYPE on_event(OMX_HANDLETYPE h, OMX_PTR data, OMX_EVENTTYPE e, OMX_U32 d1, OMX_U32 d2, OMX_PTR ev) {
  auto* app = static_cast<App*>(data);
  pthread_mutex_lock(&app->lock);
  if (e == OMX_EventVendorWfdPcmRequest) {
    // Answered inside the handler: the slot gets the next frame's address.
    static WfdPcmFrame frame;
    // The static frame and the App's payload outlive this call, so the source can read them after
    // the handler returns. The next request overwrites both, so the number has to be copied before
    // asking again.
    frame.data = reinterpret_cast<uint8_t*>(&app->pcm_payload);
    frame.length = 4;
    frame.time_ms = (int32_t)app->pcm_served;
    // The payload is the number of requests served before this one: the first answer carries 0,
    // the second 1.
    app->pcm_payload = app->pcm_served++;
    *static_cast<void**>(ev) = &frame;
  }
  // PCM requests come once per audio buffer and would swamp the event list, so they are left out
  // of it.
  if (e != OMX_EventVendorWfdPcmRequest) app->events.push_back({h, e, d1, d2});
  app->notify();
  pthread_mutex_unlock(&app->lock);
  return OMX_ErrorNone;
}

// The two buffer-done callbacks stay null: all buffers here travel through tunnels between
// components and none is handed to the application.
OMX_CALLBACKTYPE g_callbacks{on_event, nullptr, nullptr};

// Private record of every test component: the base part first.
struct TestPriv : omx_base_component_PrivateType {
  uint32_t next_seq[2];      // source: next number; filter/sink: expected per port
  uint32_t consumed[2];      // per port
  uint32_t out_of_order;  // a number again or too early: a doubled or reordered buffer
  uint32_t gaps;          // numbers skipped: data dropped when executing ended
  uint32_t last_seq_in[2];
  WfdVideoInfo video_info;
  int32_t pause;
  // Set at the first fill and never cleared, so a second run of the same graph doesn't announce
  // the capture again.
  int32_t capture_started;
};

// Valid because make() allocates the private record as a TestPriv before the base constructor sees
// it.
TestPriv* tp(OMX_HANDLETYPE h) { return static_cast<TestPriv*>(static_cast<OMX_COMPONENTTYPE*>(h)->pComponentPrivate); }

// The test thread polls these counters while the components are still running, hence the atomic
// access here and in add().
uint32_t ld(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void add(uint32_t* p) { __atomic_add_fetch(p, 1, __ATOMIC_ACQ_REL); }

// Only four bytes of the buffer are used. memcpy spares any assumption about the alignment of
// pBuffer.
void put_seq(OMX_BUFFERHEADERTYPE* b, uint32_t v) {
  memcpy(b->pBuffer, &v, 4);
  b->nFilledLen = 4;
}
uint32_t get_seq(const OMX_BUFFERHEADERTYPE* b) {
  uint32_t v;
  memcpy(&v, b->pBuffer, 4);
  return v;
}

// Video source: numbers its buffers; announces the first capture with a
// vendor event.
int video_source_fill(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* out, OMX_BUFFERHEADERTYPE*) {
  TestPriv* p = tp(h);
  if (p->next_seq[0] == 0 && !p->capture_started) {
    p->capture_started = 1;
    p->callbacks->EventHandler(h, p->callbackData, OMX_EventVendorWfdCaptureStarted, 0, 0, nullptr);
  }
  // The number advances only here, once per filled buffer, and carries on across idle and loaded.
  // A buffer lost at a stop therefore shows as a gap in the next run.
  put_seq(out, p->next_seq[0]++);
  return 0;
}

// Audio source: pulls a PCM frame from the application through the vendor
// event; an empty answer fills nothing.
int audio_source_fill(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* out, OMX_BUFFERHEADERTYPE*) {
  TestPriv* p = tp(h);
  void* slot = nullptr;
  p->callbacks->EventHandler(h, p->callbackData, OMX_EventVendorWfdPcmRequest, 0, 0, &slot);
  // Returns before a number is used up, so an unanswered request leaves no hole in the sequence.
  if (!slot) return -1;
  auto* f = static_cast<WfdPcmFrame*>(slot);
  uint32_t v;
  memcpy(&v, f->data, 4);
  // The application and this source count separately. On the third request both should stand at 2;
  // a difference means that a request was lost or answered twice.
  if (v != p->next_seq[0]) add(&p->out_of_order);
  put_seq(out, p->next_seq[0]++);
  return 0;
}

// Compares the number with the one expected on this port, then expects its successor whatever
// came. With 5 expected, 7 adds one gap, though two numbers are missing, and makes 8 the next; a 6
// after that counts as out of order and makes 7 the next.
void check_in(TestPriv* p, uint32_t port, const OMX_BUFFERHEADERTYPE* in) {
  uint32_t v = get_seq(in);
  if (v < p->next_seq[port]) add(&p->out_of_order);
  if (v > p->next_seq[port]) add(&p->gaps);
  p->next_seq[port] = v + 1;
  add(&p->consumed[port]);
}

int filter_work(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE* out) {
  TestPriv* p = tp(h);
  check_in(p, 0, in);
  // The number is passed on unchanged, so the sink checks the whole video path and sees a loss on
  // either side of the filter.
  put_seq(out, get_seq(in));
  // An input length of zero marks the buffer as used up; the sink does the same.
  in->nFilledLen = 0;
  return 0;
}

// One callback serves both inputs; the buffer's port index selects the expected number and the
// counter, which have two slots each.
int sink_take(OMX_HANDLETYPE h, OMX_BUFFERHEADERTYPE* in, OMX_BUFFERHEADERTYPE*) {
  TestPriv* p = tp(h);
  EXPECT_LT(in->nInputPortIndex, 2u);
  check_in(p, in->nInputPortIndex, in);
  in->nFilledLen = 0;
  return 0;
}

OMX_ERRORTYPE set_parameter(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR value) {
  if (!value) return OMX_ErrorBadParameter;
  if (index == OMX_IndexVendorWfdVideoInfo) {
    // Copied by value, so the caller's record need not outlive the call.
    tp(h)->video_info = *static_cast<WfdVideoInfo*>(value);
    return OMX_ErrorNone;
  }
  return omx_base_component_SetParameter(h, index, value);
}
// Keeps the pause value in the private record; other indices go on to the base, which is expected
// to refuse those it doesn't know.
OMX_ERRORTYPE set_config(OMX_HANDLETYPE h, OMX_INDEXTYPE index, OMX_PTR value) {
  if (index == OMX_IndexVendorWfdPause) {
    tp(h)->pause = *static_cast<int32_t*>(value);
    return OMX_ErrorNone;
  }
  return omx_base_component_SetConfig(h, index, value);
}

// Undoes make(): first the ports, then the array that holds them, then the base part. The base
// destructor comes in as a parameter because it differs between source, filter and sink.
OMX_ERRORTYPE destroy_component(OMX_HANDLETYPE h, OMX_ERRORTYPE (*base)(OMX_COMPONENTTYPE*)) {
  TestPriv* p = tp(h);
  OMX_U32 n = 0;
  // Ports are counted over all domains: the sink has one audio and one video port, the filter two
  // video ports, so both give 2.
  for (auto& d : p->sPortTypesParam) n += d.nPorts;
  for (OMX_U32 i = 0; i < n; i++)
    if (p->ports[i]) p->ports[i]->PortDestructor(p->ports[i]);
  free(p->ports);
  return base(static_cast<OMX_COMPONENTTYPE*>(h));
}

enum class Role { VideoSource, AudioSource, Filter, Sink };

// Builds a component as the Wi-Fi Display components do.
OMX_COMPONENTTYPE* make(Role role) {
  auto* h = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  // Allocated at TestPriv's size before the base constructor runs, so the test fields lie behind
  // the base part. The zero fill starts the counters at 0 and the flags unset.
  h->pComponentPrivate = calloc(1, sizeof(TestPriv));
  TestPriv* p = tp(h);
  OMX_ERRORTYPE e;
  switch (role) {
    case Role::VideoSource:
    case Role::AudioSource: {
      bool video = role == Role::VideoSource;
      e = omx_base_source_Constructor(h, (OMX_STRING)(video ? "test.video_source" : "test.audio_source"));
      p->sPortTypesParam[video ? OMX_PortDomainVideo : OMX_PortDomainAudio] = {sizeof(OMX_PORT_PARAM_TYPE), {}, 1, 0};
      p->ports = static_cast<omx_base_PortType**>(calloc(1, sizeof(void*)));
      video ? base_video_port_Constructor(h, &p->ports[0], 0, OMX_FALSE)
            : base_audio_port_Constructor(h, &p->ports[0], 0, OMX_FALSE);
      // These counts return in the test: expect_home() looks for 4 buffers on the audio tunnel and
      // 8 on the one from the video source.
      p->ports[0]->sPortParam.nBufferCountActual = p->ports[0]->sPortParam.nBufferCountMin = video ? 8 : 4;
      p->ports[0]->sPortParam.nBufferSize = 64;
      p->BufferMgmtCallback = video ? video_source_fill : audio_source_fill;
      // The lambda captures nothing, so it converts to the plain function pointer that the
      // component record holds.
      p->destructor = [](OMX_HANDLETYPE x) { return destroy_component(x, omx_base_source_Destructor); };
      break;
    }
    case Role::Filter:
      e = omx_base_filter_Constructor(h, (OMX_STRING) "test.filter");
      p->sPortTypesParam[OMX_PortDomainVideo] = {sizeof(OMX_PORT_PARAM_TYPE), {}, 2, 0};
      p->ports = static_cast<omx_base_PortType**>(calloc(2, sizeof(void*)));
      // Port 0 is passed to its constructor already allocated and port 1 as null, so both ways of
      // calling it are exercised.
      p->ports[0] = static_cast<omx_base_PortType*>(calloc(1, sizeof(omx_base_PortType)));  // first record: ours
      base_video_port_Constructor(h, &p->ports[0], 0, OMX_TRUE);
      base_video_port_Constructor(h, &p->ports[1], 1, OMX_FALSE);
      // The input matches the video source's 8 buffers; the 4 on the output are what the tunnel to
      // the sink is checked for.
      p->ports[0]->sPortParam.nBufferCountActual = 8;
      p->ports[1]->sPortParam.nBufferCountActual = 4;
      p->ports[0]->sPortParam.nBufferSize = p->ports[1]->sPortParam.nBufferSize = 64;
      p->BufferMgmtCallback = filter_work;
      p->destructor = [](OMX_HANDLETYPE x) { return destroy_component(x, omx_base_filter_Destructor); };
      break;
    case Role::Sink:
      e = omx_base_sink_Constructor(h, (OMX_STRING) "test.sink");
      p->sPortTypesParam[OMX_PortDomainAudio] = {sizeof(OMX_PORT_PARAM_TYPE), {}, 1, 0};
      // The last two values are the number of ports and the first port number: video starts at 1
      // because audio holds port 0.
      p->sPortTypesParam[OMX_PortDomainVideo] = {sizeof(OMX_PORT_PARAM_TYPE), {}, 1, 1};
      p->ports = static_cast<omx_base_PortType**>(calloc(2, sizeof(void*)));
      base_audio_port_Constructor(h, &p->ports[0], 0, OMX_TRUE);
      base_video_port_Constructor(h, &p->ports[1], 1, OMX_TRUE);
      p->BufferMgmtCallback = sink_take;
      // Replaces the buffer loop set up for a sink, as this one has to serve two input ports.
      p->BufferMgmtFunction = omx_base_sink_twoport_BufferMgmtFunction;
      p->destructor = [](OMX_HANDLETYPE x) { return destroy_component(x, omx_base_sink_Destructor); };
      break;
  }
  EXPECT_EQ(OMX_ErrorNone, e);
  // Installed after the base constructor so that these wrappers stay in place; they call the base
  // versions by name for what they don't handle.
  h->SetParameter = set_parameter;
  h->SetConfig = set_config;
  return h;
}

struct Graph {
  App app;
  OMX_COMPONENTTYPE* asrc = make(Role::AudioSource);
  OMX_COMPONENTTYPE* vsrc = make(Role::VideoSource);
  OMX_COMPONENTTYPE* filter = make(Role::Filter);
  OMX_COMPONENTTYPE* sink = make(Role::Sink);
  // Upstream before downstream. each_to() relies on this order to stop the producers before their
  // consumers.
  std::vector<OMX_COMPONENTTYPE*> all() { return {asrc, vsrc, filter, sink}; }

  Graph() {
    for (auto* c : all()) EXPECT_EQ(OMX_ErrorNone, c->SetCallbacks(c, &g_callbacks, &app));
  }
  // The components hold a pointer to app. They are shut down in the destructor's body, before the
  // member app is destroyed.
  ~Graph() {
    for (auto* c : all()) {
      EXPECT_EQ(OMX_ErrorNone, c->ComponentDeInit(c));
      free(c);
    }
  }
  bool tunnel() {
    return OMX_SetupTunnel(asrc, 0, sink, 0) == OMX_ErrorNone && OMX_SetupTunnel(vsrc, 0, filter, 0) == OMX_ErrorNone &&
           OMX_SetupTunnel(filter, 1, sink, 1) == OMX_ErrorNone;
  }
  // Events are never cleared, so times is the total since the graph was built, not the number of
  // new completions.
  bool completed(OMX_COMPONENTTYPE* c, OMX_STATETYPE s, int times) {
    return app.wait([&] { return app.count(c, OMX_EventCmdComplete, OMX_CommandStateSet, s) >= times; });
  }
  // All commands first, then the waits (idle, executing).
  bool all_to(OMX_STATETYPE s, int times) {
    // A tunnelled component may need its neighbour to move too before it can finish, so waiting
    // after each command could block on one not yet told.
    for (auto* c : all())
      if (c->SendCommand(c, OMX_CommandStateSet, s, nullptr) != OMX_ErrorNone) return false;
    for (auto* c : all())
      if (!completed(c, s, times)) return false;
    return true;
  }
  // One at a time in the control library's order (executing to idle, loaded).
  bool each_to(OMX_STATETYPE s, int times) {
    for (auto* c : all()) {
      if (c->SendCommand(c, OMX_CommandStateSet, s, nullptr) != OMX_ErrorNone) return false;
      if (!completed(c, s, times)) return false;
    }
    return true;
  }
};

OMX_STATETYPE state_of(OMX_COMPONENTTYPE* c) {
  // Preset to invalid, so a GetState that writes nothing can't pass for a real state.
  OMX_STATETYPE s = OMX_StateInvalid;
  c->GetState(c, &s);
  return s;
}

// Where every buffer of a tunnel is once executing has ended: all at the
// output port, none at the input port.
void expect_home(OMX_COMPONENTTYPE* out, OMX_U32 op, OMX_COMPONENTTYPE* in, OMX_U32 ip, OMX_U32 n) {
  omx_base_PortType* o = tp(out)->ports[op];
  omx_base_PortType* i = tp(in)->ports[ip];
  EXPECT_EQ(n, o->nNumBuffers);
  EXPECT_EQ(n, o->nQueueCount);
  EXPECT_EQ(n, i->nNumBuffers);
  EXPECT_EQ(0u, i->nQueueCount);
  // Each buffer exactly once in the queue.
  std::vector<OMX_BUFFERHEADERTYPE*> seen;
  for (OMX_U32 k = 0; k < o->nQueueCount; k++) {
    // The queue is a ring: with 4 buffers and the head at 3, the slots are visited as 3, 0, 1, 2.
    OMX_BUFFERHEADERTYPE* b = o->pQueue[(o->nQueueHead + k) % o->nNumBuffers];
    // The count alone would not show one buffer queued twice in place of another; this check and
    // the look-up in pBuffers do.
    EXPECT_EQ(std::find(seen.begin(), seen.end(), b), seen.end());
    seen.push_back(b);
    EXPECT_NE(std::find(o->pBuffers, o->pBuffers + n, b), o->pBuffers + n);
  }
}

TEST(WfdGraphCore, GraphRunsThroughTheStatesAndEveryBufferComesHome) {
  // A second graph after the first is freed.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Graph g;
    ASSERT_TRUE(g.tunnel());
    OMX_PARAM_BUFFERSUPPLIERTYPE sup;
    // The literal size is compared with sizeof on the next line, which pins the layout of the
    // structure.
    setHeader(&sup, 16);
    EXPECT_EQ(16u, sizeof sup);
    sup.nPortIndex = 0;
    sup.eBufferSupplier = OMX_BufferSupplyOutput;
    EXPECT_EQ(OMX_ErrorNone, g.asrc->SetParameter(g.asrc, OMX_IndexParamCompBufferSupplier, &sup));
    EXPECT_EQ(OMX_ErrorNone, g.vsrc->SetParameter(g.vsrc, OMX_IndexParamCompBufferSupplier, &sup));
    // The filter's output is port 1, unlike the sources', so the same record is reused with
    // another index.
    sup.nPortIndex = 1;
    EXPECT_EQ(OMX_ErrorNone, g.filter->SetParameter(g.filter, OMX_IndexParamCompBufferSupplier, &sup));
    for (int cycle = 1; cycle <= 2; cycle++) {
      SCOPED_TRACE(cycle);
      // Each cycle enters idle twice, on the way up and on the way down: completions 1 and 2 in
      // the first cycle, 3 and 4 in the second.
      ASSERT_TRUE(g.all_to(OMX_StateIdle, 2 * cycle - 1));
      for (auto* c : g.all()) EXPECT_EQ(OMX_StateIdle, state_of(c));
      OMX_PARAM_PORTDEFINITIONTYPE def;
      setHeader(&def, sizeof def);
      def.nPortIndex = 1;
      ASSERT_EQ(OMX_ErrorNone, g.sink->GetParameter(g.sink, OMX_IndexParamPortDefinition, &def));
      EXPECT_EQ(OMX_TRUE, def.bPopulated);
      ASSERT_TRUE(g.all_to(OMX_StateExecuting, cycle));
      TestPriv* sink = tp(g.sink);
      // The counters run on over the cycles, so progress is measured from where they stand now.
      uint32_t base_a = ld(&sink->consumed[0]), base_v = ld(&sink->consumed[1]);
      // 200 buffers through a tunnel of 4 means about 50 trips for each, so buffers that fail to
      // return would stall the flow.
      ASSERT_TRUE(g.app.wait([&] { return ld(&sink->consumed[0]) >= base_a + 200 && ld(&sink->consumed[1]) >= base_v + 200; }));
      ASSERT_TRUE(g.each_to(OMX_StateIdle, cycle * 2));
      expect_home(g.asrc, 0, g.sink, 0, 4);
      expect_home(g.vsrc, 0, g.filter, 0, 8);
      expect_home(g.filter, 1, g.sink, 1, 4);
      // Numbers arrive in order, none twice, none skipped.
      for (auto* c : {g.asrc, g.filter, g.sink}) {
        EXPECT_EQ(0u, ld(&tp(c)->out_of_order));
        // No gap is allowed in the first cycle. In the second, what was dropped at the stop shows
        // as at most one jump per input port, hence 2 for the sink.
        EXPECT_LE(ld(&tp(c)->gaps), (uint32_t)(cycle - 1) * 2);
      }
      // What the sink took is what the sources made, less what was dropped
      // on the way when executing ended.
      EXPECT_LE(ld(&sink->consumed[1]), tp(g.vsrc)->next_seq[0]);
      // The initial loaded state sends no completion, so loaded is reported once per cycle.
      ASSERT_TRUE(g.each_to(OMX_StateLoaded, cycle));
      ASSERT_EQ(OMX_ErrorNone, g.sink->GetParameter(g.sink, OMX_IndexParamPortDefinition, &def));
      EXPECT_EQ(OMX_FALSE, def.bPopulated);
      EXPECT_EQ(nullptr, tp(g.vsrc)->ports[0]->pBuffers);
    }
    EXPECT_EQ(1, tp(g.vsrc)->capture_started);
    EXPECT_GE(g.app.count(g.vsrc, OMX_EventVendorWfdCaptureStarted, 0, 0), 1);
  }
}

TEST(WfdGraphCore, WrongTransitionsReportErrors) {
  Graph g;
  ASSERT_TRUE(g.tunnel());
  struct Case {
    OMX_STATETYPE to;
    OMX_ERRORTYPE err;
  } cases[] = {{OMX_StateExecuting, OMX_ErrorIncorrectStateTransition}, {OMX_StateLoaded, OMX_ErrorSameState},
               {OMX_StatePause, OMX_ErrorIncorrectStateTransition}};
  // Counts the errors expected so far. The first and third case share an error code, so the code
  // alone would already be satisfied by the first; the total makes each case wait for its own
  // event.
  int seen = 0;
  for (auto& c : cases) {
    // The command itself is accepted and the refusal arrives as an event. The unknown state 77
    // below is refused by the call directly.
    ASSERT_EQ(OMX_ErrorNone, g.vsrc->SendCommand(g.vsrc, OMX_CommandStateSet, c.to, nullptr));
    seen++;
    ASSERT_TRUE(g.app.wait([&] {
      int n = 0;
      for (auto& ev : g.app.events) n += ev.h == g.vsrc && ev.event == OMX_EventError;
      return n >= seen && g.app.count(g.vsrc, OMX_EventError, (OMX_U32)c.err, 0) >= 1;
    })) << c.to;
    EXPECT_EQ(OMX_StateLoaded, state_of(g.vsrc));
  }
  EXPECT_EQ(OMX_ErrorBadParameter, g.vsrc->SendCommand(g.vsrc, OMX_CommandStateSet, 77, nullptr));
}

TEST(WfdGraphCore, TunnelNeedsAnOutputAndAnInputOfOneDomain) {
  Graph g;
  struct Case {
    const char* what;
    OMX_COMPONENTTYPE *out, *in;
    OMX_U32 op, ip;
    OMX_ERRORTYPE want;
  } cases[] = {
      {"input as output", g.filter, g.sink, 0, 1, OMX_ErrorPortsNotCompatible},
      {"output as input", g.vsrc, g.filter, 0, 1, OMX_ErrorPortsNotCompatible},
      {"audio to video", g.asrc, g.sink, 0, 1, OMX_ErrorPortsNotCompatible},
      {"no such port", g.vsrc, g.filter, 3, 0, OMX_ErrorBadPortIndex},
      {"no component", g.vsrc, nullptr, 0, 0, OMX_ErrorBadParameter},
      {"matching pair", g.vsrc, g.filter, 0, 0, OMX_ErrorNone},
  };
  // The matching pair comes last, so the supplier check below works on a tunnel that is set up.
  for (auto& c : cases) EXPECT_EQ(c.want, OMX_SetupTunnel(c.out, c.op, c.in, c.ip)) << c.what;
  OMX_PARAM_BUFFERSUPPLIERTYPE sup;
  setHeader(&sup, sizeof sup);
  sup.nPortIndex = 0;
  sup.eBufferSupplier = OMX_BufferSupplyInput;
  ASSERT_EQ(OMX_ErrorNone, g.vsrc->SetParameter(g.vsrc, OMX_IndexParamCompBufferSupplier, &sup));
  // Overwritten first, so the value checked below must come from the filter: what was set on the
  // output side has to be seen by its tunnel peer.
  sup.eBufferSupplier = OMX_BufferSupplyUnspecified;
  ASSERT_EQ(OMX_ErrorNone, g.filter->GetParameter(g.filter, OMX_IndexParamCompBufferSupplier, &sup));
  EXPECT_EQ(OMX_BufferSupplyInput, sup.eBufferSupplier);
}

TEST(WfdGraphCore, VendorIndicesReachTheComponentAndOthersTheBase) {
  Graph g;
  WfdVideoInfo info{1280, 720, 800, 480, 4000000, 30, 60};
  EXPECT_EQ(OMX_ErrorNone, g.vsrc->SetParameter(g.vsrc, OMX_IndexVendorWfdVideoInfo, &info));
  EXPECT_EQ(0, memcmp(&info, &tp(g.vsrc)->video_info, sizeof info));
  int32_t pause = 1;
  EXPECT_EQ(OMX_ErrorNone, g.vsrc->SetConfig(g.vsrc, OMX_IndexVendorWfdPause, &pause));
  EXPECT_EQ(1, tp(g.vsrc)->pause);
  int32_t rate = 0;
  EXPECT_EQ(OMX_ErrorUnsupportedIndex, g.vsrc->SetConfig(g.vsrc, OMX_IndexWfdKeyFrameRequest, &rate));
  EXPECT_EQ(OMX_ErrorUnsupportedIndex, g.vsrc->GetParameter(g.vsrc, OMX_IndexWfdVideoBitrate, &rate));
  EXPECT_EQ(OMX_ErrorBadParameter, g.vsrc->SetParameter(g.vsrc, OMX_IndexVendorWfdVideoInfo, nullptr));
  OMX_PARAM_PORTDEFINITIONTYPE def;
  setHeader(&def, sizeof def);
  def.nPortIndex = 0;
  ASSERT_EQ(OMX_ErrorNone, g.vsrc->GetParameter(g.vsrc, OMX_IndexParamPortDefinition, &def));
  EXPECT_EQ(OMX_DirOutput, def.eDir);
  EXPECT_EQ(OMX_PortDomainVideo, def.eDomain);
  EXPECT_EQ(8u, def.nBufferCountActual);
  EXPECT_EQ(64u, def.nBufferSize);
  EXPECT_EQ(sizeof def, def.nSize);
  EXPECT_EQ(1, def.nVersion.s.nVersionMajor);
  EXPECT_EQ(1, def.nVersion.s.nVersionMinor);
  // The component has only port 0, so 5 must be refused.
  def.nPortIndex = 5;
  EXPECT_EQ(OMX_ErrorBadPortIndex, g.vsrc->GetParameter(g.vsrc, OMX_IndexParamPortDefinition, &def));
  char name[OMX_MAX_STRINGNAME_SIZE];
  OMX_VERSIONTYPE v1, v2;
  ASSERT_EQ(OMX_ErrorNone, g.filter->GetComponentVersion(g.filter, name, &v1, &v2, nullptr));
  EXPECT_STREQ("test.filter", name);
}

TEST(WfdGraphCore, SemaphoreCountsAndHandsOverBetweenThreads) {
  tsem_t s;
  ASSERT_EQ(0, tsem_init(&s, 2));
  // Two downs use up the initial 2, the up makes it 1 and the reset brings it back to 0, so the
  // thread below has to wait for the next up.
  tsem_down(&s);
  tsem_down(&s);
  tsem_up(&s);
  tsem_reset(&s);
  EXPECT_EQ(0u, s.semval);
  // Borrowed only for its lock, condition and timed wait; no component is attached.
  App done;
  int finished = 0;
  std::thread t([&] {
    tsem_down(&s);
    pthread_mutex_lock(&done.lock);
    finished = 1;
    done.notify();
    pthread_mutex_unlock(&done.lock);
  });
  tsem_up(&s);
  EXPECT_TRUE(done.wait([&] { return finished == 1; }));
  // Joined before the semaphore and the locals that the thread refers to go away.
  t.join();
  tsem_deinit(&s);
}

}  // namespace
