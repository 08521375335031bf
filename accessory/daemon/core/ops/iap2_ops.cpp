// Client operations of the iAP2 table: media buttons, control-session
// messages answered when the link has sent them, and state queries answered
// from the now-playing state the device callbacks keep.
#define LOG_TAG "appledevd"
#include <appledevd/devices.h>
#include <appledevd/transports.h>
#include <hu/clock.h>
#include <iap2control/control.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <vector>

#include "ops_common.h"

using namespace appledevd_ops;

namespace {

// Used for values of the wrong type, length or count; failures to send have their own texts in the
// tables.
const char kInvalid[] = "invalid argument";
// PlayMediaLibraryItems holds at most this many ids.
constexpr int32_t kMaxPlayItems = 8000;

// Holds the device mutex for the length of a scope, so that early returns release it too. The
// device must be non-null and outlive the object. The scope's end matters in this code: senders
// and parsers are called with the mutex free, because some of them take it themselves.
class Locked {
 public:
  explicit Locked(ipod_device_session* d) : d_(d) { pthread_mutex_lock(&d_->mutex); }
  ~Locked() { pthread_mutex_unlock(&d_->mutex); }

 private:
  ipod_device_session* d_;
};

// Logs a refusal and returns a reply with code -1. It doesn't touch the client's waiting state, so
// a caller that has begun to wait must undo that before or instead.
ipod_packet* fail(const char* op, int line, ipod_packet* req, const char* text) {
  ALOGE(" - %d, %s\n", -1, text);
  ALOGE("  %s:%d", op, line);
  return client_reply_new(req, ipod_error_tree(-1, text), 1);
}

// The checks every operation starts with; none when they pass.
ipod_packet* common_checks(const char* op, ipod_client* c, ipod_packet* req,
                           const serialize_value* value, uint32_t type) {
  // A missing value passes, and SERIALIZE_TYPE_NONE turns the test off. A row that says string and
  // parses with no_args thus accepts both a missing value and any string, but not an integer.
  if (value && type != SERIALIZE_TYPE_NONE && serialize_type(value) != type) {
    ALOGE("%s: Invalid argument (%d)\n", op, static_cast<int>(serialize_type(value)));
    return fail(op, __LINE__, req, kInvalid);
  }
  // Once this has passed, the callers use c->device without testing it again.
  if (!c->device || !c->device->session) {
    ALOGE("%s: Could not call this function due to unopen session\n", op);
    return fail(op, __LINE__, req, "session is not opened");
  }
  // The client can hold one prepared reply at a time, so a new request has to wait until the
  // earlier one is answered.
  if (c->pending != 0) {
    ALOGE("%s: Could not call this function due to busy session status = %d\n", op, c->pending);
    return fail(op, __LINE__, req, "session status is not ready");
  }
  return nullptr;
}

// Null when the device has no run loop. Callers don't treat that as a separate error but count it
// as a send that returned 0.
iAP2Link* link_of(ipod_device_session* d) {
  auto* rl = static_cast<iAP2LinkRunLoop*>(d->link_run_loop);
  return rl ? rl->link : nullptr;
}

// The now-playing state; a record without transport state reads as empty.
const ipod_device_state& st(ipod_device_session* d) {
  // Static, so that the returned reference stays valid after the call. The other branch refers
  // into the live record, which is why callers hold the device mutex while they read it.
  static const ipod_device_state kEmpty{};
  return d->io ? d->io->state : kEmpty;
}

// ---- media buttons

struct ButtonRow {
  int code;
  const char* name;
  uint32_t type;          // SERIALIZE_TYPE_NONE: any value
  int state_check;        // 0 none, 1 stopped or paused, 2 playing, 3 fast winding
  // Text for a failed state check. It is null in the rows with check 0, which can't fail.
  const char* state_text;
};

// Most rows want a string when a value is present; codes 51 and 53 take any type. The table
// supplies names and checks only, as none of these rows leads to a message on the link.
const ButtonRow kButtons[] = {
    {8, "iap2_client_play", SERIALIZE_TYPE_STRING, 1,
     "Cannot play because the playback state is not pause/stop"},
    {10, "iap2_client_playpause", SERIALIZE_TYPE_STRING, 0, nullptr},
    {11, "iap2_client_stop", SERIALIZE_TYPE_STRING, 2,
     "Cannot stop(pause) because the playback state is not playing"},
    {12, "iap2_client_pause", SERIALIZE_TYPE_STRING, 2,
     "Cannot pause because the playback state is not playing"},
    {13, "iap2_client_next_track", SERIALIZE_TYPE_STRING, 0, nullptr},
    {14, "iap2_client_prev_track", SERIALIZE_TYPE_STRING, 0, nullptr},
    {15, "iap2_client_mute", SERIALIZE_TYPE_STRING, 0, nullptr},
    {16, "iap2_client_volume_inc", SERIALIZE_TYPE_STRING, 0, nullptr},
    {17, "iap2_client_volume_dec", SERIALIZE_TYPE_STRING, 0, nullptr},
    {27, "iap2_client_tracking_decrement", SERIALIZE_TYPE_STRING, 0, nullptr},
    {28, "iap2_client_tracking_increment", SERIALIZE_TYPE_STRING, 0, nullptr},
    {29, "iap2_client_tracking_normal", SERIALIZE_TYPE_STRING, 0, nullptr},
    {30, "iap2_client_start_ffw", SERIALIZE_TYPE_STRING, 0, nullptr},
    {31, "iap2_client_start_rew", SERIALIZE_TYPE_STRING, 0, nullptr},
    {32, "iap2_client_stop_ffwrew", SERIALIZE_TYPE_STRING, 3,
     "Cannot stop ffw/rew because the the playback state is not ffw/rew or pause(after fast "
     "backwarding to time position 0)"},
    {33, "iap2_client_voice_command", SERIALIZE_TYPE_STRING, 0, nullptr},
    {34, "iap2_client_promote", SERIALIZE_TYPE_STRING, 0, nullptr},
    {35, "iap2_client_demote", SERIALIZE_TYPE_STRING, 0, nullptr},
    {36, "iap2_client_add_to_cart", SERIALIZE_TYPE_STRING, 0, nullptr},
    {51, "iap2_client_set_shuffle", SERIALIZE_TYPE_NONE, 0, nullptr},
    {53, "iap2_client_set_repeat", SERIALIZE_TYPE_NONE, 0, nullptr},
};

// The link has no media-button report: after the checks the client learns
// at once that the protocol does not offer the operation.
ipod_packet* iap2_media_button(ipod_client* c, ipod_packet* req, serialize_value* value) {
  const ButtonRow* r = nullptr;
  // The scan runs to the end, so the last match would win if a code appeared twice; codes must
  // stay unique.
  for (const ButtonRow& b : kButtons)
    if (b.code == req->code) r = &b;
  // The handler is registered from the same table, so null would arise only if it were also
  // registered for some other code.
  if (!r) return nullptr;
  if (ipod_packet* e = common_checks(r->name, c, req, value, r->type)) return e;
  ipod_device_session* d = c->device;
  int ps;
  {
    // Only the number is copied under the mutex. The decision and the reply then work on the copy,
    // so the state may have moved on by the time the client reads the answer.
    Locked l(d);
    ps = st(d).play_state;
  }
  // Play (8) passes with play state 0 or 2, stop and pause (11, 12) with 1, and the end of winding
  // (32) with 5. Play during state 1 is therefore refused with its row text, while stop in state 1
  // goes on to the general answer.
  bool ok = r->state_check == 0 || (r->state_check == 1 && (ps == 0 || ps == 2)) ||
            (r->state_check == 2 && ps == 1) || (r->state_check == 3 && ps == 5);
  // A failed state check gives -1 and the row's text; a request that passes gets -2 below, so the
  // client can tell the wrong moment from an operation the protocol lacks.
  if (!ok) return fail(r->name, __LINE__, req, r->state_text);
  return client_reply_new(req, ipod_error_tree(-2, "Feature not supported for protocol IAP2"), 1);
}

// ---- message operations

struct Args {
  // Borrowed from the request value and used only during the send call; the ids and the uid below
  // are held by Args itself.
  const char* text = nullptr;
  // Five slots because vehicle fills five. The senders cut the numbers to the width of their
  // message fields.
  int32_t v[5] = {};
  std::vector<uint64_t> ids;
  uint8_t collection_type = 0;
  uint64_t collection_id = 0;
  // A private copy, so that the sender can read the uid after the device mutex has been released.
  char uid[256] = {};
};

using Parse = const char* (*)(const serialize_value*, ipod_device_session*, Args*);
using Send = int (*)(iAP2Link*, const Args&);

struct MessageRow {
  int code;
  const char* name;
  uint32_t type;
  // Runs before the client starts to wait and with the device mutex free; play_items takes that
  // mutex itself.
  Parse parse;
  // Zero means that nothing was sent. Any other result counts as success in iap2_message_operation
  // and may become the reply's number.
  Send send;
  // Slot under which the completion is stored for the device. Rows that start and stop the same
  // feature share one, such as codes 22, 23 and 26.
  int kind;
  // Number by which message_answer and message_failure find the row again, so it must be unique in
  // this table. It isn't the request code: code 18 waits with 13.
  int pending;
  const char* failure;
  const char* reply_key;  // the answer is {key: result}; none: the bare result
};

const char* no_args(const serialize_value*, ipod_device_session*, Args*) { return nullptr; }
// The test is needed even in rows of type string, because common_checks lets a missing value
// through.
const char* need_text(const serialize_value* v, ipod_device_session*, Args* a) {
  if (!is_text(v)) return kInvalid;
  a->text = serialize_get_string(v);
  return nullptr;
}

// Reads an array of a count, a start index and then one 8-byte string for each id. For count 2 the
// ids are elements 2 and 3, so the array needs at least four elements; further ones are ignored.
const char* play_items(const serialize_value* v, ipod_device_session* d, Args* a) {
  int32_t count = 0, start = 0;
  if (!int_at(v, 0, &count) || !int_at(v, 1, &start)) return kInvalid;
  // The two tests on the left bound the count first, so the cast and the addition can't wrap. A
  // count of 0 passes and gives an empty list. The last test compares the claimed count with what
  // the array really holds.
  if (count < 0 || count > kMaxPlayItems || static_cast<uint32_t>(count) + 2 > serialize_array_count(v))
    return kInvalid;
  a->ids.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; i++) {
    uint32_t n = 0;
    const uint8_t* b = bytes_of(element(v, static_cast<uint32_t>(i) + 2), &n);
    // One id of another length refuses the whole request; no shortened list is sent.
    if (!b || n != 8) return kInvalid;
    uint64_t id = 0;
    // Builds the number with the most significant byte first, whatever the host's byte order: six
    // zero bytes followed by 01 02 give 258. This is the opposite order to the record read by
    // play_collection.
    for (int k = 0; k < 8; k++) id = id << 8 | b[k];
    a->ids.push_back(id);
  }
  a->v[0] = start;
  // The uid comes from the device record, not from the request, and is copied under the mutex.
  // snprintf cuts a longer text to 255 characters and still ends it with a zero. The lock is gone
  // when the function returns, before the sender runs.
  Locked l(d);
  snprintf(a->uid, sizeof a->uid, "%s", d->media_library_uid);
  return nullptr;
}

// Reads n bytes with the least significant first by starting at the far end. The bytes 10 27 00 00
// with n = 4 give 0x2710, that is 10000. It works byte by byte, so neither alignment nor host
// order matters; n must not exceed 8.
uint64_t le(const uint8_t* b, int n) {
  uint64_t x = 0;
  for (int i = n - 1; i >= 0; i--) x = x << 8 | b[i];
  return x;
}

// The collection record: start (u32), type (byte), uid text (at most 127
// characters), id (u64), little-endian as the client library writes them.
const char* play_collection(const serialize_value* v, ipod_device_session*, Args* a) {
  // 144 is the end of the last field read: the id starts at 136 and takes 8 bytes. A longer record
  // passes and its tail is ignored.
  if (serialize_type(v) != SERIALIZE_TYPE_STRUCT || serialize_get_struct_length(v) < 144)
    return kInvalid;
  const auto* b = static_cast<const uint8_t*>(serialize_get_struct(v));
  // The uid field covers bytes 5 to 132. Without a zero among them the copy below would not be a
  // terminated text, so the record is refused.
  if (!memchr(b + 5, 0, 128)) return kInvalid;
  a->v[0] = static_cast<int32_t>(le(b, 4));
  // A single byte, passed on without a range check.
  a->collection_type = b[4];
  memcpy(a->uid, b + 5, 128);
  // The uid field ends at byte 132, so the bytes 133 to 135 lie between it and the id and are not
  // read.
  a->collection_id = le(b + 136, 8);
  return nullptr;
}

// Only the first text is used, and further elements are not looked at. The row then sends the same
// start message as code 22.
const char* resume(const serialize_value* v, ipod_device_session*, Args* a) {
  a->text = text_at(v, 0);
  return a->text ? nullptr : kInvalid;
}

// Needs two integers. The sender cuts them to 16 and 8 bits, so 70000 in first place goes out as
// 4464.
const char* power(const serialize_value* v, ipod_device_session*, Args* a) {
  return int_at(v, 0, &a->v[0]) && int_at(v, 1, &a->v[1]) ? nullptr : kInvalid;
}

// Used by code 120, whose sender takes no arguments: the integer must be present, but its value
// has no effect on the message.
const char* one_int(const serialize_value* v, ipod_device_session*, Args* a) {
  if (!is_int(v)) return kInvalid;
  a->v[0] = serialize_get_int(v);
  return nullptr;
}

// Needs five integers in the order in which the sender passes them on. Ranges aren't tested, so a
// number too large for its field loses its upper bits in the casts of the row.
const char* vehicle(const serialize_value* v, ipod_device_session*, Args* a) {
  for (uint32_t i = 0; i < 5; i++)
    if (!int_at(v, i, &a->v[i])) return kInvalid;
  return nullptr;
}

// Each row supplies what iap2_message_operation needs to parse, wait, send and answer. The kind of
// a row must be the one its sender completes, or the waiting client would not be found. Parser and
// sender must also agree on the Args members they use.
const MessageRow kMessages[] = {
    {9, "iap2_client_play_current_selection", SERIALIZE_TYPE_STRING, need_text,
     [](iAP2Link* l, const Args& a) { return iap2_send_play_current_selection(l, a.text); },
     IAP2_REQ_PLAY_CURRENT_SELECTION, 3, "unable to start media lib updates", nullptr},
    {18, "iap2_client_play_items", SERIALIZE_TYPE_ARRAY, play_items,
     [](iAP2Link* l, const Args& a) {
       // The list may be empty here. The pointer belongs to args, which lives in the calling
       // function until the send has returned.
       return iap2_send_play_items(l, a.uid, a.ids.data(), static_cast<int>(a.ids.size()),
                                   static_cast<uint32_t>(a.v[0]));
     },
     IAP2_REQ_PLAY_ITEMS, 13, "unable to play media library items", "items_played"},
    {19, "iap2_client_play_collection", SERIALIZE_TYPE_STRUCT, play_collection,
     [](iAP2Link* l, const Args& a) {
       // The start value was kept in a signed slot; the cast back restores the same 32 bits.
       return iap2_send_play_collection(l, a.uid, a.collection_type, a.collection_id,
                                        static_cast<uint32_t>(a.v[0]));
     },
     IAP2_REQ_PLAY_COLLECTION, 14, "unable to play collection", "collection_played"},
    {22, "iap2_client_start_library_update", SERIALIZE_TYPE_STRING, need_text,
     [](iAP2Link* l, const Args& a) { return iap2_send_start_media_library_updates(l, a.text); },
     IAP2_REQ_MEDIA_LIBRARY_UPDATES, 47, "unable to start media lib updates", nullptr},
    {23, "iap2_client_stop_library_update", SERIALIZE_TYPE_STRING, need_text,
     [](iAP2Link* l, const Args& a) { return iap2_send_stop_media_library_updates(l, a.text); },
     IAP2_REQ_MEDIA_LIBRARY_UPDATES, 48, "unable to stop media lib updates", nullptr},
    {24, "iap2_client_start_dev_audio_route", SERIALIZE_TYPE_STRING, no_args,
     [](iAP2Link* l, const Args&) { return iap2_send_start_device_audio(l); },
     IAP2_REQ_DEVICE_AUDIO, 49, "unable to start USB audio device", nullptr},
    {25, "iap2_client_stop_dev_audio_route", SERIALIZE_TYPE_STRING, no_args,
     [](iAP2Link* l, const Args&) { return iap2_send_stop_device_audio(l); },
     IAP2_REQ_DEVICE_AUDIO, 50, "unable to stop USB audio device", nullptr},
    {26, "iap2_client_resume_library_update", SERIALIZE_TYPE_ARRAY, resume,
     [](iAP2Link* l, const Args& a) { return iap2_send_start_media_library_updates(l, a.text); },
     IAP2_REQ_MEDIA_LIBRARY_UPDATES, 51, "unable to start media lib updates", nullptr},
    {49, "iap2_client_power_source_update", SERIALIZE_TYPE_NONE, power,
     [](iAP2Link* l, const Args& a) {
       return iap2_send_power_source_update(l, static_cast<uint16_t>(a.v[0]),
                                            static_cast<uint8_t>(a.v[1]));
     },
     IAP2_REQ_POWER_SOURCE, 31, "unable to update power source", nullptr},
    {72, "iap2_client_launchapplication", SERIALIZE_TYPE_STRING, need_text,
     [](iAP2Link* l, const Args& a) { return iap2_send_request_app_launch(l, a.text); },
     IAP2_REQ_APP_LAUNCH, 58, "unable to launch application", nullptr},
    {90, "iap2_client_request_wifi_connection_info", SERIALIZE_TYPE_STRING, no_args,
     [](iAP2Link* l, const Args&) { return iap2_send_request_wifi_information(l); },
     IAP2_REQ_WIFI_INFORMATION, 76, "unable to send wifi_connection_info", nullptr},
    {104, "iap2_client_start_bt_updates", SERIALIZE_TYPE_STRING, no_args,
     [](iAP2Link* l, const Args&) { return iap2_send_start_bluetooth_updates(l); },
     IAP2_REQ_BT_UPDATES, 92, "unable to start BT connection updates", nullptr},
    {105, "iap2_client_stop_bt_updates", SERIALIZE_TYPE_STRING, no_args,
     [](iAP2Link* l, const Args&) { return iap2_send_stop_bluetooth_updates(l); },
     IAP2_REQ_BT_UPDATES, 93, "unable to stop BT connection updates", nullptr},
    {108, "iap2_client_send_location_info", SERIALIZE_TYPE_STRING, need_text,
     [](iAP2Link* l, const Args& a) { return iap2_send_location_information(l, a.text); },
     IAP2_REQ_LOCATION, 96, "unable to send localization_info", nullptr},
    {120, "iap2_client_start_telephony_callstate_information", SERIALIZE_TYPE_NONE, one_int,
     [](iAP2Link* l, const Args&) { return iap2_send_start_call_state_updates(l); },
     IAP2_REQ_CALL_STATE, 105, "unable to start Telephony callstate information", nullptr},
    {121, "iap2_client_stop_telephony_callstate_information", SERIALIZE_TYPE_STRING, no_args,
     [](iAP2Link* l, const Args&) { return iap2_send_stop_call_state_updates(l); },
     IAP2_REQ_CALL_STATE, 106, "unable to stop Telephony callstate information", nullptr},
    {122, "iap2_client_send_vehicle_status_update", SERIALIZE_TYPE_ARRAY, vehicle,
     [](iAP2Link* l, const Args& a) {
       // The third and fourth numbers stay signed, so a negative value such as -5 survives the
       // cast. The others are unsigned: -1 in first place would go out as 255.
       return iap2_send_vehicle_status(l, static_cast<uint8_t>(a.v[0]),
                                       static_cast<uint16_t>(a.v[1]),
                                       static_cast<int16_t>(a.v[2]), static_cast<int16_t>(a.v[3]),
                                       static_cast<uint8_t>(a.v[4]));
     },
     IAP2_REQ_VEHICLE_STATUS, 107, "unable to send vehicle_status_updates", nullptr},
    {123, "iap2_client_start_telephony_updates", SERIALIZE_TYPE_STRING, no_args,
     [](iAP2Link* l, const Args&) { return iap2_send_start_telephony_updates(l); },
     IAP2_REQ_COMMUNICATIONS, 109, "unable to start telephony updates", nullptr},
    {124, "iap2_client_stop_telephony_updates", SERIALIZE_TYPE_STRING, no_args,
     [](iAP2Link* l, const Args&) { return iap2_send_stop_telephony_updates(l); },
     IAP2_REQ_COMMUNICATIONS, 110, "unable to stop telephony updates", nullptr},
};

// The answer to the operation waiting with `pending`: the result, or the
// hash the client library reads for the play operations.
serialize_value* message_answer(int pending, int result) {
  // Only the rows for items and collection have a reply key. A result of 1 for pending 13 becomes
  // {items_played: 1}, while for pending 47 it stays the bare 1. A number with no row, such as
  // 108, also ends in the bare result.
  for (const MessageRow& m : kMessages) {
    if (m.pending != pending || !m.reply_key) continue;
    serialize_value* h = serialize_hash();
    serialize_hash_add(h, m.reply_key, serialize_int(result));
    return h;
  }
  return serialize_int(result);
}

// The failure answer of the operation waiting with `pending`, as when its
// message could not be queued.
serialize_value* message_failure(int pending) {
  // The Bluetooth component operation waits with 108 but has no row in kMessages, so its text is
  // set here. The request code 108 in that table is another matter: its row waits with 96.
  const char* text = pending == 108 ? "unable to send bluetooth component info" : nullptr;
  for (const MessageRow& m : kMessages)
    if (m.pending == pending) text = m.failure;
  ALOGE("the link dropped the message of pending operation %d unsent: %s\n", pending,
        text ? text : "");
  // Reached with no text only for a pending number that is neither 108 nor in the table; the
  // client still gets an answer.
  return ipod_error_tree(-1, text ? text : "unable to send message");
}

// Completion of a queued message (link thread): the device's current
// client gets its prepared reply with the result; -1 when the link dropped
// the message unsent (it gave up or reset with the message cut).
void message_done(void*, int result, ipod_device_session* d, int) {
  if (!d || result == 0) return;  // 0: nothing was sent; the operation answers
  Locked l(d);
  // The pointer is taken and cleared under the mutex before the reply goes out, so a second
  // completion finds no client and can't answer twice.
  ipod_client* c = d->current_client;
  d->current_client = nullptr;
  // The client may have left the device or been answered since the send, so all parts of the
  // waiting state are tested; if one is missing, the result is dropped. A positive result goes
  // through message_answer, a negative one gets the row's failure text.
  if (c && c->device == d && c->pending != 0 && c->prepared)
    send_client_reply(c, result > 0 ? message_answer(c->pending, result)
                                    : message_failure(c->pending));
}

// Stores the waiting state; false when another client is waiting on the device.
bool begin_wait(ipod_client* c, ipod_packet* req, int kind, int pending) {
  // Must run before the send, because the completion comes on the link thread and may be there
  // before the send returns. Reply, current client and completion slot are set under one lock, so
  // the link thread can't see them half done.
  ipod_device_session* d = c->device;
  Locked l(d);
  ipod_client* cur = d->current_client;
  // Only a different client that still waits blocks the device. A client left in current_client
  // with pending 0 is simply replaced. On false nothing has been changed, so the caller has
  // nothing to undo.
  if (cur && cur != c && cur->pending != 0) return false;
  client_prepare_reply(c, req, pending);
  d->current_client = c;
  iap2_set_pending_request(d, kind, c, message_done);
  return true;
}

// Undoes begin_wait after a send that queued nothing.
void end_wait(ipod_client* c, int kind) {
  ipod_device_session* d = c->device;
  Locked l(d);
  // Empties the slot first, so that no completion stays registered for a client that no longer
  // waits.
  iap2_set_pending_request(d, kind, nullptr, nullptr);
  // Clears the pointer only if it is still this client's.
  if (d->current_client == c) d->current_client = nullptr;
  // Makes the client idle again. The prepared packet is freed and its pointer cleared, and the
  // caller answers with a new packet instead.
  c->pending = 0;
  ipod_packet_free(c->prepared);
  c->prepared = nullptr;
}

// Answers a client that is idle itself while another one waits on the same device. The text is the
// same as for a busy client; only the -1 in the log in place of a pending number shows the
// difference.
ipod_packet* busy_device(const char* op, ipod_packet* req) {
  ALOGE("%s: Could not call this function due to busy session status = %d\n", op, -1);
  return fail(op, __LINE__, req, "session status is not ready");
}

// Runs checks, parse, begin_wait and send in that order. Null means that the reply comes from the
// completion or has already been sent here; a packet is an immediate refusal. Each path that fails
// after begin_wait must go through end_wait, or the client would stay busy.
ipod_packet* iap2_message_operation(ipod_client* c, ipod_packet* req, serialize_value* value) {
  const MessageRow* r = nullptr;
  for (const MessageRow& m : kMessages)
    if (m.code == req->code) r = &m;
  if (!r) return nullptr;
  if (ipod_packet* e = common_checks(r->name, c, req, value, r->type)) return e;
  ipod_device_session* d = c->device;
  Args args;
  // Done before begin_wait, so a refused request leaves no trace in the client or the device.
  if (const char* e = r->parse(value, d, &args)) return fail(r->name, __LINE__, req, e);
  // Returns false with nothing stored, so this path needs no end_wait.
  if (!begin_wait(c, req, r->kind, r->pending)) return busy_device(r->name, req);
  iAP2Link* link = link_of(d);
  // The sender runs without the device mutex: its completion takes it.
  int sent = link ? r->send(link, args) : 0;
  // A missing link and a sender that returned 0 are handled alike: the waiting state is undone and
  // the row's failure text is answered.
  if (sent == 0) {
    end_wait(c, r->kind);
    return fail(r->name, __LINE__, req, r->failure);
  }
  // A sender may succeed without queueing anything (a feature the device
  // or the daemon lacks): no completion will come, so answer now.
  if (iap2_take_pending_request(d, r->kind, c)) {
    // This thread now has the completion slot, so it must answer. The mutex is taken only here,
    // after iap2_take_pending_request has returned.
    Locked l(d);
    if (d->current_client == c) d->current_client = nullptr;
    // Tests the waiting state again under the lock, so that a client answered in the meantime
    // doesn't get a second reply. The sender's own return value serves as the result.
    if (c->pending == r->pending && c->prepared)
      send_client_reply(c, message_answer(r->pending, sent));
  }
  return nullptr;
}

// SET_BT_COMPONENT_STATE
ipod_packet* iap2_client_send_bluetooth_component_information_update(ipod_client* c,
                                                                      ipod_packet* req,
                                                                      serialize_value* value) {
  const char* op = __func__;
  if (ipod_packet* e = common_checks(op, c, req, value, SERIALIZE_TYPE_INT)) return e;
  // common_checks has refused other types but let a missing value pass; this closes that gap
  // before the value is read.
  if (!is_int(value)) return fail(op, __LINE__, req, kInvalid);
  ipod_device_session* d = c->device;
  // Reduces the request to 0 or 1, so that it can be compared with the stored state: 5 counts as
  // 1.
  int wanted = serialize_get_int(value) ? 1 : 0;
  // Nothing would change, so no message is sent and no waiting begins. The reply carries code 1 in
  // place of the usual -1, which lets the client tell this from a failure.
  if (iap2_bluetooth_component_state(d) == wanted)
    return client_reply_new(req, ipod_error_tree(1, "BT component has already the requested state"),
                            1);
  char address[256];
  ipod_device_bt_address(d, address, sizeof address);
  // The address isn't handed to the sender; it only has to be there. This is tested before
  // begin_wait, so there is nothing to undo.
  if (!address[0]) return fail(op, __LINE__, req, "ipod-daemon was not started with -b parameter");
  if (!begin_wait(c, req, IAP2_REQ_BT_COMPONENT, 108)) return busy_device(op, req);
  iAP2Link* link = link_of(d);
  // Three outcomes follow: -1 when the state is already the wanted one, 0 when nothing was sent or
  // there is no link, and otherwise a queued message. Both of the first two need end_wait.
  int r = link ? iap2_send_bluetooth_component_information(link, wanted) : 0;
  // The state was compared above without a lock held up to here, so it may have changed since; the
  // client then gets the same answer as from the early test.
  if (r == -1) {
    end_wait(c, IAP2_REQ_BT_COMPONENT);
    return client_reply_new(req, ipod_error_tree(1, "BT component has already the requested state"),
                            1);
  }
  if (r == 0) {
    end_wait(c, IAP2_REQ_BT_COMPONENT);
    return fail(op, __LINE__, req, "unable to send bluetooth component info");
  }
  // Asks for the state again after the send. If it isn't 0, the reply is left to the completion,
  // as with the table operations.
  if (iap2_bluetooth_component_state(d) == 0) {
    // The message is queued; the Bluetooth devices (this one among them,
    // perhaps) go now, so the client is answered before its device does.
    {
      // The inner scope releases the mutex before the devices are removed.
      Locked l(d);
      // The completion may have been quicker, so the client is answered only if it still waits
      // with 108. Clearing current_client then makes a later completion find nobody.
      if (d->current_client == c && c->pending == 108 && c->prepared) {
        d->current_client = nullptr;
        send_client_reply(c, serialize_int(1));
      }
    }
    ipod_bt_remove_devices(c->context);
  }
  return nullptr;
}

// SEND_EAP_DATAGRAM: answered at once; no completion slot, no current client.
ipod_packet* iap2_client_send_eap_datagram(ipod_client* c, ipod_packet* req,
                                           serialize_value* value) {
  // The function's own name serves as the operation name in logs, so renaming the function changes
  // the log.
  const char* op = __func__;
  if (ipod_packet* e = common_checks(op, c, req, value, SERIALIZE_TYPE_NONE)) return e;
  int32_t session_id = 0;
  uint32_t n = 0;
  const uint8_t* b = bytes_of(element(value, 2), &n);
  // The session id is element 0 and the data element 2; element 1 is not read. Both are tested
  // before a reply is prepared, so a refusal here leaves the client idle.
  if (!int_at(value, 0, &session_id) || !b) return fail(op, __LINE__, req, kInvalid);
  ipod_device_session* d = c->device;
  {
    // Held only while the reply is prepared; the sender below runs with the mutex free, as in the
    // table operations.
    Locked l(d);
    client_prepare_reply(c, req, 95);
  }
  iAP2Link* link = link_of(d);
  // The id is cut to 16 bits, so 65537 would go out as 1. A missing link counts as 0, not sent.
  int sent = link ? iap2_send_eap_datagram(link, static_cast<uint16_t>(session_id), b, n) : 0;
  // Stays locked to the end of the function and covers both the undoing and the reply.
  Locked l(d);
  if (!sent) {
    // end_wait isn't used here because neither a completion slot nor current_client was set; only
    // the client's own part has to be undone.
    c->pending = 0;
    ipod_packet_free(c->prepared);
    c->prepared = nullptr;
    return fail(op, __LINE__, req, "unable to send EAP datagram");
  }
  send_client_reply(c, serialize_int(1));
  return nullptr;
}

// ---- state queries

struct QueryRow {
  int code;
  const char* name;
  int pending;
  // Builds the answer from the device record. It is called with the device mutex held, so it must
  // not take that mutex itself.
  serialize_value* (*answer)(ipod_device_session*);
};

// Wraps a single value in a hash, for queries whose clients look the result up by name.
serialize_value* one(const char* key, serialize_value* v) {
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, key, v);
  return h;
}
// Texts in the state may be null; the client then gets an empty string under the same key, so the
// keys of a reply don't vary.
const char* text_or_empty(const char* t) { return t ? t : ""; }

// Called under the device mutex, since it reads the texts directly from the live state. A device
// without transport state gives the same keys with empty texts and numbers from the empty record.
serialize_value* track_info(ipod_device_session* d) {
  const ipod_device_state& s = st(d);
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "current_track_info", serialize_int(1));
  serialize_hash_add(h, "title", serialize_string(text_or_empty(s.title)));
  serialize_hash_add(h, "chapter", serialize_string(""));
  serialize_hash_add(h, "artist", serialize_string(text_or_empty(s.artist)));
  serialize_hash_add(h, "album", serialize_string(text_or_empty(s.album)));
  serialize_hash_add(h, "length", serialize_int(s.track_length));
  serialize_hash_add(h, "position", serialize_int(s.position));
  serialize_hash_add(h, "track_index", serialize_int(s.track_index));
  serialize_hash_add(h, "number_of_tracks", serialize_int(s.number_of_tracks));
  serialize_hash_add(h, "state", serialize_int(s.play_state));
  serialize_hash_add(h, "artwork", serialize_int(s.has_artwork));
  serialize_hash_add(h, "artworkName", serialize_string(text_or_empty(s.artwork_name)));
  // Derived from the index alone: 0 gives 0, and 3 gives 1.
  serialize_hash_add(h, "has_chapters", serialize_int(s.chapter_index > 0 ? 1 : 0));
  serialize_hash_add(h, "chapter_index", serialize_int(s.chapter_index));
  serialize_hash_add(h, "chapter_count", serialize_int(-1));
  // Splits one clock reading into seconds and the rest in microseconds, so that both belong to the
  // same moment. A reading of 1700000000123456789 ns gives 1700000000 and 123456.
  int64_t now_us = hu_clock_realtime_ns() / 1000;
  serialize_hash_add(h, "timestamp", serialize_int(static_cast<int32_t>(now_us / 1000000)));
  serialize_hash_add(h, "timestamp_usec", serialize_int(static_cast<int32_t>(now_us % 1000000)));
  return h;
}

// Codes must be unique here too. The shape of an answer is part of what clients rely on: some
// queries give a bare value, others a hash with a named key.
const QueryRow kQueries[] = {
    {21, "iap2_client_get_media_libUID", 16,
     [](ipod_device_session* d) {
       // The two answers differ in shape: a plain string when the uid is known, a hash with the
       // key "error" when it is empty. The missing uid is thus reported inside a normal reply, not
       // as a -1 refusal.
       return d->media_library_uid[0] ? serialize_string(d->media_library_uid)
                                      : one("error", serialize_string("MediaLibUID is NULL"));
     }},
    {39, "iap2_client_current_track_info", 24, track_info},
    {40, "iap2_client_current_track_sample_rate", 89,
     [](ipod_device_session* d) { return one("sample_rate", serialize_int(st(d).sample_rate)); }},
    {41, "iap2_client_current_track_is_audiobook", 90,
     [](ipod_device_session* d) {
       // Read from the session and not from the now-playing state; without a session the answer is
       // 0.
       return one("is_audiobook_explicitly", serialize_int(d->session ? d->session->audiobook : 0));
     }},
    {46, "iap2_client_get_play_state", 28,
     [](ipod_device_session* d) {
       // The three values come from separate calls of st, but the caller's lock covers them all,
       // so they fit together.
       serialize_value* h = serialize_hash();
       serialize_hash_add(h, "current_play_status", serialize_int(st(d).play_state));
       serialize_hash_add(h, "length", serialize_int(st(d).track_length));
       serialize_hash_add(h, "position", serialize_int(st(d).position));
       return h;
     }},
    {47, "iap2_client_get_current_draw", 29,
     [](ipod_device_session* d) { return one("current_draw", serialize_int(st(d).current_draw)); }},
    {48, "iap2_client_get_charge_if_power", 30,
     [](ipod_device_session* d) { return one("if_charge", serialize_int(st(d).charge)); }},
    {50, "iap2_client_get_current_track_index", 32,
     [](ipod_device_session* d) { return serialize_int(st(d).track_index); }},
    {52, "iap2_client_get_shuffle", 34,
     [](ipod_device_session* d) { return serialize_int(st(d).shuffle_mode); }},
    {54, "iap2_client_get_repeat", 36,
     [](ipod_device_session* d) { return serialize_int(st(d).repeat_mode); }},
    {106, "iap2_client_get_bluetooth_connection_status", 94,
     [](ipod_device_session* d) {
       return one("current_bt_status", serialize_string(text_or_empty(st(d).bluetooth_connection)));
     }},
    {125, "iap2_client_get_chapter_index", 111,
     [](ipod_device_session* d) { return serialize_int(st(d).chapter_index); }},
};

// Prepares and sends the reply within one call, so no message goes out and neither the completion
// slot nor current_client is used. Null tells the caller that the answer has been sent.
ipod_packet* iap2_state_query(ipod_client* c, ipod_packet* req, serialize_value* value) {
  const QueryRow* r = nullptr;
  for (const QueryRow& q : kQueries)
    if (q.code == req->code) r = &q;
  if (!r) return nullptr;
  if (ipod_packet* e = common_checks(r->name, c, req, value, SERIALIZE_TYPE_STRING)) return e;
  ipod_device_session* d = c->device;
  // One lock covers preparing, reading and sending, so the answer shows a single state and no
  // other holder of the mutex sees the client waiting.
  Locked l(d);
  // Must come before the send below, which fills the reply prepared here.
  client_prepare_reply(c, req, r->pending);
  send_client_reply(c, r->answer(d));
  return nullptr;
}

// Width and height of a JPEG image from its first 0xC0 segment; 0 without one.
void jpeg_size(const uint8_t* b, uint32_t n, int* width, int* height) {
  *width = *height = 0;
  // Starts after the two bytes that open a JPEG stream. The highest byte read is pos + 8, which
  // the condition keeps inside the buffer. The 64-bit position can't wrap, even with the largest
  // segment lengths.
  for (uint64_t pos = 2; pos + 8 < n;) {
    // Each segment must begin with 0xFF. Anything else means that the walk has lost the segment
    // chain, so it ends with both sizes still 0.
    if (b[pos] != 0xFF) break;
    // Height comes before width, each as two bytes with the high one first: 01 E0 at offset 5 is
    // 480, and 02 80 at offset 7 is 640.
    if (b[pos + 1] == 0xC0) {
      *height = b[pos + 5] << 8 | b[pos + 6];
      *width = b[pos + 7] << 8 | b[pos + 8];
      return;
    }
    // The stored length counts its own two bytes but not the two of the marker, hence the extra 2:
    // from position 2 a length of 16 leads to 20. Even a length of 0 moves on by 2, so the loop
    // ends.
    uint32_t len = static_cast<uint32_t>(b[pos + 2] << 8 | b[pos + 3]);
    pos += len + 2;
  }
}

// CURRENT_TRACK_ARTWORK
ipod_packet* iap2_client_current_track_artwork(ipod_client* c, ipod_packet* req,
                                               serialize_value*) {
  // Does its own checks in place of common_checks: the request value is ignored and only a device
  // is needed, not a session.
  const char* op = __func__;
  ipod_device_session* d = c->device;
  // A client bound to nothing, or waiting for another answer, cannot take
  // a deferred reply.
  if (!d) {
    ALOGE("%s: Could not call this function due to unopen session\n", op);
    return fail(op, __LINE__, req, "session is not opened");
  }
  if (c->pending != 0) {
    ALOGE("%s: Could not call this function due to busy session status = %d\n", op, c->pending);
    return fail(op, __LINE__, req, "session status is not ready");
  }
  // Held until the function returns, so the artwork pointer and its size belong together while the
  // image is measured and put in the reply.
  Locked l(d);
  client_prepare_reply(c, req, 25);
  serialize_value* h = serialize_hash();
  int flag = st(d).has_artwork;
  // The flag alone isn't enough; the image bytes must be there as well. If one of the three is
  // missing, the client gets the "error" key instead.
  if (flag > 0 && d->artwork && d->artwork_size) {
    const auto* img = static_cast<const uint8_t*>(d->artwork);
    int width, height;
    // If no size can be read from the image, width and height go out as 0 and the image is still
    // sent.
    jpeg_size(img, d->artwork_size, &width, &height);
    serialize_hash_add(h, "width", serialize_int(width));
    serialize_hash_add(h, "height", serialize_int(height));
    // Row stride and pixel format are fixed, since the image is sent in its stored encoding and
    // not as rows of pixels.
    serialize_hash_add(h, "rowstride", serialize_int(0));
    serialize_hash_add(h, "pixel_format", serialize_int(-1));
    serialize_hash_add(h, "image", serialize_bytes(img, d->artwork_size));
    serialize_hash_add(h, "data_length", serialize_int(static_cast<int32_t>(d->artwork_size)));
  } else {
    // Logs only when the flag says that there is no artwork. A set flag with missing bytes gives
    // the same answer without this log entry.
    if (flag <= 0)
      ALOGD("%s: serialize_hash_add, error, !! c->ipod->currentState.iap2.currentTrackInfo.hasArtwork =%d",
            op, flag);
    serialize_hash_add(h, "error", serialize_string("artwork not available"));
  }
  send_client_reply(c, h);
  return nullptr;
}

// Registers the handlers while static objects are set up, under 2 where the iAP1 operations use 1.
// The tables stand above it and are ready by then. No code may appear in two tables, since each
// would be registered with a different handler.
struct Register {
  Register() {
    for (const ButtonRow& r : kButtons) client_dispatch_register(2, r.code, iap2_media_button);
    for (const MessageRow& r : kMessages) client_dispatch_register(2, r.code, iap2_message_operation);
    for (const QueryRow& r : kQueries) client_dispatch_register(2, r.code, iap2_state_query);
    // These three codes have handlers of their own and stand in none of the tables, so each needs
    // its own line here.
    client_dispatch_register(2, 103, iap2_client_send_bluetooth_component_information_update);
    client_dispatch_register(2, 107, iap2_client_send_eap_datagram);
    client_dispatch_register(2, 43, iap2_client_current_track_artwork);
  }
} g_register;

}  // namespace
