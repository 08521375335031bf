/*
 * Runs the accessory end of an iAP2 link: detection, SYN negotiation, then ordered delivery with
 * windows, acknowledgements and retransmission. Received packets enter iAP2LinkHandleRecvPacket,
 * are put in order, and ProcessInOrderPacket turns them into events for the state table at the
 * end, whose actions send packets and call the owner's callbacks. Outgoing messages are cut into
 * packets, wait in a queue per session type, and move to sentPckList until acknowledged. All paths
 * share the sequence numbers, their bValid flags and negotiatedParam without a lock, so calls for
 * one link must be serialised. A new link needs the Initialise event before an attach has effect.
 */
#include "iap2link/iAP2Link.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <random>
#include <vector>

#include "iap2link/iAP2LinkRunLoop.h"
#include "iap2link/iAP2Log.h"

namespace {

// One generator serves all links, hence the lock; the clock seeds it once, at the first call.
uint8_t randomSeq() {
  static std::mutex mu;
  static std::minstd_rand rng((unsigned)iAP2TimeGetCurrentTimeMs() ^ 0x5A17u);
  std::lock_guard<std::mutex> lk(mu);
  return (uint8_t)(rng() & 0xFF);
}

inline iAP2Link* linkOf(iAP2FSM* fsm) { return (iAP2Link*)fsm->owner; }

// The lists store packet pointers, not packets, so an item is read as a pointer to a pointer. The
// index must name an occupied slot.
inline iAP2Packet* packetAt(const iAP2SlotList* l, uint8_t i) {
  return *(iAP2Packet**)iAP2SlotListItem(l, i);
}

// Given to a list removal, this frees the packet along with its slot. A removal with nullptr
// instead leaves the packet to the caller.
void deletePacketItem(void* item) { iAP2PacketDelete(*(iAP2Packet**)item); }

// The link's context must be its iAP2LinkRunLoop: the expiry is passed there and not handled in
// the link directly.
void timerExpired(void* context, uint8_t id, uint8_t type, uint32_t now) {
  auto* link = (iAP2Link*)context;
  iAP2LinkRunLoopTimeout((iAP2LinkRunLoop*)link->context, id, type, now);
}

// Forgetting the id makes a second call harmless and keeps a later cancel from hitting another
// timer that was given the same number.
void cancelTimer(iAP2Link* link, uint8_t* id) {
  if (*id != kiAP2TimerIdNone) iAP2TimerCancel(link->mainTimer, *id);
  *id = kiAP2TimerIdNone;
}

// Reports only: the packet stays with the caller and the link's state is unchanged.
void logInvalidPacket(iAP2Link* link, iAP2Packet* p) {
  iAP2LogLock();
  IAP2LOG_ERROR(
      "%s:%d Received Invalid Packet (control=0x%x seq=%u sentSeq=%u recvAck=%u recvSeq=%u "
      "sentAck=%u)\n",
      __FUNCTION__, __LINE__, iAP2PacketControl(p), iAP2PacketSeq(p), link->sentSeq,
      link->recvAck, link->recvSeq, link->sentAck);
  iAP2LogUnlock();
  iAP2PacketDebugPrint(p, "ProcessInOrderPacket");
}

// Decides which packets get a retransmit timer: SYN, SYN+ACK and data with a payload. Bare
// acknowledgements and EAKs are sent once, as a later one replaces them.
bool isRetransmittable(const iAP2Packet* p) {
  uint8_t c = iAP2PacketControl(p);
  if (c & kIAP2PacketSYN) return true;
  return iAP2PacketIsData(p) && iAP2PacketPayloadLen(p) > 0;
}

void clearList(iAP2SlotList* l) { iAP2SlotListClear(l, deletePacketItem); }

// The link gave up or reset: a message whose first segments went out loses
// the rest of them (sent after the reset, they would reach the device as a
// message of their own); its sender learns it was not sent.
void dropCutMessages(iAP2Link* link, const char* why) {
  for (uint8_t type = 0; type < kIAP2PacketServiceTypeCount; type++) {
    iAP2SlotList* q = link->sessSendPckList[type];
    if (!q) continue;
    unsigned dropped = 0;
    // Only the front of a queue can be a cut message. Of four segments with two sent, the third
    // and fourth carry the tail flag and go; the next message's first segment has no flag and
    // stops the loop, so whole unsent messages stay queued. The head is read afresh each time
    // because the callback may change the queue.
    for (uint8_t head = iAP2SlotListHead(q); head != kiAP2ListIndexNone;
         head = iAP2SlotListHead(q)) {
      iAP2Packet* p = packetAt(q, head);
      if (!(p->flags & kiAP2PacketFlagMessageTail)) break;
      iAP2SlotListRemove(q, head, nullptr);
      dropped++;
      // Taken out before the packet is freed. Only a message's last segment has a callback, so its
      // sender hears once, after the other segments are gone.
      iAP2PacketSentCB_t cb = p->cb;
      void* ctx = p->cbContext;
      uint8_t session = iAP2PacketSession(p);
      iAP2PacketDelete(p);
      if (!cb) continue;
      IAP2LOG_ERROR("%s:%d link %s: %u unsent segments of a message on session %u dropped\n",
                    __FUNCTION__, __LINE__, why, dropped, session);
      dropped = 0;
      cb(link, ctx, 0);
    }
    if (dropped)
      IAP2LOG_ERROR("%s:%d link %s: %u unsent segments of a message dropped\n", __FUNCTION__,
                    __LINE__, why, dropped);
  }
}

// Maximum outstanding packets and packet size are left out, since each side states its own receive
// limits and they need not agree. Of the sessions only the number is compared.
bool synParamsMatch(const iAP2LinkSynParams& a, const iAP2LinkSynParams& b) {
  return a.retransmitTimeout == b.retransmitTimeout && a.cumAckTimeout == b.cumAckTimeout &&
         a.maxRetransmissions == b.maxRetransmissions && a.maxCumAck == b.maxCumAck &&
         a.numSessions == b.numSessions;
}

// Retransmits one unacknowledged packet, or reports the link failure.
void resendOne(iAP2Link* link, iAP2Packet* p, const char* label, unsigned* next) {
  // With maxRetransmissions 3 a packet is repeated at counts 0, 1 and 2; the next request asks for
  // LinkFailure through next. The packet then stays in sentPckList until the list is cleared.
  if (p->retransmitCount < link->negotiatedParam.maxRetransmissions) {
    p->retransmitCount++;
    iAP2LinkSendPacket(link, p, 1);
  } else {
    IAP2LOG_ERROR("%s:%d %s Resend too many times!\n", __FUNCTION__, __LINE__, label);
    *next = kiAP2LinkEventLinkFailure;
  }
}

// A SYN or SYN+ACK that could not be built (no memory) counts as sent and
// lost on the way: its sequence number is taken and the retransmit time-out
// brings a SYN again, as it would for one the device never got.
void sendSyn(iAP2Link* link, iAP2Packet* p, uint8_t seq, const char* label) {
  if (!p) {
    link->sentSeq = seq;
    link->bValid |= kiAP2LinkFlagSentSeqValid;
    // No packet exists to hold this timer's id, so it is not kept and cannot be cancelled through
    // a packet.
    iAP2TimerStart(link->mainTimer, kiAP2LinkTimerTypeRetransmit,
                   link->negotiatedParam.retransmitTimeout);
    return;
  }
  iAP2PacketDebugPrint(p, label);
  iAP2LinkSendPacket(link, p, 0);
}

// An acknowledgement that could not be built goes with the delayed one.
void sendAck(iAP2Link* link, iAP2Packet* ack, const char* label) {
  if (!ack) {
    iAP2LinkStartDelayedAck(link);
    return;
  }
  if (label) iAP2PacketDebugPrint(ack, label);
  iAP2LinkSendPacket(link, ack, 0);
}

}  // namespace

// ---------------------------------------------------------------- life cycle

iAP2Link* iAP2LinkCreate(const iAP2LinkSynParams* params, int validate, uint8_t n,
                         iAP2LinkSendPacketCB_t sendPacketCB, iAP2LinkDataReadyCB_t recvDataCB,
                         iAP2LinkConnectedCB_t connectedCB, iAP2LinkSendDetectCB_t sendDetectCB,
                         iAP2LinkProcessRequestCB_t processRequestCB, void* context) {
  // The timer list below takes n + 2 entries in a byte, so 253 is the largest n that fits (255).
  // That gives each of n sent packets a timer and leaves two for detection and the delayed
  // acknowledgement.
  if (!params || n == 0 || n > 253) return nullptr;
  // A copy, because the correction works in place and the caller's parameters are const. With
  // validate set, values that are still invalid after it are refused.
  iAP2LinkSynParams p = *params;
  iAP2LinkSynParamsCorrect(&p);
  if (validate && !iAP2LinkSynParamsValid(&p)) return nullptr;

  auto* link = (iAP2Link*)iAP2Alloc(sizeof(iAP2Link), "a link");
  if (!link) return nullptr;
  link->fsm = iAP2FSMCreate(&kiAP2LinkAccessoryFSM[0][0], kiAP2LinkStateCount, kiAP2LinkEventCount,
                            kiAP2LinkStateInit, link, "AccessoryFSM", nullptr, nullptr);
  link->sendPacketCB = sendPacketCB;
  link->recvDataCB = recvDataCB;
  link->connectedCB = connectedCB;
  link->sendDetectCB = sendDetectCB;
  link->processRequestCB = processRequestCB;
  link->context = context;
  link->initSeq = randomSeq();
  // The memory is zeroed and 0 would read as a timer id, so "none" has to be written explicitly.
  link->detectTimer = kiAP2TimerIdNone;
  link->delayedAckTimer = kiAP2TimerIdNone;
  link->mainTimer =
      iAP2TimerCreate("mainTimer", (uint8_t)(n + 2), (iAP2LinkRunLoop*)context, timerExpired, link);
  link->recvPckList = iAP2SlotListCreate(n, sizeof(iAP2Packet*));
  link->sentPckList = iAP2SlotListCreate(n, sizeof(iAP2Packet*));
  // The pieces are gathered first and tested once, so a failure anywhere leads to the same release
  // of whatever was made.
  bool whole = link->fsm && link->mainTimer && link->recvPckList && link->sentPckList;
  for (auto& q : link->sessSendPckList) {
    q = iAP2SlotListCreate(255, sizeof(iAP2Packet*));
    whole = whole && q;
  }
  if (!whole) {
    // Short of memory: none, and nothing of it kept.
    iAP2LinkFree(link);
    return nullptr;
  }
  // Three parameter sets with different lives: initParam is what this side wants and stays fixed,
  // param is the current proposal and changes during negotiation, negotiatedParam is what sending
  // and receiving obey. The last holds defaults until the handshake ends in iAP2LinkActionSendACK.
  link->initParam = p;
  link->initParam.peerMaxOutstanding = p.maxOutstanding;
  link->initParam.peerMaxPacketSize = p.maxPacketSize;
  link->param = link->initParam;
  iAP2LinkSynParamsDefault(&link->negotiatedParam);
  link->recvPool = {kiAP2BuffPoolTypeRecv, link};
  link->sendPool = {kiAP2BuffPoolTypeSend, link};
  link->buffPool = {kiAP2BuffPoolTypeBuff, link};
  if (!sendPacketCB) IAP2LOG_ERROR("%s:%d NULL sendPacketCB!\n", __FUNCTION__, __LINE__);
  return link;
}

// Packets go before the timer list, because deleting one cancels the retransmit timer it holds in
// mainTimer. recvPckList can be gone before iAP2LinkResetAll, which resets with keepRecv 1 and so
// does not touch it.
void iAP2LinkFree(iAP2Link* link) {
  if (!link) {
    IAP2LOG_ERROR("%s:%d NULL link!\n", __FUNCTION__, __LINE__);
    return;
  }
  iAP2FSMDelete(link->fsm);
  link->fsm = nullptr;
  link->recvPck = nullptr;
  iAP2SlotListDelete(link->recvPckList, deletePacketItem);
  link->recvPckList = nullptr;
  iAP2LinkResetAll(link);
  iAP2SlotListDelete(link->sentPckList, nullptr);
  for (auto& q : link->sessSendPckList) iAP2SlotListDelete(q, nullptr);
  iAP2TimerDelete(link->mainTimer);
  free(link);
}

// Empties the send queues before the reset, so dropCutMessages finds nothing there and no sent
// callback runs for those messages. The receive numbering is kept.
void iAP2LinkResetAll(iAP2Link* link) {
  if (!link) {
    IAP2LOG_ERROR("%s:%d NULL link!\n", __FUNCTION__, __LINE__);
    return;
  }
  clearList(link->sentPckList);
  for (auto* q : link->sessSendPckList) clearList(q);
  iAP2LinkSynParamsDefault(&link->negotiatedParam);
  iAP2LinkReset(link, 1);
}

// Starts a new numbering for sending, and with keepRecv 0 for receiving too. Whole messages not
// yet begun survive in their queues and go out on the next connection; packets already sent are
// freed. The SYN counters cleared here limit a single handshake, while the total and stat counters
// run on.
void iAP2LinkReset(iAP2Link* link, int keepRecv) {
  clearList(link->sentPckList);
  dropCutMessages(link, "reset");
  link->initSeq = randomSeq();
  link->sentSeq = 0;
  link->sentAck = 0;
  link->numSentSYN = 0;
  link->numSentSYNACK = 0;
  link->numResentSYN = 0;
  link->bValid &= (uint8_t) ~(kiAP2LinkFlagSentSeqValid | kiAP2LinkFlagSentAckValid);
  if (!keepRecv) {
    link->recvSeq = 0;
    link->recvAck = 0;
    link->numRecvSYN = 0;
    link->numRecvSYNACK = 0;
    link->bValid &= (uint8_t) ~(kiAP2LinkFlagRecvSeqValid | kiAP2LinkFlagRecvAckValid);
    // Packets held for a gap belong to the old numbering: taken in order in
    // the new one, they would stand for the peer's next packets (which then
    // look like repeats) or push its SYN+ACK out of the window.
    clearList(link->recvPckList);
    // The pending acknowledgement would name a sequence number of the old numbering.
    cancelTimer(link, &link->delayedAckTimer);
    link->resetCount++;
  }
}

void iAP2LinkAttach(iAP2Link* link) {
  // Only a detached link starts over: an attach that finds the link up (or
  // on its way up) would take its agreed sessions and window away while
  // packets keep being acknowledged.
  if (link->fsm->state != kiAP2LinkStateDetached) {
    IAP2LOG_LOG("%s:%d link=%p attached already (state=%d)\n", __FUNCTION__, __LINE__,
                (void*)link, link->fsm->state);
    return;
  }
  // A link still in Init is turned away above as well. The defaults must be back before the event,
  // since the new handshake starts from them and not from what an earlier device agreed to.
  link->initSeq = randomSeq();
  iAP2LinkSynParamsDefault(&link->negotiatedParam);
  iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventAttach);
}

// The event comes first, so that the disconnect action still sees the agreed parameters. Sent
// packets may stay listed until the next attach, whose detection action resets the link.
void iAP2LinkDetach(iAP2Link* link) {
  iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventDetach);
  iAP2LinkSynParamsDefault(&link->negotiatedParam);
  link->initSeq = randomSeq();
}

void iAP2LinkHandleSuspend(iAP2Link* link) {
  IAP2LOG_LOG("%s:%d suspend link=%p(type=%d state=%d)", __FUNCTION__, __LINE__, (void*)link, 0,
              link->fsm->state);
}

uint8_t iAP2LinkGetState(const iAP2Link* link) { return link->fsm->state; }

// The peer's packet limit less 9 header bytes and 1 payload checksum: 1024 gives 1014. The result
// must stay above 0, as the queueing code divides by it. It changes with negotiation, so it should
// be read when a message is cut and not stored.
uint32_t iAP2LinkMaxSendPayload(const iAP2Link* link) {
  return link->negotiatedParam.peerMaxPacketSize - 10u;
}

// Derived from this side's own receive limit, raised to at least 128, so the answer is never below
// 118.
uint32_t iAP2LinkMaxPayloadForDevice(const iAP2Link* link) {
  uint32_t size = link->initParam.maxPacketSize < 128 ? 128 : link->initParam.maxPacketSize;
  return size - 10u;
}

iAP2Packet* iAP2LinkTakeRecvPacket(iAP2Link* link) { return iAP2PacketCreateEmptyRecvPacket(link); }

// Searches the agreed sessions, so before a handshake only the default ones are found. If an id
// occurs twice, the later entry wins.
const iAP2LinkSessionInfo* iAP2LinkFindSession(const iAP2Link* link, uint8_t session) {
  const iAP2LinkSessionInfo* found = nullptr;
  const iAP2LinkSynParams& p = link->negotiatedParam;
  for (uint8_t i = 0; i < p.numSessions && i < kIAP2LinkMaxSessions; i++)
    if (p.sessions[i].id == session) found = &p.sessions[i];
  return found;
}

void iAP2LinkRequestProcess(iAP2Link* link) {
  if (link->processRequestCB) link->processRequestCB(link);
}

// ---------------------------------------------------------------- sending

int iAP2LinkSendQueueHasRoom(const iAP2Link* link, uint32_t len, uint8_t session) {
  // Answers -1 for an unknown session, 1 for room and 0 for none. With 1014 payload bytes per
  // packet, 2500 bytes need (2500 + 1013) / 1014 = 3 slots; a length of 0 is counted as one.
  const iAP2LinkSessionInfo* s = link ? iAP2LinkFindSession(link, session) : nullptr;
  if (!s || s->type >= kIAP2PacketServiceTypeCount) return -1;
  const iAP2SlotList* queue = link->sessSendPckList[s->type];
  uint32_t chunk = iAP2LinkMaxSendPayload(link);
  uint32_t chunks = len == 0 ? 1 : (len + chunk - 1) / chunk;
  return chunks <= (uint32_t)(queue->capacity - iAP2SlotListCount(queue)) ? 1 : 0;
}

// Answers 1 once the whole message is queued and 0 when it is refused, in which case cb is not
// called. The data is cut at the peer's packet limit: 2500 bytes with 1014 per packet become 1014,
// 1014 and 472. Nothing is sent here; the final request asks the owner to process the link.
int iAP2LinkQueueSendData(iAP2Link* link, const uint8_t* data, uint32_t len, uint8_t session,
                          void* context, iAP2PacketSentCB_t cb) {
  if (!link || !data || len == 0) {
    IAP2LOG_ERROR("%s:%d NULL link(%p) or payload(%p) or no payload (len=%u)!\n", __FUNCTION__,
                  __LINE__, (void*)link, (const void*)data, len);
    return 0;
  }
  const iAP2LinkSessionInfo* s = iAP2LinkFindSession(link, session);
  if (!s || s->type >= kIAP2PacketServiceTypeCount) {
    IAP2LOG_ERROR("%s:%d Invalid session(%u)!\n", __FUNCTION__, __LINE__, session);
    return 0;
  }
  iAP2SlotList* queue = link->sessSendPckList[s->type];
  uint32_t chunk = iAP2LinkMaxSendPayload(link);
  uint32_t chunks = (len + chunk - 1) / chunk;
  // The whole message or nothing: a message never loses its tail.
  if (chunks > (uint32_t)(queue->capacity - iAP2SlotListCount(queue))) {
    IAP2LOG_ERROR(
        "%s:%d QueueSendData Ran out of Send Packets! listCount=%u payload=%p payloadLen=%u "
        "data=%p dataLen=%u session=%u\n",
        __FUNCTION__, __LINE__, iAP2SlotListCount(queue), (const void*)data, len,
        (const void*)data, chunks, session);
    // Asked for even on refusal, so that the full queue gets a chance to drain.
    iAP2LinkRequestProcess(link);
    return 0;
  }
  // All segments are built before the queue is touched, so running out of memory halfway leaves no
  // partial message in it.
  std::vector<iAP2Packet*> packets;
  try {
    packets.reserve(chunks);
  } catch (const std::bad_alloc&) {
    iAP2LogNoMemory("a message's packet list", chunks * sizeof(iAP2Packet*));
    return 0;
  }
  for (uint32_t off = 0; off < len; off += chunk) {
    uint32_t n = len - off < chunk ? len - off : chunk;
    // Sequence and acknowledgement are left 0 and filled in on sending, when the order among the
    // queues is known.
    iAP2Packet* p = iAP2PacketCreateData(link, 0, 0, data + off, n, session);
    if (!p) {
      // No memory (logged): the whole message is refused.
      for (auto* q : packets) iAP2PacketDelete(q);
      return 0;
    }
    packets.push_back(p);
  }
  // The callback sits on the last segment, so it reports the message and not its parts. The list
  // is not empty here, since len 0 was refused above.
  packets.back()->cb = cb;
  packets.back()->cbContext = context;
  for (size_t k = 1; k < packets.size(); k++) packets[k]->flags |= kiAP2PacketFlagMessageTail;
  // The results need no check: the room for all segments was tested above and nothing has been
  // added since.
  for (auto* p : packets) iAP2SlotListAppend(queue, &p);
  iAP2LinkRequestProcess(link);
  return 1;
}

// Queues a packet the caller has built. Its control byte must have ACK set and none of SYN, EAK
// and RST, which makes the upper half 4, and it must be longer than a bare header. On 0 the packet
// is not freed here and stays with the caller.
int iAP2LinkQueueSendDataPacket(iAP2Link* link, iAP2Packet* packet, uint8_t session, void* context,
                                iAP2PacketSentCB_t cb) {
  if (!link || !packet || (iAP2PacketControl(packet) >> 4) != 0x4 || packet->packetLen <= 9) {
    IAP2LOG_ERROR("%s:%d NULL link(%p) or invalid packet (%p)!\n", __FUNCTION__, __LINE__,
                  (void*)link, (void*)packet);
    return 0;
  }
  const iAP2LinkSessionInfo* s = iAP2LinkFindSession(link, session);
  if (!s || s->type >= kIAP2PacketServiceTypeCount) {
    IAP2LOG_ERROR("%s:%d Invalid session(%u)!\n", __FUNCTION__, __LINE__, session);
    return 0;
  }
  packet->pckData[7] = session;
  packet->cb = cb;
  packet->cbContext = context;
  iAP2SlotList* queue = link->sessSendPckList[s->type];
  int ok = 1;
  if (iAP2SlotListAppend(queue, &packet) == kiAP2ListIndexNone) {
    IAP2LOG_ERROR(
        "%s:%d Could not queue packet to session send list! listCount=%u packet=%p\n",
        __FUNCTION__, __LINE__, iAP2SlotListCount(queue), (void*)packet);
    ok = 0;
  }
  iAP2LinkRequestProcess(link);
  return ok;
}

// Until both a sent number and an acknowledgement are known there is nothing to measure, so the
// window counts as open. After that the distance is taken modulo 256: recvAck 250 and sentSeq 2
// make 8 packets in flight, which closes a window of 8, while sentSeq 1 makes 7 and leaves it
// open.
int iAP2LinkSendWindowOpen(const iAP2Link* link) {
  if (!(link->bValid & kiAP2LinkFlagSentSeqValid) || !(link->bValid & kiAP2LinkFlagRecvAckValid))
    return 1;
  return iAP2SeqDistance(link->recvAck, link->sentSeq) < link->negotiatedParam.peerMaxOutstanding;
}

// Raises at most one SendDataPending, however many queues are filled, because the action serves
// them all. Only the Connected state sends on it. The answer is 1 while packets remain queued.
int iAP2LinkCheckSendQueues(iAP2Link* link) {
  for (auto* q : link->sessSendPckList) {
    if (iAP2SlotListCount(q) == 0) continue;
    if (iAP2LinkSendWindowOpen(link)) iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventSendDataPending);
    break;
  }
  for (auto* q : link->sessSendPckList)
    if (iAP2SlotListCount(q)) return 1;
  return 0;
}

// On a first transmission the packet passes to sentPckList, or is freed if that is full, so a
// caller must not use it afterwards. A retransmission expects the packet to be in the list already
// and does not add it again.
void iAP2LinkSendPacket(iAP2Link* link, iAP2Packet* p, int isRetransmit) {
  if (!link || !p) {
    IAP2LOG_ERROR("%s:%d Invalid link(%p) or packet(%p)\n", __FUNCTION__, __LINE__, (void*)link,
                  (void*)p);
    return;
  }
  // The acknowledgement number is written at the last moment, on repeats too, so that each packet
  // carries the newest one. It makes a waiting delayed acknowledgement needless, and sentAck
  // records it for the maxCumAck count.
  if (iAP2PacketControl(p) & kIAP2PacketACK) {
    p->pckData[6] = link->recvSeq;
    link->bValid |= kiAP2LinkFlagSentAckValid;
    link->sentAck = link->recvSeq;
    cancelTimer(link, &link->delayedAckTimer);
  }
  p->timeStamp = iAP2TimeGetCurrentTimeMs();
  // The packet is used again below, so the callback must not free it.
  if (link->sendPacketCB) link->sendPacketCB(link, p);
  if (!isRetransmit) {
    link->sentSeq = iAP2PacketSeq(p);
    link->bValid |= kiAP2LinkFlagSentSeqValid;
    // The mark lets the next acknowledgement or retransmit pass remove the packet, whatever its
    // number.
    if (iAP2PacketIsHeaderOnlyAck(p)) p->isACK = 1;
    if (iAP2SlotListAppend(link->sentPckList, &p) == kiAP2ListIndexNone) {
      // Nothing can track it: a header-only packet is simply gone, data
      // will be asked for again by the peer.
      IAP2LOG_ERROR("%s:%d unacknowledged list full, packet seq=%u dropped\n", __FUNCTION__,
                    __LINE__, iAP2PacketSeq(p));
      iAP2PacketDelete(p);
      return;
    }
    if (!isRetransmittable(p)) return;
  }
  // The new timer is started before the old one is cancelled; comparing the ids prevents
  // cancelling the one just started if both carry the same number. If the start is refused, id is
  // 255 and the packet has no timer.
  uint8_t id = iAP2TimerStart(link->mainTimer, kiAP2LinkTimerTypeRetransmit,
                              link->negotiatedParam.retransmitTimeout);
  if (p->timer != kiAP2TimerIdNone && p->timer != id) iAP2TimerCancel(link->mainTimer, p->timer);
  p->timer = id;
}

// A running timer is not pushed back, so the first unacknowledged packet sets the deadline for
// those that follow. A refused start leaves the id at none, and the next call tries again.
void iAP2LinkStartDelayedAck(iAP2Link* link) {
  if (link->delayedAckTimer != kiAP2TimerIdNone) return;
  link->delayedAckTimer = iAP2TimerStart(link->mainTimer, kiAP2LinkTimerTypeDelayedAck,
                                         link->negotiatedParam.cumAckTimeout);
}

// Bookkeeping only: no event is raised from here.
void iAP2LinkTimerFired(iAP2Link* link, uint8_t id, uint8_t type) {
  // The id is gone from the timer list: forget it, so that a later cancel
  // never hits a newer timer that got the same id.
  switch (type) {
    case kiAP2LinkTimerTypeRetransmit:
      for (uint8_t i = iAP2SlotListHead(link->sentPckList); i != kiAP2ListIndexNone;
           i = iAP2SlotListNext(link->sentPckList, i))
        if (packetAt(link->sentPckList, i)->timer == id)
          packetAt(link->sentPckList, i)->timer = kiAP2TimerIdNone;
      break;
    case kiAP2LinkTimerTypeDelayedAck:
      if (link->delayedAckTimer == id) link->delayedAckTimer = kiAP2TimerIdNone;
      break;
    case kiAP2LinkTimerTypeDetect:
      if (link->detectTimer == id) link->detectTimer = kiAP2TimerIdNone;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- receiving

void iAP2LinkHandleRecvPacket(iAP2Link* link, iAP2Packet* p) {
  if (!link || !p) return;
  // Detection results are told by the parse state and have no link header, so they must leave
  // before the header fields are read.
  if (p->state == kiAP2PacketParseStateDETECT) {
    iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventDetectReceived);
    iAP2PacketDelete(p);
    return;
  }
  if (p->state == kiAP2PacketParseStateDETECTBAD) {
    iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventDetectBadAckReceived);
    iAP2PacketDelete(p);
    return;
  }
  if (p->packetLen > link->negotiatedParam.maxPacketSize) {
    IAP2LOG_ERROR("Packet 0x%x has length = %d bytes > maxPacketLength (%d bytes)", iAP2PacketSeq(p),
                  p->packetLen, link->negotiatedParam.maxPacketSize);
    iAP2PacketDelete(p);
    return;
  }
  p->link = link;
  const uint8_t ctrl = iAP2PacketControl(p);
  const uint8_t seq = iAP2PacketSeq(p);
  // The distance from the last number taken in order decides: with recvSeq 10, number 11 gives 1
  // (next), 10 gives 0 (a repeat), 13 gives 3 (a gap before it) and 9 gives 255 (outside the
  // window).
  const uint8_t d = iAP2SeqDistance(link->recvSeq, seq);
  const uint8_t w = link->negotiatedParam.maxOutstanding;
  const bool recvSeqValid = link->bValid & kiAP2LinkFlagRecvSeqValid;
  bool processNow = false;
  bool owned = true;  // still ours to free afterwards

  auto buffered = [&](uint8_t s) {
    for (uint8_t i = iAP2SlotListHead(link->recvPckList); i != kiAP2ListIndexNone;
         i = iAP2SlotListNext(link->recvPckList, i))
      if (iAP2PacketSeq(packetAt(link->recvPckList, i)) == s) return true;
    return false;
  };

  if (ctrl & (kIAP2PacketRST | kIAP2PacketSUS)) {
    processNow = true;
  } else if ((ctrl & kIAP2PacketSYN) && !(ctrl & kIAP2PacketACK)) {
    // A plain SYN is handled at once (once, so it counts once).
    processNow = true;
  } else if ((ctrl & kIAP2PacketSYN) || !recvSeqValid || d == 1) {
    // Even the packet that is next in order goes through the list, so that the drain below
    // delivers it and then those held behind it. If the list is full, owned stays true and the
    // packet is freed at the end.
    if (iAP2SlotListAppend(link->recvPckList, &p) != kiAP2ListIndexNone) owned = false;
  } else if (d <= w && ((ctrl & kIAP2PacketEAK) || iAP2PacketIsHeaderOnlyAck(p))) {
    // These carry no data to be ordered, and a bare acknowledgement repeats its sender's last
    // number, so distance 0 is normal for it and must not count as a duplicate.
    processNow = true;
  } else if (d > w) {
    iAP2PacketDelete(p);
    return;
  } else if (d == 0) {
    // In Connected this acknowledges again: the peer's repeat suggests that the earlier
    // acknowledgement did not arrive.
    iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventDuplicateReceived);
  } else if ((ctrl & kIAP2PacketSYN) || iAP2PacketIsData(p)) {
    // Held once until the gap closes. The delayed acknowledgement started here will find the list
    // filled and can report the gap with an EAK.
    if (!buffered(seq) &&
        iAP2SlotListAppend(link->recvPckList, &p) != kiAP2ListIndexNone) {
      owned = false;
      iAP2LinkStartDelayedAck(link);
    }
  } else {
    processNow = iAP2PacketIsHeaderOnlyAck(p);
  }

  // Acknowledgement: never step back.
  if (ctrl & kIAP2PacketACK) {
    uint8_t ack = iAP2PacketAck(p);
    // The signed difference copes with the wrap from 255 to 0: after recvAck 250, an ack of 3
    // gives +9 and is taken, one of 248 gives -2 and is ignored. The packet may already be in
    // recvPckList, which is why this is done before the drain can free it.
    if (!(link->bValid & kiAP2LinkFlagRecvAckValid) || (int8_t)(ack - link->recvAck) >= 0) {
      link->recvAck = ack;
      link->bValid |= kiAP2LinkFlagRecvAckValid;
      bool removed = false;
      uint8_t i = iAP2SlotListHead(link->sentPckList);
      while (i != kiAP2ListIndexNone) {
        // Read before the removal, which gives the slot back.
        uint8_t next = iAP2SlotListNext(link->sentPckList, i);
        iAP2Packet* s = packetAt(link->sentPckList, i);
        // An acknowledgement covers its number and those before it: with ack 12 and a window of 5,
        // number 10 is 2 behind and goes, while 13 gives 255 and stays. Deleting the packet also
        // ends its retransmission. For a SYN+ACK this is where the answered SYN disappears.
        if (s->isACK ||
            iAP2SeqDistance(iAP2PacketSeq(s), ack) <= link->negotiatedParam.peerMaxOutstanding) {
          iAP2SlotListRemove(link->sentPckList, i, deletePacketItem);
          removed = true;
        }
        i = next;
      }
      if (removed) iAP2LinkRequestProcess(link);
    }
  }

  if (processNow) ProcessInOrderPacket(link, p);

  // Drain what is now in order.
  for (bool again = true; again;) {
    again = false;
    for (uint8_t i = iAP2SlotListHead(link->recvPckList); i != kiAP2ListIndexNone;
         i = iAP2SlotListNext(link->recvPckList, i)) {
      iAP2Packet* q = packetAt(link->recvPckList, i);
      bool valid = link->bValid & kiAP2LinkFlagRecvSeqValid;
      uint8_t qd = iAP2SeqDistance(link->recvSeq, iAP2PacketSeq(q));
      if (!valid || qd == 1) {
        // Taken off the list before processing, because an action may reset the link and clear the
        // list, which would free the packet while it is in use.
        iAP2SlotListRemove(link->recvPckList, i, nullptr);
        ProcessInOrderPacket(link, q);
        iAP2PacketDelete(q);
        again = true;
        break;
      }
      // A held packet that has become a repeat or lies outside the window can no longer be
      // delivered in order.
      if (qd > link->negotiatedParam.maxOutstanding || qd == 0) {
        iAP2SlotListRemove(link->recvPckList, i, deletePacketItem);
        again = true;
        break;
      }
    }
  }
  if (owned) iAP2PacketDelete(p);
}

// Borrows the packet: recvPck shows it to the actions while this runs and is cleared at the end,
// and the caller frees it. Control bits are tested in a fixed order, SYN, EAK, RST, ACK, SUS, so a
// packet with several raises the event of the first that matches.
void ProcessInOrderPacket(iAP2Link* link, iAP2Packet* p) {
  link->recvPck = p;
  const uint8_t ctrl = iAP2PacketControl(p);
  const uint16_t len = p->packetLen;
  if (ctrl & kIAP2PacketSYN) {
    // A SYN sets the receive numbering outright, whatever number came before.
    link->recvSeq = iAP2PacketSeq(p);
    link->bValid |= kiAP2LinkFlagRecvSeqValid;
    if (ctrl & kIAP2PacketACK) {
      link->numRecvSYNACK++;
      link->totalRecvSYNACK++;
    } else {
      link->numRecvSYN++;
      link->totalRecvSYN++;
    }
    // More than ten SYNs of both kinds since the last full reset count as a failed handshake, so
    // two sides that cannot agree do not go on forever.
    if (link->numRecvSYN + link->numRecvSYNACK > 10) {
      iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventLinkFailure);
      logInvalidPacket(link, p);
    } else if (len >= 20) {
      iAP2LinkSynParams dev;
      // The result needs no check: a length of 20 is 9 header bytes, 10 payload bytes and a
      // checksum, just enough for the decoder.
      iAP2LinkSynParamsDecode(iAP2PacketPayload(p), iAP2PacketPayloadLen(p), &dev);
      unsigned event;
      // Compared with param, the latest proposal, and not with initParam: once
      // iAP2LinkActionSendSYNACK has adopted the device's time-outs, a SYN+ACK repeating them
      // matches. Unusable values count as a mismatch, which leads to a corrected counterproposal.
      if (!iAP2LinkSynParamsValid(&dev))
        event = kiAP2LinkEventSynAckMismatch;
      else if (!(ctrl & kIAP2PacketACK))
        event = kiAP2LinkEventSynReceived;
      else if (synParamsMatch(dev, link->param))
        event = iAP2PacketAck(p) == link->sentSeq ? kiAP2LinkEventSynAckMatch
                                                  : kiAP2LinkEventSynAckMatchBadAck;
      else
        event = kiAP2LinkEventSynAckMismatch;
      iAP2FSMHandleEvent(link->fsm, event);
    } else {
      logInvalidPacket(link, p);
    }
  } else if (ctrl & kIAP2PacketEAK) {
    if (len > 10) {
      p->flags |= kiAP2PacketFlagEAKReceived;
      iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventEakReceived);
    } else {
      logInvalidPacket(link, p);
    }
  } else if (ctrl & kIAP2PacketRST) {
    if (len == 9)
      iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventResetReceived);
    else
      logInvalidPacket(link, p);
  } else if (ctrl & kIAP2PacketACK) {
    if (len == 9) {
      unsigned event = kiAP2LinkEventAckReceived;
      // The row order checked below puts Init to Reserved at 0 to 4, so this covers the states
      // before Connected. The peer's limits are moved into the fields for our own, so that the
      // usual check can judge them.
      if (link->fsm->state <= kiAP2LinkStateReserved) {
        iAP2LinkSynParams seen = link->negotiatedParam;
        seen.maxOutstanding = seen.peerMaxOutstanding;
        seen.maxPacketSize = seen.peerMaxPacketSize;
        if (!iAP2LinkSynParamsValid(&seen)) event = kiAP2LinkEventAckReceivedBadParams;
      }
      iAP2FSMHandleEvent(link->fsm, event);
    } else if (len == 10) {
      logInvalidPacket(link, p);
    } else {
      // Only data moves recvSeq on; bare acknowledgements reuse their sender's last number.
      link->recvSeq = iAP2PacketSeq(p);
      link->bValid |= kiAP2LinkFlagRecvSeqValid;
      iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventDataReceived);
      // Measured after delivery, because a packet sent by the data callback may have acknowledged
      // already. With maxCumAck 3, sentAck 10 and recvSeq 13 the distance is 3 and an
      // acknowledgement goes out at once; at 12 the delayed one is left to do it.
      uint8_t u = iAP2SeqDistance(link->sentAck, link->recvSeq);
      if (u >= 1 && u <= 126 && link->fsm->state > kiAP2LinkStateReserved &&
          u >= link->negotiatedParam.maxCumAck)
        sendAck(link, iAP2PacketCreateACK(link, link->sentSeq, link->recvSeq), nullptr);
      iAP2LinkRequestProcess(link);
    }
  } else if (ctrl & kIAP2PacketSUS) {
    if (len == 9)
      iAP2FSMHandleEvent(link->fsm, kiAP2LinkEventSuspend);
    else
      logInvalidPacket(link, p);
  }
  link->recvPck = nullptr;
}

// ---------------------------------------------------------------- actions

void iAP2LinkActionNone(iAP2FSM*, unsigned*) {}

// Begins from an empty numbering each time and sets a 1000 ms timer. The DetectTimeout event runs
// this same action again, so detection repeats until the device answers or the link is detached or
// fails.
void iAP2LinkActionSendDetect(iAP2FSM* fsm, unsigned*) {
  iAP2Link* link = linkOf(fsm);
  cancelTimer(link, &link->detectTimer);
  iAP2LinkReset(link, 0);
  if (link->sendDetectCB) link->sendDetectCB(link);
  link->detectTimer = iAP2TimerStart(link->mainTimer, kiAP2LinkTimerTypeDetect, 1000);
}

// Starts negotiation from the beginning, after detection or when the peer sends a reset in a later
// state. Everything agreed before is dropped: defaults are in force and param is again what this
// side wants.
void iAP2LinkActionSendSYN(iAP2FSM* fsm, unsigned* next) {
  iAP2Link* link = linkOf(fsm);
  cancelTimer(link, &link->detectTimer);
  iAP2LinkSynParamsDefault(&link->negotiatedParam);
  iAP2LinkReset(link, 0);
  link->param = link->initParam;
  // The reset has just cleared the flag, so numbering starts from the fresh initSeq and the SYN
  // takes the number after it; an initSeq of 255 gives 0.
  if (!(link->bValid & kiAP2LinkFlagSentSeqValid)) link->sentSeq = link->initSeq;
  const uint8_t seq = iAP2SeqNext(link->sentSeq);
  iAP2Packet* p = iAP2PacketCreateSYN(link, seq, 0, 0, &link->param, link->initParam.version);
  link->numSentSYN++;
  link->statSentSYN++;
  if (link->numSentSYN + link->numSentSYNACK > 10) *next = kiAP2LinkEventLinkFailure;
  sendSyn(link, p, seq, "Accessory:SendSYN");
}

// Falls back to a plain SYN with the original parameters, even when the packet that timed out was
// a SYN+ACK with a changed proposal. It keeps the same sequence number, and the limit comes from
// the default parameters, as nothing has been agreed yet.
void iAP2LinkActionResendSYN(iAP2FSM* fsm, unsigned* next) {
  iAP2Link* link = linkOf(fsm);
  cancelTimer(link, &link->detectTimer);
  link->param = link->initParam;
  if (link->connectedCB) link->connectedCB(link, 0);
  if (link->numResentSYN >= link->negotiatedParam.maxRetransmissions) {
    IAP2LOG_ERROR("%s:%d %s Resend too many times! max=%d\n", __FUNCTION__, __LINE__,
                  "Accessory:ResendSYN", link->negotiatedParam.maxRetransmissions);
    *next = kiAP2LinkEventLinkFailure;
    return;
  }
  iAP2Packet* p = iAP2PacketCreateSYN(link, link->sentSeq, 0, 0, &link->param,
                                      link->initParam.version);
  link->numResentSYN++;
  if (!p) {
    // No memory: this retransmission is lost, the next one comes as usual.
    sendSyn(link, nullptr, link->sentSeq, nullptr);
    return;
  }
  p->retransmitCount = (uint8_t)link->numResentSYN;
  // The new SYN takes the place of the one it repeats, so that exactly one
  // packet (and one retransmit timer) stands for this sequence number.
  for (uint8_t i = iAP2SlotListHead(link->sentPckList); i != kiAP2ListIndexNone;
       i = iAP2SlotListNext(link->sentPckList, i)) {
    iAP2Packet* old = packetAt(link->sentPckList, i);
    if (iAP2PacketSeq(old) == link->sentSeq && (iAP2PacketControl(old) & kIAP2PacketSYN)) {
      iAP2SlotListRemove(link->sentPckList, i, deletePacketItem);
      break;
    }
  }
  // Listed here because the send below is marked as a retransmission and does not add the packet
  // itself.
  if (iAP2SlotListAppend(link->sentPckList, &p) == kiAP2ListIndexNone) {
    iAP2LinkSendPacket(link, p, 1);
    iAP2PacketDelete(p);
    return;
  }
  iAP2LinkSendPacket(link, p, 1);
}

// Answers a SYN+ACK that did not fit with a counterproposal. It is written into link->param, so
// the device's next answer is compared with exactly these values.
void iAP2LinkActionSendSYNACK(iAP2FSM* fsm, unsigned* next) {
  iAP2Link* link = linkOf(fsm);
  iAP2Packet* in = link->recvPck;
  iAP2LinkSynParams dev;
  if (!in || !iAP2LinkSynParamsDecode(iAP2PacketPayload(in), iAP2PacketPayloadLen(in), &dev))
    return;
  iAP2LinkSynParams& prop = link->param;
  if (dev.version < prop.version) {
    IAP2LOG_ERROR("%s:%d Older protocol Version detected (%d->%d)\n", __FUNCTION__, __LINE__,
                  prop.version, dev.version);
    prop.version = dev.version;
  }
  iAP2LinkSynParamsCorrect(&dev);
  iAP2LinkSynParamsCorrect(&prop);
  if (dev.version < prop.version) prop.version = dev.version;
  // The device's answer is what it accepts: proposing our own value again
  // where it asked for another (a longer time-out, more packets before an
  // acknowledgement) would only be refused once more.
  prop.maxRetransmissions = dev.maxRetransmissions;
  prop.maxCumAck = dev.maxCumAck;
  prop.retransmitTimeout = dev.retransmitTimeout;
  prop.cumAckTimeout = dev.cumAckTimeout;
  // The device's receive limits go to the peer fields and bound what we send; our own
  // maxOutstanding and maxPacketSize stay as proposed.
  prop.peerMaxOutstanding = dev.maxOutstanding;
  prop.peerMaxPacketSize = dev.maxPacketSize;
  prop.numSessions = dev.numSessions;
  memcpy(prop.sessions, dev.sessions, sizeof prop.sessions);
  // Unlike a repeated SYN, each counterproposal takes a new sequence number.
  const uint8_t seq = iAP2SeqNext(link->sentSeq);
  iAP2Packet* p = iAP2PacketCreateSYN(link, seq, 1, link->recvSeq, &prop, link->initParam.version);
  link->numSentSYNACK++;
  link->statSentSYNACK++;
  // After one SYN, the tenth SYN+ACK makes 11 and asks for LinkFailure, which ends a negotiation
  // that does not converge.
  if (link->numSentSYN + link->numSentSYNACK > 10) *next = kiAP2LinkEventLinkFailure;
  sendSyn(link, p, seq, "Accessory:SendSYNACK");
}

// Closes the handshake: the accepted values become negotiatedParam, and from then on packet size,
// window and time-outs follow them.
void iAP2LinkActionSendACK(iAP2FSM* fsm, unsigned*) {
  iAP2Link* link = linkOf(fsm);
  iAP2Packet* in = link->recvPck;
  iAP2LinkSynParams dev;
  if (in && iAP2LinkSynParamsDecode(iAP2PacketPayload(in), iAP2PacketPayloadLen(in), &dev)) {
    // Saved because the assignment below overwrites the whole set with the device's values, while
    // these two describe what this side can receive.
    uint8_t ownOutstanding = link->param.maxOutstanding;
    uint16_t ownPacketSize = link->param.maxPacketSize;
    link->param = dev;
    link->param.maxOutstanding = ownOutstanding;
    link->param.maxPacketSize = ownPacketSize;
    // At most 8 packets are kept in flight, even if the device allows 20; a smaller limit is
    // respected.
    link->param.peerMaxOutstanding = dev.maxOutstanding > 8 ? 8 : dev.maxOutstanding;
    link->param.peerMaxPacketSize = dev.maxPacketSize;
  }
  link->negotiatedParam = link->param;
  // The acknowledgement goes out before the owner hears of the connection, so data it queues in
  // the callback comes after it.
  sendAck(link, iAP2PacketCreateACK(link, link->sentSeq, link->recvSeq), "Accessory:SendACK");
  if (link->connectedCB) link->connectedCB(link, 1);
}

// Sends an EAK when packets are held behind a gap, and a plain acknowledgement otherwise. The EAK
// lists the numbers that did arrive: with recvSeq 10 and 12 and 14 held it carries 12 and 14, from
// which the peer can tell that 11 and 13 are missing.
void iAP2LinkActionSendACKOrEAK(iAP2FSM* fsm, unsigned*) {
  iAP2Link* link = linkOf(fsm);
  cancelTimer(link, &link->delayedAckTimer);
  uint8_t count = iAP2SlotListCount(link->recvPckList);
  if (count) {
    uint8_t w = link->negotiatedParam.maxOutstanding;
    uint32_t b = 128;
    if (link->bValid & kiAP2LinkFlagRecvSeqValid) {
      // Above any possible distance, so the first held packet replaces it. The smallest distance
      // must be over 1 for a gap to exist, and within the window for the list to mean anything.
      b = 256;
      for (uint8_t i = iAP2SlotListHead(link->recvPckList); i != kiAP2ListIndexNone;
           i = iAP2SlotListNext(link->recvPckList, i)) {
        uint8_t dd = iAP2SeqDistance(link->recvSeq, iAP2PacketSeq(packetAt(link->recvPckList, i)));
        if (dd < b) b = dd;
      }
    }
    if (b > 1 && b <= w) {
      uint32_t n = count;
      // The list must fit one packet; held numbers beyond that are left out.
      if (n > iAP2LinkMaxSendPayload(link)) n = iAP2LinkMaxSendPayload(link);
      iAP2Packet* eak = iAP2PacketCreateEAK(link, link->sentSeq, link->recvSeq, n);
      if (!eak) {
        sendAck(link, nullptr, nullptr);
        return;
      }
      uint32_t k = 0;
      for (uint8_t i = iAP2SlotListHead(link->recvPckList); i != kiAP2ListIndexNone && k < n;
           i = iAP2SlotListNext(link->recvPckList, i))
        iAP2PacketPayload(eak)[k++] = iAP2PacketSeq(packetAt(link->recvPckList, i));
      iAP2LinkSendPacket(link, eak, 0);
      return;
    }
  }
  sendAck(link, iAP2PacketCreateACK(link, link->sentSeq, link->recvSeq), nullptr);
}

// One time-out repeats every packet still in flight, not just the one whose timer ran out. With
// recvAck 20 and a window of 5, numbers 21 to 25 are sent again; 20 (distance 0) and 19 (distance
// 255) are dropped as no longer outstanding.
void iAP2LinkActionResendData(iAP2FSM* fsm, unsigned* next) {
  iAP2Link* link = linkOf(fsm);
  // Packets in flight lie within the send window of the last acknowledgement.
  uint8_t w = link->negotiatedParam.peerMaxOutstanding;
  uint8_t i = iAP2SlotListHead(link->sentPckList);
  while (i != kiAP2ListIndexNone) {
    uint8_t nexti = iAP2SlotListNext(link->sentPckList, i);
    iAP2Packet* p = packetAt(link->sentPckList, i);
    bool drop = p->isACK;
    if (link->bValid & kiAP2LinkFlagRecvAckValid) {
      uint8_t dd = iAP2SeqDistance(link->recvAck, iAP2PacketSeq(p));
      if (dd == 0 || dd > w) drop = true;
    } else {
      // Without a known acknowledgement there is no window to place the packets in.
      drop = true;
    }
    if (drop)
      iAP2SlotListRemove(link->sentPckList, i, deletePacketItem);
    else
      resendOne(link, p, "Accessory:ResendData", next);
    i = nexti;
  }
}

// Repeats just the packets that an EAK shows as missing, without waiting for their timers. Each
// repeat counts towards the same limit as one after a time-out.
void iAP2LinkActionResendMissing(iAP2FSM* fsm, unsigned* next) {
  iAP2Link* link = linkOf(fsm);
  if (!link->recvPck) return;
  uint32_t n = 0;
  uint8_t* missing =
      iAP2PacketMissingList(link->recvPck, link->negotiatedParam.peerMaxOutstanding, &n);
  for (uint32_t k = 0; k < n; k++) {
    for (uint8_t i = iAP2SlotListHead(link->sentPckList); i != kiAP2ListIndexNone;
         i = iAP2SlotListNext(link->sentPckList, i)) {
      iAP2Packet* p = packetAt(link->sentPckList, i);
      if (iAP2PacketSeq(p) != missing[k]) continue;
      if (p->isACK)
        iAP2SlotListRemove(link->sentPckList, i, deletePacketItem);
      else
        resendOne(link, p, "Accessory:ResendMissing", next);
      break;
    }
  }
  // The list is a scratch buffer owned by this action.
  iAP2BuffPoolReturn(link, missing);
}

// Data for an unknown session is logged and not delivered, but it is still acknowledged, so the
// peer does not keep repeating it.
void iAP2LinkActionRecvData(iAP2FSM* fsm, unsigned*) {
  iAP2Link* link = linkOf(fsm);
  iAP2Packet* p = link->recvPck;
  iAP2LinkStartDelayedAck(link);
  if (p) {
    uint8_t session = iAP2PacketSession(p);
    if (iAP2LinkFindSession(link, session)) {
      if (link->recvDataCB)
        link->recvDataCB(link, iAP2PacketPayload(p), iAP2PacketPayloadLen(p), session);
    } else {
      IAP2LOG_ERROR("%s:%d Invalid session(%u)!\n", __FUNCTION__, __LINE__, session);
    }
  }
  // The callback may have sent a packet that carried the acknowledgement and so cancelled the
  // timer; this starts it again. If the first timer still runs, nothing happens.
  iAP2LinkStartDelayedAck(link);
}

// Takes one packet from each queue in turn, up to five rounds, so a long file transfer cannot hold
// back control messages. The window is tested before each packet, as every one sent narrows it.
void iAP2LinkActionSendQueuedData(iAP2FSM* fsm, unsigned*) {
  iAP2Link* link = linkOf(fsm);
  for (int pass = 0; pass < 5; pass++) {
    for (auto* q : link->sessSendPckList) {
      if (!iAP2SlotListCount(q) || !iAP2LinkSendWindowOpen(link)) continue;
      uint8_t head = iAP2SlotListHead(q);
      iAP2Packet* p = packetAt(q, head);
      iAP2SlotListRemove(q, head, nullptr);
      // Numbered only now, so packets from different queues follow each other without gaps.
      p->pckData[5] = iAP2SeqNext(link->sentSeq);
      p->pckData[6] = link->recvSeq;
      // Read before sending, which may free the packet if sentPckList is full. The 1 passed to the
      // callback means handed to the transport, not acknowledged by the peer.
      iAP2PacketSentCB_t cb = p->cb;
      void* ctx = p->cbContext;
      iAP2LinkSendPacket(link, p, 0);
      if (cb) cb(link, ctx, 1);
    }
    bool empty = true;
    for (auto* q : link->sessSendPckList)
      if (iAP2SlotListCount(q)) empty = false;
    if (empty) return;
  }
  // Packets are left over, so another turn is requested instead of holding the caller here any
  // longer.
  iAP2LinkRequestProcess(link);
}

// The acknowledgement was already applied in iAP2LinkHandleRecvPacket before the event was raised;
// this only logs.
void iAP2LinkActionHandleACK(iAP2FSM* fsm, unsigned*) {
  iAP2Link* link = linkOf(fsm);
  if (link->recvAck > link->sentSeq) {
    IAP2LOG_LOG("sentSeq: %x  recvAck: %x\n", link->sentSeq, link->recvAck);
    IAP2LOG_LOG("  %s:%d\n", "iAP2LinkActionHandleACK", __LINE__);
  }
}

void iAP2LinkActionNotifyDisconnected(iAP2FSM* fsm, unsigned*) {
  iAP2Link* link = linkOf(fsm);
  // Senders of half-sent messages are told before the owner hears that the link is down. Messages
  // not yet begun stay queued.
  dropCutMessages(link, fsm->event == kiAP2LinkEventDetach ? "detached" : "gave up");
  if (link->connectedCB) link->connectedCB(link, 0);
}

void iAP2LinkActionDetectBadAck(iAP2FSM* fsm, unsigned*) {
  iAP2Link* link = linkOf(fsm);
  if (link->sendDetectCB) link->sendDetectCB(link);
  if (link->connectedCB) link->connectedCB(link, 0);
}

// ---------------------------------------------------------------- table

namespace {

// One handled event of a state: its action and the state that follows.
struct Handled {
  iAP2LinkEvent event;
  iAP2FSMAction action;
  iAP2LinkState next;
};

// A state's row: the events it handles; every other event is logged as
// unhandled and leaves the state as it is.
struct StateRow {
  iAP2LinkState state;
  uint8_t count;
  // Sized for every event; count tells how many entries at the front are in use.
  Handled handled[kiAP2LinkEventCount];
};

template <class... H>
constexpr StateRow row(iAP2LinkState state, H... handled) {
  return {state, uint8_t(sizeof...(handled)), {handled...}};
}

constexpr Handled on(iAP2LinkEvent event, iAP2FSMAction action, iAP2LinkState next) {
  return {event, action, next};
}

// An entry that names its own state still runs its action. Failed can be left only through a reset
// from the peer or a detach.
constexpr StateRow kRows[] = {
    row(kiAP2LinkStateInit,
        on(kiAP2LinkEventInitialise, iAP2LinkActionNone, kiAP2LinkStateDetached)),
    row(kiAP2LinkStateDetached,
        on(kiAP2LinkEventAttach, iAP2LinkActionSendDetect, kiAP2LinkStateDetecting)),
    row(kiAP2LinkStateDetecting,
        on(kiAP2LinkEventDetach, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateDetached),
        on(kiAP2LinkEventDetectReceived, iAP2LinkActionSendSYN, kiAP2LinkStateNegotiating),
        on(kiAP2LinkEventDetectBadAckReceived, iAP2LinkActionDetectBadAck, kiAP2LinkStateFailed),
        on(kiAP2LinkEventDetectTimeout, iAP2LinkActionSendDetect, kiAP2LinkStateDetecting),
        on(kiAP2LinkEventLinkFailure, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateFailed)),
    row(kiAP2LinkStateNegotiating,
        on(kiAP2LinkEventSynAckMatch, iAP2LinkActionSendACK, kiAP2LinkStateConnected),
        on(kiAP2LinkEventSynAckMatchBadAck, iAP2LinkActionSendACKOrEAK, kiAP2LinkStateNegotiating),
        on(kiAP2LinkEventSynAckMismatch, iAP2LinkActionSendSYNACK, kiAP2LinkStateNegotiating),
        on(kiAP2LinkEventResetReceived, iAP2LinkActionSendSYN, kiAP2LinkStateNegotiating),
        on(kiAP2LinkEventRetransmitTimeout, iAP2LinkActionResendSYN, kiAP2LinkStateNegotiating),
        on(kiAP2LinkEventDetach, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateDetached),
        on(kiAP2LinkEventLinkFailure, iAP2LinkActionNone, kiAP2LinkStateFailed)),
    row(kiAP2LinkStateReserved),
    row(kiAP2LinkStateConnected,
        on(kiAP2LinkEventResetReceived, iAP2LinkActionSendSYN, kiAP2LinkStateNegotiating),
        on(kiAP2LinkEventRetransmitTimeout, iAP2LinkActionResendData, kiAP2LinkStateConnected),
        on(kiAP2LinkEventCumAckTimeout, iAP2LinkActionSendACKOrEAK, kiAP2LinkStateConnected),
        on(kiAP2LinkEventDetach, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateDetached),
        on(kiAP2LinkEventDataReceived, iAP2LinkActionRecvData, kiAP2LinkStateConnected),
        on(kiAP2LinkEventDuplicateReceived, iAP2LinkActionSendACKOrEAK, kiAP2LinkStateConnected),
        on(kiAP2LinkEventEakReceived, iAP2LinkActionResendMissing, kiAP2LinkStateConnected),
        on(kiAP2LinkEventSendDataPending, iAP2LinkActionSendQueuedData, kiAP2LinkStateConnected),
        on(kiAP2LinkEventLinkFailure, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateFailed),
        on(kiAP2LinkEventAckReceived, iAP2LinkActionHandleACK, kiAP2LinkStateConnected),
        on(kiAP2LinkEventSuspend, iAP2LinkActionNone, kiAP2LinkStateSuspended)),
    row(kiAP2LinkStateSuspended,
        on(kiAP2LinkEventResetReceived, iAP2LinkActionSendSYN, kiAP2LinkStateNegotiating),
        on(kiAP2LinkEventRetransmitTimeout, iAP2LinkActionNone, kiAP2LinkStateSuspended),
        on(kiAP2LinkEventCumAckTimeout, iAP2LinkActionNone, kiAP2LinkStateSuspended),
        on(kiAP2LinkEventDetach, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateDetached),
        on(kiAP2LinkEventDataReceived, iAP2LinkActionNone, kiAP2LinkStateSuspended),
        on(kiAP2LinkEventDuplicateReceived, iAP2LinkActionNone, kiAP2LinkStateSuspended),
        on(kiAP2LinkEventEakReceived, iAP2LinkActionNone, kiAP2LinkStateSuspended),
        on(kiAP2LinkEventSendDataPending, iAP2LinkActionNone, kiAP2LinkStateSuspended),
        on(kiAP2LinkEventLinkFailure, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateFailed),
        on(kiAP2LinkEventAckReceived, iAP2LinkActionHandleACK, kiAP2LinkStateSuspended)),
    row(kiAP2LinkStateFailed,
        on(kiAP2LinkEventResetReceived, iAP2LinkActionSendSYN, kiAP2LinkStateNegotiating),
        on(kiAP2LinkEventDetach, iAP2LinkActionNotifyDisconnected, kiAP2LinkStateDetached)),
};

// Every state has exactly one row, in state order, and names each event at
// most once.
constexpr bool rowsWellFormed() {
  // The order matters because buildTable takes a state's number as the index of its row.
  if (sizeof kRows / sizeof kRows[0] != kiAP2LinkStateCount) return false;
  for (int s = 0; s < kiAP2LinkStateCount; s++) {
    const StateRow& r = kRows[s];
    if (r.state != s) return false;
    for (int i = 0; i < r.count; i++) {
      // A null action is refused here because in the finished table it stands for an event that is
      // not handled.
      if (r.handled[i].event >= kiAP2LinkEventCount || !r.handled[i].action) return false;
      for (int k = 0; k < i; k++)
        if (r.handled[k].event == r.handled[i].event) return false;
    }
  }
  return true;
}
static_assert(rowsWellFormed(), "AccessoryFSM: one row per state, in order, no event twice");

struct Table {
  iAP2FSMEntry entries[kiAP2LinkStateCount][kiAP2LinkEventCount];
};

constexpr Table buildTable() {
  Table t{};
  for (int s = 0; s < kiAP2LinkStateCount; s++) {
    // Every cell is filled first, so an event that no row names keeps its state; a cell left at
    // zero would name state 0, Init, as the next one.
    for (int e = 0; e < kiAP2LinkEventCount; e++) t.entries[s][e] = {nullptr, uint8_t(s)};
    for (int i = 0; i < kRows[s].count; i++) {
      const Handled& h = kRows[s].handled[i];
      t.entries[s][h.event] = {h.action, uint8_t(h.next)};
    }
  }
  return t;
}

// Built by the compiler, so the table is ready before any code runs and does not depend on the
// order of static initialisation.
constexpr Table kTable = buildTable();

}  // namespace

// A reference, so that the table can be used elsewhere while its storage stays in the unnamed
// namespace.
const iAP2FSMEntry (&kiAP2LinkAccessoryFSM)[kiAP2LinkStateCount][kiAP2LinkEventCount] =
    kTable.entries;
