#pragma once
// Link synchronisation parameters and the generic table-driven state machine.
#include <stdint.h>

static const uint8_t kIAP2LinkMaxSessions = 10;

enum iAP2LinkSessionType {
  kIAP2PacketServiceTypeControl = 0,
  kIAP2PacketServiceTypeBuffer = 1,  // file transfer
  kIAP2PacketServiceTypeEA = 2,
  kIAP2PacketServiceTypeCount = 3,
};

struct iAP2LinkSessionInfo {
  uint8_t id;
  uint8_t type;
  uint8_t version;
};

struct iAP2LinkSynParams {
  uint8_t version;
  uint8_t maxOutstanding;
  uint8_t maxRetransmissions;
  uint8_t maxCumAck;
  uint16_t maxPacketSize;
  uint16_t retransmitTimeout;
  uint16_t cumAckTimeout;
  uint8_t numSessions;
  uint8_t peerMaxOutstanding;
  uint16_t peerMaxPacketSize;
  iAP2LinkSessionInfo sessions[kIAP2LinkMaxSessions];
};

void iAP2LinkSynParamsDefault(iAP2LinkSynParams* p);
// Mends in place; 1 when nothing had to change.
int iAP2LinkSynParamsCorrect(iAP2LinkSynParams* p);
// Strict check; on 0 prints the parameters.
int iAP2LinkSynParamsValid(const iAP2LinkSynParams* p);
// SYN payload (10 + 3 per session bytes); returns its length.
uint32_t iAP2LinkSynParamsEncode(const iAP2LinkSynParams* p, uint8_t version, uint8_t* out);
// 0 when shorter than 10 bytes.
int iAP2LinkSynParamsDecode(const uint8_t* payload, uint32_t len, iAP2LinkSynParams* out);

struct iAP2FSM;
typedef void (*iAP2FSMAction)(struct iAP2FSM* fsm, unsigned* nextEvent);

struct iAP2FSMEntry {
  iAP2FSMAction action;  // NULL: event not handled in this state
  uint8_t next;
};

struct iAP2FSM {
  const iAP2FSMEntry* rows;  // numStates rows of numEvents entries
  uint8_t numStates;
  uint8_t numEvents;
  uint8_t state;
  uint8_t event;  // numEvents when idle
  void* owner;
  const char* name;
  const char* const* stateNames;
  const char* const* eventNames;
};

iAP2FSM* iAP2FSMCreate(const iAP2FSMEntry* rows, uint8_t numStates, uint8_t numEvents,
                       uint8_t initialState, void* owner, const char* name,
                       const char* const* stateNames, const char* const* eventNames);
void iAP2FSMDelete(iAP2FSM* fsm);
void iAP2FSMHandleEvent(iAP2FSM* fsm, unsigned event);
