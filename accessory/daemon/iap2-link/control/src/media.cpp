// Now playing, artwork and the media-library synchronisation into the plug-in.
#define LOG_TAG "appledevd"
#include <appledev/common.h>
#include <hu/nothrow.h>
#include <hu/utf8.h>
#include <iap2link/iAP2FileTransfer.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

using namespace iap2ctl;

namespace {

// The artwork file name's bytes, its terminating zero included.
constexpr size_t kArtworkNameMax = 2048;

// The plug-in's entry points as the daemon calls them.
using MlCtx = ipod_media_library_context*;
using InitFn = void (*)(MlCtx, const char*);
using CtxFn = int (*)(MlCtx);
using FinishFn = void (*)(MlCtx);
using UidNameFn = int (*)(MlCtx, const char*, const char*);
using RevisionFn = char* (*)(MlCtx, const char*);
using ResetFn = void (*)(MlCtx, const char*);
using TrackFn = int (*)(MlCtx, uint64_t, const char*, const char*, int32_t, int32_t, uint64_t,
                        const char*, uint64_t, const char*, uint64_t, const char*, uint64_t,
                        const char*, uint64_t, const char*, const char*);
using PlaylistFn = int (*)(MlCtx, uint64_t, const char*, int32_t, int32_t, uint64_t, const char*);
using PairFn = int (*)(MlCtx, uint64_t, uint64_t);
using IdFn = int (*)(MlCtx, uint64_t);

// Gives a raw plug-in entry the type it is called with. Nothing checks F against the real
// function, so an alias above has to change together with the plug-in's signature.
template <class F>
F fn(void* p) {
  return reinterpret_cast<F>(p);
}

// Points into the device's context, so a result that is not null only means there is a table. Its
// single entries can still be null and are tested before each call.
ipod_media_library_plugin* plugin(ipod_device_session* d) {
  return d && d->context ? &d->context->media_library : nullptr;
}

// The context's mutex belongs to the plug-in: its init creates it and its
// finish destroys it. The daemon does both only for a plug-in without them.
ipod_media_library_context* new_ml_context(ipod_media_library_plugin* p) {
  // calloc leaves each field that is not set below at zero before the plug-in's init sees the
  // context.
  auto* c = static_cast<ipod_media_library_context*>(calloc(1, sizeof(ipod_media_library_context)));
  if (!c) return nullptr;
  if (!p || !p->init) pthread_mutex_init(&c->mutex, nullptr);
  c->log_fp = _log_fp;
  return c;
}

// Runs after the plug-in's finish, which still needs the memory. Clearing the pointer makes a
// second end of the same context a no-op.
void free_ml_context(ipod_device_session* d, ipod_media_library_plugin* p) {
  if (!d->ml_context) return;
  if (!p || !p->finish) pthread_mutex_destroy(&d->ml_context->mutex);
  free(d->ml_context);
  d->ml_context = nullptr;
}

// A transaction of the device's plug-in context: opened once, ended only
// when open (device mutex held).
void begin_ml_transaction(ipod_device_session* d, ipod_media_library_plugin* p) {
  // state() locks the device mutex again while the caller holds it, so that mutex has to be
  // recursive.
  iap2_control_state* st = state(d);
  if (!st) return;
  bool& open = st->ml_transaction_open;
  // A second begin does nothing. The one made with the start request therefore stays open until
  // the first library update, whose own begin finds it open and whose end closes it.
  if (open || !p || !p->start_transaction || !d->ml_context) return;
  // Only a return of 1 counts as opened; after any other value end_transaction is not called.
  open = fn<CtxFn>(p->start_transaction)(d->ml_context) == 1;
}

// The flag is cleared before the plug-in is called, and also when it has no end entry, so one
// begin never leads to two ends.
void end_ml_transaction(ipod_device_session* d, ipod_media_library_plugin* p) {
  iap2_control_state* st = state(d);
  if (!st || !st->ml_transaction_open) return;
  bool& open = st->ml_transaction_open;
  open = false;
  if (p && p->end_transaction && d->ml_context) fn<CtxFn>(p->end_transaction)(d->ml_context);
}

// Ends the open transaction, finishes the device's plug-in context and frees
// it (device mutex held).
void end_ml_context(ipod_device_session* d) {
  // The order matters: the transaction has to end while the context is still usable, finish needs
  // the context's memory, and the free comes last.
  ipod_media_library_plugin* p = plugin(d);
  if (!d->ml_context) return;
  end_ml_transaction(d, p);
  if (p && p->finish) fn<FinishFn>(p->finish)(d->ml_context);
  free_ml_context(d, p);
}

// The result of the read is dropped, so a caller cannot tell a missing parameter from an empty
// text. Where that difference counts, onMediaLibraryUpdate uses its own opt instead.
std::string text_of(const iap2_record* r, uint16_t id) {
  std::string t;
  iap2_get_text(r, id, &t);
  return t;
}

// Starts receiving a file on `buffer`. The device keeps one transfer per buffer id, so an earlier
// one on the same id is deleted before its entry is overwritten. The link is passed a second time
// as the callback's argument, which the done callbacks cast back to iAP2Link*.
void replace_transfer(iAP2Link* link, ipod_device_session* d, uint8_t buffer,
                      iAP2FileTransferGotCB_t cb) {
  iAP2FileTransfer*& t = d->io->transfers[buffer];
  if (t) iAP2FileTransferDelete(t);
  t = iAP2FileTransferCreate(link, 2, buffer, cb, link, 0, nullptr);
}

// The name is built first because it is read back two lines later. Slot 14 gets -1 here, when a
// transfer starts; artwork_done later reports 1 with the bytes or 0 for a failure.
void start_artwork(iAP2Link* link, ipod_device_session* d, uint8_t buffer, const char* where) {
  iap2_make_artwork_path(d);
  ALOGI("%s: Start artwork transfer: %u", where, buffer);
  std::string name = iap2_control_artwork_name(d);
  // call_slot derives the function type from these arguments, so the null pointer and the zero are
  // typed to match the call in artwork_done that passes real data.
  call_slot(d, 14, 2, -1, name.c_str(), static_cast<const uint8_t*>(nullptr), uint32_t{0});
  replace_transfer(link, d, buffer, doneMediaItemArtworkFileTransfer);
}

// Bodies of the C entries below that may run short of memory.
int artwork_done(iAP2FileTransfer* t, iAP2Link* link);
int playlist_content_done(iAP2FileTransfer* t, iAP2Link* link);
void make_artwork_name(ipod_device_session* d, iap2_control_state* st);
int update_track_info(ipod_device_session* d);

}  // namespace

extern "C" {

// Works in place and keeps the length. Returns 1 even if there was no slash to replace, and -1
// only for a null text.
int iap2_slash_to_space(char* text) {
  if (!text) return -1;
  for (char* p = text; *p; p++)
    if (*p == '/') *p = ' ';
  return 1;
}

// Slot 14 is told of an empty name before the new one is built. The name itself is only stored in
// the control state, where iap2_control_artwork_name reads it.
void iap2_make_artwork_path(ipod_device_session* d) {
  call_slot(d, 14, 2, -1, "", static_cast<const uint8_t*>(nullptr), uint32_t{0});
  Locked l(d);
  iap2_control_state* st = state(d);
  if (!st) return;
  // Stays false if building the name is cut short by an exception, which is how the code below
  // learns of it.
  bool made = false;
  hu::no_throw_void([&] {
    make_artwork_name(d, st);
    made = true;
  });
  if (!made) {
    // No name rather than the last track's.
    no_memory("an artwork name", 0);
    st->artwork_name.clear();
  }
}

int updateTrackInfo(ipod_device_session* d) {
  // The body returns only 0 or 1, so -1 can stand for an exception. Callers get 0 both for that
  // and for a missing title.
  int r = hu::no_throw(-1, [&] { return update_track_info(d); });
  if (r < 0) no_memory("a track title", 0);
  return r < 0 ? 0 : r;
}

}  // extern "C"

namespace {

// Builds the name from the stored artist and album; the caller holds the device mutex, which keeps
// those strings in place while they are copied. With the folder "/data/art", artist "AC/DC" and
// album "Live" the result is "/data/art/artwork_AC DC_Live.jpg".
void make_artwork_name(ipod_device_session* d, iap2_control_state* st) {
  const char* base = d->context ? d->context->artwork_path : "";
  std::string name;
  if (base[0]) {
    // Copies: the stored artist and album keep their slashes.
    std::string artist = d->io->state.artist ? d->io->state.artist : "";
    std::string album = d->io->state.album ? d->io->state.album : "";
    // A slash left in the artist or album would be taken as a further folder in the path.
    iap2_slash_to_space(artist.data());
    iap2_slash_to_space(album.data());
    name = std::string(base) + "/artwork_" + artist + "_" + album;
  } else {
    // Without a configured folder all tracks share the one name "/data/artwork.jpg".
    name = "/data/artwork";
  }
  // At most 2048 bytes with the terminating zero: a longer name is cut on a
  // whole UTF-8 character, before its extension, which it keeps. Clients
  // get the name as text, so it is valid UTF-8 (the configured folder too).
  static const char kExtension[] = ".jpg";
  // 2048 - 1 - 4 = 2043 bytes are left for the name: sizeof counts the extension's zero, so 5 - 1
  // = 4 is its text. 2043 + 4 + 1 gives 2048 again.
  const size_t room = kArtworkNameMax - 1 - (sizeof kExtension - 1);
  st->artwork_name = hu::utf8_fix(name, room) + kExtension;
}

// Reports the stored title once more through slot 0, after the artwork's result went to slot 14.
int update_track_info(ipod_device_session* d) {
  std::string title;
  {
    // The title is copied under the mutex and the lock ends with this block, so the slot works on
    // a copy that a later title change cannot free.
    Locked l(d);
    if (!d->io->state.title) {
      ALOGE("%s, [ERROR] trackInfo->title is NULL", "updateTrackInfo");
      return 0;
    }
    title = d->io->state.title;
  }
  ALOGI("%s, title = (%s) for synchornization with artwork info", "updateTrackInfo", title.c_str());
  call_slot(d, 0, 2, title.c_str());
  return 1;
}

}  // namespace

extern "C" {

// The link's callbacks: a shortage costs this one file's report, no more.
int doneMediaItemArtworkFileTransfer(iAP2FileTransfer* t, void* link) {
  // The link library calls this, so no exception may pass through it. The body's result serves
  // only to log a shortage; the link gets 1 in either case.
  int r = hu::no_throw(-1, [&] { return artwork_done(t, static_cast<iAP2Link*>(link)); });
  if (r < 0) no_memory("a received artwork", t ? static_cast<size_t>(t->buffLen) : 0);
  return 1;
}

int iap2_playlist_content_done(iAP2FileTransfer* t, void* link) {
  int r = hu::no_throw(-1, [&] { return playlist_content_done(t, static_cast<iAP2Link*>(link)); });
  if (r < 0) no_memory("a received playlist", t ? static_cast<size_t>(t->buffLen) : 0);
  return 1;
}

}  // extern "C"

namespace {

int artwork_done(iAP2FileTransfer* t, iAP2Link* link) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return 1;
  std::string name = iap2_control_artwork_name(d);
  // A transfer that finished with no bytes is treated like a failed one: slot 14 gets 0 and an
  // empty name.
  if (t->state == kiAP2FileTransferStateFinishRecv && t->buffLen > 0) {
    call_slot(d, 14, 2, 1, name.c_str(), static_cast<const uint8_t*>(t->pBuffer),
              static_cast<uint32_t>(t->buffLen));
    ALOGI("%s: [Artwork File Transfer Done]", "doneMediaItemArtworkFileTransfer");
  } else {
    ALOGE("File %s could not be stored artwork data. state=%d, downloaded size=%llu", name.c_str(),
          t->state, static_cast<unsigned long long>(t->buffLen));
    call_slot(d, 14, 2, 0, "", static_cast<const uint8_t*>(nullptr), uint32_t{0});
  }
  // Done after success and failure alike, so the title follows the artwork's result in both cases.
  updateTrackInfo(d);
  return 1;
}

}  // namespace

extern "C" {

// Asks for everything the two groups define: each parameter in their definition tables is added
// without a value. A parameter added to such a table is requested from then on without a change
// here.
int iap2_send_start_now_playing_updates(iAP2Link* link) {
  iap2_builder item(iap2msg::NowPlayingItemAttributesGroup);
  for (const auto& p : item.def->params) iap2_add_none(&item, p.id);
  iap2_builder play(iap2msg::PlaybackAttributesGroup);
  for (const auto& p : play.def->params) iap2_add_none(&play, p.id);
  iap2_builder b(iap2msg::StartNowPlayingUpdates);
  iap2_add_group(&b, 0, item);
  iap2_add_group(&b, 1, play);
  return send(link, b, IAP2_REQ_NONE);
}

// An update may carry just some of the values. Each slot is called only for a parameter that is
// present, so an absent one leaves the client's last value alone.
void onNowPlayingUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  iap2_record r;
  decodeNowPlayingUpdate(bytes, length, &r);
  const iap2_record* item = nullptr;
  if (iap2_get_group(&r, 0, &item) == 0) {
    // Any item group first reports an empty artwork name, even if no new artwork is announced in
    // it.
    call_slot(d, 14, 2, -1, "", static_cast<const uint8_t*>(nullptr), uint32_t{0});
    std::string t;
    if (iap2_get_text(item, 1, &t) == 0) call_slot(d, 0, 2, t.c_str());
    if (iap2_get_text(item, 12, &t) == 0) call_slot(d, 1, 2, t.c_str());
    if (iap2_get_text(item, 6, &t) == 0) call_slot(d, 3, 2, t.c_str());
    uint32_t duration;
    if (iap2_get_u32(item, 4, &duration) == 0) call_slot(d, 13, 2, static_cast<int32_t>(duration));
    uint8_t art;
    // The value is the id of the buffer on which the phone will send the picture.
    if (iap2_get_u8(item, 26, &art) == 0) start_artwork(link, d, art, "onNowPlayingUpdate");
  }
  const iap2_record* play = nullptr;
  if (iap2_get_group(&r, 1, &play) == 0) {
    uint32_t v32;
    uint8_t v8;
    if (iap2_get_u32(play, 1, &v32) == 0) call_slot(d, 4, 2, static_cast<int32_t>(v32));
    // The byte is widened explicitly because call_slot takes the argument's type as the slot's
    // parameter type; passing v8 itself would call the function through a different type.
    if (iap2_get_u8(play, 5, &v8) == 0) call_slot(d, 6, 2, int32_t{v8});
    if (iap2_get_u8(play, 6, &v8) == 0) call_slot(d, 7, 2, int32_t{v8});
    if (iap2_get_u32(play, 2, &v32) == 0) call_slot(d, 10, 2, static_cast<int32_t>(v32));
    if (iap2_get_u32(play, 3, &v32) == 0) call_slot(d, 11, 2, static_cast<int32_t>(v32));
    if (iap2_get_u8(play, 0, &v8) == 0) call_slot(d, 12, 2, int32_t{v8});
    if (iap2_get_u32(play, 4, &v32) == 0) call_slot(d, 20, 2, static_cast<int32_t>(v32));
  }
}

int iap2_send_start_media_library_information(iAP2Link* link) {
  iap2_builder b(iap2msg::StartMediaLibraryInformation);
  return send(link, b, IAP2_REQ_NONE);
}

// Asks for updates of library `uid`, starting from the revision the plug-in last stored, if there
// is one. Returns 1 without sending anything when there is no plug-in with an init entry.
int iap2_send_start_media_library_updates(iAP2Link* link, const char* uid) {
  ipod_device_session* d = iap2_device_of(link);
  ipod_media_library_plugin* p = plugin(d);
  if (!p || !p->init) return 1;
  char* revision = nullptr;
  {
    Locked l(d);
    if (p->get_media_library_last_known_revision && d->ml_context)
      revision = fn<RevisionFn>(p->get_media_library_last_known_revision)(d->ml_context, uid);
    // Buffer ids announced under an earlier request no longer say which playlist a file belongs
    // to.
    if (iap2_control_state* st = state(d)) st->playlist_by_buffer.clear();
  }
  iap2_builder b(iap2msg::StartMediaLibraryUpdates);
  iap2_add_text(&b, 0, uid);
  // With no stored revision, parameter 1 is left out rather than sent empty.
  if (revision) {
    ALOGI("Media Lib: lastKnowRevision: %s\n", revision);
    iap2_add_text(&b, 1, revision);
  }
  iap2_builder items(iap2msg::MediaItemPropertiesGroup);
  for (const auto& q : items.def->params) iap2_add_none(&items, q.id);
  iap2_builder lists(iap2msg::PlaylistPropertiesGroup);
  for (const auto& q : lists.def->params) iap2_add_none(&lists, q.id);
  iap2_add_group(&b, 2, items);
  iap2_add_group(&b, 3, lists);
  iap2_add_none(&b, 4);
  int r = send(link, b, IAP2_REQ_MEDIA_LIBRARY_UPDATES);
  {
    // The mutex was released while the message was built, so it is taken again for the
    // transaction.
    Locked l(d);
    begin_ml_transaction(d, p);
  }
  // The revision belongs to this function, so the plug-in has to return memory from malloc, or
  // null. It is freed only after the message that was given it has been encoded.
  free(revision);
  return r;
}

// Shares its request kind with the start message, so both complete through the same pending entry.
int iap2_send_stop_media_library_updates(iAP2Link* link, const char* uid) {
  iap2_builder b(iap2msg::StopMediaLibraryUpdates);
  iap2_add_text(&b, 0, uid);
  return send(link, b, IAP2_REQ_MEDIA_LIBRARY_UPDATES);
}

int iap2_send_play_current_selection(iAP2Link* link, const char* uid) {
  iap2_builder b(iap2msg::PlayMediaLibraryCurrentSelection);
  iap2_add_text(&b, 0, uid);
  return send(link, b, IAP2_REQ_PLAY_CURRENT_SELECTION);
}

int iap2_send_play_items(iAP2Link* link, const char* uid, const uint64_t* ids, int count,
                         uint32_t start) {
  // At most 8000 ids fit the id parameter; more are left out (logged).
  if (count > 8000) {
    ALOGE("play items: %d ids, the first 8000 are sent", count);
    count = 8000;
  }
  std::vector<uint8_t> bytes;
  try {
    // Reserving up front means the push_back calls below cannot run out of memory. A count of zero
    // or less reserves nothing and sends an empty id list.
    bytes.reserve(count > 0 ? static_cast<size_t>(count) * 8 : 0);
  } catch (const std::bad_alloc&) {
    no_memory("a control message to send", static_cast<size_t>(count) * 8);
    return 0;
  }
  // Ids go out with the highest byte first: 0x0102 becomes 00 00 00 00 00 00 01 02. 8000 ids make
  // 64000 bytes, below the 65535 that a 16-bit length can hold.
  for (int i = 0; ids && i < count; i++)
    for (int k = 7; k >= 0; k--) bytes.push_back(static_cast<uint8_t>(ids[i] >> (8 * k)));
  hex_dump(bytes.data(), bytes.size());
  iap2_builder b(iap2msg::PlayMediaLibraryItems);
  iap2_add_bytes(&b, 0, bytes.data(), bytes.size());
  iap2_add_u32(&b, 1, start);
  iap2_add_text(&b, 2, uid);
  return send(link, b, IAP2_REQ_PLAY_ITEMS);
}

int iap2_send_play_collection(iAP2Link* link, const char* uid, uint8_t type, uint64_t id,
                              uint32_t start) {
  // The parameter ids do not follow the argument order: the collection's id is 0 and its type is
  // 1.
  iap2_builder b(iap2msg::PlayMediaLibraryCollection);
  iap2_add_u64(&b, 0, id);
  iap2_add_u8(&b, 1, type);
  iap2_add_u32(&b, 2, start);
  iap2_add_text(&b, 3, uid);
  return send(link, b, IAP2_REQ_PLAY_COLLECTION);
}

// The run loop's stop hook, set in onMediaLibraryInformation. If the context was already ended
// elsewhere, this does nothing.
void iap2_end_media_library_session(iAP2LinkRunLoop* rl) {
  auto* d = rl ? static_cast<ipod_device_session*>(rl->device) : nullptr;
  if (!d) return;
  Locked l(d);
  end_ml_context(d);
}

// The same end without a run loop. iap2_control_free calls it before deleting the control state,
// which still holds the open-transaction flag at that point.
void iap2_end_media_library_context(ipod_device_session* d) {
  if (!d) return;
  Locked l(d);
  end_ml_context(d);
}

void onMediaLibraryInformation(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  ipod_media_library_plugin* p = plugin(d);
  if (!d) return;
  iap2_record r;
  decodeMediaLibraryInformation(bytes, length, &r);
  // One context serves all libraries of the message: the first entry replaces the old context and
  // the later ones only add their library to it.
  bool initialised = false;
  for (size_t i = 0;; i++) {
    const iap2_record* e = nullptr;
    if (iap2_get_group(&r, 0, &e, i) != 0) break;
    std::string name = text_of(e, 0), uid = text_of(e, 1);
    call_slot(d, 21, 2, uid.c_str());
    {
      Locked l(d);
      if (!initialised) {
        // The old context ends before it goes, so no query sees freed memory.
        end_ml_context(d);
        ipod_media_library_context* c = new_ml_context(p);
        if (!c) {
          // No library without its context: the next information tries again.
          no_memory("a media-library context", sizeof(ipod_media_library_context));
          return;
        }
        // Set while the mutex is held and before init runs, so another thread taking the mutex
        // finds either no context or an initialised one.
        d->ml_context = c;
        if (p && p->init) fn<InitFn>(p->init)(c, d->context->media_library_db_path);
        initialised = true;
      }
      if (p && p->insert_media_library_if_not_exists)
        fn<UidNameFn>(p->insert_media_library_if_not_exists)(d->ml_context, uid.c_str(),
                                                             name.c_str());
    }
    if (auto* rl = static_cast<iAP2LinkRunLoop*>(link->context))
      iAP2LinkRunLoopSetStopHook(rl, iap2_end_media_library_session);
    // Called after the lock's scope, since it sends. With two libraries it runs twice; the second
    // call finds the transaction of the first open and keeps it.
    iap2_send_start_media_library_updates(link, uid.c_str());
  }
}

void onMediaLibraryUpdate(iAP2Link* link, const uint8_t* bytes, uint32_t length) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return;
  ipod_media_library_plugin* p = plugin(d);
  iap2_record r;
  decodeMediaLibraryUpdate(bytes, length, &r);
  std::string uid;
  if (iap2_get_text(&r, 0, &uid) != 0) {
    ALOGE("\n\n\n\n\n\n MEDIA UID IS MANDATORY !!!! \n\n\n\n");
    ALOGE("  %s:%d", "onMediaLibraryUpdate", 0);
  }
  const char* u = uid.c_str();
  // Held to the end of the function, so the slots called below run with the device mutex locked. A
  // callback must not wait for another thread that needs this mutex.
  Locked l(d);
  MlCtx c = d->ml_context;
  auto have = [&](void* f) { return p && f && c; };
  // The reset comes before the inserts, which it could otherwise undo.
  if (iap2_get_present(&r, 6) == 0 && have(p->reset_database_for_mlid))
    fn<ResetFn>(p->reset_database_for_mlid)(c, u);
  std::string revision;
  if (iap2_get_text(&r, 1, &revision) == 0 && have(p->update_media_library_last_known_revision))
    fn<UidNameFn>(p->update_media_library_last_known_revision)(c, u, revision.c_str());
  uint8_t progress8;
  // -1 tells slot 5 that the message carried no progress value.
  int32_t progress = iap2_get_u8(&r, 7, &progress8) == 0 ? progress8 : -1;
  call_slot(d, 5, 2, progress);
  // The guard below is destroyed before the lock declared earlier, so the transaction ends while
  // the mutex is still held.
  begin_ml_transaction(d, p);
  // Ended on every way out, a shortage's too, so no transaction stays open.
  struct EndTransaction {
    ipod_device_session* d;
    ipod_media_library_plugin* p;
    ~EndTransaction() { end_ml_transaction(d, p); }
  } end_transaction{d, p};

  static const char* const kTypes[] = {"Music,", "Podcast,", "AudioBook,", "iTunesU,"};
  for (size_t i = 0;; i++) {
    const iap2_record* item = nullptr;
    if (iap2_get_group(&r, 2, &item, i) != 0) break;
    std::string types;
    // Types 0 and 1 give "Music,Podcast,". A name that would bring the text to 256 characters is
    // left out whole: after 31 times "Unknown," (248) another one is dropped, while "Music," still
    // fits with 254.
    for (size_t k = 0; k < 100; k++) {
      uint8_t t;
      if (iap2_get_u8(item, 2, &t, k) != 0) break;
      const char* name = t < 4 ? kTypes[t] : "Unknown,";
      if (types.size() + strlen(name) < 256) types += name;
      // Slot 31 is called only in an update whose progress is 100, once for each known type of
      // each item.
      if (t < 4 && progress == 100) call_slot(d, 31, 2, int32_t{t});
    }
    // Values the item lacks reach the plug-in as 0.
    uint64_t id = 0, artist_id = 0, album_id = 0, album_artist_id = 0, genre_id = 0,
             composer_id = 0;
    uint8_t rating = 0;
    uint32_t duration = 0;
    iap2_get_u64(item, 0, &id);
    iap2_get_u8(item, 3, &rating);
    iap2_get_u32(item, 4, &duration);
    iap2_get_u64(item, 5, &album_id);
    iap2_get_u64(item, 11, &artist_id);
    iap2_get_u64(item, 13, &album_artist_id);
    iap2_get_u64(item, 15, &genre_id);
    iap2_get_u64(item, 17, &composer_id);
    // Gives null for a missing text, so the plug-in can tell it from an empty one. The pointer
    // refers to the string passed in, which is why each field has its own string that outlives the
    // insert call.
    auto opt = [&](uint16_t pid, std::string* s) -> const char* {
      return iap2_get_text(item, pid, s) == 0 ? s->c_str() : nullptr;
    };
    std::string title, album, artist, album_artist, genre, composer;
    if (have(p->insert_track))
      fn<TrackFn>(p->insert_track)(c, id, types.c_str(), opt(1, &title), rating,
                                   static_cast<int32_t>(duration), artist_id, opt(12, &artist),
                                   album_id, opt(6, &album), album_artist_id,
                                   opt(14, &album_artist), genre_id, opt(16, &genre), composer_id,
                                   opt(18, &composer), u);
    uint8_t art;
    if (iap2_get_u8(item, 26, &art) == 0) start_artwork(link, d, art, "onMediaLibraryUpdate");
  }
  for (size_t i = 0;; i++) {
    const iap2_record* pl = nullptr;
    if (iap2_get_group(&r, 3, &pl, i) != 0) break;
    uint64_t id = 0, parent = 0;
    uint8_t genius = 0, folder = 0, content;
    iap2_get_u64(pl, 0, &id);
    iap2_get_u64(pl, 2, &parent);
    iap2_get_u8(pl, 3, &genius);
    iap2_get_u8(pl, 4, &folder);
    std::string name = text_of(pl, 1);
    if (genius == 1) name = "Genius Mix: " + name;
    if (have(p->insert_playlist))
      fn<PlaylistFn>(p->insert_playlist)(c, id, name.c_str(), genius, folder, parent, u);
    // The playlist's tracks arrive later as a file on this buffer. The id is noted before the
    // transfer is created, because playlist_content_done finds the playlist only through this map.
    if (iap2_get_u8(pl, 5, &content) == 0) {
      iap2_control_state* st = state(d);
      if (st) st->playlist_by_buffer[content] = id;
      replace_transfer(link, d, content, iap2_playlist_content_done);
    }
  }
  // Both loops step through all repeated ids, and they come last, so an id both sent and deleted
  // in one message ends up deleted.
  uint64_t gone;
  for (size_t i = 0; iap2_get_u64(&r, 4, &gone, i) == 0; i++)
    if (have(p->delete_media_item)) fn<IdFn>(p->delete_media_item)(c, gone);
  for (size_t i = 0; iap2_get_u64(&r, 5, &gone, i) == 0; i++)
    if (have(p->delete_media_playlist)) fn<IdFn>(p->delete_media_playlist)(c, gone);
}

}  // extern "C"

namespace {

// Replaces a playlist's tracks with the ids in the received file.
int playlist_content_done(iAP2FileTransfer* t, iAP2Link* link) {
  ipod_device_session* d = iap2_device_of(link);
  if (!d) return 1;
  Locked l(d);
  iap2_control_state* st = state(d);
  if (!st) return 1;
  auto& by = st->playlist_by_buffer;
  auto it = by.find(t->bufferID);
  if (it == by.end()) {
    ALOGE("playlist content for buffer %u: no playlist announced", t->bufferID);
    return 1;
  }
  // Copied before the entry is erased, as that invalidates the iterator. The entry goes whatever
  // the transfer's outcome, so each announcement serves one file.
  uint64_t playlist = it->second;
  by.erase(it);
  ipod_media_library_plugin* p = plugin(d);
  MlCtx c = d->ml_context;
  // A failed or empty transfer returns before the delete below, leaving the stored tracks as they
  // were.
  if (t->state != kiAP2FileTransferStateFinishRecv || t->buffLen == 0 || !p || !c) return 1;
  if (p->delete_media_tracks_playlist) fn<IdFn>(p->delete_media_tracks_playlist)(c, playlist);
  // The file is a row of 8-byte ids, and a shorter rest at the end is ignored: 20 bytes give two
  // ids and leave 4 bytes unread.
  for (uint64_t at = 0; at + 8 <= t->buffLen; at += 8) {
    uint64_t track = 0;
    // The highest byte comes first, as in iap2_send_play_items: six zero bytes followed by 01 02
    // make 258.
    for (int k = 0; k < 8; k++) track = track << 8 | t->pBuffer[at + k];
    if (p->insert_track_playlist) fn<PairFn>(p->insert_track_playlist)(c, playlist, track);
  }
  return 1;
}

}  // namespace
