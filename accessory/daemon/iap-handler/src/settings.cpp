// Single exchanges with the device: preferences, lingo versions, power,
// localization, Wi-Fi, voice-over, HID, equalizer, battery, sound check,
// external-accessory datagrams and location data.
#define LOG_TAG "appledevd"
#include <log/log.h>
#include <string.h>

#include <iap1/iap1_host.h>

#include "exec.h"

namespace {

const char* const kControlError = "Could not control iPod";

uint8_t u8(const iap1_context* c, const char* key) { return static_cast<uint8_t>(iap1_param_u32(c, key)); }

// ---- acknowledged setters

int ex_set_preference(iap1_context* c) {
  const uint8_t p[3] = {u8(c, "key"), u8(c, "value"), 1};
  return iap1_run_acked(c, {"set_preference", IAP1_LINGO_GENERAL, 0x2B, 0, nullptr, false}, p, 3);
}

int ex_available_current(iap1_context* c) {
  uint8_t p[2];
  iap1_put16(p, static_cast<uint16_t>(iap1_param_u32(c, "value")));
  return iap1_run_acked(
      c, {"available_current", IAP1_LINGO_GENERAL, 0x54, 0, "Could not set available current", false}, p, 2);
}

int ex_charging_state(iap1_context* c) {
  const uint8_t p[1] = {u8(c, "value")};
  return iap1_run_acked(c, {"internal_battery_charging_state", IAP1_LINGO_GENERAL, 0x56, 0, nullptr, false}, p,
                        1);
}

int ex_wifi_info(iap1_context* c) {
  return iap1_run_acked(c, {"request_wifi_connection_info", IAP1_LINGO_GENERAL, 0x69, 0, nullptr, false}, nullptr,
                        0);
}

int ex_set_voiceover_parameter(iap1_context* c) {
  const uint8_t p[2] = {u8(c, "type"), u8(c, "value")};
  return iap1_run_acked(c, {"set_voiceover_parameter", IAP1_LINGO_BUTTON, 0x16, 0, kControlError, false}, p, 2);
}

int ex_set_voiceover_context(iap1_context* c) {
  const uint8_t p[1] = {u8(c, "type")};
  return iap1_run_acked(c, {"set_voiceover_context", IAP1_LINGO_BUTTON, 0x19, 0, kControlError, false}, p, 1);
}

int ex_register_descriptor(iap1_context* c) {
  uint8_t p[7];
  p[0] = u8(c, "index");
  iap1_put16(p + 1, static_cast<uint16_t>(iap1_param_u32(c, "vid")));
  iap1_put16(p + 3, static_cast<uint16_t>(iap1_param_u32(c, "pid")));
  p[5] = u8(c, "country_code");
  p[6] = u8(c, "usb_hid_report");
  return iap1_run_acked(c, {"register_descriptor", IAP1_LINGO_BUTTON, 0x0F, 0, kControlError, false}, p, 7);
}

int ex_hid_report(iap1_context* c) {
  const uint8_t p[3] = {u8(c, "index"), u8(c, "report_type"), u8(c, "usb_hid_report")};
  return iap1_run_acked(c, {"ipod_hid_report", IAP1_LINGO_BUTTON, 0x10, 0, kControlError, false}, p, 3);
}

int ex_unregister_descriptor(iap1_context* c) {
  const uint8_t p[1] = {u8(c, "index")};
  return iap1_run_acked(c, {"unregister_descriptor", IAP1_LINGO_BUTTON, 0x12, 0, kControlError, false}, p, 1);
}

int ex_set_eq_index(iap1_context* c) {
  uint8_t p[5];
  iap1_put32(p, iap1_param_u32(c, "index"));
  p[4] = u8(c, "isresotre");
  return iap1_run_acked(c, {"set_current_eqprofile_index", IAP1_LINGO_DISPLAY, 0x03, 0, kControlError, false}, p,
                        5);
}

int ex_set_sound_check(iap1_context* c) {
  const uint8_t p[2] = {u8(c, "state"), u8(c, "isresotre")};
  return iap1_run_acked(c, {"set_sound_check_state", IAP1_LINGO_DISPLAY, 0x1E, 0, kControlError, false}, p, 2);
}

// ---- queries: one command, one answer read into a tree

// Sends at step 0; at step 1 hands the answer's body to `fill`, which adds
// the values to the tree and answers false when the answer is unusable.
template <class Fill>
int query(iap1_context* c, const char* key, uint8_t lingo, uint8_t command, const uint8_t* p, uint32_t n,
          uint8_t answer, const char* error, Fill fill) {
  if (c->step == 0) {
    iap1_send(c, lingo, command, p, n);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_frame f;
  uint32_t len = 0;
  const uint8_t* b = iap1_answer(c, &f, lingo, answer, &len);
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, key, serialize_int(1));
  if (!b || !fill(h, b, len)) {
    serialize_free(h);
    return iap1_done(c, key, 0, error);
  }
  return iap1_done_tree(c, h);
}

void add_int(serialize_value* h, const char* key, int32_t v) { serialize_hash_add(h, key, serialize_int(v)); }

// NUL-terminated text of at most `max` bytes from an answer.
void add_text(serialize_value* h, const char* key, const uint8_t* p, uint32_t n, uint32_t max) {
  char text[128];
  iap1_text(p, n, text, max + 1 < sizeof text ? max + 1 : sizeof text);
  serialize_hash_add(h, key, serialize_string(text));
}

int ex_get_preference(iap1_context* c) {
  const char* key = "get_preference";
  const uint8_t cls = u8(c, "key");
  if (c->step == 0) {
    iap1_send(c, IAP1_LINGO_GENERAL, 0x29, &cls, 1);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_GENERAL, 0x2A, &n);
  return iap1_done(c, key, p && n >= 2 ? p[1] : 255);
}

int ex_lingo_version(iap1_context* c) {
  const uint8_t lingo = u8(c, "lingo");
  return query(c, "request_lingo_version", IAP1_LINGO_GENERAL, 0x0F, &lingo, 1, 0x10, "Could not get lingo version",
               [&](serialize_value* h, const uint8_t* p, uint32_t n) {
                 if (n < 3 || p[0] != lingo) return false;
                 add_int(h, "major", p[1]);
                 add_int(h, "minor", p[2]);
                 return true;
               });
}

int ex_localization(iap1_context* c) {
  const uint8_t type = u8(c, "type");
  return query(c, "localization_info", IAP1_LINGO_GENERAL, 0x67, &type, 1, 0x68, "can not get localization_info",
               [](serialize_value* h, const uint8_t* p, uint32_t n) {
                 if (n < 1 || p[0] > 1) return false;
                 add_int(h, "type", p[0]);
                 add_text(h, "data", p + 1, n - 1, 63);
                 return true;
               });
}

int ex_get_voiceover_parameter(iap1_context* c) {
  const uint8_t type = u8(c, "type");
  return query(c, "get_voiceover_parameter", IAP1_LINGO_BUTTON, 0x14, &type, 1, 0x15,
               "can not get voiceover_patameter", [](serialize_value* h, const uint8_t* p, uint32_t n) {
                 if (n < 2) return false;
                 add_int(h, "type", p[0]);
                 add_int(h, "value", p[1]);
                 return true;
               });
}

int ex_voiceover_item(iap1_context* c) {
  const uint8_t type = u8(c, "type");
  return query(c, "get_current_voiceover_itemproperty", IAP1_LINGO_BUTTON, 0x17, &type, 1, 0x18,
               "can not get currentvoiceover itemproperty", [](serialize_value* h, const uint8_t* p, uint32_t n) {
                 if (n < 1) return false;
                 int32_t v[6] = {0, 0, 0, 0, 0, 0};  // current, last, corners
                 const uint8_t* name = nullptr;
                 uint32_t name_len = 0;
                 if (p[0] <= 2) {
                   if (n < 5) return false;
                   v[0] = iap1_be16(p + 1);
                   v[1] = iap1_be16(p + 3);
                   name = p + 5;
                   name_len = n - 5;
                 } else if (p[0] == 3) {
                   if (n < 9) return false;
                   for (int k = 0; k < 4; k++) v[2 + k] = iap1_be16(p + 1 + 2 * k);
                 }
                 add_int(h, "type", p[0]);
                 add_int(h, "current_index", v[0]);
                 add_int(h, "last_index", v[1]);
                 add_text(h, "name", name ? name : p, name ? name_len : 0, 127);
                 add_int(h, "topleft_x", v[2]);
                 add_int(h, "topleft_y", v[3]);
                 add_int(h, "bottomright_x", v[4]);
                 add_int(h, "bottomright_y", v[5]);
                 return true;
               });
}

int ex_get_eq_index(iap1_context* c) {
  return query(c, "get_current_eqprofile_index", IAP1_LINGO_DISPLAY, 0x01, nullptr, 0, 0x02,
               "can not get_current_eqprofile_index", [](serialize_value* h, const uint8_t* p, uint32_t n) {
                 if (n < 4) return false;
                 add_int(h, "index", static_cast<int32_t>(iap1_be32(p)));
                 return true;
               });
}

int ex_eq_count(iap1_context* c) {
  return query(c, "get_num_eqprofiles", IAP1_LINGO_DISPLAY, 0x04, nullptr, 0, 0x05, "can not get_num_eqprofiles",
               [](serialize_value* h, const uint8_t* p, uint32_t n) {
                 if (n < 4) return false;
                 add_int(h, "number", static_cast<int32_t>(iap1_be32(p)));
                 return true;
               });
}

int ex_eq_name(iap1_context* c) {
  uint8_t p[4];
  iap1_put32(p, iap1_param_u32(c, "index"));
  return query(c, "get_indexed_eqprofile_name", IAP1_LINGO_DISPLAY, 0x06, p, 4, 0x07,
               "can not get_indexed_eqprofile_name", [](serialize_value* h, const uint8_t* b, uint32_t n) {
                 add_text(h, "name", b, n, 63);
                 return true;
               });
}

int ex_battery(iap1_context* c) {
  return query(c, "get_power_battery_state", IAP1_LINGO_DISPLAY, 0x1A, nullptr, 0, 0x1B,
               "can not get_power_battery_state", [](serialize_value* h, const uint8_t* p, uint32_t n) {
                 if (n < 2) return false;
                 add_int(h, "state", p[0]);
                 add_int(h, "level", p[1]);
                 return true;
               });
}

int ex_get_sound_check(iap1_context* c) {
  return query(c, "get_sound_check_state", IAP1_LINGO_DISPLAY, 0x1C, nullptr, 0, 0x1D,
               "can not get_sound_check_state", [](serialize_value* h, const uint8_t* p, uint32_t n) {
                 if (n < 1) return false;
                 add_int(h, "state", p[0]);
                 return true;
               });
}

// ---- voice-over event

int ex_voiceover_event(iap1_context* c) {
  const char* key = "voiceover_event";
  if (c->step == 0) {
    uint8_t p[1 + 5 + 256];
    uint32_t n = 0;
    uint8_t type = u8(c, "type");
    p[n++] = type;
    static const char* const kData[] = {"data0", "data1", "data2", "data3", "data4"};
    int bytes = 0;
    bool text = false;
    switch (type) {
      case 0: case 9: case 17: bytes = 4; break;
      case 10: case 22: bytes = 4; text = true; break;
      case 15: bytes = 5; break;
      case 16: bytes = 2; break;
      default: break;
    }
    for (int k = 0; k < bytes; k++) p[n++] = u8(c, kData[k]);
    if (text) {
      char s[256];
      iap1_param("data4_str", c->request, s, sizeof s);
      size_t len = strlen(s);
      memcpy(p + n, s, len + 1);
      n += static_cast<uint32_t>(len + 1);
    }
    iap1_send(c, IAP1_LINGO_BUTTON, 0x13, p, n);
    iap1_report(c, key, 1, nullptr);
    c->step = 1;
    return IAP1_OK;
  }
  int r = iap1_read_ack(c, IAP1_LINGO_BUTTON, 0x13);
  if (r == IAP1_PENDING) return IAP1_OK;
  return r == IAP1_OK ? iap1_done(c, key, 1) : iap1_done_quiet(c, key, 0, kControlError);
}

// ---- datagrams and location data

const uint8_t* request_data(const iap1_context* c, uint32_t* avail) { return iap1_request_value(c, "data", avail); }

int read_max_payload(iap1_context* c) {
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_GENERAL, 0x12, &n);
  return p && n >= 2 ? iap1_be16(p) : -1;
}

int ex_eap_datagram(iap1_context* c) {
  const char* key = "send_eap_datagram";
  switch (c->step) {
    case 0:
      iap1_send(c, IAP1_LINGO_GENERAL, 0x11);
      c->step = 1;
      return IAP1_OK;
    case 1: {
      int max = read_max_payload(c);
      uint32_t want = iap1_param_u32(c, "data_len");
      uint32_t avail = 0;
      const uint8_t* data = request_data(c, &avail);
      if (max < 0 || want > static_cast<uint32_t>(max)) return iap1_done(c, key, 0, "Data segment too large");
      if (!data || want > avail) return iap1_done(c, key, 0, "Invalid data length");
      uint8_t* p = new uint8_t[want + 2];
      iap1_put16(p, static_cast<uint16_t>(iap1_param_u32(c, "session_id")));
      memcpy(p + 2, data, want);
      iap1_send(c, IAP1_LINGO_GENERAL, 0x42, p, want + 2);
      delete[] p;
      c->step = 2;
      return IAP1_OK;
    }
    default:
      return iap1_done(c, key, 1);
  }
}

int ex_location_data(iap1_context* c) {
  const char* key = "send_location_data";
  switch (c->step) {
    case 0:
      iap1_send(c, IAP1_LINGO_GENERAL, 0x11);
      c->step = 1;
      return IAP1_OK;
    case 1: {
      read_max_payload(c);
      uint32_t want = iap1_param_u32(c, "location_data_len");
      // The value of "location_data" up to the next ";".
      uint32_t rest = 0;
      const uint8_t* text = iap1_request_value(c, "location_data", &rest);
      uint32_t have = 0;
      while (text && have < rest && text[have] != ';') have++;
      uint32_t len = want < have ? want : have;
      if (want > have) ALOGW("iap1: location data of %u bytes sent for %u asked", have, want);
      uint8_t* p = new uint8_t[10 + len];
      p[0] = 1;
      p[1] = 128;
      iap1_put16(p + 2, 0);
      iap1_put16(p + 4, 0);
      iap1_put32(p + 6, len);
      if (len) memcpy(p + 10, text, len);
      iap1_send(c, IAP1_LINGO_LOCATION, 0x09, p, 10 + len);
      delete[] p;
      c->step = 2;
      return IAP1_OK;
    }
    default:
      return iap1_done(c, key, 1);
  }
}

}  // namespace

iap1_executor iap1_settings_executor(uint32_t type) {
  switch (type) {
    case 61: return ex_get_preference;
    case 62: return ex_set_preference;
    case 83: return ex_lingo_version;
    case 85: return ex_available_current;
    case 86: return ex_charging_state;
    case 88: return ex_localization;
    case 89: return ex_wifi_info;
    case 90: return ex_voiceover_event;
    case 91: return ex_get_voiceover_parameter;
    case 92: return ex_set_voiceover_parameter;
    case 93: return ex_voiceover_item;
    case 94: return ex_set_voiceover_context;
    case 95: return ex_register_descriptor;
    case 96: return ex_hid_report;
    case 97: return ex_unregister_descriptor;
    case 123: return ex_get_eq_index;
    case 124: return ex_set_eq_index;
    case 125: return ex_eq_count;
    case 126: return ex_eq_name;
    case 127: return ex_battery;
    case 128: return ex_get_sound_check;
    case 129: return ex_set_sound_check;
    case 134: return ex_eap_datagram;
    case 140: return ex_location_data;
    default: return nullptr;
  }
}
