#pragma once
// The configuration store read from the daemon's INI file, and the accessory
// identity that identification presents to a device.
#include <stdint.h>

#define DAEMON_CONFIG_VALUE_MAX 1024

typedef struct accessory_identity {
  char name[DAEMON_CONFIG_VALUE_MAX];
  char manufacturer[DAEMON_CONFIG_VALUE_MAX];
  char model[DAEMON_CONFIG_VALUE_MAX];
  char serial_number[DAEMON_CONFIG_VALUE_MAX];
  char firmware_version[DAEMON_CONFIG_VALUE_MAX];
  char hardware_version[DAEMON_CONFIG_VALUE_MAX];
  int32_t usb_vendor_id;
  int32_t usb_product_id;
} accessory_identity;

// How clients may read or change a key.
enum daemon_config_get_kind { CONFIG_GET_NO, CONFIG_GET_TEXT, CONFIG_GET_INT, CONFIG_GET_VERSION };
enum daemon_config_set_kind {
  CONFIG_SET_NO,
  CONFIG_SET_STORE,        // store only
  CONFIG_SET_INT_STORE,    // decimal text of the integer
  CONFIG_SET_CONTEXT,      // store, then the context setter
  CONFIG_SET_WHEN_BOUND,   // store, then the setter when the client is bound
  CONFIG_SET_INT_WHEN_BOUND,
  CONFIG_SET_REFUSED,      // plug-in paths: never from a client
};

typedef struct daemon_config_key {
  const char* section;
  const char* key;
  enum daemon_config_get_kind get;
  enum daemon_config_set_kind set;
} daemon_config_key;

extern "C" {

extern accessory_identity g_accessory_identity;

// 1 when the file was opened, 0 otherwise (identity then filled from defaults).
int daemon_config_read(const char* path);
void daemon_config_fill_identity(void);
// Empties the store (a new read starts from nothing).
void daemon_config_clear(void);
// The key's row, or none.
const daemon_config_key* daemon_config_find(const char* key);
// Copies a non-empty value into out (DAEMON_CONFIG_VALUE_MAX); 1, or 0 when empty.
int daemon_config_get(const char* key, char* out);
// The stored text (empty for none); valid until the key changes.
const char* daemon_config_value(const char* key);
// Stores a non-empty text; 1, or 0 for empty/absent text, an unknown key or
// a key read as a number whose text is not one that fits it (logged).
int daemon_config_set(const char* key, const char* text);
// For a key read as a number: 1 and *out (may be none) when text is a
// decimal number that fits the key's field, else 0; -1 for any other key.
int daemon_config_number(const char* key, const char* text, int32_t* out);
// Stores the decimal text of an integer.
int daemon_config_set_int(const char* key, int value);
// Decimal value of a key's text (0 for empty).
int daemon_config_get_int(const char* key);
// Splits a "major.minor.revision" value; missing parts are 0.
void daemon_config_get_version(const char* key, int* major, int* minor, int* revision);
int config_get_radio_tag_file_path(char* out);
int config_get_max_devices(void);
}
