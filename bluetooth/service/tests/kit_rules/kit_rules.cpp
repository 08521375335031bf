// Preloaded into bt_host_service on the bench: the stand-in kit tasks answer
// the device service by rule, so switching on, a new local name, a
// discovery of three named devices and the scan mode read run as against a
// controller; a scripted phone asks for a PIN when bonded, accepts "1234",
// tells its name and offers its serial port on RFCOMM channel 3; as AVRCP
// target it answers the Android controller (and tells it its play position
// once a second for as long as "sim.bt.phone.position_s" says), and it
// presses play on the service's own player; as A2DP source it answers the sink's signalling
// and streams when started.
// RFCOMM: channels are registered as asked (any free one from 5 on), a
// bench remote connects to every accepting server and echoes each data
// frame back after confirming it; records and disconnections are confirmed.
// Like a vendor library, it starts a thread of its own as it loads, with no
// signal blocked.
#include <btservice/control.h>
#include <btservice/converter.h>
#include <btservice/records/av_ctrl.h>
#include <btservice/tasks.h>
#include <ovk/btavrcp.h>
#include <ovk/btdevice.h>
#include <ovk/btgatt.h>
#include <ovk/btpac.h>
#include <ovk/bthf.h>
#include <ovk/btpairing.h>
#include <ovk/kittest.h>

#include "av_sink_phone.h"

#include <cutils/properties.h>
#include <hu/devfile.h>
#include <linux/input.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<uint8_t> g_scanEnable{0};

template <class T>
T* New(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(m, 0, sizeof(T));
  m->type = type;
  return m;
}

uint16_t DeviceService() { return ovk::test::KitQueueOf("OVK_ANDROID_DEVICE_SERVICE_HANDLER"); }

void LocalAddress(const ovk::test::KitRequest& r) {
  auto* c = New<OvkBtCmPrim8601>(0x8601);
  c->addr = OvkBdAddr{0x00C0DE, 0x5B, 0x0002};
  OvkSchedMessagePut(r.as<OvkBtCmPrim0014>().queue, OVK_BT_CM_PRIM, c);
}

// The controller takes the local name it is given and confirms it.
void SetLocalName(const ovk::test::KitRequest& r) {
  auto q = r.as<OvkBtCmPrim0000>();
  q.name[OVK_BT_NAME_MAX - 1] = 0;
  fprintf(stderr, "bench controller: local name \"%s\"\n", q.name);
  OvkSchedMessagePut(q.queue, OVK_BT_CM_PRIM, New<OvkBtCmPrim8500>(0x8500));
}

void WriteScan(const ovk::test::KitRequest& r) {
  auto w = r.as<OvkBtCmPrim0017>();
  g_scanEnable = (uint8_t)((w.inquiryScanOff ? 0 : 1) | (w.pageScanOff ? 0 : 2));
  OvkSchedMessagePut(DeviceService(), OVK_BT_CM_PRIM, New<OvkBtCmPrim850c>(0x850C));
}

void ReadScan(const ovk::test::KitRequest& r) {
  auto* c = New<OvkBtCmPrim850b>(0x850B);
  c->scanEnable = g_scanEnable;
  OvkSchedMessagePut(r.as<OvkBtCmPrim0018>().queue, OVK_BT_CM_PRIM, c);
}

void Search(const ovk::test::KitRequest& r) {
  uint16_t q = r.as<OvkBtSdPrim0003>().queue;
  const char* names[] = {"Bench phone", "Bench car kit", "Bench watch"};
  for (uint32_t i = 0; i < 3; i++) {
    auto* m = New<OvkBtSdPrim8001>(0x8001);
    m->addr = OvkBdAddr{0x100000 + i, 0x22, 0x0011};
    m->classOfDevice = 0x5A020C;
    m->rssi = (int8_t)(-40 - 5 * (int)i);
    std::string n = names[i];
    m->infoLength = (uint16_t)(n.size() + 2);
    m->info = static_cast<uint8_t*>(OvkMemAlloc(m->infoLength));
    m->info[0] = (uint8_t)(n.size() + 1);
    m->info[1] = OVK_BT_SD_INFO_NAME;
    memcpy(m->info + 2, n.data(), n.size());
    m->kind = 0x08;
    OvkSchedMessagePut(q, OVK_BT_SD_PRIM, m);
  }
  OvkSchedMessagePut(q, OVK_BT_SD_PRIM, New<OvkBtSdPrim8002>(0x8002));
}

void Bond(const ovk::test::KitRequest& r) {
  auto b = r.as<OvkBtScPrim0001>();
  auto* m = New<OvkBtScPrim8000>(0x8000);  // the phone asks for a PIN
  m->classOfDevice = 0x5A020C;
  m->addr = b.addr;
  OvkSchedMessagePut(b.queue, OVK_BT_SC_PRIM, m);
}

void PinAnswer(const ovk::test::KitRequest& r) {
  auto p = r.as<OvkBtScPrim0003>();
  bool right = p.accept && p.pinLength == 4 && memcmp(p.pin, "1234", 4) == 0;
  auto* m = New<OvkBtScPrim8001>(0x8001);
  m->result = right ? 0 : 0x05;
  m->supplier = right ? 0x0021 : 0x0000;
  m->addr = p.addr;
  fprintf(stderr, "bench phone: PIN %s\n", right ? "accepted" : "refused");
  OvkSchedMessagePut(DeviceService(), OVK_BT_SC_PRIM, m);
}

void RemoteName(const ovk::test::KitRequest& r) {
  auto q = r.as<OvkBtCmPrim0001>();
  auto* m = New<OvkBtCmPrim8402>(0x8402);
  m->addr = q.addr;
  snprintf(m->name, sizeof m->name, "Bench phone");
  OvkSchedMessagePut(q.queue, OVK_BT_CM_PRIM, m);
}

void ServiceSearch(const ovk::test::KitRequest& r) {
  auto q = r.as<OvkBtCmPrim0300>();
  // One entry: {status 0, attribute value} with {L2CAP}, {RFCOMM, 3}.
  const uint8_t block[] = {0x00, 0x00, 0x18, 0x00, 0x16, 0x00, 0x01, 0x00, 0x01, 0x00,
                           0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x35, 0x0C, 0x35, 0x03,
                           0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x03};
  auto* m = New<OvkBtCmPrim8300>(OVK_BT_UTIL_SEARCH_RESULT);
  m->addr = q.addr;
  m->supplier = 0x000C;
  m->length = sizeof block;
  m->block = static_cast<uint8_t*>(OvkMemDup(block, sizeof block));
  fprintf(stderr, "bench phone: serial port on RFCOMM channel 3\n");
  OvkSchedMessagePut(q.queue, OVK_BT_CM_PRIM, m);
}

// The AVRCP target of the bench controller: configuration and activation
// succeed, players get ids from 0 on, a set addressed player is reported.
std::atomic<uint32_t> g_nextPlayer{0};
uint16_t AvCtrl() { return ovk::test::KitQueueOf("OVK_ANDROID_AV_CTRL_HANDLER"); }
void AvrcpConfirm(uint16_t type) {
  auto* c = New<OvkBtAvrcpPrim8000>(type);
  c->result = OVK_BT_AVRCP_RESULT_SUCCESS;
  c->supplier = OVK_BT_AVRCP_SUPPLIER;
  OvkSchedMessagePut(AvCtrl(), OVK_BT_AVRCP_PRIM, c);
}
void AvrcpConfigure(const ovk::test::KitRequest&) { AvrcpConfirm(0x8000); }
void AvrcpActivate(const ovk::test::KitRequest&) { AvrcpConfirm(0x8001); }
void AvrcpRegister(const ovk::test::KitRequest& r) {
  auto* c = New<OvkBtAvrcpPrim8100>(0x8100);
  c->playerId = g_nextPlayer++;
  c->result = OVK_BT_AVRCP_RESULT_SUCCESS;
  c->supplier = OVK_BT_AVRCP_SUPPLIER;
  fprintf(stderr, "bench controller: player %u registered (%s)\n", c->playerId,
          r.texts.empty() ? "" : r.texts[0].c_str());
  OvkSchedMessagePut(AvCtrl(), OVK_BT_AVRCP_PRIM, c);
}
void AvrcpUnregister(const ovk::test::KitRequest& r) {
  auto* c = New<OvkBtAvrcpPrim8100>(0x8101);
  c->playerId = r.as<OvkBtAvrcpPrim0101>().playerId;
  c->result = OVK_BT_AVRCP_RESULT_SUCCESS;
  c->supplier = OVK_BT_AVRCP_SUPPLIER;
  OvkSchedMessagePut(AvCtrl(), OVK_BT_AVRCP_PRIM, c);
}
std::atomic<bool> g_remoteAddressed{false};
void AvrcpSetAddressed(const ovk::test::KitRequest& r) {
  uint32_t id = r.as<OvkBtAvrcpPrim0104>().playerId;
  auto* c = New<OvkBtAvrcpPrim8102>(0x8102);
  c->playerId = id;
  OvkSchedMessagePut(AvCtrl(), OVK_BT_AVRCP_PRIM, c);
  // The bench's remote controller then addresses the first Android player.
  if (id != 0 && id != 0xFFFFFFFFu && !g_remoteAddressed.exchange(true)) {
    auto* ind = New<OvkBtAvrcpPrim810d>(0x810D);
    ind->playerId = id;
    ind->transaction = 1;
    OvkSchedMessagePut(AvCtrl(), OVK_BT_AVRCP_PRIM, ind);
  }
}
void AvrcpAddressedAnswer(const ovk::test::KitRequest& r) {
  auto a = r.as<OvkBtAvrcpPrim0110>();
  fprintf(stderr, "bench controller: set addressed player %u -> status 0x%02x\n", a.playerId,
          a.status);
}


// The bench phone as AVRCP target of the Android controller: it connects
// with its target role, tells its play status, sends element attributes in
// two fragments and lists a folder; once connected it acts as controller
// too and presses play (a key event on the service's key device).
const uint8_t kPhoneConn = 1;
uint8_t* Copy(const std::vector<uint8_t>& b) {
  auto* d = static_cast<uint8_t*>(OvkMemAlloc(b.size()));
  memcpy(d, b.data(), b.size());
  return d;
}
void PutBe(std::vector<uint8_t>& b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
}
void PutAttr(std::vector<uint8_t>& b, uint32_t id, const char* text) {
  PutBe(b, id, 4);
  PutBe(b, 0x006A, 2);
  PutBe(b, (uint32_t)strlen(text), 2);
  b.insert(b.end(), text, text + strlen(text));
}
template <class T>
void Ok(T* c) {
  c->connection = kPhoneConn;
  c->result = OVK_BT_AVRCP_RESULT_SUCCESS;
  c->supplier = OVK_BT_AVRCP_SUPPLIER;
}
void PhoneConnect(const ovk::test::KitRequest&) {
  auto* c = New<OvkBtAvrcpPrim8005>(0x8005);
  Ok(c);
  c->addr = OvkBdAddr{0x200001, 0x22, 0x0011};
  c->target.present = 1;
  c->target.version = 0x0106;
  c->target.features = 0x01;
  c->target.providerName = OvkStrDup("Bench phone");
  fprintf(stderr, "bench phone: AVRCP connected, target role offered\n");
  OvkSchedMessagePut(AvCtrl(), OVK_BT_AVRCP_PRIM, c);
  // Play pressed and released on the newest player: an Android player that
  // leaves pass-through to the service, which injects the key.
  for (uint8_t state : {0, 1}) {
    auto* p = New<OvkBtAvrcpPrim8108>(0x8108);
    p->connection = kPhoneConn;
    p->playerId = g_nextPlayer - 1;
    p->operationId = 0x44;
    p->state = state;
    p->transaction = 20 + state;
    OvkSchedMessagePut(AvCtrl(), OVK_BT_AVRCP_PRIM, p);
  }
}
void PhonePassThroughAnswer(const ovk::test::KitRequest& r) {
  fprintf(stderr, "bench phone: play answered with status %u\n",
          r.as<OvkBtAvrcpPrim0109>().status);
}
// The play position a playing phone tells a controller registered for it,
// once a second.
struct BenchPosition {
  uint32_t ms;
  int left;
};
void PhonePosition(uint16_t, void* pointer) {
  auto* s = static_cast<BenchPosition*>(pointer);
  auto* n = New<OvkBtAvrcpPrim821c>(0x821C);
  n->connection = kPhoneConn;
  n->value = s->ms;
  OvkSchedMessagePut(AvCtrl(), OVK_BT_AVRCP_PRIM, n);
  s->ms += 1000;
  if (--s->left > 0 && OvkSchedTimerSet(1000000, PhonePosition, 0, s) != OVK_SCHED_TIMER_INVALID) return;
  delete s;
}
// With the property "sim.bt.phone.position_s" at N, the play status is
// followed by the position once a second for N seconds.
void PhonePlayStatus(const ovk::test::KitRequest&) {
  auto* c = New<OvkBtAvrcpPrim8202>(0x8202);
  Ok(c);
  c->length = 215000;
  c->position = 42000;
  c->playStatus = 1;
  fprintf(stderr, "bench phone: play status playing, 42000 of 215000 ms\n");
  OvkSchedMessagePut(AvCtrl(), OVK_BT_AVRCP_PRIM, c);
  char v[PROPERTY_VALUE_MAX];
  property_get("sim.bt.phone.position_s", v, "0");
  const int seconds = atoi(v);
  if (seconds <= 0) return;
  fprintf(stderr, "bench phone: its play position once a second for %d s\n", seconds);
  auto* s = new BenchPosition{43000, seconds};
  if (OvkSchedTimerSet(1000000, PhonePosition, 0, s) == OVK_SCHED_TIMER_INVALID) delete s;
}
std::vector<uint8_t> g_attributes;
const size_t kFirstPart = 20;  // the artist's header is cut after 3 bytes
void PhoneAttributes(const ovk::test::KitRequest&) {
  g_attributes.clear();
  PutAttr(g_attributes, 1, "Blue Train");
  PutAttr(g_attributes, 2, "J. Coltrane");
  PutAttr(g_attributes, 6, "Jazz");
  auto* f = New<OvkBtAvrcpPrim8224>(0x8224);
  f->connection = kPhoneConn;
  f->count = 3;
  f->length = kFirstPart;
  f->data = Copy(std::vector<uint8_t>(g_attributes.begin(), g_attributes.begin() + kFirstPart));
  fprintf(stderr, "bench phone: element attributes, fragment 1 (%zu bytes)\n", kFirstPart);
  OvkSchedMessagePut(AvCtrl(), OVK_BT_AVRCP_PRIM, f);
}
void PhoneAttributesRest(const ovk::test::KitRequest&) {
  std::vector<uint8_t> rest = {0};  // the continuation's data starts one before its offset
  rest.insert(rest.end(), g_attributes.begin() + kFirstPart, g_attributes.end());
  auto* c = New<OvkBtAvrcpPrim820d>(0x820D);
  Ok(c);
  c->count = 3;
  c->length = (uint16_t)rest.size();
  c->data = Copy(rest);
  c->offset = 2;
  fprintf(stderr, "bench phone: element attributes, final fragment (%zu bytes)\n",
          rest.size() - 1);
  OvkSchedMessagePut(AvCtrl(), OVK_BT_AVRCP_PRIM, c);
}
void PhoneFolderItems(const ovk::test::KitRequest& r) {
  std::vector<uint8_t> d(OVK_BT_AVRCP_ITEM_OFFSET, 0);
  uint16_t at = OVK_BT_AVRCP_ITEM_OFFSET;
  d.resize(512);
  const uint8_t uid1[8] = {0, 0, 0, 1}, uid2[8] = {0, 0, 0, 2}, uid3[8] = {0, 0, 0, 3};
  OvkBtAvrcpTgAddFolderItem(d.data(), (uint16_t)d.size(), &at, uid1, 1, 0, 0x6A, "Albums", 6);
  OvkBtAvrcpTgAddFolderItem(d.data(), (uint16_t)d.size(), &at, uid2, 1, 0, 0x6A, "Artists", 7);
  OvkBtAvrcpTgAddMediaElementItem(d.data(), (uint16_t)d.size(), &at, uid3, 0, 0x6A,
                                  "Blue Train", 10);
  d.resize(at);
  auto* c = New<OvkBtAvrcpPrim820a>(0x820A);
  Ok(c);
  c->scope = r.as<OvkBtAvrcpPrim020e>().scope;
  c->uidCounter = 1;
  c->items = 3;
  c->length = (uint16_t)d.size();
  c->data = Copy(d);
  fprintf(stderr, "bench phone: folder listing of scope %u: 2 folders, 1 song\n", c->scope);
  OvkSchedMessagePut(AvCtrl(), OVK_BT_AVRCP_PRIM, c);
}

// RFCOMM on the connection manager, for the data-socket manager.
const OvkBdAddr kRemote{0x200001, 0x22, 0x0011};  // the bench phone
std::atomic<uint8_t> g_nextChannel{5};
std::atomic<uint32_t> g_nextRecord{0x10000};
uint16_t Bsm() { return ovk::test::KitQueueOf("OVK_ANDROID_BSM_HANDLER"); }

void RegisterChannel(const ovk::test::KitRequest& r) {
  auto q = r.as<OvkBtCmPrim0100>();
  auto* c = New<OvkBtCmPrim8003>(0x8003);
  c->supplier = 0x000C;
  c->channel = q.channel ? q.channel : g_nextChannel++;
  fprintf(stderr, "bench remote: RFCOMM channel %u registered\n", c->channel);
  OvkSchedMessagePut(q.queue, OVK_BT_CM_PRIM, c);
}
void AcceptConnection(const ovk::test::KitRequest& r) {
  auto a = r.as<OvkBtCmPrim0102>();
  auto* c = New<OvkBtCmPrim8002>(0x8002);
  c->supplier = 0x000C;
  c->addr = kRemote;
  c->localChannel = a.channel;
  c->remoteChannel = a.channel;
  c->connection = 0x100u + a.channel;
  c->frameSize = 127;
  fprintf(stderr, "bench remote: connecting to RFCOMM channel %u (connection 0x%x)\n", a.channel,
          c->connection);
  OvkSchedMessagePut(a.queue, OVK_BT_CM_PRIM, c);
}
void EchoData(const ovk::test::KitRequest& r) {
  auto d = r.as<OvkBtCmPrim0209>();
  auto* confirm = New<OvkBtCmPrim8009>(0x8009);
  confirm->connection = d.connection;
  OvkSchedMessagePut(Bsm(), OVK_BT_CM_PRIM, confirm);
  auto* echo = New<OvkBtCmPrim8008>(0x8008);
  echo->connection = d.connection;
  echo->length = (uint16_t)r.data.size();
  echo->data = r.data.empty() ? nullptr : Copy(r.data);
  fprintf(stderr, "bench remote: %zu bytes on connection 0x%x, echoed\n", r.data.size(),
          d.connection);
  OvkSchedMessagePut(Bsm(), OVK_BT_CM_PRIM, echo);
}
void DataDelivered(const ovk::test::KitRequest& r) {
  fprintf(stderr, "bench remote: echo delivered on connection 0x%x\n",
          r.as<OvkBtCmPrim020a>().connection);
}
void RegisterRecord(const ovk::test::KitRequest& r) {
  auto q = r.as<OvkBtCmPrim0109>();
  auto* c = New<OvkBtCmPrim8109>(0x8109);
  c->supplier = 0x000C;
  c->context = q.context;
  c->handle = g_nextRecord++;
  fprintf(stderr, "bench remote: service record of %zu bytes registered, handle 0x%x\n",
          r.data.size(), c->handle);
  OvkSchedMessagePut(q.queue, OVK_BT_CM_PRIM, c);
}
void RemoveRecord(const ovk::test::KitRequest& r) {
  auto q = r.as<OvkBtCmPrim011e>();
  auto* c = New<OvkBtCmPrim8108>(0x8108);
  c->supplier = 0x000C;
  c->handle = q.handle;
  OvkSchedMessagePut(q.queue, OVK_BT_CM_PRIM, c);
}
void DisconnectRfcomm(const ovk::test::KitRequest& r) {
  auto q = r.as<OvkBtCmPrim0104>();
  auto* c = New<OvkBtCmPrim8004>(0x8004);
  c->status = 1;
  c->supplier = 0x000C;
  c->connection = q.connection;
  fprintf(stderr, "bench remote: connection 0x%x disconnected\n", q.connection);
  OvkSchedMessagePut(Bsm(), OVK_BT_CM_PRIM, c);
}

// The bench phone as audio gateway: the hands-free task's activation is
// confirmed; a connect request brings the phone in with its indicators and
// an incoming call (callsetup, RING, the caller's number); answering makes
// the call active, hanging up ends it.
const uint32_t kHfConn = 1;
void HfActivate(const ovk::test::KitRequest& r) {
  OvkSchedMessagePut(r.as<OvkBtHfPrim0000>().queue, OVK_BT_HF_PRIM,
                     New<OvkBtHfPrim8000>(0x8000));
}
void HfConnect(const ovk::test::KitRequest& r) {
  ovk::test::HfPhone p;
  p.connection = kHfConn;
  p.addr = r.as<OvkBtHfPrim0004>().addr;
  p.version = 0x0104;
  p.features = 0x81;
  p.indicators =
      "(\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0-3)),(\"callheld\",(0-2)),"
      "(\"signal\",(0-5)),(\"roam\",(0,1)),(\"battchg\",(0-5))";
  p.values = "1,0,0,0,4,0,3";
  ovk::test::KitHfConnect(p, true);
  fprintf(stderr, "bench phone: hands-free connected, ringing\n");
  for (const char* l : {"+CIEV: 3,1", "RING", "+CLIP: \"+4930123456\",145"})
    ovk::test::KitHfLine(kHfConn, l);
}
void HfAnswer(const ovk::test::KitRequest&) {
  fprintf(stderr, "bench phone: call answered\n");
  for (const char* l : {"OK", "+CIEV: 2,1", "+CIEV: 3,0"}) ovk::test::KitHfLine(kHfConn, l);
}
void HfHangUp(const ovk::test::KitRequest&) {
  fprintf(stderr, "bench phone: call ended\n");
  for (const char* l : {"OK", "+CIEV: 2,0"}) ovk::test::KitHfLine(kHfConn, l);
}

// The input device that receives the service's key events.
void* KeyOpen(void* ctx, const char*, int, int) { return ctx; }
int KeyClose(void*) { return 0; }
ssize_t KeyWrite(void*, const void* buf, size_t n) {
  input_event e;
  if (n == sizeof e) {
    memcpy(&e, buf, sizeof e);
    fprintf(stderr, "key device: type %u code %u value %d\n", e.type, e.code, e.value);
  }
  return (ssize_t)n;
}
const hu_dev_ops kKeyOps = {KeyOpen, KeyClose, nullptr, KeyWrite, nullptr, nullptr, nullptr,
                            nullptr};

// A2DP: the bench phone is the tests' phone; it tells its configuration
// and, once started, streams a few hundred SBC packets.
constexpr int kBenchPackets = 300;
void AvSetConfiguration(const ovk::test::KitRequest& r) {
  std::string hex;
  for (uint8_t b : r.data) {
    char x[4];
    snprintf(x, sizeof x, "%02x", b);
    hex += x;
  }
  fprintf(stderr, "bench phone: A2DP set configuration %s\n", hex.c_str());
  avsinktest::RuleSetConfiguration(r);
}
// The packets go out in chunks a timer paces, as a phone streams: a burst
// of all of them would outrun an audio client that a loaded machine holds
// back for a moment, and the service drops what a full socket cannot take.
constexpr int kBenchChunk = 20;
constexpr uint32_t kBenchChunkUs = 20000;
struct BenchStream {
  uint8_t handle;
  int sent;
};
// Streams in progress (touched on the scheduler thread only): a stop of the
// service drops a pending timer without calling it, and a stream still
// listed here is not lost memory.
std::list<BenchStream> g_streams;
void AvStreamChunk(uint16_t, void* pointer) {
  auto* s = static_cast<BenchStream*>(pointer);
  for (int n = 0; n < kBenchChunk && s->sent < kBenchPackets; n++, s->sent++) {
    auto* m = New<OvkBtAvPrim800d>(0x800d);
    m->handle = s->handle;
    m->length = 121;  // media header and one SBC frame's worth
    m->payload = static_cast<uint8_t*>(OvkMemAlloc(m->length));
    memset(m->payload, 0x9C, m->length);
    m->payload[0] = 0x80;
    m->payload[1] = 0x60;
    m->payload[2] = (uint8_t)(s->sent >> 8);
    m->payload[3] = (uint8_t)s->sent;
    OvkSchedMessagePut(avsinktest::SinkQueue(), OVK_BT_AV_PRIM, m);
  }
  if (s->sent < kBenchPackets && OvkSchedTimerSet(kBenchChunkUs, AvStreamChunk, 0, s) != OVK_SCHED_TIMER_INVALID)
    return;
  g_streams.remove_if([s](const BenchStream& x) { return &x == s; });
}
void AvStart(const ovk::test::KitRequest& r) {
  avsinktest::RuleStart(r);
  uint8_t handle = r.data.empty() ? 0 : r.data[0];
  fprintf(stderr, "bench phone: A2DP streaming %d packets on stream %u\n", kBenchPackets, handle);
  g_streams.push_back(BenchStream{handle, 0});
  AvStreamChunk(0, &g_streams.back());
}

// Phonebook access: the bench phone accepts the connection, confirms every
// folder step, lists three cards of "/telecom/pb" and sends vCard "1".
uint16_t PacTask() { return ovk::test::KitQueueOf("OVK_ANDROID_PAC_HANDLER"); }
void PacData(uint16_t type, const std::string& bytes) {
  auto* m = New<OvkBtPacPrim8003>(type);
  m->length = m->size = (uint16_t)bytes.size();
  m->data = static_cast<uint8_t*>(OvkMemDup(bytes.data(), bytes.size()));
  OvkSchedMessagePut(PacTask(), OVK_BT_PAC_PRIM, m);
}
void PacResponse(uint16_t type) {
  auto* m = New<OvkBtPacPrim8004>(type);
  m->response = OVK_BT_PAC_RESPONSE_SUCCESS;
  OvkSchedMessagePut(PacTask(), OVK_BT_PAC_PRIM, m);
}
void PacConnect(const ovk::test::KitRequest& r) {
  auto* m = New<OvkBtPacPrim8000>(0x8000);
  m->supplier = 0x0021;
  m->repositories = 3;
  fprintf(stderr, "bench phone: phonebook access connected\n");
  OvkSchedMessagePut(r.as<OvkBtPacPrim0000>().queue, OVK_BT_PAC_PRIM, m);
}
void PacFolder(const ovk::test::KitRequest& r) {
  std::string name;
  for (size_t i = 1; i + 1 < r.data.size(); i += 2) name.push_back((char)r.data[i]);
  fprintf(stderr, "bench phone: folder %s\n",
          r.type == 0x0004 ? name.c_str() : r.type == 0x0005 ? ".." : "/");
  PacResponse(r.type == 0x0004 ? 0x8004 : r.type == 0x0005 ? 0x8005 : 0x8006);
}
void PacListing(const ovk::test::KitRequest&) {
  const std::string listing =
      "<?xml version=\"1.0\"?>\n<vCard-listing version=\"1.0\">\n"
      "<card handle=\"0.vcf\" name=\"Bench;Owner\" number=\"+4930000000\"/>\n"
      "<card handle=\"1.vcf\" name=\"Example;Alice\" number=\"+4930123456\"/>\n"
      "<card handle=\"2.vcf\" name=\"Sample;Bob\"/>\n</vCard-listing>\n";
  fprintf(stderr, "bench phone: vCard listing of 3 cards, %zu bytes\n", listing.size());
  PacData(0x8008, listing);
  PacResponse(0x8007);
}
void PacCard(const ovk::test::KitRequest& r) {
  std::string name;
  for (size_t i = 1; i + 1 < r.data.size(); i += 2) name.push_back((char)r.data[i]);
  const std::string card =
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Example;Alice\r\nTEL;CELL:+4930123456\r\nEND:VCARD\r\n";
  fprintf(stderr, "bench phone: vCard %s, %zu bytes\n", name.c_str(), card.size());
  PacData(0x800A, card);
  PacResponse(0x8009);
}

// GATT: the kit registers applications, connects at once (connection 0x41)
// and reads "Bench battery 87%" from any handle.
uint16_t GattTask() { return ovk::test::KitQueueOf("OVK_ANDROID_GATT_HANDLER"); }
OvkBtGattEvent* GattEvent(uint16_t type, uint32_t app, uint32_t conn) {
  auto* e = New<OvkBtGattEvent>(type);
  e->app = app;
  e->conn = conn;
  return e;
}
std::atomic<uint32_t> g_nextApp{1};
void GattRegister(const ovk::test::KitRequest& r) {
  auto* e = GattEvent(0x8000, g_nextApp++, 0);
  e->context = r.as<OvkBtGattPrim0000>().context;
  OvkSchedMessagePut(GattTask(), OVK_BT_GATT_PRIM, e);
}
void GattRegistered(const ovk::test::KitRequest& r) {
  auto q = r.as<OvkBtGattPrim0021>();
  fprintf(stderr, "bench GATT: application %u registered (%u)\n", q.app, q.value);
  OvkSchedMessagePut(GattTask(), OVK_BT_GATT_PRIM, GattEvent(0x8031, q.app, 0));
}
void GattConnect(const ovk::test::KitRequest& r) {
  uint32_t app = r.as<OvkBtGattPrim0008>().app;
  OvkSchedMessagePut(GattTask(), OVK_BT_GATT_PRIM, GattEvent(0x8009, app, 0x41));
  OvkSchedMessagePut(GattTask(), OVK_BT_GATT_PRIM, GattEvent(0x800b, app, 0x41));
  fprintf(stderr, "bench GATT: application %u connected on 0x41\n", app);
}
void GattRead(const ovk::test::KitRequest& r) {
  auto q = r.as<OvkBtGattPrim0011>();
  auto* e = GattEvent(0x8019, q.app, q.conn);
  const std::string value = "Bench battery 87%";
  e->length = (uint16_t)value.size();
  e->data = static_cast<uint8_t*>(OvkMemDup(value.data(), value.size()));
  fprintf(stderr, "bench GATT: read of handle 0x%04x on 0x%x\n", q.handle, q.conn);
  OvkSchedMessagePut(GattTask(), OVK_BT_GATT_PRIM, e);
}

// A thread of this library's own, started as it loads, before the service's
// main: it keeps the signal mask the process started with (nothing
// blocked), as a vendor library's threads may, and the kernel may hand the
// service's stop signals to it.
__attribute__((constructor)) void StartLibraryThread() {
  std::thread([] {
    for (;;) pause();
  }).detach();
}

__attribute__((constructor)) void InstallPhonebookAndGattRules() {
  ovk::test::KitRuleSet(OVK_BT_PAC_PRIM, 0x0000, PacConnect);
  for (uint16_t t : {0x0004, 0x0005, 0x0006}) ovk::test::KitRuleSet(OVK_BT_PAC_PRIM, t, PacFolder);
  ovk::test::KitRuleSet(OVK_BT_PAC_PRIM, 0x0007, PacListing);
  ovk::test::KitRuleSet(OVK_BT_PAC_PRIM, 0x0009, PacCard);
  ovk::test::KitRuleSet(OVK_BT_GATT_PRIM, 0x0000, GattRegister);
  ovk::test::KitRuleSet(OVK_BT_GATT_PRIM, 0x0021, GattRegistered);
  ovk::test::KitRuleSet(OVK_BT_GATT_PRIM, 0x0008, GattConnect);
  ovk::test::KitRuleSet(OVK_BT_GATT_PRIM, 0x0011, GattRead);
}

__attribute__((constructor)) void InstallRules() {
  static int keyDevice;
  hu_dev_register("/dev/input/event7", &kKeyOps, &keyDevice);
  ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x0003, PhoneConnect);
  ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x0109, PhonePassThroughAnswer);
  ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x020B, PhonePlayStatus);
  ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x020C, PhoneAttributes);
  ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x020D, PhoneAttributesRest);
  ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x020E, PhoneFolderItems);
  ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x0000, AvrcpConfigure);
  ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x0001, AvrcpActivate);
  ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x0100, AvrcpRegister);
  ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x0101, AvrcpUnregister);
  ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x0104, AvrcpSetAddressed);
  ovk::test::KitRuleSet(OVK_BT_AVRCP_PRIM, 0x0110, AvrcpAddressedAnswer);
  ovk::test::KitRuleSet(OVK_BT_SC_PRIM, 0x0001, Bond);
  ovk::test::KitRuleSet(OVK_BT_SC_PRIM, 0x0003, PinAnswer);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x0001, RemoteName);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, OVK_BT_UTIL_SEARCH_REQ, ServiceSearch);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x0000, SetLocalName);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x0014, LocalAddress);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x0017, WriteScan);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x0018, ReadScan);
  ovk::test::KitRuleSet(OVK_BT_SD_PRIM, 0x0003, Search);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x0100, RegisterChannel);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x0102, AcceptConnection);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x0104, DisconnectRfcomm);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x0109, RegisterRecord);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x011e, RemoveRecord);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x0209, EchoData);
  ovk::test::KitRuleSet(OVK_BT_CM_PRIM, 0x020a, DataDelivered);
  ovk::test::KitRuleSet(OVK_BT_HF_PRIM, 0x0000, HfActivate);
  ovk::test::KitRuleSet(OVK_BT_HF_PRIM, 0x0004, HfConnect);
  ovk::test::KitRuleSet(OVK_BT_HF_PRIM, 0x0019, HfAnswer);
  ovk::test::KitRuleSet(OVK_BT_HF_PRIM, 0x001A, HfHangUp);
  avsinktest::InstallPhoneRules();
  ovk::test::KitRuleSet(OVK_BT_AV_PRIM, 0x0007, AvSetConfiguration);
  ovk::test::KitRuleSet(OVK_BT_AV_PRIM, 0x000b, AvStart);
}

}  // namespace
