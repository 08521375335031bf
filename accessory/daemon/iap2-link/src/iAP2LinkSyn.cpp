/*
 * Converts the link parameters of a SYN payload to and from their big-endian wire form, checks or
 * repairs them, and separately runs a small table-driven state machine. Decoding fills a struct
 * without judging its values; iAP2LinkSynParamsValid then only checks and reports, while
 * iAP2LinkSynParamsCorrect rewrites values in place. The state machine finds the row for its
 * current state and event, runs that row's action and lets the action name a follow-up event. The
 * two halves share no data.
 */
#include "iap2link/iAP2LinkSyn.h"

#include <stdlib.h>
#include <string.h>

#include "iap2link/iAP2Log.h"

// The result is a base to fill in, not a set that iAP2LinkSynParamsValid accepts: cumAckTimeout 0
// and an empty session list both fail there.
void iAP2LinkSynParamsDefault(iAP2LinkSynParams* p) {
  memset(p, 0, sizeof *p);
  p->version = 1;
  p->maxOutstanding = 1;
  p->maxRetransmissions = 30;
  p->maxCumAck = 1;
  p->maxPacketSize = 128;
  p->retransmitTimeout = 1000;
  p->cumAckTimeout = 0;
  p->numSessions = 0;
  p->peerMaxOutstanding = 1;
  p->peerMaxPacketSize = 128;
}

// Works in place and returns 0 once a value had to be clamped. maxOutstanding and maxPacketSize
// are not touched here, although iAP2LinkSynParamsValid does check them.
int iAP2LinkSynParamsCorrect(iAP2LinkSynParams* p) {
  int result = 1;
  if (p->retransmitTimeout < 20) {
    IAP2LOG_ERROR("Invalid SYN Params detected: retransmitTimeout=%d->%d\n", p->retransmitTimeout,
                  20);
    p->retransmitTimeout = 20;
    result = 0;
  }
  if (p->cumAckTimeout < 10) {
    IAP2LOG_ERROR("Invalid SYN Params detected: cumAckTimeout=%d->%d\n", p->cumAckTimeout, 10);
    p->cumAckTimeout = 10;
    result = 0;
  } else if (p->cumAckTimeout >= 0x8000) {
    IAP2LOG_ERROR("Invalid SYN Params detected: cumAckTimeout=%d->%d\n", p->cumAckTimeout, 0x7FFF);
    p->cumAckTimeout = 0x7FFF;
    result = 0;
  }
  if (p->maxRetransmissions == 0 || p->maxRetransmissions > 30) {
    // Clamps to the nearer end of 1 to 30: 0 becomes 1, and 200 becomes 30.
    uint8_t v = p->maxRetransmissions == 0 ? 1 : 30;
    IAP2LOG_ERROR("Invalid SYN Params detected: maxRetransmissions=%d->%d\n",
                  p->maxRetransmissions, v);
    p->maxRetransmissions = v;
    result = 0;
  }
  if (p->maxCumAck > 127) {
    IAP2LOG_ERROR("Invalid SYN Params detected: maxCumAck=%d->%d\n", p->maxCumAck, 127);
    p->maxCumAck = 127;
    result = 0;
  }
  // Accepted sessions are gathered here in their old order and copied back at the end, so dropping
  // one leaves no hole in the list.
  iAP2LinkSessionInfo kept[kIAP2LinkMaxSessions];
  uint8_t numKept = 0;
  bool sawControl = false;
  // numSessions may be larger than the array, so the loop bound is cut before any entry is read.
  uint8_t n = p->numSessions > kIAP2LinkMaxSessions ? kIAP2LinkMaxSessions : p->numSessions;
  if (n != p->numSessions) result = 0;
  for (uint8_t i = 0; i < n; i++) {
    const iAP2LinkSessionInfo& s = p->sessions[i];
    if (s.type == kIAP2PacketServiceTypeControl) sawControl = true;
    if (s.id == 0 || s.type > 2) {
      IAP2LOG_ERROR("Invalid SYN Params detected: session %u [id=%u type=%u ver=%u]\n", i, s.id,
                    s.type, s.version);
      result = 0;
      continue;
    }
    // The first session with a given id or type wins. With [id=1 type=0] kept, a later [id=2
    // type=0] is dropped for its type alone.
    bool dup = false;
    for (uint8_t k = 0; k < numKept; k++)
      if (kept[k].id == s.id || kept[k].type == s.type) dup = true;
    if (dup) {
      IAP2LOG_ERROR("Duplicate SYN Params detected: session %u [id=%u type=%u ver=%u]\n", i, s.id,
                    s.type, s.version);
      continue;
    }
    kept[numKept++] = s;
  }
  if (!sawControl && numKept < kIAP2LinkMaxSessions) {
    // The search starts one above the last kept id and repeats until a whole pass finds no clash,
    // since a raised id may hit an entry already passed. Kept ids 2 and 1 start it at 2, which
    // clashes and becomes 3; the second pass finds 3 free.
    uint8_t id = numKept ? (uint8_t)(kept[numKept - 1].id + 1) : 1;
    for (bool clash = true; clash;) {
      clash = false;
      for (uint8_t k = 0; k < numKept; k++)
        if (kept[k].id == id) {
          id++;
          clash = true;
        }
    }
    kept[numKept++] = {id, kIAP2PacketServiceTypeControl, 1};
    result = 0;
  }
  // Cleared first so that entries beyond numKept do not keep values of dropped sessions.
  memset(p->sessions, 0, sizeof p->sessions);
  memcpy(p->sessions, kept, numKept * sizeof kept[0]);
  p->numSessions = numKept;
  return result;
}

int iAP2LinkSynParamsValid(const iAP2LinkSynParams* p) {
  // The int8_t casts turn values from 128 up negative, so maxOutstanding must be 1 to 127 and
  // maxCumAck 0 to 127; 200 reads as -56 and fails.
  bool ok = (int8_t)p->maxOutstanding > 0 && p->maxPacketSize > 23 && p->retransmitTimeout > 19 &&
            p->cumAckTimeout >= 10 && p->cumAckTimeout <= 0x7FFF && p->maxRetransmissions >= 1 &&
            p->maxRetransmissions <= 30 && (int8_t)p->maxCumAck >= 0 &&
            p->numSessions <= kIAP2LinkMaxSessions;
  bool control = false;
  // Runs only while ok holds, so numSessions has already been checked against the array size when
  // an entry is read.
  for (uint8_t i = 0; ok && i < p->numSessions; i++) {
    if (p->sessions[i].id == 0 || p->sessions[i].type > 2) ok = false;
    if (p->sessions[i].type == kIAP2PacketServiceTypeControl) control = true;
  }
  ok = ok && control;
  if (!ok) {
    // Held over the whole report so that output from other holders of the lock cannot land between
    // its lines.
    iAP2LogLock();
    IAP2LOG_ERROR("Invalid SYN Params detected:\n");
    IAP2LOG_ERROR("    maxOutstanding=%d maxPacketSize=%d\n", p->maxOutstanding,
                  p->maxPacketSize);
    IAP2LOG_ERROR("    retransmitTimeout=%d cumAckTimeout=%d\n", p->retransmitTimeout,
                  p->cumAckTimeout);
    IAP2LOG_ERROR("    maxRetransmissions=%d maxCumAck=%d\n", p->maxRetransmissions,
                  p->maxCumAck);
    IAP2LOG_ERROR("    numSessionInfo=%u\n", p->numSessions);
    // The count may itself be the invalid value, so it is limited again before the entries are
    // printed.
    uint8_t n = p->numSessions > kIAP2LinkMaxSessions ? kIAP2LinkMaxSessions : p->numSessions;
    for (uint8_t i = 0; i < n; i++)
      IAP2LOG_ERROR("    session %u [id=%u type=%u ver=%u]\n", i, p->sessions[i].id,
                    p->sessions[i].type, p->sessions[i].version);
    iAP2LogUnlock();
  }
  return ok ? 1 : 0;
}

// The caller must give room for 10 bytes plus 3 for each possible session; the return value is the
// number written, 16 for two sessions. Version comes from the argument, not from p->version.
uint32_t iAP2LinkSynParamsEncode(const iAP2LinkSynParams* p, uint8_t version, uint8_t* out) {
  out[0] = version;
  out[1] = p->maxOutstanding;
  out[2] = (uint8_t)(p->maxPacketSize >> 8);
  out[3] = (uint8_t)p->maxPacketSize;
  out[4] = (uint8_t)(p->retransmitTimeout >> 8);
  out[5] = (uint8_t)p->retransmitTimeout;
  out[6] = (uint8_t)(p->cumAckTimeout >> 8);
  out[7] = (uint8_t)p->cumAckTimeout;
  out[8] = p->maxRetransmissions;
  out[9] = p->maxCumAck;
  uint8_t n = p->numSessions > kIAP2LinkMaxSessions ? kIAP2LinkMaxSessions : p->numSessions;
  for (uint8_t i = 0; i < n; i++) {
    out[10 + 3 * i] = p->sessions[i].id;
    out[11 + 3 * i] = p->sessions[i].type;
    out[12 + 3 * i] = p->sessions[i].version;
  }
  return 10u + 3u * n;
}

// Returns 0 and leaves p untouched when the ten fixed bytes are not all there. A 1 says only that
// the bytes were read, not that the values are in range.
int iAP2LinkSynParamsDecode(const uint8_t* in, uint32_t len, iAP2LinkSynParams* p) {
  if (!in || len < 10) return 0;
  iAP2LinkSynParamsDefault(p);
  p->version = in[0];
  p->maxOutstanding = in[1];
  p->maxPacketSize = (uint16_t)(in[2] << 8 | in[3]);
  p->retransmitTimeout = (uint16_t)(in[4] << 8 | in[5]);
  p->cumAckTimeout = (uint16_t)(in[6] << 8 | in[7]);
  p->maxRetransmissions = in[8];
  p->maxCumAck = in[9];
  // Only whole three-byte entries count: a length of 17 gives (17 - 10) / 3 = 2 sessions and the
  // last byte is ignored.
  uint32_t n = (len - 10) / 3;
  if (n > kIAP2LinkMaxSessions) n = kIAP2LinkMaxSessions;
  p->numSessions = (uint8_t)n;
  for (uint32_t i = 0; i < n; i++)
    p->sessions[i] = {in[10 + 3 * i], in[11 + 3 * i], in[12 + 3 * i]};
  p->peerMaxOutstanding = p->maxOutstanding;
  p->peerMaxPacketSize = p->maxPacketSize;
  return 1;
}

// Keeps the pointers to the table, names and owner without copying them, so they must outlive the
// machine. The table needs numStates * numEvents rows, grouped by state.
iAP2FSM* iAP2FSMCreate(const iAP2FSMEntry* rows, uint8_t numStates, uint8_t numEvents,
                       uint8_t initialState, void* owner, const char* name,
                       const char* const* stateNames, const char* const* eventNames) {
  auto* fsm = (iAP2FSM*)iAP2Alloc(sizeof(iAP2FSM), "a state machine");
  if (!fsm) return nullptr;
  fsm->rows = rows;
  fsm->numStates = numStates;
  fsm->numEvents = numEvents;
  fsm->state = initialState;
  // An event equal to numEvents means that none is being handled.
  fsm->event = numEvents;
  fsm->owner = owner;
  fsm->name = name;
  fsm->stateNames = stateNames;
  fsm->eventNames = eventNames;
  return fsm;
}

// Frees the machine alone; the owner, table and names stay with whoever supplied them.
void iAP2FSMDelete(iAP2FSM* fsm) { free(fsm); }

namespace {
// Gives an empty string when there are no names or the index is out of range, so log calls need no
// checks.
const char* nameOf(const char* const* names, unsigned i, unsigned count) {
  return (names && i < count) ? names[i] : "";
}
}  // namespace

// Runs the event and then any chain of events its actions ask for, in a loop rather than by
// recursion. The machine is used again after each action, so an action must not delete it.
void iAP2FSMHandleEvent(iAP2FSM* fsm, unsigned event) {
  if (!fsm || event >= fsm->numEvents) {
    IAP2LOG_ERROR("%s:%d '%s': NULL fsm(%p) pointer or invalid event(%d:%s)!\n", __FUNCTION__,
                  __LINE__, fsm ? fsm->name : "", (void*)fsm, (int)event, "");
    return;
  }
  while (event < fsm->numEvents) {
    // With 5 events, state 2 and event 3 select row 2 * 5 + 3 = 13.
    const iAP2FSMEntry& e = fsm->rows[fsm->state * fsm->numEvents + event];
    if (!e.action) {
      IAP2LOG_LOG("%s:%d '%s'(%p): No handler for event(%d:%s) for state(%d:%s)\n",
                    __FUNCTION__, __LINE__, fsm->name, (void*)fsm, (int)event,
                    nameOf(fsm->eventNames, event, fsm->numEvents), fsm->state,
                    nameOf(fsm->stateNames, fsm->state, fsm->numStates));
      // An event without an action ends the chain and leaves the state as it was.
      break;
    }
    fsm->event = (uint8_t)event;
    // Preset to the "no event" value, so the loop ends unless the action stores a valid event
    // here.
    unsigned next = fsm->numEvents;
    e.action(fsm, &next);
    // Set after the action, which therefore still sees the old state; a state the action writes
    // itself is overwritten.
    fsm->state = e.next;
    event = next;
  }
  fsm->event = fsm->numEvents;
}
