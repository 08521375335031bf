// Now playing: the device's media item and playback attributes, kept in the
// control session and handed to the host as parameter-list Parcels; artwork
// and the playback queue list arrive as file transfers.
#include <iap2vendor/iAP2SessCtrl.h>

#include <stdlib.h>

#include "control_internal.h"
#include "iap2_log.h"

namespace {

// The packet parser and packet maker carry the session as a plain void pointer, so each callback
// below turns it back here.
iAP2ControlSession_t* ctl(void* s) { return static_cast<iAP2ControlSession_t*>(s); }

// Row count, not an id bound: media ids run from 0 to 27 but 20 has no row, which leaves 27 rows.
// Code that indexes by media id therefore checks against 28 instead.
constexpr int32_t kMediaRows = 27;
// Playback ids 0 to 16 have no gap, so this one number serves as row count and as id bound.
constexpr int32_t kPlaybackRows = 17;
constexpr uint16_t kArtworkId = 26;
constexpr uint16_t kQueueListId = 15;
constexpr uint16_t kLibraryUidId = 8;

// Text slots of the playback attributes (the media item's: mediaItemTextSlot).
int playbackTextSlot(uint16_t id) {
  // Packs the four scattered text ids into consecutive rows of npPlaybackText; id 8, for instance,
  // lives in row 1. Callers must test for -1 before indexing.
  switch (id) {
    case 7: return 0;
    case 8: return 1;
    case 10: return 2;
    case 16: return 3;
    default: return -1;
  }
}

// ---- media item parsers ----

int32_t iAP2ControlNowPlayingParseItemSmall(uint8_t* d, int32_t len, uint16_t type, void* s,
                                            uint8_t, uint16_t id) {
  // npMedia32 is indexed by the attribute id itself, not by table row, so the bound is the highest
  // id plus one.
  if (id >= 28) return 0;
  uint32_t v = 0;
  // Decoding goes through a local, so a value that can't be read leaves the one from an earlier
  // update in place.
  if (!iap2ctl::readSmallValue(d, len, type, &v)) return 0;
  ctl(s)->npMedia32[id] = v;
  return 1;
}
int32_t iAP2ControlNowPlayingParseItemU64(uint8_t* d, int32_t len, uint16_t type, void* s, uint8_t,
                                          uint16_t id) {
  if (id >= 28) return 0;
  uint64_t v = 0;
  // Anything but a full 8-byte result is rejected before the session is touched, so npMedia64
  // never takes a partly decoded number.
  if (iAP2SessionPacketParseDataByType(d, len, type, &v, 8) != 8) return 0;
  ctl(s)->npMedia64[id] = v;
  return 8;
}
int32_t iAP2ControlNowPlayingParseItemText(uint8_t* d, int32_t len, uint16_t type, void* s,
                                           uint8_t, uint16_t id) {
  int slot = iap2ctl::mediaItemTextSlot(id);
  if (slot < 0) return 0;
  char* out = ctl(s)->npMediaText[slot];
  // An empty text is a real update: it clears the slot, so that the previous item's text isn't
  // reported for the new one.
  if (len < 1) {
    out[0] = 0;
    return 0;
  }
  return iAP2SessionPacketParseDataByType(d, len, type, out, 1024);
}
int32_t iAP2ControlNowPlayingParseItemMediaType(uint8_t* d, int32_t len, uint16_t, void* s,
                                                uint8_t, uint16_t) {
  // The value is a list of up to four one-byte entries, with 0xFF marking an unused place. The
  // refill comes first so that a shorter list doesn't keep the tail of a longer one: bytes 0 and 3
  // leave 0, 3, 0xFF, 0xFF. Bytes past the fourth are dropped.
  uint8_t* places = ctl(s)->npMediaType;
  memset(places, 0xFF, 4);
  int32_t n = len < 4 ? len : 4;
  for (int32_t i = 0; i < n; ++i) places[i] = d[i];
  return n;
}

// The leading 0 is the row's used flag. Template rows start unused, which lets usedInTable tell
// later whether an attribute came with the current update.
#define ITEM(id, type, cb) {0, id, type, 0, nullptr, cb}
#define SMALL(id, type) ITEM(id, type, iAP2ControlNowPlayingParseItemSmall)
#define U64(id) ITEM(id, kiAP2ParamTypeUint64, iAP2ControlNowPlayingParseItemU64)
#define TEXT(id) ITEM(id, kiAP2ParamTypeUtf8, iAP2ControlNowPlayingParseItemText)
// Template that binds each media id to its wire type and parser. It is const and shared, so a
// parse works on a copy. A new row needs kMediaRows raised, a parser that accepts its id, and a
// matching id test in the getter for its type, or the host receives a count of 0 for it.
const iAP2SessionPacketParam_st iAP2MediaAttrParseList[kMediaRows] = {
    U64(0),
    TEXT(1),
    ITEM(2, kiAP2ParamTypeEnum, iAP2ControlNowPlayingParseItemMediaType),
    SMALL(3, kiAP2ParamTypeEnum),
    SMALL(4, kiAP2ParamTypeUint32),
    U64(5),
    TEXT(6),
    SMALL(7, kiAP2ParamTypeUint16),
    SMALL(8, kiAP2ParamTypeUint16),
    SMALL(9, kiAP2ParamTypeUint16),
    SMALL(10, kiAP2ParamTypeUint16),
    U64(11),
    TEXT(12),
    U64(13),
    TEXT(14),
    U64(15),
    TEXT(16),
    U64(17),
    TEXT(18),
    SMALL(19, kiAP2ParamTypeBool),
    SMALL(21, kiAP2ParamTypeBool),
    SMALL(22, kiAP2ParamTypeBool),
    SMALL(23, kiAP2ParamTypeBool),
    SMALL(24, kiAP2ParamTypeBool),
    SMALL(25, kiAP2ParamTypeBool),
    SMALL(26, kiAP2ParamTypeUint8),
    SMALL(27, kiAP2ParamTypeUint16),
};
#undef U64
#undef TEXT

// ---- playback parsers ----

int32_t iAP2ControlNowPlayingParsePbSmall(uint8_t* d, int32_t len, uint16_t type, void* s, uint8_t,
                                          uint16_t id) {
  // npPlayback32 is indexed by attribute id, so an id past the last row must not reach the store.
  if (id >= kPlaybackRows) return 0;
  uint32_t v = 0;
  if (!iap2ctl::readSmallValue(d, len, type, &v)) return 0;
  ctl(s)->npPlayback32[id] = v;
  return 1;
}
int32_t iAP2ControlNowPlayingParsePbU64(uint8_t* d, int32_t len, uint16_t type, void* s, uint8_t,
                                        uint16_t) {
  // The id is ignored because 11 is the only 64-bit row in the playback table; a second one would
  // need its own storage, as both would write npPlayback64.
  uint64_t v = 0;
  if (iAP2SessionPacketParseDataByType(d, len, type, &v, 8) != 8) return 0;
  ctl(s)->npPlayback64 = v;
  return 8;
}
int32_t iAP2ControlNowPlayingParsePbText(uint8_t* d, int32_t len, uint16_t type, void* s, uint8_t,
                                         uint16_t id) {
  int slot = playbackTextSlot(id);
  if (slot < 0) return 0;
  char* out = ctl(s)->npPlaybackText[slot];
  // As with media text, an empty value wipes the slot instead of leaving stale text behind.
  if (len < 1) {
    out[0] = 0;
    return 0;
  }
  return iAP2SessionPacketParseDataByType(d, len, type, out, 1024);
}

#define SMALL_PB(id, type) ITEM(id, type, iAP2ControlNowPlayingParsePbSmall)
#define TEXT_PB(id) ITEM(id, kiAP2ParamTypeUtf8, iAP2ControlNowPlayingParsePbText)
// Playback counterpart of the media template, copied before each parse. Here row number and id
// coincide.
const iAP2SessionPacketParam_st iAP2PlaybackAttrParseList[kPlaybackRows] = {
    SMALL_PB(0, kiAP2ParamTypeEnum),
    SMALL_PB(1, kiAP2ParamTypeUint32),
    SMALL_PB(2, kiAP2ParamTypeUint32),
    SMALL_PB(3, kiAP2ParamTypeUint32),
    SMALL_PB(4, kiAP2ParamTypeUint32),
    SMALL_PB(5, kiAP2ParamTypeEnum),
    SMALL_PB(6, kiAP2ParamTypeEnum),
    TEXT_PB(7),
    TEXT_PB(8),
    SMALL_PB(9, kiAP2ParamTypeBool),
    TEXT_PB(10),
    ITEM(11, kiAP2ParamTypeUint64, iAP2ControlNowPlayingParsePbU64),
    SMALL_PB(12, kiAP2ParamTypeUint16),
    SMALL_PB(13, kiAP2ParamTypeBool),
    SMALL_PB(14, kiAP2ParamTypeBool),
    SMALL_PB(15, kiAP2ParamTypeUint8),
    TEXT_PB(16),
};
#undef SMALL_PB
#undef TEXT_PB
#undef SMALL
#undef ITEM

// ---- getters ----

void iAP2ControlNowPlayingMediaGetParamUint32(void* session, uint16_t id, android::Parcel* p) {
  iAP2ControlSession_t* s = ctl(session);
  // Id 2 is the one attribute with several values: a first pass counts the places that aren't
  // 0xFF, a second writes them. Stored places 0, 3, 0xFF, 0xFF give 2, 0, 3 in the Parcel.
  if (id == 2) {
    int32_t n = 0;
    for (uint8_t v : s->npMediaType)
      if (v < 255) ++n;
    p->writeInt32(n);
    for (uint8_t v : s->npMediaType)
      if (v < 255) p->writeInt32(v);
    return;
  }
  // Lists the ids whose rows use the small-value parser. The test also guards the array index, and
  // a refused id still writes a count of 0 so that the reader of the Parcel stays in step.
  bool served = id == 3 || id == 4 || (id >= 7 && id <= 10) || id == 19 || (id >= 21 && id <= 27);
  if (!served) {
    p->writeInt32(0);
    return;
  }
  p->writeInt32(1);
  p->writeInt32(int32_t(s->npMedia32[id]));
}
void iAP2ControlNowPlayingMediaGetParamUint64(void* session, uint16_t id, android::Parcel* p) {
  // These are the ids of the media table's 64-bit rows; for others a count of 0 stands in for the
  // value.
  if (!(id == 0 || id == 5 || id == 11 || id == 13 || id == 15 || id == 17)) {
    p->writeInt32(0);
    return;
  }
  p->writeInt32(1);
  p->writeInt64(int64_t(ctl(session)->npMedia64[id]));
}
void iAP2ControlNowPlayingMediaGetParamStr(void* session, uint16_t id, android::Parcel* p) {
  int slot = iap2ctl::mediaItemTextSlot(id);
  if (slot < 0) {
    p->writeInt32(0);
    return;
  }
  p->writeInt32(1);
  p->writeString16(android::String16(ctl(session)->npMediaText[slot]));
}
// Neither attribute table has a row of group type, so there is nothing to write; the function
// fills the fourth place in the getter set.
void iAP2ControlNowPlayingMediaGetParamGroup(void*, uint16_t, android::Parcel*) {}

void iAP2ControlNowPlayingPlaybackGetParamUint32(void* session, uint16_t id, android::Parcel* p) {
  // The gaps are the text ids 7, 8, 10 and 16 and the 64-bit id 11, which have their own getters.
  // The highest id let through is 15, inside the array.
  bool served = id <= 6 || id == 9 || (id >= 12 && id <= 15);
  if (!served) {
    p->writeInt32(0);
    return;
  }
  p->writeInt32(1);
  p->writeInt32(int32_t(ctl(session)->npPlayback32[id]));
}
void iAP2ControlNowPlayingPlaybackGetParamUint64(void* session, uint16_t id, android::Parcel* p) {
  if (id != 11) {
    p->writeInt32(0);
    return;
  }
  p->writeInt32(1);
  p->writeInt64(int64_t(ctl(session)->npPlayback64));
}
void iAP2ControlNowPlayingPlaybackGetParamStr(void* session, uint16_t id, android::Parcel* p) {
  int slot = playbackTextSlot(id);
  if (slot < 0) {
    p->writeInt32(0);
    return;
  }
  p->writeInt32(1);
  p->writeString16(android::String16(ctl(session)->npPlaybackText[slot]));
}
void iAP2ControlNowPlayingPlaybackGetParamGroup(void*, uint16_t, android::Parcel*) {}

// The packet maker takes one getter per value kind, in the order 32-bit, 64-bit, text, group; the
// order of the entries must match the struct.
const iAP2SessionPacketGetter_st iAP2ControlNowPlayingMediaParamCb = {
    iAP2ControlNowPlayingMediaGetParamUint32, iAP2ControlNowPlayingMediaGetParamUint64,
    iAP2ControlNowPlayingMediaGetParamStr, iAP2ControlNowPlayingMediaGetParamGroup};
const iAP2SessionPacketGetter_st iAP2ControlNowPlayingPlaybackParamCb = {
    iAP2ControlNowPlayingPlaybackGetParamUint32, iAP2ControlNowPlayingPlaybackGetParamUint64,
    iAP2ControlNowPlayingPlaybackGetParamStr, iAP2ControlNowPlayingPlaybackGetParamGroup};

// Looks at the working copy of a table after a parse, not at the session. The session keeps values
// from earlier updates, so a stored value alone doesn't show that the attribute arrived this time.
bool usedInTable(const iAP2SessionPacketParam_st* table, int32_t count, uint16_t id) {
  for (int32_t i = 0; i < count; ++i)
    if (table[i].id == id) return table[i].used == 1;
  return false;
}

// ---- file transfers ----

// Queue-list transfer record: the transfer id and the library it belongs to.
struct QueueListRecord {
  uint8_t transferId;
  // Fills the gap after the one-byte id: 1 + 3 + 1024 gives the 1028 bytes asserted below.
  uint8_t pad[3];
  char libraryUid[1024];
};
static_assert(sizeof(QueueListRecord) == 1028, "queue-list record");

// Both transfer callbacks call this as their last step, after their final use of the transfer and
// its buffer.
void endTransfer(iAP2ControlSession_t* s, iAP2FileTransfer_st* xfer) {
  if (s != nullptr && s->FileTransferEnd_cb != nullptr) s->FileTransferEnd_cb(xfer);
}

}  // namespace

extern "C" {

// Runs for artwork transfers opened by iAP2ControlNowPlayingUpdates. Only the received state
// produces an event. Data is announced with its id and size in the Parcel and the buffer pointer
// as a separate argument; a transfer of zero bytes becomes a different event with no pointer.
void _iAP2ControlNowPlayingGotDataCB(iAP2FileTransfer_st* xfer, void*) {
  if (xfer == nullptr) return;
  iAP2ControlSession_t* s = iap2ctl::session(xfer->link);
  if (s == nullptr) return;
  iAP2CtrlSess_LogDbg(s, " %s %d buffId %d state %d total %llu received %llu flags 0x%x", __func__,
                      __LINE__, xfer->buffId, xfer->state, (unsigned long long)xfer->total,
                      (unsigned long long)xfer->buffSize, xfer->flags);
  if (xfer->state != kiAP2FileXferStateReceived) return;
  android::Parcel parcel;
  if (xfer->buffSize != 0) {
    parcel.writeInt32(xfer->buffId);
    parcel.writeInt32(int32_t(xfer->buffSize));
    iAP2CtrlSess_Notify(s, kiAP2EventArtwork, 0, reinterpret_cast<intptr_t>(xfer->pBuff), &parcel);
  } else {
    // Hand-built parameter list: the number of parameters, then for each its id, type, value count
    // and values. For buffId 130 it reads 2; 28, blob, 0; 26, uint8, 1, 130. Id 28 lies just past
    // the media table's last id, and its count of 0 says that there are no bytes.
    parcel.writeInt32(2);
    parcel.writeInt32(28);
    parcel.writeInt32(kiAP2ParamTypeBlob);
    parcel.writeInt32(0);
    parcel.writeInt32(kArtworkId);
    parcel.writeInt32(kiAP2ParamTypeUint8);
    parcel.writeInt32(1);
    parcel.writeInt32(xfer->buffId);
    iAP2CtrlSess_Notify(s, kiAP2EventEmptyArtwork, 0, 0, &parcel);
  }
  // The debug dump stops at 32 bytes, and it must come before the transfer is ended because it
  // reads the buffer.
  if (s->dataDebug && xfer->pBuff != nullptr && xfer->buffSize != 0)
    iAP2CtrlSess_LogDump(s, xfer->pBuff, uint32_t(xfer->buffSize < 32 ? xfer->buffSize : 32));
  endTransfer(s, xfer);
}

// Turns a received queue list into one parameter-list Parcel: the library text if a record came
// along, the transfer id, then the list of 64-bit identifiers. In other states it returns early
// and leaves the record owned and registered.
void _iAP2ControlNowPlayingParsePbQueueListGotDataCB(iAP2FileTransfer_st* xfer, void* userInfo) {
  if (xfer == nullptr) return;
  iAP2ControlSession_t* s = iap2ctl::session(xfer->link);
  if (s == nullptr) return;
  iAP2CtrlSess_LogDbg(s, " %s %d buffId %d state %d received %llu", __func__, __LINE__,
                      xfer->buffId, xfer->state, (unsigned long long)xfer->buffSize);
  if (xfer->state != kiAP2FileXferStateReceived) return;
  auto* record = static_cast<QueueListRecord*>(userInfo);
  // Entries are 8 bytes each, and a trailing remainder is ignored: 20 bytes give 2 entries. A null
  // buffer gives an empty list, which is still reported with a count of 0.
  uint64_t n = xfer->pBuff != nullptr ? xfer->buffSize / 8 : 0;
  android::Parcel parcel;
  // The first number must match the parameters that follow. Without a record, which happens when
  // its allocation failed, the text parameter with id 2 is left out and the count drops from 3 to
  // 2.
  parcel.writeInt32(record != nullptr ? 3 : 2);
  if (record != nullptr) {
    parcel.writeInt32(2);
    parcel.writeInt32(kiAP2ParamTypeUtf8);
    parcel.writeInt32(1);
    parcel.writeString16(android::String16(record->libraryUid));
  }
  parcel.writeInt32(0);
  parcel.writeInt32(kiAP2ParamTypeUint8);
  parcel.writeInt32(1);
  parcel.writeInt32(xfer->buffId);
  parcel.writeInt32(1);
  parcel.writeInt32(kiAP2ParamTypeUint64);
  parcel.writeInt32(int32_t(n));
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    // Entries are big-endian on the wire, so each is assembled byte by byte instead of being read
    // in place as a native integer.
    iAP2SessionPacketCpUint8BeToUint64(&v, xfer->pBuff + i * 8);
    parcel.writeInt64(int64_t(v));
  }
  iAP2CtrlSess_Notify(s, kiAP2EventPlaybackQueueList, 0, 0, &parcel);
  // The record belongs to this transfer alone.
  iAP2FileSessionDisownUserInfo(record);
  free(record);
  // The record is gone by now; clearing the pointer keeps whatever handles the transfer next,
  // starting with the end callback, from reaching freed memory.
  xfer->userInfo = nullptr;
  endTransfer(s, xfer);
}

// Takes no lock itself; iAP2ControlNowPlaying_InitAttributes calls it with nowPlayingLock held.
// Any nonzero flag is stored as 1, and ids of 28 or more are ignored.
void iAP2ControlNowPlayingSetUsedFlagMediaList(iAP2ControlSession_t* s, uint16_t id, int8_t flag) {
  if (s == nullptr) return;
  iAP2CtrlSess_LogDbg(s, "%s paramIndex %d flag %d ", __func__, id, flag);
  if (id < 28) s->npMediaRequest[id] = flag ? 1 : 0;
}

void iAP2ControlNowPlayingSetUsedFlagPlaybackList(iAP2ControlSession_t* s, uint16_t id,
                                                  int8_t flag) {
  if (s == nullptr) return;
  iAP2CtrlSess_LogDbg(s, "%s paramIndex %d flag %d ", __func__, id, flag);
  if (id < kPlaybackRows) s->npPlaybackRequest[id] = flag ? 1 : 0;
}

// Turns the host's attribute switches into the request flags that the start message reads, so it
// has to run before that message is built. Without session info all switches count as off: media
// id 0 is then the only attribute requested.
void iAP2ControlNowPlaying_InitAttributes(iAP2ControlSession_t* s) {
  if (s == nullptr) return;
  // Position i in the host's media switches stands for the id at position i here, so the order is
  // part of the interface: switch 3 controls id 7. Ids missing from this list can be parsed but
  // aren't requested.
  static const uint16_t kSwitchedMedia[16] = {1, 4, 6, 7, 8, 9, 10, 12,
                                              16, 18, 21, 22, 23, 24, 26, 27};
  int32_t media[16] = {}, playback[17] = {};
  {
    // The switches are copied out and infoLock is released before nowPlayingLock is taken. The two
    // are never held together here, which rules out a lock-order deadlock from this function.
    iap2ctl::Lock lock(&s->infoLock);
    if (s->info != nullptr) {
      memcpy(media, s->info->mediaAttributes, sizeof(media));
      memcpy(playback, s->info->playbackAttributes, sizeof(playback));
    }
  }
  iap2ctl::Lock lock(&s->nowPlayingLock);
  memset(s->npMediaRequest, 0, sizeof(s->npMediaRequest));
  memset(s->npMediaType, 0xFF, sizeof(s->npMediaType));
  s->npMediaRequest[0] = 1;  // the persistent identifier is always asked for
  for (int i = 0; i < 16; ++i)
    iAP2ControlNowPlayingSetUsedFlagMediaList(s, kSwitchedMedia[i], media[i] ? 1 : 0);
  for (uint16_t i = 0; i < kPlaybackRows; ++i)
    iAP2ControlNowPlayingSetUsedFlagPlaybackList(s, i, playback[i] ? 1 : 0);
}

int32_t iAP2ControlNowPlayingStartMediaList(uint8_t* d, int32_t len, uint16_t, void* session,
                                            uint8_t sizeOnly, uint16_t) {
  // Id 0 plus the ids of kSwitchedMedia. The two lists must be kept in step: an id flagged in
  // npMediaRequest but absent here is never sent.
  static const uint16_t kIds[] = {0, 1, 4, 6, 7, 8, 9, 10, 12, 16, 18, 21, 22, 23, 24, 26, 27};
  iAP2ControlSession_t* s = ctl(session);
  // The same loop serves the sizing call and the writing call. The request flags must not change
  // between the two, which is why iAP2ControlNowPlayingStart holds the lock around both.
  iap2ctl::GroupWriter w(d, len, sizeOnly);
  for (uint16_t id : kIds)
    if (s->npMediaRequest[id]) w.none(id);
  return w.result();
}

int32_t iAP2ControlNowPlayingStartPlaybackList(uint8_t* d, int32_t len, uint16_t, void* session,
                                               uint8_t sizeOnly, uint16_t) {
  iAP2ControlSession_t* s = ctl(session);
  iap2ctl::GroupWriter w(d, len, sizeOnly);
  for (uint16_t id = 0; id < kPlaybackRows; ++id)
    if (s->npPlaybackRequest[id]) w.none(id);
  return w.result();
}

iAP2SessionPacket* iAP2ControlNowPlayingStart(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                              uint32_t len, uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  // Two groups, media as id 0 and playback as id 1, the same numbers under which updates come
  // back. Both are marked used, so a group is offered even if no attribute in it is switched on.
  iAP2SessionPacketParam_st table[2] = {
      {1, 0, kiAP2ParamTypeGroup, 0, nullptr, iAP2ControlNowPlayingStartMediaList},
      {1, 1, kiAP2ParamTypeGroup, 0, nullptr, iAP2ControlNowPlayingStartPlaybackList}};
  // The group callbacks read the request flags without locking, so the lock has to span the whole
  // packet build.
  iap2ctl::Lock lock(&s->nowPlayingLock);
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId, table, 2,
                                                   "StartNowPlaying");
}

iAP2SessionPacket* iAP2ControlNowPlayingStop(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                             uint32_t len, uint16_t msgId) {
  // The stop message has no parameters, hence the null table and a count of 0.
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId, nullptr, 0,
                                                   "StopNowPlaying");
}

static int32_t setInfoValue(uint8_t* d, int32_t len, uint16_t, void* session, uint8_t sizeOnly,
                            uint16_t id) {
  // A sizing call only wants the length and must not write to d. The value itself is big-endian:
  // 90000 goes out as 00 01 5F 90.
  if (sizeOnly) return 4;
  if (len < 4 || id > 1) return -1;
  iAP2SessionPacketCpUint32ToUint8Be(ctl(session)->npSetValue[id], d);
  return 4;
}

iAP2SessionPacket* iAP2ControlNowPlayingSetInformation(iAP2Link_st* link, uint8_t sessionId,
                                                       uint8_t* payload, uint32_t len,
                                                       uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  iap2ctl::Lock lock(&s->nowPlayingLock);
  // The used flags prepared by iAP2ControlNowPlayingSetInfoParam decide which of the two values go
  // into the message. The table is built under the lock so that flags and values belong to the
  // same request.
  iAP2SessionPacketParam_st iAP2SetNowPlayingInfoList[2] = {
      {s->npSetUsed[0], 0, kiAP2ParamTypeUint32, 0, nullptr, setInfoValue},
      {s->npSetUsed[1], 1, kiAP2ParamTypeUint32, 0, nullptr, setInfoValue}};
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId,
                                                   iAP2SetNowPlayingInfoList, 2,
                                                   "SetNowPlayingInformation");
}

// Stages a host request for iAP2ControlNowPlayingSetInformation. The Parcel holds four integers in
// fixed order: elapsed valid, elapsed, queue valid, queue index. Returns 1 only if at least one
// value is left to send.
int8_t iAP2ControlNowPlayingSetInfoParam(iAP2Link_st* link, android::Parcel* parcel) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return 0;
  if (parcel == nullptr) {
    iAP2CtrlSess_LogDbg(s, "%s(%d) pParcel is null", __func__, __LINE__);
    return 0;
  }
  parcel->setDataPosition(0);
  int32_t elapsedValid = parcel->readInt32();
  int32_t elapsed = parcel->readInt32();
  int32_t queueValid = parcel->readInt32();
  int32_t queueIndex = parcel->readInt32();
  iap2ctl::Lock lock(&s->nowPlayingLock);
  // A value is dropped if the stored playback attribute 13 (elapsed time) or 14 (queue index) is
  // 0. Take 1, 90000, 1, 4 with attribute 13 at 1 and 14 at 0: the used flags become 1 and 0, and
  // only 90000 is sent.
  if (elapsedValid && s->npPlayback32[13] == 0) {
    iAP2CtrlSess_LogDbg(s, "%s setElapsedTimeAvailable is false", __func__);
    elapsedValid = 0;
  }
  if (queueValid && s->npPlayback32[14] == 0) {
    iAP2CtrlSess_LogDbg(s, "%s playbackQueueListAvail is false", __func__);
    queueValid = 0;
  }
  // Stored even when both end up 0, so that flags from an earlier request don't survive a refused
  // one.
  s->npSetUsed[0] = elapsedValid ? 1 : 0;
  s->npSetUsed[1] = queueValid ? 1 : 0;
  if (!elapsedValid && !queueValid) return 0;
  s->npSetValue[0] = uint32_t(elapsed);
  s->npSetValue[1] = uint32_t(queueIndex);
  return 1;
}

void iAP2ControlNowPlayingMediaAttrParse(iAP2ControlSession_t* s, uint8_t* data, uint32_t len,
                                         iAP2SessionPacketParam_st* table) {
  // The caller's table must have room for kMediaRows rows. Parsing works on this copy, so marks
  // from one update can't leak into the next.
  memcpy(table, iAP2MediaAttrParseList, sizeof(iAP2MediaAttrParseList));
  iap2ParseGroup(table, kMediaRows, data, len, s);
}

void iAP2ControlNowPlayingPlaybackAttrParse(iAP2ControlSession_t* s, uint8_t* data, uint32_t len,
                                            iAP2SessionPacketParam_st* table) {
  memcpy(table, iAP2PlaybackAttrParseList, sizeof(iAP2PlaybackAttrParseList));
  iap2ParseGroup(table, kPlaybackRows, data, len, s);
}

// Handles one update message, which may hold a media group, a playback group or both. Each group
// is parsed into the session, turned into a Parcel and raised as its own event; a file transfer is
// then opened if the group named one. Attributes missing from an update keep their stored values.
void iAP2ControlNowPlayingUpdates(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr || payload == nullptr) return;
  iAP2SessionPacketCursor cursor{};
  if (!iAP2SessionPacketGetHeader(&cursor, payload, len)) {
    iAP2CtrlSess_LogDbg(s, " %s %d invalid header", __func__, __LINE__);
    return;
  }
  iAP2SessionPacketParamInfo info{};
  uint8_t error = 0;
  while (uint8_t* value = iAP2SessionPacketGetParam(&cursor, &info, &error)) {
    if (info.id > 1) continue;
    android::Parcel parcel;
    // Stays -1 unless this very group carries a transfer id; real ids start at 0, so 0 can't mean
    // none.
    int transferId = -1;
    QueueListRecord* record = nullptr;
    {
      // One lock span covers the parse, the Parcel and the record, so all three describe the same
      // state even if another thread uses the session.
      iap2ctl::Lock lock(&s->nowPlayingLock);
      if (info.id == 0) {
        iAP2SessionPacketParam_st table[kMediaRows];
        iAP2ControlNowPlayingMediaAttrParse(s, value, info.dataLen, table);
        iAP2SessionPacketMakeParamPacket(s, table, kMediaRows, &iAP2ControlNowPlayingMediaParamCb,
                                         &parcel);
        // Tests the table and not npMedia32, which still holds the id of an earlier artwork;
        // otherwise an update of, say, the title alone would ask for that transfer again.
        if (usedInTable(table, kMediaRows, kArtworkId)) transferId = int(s->npMedia32[kArtworkId]);
      } else {
        iAP2SessionPacketParam_st table[kPlaybackRows];
        iAP2ControlNowPlayingPlaybackAttrParse(s, value, info.dataLen, table);
        iAP2SessionPacketMakeParamPacket(s, table, kPlaybackRows,
                                         &iAP2ControlNowPlayingPlaybackParamCb, &parcel);
        if (usedInTable(table, kPlaybackRows, kQueueListId)) {
          transferId = int(s->npPlayback32[kQueueListId] & 0xFF);
          // The list arrives later, when the stored library text may already have changed, so the
          // text is copied now. It may stem from an earlier update if this one didn't repeat it.
          // If the allocation fails, the transfer goes ahead without a record.
          record = static_cast<QueueListRecord*>(calloc(1, sizeof(QueueListRecord)));
          if (record != nullptr) {
            record->transferId = uint8_t(transferId);
            memcpy(record->libraryUid, s->npPlaybackText[playbackTextSlot(kLibraryUidId)], 1024);
          }
        }
      }
    }
    // Raised and started outside the lock: the host and a completed
    // transfer may call back into the library.
    iAP2CtrlSess_Notify(s, info.id == 0 ? kiAP2EventNowPlayingMediaItem
                                        : kiAP2EventNowPlayingPlaybackAttributes,
                        0, 0, &parcel);
    // The attribute event has been raised by this point, so the host hears of the item before this
    // update's transfer can deliver anything.
    if (transferId < 0) continue;
    if (info.id == 0) {
      int8_t ret = iAP2FileSessionCreateXfer(link, uint8_t(transferId), 0,
                                             _iAP2ControlNowPlayingGotDataCB, nullptr);
      iAP2CtrlSess_LogDbg(s, " %s %d media artworkFileTransferId = %d ret = %d", __func__,
                          __LINE__, transferId, ret);
    } else {
      // Owned before the transfer opens: it may complete (and free it) at once.
      iAP2FileSessionOwnUserInfo(record);
      int8_t ret = iAP2FileSessionCreateXfer(link, uint8_t(transferId), 0,
                                             _iAP2ControlNowPlayingParsePbQueueListGotDataCB,
                                             record);
      iAP2CtrlSess_LogDbg(s, " %s %d queue list transfer id = %d ret = %d", __func__, __LINE__,
                          transferId, ret);
      // With a result of 1 the record is left to the queue-list callback, which frees it on
      // receipt. With any other result it is unregistered and freed here.
      if (ret != 1) {
        iAP2FileSessionDisownUserInfo(record);
        free(record);
      }
    }
  }
  // The loop ends the same way after the last parameter and on bad data; only the error flag tells
  // them apart. Groups read before the bad spot have already been reported.
  if (error) iAP2CtrlSess_LogDbg(s, " %s %d malformed update", __func__, __LINE__);
}

// ---- entry points ----

int8_t iAP2SessCtrlNowPlayingStart(iAP2LinkRunLoop_st* handle) {
  // A null handle is passed on as a null link, and the entry guard decides whether the call is
  // refused. The guard object lives until the function returns, so it also spans the send.
  iAP2Link_st* link = handle != nullptr ? handle->link : nullptr;
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0x5000,
                                   iAP2ControlNowPlayingStart);
}

int8_t iAP2SessCtrlNowPlayingStop(iAP2LinkRunLoop_st* handle) {
  iAP2Link_st* link = handle != nullptr ? handle->link : nullptr;
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0x5002,
                                   iAP2ControlNowPlayingStop);
}

int8_t iAP2SessCtrlNowPlayingSetInfo(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  iAP2Link_st* link = handle != nullptr ? handle->link : nullptr;
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", __func__, __LINE__);
  // Must come before the send, because the packet builder takes its flags and values from what
  // this call stores. A result of 0 also covers a request whose values were all dropped, and then
  // no message goes out.
  if (!iAP2ControlNowPlayingSetInfoParam(link, parcel)) {
    iAP2SessCtrl_LogError(link, "%s iAP2ControlNowPlayingSetInfoParam failed", __func__);
    return 0;
  }
  return iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, 0x5003,
                                   iAP2ControlNowPlayingSetInformation);
}

}  // extern "C"
