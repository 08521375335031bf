// The service adapters' hot paths: one media-browsing node of each kind
// (the whole record cleared, filled and copied into the process's
// media-browse buffer under its lock) and vehicle-data records through
// send_sensor_data to a phone on a running link. Reports only.
#include <aap/aap_advance_controller.h>
#include <aap/aap_configurations.h>
#include <aap/aap_media_adapters.h>
#include <aap/aap_sensor_source.h>
#include <aap/aap_shared_buffers.h>
#include <benchmark/benchmark.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <fakephone/fakephone.h>
#include <fakephone/headunit.h>

#include <projproto/control.pb.h>
#include <projproto/sensors.pb.h>

namespace {

using fakephone::FakePhone;

// The phone opens this channel for the sensor service and sends its sensor request on it.
constexpr uint8_t kSensorChannel = 7;

using Quiet = fakephone::QuietController;

// Receives what the browse adapter reports and counts the browsing callbacks, so the benchmark can
// tell whether each node got through.
class Nodes : public AAPAdvanceControllerCb {
 public:
  void adv_bt_pairing_req_cb(AAP_BtPairReqEvent*) override {}
  void adv_bt_auth_status_req_cb(AAP_BtAuthStatusEvent*) override {}
  void ac_get_media_playback_info_cb(AAP_MediaPlaybackInfo*) override {}
  void ac_get_media_playback_metadata_cb(void*, uint32_t) override {}
  void ac_get_media_browsing_cb(AAP_MediaDataComm*) override { count.fetch_add(1); }
  void ac_phone_status_cb(void*, uint32_t) override {}
  std::atomic<uint64_t> count{0};
};

// Both benchmarks share this setup. The constructor returns at the first step of the link that
// fails and leaves linkOk false; the browse buffer has its own flag, so node figures can still be
// taken without a link.
struct Rig {
  hu::test::TempRoot root;  // first: the rest lives under it
  fakephone::TestPki pki;
  AAP_HUAttributes* attrs = nullptr;
  std::unique_ptr<AAPConfigurations> config;
  proj::shared_ptr<proj::ProjReceiver> rx{new proj::ProjReceiver};
  std::unique_ptr<AAPSensorSource> sensors;
  std::unique_ptr<FakePhone> phone;
  std::unique_ptr<fakephone::SocketTransport> transport;
  AAP_SharedBuffer browse;
  bool browseOk = false;
  bool linkOk = false;

  Rig() {
    hu::log_set_stderr(false);
    browseOk = aap_shared_buffer_attach(AAP_SHARED_MEDIA_BROWSE, &browse) == 0;

    // Allocated with calloc and given back through aap_hu_attributes_free in the destructor.
    attrs = static_cast<AAP_HUAttributes*>(calloc(1, sizeof(AAP_HUAttributes)));
    aap_hu_attributes_set_defaults(attrs);
    // The two entries below must match this count; the phone later asks for the speed sensor, so
    // that one has to be listed.
    attrs->num_sensors = 2;
    attrs->sensors[0] = AAP_SENSOR_SPEED_DATA;
    attrs->sensors[1] = AAP_SENSOR_DRIVING_STATUS_DATA;
    config = std::make_unique<AAPConfigurations>(attrs);
    const fakephone::KeyPair hu = pki.headUnit();
    rx->controller().setClientCreds(pki.rootCertPem().c_str(), hu.certPem.c_str(), hu.keyPem.c_str());
    rx->init(proj::shared_ptr<proj::IControllerCallbacks>(new Quiet));
    sensors = std::make_unique<AAPSensorSource>(rx, config.get());
    if (!sensors->init()) return;
    int phoneFd = -1, huFd = -1;
    // A connected pair of descriptors: one end goes to the phone, the other to the receiver's
    // transport.
    if (!fakephone::FdTransport::socketPair(&phoneFd, &huFd)) return;
    phone = std::make_unique<FakePhone>(std::make_unique<fakephone::FdTransport>(phoneFd),
                                        pki.rootCertPem(), pki.phone());
    transport = std::make_unique<fakephone::SocketTransport>(rx, huFd);
    // The order matters: the transport and the receiver must be running before the phone connects,
    // because connect() waits up to five seconds for the other side. The chain stops at the first
    // failure.
    if (!transport->start() || rx->start() != 0 || phone->connect(5000) != 0) return;
    if (!phone->sendMessage(kSensorChannel, fakephone::channelOpenRequest(0, proj::SensorSource::kServiceId),
                            true, true))
      return;
    FakePhone::Received r;
    // Takes the answer to the open request off the link. Left there, it would later be counted as
    // one of the speed records, and so would the response below.
    if (!phone->receive(&r, 5000)) return;
    projproto::SensorRequest req;
    // The phone asks for speed data before the benchmark sends any.
    req.set_type(AAP_SENSOR_SPEED_DATA);
    req.set_min_update_period(0);
    if (!phone->sendMessage(kSensorChannel, fakephone::message(proj::SENSOR_MESSAGE_REQUEST, req), true)) return;
    if (!phone->receive(&r, 5000)) return;  // the response
    linkOk = true;
  }
  ~Rig() {
    // The transport and the sensor source were both given the receiver, so they go before it is
    // shut down.
    transport.reset();
    sensors.reset();
    rx->shutdown();
    // Detached only if the attach succeeded.
    if (browseOk) aap_shared_buffer_detach(AAP_SHARED_MEDIA_BROWSE);
    aap_hu_attributes_free(&attrs);
  }
};

Rig* g_rig = nullptr;

// Built on first use and kept until main deletes it. A rig whose link failed is kept as well, so
// later calls skip at once and do not try again.
Rig& rig() {
  if (g_rig == nullptr) g_rig = new Rig;
  return *g_rig;
}

std::string art(size_t n) { return std::string(n, '\x5A'); }

// One node of the kind in range(0): 0 root (10 sources with art), 1 source
// (20 lists with art), 2 list (500 songs), 3 song (200 KB of art).
void BM_BrowseNode(benchmark::State& state) {
  Rig& r = rig();
  if (!r.browseOk) {
    state.SkipWithError("no shared media-browse buffer");
    return;
  }
  Nodes nodes;
  // Holds a pointer to nodes, which is declared first and so outlives it.
  MediaBrowserCallbacks cb(&nodes, r.browse);
  std::vector<proj::MediaSourceStruct> sources(10);
  for (size_t i = 0; i < sources.size(); i++)
    sources[i] = {"/src" + std::to_string(i), "Source " + std::to_string(i), art(16 * 1024)};
  // The node structs point into the vectors, which must not be resized or destroyed while the loop
  // runs.
  proj::MediaRootNodeStruct root{"/", sources.data(), 10};
  std::vector<proj::MediaListStruct> lists(20);
  for (size_t i = 0; i < lists.size(); i++) lists[i] = {"/src0/l" + std::to_string(i), 1, "List", art(16 * 1024)};
  proj::MediaSourceNodeStruct source{sources[0], 0, 20, lists.data(), 20};
  std::vector<proj::MediaSongStruct> songs(500);
  for (size_t i = 0; i < songs.size(); i++) songs[i] = {"/s" + std::to_string(i), "Song", "Artist", "Album"};
  proj::MediaListNodeStruct list{lists[0], 0, 500, songs.data(), 500};
  proj::MediaSongNodeStruct song{songs[0], art(200 * 1024), 187};
  // The data for all four kinds is built before the loop, so none of that work is timed.
  const int kind = static_cast<int>(state.range(0));
  for (auto _ : state) {
    switch (kind) {
      case 0: cb.rootNodeCallback(root); break;
      case 1: cb.sourceNodeCallback(source); break;
      case 2: cb.listNodeCallback(list); break;
      default: cb.songNodeCallback(song); break;
    }
  }
  // Each call must lead to exactly one browsing callback; otherwise the figure would count nodes
  // that never came out.
  if (nodes.count.load() != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a node went missing");
  static const char* const kNames[] = {"root", "source", "list", "song"};
  // The order of the names follows the argument values 0 to 3; the switch handles 3 in its default
  // branch.
  state.SetLabel(kNames[kind]);
  state.SetItemsProcessed(state.iterations());
  // The record is cleared once and copied once per node.
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(aap_browse::kRecordSize));
}
BENCHMARK(BM_BrowseNode)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// Speed records through the adapter to the phone, 64 per round.
void BM_SensorRecords(benchmark::State& state) {
  Rig& r = rig();
  if (!r.linkOk) {
    state.SkipWithError("no link");
    return;
  }
  // At most this many records are under way at once, since each round reads back all it sent.
  constexpr int kBatch = 64;
  AAP_SpeedData speed{13890, 1, 1, 0, 0, 0};
  int64_t records = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      // Runs from 10000 to 10063 within a round, so no two records of a batch are the same.
      speed.speed_e3 = 10000 + i;
      if (r.sensors->send_sensor_data(AAP_SENSOR_SPEED_DATA, sizeof speed, reinterpret_cast<uint8_t*>(&speed)) != 0) {
        state.SkipWithError("record refused");
        return;
      }
    }
    // The round ends when the phone has received as many messages as were sent, so the time covers
    // delivery and not just the handover to the adapter. The contents are not compared.
    for (int i = 0; i < kBatch; i++) {
      FakePhone::Received got;
      if (!r.phone->receive(&got, 5000)) {
        state.SkipWithError("phone missed a batch");
        return;
      }
    }
    records += kBatch;
  }
  // Set only after a full run; the error paths return before it and report no rate.
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_SensorRecords)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A mistyped option ends the program with 1 before the rig is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Nothing else destroys the rig, and its destructor detaches the shared buffer and shuts the
  // receiver down. If no benchmark used it the pointer is null, which delete accepts.
  delete g_rig;
  g_rig = nullptr;
  return 0;
}
