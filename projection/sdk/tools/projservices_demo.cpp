// An application running a projection session through the aap_* functions
// with a scripted phone over TCP loopback, showing each service beyond
// audio, video and input: the phone asks for the speed and gets the
// application's vehicle data, pairs over Bluetooth, sends a call state, a
// playback status with metadata and a media-browsing node; the
// application's callbacks print each. The OS layer's service must be
// running (the browsing node travels in the shared media-browse buffer).
// Exit 0 when all steps passed.
#include <aap/aap_api.h>
#include <aap/aap_util.h>
#include <aap/plat_player_doubles.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <omra_osal.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fakephone/benchlink.h>
#include <fakephone/benchprint.h>
#include <fakephone/fakephone.h>

#include <projproto/control.pb.h>
#include <projproto/endpoints.pb.h>
#include <projproto/sensors.pb.h>
#include <projproto/services.pb.h>

#include <proj/bluetooth.h>
#include <proj/controller.h>
#include <proj/media_browser.h>
#include <proj/media_playback_status.h>
#include <proj/phone_status.h>
#include <proj/sensor_source.h>

#include "aap_iface.h"

namespace {

using fakephone::Bytes;
using fakephone::FakePhone;

// Channel numbers the scripted phone picks for its own services. They must differ from one another
// and from 0, because next() tells messages apart by channel and type, and channel 0 carries
// service discovery and the pings.
enum : uint8_t { kSensorCh = 10, kBtCh = 11, kPlaybackCh = 12, kBrowserCh = 13, kPhoneCh = 14 };

// Guards gEvents and gSeen. The callbacks append through record() while main() sleeps in
// waitEvent().
std::mutex gLock;
std::condition_variable gCv;
// Event names in the order they were recorded. Entries are appended and not removed, so an event
// that came before main() began to wait for it is still found.
std::vector<std::string> gEvents;
// Index of the first event not yet consumed by a wait. It moves forward only, which keeps an old
// event from satisfying a later wait.
size_t gSeen = 0;

using fakephone::bench::say;
[[noreturn]] void fail(const char* step) { fakephone::bench::fail(step, "app"); }

// The callbacks print first and record last, so main() does not move on to the next step before
// the callback has finished reading its data. A recorded name proves that the callback came; apart
// from the session status, the values are printed and not part of the name.
void record(const std::string& e) {
  std::lock_guard<std::mutex> l(gLock);
  gEvents.push_back(e);
  gCv.notify_all();
}

// Waits until an event starting with the prefix is found at or after gSeen, then puts gSeen just
// past it. Events skipped on the way are consumed too, so waits must follow the order in which
// events come. With "error" and "pair" unseen at indexes 3 and 4, waiting for "pair" sets gSeen to
// 5, and a later wait for "error" no longer finds that one.
bool waitEvent(const std::string& prefix, int ms = 20000) {
  std::unique_lock<std::mutex> l(gLock);
  // The deadline is fixed once, so wakeups for unrelated events do not stretch the total wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    for (size_t i = gSeen; i < gEvents.size(); i++) {
      // rfind with position 0 tests for a prefix without searching the rest of the string. A
      // prefix lets a caller leave out the tail of a status event, such as the reason.
      if (gEvents[i].rfind(prefix, 0) == 0) {
        gSeen = i + 1;
        return true;
      }
    }
    // The lock is released while sleeping, which is what lets record() append. After a wakeup the
    // scan starts at gSeen again, since a failed scan leaves it unchanged.
    if (gCv.wait_until(l, end) == std::cv_status::timeout) return false;
  }
}

// Copies by length, so the source needs no terminating zero. A null pointer gives an empty string,
// which can still be printed with %s.
std::string text(const char* p, uint32_t n) { return p ? std::string(p, n) : std::string(); }

// Session states drive the main sequence: main() waits for the connection, for CONNECTED and for
// the stop through the names recorded here.
int onStatus(void*, AAP_SessionInfo* info) {
  say("callback", "session status %s (%#x), reason %#x", get_session_state(info->state), info->state, info->reason);
  // State and reason are written in decimal although the line above prints hexadecimal. Waiters
  // must build their prefix with std::to_string as well; state 0 with reason 0 becomes
  // "status:0:0".
  record("status:" + std::to_string(info->state) + ":" + std::to_string(info->reason));
  return 0;
}
// An error does not end the run by itself. Waits for other names skip over it, and the run fails
// only if the awaited event stays away.
int onError(void*, uint32_t code, const char* t) {
  say("callback", "error %#x, %s", code, t);
  record("error");
  return 0;
}
// Mandatory slots; the streams play no part here.
int onStream(void*, AAP_StreamType, AAP_StreamRequest) { return 0; }
int onAudio(void*, AAP_StreamType, AAP_StreamState) { return 0; }
int onProjection(void*, uint32_t, uint32_t) { return 0; }
// The payload arrives untyped, so the cast must match the slot this function is installed in.
// Nothing is answered here; main() sees "pair" and then calls aap_bt_ready_to_pair().
int onPair(void*, void* p) {
  auto* r = static_cast<AAP_BtPairReqEvent*>(p);
  say("callback", "Bluetooth pairing request from %s, pairing type %d", r->phone_address, r->pairing_type);
  record("pair");
  return 0;
}
// Records "auth" for either outcome; the status is shown in the printed line.
int onAuth(void*, uint32_t* s) {
  say("callback", "Bluetooth authentication status %u (%s)", *s, *s == 2 ? "paired" : "not paired");
  record("auth");
  return 0;
}
int onPhone(void*, void* p) {
  auto* ps = static_cast<AAP_PhoneStatusInfo*>(p);
  say("callback", "phone status: %u call(s), signal strength %u", ps->num_calls, ps->signal_strength);
  // The second bound stops the loop at AAP_MAX_CALLS entries even if num_calls is larger.
  for (uint32_t i = 0; i < ps->num_calls && i < AAP_MAX_CALLS; i++) {
    const AAP_CallInfo& c = ps->calls[i];
    // The strings made by text() are temporaries that live until say() returns, so their c_str()
    // pointers hold for the whole call.
    say("callback", "  call %u: state %u, number %s, caller id %s, %u s", i + 1, c.call_state,
        text(c.number, c.number_len).c_str(), text(c.caller_id, c.caller_id_len).c_str(), c.duration);
  }
  record("phone");
  return 0;
}
// One slot serves two kinds of message. They are recorded under different names so that main() can
// wait for the status and the metadata separately.
int onMediaStatus(void*, void* p) {
  auto* ms = static_cast<AAP_MediaStatus*>(p);
  // The kind decides which member of the union is valid, so it has to be tested before u is read.
  if (ms->kind == AAP_MEDIA_STATUS_PLAYBACK_INFO) {
    const AAP_MediaPlaybackInfo& i = ms->u.info;
    say("callback", "playback status: state %u, source %s, %u s, shuffle %u, repeat %u", i.state, i.source,
        i.duration, i.shuffle, i.repeat);
    record("playback");
  } else {
    const AAP_MediaMetadata& m = ms->u.metadata;
    say("callback", "playback metadata: \"%s\" by %s from \"%s\", %u s, rating %d",
        text(m.song, m.song_len).c_str(), text(m.artist, m.artist_len).c_str(),
        text(m.album, m.album_len).c_str(), m.duration, m.rating);
    record("metadata");
  }
  return 0;
}
// Reads the record by fixed byte offsets: the type at 0, the path at 4 and, for type 0x300, source
// entries of 205316 bytes from offset 260 with their count behind them. The offsets must change
// together with the layout of the record.
int onMediaData(void*, void* data) {
  // The media-browsing record: type, path, then by the node's kind.
  const auto* b = static_cast<const uint8_t*>(data);
  // The numbers are copied out with memcpy because a byte pointer promises no alignment for a
  // 32-bit read.
  uint32_t type = 0;
  memcpy(&type, b, 4);
  say("callback", "media browsing node %#x, path %s", type, reinterpret_cast<const char*>(b + 4));
  if (type == 0x300) {
    uint32_t n = 0;
    // The count sits right after room for ten entries: 260 + 10 * 205316 = 2053420.
    memcpy(&n, b + 2053420, 4);
    // Stops at ten, the number of entries that fit before the count field, whatever the count
    // says.
    for (uint32_t i = 0; i < n && i < 10; i++) {
      // Entry i holds its path at 0, its name at 256 and the size of its album art in its last
      // four bytes, at 205312. For i = 1 the entry starts at 205576, its name at 205832 and the
      // art size at 410888.
      const uint8_t* e = b + 260 + static_cast<size_t>(i) * 205316;
      uint32_t art = 0;
      memcpy(&art, e + 205312, 4);
      say("callback", "  source %s \"%s\", album art %u bytes", reinterpret_cast<const char*>(e),
          reinterpret_cast<const char*>(e + 256), art);
    }
  }
  record("node");
  return 0;
}

// The scripted phone's side: sends and receives, answering pings meanwhile.
class Phone {
 public:
  // Takes ownership of the scripted phone, which lives as long as this object.
  explicit Phone(std::unique_ptr<FakePhone> p) : phone(std::move(p)) {}
  bool send(uint8_t ch, uint16_t type, const google::protobuf::MessageLite& m) {
    return phone->sendMessage(ch, fakephone::message(type, m), true);
  }
  // Receives until a message of the given type comes on the given channel. Other messages are
  // dropped, so calls must follow the order in which the head unit sends. Pings are answered only
  // while this runs, not while main() sits in waitEvent().
  template <typename M>
  bool next(uint8_t ch, int type, M* out, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      FakePhone::Received r;
      // Waits in slices of 200 ms so that the deadline is looked at again. A failed receive counts
      // as nothing received, and the loop goes on until the deadline.
      if (!phone->receive(&r, 200)) continue;
      const int t = fakephone::messageType(r.message);
      if (r.channel == 0 && t == proj::MSG_PING_REQUEST) {
        projproto::PingRequest ping;
        projproto::PingResponse pong;
        // The reply echoes the timestamp of the request. If the body cannot be parsed, the reply
        // goes out without one.
        if (fakephone::parseBody(r.message, &ping)) pong.set_timestamp(ping.timestamp());
        send(0, proj::MSG_PING_RESPONSE, pong);
        continue;
      }
      // A null out skips the parsing. Otherwise a matching message whose body does not parse ends
      // the wait with false at once.
      if (r.channel == ch && t == type) return out == nullptr || fakephone::parseBody(r.message, out);
    }
    return false;
  }
  // Opens a channel for a service. The response comes back on the new channel itself, not on
  // channel 0, and a status other than 0 counts as a refusal. Each service step does this before
  // it sends its own messages.
  bool open(uint8_t ch, int service) {
    if (!phone->sendMessage(ch, fakephone::channelOpenRequest(0, service), true, true)) return false;
    projproto::ChannelOpenResponse resp;
    return next(ch, proj::MSG_CHANNEL_OPEN_RESPONSE, &resp) && resp.status() == 0;
  }
  std::unique_ptr<FakePhone> phone;
};

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: projservices-demo\n"
      "An application runs a projection session through the aap_* functions with a\n"
      "scripted phone over TCP loopback in the root HU_ROOT (the OS layer's service\n"
      "running) and prints each service beyond audio, video and input. DEMO_DEBUG=1\n"
      "shows the log. Status 0 when all steps passed.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  hu_require_sandbox("projservices-demo");
  // With SIGPIPE ignored, a write to a connection the other side has closed returns an error
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // The bench has no display or audio device: the recording players stand in.
  aaptest::doubles_install();
  // Tests only that the variable exists, so DEMO_DEBUG=0 turns the log on too.
  hu::log_set_stderr(getenv("DEMO_DEBUG") != nullptr);
  // A writable array, because mkdtemp() replaces the X characters in place.
  char dir[] = "/tmp/projservices-demo-XXXXXX";
  if (mkdtemp(dir) == nullptr) fail("temporary directory");
  const std::string d(dir);
  // The head unit's configuration and the phone's certificate come from this one object; the phone
  // also gets its root certificate for the handshake.
  fakephone::TestPki pki;
  // The configuration subscribes to phone status, media playback and media browsing, the three
  // services whose callbacks the later steps wait for.
  fakephone::bench::writeHeadUnitConfig(d, pki,
                                        "<application><subscription_list>"
                                        "<phone><subscribe>true</subscribe></phone>"
                                        "<media_playback><subscribe>true</subscribe></media_playback>"
                                        "<media_browsing><subscribe>true</subscribe></media_browsing>"
                                        "</subscription_list></application>");

  // Value initialisation leaves the slots that are not set below null.
  AAP_CallbackList cbs{};
  cbs.on_error_cb = onError;
  cbs.session_status_cb = onStatus;
  cbs.stream_request_cb = onStream;
  cbs.audio_state_cb = onAudio;
  cbs.projection_status_cb = onProjection;
  cbs.bt_pairing_req_cb = onPair;
  cbs.bt_auth_status_cb = onAuth;
  cbs.phone_status_cb = onPhone;
  cbs.media_status_cb = onMediaStatus;
  cbs.media_data_cb = onMediaData;
  AAP_WifiInfo wifi{};
  snprintf(wifi.ip_address, sizeof wifi.ip_address, "127.0.0.1");
  uint32_t handle = 0;
  const std::string xml = d + "/hu.xml";
  // Fills in the handle that the later aap_* calls take by pointer.
  if (aap_create_session(xml.c_str(), &wifi, &cbs, &handle) != 0) fail("create session");
  AAP_Attributes a{};
  snprintf(a.vehicle_make, sizeof a.vehicle_make, "Make");
  snprintf(a.vehicle_model, sizeof a.vehicle_model, "Model");
  snprintf(a.bt_mac_addr, sizeof a.bt_mac_addr, "AA:BB:CC:DD:EE:FF");
  // The counts must agree with the number of array entries filled in. Speed has to be among the
  // sensors because the phone asks for it further down.
  a.num_pairing_methods = 1;
  a.pairing_methods[0] = AAP_BT_PAIRING_NUMERIC;
  a.num_sensors = 2;
  a.sensors[0] = AAP_SENSOR_SPEED_DATA;
  a.sensors[1] = AAP_SENSOR_DRIVING_STATUS_DATA;
  a.driver_position = 1;
  a.session_config = 5;
  if (aap_set_attributes(&handle, &a) != 0) fail("attributes");

  // Reaches through the internal interface for the port the server really bound, which the phone
  // needs to connect. The head of the session list is the right session because this program
  // creates just one.
  AAP_IfaceHandle* iface = aap_iface_current();
  auto* s = static_cast<AAP_SessionHandle*>(iface->service->sessions->head->node_data);
  const int port = s->transport_iface->tcp_listener()->bound_port();
  say("app", "session created; wireless projection server on 127.0.0.1:%d", port);
  auto link = fakephone::FdTransport::connectTcp("127.0.0.1", static_cast<uint16_t>(port), 5000);
  if (!link) fail("phone's connection");
  Phone phone(std::make_unique<FakePhone>(std::move(link), pki.rootCertPem(), pki.phone()));
  // The reason is left out of the prefix, so the connection is accepted with any reason.
  if (!waitEvent("status:" + std::to_string(AAP_SESSION_STATUS_WIFI_TCP_CONNECTED))) fail("TCP connection");
  AAP_StartInfo st{};
  st.device.device_type = AAP_DEVICE_TYPE_WIFI;
  snprintf(st.device.device_name, sizeof st.device.device_name, "Phone");
  snprintf(st.device.serial, sizeof st.device.serial, "SER-1");
  // The phone runs on this same thread, so the session must be started before connect() blocks in
  // the handshake. In the other order the phone would wait on a session nobody had started.
  if (aap_start_session(&handle, &st) != 0) fail("start request");
  if (phone.phone->connect(10000) != 0) fail("phone's handshake");
  projproto::ServiceDiscoveryRequest sdr;
  sdr.set_small_icon("s");
  sdr.set_medium_icon("m");
  sdr.set_large_icon("l");
  sdr.set_label("label");
  sdr.set_device_name("Phone");
  projproto::ServiceDiscoveryResponse disc;
  if (!phone.send(0, proj::MSG_SERVICE_DISCOVERY_REQUEST, sdr) ||
      !phone.next(0, proj::MSG_SERVICE_DISCOVERY_RESPONSE, &disc))
    fail("service discovery");
  say("phone", "service discovery: %d services", disc.services_size());
  // The appended ":0" also requires reason 0.
  if (!waitEvent("status:" + std::to_string(AAP_SESSION_STATE_CONNECTED) + ":0")) fail("CONNECTED");

  // Sensors: the phone asks for the speed, the application's record answers.
  if (!phone.open(kSensorCh, proj::SensorSource::kServiceId)) fail("sensor channel");
  projproto::SensorRequest req;
  req.set_type(AAP_SENSOR_SPEED_DATA);
  req.set_min_update_period(0);
  projproto::SensorResponse sresp;
  if (!phone.send(kSensorCh, proj::SENSOR_MESSAGE_REQUEST, req) ||
      !phone.next(kSensorCh, proj::SENSOR_MESSAGE_RESPONSE, &sresp))
    fail("speed request");
  say("phone", "asked for the speed: status %d", sresp.status());
  // The speed is given in thousandths of a metre per second: 13.89 * 1000 = 13890, the figure the
  // phone reads back as speed_e3.
  AAP_SpeedData speed{13890, 0, 0, 0, 0, 0};
  AAP_VehicleDataReq vd{AAP_SENSOR_SPEED_DATA, &speed, sizeof speed};
  if (aap_send_vehicle_data(&handle, &vd) != 0) fail("vehicle data");
  say("app", "sent the speed, 13.89 m/s");
  projproto::SensorBatch batch;
  // The batch must hold exactly one speed value, since one record was sent.
  if (!phone.next(kSensorCh, proj::SENSOR_MESSAGE_BATCH, &batch) || batch.speed_data_size() != 1)
    fail("speed batch");
  say("phone", "got the speed: %d mm/s", batch.speed_data(0).speed_e3());

  // Bluetooth: the phone asks to pair, the application's Bluetooth is ready.
  if (!phone.open(kBtCh, proj::BluetoothEndpoint::kServiceId)) fail("Bluetooth channel");
  projproto::BluetoothPairingRequest pr;
  pr.set_phone_address("11:22:33:44:55:66");
  pr.set_pairing_method(proj::BLUETOOTH_PAIRING_NUMERIC_COMPARISON);
  if (!phone.send(kBtCh, proj::BLUETOOTH_MESSAGE_PAIRING_REQUEST, pr)) fail("pairing request");
  if (!waitEvent("pair")) fail("pairing request callback");
  // The phone's pairing response is awaited only after the application has declared itself ready,
  // with its request already reported by the callback.
  if (aap_bt_ready_to_pair(&handle, 0) != 0) fail("ready to pair");
  projproto::BluetoothPairingResponse presp;
  if (!phone.next(kBtCh, proj::BLUETOOTH_MESSAGE_PAIRING_RESPONSE, &presp)) fail("pairing response");
  say("phone", "pairing response: status %d, already paired %d", presp.status(), presp.already_paired() ? 1 : 0);
  // The length counts the six digits without the terminating zero, and the method matches the one
  // in the attributes.
  if (aap_send_bt_auth_data(&handle, "529017", 6, AAP_BT_PAIRING_NUMERIC) != 0) fail("authentication data");
  projproto::BluetoothAuthenticationData ad;
  if (!phone.next(kBtCh, proj::BLUETOOTH_MESSAGE_AUTHENTICATION_DATA, &ad)) fail("authentication data");
  say("phone", "got authentication data for pairing method %d", ad.pairing_method());
  projproto::BluetoothAuthenticationResult ar;
  ar.set_status(0);
  if (!phone.send(kBtCh, proj::BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT, ar) || !waitEvent("auth"))
    fail("authentication result");

  // Phone status: one active call.
  if (!phone.open(kPhoneCh, proj::PhoneStatusEndpoint::kServiceId)) fail("phone status channel");
  // The callback should print one call and signal strength 4, with the call's duration as 42 s.
  projproto::PhoneStatus ps;
  ps.set_signal_strength(4);
  auto* call = ps.add_calls();
  call->set_state(2);
  call->set_caller_number("+49 30 1234567");
  call->set_caller_id("Office");
  call->set_call_duration_seconds(42);
  // The send comes first in the condition, so a failed send is reported at once instead of after
  // the 20 s wait.
  if (!phone.send(kPhoneCh, proj::PHONE_STATUS_MESSAGE_STATUS, ps) || !waitEvent("phone")) fail("phone status");

  // Playback status and metadata.
  if (!phone.open(kPlaybackCh, proj::MediaPlaybackStatusEndpoint::kServiceId)) fail("playback channel");
  projproto::MediaPlaybackStatus mps;
  mps.set_state(1);
  mps.set_media_source("Music");
  mps.set_playback_seconds(73);
  mps.set_shuffle(true);
  projproto::MediaPlaybackMetadata md;
  md.set_song("Blue Hour");
  md.set_artist("The Quiet Roads");
  md.set_album("Night Drive");
  md.set_duration_seconds(245);
  md.set_rating(4);
  // Each message is awaited before the next is sent, so "playback" comes before "metadata" and
  // neither wait skips over the other.
  if (!phone.send(kPlaybackCh, proj::MEDIA_PLAYBACK_MESSAGE_STATUS, mps) || !waitEvent("playback"))
    fail("playback status");
  if (!phone.send(kPlaybackCh, proj::MEDIA_PLAYBACK_MESSAGE_METADATA, md) || !waitEvent("metadata"))
    fail("playback metadata");

  // Browsing: the application asks for the root, the phone answers.
  if (!phone.open(kBrowserCh, proj::MediaBrowserEndpoint::kServiceId)) fail("browsing channel");
  // Asks for path "/" from index 0 with album art. The phone prints these back from the request it
  // receives.
  if (aap_get_media_meta_info(&handle, 0, "/", 1) != 0) fail("browse request");
  projproto::MediaGetNode get;
  if (!phone.next(kBrowserCh, proj::MEDIA_BROWSER_MESSAGE_GET_NODE, &get)) fail("get node");
  say("phone", "asked for node \"%s\" from %u, album art %d", get.path().c_str(), get.start(),
      get.get_album_art() ? 1 : 0);
  projproto::MediaRootNode root;
  root.set_path("/");
  auto* s1 = root.add_sources();
  s1->set_path("/music");
  s1->set_name("Music");
  // The first source carries 512 bytes of filler as album art and the second none, so that both
  // cases occur in one node.
  s1->set_album_art(std::string(512, '\x7F'));
  auto* s2 = root.add_sources();
  s2->set_path("/podcasts");
  s2->set_name("Podcasts");
  if (!phone.send(kBrowserCh, proj::MEDIA_BROWSER_MESSAGE_ROOT_NODE, root) || !waitEvent("node"))
    fail("browsing node");

  if (aap_stop_session(&handle) != 0) fail("stop request");
  // Decimal numbers have no leading zeros, so this prefix fits only state 0 with reason 0. Earlier
  // status events lie behind gSeen and cannot satisfy it.
  if (!waitEvent("status:0:0")) fail("stop");
  // A successful destroy must also have set the handle to 0.
  if (aap_destroy_session(&handle) != 0 || handle != 0) fail("destroy");
  say("app", "session destroyed");
  std::error_code ec;
  // The error_code form does not throw, so a failed cleanup does not change the result.
  std::filesystem::remove_all(dir, ec);
  say("app", "sensors, Bluetooth pairing, phone status, playback and browsing passed");
  return 0;
}
