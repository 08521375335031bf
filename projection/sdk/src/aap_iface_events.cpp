// The interface's event side: the entry the service posts into, the event
// thread "THREAD_701" and the dispatch of each event to its callback slot.
#include <aap/aap_shared_buffers.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <hu/utf8.h>

#include "aap_iface.h"

namespace {

// The record and its payload are two separate heap blocks owned by whoever holds the event: the
// poster until it is queued, then the list, then the event thread.
void free_event(AAP_CommEvent* e) {
  if (e == nullptr) return;
  free(e->payload);
  free(e);
}

// Copies the four bytes because a word inside a serialised payload may sit at any offset, for
// instance behind a text of 3 bytes, where a direct uint32_t read would be misaligned. The value
// is taken in the host's byte order.
uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Bounded reader over a serialised payload: every length is checked
// against what is left before it is used.
struct Reader {
  const uint8_t* p;
  uint32_t left;
  // Stays false after the first failed read, and later reads then give 0 or null. A parser can
  // therefore read a whole run of fields and test ok once, as long as it uses none of them before
  // that.
  bool ok = true;
  uint32_t word() {
    if (!ok || left < 4) {
      ok = false;
      return 0;
    }
    const uint32_t v = rd32(p);
    p += 4;
    left -= 4;
    return v;
  }
  // Returns a pointer into the payload, not a copy, so it lasts as long as the event. A length of
  // 0 succeeds. Comparing n with left, rather than adding n to p, keeps a huge length from
  // wrapping.
  const uint8_t* bytes(uint32_t n) {
    if (!ok || n > left) {
      ok = false;
      return nullptr;
    }
    const uint8_t* b = p;
    p += n;
    left -= n;
    return b;
  }
};

// A plain copy; null for length 0. Sets *failed on an allocation failure.
uint8_t* dup_bytes(const uint8_t* src, uint32_t len, bool* failed) {
  // Null is also the normal result for an empty field, so callers must look at *failed, not at the
  // pointer, to tell an allocation failure.
  if (len == 0) return nullptr;
  auto* d = static_cast<uint8_t*>(malloc(len));
  if (d == nullptr) {
    *failed = true;
    return nullptr;
  }
  memcpy(d, src, len);
  return d;
}

// The phone's text as valid UTF-8 and NUL-terminated (see hu::utf8_fix), a
// NUL inside it as U+FFFD; *len becomes its length. Null for an empty text.
char* dup_text(const uint8_t* src, uint32_t* len, bool* failed) {
  // The repair can change the length, since U+FFFD takes three bytes in UTF-8: a single NUL byte
  // goes in as length 1 and comes out as 3. That is why *len is rewritten and must not be used
  // afterwards to walk the payload.
  if (*len == 0) return nullptr;
  const std::string t = hu::utf8_fix_field(std::string_view(reinterpret_cast<const char*>(src), *len));
  *len = static_cast<uint32_t>(t.size());
  if (t.empty()) return nullptr;
  auto* d = static_cast<char*>(malloc(t.size() + 1));
  if (d == nullptr) {
    *failed = true;
    return nullptr;
  }
  // The extra byte is the terminator, which *len does not count.
  memcpy(d, t.c_str(), t.size() + 1);
  return d;
}

// Works on a half-filled record too, because fields not reached yet are null and free accepts
// that. The length fields are left as they were.
void free_metadata(AAP_MediaMetadata* m) {
  free(m->song);
  free(m->album);
  free(m->artist);
  free(m->album_art);
  free(m->playlist);
  m->song = m->album = m->artist = m->playlist = nullptr;
  m->album_art = nullptr;
}

// Walks the whole array, not num_calls, so it also cleans up when parsing stopped midway. This
// needs the record to be zeroed before the first call is filled in.
void free_calls(AAP_PhoneStatusInfo* ps) {
  for (AAP_CallInfo& c : ps->calls) {
    free(c.number);
    free(c.caller_id);
    free(c.number_type);
    free(c.thumbnail);
    c.number = c.caller_id = c.number_type = nullptr;
    c.thumbnail = nullptr;
  }
}

// An empty field is stored as null, and passing null to a %s format is undefined.
const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// Updates the interface's own state for the new session state first and tells the application
// last, so the callback already finds the resources allocated or released. The callback runs
// without resource_mutex, unlike the media status ones.
uint32_t session_status(AAP_IfaceHandle* iface, AAP_CommEvent* e) {
  if (e->size != sizeof(AAP_SessionInfo)) {
    IFLOG(1, "Received invalid message for session. Expected=%d, Actual=%d\n",
          static_cast<int>(sizeof(AAP_SessionInfo)), static_cast<int>(e->size));
    return AAP_ERR_INVALID_PARAMS;
  }
  auto* info = static_cast<AAP_SessionInfo*>(e->payload);
  // The application gets the length together with the fixed icon array, so a length beyond the
  // array must be refused here.
  if (info->icon_len > sizeof info->icon) {
    IFLOG(1, "Received invalid message for session. Expected=%d, Actual=%d\n",
          static_cast<int>(sizeof info->icon), static_cast<int>(info->icon_len));
    return AAP_ERR_INVALID_PARAMS;
  }
  uint32_t result = 0;
  switch (info->state) {
    case AAP_SESSION_STATE_INVALID:
      // Waits for resource_mutex, then drops the media status, so later playback events of this
      // session are refused until a new allocation.
      aap_iface_free_session_resources(iface);
      iface->session_started.store(0);
      IFLOG(0, "INVALID SESSION STATE CALLBACK COMPLETED\n");
      IFLOG(3, "Giving session status INVALID cb\n");
      break;
    case AAP_SESSION_STATE_CONNECTING:
      IFLOG(3, "Giving session status CONNECTING cb\n");
      result = aap_iface_alloc_session_resources(iface);
      if (result != 0) IFLOG(1, "Resource allocation failed for start session\n");
      break;
    case AAP_SESSION_STATE_CONNECTED:
      IFLOG(3, "Giving session status CONNECTED cb. Status %d\n", static_cast<int>(info->reason));
      // A switch goes on to a new session without passing through CONNECTING here, so the
      // resources are released and allocated again, which also asks for the configuration word
      // anew.
      if (info->reason == AAP_REASON_SWITCHED) {
        iface->video_focus.store(1);
        aap_iface_free_session_resources(iface);
        result = aap_iface_alloc_session_resources(iface);
        if (result != 0) IFLOG(1, "Resource allocation failed for start session\n");
      }
      break;
    case AAP_SESSION_STATE_DISCONNECTED:
      IFLOG(3, "Giving session status DISCONNECTED cb. Status %d\n", static_cast<int>(info->reason));
      break;
    case AAP_SESSION_STATUS_WIFI_TCP_CONNECTED:
      IFLOG(3, "Giving tcp connection cb. Status %d\n", static_cast<int>(info->reason));
      break;
    default:
      break;
  }
  // Called even when the allocation above failed; the error goes back to the event thread, which
  // logs it. info points into the event's payload and is gone once the event is freed, so the
  // application must copy what it keeps.
  iface->callbacks.session_status_cb(iface->callbacks.user_data, info);
  IFLOG(4, "Session status callback completed!!\n");
  return result;
}

// Copies the fixed-size record into the shared media_status object and hands that to the
// application. Without a media_status, which is the case when media playback is not subscribed,
// the event is refused.
uint32_t media_playback_info(AAP_IfaceHandle* iface, AAP_CommEvent* e) {
  if (e->size != sizeof(AAP_MediaPlaybackInfo)) {
    IFLOG(1, "Received invalid message. Expected=%d Actual=%d\n",
          static_cast<int>(sizeof(AAP_MediaPlaybackInfo)), static_cast<int>(e->size));
    return AAP_ERR_INVALID_PARAMS;
  }
  if (iface->callbacks.media_status_cb == nullptr) {
    IFLOG(1, "No callback registered for media playback status\n");
    return AAP_FAILURE;
  }
  // Held until the callback has returned, so that no other thread can free media_status through
  // aap_iface_free_session_resources while the application reads it.
  omra_osal_mutex_lock(iface->resource_mutex);
  if (iface->media_status == nullptr) {
    omra_osal_mutex_unlock(iface->resource_mutex);
    IFLOG(1, "Media playback data is not allocated\n");
    return AAP_FAILURE;
  }
  IFLOG(4, "Giving media playback status cb to app\n");
  AAP_MediaStatus* ms = iface->media_status;
  // The same object serves playback info and metadata through a union, so the rest of the previous
  // event is cleared before the new kind is set.
  memset(ms, 0, sizeof *ms);
  ms->kind = AAP_MEDIA_STATUS_PLAYBACK_INFO;
  memcpy(&ms->u.info, e->payload, sizeof ms->u.info);
  aap_util_text_end(ms->u.info.source, sizeof ms->u.info.source);
  iface->callbacks.media_status_cb(iface->callbacks.user_data, ms);
  omra_osal_mutex_unlock(iface->resource_mutex);
  IFLOG(4, "Media playback status event callback completed\n");
  return 0;
}

// The payload is a total length, then five fields each led by its own length (song, album, artist,
// album art, playlist), then duration and rating. The total counts itself: a song of 2 bytes with
// the other fields empty gives 4 + 6 + 16 + 8 = 34, which must equal the event's size.
uint32_t media_metadata(AAP_IfaceHandle* iface, AAP_CommEvent* e) {
  if (iface->callbacks.media_status_cb == nullptr) {
    IFLOG(1, "No callback registered for media playback status\n");
    return AAP_FAILURE;
  }
  omra_osal_mutex_lock(iface->resource_mutex);
  if (iface->media_status == nullptr) {
    omra_osal_mutex_unlock(iface->resource_mutex);
    IFLOG(1, "Media playback data is not allocated\n");
    return AAP_FAILURE;
  }
  IFLOG(4, "Giving media playback status cb to app\n");
  // A missing payload is given to the reader as 0 bytes, so the first word fails and the event is
  // refused below.
  Reader r{static_cast<const uint8_t*>(e->payload), e->payload != nullptr ? e->size : 0};
  const uint32_t total = r.word();
  if (!r.ok || total != e->size) {
    omra_osal_mutex_unlock(iface->resource_mutex);
    IFLOG(1, "Received invalid message. Expected=%d Actual=%d\n", static_cast<int>(total),
          static_cast<int>(e->size));
    return AAP_ERR_INVALID_PARAMS;
  }
  AAP_MediaMetadata m{};
  // The order of these pointers is the order of the fields in the payload; src and kFail use the
  // same indexes.
  uint32_t* lens[5] = {&m.song_len, &m.album_len, &m.artist_len, &m.album_art_len, &m.playlist_len};
  const uint8_t* src[5] = {};
  for (int i = 0; i < 5; ++i) {
    *lens[i] = r.word();
    src[i] = r.bytes(*lens[i]);
  }
  m.duration = r.word();
  m.rating = static_cast<int32_t>(r.word());
  // This one test covers the twelve reads above. Until it has passed, the src pointers may be null
  // while a length is not 0, so nothing may be copied earlier.
  if (!r.ok) {
    omra_osal_mutex_unlock(iface->resource_mutex);
    IFLOG(1, "Received invalid message. Expected=%d Actual=%d\n", static_cast<int>(total),
          static_cast<int>(e->size));
    return AAP_ERR_INVALID_PARAMS;
  }
  bool failed = false;
  static const char* const kFail[5] = {
      "Failed to allocate memory for pcSong\n", "Failed to allocate memory for pcAlbum\n",
      "Failed to allocate memory for pcArtist\n", "Failed to allocate memory for pcAlbumArt\n",
      "Failed to allocate memory for pcPlaylist\n"};
  m.song = dup_text(src[0], &m.song_len, &failed);
  // Index of the first field that could not be copied, or -1. Once it is set the remaining copies
  // are skipped, and the index picks the log text.
  int failed_at = failed ? 0 : -1;
  if (failed_at < 0) {
    m.album = dup_text(src[1], &m.album_len, &failed);
    if (failed) failed_at = 1;
  }
  if (failed_at < 0) {
    m.artist = dup_text(src[2], &m.artist_len, &failed);
    if (failed) failed_at = 2;
  }
  if (failed_at < 0) {
    m.album_art = dup_bytes(src[3], m.album_art_len, &failed);
    if (failed) failed_at = 3;
  }
  if (failed_at < 0) {
    m.playlist = dup_text(src[4], &m.playlist_len, &failed);
    if (failed) failed_at = 4;
  }
  if (failed_at >= 0) {
    IFLOG(1, "%s", kFail[failed_at]);
    free_metadata(&m);
    omra_osal_mutex_unlock(iface->resource_mutex);
    return AAP_FAILURE;
  }
  IFLOG(4,
        "SDK::Meta data:Song=%s, Album=%s, Artist=%s, AlbumArtLength=%u, Playlist=%s, Duration=%u, "
        "Rating=%d\n",
        text_or_empty(m.song), text_or_empty(m.album), text_or_empty(m.artist), m.album_art_len,
        text_or_empty(m.playlist), m.duration, m.rating);
  AAP_MediaStatus* ms = iface->media_status;
  memset(ms, 0, sizeof *ms);
  ms->kind = AAP_MEDIA_STATUS_METADATA;
  // Copies the pointers, not the texts: for the length of the callback, m and media_status refer
  // to the same blocks, and m remains their owner.
  ms->u.metadata = m;
  iface->callbacks.media_status_cb(iface->callbacks.user_data, ms);
  // Removes the borrowed pointers from the object that outlives this call, since free_metadata
  // releases their blocks just below. Without it media_status would hold dangling pointers.
  memset(&ms->u.metadata, 0, sizeof ms->u.metadata);
  omra_osal_mutex_unlock(iface->resource_mutex);
  IFLOG(4, "Media playback status event callback completed\n");
  // Can run after the unlock because m is a local and, after the memset, the one remaining holder
  // of these blocks.
  free_metadata(&m);
  return 0;
}

// The event is just a notice: its four bytes are checked for size but not read, and the record
// itself lies in the shared media_browse_buffer. It is copied out so that the application works on
// private memory.
uint32_t media_browsing(AAP_IfaceHandle* iface, AAP_CommEvent* e) {
  if (e->size != 4) {
    IFLOG(1, "Received invalid message for MD. Expected=%d, Actual=%d\n", 4, static_cast<int>(e->size));
    return AAP_ERR_INVALID_PARAMS;
  }
  if (iface->callbacks.media_data_cb == nullptr) {
    IFLOG(1, "No callback registered for media data\n");
    return AAP_FAILURE;
  }
  if (iface->media_browse_sem == -1 || iface->media_browse_buffer == nullptr) {
    IFLOG(1, "Either media playback sem ID %lld or buffer %p is invalid\n",
          static_cast<long long>(iface->media_browse_sem), static_cast<void*>(iface->media_browse_buffer));
    return AAP_FAILURE;
  }
  IFLOG(3, "Giving media data event callback to application\n");
  OMRA_Status st = aap_shared_buffer_acquire(iface->media_browse_sem);
  if (st != OMRA_SUCCESS) IFLOG(1, "Couldn't get lock on shared memory. %#X\n", st);
  // One byte more than the record, zeroed by calloc, so a zero byte follows even a record that
  // fills its whole size.
  auto* copy = static_cast<char*>(calloc(1, AAP_MEDIA_BROWSE_DATA_SIZE + 1));
  if (copy == nullptr) {
    if (st == OMRA_SUCCESS) aap_shared_buffer_release(iface->media_browse_sem);
    IFLOG(1, "Failed to allocate mem for media browsing data\n");
    return AAP_ERR_NO_MEMORY;
  }
  // A plain copy: the record is binary and may hold zero bytes anywhere.
  memcpy(copy, iface->media_browse_buffer, AAP_MEDIA_BROWSE_DATA_SIZE);
  // st still holds the result of the acquire, so the semaphore is given back just when it was
  // taken.
  if (st == OMRA_SUCCESS) {
    st = aap_shared_buffer_release(iface->media_browse_sem);
    if (st != OMRA_SUCCESS) IFLOG(1, "Couldn't unlock the shared memory. %#X\n", st);
  }
  // Called after the release, so a slow application does not hold the shared buffer. The copy is
  // freed as soon as the callback returns.
  iface->callbacks.media_data_cb(iface->callbacks.user_data, copy);
  IFLOG(3, "Media data event callback completed\n");
  free(copy);
  return 0;
}

// The payload starts with total length, number of calls and signal strength. Each call then has a
// state word, four fields led by their lengths (number, caller id, number type, thumbnail) and a
// duration. One call with a 3-byte number and the rest empty takes 12 + 4 + 7 + 12 + 4 = 39 bytes.
uint32_t phone_status(AAP_IfaceHandle* iface, AAP_CommEvent* e) {
  if (iface->callbacks.phone_status_cb == nullptr) {
    IFLOG(1, "No callback registered for phone status\n");
    return AAP_FAILURE;
  }
  Reader r{static_cast<const uint8_t*>(e->payload), e->payload != nullptr ? e->size : 0};
  const uint32_t total = r.word();
  const uint32_t calls = r.word();
  const uint32_t signal = r.word();
  // The limit on calls protects the fixed ps.calls array, which the loop below indexes with i.
  if (!r.ok || total != e->size || calls > AAP_MAX_CALLS) {
    IFLOG(1, "Received invalid message for Phone status. Expected=%d, Actual=%d\n",
          static_cast<int>(total), static_cast<int>(e->size));
    return AAP_FAILURE;
  }
  // Zeroed so that free_calls can run at any point, with the calls not reached yet still null.
  AAP_PhoneStatusInfo ps{};
  ps.num_calls = calls;
  ps.signal_strength = signal;
  for (uint32_t i = 0; i < calls; ++i) {
    AAP_CallInfo& c = ps.calls[i];
    c.call_state = r.word();
    c.number_len = r.word();
    const uint8_t* number = r.bytes(c.number_len);
    c.caller_id_len = r.word();
    const uint8_t* caller_id = r.bytes(c.caller_id_len);
    c.number_type_len = r.word();
    const uint8_t* number_type = r.bytes(c.number_type_len);
    c.thumbnail_len = r.word();
    const uint8_t* thumbnail = r.bytes(c.thumbnail_len);
    c.duration = r.word();
    // Tested once per call and before any copy, because after a failed read the four source
    // pointers can be null while their lengths are not 0.
    if (!r.ok) {
      free_calls(&ps);
      IFLOG(1, "Received invalid message for Phone status. Expected=%d, Actual=%d\n",
            static_cast<int>(total), static_cast<int>(e->size));
      return AAP_FAILURE;
    }
    bool failed = false;
    c.number = dup_text(number, &c.number_len, &failed);
    if (failed) IFLOG(1, "Failed to allocate memory for Caller Number\n");
    if (!failed) {
      c.caller_id = dup_text(caller_id, &c.caller_id_len, &failed);
      if (failed) IFLOG(1, "Failed to allocate memory for Caller Id\n");
    }
    if (!failed) {
      c.number_type = dup_text(number_type, &c.number_type_len, &failed);
      if (failed) IFLOG(1, "Failed to allocate memory for Caller Number type\n");
    }
    if (!failed) {
      c.thumbnail = dup_bytes(thumbnail, c.thumbnail_len, &failed);
      if (failed) IFLOG(1, "Failed to allocate memory for Caller Number\n");
    }
    if (failed) {
      // Releases the copies of the earlier calls as well, so the application sees either the whole
      // list or nothing.
      free_calls(&ps);
      return AAP_FAILURE;
    }
    IFLOG(4, "Caller num=%s, ID=%s, type=%s\n", text_or_empty(c.number), text_or_empty(c.caller_id),
          text_or_empty(c.number_type));
  }
  IFLOG(3, "Giving phone status cb. No of call %u\n", calls);
  // The record is on this function's stack and its texts are freed right after, so neither may be
  // kept by the application.
  iface->callbacks.phone_status_cb(iface->callbacks.user_data, &ps);
  IFLOG(4, "Phone status callback completed\n");
  free_calls(&ps);
  return 0;
}

// Every navigation payload starts with ten words: the total length and nine more, of which the
// first is the type. That makes 40 bytes the least size for any type. A next turn has the road
// name and image bytes behind them: with 6 and 100 bytes the total is 146.
uint32_t navigation(AAP_IfaceHandle* iface, AAP_CommEvent* e) {
  Reader r{static_cast<const uint8_t*>(e->payload), e->payload != nullptr ? e->size : 0};
  const uint32_t total = r.word();
  uint32_t w[9];
  for (uint32_t& x : w) x = r.word();
  if (!r.ok || total != e->size) {
    IFLOG(1, "Received invalid message for Nav status. Expected=%d, Actual=%d\n", static_cast<int>(total),
          static_cast<int>(e->size));
    return AAP_FAILURE;
  }
  if (iface->callbacks.nav_status_cb == nullptr) {
    IFLOG(1, "No callback registered for navigation status\n");
    return AAP_FAILURE;
  }
  AAP_NavStatusInfo nav{};
  nav.type = w[0];
  IFLOG(3, "Giving navigation status %#X cb\n", nav.type);
  // Here the words hold the lengths of the road name and the image, which follow each other after
  // the fixed words. w[1] and w[5] are not used for this type.
  if (nav.type == AAP_NAV_TYPE_NEXT_TURN) {
    auto& t = nav.u.next_turn;
    t.road_name_len = w[2];
    t.turn_side = w[3];
    t.turn_event = w[4];
    t.turn_image_len = w[6];
    t.turn_angle = w[7];
    t.turn_number = w[8];
    const uint8_t* road = r.bytes(t.road_name_len);
    const uint8_t* image = r.bytes(t.turn_image_len);
    // The two lengths come from the payload itself, so neither pointer may be used before this
    // test.
    if (!r.ok) {
      IFLOG(1, "Received invalid message for Nav status. Expected=%d, Actual=%d\n",
            static_cast<int>(total), static_cast<int>(e->size));
      return AAP_FAILURE;
    }
    bool failed = false;
    t.road_name = dup_text(road, &t.road_name_len, &failed);
    if (failed) {
      IFLOG(1, "Failed to get memory for road name\n");
      return AAP_ERR_NO_MEMORY;
    }
    t.turn_image = dup_bytes(image, t.turn_image_len, &failed);
    if (failed) {
      // The road name was copied already and nav is a local, so it has to be released before this
      // early return.
      free(t.road_name);
      IFLOG(1, "Failed to get memory for turn image\n");
      return AAP_ERR_NO_MEMORY;
    }
  } else if (nav.type == AAP_NAV_TYPE_STATUS) {
    // nav.u is a union, so just the member that belongs to the type is filled; the last branch
    // takes every type other than next turn and status as a distance.
    nav.u.status.status = w[1];
  } else {
    nav.u.distance.distance_meters = w[1];
    nav.u.distance.time_seconds = w[2];
    nav.u.distance.display_distance_e3 = w[3];
    nav.u.distance.distance_unit = w[4];
  }
  iface->callbacks.nav_status_cb(iface->callbacks.user_data, &nav);
  IFLOG(4, "Navigation status callback completed\n");
  // The type is tested again because for the other types the same memory holds plain numbers,
  // which must not be passed to free.
  if (nav.type == AAP_NAV_TYPE_NEXT_TURN) {
    free(nav.u.next_turn.road_name);
    free(nav.u.next_turn.turn_image);
  }
  return 0;
}

// Drains the shared buffer in two passes, one to measure and one to copy, then empties it and
// calls the application once per record. One event can deliver several records, and a later event
// that finds the buffer empty gives no callback and still returns 0.
uint32_t vec_data(AAP_IfaceHandle* iface) {
  IFLOG(4, "Giving VEC data callback to application\n");
  if (iface->vec_in_sem == -1 || iface->vec_in_buffer == nullptr) {
    IFLOG(1, "Either service to iface sem ID %lld or buffer %p is invalid\n",
          static_cast<long long>(iface->vec_in_sem), static_cast<void*>(iface->vec_in_buffer));
    return AAP_FAILURE;
  }
  // The records are taken out under the lock and handed over without it,
  // so a slow application never holds up the phone's next message.
  const bool locked = aap_shared_buffer_acquire(iface->vec_in_sem) == OMRA_SUCCESS;
  if (!locked) IFLOG(2, "Couldn't get lock on shared memory for VEC IFC to SER\n");
  uint32_t result = 0;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  uint32_t records = 0;
  uint64_t total = 0;
  AAP_VecCursor cursor;
  int more;
  // The first pass adds up what the second will copy. The iterator returns 1 for each record, and
  // a negative result marks one that does not fit. Records of 3 and 5 bytes give records = 2 and
  // total = 8.
  while ((more = aap_vec_buffer_next(iface->vec_in_buffer, kAapVecBufferSize, &cursor, &bytes, &length)) == 1) {
    records++;
    total += length;
  }
  if (more < 0) {
    // A record running past the buffer: the rest cannot be trusted.
    IFLOG(1, "Received invalid message for VEC data. Record %u runs past the buffer\n", cursor.index + 1);
    // The whole records in front of the bad one are still copied and delivered; the failure is
    // reported through the result.
    result = AAP_FAILURE;
  }
  // At least one byte is asked for, because malloc(0) may return null, which would look like a
  // failure below.
  auto* block = static_cast<uint8_t*>(malloc(total > 0 ? total : 1));
  auto* lengths = static_cast<uint32_t*>(malloc(records > 0 ? records * sizeof(uint32_t) : 1));
  if (block == nullptr || lengths == nullptr) {
    // Kept for the next event: nothing is lost and nothing given twice.
    free(block);
    free(lengths);
    if (locked) aap_shared_buffer_release(iface->vec_in_sem);
    IFLOG(1, "Failed to allocate memory\n");
    IFLOG(1, "Failed to provide VEC callback\n");
    return AAP_ERR_NO_MEMORY;
  }
  // A fresh cursor starts the second pass at the first record again. The loop ends after records
  // steps, so it does not come to the one that failed.
  cursor = AAP_VecCursor{};
  uint64_t at = 0;
  for (uint32_t i = 0; i < records; i++) {
    aap_vec_buffer_next(iface->vec_in_buffer, kAapVecBufferSize, &cursor, &bytes, &length);
    // Records are packed without gaps and their lengths kept apart: 3 and 5 bytes land at offsets
    // 0 and 3, with lengths 3 and 5.
    memcpy(block + at, bytes, length);
    lengths[i] = length;
    at += length;
  }
  // Empties the buffer just after everything has been copied. The allocation failure above returns
  // before this point, which is what keeps its records for the next event.
  aap_vec_buffer_reset(iface->vec_in_buffer);
  if (locked && aap_shared_buffer_release(iface->vec_in_sem) != OMRA_SUCCESS)
    IFLOG(2, "Couldn't release lock on shared memory for VEC IFC to SER\n");
  // The records were taken out of the buffer already, so without a callback they are lost; setting
  // records to 0 skips the delivery loop.
  if (records > 0 && iface->callbacks.vendor_extension_cb == nullptr) {
    IFLOG(1, "No callback registered for VEC data\n");
    result = AAP_FAILURE;
    records = 0;
  }
  at = 0;
  for (uint32_t i = 0; i < records; i++) {
    iface->callbacks.vendor_extension_cb(iface->callbacks.user_data, block + at, lengths[i]);
    at += lengths[i];
  }
  free(block);
  free(lengths);
  if (result == 0)
    IFLOG(4, "VEC callback completed\n");
  else
    IFLOG(1, "Failed to provide VEC callback\n");
  return result;
}

// ------------------------------------------------------------ the bound

// What an event costs the list: its record and its payload.
uint64_t event_cost(const AAP_CommEvent* e) { return sizeof(AAP_CommEvent) + e->size; }

// Reads the type at offset 4, behind the total length, which is the layout navigation() parses.
// Needing 8 bytes keeps that read inside a short payload, which then counts as an ordinary event.
bool is_next_turn(const AAP_CommEvent* e) {
  uint32_t type = 0;
  if (e->type != E_AAP_EVENT_NAV_DATA_CB || e->payload == nullptr || e->size < 8) return false;
  memcpy(&type, static_cast<const uint8_t*>(e->payload) + 4, sizeof type);
  return type == AAP_NAV_TYPE_NEXT_TURN;
}

// The exact size is part of the test, so error_code and error_text may read the payload of any
// event that passes. An error event of another size is treated as an ordinary event by the bound.
bool is_error(const AAP_CommEvent* e) {
  return e->type == E_AAP_EVENT_ERROR && e->payload != nullptr && e->size == 4 + AAP_ERROR_TEXT_LEN;
}

// Compares addresses, not contents, so the removal takes out exactly the event that make_room
// chose even if an equal one is queued.
int same_event(void* element, void* key) { return element == key ? 1 : 0; }

// Handed to aap_list_remove_data to free the removed event. The event must not be used after that
// removal.
void drop_event(void** slot) {
  free_event(static_cast<AAP_CommEvent*>(*slot));
  *slot = nullptr;
}

// The error event's code and the request's name in its text.
uint32_t error_code(const AAP_CommEvent* e) { return rd32(static_cast<const uint8_t*>(e->payload)); }
// The payload is the code word followed by a text field of AAP_ERROR_TEXT_LEN bytes; the result
// points into the event, so fold_error can rewrite the text in place.
char* error_text(const AAP_CommEvent* e) { return static_cast<char*>(e->payload) + 4; }

// Under event_mutex: the fold entry of the queued error event of e's kind
// (same code, same name), or null.
AAP_IfaceHandle::ErrorFold* fold_of(AAP_IfaceHandle* iface, const AAP_CommEvent* e) {
  const uint32_t code = error_code(e);
  const char* name = error_text(e);
  for (uint32_t i = 0; i < iface->fold_count; ++i) {
    AAP_IfaceHandle::ErrorFold& f = iface->folds[i];
    // Compared with the name saved in the entry, not with the queued event's text, because folding
    // has replaced that text with "N requests failed: ...".
    if (f.code == code && strncmp(f.name, name, sizeof f.name) == 0) return &f;
  }
  return nullptr;
}

// Under event_mutex: the queued error event is the one of its kind that
// later failures of the kind are counted into.
void remember_error(AAP_IfaceHandle* iface, AAP_CommEvent* e) {
  AAP_IfaceHandle::ErrorFold* f = fold_of(iface, e);
  if (f == nullptr) {
    // With the table full the event stays queued as it is, but later failures of its kind cannot
    // be counted into it.
    if (iface->fold_count >= sizeof iface->folds / sizeof iface->folds[0]) return;
    f = &iface->folds[iface->fold_count++];
    f->code = error_code(e);
    // The precision stops the read inside the payload field even if the text there has no
    // terminator.
    snprintf(f->name, sizeof f->name, "%.*s", static_cast<int>(AAP_ERROR_TEXT_LEN - 1), error_text(e));
  }
  // If the kind had an entry already, it moves on to this newer event and the count starts again
  // at 1. The older event keeps the text it has.
  f->event = e;
  f->count = 1;
}

// Under event_mutex: the event has left the list.
void count_out(AAP_IfaceHandle* iface, const AAP_CommEvent* e) {
  // Must run under the same lock as the removal and before the event is freed, since event_cost
  // reads its size. It is the counterpart of the two additions in aap_iface_post_service_event.
  iface->event_count--;
  iface->event_bytes -= event_cost(e);
  for (uint32_t i = 0; i < iface->fold_count; ++i) {
    if (iface->folds[i].event != e) continue;
    // The last entry fills the gap, as the order of the table has no meaning: with 3 entries,
    // removing index 0 moves entry 2 there and leaves 2. An event is in at most one entry, so the
    // search can stop.
    iface->folds[i] = iface->folds[--iface->fold_count];
    break;
  }
}

// Asks whether the list would pass a bound with e added. Reaching a bound exactly is allowed: with
// a limit of 3, the third event fits (2 + 1 = 3) and the fourth does not.
bool over_bound(const AAP_IfaceHandle* iface, const AAP_CommEvent* e) {
  return iface->event_count + 1 > iface->event_limit ||
         iface->event_bytes + event_cost(e) > iface->event_limit_bytes;
}

// Counts e into the queued error event of its kind: "N requests failed:
// NAME". False when none of its kind is queued.
bool fold_error(AAP_IfaceHandle* iface, const AAP_CommEvent* e) {
  AAP_IfaceHandle::ErrorFold* f = fold_of(iface, e);
  if (f == nullptr) return false;
  // The count starts at 1 for the queued event itself, so the first failure folded into it reads
  // "2 requests failed: NAME".
  f->count++;
  char* text = error_text(f->event);
  // Rewrites the text from the start each time, with the name taken from the entry. The payload
  // keeps its size, so event_bytes needs no correction.
  const int n = snprintf(text, AAP_ERROR_TEXT_LEN, "%llu requests failed: ", static_cast<unsigned long long>(f->count));
  // The name after the count, cut on a whole character where it must be.
  if (n > 0 && n < static_cast<int>(AAP_ERROR_TEXT_LEN))
    aap_util_buffer_copy(text + n, f->name, static_cast<uint32_t>(strnlen(f->name, sizeof f->name)),
                         AAP_ERROR_TEXT_LEN - static_cast<uint32_t>(n), 0);
  iface->errors_folded++;
  return true;
}

// Under event_mutex: room for e within the bound, dropping the oldest
// next-turn events first. False when e is dropped or counted into a queued
// event instead (the caller frees it): a next-turn event that still does
// not fit, an error of a kind already queued, another event past the
// bound. A session status, and the first queued error of its kind, always
// get in.
bool make_room(AAP_IfaceHandle* iface, const AAP_CommEvent* e) {
  // An event that fits without help ends the overflow: the three flags are cleared, so the next
  // overflow is logged again.
  if (!over_bound(iface, e)) {
    iface->dropping_nav_images = iface->folding_errors = iface->dropping_events = false;
    return true;
  }
  if (!iface->dropping_nav_images) {
    iface->dropping_nav_images = true;
    IFLOG(2, "Event queue full (%u events, %llu bytes): dropping the oldest navigation images\n",
          iface->event_count, static_cast<unsigned long long>(iface->event_bytes));
  }
  // Drops one next-turn event per round, the one nearest the head, until e fits or none is left.
  // With a limit of 10 and 10 queued, one drop is enough (9 + 1 = 10); for the byte bound it may
  // take several.
  while (over_bound(iface, e)) {
    AAP_CommEvent* oldest = nullptr;
    for (AAP_LIST_NODE* n = iface->event_list->head; n != nullptr && oldest == nullptr; n = n->next) {
      auto* queued = static_cast<AAP_CommEvent*>(n->node_data);
      if (queued != nullptr && is_next_turn(queued)) oldest = queued;
    }
    if (oldest == nullptr) break;
    // Has to come before the removal, because drop_event frees the event and count_out still reads
    // it.
    count_out(iface, oldest);
    aap_list_remove_data(iface->event_list, same_event, oldest, drop_event);
    iface->nav_images_dropped++;
  }
  // Returning here leaves the flags set: the overflow is still on, so a run of such events logs no
  // further lines.
  if (!over_bound(iface, e)) return true;
  if (is_next_turn(e)) {
    iface->nav_images_dropped++;
    return false;
  }
  // Lets the list go past its limits, so event_count_peak can be higher than event_limit.
  if (e->type == E_AAP_EVENT_SESSION_STATUS) return true;
  if (is_error(e)) {
    if (!iface->folding_errors) {
      iface->folding_errors = true;
      IFLOG(2, "Event queue full (%u events, %llu bytes): failed requests are counted\n", iface->event_count,
            static_cast<unsigned long long>(iface->event_bytes));
    }
    // False tells the caller to free e, whose failure is now part of the queued event's count.
    if (fold_error(iface, e)) return false;
    // The first of its kind queues: the kinds are few (a code and a name).
    if (iface->fold_count < sizeof iface->folds / sizeof iface->folds[0]) return true;
  }
  // Reached by ordinary events, and by an error of a new kind when all entries of the fold table
  // are taken.
  if (!iface->dropping_events) {
    iface->dropping_events = true;
    IFLOG(2, "Event queue full (%u events, %llu bytes): dropping events\n", iface->event_count,
          static_cast<unsigned long long>(iface->event_bytes));
  }
  iface->events_dropped++;
  return false;
}

// Under event_mutex: a session status goes ahead of the failed requests'
// error events queued last, so a stop is heard at once however many
// failures wait; it never passes an event of another kind.
uint32_t add_status(AAP_IfaceHandle* iface, AAP_CommEvent* e) {
  // Holds the error events taken off the tail, newest first. With A, E1, E2 queued and a status S,
  // it collects E2 and E1, S is added behind A, and the reverse walk restores E1 and E2: the list
  // becomes A, S, E1, E2.
  std::vector<void*> behind;
  while (iface->event_list->tail != nullptr) {
    auto* last = static_cast<AAP_CommEvent*>(iface->event_list->tail->node_data);
    if (last == nullptr || !is_error(last)) break;
    void* taken = nullptr;
    if (aap_list_remove_from_end(iface->event_list, &taken) != 0) break;
    behind.push_back(taken);
  }
  // A failure here is kept in r and returned after the error events are back in the list; the
  // caller then frees e.
  uint32_t r = aap_list_add_at_end(iface->event_list, e);
  for (auto it = behind.rbegin(); it != behind.rend(); ++it) {
    // Put back in their order; a node that cannot be made drops that event.
    if (aap_list_add_at_end(iface->event_list, *it) != 0) {
      auto* lost = static_cast<AAP_CommEvent*>(*it);
      // The event was counted when it was first queued, so losing it means taking it out of the
      // totals and the fold table before it is freed.
      count_out(iface, lost);
      free_event(lost);
      iface->events_dropped++;
    }
  }
  if (!behind.empty()) IFLOG(4, "Session status ahead of %zu error events\n", behind.size());
  return r;
}

}  // namespace

// ----------------------------------------------------------- event entry

uint32_t aap_iface_post_service_event(const void* message, uint32_t length, void* user) {
  // Turns the flat message into an event of its own, so the sender may reuse its buffer after the
  // call. A result of 0 means the event was handled, which includes being dropped for the bound or
  // counted into a queued error.
  auto* iface = static_cast<AAP_IfaceHandle*>(user);
  if (iface == nullptr || message == nullptr || length < sizeof(AAP_CommHeader)) {
    IFLOG(1, "Invalid event received. Expected=%d, actual=%d\n", static_cast<int>(sizeof(AAP_CommHeader)),
          static_cast<int>(length));
    return AAP_ERR_INVALID_PARAMS;
  }
  AAP_CommHeader h;
  memcpy(&h, message, sizeof h);
  // Added in 64 bits so that a large size in the header cannot wrap: in 32 bits, 0xFFFFFFFF plus a
  // header of 16 bytes would come to 15 and could match a short message.
  if (static_cast<uint64_t>(h.size) + sizeof h != length) {
    IFLOG(1, "Invalid event received. Expected=%d, actual=%d\n", static_cast<int>(h.size + sizeof h),
          static_cast<int>(length));
    return AAP_ERR_INVALID_PARAMS;
  }
  auto* e = static_cast<AAP_CommEvent*>(calloc(1, sizeof(AAP_CommEvent)));
  if (e == nullptr) {
    IFLOG(1, "Memory allocation failed\n");
    return AAP_ERR_NO_MEMORY;
  }
  e->flag = h.flag;
  e->type = h.type;
  e->session_id = h.session_id;
  e->size = h.size;
  if (h.size != 0) {
    e->payload = malloc(h.size);
    if (e->payload == nullptr) {
      free(e);
      IFLOG(1, "Memory allocation failed\n");
      return AAP_ERR_NO_MEMORY;
    }
    memcpy(e->payload, static_cast<const uint8_t*>(message) + sizeof h, h.size);
  }
  // Taken after the allocation and the copy, which keeps the time other posters and the event
  // thread wait for the lock short.
  omra_osal_mutex_lock(iface->event_mutex);
  iface->events_arrived++;
  if (!make_room(iface, e)) {
    omra_osal_mutex_unlock(iface->event_mutex);
    free_event(e);
    return 0;
  }
  // make_room has already decided that e gets in; this chooses between its place ahead of the
  // trailing errors and the plain end of the list.
  const uint32_t r = e->type == E_AAP_EVENT_SESSION_STATUS ? add_status(iface, e) : aap_list_add_at_end(iface->event_list, e);
  if (r != 0) {
    free_event(e);
    IFLOG(1, "Failed to add the event to list\n");
    omra_osal_mutex_unlock(iface->event_mutex);
    return r;
  }
  // Counted after the add succeeded, so a failed add leaves the totals correct without an undo.
  iface->event_count++;
  iface->event_bytes += event_cost(e);
  if (iface->event_count > iface->event_count_peak) iface->event_count_peak = iface->event_count;
  if (iface->event_bytes > iface->event_bytes_peak) iface->event_bytes_peak = iface->event_bytes;
  // Done for each queued error, also while there is room, so that a later overflow finds an entry
  // to count into.
  if (is_error(e)) remember_error(iface, e);
  // The event is in the list and counted by now. An error return for a failed signal therefore
  // does not mean it was discarded, and it must not be freed here.
  if (omra_osal_thread_condition_signal(iface->event_cond) != OMRA_SUCCESS) {
    IFLOG(1, "Failed to signal to other thread\n");
    omra_osal_mutex_unlock(iface->event_mutex);
    return AAP_ERR_OS_RESOURCE;
  }
  omra_osal_mutex_unlock(iface->event_mutex);
  return 0;
}

// ---------------------------------------------------------- event thread

void* aap_iface_event_thread(void* user) {
  auto* iface = static_cast<AAP_IfaceHandle*>(user);
  pthread_setname_np(pthread_self(), "THREAD_701");
  // Posted once, before the loop, to report that the thread is running.
  if (omra_osal_semaphore_post(&iface->event_sync_sem) != OMRA_SUCCESS)
    IFLOG(1, "Semaphore post failed for eventIpcSync\n");
  while (iface->event_thread_running.load() == 1) {
    omra_osal_mutex_lock(iface->event_mutex);
    uint32_t size = 0;
    OMRA_Status w = OMRA_SUCCESS;
    // Tested in a loop because a condition wait can wake without a signal, and because a stop has
    // to end the wait while the list is empty.
    while (aap_list_get_size(iface->event_list, &size) == 0 && size == 0 &&
           iface->event_thread_running.load() == 1) {
      w = omra_osal_thread_condition_wait(iface->event_cond, iface->event_mutex);
      if (w != OMRA_SUCCESS) break;
    }
    // A stop wins over events still queued: they are left in the list for aap_iface_release and
    // get no callback. A failed wait ends the thread as well.
    if (w != OMRA_SUCCESS || iface->event_thread_running.load() != 1) {
      const uint32_t code = w != OMRA_SUCCESS ? static_cast<uint32_t>(w) : static_cast<uint32_t>(AAP_ERR_INVALID_SESSION);
      IFLOG(1, "Wait for server events failed. iRet=%#X, bIfaceRunnig=%d\n", code,
            static_cast<int>(iface->event_thread_running.load()));
      omra_osal_mutex_unlock(iface->event_mutex);
      break;
    }
    void* data = nullptr;
    aap_list_remove_from_beggining(iface->event_list, &data);
    auto* e = static_cast<AAP_CommEvent*>(data);
    // Under the same lock as the removal. Once the event has left the fold table, fold_error
    // cannot rewrite its text while the callback is reading it.
    if (e != nullptr) count_out(iface, e);
    // Released before the dispatch, so the service can go on posting while a callback runs,
    // however long that takes.
    omra_osal_mutex_unlock(iface->event_mutex);
    if (e == nullptr) continue;
    // Until the creation is marked done, the dispatch takes creation_mutex, so an early event
    // waits while another thread holds it. The choice is kept in hold because creation_done may
    // change during the dispatch, and the unlock must match the lock.
    const bool hold = iface->creation_done.load() == 0;
    if (hold) omra_osal_mutex_lock(iface->creation_mutex);
    const uint32_t r = aap_iface_handle_service_event(iface, e);
    if (hold) omra_osal_mutex_unlock(iface->creation_mutex);
    if (r != 0) IFLOG(1, "Failed to process the service event. %#X\n", r);
    // Ends the life of the payload, and with it of any pointer into it that a callback was given.
    free_event(e);
  }
  IFLOG(3, "Event thread exited !\n");
  // Looked at after the loop, when no callback is active any more, since the loop itself still
  // uses iface after each dispatch. The release must be the last use of the object on this thread.
  if (iface->release_on_exit) {
    // Destroyed from a callback of this thread: nobody joins it.
    pthread_detach(pthread_self());
    aap_iface_release(iface);
  }
  return nullptr;
}

uint32_t aap_iface_handle_service_event(AAP_IfaceHandle* iface, AAP_CommEvent* e) {
  // An event queued for one session may be reached when the interface belongs to another; it is
  // refused here before it can change state or reach the application.
  if (e->session_id != iface->session_id) {
    IFLOG(1, "Received invalid session id %zu from service, actual %zu, EventType=%s\n",
          static_cast<size_t>(e->session_id), static_cast<size_t>(iface->session_id),
          get_comm_event_type(e->type));
    return AAP_ERR_INVALID_HANDLE;
  }
  const uint32_t r = aap_iface_dispatch_event(iface, e);
  if (r != 0) IFLOG(1, "Failed to provide callback! Invalid event %#X\n", r);
  return r;
}

// Cases that cast a fixed record check its exact size first, and the variable-length ones go
// through Reader. Pointers passed to the callbacks are lent for the call. A nonzero result is
// logged by the callers; the event is freed either way.
uint32_t aap_iface_dispatch_event(AAP_IfaceHandle* iface, AAP_CommEvent* e) {
  IFLOG(4, "Fetching the callback pointer for the event %s\n", get_comm_event_type(e->type));
  const AAP_CallbackList& cb = iface->callbacks;
  void* user = cb.user_data;
  // Can be null for an event without payload, so it must not be read before the size test of the
  // case.
  const auto* p = static_cast<const uint8_t*>(e->payload);
  switch (e->type) {
    case E_AAP_EVENT_SESSION_STATUS:
      return session_status(iface, e);
    case E_AAP_BT_PAIRING_REQ_CB: {
      if (e->size != sizeof(AAP_BtPairReqEvent)) {
        IFLOG(1, "Received invalid message for BT. Expected=%d, Actual=%d\n",
              static_cast<int>(sizeof(AAP_BtPairReqEvent)), static_cast<int>(e->size));
        return AAP_ERR_INVALID_PARAMS;
      }
      if (cb.bt_pairing_req_cb == nullptr) {
        IFLOG(1, "No callback registered for BT pairing request\n");
        return AAP_FAILURE;
      }
      auto* req = static_cast<AAP_BtPairReqEvent*>(e->payload);
      // The address comes out of the message, so it is passed through aap_util_text_end with its
      // field size before it is logged or handed over.
      aap_util_text_end(req->phone_address, sizeof req->phone_address);
      IFLOG(3, "Giving BT pairing req callback. Mac=%s,type=%d\n", req->phone_address,
            static_cast<int>(req->pairing_type));
      cb.bt_pairing_req_cb(user, req);
      IFLOG(4, "BT pairing req callback completed.\n");
      return 0;
    }
    case E_AAP_BT_AUTH_STATUS_CB: {
      if (e->size != 4) {
        IFLOG(1, "Received invalid message for BT. Expected=%d, Actual=%d\n", 4, static_cast<int>(e->size));
        return AAP_ERR_INVALID_PARAMS;
      }
      if (cb.bt_auth_status_cb == nullptr) {
        IFLOG(1, "No callback registered for BT authentication status\n");
        return AAP_FAILURE;
      }
      // The payload is exactly one word here and comes straight from malloc, so it is aligned for
      // this cast.
      auto* status = static_cast<uint32_t*>(e->payload);
      IFLOG(3, "Giving BT authentication status callback. Status = %d\n", static_cast<int>(*status));
      cb.bt_auth_status_cb(user, status);
      IFLOG(3, "BT authentication status callback completed.\n");
      return 0;
    }
    case E_AAP_EVENT_PROJECTION: {
      if (e->size != 8) {
        IFLOG(1, "Received invalid message for projection. Expected=%d, Actual=%d\n", 8,
              static_cast<int>(e->size));
        return AAP_ERR_INVALID_PARAMS;
      }
      // Two words, the kind at offset 0 and its value at offset 4. Kinds without a case below are
      // passed on to the application all the same.
      const uint32_t kind = rd32(p), value = rd32(p + 4);
      switch (kind) {
        case AAP_PROJ_VIDEO_SETUP:
          IFLOG(3, "Got video SETUP callback\n");
          // Set before the callback, so that anything the application calls from it already sees
          // the setup as done.
          iface->video_setup_done.store(1);
          break;
        case AAP_PROJ_VIDEO_PLAYBACK_STARTED:
          IFLOG(3, "Got video ON callback\n");
          break;
        case AAP_PROJ_VIDEO_PLAYBACK_STOPPED:
          IFLOG(3, "Got video OFF callback\n");
          break;
        case AAP_PROJ_VIDEO_RESOLUTION:
          IFLOG(3, "Got video CONFIG callback\n");
          break;
        default:
          break;
      }
      cb.projection_status_cb(user, kind, value);
      IFLOG(4, "Projection event callback completed\n");
      return 0;
    }
    case E_AAP_EVENT_AUDIO_STATE: {
      if (e->size != 8) {
        IFLOG(1, "Received invalid message. Expected=%d, Actual=%d\n", 8, static_cast<int>(e->size));
        return AAP_ERR_INVALID_PARAMS;
      }
      const uint32_t stream = rd32(p), state = rd32(p + 4);
      IFLOG(3, "Giving audio %s state %#X cb\n", get_stream_type(stream), state);
      cb.audio_state_cb(user, stream, state);
      IFLOG(4, "Audio state event callback completed\n");
      return 0;
    }
    case E_AAP_EVENT_STREAM_REQUEST: {
      if (e->size != 8) {
        IFLOG(1, "Received invalid message. Expected=%d, Actual=%d\n", 8, static_cast<int>(e->size));
        return AAP_ERR_INVALID_PARAMS;
      }
      const uint32_t stream = rd32(p), request = rd32(p + 4);
      IFLOG(3, "Giving stream \"%s\" request \"%s\" cb\n", get_stream_type(stream), get_stream_req(request));
      cb.stream_request_cb(user, stream, request);
      IFLOG(4, "Stream request event callback completed\n");
      return 0;
    }
    case E_AAP_EVENT_MEDIA_PLAYBACK_INFO_CB:
      return media_playback_info(iface, e);
    case E_AAP_EVENT_MEDIA_PLAYBACK_METADATA_CB:
      return media_metadata(iface, e);
    case E_AAP_EVENT_MEDIA_BROWSING_CB:
      return media_browsing(iface, e);
    case E_AAP_EVENT_PH_STATUS_CB:
      return phone_status(iface, e);
    case E_AAP_EVENT_NAV_DATA_CB:
      return navigation(iface, e);
    case E_AAP_EVENT_ERROR: {
      if (e->size != 4 + AAP_ERROR_TEXT_LEN) {
        IFLOG(1, "Received invalid message for error event. Expected=%d, Actual=%d\n",
              static_cast<int>(4 + AAP_ERROR_TEXT_LEN), static_cast<int>(e->size));
        return AAP_ERR_INVALID_PARAMS;
      }
      if (cb.on_error_cb == nullptr) {
        IFLOG(1, "No callback registered for error event\n");
        return AAP_FAILURE;
      }
      auto* text = reinterpret_cast<char*>(static_cast<uint8_t*>(e->payload) + 4);
      // The field may arrive without a terminator, so its last byte is overwritten; at most
      // AAP_ERROR_TEXT_LEN - 1 characters reach the application.
      text[AAP_ERROR_TEXT_LEN - 1] = '\0';
      const uint32_t code = rd32(p);
      IFLOG(3, "Giving error event %d cb to application. %s\n", static_cast<int>(code), text);
      cb.on_error_cb(user, code, text);
      IFLOG(4, "Error event callback completed\n");
      return 0;
    }
    case E_AAP_EVENT_BUGREPORT_REQ: {
      if (e->size != 8) {
        IFLOG(1, "Received invalid message for bug reportReq. Expected=%d, Actual=%d\n", 8,
              static_cast<int>(e->size));
        return AAP_FAILURE;
      }
      if (cb.bug_report_req_cb == nullptr) {
        IFLOG(1, "No callback registered for bugreport request\n");
        return AAP_FAILURE;
      }
      uint64_t v;
      // The eight bytes are one 64-bit value, not two words as in the projection and stream events
      // of the same size.
      memcpy(&v, p, sizeof v);
      cb.bug_report_req_cb(user, v);
      IFLOG(3, "Bug report request callback completed\n");
      return 0;
    }
    case E_AAP_BATTERY_STATUS_CB: {
      if (e->size != sizeof(AAP_BatteryStatus)) {
        IFLOG(1, "Received invalid message for battery status. Expected=%d, Actual=%d\n",
              static_cast<int>(sizeof(AAP_BatteryStatus)), static_cast<int>(e->size));
        return AAP_FAILURE;
      }
      if (cb.battery_status_cb == nullptr) {
        IFLOG(1, "No callback registered for battery status\n");
        return AAP_FAILURE;
      }
      auto* b = static_cast<AAP_BatteryStatus*>(e->payload);
      cb.battery_status_cb(user, b);
      IFLOG(3, "Battery status callback completed. BatteryLevel:%d, TimeRemaining:%d, IsBatteryCritical:%d\n",
            static_cast<int>(b->battery_level), static_cast<int>(b->time_remaining),
            static_cast<int>(b->battery_critical));
      return 0;
    }
    // This request carries no data the dispatch uses, so there is no size test.
    case E_AAP_CAR_CONNECTED_DEVICE_REQ_CB:
      if (cb.car_connected_dev_req_cb == nullptr) {
        IFLOG(1, "No callback registered for car connecteddevices request\n");
        return AAP_FAILURE;
      }
      IFLOG(3, "Giving car connected devices req callback\n");
      cb.car_connected_dev_req_cb(user);
      return 0;
    case E_AAP_USER_SWITCH_REQ_CB: {
      if (e->size != sizeof(AAP_DeviceInfo)) {
        IFLOG(1, "Received invalid message for user switch req. Expected=%d, Actual=%d\n",
              static_cast<int>(sizeof(AAP_DeviceInfo)), static_cast<int>(e->size));
        return AAP_FAILURE;
      }
      if (cb.prepare_device_for_switch_req_cb == nullptr) {
        IFLOG(1, "No callback registered for user switchrequest\n");
        return AAP_FAILURE;
      }
      auto* d = static_cast<AAP_DeviceInfo*>(e->payload);
      // Both texts are ended in place, in the event's own copy of the record, before the log line
      // prints them.
      aap_util_text_end(d->device_name, sizeof d->device_name);
      aap_util_text_end(d->serial, sizeof d->serial);
      IFLOG(3, "Giving user switch callback with name=%s, id=%s, type=%d\n", d->device_name, d->serial,
            static_cast<int>(d->device_type));
      cb.prepare_device_for_switch_req_cb(user, d);
      return 0;
    }
    case E_AAP_EVENT_VEC_DATA_CB:
      // The event itself is not passed on: the records are in vec_in_buffer, and the event just
      // says to look there.
      return vec_data(iface);
    default:
      IFLOG(2, "Invalid message type received %#x\n", e->type);
      // An unknown type counts as handled, so the event thread does not log it a second time as a
      // failure.
      return 0;
  }
}

// ------------------------------------------------- media-status resources

void aap_iface_set_event_limits(AAP_IfaceHandle* iface, uint32_t events, uint64_t bytes) {
  // Both limits change under one lock, so a post never sees a new count with an old byte limit.
  // Lowering them drops nothing at once; the queued events stay, and the new bound is applied when
  // the next one is posted.
  omra_osal_mutex_lock(iface->event_mutex);
  iface->event_limit = events;
  iface->event_limit_bytes = bytes;
  omra_osal_mutex_unlock(iface->event_mutex);
}

uint32_t aap_iface_alloc_session_resources(AAP_IfaceHandle* iface) {
  IFLOG(3, "Allocating resources for start session\n");
  // Held across the request below, so this path takes resource_mutex first and request_mutex
  // second. Code that took them the other way round could deadlock with it.
  omra_osal_mutex_lock(iface->resource_mutex);
  IFLOG(3, "Got lock for resource init\n");
  AAP_ReqWrapper w{E_AAP_REQ_GET_XML_CONFIGURATION, AAP_MSG_FLAG_SYNC, nullptr, 0,
                   E_AAP_REQ_GET_XML_CONFIGURATION + AAP_RESPONSE_TYPE_OFFSET};
  AAP_CommResponse* resp = nullptr;
  uint32_t word = 0;
  const uint32_t r = comm_create_send_req_and_wait_for_response(iface, &w, &resp);
  if (r != 0 || resp == nullptr) {
    IFLOG(1, "Failed to get the media subscription:Error %#X\n", r != 0 ? r : static_cast<uint32_t>(AAP_ERR_NO_RESPONSE));
  } else {
    // Copied out at once, because the response belongs to this thread's storage and is overwritten
    // by its next request. If the request failed, word stays 0 and counts as not subscribed.
    memcpy(&word, resp->data, sizeof word);
  }
  IFLOG(3, "Got Configurations=%u\n", word);
  uint32_t result = 0;
  // Just the lowest bit matters here: a word of 5 has it set, a word of 4 does not. An object that
  // already exists is kept, so calling this again does not leak it.
  if (word & 1u) {
    if (iface->media_status == nullptr) {
      iface->media_status = static_cast<AAP_MediaStatus*>(calloc(1, sizeof(AAP_MediaStatus)));
      if (iface->media_status == nullptr) {
        IFLOG(1, "Failed to allocate mem for MP status\n");
        result = AAP_ERR_NO_MEMORY;
      }
    }
  } else {
    IFLOG(2, "Media playback is not subscribed\n");
  }
  omra_osal_mutex_unlock(iface->resource_mutex);
  IFLOG(3, "Resource allocation is done\n");
  return result;
}

void aap_iface_free_session_resources(AAP_IfaceHandle* iface) {
  IFLOG(3, "Deallocating session resources\n");
  // Waits for a media status callback in progress, since those run under the same lock.
  omra_osal_mutex_lock(iface->resource_mutex);
  IFLOG(3, "Got lock for resource deinit\n");
  free(iface->media_status);
  // The media handlers test for null to find out that the resources are gone, and a repeated
  // release then frees null, which does nothing.
  iface->media_status = nullptr;
  omra_osal_mutex_unlock(iface->resource_mutex);
  IFLOG(3, "Resource deallocation is done\n");
}
