// An outside host of the vendor iAP2 library on the test host, for the bench:
// brings one link up, identifies against the simulated device's control
// layer, answers its vehicle subscription, sends a location batch and a power
// update, takes the device's notifications, runs an EA session with data both
// ways and a HID media key, takes now playing with artwork, a media-library
// update with playlist contents and a call state, tears down, and prints
// every host event and every message the library sent.
#include <iap2vendor/iAP2SessCtrl.h>

#include <hu/clock.h>
#include <hu/usage.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "iap2bringup.h"
#include "iap2identity.h"
#include "iap2sim/control.h"
#include "iap2sim/phone.h"
#include "iap2testhost.h"

namespace {

namespace dm = iap2sim::devmsg;
// Runs a fixed script against the library: each stage delivers a device message or calls a host
// entry, then calls Run::step with the totals of messages sent and events raised that it expects
// by then. The event callbacks print and then raise gEvents, while pump prints what the library
// sent and passes control messages to the simulated peer, whose answers return through the link.
// The totals run on from stage to stage, so adding, dropping or moving a stage changes the numbers
// in the later ones.
std::atomic<int> gEvents{0};
// Held by the callbacks and pump around one printf and its flush, so their lines do not mix when
// they run on different threads.
std::mutex gOut;

// Shared by printNotify and printEa. A code not listed reads "event", and the number printed
// beside it still tells which one it was.
const char* eventName(int e) {
  switch (e) {
    case 0: return "identification accepted";
    case 1: return "identification cancelled";
    case 3: return "identification failed";
    case 10: return "location start";
    case 11: return "location stop";
    case 15: return "vehicle status start";
    case 16: return "vehicle status stop";
    case 20: return "power update";
    case 25: return "device information";
    case 26: return "device language";
    case 27: return "device time";
    case 28: return "device UUID";
    case 30: return "call state";
    case 36: return "now playing item";
    case 37: return "now playing playback";
    case 38: return "empty artwork";
    case 39: return "artwork";
    case 60: return "media library information";
    case 61: return "media library update";
    case 62: return "playlist contents";
    case 63: return "playback queue list";
    case 45: return "EA session start";
    case 46: return "EA session stop";
    case 47: return "EA data";
    case 48: return "EA data sent";
    default: return "event";
  }
}

// Prints the event and its parameter list: id=value per parameter.
void printNotify(int event, intptr_t, intptr_t, android::Parcel* parcel) {
  std::string items;
  // The Parcels of these events are not read as a parameter list; only their size is printed.
  bool flat = event == 38 || event == 39 || (event >= 60 && event <= 63);
  if (parcel != nullptr && flat) {
    items = " (" + std::to_string(parcel->dataSize()) + " bytes)";
  } else if (parcel != nullptr) {
    parcel->setDataPosition(0);
    int32_t n = parcel->readInt32();
    // The dataAvail test ends the loop early if the count promises more than the Parcel holds.
    for (int32_t i = 0; i < n && parcel->dataAvail() > 0; ++i) {
      int32_t id = parcel->readInt32(), type = parcel->readInt32(), present = parcel->readInt32();
      items += " " + std::to_string(id);
      // A parameter without a value ends after its three header words. Reading a value here would
      // take the next parameter's id for it and shift all that follow.
      if (type == kiAP2ParamTypeNone || !present) continue;
      // The type decides how many bytes are consumed: a string, 8 bytes for the 64-bit types,
      // otherwise one 32-bit word.
      if (type == kiAP2ParamTypeUtf8)
        items += "=\"" + std::string(android::String8(parcel->readString16()).c_str()) + "\"";
      else if (type == kiAP2ParamTypeInt64 || type == kiAP2ParamTypeUint64)
        items += "=" + std::to_string(parcel->readInt64());
      else
        items += "=" + std::to_string(parcel->readInt32());
    }
  }
  {
    std::lock_guard<std::mutex> l(gOut);
    printf("event %d (%s)%s%s\n", event, eventName(event), parcel ? " params:" : "", items.c_str());
    fflush(stdout);
  }
  // Raised after the line is printed, so when step sees the total, the event's output is already
  // out.
  gEvents++;
}

// EA events: the data event's Parcel carries the bytes, printed as text.
void printEa(int event, int a, int b, void* p) {
  auto* parcel = static_cast<android::Parcel*>(p);
  std::string extra;
  if (event == kiAP2EventEAData && parcel != nullptr) {
    // Skips seven 32-bit words: the byte count sits at offset 28 and the data follows it.
    parcel->setDataPosition(7 * 4);
    int32_t n = parcel->readInt32();
    // A zero or negative count gives an empty string and no read. If the read fails, nothing is
    // added to the line either.
    std::string text(size_t(n > 0 ? n : 0), '\0');
    if (n > 0 && parcel->read(text.data(), size_t(n)) == android::OK) extra = " data \"" + text + "\"";
  }
  {
    std::lock_guard<std::mutex> l(gOut);
    printf("event %d (%s) session %d arg %d%s\n", event, eventName(event), a, b, extra.c_str());
    fflush(stdout);
  }
  gEvents++;
}

// Tests the condition before the first sleep, so one that already holds returns at once. The limit
// adds up the 2 ms sleeps rather than measured time: with 10000 the last test comes at 10002.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
  for (int waited = 0; !pred(); waited += 2) {
    if (waited > timeoutMs) return false;
    hu_msleep(2);
  }
  return true;
}

// Members are destroyed in reverse order, peer, link, host, so the host outlives the link built on
// it.
struct Run {
  iap2test::Host host;
  std::unique_ptr<iap2test::Link> link;
  std::unique_ptr<iap2sim::ControlPeer> peer;
  // Index of the first entry in host.sent() not yet printed. It relies on that record only growing
  // during the run.
  size_t shown = 0;

  // Prints what the library sent since the last call and hands it to the device.
  void pump() {
    // A copy, so messages the library sends in reply to the peer during this loop are left for the
    // next pump.
    auto sent = host.sent();
    for (; shown < sent.size(); ++shown) {
      // Session 3 carries EA data, which the control peer does not take. The datagram opens with
      // its session id, high byte first: bytes 1 and 1 print as 257.
      if (sent[shown].session == 3) {
        std::lock_guard<std::mutex> l(gOut);
        printf("sent EA datagram (%zu bytes) on EA session %u\n", sent[shown].data.size(),
               unsigned(sent[shown].data[0] << 8 | sent[shown].data[1]));
        fflush(stdout);
        continue;
      }
      iap2sim::ControlMessage m;
      // A message that fails to decode is still printed, marked as such, and its raw bytes still
      // go to the peer.
      bool ok = iap2sim::ControlMessage::decode(sent[shown].data, &m);
      std::string ids;
      for (auto& p : m.params) ids += " " + std::to_string(p.id);
      {
        std::lock_guard<std::mutex> l(gOut);
        printf("sent 0x%04X (%zu bytes) params:%s%s\n", m.id, sent[shown].data.size(), ids.c_str(),
               ok ? "" : " UNDECODABLE");
        fflush(stdout);
      }
      peer->onAccessoryMessage(sent[shown].data);
    }
  }
  // Both numbers are minimum totals since the start, not counts for this stage. The pump between
  // the two waits is needed because an event may come only after the device has answered. If the
  // first wait times out the second is skipped, but what was sent is still printed.
  bool step(const char* what, size_t sentCount, int events) {
    bool ok = waitUntil([&] { return host.sent().size() >= sentCount; });
    pump();  // the device answers what it got
    ok = ok && waitUntil([&] { return gEvents.load() >= events; });
    pump();
    if (!ok) printf("time-out: %s\n", what);
    return ok;
  }
};

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: iap2vendor-demo\n"
      "Hosts the vendor iAP2 library against the simulated device's control layer in\n"
      "memory: identification, vehicle status, location, power, notifications, an EA\n"
      "session, a HID key, now playing, a media-library update, a call state and the\n"
      "teardown; prints every host event and every message the library sent.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  iAP2InterfaceGetCbFunc()->SetCbFunc(iap2test::globalCallbacks());
  char version[32] = {};
  uint32_t len = 0;
  iAP2SessionCtrlGetVersion(version, sizeof(version), &len);
  printf("library %s\n", version);

  Run run;
  // Set before the Link is built on this interface, so that no event is raised before the printer
  // is in place.
  run.host.interface()->Notify_cb = printNotify;
  iAP2SessCtrlSetUsedSessionThread(1);
  android::Parcel ident;
  iap2test::IdentityConfig cfg;
  cfg.strings = {"Bench Head Unit", "HU-BENCH", "Bench Maker", "B0001", "1.2.3", "A1"};
  cfg.mla = 1;
  cfg.telephony = 1;
  cfg.callStateProps = 0xFFF;
  cfg.hid = 1;  // the media playback remote with Play and PlayPause
  // 0x0402 has bits 1 and 10 set; bit 10 is the PlayPause key that hidRequest presses later.
  const int32_t hid[5] = {0x1234, 0x5678, 0, 1 << 1, 0x0402};
  for (int i = 0; i < 5; ++i) cfg.hidValues[i] = hid[i];
  cfg.write(ident);
  run.link = std::make_unique<iap2test::Link>(run.host, &ident);
  {
    iAP2HostSession_st* hs = run.host.session();
    // Swaps the EA session already in the host session for one that reports to printEa, on the
    // same control session. This is done before the peer starts, so no EA event can go to the old
    // callback.
    iAP2SessCtrlDestroyEASession(hs->eaSession);
    hs->eaSession = iAP2SessCtrlCreateEASession(run.host.link(), hs->controlSession, printEa);
  }
  // The lambda looks up run.link at each call, so the peer must not be given messages once the
  // link is reset at teardown; no pump runs after that point.
  run.peer = std::make_unique<iap2sim::ControlPeer>(
      [&](const std::vector<uint8_t>& m) { run.link->deliver(m); });
  // Each step is joined with &=, which does not short-circuit: a failed stage is remembered, and
  // the later ones still run.
  bool ok = true;

  printf("-- identification\n");
  // One scripted rejection makes the device refuse the first IdentificationInformation, which is
  // why two are awaited and the first event is expected only with the second.
  run.peer->scriptRejections({{iap2sim::Param::none(20)}});
  run.peer->start();
  ok &= run.step("first IdentificationInformation", 1, 0);
  ok &= run.step("second IdentificationInformation", 2, 1);
  printf("device accepted: %s\n", run.peer->accepted() ? "yes" : "no");

  printf("-- vehicle status\n");
  run.link->deliver(dm::startVehicleStatus({3, 4, 6}));
  ok &= run.step("vehicle answer", 3, 2);
  android::Parcel vehicle;
  // Layout: the number of pairs, then id and value for each, here 3=250 and 4=-3.
  vehicle.writeInt32(2);
  vehicle.writeInt32(3);
  vehicle.writeInt32(250);
  vehicle.writeInt32(4);
  vehicle.writeInt32(-3);
  printf("host vehicle update: %d\n", iAP2SessCtrlUpdateVehicleStatus(run.link->handle(), &vehicle));
  // The host's own update sends a message but raises no event, so only the first total moves, from
  // 3 to 4.
  ok &= run.step("vehicle update", 4, 2);

  printf("-- location\n");
  run.link->deliver(dm::startLocation({1, 2}, {{0x8001, 1000}}));
  ok &= run.step("location start", 4, 3);
  android::Parcel batch;
  // The count must match the number of strings that follow. Both sentences leave as one message,
  // taking the total from 4 to 5.
  batch.writeInt32(2);
  batch.writeString16(android::String16("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"));
  batch.writeString16(android::String16("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A"));
  printf("host location batch: %d\n", iAP2SessCtrlSendLocationInformation(run.link->handle(), &batch));
  ok &= run.step("location batch", 5, 3);

  printf("-- power\n");
  printf("host power start: %d\n", iAP2SessCtrlStartPowerUpdates(run.link->handle()));
  printf("host power source: %d\n", iAP2SessCtrlSendPowerSourceUpdate(run.link->handle(), 1, 2100));
  // Two host calls, two messages: 5 + 2 = 7.
  ok &= run.step("power messages", 7, 3);
  run.link->deliver(dm::message(dm::kPowerUpdate, {iap2sim::Param::u16(0, 1500), iap2sim::Param::u8(1, 1),
                                                   iap2sim::Param::u8(5, 2), iap2sim::Param::u16(6, 80)}));
  ok &= run.step("power update", 7, 4);

  printf("-- device notifications\n");
  uint64_t secs = 787000000;
  int16_t zone = 60;
  int8_t dst = 60;
  run.link->deliver(dm::deviceName("Bench Phone"));
  run.link->deliver(dm::deviceLanguage("en-GB"));
  run.link->deliver(dm::deviceTime(&secs, &zone, &dst));
  run.link->deliver(dm::deviceUUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  // Four notifications give four events, 4 + 4 = 8, and the library sends nothing back.
  ok &= run.step("device notifications", 7, 8);

  printf("-- external accessory\n");
  run.link->deliver(iap2sim::devea::start(1, 0x0101));
  ok &= run.step("EA session start", 7, 9);
  // Delivered on session 3 as EA data. The id 0x0101 must be the one the start message above
  // opened.
  run.link->deliver(iap2sim::devea::datagram(0x0101, {'p', 'i', 'n', 'g'}), 3);
  ok &= run.step("EA data from the device", 7, 10);
  android::Parcel ea;
  ea.writeInt32(0x0101);
  ea.writeInt32(4);
  ea.write("pong", 4);
  // Writing leaves the position at the end, so the Parcel is rewound before it is handed over.
  ea.setDataPosition(0);
  printf("host EA data: %d\n", iAP2SessCtrlSendEaData(run.link->handle(), &ea));
  ok &= run.step("EA data to the device", 8, 10);
  {
    // The host only records a send, so the demo calls the recorded callback itself; the "EA data
    // sent" event depends on it. The datagram must still be the last message sent here.
    auto d = run.host.sent().back();  // the link reports the datagram delivered
    if (d.callback != nullptr) d.callback(run.host.link(), d.context);
  }
  ok &= run.step("EA data sent", 8, 11);

  printf("-- HID media key\n");
  // The three HID entries take the same Parcel, one fixed word and then the key bits, so one
  // helper serves them all. Key up is a report with no bits set.
  auto hidRequest = [&](int8_t (*entry)(iAP2LinkRunLoop_st*, android::Parcel*), int32_t keys) {
    android::Parcel p;
    p.writeInt32(1 << 1);
    p.writeInt32(keys);
    return entry(run.link->handle(), &p);
  };
  printf("host HID start: %d\n", hidRequest(iAP2SessCtrlHidStart, 0));
  printf("host HID PlayPause down: %d\n", hidRequest(iAP2SessCtrlHidAccessoryReport, 1 << 10));
  printf("host HID key up: %d\n", hidRequest(iAP2SessCtrlHidAccessoryReport, 0));
  printf("host HID stop: %d\n", hidRequest(iAP2SessCtrlHidStop, 0));
  ok &= run.step("HID messages", 12, 11);

  printf("-- now playing\n");
  printf("host now playing start: %d\n", iAP2SessCtrlNowPlayingStart(run.link->handle()));
  ok &= run.step("StartNowPlaying", 13, 11);
  dm::NowPlaying np;
  np.hasItem = true;
  np.title = "Bench Song";
  np.artist = "Bench Artist";
  np.durationMs = 215000;
  np.artworkBuffer = 0x81;
  np.hasPlayback = true;
  np.status = 1;
  np.elapsedMs = 12000;
  run.link->deliver(dm::nowPlaying(np));
  // One message raises two events, one for the item and one for the playback state: 11 + 2 = 13.
  ok &= run.step("now playing update", 13, 13);
  std::vector<uint8_t> art(3000);
  for (size_t i = 0; i < art.size(); ++i) art[i] = uint8_t(i);
  // The transfer id 0x81 must equal np.artworkBuffer, which ties the file to the item. The file
  // travels on session 2, not on the control session.
  for (auto& d : iap2sim::devfile::file(0x81, art, 1000)) run.link->deliver(d, 2);
  ok &= run.step("artwork", 13, 14);

  printf("-- media library\n");
  android::Parcel mla;
  mla.writeString16(android::String16("LIB-BENCH"));
  mla.writeString16(android::String16(""));
  printf("host media library start updates: %d\n", iAP2SessCtrlMLAStartUpdate(run.link->handle(), &mla));
  ok &= run.step("StartMLAUpdates", 14, 14);
  dm::LibraryUpdate lib;
  lib.uid = "LIB-BENCH";
  lib.revision = "1";
  for (uint64_t i = 1; i <= 3; ++i) {
    dm::MediaItem m;
    m.id = i;
    m.title = "Track " + std::to_string(i);
    lib.items.push_back(m);
  }
  dm::Playlist pl;
  pl.id = 100;
  pl.name = "Drive";
  // The update only names the buffer. The track order 3, 1, 2 arrives later as a file transfer
  // with this same id, and raises an event of its own.
  pl.contentBuffer = 0x90;
  lib.playlists.push_back(pl);
  run.link->deliver(dm::mediaLibraryUpdate(lib));
  ok &= run.step("media library update", 14, 15);
  for (auto& d : iap2sim::devfile::file(0x90, dm::playlistFile({3, 1, 2}), 16)) run.link->deliver(d, 2);
  ok &= run.step("playlist contents", 14, 16);

  printf("-- call state\n");
  printf("host call state start: %d\n", iAP2SessCtrlTelephonyStartCallState(run.link->handle()));
  ok &= run.step("TelephonyStartCallStateInfo", 15, 16);
  run.link->deliver(dm::callState({iap2sim::Param::text(0, "+49301234567"),
                                   iap2sim::Param::text(1, "Bench Caller"),
                                   iap2sim::Param::u8(2, 1), iap2sim::Param::u8(3, 0)}));
  ok &= run.step("call state", 15, 17);

  printf("-- teardown\n");
  // Only the link goes. The host stays, so its record of sent messages can still be counted below.
  run.link.reset();
  printf("messages sent: %zu, events: %d\n", run.host.sent().size(), gEvents.load());
  printf("%s\n", ok ? "demo ok" : "demo FAILED");
  return ok ? 0 : 1;
}
