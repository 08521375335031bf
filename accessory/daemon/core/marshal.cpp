// Client operations of iAP1 devices as handler messages.
#define LOG_TAG "appledevd"
#include <appledevd/marshal.h>
#include <hu/clock.h>
#include <log/log.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

// The common end of the client operations below: it addresses the message with the session's
// number and the device's id. A session that is null or has no device gives -1. 0 only says that
// the message was handed over, not how the handler fared with it.
int post(ipod_daemon_context* ctx, ipod_session* s, uint32_t type, const void* data, uint32_t len) {
  if (!s || !s->device) return -1;
  iap1_handler_msg* m =
      iap1_handler_msg_new(s->number, s->device->id, type, const_cast<void*>(data), len);
  iap1_handler_post(ctx, m, s->device);
  return 0;
}

// Formats into a zeroed buffer of `size`; the text must fit with its zero
// byte. Answers the text length or -1 (logged).
__attribute__((format(printf, 4, 0))) int format(std::vector<char>* buf, size_t size, uint32_t type,
                                                  const char* fmt, va_list ap) {
  // The buffer is always its full size and zero past the text, even after a failure.
  // session_resume_lib_update relies on this, as it sends some of the zero bytes too.
  buf->assign(size, 0);
  int n = vsnprintf(buf->data(), size, fmt, ap);
  // vsnprintf answers the length the whole text would need, so this also catches a text that was
  // cut short. With a size of 32, 31 characters pass and 32 are refused; a shortened text is never
  // sent.
  if (n < 0 || static_cast<size_t>(n) + 1 > size) {
    ALOGE("iap1 message %u: parameters do not fit %zu bytes, not sent", type, size);
    return -1;
  }
  return n;
}

// The text and its zero byte.
__attribute__((format(printf, 5, 6))) int post_text(ipod_daemon_context* ctx, ipod_session* s,
                                                     uint32_t type, size_t size, const char* fmt,
                                                     ...) {
  std::vector<char> buf;
  va_list ap;
  va_start(ap, fmt);
  int n = format(&buf, size, type, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  // Only the text and its zero byte go out, not the whole buffer: "option=1" is sent as 9 bytes,
  // whether size is 32 or 256.
  return post(ctx, s, type, buf.data(), static_cast<uint32_t>(n) + 1);
}

// Two messages, the second (18) a moment after the first.
int post_pair(ipod_daemon_context* ctx, ipod_session* s, uint32_t first) {
  // If the first message cannot be posted, the second is not tried. Otherwise the caller's thread
  // sleeps briefly between the two, and the answer is that of the second.
  if (post(ctx, s, first, nullptr, 0) < 0) return -1;
  hu_usleep(50);
  return post(ctx, s, 18, nullptr, 0);
}

// The record is 152 bytes, zero except for three ints in the machine's byte order. Note the gap: a
// and b are neighbours at 92 and 96, but c is at 108, so bytes 100 to 107 stay zero.
int post_record(ipod_daemon_context* ctx, ipod_session* s, uint32_t type, int a, int b, int c) {
  uint8_t rec[152] = {};
  memcpy(rec + 92, &a, 4);
  memcpy(rec + 96, &b, 4);
  memcpy(rec + 108, &c, 4);
  return post(ctx, s, type, rec, sizeof rec);
}

// A request struct of at least `need` bytes; the message carries `need`.
int post_struct(ipod_daemon_context* ctx, ipod_session* s, uint32_t type, const void* req,
                uint32_t size, uint64_t need) {
  // need is 64 bits wide so that a size computed from the request's own content cannot wrap before
  // this comparison. Once it has passed, need is at most size and the cast below loses nothing.
  // Bytes beyond need are left out: a request of 200 bytes with 144 needed sends 144.
  if (!req || need > size) {
    ALOGE("iap1 message %u: request of %u bytes, %llu needed, not sent", type, size,
          static_cast<unsigned long long>(need));
    return -1;
  }
  return post(ctx, s, type, req, static_cast<uint32_t>(need));
}

// The bytes of a request element (bytes or struct).
const uint8_t* bytes_of(const serialize_value* v, uint32_t* len) {
  *len = 0;
  // An element of another type leaves the length at 0 and answers null, so callers have to look at
  // both the pointer and the length.
  if (serialize_type(v) == SERIALIZE_TYPE_BYTES)
    return static_cast<const uint8_t*>(serialize_get_bytes(v, len));
  if (serialize_type(v) == SERIALIZE_TYPE_STRUCT) {
    *len = serialize_get_struct_length(v);
    return static_cast<const uint8_t*>(serialize_get_struct(v));
  }
  return nullptr;
}

// Text then data_len bytes of the bytes element; the length counts the
// whole element, as the handler expects.
int post_tail(ipod_daemon_context* ctx, ipod_session* s, uint32_t type, const std::vector<char>& head,
              int head_len, const serialize_value* bytes_node, int32_t data_len) {
  uint32_t blen = 0;
  const uint8_t* b = bytes_of(bytes_node, &blen);
  // The negative test has to come before the cast, which would turn -1 into a huge unsigned
  // number. A data_len shorter than the element is accepted; a longer one would read past its end
  // and is refused.
  if ((!b && blen) || data_len < 0 || static_cast<uint32_t>(data_len) > blen ||
      serialize_type(bytes_node) == SERIALIZE_TYPE_NONE) {
    ALOGE("iap1 message %u: data_len %d with %u bytes, not sent", type, data_len, blen);
    return -1;
  }
  // head_len leaves out the text's zero byte, so the data starts right after "data=". With a head
  // of 30, an element of 100 and data_len 60, the message has 130 bytes and the last 40 are zero.
  std::vector<uint8_t> out(static_cast<size_t>(head_len) + blen, 0);
  memcpy(out.data(), head.data(), static_cast<size_t>(head_len));
  // With data_len 0 the pointer may be null, and memcpy must not be given a null pointer even for
  // no bytes.
  if (data_len) memcpy(out.data() + head_len, b, static_cast<size_t>(data_len));
  return post(ctx, s, type, out.data(), static_cast<uint32_t>(out.size()));
}

// For callers that do not send the plain text with its zero byte: they append data to it or choose
// another length. The answer is format's, the text length or -1.
__attribute__((format(printf, 4, 5))) int text_of(std::vector<char>* buf, size_t size,
                                                   uint32_t type, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = format(buf, size, type, fmt, ap);
  va_end(ap);
  return n;
}

bool is_int(const serialize_value* v) { return serialize_type(v) == SERIALIZE_TYPE_INT; }

// The position is the button number that session_navigate_videoout takes, so the order must stay.
// A change in the number of entries also needs a change to the range check there.
const char* const kButtons[] = {"select",      "left",          "right",         "up",
                                "down",        "menu",          "playpause",     "nexttrack",
                                "previoustrack", "playresume",  "pause",         "beginfastfoward",
                                "beginreverse"};

}  // namespace

extern "C" {

// Each use defines one exported function that posts an empty message; the number is the message
// type the handler receives.
#define NO_DATA(name, type) \
  int name(ipod_daemon_context* ctx, ipod_session* s) { return post(ctx, s, type, nullptr, 0); }
NO_DATA(session_play, 7)
NO_DATA(session_pause, 8)
NO_DATA(session_stop, 9)
NO_DATA(session_playpause, 10)
NO_DATA(session_start_ffw, 11)
NO_DATA(session_start_rew, 12)
NO_DATA(session_stop_ffwrew, 13)
NO_DATA(session_prev_track, 15)
NO_DATA(session_next_track, 16)
NO_DATA(session_current_track_sample_rate, 23)
NO_DATA(session_current_track_is_audiobook, 24)
NO_DATA(session_current_track_contains_video, 25)
NO_DATA(session_get_shuffle, 26)
NO_DATA(session_get_repeat, 35)
NO_DATA(session_get_mode, 49)
NO_DATA(session_current_track_info, 51)
NO_DATA(session_get_play_state, 54)
NO_DATA(session_get_current_track_index, 55)
NO_DATA(session_write_tag, 63)
NO_DATA(session_exit_videooutmode, 65)
NO_DATA(session_get_color_display_image_limits, 70)
NO_DATA(session_request_wifi_connection_info, 89)
NO_DATA(session_get_current_draw, 106)
NO_DATA(session_get_if_charge, 107)
NO_DATA(session_media_lib_uid, 113)
NO_DATA(session_start_dev_audio_route, 118)
NO_DATA(session_stop_dev_audio_route, 119)
NO_DATA(session_get_current_eqprofile_index, 123)
NO_DATA(session_get_num_eqprofiles, 125)
NO_DATA(session_get_power_battery_state, 127)
NO_DATA(session_get_sound_check_state, 128)
NO_DATA(session_tracking_inc, 131)
NO_DATA(session_tracking_dec, 132)
NO_DATA(session_tracking_normal, 133)
NO_DATA(session_get_current_playing_track_chapter_index, 135)
NO_DATA(session_get_current_playing_track_chapter_count, 136)
#undef NO_DATA

int session_mute(ipod_daemon_context* ctx, ipod_session* s) { return post_pair(ctx, s, 17); }
int session_volume_inc(ipod_daemon_context* ctx, ipod_session* s) { return post_pair(ctx, s, 104); }
int session_volume_dec(ipod_daemon_context* ctx, ipod_session* s) { return post_pair(ctx, s, 105); }

int session_enter_videooutmode(ipod_daemon_context* ctx, ipod_session* s) {
  // This message carries one zero byte as its data, whereas session_exit_videooutmode posts type
  // 65 with none.
  const uint8_t zero = 0;
  return post(ctx, s, 64, &zero, 1);
}

// key must be a string literal, since it is joined with "=%d" at compile time. size limits the
// text including its zero byte. The longest int has 11 characters, so even
// "track_index=-2147483648" takes 24 bytes and fits in 32.
#define ONE_INT(name, type, size, key)                          \
  int name(ipod_daemon_context* ctx, ipod_session* s, int v) {  \
    return post_text(ctx, s, type, size, key "=%d", v);         \
  }
ONE_INT(session_current_track_artwork, 20, 256, "track_index")
ONE_INT(session_set_shuffle, 30, 32, "option")
ONE_INT(session_set_repeat, 33, 32, "option")
ONE_INT(session_set_category, 56, 32, "type")
ONE_INT(session_set_hierarchy, 57, 32, "type")
ONE_INT(session_set_position, 60, 32, "position")
ONE_INT(session_get_preference, 61, 32, "key")
ONE_INT(session_get_videooutoptions, 66, 32, "option")
ONE_INT(session_set_videooutoptions, 67, 32, "option")
ONE_INT(session_set_statechange, 69, 32, "state")
ONE_INT(session_simple_contextbutton, 72, 32, "button")
ONE_INT(session_simple_videobutton, 73, 32, "button")
ONE_INT(session_simple_audiobutton, 74, 32, "button")
ONE_INT(session_simple_radiobutton, 75, 32, "button")
ONE_INT(session_simple_camerabutton, 76, 32, "button")
ONE_INT(session_indexed_track_info, 77, 32, "track_index")
ONE_INT(session_get_db_itunes_info, 78, 32, "type")
ONE_INT(session_set_video_delay, 84, 32, "delay")
ONE_INT(session_set_available_current, 85, 32, "value")
ONE_INT(session_set_internal_battery_charging_state, 86, 32, "value")
ONE_INT(session_localization_info, 88, 32, "type")
ONE_INT(session_get_voiceover_parameter, 91, 32, "type")
ONE_INT(session_get_current_voiceover_itemproperty, 93, 32, "type")
ONE_INT(session_set_voiceover_context, 94, 32, "type")
ONE_INT(session_unregister_descriptor, 97, 256, "type")
ONE_INT(session_refresh_genius_playlist, 99, 32, "index")
ONE_INT(session_get_indexed_eqprofile_name, 126, 32, "index")
ONE_INT(session_set_track, 130, 32, "index")
ONE_INT(session_set_current_playing_track_chapter, 137, 32, "index")
ONE_INT(session_get_current_playing_track_chapter_play_status, 138, 32, "index")
#undef ONE_INT

#define TWO_INTS(name, type, size, fmt)                                \
  int name(ipod_daemon_context* ctx, ipod_session* s, int a, int b) {  \
    return post_text(ctx, s, type, size, fmt, a, b);                   \
  }
TWO_INTS(session_current_track_pos_artwork, 21, 256, "track_index=%d;track_time_position=%d")
TWO_INTS(session_select_db, 58, 32, "index=%d;view=%d")
TWO_INTS(session_get_db_records, 59, 32, "offset=%d;count=%d")
TWO_INTS(session_set_preference, 62, 32, "key=%d;value=%d")
TWO_INTS(session_set_voiceover_parameter, 92, 32, "type=%d;value=%d")
TWO_INTS(session_create_genius_playlist, 98, 32, "type=%d;index=%d")
TWO_INTS(session_is_genius_availablefortrack, 100, 32, "type=%d;index=%d")
TWO_INTS(session_get_playlist_info, 101, 32, "type=%d;index=%d")
TWO_INTS(session_set_current_eqprofile_index, 124, 32, "index=%d;isresotre=%d")
TWO_INTS(session_set_sound_check_state, 129, 32, "state=%d;isresotre=%d")
#undef TWO_INTS

#define MLID(name, type)                                                       \
  int name(ipod_daemon_context* ctx, ipod_session* s, const char* mlid) {      \
    return mlid ? post_text(ctx, s, type, 64, "mlid=%s", mlid) : -1;           \
  }
MLID(session_play_current_selection, 110)
MLID(session_start_lib_update, 111)
MLID(session_stop_lib_update, 112)
#undef MLID

int session_current_track_artwork_times(ipod_daemon_context* ctx, ipod_session* s, int index) {
  // Unlike the artwork requests above, this sends the int itself as four bytes in the machine's
  // order, not as text.
  return post(ctx, s, 22, &index, 4);
}

int session_navigate_videoout(ipod_daemon_context* ctx, ipod_session* s, int button) {
  // The table has 13 entries, so 0 to 12 are the valid positions and anything else is refused
  // before the lookup. Button 3 sends "button=up".
  if (button < 0 || button > 12) return -1;
  return post_text(ctx, s, 68, 32, "button=%s", kButtons[button]);
}

int session_launchapplication(ipod_daemon_context* ctx, ipod_session* s, const char* app) {
  // "application=" takes 12 of the 64 bytes and the zero byte one, so a name of up to 51
  // characters fits; a longer one is refused, not shortened.
  return app ? post_text(ctx, s, 71, 64, "application=%s", app) : -1;
}

// Differs from session_get_pb_track_info only in the message type, 79 against 80; both use the
// record layout of post_record.
int session_get_db_track_info(ipod_daemon_context* ctx, ipod_session* s, int a, int b, int c) {
  return post_record(ctx, s, 79, a, b, c);
}
int session_get_pb_track_info(ipod_daemon_context* ctx, ipod_session* s, int a, int b, int c) {
  return post_record(ctx, s, 80, a, b, c);
}

int session_prepare_uid_list(ipod_daemon_context* ctx, ipod_session* s, const serialize_value* r) {
  // The count is tested first, so the elements are read only when they exist. The type of the
  // fourth element is left to post_tail.
  if (serialize_array_count(r) < 4 || !is_int(serialize_array_get(r, 0)) ||
      !is_int(serialize_array_get(r, 1)) || !is_int(serialize_array_get(r, 2))) {
    ALOGE("iap1 message 81: request is not [cur, max, data_len, bytes], not sent");
    return -1;
  }
  int32_t data_len = serialize_get_int(serialize_array_get(r, 2));
  std::vector<char> head;
  // For cur 1, max 2 and data_len 3 the head is "cur=1;max=2;data_len=3;data=", 28 characters, and
  // a 3-byte element makes a message of 31 bytes. A negative data_len is printed here as a large
  // unsigned number, but post_tail then refuses it, so that text is not sent.
  int n = text_of(&head, 65536, 81, "cur=%d;max=%d;data_len=%u;data=",
                  serialize_get_int(serialize_array_get(r, 0)),
                  serialize_get_int(serialize_array_get(r, 1)), static_cast<unsigned>(data_len));
  if (n < 0) return -1;
  return post_tail(ctx, s, 81, head, n, serialize_array_get(r, 3), data_len);
}

int session_send_eap_datagram(ipod_daemon_context* ctx, ipod_session* s, const serialize_value* r) {
  // Same scheme as session_prepare_uid_list with one int fewer: the data length is element 1 and
  // the bytes are element 2.
  if (serialize_array_count(r) < 3 || !is_int(serialize_array_get(r, 0)) ||
      !is_int(serialize_array_get(r, 1))) {
    ALOGE("iap1 message 134: request is not [session_id, data_len, bytes], not sent");
    return -1;
  }
  int32_t data_len = serialize_get_int(serialize_array_get(r, 1));
  std::vector<char> head;
  // The 65536 limits only this text head; the datagram's bytes are added afterwards by post_tail
  // and do not count against it.
  int n = text_of(&head, 65536, 134, "session_id=%d;data_len=%u;data=",
                  serialize_get_int(serialize_array_get(r, 0)), static_cast<unsigned>(data_len));
  if (n < 0) return -1;
  return post_tail(ctx, s, 134, head, n, serialize_array_get(r, 2), data_len);
}

int session_play_uid_list(ipod_daemon_context* ctx, ipod_session* s, const void* b, uint32_t size) {
  // Null with size 0 is allowed and posts an empty message. The bytes are passed on as they are,
  // with no check of their layout.
  if (!b && size) return -1;
  return post(ctx, s, 82, b, size);
}

int session_request_lingo_version(ipod_daemon_context* ctx, ipod_session* s, int lingo) {
  // The trace shows the number in hexadecimal while the message has it in decimal: lingo 10 prints
  // 0x0a and sends "lingo=10".
  fprintf(stderr, "%s, lingo=0x%02x\n", "session_request_lingo_version", lingo);
  return post_text(ctx, s, 83, 32, "lingo=%d", lingo);
}

int session_rotation_input(ipod_daemon_context* ctx, ipod_session* s, int duration, int source,
                           int controllertype, int direction, int action, int type, int moved,
                           int total) {
  // The masks keep the low 8 or 16 bits, so -1 becomes 255 for direction and 65535 for moved.
  // duration and source go out whole, with their sign. Even the longest values stay well below 256
  // bytes.
  return post_text(ctx, s, 87, 256,
                   "duration=%d;source=%d;controllertype=%d;direction=%d;action=%d;type=%d;"
                   "moved=%d;total=%d",
                   duration, source, controllertype & 0xFF, direction & 0xFF, action & 0xFF,
                   type & 0xFF, moved & 0xFFFF, total & 0xFFFF);
}

int session_voiceover_event(ipod_daemon_context* ctx, ipod_session* s, int type, int d0, int d1,
                            int d2, int d3, int d4, const char* d4_str) {
  // The string is printed with %s, so null has to be refused first. It shares the 256 bytes with
  // the numbers, and one that is too long stops the whole message.
  if (!d4_str) return -1;
  return post_text(ctx, s, 90, 256,
                   "type=%d;data0=%d;data1=%d;data2=%d;data3=%d;data4=%d;data4_str=%s", type, d0,
                   d1 & 0xFF, d2 & 0xFF, d3 & 0xFF, d4 & 0xFF, d4_str);
}

int session_register_descriptor(ipod_daemon_context* ctx, ipod_session* s, int index, int vid,
                                int pid, int country_code, int usb_hid_report) {
  // index and vid are sent unmasked, while pid is cut to 16 bits and the last two to 8; a pid of
  // -1 is sent as 65535.
  return post_text(ctx, s, 95, 256, "index=%d;vid=%d;pid=%d;country_code=%d;usb_hid_report=%d",
                   index, vid, pid & 0xFFFF, country_code & 0xFF, usb_hid_report & 0xFF);
}

int session_ipod_hid_report(ipod_daemon_context* ctx, ipod_session* s, int index, int report_type,
                            int usb_hid_report) {
  return post_text(ctx, s, 96, 256, "index=%d;report_type=%d;usb_hid_report=%d", index,
                   report_type, usb_hid_report & 0xFF);
}

int session_playitems(ipod_daemon_context* ctx, ipod_session* s, const void* req, uint32_t size) {
  // Too short to hold the leading number, or null: post_struct with 4 bytes needed logs and
  // refuses it, so the memcpy below has its four bytes.
  if (!req || size < 4) return post_struct(ctx, s, 108, req, size, 4);
  uint32_t first;
  memcpy(&first, req, 4);
  // The size is 144 bytes (18 times 8) plus 8 for each unit of the first number: 2 gives 160. In
  // 32 bits, 0xFFFFFFFF would wrap to 136 and pass the size check; in 64 bits it gives 34359738504
  // and is refused.
  return post_struct(ctx, s, 108, req, size, (uint64_t{first} + 18) * 8);
}

int session_playcollection(ipod_daemon_context* ctx, ipod_session* s, const void* req, uint32_t size) {
  // A fixed size: shorter requests are refused, and of longer ones the first 144 bytes are sent.
  return post_struct(ctx, s, 109, req, size, 144);
}

int session_set_update_items(ipod_daemon_context* ctx, ipod_session* s, const void* req,
                             uint32_t size) {
  return post_struct(ctx, s, 120, req, size, 392);
}

int session_resume_lib_update(ipod_daemon_context* ctx, ipod_session* s, const char* mlid,
                              const char* rev) {
  if (!mlid || !rev) return -1;
  std::vector<char> buf;
  int n = text_of(&buf, 257, 115, "mlid=%s;lastrevision=%s", mlid, rev);
  // The handler reads uid + revision + 22 bytes of the zeroed buffer.
  size_t len = strlen(mlid) + strlen(rev) + 22;
  // The names take 19 characters, so the 22 added to len mean the text and three zero bytes: an
  // mlid of 16 and a rev of 4 give 39 characters and 42 bytes sent. This is stricter than format's
  // own test: together the two strings may have 235 characters, though 237 would still fit as
  // text.
  if (n < 0 || len > buf.size()) {
    ALOGE("iap1 message 115: parameters do not fit 257 bytes, not sent");
    return -1;
  }
  return post(ctx, s, 115, buf.data(), static_cast<uint32_t>(len));
}

int session_power_source_update(ipod_daemon_context* ctx, ipod_session* s, int current,
                                int ifcharge) {
  // The names use 18 of the 31 characters available, which leaves 13 for both numbers together; a
  // pair that needs more is refused.
  return post_text(ctx, s, 116, 32, "current=%d;ifcharge=%d", current, ifcharge);
}

int session_get_track_artwork_by_uid(ipod_daemon_context* ctx, ipod_session* s, uint64_t uid) {
  std::vector<char> buf;
  int n = text_of(&buf, 256, 139, "track_uid=%llu", static_cast<unsigned long long>(uid));
  if (n < 0) return -1;
  // Here the length leaves out the zero byte, unlike post_text: uid 5 sends the 11 bytes of
  // "track_uid=5", so the message's length marks where the text ends.
  return post(ctx, s, 139, buf.data(), static_cast<uint32_t>(n));
}

int session_send_location_info(ipod_daemon_context* ctx, ipod_session* s, const char* location) {
  if (!location) return -1;
  // The length of location follows it in the text: "abc" gives
  // "location_data=abc;location_data_len=3". Names, digits and zero byte count towards the 65536
  // too, so the longest location that fits has 65497 characters.
  return post_text(ctx, s, 140, 65536, "location_data=%s;location_data_len=%d", location,
                   static_cast<int>(strlen(location)));
}

}  // extern "C"
