// Serial transport (recorded only), controller vendor packets, files, the
// controller start-up task of the host stack kit and its report that the
// stack is ready.
#include <ovk/btdevice.h>
#include <ovk/kittest.h>
#include <ovk/transport.h>
#include <ovk/types.h>

#include <cutils/properties.h>
#include <hu/pathroot.h>
#include <log/log.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kit_internal.h"

#undef LOG_TAG
// Stands in for the controller side of the stack: UART opens and vendor packets are kept in lists
// that tests read back, and no port is opened. The start-up task posts itself a message in its
// init, and its handler fetches the bootstrap packets for the build id, records and frees them,
// and reports the start-up as done. That report and the request for connection manager events meet
// in SendStackReadyIfDue, which sends the ready event once both are there. The lists are guarded
// by g_recordMu and the ready state by g_readyMu.
#define LOG_TAG "ovk_transport"

#pragma weak BootstrapOnBuildId

namespace {
std::atomic<OvkUartHandle*> g_uart{nullptr};
std::atomic<uint16_t> g_sequence{0};
std::mutex g_recordMu;
std::vector<ovk::test::UartOpen> g_opens;
std::vector<std::vector<uint16_t>> g_packets;

// Words before the payload: kind, total count, sequence, variable and status.
constexpr uint16_t kHeaderWords = 5;
constexpr uint16_t kTmClass = 0x0600;  // kit-internal: start-up step
constexpr uint16_t kTmStart = 0x0000;

// Allocates the packet and its words separately; OvkQvctlPacketFree releases both. count covers
// header and payload, so a payload of 6 words gives 11. The payload is left for the caller to
// fill.
OvkQvctlPacket* NewPacket(uint16_t kind, uint16_t variable, uint16_t status, uint16_t payload,
                          uint16_t* sequence) {
  auto* p = static_cast<OvkQvctlPacket*>(OvkMemAlloc(sizeof(OvkQvctlPacket)));
  p->count = (uint16_t)(kHeaderWords + payload);
  p->words = static_cast<uint16_t*>(OvkMemAlloc(sizeof(uint16_t) * p->count));
  // One counter for all packets, from 1 up, wrapping at 16 bits. ResetTransportRecords does not
  // restart it, so a test should not expect fixed sequence numbers.
  uint16_t seq = ++g_sequence;
  p->words[0] = kind;
  p->words[1] = p->count;
  p->words[2] = seq;
  p->words[3] = variable;
  p->words[4] = status;
  if (sequence) *sequence = seq;
  return p;
}
}  // namespace

extern "C" void OvkTransportUartHandleSet(OvkUartHandle* handle) { g_uart = handle; }
extern "C" OvkUartHandle* OvkTransportUartHandleGet(void) { return g_uart; }

// Returns 1 after noting the settings, or 0 for a null port, which is not recorded.
extern "C" int OvkUartDrvOpen(const char* port, uint32_t baud, uint32_t reconnectBaud,
                              uint8_t dataBits, uint8_t parity, uint8_t stopBits,
                              uint8_t flowControl, void* token) {
  (void)token;
  if (!port) return 0;
  ALOGI("UART open %s baud %u reconnect %u %u%c%u flow %u", port, baud, reconnectBaud, dataBits,
        parity == OVK_UART_PARITY_EVEN ? 'E' : parity == OVK_UART_PARITY_ODD ? 'O' : 'N',
        stopBits, flowControl);
  std::lock_guard<std::mutex> lock(g_recordMu);
  g_opens.push_back({port, baud, reconnectBaud, dataBits, parity, stopBits, flowControl});
  return 1;
}

extern "C" OvkQvctlPacket* OvkQvctlPacketBuild(uint16_t kind, uint16_t status, uint16_t key,
                                               uint16_t store, uint16_t byteLength,
                                               const uint16_t* words, uint16_t* sequence) {
  // Rounds up to whole words: 5 bytes make 3 words, a payload of 6 and a count of 11. The copy
  // below then reads 6 bytes, so an odd length needs a readable byte after its last one. Without
  // words the value count is 0, whatever byteLength says.
  uint16_t values = (uint16_t)((byteLength + 1) / 2);
  if (!words) values = 0;
  OvkQvctlPacket* p = NewPacket(kind, OVK_QVCTL_VAR_PS, status, (uint16_t)(3 + values), sequence);
  p->words[5] = key;
  p->words[6] = values;
  p->words[7] = store;
  if (values) memcpy(p->words + 8, words, sizeof(uint16_t) * values);
  return p;
}

// Builds a set packet whose payload is the given words alone, without key, length and store. Its
// sequence number is not handed back.
extern "C" OvkQvctlPacket* OvkQvctlWordsBuild(uint16_t variable, uint16_t count,
                                              const uint16_t* words) {
  if (!words) count = 0;
  OvkQvctlPacket* p = NewPacket(OVK_QVCTL_KIND_SET, variable, 0, count, nullptr);
  if (count) memcpy(p->words + kHeaderWords, words, sizeof(uint16_t) * count);
  return p;
}

extern "C" void OvkQvctlPacketFree(OvkQvctlPacket* packet) {
  if (!packet) return;
  OvkMemFree(packet->words);
  OvkMemFree(packet);
}

// ---- files -------------------------------------------------------------------
struct OvkFile {
  FILE* f;
};

// Opens the path that hu::path maps it to, for reading in binary if no mode is given. Returns null
// for a null path or a failed open.
extern "C" OvkFile* OvkFileOpen(const char* path, const char* mode) {
  if (!path) return nullptr;
  std::string host = hu::path(path);
  FILE* f = fopen(host.c_str(), mode ? mode : "rb");
  if (!f) return nullptr;
  auto* file = static_cast<OvkFile*>(OvkMemAlloc(sizeof(OvkFile)));
  file->f = f;
  return file;
}

// A short read is still OVK_FILE_OK, so callers must look at got. A 10-byte file read 8 bytes at a
// time gives OK with 8, OK with 2, then OVK_FILE_END with 0. A size of 0 returns OK without
// touching the file.
extern "C" int OvkFileRead(OvkFile* file, void* buffer, uint32_t size, uint32_t* got) {
  if (got) *got = 0;
  if (!file || (!buffer && size)) return OVK_FILE_ERROR;
  size_t n = size ? fread(buffer, 1, size, file->f) : 0;
  if (got) *got = (uint32_t)n;
  if (n == 0 && size) return ferror(file->f) ? OVK_FILE_ERROR : OVK_FILE_END;
  return OVK_FILE_OK;
}

extern "C" void OvkFileClose(OvkFile* file) {
  if (!file) return;
  fclose(file->f);
  OvkMemFree(file);
}

// ---- controller start-up task -----------------------------------------------
namespace {
struct TmStep {
  uint16_t type;
};
}  // namespace

extern "C" void OvkTmQuasmiteQlnkInit(void** instance) {
  *instance = nullptr;
  // The build id is read once every task has started.
  auto* step = static_cast<TmStep*>(OvkMemAlloc(sizeof(TmStep)));
  step->type = kTmStart;
  // Works inside init because the scheduler has already set the current queue. The put stays on
  // this thread, so the handler sees it after the segment's last init.
  OvkSchedMessagePut(OvkSchedCurrentQueue(), kTmClass, step);
}

extern "C" void OvkTmQuasmiteHandler(void** instance) {
  (void)instance;
  uint16_t primClass;
  void* message;
  if (!OvkSchedMessageGet(&primClass, &message)) return;
  // The class is tested before the cast, since only kTmClass messages hold a TmStep. Other
  // messages are just freed below.
  bool start = primClass == kTmClass && static_cast<TmStep*>(message)->type == kTmStart;
  if (start) {
    char value[PROPERTY_VALUE_MAX];
    property_get("ovk.btkit.build_id", value, "");
    // Base 0 accepts decimal, hex and octal: "0x10" and "16" both give 16. An unset property
    // selects the default id, while text that is no number gives 0.
    uint32_t buildId = value[0] ? (uint32_t)strtoul(value, nullptr, 0) : OVK_TM_DEFAULT_BUILD_ID;
    if (!BootstrapOnBuildId) {
      ALOGE("controller start-up: no bootstrap handler");
    } else {
      uint16_t count = 0;
      OvkQvctlPacket** packets = BootstrapOnBuildId(buildId, &count);
      ALOGI("controller build id %u: sending %u packets", buildId, count);
      // Copies the words, so the packets and their array can be freed right after.
      ovk::kit::RecordPackets(packets, packets ? count : 0);
      for (uint16_t i = 0; packets && i < count; i++) OvkQvctlPacketFree(packets[i]);
      OvkMemFree(packets);
      ovk::kit::StackStartedUp();
    }
  }
  OvkSchedMessageFree(primClass, message);
}

// Frees what a stop left in the queue, such as a start step that was never handled.
extern "C" void OvkTmQuasmiteDeinit(void** instance) {
  uint16_t primClass;
  void* message;
  while (OvkSchedMessageGet(&primClass, &message)) OvkSchedMessageFree(primClass, message);
  *instance = nullptr;
}

// ---- stack ready ----------------------------------------------------------------
// The connection manager tells the queue that asked for its events (request
// 0x0223) that the stack is ready (event 0x8727) once the controller's
// start-up is done, whichever of the two comes last, once per run: a stack
// says so after its start whether or not any client is there.
namespace {
std::mutex g_readyMu;
uint16_t g_eventQueue = OVK_SCHED_QUEUE_NONE;  // under g_readyMu
bool g_startedUp = false;                      // under g_readyMu
bool g_readySent = false;                      // under g_readyMu

// Called after either condition changes, and sends only when both hold. If StackEventsTo comes
// first, StackStartedUp sends the event; a later StackEventsTo with another queue sends nothing
// until StackReadyReset.
void SendStackReadyIfDue() {
  uint16_t queue;
  {
    std::lock_guard<std::mutex> lock(g_readyMu);
    if (!g_startedUp || g_readySent || g_eventQueue == OVK_SCHED_QUEUE_NONE) return;
    // Marked as sent while the lock is held, so two threads arriving together produce one event.
    // Allocating and putting the message happen after the lock is released.
    g_readySent = true;
    queue = g_eventQueue;
  }
  auto* m = static_cast<OvkBtCmPrim8727*>(OvkMemAlloc(sizeof(OvkBtCmPrim8727)));
  m->type = 0x8727;
  ALOGI("stack ready: told queue 0x%04x", queue);
  OvkSchedMessagePut(queue, OVK_BT_CM_PRIM, m);
}
}  // namespace

namespace ovk::kit {
// Until the event is sent, a later queue replaces an earlier one.
void StackEventsTo(uint16_t queue) {
  {
    std::lock_guard<std::mutex> lock(g_readyMu);
    g_eventQueue = queue;
  }
  SendStackReadyIfDue();
}
void StackStartedUp() {
  {
    std::lock_guard<std::mutex> lock(g_readyMu);
    g_startedUp = true;
  }
  SendStackReadyIfDue();
}
// Forgets the queue as well, so in the next run a client has to ask again before it is told.
void StackReadyReset() {
  std::lock_guard<std::mutex> lock(g_readyMu);
  g_eventQueue = OVK_SCHED_QUEUE_NONE;
  g_startedUp = false;
  g_readySent = false;
}

// Null entries are skipped, and the rest are stored as plain word lists, header included.
void RecordPackets(OvkQvctlPacket** packets, uint16_t count) {
  std::lock_guard<std::mutex> lock(g_recordMu);
  for (uint16_t i = 0; i < count; i++) {
    if (!packets[i]) continue;
    g_packets.emplace_back(packets[i]->words, packets[i]->words + packets[i]->count);
  }
}
void ResetTransportRecords() {
  {
    std::lock_guard<std::mutex> lock(g_recordMu);
    g_opens.clear();
    g_packets.clear();
  }
  // Called after g_recordMu is released, so the two mutexes are never held together here.
  StackReadyReset();
}
}  // namespace ovk::kit

namespace ovk::test {
// Returns a copy, which later opens or a reset do not change.
std::vector<UartOpen> UartOpens() {
  std::lock_guard<std::mutex> lock(g_recordMu);
  return g_opens;
}
std::vector<std::vector<uint16_t>> SentPackets() {
  std::lock_guard<std::mutex> lock(g_recordMu);
  return g_packets;
}
}  // namespace ovk::test
