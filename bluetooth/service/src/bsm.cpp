// RFCOMM data-socket manager task (OVK_ANDROID_BSM_HANDLER).
#include <btservice/bsm.h>
#include <btservice/control.h>
#include <btservice/prim_new.h>
#include <btservice/tasks.h>
#include <hu/pathroot.h>
#include <ovk/bt.h>

#include <android/log.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#define BSM_LOG(...) __android_log_print(ANDROID_LOG_INFO, nullptr, __VA_ARGS__)

namespace {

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
enum ClientState : uint8_t {
  kCliInit = 0,
  kCliIdle = 1,
  kCliConnecting = 2,
  kCliConnected = 3,
  kCliDisconnecting = 4,
};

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

struct BsmSocketInstance {
  bool server = false;
  uint16_t id = 0;
  uint16_t owner = 0;
  uint32_t connection = 0;
  OvkBdAddr addr{};
  uint8_t remoteChannel = 0;
  int connectSocket = -1;
  int dataSocket = -1;
  uint16_t maxFrame = 0;
  uint8_t state = 0;
  uint16_t security = 0;
  // server data
  uint32_t recordHandle = 0;
  uint16_t acceptTimeout = 0;
  uint16_t serviceClass = 0;
  uint32_t uuid[4] = {};
  std::string name;
  uint16_t serverRequester = 0, acceptRequester = 0, addRecordRequester = 0,
           removeRecordRequester = 0;
  uint8_t pendingConnectAccept = 0, unregisterAfterCancel = 0;
  bool builtIn = false;
  // client data
  uint16_t createRequester = 0, connectRequester = 0;
  uint8_t Channel() const { return (uint8_t)(id & 0xFF); }
};

struct BsmInstance {
  uint16_t queue = 0;
  uint8_t active = 0;
  uint8_t powerOffPending = 0;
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
BsmSocketInstance* FirstInState0(BsmInstance* b) {
  for (auto* s : b->sockets)
    if (s->state == 0) return s;
  return nullptr;
}

void RemoveInstance(BsmInstance* b, BsmSocketInstance* s) {
  b->sockets.remove(s);
  delete s;
}
void Unregister(BsmSocketInstance* s) { OvkBtCmPrim0208Send(s->Channel()); }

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

bool OwnerAlive(uint16_t owner) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%u", owner);
  struct stat st;
  return stat(path, &st) == 0;
}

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
    case 0x0008: Answer(q, PrimNewType8007()); break;
    case 0x0009: Answer(q, PrimNewType8006U8U32(0, 0)); break;
    case 0x000a: Answer(q, PrimNewType8008U8(0)); break;
    default: break;  // 0x0006, 0x0007
  }
}

void CreateClient(BsmInstance* b, void* m) {
  auto* s = new BsmSocketInstance;
  s->id = 0x00FF;
  s->state = kCliInit;
  s->createRequester = static_cast<Bsm0000*>(m)->queue;
  b->sockets.push_back(s);
  OvkBtCmPut(OvkBtCmPrim0100New(b->queue, 0, 0));
}

void OvkAndroidBsmGetServerInstance(BsmInstance* b, void* m) {
  auto* r = static_cast<Bsm0001*>(m);
  uint16_t channel = (uint16_t)(r->value & 0xFFFF), owner = (uint16_t)(r->value >> 16);
  BSM_LOG("[BSM] %s:%d channel: %d", __func__, __LINE__, channel);
  if (channel > 0xFF) {  // the id holds one byte of channel
    Answer(r->queue, PrimNewType8001U8U16(0, 0));
    return;
  }
  BsmSocketInstance* s = channel ? FindById(b, (uint16_t)(0xFF00 | channel)) : nullptr;
  if (s && s->server) {
    s->connectSocket = -1;
    BSM_LOG("[BSM] %s:%d  Obtained server instance for server channel %d in state(%d)", __func__,
            __LINE__, channel, s->state);
    if (s->state == kSrvIdle || s->state == kSrvSdsPending || s->state == kSrvSdsRegistered) {
      s->owner = owner;
      Answer(r->queue, PrimNewType8001U8U16(1, s->id));
      return;
    }
    if (OwnerAlive(s->owner)) {
      Answer(r->queue, PrimNewType8001U8U16(0, 0));
      return;
    }
    s->pendingConnectAccept = 0;
    uint16_t old = s->owner;
    for (auto* o : b->sockets) {
      if (o->owner != old) continue;
      if (!o->server) {
        if (o->connectRequester) Answer(o->connectRequester, PrimNewType8004U8(0));
        o->connectRequester = 0;
      } else {
        if (o->acceptRequester) {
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
    s->id = 0xFFFF;
  } else {
    BSM_LOG("[BSM] %s:%d Non SPP Case", __func__, __LINE__);
    s->id = (uint16_t)(0xFF00 | channel);
  }
  OvkBtCmPut(OvkBtCmPrim0100New(b->queue, 0, (uint8_t)channel));
}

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

void ActiveRequest(BsmInstance* b, uint16_t type, void* m) {
  switch (type) {
    case 0x0000: CreateClient(b, m); break;
    case 0x0001: OvkAndroidBsmGetServerInstance(b, m); break;
    case 0x0002:
    case 0x0003: Security(b, type, m); break;
    default: InactiveRequest(b, type, m); break;  // not served yet: refused
  }
}

// ---- kit events ---------------------------------------------------------------

void ChannelRegistered(BsmInstance* b, OvkBtCmPrim8003* e) {
  if (!b->active) {
    BsmSocketInstance* s = FirstInState0(b);
    if (!s) return;
    if (e->result == 0 && e->supplier == 0x000C) OvkBtCmPrim0208Send(e->channel);
    if (s->server && s->serverRequester)
      Answer(s->serverRequester, PrimNewType8001U8U16(0, 0));
    else if (!s->server && s->createRequester)
      Answer(s->createRequester, PrimNewType8000U8U16(0, 0));
    RemoveInstance(b, s);
    return;
  }
  if (e->result == 0 && e->channel) {
    BsmSocketInstance* s = FindById(b, (uint16_t)(0xFF00 | e->channel));
    if (!s || !s->server) s = FirstInState0(b);
    if (!s) {
      OvkBtCmPrim0208Send(e->channel);  // nobody asked for it
      return;
    }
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

void CmEvent(BsmInstance* b, uint16_t type, void* m) {
  switch (type) {
    case 0x8003: ChannelRegistered(b, static_cast<OvkBtCmPrim8003*>(m)); break;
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
        OvkBtCmPut(OvkBtCmPrim0104New(s->connection, 0));
        s->state = kCliDisconnecting;
      } else {
        if (s->state == kCliIdle) Unregister(s);
        remove = true;
      }
    } else {
      BSM_LOG(" Closing serverSocket:%d , id:%d", s->dataSocket, s->id);
      if (s->state == kSrvIdle || s->state == kSrvSdsPending || s->state == kSrvSdsRegistered) {
        if (s->recordHandle) {
          OvkBtCmPrim011eSend(b->queue, s->recordHandle, 0);
        } else {
          Unregister(s);
          remove = true;
        }
      } else if (s->state == kSrvConnected) {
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
      it = b->sockets.erase(it);
      delete s;
    } else {
      ++it;
    }
  }
  b->powerOffPending = 1;  // answered once the list is empty
  PowerOffAnswerIfDone(b);
}

void PowerChange(BsmInstance* b, uint8_t state) {
  if (state == OVK_ANDROID_CONTROL_POWER_ON) {
    if (!b->active) {
      b->active = 1;
      StartFixedServers(b);
    }
    OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeResNew(b->queue));
    OvkBtSdPrim0010Send(0x1101);
  } else if (state == OVK_ANDROID_CONTROL_POWER_OFF) {
    PowerOff(b);
  } else {
    OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                       OvkAndroidControlPowerStateChangeResNew(b->queue));
  }
}

void FreeMessage(uint16_t primClass, void* m) {
  if (primClass == OVK_BT_CM_PRIM) {
    OvkBtCmFreeUpstreamPrim(primClass, m);
    OvkMemFree(m);
    return;
  }
  ServiceMessageFree(primClass, m);
}

}  // namespace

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
  uint16_t type = *static_cast<uint16_t*>(m);
  if (primClass == OVK_ANDROID_CONTROL_PRIM) {
    if (type == OVK_ANDROID_CONTROL_REGISTER_TASK_CFM) {
      bool on = static_cast<OvkAndroidControlRegisterTaskCfm*>(m)->state[0] == 2;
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
  uint16_t primClass;
  void* m;
  while (OvkSchedMessageGet(&primClass, &m))
    if (m) FreeMessage(primClass, m);
  if (b) {
    for (auto* s : b->sockets) delete s;
    delete b;
  }
  *instance = nullptr;
}
