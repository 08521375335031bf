// Media library: the device's libraries, the update stream of one library
// as host events, and playlist contents over file transfers. The records of
// an update live only while its message is handled, and belong to that
// message on that link.
#include <iap2vendor/iAP2SessCtrl.h>

#include <stdlib.h>

#include <memory>
#include <vector>

#include "control_internal.h"
#include "iap2_log.h"

namespace {

iAP2ControlSession_t* ctl(void* s) { return static_cast<iAP2ControlSession_t*>(s); }

// Ids run from 0 to 27 without 20, so there are 27 rows. Row and id agree up to 19; from 21 on the
// row is id - 1, which puts id 26 in row 25.
constexpr int32_t kItemRows = 27;
constexpr int32_t kPlaylistRows = 7;
constexpr int32_t kUpdateRows = 10;

// These ids must stay the same as the Uint64 rows of iAP2MLAMediaAttrParseList. Parsing and
// writing both use this test to choose between v64 and v32, so a missing id would be handled as a
// 32-bit value.
bool is64(uint16_t id) {
  return id == 0 || id == 5 || id == 11 || id == 13 || id == 15 || id == 17;
}

// One item of an update. The value arrays are indexed by parameter id, hence 28 slots, while
// present is indexed by table row. Mixing the two goes wrong from id 21 on.
struct MediaItem {
  uint64_t v64[28] = {};
  uint32_t v32[28] = {};
  // One slot for each of the six Utf8 rows; mediaItemTextSlot maps the id to the slot.
  char text[6][1024] = {};
  // 0xFF marks a free slot, so up to four types are kept in order of arrival.
  uint8_t types[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  int32_t present[kItemRows] = {};
};

// Plain data: a copy goes to a contents transfer as its user data.
struct Playlist {
  // The struct is made with calloc or malloc, copied by assignment and released with free. A
  // member with a constructor or destructor, such as std::string, would break all of that.
  uint64_t id;
  char name[1024];
  uint64_t parent;
  uint8_t geniusMix, folder, contentsId, radio;
  // Filled in the copy made for a contents transfer. By the time that transfer ends, the session
  // may already hold the uid of a later update.
  char libraryUid[1024];
  int32_t present[kPlaylistRows];
};

// Owns the records of one update. Playlists come from calloc and are therefore released with free
// in the destructor. Copies made for contents transfers are not in this list and have their own
// lifetime.
struct Update {
  std::vector<std::unique_ptr<MediaItem>> items;
  std::vector<Playlist*> playlists;
  std::vector<uint64_t> deletedItems, deletedPlaylists;
  ~Update() {
    for (Playlist* p : playlists) free(p);
  }
};
// mlaScratch is an untyped pointer with two uses: an Update while an update message is parsed, a
// Request while a playback packet is built. Both are set and cleared under mlaLock, which keeps
// one from being cast to the other.
Update* scratch(void* s) { return static_cast<Update*>(ctl(s)->mlaScratch); }

void storeText(char* field, const uint8_t* d, int32_t len) {
  // An empty parameter leaves the field as it was. The field must have room for 1024 bytes, the
  // limit given to the parser.
  if (len >= 1) iAP2SessionPacketParseDataByType(d, len, kiAP2ParamTypeUtf8, field, 1024);
}

// ---- one media item ----

int32_t itemValue(uint8_t* d, int32_t len, uint16_t type, void* s, uint8_t, uint16_t id) {
  Update* u = scratch(s);
  // The id bound protects v64 and v32, which are indexed by id below. An empty list means there is
  // no record to fill.
  if (u == nullptr || u->items.empty() || id >= 28) return 0;
  // The record being filled is the last one pushed, which is why updateValue pushes it before it
  // parses the group.
  MediaItem& m = *u->items.back();
  int slot = iap2ctl::mediaItemTextSlot(id);
  if (slot >= 0) {
    storeText(m.text[slot], d, len);
    return 0;
  }
  if (is64(id)) {
    uint64_t v = 0;
    // A value that does not decode to exactly 8 bytes is dropped, and the slot keeps its 0.
    if (iAP2SessionPacketParseDataByType(d, len, type, &v, 8) == 8) m.v64[id] = v;
    return 0;
  }
  if (id == 2) {
    if (len < 1) return 0;
    // Each occurrence takes the first free slot. Types 1 and then 3 give {1, 3, 0xFF, 0xFF}; a
    // fifth finds no slot and is dropped.
    for (uint8_t& t : m.types)
      if (t == 0xFF) {
        t = d[0];
        break;
      }
    return 1;
  }
  // The remaining types, from Bool to Uint32, share v32. The slot is written only if the value
  // could be read.
  uint32_t v = 0;
  if (iap2ctl::readSmallValue(d, len, type, &v)) m.v32[id] = v;
  return 0;
}

// A row starts with its used mark at 0. The lists are const templates: each parse copies one with
// memcpy, and the marks in the copy show which parameters came.
#define ROW(id, type, cb) {0, id, type, 0, nullptr, cb}
#define ITEM(id, type) ROW(id, type, itemValue)
const iAP2SessionPacketParam_st iAP2MLAMediaAttrParseList[kItemRows] = {
    ITEM(0, kiAP2ParamTypeUint64),  ITEM(1, kiAP2ParamTypeUtf8),   ITEM(2, kiAP2ParamTypeEnum),
    ITEM(3, kiAP2ParamTypeEnum),    ITEM(4, kiAP2ParamTypeUint32), ITEM(5, kiAP2ParamTypeUint64),
    ITEM(6, kiAP2ParamTypeUtf8),    ITEM(7, kiAP2ParamTypeUint16), ITEM(8, kiAP2ParamTypeUint16),
    ITEM(9, kiAP2ParamTypeUint16),  ITEM(10, kiAP2ParamTypeUint16), ITEM(11, kiAP2ParamTypeUint64),
    ITEM(12, kiAP2ParamTypeUtf8),   ITEM(13, kiAP2ParamTypeUint64), ITEM(14, kiAP2ParamTypeUtf8),
    ITEM(15, kiAP2ParamTypeUint64), ITEM(16, kiAP2ParamTypeUtf8),   ITEM(17, kiAP2ParamTypeUint64),
    ITEM(18, kiAP2ParamTypeUtf8),   ITEM(19, kiAP2ParamTypeBool),   ITEM(21, kiAP2ParamTypeBool),
    ITEM(22, kiAP2ParamTypeBool),   ITEM(23, kiAP2ParamTypeBool),   ITEM(24, kiAP2ParamTypeBool),
    ITEM(25, kiAP2ParamTypeBool),   ITEM(26, kiAP2ParamTypeUint8),  ITEM(27, kiAP2ParamTypeUint16),
};
#undef ITEM

// ---- one playlist ----

int32_t playlistValue(uint8_t* d, int32_t len, uint16_t type, void* s, uint8_t, uint16_t id) {
  Update* u = scratch(s);
  // As with items, the playlist being filled is the last one pushed.
  if (u == nullptr || u->playlists.empty()) return 0;
  Playlist& p = *u->playlists.back();
  uint64_t v = 0;
  switch (id) {
    case 0:
    case 2:
      // Both 64-bit ids share this decode, and the parameter id picks the field. Any length other
      // than 8 leaves the field at the 0 from calloc.
      if (iAP2SessionPacketParseDataByType(d, len, type, &v, 8) == 8) (id == 0 ? p.id : p.parent) = v;
      break;
    case 1: storeText(p.name, d, len); break;
    // Flags are reduced to 0 or 1, so a byte of 5 is stored as 1. Parameter 5 is a transfer number
    // and keeps its raw value.
    case 3: if (len >= 1) p.geniusMix = d[0] ? 1 : 0; break;
    case 4: if (len >= 1) p.folder = d[0] ? 1 : 0; break;
    case 5: if (len >= 1) p.contentsId = d[0]; break;
    case 6: if (len >= 1) p.radio = d[0] ? 1 : 0; break;
    default: break;
  }
  return 0;
}

// Here row number and id agree, so present[5] belongs to contentsId. A new row must keep this,
// because iAP2ControlMLAUpdate looks that entry up by number.
const iAP2SessionPacketParam_st iAP2MLAUpdatePlaylistParam[kPlaylistRows] = {
    ROW(0, kiAP2ParamTypeUint64, playlistValue), ROW(1, kiAP2ParamTypeUtf8, playlistValue),
    ROW(2, kiAP2ParamTypeUint64, playlistValue), ROW(3, kiAP2ParamTypeBool, playlistValue),
    ROW(4, kiAP2ParamTypeBool, playlistValue),   ROW(5, kiAP2ParamTypeUint8, playlistValue),
    ROW(6, kiAP2ParamTypeBool, playlistValue),
};

// ---- the update message ----

int32_t updateValue(uint8_t* d, int32_t len, uint16_t type, void* session, uint8_t, uint16_t id) {
  iAP2ControlSession_t* s = ctl(session);
  Update* u = scratch(s);
  // No Update is attached outside iAP2ControlMLAUpdate, so there would be nowhere to put the
  // records.
  if (u == nullptr) return 0;
  switch (id) {
    case 0: storeText(s->mlaUpdateUid, d, len); break;
    case 1: storeText(s->mlaUpdateRevision, d, len); break;
    case 2: {
      auto m = std::make_unique<MediaItem>();
      // Pushed before the group is parsed, since itemValue writes to items.back(). The group may
      // occur many times in one message, and each occurrence adds a record.
      u->items.push_back(std::move(m));
      iAP2SessionPacketParam_st t[kItemRows];
      memcpy(t, iAP2MLAMediaAttrParseList, sizeof(t));
      iap2ParseGroup(t, kItemRows, d, uint32_t(len), s);
      MediaItem& item = *u->items.back();
      // The used marks sit in a local table that ends with this case, so they are saved in the
      // record. writeItem and the artwork step need them later.
      for (int i = 0; i < kItemRows; ++i) item.present[i] = t[i].used;
      break;
    }
    case 3: {
      // Zeroed memory gives absent fields a defined value: empty names, flags of 0 and a
      // contentsId of 0.
      auto* p = static_cast<Playlist*>(calloc(1, sizeof(Playlist)));
      if (p == nullptr) {
        iAP2CtrlSess_LogError(s, " %s(%d) malloc failed", __func__, __LINE__);
        // Only this playlist is lost; parsing goes on with the rest of the message.
        break;
      }
      // From here the Update owns the memory. The push also has to come before the parse, as
      // playlistValue fills playlists.back().
      u->playlists.push_back(p);
      iAP2SessionPacketParam_st t[kPlaylistRows];
      memcpy(t, iAP2MLAUpdatePlaylistParam, sizeof(t));
      iap2ParseGroup(t, kPlaylistRows, d, uint32_t(len), s);
      for (int i = 0; i < kPlaylistRows; ++i) p->present[i] = t[i].used;
      break;
    }
    case 4:
    case 5: {
      uint64_t v = 0;
      // A deleted id that is not 8 bytes long is skipped and not counted.
      if (iAP2SessionPacketParseDataByType(d, len, type, &v, 8) != 8) break;
      if (id == 4) {
        u->deletedItems.push_back(v);
        s->mlaDeletedItems++;
      } else {
        u->deletedPlaylists.push_back(v);
        s->mlaDeletedPlaylists++;
      }
      break;
    }
    // This parameter has no value; its arrival is the whole message.
    case 6: s->mlaReset = 1; break;
    case 7: if (len >= 1) s->mlaProgress = d[0]; break;
    case 8: if (len >= 1) s->mlaHiding = d[0]; break;
    case 9: if (len >= 1) s->mlaAllSongs = d[0]; break;
    default: break;
  }
  return 0;
}

// Row number equals id here too. The used marks of the copied table decide later which entries
// writeUpdate puts in the event.
const iAP2SessionPacketParam_st iAP2MLAUpdateList[kUpdateRows] = {
    ROW(0, kiAP2ParamTypeUtf8, updateValue),   ROW(1, kiAP2ParamTypeUtf8, updateValue),
    ROW(2, kiAP2ParamTypeGroup, updateValue),  ROW(3, kiAP2ParamTypeGroup, updateValue),
    ROW(4, kiAP2ParamTypeUint64, updateValue), ROW(5, kiAP2ParamTypeUint64, updateValue),
    ROW(6, kiAP2ParamTypeNone, updateValue),   ROW(7, kiAP2ParamTypeUint8, updateValue),
    ROW(8, kiAP2ParamTypeBool, updateValue),   ROW(9, kiAP2ParamTypeBool, updateValue),
};

// ---- Parcels ----

void writeString(android::Parcel* p, const char* s) {
  // A text is written like other single values: a count of 1, then the value, here converted to
  // UTF-16.
  p->writeInt32(1);
  p->writeString16(android::String16(s));
}

// A nested parameter list: count of present entries, then id, type, value.
template <typename Value>
void writeList(android::Parcel* p, const iAP2SessionPacketParam_st* table, int32_t count,
               const int32_t* present, Value value) {
  // The count comes first in the Parcel, so present entries are counted in a pass of their own.
  // With present {1, 0, 1} it writes 2, then rows 0 and 2. present is indexed by row, but the
  // callback gets the id and must write the value count and the values itself.
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) n += present[i] ? 1 : 0;
  p->writeInt32(n);
  for (int32_t i = 0; i < count; ++i) {
    if (!present[i]) continue;
    p->writeInt32(table[i].id);
    p->writeInt32(table[i].type);
    value(table[i].id);
  }
}

void writeItem(android::Parcel* p, const MediaItem& m) {
  writeList(p, iAP2MLAMediaAttrParseList, kItemRows, m.present, [&](uint16_t id) {
    // The choice of storage follows the same order as in itemValue: text, 64-bit, types, then v32.
    // A change in one has to be made in the other, or a value is read from an array it was never
    // stored in.
    int slot = iap2ctl::mediaItemTextSlot(id);
    if (slot >= 0) {
      writeString(p, m.text[slot]);
    } else if (is64(id)) {
      p->writeInt32(1);
      p->writeInt64(int64_t(m.v64[id]));
    } else if (id == 2) {
      // The number of filled slots goes before the types. {1, 3, 0xFF, 0xFF} is written as 2, 1,
      // 3.
      int32_t k = 0;
      for (uint8_t t : m.types) k += t != 0xFF ? 1 : 0;
      p->writeInt32(k);
      for (uint8_t t : m.types)
        if (t != 0xFF) p->writeInt32(t);
    } else if (id < 28 && id != 20) {
      p->writeInt32(1);
      p->writeInt32(int32_t(m.v32[id]));
    } else {
      p->writeInt32(0);
    }
  });
}

void writePlaylist(android::Parcel* p, const Playlist& pl) {
  writeList(p, iAP2MLAUpdatePlaylistParam, kPlaylistRows, pl.present, [&](uint16_t id) {
    switch (id) {
      case 0: p->writeInt32(1); p->writeInt64(int64_t(pl.id)); break;
      case 2: p->writeInt32(1); p->writeInt64(int64_t(pl.parent)); break;
      case 1: writeString(p, pl.name); break;
      case 3: p->writeInt32(1); p->writeInt32(pl.geniusMix); break;
      case 4: p->writeInt32(1); p->writeInt32(pl.folder); break;
      case 5: p->writeInt32(1); p->writeInt32(pl.contentsId); break;
      case 6: p->writeInt32(1); p->writeInt32(pl.radio); break;
      default: p->writeInt32(0); break;
    }
  });
}

// Combines two sources: the uid, revision and flags kept in the session, and the records in u. The
// caller must hold mlaLock for the former and pass the parsed table, whose used marks select the
// entries.
void writeUpdate(android::Parcel* p, iAP2ControlSession_t* s, const Update& u,
                 const iAP2SessionPacketParam_st* table) {
  int32_t present[kUpdateRows];
  for (int32_t i = 0; i < kUpdateRows; ++i) present[i] = table[i].used;
  writeList(p, table, kUpdateRows, present, [&](uint16_t id) {
    switch (id) {
      case 0: writeString(p, s->mlaUpdateUid); break;
      case 1: writeString(p, s->mlaUpdateRevision); break;
      case 2:
        // For a group the value count is the number of records, and each record follows as a
        // complete nested list with its own count.
        p->writeInt32(int32_t(u.items.size()));
        for (auto& m : u.items) writeItem(p, *m);
        break;
      case 3:
        p->writeInt32(int32_t(u.playlists.size()));
        for (Playlist* pl : u.playlists) writePlaylist(p, *pl);
        break;
      case 4:
      case 5: {
        const auto& ids = id == 4 ? u.deletedItems : u.deletedPlaylists;
        // All deleted ids of one kind are gathered under a single entry, however many parameters
        // they arrived in.
        p->writeInt32(int32_t(ids.size()));
        for (uint64_t v : ids) p->writeInt64(int64_t(v));
        break;
      }
      case 6: p->writeInt32(0); break;
      case 7: p->writeInt32(1); p->writeInt32(s->mlaProgress); break;
      case 8: p->writeInt32(1); p->writeInt32(s->mlaHiding); break;
      case 9: p->writeInt32(1); p->writeInt32(s->mlaAllSongs); break;
      default: p->writeInt32(0); break;
    }
  });
}

// ---- library information ----

int32_t libValue(uint8_t* d, int32_t len, uint16_t, void* session, uint8_t, uint16_t id) {
  iAP2ControlSession_t* s = ctl(session);
  // Writes to the slot after the last finished library. iAP2ControlMLAInformationGroup has checked
  // that this index is in range and raises the count once the group is parsed.
  auto& lib = s->mlaLibs[s->mlaLibCount];
  if (id == 0) storeText(lib.name, d, len);
  if (id == 1) storeText(lib.uid, d, len);
  if (id == 2 && len == 1) lib.type = d[0];
  return 0;
}
const iAP2SessionPacketParam_st iAP2MLAInformationGroupList[3] = {
    ROW(0, kiAP2ParamTypeUtf8, libValue), ROW(1, kiAP2ParamTypeUtf8, libValue),
    ROW(2, kiAP2ParamTypeEnum, libValue)};

int32_t iAP2ControlMLAInformationGroup(uint8_t* d, int32_t len, uint16_t, void* session, uint8_t,
                                       uint16_t) {
  iAP2ControlSession_t* s = ctl(session);
  // There is room for two libraries. A third one is logged and ignored, which also keeps libValue
  // inside the array.
  if (s->mlaLibCount >= 2) {
    iAP2CtrlSess_LogDbg(s, " %s  libInformationCount over", __func__);
    return 0;
  }
  auto& lib = s->mlaLibs[s->mlaLibCount];
  // The slot may still hold a library from an earlier message, and fields missing from this group
  // would otherwise show its values.
  memset(&lib, 0, sizeof(lib));
  iAP2SessionPacketParam_st t[3];
  memcpy(t, iAP2MLAInformationGroupList, sizeof(t));
  iap2ParseGroup(t, 3, d, uint32_t(len), s);
  for (int i = 0; i < 3; ++i) s->mlaLibPresent[i] = uint8_t(t[i].used);
  // Raised last, because libValue uses the count as the index of the library being filled.
  s->mlaLibCount++;
  return 0;
}

// ---- start and stop requests ----

int32_t propsGroup(uint8_t* d, int32_t len, uint8_t sizeOnly, uint32_t mask, const uint16_t* ids,
                   size_t n) {
  // Writes one empty parameter for each listed id whose bit is set: mask 0x5 gives ids 0 and 2.
  // With sizeOnly the same calls run for the size alone, so both uses must walk the same ids. The
  // test for 32 keeps the shift defined.
  iap2ctl::GroupWriter w(d, len, sizeOnly);
  for (size_t i = 0; i < n; ++i)
    if (ids[i] < 32 && ((mask >> ids[i]) & 1u)) w.none(ids[i]);
  return w.result();
}
// The item properties that can be asked for. Ids 20 to 24 and 26 are not in the list, so their
// bits in the mask have no effect.
const uint16_t kItemProps[22] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                 12, 13, 14, 15, 16, 17, 18, 19, 25, 27};
const uint16_t kPlaylistProps[7] = {0, 1, 2, 3, 4, 5, 6};
// Reduces a mask to the ids that propsGroup would really write. iAP2ControlMLAStartUpdates uses it
// to leave out a group that would be empty: an item mask with just bit 26 gives 0.
uint32_t markedMask(uint32_t mask, const uint16_t* ids, size_t n) {
  uint32_t out = 0;
  for (size_t i = 0; i < n; ++i)
    if ((mask >> ids[i]) & 1u) out |= 1u << ids[i];
  return out;
}

// This getter and the three after it read session fields without locking. They run while
// iAP2ControlMLAStartUpdates builds the packet and holds mlaLock.
int32_t iAP2ControlMLAGetLibUpdateIdentifier(uint8_t* d, int32_t len, uint16_t, void* s,
                                             uint8_t sizeOnly, uint16_t) {
  return iap2ctl::writeText(d, len, sizeOnly, ctl(s)->mlaStartUid);
}
int32_t iAP2ControlMLAGetLibRevision(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly,
                                     uint16_t) {
  return iap2ctl::writeText(d, len, sizeOnly, ctl(s)->mlaStartRevision);
}
int32_t iAP2ControlMLAGetStartUpdateItemProp(uint8_t* d, int32_t len, uint16_t, void* s,
                                             uint8_t sizeOnly, uint16_t) {
  return propsGroup(d, len, sizeOnly, ctl(s)->mlaItemMask, kItemProps, 22);
}
int32_t iAP2ControlMLAGetStartUpdatePlaylistProp(uint8_t* d, int32_t len, uint16_t, void* s,
                                                 uint8_t sizeOnly, uint16_t) {
  return propsGroup(d, len, sizeOnly, ctl(s)->mlaPlaylistMask, kPlaylistProps, 7);
}

}  // namespace

extern "C" {

void _iAP2ControlMLAMediaItemGotDataCB(iAP2FileTransfer_st* xfer, void*) {
  if (xfer == nullptr) return;
  iAP2ControlSession_t* s = iap2ctl::session(xfer->link);
  if (s == nullptr) return;
  iAP2CtrlSess_LogDbg(s, "%s %d ==> sent %ld total %ld buffSize %ld buffSentSize %ld fileId %d",
                      __func__, __LINE__, long(xfer->sent), long(xfer->total),
                      long(xfer->buffSize), long(xfer->buffSentSize), xfer->buffId);
  // The end callback is told about the transfer once the data has been received; other states are
  // just logged.
  if (xfer->state == kiAP2FileXferStateReceived && s->FileTransferEnd_cb != nullptr)
    s->FileTransferEnd_cb(xfer);
}

void _iAP2ControlMLAUpdatePlaylistFileTransferIdGotDataCB(iAP2FileTransfer_st* xfer,
                                                          void* userInfo) {
  if (xfer == nullptr) return;
  iAP2ControlSession_t* s = iap2ctl::session(xfer->link);
  if (s == nullptr) return;
  iAP2CtrlSess_LogDbg(s, "%s %d ==> sent %ld total %ld buffSize %ld buffSentSize %ld fileId %d",
                      __func__, __LINE__, long(xfer->sent), long(xfer->total),
                      long(xfer->buffSize), long(xfer->buffSentSize), xfer->buffId);
  iAP2CtrlSess_LogDbg(s, "%s %d state %d", __func__, __LINE__, xfer->state);
  // In other states the playlist copy is neither reported nor freed here and stays attached to the
  // transfer.
  if (xfer->state != kiAP2FileXferStateReceived) return;
  auto* pl = static_cast<Playlist*>(userInfo);
  // The data is read as a row of 8-byte identifiers. The division drops an incomplete tail, so 20
  // bytes give 2 identifiers, and a missing buffer gives none.
  uint64_t m = xfer->pBuff != nullptr ? xfer->buffSize / 8 : 0;
  android::Parcel parcel;
  // The event is a parameter list written by hand with four entries, in the order 3, 1, 0, 2:
  // library uid, transfer id, playlist id and the identifiers. The leading 4 must change if an
  // entry is added or removed.
  parcel.writeInt32(4);
  parcel.writeInt32(3);
  parcel.writeInt32(kiAP2ParamTypeUtf8);
  writeString(&parcel, pl != nullptr ? pl->libraryUid : "");
  parcel.writeInt32(1);
  parcel.writeInt32(kiAP2ParamTypeUint8);
  parcel.writeInt32(1);
  parcel.writeInt32(xfer->buffId);
  parcel.writeInt32(0);
  parcel.writeInt32(kiAP2ParamTypeUint64);
  parcel.writeInt32(1);
  parcel.writeInt64(pl != nullptr ? int64_t(pl->id) : 0);
  parcel.writeInt32(2);
  parcel.writeInt32(kiAP2ParamTypeUint64);
  parcel.writeInt32(int32_t(m));
  for (uint64_t i = 0; i < m; ++i) {
    uint64_t v = 0;
    // Identifiers arrive in big-endian order and are converted one at a time before they go into
    // the Parcel.
    iAP2SessionPacketCpUint8BeToUint64(&v, xfer->pBuff + i * 8);
    parcel.writeInt64(int64_t(v));
  }
  iAP2CtrlSess_Notify(s, kiAP2EventPlaylistContents, 0, 0, &parcel);
  // The copy belongs to this transfer and ends with it.
  iAP2FileSessionDisownUserInfo(pl);
  free(pl);
  // Cleared before the end callback runs, which would otherwise find a pointer to freed memory in
  // the transfer.
  xfer->userInfo = nullptr;
  if (s->FileTransferEnd_cb != nullptr) s->FileTransferEnd_cb(xfer);
}

void iAP2ControlMLAInitInformation(iAP2ControlSession_t* s) {
  if (s == nullptr) return;
  // Without an info block these zeros stay in force: empty masks, no wanted flags and the feature
  // switched off.
  int32_t inUse = 0, v[5] = {};
  {
    // The values are copied out under infoLock and stored under mlaLock afterwards. The two locks
    // are never held together here, so this function sets no lock order.
    iap2ctl::Lock lock(&s->infoLock);
    if (s->info != nullptr) {
      inUse = s->info->mlaInUse;
      memcpy(v, s->info->mla, sizeof(v));
    }
  }
  {
    iap2ctl::Lock lock(&s->mlaLock);
    s->mlaItemMask = uint32_t(v[0]);
    s->mlaPlaylistMask = uint32_t(v[1]);
    // The flags are reduced to 0 or 1 because iAP2ControlMLAStartUpdates puts them directly into
    // the used column of its table.
    s->mlaWantProgress = v[2] ? 1 : 0;
    s->mlaWantHiding = v[3] ? 1 : 0;
    s->mlaWantAllSongs = v[4] ? 1 : 0;
  }
  iAP2ControlIden_SetSupportFlagCtrlSessMsg(s, kiAP2FeatureMediaLibrary, inUse ? 1 : 0);
}

void iAP2ControlMLA_Init(iAP2ControlSession_t* s) { iAP2ControlMLAInitInformation(s); }

void iAP2ControlMLAInformation(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  android::Parcel parcel;
  {
    iap2ctl::Lock lock(&s->mlaLock);
    // Every message replaces the list of libraries. The count has to be 0 before parsing, as the
    // group handler uses it as the next free slot.
    s->mlaLibCount = 0;
    iAP2SessionPacketParam_st t[1] = {
        ROW(0, kiAP2ParamTypeGroup, iAP2ControlMLAInformationGroup)};
    iAP2SessionPacketParseParamList(t, 1, payload, int32_t(len), s, "MediaLibraryInformation");
    s->mlaLibIndex = 0;
    // The list has one possible entry, so its count is 1 or 0. If the group came, its value count
    // is the number of libraries stored, at most 2.
    parcel.writeInt32(t[0].used ? 1 : 0);
    if (t[0].used) {
      parcel.writeInt32(0);
      parcel.writeInt32(kiAP2ParamTypeGroup);
      parcel.writeInt32(s->mlaLibCount);
      int32_t present[3] = {s->mlaLibPresent[0], s->mlaLibPresent[1], s->mlaLibPresent[2]};
      for (; s->mlaLibIndex < s->mlaLibCount; ++s->mlaLibIndex) {
        const auto& lib = s->mlaLibs[s->mlaLibIndex];
        writeList(&parcel, iAP2MLAInformationGroupList, 3, present, [&](uint16_t id) {
          if (id == 0) writeString(&parcel, lib.name);
          else if (id == 1) writeString(&parcel, lib.uid);
          else {
            parcel.writeInt32(1);
            parcel.writeInt32(lib.type);
          }
        });
      }
    }
  }
  // Sent after the block has released mlaLock; the Parcel already holds copies of everything the
  // host needs.
  iAP2CtrlSess_Notify(s, kiAP2EventMediaLibraryInformation, 0, 0, &parcel);
}

void iAP2ControlMLAUpdate(iAP2Link_st* link, uint8_t, uint8_t* payload, uint32_t len) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return;
  android::Parcel parcel;
  // Declared outside the locked block because the artwork step below still reads the items. The
  // destructor releases all records when the function returns.
  Update u;
  std::vector<Playlist*> contents;
  {
    iap2ctl::Lock lock(&s->mlaLock);
    // The counters and the reset mark describe one message, so they start again from 0.
    s->mlaDeletedItems = 0;
    s->mlaDeletedPlaylists = 0;
    s->mlaReset = 0;
    // Connects the parameter callbacks with this message's Update. It points to a local variable
    // and must be cleared before the lock is released, or a later user of mlaScratch would find a
    // dead object.
    s->mlaScratch = &u;
    iAP2SessionPacketParam_st t[kUpdateRows];
    memcpy(t, iAP2MLAUpdateList, sizeof(t));
    iAP2SessionPacketParseParamList(t, kUpdateRows, payload, int32_t(len), s, "MediaLibraryUpdate");
    s->mlaScratch = nullptr;
    // Playlist contents: a copy of the playlist per transfer, as its user data.
    for (Playlist* pl : u.playlists) {
      // A contents transfer is prepared when the parameter came and its id is 128 or more. Id 5 is
      // skipped, 130 is taken.
      if (!pl->present[5] || pl->contentsId < 128) continue;
      auto* copy = static_cast<Playlist*>(malloc(sizeof(Playlist)));
      if (copy == nullptr) {
        iAP2CtrlSess_LogError(s, " %s(%d) malloc failed", __func__, __LINE__);
        // Playlists after this one get no contents transfer either, but all of them still appear
        // in the update event.
        break;
      }
      *copy = *pl;
      // The uid is copied now, under the lock, since the session field can change with the next
      // update.
      memcpy(copy->libraryUid, s->mlaUpdateUid, sizeof(copy->libraryUid));
      contents.push_back(copy);
    }
    // Has to run under the lock, because it reads the uid, revision and flags from the session.
    writeUpdate(&parcel, s, u, t);
  }
  // Artwork transfers of the items, then the contents transfers; both may
  // complete (and call back) at once.
  for (auto& m : u.items) {
    if (!m->present[25]) continue;  // row of id 26
    int ret = iAP2FileSessionCreateXfer(link, uint8_t(m->v32[26]), 0,
                                        _iAP2ControlMLAMediaItemGotDataCB, nullptr);
    iAP2CtrlSess_LogDbg(s, " %s %d media artworkFileTransferId = %d ret = %d", __func__, __LINE__,
                        int(m->v32[26]), ret);
  }
  for (Playlist* copy : contents) {
    // Taken out first: once the transfer is open, its callback may already have freed the copy.
    uint8_t id = copy->contentsId;
    // Owned before the transfer opens: it may complete (and free it) at once.
    iAP2FileSessionOwnUserInfo(copy);
    // Any result but 1 means that no transfer took over the copy, so it is given up and freed
    // here. On success it must not be touched again.
    if (iAP2FileSessionCreateXfer(link, id, 0, _iAP2ControlMLAUpdatePlaylistFileTransferIdGotDataCB,
                                  copy) != 1) {
      iAP2CtrlSess_LogError(s, " %s(%d) contents transfer %d not opened", __func__, __LINE__, id);
      iAP2FileSessionDisownUserInfo(copy);
      free(copy);
    }
  }
  iAP2CtrlSess_Notify(s, kiAP2EventMediaLibraryUpdate, 0, 0, &parcel);
}

iAP2SessionPacket* iAP2ControlMLAStartInformation(iAP2Link_st* link, uint8_t sessionId,
                                                  uint8_t* payload, uint32_t len, uint16_t msgId) {
  // The message has no parameters, hence the null table with 0 rows.
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId, nullptr, 0,
                                                   "StartMLAInformation");
}
iAP2SessionPacket* iAP2ControlMLAStopInformation(iAP2Link_st* link, uint8_t sessionId,
                                                 uint8_t* payload, uint32_t len, uint16_t msgId) {
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId, nullptr, 0,
                                                   "StopMLAInformation");
}

iAP2SessionPacket* iAP2ControlMLAStartUpdates(iAP2Link_st* link, uint8_t sessionId,
                                              uint8_t* payload, uint32_t len, uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  // Held until the packet is built. It protects the Parcel, whose read position is shared state,
  // and the start fields that the getters read.
  iap2ctl::Lock lock(&s->mlaLock);
  if (s->mlaParcel == nullptr) return nullptr;
  // The host writes the uid first and the revision second, and the reads must keep that order.
  s->mlaParcel->setDataPosition(0);
  std::string uid = iap2ctl::readText(s->mlaParcel);
  std::string revision = iap2ctl::readText(s->mlaParcel);
  // Cleared up front so that an empty or oversized text leaves an empty string, not the one from
  // the previous request.
  memset(s->mlaStartUid, 0, sizeof(s->mlaStartUid));
  memset(s->mlaStartRevision, 0, sizeof(s->mlaStartRevision));
  if (uid.empty()) {
    iAP2CtrlSess_LogDbg(s, " %s(%d) no UID info", __func__, __LINE__);
  } else if (uid.size() + 1 > 1024) {
    iAP2CtrlSess_LogDbg(s, " %s(%d) Uid read size over", __func__, __LINE__);
  } else {
    memcpy(s->mlaStartUid, uid.c_str(), uid.size() + 1);
  }
  // Unlike the uid, the revision is optional. Its row is marked used only if a text of 1 to 1023
  // bytes was given.
  uint16_t sendRevision = 0;
  if (!revision.empty()) {
    if (revision.size() < 1024) {
      memcpy(s->mlaStartRevision, revision.c_str(), revision.size() + 1);
      sendRevision = 1;
    } else {
      iAP2CtrlSess_LogDbg(s, " %s(%d) Revision read size over", __func__, __LINE__);
    }
  }
  uint16_t items = markedMask(s->mlaItemMask, kItemProps, 22) ? 1 : 0;
  uint16_t playlists = markedMask(s->mlaPlaylistMask, kPlaylistProps, 7) ? 1 : 0;
  // The first column decides what is sent. The uid row is fixed at 1, the two groups depend on
  // their masks, and the last three rows have no getter because their presence is the request.
  iAP2SessionPacketParam_st iAP2MLAStartUpdatesList[7] = {
      {1, 0, kiAP2ParamTypeUtf8, 0, nullptr, iAP2ControlMLAGetLibUpdateIdentifier},
      {sendRevision, 1, kiAP2ParamTypeUtf8, 0, nullptr, iAP2ControlMLAGetLibRevision},
      {items, 2, kiAP2ParamTypeGroup, 0, nullptr, iAP2ControlMLAGetStartUpdateItemProp},
      {playlists, 3, kiAP2ParamTypeGroup, 0, nullptr, iAP2ControlMLAGetStartUpdatePlaylistProp},
      {s->mlaWantProgress, 4, kiAP2ParamTypeNone, 0, nullptr, nullptr},
      {s->mlaWantHiding, 5, kiAP2ParamTypeNone, 0, nullptr, nullptr},
      {s->mlaWantAllSongs, 6, kiAP2ParamTypeNone, 0, nullptr, nullptr},
  };
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId,
                                                   iAP2MLAStartUpdatesList, 7, "StartMLAUpdates");
}

static int32_t stopUid(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly, uint16_t) {
  android::Parcel* p = ctl(s)->mlaParcel;
  // The getter may run once for the size and again for the data. Without the rewind the second run
  // would read past the uid.
  p->setDataPosition(0);
  return iap2ctl::writeText(d, len, sizeOnly, iap2ctl::readText(p));
}

iAP2SessionPacket* iAP2ControlMLAStopUpdates(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                             uint32_t len, uint16_t msgId) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  iap2ctl::Lock lock(&s->mlaLock);
  if (s->mlaParcel == nullptr) return nullptr;
  iAP2SessionPacketParam_st iAP2MLAStopUpdatesList[1] = {
      {1, 0, kiAP2ParamTypeUtf8, 0, nullptr, stopUid}};
  return iAP2SessionPacketMakePacketUsingParamList(link, sessionId, payload, len, msgId,
                                                   iAP2MLAStopUpdatesList, 1,
                                                   "iAP2MLAStopUpdatesList");
}

}  // extern "C"

namespace {
iAP2Link_st* linkOf(iAP2LinkRunLoop_st* handle) { return handle != nullptr ? handle->link : nullptr; }

// Common path of the requests that bring a Parcel. SendCmd's builder takes no Parcel argument, so
// the pointer travels through s->mlaParcel, where the builder picks it up. func is the name of the
// public entry point, for the log.
int8_t sendWithParcel(iAP2LinkRunLoop_st* handle, android::Parcel* parcel, const char* func,
                      uint16_t msgId, iAP2SessionPacketBuilder builder) {
  iAP2Link_st* link = linkOf(handle);
  iap2ctl::EntryCall call(link);
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(link, "%s %d ", func, __LINE__);
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s != nullptr) {
    // The lock covers just the store. It must be free again before the send below, because the
    // builder takes the same lock.
    iap2ctl::Lock lock(&s->mlaLock);
    s->mlaParcel = parcel;
  }
  int8_t r = iAP2ControlSessionSendCmd(link, kiAP2SessionTypeControl, msgId, builder);
  if (s != nullptr) {
    // The host's Parcel lives only for this call.
    iap2ctl::Lock lock(&s->mlaLock);
    // The comparison keeps this call from clearing a Parcel that another thread has stored in the
    // meantime.
    if (s->mlaParcel == parcel) s->mlaParcel = nullptr;
  }
  return r;
}
}  // namespace

extern "C" {

int8_t iAP2SessCtrlMLAStartInformation(iAP2LinkRunLoop_st* handle) {
  iap2ctl::EntryCall call(linkOf(handle));
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(linkOf(handle), "%s %d ", __func__, __LINE__);
  return iAP2ControlSessionSendCmd(linkOf(handle), kiAP2SessionTypeControl, 0x4C00,
                                   iAP2ControlMLAStartInformation);
}
int8_t iAP2SessCtrlMLAStopInformation(iAP2LinkRunLoop_st* handle) {
  iap2ctl::EntryCall call(linkOf(handle));
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(linkOf(handle), "%s %d ", __func__, __LINE__);
  return iAP2ControlSessionSendCmd(linkOf(handle), kiAP2SessionTypeControl, 0x4C02,
                                   iAP2ControlMLAStopInformation);
}
int8_t iAP2SessCtrlMLAStartUpdate(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  return sendWithParcel(handle, parcel, __func__, 0x4C03, iAP2ControlMLAStartUpdates);
}
int8_t iAP2SessCtrlMLAStopUpdate(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  return sendWithParcel(handle, parcel, __func__, 0x4C05, iAP2ControlMLAStopUpdates);
}

}  // extern "C"

// ---- playback requests ----

namespace {

// One request read from the host's Parcel, alive while its packet is built.
struct Request {
  // The text stays here even if it is unusable; uidOk tells requestUid whether it may be sent.
  std::string uid;
  bool uidOk = false;
  android::Parcel* parcel = nullptr;
  // Position of the first identifier in the Parcel. The identifiers are not copied but read from
  // there when the packet is written, so the Parcel must outlive the build.
  size_t itemsAt = 0;
  int32_t itemCount = 0;
  int32_t startIndex = 0;
  uint64_t collectionId = 0;
  int32_t collectionType = 0;
};
// Valid only inside the build step of buildRequest, which sets mlaScratch around it. The getters
// below rely on that and do not test for null.
Request* request(void* s) { return static_cast<Request*>(ctl(s)->mlaScratch); }

void takeUid(iAP2ControlSession_t* s, Request* r, const char* func) {
  if (r->uid.empty()) {
    iAP2CtrlSess_LogDbg(s, " %s(%d) no UID info", func, __LINE__);
  } else if (r->uid.size() + 1 > 1024) {
    // Accepts up to 1023 bytes, leaving room for a terminator in 1024. A rejected uid does not
    // cancel the request; requestUid then writes an empty text.
    iAP2CtrlSess_LogDbg(s, " %s(%d) Uid read size over", func, __LINE__);
  } else {
    r->uidOk = true;
  }
}

int32_t requestUid(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly, uint16_t) {
  Request* r = request(s);
  return iap2ctl::writeText(d, len, sizeOnly, r->uidOk ? r->uid : std::string());
}
int32_t requestStartIndex(uint8_t* d, int32_t len, uint16_t, void* s, uint8_t sizeOnly, uint16_t) {
  // The getters share one pattern: report the size if just that is asked for, return -1 if the
  // space is too small, otherwise write and return the length.
  if (sizeOnly) return 4;
  if (len < 4) return -1;
  return iAP2SessionPacketCpUint32ToUint8Be(uint32_t(request(s)->startIndex), d);
}
int32_t iAP2ControlMLAGetLibItemsPersistentIds(uint8_t* d, int32_t len, uint16_t, void* s,
                                               uint8_t sizeOnly, uint16_t) {
  Request* r = request(s);
  // Eight bytes per identifier, so 3 items need 24. The count was read from the Parcel and is
  // above 0, since the builder gives up on anything less.
  int32_t size = r->itemCount * 8;
  if (sizeOnly) return size;
  if (len < size) return -1;
  // Going back to the saved position makes the write independent of earlier reads from the same
  // Parcel.
  r->parcel->setDataPosition(r->itemsAt);
  for (int32_t i = 0; i < r->itemCount; ++i)
    iAP2SessionPacketCpUint64ToUint8Be(uint64_t(r->parcel->readInt64()), d + i * 8);
  return size;
}
int32_t iAP2ControlMLAGetCollectionPersistentId(uint8_t* d, int32_t len, uint16_t, void* s,
                                                uint8_t sizeOnly, uint16_t) {
  if (sizeOnly) return 8;
  if (len < 8) return -1;
  return iAP2SessionPacketCpUint64ToUint8Be(request(s)->collectionId, d);
}
int32_t iAP2AppLaunchGetCollectionType(uint8_t* d, int32_t len, uint16_t, void* s,
                                       uint8_t sizeOnly, uint16_t) {
  if (sizeOnly) return 1;
  if (len < 1) return -1;
  // The host passes 32 bits but the parameter is one byte, so just the low byte is sent: 0x102
  // would go out as 2.
  d[0] = uint8_t(request(s)->collectionType);
  return 1;
}

// Frame for the four playback builders. It takes the lock, rewinds the Parcel and lets read fill
// the Request and the table. Then it builds the packet with mlaScratch pointing at the Request, so
// the getters can find it.
template <typename Read>
iAP2SessionPacket* buildRequest(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                uint32_t len, uint16_t msgId, const char* name, Read read) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return nullptr;
  iap2ctl::Lock lock(&s->mlaLock);
  if (s->mlaParcel == nullptr) return nullptr;
  Request r;
  r.parcel = s->mlaParcel;
  r.parcel->setDataPosition(0);
  std::vector<iAP2SessionPacketParam_st> table;
  // A reader returns false to drop the request before any packet is made. mlaScratch is not set
  // yet, so readers must use the Request they are given.
  if (!read(s, &r, &table)) return nullptr;
  s->mlaScratch = &r;
  iAP2SessionPacket* packet = iAP2SessionPacketMakePacketUsingParamList(
      link, sessionId, payload, len, msgId, table.data(), int32_t(table.size()), name);
  // The Request is local to this function, so the pointer must not survive it.
  s->mlaScratch = nullptr;
  return packet;
}

}  // namespace

extern "C" {

int32_t iAP2ControlMLAGetMaxItemsCount(iAP2Link_st* link) {
  iAP2ControlSession_t* s = iap2ctl::session(link);
  if (s == nullptr) return 0;
  uint32_t most = s->GetMaxPayload_cb != nullptr ? s->GetMaxPayload_cb(link) : 0;
  // The first 1055 bytes of the payload are not available for identifiers, and the rest is divided
  // by 8. A payload of 2000 leaves 945 bytes, or 118 items; 1060 leaves 5 bytes and gives 0.
  if (most > 1055) {
    int32_t n = int32_t((most - 1055) / 8);
    iAP2CtrlSess_LogDbg(s, " %s  maxItems(%d) ", __func__, n);
    return n;
  }
  iAP2CtrlSess_LogDbg(s, " %s  maxPayloadSize %d defaultPayloadSize %d ", __func__, int(most), 1055);
  return 0;
}

iAP2SessionPacket* iAP2ControlMLACurrentSelect(iAP2Link_st* link, uint8_t sessionId,
                                               uint8_t* payload, uint32_t len, uint16_t msgId) {
  return buildRequest(link, sessionId, payload, len, msgId, "MLACurrentSelect",
                      [&](iAP2ControlSession_t* s, Request* r, auto* t) {
                        r->uid = iap2ctl::readText(r->parcel);
                        takeUid(s, r, "iAP2ControlMLACurrentSelect");
                        t->push_back({1, 0, kiAP2ParamTypeUtf8, 0, nullptr, requestUid});
                        return true;
                      });
}

iAP2SessionPacket* iAP2ControlMLALibraryItems(iAP2Link_st* link, uint8_t sessionId,
                                              uint8_t* payload, uint32_t len, uint16_t msgId) {
  return buildRequest(
      link, sessionId, payload, len, msgId, "MLALibraryItems",
      [&](iAP2ControlSession_t* s, Request* r, auto* t) {
        // The host's order is uid, flag, start index, item count, identifiers.
        // iAP2SessCtrlMLALibraryIitems walks the same layout to check the count, so both must
        // change together.
        r->uid = iap2ctl::readText(r->parcel);
        int32_t flag = r->parcel->readInt32();
        int32_t start = r->parcel->readInt32();
        r->itemCount = r->parcel->readInt32();
        r->itemsAt = r->parcel->dataPosition();
        if (r->itemCount <= 0) {
          iAP2CtrlSess_LogDbg(s, " %s(%d) item count == 0", "iAP2ControlMLALibraryItems",
                              __LINE__);
          return false;
        }
        takeUid(s, r, "iAP2ControlMLALibraryItems");
        // The start index counts only if its flag is set; the same flag marks row 1 as used below.
        if (flag) r->startIndex = start;
        t->push_back({1, 0, kiAP2ParamTypeBlob, 0, nullptr, iAP2ControlMLAGetLibItemsPersistentIds});
        t->push_back({uint16_t(flag ? 1 : 0), 1, kiAP2ParamTypeUint32, 0, nullptr,
                      requestStartIndex});
        t->push_back({1, 2, kiAP2ParamTypeUtf8, 0, nullptr, requestUid});
        return true;
      });
}

iAP2SessionPacket* iAP2ControlMLACollection(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                            uint32_t len, uint16_t msgId) {
  return buildRequest(link, sessionId, payload, len, msgId, "MLACollection",
                      [&](iAP2ControlSession_t* s, Request* r, auto* t) {
                        // The order here differs from the library items request: the collection id
                        // and type come first and the uid last. The fields must be read in exactly
                        // this order.
                        r->collectionId = uint64_t(r->parcel->readInt64());
                        r->collectionType = r->parcel->readInt32();
                        int32_t flag = r->parcel->readInt32();
                        r->startIndex = r->parcel->readInt32();
                        r->uid = iap2ctl::readText(r->parcel);
                        takeUid(s, r, "iAP2ControlMLACollection");
                        t->push_back({1, 0, kiAP2ParamTypeUint64, 0, nullptr,
                                      iAP2ControlMLAGetCollectionPersistentId});
                        t->push_back({1, 1, kiAP2ParamTypeEnum, 0, nullptr,
                                      iAP2AppLaunchGetCollectionType});
                        t->push_back({uint16_t(flag ? 1 : 0), 2, kiAP2ParamTypeUint32, 0, nullptr,
                                      requestStartIndex});
                        t->push_back({1, 3, kiAP2ParamTypeUtf8, 0, nullptr, requestUid});
                        return true;
                      });
}

iAP2SessionPacket* iAP2ControlMLASpecial(iAP2Link_st* link, uint8_t sessionId, uint8_t* payload,
                                         uint32_t len, uint16_t msgId) {
  return buildRequest(link, sessionId, payload, len, msgId, "MLASpecial",
                      [&](iAP2ControlSession_t* s, Request* r, auto* t) {
                        r->uid = iap2ctl::readText(r->parcel);
                        int32_t all = r->parcel->readInt32();
                        takeUid(s, r, "iAP2ControlMLASpecial");
                        t->push_back({1, 0, kiAP2ParamTypeUtf8, 0, nullptr, requestUid});
                        // A parameter without a value: a nonzero flag from the host makes it
                        // appear, and 0 leaves it out.
                        t->push_back({uint16_t(all ? 1 : 0), 1, kiAP2ParamTypeNone, 0, nullptr,
                                      nullptr});
                        return true;
                      });
}

int8_t iAP2SessCtrlMLACurrentSelection(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  return sendWithParcel(handle, parcel, __func__, 0x4C06, iAP2ControlMLACurrentSelect);
}
int8_t iAP2SessCtrlMLALibraryIitems(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  iap2ctl::EntryCall call(linkOf(handle));
  if (call.refused()) return 0;
  // More identifiers than one message carries or than the Parcel holds
  // makes no message at all.
  if (parcel != nullptr) {
    // A trial read up to the item count, in the order the builder uses. The texts and numbers
    // before it are read just to move the position.
    parcel->setDataPosition(0);
    iap2ctl::readText(parcel);
    parcel->readInt32();
    parcel->readInt32();
    int32_t count = parcel->readInt32();
    int32_t most = iAP2ControlMLAGetMaxItemsCount(linkOf(handle));
    // What remains after the count is the identifiers, 8 bytes each. 40 bytes left can hold 5, so
    // a count of 6 is refused.
    size_t held = parcel->dataAvail() / 8;
    // Back to the start, so that checking leaves the Parcel as a fresh request would have it.
    parcel->setDataPosition(0);
    // A count of 0 or less passes this test and is dropped later by the builder. If the maximum is
    // 0, every positive count is refused here.
    if (count > 0 && (count > most || size_t(count) > held)) {
      iAP2SessCtrl_LogError(linkOf(handle), "%s item count %d (max %d, in Parcel %zu)", __func__,
                            count, most, held);
      return 0;
    }
  }
  return sendWithParcel(handle, parcel, __func__, 0x4C07, iAP2ControlMLALibraryItems);
}
int8_t iAP2SessCtrlMLACollection(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  return sendWithParcel(handle, parcel, __func__, 0x4C08, iAP2ControlMLACollection);
}
int8_t iAP2SessCtrlMLASpecial(iAP2LinkRunLoop_st* handle, android::Parcel* parcel) {
  return sendWithParcel(handle, parcel, __func__, 0x4C09, iAP2ControlMLASpecial);
}
int32_t iAP2SessCtrlMLAGetMaxLibraryItemsCount(iAP2LinkRunLoop_st* handle) {
  iap2ctl::EntryCall call(linkOf(handle));
  if (call.refused()) return 0;
  iAP2SessCtrl_LogDbg(linkOf(handle), "%s %d ", __func__, __LINE__);
  return iAP2ControlMLAGetMaxItemsCount(linkOf(handle));
}

}  // extern "C"
