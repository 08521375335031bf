// AV control task, target role: Android's media players and their
// registration, a remote controller's commands and Android's answers and
// state changes.
#include "av_ctrl_internal.h"

#include <btservice/records/av_ctrl_target.h>
#include <hu/utf8.h>

namespace avctrl {

// ---- players (11.118) --------------------------------------------------------------
void FeatureWords(const uint8_t bytes[16], uint32_t out[4]) { memcpy(out, bytes, 16); }

// A successful registration is reported as result 1 with the new player's id, a refused one as
// result 0 with id 0.
void AnswerRegister(uint16_t queue, uint8_t result, uint32_t id) {
  auto* a = NewRecord<AvCtrl8004>(0x8004);
  a->result = result;
  a->f2 = id;
  ToAndroid(queue, a);
}

// Builds the kit register request from a register request; its data and
// name move into the kit message.
void RegisterFrom(Instance* inst, AvCtrl0004* r, uint32_t mask) {
  auto* k = NewRecord<OvkBtAvrcpPrim0100>(0x0100);
  k->queue = inst->queue;
  k->mask = mask;
  k->value = 1;
  k->settingLength = r->data ? (uint16_t)r->len : 0;
  k->settingData = r->data;
  // Ownership moves with the pointer. Clearing it here, and the name below, lets the caller free
  // the request afterwards without touching what the kit message now holds.
  r->data = nullptr;
  r->len = 0;
  k->majorType = r->f5;
  k->subtype = r->f6;
  FeatureWords(r->bytes, k->features);
  k->name = r->text;
  r->text = nullptr;
  LOGI("<%s %d> playerName =%s, featureMask=[0x%08x,0x%08x,0x%08x,0x%08x]\n",
       "sendRegisterPlayerRequest", __LINE__, k->name ? k->name : "", k->features[0],
       k->features[1], k->features[2], k->features[3]);
  // The confirmation handler answers this queue, so it has to be stored before the request goes
  // out.
  inst->tg.playerRequester = r->queue;
  inst->avrcpState = 3;
  // The confirmation handler hands AppendPlayer just an id and a default flag, so the player's
  // features, item count and key handling are parked here. They are copied while k is still ours,
  // before OvkBtAvrcpPut.
  memcpy(inst->tg.pendingFeatures, k->features, sizeof k->features);
  inst->tg.pendingItemCount = r->f9;
  inst->tg.pendingPassThru = r->f10;
  OvkBtAvrcpPut(k);
}

// Keeps the low twelve mask bits except 0x040: 0x1C7 becomes 0x187.
void sendRegisterPlayerRequest(Instance* inst, AvCtrl0004* r) {
  RegisterFrom(inst, r, r->f2 & 0xFBF);
}

// What happens depends on avrcpState: 0 is down or failed, 1 idle and usable, 2 starting up or
// replacing a player, 3 a player procedure waiting for its confirmation. Only state 1 starts a
// registration at once; states 0 and 3 refuse it.
void OvkAndroidAvCtrlAvrcpRegisterState(Instance* inst) {
  auto* r = Msg<AvCtrl0004>(inst);
  LOGI("<%s %d> state:0x%X, AVRCP state:0%X", __func__, __LINE__, inst->power,
       inst->avrcpState);
  if (inst->avrcpState == 0 || inst->avrcpState == 3) {
    AnswerRegister(r->queue, 0, 0);
    return;
  }
  if (inst->avrcpState == 2) {
    // One request can wait for start-up to end. Clearing inst->message takes it out of the
    // dispatcher's hands, and ActivateCfm dispatches it again later.
    if (!inst->tg.heldRegister) {
      inst->tg.heldRegister = r;
      inst->message = nullptr;
    }
    return;
  }
  // With f11 equal to 1 the new player replaces the Android players already registered, which have
  // to be unregistered first. Without such a player this is an ordinary registration.
  Player* x = r->f11 == 1 ? FirstAndroidPlayer(inst) : nullptr;
  if (!x || x->playerId == kNone) {
    sendRegisterPlayerRequest(inst, r);
    return;
  }
  // A request parked by an earlier replacement is still owned here and would leak if it were just
  // overwritten.
  if (inst->tg.savedReplace) ServiceMessageFree(kAndroidClass, inst->tg.savedReplace);
  inst->tg.savedReplace = r;
  inst->message = nullptr;
  // The mask is trimmed now because the parked request later goes straight to RegisterFrom,
  // bypassing sendRegisterPlayerRequest.
  r->f2 &= 0xFBF;
  inst->avrcpState = 2;
  // A player that is not addressed can be unregistered directly. The addressed one first gives way
  // to the default player, if there is one.
  if (!x->addressed) {
    SendUnregister(inst, x->playerId);
    return;
  }
  Player* d = FirstDefaultPlayer(inst);
  if (d && d->playerId != kNone)
    SendSetAddressed(inst, d->playerId, 0);
  else
    SendUnregister(inst, x->playerId);
  // AddressedPlayerChanged reads this id and unregisters the player once the default player has
  // become the addressed one.
  inst->tg.pendingPlayerId = x->playerId;
}

// Removes a player in one step, or in two when it is the addressed one. The requester is answered
// from the kit's confirmation, not here, unless the state already refuses the request.
void OvkAndroidAvCtrlAvrcpUnregisterState(Instance* inst) {
  auto* r = Msg<AvCtrl0005>(inst);
  LOGI("<%s %d> inst->avrcpState=%d, prim->playerId=%d", __func__, __LINE__, inst->avrcpState,
       r->f2);
  if (inst->avrcpState == 0 || inst->avrcpState == 3) {
    AnswerU8(r->queue, 0x8005, 0);
    return;
  }
  if (inst->avrcpState == 2) {
    // The held registration has not reached the kit yet, so dropping it is all that is needed. Its
    // queue is read for the answer before FreeHeldRegister releases it.
    if (inst->tg.heldRegister) {
      AnswerU8(inst->tg.heldRegister->queue, 0x8005, 1);
      FreeHeldRegister(inst);
    }
    return;
  }
  // State 3 blocks further registrations and removals until the confirmation arrives, which then
  // answers the stored queue.
  inst->avrcpState = 3;
  inst->tg.playerRequester = r->queue;
  Player* p = PlayerById(inst, r->f2);
  // An unknown id is passed on as well, so the kit's confirmation decides the answer.
  if (!p || !p->addressed) {
    SendUnregister(inst, r->f2);
    return;
  }
  LOGI("<%s %d> Setting default player as addressed player, handle:0x%X ", __func__, __LINE__,
       r->f2);
  // As in a replacement, the default player takes over the addressed role first, and
  // AddressedPlayerChanged then unregisters the player stored below.
  Player* d = FirstDefaultPlayer(inst);
  if (d && d->playerId != kNone)
    SendSetAddressed(inst, d->playerId, 0);
  else
    SendUnregister(inst, r->f2);
  inst->tg.pendingPlayerId = r->f2;
}

// Common end of a failed start-up, reached from the configure, activate and default player
// confirmations. The state drops to 0 before the held requests run, so they see the failure, and a
// waiting registration is refused rather than left hanging.
void ConfigurationFailed(Instance* inst) {
  inst->avrcpState = 0;
  DispatchHeldList(inst);
  if (inst->tg.heldRegister) {
    AnswerRegister(inst->tg.heldRegister->queue, 0, 0);
    FreeHeldRegister(inst);
  }
}

// Second step of start-up: once configured, the default player is registered. Its confirmation
// arrives in OvkAndroidAvCtrlBtAvrcpTgMpRegisterCfm, which sends the enable request, and
// ActivateCfm finishes the sequence.
void ConfigureCfm(Instance* inst) {
  auto* c = Msg<OvkBtAvrcpPrim8000>(inst);
  // Result and supplier are compared as one word, so a result of 0x8000 from a different supplier
  // counts as a failure too.
  if ((c->result | (uint32_t)c->supplier << 16) != kSuccess) {
    ConfigurationFailed(inst);
    return;
  }
  char* name = nullptr;
  // Either way the name is a heap string, which the kit message takes over below.
  if (!SecDbReadStorageString("/bluetooth/avctrl/mediaplayername", &name) || !name)
    name = OvkStrDup("OVK Media Player");
  auto* k = NewRecord<OvkBtAvrcpPrim0100>(0x0100);
  k->queue = inst->queue;
  k->value = 1;
  // The low byte of this word is zero, so neither 0x08 nor 0x80, the two bits the browsing checks
  // look at, is set for the default player.
  k->features[1] = 0x00B70100;
  k->name = name;
  memcpy(inst->tg.pendingFeatures, k->features, sizeof k->features);
  OvkBtAvrcpPut(k);
}

void ActivateCfm(Instance* inst) {
  auto* c = Msg<OvkBtAvrcpPrim8000>(inst);
  if ((c->result | (uint32_t)c->supplier << 16) != kSuccess) {
    ConfigurationFailed(inst);
    return;
  }
  // The state must be 1 before the held registration is dispatched, or its handler would see state
  // 2 and hold it again.
  inst->avrcpState = 1;
  if (AvCtrl0004* held = inst->tg.heldRegister) {
    // The slot is emptied first because the request goes back into dispatch and must no longer be
    // owned from here.
    inst->tg.heldRegister = nullptr;
    Dispatch(inst, kAndroidClass, held);
  }
  DispatchHeldList(inst);
}

// The same confirmation serves two procedures, told apart by avrcpState: 3 means a player asked
// for by Android, 2 the default player during start-up.
void OvkAndroidAvCtrlBtAvrcpTgMpRegisterCfm(Instance* inst) {
  auto* c = Msg<OvkBtAvrcpPrim8100>(inst);
  bool ok = (c->result | (uint32_t)c->supplier << 16) == kSuccess;
  LOGI("<%s %d>, resultSupplier=%d, resultCode=%d avrcpState=%d", __func__, __LINE__,
       c->supplier, c->result, inst->avrcpState);
  if (ok && inst->avrcpState == 3) {
    // The requester learns the new id first. The player then joins the ring and is made the
    // addressed player straight away.
    AnswerRegister((uint16_t)inst->tg.playerRequester, 1, c->playerId);
    inst->avrcpState = 1;
    LOGI("<%s %d> Setting current player as addressed player, handle:0x%X, playerId=%d ",
         __func__, __LINE__, c->playerId, c->playerId);
    AppendPlayer(inst, c->playerId, 0);
    SendSetAddressed(inst, c->playerId, 0);
  } else if (ok && inst->avrcpState == 2) {
    LOGI("<%s %d>", __func__, __LINE__);
    // The default player is stored with its flag set, and only then is the kit enabled. The state
    // stays 2 until ActivateCfm, so registrations arriving meanwhile are held.
    AppendPlayer(inst, c->playerId, 1);
    auto* a = NewRecord<OvkBtAvrcpPrim0001>(0x0001);
    a->enable = 1;
    OvkBtAvrcpPut(a);
  } else if (ok) {
    inst->avrcpState = 1;
  } else if (inst->avrcpState == 3) {
    // A refused Android player does not disturb the rest of the role, so the state returns to 1. A
    // refused default player, below, ends start-up altogether.
    AnswerRegister((uint16_t)inst->tg.playerRequester, 0, 0);
    inst->avrcpState = 1;
  } else if (inst->avrcpState == 2) {
    ConfigurationFailed(inst);
  } else {
    inst->avrcpState = 0;
  }
}

// Handles three cases: the one-time removal of player 0, the removal Android asked for, and the
// steps of a replacement, which run in state 2.
void OvkAndroidAvCtrlBtAvrcpTgMpUnregisterCfm(Instance* inst) {
  auto* c = Msg<OvkBtAvrcpPrim8100>(inst);
  bool ok = (c->result | (uint32_t)c->supplier << 16) == kSuccess;
  LOGI("<%s %d>AVRCP state:0x%X, resultSupplier:0x%X, resultCode:0%X, playerId:0x%X", __func__,
       __LINE__, inst->avrcpState, c->supplier, c->result, c->playerId);
  // This confirms the unregister of player 0 that AddressedPlayerChanged sends on its own. Nobody
  // waits for an answer and another procedure may be running, so the state is left alone.
  if (!inst->tg.defaultPlayerRemoved && c->playerId == 0 &&
      (c->supplier == OVK_BT_AVRCP_SUPPLIER || c->result == OVK_BT_AVRCP_RESULT_SUCCESS)) {
    inst->tg.defaultPlayerRemoved = 1;
    RemovePlayer(inst, 0);
    return;
  }
  if (!ok) {
    if (inst->avrcpState == 3) {
      AnswerU8((uint16_t)inst->tg.playerRequester, 0x8005, 0);
      inst->avrcpState = 1;
    } else {
      inst->avrcpState = 0;
    }
    return;
  }
  // The answer depends on state 3, so it must go out before the state is reset below.
  if (inst->avrcpState == 3) AnswerU8((uint16_t)inst->tg.playerRequester, 0x8005, 1);
  if (inst->avrcpState != 2) {
    inst->avrcpState = 1;
    RemovePlayer(inst, c->playerId);
    return;
  }
  RemovePlayer(inst, c->playerId);
  // A replacement removes the Android players one at a time. With players 1 and 2, the
  // confirmation for 1 unregisters 2, and the confirmation for 2 finds none left and registers the
  // parked request.
  Player* y = FirstAndroidPlayer(inst);
  if (y && y->playerId != kNone) {
    LOGI("<%s %d>, playerId=%d", __func__, __LINE__, y->playerId);
    SendUnregister(inst, y->playerId);
    return;
  }
  AvCtrl0004* s = inst->tg.savedReplace;
  inst->tg.savedReplace = nullptr;
  if (!s) {  // nothing to register: the procedure ends here
    inst->avrcpState = 1;
    return;
  }
  // The state moves from 2 to 3 here, so the coming confirmation is treated as an Android
  // registration and answers the queue stored in the parked request.
  RegisterFrom(inst, s, s->f2);
  // Only the emptied record is left to free, as its data and name have moved into the kit message.
  ServiceMessageFree(kAndroidClass, s);
}

// Second half of removing an addressed player: the kit reports the new addressed player, and the
// one that had to give way can now be unregistered.
void AddressedPlayerChanged(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8102>(inst);
  Player* p = PlayerById(inst, e->playerId);
  if (p && p->defaultPlayer && inst->tg.pendingPlayerId != kNone)
    SendUnregister(inst, inst->tg.pendingPlayerId);
  MarkAddressed(inst, e->playerId);
  // Player 0 is asked to leave on each such change until its removal has been confirmed and the
  // flag is set.
  if (!inst->tg.defaultPlayerRemoved) SendUnregister(inst, 0);
}

// Answers a remote controller that picks a player: 0x11 for an unknown id, 0x03 when the role is
// not ready, 0x04 for success. Android hears of it only when the choice really changes the
// addressed player.
void OvkAndroidAvCtrlBtAvrcpTgSetAddressedPlayerInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim810d>(inst);
  Player* p = PlayerById(inst, e->playerId);
  bool ready = inst->power && inst->avrcpState != 0;
  uint32_t status;
  uint16_t counter = 0;
  bool forward = false;
  if (!ready) {
    status = p ? 0x03 : 0x11;
  } else if (!p) {
    status = 0x11;
  } else if (p->defaultPlayer) {
    status = 0x04;
  } else if (p->addressed) {
    LOGI(" <%s %d>, Specified PlayerId is already set as current player", __func__, __LINE__);
    status = 0x04;
    counter = inst->tg.targetUidCounter;
  } else {
    LOGI(" <%s %d>, Set specified PlayerId is the current player", __func__, __LINE__);
    MarkAddressed(inst, e->playerId);
    auto* m = NewRecord<AvCtrl801f>(0x801F);
    m->f1 = e->connection;
    m->f2 = e->playerId;
    m->f3 = e->transaction;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    status = 0x04;
    counter = inst->tg.targetUidCounter;
    forward = true;
  }
  auto* r = NewRecord<OvkBtAvrcpPrim0110>(0x0110);
  r->connection = e->connection;
  r->uidCounter = counter;
  r->transaction = e->transaction;
  r->playerId = e->playerId;
  r->status = status;
  OvkBtAvrcpPut(r);
  // The kit is told of the change only after the response to the command has been queued, and only
  // if there was a change.
  if (forward) SendSetAddressed(inst, e->playerId, inst->tg.targetUidCounter);
}

// Answers the request itself without waiting for Android, which is merely informed on success. The
// checks run from unknown player through default player and readiness to the player's own
// features.
void OvkAndroidAvCtrlBtAvrcpTgSetBrowsedPlayerInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim810d>(inst);
  Player* p = PlayerById(inst, e->playerId);
  bool ready = inst->power && inst->avrcpState != 0;
  auto* r = NewRecord<OvkBtAvrcpPrim0111>(0x0111);
  r->connection = e->connection;
  r->transaction = e->transaction;
  r->playerId = e->playerId;
  if (!p) {
    r->status = 0x11;
  } else if (p->defaultPlayer) {
    r->status = 0x00;
  } else if (!ready) {
    r->status = 0x03;
  } else {
    LOGI("<%s %d>", __func__, __LINE__);
    // Bit 0x08 is required for browsing, and bit 0x80 adds that the player must be the addressed
    // one. With 0x88 and another player addressed the status is 0x13; with 0x08 alone the request
    // succeeds.
    if (!(p->features[1] & 0x08)) {
      r->status = 0x12;
    } else {
      LOGI("<%s %d>, prim->playerId=%d", __func__, __LINE__, e->playerId);
      Player* a = FirstAddressed(inst);
      if ((p->features[1] & 0x80) && a != p) {
        r->status = 0x13;
      } else {
        MarkBrowsed(inst, e->playerId);
        // The counter restarts at 1 and the response carries the same value. Later play commands
        // that bring a different counter are turned down in OvkAndroidAvCtrlBtAvrcpTgPlayInd.
        inst->tg.targetUidCounter = 1;
        auto* m = NewRecord<AvCtrl802d>(0x802D);
        m->f1 = e->connection;
        m->f2 = e->playerId;
        m->f3 = e->transaction;
        ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
        r->status = 0x04;
        r->uidCounter = 1;
        r->itemCount = p->itemCount;
        r->folderDepth = 1;
        // The length leaves out the terminator, though the buffer has six bytes so that the copy
        // can include it.
        r->namesLength = 5;
        r->names = static_cast<uint8_t*>(OvkMemAlloc(6));
        memcpy(r->names, "music", 6);
      }
    }
  }
  OvkBtAvrcpPut(r);
  // The addressed player is reported again whatever the outcome was, with kNone standing in when
  // there is none.
  Player* a = FirstAddressed(inst);
  SendSetAddressed(inst, a ? a->playerId : kNone, inst->tg.targetUidCounter);
}

void NowPlayingChanged(Instance* inst) {
  auto* r = Msg<AvCtrl0012>(inst);
  SendEventChanged((uint8_t)r->f2, 0x09, nullptr, 0);
  Answer(r->queue, 0x8011);
  // The remembered UIDs of scope 3 belong to the list that has just changed, so a later play
  // command must not match them.
  RemoveAllUids(inst, 3);
}

void UidCounterChanged(Instance* inst) {
  auto* r = Msg<AvCtrl0016>(inst);
  // Stored before the event goes out, as play commands from the remote side are compared with this
  // value.
  inst->tg.targetUidCounter = r->f3;
  LOGI("<%s %d> uidCounter=%d", __func__, __LINE__, r->f3);
  RemoveAllUids(inst, 2);
  // The event carries the counter with its high byte first: 0x0102 is sent as 01 02.
  const uint8_t v[2] = {(uint8_t)(r->f3 >> 8), (uint8_t)r->f3};
  SendEventChanged((uint8_t)r->f2, 0x0C, v, 2);
  Answer(r->queue, 0x8011);
}

void SetBrowsedPlayerAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0017>(inst);
  auto* k = NewRecord<OvkBtAvrcpPrim0111>(0x0111);
  k->connection = r->f2;
  k->uidCounter = (uint16_t)r->f5;  // the 32-bit field, as the Android side sends it
  k->itemCount = r->f4;
  k->folderDepth = r->f6;
  // The length is taken before the names move to the kit message, and is 0 when there are none.
  // Clearing the source keeps the request from freeing them.
  k->namesLength = r->data ? r->len : 0;
  k->names = r->data;
  r->data = nullptr;
  r->len = 0;
  k->transaction = r->f10;
  k->playerId = r->f3;
  k->status = r->f9;
  OvkBtAvrcpPut(k);
  // Only status 0x04 changes the browsed player; after a refusal the earlier one keeps that role.
  if (r->f9 == 0x04) MarkBrowsed(inst, r->f3);
  Answer(r->queue, 0x8016);
}

void AvailablePlayersChanged(Instance* inst) {
  auto* r = Msg<AvCtrl001a>(inst);
  LOGI("<%s %d>", __func__, __LINE__);
  const uint8_t zero[8] = {};
  SendEventChanged((uint8_t)r->f2, 0x0A, zero, 8);
  Answer(r->queue, 0x8019);
}

void AddressedPlayerReport(Instance* inst) {
  auto* r = Msg<AvCtrl001b>(inst);
  LOGI("<%s %d> Setting the current player as addressed player, handle:0x%X, playerId=%d",
       __func__, __LINE__, r->f2, r->f2);
  SendSetAddressed(inst, r->f2, r->f3);
  Answer(r->queue, 0x801A);
  MarkAddressed(inst, r->f2);
}

void SetAddressedPlayerAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl001c>(inst);
  // A refusal from Android leaves the addressed flag where it was.
  if (r->f6 == 0x04) MarkAddressed(inst, r->f3);
  LOGI("<%s %d>", __func__, __LINE__);
  auto* k = NewRecord<OvkBtAvrcpPrim0110>(0x0110);
  k->connection = r->f2;
  k->uidCounter = r->f4;
  k->transaction = r->f5;
  k->playerId = r->f3;
  k->status = r->f6;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x801B);
  SendSetAddressed(inst, r->f3, r->f4);
}

// ---- target: a remote controller's commands --------------------------------------------
constexpr uint32_t kForward = 0x100;

// States 2 and 3 count as ready too, so remote commands are still served while a player is being
// registered or replaced.
bool IsReady(Instance* inst) { return inst->power && inst->avrcpState != 0; }
Player* FirstBrowsed(Instance* inst) {
  return RingFind(inst->tg.players, [](Player* p) { return p->browsed != 0; });
}
// Only the player currently marked as browsed qualifies. If bit 0x80 is set, being addressed
// decides the matter alone and bit 0x08 is not consulted.
bool Browsable(Instance* inst, Player* p) {
  if (!p || FirstBrowsed(inst) != p) return false;
  if (p->features[1] & 0x80) return p->addressed != 0;
  return (p->features[1] & 0x08) != 0;
}
// Browsing commands: a status, or kForward.
uint32_t BrowseDecision(Instance* inst, Player* p) {
  // The order of the tests sets which reason the remote side sees when several apply. kForward is
  // 0x100, beyond the range of a byte, so it cannot be mistaken for one of the statuses returned
  // here.
  if (!p) return 0x11;
  if (p->defaultPlayer) return 0x00;
  if (!Browsable(inst, p)) return 0x12;
  return IsReady(inst) ? kForward : 0x03;
}
// The same decision for commands that need no browsable player, such as settings and attributes.
uint32_t OtherDecision(Instance* inst, Player* p) {
  if (!p) return 0x11;
  if (p->defaultPlayer) return 0x00;
  return IsReady(inst) ? kForward : 0x03;
}
// Writes the lowest n bytes with the highest first: 1000 with n 4 gives 00 00 03 E8. Higher bytes
// are dropped when n is smaller.
void PutBe(uint8_t* p, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = (uint8_t)v;
}
// A value, when given, must be a full eight bytes, whatever part of it the event uses.
void SendNotifyResponse(uint8_t conn, uint8_t eventId, const uint8_t value[8], uint32_t status,
                        uint32_t transaction) {
  auto* r = NewRecord<OvkBtAvrcpPrim0105>(0x0105);
  r->connection = conn;
  r->eventId = eventId;
  if (value) memcpy(r->value, value, 8);
  r->status = status;
  r->transaction = transaction;
  OvkBtAvrcpPut(r);
}

// For a real player the command goes to Android, and NotificationAnswer responds later using the
// connection and transaction passed along. The rest of the function answers for a default or
// unknown player, or when the role is not ready.
void TgRegisterNotification(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8103>(inst);
  Player* p = PlayerById(inst, e->playerId);
  if (IsReady(inst) && p && !p->defaultPlayer) {
    auto* m = NewRecord<AvCtrl8022>(0x8022);
    m->f1 = e->connection;
    m->f2 = e->transaction;
    m->f3 = e->playerId;
    m->f4 = e->eventId;
    m->f5 = e->interval;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  if (e->eventId < 0x01 || e->eventId > 0x0D || e->eventId == 0x08) return;
  // OtherDecision cannot return kForward here, because a ready role with a non-default player has
  // already left above.
  uint32_t status =
      (e->eventId == 0x07 || e->eventId == 0x0D) ? 0x00 : OtherDecision(inst, p);
  uint8_t value[8] = {};
  // This event reports a player id, so the requested one is sent back, high byte first.
  if (e->eventId == 0x0B) PutBe(value, e->playerId, 4);
  SendNotifyResponse(e->connection, e->eventId, value, status, e->transaction);
}

// Serves two commands with the same fields: play item, and add to now playing when the type is
// 0x8110. The two helpers below pick the matching response and Android message.
void OvkAndroidAvCtrlBtAvrcpTgPlayInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8104>(inst);
  bool add = e->type == 0x8110;
  Player* p = PlayerById(inst, e->playerId);
  if (!add)
    LOGI("<%s %d>, TgUidCounter=%d, CtUidCounter=%d, scope=%d, prim->playerId=%d", __func__,
         __LINE__, inst->tg.targetUidCounter, e->uidCounter, e->scope, e->playerId);
  auto respond = [&](uint32_t status, const uint8_t* uid) {
    if (add) {
      auto* r = NewRecord<OvkBtAvrcpPrim0112>(0x0112);
      r->connection = e->connection;
      r->status = (uint8_t)status;
      r->transaction = e->transaction;
      OvkBtAvrcpPut(r);
      return;
    }
    auto* r = NewRecord<OvkBtAvrcpPrim0106>(0x0106);
    r->connection = e->connection;
    memcpy(r->uid, uid, 8);
    r->scope = e->scope;
    r->transaction = e->transaction;
    r->status = status;
    OvkBtAvrcpPut(r);
  };
  auto forward = [&] {
    auto* m = NewRecord<AvCtrl802b>(add ? 0x802C : 0x802B);
    m->f1 = e->connection;
    m->playerId = e->playerId;
    m->scope = e->scope;
    memcpy(m->uid, e->uid, 8);
    m->uidCounter = e->uidCounter;
    m->f6 = e->transaction;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
  };
  uint32_t d = BrowseDecision(inst, p);
  if (d != kForward) {
    respond(d, e->uid);
    return;
  }
  // UIDs are valid only for the counter they were handed out under. If the target is at 1 and the
  // command brings 0, the remote side gets 0x05 and has to fetch the items again.
  if (e->uidCounter != inst->tg.targetUidCounter) {
    if (add)
      LOGI("<%s %d>, Calling OvkBtAvrcpTgAddToNowPlayingResSend with scope=%d, playerId=%d",
           "OvkAndroidAvCtrlBtAvrcpTgAddToNowPlayingInd", __LINE__, e->scope, e->playerId);
    respond(0x05, e->uid);
    return;
  }
  if (e->scope == 0 || e->scope == 254 || e->scope == 255) {
    respond(0x0A, e->uid);
    return;
  }
  uint8_t uid[8];
  // The lookup key keeps the first four UID bytes and zeroes the rest. Android still receives the
  // complete UID through forward.
  memcpy(uid, e->uid, 4);
  memset(uid + 4, 0, 4);
  // An item already listed to the remote side is confirmed at once. responsePending stays as it
  // is, so Android's later answer does not by itself cause a second response.
  if (checkIfUidPresent(inst, uid, e->scope)) {
    if (add)
      LOGI("<%s %d>, Calling OvkAndroidAvCtrlAvrcpAddToNowPlayingIndSend ",
           "OvkAndroidAvCtrlBtAvrcpTgAddToNowPlayingInd", __LINE__);
    respond(0x04, uid);
    forward();
    return;
  }
  forward();
  // The item was not known, so the response is left to PlayItemAnswer or AddToNowPlayingAnswer,
  // which send one only while this flag is set.
  inst->tg.responsePending = 1;
}

void TgSearch(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8105>(inst);
  uint32_t d = BrowseDecision(inst, PlayerById(inst, e->playerId));
  if (d == kForward) {
    auto* m = NewRecord<AvCtrl802f>(0x802F);
    m->f1 = e->connection;
    m->f2 = e->playerId;
    // The message gets its own copy, so the kit message keeps its text. A missing text is sent as
    // an empty string.
    m->text = OvkStrDup(hu::utf8_fix(e->text ? e->text : "").c_str());  // the phone's, as characters
    m->f4 = e->transaction;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  auto* r = NewRecord<OvkBtAvrcpPrim0107>(0x0107);
  r->connection = e->connection;
  r->status = d;
  r->transaction = e->transaction;
  OvkBtAvrcpPut(r);
}

void TgGetSettingValues(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8106>(inst);
  uint32_t d = OtherDecision(inst, PlayerById(inst, e->playerId));
  if (d == kForward) {
    auto* m = NewRecord<AvCtrl8023>(0x8023);
    m->f1 = e->connection;
    m->f2 = e->transaction;
    m->f3 = e->playerId;
    // The count is tied to the list, so a missing list never goes out with a nonzero count. The
    // list itself moves to the Android message and is cleared at the source.
    m->len = e->attributes ? e->count : 0;
    m->data = e->attributes;
    e->attributes = nullptr;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  auto* r = NewRecord<OvkBtAvrcpPrim010b>(0x010B);
  r->connection = e->connection;
  r->transaction = e->transaction;
  r->count = e->count;
  r->status = d;
  OvkBtAvrcpPut(r);
}

// Either refuses at once or passes the move to Android with its transaction, which
// ChangePathAnswer needs to respond later.
void OvkAndroidAvCtrlBtAvrcpTgChangePathInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8107>(inst);
  LOGI("<%s %d>, TgUidCounter=%d, prim->playerId=%d", __func__, __LINE__,
       inst->tg.targetUidCounter, e->playerId);
  uint32_t d = BrowseDecision(inst, PlayerById(inst, e->playerId));
  if (d == kForward) {
    auto* m = NewRecord<AvCtrl802e>(0x802E);
    m->f1 = e->connection;
    m->f2 = e->playerId;
    m->f3 = e->direction;
    memcpy(m->bytes, e->uid, 8);
    m->f5 = e->transaction;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  auto* r = NewRecord<OvkBtAvrcpPrim0108>(0x0108);
  r->connection = e->connection;
  r->transaction = e->transaction;
  r->status = (uint8_t)d;
  OvkBtAvrcpPut(r);
}

// Play and pause share one toggle key, so the system cannot tell them apart on this path. 0 means
// there is no key for the operation.
uint16_t PassThroughKey(uint8_t op) {
  switch (op) {
    case 0x44:
    case 0x46: return KEY_PLAYPAUSE;  // 164
    case 0x45: return KEY_STOP;       // 128
    case 0x48: return KEY_REWIND;     // 168
    case 0x49: return KEY_FORWARD;    // 159
    case 0x4B: return KEY_NEXTSONG;   // 163
    case 0x4C: return KEY_PREVIOUSSONG;  // 165
    default: return 0;
  }
}

// Commands reach Android in one of two ways: as messages, if the player's service handles them
// itself, or as key events written to the input device. The remote side is answered immediately in
// both cases.
void OvkAndroidAvCtrlBtAvrcpTgPassThroughInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8108>(inst);
  Player* p = PlayerById(inst, e->playerId);
  auto respond = [&](uint8_t status) {
    auto* r = NewRecord<OvkBtAvrcpPrim0109>(0x0109);
    r->connection = e->connection;
    r->status = status;
    r->transaction = e->transaction;
    OvkBtAvrcpPut(r);
  };
  if (!inst->power || !inst->avrcpState || !p) {
    respond(1);
    return;
  }
  LOGI("<%s %d> player->defaultPlayer=%d, prim->playerId=%d, player->srvcHandlsPassThruCmd=%d, "
       "operationId=%d",
       __func__, __LINE__, p->defaultPlayer, e->playerId, p->srvcHandlsPassThruCmd,
       e->operationId);
  if (!p->defaultPlayer && p->srvcHandlsPassThruCmd) {
    LOGI("<%s %d> Sending the pass thru command to the android", __func__, __LINE__);
    // These two operations have message types of their own that name only the player, so the key
    // state is not passed on.
    if (e->operationId == 254 || e->operationId == 255) {
      auto* m = NewRecord<AvCtrl8025>(e->operationId == 254 ? 0x8025 : 0x8026);
      m->playerId = e->playerId;
      ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    } else {
      auto* m = NewRecord<AvCtrl8027>(0x8027);
      m->playerId = e->playerId;
      m->operationId = e->operationId;
      m->f3 = e->state;
      ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    }
    respond(0);
    return;
  }
  LOGI("<%s %d> Sending the pass thru command via the kernel", __func__, __LINE__);
  uint16_t code = PassThroughKey(e->operationId);
  if (!code) {
    respond(2);
    return;
  }
  // State 0 is a press and becomes key value 1, and other states become the release value 0.
  // Operation 0x4B with state 0 thus presses KEY_NEXTSONG.
  WriteKey(inst, code, e->state == 0 ? 1 : 0);
  respond(0);
}

void TgSetSettingValues(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8109>(inst);
  uint32_t d = OtherDecision(inst, PlayerById(inst, e->playerId));
  if (d == kForward) {
    auto* m = NewRecord<AvCtrl8020>(0x8020);
    m->f1 = e->playerId;
    m->count = e->pairs ? e->count : 0;
    m->recs = e->pairs;
    e->pairs = nullptr;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    // Once forwarded, the command is reported as done without waiting for Android. Refusals keep
    // their own status and share the response below.
    d = 0x04;
  }
  auto* r = NewRecord<OvkBtAvrcpPrim010a>(0x010A);
  r->connection = e->connection;
  r->transaction = e->transaction;
  r->status = (uint8_t)d;
  OvkBtAvrcpPut(r);
}

void OvkAndroidAvCtrlBtAvrcpTgGetFolderItemsInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim810b>(inst);
  Player* p = PlayerById(inst, e->playerId);
  LOGI(" <%s %d>, playerBrowsable = %d", __func__, __LINE__, Browsable(inst, p));
  // Folder items need a browsable player. When forwarded, the response comes from
  // OvkAndroidAvCtrlAvrcpGetFolderItemsOnState, with the same connection and transaction.
  uint32_t d = BrowseDecision(inst, p);
  if (d == kForward) {
    auto* m = NewRecord<AvCtrl802a>(0x802A);
    m->f1 = e->connection;
    m->f2 = e->playerId;
    m->f3 = e->scope;
    m->f4 = e->start;
    m->f5 = e->end;
    m->f6 = e->mask;
    m->f7 = e->maxSize;
    m->f8 = e->transaction;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  auto* r = NewRecord<OvkBtAvrcpPrim010d>(0x010D);
  r->connection = e->connection;
  r->transaction = e->transaction;
  r->status = d;
  OvkBtAvrcpPut(r);
}

void TgGetPlayStatus(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim810c>(inst);
  Player* p = PlayerById(inst, e->playerId);
  uint32_t status;
  if (!p) {
    status = 0x11;
  } else if (!IsReady(inst)) {
    status = 0x03;
  } else if (p->defaultPlayer) {
    status = 0x04;
  } else {
    auto* m = NewRecord<AvCtrl8024>(0x8024);
    m->f1 = e->playerId;
    m->f2 = e->connection;
    m->f3 = e->transaction;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  auto* r = NewRecord<OvkBtAvrcpPrim010f>(0x010F);
  r->connection = e->connection;
  // Responses made here carry no real play state, so 0xFF is sent even with the success status of
  // the default player.
  r->playStatus = 0xFF;
  r->transaction = e->transaction;
  r->status = status;
  OvkBtAvrcpPut(r);
}

void OvkAndroidAvCtrlBtAvrcpTgGetAttributesInd(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim810f>(inst);
  LOGI("<%s %d>, TgUidCounter=%d, CtUidCounter=%d, scope=%d, prim->playerId=%d", __func__,
       __LINE__, inst->tg.targetUidCounter, e->uidCounter, e->scope, e->playerId);
  uint32_t d = OtherDecision(inst, PlayerById(inst, e->playerId));
  if (d == kForward) {
    auto* m = NewRecord<AvCtrl8021>(0x8021);
    m->f1 = e->playerId;
    m->f2 = e->connection;
    m->f3 = e->transaction;
    m->f4 = e->mask;
    m->f5 = 0;  // a field the Android side does not read
    memcpy(m->bytes, e->uid, 8);
    m->f7 = e->scope;
    m->f8 = e->maxSize;
    // The counter is not checked on this side, unlike for play commands, but handed to Android
    // with the UID.
    m->f9 = e->uidCounter;
    ToAndroid(AV_CTRL_ANDROID_QUEUE, m);
    return;
  }
  auto* r = NewRecord<OvkBtAvrcpPrim010e>(0x010E);
  r->connection = e->connection;
  r->transaction = e->transaction;
  r->status = (uint8_t)d;
  OvkBtAvrcpPut(r);
}

void TgBattery(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8112>(inst);
  AnswerU8(AV_CTRL_ANDROID_QUEUE, 0x8028, (uint8_t)e->battery);
}

// ---- target: Android's answers and state changes ------------------------------------------
void OvkAndroidAvCtrlAvrcpMetaDataOnState(Instance* inst) {
  auto* r = Msg<AvCtrl0006>(inst);
  const char* texts[7] = {r->text1, r->text2, r->text3, r->text4, r->text5, r->text6, r->text7};
  uint8_t count;
  uint16_t size;
  uint8_t* data = ElementAttributeData(texts, r->mask, &count, &size);
  // With no attribute to send the status is 0x01, even though the request itself was well formed.
  uint8_t status = count > 0 ? 0x04 : 0x01;
  // From 0x0104 upwards in f12 the status supplied by Android replaces the one worked out above;
  // at 0x0103 the derived status stands.
  if (r->f12 >= 0x0104) status = r->f13;
  LOGI("<%s %d> title=%s, artist=%s, album=%s", __func__, __LINE__, r->text1 ? r->text1 : "",
       r->text2 ? r->text2 : "", r->text3 ? r->text3 : "");
  auto* k = NewRecord<OvkBtAvrcpPrim010e>(0x010E);
  k->connection = r->f2;
  k->count = count;
  k->size = size;
  k->data = data;
  k->transaction = r->f3;
  k->status = status;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x8006);
}

// Turns Android's answer into the eight-byte value of the event. Numbers are written high byte
// first, while byte arrays are copied as they come.
void NotificationAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0007>(inst);
  uint8_t value[8] = {};
  uint8_t event = r->selector;
  switch (event) {
    case 0x01: value[0] = r->f6; break;
    case 0x02: memcpy(value, r->bytes, 8); break;
    case 0x03:
    // f8 decides which of the two events is sent, not the selector: selector 0x04 with f8 equal to
    // 0 goes out as 0x03.
    case 0x04: event = r->f8 == 0 ? 0x03 : 0x04; break;
    case 0x05: PutBe(value, r->f9, 4); break;
    case 0x06: value[0] = r->f10; break;
    case 0x09:
    case 0x0A: break;
    case 0x0B: PutBe(value, r->f4, 4); break;
    case 0x0C: PutBe(value, r->f11, 2); break;
    // Event 0 suppresses the response to the remote side, but Android still gets its 0x8007 below.
    default: event = 0; break;
  }
  if (event) SendNotifyResponse(r->f2, event, value, 0x04, r->f3);
  Answer(r->queue, 0x8007);
}

void SettingValuesAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0008>(inst);
  auto* k = NewRecord<OvkBtAvrcpPrim010b>(0x010B);
  k->connection = r->f2;
  k->transaction = r->f3;
  k->count = r->recs ? r->count : 0;
  k->pairs = r->recs;
  r->recs = nullptr;
  // An empty or missing list is reported as 0x01. The count is used for this because the source
  // pointer has already been cleared.
  k->status = k->count > 0 ? 0x04 : 0x01;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x8008);
}

void PlayStatusAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0009>(inst);
  auto* k = NewRecord<OvkBtAvrcpPrim010f>(0x010F);
  k->connection = r->f2;
  k->length = r->f5;
  k->position = r->f6;
  k->playStatus = r->f7;
  k->transaction = r->f3;
  k->status = 0x04;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x8009);
}

// This is a change report and not a response, so it names the player and the task's own queue in
// place of a connection and transaction.
void SettingsChanged(Instance* inst) {
  auto* r = Msg<AvCtrl000a>(inst);
  auto* k = NewRecord<OvkBtAvrcpPrim0103>(0x0103);
  k->queue = inst->queue;
  k->playerId = r->f2;
  k->count = r->recs ? r->count : 0;
  k->pairs = r->recs;
  r->recs = nullptr;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x800A);
}

// Maps the six change messages 0x0B to 0x10 to an event, its value and the answer type, then sends
// both at one place. Their records differ, so the queue is fetched through QueueOf.
void StateChanged(Instance* inst) {
  uint16_t type = static_cast<uint16_t*>(inst->message)[0];
  uint8_t value[8] = {};
  uint8_t event = 0;
  uint32_t conn = 0;
  uint16_t answer = 0;
  switch (type) {
    case 0x0B: {
      auto* r = Msg<AvCtrl000b>(inst);
      conn = r->f2;
      event = 0x01;
      value[0] = r->f3;
      answer = 0x800B;
      break;
    }
    case 0x0C: {
      auto* r = Msg<AvCtrl000c>(inst);
      conn = r->f2;
      event = 0x02;
      memcpy(value, r->bytes, 8);
      // Shares its answer type with message 0x0B, while the other messages are answered with a
      // type of their own.
      answer = 0x800B;
      break;
    }
    case 0x0D:
    case 0x0E:
      conn = Msg<AvCtrl000d>(inst)->f2;
      event = type == 0x0D ? 0x03 : 0x04;
      answer = type == 0x0D ? 0x800D : 0x800E;
      break;
    case 0x0F: {
      auto* r = Msg<AvCtrl000f>(inst);
      conn = r->f2;
      event = 0x05;
      PutBe(value, r->f3, 4);
      answer = 0x800F;
      break;
    }
    // Whatever is not listed above is read as message 0x10, so the dispatcher must route nothing
    // else here.
    default: {
      auto* r = Msg<AvCtrl0010>(inst);
      conn = r->f2;
      event = 0x06;
      value[0] = r->f3;
      answer = 0x8010;
      break;
    }
  }
  SendEventChanged((uint8_t)conn, event, value, 8);
  Answer(QueueOf(inst), answer);
}

void OvkAndroidAvCtrlAvrcpGetFolderItemsOnState(Instance* inst) {
  auto* r = Msg<AvCtrl0013>(inst);
  std::vector<bool> sent;
  uint16_t items, length;
  uint16_t count = r->recs ? r->count : 0;
  uint8_t* data = FolderItemsData(r->recs, count, &sent, &items, &length);
  // Only items that really went into the response are remembered, under the scope they were listed
  // for, so that a later play command can be confirmed at once. The UID starts six bytes into each
  // record.
  for (uint16_t i = 0; i < count; i++)
    if (sent[i]) AppendUid(inst, r->recs + (size_t)i * kItemRecordSize + 6, r->f6);
  LOGI("<%s %d> dataLen=%d, itemsCount=%d, prim->status=%d, total_len=%d", __func__, __LINE__,
       length, r->count, r->status, length);
  auto* k = NewRecord<OvkBtAvrcpPrim010d>(0x010D);
  k->connection = r->f2;
  k->items = items;
  k->uidCounter = r->f4;
  // The length follows the data pointer, so the kit never sees a length without a buffer.
  k->length = data ? length : 0;
  k->data = data;
  k->transaction = r->f9;
  k->status = r->status;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x8012);
}

void PlayItemAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0014>(inst);
  // The flag is clear when OvkAndroidAvCtrlBtAvrcpTgPlayInd has already responded, and then only
  // Android gets its answer. Clearing it after use limits one waiting command to one response.
  if (inst->tg.responsePending) {
    auto* k = NewRecord<OvkBtAvrcpPrim0106>(0x0106);
    k->connection = r->f2;
    memcpy(k->uid, r->bytes, 8);
    k->scope = r->f4;
    k->transaction = r->f6;
    k->status = r->f5;
    OvkBtAvrcpPut(k);
    inst->tg.responsePending = 0;
  }
  Answer(r->queue, 0x8013);
}

void AddToNowPlayingAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0015>(inst);
  // Uses the same flag as PlayItemAnswer, since both commands wait through the one function that
  // sets it.
  if (inst->tg.responsePending) {
    auto* k = NewRecord<OvkBtAvrcpPrim0112>(0x0112);
    k->connection = r->f2;
    k->status = r->f3;
    k->transaction = r->f4;
    OvkBtAvrcpPut(k);
    inst->tg.responsePending = 0;
  }
  Answer(r->queue, 0x8014);
}

void ChangePathAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0018>(inst);
  auto* k = NewRecord<OvkBtAvrcpPrim0108>(0x0108);
  k->connection = r->f2;
  k->items = r->f3;
  k->transaction = r->f5;
  k->status = r->f4;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x8017);
  // The remembered items of scope 1 belong to the folder being left. They are forgotten whatever
  // the status, which costs no more than a wait for Android on the next play command.
  RemoveAllUids(inst, 1);
}

void SearchAnswer(Instance* inst) {
  auto* r = Msg<AvCtrl0019>(inst);
  LOGI("<%s %d> status=%d, numberOfItems=%d", __func__, __LINE__, r->f6, r->f3);
  auto* k = NewRecord<OvkBtAvrcpPrim0107>(0x0107);
  k->connection = r->f2;
  k->uidCounter = r->f4;
  k->items = r->f3;
  k->status = r->f6;
  k->transaction = r->f5;
  OvkBtAvrcpPut(k);
  Answer(r->queue, 0x8018);
  // A new search makes the remembered results of scope 2 stale, so they are dropped once the
  // response and the answer are out.
  RemoveAllUids(inst, 2);
}

}  // namespace avctrl
