// The daemon's INI configuration store and the accessory identity.
#define LOG_TAG "appledevd"
#include <appledevd/config.h>
#include <hu/pathroot.h>
#include <log/log.h>
#include <pthread.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Sections in matching order; keys in table order inside each.
const char* const kSections[] = {"[General]", "[Connectivity]", "[Plugins]", "[System Info]",
                                 "[Vehicle Information]", "[Location Information]",
                                 "[Communications Information]"};

// A key's position here is also its slot in g_values. Lookups compare the key alone, without its
// section, so a name must occur once in the whole table. The file reader takes the first key of
// the section that the line starts with, so a key that begins with another one's full name has to
// stand before it.
const daemon_config_key kKeys[] = {
    {"[General]", "log_level", CONFIG_GET_NO, CONFIG_SET_NO},
    {"[General]", "max_number_of_connected_devices", CONFIG_GET_INT, CONFIG_SET_INT_STORE},
    {"[General]", "max_iap_version", CONFIG_GET_TEXT, CONFIG_SET_STORE},
    {"[General]", "connection_timeout", CONFIG_GET_NO, CONFIG_SET_NO},
    {"[General]", "radio_tag_file_path", CONFIG_GET_TEXT, CONFIG_SET_STORE},
    // Uids whose clients may change state; never read or set over the socket.
    {"[General]", "client_allowed_uids", CONFIG_GET_NO, CONFIG_SET_NO},
    {"[Connectivity]", "bt_mac_address", CONFIG_GET_TEXT, CONFIG_SET_CONTEXT},
    // Uids that may hand over Bluetooth and CarPlay connections; hidden too.
    {"[Connectivity]", "transport_allowed_uids", CONFIG_GET_NO, CONFIG_SET_NO},
    // Bytes that may wait for one device's transport; from the file only.
    {"[Connectivity]", "device_write_queue_bytes", CONFIG_GET_NO, CONFIG_SET_NO},
    {"[Connectivity]", "eap_protocol", CONFIG_GET_TEXT, CONFIG_SET_CONTEXT},
    {"[Connectivity]", "app_match_team_id", CONFIG_GET_NO, CONFIG_SET_CONTEXT},
    {"[Connectivity]", "usb_host_ios_in_the_car", CONFIG_GET_TEXT, CONFIG_SET_STORE},
    {"[Plugins]", "usb_host_plugin", CONFIG_GET_TEXT, CONFIG_SET_REFUSED},
    {"[Plugins]", "media_library_persistence_plugin", CONFIG_GET_TEXT, CONFIG_SET_REFUSED},
    {"[Plugins]", "media_library_db_path", CONFIG_GET_TEXT, CONFIG_SET_WHEN_BOUND},
    {"[Plugins]", "artwork_path", CONFIG_GET_TEXT, CONFIG_SET_WHEN_BOUND},
    {"[System Info]", "acc_name", CONFIG_GET_TEXT, CONFIG_SET_STORE},
    {"[System Info]", "acc_manuf", CONFIG_GET_TEXT, CONFIG_SET_STORE},
    {"[System Info]", "acc_model", CONFIG_GET_TEXT, CONFIG_SET_STORE},
    {"[System Info]", "acc_serialnum", CONFIG_GET_TEXT, CONFIG_SET_STORE},
    {"[System Info]", "acc_firmware_version", CONFIG_GET_VERSION, CONFIG_SET_STORE},
    {"[System Info]", "acc_hardware_version", CONFIG_GET_VERSION, CONFIG_SET_STORE},
    {"[System Info]", "acc_usb_vendor_id", CONFIG_GET_INT, CONFIG_SET_STORE},
    {"[System Info]", "acc_usb_product_id", CONFIG_GET_INT, CONFIG_SET_STORE},
    {"[Vehicle Information]", "vehicleInformation_name", CONFIG_GET_TEXT, CONFIG_SET_WHEN_BOUND},
    {"[Vehicle Information]", "vehicleInformation_engineType", CONFIG_GET_TEXT,
     CONFIG_SET_INT_WHEN_BOUND},
    {"[Vehicle Information]", "vehicleInformation_displayName", CONFIG_GET_TEXT,
     CONFIG_SET_WHEN_BOUND},
    {"[Location Information]", "locationInformation_gpgga", CONFIG_GET_NO, CONFIG_SET_NO},
    {"[Location Information]", "locationInformation_gprmc", CONFIG_GET_NO, CONFIG_SET_NO},
    {"[Location Information]", "locationInformation_gpgsv", CONFIG_GET_NO, CONFIG_SET_NO},
    {"[Location Information]", "locationInformation_pascd", CONFIG_GET_NO, CONFIG_SET_NO},
    {"[Location Information]", "locationInformation_pagcd", CONFIG_GET_NO, CONFIG_SET_NO},
    {"[Location Information]", "locationInformation_paacd", CONFIG_GET_NO, CONFIG_SET_NO},
    {"[Location Information]", "locationInformation_gphdt", CONFIG_GET_NO, CONFIG_SET_NO},
    {"[Communications Information]", "callStateUpdates", CONFIG_GET_NO, CONFIG_SET_NO},
    {"[Communications Information]", "communicationsUpdates", CONFIG_GET_NO, CONFIG_SET_NO},
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// Keys read as numbers, with the range of the field each one fills.
const struct {
  // A key that is in kKeys but not here holds plain text and is stored without a number check.
  const char* key;
  // Both ends are allowed values. Each range must stay inside int32_t, because
  // daemon_config_number narrows the result to that type.
  long long min, max;
} kNumbers[] = {
    {"max_number_of_connected_devices", 0, INT32_MAX},  // 0: no limit
    {"max_iap_version", INT32_MIN, INT32_MAX},          // below 1 reads as 1
    {"acc_usb_vendor_id", INT32_MIN, INT32_MAX},
    {"acc_usb_product_id", INT32_MIN, INT32_MAX},
    {"vehicleInformation_engineType", INT32_MIN, INT32_MAX},
    {"device_write_queue_bytes", 1, INT32_MAX},
};

// Slot i belongs to kKeys[i]. An empty string means the key is not set, which is also the state
// before the first read, as static storage starts zeroed.
char g_values[kKeyCount][DAEMON_CONFIG_VALUE_MAX];
// The store is process-wide; SET_CONFIG runs on the loop thread but the iAP2
// identification reads it from link threads.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// Exact, case-sensitive match. A null or unknown key gives -1, which callers must test before they
// index g_values.
int index_of(const char* key) {
  if (!key) return -1;
  for (size_t i = 0; i < kKeyCount; i++)
    if (strcmp(kKeys[i].key, key) == 0) return static_cast<int>(i);
  return -1;
}

// One line of the file into line (size bytes), its end ("\n", "\r\n")
// left out. A longer line is read to its end and reported by *too_long with
// its first size - 1 characters in line. false at the end of the file.
bool read_line(FILE* f, char* line, size_t size, bool* too_long) {
  // n counts the characters stored, total those the line really has. They part once the buffer is
  // full, and total then shows that the line was cut.
  size_t n = 0, total = 0;
  int ch;
  // Tells an empty line, which returns true, from the end of the file. A last line without a
  // newline is still returned, and the call after it gives false.
  bool any = false, cr = false;
  while ((ch = getc(f)) != EOF) {
    any = true;
    if (ch == '\n') break;
    // A carriage return counts only when more of the line follows it.
    if (cr) total++;
    // A carriage return is held back until the next character shows whether it ended the line.
    // "ab\r\n" counts 2, while "a\rb" counts 3.
    cr = ch == '\r';
    if (!cr) total++;
    // One byte stays free for the terminator. Reading goes on when the buffer is full, so the rest
    // of a long line does not come back as the next line. A final carriage return that was stored
    // is trimmed by daemon_config_read.
    if (n + 1 < size) line[n++] = static_cast<char>(ch);
  }
  line[n] = 0;
  *too_long = total > size - 1;
  return any;
}

// out must hold DAEMON_CONFIG_VALUE_MAX bytes. v is left unset when the key has no value, so it is
// used only after a successful get.
void fill_text(char* out, const char* key, const char* fallback) {
  char v[DAEMON_CONFIG_VALUE_MAX];
  snprintf(out, DAEMON_CONFIG_VALUE_MAX, "%s", daemon_config_get(key, v) ? v : fallback);
}

}  // namespace

extern "C" {

// A snapshot of the acc_ keys. daemon_config_set changes the store alone, and a new value shows
// here after the next daemon_config_fill_identity.
accessory_identity g_accessory_identity;

void daemon_config_clear(void) {
  pthread_mutex_lock(&g_lock);
  memset(g_values, 0, sizeof g_values);
  pthread_mutex_unlock(&g_lock);
}

// The result points into the constant table, so it stays valid for the whole process and must not
// be freed.
const daemon_config_key* daemon_config_find(const char* key) {
  int i = index_of(key);
  return i < 0 ? nullptr : &kKeys[i];
}

// Returns 0 for an unknown key as well as for one not set, and then leaves out untouched.
// Otherwise the whole slot is copied under the lock, so out needs DAEMON_CONFIG_VALUE_MAX bytes
// however short the text is.
int daemon_config_get(const char* key, char* out) {
  int i = index_of(key);
  if (i < 0) return 0;
  pthread_mutex_lock(&g_lock);
  int ok = g_values[i][0] != 0;
  if (ok) memcpy(out, g_values[i], DAEMON_CONFIG_VALUE_MAX);
  pthread_mutex_unlock(&g_lock);
  return ok;
}

const char* daemon_config_value(const char* key) {
  int i = index_of(key);
  return i < 0 ? "" : g_values[i];
}

// Three results: 1 for a number in range, 0 for a bad one, -1 when the key is not a numeric one.
// Callers compare with 0, so text keys pass. out may be null for a check alone.
int daemon_config_number(const char* key, const char* text, int32_t* out) {
  for (const auto& n : kNumbers) {
    if (!key || strcmp(n.key, key) != 0) continue;
    if (!text) return 0;
    const char* p = text;
    if (*p == '-' || *p == '+') p++;
    // The form is checked by hand because strtoll would skip leading blanks and stop quietly at
    // trailing text. " 5", "5x" and a lone "-" are refused here, "+5" passes.
    if (*p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9') p++;
    if (*p) return 0;
    // strtoll sets errno only on failure, so an older ERANGE would otherwise reject a good number.
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    // For device_write_queue_bytes "0" fails on the minimum of 1. "2147483648" fails for every
    // key, being one above INT32_MAX.
    if (errno == ERANGE || v < n.min || v > n.max) return 0;
    if (out) *out = static_cast<int32_t>(v);
    return 1;
  }
  return -1;
}

// Empty text is refused, so a key cannot be unset through here. On any refusal the earlier value
// stays.
int daemon_config_set(const char* key, const char* text) {
  int i = index_of(key);
  if (i < 0 || !text || !text[0]) return 0;
  if (daemon_config_number(key, text, nullptr) == 0) {
    ALOGE("Config key %s: \"%.40s\" is not a number that fits it, nothing stored\n", key, text);
    return 0;
  }
  pthread_mutex_lock(&g_lock);
  // Text that does not fit is cut to DAEMON_CONFIG_VALUE_MAX - 1 characters, and the call still
  // returns 1.
  snprintf(g_values[i], DAEMON_CONFIG_VALUE_MAX, "%s", text);
  pthread_mutex_unlock(&g_lock);
  return 1;
}

// Goes through the text form so that the range check applies: -1 for
// max_number_of_connected_devices is refused and gives 0.
int daemon_config_set_int(const char* key, int value) {
  char text[32];
  snprintf(text, sizeof text, "%d", value);
  return daemon_config_set(key, text);
}

// 0 can mean a stored zero or no value; a caller that must tell them apart uses daemon_config_get.
int daemon_config_get_int(const char* key) {
  char v[DAEMON_CONFIG_VALUE_MAX];
  return daemon_config_get(key, v) ? atoi(v) : 0;
}

void daemon_config_get_version(const char* key, int* major, int* minor, int* revision) {
  // Zeroed because a failed get leaves it untouched; the loop then does not run and all three
  // parts are 0.
  char v[DAEMON_CONFIG_VALUE_MAX] = {};
  daemon_config_get(key, v);
  int parts[3] = {0, 0, 0};
  const char* p = v;
  // atoi stops at the dot, so "2.10.3" gives 2, 10, 3 and "4.1" gives 4, 1, 0. A fourth part is
  // ignored.
  for (int k = 0; k < 3 && *p; k++) {
    parts[k] = atoi(p);
    const char* dot = strchr(p, '.');
    if (!dot) break;
    p = dot + 1;
  }
  *major = parts[0];
  *minor = parts[1];
  *revision = parts[2];
}

int config_get_radio_tag_file_path(char* out) { return daemon_config_get("radio_tag_file_path", out); }

int config_get_max_devices(void) { return daemon_config_get_int("max_number_of_connected_devices"); }

// daemon_config_read calls this only when it could not open the file. After a successful read the
// caller has to do it, as appledevd_main does.
void daemon_config_fill_identity(void) {
  accessory_identity& id = g_accessory_identity;
  fill_text(id.name, "acc_name", "Harrowby Labs iPod Out v0.1");
  fill_text(id.manufacturer, "acc_manuf", "Brack Moor Systems");
  fill_text(id.model, "acc_model", "BKM MODEL 1");
  fill_text(id.serial_number, "acc_serialnum", "0123456789");
  fill_text(id.firmware_version, "acc_firmware_version", "1");
  char hw[DAEMON_CONFIG_VALUE_MAX];
  if (daemon_config_get("acc_hardware_version", hw)) {
    ALOGD("sysinfo.acc_hw_version: %s", hw);
    snprintf(id.hardware_version, sizeof id.hardware_version, "%s", hw);
  } else {
    snprintf(id.hardware_version, sizeof id.hardware_version, "1");
  }
  char v[DAEMON_CONFIG_VALUE_MAX];
  // The default stands in only for a key that is not set; a stored "0" stays 0.
  id.usb_vendor_id = daemon_config_get("acc_usb_vendor_id", v) ? atoi(v) : 32903;
  id.usb_product_id = daemon_config_get("acc_usb_product_id", v) ? atoi(v) : 39321;
}

int daemon_config_read(const char* path) {
  // Done before the file is opened, so earlier values are gone even when opening fails.
  daemon_config_clear();
  std::string host = hu::path(path ? path : "");
  FILE* f = path && path[0] ? fopen(host.c_str(), "r") : nullptr;
  if (!f) {
    ALOGI("Unable to open config file! Command line areguments are used.\n");
    daemon_config_fill_identity();
    return 0;
  }
  // Null until a known header is met; lines before that are ignored.
  const char* section = nullptr;
  char line[DAEMON_CONFIG_VALUE_MAX];
  unsigned lineno = 0;
  bool too_long = false;
  while (read_line(f, line, sizeof line, &too_long)) {
    // Counted before any line is skipped, so the number in the log matches the file.
    lineno++;
    if (line[0] == '#' || strlen(line) < 2) continue;
    // A longer line is whole for what it says when its end is a comment or
    // the text after a section header; any other is skipped whole, so that
    // nothing of it is read as a line of its own.
    bool cut_comment = strchr(line, '#') != nullptr;
    // Cuts inside values too: "acc_name=Car #2" is stored as "Car" once the trailing blank is
    // trimmed.
    if (char* hash = strchr(line, '#')) *hash = 0;
    if (too_long && !cut_comment && line[0] != '[') {
      // This loop only finds the key's name for the log. The line is dropped whether or not one
      // matches.
      for (size_t i = 0; section && i < kKeyCount; i++) {
        if (strcmp(kKeys[i].section, section) != 0) continue;
        if (strncmp(line, kKeys[i].key, strlen(kKeys[i].key)) != 0) continue;
        ALOGE("config line %u: %s: longer than %d characters, skipped\n", lineno, kKeys[i].key,
              DAEMON_CONFIG_VALUE_MAX - 1);
        break;
      }
      continue;
    }
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\n' ||
                     line[n - 1] == '\r'))
      line[--n] = 0;
    if (line[0] == '[') {
      // An unknown header also ends the section before it, so its keys are not taken for that
      // section's.
      section = nullptr;
      for (const char* s : kSections) {
        if (strncmp(line, s, strlen(s)) == 0) {
          section = s;
          break;
        }
      }
    }
    if (!section) continue;
    for (size_t i = 0; i < kKeyCount; i++) {
      if (strcmp(kKeys[i].section, section) != 0) continue;
      size_t klen = strlen(kKeys[i].key);
      // For "log_level=3" klen is 9, the separator sits at index 9 and the value starts at index
      // 10. The separator can be any character.
      if (strncmp(line, kKeys[i].key, klen) != 0) continue;
      // One separator character after the key; a key alone has an empty value.
      const char* value = n > klen ? line + klen + 1 : "";
      // An empty value skips the number check and is stored, which leaves the key unset even if an
      // earlier line had given it one. Otherwise the last good line for a key wins.
      if (value[0] && daemon_config_number(kKeys[i].key, value, nullptr) == 0) {
        ALOGE("config line %u: %s: \"%.40s\" is not a number that fits it, the default stays\n",
              lineno, kKeys[i].key, value);
        break;
      }
      pthread_mutex_lock(&g_lock);
      snprintf(g_values[i], DAEMON_CONFIG_VALUE_MAX, "%s", value);
      pthread_mutex_unlock(&g_lock);
      break;
    }
  }
  fclose(f);
  return 1;
}

}  // extern "C"
