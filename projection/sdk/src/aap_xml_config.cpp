// Reads the head-unit XML configuration into the attributes record.
#include <aap/aap_hu_attributes.h>
#include <aap/aap_util.h>
#include <hu/charset.h>

#include <strings.h>

#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "aap_keycodes.h"
#include "sdk_log.h"

namespace {

const char kTag[] = "XML_CONFIG";
#define CFG_LOG(level, ...) SDK_LOG(level, kSdkConfigModule, kTag, __VA_ARGS__)

// State of one parse, handed to the parser as its user pointer and from there to each handler.
// first_key_code stays true until a key record has been allocated, so that the first key code
// opens the device and later ones are appended to it.
struct Reader {
  AAP_HUAttributes* attr;
  bool first_key_code;
  std::string encoding;  // declared in the XML declaration; "" none
};

// The encoding the document's XML declaration names ("" when it names none).
std::string declared_encoding(const char* doc, size_t len) {
  const std::string_view d(doc, len);
  if (d.rfind("<?xml", 0) != 0) return "";
  // Limits the search to the declaration itself, so the word "encoding" further down in the
  // document is not mistaken for it. Without a "?>" the view runs to the end of the document.
  const std::string_view decl = d.substr(0, d.find("?>"));
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  // Skips the eight letters of "encoding" and any blanks, then expects '='. For encoding =
  // 'ISO-8859-1' the next two steps land on '=' and on the opening quote, and the result is
  // ISO-8859-1.
  at = decl.find_first_not_of(" \t\r\n", at + 8);
  if (at == std::string_view::npos || decl[at] != '=') return "";
  at = decl.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos || (decl[at] != '"' && decl[at] != '\'')) return "";
  // The closing quote must be the same character as the opening one, single or double.
  const size_t end = decl.find(decl[at], at + 1);
  if (end == std::string_view::npos) return "";
  return std::string(decl.substr(at + 1, end - at - 1));
}

// A text the phone is told, in UTF-8 when the document declares another
// encoding (a document that declares none is UTF-8: it is repaired where it
// is sent).
std::string phone_text(const Reader& r, const char* v, uint32_t len) {
  const std::string_view raw(v, len);
  if (r.encoding.empty()) return std::string(raw);
  bool known = true;
  // The converted text can have another byte count than the raw value, so callers go on with the
  // size of the returned string and not with the length they were given.
  std::string t = hu::charset_to_utf8(r.encoding, raw, hu::kNoLimit, &known);
  if (!known) CFG_LOG(2, "Unknown encoding %s, read as UTF-8\n", r.encoding.c_str());
  return t;
}

// ------------------------------------------------------------- conversions

bool to_number(const char* v, uint32_t* out) {
  // Parsed as a decimal into 64 bits and then cut to 32. A negative number wraps, -5 becoming
  // 4294967291; the margin handlers cast it back to a signed value. On failure the output is left
  // unset, so callers must test the result before using it.
  OMRA_INT64 n = 0;
  if (omra_osal_convert_string_to_num(v, 10, &n) != OMRA_SUCCESS) return false;
  *out = (uint32_t)n;
  return true;
}

// Compares the first four characters without regard to case: "true" and "True" are on, while "1",
// "yes" and an empty value are off. There is no error for an unknown word.
bool to_flag(const char* v) { return strncasecmp(v, "TRUE", 4) == 0; }

// Prefix tests: text after the name, such as trailing blanks, does not prevent a match. Where one
// name begins another, the longer one would have to be tested first.
bool starts_with(const char* v, const char* name) { return strncmp(v, name, strlen(name)) == 0; }
bool starts_with_nocase(const char* v, const char* name) {
  return strncasecmp(v, name, strlen(name)) == 0;
}

// The order matters: codec_from_name returns the position plus one, and that number is compared
// with the codec constants. AAC_LC_16KHZ_1 gives 1 and PCM_16KHZ_1, at index 12, gives 13. An
// entry inserted in the middle would shift the value of those after it.
const char* const kCodecNames[] = {
    "AAC_LC_16KHZ_1",      "AAC_LC_16KHZ_2",      "AAC_LC_44KHZ_1",      "AAC_LC_44KHZ_2",
    "AAC_LC_48KHZ_1",      "AAC_LC_48KHZ_2",      "AAC_LC_ADTS_16KHZ_1", "AAC_LC_ADTS_16KHZ_2",
    "AAC_LC_ADTS_44KHZ_1", "AAC_LC_ADTS_44KHZ_2", "AAC_LC_ADTS_48KHZ_1", "AAC_LC_ADTS_48KHZ_2",
    "PCM_16KHZ_1",         "PCM_16KHZ_2",         "PCM_44KHZ_1",         "PCM_44KHZ_2",
    "PCM_48KHZ_1",         "PCM_48KHZ_2"};

// The codec whose name the value begins with, or 0.
uint32_t codec_from_name(const char* v) {
  for (uint32_t i = 0; i < sizeof kCodecNames / sizeof kCodecNames[0]; i++) {
    if (starts_with(v, kCodecNames[i])) return i + 1;
  }
  CFG_LOG(2, "Unsupported codec type\n");
  return 0;
}

// Copies into a fixed array whose size is deduced from the field, and returns true when the whole
// length was copied. With refuse set, the copy is asked to reject a text that does not fit;
// otherwise a shortened text is kept and the rest of the field is zeroed, so no tail of an
// earlier, longer text remains.
template <size_t N>
bool copy_text(char (&field)[N], const char* v, uint32_t len, bool refuse) {
  uint32_t n = aap_util_buffer_copy(field, v, len, N, refuse ? 1 : 0);
  if (n == len) return true;
  // Cut on a whole character by the copy; nothing of the text after it.
  if (!refuse && n != 0) memset(field + n, 0, N - n);
  return false;
}

template <typename T, size_t N>
bool contains(const T (&list)[N], uint32_t count, uint32_t value) {
  // The count comes from the record, so it is also bounded by the array size; a count above the
  // capacity cannot lead the loop past the end.
  for (uint32_t i = 0; i < count && i < N; i++) {
    if (list[i] == value) return true;
  }
  return false;
}

// Looks at what has been subscribed so far. The navigation and radio handlers ask this while the
// document is still being read, so their answers depend on the order of its elements.
bool subscribed(const AAP_HUAttributes* a, uint32_t feature) {
  return contains(a->subscriptions, a->num_subscriptions, feature);
}

void subscribe(AAP_HUAttributes* a, uint32_t feature) {
  // Duplicates are tested before the limit, so a repeated feature in a full list is reported as
  // redundant and not as an overflow.
  if (subscribed(a, feature)) {
    CFG_LOG(2, "Found redundant subscription type in XML file.\n");
    return;
  }
  if (a->num_subscriptions >= AAP_MAX_SUBSCRIPTIONS) {
    CFG_LOG(1, "Maximum feature subscription limit reached %d\n", (int)a->num_subscriptions);
    return;
  }
  a->subscriptions[a->num_subscriptions++] = feature;
}

// ---------------------------------------------------------------- head unit

void hu_make(Reader& r, const char* v, uint32_t len) {
  const std::string t = phone_text(r, v, len);
  // A make that is too long is shortened to fit, as is the model; refuse is false for these two.
  copy_text(r.attr->hu_make, t.c_str(), (uint32_t)t.size(), false);
}
void hu_model(Reader& r, const char* v, uint32_t len) {
  const std::string t = phone_text(r, v, len);
  copy_text(r.attr->hu_model, t.c_str(), (uint32_t)t.size(), false);
}
void root_cert_file(Reader& r, const char* v, uint32_t len) {
  // File paths are copied as raw bytes, without the conversion used for phone texts, because they
  // name local files. They are refused when too long, since a shortened path would name a
  // different file.
  copy_text(r.attr->root_cert_file, v, len, true);
}
void client_cert_file(Reader& r, const char* v, uint32_t len) {
  copy_text(r.attr->client_cert_file, v, len, true);
}
void private_key_file(Reader& r, const char* v, uint32_t len) {
  copy_text(r.attr->private_key_file, v, len, true);
}

// Stores a number or, when the text is not one, logs the message and leaves the field as it was. A
// default put there by the caller, or the zero of a freshly allocated record, therefore survives a
// bad value.
void number_into(uint32_t* field, const char* v, const char* invalid) {
  uint32_t n;
  if (!to_number(v, &n)) {
    CFG_LOG(2, "%s", invalid);
    return;
  }
  *field = n;
}

void display_width(Reader& r, const char* v, uint32_t) {
  number_into(&r.attr->display_width, v, "Invalid display width\n");
}
void display_height(Reader& r, const char* v, uint32_t) {
  number_into(&r.attr->display_height, v, "Invalid display height\n");
}
void display_par(Reader& r, const char* v, uint32_t) {
  number_into(&r.attr->display_par, v, "Invalid display PAR\n");
}
// A number (signed 32 bits, so at most 2 GiB - 1) no smaller than the least
// bound; anything else leaves the bound as it was.
void outgoing_queue_limit(Reader& r, const char* v, uint32_t) {
  OMRA_INT64 n = 0;
  // The bound is tested on the wide value before it is narrowed, so a negative number is refused
  // here and does not wrap into a huge limit.
  if (omra_osal_convert_string_to_num(v, 10, &n) != OMRA_SUCCESS || n < AAP_MIN_OUTGOING_QUEUE_LIMIT) {
    CFG_LOG(2, "Invalid outgoing queue limit, at least %u bytes. Using %u\n", AAP_MIN_OUTGOING_QUEUE_LIMIT,
            r.attr->outgoing_queue_limit);
    return;
  }
  r.attr->outgoing_queue_limit = static_cast<uint32_t>(n);
}

// The session's queue bounds: a number no smaller than its least; anything
// else leaves the bound as it was.
void queue_bound(uint32_t* field, const char* v, uint32_t least, const char* what) {
  // least is converted to the signed 64-bit type for the comparison, so -1 counts as too small.
  // The field is written after both tests have passed, which lets the message report the value
  // that stays in use.
  OMRA_INT64 n = 0;
  if (omra_osal_convert_string_to_num(v, 10, &n) != OMRA_SUCCESS || n < least) {
    CFG_LOG(2, "Invalid %s, at least %u. Using %u\n", what, least, *field);
    return;
  }
  *field = static_cast<uint32_t>(n);
}
void request_queue_limit(Reader& r, const char* v, uint32_t) {
  queue_bound(&r.attr->request_queue_limit, v, AAP_MIN_QUEUE_LIMIT, "request queue limit");
}
void request_queue_bytes(Reader& r, const char* v, uint32_t) {
  queue_bound(&r.attr->request_queue_bytes, v, AAP_MIN_QUEUE_BYTES, "request queue bytes");
}
void event_queue_limit(Reader& r, const char* v, uint32_t) {
  queue_bound(&r.attr->event_queue_limit, v, AAP_MIN_QUEUE_LIMIT, "event queue limit");
}
void event_queue_bytes(Reader& r, const char* v, uint32_t) {
  queue_bound(&r.attr->event_queue_bytes, v, AAP_MIN_QUEUE_BYTES, "event queue bytes");
}

// ------------------------------------------------------------ touch screen

AAP_TouchScreenInfo* open_touch_screen(AAP_HUAttributes* a) {
  // Gives the touch screen record to the elements that follow use_internally, which allocates it.
  // Null means that no record exists yet or that the device list is full; the callers then log and
  // skip their element.
  if (!a->touch_screen || a->num_input_devices >= AAP_MAX_INPUT_DEVICES) return nullptr;
  return a->touch_screen;
}

void ts_use_internally(Reader& r, const char* v, uint32_t) {
  AAP_HUAttributes* a = r.attr;
  if (a->num_input_devices >= AAP_MAX_INPUT_DEVICES) {
    CFG_LOG(2, "Maximum input device reached %d.\n", (int)a->num_input_devices);
    return;
  }
  // Zeroed memory, so elements absent from the document read as 0 or as an empty path. The
  // attributes record owns the allocation from here on.
  auto* ts = static_cast<AAP_TouchScreenInfo*>(calloc(1, sizeof(AAP_TouchScreenInfo)));
  if (!ts) {
    CFG_LOG(1, "Failed to allocate memory for new input device\n");
    return;
  }
  // A repeated group start replaces the record of the earlier one.
  free(a->touch_screen);
  a->touch_screen = ts;
  // Writes the device kind into the next slot without counting it. The slot becomes part of the
  // list when as_secondary_input raises the count, so the group has to be finished before another
  // device is opened, or both would write to the same slot.
  a->input_devices[a->num_input_devices] = AAP_INPUT_DEV_TOUCH_SCREEN;
  ts->internal = to_flag(v) ? 1 : 0;
  if (!ts->internal) CFG_LOG(3, "Not using internal thread for touch input\n");
}

void ts_path(Reader& r, const char* v, uint32_t len) {
  AAP_TouchScreenInfo* ts = open_touch_screen(r.attr);
  if (!ts) {
    CFG_LOG(2, "Memory not allocated to store touch device %d\n", (int)r.attr->num_input_devices);
    return;
  }
  // Refused and logged when it does not fit, since a cut device path would point elsewhere.
  if (!copy_text(ts->device_path, v, len, true)) {
    CFG_LOG(1, "Couldn't copy input path.A=%u, Max=%d\n", len, (int)sizeof ts->device_path);
  }
}

void ts_type(Reader& r, const char* v, uint32_t) {
  AAP_TouchScreenInfo* ts = open_touch_screen(r.attr);
  if (!ts) {
    CFG_LOG(2, "Failed to allocate memory for new input device %d\n", (int)r.attr->num_input_devices);
    return;
  }
  // Case is ignored and a matching beginning is enough. With any other text the type keeps its
  // present value.
  if (starts_with_nocase(v, "AAP_TOUCH_SCREEN_TYPE_CAPACITIVE")) {
    ts->type = AAP_TOUCH_SCREEN_TYPE_CAPACITIVE;
  } else if (starts_with_nocase(v, "AAP_TOUCH_SCREEN_TYPE_RESISTIVE")) {
    ts->type = AAP_TOUCH_SCREEN_TYPE_RESISTIVE;
  } else {
    CFG_LOG(2, "Wrong touch screen type %s\n", v);
    CFG_LOG(2, "Wrong touch screen type %d\n", 0);
  }
}

void ts_as_secondary_input(Reader& r, const char* v, uint32_t) {
  AAP_TouchScreenInfo* ts = open_touch_screen(r.attr);
  if (!ts) {
    CFG_LOG(2, "Memory not allocated for touch screen %d", (int)r.attr->num_input_devices);
    return;
  }
  ts->secondary = to_flag(v) ? 1 : 0;
  // Closes the touch screen: the slot filled by use_internally now counts, and the next device
  // takes the one after it. This element must therefore come last in its group.
  r.attr->num_input_devices++;
}

// --------------------------------------------------------------- touch pad

AAP_TouchPadInfo* open_touch_pad(AAP_HUAttributes* a, const char* missing) {
  // missing is used as a format string and receives the device count, so each caller's text must
  // hold exactly one %d and no other conversion.
  if (!a->touch_pad || a->num_input_devices >= AAP_MAX_INPUT_DEVICES) {
    CFG_LOG(2, missing, (int)a->num_input_devices);
    return nullptr;
  }
  return a->touch_pad;
}

// Width opens the touch pad: it allocates the record that the other touch pad elements fill, so it
// has to come first in its group. The slot it writes is counted later, by physical_height.
void tp_width(Reader& r, const char* v, uint32_t) {
  AAP_HUAttributes* a = r.attr;
  if (a->num_input_devices >= AAP_MAX_INPUT_DEVICES) {
    CFG_LOG(2, "Maximum input device reached %d\n", (int)a->num_input_devices);
    return;
  }
  auto* tp = static_cast<AAP_TouchPadInfo*>(calloc(1, sizeof(AAP_TouchPadInfo)));
  if (!tp) {
    CFG_LOG(1, "Failed to allocate memory for new input device\n");
    return;
  }
  // A repeated width starts over with an empty record; values read for the earlier one are lost.
  free(a->touch_pad);
  a->touch_pad = tp;
  a->input_devices[a->num_input_devices] = AAP_INPUT_DEV_TOUCH_PAD;
  // The record stays open even if this number is invalid; the width is then 0 and the following
  // elements are still accepted.
  number_into(&tp->width, v, "Invalid touch pad width\n");
}

void tp_height(Reader& r, const char* v, uint32_t) {
  if (AAP_TouchPadInfo* tp = open_touch_pad(r.attr, "Memory not allocated for touch pad %d. Ignoring touch pad height")) {
    number_into(&tp->height, v, "Invalid touch pad height\n");
  }
}

void tp_navigate_ui(Reader& r, const char* v, uint32_t) {
  if (AAP_TouchPadInfo* tp = open_touch_pad(r.attr, "Memory not allocated %d. Ignoring touch pad navigate_ui")) {
    tp->navigate_ui = to_flag(v) ? 1 : 0;
    if (!tp->navigate_ui) CFG_LOG(3, "Touch pad is not going to navigate UI\n");
  }
}

void tp_absolute_ui(Reader& r, const char* v, uint32_t) {
  if (AAP_TouchPadInfo* tp = open_touch_pad(r.attr, "Memory not allocated %d. Ignoring touch pad absolute_ui")) {
    tp->absolute_ui = to_flag(v) ? 1 : 0;
  }
}

void tp_tap_as_select(Reader& r, const char* v, uint32_t) {
  if (AAP_TouchPadInfo* tp = open_touch_pad(r.attr, "Memory not allocated %d. Ignoring touch pad tap as select")) {
    tp->tap_as_select = to_flag(v) ? 1 : 0;
    if (!tp->tap_as_select) CFG_LOG(3, "Touch pad tap is not considered as select event\n");
  }
}

void tp_sensitivity(Reader& r, const char* v, uint32_t) {
  if (AAP_TouchPadInfo* tp = open_touch_pad(r.attr, "Memory not allocated %d. Ignoring touch pad sensitivity")) {
    number_into(&tp->sensitivity, v, "Invalid touch pad sensitivity\n");
  }
}

void tp_physical_width(Reader& r, const char* v, uint32_t) {
  if (AAP_TouchPadInfo* tp = open_touch_pad(r.attr, "Memory not allocated %d. Ignoring touch pad physical width")) {
    number_into(&tp->physical_width, v, "Invalid touch pad physical width\n");
  }
}

void tp_physical_height(Reader& r, const char* v, uint32_t) {
  if (AAP_TouchPadInfo* tp = open_touch_pad(r.attr, "Memory not allocated %d. Ignoring touch pad physical height")) {
    number_into(&tp->physical_height, v, "Invalid touch pad physical height\n");
    // Closes the touch pad by counting its slot. This happens even when the height itself was not
    // a number, since number_into reports that without stopping the handler.
    r.attr->num_input_devices++;
  }
}

// -------------------------------------------------------------------- keys

void key_code(Reader& r, const char* v, uint32_t) {
  AAP_HUAttributes* a = r.attr;
  // Unlike the touch devices, keys take their slot and count it at once, on the first key code.
  // All further codes go into the same record, so any number of them uses one device slot.
  if (r.first_key_code && a->num_input_devices < AAP_MAX_INPUT_DEVICES) {
    auto* keys = static_cast<AAP_KeyInfo*>(calloc(1, sizeof(AAP_KeyInfo)));
    if (!keys) {
      CFG_LOG(1, "Failed to allocate memory for new input device\n");
    } else {
      // Drops a key record that was in the attributes before this parse, so its codes are not
      // mixed with those of the document.
      free(a->keys);
      a->keys = keys;
      a->input_devices[a->num_input_devices++] = AAP_INPUT_DEV_KEYS;
      // Cleared after a successful allocation and not before, so that the next key code tries
      // again if memory ran out.
      r.first_key_code = false;
    }
  }
  AAP_KeyInfo* keys = a->keys;
  // Reached without a record when the device list was already full or the allocation failed; the
  // code is then skipped.
  if (!keys) return;
  // Held in a signed 64-bit value so that a negative result can mark an unknown name before the
  // code is narrowed to 32 bits.
  int64_t code = aap_keycode_from_name(v);
  if (code < 0) {
    CFG_LOG(2, "Invalid keycode type\n");
    return;
  }
  if (keys->num_keys >= AAP_MAX_KEY_CODES) {
    CFG_LOG(1, "Maximum key codes limit reached %d\n", (int)keys->num_keys);
    return;
  }
  // A code listed twice is stored once: A, B, A leaves num_keys at 2.
  if (contains(keys->key_codes, keys->num_keys, (uint32_t)code)) {
    CFG_LOG(2, "Found redundant key code in the XML file\n");
    return;
  }
  keys->key_codes[keys->num_keys++] = (uint32_t)code;
}

// -------------------------------------------------------------------- video

AAP_VideoRes* open_resolution(AAP_HUAttributes* a, const char* v, uint32_t* n, const char* full,
                              const char* invalid, const char* no_res) {
  // Shared by the elements that follow a resolution value. It returns the entry just behind the
  // counted ones, which is the one being filled, with the number already parsed into n. On null, n
  // must not be used.
  if (a->num_video_res >= AAP_MAX_VIDEO_RES) {
    CFG_LOG(1, "%s", full);
    return nullptr;
  }
  if (!to_number(v, n)) {
    CFG_LOG(2, "%s", invalid);
    return nullptr;
  }
  AAP_VideoRes* res = &a->video_res[a->num_video_res];
  // Zero means that no resolution has been stored in this entry, so the value element has to come
  // before density and margins.
  if (res->resolution == 0) {
    CFG_LOG(2, "%s", no_res);
    return nullptr;
  }
  return res;
}

void res_value(Reader& r, const char* v, uint32_t) {
  AAP_HUAttributes* a = r.attr;
  if (a->num_video_res >= AAP_MAX_VIDEO_RES) {
    CFG_LOG(1, "Maximum video resolutions limit reached %d\n", (int)a->num_video_res);
    return;
  }
  uint32_t res;
  // The three accepted sizes are matched by their beginning and with a lower-case x. Any other
  // size leaves the open entry unchanged.
  if (starts_with(v, "800x480")) {
    res = AAP_VIDEO_RES_800x480;
  } else if (starts_with(v, "1280x720")) {
    res = AAP_VIDEO_RES_1280x720;
  } else if (starts_with(v, "1920x1080")) {
    res = AAP_VIDEO_RES_1920x1080;
  } else {
    CFG_LOG(2, "Invalid video resolution\n");
    return;
  }
  // Compares with the counted entries, not with the open one. For a repeated size nothing is
  // stored, so if the open entry holds 0, the density and margin elements that follow are skipped
  // by open_resolution as well.
  for (uint32_t i = 0; i < a->num_video_res; i++) {
    if (a->video_res[i].resolution == res) {
      CFG_LOG(2, "Found redundant video resolutions in XML file.\n");
      return;
    }
  }
  // Opens the entry without counting it; real_density does that. A second value before then simply
  // overwrites this one.
  a->video_res[a->num_video_res].resolution = res;
}

void res_density(Reader& r, const char* v, uint32_t) {
  uint32_t n;
  if (AAP_VideoRes* res = open_resolution(r.attr, v, &n,
                                          "Maximum video resolutions limit reached. Not adding density\n",
                                          "Invalid display density\n",
                                          "Invalid video resln. Not adding density\n")) {
    res->density = n;
  }
}

void res_height_margin(Reader& r, const char* v, uint32_t) {
  uint32_t n;
  if (AAP_VideoRes* res = open_resolution(
          r.attr, v, &n, "Maximum video resolutions limit reached. Not adding height_margin\n",
          "Invalid display height_margin\n", "Invalid video resln. Not adding height_margin\n")) {
    // The cast gives a negative margin its sign back after to_number stored it as unsigned.
    res->height_margin = (int32_t)n;
  }
}

void res_width_margin(Reader& r, const char* v, uint32_t) {
  uint32_t n;
  if (AAP_VideoRes* res = open_resolution(
          r.attr, v, &n, "Maximum video resolutions limit reached. Not adding width_margin\n",
          "Invalid display width_margin\n", "Invalid video resln. Not adding width_margin\n")) {
    res->width_margin = (int32_t)n;
  }
}

void res_real_density(Reader& r, const char* v, uint32_t) {
  uint32_t n;
  if (AAP_VideoRes* res = open_resolution(
          r.attr, v, &n, "Maximum video resolutions limit reached. Not adding real density\n",
          "Invalid display real density\n", "Invalid video resln. Not adding real density\n")) {
    res->real_density = n;
    // Closes the entry, so real_density has to be the last element of a resolution. If its number
    // is invalid, open_resolution returned null and the entry is not counted; the next value
    // element then reuses it. This differs from the touch pad, whose closing element counts in
    // either case.
    r.attr->num_video_res++;
  }
}

void codec_profile(Reader& r, const char* v, uint32_t) {
  // Matched by prefix and with case. An unknown profile leaves the one already in the record.
  if (starts_with(v, "H.264_BP_L3.1")) {
    r.attr->video_codec_profile = AAP_VIDEO_CODEC_H264_BP_L31;
  } else if (starts_with(v, "H.264_BP_L3.2")) {
    r.attr->video_codec_profile = AAP_VIDEO_CODEC_H264_BP_L32;
  } else if (starts_with(v, "H.264_BP_L4.2")) {
    r.attr->video_codec_profile = AAP_VIDEO_CODEC_H264_BP_L42;
  } else {
    CFG_LOG(2, "Invalid video codec profile\n");
  }
}

void decoder_depth(Reader& r, const char* v, uint32_t) {
  uint32_t n;
  // An invalid depth is passed over without a message and the former value stays.
  if (to_number(v, &n)) r.attr->decoder_additional_depth = n;
}

void video_fps(Reader& r, const char* v, uint32_t) {
  // Just the first two characters are compared, so "30fps" is read as 30. A value that begins with
  // neither number leaves the rate unchanged.
  if (strncmp(v, "30", 2) == 0) {
    r.attr->video_fps = 30;
  } else if (strncmp(v, "60", 2) == 0) {
    r.attr->video_fps = 60;
  } else {
    CFG_LOG(2, "Invalid Video FPS. Using default values\n");
  }
}

// -------------------------------------------------------------------- audio

void audio_type(AAP_AudioFormat* f, const char* v, std::initializer_list<uint32_t> accepted,
                const char* unsupported) {
  // An unknown name gives 0, which is meant to match none of the accepted codecs, so it ends in
  // the same message as a known but unsupported one. For guidance, PCM_48KHZ_1 is a known name and
  // is still turned down, because its list holds PCM_16KHZ_1 alone. The format is changed on a
  // match and at no other point.
  uint32_t codec = codec_from_name(v);
  for (uint32_t ok : accepted) {
    if (codec == ok) {
      f->codec = codec;
      return;
    }
  }
  CFG_LOG(2, "%s", unsupported);
}

void audio_bps(AAP_AudioFormat* f, const char* v, const char* only16, const char* invalid) {
  uint32_t n;
  // Text that is no number and a number other than 16 get different messages, but both leave the
  // sample size as it was.
  if (!to_number(v, &n)) {
    CFG_LOG(2, "%s", invalid);
  } else if (n != 16) {
    CFG_LOG(2, "%s", only16);
  } else {
    f->bits_per_sample = n;
  }
}

template <size_t N>
void device_id(char (&field)[N], const char* v, uint32_t len) {
  // Cleared first, so an empty value yields an empty id and a refused one does not leave the
  // earlier id in place. In this the ids differ from the number fields, which keep their old value
  // on bad input.
  memset(field, 0, N);
  if (len != 0) copy_text(field, v, len, true);
}

void media_type(Reader& r, const char* v, uint32_t) {
  // Stream media accepts three codecs, all of them 48 kHz with two channels by name.
  audio_type(&r.attr->media_audio, v, {AAC_LC_48KHZ_2, AAC_LC_ADTS_48KHZ_2, PCM_48KHZ_2},
             "Unsupported stream media type. Using default values\n");
}
void media_bps(Reader& r, const char* v, uint32_t) {
  audio_bps(&r.attr->media_audio, v, "Currently only 16 bps is supported for stream media.\n",
            "Invalid MediaBps\n");
}
void media_device(Reader& r, const char* v, uint32_t len) { device_id(r.attr->media_device_id, v, len); }

void guidance_type(Reader& r, const char* v, uint32_t) {
  audio_type(&r.attr->guidance_audio, v, {PCM_16KHZ_1},
             "Unsupported guidance media type. Using default value\n");
}
void guidance_bps(Reader& r, const char* v, uint32_t) {
  audio_bps(&r.attr->guidance_audio, v, "Currently only 16 bps is supported for stream guidance.\n",
            "Invalid GuidanceBps\n");
}
void guidance_device(Reader& r, const char* v, uint32_t len) {
  device_id(r.attr->guidance_device_id, v, len);
}

void mic_type(Reader& r, const char* v, uint32_t) {
  // The microphone takes PCM with one channel at three rates; the AAC names are known to the table
  // but are refused here.
  audio_type(&r.attr->mic_audio, v, {PCM_16KHZ_1, PCM_44KHZ_1, PCM_48KHZ_1},
             "Unsupported microphone media type. Using default values\n");
}
void mic_bps(Reader& r, const char* v, uint32_t) {
  audio_bps(&r.attr->mic_audio, v, "Currently only 16 bps is supported for mic\n", "Invalid MicBps\n");
}
void mic_device(Reader& r, const char* v, uint32_t len) { device_id(r.attr->mic_device_id, v, len); }

// ------------------------------------------------------------ subscriptions

void subscribe_flag(Reader& r, const char* v, uint32_t feature, const char* not_subscribed) {
  // A false flag does not remove a feature that is already in the list, whether from the caller's
  // record or from an earlier element; it is merely logged.
  if (to_flag(v)) {
    subscribe(r.attr, feature);
  } else {
    CFG_LOG(4, "%s", not_subscribed);
  }
}

void sub_phone(Reader& r, const char* v, uint32_t) {
  subscribe_flag(r, v, AAP_SUBSCRIBE_PHONE, "Phone feature is not subscribed\n");
}
void sub_media_playback(Reader& r, const char* v, uint32_t) {
  subscribe_flag(r, v, AAP_SUBSCRIBE_MEDIA_PLAYBACK, "Media playback feature is not subscribed\n");
}
void sub_media_browsing(Reader& r, const char* v, uint32_t) {
  subscribe_flag(r, v, AAP_SUBSCRIBE_MEDIA_BROWSING, "Media browsing feature is not subscribed\n");
}
void sub_navigation(Reader& r, const char* v, uint32_t) {
  subscribe_flag(r, v, AAP_SUBSCRIBE_NAVIGATION, "Navigation feature is not subscribed\n");
}
void sub_notification(Reader& r, const char* v, uint32_t) {
  subscribe_flag(r, v, AAP_SUBSCRIBE_NOTIFICATION, "Notification feature is not subscribed\n");
}
void sub_radio(Reader& r, const char* v, uint32_t) {
  subscribe_flag(r, v, AAP_SUBSCRIBE_RADIO, "Radio feature is not subscribed\n");
}

// Guards the navigation details. The test is made when each element arrives, so in the document
// the subscribe element has to precede cluster_type, the icon sizes and min_interval; details that
// come earlier are dropped.
bool navigation_on(Reader& r, const char* note) {
  if (subscribed(r.attr, AAP_SUBSCRIBE_NAVIGATION)) return true;
  CFG_LOG(4, "%s", note);
  return false;
}

void nav_cluster_type(Reader& r, const char* v, uint32_t) {
  if (!navigation_on(r, "Navigation feature is not subscribed, not considering the cluster type\n")) return;
  // Prefix match without case. An unknown type is logged and the present one stays.
  if (starts_with_nocase(v, "IMAGE")) {
    r.attr->nav_cluster_type = AAP_NAV_CLUSTER_IMAGE;
  } else if (starts_with_nocase(v, "ENUM")) {
    r.attr->nav_cluster_type = AAP_NAV_CLUSTER_ENUM;
  } else {
    CFG_LOG(2, "Invalid navigation cluster type\n");
  }
}

void nav_icon_width(Reader& r, const char* v, uint32_t) {
  if (navigation_on(r, "Navigation feature is not subscribed, not considering the icon width\n")) {
    number_into(&r.attr->nav_icon_width, v, "Invalid navigation icon width\n");
  }
}
void nav_icon_height(Reader& r, const char* v, uint32_t) {
  if (navigation_on(r, "Navigation feature is not subscribed, not considering the icon height\n")) {
    number_into(&r.attr->nav_icon_height, v, "Invalid navigation icon height\n");
  }
}
void nav_icon_color_depth(Reader& r, const char* v, uint32_t) {
  if (navigation_on(r, "Navigation feature is not subscribed, not considering the icon color depth\n")) {
    number_into(&r.attr->nav_icon_color_depth, v, "Invalid navigation icon color depth\n");
  }
}
void nav_min_interval(Reader& r, const char* v, uint32_t) {
  if (navigation_on(r, "Navigation feature is not subscribed, not considering min_interval tag\n")) {
    number_into(&r.attr->nav_min_interval, v, "Invalid value for min_interval tag\n");
  }
}

// -------------------------------------------------------------------- radio

bool radio_on(Reader& r, const char* note) {
  // The same rule as for navigation: the radio's subscribe element must have been read before any
  // radio_config element.
  if (subscribed(r.attr, AAP_SUBSCRIBE_RADIO)) return true;
  CFG_LOG(4, "%s", note);
  return false;
}

void radio_type(Reader& r, const char* v, uint32_t) {
  AAP_HUAttributes* a = r.attr;
  if (!radio_on(r, "Radio feature is not subscribed, not considering <radio_config><type> tag.\n")) return;
  if (a->num_radios >= AAP_MAX_RADIOS) {
    CFG_LOG(2, "Exceeded max radios\n");
    return;
  }
  uint32_t type;
  // The band is checked before memory is allocated, so an invalid type opens no new record.
  if (starts_with_nocase(v, "FM")) {
    type = AAP_RADIO_FM;
  } else if (starts_with_nocase(v, "AM")) {
    type = AAP_RADIO_AM;
  } else {
    CFG_LOG(2, "Invalid Radio config\n");
    return;
  }
  auto* radio = static_cast<AAP_RadioConfig*>(calloc(1, sizeof(AAP_RadioConfig)));
  if (!radio) {
    CFG_LOG(1, "Failed to allocate memory for new radio\n");
    return;
  }
  // Frees a record that was opened in this slot but never counted. With type FM followed by type
  // AM and no channel_gap between them, the FM record is released here and AM takes its place.
  free(a->radios[a->num_radios]);
  a->radios[a->num_radios] = radio;
  radio->type = type;
}

AAP_RadioConfig* open_radio(Reader& r, const char* note) {
  if (!radio_on(r, note)) return nullptr;
  AAP_HUAttributes* a = r.attr;
  // The slot behind the counted radios is null until radio_type has filled it, so frequencies
  // without a preceding type are logged and skipped.
  if (a->num_radios >= AAP_MAX_RADIOS || !a->radios[a->num_radios]) {
    CFG_LOG(2, "Memory not allocated to store radio config\n");
    return nullptr;
  }
  return a->radios[a->num_radios];
}

void radio_start_freq(Reader& r, const char* v, uint32_t) {
  if (AAP_RadioConfig* radio = open_radio(
          r, "Radio feature is not subscribed, not considering <radio_config><start_freq> tag\n")) {
    number_into(&radio->start_freq, v, "Invalid radio start frequency\n");
  }
}
void radio_end_freq(Reader& r, const char* v, uint32_t) {
  if (AAP_RadioConfig* radio = open_radio(
          r, "Radio feature is not subscribed, not considering <radio_config><end_freq> tag\n")) {
    number_into(&radio->end_freq, v, "Invalid radio end frequency\n");
  }
}
void radio_channel_gap(Reader& r, const char* v, uint32_t) {
  if (AAP_RadioConfig* radio = open_radio(
          r, "Radio feature is not subscribed, not considering <radio_config><channel_gap> tag\n")) {
    number_into(&radio->channel_gap, v, "Invalid radio channel gap\n");
    // Closes the radio, so channel_gap must be the last element of a radio_config; the next type
    // then opens a new slot. The radio is counted even when the gap was not a valid number.
    r.attr->num_radios++;
  }
}

// ---------------------------------------------------------- vendor extension

void vec_app(Reader& r, const char* v, uint32_t len) {
  AAP_HUAttributes* a = r.attr;
  if (a->num_vec_services >= AAP_MAX_VEC_SERVICES) {
    CFG_LOG(1, "Max number of service is reached:%u\n", a->num_vec_services);
    return;
  }
  // Apps are collected in the service that is still open, the one behind the counted services.
  // They must come before service_name, which closes it: app A, app B, service_name S gives one
  // service with two apps, and the next app belongs to the following service.
  AAP_VECService* s = &a->vec_services[a->num_vec_services];
  if (s->num_apps >= AAP_MAX_VEC_APPS) {
    CFG_LOG(1, "Max number of apps per service is reached:%u\n", s->num_apps);
    return;
  }
  const std::string t = phone_text(r, v, len);
  // The limit applies to the converted text, so its size replaces the length of the raw value.
  len = (uint32_t)t.size();
  // A long name is refused and not shortened. The app count is not raised, so the next app uses
  // the same place.
  if (!copy_text(s->app_names[s->num_apps], t.c_str(), len, true)) {
    CFG_LOG(1, "Lengthy vec app name. Tag value length=%umax allowed app name=%u\n", len,
            (unsigned)sizeof s->app_names[0] - 1);
    return;
  }
  s->num_apps++;
}

void vec_service_name(Reader& r, const char* v, uint32_t len) {
  AAP_HUAttributes* a = r.attr;
  if (a->num_vec_services >= AAP_MAX_VEC_SERVICES) {
    CFG_LOG(1, "Max number of service is reached:%u\n", a->num_vec_services);
    return;
  }
  AAP_VECService* s = &a->vec_services[a->num_vec_services];
  const std::string t = phone_text(r, v, len);
  len = (uint32_t)t.size();
  if (!copy_text(s->service_name, t.c_str(), len, true)) {
    CFG_LOG(1, "Lengthy aap service name.Tag value length=%umax allowed service name=%u\n", len,
            (unsigned)sizeof s->service_name - 1);
    return;
  }
  // Closes the service once its name has been stored. A refused name returns earlier and leaves
  // the service open.
  a->num_vec_services++;
}

// ---------------------------------------------------------------- the table

struct Element {
  // The path is compared as a whole with what follows the root, so it must be spelled exactly like
  // the nested tags, without a slash at either end.
  const char* path;  // after "/aap_attributes/"
  // Number and keyword handlers ignore len and read value as a C string, so the value has to end
  // with a NUL. Text handlers use len.
  void (*handle)(Reader&, const char* value, uint32_t len);
};

// Connects each supported element with its handler. The order of entries does not affect the
// result, since paths are matched in full and handlers run in the order of the document. A new
// element needs a handler above and a line here.
const Element kElements[] = {
    {"head_unit/make", hu_make},
    {"head_unit/model", hu_model},
    {"head_unit/root_cert_file", root_cert_file},
    {"head_unit/client_cert_file", client_cert_file},
    {"head_unit/private_key_file", private_key_file},
    {"head_unit/display/width", display_width},
    {"head_unit/display/height", display_height},
    {"head_unit/display/par", display_par},
    {"head_unit/outgoing_queue_limit", outgoing_queue_limit},
    {"head_unit/request_queue_limit", request_queue_limit},
    {"head_unit/request_queue_bytes", request_queue_bytes},
    {"head_unit/event_queue_limit", event_queue_limit},
    {"head_unit/event_queue_bytes", event_queue_bytes},
    {"head_unit/input_devices/touch_screen/use_internally", ts_use_internally},
    {"head_unit/input_devices/touch_screen/path", ts_path},
    {"head_unit/input_devices/touch_screen/type", ts_type},
    {"head_unit/input_devices/touch_screen/as_secondary_input", ts_as_secondary_input},
    {"head_unit/input_devices/touch_pad/width", tp_width},
    {"head_unit/input_devices/touch_pad/height", tp_height},
    {"head_unit/input_devices/touch_pad/navigate_ui", tp_navigate_ui},
    {"head_unit/input_devices/touch_pad/absolute_ui", tp_absolute_ui},
    {"head_unit/input_devices/touch_pad/tap_as_select_event", tp_tap_as_select},
    {"head_unit/input_devices/touch_pad/sensitivity", tp_sensitivity},
    {"head_unit/input_devices/touch_pad/physical_width", tp_physical_width},
    {"head_unit/input_devices/touch_pad/physical_height", tp_physical_height},
    {"head_unit/input_devices/key_codes/value", key_code},
    {"application/video/resolution/value", res_value},
    {"application/video/resolution/density", res_density},
    {"application/video/resolution/height_margin", res_height_margin},
    {"application/video/resolution/width_margin", res_width_margin},
    {"application/video/resolution/real_density", res_real_density},
    {"application/video/codec_profile/value", codec_profile},
    {"application/video/codec_profile/decoder_additional_depth", decoder_depth},
    {"application/video/fps", video_fps},
    {"application/audio/stream_media/type", media_type},
    {"application/audio/stream_media/bps", media_bps},
    {"application/audio/stream_media/device_id", media_device},
    {"application/audio/stream_guidance/type", guidance_type},
    {"application/audio/stream_guidance/bps", guidance_bps},
    {"application/audio/stream_guidance/device_id", guidance_device},
    {"application/audio/stream_microphone/type", mic_type},
    {"application/audio/stream_microphone/bps", mic_bps},
    {"application/audio/stream_microphone/device_id", mic_device},
    {"application/subscription_list/phone/subscribe", sub_phone},
    {"application/subscription_list/media_playback/subscribe", sub_media_playback},
    {"application/subscription_list/media_browsing/subscribe", sub_media_browsing},
    {"application/subscription_list/navigation/subscribe", sub_navigation},
    {"application/subscription_list/navigation/cluster_type", nav_cluster_type},
    {"application/subscription_list/navigation/icon_width", nav_icon_width},
    {"application/subscription_list/navigation/icon_height", nav_icon_height},
    {"application/subscription_list/navigation/icon_color_depth", nav_icon_color_depth},
    {"application/subscription_list/navigation/min_interval", nav_min_interval},
    {"application/subscription_list/notification/subscribe", sub_notification},
    {"application/subscription_list/radio/subscribe", sub_radio},
    {"application/subscription_list/radio/radio_config/type", radio_type},
    {"application/subscription_list/radio/radio_config/start_freq", radio_start_freq},
    {"application/subscription_list/radio/radio_config/end_freq", radio_end_freq},
    {"application/subscription_list/radio/radio_config/channel_gap", radio_channel_gap},
    {"application/subscription_list/vec/service/app", vec_app},
    {"application/subscription_list/vec/service/service_name", vec_service_name},
};

// The array includes the terminating NUL, hence the sizeof kRoot - 1 below: 17 bytes, of which 16
// are compared and skipped.
constexpr char kRoot[] = "/aap_attributes/";

// Called by the parser with an element's full path. For /aap_attributes/head_unit/display/width
// the remainder is head_unit/display/width, which selects display_width. Unknown paths are logged
// and also return 0, and handlers have no result, so a bad value is never reported to the parser
// as an error.
int handle_element(void* user, const char* path, const char* value, uint32_t len) {
  Reader& r = *static_cast<Reader*>(user);
  if (strncmp(path, kRoot, sizeof kRoot - 1) == 0) {
    const char* rest = path + sizeof kRoot - 1;
    for (const Element& e : kElements) {
      if (strcmp(rest, e.path) == 0) {
        e.handle(r, value, len);
        return 0;
      }
    }
  }
  CFG_LOG(2, "%s is not handled\n", path);
  return 0;
}

// Turns a result code into text for the log; codes without a case of their own share one name.
const char* parse_error_name(uint32_t rc) {
  switch (rc) {
    case AAP_ERR_INVALID_PARAMS:
      return "AAP_ERR_INVALID_PARAMS";
    case AAP_XML_ERROR_INVALID_TAG:
      return "AAP_XML_ERROR_INVALID_TAG";
    case AAP_INVALID_XML_FILE:
      return "AAP_INVALID_XML_FILE";
    case AAP_FAILURE:
      return "AAP_FAILURE";
    default:
      return "OTHER_ERROR";
  }
}

// The protocol needs an 800x480 resolution and the driving-status sensor.
void repair(AAP_HUAttributes* a) {
  // Works on the finished record. Entries are compared up to the count, so a resolution that was
  // opened but never closed is not seen as present.
  bool has_800x480 = false;
  for (uint32_t i = 0; i < a->num_video_res && i < AAP_MAX_VIDEO_RES; i++) {
    if (a->video_res[i].resolution == AAP_VIDEO_RES_800x480) has_800x480 = true;
  }
  // When the list is already full, nothing is replaced and 800x480 stays absent.
  if (!has_800x480 && a->num_video_res < AAP_MAX_VIDEO_RES) {
    AAP_VideoRes& res = a->video_res[a->num_video_res++];
    res.resolution = AAP_VIDEO_RES_800x480;
    res.density = 160;
    res.real_density = 160;
    CFG_LOG(2, "Mandatory 800x480 resolution was missing in the XML. It is added by the stack\n");
  }
  // No handler in the table writes sensors, so the list examined here is the one the caller's
  // record came with. The sensor is appended when missing and there is room.
  if (!contains(a->sensors, a->num_sensors, AAP_SENSOR_DRIVING_STATUS_DATA) &&
      a->num_sensors < AAP_MAX_SENSORS) {
    a->sensors[a->num_sensors++] = AAP_SENSOR_DRIVING_STATUS_DATA;
    CFG_LOG(2,
            "Mandatory AAP_SENSOR_DRIVING_STATUS_DATA was missing in the XML. It is added by the "
            "stack\n");
  }
}

}  // namespace

// Reads the file into memory, finds its encoding, lets the parser call handle_element for the
// elements and then completes the record with repair. Handlers change psAttr directly as they go,
// so after a failed parse it can hold part of the document. Allocated device and radio records
// stay with psAttr when this returns.
extern "C" uint32_t aap_get_config_from_xml(AAP_HUAttributes* psAttr, const char* pcPath) {
  if (!psAttr) {
    CFG_LOG(1, "HU attribute obj is NULL\n");
    return AAP_ERR_INVALID_PARAMS;
  }
  // A null path is turned into a negative size and so ends in the same failure as an unreadable
  // file.
  OMRA_INT64 size = pcPath ? omra_osal_get_file_size(pcPath) : -1;
  if (size < 0) {
    CFG_LOG(1, "Failed to get the file size\n");
    return AAP_FAILURE;
  }
  CFG_LOG(3, "XML File Size = %lld Bytes\n", (long long)size);
  FILE* f = omra_osal_fopen(pcPath, "r");
  if (!f) {
    CFG_LOG(1, "Failed to open the XML file\n");
    return AAP_FAILURE;
  }
  Reader reader{psAttr, true, ""};
  uint32_t rc;
  if (size > (OMRA_INT64)AAP_XML_MAX_DOC_LEN) {
    // The parser refuses such a document: it is not read into memory.
    psAttr->num_video_res = 0;
    rc = AAP_ERR_INVALID_PARAMS;
  } else {
    // At least one byte is requested, because calloc may return null for a size of zero and an
    // empty file would then look like a lack of memory.
    char* buf = static_cast<char*>(calloc(1, size > 0 ? (size_t)size : 1));
    if (!buf) {
      CFG_LOG(1, "Failed to allocate memory for XML Buffer\n");
      omra_osal_fclose(f);
      // Like the failures above, this leaves before the resolution count is reset and before
      // repair, so the record is unchanged.
      return AAP_ERR_NO_MEMORY;
    }
    // The number of bytes really read is used from here on, as it can be smaller than the file
    // size.
    size_t len = omra_osal_fread(buf, 1, (size_t)size, f);
    // Must be known before parsing starts, because the handlers convert phone texts while the
    // parser is running.
    reader.encoding = declared_encoding(buf, len);
    // UTF-8 declared is what no declaration means.
    if (strcasecmp(reader.encoding.c_str(), "UTF-8") == 0) reader.encoding.clear();
    // Resolutions of the document replace those already in the record. Other lists, such as the
    // subscriptions, are not reset and are added to.
    psAttr->num_video_res = 0;
    rc = aap_util_xml_parse(buf, (uint32_t)len, handle_element, &reader);
    free(buf);
  }
  if (rc == AAP_SUCCESS) {
    CFG_LOG(3, "Successfully parsed the XML\n");
  } else {
    CFG_LOG(1, "Failed to parse XML. Err:%s\n", parse_error_name(rc));
  }
  // Done after a failed parse as well, so the record gets the mandatory entries where there is
  // room; the parser's result is still what is returned.
  repair(psAttr);
  omra_osal_fclose(f);
  return rc;
}
