// AV control task, controller role: Android's requests to a remote target,
// the kit's confirmations, browsing results, setting texts and element
// attributes, and the remote target's notifications.
#include "av_ctrl_internal.h"

#include <btservice/records/av_ctrl_controller.h>

namespace avctrl {

// ---- controller requests (power on) ------------------------------------------------------
template <class K>
K* CtRequest(Instance* inst, uint16_t type, uint8_t conn) {
  // The layout K and the number type are given separately because several requests share one
  // layout. The queue set here is this task's own.
  auto* k = NewRecord<K>(type);
  k->queue = inst->queue;
  k->connection = conn;
  return k;
}
// Empty input gives null. Callers therefore take the count from the resulting pointer, so that a
// null block does not travel with a count above 0.
uint8_t* Copy(const void* p, size_t n) {
  if (!p || !n) return nullptr;
  auto* d = static_cast<uint8_t*>(OvkMemAlloc(n));
  memcpy(d, p, n);
  return d;
}

void CtRequestOn(Instance* inst) {
  uint16_t type = static_cast<uint16_t*>(inst->message)[0];
  // Remembered before the type is looked at, so that the controller's queue follows its latest
  // request. 0x35 is answered straight to its sender and leaves the stored queue as it is.
  if (type != 0x35) inst->ct.ctQueue = QueueOf(inst);
  void* k = nullptr;
  switch (type) {
    case 0x1D: {
      // This request names a device by address and not by connection, so it is built without
      // CtRequest.
      auto* r = Msg<AvCtrl001d>(inst);
      auto* c = NewRecord<OvkBtAvrcpPrim0003>(0x0003);
      c->lapWord = r->addr.lap;
      c->uapNapWord = UapNap(r->addr);
      k = c;
      break;
    }
    case 0x1E: {
      auto* r = Msg<AvCtrl001e>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0201>(inst, 0x0201, r->f2);
      c->a = r->f3;
      c->b = r->f4;
      c->c = r->f5;
      k = c;
      break;
    }
    case 0x1F:
    case 0x20: {
      auto* r = Msg<AvCtrl001f>(inst);
      // Both messages have the same layout; the type just picks the kit's request number. The
      // other paired cases below work the same way.
      auto* c = CtRequest<OvkBtAvrcpPrim0217>(inst, type == 0x1F ? 0x0217 : 0x0218, r->f2);
      c->data = Copy(r->data, r->len);
      c->length = c->data ? r->len : 0;
      k = c;
      break;
    }
    case 0x21: {
      auto* r = Msg<AvCtrl0021>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0202>(inst, 0x0202, r->f2);
      c->operationId = r->f3;
      c->state = r->f4;
      k = c;
      break;
    }
    case 0x22:
    case 0x24:
      k = CtRequest<OvkBtAvrcpPrim0203>(inst, type == 0x22 ? 0x020B : 0x0203,
                                        Msg<AvCtrl0022>(inst)->f2);
      break;
    case 0x23: {
      auto* r = Msg<AvCtrl0023>(inst);
      // A new answer starts: earlier results go.
      inst->ct.attr.pending = 0;
      // ParseElementAttributes resets its position at a fresh start but not the mask, so bits left
      // from an earlier answer would claim attributes that the new one does not hold.
      AttrResultsClear(&inst->ct.attr);
      auto* c = CtRequest<OvkBtAvrcpPrim020c>(inst, 0x020C, r->f2);
      c->scope = r->f3;
      memcpy(c->uid, r->bytes, 8);
      c->uidCounter = r->f5;
      c->mask = r->f6;
      k = c;
      break;
    }
    case 0x25:
    case 0x33: {
      auto* r = Msg<AvCtrl0025>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0204>(inst, type == 0x25 ? 0x0204 : 0x0216, r->f2);
      c->value = r->f3;
      k = c;
      break;
    }
    case 0x26:
    case 0x28: {
      auto* r = Msg<AvCtrl0026>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0205>(inst, type == 0x26 ? 0x0205 : 0x0209, r->f2);
      c->ids = Copy(r->data, r->len);
      c->count = c->ids ? r->len : 0;
      k = c;
      break;
    }
    case 0x27: {
      auto* r = Msg<AvCtrl0027>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0206>(inst, 0x0206, r->f2);
      c->attributeId = r->f3;
      c->ids = Copy(r->data, r->len);
      c->count = c->ids ? r->len : 0;
      k = c;
      break;
    }
    case 0x29: {
      auto* r = Msg<AvCtrl0029>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim020a>(inst, 0x020A, r->f2);
      // count is in pairs of two bytes, so 3 pairs copy 6 bytes, and the kit is given 3.
      c->pairs = Copy(r->recs, (size_t)r->count * 2);
      c->count = c->pairs ? r->count : 0;
      k = c;
      break;
    }
    case 0x2A: {
      auto* r = Msg<AvCtrl002a>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim020e>(inst, 0x020E, r->f2);
      // Same kit request as 0x31, with the scope fixed at 0. CtFolderItems tells the two answers
      // apart by that scope: 0 gives 0x803E, 1 to 3 give 0x803F.
      c->scope = 0;
      c->start = r->f3;
      c->end = r->f4;
      c->mask = r->f5;
      k = c;
      break;
    }
    case 0x31: {
      auto* r = Msg<AvCtrl0031>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim020e>(inst, 0x020E, r->f2);
      c->scope = r->f3;
      c->start = r->f4;
      c->end = r->f5;
      c->mask = r->f6;
      k = c;
      break;
    }
    case 0x2B:
    case 0x2C: {
      auto* r = Msg<AvCtrl002b>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0213>(inst, type == 0x2B ? 0x0213 : 0x0214, r->f2);
      c->playerId = r->f3;
      k = c;
      break;
    }
    case 0x2D:
    case 0x2E: {
      auto* r = Msg<AvCtrl002d>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim020f>(inst, type == 0x2D ? 0x0215 : 0x020F, r->f2);
      c->scope = r->f3;
      c->uidCounter = r->f4;
      memcpy(c->uid, r->bytes, 8);
      k = c;
      break;
    }
    case 0x2F:
    case 0x30: {
      auto* r = Msg<AvCtrl002f>(inst);
      // The confirmation is turned into 0x8043 or 0x8044 from what is noted here: the first byte
      // says that a request is waiting, the second that it was 0x2F. This has to be set before the
      // request goes to the kit.
      inst->ct.changePathWait[0] = 1;
      inst->ct.changePathWait[1] = type == 0x2F;
      auto* c = CtRequest<OvkBtAvrcpPrim0211>(inst, 0x0211, r->f2);
      c->uidCounter = r->f3;
      c->direction = type == 0x2F ? 0 : 1;
      memcpy(c->uid, r->bytes, 8);
      k = c;
      break;
    }
    case 0x32: {
      auto* r = Msg<AvCtrl0032>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0210>(inst, 0x0210, r->f2);
      // A null text is sent as an empty string, so the request has a text of its own either way.
      c->text = OvkStrDup(r->text ? r->text : "");
      k = c;
      break;
    }
    case 0x34: {
      auto* r = Msg<AvCtrl0034>(inst);
      auto* c = CtRequest<OvkBtAvrcpPrim0200>(inst, 0x0200, r->f2);
      // The count is taken while recs is still set; afterwards the block belongs to the request,
      // and the message's pointer is nulled so that it does not have two owners.
      c->count = r->recs ? r->count : 0;
      c->charsets = reinterpret_cast<uint16_t*>(r->recs);  // moves
      r->recs = nullptr;
      k = c;
      break;
    }
    case 0x35: {
      // No kit request is made for this one, so no confirmation will come: the answer is sent
      // here, and the return keeps the null k away from the put below.
      SendReleaseOf(Msg<AvCtrl0035>(inst)->f2);
      auto* a = NewRecord<AvCtrl804b>(0x804B);
      a->f1 = OVK_BT_AVRCP_RESULT_SUCCESS;
      ToAndroid(QueueOf(inst), a);
      return;
    }
    default:
      return;
  }
  OvkBtAvrcpPut(k);
}

// The answers while power is off: the confirmation with result 0x800A.
void CtRequestOff(Instance* inst) {
  uint16_t type = static_cast<uint16_t*>(inst->message)[0];
  uint16_t q = QueueOf(inst);
  // The connection is read through one layout for the other types, which relies on f2 lying at the
  // same place in their records. 0x1D carries an address instead, so 0 stands in.
  uint8_t conn = type == 0x1D ? 0 : static_cast<AvCtrl0022*>(inst->message)->f2;
  switch (type) {
    case 0x1D: {
      // The result's field differs between the answer records, so each case sets its own. The
      // answer numbers have to agree with those the confirmation handlers send while power is on.
      auto* m = NewRecord<AvCtrl8033>(0x8033);
      m->f8 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x1E: {
      auto* m = NewRecord<AvCtrl8035>(0x8035);
      m->f1 = conn;
      m->f3 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x1F:
    case 0x20: {
      auto* m = NewRecord<AvCtrl8049>(type == 0x1F ? 0x8049 : 0x804A);
      m->f1 = conn;
      m->f2 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x21: {
      auto* r = Msg<AvCtrl0021>(inst);
      auto* m = NewRecord<AvCtrl803d>(0x803D);
      m->f1 = conn;
      // The operation and its state are returned as in CtPassThrough, so the answer can be matched
      // to the key that was asked for.
      m->f2 = r->f3;
      m->f3 = r->f4;
      m->f4 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x22:
      Answer(q, 0x8009);
      break;
    case 0x23: {
      auto* m = NewRecord<AvCtrl8042>(0x8042);
      m->f1 = conn;
      m->f10 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x24:
    case 0x25: {
      auto* m = NewRecord<AvCtrl8037>(type == 0x24 ? 0x8037 : 0x8038);
      m->f1 = conn;
      m->f4 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x26:
    case 0x27: {
      auto* m = NewRecord<AvCtrl8039>(type == 0x26 ? 0x8039 : 0x803A);
      m->f1 = conn;
      m->f2 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x28: {
      auto* m = NewRecord<AvCtrl803b>(0x803B);
      m->f1 = conn;
      m->f4 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x2A: {
      auto* m = NewRecord<AvCtrl803e>(0x803E);
      m->f1 = conn;
      m->f2 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x31:
    case 0x32: {
      // 0x8040 is sent in the layout of 0x803F here, while CtSearch uses AvCtrl8040; f1 and f2
      // must stay in the same places in both.
      auto* m = NewRecord<AvCtrl803f>(type == 0x31 ? 0x803F : 0x8040);
      m->f1 = conn;
      m->f2 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x2B:
    case 0x2F:
    case 0x30: {
      // One layout serves three answers that CtSetAddressed and CtChangePath build from their own
      // records. This relies on f1 and f3 lying at the same places there.
      auto* m = NewRecord<AvCtrl8035>(type == 0x2B ? 0x8045 : type == 0x2F ? 0x8043 : 0x8044);
      m->f1 = conn;
      m->f3 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x2C: {
      auto* m = NewRecord<AvCtrl8046>(0x8046);
      m->f1 = conn;
      m->f8 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x29:
    case 0x2D:
    case 0x2E:
    case 0x33:
    case 0x34: {
      // These five requests are answered with nothing but connection and result, so one record
      // layout is enough.
      uint16_t t = type == 0x29   ? 0x803C
                   : type == 0x2D ? 0x8047
                   : type == 0x2E ? 0x8041
                   : type == 0x33 ? 0x8048
                                  : 0x8034;
      auto* m = NewRecord<AvCtrl8030>(t);
      m->f1 = conn;
      m->f2 = kOffResult;
      ToAndroid(q, m);
      break;
    }
    case 0x35: {
      auto* a = NewRecord<AvCtrl804b>(0x804B);
      a->f1 = kOffResult;
      ToAndroid(q, a);
      break;
    }
    default:
      break;
  }
}

// ---- controller confirmations -------------------------------------------------------------
void CtResultOnly(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8200>(inst);
  // The confirmation's type picks the answer: 0x8200 ends request 0x34, 0x8208 ends 0x29 and
  // 0x820B ends 0x2E. What remains is taken as the end of 0x2D.
  uint16_t t = e->type == 0x8200   ? 0x8034
               : e->type == 0x8208 ? 0x803C
               : e->type == 0x820B ? 0x8041
                                   : 0x8047;
  auto* m = NewRecord<AvCtrl8030>(t);
  m->f1 = e->connection;
  m->f2 = e->result;
  ToController(inst, m);
}
void CtCapabilities(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8201>(inst);
  auto* m = NewRecord<AvCtrl8035>(0x8035);
  m->f1 = e->connection;
  m->f2 = e->value;
  m->f3 = e->result;
  ToController(inst, m);
}
void CtPlayStatus(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8202>(inst);
  auto* m = NewRecord<AvCtrl8036>(0x8036);
  m->f1 = e->connection;
  m->f2 = e->length;
  m->f3 = e->position;
  m->f4 = e->playStatus;
  m->f5 = e->result;
  ToController(inst, m);
}
void CtList(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8203>(inst);
  auto* m = NewRecord<AvCtrl8037>(e->type == 0x8203 ? 0x8037 : 0x8038);
  m->f1 = e->connection;
  // The ids are copied, so the answer does not depend on the confirmation's memory. The length
  // follows the copy: without ids it is 0.
  m->data = Copy(e->ids, e->count);
  m->len = m->data ? e->count : 0;
  m->f4 = e->result;
  ToController(inst, m);
}
void CtCurrentValues(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8207>(inst);
  auto* m = NewRecord<AvCtrl803b>(0x803B);
  m->f1 = e->connection;
  // count is in pairs, the copy in bytes, hence the factor 2; CtNotification does the same for
  // changed settings.
  m->recs = Copy(e->pairs, (size_t)e->count * 2);
  m->count = m->recs ? e->count : 0;
  m->f4 = e->result;
  ToController(inst, m);
}
void CtPassThrough(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8209>(inst);
  auto* m = NewRecord<AvCtrl803d>(0x803D);
  m->f1 = e->connection;
  m->f2 = e->operationId;
  m->f3 = e->state;
  m->f4 = e->result;
  ToController(inst, m);
}
void CtSearch(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim820c>(inst);
  auto* m = NewRecord<AvCtrl8040>(0x8040);
  m->f1 = e->connection;
  m->f2 = e->result;
  // The counter and the number of hits are filled in on success alone; on failure the answer
  // carries the result and the connection.
  if (ResultOf(e->result, e->supplier) == kSuccess) {
    m->f3 = e->uidCounter;
    m->f5 = e->items;
  }
  ToController(inst, m);
}
void CtChangePath(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim820e>(inst);
  uint8_t pending = inst->ct.changePathWait[0], up = inst->ct.changePathWait[1];
  // Both notes are cleared before the early return, so one request cannot be answered twice.
  inst->ct.changePathWait[0] = inst->ct.changePathWait[1] = 0;
  bool ok = ResultOf(e->result, e->supplier) == kSuccess;
  // A success that nobody waits for is dropped. A failure is passed on even then, and goes out as
  // 0x8044, because the direction note reads 0.
  if (ok && !pending) return;
  auto* m = NewRecord<AvCtrl8043>(up ? 0x8043 : 0x8044);
  m->f1 = e->connection;
  m->f2 = ok ? e->items : 0;
  m->f3 = e->result;
  ToController(inst, m);
}
void CtSetAddressed(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8210>(inst);
  auto* m = NewRecord<AvCtrl8045>(0x8045);
  m->f1 = e->connection;
  // The player id is passed on after a success; a failure reports 0 together with the result.
  m->f2 = ResultOf(e->result, e->supplier) == kSuccess ? e->playerId : 0;
  m->f3 = e->result;
  ToController(inst, m);
}
void OvkAndroidAvCtrlBtAvrcpCtSetBrowsedPlayerCfm(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8211>(inst);
  auto* m = NewRecord<AvCtrl8046>(0x8046);
  m->f1 = e->connection;
  m->f8 = e->result;
  if (ResultOf(e->result, e->supplier) == kSuccess) {
    if (e->depth == 0) {
      LOGI(" <%s %d> prim->folderDept = %d", __func__, __LINE__, e->depth);
      // Depth 0 has no folder names, so the path is given as "root": 5 bytes are copied with the
      // NUL, but the length says 4, as the branch below also leaves its NUL out of the length.
      m->data = Copy("root", 5);
      m->len = 4;
    } else if (e->names && e->namesLength) {
      LOGI(" <%s %d> prim->folderDept = %d", __func__, __LINE__, e->depth);
      // The names come without a closing NUL, so one byte more is allocated for it. With a depth
      // but no names, data is not set and the other values still go out.
      m->data = static_cast<uint8_t*>(OvkMemAlloc(e->namesLength + 1u));
      memcpy(m->data, e->names, e->namesLength);
      m->data[e->namesLength] = 0;
      m->len = e->namesLength;
    } else {
      LOGI(" <%s %d> prim->folderDept = %d, prim->folderNamesLen=%d", __func__, __LINE__,
           e->depth, e->namesLength);
    }
    m->f2 = e->uidCounter;
    m->f3 = (uint16_t)e->items;
    m->f4 = e->charset;
    m->f5 = e->depth;
  }
  ToController(inst, m);
}
void CtValue(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8213>(inst);
  auto* m = NewRecord<AvCtrl8048>(0x8048);
  m->f1 = e->connection;
  m->f2 = e->value;
  ToController(inst, m);
}
void CtInfo(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8205>(inst);
  auto* m = NewRecord<AvCtrl8049>(e->type == 0x8214 ? 0x8049 : 0x804A);
  m->f1 = e->connection;
  m->f2 = e->result;
  if (ResultOf(e->result, e->supplier) == kSuccess) {
    // The data goes along on success alone, as a copy owned by the answer, and the length is 0
    // when there is none.
    m->data = Copy(e->data, e->length);
    m->len = m->data ? e->length : 0;
  }
  ToController(inst, m);
}

// ---- browsing results ---------------------------------------------------------------------
void CtFolderItems(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim820a>(inst);
  bool ok = ResultOf(e->result, e->supplier) == kSuccess;
  if (e->scope == 0) {
    auto* m = NewRecord<AvCtrl803e>(0x803E);
    m->f1 = e->connection;
    m->f2 = e->result;
    if (ok) {
      Buffer b;
      m->f3 = e->uidCounter;
      // Missing data is parsed with length 0, whatever length the confirmation states. The
      // returned count has one byte, so no more than 255 players are reported.
      m->f4 = MediaPlayerRecords(e->data, e->data ? e->length : 0, &b);
      // The length is read before release(), which sets it back to 0.
      m->len = (uint16_t)b.length;
      m->data = b.release();
    }
    ToController(inst, m);
    return;
  }
  // Scopes 1 to 3 share the answer 0x803F. For a higher scope nothing is sent.
  if (e->scope > 3) return;
  auto* m = NewRecord<AvCtrl803f>(0x803F);
  m->f1 = e->connection;
  m->f2 = e->result;
  if (ok) {
    // Folders and elements arrive mixed in one listing but leave in two separate blocks with their
    // own counts. The order within each kind is kept, the order between the kinds is not.
    Buffer folders, elements;
    m->f3 = e->uidCounter;
    FolderRecords(e->data, e->data ? e->length : 0, e->items, &folders, &m->f4, &elements,
                  &m->f5);
    m->len1 = (uint16_t)folders.length;
    m->data1 = folders.release();
    m->len2 = (uint16_t)elements.length;
    m->data2 = elements.release();
  }
  ToController(inst, m);
}

void CtTextFragment(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8216>(inst);
  bool attributes = e->type == 0x8216;
  // The request for the next part goes back on the connection the fragment came from: 0x0207 for
  // attribute texts, 0x0208 for value texts.
  auto* c = CtRequest<OvkBtAvrcpPrim0204>(inst, attributes ? 0x0207 : 0x0208, e->connection);
  if (attributes) {
    // The texts are appended before the answer because the answer depends on them: 1 asks the kit
    // to go on, 0, sent once the list has grown past the mark, does not. Value texts go on
    // regardless of their number, so there the answer is put first.
    bool overTen = TextListAppend(&inst->ct.attrTexts, e->data ? e->length : 0, e->data);
    c->value = overTen ? 0 : 1;
    OvkBtAvrcpPut(c);
    return;
  }
  c->value = 1;
  OvkBtAvrcpPut(c);
  TextListAppend(&inst->ct.valueTexts, e->data ? e->length : 0, e->data);
}

void CtTexts(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8205>(inst);
  bool attributes = e->type == 0x8205;
  TextNode** list = attributes ? &inst->ct.attrTexts : &inst->ct.valueTexts;
  auto* m = NewRecord<AvCtrl8039>(attributes ? 0x8039 : 0x803A);
  m->f1 = e->connection;
  m->f2 = e->result;
  if (ResultOf(e->result, e->supplier) == kSuccess) {
    // The last part is joined to what CtTextFragment gathered, so the buffer holds the texts of
    // the whole answer in order. The list is freed once they are copied out, and the next answer
    // starts with an empty one.
    TextListAppend(list, e->data ? e->length : 0, e->data);
    m->data = TextListBuffer(*list, &m->len);
    TextListFree(list);
  }
  ToController(inst, m);
}

void CtAttributeFragment(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim8224>(inst);
  // The final flag is 0, so a value cut off here stays unconverted in ct.attr until the next
  // fragment or CtAttributes brings the rest. An answer of three parts runs through here twice and
  // ends in CtAttributes.
  ParseElementAttributes(&inst->ct.attr, e->count, e->data ? e->length : 0, e->data, e->offset, 0);
  auto* c = CtRequest<OvkBtAvrcpPrim0204>(inst, 0x020D, e->connection);
  c->value = 1;
  OvkBtAvrcpPut(c);
}

void CtAttributes(Instance* inst) {
  auto* e = Msg<OvkBtAvrcpPrim820d>(inst);
  auto* m = NewRecord<AvCtrl8042>(0x8042);
  m->f1 = e->connection;
  m->f10 = e->result;
  if (ResultOf(e->result, e->supplier) == kSuccess) {
    AttrParser* s = &inst->ct.attr;
    // The final flag is 1: a text that is still incomplete is converted as far as it came. If no
    // fragment went before, pending is 0 and this call reads the answer from its start.
    ParseElementAttributes(s, e->count, e->data ? e->length : 0, e->data, e->offset, 1);
    m->f2 = s->mask;
    m->text1 = s->title;
    m->text2 = s->artist;
    m->text3 = s->album;
    m->text4 = s->genre;
    // The strings now belong to the message. Without this step AttrResultsClear below would free
    // them while the message still points to them.
    s->title = s->artist = s->album = s->genre = nullptr;  // moved
    m->f6 = s->trackNumber;
    m->f7 = s->totalTracks;
    m->f9 = s->playingTime;
  }
  inst->ct.attr.pending = 0;
  // This also runs after a failure, where it throws away what earlier fragments had gathered, so
  // the next answer does not start with old texts.
  AttrResultsClear(&inst->ct.attr);
  ToController(inst, m);
}

// ---- notifications of the remote target ----------------------------------------------------
void CtNotification(Instance* inst) {
  uint16_t type = static_cast<uint16_t*>(inst->message)[0];
  void* out = nullptr;
  switch (type) {
    case 0x8218: {
      auto* e = Msg<OvkBtAvrcpPrim8218>(inst);
      for (uint8_t i = 0; e->pairs && i < e->count; i++)
        LOGI("<%s %d> prim->attValPair=%d, attribId=%d,  valueId=%d",
             "OvkAndroidAvCtrlBtAvrcpCtPasSetInd", __LINE__, i, e->pairs[2 * i],
             e->pairs[2 * i + 1]);
      auto* m = NewRecord<AvCtrl804e>(0x804E);
      m->f1 = e->connection;
      // The pairs are copied, two bytes for each, and the count falls to 0 if none came.
      m->recs = Copy(e->pairs, (size_t)e->count * 2);
      m->count = m->recs ? e->count : 0;
      out = m;
      break;
    }
    case 0x8219: {
      auto* e = Msg<OvkBtAvrcpPrim8213>(inst);
      auto* m = NewRecord<AvCtrl804f>(0x804F);
      m->f1 = e->connection;
      m->f2 = e->value;
      out = m;
      break;
    }
    case 0x821B:
    case 0x821D:
    case 0x8221: {
      auto* e = Msg<OvkBtAvrcpPrim821b>(inst);
      // Three notifications with one value share a layout: 0x821B becomes 0x8050, 0x821D becomes
      // 0x8052 and 0x8221 becomes 0x8056.
      auto* m = NewRecord<AvCtrl8050>(type == 0x821B ? 0x8050 : type == 0x821D ? 0x8052 : 0x8056);
      m->f1 = e->connection;
      m->f2 = e->value;
      out = m;
      break;
    }
    case 0x821C: {
      auto* e = Msg<OvkBtAvrcpPrim821c>(inst);
      auto* m = NewRecord<AvCtrl8051>(0x8051);
      // In this record the connection travels in the field called result; the notified value is in
      // f2.
      m->result = e->connection;
      m->f2 = e->value;
      out = m;
      break;
    }
    case 0x821E: {
      auto* e = Msg<OvkBtAvrcpPrim821e>(inst);
      auto* m = NewRecord<AvCtrl8053>(0x8053);
      m->f1 = e->connection;
      memcpy(m->bytes, e->uid, 8);
      out = m;
      break;
    }
    case 0x821F:
    case 0x8220:
    case 0x8222:
    case 0x8223: {
      auto* e = Msg<OvkBtAvrcpPrim821b>(inst);
      // These four say just that something changed. The connection is passed on, in the field
      // called value, and the number of the message tells which change it was.
      auto* m = NewRecord<AvCtrl8054>(type == 0x821F   ? 0x8054
                                : type == 0x8220 ? 0x8055
                                : type == 0x8222 ? 0x8057
                                                 : 0x8058);
      m->value = e->connection;
      out = m;
      break;
    }
    case 0x8225: {
      auto* e = Msg<OvkBtAvrcpPrim8225>(inst);
      auto* m = NewRecord<AvCtrl8059>(0x8059);
      m->f1 = e->connection;
      m->f2 = e->playerId;
      m->f3 = e->uidCounter;
      out = m;
      break;
    }
    default:
      return;
  }
  // Notifications are not answers to a request, so they go to Android's fixed queue and not
  // through ToController like the confirmations. An unknown type has returned before this, so out
  // is set here.
  ToAndroid(AV_CTRL_ANDROID_QUEUE, out);
}

}  // namespace avctrl
