// RFCOMM data-socket manager task (OVK_ANDROID_BSM_HANDLER).
#include <btservice/bsm.h>

#include "bsm_socket.h"
#include <btservice/control.h>
#include <btservice/prim_new.h>
#include <btservice/tasks.h>
#include <hu/pathroot.h>
#include <hu/utf8.h>
#include <ovk/bt.h>

#include <android/log.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <list>
#include <vector>
#include <string>

// Runs RFCOMM sockets for Android callers as a message-driven task. Android requests and Bluetooth
// stack events arrive in one queue, and OvkAndroidBsmHandler takes one message per call and routes
// it by class and type. Handlers find a socket instance in the shared list and move its state;
// where the stack must act first, the caller's queue is stored and a later event answers it. Data
// passes through threads started on connection, which report back through the queue. After power
// off, requests are refused while stack events go on unwinding the instances until the list is
// empty.
#define BSM_LOG(...) __android_log_print(ANDROID_LOG_INFO, nullptr, __VA_ARGS__)

namespace {

// The order matters: FindByConnection compares with >= kSrvConnected. Zero has to stay the initial
// state here and in ClientState, because FirstInState0 looks for a bare 0 in servers and clients
// alike.
enum ServerState : uint8_t {
  kSrvInit = 0,
  kSrvIdle = 1,
  kSrvSdsPending = 2,
  kSrvSdsRegistered = 3,
  kSrvAccepting = 4,
  kSrvConnected = 5,
  kSrvCancelAccept = 6,
  kSrvDisconnecting = 7,
};
// Shares the state field of BsmSocketInstance with ServerState, so a value means something only
// together with the server flag: 3 is connected for a client, but a registered record for a
// server.
enum ClientState : uint8_t {
  kCliInit = 0,
  kCliIdle = 1,
  kCliConnecting = 2,
  kCliConnected = 3,
  kCliDisconnecting = 4,
};

// A server that the task opens by itself when power comes on, with no caller asking. The class
// selects both the layout of the service record and who is told when the server opens or closes.
struct BsmFixedServer {
  uint8_t channel;
  uint16_t serviceClass;
  uint32_t uuid[4];
  const char* name;
};
const BsmFixedServer kFixedServers[2] = {
    {12, 0x1105, {0x00001105, 0x00001000, 0x80000080, 0x5F9B34FB}, "OPPServer"},
    {19, 0x112F, {0x0000112F, 0x00001000, 0x80000080, 0x5F9B34FB}, "PBAPServer"},
};

// One client or server socket, living from its creation until RemoveInstance or ReleaseInstance.
// The requester fields hold the queue of a caller still waiting for a reply, 0 meaning nobody;
// clearing one after the answer keeps a later event from answering twice.
struct BsmSocketInstance {
  bool server = false;
  // The high byte is 0xFF for a server and 0x00 for a client, the low byte is the local channel: a
  // server on channel 12 is 0xFF0C, a client on channel 5 is 0x0005. While the channel is still to
  // be assigned, the low byte is 0xFF.
  uint16_t id = 0;
  // Process number of the caller that obtained this server, 0 when there is none. It decides
  // whether a busy server may be handed to somebody else.
  uint16_t owner = 0;
  uint32_t connection = 0;
  OvkBdAddr addr{};
  uint8_t remoteChannel = 0;
  // On a server this stays open from one accepted connection to the next, so that a following
  // accept can reuse it; -1 means the next accept has to connect first.
  int connectSocket = -1;
  int dataSocket = -1;
  uint16_t maxFrame = 0;
  // outgoing data waiting for RFCOMM
  uint8_t* out = nullptr;
  // outSent counts the bytes of out already put into frames. Both fields return to 0 when the
  // buffer is freed after its last frame.
  uint16_t outTotal = 0, outSent = 0;
  // outstanding is 1 from the sending of a frame until its confirm, which limits a connection to
  // one frame under way. flowStopped follows the modem signals of the peer.
  uint8_t flowStopped = 0, outstanding = 0;
  // 2 on the connecting side and 1 on the accepting side; ModemStatus needs it to decode the
  // signals of the peer.
  uint8_t role = 0;
  bsm::ConnectionPtr conn;
  uint8_t state = 0;
  uint16_t security = 0;
  // server data
  uint32_t recordHandle = 0;
  // Kept in the instance because an accept that arrives during a connection is issued later, when
  // the request message is already freed.
  uint16_t acceptTimeout = 0;
  uint16_t serviceClass = 0;
  uint32_t uuid[4] = {};
  std::string name;
  uint16_t serverRequester = 0, acceptRequester = 0, addRecordRequester = 0,
           removeRecordRequester = 0;
  // pendingConnectAccept marks an accept that waits for the present connection to end.
  // unregisterAfterCancel marks a server whose record went away while it was accepting or
  // connected, so that a later cancel removes the server too.
  uint8_t pendingConnectAccept = 0, unregisterAfterCancel = 0;
  // Set for the servers of kFixedServers. When their record is removed in an idle state during
  // power on, they stay listed and wait for the next accept to register it anew.
  bool builtIn = false;
  // client data
  uint16_t createRequester = 0, connectRequester = 0;
  uint8_t Channel() const { return (uint8_t)(id & 0xFF); }
};

// State of the task. The threads are given the queue number and not this object, so the handlers
// can work on it without a lock.
struct BsmInstance {
  uint16_t queue = 0;
  uint8_t active = 0;
  uint8_t powerOffPending = 0;
  // A transfer server closed since the last power off: the object-push
  // server's client hears of it once more when the power goes.
  uint8_t objectPushClosed = 0;
  // Owns its instances. New ones go to the back, which FirstInState0 relies on to serve callers in
  // the order they asked.
  std::list<BsmSocketInstance*> sockets;
};

void Answer(uint16_t queue, void* message) {
  OvkSchedMessagePut(queue, OVK_ANDROID_BSM_PRIM, message);
}
const OvkBdAddr kZeroAddr{};

BsmSocketInstance* FindById(BsmInstance* b, uint16_t id) {
  for (auto* s : b->sockets)
    if (s->id == id) return s;
  return nullptr;
}
// Finds the oldest instance whose channel is not yet confirmed. A confirm that carries no known
// channel can be matched by order alone.
BsmSocketInstance* FirstInState0(BsmInstance* b) {
  for (auto* s : b->sockets)
    if (s->state == 0) return s;
  return nullptr;
}

// Ends what the instance holds: its threads (a read thread waiting for a
// confirm is released), its connect socket and waiting data.
void ReleaseInstance(BsmSocketInstance* s) {
  if (s->conn) bsm::CloseThreads(s->conn);
  s->conn.reset();
  if (s->connectSocket >= 0) close(s->connectSocket);
  s->connectSocket = -1;
  OvkMemFree(s->out);
  s->out = nullptr;
  delete s;
}
// Deletes s, so the caller may not touch it afterwards. It also takes s out of the list, which
// would invalidate the iterator of a loop standing on that element; such a loop has to leave at
// once or erase by itself, as PowerOff does.
void RemoveInstance(BsmInstance* b, BsmSocketInstance* s) {
  b->sockets.remove(s);
  ReleaseInstance(s);
}
// Gives the local channel back to the stack. It reads the id of the instance, so it has to come
// before RemoveInstance.
void Unregister(BsmSocketInstance* s) { OvkBtCmPrim0208Send(s->Channel()); }

// The Android side's listening path of a connection that has ended.
void RemoveDataPath(const BsmSocketInstance* s) {
  char sys[64];
  // The id is printed in decimal: the client 0x0005 gives ovkspp5, the server 0xFF0C gives
  // ovkspp65292.
  snprintf(sys, sizeof sys, "/data/meridal/ovkspp%d", s->id);
  unlink(hu::path(sys).c_str());
}

// Runs on the change from inactive to active. The instances have no serverRequester, and by that
// ChannelRegistered knows to leave them in kSrvSdsPending, where their record waits for the first
// accept.
void StartFixedServers(BsmInstance* b) {
  for (const auto& f : kFixedServers) {
    auto* s = new BsmSocketInstance;
    s->server = true;
    s->builtIn = true;
    s->id = (uint16_t)(0xFF00 | f.channel);
    s->state = kSrvInit;
    s->serviceClass = f.serviceClass;
    memcpy(s->uuid, f.uuid, sizeof s->uuid);
    s->name = f.name;
    b->sockets.push_back(s);
    OvkBtCmPut(OvkBtCmPrim0100New(b->queue, 0, f.channel));
  }
}

// A process exists as long as its directory under /proc can be found. Owner 0 has no such
// directory, so a server without an owner counts as free to take.
bool OwnerAlive(uint16_t owner) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%u", owner);
  struct stat st;
  return stat(path, &st) == 0;
}

// Answers the power-off request once the last instance is gone. It runs after PowerOff and after
// each stack event handled while inactive; clearing the flag first limits it to one answer per
// power off.
void PowerOffAnswerIfDone(BsmInstance* b) {
  if (b->powerOffPending && b->sockets.empty()) {
    b->powerOffPending = 0;
    OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeResNew(b->queue));
  }
}

// ---- Android requests -------------------------------------------------------

void InactiveRequest(BsmInstance*, uint16_t type, void* m) {
  uint16_t q = static_cast<Bsm0000*>(m)->queue;
  switch (type) {
    case 0x0000: Answer(q, PrimNewType8000U8U16(0, 0)); break;
    case 0x0001: Answer(q, PrimNewType8001U8U16(0, 0)); break;
    case 0x0002: Answer(q, PrimNewType8002U8(0)); break;
    case 0x0003: Answer(q, PrimNewType8003U8(0)); break;
    case 0x0004: Answer(q, PrimNewType8004U8(0)); break;
    case 0x0005: Answer(q, PrimNewType8005AddrU8(&kZeroAddr, 0)); break;
    // The reply numbers do not run parallel to the requests here: 0x0008 is answered by 0x8007 and
    // 0x0009 by 0x8006.
    case 0x0008: Answer(q, PrimNewType8007()); break;
    case 0x0009: Answer(q, PrimNewType8006U8U32(0, 0)); break;
    case 0x000a: Answer(q, PrimNewType8008U8(0)); break;
    default: break;  // 0x0006, 0x0007
  }
}

// The caller gets its reply from ChannelRegistered, when the stack has assigned a channel. Until
// then the id is 0x00FF, and its zero high byte is what later keeps the client apart from servers.
void CreateClient(BsmInstance* b, void* m) {
  auto* s = new BsmSocketInstance;
  s->id = 0x00FF;
  s->state = kCliInit;
  s->createRequester = static_cast<Bsm0000*>(m)->queue;
  b->sockets.push_back(s);
  OvkBtCmPut(OvkBtCmPrim0100New(b->queue, 0, 0));
}

// Hands out the server for a channel: an idle one directly, a busy one only if its owner process
// is gone, and otherwise a new one. Channel 0 leaves the choice of channel to the stack and
// therefore skips the search.
void OvkAndroidBsmGetServerInstance(BsmInstance* b, void* m) {
  auto* r = static_cast<Bsm0001*>(m);
  // One value carries two halves: 0x04D2000C means channel 12 for process 1234.
  uint16_t channel = (uint16_t)(r->value & 0xFFFF), owner = (uint16_t)(r->value >> 16);
  BSM_LOG("[BSM] %s:%d channel: %d", __func__, __LINE__, channel);
  if (channel > 0xFF) {  // the id holds one byte of channel
    Answer(r->queue, PrimNewType8001U8U16(0, 0));
    return;
  }
  BsmSocketInstance* s = channel ? FindById(b, (uint16_t)(0xFF00 | channel)) : nullptr;
  if (s && s->server) {
    if (s->connectSocket >= 0) close(s->connectSocket);  // the next accept connects afresh
    s->connectSocket = -1;
    BSM_LOG("[BSM] %s:%d  Obtained server instance for server channel %d in state(%d)", __func__,
            __LINE__, channel, s->state);
    // In these states no accept or connection is under way, so the server changes hands without
    // asking whether the old owner still lives.
    if (s->state == kSrvIdle || s->state == kSrvSdsPending || s->state == kSrvSdsRegistered) {
      s->owner = owner;
      Answer(r->queue, PrimNewType8001U8U16(1, s->id));
      return;
    }
    // The server is in use by a living process, so the new caller is refused and the state stays
    // as it was.
    if (OwnerAlive(s->owner)) {
      Answer(r->queue, PrimNewType8001U8U16(0, 0));
      return;
    }
    s->pendingConnectAccept = 0;
    uint16_t old = s->owner;
    // The old owner is gone, so whatever was still waiting in its name is answered with a refusal
    // and its instances lose their owner. The requested server then gets the new owner and keeps
    // its current state.
    for (auto* o : b->sockets) {
      if (o->owner != old) continue;
      if (!o->server) {
        if (o->connectRequester) Answer(o->connectRequester, PrimNewType8004U8(0));
        o->connectRequester = 0;
      } else {
        if (o->acceptRequester) {
          // The state is left alone here; the cancel confirm finds the server still accepting and
          // AcceptCancelled puts it back to idle.
          OvkBtCmPut(OvkBtCmPrim0103New(o->Channel()));
          Answer(o->acceptRequester, PrimNewType8005AddrU8(&kZeroAddr, 0));
        }
        if (o->addRecordRequester) Answer(o->addRecordRequester, PrimNewType8006U8U32(0, 0));
        if (o->removeRecordRequester) Answer(o->removeRecordRequester, PrimNewType8008U8(0));
        o->acceptRequester = o->addRecordRequester = o->removeRecordRequester = 0;
      }
      o->owner = 0;
    }
    s->owner = owner;
    Answer(r->queue, PrimNewType8001U8U16(1, s->id));
    return;
  }
  BSM_LOG("[BSM] %s:%d Creating new server instance for server channel %d", __func__, __LINE__,
          channel);
  s = new BsmSocketInstance;
  s->server = true;
  s->owner = owner;
  s->state = kSrvInit;
  s->serverRequester = r->queue;
  b->sockets.push_back(s);
  if (channel == 0) {
    BSM_LOG("[BSM] %s:%d SPP Case", __func__, __LINE__);
    // A placeholder until the confirm arrives: with channel 5 assigned, ChannelRegistered replaces
    // the low byte and the id becomes 0xFF05.
    s->id = 0xFFFF;
  } else {
    BSM_LOG("[BSM] %s:%d Non SPP Case", __func__, __LINE__);
    s->id = (uint16_t)(0xFF00 | channel);
  }
  OvkBtCmPut(OvkBtCmPrim0100New(b->queue, 0, (uint8_t)channel));
}

// Lets the stack helper write the level into the instance. The value takes effect with the next
// Connect or IssueAccept, which pass it on; a connection already made is not touched. An unknown
// id is answered with 0.
void Security(BsmInstance* b, uint16_t type, void* m) {
  auto* r = static_cast<Bsm0002*>(m);
  BsmSocketInstance* s = FindById(b, r->id);
  uint8_t result = 0;
  if (s) {
    result = type == 0x0002
                 ? (uint8_t)OvkBtScOutgoingSecurityLevel(&s->security, r->value, 0, 100, 1, 0)
                 : (uint8_t)OvkBtScIncomingSecurityLevel(&s->security, r->value, 0, 116, 1, 0);
  }
  Answer(r->queue, type == 0x0002 ? (void*)PrimNewType8002U8(result)
                                  : (void*)PrimNewType8003U8(result));
}


// ---- service records ----------------------------------------------------------

std::vector<uint8_t> ServiceRecord(const BsmSocketInstance* s) {
  const uint8_t x = s->Channel();
  // The name has a single length byte, so longer names are cut to 255 bytes and the length written
  // agrees with the bytes that follow.
  const uint8_t len = (uint8_t)std::min<size_t>(s->name.size(), 255);
  std::vector<uint8_t> r;
  auto add = [&r](std::initializer_list<uint8_t> bytes) { r.insert(r.end(), bytes); };
  auto name = [&] {
    add({0x25, len});
    r.insert(r.end(), s->name.begin(), s->name.begin() + len);
  };
  if (s->serviceClass == 0x112F) {
    add({0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x2f, 0x09, 0x00, 0x04, 0x35, 0x11, 0x35,
         0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, x,    0x35, 0x03, 0x19,
         0x00, 0x08, 0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x30, 0x09, 0x01,
         0x00, 0x09, 0x03, 0x14, 0x08, 0x01, 0x09, 0x00, 0x05, 0x35, 0x03, 0x19, 0x10, 0x02,
         0x09, 0x01, 0x00});
    name();
  } else if (s->serviceClass == 0x1105) {
    add({0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x05, 0x09, 0x00, 0x04, 0x35, 0x11, 0x35,
         0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, x,    0x35, 0x03, 0x19,
         0x00, 0x08, 0x09, 0x00, 0x05, 0x35, 0x03, 0x19, 0x10, 0x02, 0x09, 0x00, 0x09, 0x35,
         0x08, 0x35, 0x06, 0x19, 0x11, 0x05, 0x09, 0x01, 0x00, 0x09, 0x01, 0x00});
    name();
    add({0x09, 0x03, 0x03, 0x35, 0x0a, 0x08, 0x01, 0x08, 0x02, 0x08, 0x03, 0x08, 0x04, 0x08,
         0xff});
  } else {
    add({0x09, 0x00, 0x01, 0x35, 0x11, 0x1c});
    // Each word is written with its most significant byte first, whatever the byte order of the
    // machine: 0x00001105 becomes 00 00 11 05.
    for (uint32_t w : s->uuid)
      add({(uint8_t)(w >> 24), (uint8_t)(w >> 16), (uint8_t)(w >> 8), (uint8_t)w});
    add({0x09, 0x00, 0x04, 0x35, 0x0c, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00,
         0x03, 0x08, x,    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x01, 0x09,
         0x01, 0x02, 0x09, 0x01, 0x00});
    name();
  }
  return r;
}

// Sends the record to the stack in a buffer from OvkMemAlloc, as the vector ends with this
// function. The id travels along as context, and RecordRegistered finds the instance by it.
void RegisterRecord(BsmInstance* b, BsmSocketInstance* s) {
  auto rec = ServiceRecord(s);
  auto* copy = static_cast<uint8_t*>(OvkMemAlloc(rec.size()));
  memcpy(copy, rec.data(), rec.size());
  BSM_LOG("[BSM] %s:%d OvkBtCmContextSdsRegisterReqSend ", __func__, __LINE__);
  OvkBtCmContextSdsRegisterReqSend(b->queue, copy, (uint16_t)rec.size(), s->id);
}

// ---- notices --------------------------------------------------------------------

void NoticeOpen(const BsmSocketInstance* s) {
  if (s->serviceClass == 0x1105)
    OvkSchedMessagePut(OvkAndroidOpsQueue, OVK_ANDROID_OPS_PRIM, PrimNewType0002());
  else if (s->serviceClass == 0x1106)
    OvkSchedMessagePut(OvkAndroidFtsQueue, OVK_ANDROID_FTS_PRIM, PrimNewType0008());
}
void NoticeClose(const BsmSocketInstance* s) {
  if (s->serviceClass == 0x1105)
    OvkSchedMessagePut(OvkAndroidOpsQueue, OVK_ANDROID_OPS_PRIM, PrimNewType0001());
  else if (s->serviceClass == 0x1106)
    OvkSchedMessagePut(OvkAndroidFtsQueue, OVK_ANDROID_FTS_PRIM, PrimNewType0007());
}

// Offered on outgoing connects, and also given as the reply when PortNegotiation is asked for
// parameters.
const OvkBtRfcPortParams kPort = {7, 3, 0, 1, 2, 4, 0x11, 0x13, 0x3FFF};

void Disconnect(BsmSocketInstance* s) { OvkBtCmPut(OvkBtCmPrim0104New(s->connection, 0)); }

// Expects role and acceptTimeout to be set already. It serves both a fresh accept request and one
// that waited for the previous connection to end.
void IssueAccept(BsmInstance* b, BsmSocketInstance* s) {
  BSM_LOG("[BSM] %s:%d OvkBtCmConnectAcceptReqSend ", __func__, __LINE__);
  OvkBtCmConnectAcceptReqSend(b->queue, 0, s->acceptTimeout, 0, s->Channel(), s->security,
                              s->serviceClass, 0, OvkBtModemSignalsEncode(4, 1), 0, -6);
  s->state = kSrvAccepting;
}

// The two enums number their connected states differently, so the check has to go by the server
// flag.
bool Connected(const BsmSocketInstance* s) {
  return s->server ? s->state == kSrvConnected : s->state == kCliConnected;
}

// Sends the next frame of the waiting data.
void SendFrame(BsmSocketInstance* s) {
  // A frame size of 0 is treated as 1 so that the data still moves on. With 1000 bytes waiting and
  // a frame size of 400, successive calls send 400, 400 and 200 bytes.
  uint16_t n = (uint16_t)std::min<int>(s->outTotal - s->outSent, s->maxFrame ? s->maxFrame : 1);
  auto* frame = static_cast<uint8_t*>(OvkMemAlloc(n));
  // The frame is a copy because the rest of the buffer is still needed for the frames after it.
  memcpy(frame, s->out + s->outSent, n);
  s->outSent = (uint16_t)(s->outSent + n);
  OvkBtCmPut(OvkBtCmPrim0209New(s->connection, n, frame));
  s->outstanding = 1;
  // The buffer goes with its last frame, before that frame is confirmed. DataConfirm then finds no
  // data waiting and lets the read thread continue.
  if (s->outSent >= s->outTotal) {
    OvkMemFree(s->out);
    s->out = nullptr;
    s->outTotal = s->outSent = 0;
  }
}

// ---- requests ---------------------------------------------------------------------

void Connect(BsmInstance* b, void* m) {
  auto* r = static_cast<Bsm0004*>(m);
  BsmSocketInstance* s = FindById(b, r->id);
  if (!s || s->server || s->state != kCliIdle) {
    Answer(r->queue, PrimNewType8004U8(0));
    return;
  }
  s->role = 2;
  s->connectRequester = r->queue;
  s->addr = r->addr;
  s->remoteChannel = r->channel;
  OvkBtCmPut(OvkBtCmPrim0107New(b->queue, s->Channel(), r->channel, &kPort, s->security, &r->addr,
                                OvkBtModemSignalsEncode(10, 2), 250));
  s->state = kCliConnecting;
}

void OvkAndroidBsmConnectAccept(BsmInstance* b, void* m) {
  auto* r = static_cast<Bsm0005*>(m);
  BSM_LOG("[BSM] %s:%d", __func__, __LINE__);
  BsmSocketInstance* s = FindById(b, r->id);
  if (!s || !s->server) {
    Answer(r->queue, PrimNewType8005AddrU8(&kZeroAddr, 0));
    return;
  }
  switch (s->state) {
    case kSrvIdle:
    case kSrvSdsRegistered:
      s->role = 1;
      s->acceptRequester = r->queue;
      s->acceptTimeout = r->value;
      NoticeOpen(s);
      IssueAccept(b, s);
      break;
    // The channel is there but the record is not, so the record is registered first and the accept
    // issued straight after, without waiting for the registration confirm.
    case kSrvSdsPending:
      BSM_LOG("[BSM] %s:%d OVK_ANDROID_BSM_SERVER_SDS_REGISTRATION_PENDING_STATE", __func__,
              __LINE__);
      s->role = 1;
      s->acceptRequester = r->queue;
      s->acceptTimeout = r->value;
      if (s->serviceClass == 0x112F)
        BSM_LOG("[BSM] %s:%d Pbap Service Record servChan:%d", __func__, __LINE__, s->Channel());
      else if (s->serviceClass == 0x1105)
        BSM_LOG("[BSM] %s:%d OPP Service Record servChan:%d", __func__, __LINE__, s->Channel());
      else
        BSM_LOG("[BSM] %s:%d SPP Service Record servChan:%d", __func__, __LINE__, s->Channel());
      RegisterRecord(b, s);
      NoticeOpen(s);
      IssueAccept(b, s);
      break;
    // The channel is still taken by the earlier connection. The request is only noted, and the
    // disconnect event issues the accept when the channel is free.
    case kSrvConnected:
    case kSrvDisconnecting:
      s->acceptRequester = r->queue;
      s->acceptTimeout = r->value;
      s->pendingConnectAccept = 1;
      NoticeOpen(s);
      break;
    default:
      Answer(r->queue, PrimNewType8005AddrU8(&kZeroAddr, 0));
      break;
  }
}

void OvkAndroidBsmAddServiceRecord(BsmInstance* b, void* m) {
  auto* r = static_cast<Bsm0009*>(m);
  BSM_LOG("[BSM] %s:%d OvkAndroidBsmAddServiceRecord ", __func__, __LINE__);
  BsmSocketInstance* s = FindById(b, r->id);
  size_t nameLength = r->name ? strlen(r->name) : 0;
  if (!s || !s->server || nameLength > 255) {  // one length byte in the record
    Answer(r->queue, PrimNewType8006U8U32(0, 0));
    return;
  }
  s->addRecordRequester = r->queue;
  if (s->state != kSrvIdle) return;
  // The uuid arrives as bytes and is copied word by word. The class is taken from its first two
  // bytes, low byte first: 05 11 gives 0x1105.
  for (int i = 0; i < 4; i++) memcpy(&s->uuid[i], r->uuid + 4 * i, 4);
  // Goes on the air: characters, in the 255 bytes of its length byte.
  s->name = hu::utf8_fix(r->name ? r->name : "", 255);
  s->serviceClass = (uint16_t)(r->uuid[0] | r->uuid[1] << 8);
  RegisterRecord(b, s);
  // RecordRegistered answers the caller only in this state, so it is set as soon as the request is
  // out.
  s->state = kSrvSdsRegistered;
}

void RemoveRecord(BsmInstance* b, void* m) {
  auto* r = static_cast<Bsm000a*>(m);
  BsmSocketInstance* s = FindById(b, (uint16_t)r->value);
  // The lookup uses the low 16 bits alone, so a wider value has to be refused here: 0x1FF0C would
  // otherwise reach the server 0xFF0C.
  if (!s || !s->server || r->value > 0xFFFF) {
    Answer(r->queue, PrimNewType8008U8(0));
    return;
  }
  s->removeRecordRequester = r->queue;
  if (s->recordHandle)
    OvkBtCmPrim011eSend(b->queue, s->recordHandle, 0);
  else
    Answer(r->queue, PrimNewType8008U8(0));
}

// Serves two senders: a caller, whose queue is not 0, and a read thread that came to its end,
// whose queue is 0. A connected or connecting client stays listed until the stack's event arrives;
// an idle one is removed at once.
void Close(BsmInstance* b, void* m) {
  auto* r = static_cast<Bsm0008*>(m);
  BsmSocketInstance* s = FindById(b, r->id);
  bool fromRequester = r->queue != 0;
  if (!s) {
    if (fromRequester) Answer(r->queue, PrimNewType8007());
    return;
  }
  if (!s->server) {
    if (s->state == kCliConnected) {
      if (s->conn) bsm::StopWrite(s->conn);
      Disconnect(s);
      s->state = kCliDisconnecting;
    } else if (s->state == kCliConnecting) {
      OvkBtCmPut(OvkBtCmPrim0213New(s->Channel()));
      s->state = kCliDisconnecting;
    } else if (s->state == kCliIdle) {
      Unregister(s);
      RemoveInstance(b, s);
    }
    return;
  }
  bool ended = false;
  if (s->state == kSrvConnected) {
    // With an accept waiting behind the current connection, the caller's close withdraws that
    // accept and leaves the connection up.
    if (fromRequester && s->pendingConnectAccept) {
      Answer(s->acceptRequester, PrimNewType8005AddrU8(&kZeroAddr, 0));
      s->acceptRequester = 0;
      s->pendingConnectAccept = 0;
    } else {
      if (s->conn) bsm::StopWrite(s->conn);
      Disconnect(s);
      s->state = kSrvDisconnecting;
      ended = true;
    }
  } else if (s->state == kSrvAccepting && fromRequester) {
    OvkBtCmPut(OvkBtCmPrim0103New(s->Channel()));
    s->state = kSrvCancelAccept;
    if (s->builtIn && s->recordHandle) OvkBtCmPrim011eSend(b->queue, s->recordHandle, 0);
    ended = true;
  } else if (s->state == kSrvIdle && fromRequester) {
    if (s->recordHandle) {
      if (s->builtIn) OvkBtCmPrim011eSend(b->queue, s->recordHandle, 0);
      ended = true;
    } else {  // never announced to the transfer clients: no closing notice
      Unregister(s);
      RemoveInstance(b, s);
      Answer(r->queue, PrimNewType8007());
      return;
    }
  }
  if (fromRequester) Answer(r->queue, PrimNewType8007());
  // With an accept still waiting the server stays open for the next connection, so no closing
  // notice goes out.
  if (ended && !s->pendingConnectAccept) {
    NoticeClose(s);
    switch (s->serviceClass) {
      case 0x111B:
      case 0x1105:
      case 0x1106:
      case 0x112F: b->objectPushClosed = 1; break;
      default: break;
    }
  }
}

// Takes a block of data from the read thread for sending. If a frame is outstanding or the peer
// has stopped the flow, the block waits, and DataConfirm or ModemStatus sends it later.
void SocketData(BsmInstance* b, void* m) {
  auto* r = static_cast<Bsm0006*>(m);
  BsmSocketInstance* s = FindById(b, r->id);
  if (!s) return;
  if (!Connected(s)) {
    Unregister(s);
    RemoveInstance(b, s);
    return;
  }
  OvkMemFree(s->out);
  s->out = r->data;
  r->data = nullptr;  // taken over
  s->outTotal = r->len;
  s->outSent = 0;
  if (!s->flowStopped && !s->outstanding && s->outTotal) SendFrame(s);
}

// Reports to the stack that received data has been dealt with. Once the connection is no longer
// up, the message is dropped.
void SocketDataSent(BsmInstance* b, void* m) {
  auto* r = static_cast<Bsm0007*>(m);
  BsmSocketInstance* s = FindById(b, r->id);
  if (s && Connected(s)) OvkBtCmPut(OvkBtCmPrim020aNew(s->connection));
}

void SocketClosed(BsmInstance* b, void* m) {
  auto* r = static_cast<Bsm0008*>(m);
  if (r->queue) {
    Close(b, m);
    return;
  }
  BsmSocketInstance* s = FindById(b, r->id);
  if (!s || !Connected(s)) return;  // already winding down
  // A late word from the read thread of an earlier connection of this id
  // must not end the current one.
  if (s->conn && !bsm::ReadEnded(s->conn)) return;
  Close(b, m);
}

void ActiveRequest(BsmInstance* b, uint16_t type, void* m) {
  switch (type) {
    case 0x0000: CreateClient(b, m); break;
    case 0x0001: OvkAndroidBsmGetServerInstance(b, m); break;
    case 0x0002:
    case 0x0003: Security(b, type, m); break;
    case 0x0004: Connect(b, m); break;
    case 0x0005: OvkAndroidBsmConnectAccept(b, m); break;
    case 0x0006: SocketData(b, m); break;
    case 0x0007: SocketDataSent(b, m); break;
    case 0x0008: SocketClosed(b, m); break;
    case 0x0009: OvkAndroidBsmAddServiceRecord(b, m); break;
    case 0x000a: RemoveRecord(b, m); break;
    default: InactiveRequest(b, type, m); break;  // not served yet: refused
  }
}

// ---- kit events ---------------------------------------------------------------

void ChannelRegistered(BsmInstance* b, OvkBtCmPrim8003* e) {
  if (!b->active) {
    BsmSocketInstance* s = FirstInState0(b);
    if (!s) return;
    // The channel was granted after power off, so it goes straight back to the stack before the
    // caller is refused.
    if (e->result == 0 && e->supplier == 0x000C) OvkBtCmPrim0208Send(e->channel);
    if (s->server && s->serverRequester)
      Answer(s->serverRequester, PrimNewType8001U8U16(0, 0));
    else if (!s->server && s->createRequester)
      Answer(s->createRequester, PrimNewType8000U8U16(0, 0));
    RemoveInstance(b, s);
    return;
  }
  if (e->result == 0 && e->channel) {
    // A server that asked for a certain channel is found by its id. Clients and servers that left
    // the choice open have no matching id yet, and the oldest waiting instance is taken.
    BsmSocketInstance* s = FindById(b, (uint16_t)(0xFF00 | e->channel));
    if (!s || !s->server) s = FirstInState0(b);
    if (!s) {
      OvkBtCmPrim0208Send(e->channel);  // nobody asked for it
      return;
    }
    // Keeps the server or client mark in the high byte and fills in the real channel: 0x00FF with
    // channel 5 becomes 0x0005.
    s->id = (uint16_t)((s->id & 0xFF00) | e->channel);
    if (!s->server) {
      s->state = kCliIdle;
      if (s->createRequester) Answer(s->createRequester, PrimNewType8000U8U16(1, s->id));
      s->createRequester = 0;
    } else if (s->serverRequester) {
      Answer(s->serverRequester, PrimNewType8001U8U16(1, s->id));
      s->serverRequester = 0;
      s->state = kSrvIdle;
    } else {
      s->state = kSrvSdsPending;
    }
    return;
  }
  BsmSocketInstance* s = FirstInState0(b);
  if (!s) return;
  if (!s->server && s->createRequester)
    Answer(s->createRequester, PrimNewType8000U8U16(0, 0));
  else if (s->server && s->serverRequester)
    Answer(s->serverRequester, PrimNewType8001U8U16(0, 0));
  RemoveInstance(b, s);
}


// Restricted to the later states because an instance that has not connected still holds connection
// 0 or an old number.
BsmSocketInstance* FindByConnection(BsmInstance* b, uint32_t connection) {
  for (auto* s : b->sockets)
    if ((s->server ? s->state >= kSrvConnected : s->state >= kCliConnected) &&
        s->connection == connection)
      return s;
  return nullptr;
}
BsmSocketInstance* FindServerByChannel(BsmInstance* b, uint8_t channel) {
  BsmSocketInstance* s = FindById(b, (uint16_t)(0xFF00 | channel));
  return s && s->server ? s : nullptr;
}
BsmSocketInstance* FindByRecord(BsmInstance* b, uint32_t handle) {
  // Handle 0 means no record, and without this test it would match a server that has none.
  for (auto* s : b->sockets)
    if (s->server && handle && s->recordHandle == handle) return s;
  return nullptr;
}

// Connect confirms go to the client of that address waiting for one.
void OvkAndroidBsmCmConnectCfmOnState(BsmInstance* b, OvkBtCmPrim8001* e) {
  BsmSocketInstance* s = nullptr;
  for (auto* o : b->sockets)
    if (!o->server && (o->state == kCliConnecting || o->state == kCliDisconnecting) &&
        OvkBtBdAddrEqual(&o->addr, &e->addr)) {
      s = o;
      break;
    }
  if (!s) return;
  if (!b->active) {
    if (e->result == 0) {
      s->connection = e->connection;
      Disconnect(s);
      s->state = kCliDisconnecting;
      if (s->connectRequester) Answer(s->connectRequester, PrimNewType8004U8(0));
      s->connectRequester = 0;
    } else {
      if (s->connectRequester) Answer(s->connectRequester, PrimNewType8004U8(0));
      Unregister(s);
      RemoveInstance(b, s);
    }
    return;
  }
  if (e->result != 0) {
    if (s->connectRequester) Answer(s->connectRequester, PrimNewType8004U8(0));
    Unregister(s);
    RemoveInstance(b, s);
    return;
  }
  s->connection = e->connection;
  // The client was closed while connecting, but the connection came up all the same. It is taken
  // down again, and the disconnect event removes the instance.
  if (s->state == kCliDisconnecting) {
    Disconnect(s);
    return;
  }
  s->maxFrame = e->frameSize;
  int fd = bsm::ConnectSocket(s->id, s->remoteChannel);
  BSM_LOG("[BSM] %s:%d clientInstance serverSocket :%d", __func__, __LINE__, fd);
  uint16_t q = s->connectRequester;
  s->connectRequester = 0;
  if (fd >= 0) {
    int sent = bsm::ConnectSignal(fd, &s->addr, s->remoteChannel);
    BSM_LOG("[BSM] %s:%d OvkAndroidBsmConnectSignal %d", __func__, __LINE__, sent);
    if (!sent) {  // a record cut short: this socket is useless
      close(fd);
      fd = -1;
    }
  }
  // The remote side is connected but the local socket is not usable, so the caller is refused and
  // the connection ended. The instance remains until the disconnect event.
  if (fd < 0) {
    if (q) Answer(q, PrimNewType8004U8(0));
    Disconnect(s);
    s->state = kCliDisconnecting;
    return;
  }
  s->conn = bsm::StartThreads(s->id, fd, s->maxFrame, b->queue);
  if (s->conn) {
    if (q) Answer(q, PrimNewType8004U8(1));
    s->state = kCliConnected;
  } else {
    // Without threads nobody else will close the descriptor.
    close(fd);
    if (q) Answer(q, PrimNewType8004U8(0));
    Disconnect(s);
    s->state = kCliDisconnecting;
  }
}

void AcceptFailed(BsmSocketInstance* s) {
  if (s->acceptRequester) Answer(s->acceptRequester, PrimNewType8005AddrU8(&kZeroAddr, 0));
  s->acceptRequester = 0;
}

void OvkAndroidBsmCmConnectAcceptCfmOnState(BsmInstance* b, OvkBtCmPrim8002* e) {
  BsmSocketInstance* s = FindServerByChannel(b, e->localChannel);
  BSM_LOG("[BSM] %s:%d serverInstance:%d", __func__, __LINE__, s ? s->id : 0);
  if (!s) return;
  if (!b->active) {
    if (s->state != kSrvAccepting && s->state != kSrvCancelAccept) return;
    if (e->result == 0) {
      s->connection = e->connection;
      Disconnect(s);
      s->state = kSrvDisconnecting;
    }
    AcceptFailed(s);
    return;
  }
  // The confirm settles the accept whatever its result, so no waiting one may be left over for the
  // next disconnect.
  s->pendingConnectAccept = 0;
  bool ok = e->result == 0 && e->supplier == 0x000C;
  if (ok && s->state == kSrvAccepting) {
    s->connection = e->connection;
    s->maxFrame = e->frameSize;
    s->addr = e->addr;
    // A socket left from an earlier accept on this server is used again.
    if (s->connectSocket < 0) {
      BSM_LOG("[BSM] %s:%d OvkAndroidBsmConnectSocket ", __func__, __LINE__);
      s->connectSocket = bsm::ConnectSocket(s->id, s->Channel());
      if (s->connectSocket < 0) {
        BSM_LOG("[BSM]%s:%d Socket create error ", __func__, __LINE__);
        AcceptFailed(s);
        Disconnect(s);
        s->state = kSrvDisconnecting;
        return;
      }
    }
    BSM_LOG(" [BSM] %s:%d instanceId: %d, servChan: %d fd: %d", __func__, __LINE__, s->id,
            s->Channel(), s->connectSocket);
    bool sent = false;
    int fd = bsm::CreateSocketPair(s->id, s->connectSocket, &e->addr, &sent);
    BSM_LOG("[BSM] %s:%d serverSocket %d", __func__, __LINE__, fd);
    if (!sent && s->connectSocket >= 0) {  // cut short: the next accept connects afresh
      close(s->connectSocket);
      s->connectSocket = -1;
    }
    // Threads start only if the pair exists and was passed on completely; otherwise conn stays
    // empty and the branch below undoes the accept.
    if (fd >= 0 && sent) s->conn = bsm::StartThreads(s->id, fd, s->maxFrame, b->queue);
    if (s->conn) {
      if (s->acceptRequester)
        Answer(s->acceptRequester, PrimNewType8005AddrU8(&e->addr, 1));
      s->acceptRequester = 0;
      OvkBtCmPut(OvkBtCmPrim020bNew(s->connection, OvkBtModemSignalsEncode(5, 1), 0));
      s->state = kSrvConnected;
    } else {
      if (fd >= 0) close(fd);
      AcceptFailed(s);
      Disconnect(s);
      s->state = kSrvDisconnecting;
    }
    return;
  }
  // The peer connected while the cancel was on its way. The connection is ended at once and the
  // waiting caller gets a refusal.
  if (ok && s->state == kSrvCancelAccept) {
    s->connection = e->connection;
    Disconnect(s);
    s->state = kSrvDisconnecting;
    AcceptFailed(s);
    return;
  }
  // During a cancel a failed accept is expected, and AcceptCancelled finishes that case.
  if (ok || s->state == kSrvIdle || s->state == kSrvCancelAccept) return;
  s->state = kSrvIdle;
  // A fixed server withdraws its record when an accept fails. In kSrvSdsPending the next accept
  // registers a new one, and RecordRemoved leaves the instance in the list.
  if (s->builtIn && s->recordHandle) {
    OvkBtCmPrim011eSend(b->queue, s->recordHandle, 0);
    s->state = kSrvSdsPending;
  }
  AcceptFailed(s);
}

// Completes a disconnect from either side. With power on, a client is removed, while a server with
// a waiting accept is reset and accepts again.
void OvkAndroidBsmCmDisconnectIndOnState(BsmInstance* b, OvkBtCmPrim8004* e) {
  BsmSocketInstance* s = FindByConnection(b, e->connection);
  BSM_LOG("[BSM]%s:%d ", __func__, __LINE__);
  if (!s) return;
  if (e->status != 1) {
    Disconnect(s);
    // With power off and a status other than 1, the instance stays listed after the disconnect has
    // been sent, so that a later event can complete it.
    if (!b->active) return;
  }
  if (!b->active) {
    if (!s->server && s->state == kCliDisconnecting) {
      Unregister(s);
      RemoveInstance(b, s);
    } else if (s->server && s->state == kSrvDisconnecting) {
      // The record goes before the channel: RecordRemoved then gives the channel back, removes the
      // instance and so lets the power-off answer go out.
      if (s->recordHandle) {
        OvkBtCmPrim011eSend(b->queue, s->recordHandle, 0);
      } else {
        Unregister(s);
        RemoveInstance(b, s);
      }
    }
    return;
  }
  if (!s->server) {
    if (s->conn) {
      BSM_LOG("[BSM]%s:%d Closing ClientSocket:%d id:%d", __func__, __LINE__, s->conn->fd, s->id);
      bsm::CloseThreads(s->conn);
      s->conn.reset();
      RemoveDataPath(s);
    }
    if (s->state == kCliDisconnecting || s->state == kCliConnected) {
      Unregister(s);
      RemoveInstance(b, s);  // closes the threads
    }
    return;
  }
  if (s->state == kSrvDisconnecting || s->state == kSrvConnected) {
    if (s->conn) bsm::CloseThreads(s->conn);
    s->conn.reset();
    OvkMemFree(s->out);
    s->out = nullptr;
    s->outTotal = s->outSent = 0;
    // The instance may go on with a new connection. An outstanding mark left from the old one
    // would hold back the first frame of the new one.
    s->outstanding = s->flowStopped = 0;
    if (s->pendingConnectAccept) {
      BSM_LOG(" ## OVK_ANDROID_BSM_SERVER_ACCEPT_CONNECT_STATE ##");
      s->pendingConnectAccept = 0;
      IssueAccept(b, s);
      return;
    }
    if (s->state == kSrvDisconnecting && s->builtIn && s->recordHandle)
      OvkBtCmPrim011eSend(b->queue, s->recordHandle, 0);
    Unregister(s);
    RemoveInstance(b, s);
  }
}

void AcceptCancelled(BsmInstance* b, OvkBtCmPrim8000* e) {
  BsmSocketInstance* s = FindServerByChannel(b, e->channel);
  if (!s) return;
  if (!b->active) {
    if (s->state != kSrvCancelAccept) return;
    if (s->recordHandle) {
      OvkBtCmPrim011eSend(b->queue, s->recordHandle, 0);
    } else {
      AcceptFailed(s);
      Unregister(s);
      RemoveInstance(b, s);
    }
    return;
  }
  // The cancel asked for by Close is done. If the record was removed in the meantime, the server
  // goes too; otherwise it is idle and can accept again.
  if (s->state == kSrvCancelAccept) {
    AcceptFailed(s);
    s->state = kSrvIdle;
    if (s->unregisterAfterCancel) {
      s->unregisterAfterCancel = 0;
      Unregister(s);
      RemoveInstance(b, s);
    }
  } else if (s->state != kSrvDisconnecting) {
    // A cancel sent without a change of state, as when a server is taken over from a dead owner,
    // arrives here.
    s->state = kSrvIdle;
    s->pendingConnectAccept = 0;
  }
}

void RecordRegistered(BsmInstance* b, OvkBtCmPrim8109* e) {
  // The context is the id given by RegisterRecord. The range check comes before the cast, so that
  // a larger value cannot be cut down to the id of another instance.
  BsmSocketInstance* s = e->context <= 0xFFFF ? FindById(b, (uint16_t)e->context) : nullptr;
  if (!s || !s->server) return;
  if (!b->active) {
    if (e->result != 0) {
      AcceptFailed(s);
      s->state = kSrvIdle;
      Unregister(s);
      RemoveInstance(b, s);
    } else {
      s->recordHandle = e->handle;
      // The record was registered after power off. It is withdrawn again, and RecordRemoved
      // finishes the instance.
      OvkBtCmPrim011eSend(b->queue, e->handle, 0);
    }
    return;
  }
  if (e->result != 0) {
    if (s->addRecordRequester) Answer(s->addRecordRequester, PrimNewType8006U8U32(0, 0xFFFFFFFF));
    Unregister(s);
    RemoveInstance(b, s);
    return;
  }
  // Stored in whatever state the server is, since a fixed server is already accepting when this
  // arrives. The caller is answered only if the record came from an add request.
  s->recordHandle = e->handle;
  s->unregisterAfterCancel = 0;
  if (s->state == kSrvSdsRegistered && s->addRecordRequester) {
    Answer(s->addRecordRequester, PrimNewType8006U8U32(1, s->id));
    s->addRecordRequester = 0;
  }
}

void RecordRemoved(BsmInstance* b, OvkBtCmPrim8108* e) {
  BsmSocketInstance* s = FindByRecord(b, e->handle);
  if (!s) return;
  if (!b->active) {
    AcceptFailed(s);
    Unregister(s);
    RemoveInstance(b, s);
    return;
  }
  uint16_t q = s->removeRecordRequester;
  s->removeRecordRequester = 0;
  if (e->result != 0) {
    if (q) Answer(q, PrimNewType8008U8(0));
    return;
  }
  s->recordHandle = 0;
  // An idle server ends with its record unless it is fixed. One that is accepting or connected
  // keeps going and is marked, so that a later cancel removes it.
  uint8_t st = s->state;
  if (st == kSrvIdle || st == kSrvSdsRegistered || st == kSrvCancelAccept) {
    if (q) Answer(q, PrimNewType8008U8(1));
    if (s->builtIn) {
      s->state = kSrvSdsPending;
    } else {
      Unregister(s);
      RemoveInstance(b, s);
    }
    return;
  }
  if (st == kSrvAccepting || st == kSrvConnected) {
    s->unregisterAfterCancel = 1;
    if (q) Answer(q, PrimNewType8008U8(1));
    return;
  }
  if (st != kSrvDisconnecting && q) Answer(q, PrimNewType8008U8(0));
}

// The confirm allows the next step: either the next frame of the waiting block goes out, or, when
// the block is finished, the read thread may fetch more. That ties reading from the local socket
// to the speed of the radio link.
void DataConfirm(BsmInstance* b, OvkBtCmPrim8009* e) {
  BsmSocketInstance* s = FindByConnection(b, e->connection);
  if (!s) return;
  s->outstanding = 0;
  if (s->out) {
    if (Connected(s) && !s->flowStopped) SendFrame(s);
  } else if (s->conn) {
    bsm::ReadOn(s->conn);
  }
}

void ModemStatus(BsmInstance* b, OvkBtCmPrim800a* e) {
  BsmSocketInstance* s = FindByConnection(b, e->connection);
  if (!s) return;
  uint8_t sig = OvkBtModemSignalsDecode(e->modem, s->role);
  // Either of the two bits is enough to keep sending; with both clear, sending stops until a later
  // status sets one of them.
  if ((sig & 0x06) == 0) {
    s->flowStopped = 1;
    return;
  }
  // Sending resumes here only after a stop and with no frame outstanding; otherwise the coming
  // confirm continues it.
  if (s->flowStopped && !s->outstanding && s->out && Connected(s)) SendFrame(s);
  s->flowStopped = 0;
}

void DataIndication(BsmInstance* b, OvkBtCmPrim8008* e) {
  BsmSocketInstance* s = FindByConnection(b, e->connection);
  if (!s || !Connected(s) || !s->conn || !e->data) return;
  // If the thread does not take the data, the pointer stays in the message and is freed with it.
  if (bsm::Write(s->conn, e->data, e->length)) e->data = nullptr;  // taken by the thread
}

void PortNegotiation(OvkBtCmPrim800c* e) {
  // On request 1 the peer gets kPort; otherwise its own parameters are returned unchanged.
  OvkBtCmPut(OvkBtCmPrim020cNew(e->connection, e->request == 1 ? &kPort : &e->port));
}

// Data events are dropped while inactive, but the connection, channel and record events still run,
// because the teardown after power off advances through them.
void CmEvent(BsmInstance* b, uint16_t type, void* m) {
  switch (type) {
    case 0x8003: ChannelRegistered(b, static_cast<OvkBtCmPrim8003*>(m)); break;
    case 0x8000: AcceptCancelled(b, static_cast<OvkBtCmPrim8000*>(m)); break;
    case 0x8001: OvkAndroidBsmCmConnectCfmOnState(b, static_cast<OvkBtCmPrim8001*>(m)); break;
    case 0x8002:
      OvkAndroidBsmCmConnectAcceptCfmOnState(b, static_cast<OvkBtCmPrim8002*>(m));
      break;
    case 0x8004: OvkAndroidBsmCmDisconnectIndOnState(b, static_cast<OvkBtCmPrim8004*>(m)); break;
    case 0x8008:
      if (b->active) DataIndication(b, static_cast<OvkBtCmPrim8008*>(m));
      break;
    case 0x8009:
      if (b->active) DataConfirm(b, static_cast<OvkBtCmPrim8009*>(m));
      break;
    case 0x800a:
      if (b->active) ModemStatus(b, static_cast<OvkBtCmPrim800a*>(m));
      break;
    case 0x800c: PortNegotiation(static_cast<OvkBtCmPrim800c*>(m)); break;
    case 0x8108: RecordRemoved(b, static_cast<OvkBtCmPrim8108*>(m)); break;
    case 0x8109: RecordRegistered(b, static_cast<OvkBtCmPrim8109*>(m)); break;
    default: break;
  }
  if (!b->active) PowerOffAnswerIfDone(b);
}

// ---- power ---------------------------------------------------------------------

void PowerOff(BsmInstance* b) {
  b->active = 0;
  for (auto it = b->sockets.begin(); it != b->sockets.end();) {
    BsmSocketInstance* s = *it;
    bool remove = false;
    if (!s->server) {
      if (s->state == kCliConnected) {
        BSM_LOG(" Closing ClientSocket:%d , id:%d", s->conn ? s->conn->fd : -1, s->id);
        if (s->conn) bsm::CloseThreads(s->conn);
        s->conn.reset();
        RemoveDataPath(s);
        OvkBtCmPut(OvkBtCmPrim0104New(s->connection, 0));
        s->state = kCliDisconnecting;
      } else {
        if (s->state == kCliIdle) Unregister(s);
        remove = true;
      }
    } else {
      BSM_LOG(" Closing serverSocket:%d , id:%d", s->conn ? s->conn->fd : -1, s->id);
      RemoveDataPath(s);
      if (s->connectSocket >= 0) close(s->connectSocket);
      s->connectSocket = -1;
      if (b->objectPushClosed && s->serviceClass == 0x1105) {
        OvkSchedMessagePut(OvkAndroidOpsQueue, OVK_ANDROID_OPS_PRIM, PrimNewType0002());
        b->objectPushClosed = 0;
      }
      if (s->state == kSrvIdle || s->state == kSrvSdsPending || s->state == kSrvSdsRegistered) {
        // A registered record has to be withdrawn first, and RecordRemoved then gives the channel
        // back. Without a record both can be done at once.
        if (s->recordHandle) {
          OvkBtCmPrim011eSend(b->queue, s->recordHandle, 0);
        } else {
          Unregister(s);
          remove = true;
        }
      } else if (s->state == kSrvConnected) {
        if (s->conn) bsm::CloseThreads(s->conn);
        s->conn.reset();
        OvkBtCmPut(OvkBtCmPrim0104New(s->connection, 0));
        s->state = kSrvDisconnecting;
      } else if (s->state == kSrvAccepting) {
        OvkBtCmPut(OvkBtCmPrim0103New(s->Channel()));
        s->state = kSrvCancelAccept;
      } else {
        remove = true;
      }
    }
    if (remove) {
      // erase yields the next position, so the loop can continue after the instance has been
      // deleted.
      it = b->sockets.erase(it);
      ReleaseInstance(s);
    } else {
      ++it;
    }
  }
  b->powerOffPending = 1;  // answered once the list is empty
  PowerOffAnswerIfDone(b);
}

void PowerChange(BsmInstance* b, uint8_t state) {
  if (state == OVK_ANDROID_CONTROL_POWER_ON) {
    // A repeated power-on is answered but does not create the fixed servers a second time.
    if (!b->active) {
      b->active = 1;
      StartFixedServers(b);
    }
    OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeResNew(b->queue));
    OvkBtSdPrim0010Send(0x1101);
  } else if (state == OVK_ANDROID_CONTROL_POWER_OFF) {
    // The answer is left to PowerOffAnswerIfDone, because connections may still have to end.
    PowerOff(b);
  } else {
    OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeResNew(b->queue));
  }
}

// Messages from the connection manager take two steps: first what hangs on the message, then the
// message itself. A handler that keeps a buffer has to set its pointer in the message to null
// beforehand.
void FreeMessage(uint16_t primClass, void* m) {
  if (primClass == OVK_BT_CM_PRIM) {
    OvkBtCmFreeUpstreamPrim(primClass, m);
    OvkMemFree(m);
    return;
  }
  ServiceMessageFree(primClass, m);
}

}  // namespace

// Creates the task state and registers with control. The service stays inactive until control
// confirms with state 2 or sends a power-on.
extern "C" void OvkAndroidBsmInit(void** instance) {
  BSM_LOG("TARNVIK OvkAndroidBsmInit\n");
  auto* b = new BsmInstance;
  b->queue = OvkSchedCurrentQueue();
  BSM_LOG("## OVK LfA OPP Server Init ##");
  *instance = b;
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlRegisterTaskReqNew(b->queue, 1));
}

extern "C" void OvkAndroidBsmHandler(void** instance) {
  auto* b = static_cast<BsmInstance*>(*instance);
  uint16_t primClass;
  void* m;
  if (!OvkSchedMessageGet(&primClass, &m)) return;
  if (!m) return;
  // The type is read from the first 16 bits of the message, whatever its class.
  uint16_t type = *static_cast<uint16_t*>(m);
  if (primClass == OVK_ANDROID_CONTROL_PRIM) {
    if (type == OVK_ANDROID_CONTROL_REGISTER_TASK_CFM) {
      bool on = static_cast<OvkAndroidControlRegisterTaskCfm*>(m)->state[0] == 2;
      // The check for an already active service keeps the fixed servers from being created twice
      // if power came on before this confirm.
      if (on && !b->active) {
        b->active = 1;
        StartFixedServers(b);
      } else if (!on) {
        b->active = 0;
      }
    } else if (type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND) {
      PowerChange(b, static_cast<OvkAndroidControlPowerStateChangeInd*>(m)->state[0]);
    }
  } else if (primClass == OVK_ANDROID_BSM_PRIM && type <= 0x000a) {
    if (b->active)
      ActiveRequest(b, type, m);
    else
      InactiveRequest(b, type, m);
  } else if (primClass == OVK_BT_CM_PRIM) {
    CmEvent(b, type, m);
  }
  FreeMessage(primClass, m);
}

extern "C" void OvkAndroidBsmDeinit(void** instance) {
  auto* b = static_cast<BsmInstance*>(*instance);
  if (b) {
    // Releasing the instances tells their threads to close, which has to come before waiting for
    // them. The list is cleared right after, as its pointers are dead by then.
    for (auto* s : b->sockets) ReleaseInstance(s);
    b->sockets.clear();
  }
  bsm::WaitThreadsEnded();  // their last messages are queued before the drain
  uint16_t primClass;
  void* m;
  // Messages left in the queue are not handled any more, but they may hold buffers and are freed
  // one by one.
  while (OvkSchedMessageGet(&primClass, &m))
    if (m) FreeMessage(primClass, m);
  delete b;
  *instance = nullptr;
}
