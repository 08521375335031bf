#pragma once
// Link engine: sequence state, session send queues, acknowledgement,
// retransmission and the accessory link state machine.
#include <stdint.h>

#include "iAP2LinkSyn.h"
#include "iAP2Packet.h"
#include "iAP2SlotList.h"
#include "iAP2Timer.h"

struct iAP2Link;

typedef void (*iAP2LinkSendPacketCB_t)(struct iAP2Link* link, iAP2Packet* packet);
typedef int (*iAP2LinkDataReadyCB_t)(struct iAP2Link* link, uint8_t* data, uint32_t len,
                                     uint8_t session);
typedef void (*iAP2LinkConnectedCB_t)(struct iAP2Link* link, int connected);
typedef void (*iAP2LinkSendDetectCB_t)(struct iAP2Link* link);
typedef void (*iAP2LinkProcessRequestCB_t)(struct iAP2Link* link);

enum iAP2LinkState {
  kiAP2LinkStateInit = 0,
  kiAP2LinkStateDetached,
  kiAP2LinkStateDetecting,
  kiAP2LinkStateNegotiating,
  kiAP2LinkStateReserved,
  kiAP2LinkStateConnected,
  kiAP2LinkStateSuspended,
  kiAP2LinkStateFailed,
  kiAP2LinkStateCount
};

enum iAP2LinkEvent {
  kiAP2LinkEventInitialise = 0,
  kiAP2LinkEventAttach,
  kiAP2LinkEventSynReceived,
  kiAP2LinkEventSynAckMatch,
  kiAP2LinkEventSynAckMatchBadAck,
  kiAP2LinkEventSynAckMismatch,
  kiAP2LinkEventResetReceived,
  kiAP2LinkEventRetransmitTimeout,
  kiAP2LinkEventCumAckTimeout,
  kiAP2LinkEventDetach,
  kiAP2LinkEventDataReceived,
  kiAP2LinkEventDuplicateReceived,
  kiAP2LinkEventEakReceived,
  kiAP2LinkEventSendDataPending,
  kiAP2LinkEventLinkFailure,
  kiAP2LinkEventAckReceived,
  kiAP2LinkEventAckReceivedBadParams,
  kiAP2LinkEventDetectReceived,
  kiAP2LinkEventDetectBadAckReceived,
  kiAP2LinkEventUnused19,
  kiAP2LinkEventDetectTimeout,
  kiAP2LinkEventSuspend,
  kiAP2LinkEventCount  // 22 = no event
};

enum {
  kiAP2LinkFlagRecvSeqValid = 0x01,
  kiAP2LinkFlagRecvAckValid = 0x02,
  kiAP2LinkFlagSentSeqValid = 0x04,
  kiAP2LinkFlagSentAckValid = 0x08,
  kiAP2LinkFlagTimersToRunLoop = 0x10,
};

struct iAP2Link {
  iAP2FSM* fsm;
  iAP2LinkSendPacketCB_t sendPacketCB;
  iAP2LinkDataReadyCB_t recvDataCB;
  iAP2LinkConnectedCB_t connectedCB;
  iAP2LinkSendDetectCB_t sendDetectCB;
  iAP2LinkProcessRequestCB_t processRequestCB;
  void* context;  // the run loop

  uint8_t initSeq;
  uint8_t recvSeq;
  uint8_t recvAck;
  uint8_t sentSeq;
  uint8_t sentAck;
  uint8_t bValid;

  uint8_t detectTimer;
  uint8_t delayedAckTimer;
  iAP2Timer* mainTimer;

  iAP2BuffPool recvPool;
  iAP2BuffPool sendPool;
  iAP2BuffPool buffPool;

  iAP2Packet* recvPck;       // packet being processed
  iAP2SlotList* recvPckList; // received out of order
  iAP2SlotList* sentPckList; // sent, not yet acknowledged
  iAP2SlotList* sessSendPckList[kIAP2PacketServiceTypeCount];

  iAP2LinkSynParams initParam;
  iAP2LinkSynParams param;            // proposed
  iAP2LinkSynParams negotiatedParam;

  uint32_t numRecvSYNACK;
  uint32_t numRecvSYN;
  uint32_t totalRecvSYNACK;
  uint32_t totalRecvSYN;
  uint32_t numSentSYN;
  uint32_t numSentSYNACK;
  uint32_t numResentSYN;
  uint32_t statSentSYN;
  uint32_t statSentSYNACK;
  // Raised whenever the receive numbering starts afresh (a detect, a SYN
  // after the device's RST): what the link delivered before belongs to an
  // earlier link session, and a message cut there never continues.
  uint32_t resetCount;
};

iAP2Link* iAP2LinkCreate(const iAP2LinkSynParams* params, int validate, uint8_t listCapacity,
                         iAP2LinkSendPacketCB_t sendPacketCB, iAP2LinkDataReadyCB_t recvDataCB,
                         iAP2LinkConnectedCB_t connectedCB, iAP2LinkSendDetectCB_t sendDetectCB,
                         iAP2LinkProcessRequestCB_t processRequestCB, void* context);
void iAP2LinkFree(iAP2Link* link);
void iAP2LinkResetAll(iAP2Link* link);
void iAP2LinkReset(iAP2Link* link, int keepRecv);
void iAP2LinkAttach(iAP2Link* link);
void iAP2LinkDetach(iAP2Link* link);
void iAP2LinkHandleSuspend(iAP2Link* link);

uint8_t iAP2LinkGetState(const iAP2Link* link);
uint32_t iAP2LinkMaxSendPayload(const iAP2Link* link);
uint32_t iAP2LinkMaxPayloadForDevice(const iAP2Link* link);
iAP2Packet* iAP2LinkTakeRecvPacket(iAP2Link* link);
const iAP2LinkSessionInfo* iAP2LinkFindSession(const iAP2Link* link, uint8_t session);

// Whether a message of len bytes fits its session's send queue now: 1 it
// does, 0 not yet (the queue drains as the window allows), -1 the session
// is not one of the link's.
int iAP2LinkSendQueueHasRoom(const iAP2Link* link, uint32_t len, uint8_t session);
int iAP2LinkQueueSendData(iAP2Link* link, const uint8_t* data, uint32_t len, uint8_t session,
                          void* context, iAP2PacketSentCB_t cb);
int iAP2LinkQueueSendDataPacket(iAP2Link* link, iAP2Packet* packet, uint8_t session, void* context,
                                iAP2PacketSentCB_t cb);
void iAP2LinkSendPacket(iAP2Link* link, iAP2Packet* packet, int isRetransmit);
void iAP2LinkHandleRecvPacket(iAP2Link* link, iAP2Packet* packet);
void ProcessInOrderPacket(iAP2Link* link, iAP2Packet* packet);
int iAP2LinkSendWindowOpen(const iAP2Link* link);
// 1 when a session queue holds packets.
int iAP2LinkCheckSendQueues(iAP2Link* link);
void iAP2LinkStartDelayedAck(iAP2Link* link);
void iAP2LinkRequestProcess(iAP2Link* link);
// Called by the run loop when one of the link's timers fires.
void iAP2LinkTimerFired(iAP2Link* link, uint8_t id, uint8_t type);

// State machine actions.
void iAP2LinkActionNone(iAP2FSM* fsm, unsigned* nextEvent);
void iAP2LinkActionSendDetect(iAP2FSM* fsm, unsigned* nextEvent);
void iAP2LinkActionSendSYN(iAP2FSM* fsm, unsigned* nextEvent);
void iAP2LinkActionResendSYN(iAP2FSM* fsm, unsigned* nextEvent);
void iAP2LinkActionSendSYNACK(iAP2FSM* fsm, unsigned* nextEvent);
void iAP2LinkActionSendACK(iAP2FSM* fsm, unsigned* nextEvent);
void iAP2LinkActionSendACKOrEAK(iAP2FSM* fsm, unsigned* nextEvent);
void iAP2LinkActionResendData(iAP2FSM* fsm, unsigned* nextEvent);
void iAP2LinkActionResendMissing(iAP2FSM* fsm, unsigned* nextEvent);
void iAP2LinkActionRecvData(iAP2FSM* fsm, unsigned* nextEvent);
void iAP2LinkActionSendQueuedData(iAP2FSM* fsm, unsigned* nextEvent);
void iAP2LinkActionHandleACK(iAP2FSM* fsm, unsigned* nextEvent);
void iAP2LinkActionNotifyDisconnected(iAP2FSM* fsm, unsigned* nextEvent);
void iAP2LinkActionDetectBadAck(iAP2FSM* fsm, unsigned* nextEvent);

// "AccessoryFSM": kiAP2LinkStateCount rows of kiAP2LinkEventCount entries,
// built from one row per state of the events it handles.
extern const iAP2FSMEntry (&kiAP2LinkAccessoryFSM)[kiAP2LinkStateCount][kiAP2LinkEventCount];
