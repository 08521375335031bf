// Client operations of the iAP1 table: each checks the client's state,
// turns the request into one engine command and leaves the client waiting
// for the engine's result (matched by the pending code).
#define LOG_TAG "appledevd"
#include <appledevd/marshal.h>
#include <stdlib.h>
#include <string.h>

#include "ops_common.h"

using namespace appledevd_ops;

namespace {

// Required type of a present request value.
enum ValueType { T_ANY, T_INT, T_TEXT, T_STRUCT, T_ARRAY };
// State checks of the extended state.
enum Check { C_NONE, C_EXT, C_EXT_IAP1, C_EXT_AT_MOST_3_IAP1 };

// Holds one parsed request on its way from a row's parser to its post function. The slots start at
// zero or null, so a parser fills only what its command needs. The pointers are borrowed and
// nothing here frees them; they serve only for the one post call made by iap1_client_operation.
struct Args {
  int32_t v[8] = {};
  const char* text = nullptr;
  const char* text2 = nullptr;
  const serialize_value* node = nullptr;
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  uint64_t u64 = 0;
};

// Answered for a value of the wrong shape, and also when the engine refuses a command, so a client
// can't tell the two apart by the text.
const char kInvalid[] = "invalid argument";

// Reads the request into args; answers none or the failure text.
using Parse = const char* (*)(const serialize_value*, Args*);
using Post = int (*)(ipod_daemon_context*, ipod_session*, const Args&);

// One operation as data: iap1_client_operation runs the same steps for each code and takes the
// differences from here. The members are filled by position in kRows, so a new member or a changed
// order means touching each row.
struct Row {
  int code;
  const char* name;
  // Tested before the parser runs, and only for a value that is present. Rows marked T_ANY leave
  // the type to their parser; a row with T_ANY and one_int still refuses a text.
  ValueType type;
  Check check;
  const char* check_text;  // none: "session still in initialize process"
  Parse parse;
  // Number stored in the client while it waits. It is separate from the request code: code 8 waits
  // with 2, code 38 with 104. Zero means idle, so a row must not use it.
  int pending;
  // True when the client gets integer 1 as soon as the post has succeeded, without waiting for a
  // result from the engine.
  bool immediate;
  // A negative return means that nothing was posted and the waiting state must be undone; zero or
  // more counts as posted.
  Post post;
};

// Parser for commands without arguments. It accepts whatever the request carries, a missing value
// included, and leaves Args at its zeros.
const char* none(const serialize_value*, Args*) { return nullptr; }

// One integer request value.
const char* one_int(const serialize_value* v, Args* a) {
  // The type has to be tested here although a row may say T_INT, because type_matches lets a
  // missing value through and T_ANY rows aren't tested there at all.
  if (!is_int(v)) return kInvalid;
  a->v[0] = serialize_get_int(v);
  return nullptr;
}

// n integers of an array request.
template <int N>
const char* ints(const serialize_value* v, Args* a) {
  // Stops at the first element that is not an integer; the slots filled by then don't matter, as
  // the caller drops Args on failure. Elements after the first N are not looked at, so a longer
  // array passes. N must not exceed the 8 slots of Args::v.
  for (int i = 0; i < N; i++)
    if (!int_at(v, static_cast<uint32_t>(i), &a->v[i])) return kInvalid;
  return nullptr;
}

// Takes the text as it is, with no test of length or content; an empty string passes.
const char* any_text(const serialize_value* v, Args* a) {
  if (!is_text(v)) return kInvalid;
  a->text = serialize_get_string(v);
  return nullptr;
}

// Passes the record on as raw bytes with their length. No minimum size is tested here, so the
// length must travel with the pointer to the engine function.
const char* a_struct(const serialize_value* v, Args* a) {
  if (serialize_type(v) != SERIALIZE_TYPE_STRUCT) return kInvalid;
  a->bytes = static_cast<const uint8_t*>(serialize_get_struct(v));
  a->size = serialize_get_struct_length(v);
  return nullptr;
}

// Hands over the array itself instead of its elements, for engine functions that walk the list on
// their own. Neither the count nor the element types are tested here.
const char* a_node(const serialize_value* v, Args* a) {
  if (serialize_type(v) != SERIALIZE_TYPE_ARRAY) return kInvalid;
  a->node = v;
  return nullptr;
}

// Builds a parser for one integer of zero or more. The two failures differ: a value that is no
// integer gets "invalid argument", a negative one gets the row's own text. So -1 is refused with
// that text while 0 passes; there is no upper limit here.
#define NONNEG_INT(refusal)                                               \
  [](const serialize_value* v, Args* a) -> const char* {                 \
    if (const char* e = one_int(v, a)) return e;                          \
    return a->v[0] < 0 ? refusal : nullptr;                               \
  }
// Builds a parser for a text with the row's own refusal. Its rows are marked T_TEXT, so a present
// value of another type has already been answered with "invalid argument"; this refusal is left
// for what gets past that test.
#define MLID_TEXT(refusal)                                                \
  [](const serialize_value* v, Args* a) -> const char* {                 \
    if (!is_text(v)) return refusal;                                      \
    a->text = serialize_get_string(v);                                    \
    return nullptr;                                                       \
  }

// The POST macros adapt engine functions with different parameter lists to the single Post
// signature. The lambdas capture nothing, which is what lets them convert to the plain function
// pointers stored in a Row.
#define POST0(fn) [](ipod_daemon_context* c, ipod_session* s, const Args&) { return fn(c, s); }
#define POST1(fn) [](ipod_daemon_context* c, ipod_session* s, const Args& a) { return fn(c, s, a.v[0]); }
// Passes only the low byte of the integer. The value is cut, not refused: 257 arrives as 1 and -1
// as 255.
#define POST1B(fn)                                                       \
  [](ipod_daemon_context* c, ipod_session* s, const Args& a) {           \
    return fn(c, s, a.v[0] & 0xFF);                                      \
  }
// Pairs with a parser that fills at least two slots, such as ints<2>. With one that fills fewer,
// the engine would get 0 for the rest and no error would show.
#define POST2(fn)                                                        \
  [](ipod_daemon_context* c, ipod_session* s, const Args& a) {           \
    return fn(c, s, a.v[0], a.v[1]);                                     \
  }
#define POST3(fn)                                                        \
  [](ipod_daemon_context* c, ipod_session* s, const Args& a) {           \
    return fn(c, s, a.v[0], a.v[1], a.v[2]);                             \
  }
#define POSTT(fn) [](ipod_daemon_context* c, ipod_session* s, const Args& a) { return fn(c, s, a.text); }
// Needs a_struct as the parser, since that is what sets both bytes and size.
#define POSTS(fn)                                                        \
  [](ipod_daemon_context* c, ipod_session* s, const Args& a) {           \
    return fn(c, s, a.bytes, a.size);                                    \
  }
#define POSTN(fn) [](ipod_daemon_context* c, ipod_session* s, const Args& a) { return fn(c, s, a.node); }

// Refusal for requests with several integers whose types are right but whose range is not; a wrong
// type still gets kInvalid.
const char kBad[] = "Bad parameters";
// Given by rows whose refusal should name the extended format in place of the default text about
// the initialize process.
const char kNoExtended[] = "Device does not support extended format.";

// Parser and post function of a row must agree on the Args slots they use, which the compiler
// can't check. Codes must be unique because row_of takes the first match. Registration walks this
// table too, so adding a row is enough to make a code known.
const Row kRows[] = {
    {8, "iap1_client_play", T_ANY, C_NONE, nullptr, none, 2, false, POST0(session_play)},
    {9, "iap1_client_play_current_selection", T_TEXT, C_NONE, nullptr,
     MLID_TEXT("play current selection uid is not valid"), 3, false,
     POSTT(session_play_current_selection)},
    {10, "iap1_client_playpause", T_ANY, C_NONE, nullptr, none, 4, false, POST0(session_playpause)},
    {11, "iap1_client_stop", T_ANY, C_NONE, nullptr, none, 5, false, POST0(session_stop)},
    {12, "iap1_client_pause", T_ANY, C_NONE, nullptr, none, 6, false, POST0(session_pause)},
    {13, "iap1_client_next_track", T_ANY, C_NONE, nullptr, none, 7, false,
     POST0(session_next_track)},
    {14, "iap1_client_prev_track", T_ANY, C_NONE, nullptr, none, 8, false,
     POST0(session_prev_track)},
    {15, "iap1_client_mute", T_ANY, C_EXT_AT_MOST_3_IAP1, nullptr, none, 9, false,
     POST0(session_mute)},
    {16, "iap1_client_volume_inc", T_ANY, C_EXT_AT_MOST_3_IAP1, nullptr, none, 11, false,
     POST0(session_volume_inc)},
    {17, "iap1_client_volume_dec", T_ANY, C_EXT_AT_MOST_3_IAP1, nullptr, none, 12, false,
     POST0(session_volume_dec)},
    {18, "iap1_client_play_items", T_STRUCT, C_NONE, nullptr, a_struct, 13, false,
     POSTS(session_playitems)},
    {19, "iap1_client_play_collection", T_STRUCT, C_NONE, nullptr, a_struct, 14, false,
     POSTS(session_playcollection)},
    {20, "iap1_client_set_update_items", T_STRUCT, C_NONE, nullptr, a_struct, 15, false,
     POSTS(session_set_update_items)},
    {21, "iap1_client_get_media_libUID", T_ANY, C_NONE, nullptr, none, 16, false,
     POST0(session_media_lib_uid)},
    {22, "iap1_client_start_library_update", T_TEXT, C_NONE, nullptr,
     MLID_TEXT("start lib update uid is not valid"), 47, false, POSTT(session_start_lib_update)},
    {23, "iap1_client_stop_library_update", T_TEXT, C_NONE, nullptr,
     MLID_TEXT("stop lib update uid is not valid"), 48, false, POSTT(session_stop_lib_update)},
    {24, "iap1_client_start_dev_audio_route", T_ANY, C_NONE, nullptr, none, 49, false,
     POST0(session_start_dev_audio_route)},
    {25, "iap1_client_stop_dev_audio_route", T_ANY, C_NONE, nullptr, none, 50, false,
     POST0(session_stop_dev_audio_route)},
    {26, "iap1_client_resume_library_update", T_ARRAY, C_NONE, nullptr,
     [](const serialize_value* v, Args* a) -> const char* {
       // Needs texts at index 0 and index 1; if either is missing the request is refused and
       // nothing is posted. This is the one row that uses text2.
       a->text = text_at(v, 0);
       a->text2 = text_at(v, 1);
       return a->text && a->text2 ? nullptr : kInvalid;
     },
     51, false,
     [](ipod_daemon_context* c, ipod_session* s, const Args& a) {
       return session_resume_lib_update(c, s, a.text, a.text2);
     }},
    {27, "iap1_client_tracking_dec", T_ANY, C_NONE, nullptr, none, 17, false,
     POST0(session_tracking_dec)},
    {28, "iap1_client_tracking_inc", T_ANY, C_NONE, nullptr, none, 18, false,
     POST0(session_tracking_inc)},
    {29, "iap1_client_tracking_normal", T_ANY, C_NONE, nullptr, none, 19, false,
     POST0(session_tracking_normal)},
    {30, "iap1_client_start_ffw", T_ANY, C_NONE, nullptr, none, 20, false,
     POST0(session_start_ffw)},
    {31, "iap1_client_start_rew", T_ANY, C_EXT_IAP1, nullptr, none, 21, false,
     POST0(session_start_rew)},
    {32, "iap1_client_stop_ffwrew", T_ANY, C_EXT_IAP1, nullptr, none, 22, false,
     POST0(session_stop_ffwrew)},
    {37, "iap1_client_set_position", T_INT, C_EXT_IAP1, nullptr, NONNEG_INT("invalid parameter"),
     23, false, POST1(session_set_position)},
    {38, "iap1_client_set_track", T_INT, C_EXT_IAP1, nullptr, NONNEG_INT("invalid parameter"), 104,
     false, POST1(session_set_track)},
    {39, "iap1_client_current_track_info", T_ANY, C_NONE, nullptr, none, 24, false,
     POST0(session_current_track_info)},
    {40, "iap1_client_current_track_sample_rate", T_ANY, C_NONE, nullptr, none, 89, false,
     POST0(session_current_track_sample_rate)},
    {41, "iap1_client_current_track_is_audiobook", T_ANY, C_NONE, nullptr, none, 90, false,
     POST0(session_current_track_is_audiobook)},
    {42, "iap1_client_current_track_contains_video", T_ANY, C_NONE, nullptr, none, 91, false,
     POST0(session_current_track_contains_video)},
    {43, "iap1_client_current_track_artwork", T_ANY, C_EXT_IAP1, nullptr,
     NONNEG_INT("current track artwork times index is not valid"), 25, false,
     POST1(session_current_track_artwork)},
    {44, "iap1_client_current_track_pos_artwork", T_ANY, C_EXT, nullptr, ints<2>, 26, false,
     POST2(session_current_track_pos_artwork)},
    {45, "iap1_client_current_track_artwork_times", T_ANY, C_EXT_IAP1, nullptr,
     NONNEG_INT("current track artwork times index is not valid"), 27, false,
     POST1(session_current_track_artwork_times)},
    {46, "iap1_client_get_play_state", T_ANY, C_NONE, nullptr, none, 28, false,
     POST0(session_get_play_state)},
    {47, "iap1_client_get_current_draw", T_ANY, C_NONE, nullptr, none, 29, false,
     POST0(session_get_current_draw)},
    {48, "iap1_client_get_charge_if_power", T_ANY, C_NONE, nullptr, none, 30, false,
     POST0(session_get_if_charge)},
    {49, "iap1_client_power_source_update", T_ARRAY, C_NONE, nullptr, ints<2>, 31, false,
     POST2(session_power_source_update)},
    {50, "iap1_client_get_current_track_index", T_ANY, C_NONE, nullptr, none, 32, false,
     POST0(session_get_current_track_index)},
    {51, "iap1_client_set_shuffle", T_ANY, C_EXT_IAP1, nullptr,
     NONNEG_INT("shuffle options is not valid"), 33, false, POST1(session_set_shuffle)},
    {52, "iap1_client_get_shuffle", T_ANY, C_NONE, nullptr, none, 34, false,
     POST0(session_get_shuffle)},
    {53, "iap1_client_set_repeat", T_ANY, C_EXT_IAP1, nullptr,
     NONNEG_INT("repeat options is not valid"), 35, false, POST1(session_set_repeat)},
    {54, "iap1_client_get_repeat", T_ANY, C_NONE, nullptr, none, 36, false,
     POST0(session_get_repeat)},
    {55, "iap1_client_set_category", T_ANY, C_EXT_IAP1, nullptr, NONNEG_INT("category is not valid"),
     37, false, POST1(session_set_category)},
    {56, "iap1_client_set_hierarchy", T_ANY, C_EXT_IAP1, nullptr,
     NONNEG_INT("hierarchy is not valid"), 38, false, POST1(session_set_hierarchy)},
    {57, "iap1_client_select_db", T_ANY, C_EXT_IAP1, nullptr, ints<2>, 39, false,
     POST2(session_select_db)},
    {58, "iap1_client_get_category_items", T_ANY, C_EXT_IAP1, nullptr,
     [](const serialize_value* v, Args* a) -> const char* {
       // The types are settled first, so the range test below reads values that were really
       // supplied and not the zeros Args starts with.
       if (const char* e = ints<2>(v, a)) return e;
       // The first number may be zero but the second must be at least one: {0, 1} passes, {0, 0}
       // and {-1, 5} are refused.
       return a->v[0] < 0 || a->v[1] <= 0 ? kBad : nullptr;
     },
     40, false, POST2(session_get_db_records)},
    {60, "iap1_client_set_preference", T_ANY, C_EXT_IAP1, nullptr,
     [](const serialize_value* v, Args* a) -> const char* {
       if (const char* e = ints<2>(v, a)) return e;
       // Here zero is allowed in both places, unlike the category row above: {0, 0} passes, {0,
       // -1} is refused.
       return a->v[0] < 0 || a->v[1] < 0 ? kBad : nullptr;
     },
     42, false, POST2(session_set_preference)},
    {61, "iap1_client_get_preference", T_ANY, C_EXT_IAP1, nullptr,
     NONNEG_INT("track index is not valid"), 43, false, POST1(session_get_preference)},
    {63, "iap1_client_write_tag", T_ANY, C_NONE, nullptr, none, 44, false,
     POST0(session_write_tag)},
    {64, "iap1_client_set_statechange", T_ANY, C_EXT_AT_MOST_3_IAP1, nullptr,
     NONNEG_INT("set state change options is not valid"), 54, false,
     POST1(session_set_statechange)},
    {65, "iap1_client_enter_videooutmode", T_ANY, C_EXT_AT_MOST_3_IAP1, nullptr, none, 45, false,
     POST0(session_enter_videooutmode)},
    {66, "iap1_client_exit_videooutmode", T_ANY, C_EXT_AT_MOST_3_IAP1, nullptr, none, 46, false,
     POST0(session_exit_videooutmode)},
    {67, "iap1_client_get_videooutoptions", T_ANY, C_EXT_AT_MOST_3_IAP1, nullptr,
     NONNEG_INT("get video out options is not valid"), 52, false,
     POST1(session_get_videooutoptions)},
    {68, "iap1_client_set_videooutoptions", T_ANY, C_EXT_AT_MOST_3_IAP1, nullptr,
     NONNEG_INT("get video out options is not valid"), 53, false,
     POST1(session_set_videooutoptions)},
    // Thirteen buttons have names; a larger index names none.
    {69, "iap1_client_navigate_videoout", T_ANY, C_EXT_AT_MOST_3_IAP1, nullptr,
     [](const serialize_value* v, Args* a) -> const char* {
       if (const char* e = one_int(v, a)) return e;
       // Both ends are tested, so 0 and 12 pass while -1 and 13 are refused with the same text. A
       // value that is no integer has already left with "invalid argument".
       return a->v[0] < 0 || a->v[0] > 12 ? "navigate video out options is not valid" : nullptr;
     },
     55, false, POST1(session_navigate_videoout)},
    {70, "iap1_client_getmode", T_ANY, C_NONE, nullptr, none, 56, false, POST0(session_get_mode)},
    {71, "iap1_client_get_color_display_image_limits", T_ANY, C_NONE, nullptr, none, 57, false,
     POST0(session_get_color_display_image_limits)},
    {72, "iap1_client_launchapplication", T_TEXT, C_NONE, nullptr, any_text, 58, false,
     POSTT(session_launchapplication)},
    {73, "iap1_client_simple_contextbutton", T_ANY, C_NONE, nullptr,
     NONNEG_INT("simple context button is not valid"), 59, false,
     POST1(session_simple_contextbutton)},
    {74, "iap1_client_simple_videobutton", T_ANY, C_NONE, nullptr,
     NONNEG_INT("simple video button is not valid"), 60, false, POST1(session_simple_videobutton)},
    {75, "iap1_client_simple_audiobutton", T_ANY, C_NONE, nullptr,
     NONNEG_INT("simple audio button is not valid"), 61, false, POST1(session_simple_audiobutton)},
    {76, "iap1_client_simple_radiobutton", T_ANY, C_NONE, nullptr,
     NONNEG_INT("simple radio button is not valid"), 62, false, POST1(session_simple_radiobutton)},
    {77, "iap1_client_simple_camerabutton", T_ANY, C_NONE, nullptr,
     NONNEG_INT("simple camera button is not valid"), 63, false,
     POST1(session_simple_camerabutton)},
    {78, "iap1_client_indexed_track_info", T_ANY, C_EXT_IAP1, nullptr,
     NONNEG_INT("track index is not valid"), 64, false, POST1(session_indexed_track_info)},
    {79, "iap1_client_get_db_itunes_info", T_ANY, C_EXT_IAP1, nullptr,
     NONNEG_INT("type is not valid"), 65, false, POST1(session_get_db_itunes_info)},
    {80, "iap1_client_get_db_track_info", T_ANY, C_NONE, nullptr,
     [](const serialize_value* v, Args* a) -> const char* {
       if (const char* e = ints<3>(v, a)) return e;
       // All three numbers must be zero or more; one negative among them refuses the whole
       // request, as in {4, -1, 2}.
       return a->v[0] < 0 || a->v[1] < 0 || a->v[2] < 0 ? kBad : nullptr;
     },
     66, false, POST3(session_get_db_track_info)},
    {81, "iap1_client_get_pb_track_info", T_ANY, C_NONE, nullptr,
     [](const serialize_value* v, Args* a) -> const char* {
       if (const char* e = ints<3>(v, a)) return e;
       // Only the first number is limited. The other two go to the engine as given, so {0, -1, -1}
       // passes here.
       return a->v[0] < 0 ? kBad : nullptr;
     },
     67, false, POST3(session_get_pb_track_info)},
    {82, "iap1_client_prepare_uid_list", T_ANY, C_EXT, nullptr, a_node, 68, false,
     POSTN(session_prepare_uid_list)},
    {83, "iap1_client_play_uid_list", T_ANY, C_EXT, nullptr, none, 69, false,
     [](ipod_daemon_context* c, ipod_session* s, const Args&) {
       // Nothing is read from the request: the engine call gets a null pointer and 0 whatever the
       // client sent.
       return session_play_uid_list(c, s, nullptr, 0);
     }},
    {84, "iap1_client_request_lingo_version", T_ANY, C_EXT_IAP1, nullptr,
     NONNEG_INT("lingo id is not valid"), 70, false, POST1(session_request_lingo_version)},
    {85, "iap1_client_set_video_delay", T_INT, C_EXT, nullptr, one_int, 71, false,
     POST1(session_set_video_delay)},
    {86, "iap1_client_set_available_current", T_INT, C_EXT, nullptr, one_int, 72, false,
     POST1(session_set_available_current)},
    {87, "iap1_client_set_internal_battery_charging_state", T_INT, C_EXT, nullptr, one_int, 73,
     false, POST1(session_set_internal_battery_charging_state)},
    {88, "iap1_client_rotation_input", T_ANY, C_NONE, nullptr, ints<8>, 74, false,
     [](ipod_daemon_context* c, ipod_session* s, const Args& a) {
       // The parser demands eight integers. Only the second is cut to its low byte, so 256 there
       // becomes 0, while the others keep their full width.
       return session_rotation_input(c, s, a.v[0], a.v[1] & 0xFF, a.v[2], a.v[3], a.v[4], a.v[5],
                                     a.v[6], a.v[7]);
     }},
    {89, "iap1_client_localization_info", T_INT, C_NONE, nullptr, one_int, 75, false,
     POST1B(session_localization_info)},
    {90, "iap1_client_request_wifi_connection_info", T_ANY, C_NONE, nullptr, none, 76, false,
     POST0(session_request_wifi_connection_info)},
    {91, "iap1_client_voiceover_event", T_ANY, C_NONE, nullptr,
     [](const serialize_value* v, Args* a) -> const char* {
       // The request has seven elements: integers at 0 to 5 and a text at 6. The integers are read
       // first, so a bad number ends the parse before the text is looked up.
       if (const char* e = ints<6>(v, a)) return e;
       a->text = text_at(v, 6);
       return a->text ? nullptr : kInvalid;
     },
     77, false,
     [](ipod_daemon_context* c, ipod_session* s, const Args& a) {
       // The first two numbers are cut to a byte each, the next four keep 32 bits and the text
       // goes last, matching the order in which the parser filled them.
       return session_voiceover_event(c, s, a.v[0] & 0xFF, a.v[1] & 0xFF, a.v[2], a.v[3], a.v[4],
                                      a.v[5], a.text);
     }},
    {92, "iap1_client_get_voiceover_parameter", T_ANY, C_NONE, nullptr, one_int, 78, false,
     POST1B(session_get_voiceover_parameter)},
    {93, "iap1_client_set_voiceover_parameter", T_ANY, C_NONE, nullptr, ints<2>, 79, false,
     [](ipod_daemon_context* c, ipod_session* s, const Args& a) {
       return session_set_voiceover_parameter(c, s, a.v[0] & 0xFF, a.v[1] & 0xFF);
     }},
    {94, "iap1_client_get_current_voiceover_itemproperty", T_ANY, C_NONE, nullptr, one_int, 80,
     false, POST1B(session_get_current_voiceover_itemproperty)},
    {95, "iap1_client_set_voiceover_context", T_ANY, C_NONE, nullptr, one_int, 81, false,
     POST1B(session_set_voiceover_context)},
    {96, "iap1_client_register_descriptor", T_ANY, C_NONE, nullptr, ints<5>, 82, false,
     [](ipod_daemon_context* c, ipod_session* s, const Args& a) {
       // The first number is cut to 8 bits and the second to 16, so 0x12345 in second place
       // arrives as 0x2345. The last three pass unchanged.
       return session_register_descriptor(c, s, a.v[0] & 0xFF, a.v[1] & 0xFFFF, a.v[2], a.v[3],
                                          a.v[4]);
     }},
    {97, "iap1_client_ipod_hid_report", T_ANY, C_NONE, nullptr, ints<3>, 83, false,
     [](ipod_daemon_context* c, ipod_session* s, const Args& a) {
       // Two byte-wide numbers and one of full width; higher bits of the first two are dropped
       // without an error.
       return session_ipod_hid_report(c, s, a.v[0] & 0xFF, a.v[1] & 0xFF, a.v[2]);
     }},
    {98, "iap1_client_unregister_descriptor", T_ANY, C_NONE, nullptr, ints<1>, 84, false,
     POST1B(session_unregister_descriptor)},
    {99, "iap1_client_create_genius_playlist", T_ANY, C_EXT, kNoExtended, ints<2>, 85, false,
     POST2(session_create_genius_playlist)},
    {100, "iap1_client_refresh_genius_playlist", T_ANY, C_NONE, nullptr, one_int, 86, false,
     POST1B(session_refresh_genius_playlist)},
    {101, "iap1_client_is_genius_availablefortrack", T_ANY, C_EXT, kNoExtended, ints<2>, 87, false,
     POST2(session_is_genius_availablefortrack)},
    {102, "iap1_client_get_playlist_info", T_ANY, C_EXT, nullptr, ints<2>, 88, false,
     POST2(session_get_playlist_info)},
    {107, "iap1_client_send_eap_datagram", T_ANY, C_NONE, nullptr, a_node, 95, true,
     POSTN(session_send_eap_datagram)},
    {108, "iap1_client_send_location_data", T_ANY, C_NONE, nullptr, any_text, 75, true,
     POSTT(session_send_location_info)},
    {113, "iap1_client_get_current_eqprofile_index", T_ANY, C_NONE, nullptr, none, 97, false,
     POST0(session_get_current_eqprofile_index)},
    {114, "iap1_client_set_current_eqprofile_index", T_ANY, C_NONE, nullptr, ints<2>, 98, false,
     POST2(session_set_current_eqprofile_index)},
    {115, "iap1_client_get_num_eqprofiles", T_ANY, C_NONE, nullptr, none, 99, false,
     POST0(session_get_num_eqprofiles)},
    {116, "iap1_client_get_indexed_eqprofile_name", T_ANY, C_NONE, nullptr, one_int, 100, false,
     POST1(session_get_indexed_eqprofile_name)},
    {117, "iap1_client_get_power_battery_state", T_ANY, C_NONE, nullptr, none, 101, false,
     POST0(session_get_power_battery_state)},
    {118, "iap1_client_get_sound_check_state", T_ANY, C_NONE, nullptr, none, 102, false,
     POST0(session_get_sound_check_state)},
    {119, "iap1_client_set_sound_check_state", T_ANY, C_NONE, nullptr, ints<2>, 103, false,
     POST2(session_set_sound_check_state)},
    {125, "iap1_client_get_current_playing_track_chapter_index", T_ANY, C_NONE, nullptr, none, 111,
     false, POST0(session_get_current_playing_track_chapter_index)},
    {126, "iap1_client_get_current_playing_track_chapter_count", T_ANY, C_NONE, nullptr, none, 112,
     false, POST0(session_get_current_playing_track_chapter_count)},
    {127, "iap1_client_set_current_playing_track_chapter", T_INT, C_EXT_IAP1, nullptr,
     NONNEG_INT("invalid parameter"), 113, false, POST1(session_set_current_playing_track_chapter)},
    {128, "iap1_client_get_current_playing_track_chapter_play_status", T_INT, C_EXT_IAP1, nullptr,
     NONNEG_INT("invalid parameter"), 114, false,
     POST1(session_get_current_playing_track_chapter_play_status)},
    // The uid's bytes in host order; fewer than 8 leave the high part zero.
    {129, "iap1_client_get_track_artwork_by_uid", T_ANY, C_EXT, nullptr,
     [](const serialize_value* v, Args* a) -> const char* {
       uint32_t n = 0;
       // The bytes sit in element 0 of the request value, not in the value itself.
       const uint8_t* b = bytes_of(element(v, 0), &n);
       // Eight is the size of u64, so this limit is what keeps the copy below inside the field.
       // Shorter byte strings are accepted.
       if (!b || n > 8) return kInvalid;
       // Relies on u64 starting at zero, since only n bytes are written. On a little-endian host
       // the bytes 01 02 give 0x0201, that is 513.
       memcpy(&a->u64, b, n);
       return nullptr;
     },
     115, false,
     [](ipod_daemon_context* c, ipod_session* s, const Args& a) {
       return session_get_track_artwork_by_uid(c, s, a.u64);
     }},
};

// Linear search by request code. The pointer refers to the static table, so it stays valid; null
// means that the code has no row.
const Row* row_of(int code) {
  for (const Row& r : kRows)
    if (r.code == code) return &r;
  return nullptr;
}

// Logs a refusal and builds the error reply with code -1. The line number is the caller's, so the
// log shows which check refused. The reply is returned, not sent, and the waiting state isn't
// touched: a caller that has already prepared a reply must undo that first.
ipod_packet* fail(const char* op, int line, ipod_packet* req, const char* text) {
  ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "  %s:%d", op, line);
  ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "%s(%d) - %d, %s\n", op, line, -1, text);
  ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "  %s:%d", op, line);
  return client_reply_new(req, ipod_error_tree(-1, text), 1);
}

bool type_matches(ValueType t, const serialize_value* v) {
  // A missing value passes for each type. Whether the command can do without one is for the row's
  // parser to decide.
  if (!v || t == T_ANY) return true;
  uint32_t have = serialize_type(v);
  switch (t) {
    case T_INT: return have == SERIALIZE_TYPE_INT;
    case T_TEXT: return have == SERIALIZE_TYPE_STRING;
    case T_STRUCT: return have == SERIALIZE_TYPE_STRUCT;
    case T_ARRAY: return have == SERIALIZE_TYPE_ARRAY;
    // T_ANY has returned above and the other types have their own case, so no value of the enum
    // arrives here.
    default: return true;
  }
}

// Decides whether the session's extended state allows the command. It reads d->session without a
// test, so the caller must have made sure that there is one.
bool check_passes(Check check, const ipod_device_session* d) {
  int ext = d->session->extended;
  bool iap1 = ipod_device_protocol(d) == 1;
  switch (check) {
    // Applies whatever the protocol is, while the next two cases bind only devices with protocol 1
    // and let others pass.
    case C_EXT: return ext != 0;
    // With protocol 1 and an extended state of 0 this refuses; a state of 1 or 4 passes.
    case C_EXT_IAP1: return !iap1 || ext != 0;
    // The limit works the other way round here: with protocol 1 the states 0 to 3 pass and 4 is
    // refused. A row with this check therefore runs before the extended state is reached, when
    // C_EXT_IAP1 would still refuse.
    case C_EXT_AT_MOST_3_IAP1: return !iap1 || ext <= 3;
    default: return true;
  }
}

// Runs the operation in a fixed order: type, open session, idle client, extended state, parse,
// then wait and post. The first failing step decides the error text. A returned packet is a reply;
// null means that the reply is left to the waiting state or has already been sent here.
ipod_packet* iap1_client_operation(ipod_client* c, ipod_packet* req, serialize_value* value) {
  const Row* r = row_of(req->code);
  // An unknown code is answered with -2, which sets it apart from the -1 of refused requests.
  if (!r) return client_reply_new(req, ipod_error_tree(-2, "Unable to process operation"), 1);
  const char* name = r->name;
  if (!type_matches(r->type, value)) {
    ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "%s: Invalid argument (%d)\n", name,
         static_cast<int>(serialize_type(value)));
    return fail(name, __LINE__, req, kInvalid);
  }
  ipod_device_session* d = c->device;
  // Must come before check_passes and the post, which both use the session.
  if (!d || !d->session) {
    ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG,
         "%s: Could not call this function due to unopen session\n", name);
    return fail(name, __LINE__, req, "session is not opened");
  }
  // A client has one pending number and one prepared reply, so a second request is refused until
  // the first has been answered.
  if (c->pending != 0) {
    ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG,
         "%s: Could not call this function due to busy session status = %d\n", name, c->pending);
    return fail(name, __LINE__, req, "session status is not ready");
  }
  if (!check_passes(r->check, d))
    return fail(name, __LINE__, req,
                r->check_text ? r->check_text : "session still in initialize process");
  Args args;
  // Parsing is the last step that can refuse before the client's state changes; a failure up to
  // here has nothing to undo.
  if (const char* e = r->parse(value, &args)) return fail(name, __LINE__, req, e);

  pthread_mutex_lock(&d->mutex);
  // The waiting state is stored before the post, since a result that came in before the post
  // returned would otherwise find no pending code to match. The mutex covers the change to the
  // client only and is free again during the engine call.
  client_prepare_reply(c, req, r->pending);
  pthread_mutex_unlock(&d->mutex);
  if (r->post(c->context, d->session, args) < 0) {
    // Nothing was posted: the client is idle again.
    pthread_mutex_lock(&d->mutex);
    // Without this reset each later request of the client would be refused as busy.
    c->pending = 0;
    // The prepared reply will not be used, as the refusal below is built as a new packet. Clearing
    // the pointer afterwards keeps the freed packet from being sent or freed again.
    ipod_packet_free(c->prepared);
    c->prepared = nullptr;
    pthread_mutex_unlock(&d->mutex);
    return fail(name, __LINE__, req, kInvalid);
  }
  if (r->immediate) {
    pthread_mutex_lock(&d->mutex);
    // The mutex was free during the post, so the state is tested again: integer 1 goes out only if
    // the client still waits with this row's number and still has its prepared reply.
    if (c->pending == r->pending && c->prepared) send_client_reply(c, serialize_int(1));
    c->pending = 0;
    pthread_mutex_unlock(&d->mutex);
  }
  return nullptr;
}

// Lingoes whose option words the device record keeps, by record slot.
int lingo_slot(int lingo) {
  // Only four lingoes are known, and their slots are not consecutive: 0x03 maps to 4 and 0x02 to
  // 5. The -1 for others has to be tested before it is used as an index.
  switch (lingo) {
    case 0x00: return 0;
    case 0x04: return 1;
    case 0x03: return 4;
    case 0x02: return 5;
    default: return -1;
  }
}

// Answers at once from the device record, with no engine command and no waiting state, so it works
// for a busy client too. The reply is eight bytes long in each case.
ipod_packet* iap1_client_lingo_options(ipod_client* c, ipod_packet* req, serialize_value* value) {
  // These zeros are the answer when there is no device, the value is no integer or the lingo has
  // no slot; the client gets no error for these.
  uint8_t out[8] = {};
  ipod_device_session* d = c->device;
  int slot = is_int(value) ? lingo_slot(serialize_get_int(value)) : -1;
  if (d && slot >= 0) {
    pthread_mutex_lock(&d->mutex);
    // Copied under the mutex so that both halves belong to the same moment; the rest works on the
    // copy. For bits 0x0000000100000002 the reply is 00 00 00 01 00 00 00 02.
    uint64_t bits = d->iap1_lingo_options[slot];
    pthread_mutex_unlock(&d->mutex);
    // The second (upper) word, then the first, most significant byte first.
    for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  }
  return client_reply_new(req, serialize_bytes(out, sizeof out), 1);
}

// Its constructor runs when the static object g_register is set up, so the operations are known
// without a call from elsewhere. client_dispatch_register must therefore work during static
// initialization. The object stands below kRows, which is thus ready when the loop reads it.
struct Register {
  Register() {
    // Code 7 has its own handler and no row in kRows, so it needs a separate registration.
    client_dispatch_register(1, 7, iap1_client_lingo_options);
    for (const Row& r : kRows) client_dispatch_register(1, r.code, iap1_client_operation);
  }
} g_register;

}  // namespace
