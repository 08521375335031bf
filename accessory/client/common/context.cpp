// The daemon's command line, the context setters and the device list.
#define LOG_TAG "appledevd"
#include <appledev/common.h>
#include <appledev/ipod_context.h>
#include <cutils/properties.h>
#include <dlfcn.h>
#include <getopt.h>
#include <hu/pathroot.h>
#include <hu/utf8.h>
#include <log/log.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// The do/while wrapper makes both log calls one statement, so the macro can stand under an if
// without braces, as set_context_usb_host_plugin uses it. The second call logs the function and
// line where the macro is used.
#define CTX_LOGE(...)                     \
  do {                                    \
    ALOGE(__VA_ARGS__);                   \
    ALOGE("  %s:%d", __func__, __LINE__); \
  } while (0)

namespace {

// Paths and words of the system: bytes as they are.
void copy_text(char* field, size_t width, const char* text) {
  // The fixed format keeps percent signs in the text from being read as conversions. The field
  // always ends in a zero, and longer text is cut to width - 1 bytes.
  snprintf(field, width, "%s", text ? text : "");
}

// A name a phone shows or sent: valid UTF-8, cut on a whole character.
void copy_name(char* field, size_t width, const char* text) {
  if (!text) text = "";
  hu_utf8_fix(text, strlen(text), field, width);
}

// The width of every text field of a device record.
constexpr size_t kDeviceText = sizeof(ipod_device_session::serial);
// ipod_device_text_set gets only a pointer to the field and takes kDeviceText as its size, so
// these three fields must stay equally wide.
static_assert(sizeof(ipod_device_session::name) == kDeviceText &&
              sizeof(ipod_device_session::bt_address) == kDeviceText);

// First whitespace-separated word of a system file into out; false on failure.
bool read_first_word(const char* system_path, char* out, size_t width) {
  std::string host = hu::path(system_path);
  FILE* f = fopen(host.c_str(), "r");
  if (!f) return false;
  char buf[256] = {};
  // The limit of 255 leaves room in buf for the terminating zero. Reading stops at whitespace, so
  // "My Car" gives "My"; an empty file gives no match, and out keeps its old content.
  bool ok = fscanf(f, "%255s", buf) == 1;
  fclose(f);
  if (ok) copy_text(out, width, buf);
  return ok;
}

// Printed in order by print_daemon_usage, which puts the program name where the null entry stands.
const char* const kUsage[] = {
    "\niPod-Daemon for IAP1/2 protocol:\n",
    "\nUsage:\n",
    nullptr,  // program line
    "Options\n",
    " -t device            Set target device (default is 'general')\n",
    "                      supported target devices\n",
    " -b mac_address       The mac address of the bluetooth component\n",
    " -i [1|2]             iAP protocol version to use\n",
    "                      Default value is 2\n",
    "                      If accessory does not support iAP2, the daemon will fallback to iAP1\n",
    " -e protocolName1,protocolName2,...   List of EAP protocol names\n",
    "                        - Example: com.apple.myComp,com.brackmoor.app\n",
    " -a app_ID            App match team ID\n",
    "                        - Example: 1A452B0205",
    " -l path              Path to a shared library implementing the USB host plugin header\n",
    " -m path              Path to a shared library implementing the Media Library plugin header\n",
    " -u                   Set unix domain socket path\n",
    " -d path              dump log message into specific destination\n",
    "                        - stdout (default)",
    "                        - /path/to/log-file\n",
    " -f path               Path to configuration file implementing for appledevd\n",
};

}  // namespace

extern "C" {

void print_daemon_usage(const char* program) {
  const char* name = program ? program : "appledevd";
  for (const char* line : kUsage) {
    if (line)
      fputs(line, stdout);
    else
      printf(" %s [options]\n\n", name);
  }
  printf("Example\n %s -v\n\n", name);
  fflush(stdout);
}

// Sets defaults, then applies each option as getopt delivers it, so those before a failing one
// stay in effect. Returns 0, or 1 after printing the usage. The setters for the EAP list, team ID
// and plug-ins release the old value first, and these fields get no default here, so ctx must
// arrive zeroed or filled by an earlier run.
int parse_arguments(int argc, char** argv, ipod_daemon_context* ctx) {
  copy_text(ctx->target_device, sizeof ctx->target_device, "general");
  copy_text(ctx->socket_name, sizeof ctx->socket_name, IPOD_DEFAULT_SOCKET_NAME);
  ctx->config_file_path[0] = 0;
  memset(ctx->bt_address, 0, 6);
  ctx->vehicle_engine_type = -1;

  const char* program = argc > 0 ? argv[0] : "appledevd";
  optind = 0;  // full reset: the parser may run more than once in a process
  int c;
  while ((c = getopt(argc, argv, IPOD_DAEMON_OPTIONS)) != -1) {
    bool ok = true;
    switch (c) {
      case 't':
        copy_text(ctx->target_device, sizeof ctx->target_device, optarg);
        break;
      case 'u':
        copy_text(ctx->socket_name, sizeof ctx->socket_name, optarg);
        break;
      case 'f':
        copy_text(ctx->config_file_path, sizeof ctx->config_file_path, optarg);
        break;
      case 'd':
        if (strcmp(optarg, "stdout") == 0) {
          _log_fp = stdout;
        } else {
          // Stdout and stderr are left open because other code of the process still prints to
          // them.
          if (_log_fp && _log_fp != stdout && _log_fp != stderr) fclose(_log_fp);
          _log_fp = fopen(optarg, "w");
        }
        break;
      case 'b':
        ok = set_context_bt_address(ctx, optarg) != 0;
        // The name is read only after the address was accepted. Its result is ignored, so an
        // unreadable name does not stop the start.
        if (ok) set_context_bt_name(ctx);
        break;
      case 'i':
        set_context_highest_protocol_mode(ctx, optarg);
        break;
      case 'e':
        set_context_eap(ctx, optarg);
        break;
      case 'a':
        ok = set_context_app_match_team_id(ctx, optarg) != 0;
        break;
      case 'l':
        // Only 0 counts as failure here; the setter's -1 lets parsing go on.
        ok = set_context_usb_host_plugin(ctx, optarg) != 0;
        break;
      case 'm':
        ok = set_context_media_library_plugin(ctx, optarg) != 0;
        break;
      // The option string accepts h but no case handles it, so it lands here together with the '?'
      // that getopt returns for an unknown option or a missing argument.
      default:
        ok = false;
        break;
    }
    if (!ok) {
      print_daemon_usage(program);
      return 1;
    }
  }
  return 0;
}

// The word "localhost" asks for the address of the local adapter hci0. Other text is stored
// without a format check, and null becomes an empty address. Returns 0 only when the adapter's
// file gives no address.
int set_context_bt_address(ipod_daemon_context* ctx, const char* text) {
  if (!text) text = "";
  if (strcmp(text, "localhost") != 0) {
    copy_text(ctx->bt_address, sizeof ctx->bt_address, text);
    return 1;
  }
  if (!read_first_word("/sys/class/bluetooth/hci0/address", ctx->bt_address,
                       sizeof ctx->bt_address)) {
    printf("CONFIG ERROR: Unable to read BlueTooth hci0 MAC address from "
           "/sys/class/bluetooth/hci0/address\n");
    printf("CONFIG ERROR: Please provide BlueTooth MAC address in hex format\n");
    return 0;
  }
  return 1;
}

int set_context_bt_name(ipod_daemon_context* ctx) {
  // On failure bt_name keeps its former value, because read_first_word writes only after a
  // successful read.
  if (!read_first_word("/sys/class/bluetooth/hci0/name", ctx->bt_name, sizeof ctx->bt_name)) {
    printf("CONFIG ERROR: Unable to read BlueTooth hci0 name from "
           "/sys/class/bluetooth/hci0/name \n");
    return 0;
  }
  printf("\n ######### NAME : %s \n", ctx->bt_name);
  return 1;
}

// Null entries, such as the one for a leading comma, are accepted by free. Resetting the pointer
// and the count allows a second call without a double free.
void free_context_eap(ipod_daemon_context* ctx) {
  for (int i = 0; i < ctx->eap_protocol_count; i++) free(ctx->eap_protocols[i]);
  free(ctx->eap_protocols);
  ctx->eap_protocols = nullptr;
  ctx->eap_protocol_count = 0;
}

// Replaces the list with the comma-separated names in text; null just clears it. A leading comma
// is kept as one null entry, while other empty names are dropped: ",a,,b" has length 5, reserves 7
// slots and fills 3 of them with null, "a" and "b".
int set_context_eap(ipod_daemon_context* ctx, const char* text) {
  free_context_eap(ctx);
  if (!text) return 1;
  size_t len = strlen(text);
  // At most one entry per character, plus the leading empty one.
  ctx->eap_protocols = static_cast<char**>(calloc(len + 2, sizeof(char*)));
  if (!ctx->eap_protocols) return 1;
  if (text[0] == ',') ctx->eap_protocols[ctx->eap_protocol_count++] = nullptr;
  const char* p = text;
  while (*p) {
    const char* comma = strchr(p, ',');
    size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
    if (n > 0) ctx->eap_protocols[ctx->eap_protocol_count++] = strndup(p, n);
    if (!comma) break;
    p = comma + 1;
  }
  return 1;
}

// The old ID is freed first, so a rejected text leaves none set. Empty text clears the ID and
// counts as success; otherwise exactly 10 bytes are required, as in "1A452B0205".
int set_context_app_match_team_id(ipod_daemon_context* ctx, const char* text) {
  free(ctx->app_match_team_id);
  ctx->app_match_team_id = nullptr;
  if (!text || !text[0]) return 1;
  if (strlen(text) == 10) {
    ctx->app_match_team_id = strdup(text);
    return 1;
  }
  CTX_LOGE("app_match_team_id most have exactly 10 characters\n");
  return 0;
}

// Returns 1 with the plug-in loaded, 0 when loading failed and USB was already set to host, and -1
// when host mode was only now requested or the plug-in's own init failed.
int set_context_usb_host_plugin(ipod_daemon_context* ctx, const char* path) {
  void* h = path && path[0] ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!h) {
    CTX_LOGE("CONFIG ERROR: Unable to load USB host plugin library. from %s \n\n",
             path ? path : "");
    char value[PROPERTY_VALUE_MAX] = {};
    property_get("sys.usb.config", value, "");
    if (strcmp(value, "host") == 0) return 0;
    // Both requests go through system properties; ctl.stop asks Android's init to stop the named
    // service. A refused request is only logged and the result stays -1.
    if (property_set("sys.usb.config", "host") != 0)
      CTX_LOGE("cannot set sys.usb.config to host: %s\n", strerror(errno));
    if (property_set("ctl.stop", "mdnsd_carplay") != 0)
      CTX_LOGE("cannot ask for mdnsd_carplay's stop: %s\n", strerror(errno));
    return -1;
  }
  // The old library is closed only after the new one has opened, so a failed load leaves the
  // previous plug-in in use. Reloading the same path also works, since dlopen counts references.
  if (ctx->usb_host.handle) dlclose(ctx->usb_host.handle);
  ipod_usb_host_plugin& u = ctx->usb_host;
  u = {};
  u.handle = h;
  // dlsym gives null for a function the library lacks, so each pointer needs a check before it is
  // called, as done below for ipod_platform_init.
  u.ipod_platform_init = reinterpret_cast<int (*)()>(dlsym(h, "ipod_platform_init"));
  u.ipod_is_host_mode_supported =
      reinterpret_cast<int (*)()>(dlsym(h, "ipod_is_host_mode_supported"));
  u.ipod_to_host_mode = reinterpret_cast<int (*)()>(dlsym(h, "ipod_to_host_mode"));
  u.ipod_to_device_mode = reinterpret_cast<int (*)()>(dlsym(h, "ipod_to_device_mode"));
  u.ipod_is_host_mode_connected =
      reinterpret_cast<int (*)()>(dlsym(h, "ipod_is_host_mode_connected"));
  // The handle is already stored in ctx, so a plug-in whose init fails stays loaded until it is
  // replaced or unload_context_plugins runs.
  if (u.ipod_platform_init && u.ipod_platform_init() < 0) {
    printf("CONFIG ERROR: USB init mode is not host mode \n");
    return -1;
  }
  return 1;
}

int set_context_media_library_plugin(ipod_daemon_context* ctx, const char* path) {
  void* h = path && path[0] ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!h) {
    // With a null or empty path dlopen was not called and there may be no error text; the fallback
    // avoids printing a null string.
    const char* err = dlerror();
    printf("CONFIG ERROR: Unable to load media library plugin. Error: %s\n\n",
           err ? err : "no path");
    return 0;
  }
  if (ctx->media_library.handle) dlclose(ctx->media_library.handle);
  ipod_media_library_plugin& m = ctx->media_library;
  // Clears the old entry points, which would otherwise point into the library just closed.
  m = {};
  m.handle = h;
  auto sym = [h](const char* name) { return dlsym(h, name); };
  m.get_media_library_last_known_revision =
      sym("ipod_media_library_get_media_library_last_known_revision");
  m.insert_media_library_if_not_exists = sym("ipod_media_library_insert_media_library_if_not_exists");
  m.update_media_library_last_known_revision =
      sym("ipod_media_library_update_media_library_last_known_revision");
  m.insert_track = sym("ipod_media_library_insert_track");
  m.insert_playlist = sym("ipod_media_library_insert_playlist");
  m.insert_track_playlist = sym("ipod_media_library_insert_track_playlist");
  m.delete_media_item = sym("ipod_media_library_delete_media_item");
  m.delete_media_playlist = sym("ipod_media_library_delete_media_playlist");
  m.delete_media_tracks_playlist = sym("ipod_media_library_delete_media_tracks_playlist");
  // Only the entry points with a declared function type are cast; the others stay untyped
  // pointers, to be cast before a call. A missing symbol is stored as null and does not fail the
  // load.
  m.get_items_current_category = reinterpret_cast<ipod_ml_get_items_current_category_fn>(
      sym("ipod_media_library_get_items_current_category"));
  m.get_collection_id =
      reinterpret_cast<ipod_ml_get_collection_id_fn>(sym("ipod_media_library_get_collection_id"));
  m.get_tracks_info_current_filter = reinterpret_cast<ipod_ml_get_tracks_info_current_filter_fn>(
      sym("ipod_media_library_get_tracks_info_current_filter"));
  m.reset_database_for_mlid = sym("ipod_media_library_reset_database_for_mlid");
  m.start_transaction = sym("ipod_media_library_start_transaction");
  m.end_transaction = sym("ipod_media_library_end_transaction");
  m.init = sym("ipod_media_library_init");
  m.finish = sym("ipod_media_library_finish");
  return 1;
}

// No plug-in function may be running or be called later through a saved pointer. Clearing both
// records removes the stale entry points and makes a repeated call do nothing.
void unload_context_plugins(ipod_daemon_context* ctx) {
  if (ctx->usb_host.handle) dlclose(ctx->usb_host.handle);
  if (ctx->media_library.handle) dlclose(ctx->media_library.handle);
  ctx->usb_host = {};
  ctx->media_library = {};
}

int set_context_media_library_db_path(ipod_daemon_context* ctx, const char* text) {
  copy_text(ctx->media_library_db_path, sizeof ctx->media_library_db_path, text);
  return 1;
}

int set_context_artwork_path(ipod_daemon_context* ctx, const char* text) {
  copy_text(ctx->artwork_path, sizeof ctx->artwork_path, text);
  return 1;
}

int set_context_vehicle_information_component_name(ipod_daemon_context* ctx, const char* text) {
  copy_name(ctx->vehicle_component_name, sizeof ctx->vehicle_component_name, text);
  return 1;
}

// Empty text returns 0 and keeps the current value. Text that does not start with a number is
// stored as 0, because atoi reports no error.
int set_context_vehicle_information_component_engine_type(ipod_daemon_context* ctx,
                                                           const char* text) {
  if (!text || !text[0]) return 0;
  ctx->vehicle_engine_type = atoi(text);
  return 1;
}

int set_context_vehicle_information_component_displayName(ipod_daemon_context* ctx,
                                                          const char* text) {
  copy_name(ctx->vehicle_display_name, sizeof ctx->vehicle_display_name, text);
  return 1;
}

int set_context_accessory_wifi_ssid(ipod_daemon_context* ctx, const char* text) {
  copy_name(ctx->accessory_wifi_ssid, sizeof ctx->accessory_wifi_ssid, text);
  return 1;
}

int set_context_accessory_wifi_passphrase(ipod_daemon_context* ctx, const char* text) {
  // Copied as plain bytes, since the UTF-8 repair of copy_name could change the passphrase.
  copy_text(ctx->accessory_wifi_passphrase, sizeof ctx->accessory_wifi_passphrase, text);
  return 1;
}

// Values below 1 are raised to 1, and there is no upper limit: "0" and "x" give 1, "2" gives 2,
// "5" stays 5. Empty text keeps the current mode.
int set_context_highest_protocol_mode(ipod_daemon_context* ctx, const char* text) {
  if (!text || !text[0]) return 0;
  int v = atoi(text);
  ctx->highest_protocol_mode = v < 1 ? 1 : v;
  return 1;
}

// Builds an array with one hash per device. The context mutex is held for the whole walk so that
// the list cannot change under it. The caller owns the result and releases it with serialize_free.
serialize_value* get_current_devices(ipod_daemon_context* ctx) {
  serialize_value* list = serialize_array();
  pthread_mutex_lock(&ctx->mutex);
  for (ipod_device_session* d = ctx->devices; d; d = d->next) {
    serialize_value* h = serialize_hash();
    char text[256];
    // Takes the device's text_mutex inside the context mutex, which is the allowed order. The
    // local copy lets the value be built after the text lock is released.
    ipod_device_text_copy(d, d->serial, text, sizeof text);
    serialize_hash_add(h, "serial", serialize_string(text));
    ipod_device_text_copy(d, d->name, text, sizeof text);
    serialize_hash_add(h, "name", serialize_string(text));
    // A device without a session reports 0 for both fields.
    serialize_hash_add(h, "used", serialize_int(d->session ? d->session->use_count : 0));
    serialize_hash_add(h, "extended", serialize_int(d->session ? d->session->extended : 0));
    serialize_hash_add(h, "protocolinuse", serialize_int(d->protocol_in_use));
    // Clients see other transport numbers than the record holds: 0 is USB, 1 USB with the device
    // as host, 2 Bluetooth and 3 CarPlay. Fields that do not apply stay -1, so a USB device at bus
    // 1, address 4 reports transport 0, bus 1, address 4 and rfcommId -1.
    int transport = -1, bus = -1, address = -1, rfcomm = -1;
    switch (d->transport) {
      case IPOD_TRANSPORT_BLUETOOTH:
        transport = 2;
        rfcomm = d->rfcomm_id;
        break;
      case IPOD_TRANSPORT_USB:
        if (d->usb_host_mode == 1) {
          transport = 1;
        } else {
          transport = 0;
          bus = d->usb_bus;
          address = d->usb_address;
        }
        break;
      case IPOD_TRANSPORT_CARPLAY:
        transport = 3;
        break;
      default:
        break;
    }
    serialize_hash_add(h, "transport", serialize_int(transport));
    serialize_hash_add(h, "bus", serialize_int(bus));
    serialize_hash_add(h, "address", serialize_int(address));
    serialize_hash_add(h, "rfcommId", serialize_int(rfcomm));
    // The list takes ownership of the hash, which already owns its values, so neither is freed
    // here.
    serialize_array_add(list, h);
  }
  pthread_mutex_unlock(&ctx->mutex);
  return list;
}

// The field must be the serial, name or bt_address of d itself, because its width is assumed and
// d's text_mutex is the lock that guards it.
void ipod_device_text_set(ipod_device_session* d, char* field, const char* text) {
  if (!text) text = "";
  // The texts come from the phone or its transport: kept as valid UTF-8, a
  // text longer than the field cut on a whole character.
  // Valid text that fits is copied as it is: a phone's serial is never lost
  // for want of memory for a conversion it does not need.
  const size_t len = strlen(text);
  pthread_mutex_lock(&d->text_mutex);
  // The strict comparison leaves room for the zero: 255 bytes are copied with len + 1, while 256
  // bytes go to the fixing branch and are cut.
  if (len < kDeviceText && hu_utf8_valid(text, len)) {
    memcpy(field, text, len + 1);
  } else {
    hu_utf8_fix(text, len, field, kDeviceText);
  }
  pthread_mutex_unlock(&d->text_mutex);
}

// The lock is held during the copy so that a writer cannot change the field halfway. With size 0
// there is no room even for the terminating zero, so out is left untouched.
void ipod_device_text_copy(ipod_device_session* d, const char* field, char* out, size_t size) {
  if (!size) return;
  pthread_mutex_lock(&d->text_mutex);
  copy_name(out, size, field);
  pthread_mutex_unlock(&d->text_mutex);
}

void ipod_device_bt_address(ipod_device_session* d, char* out, size_t size) {
  if (!size) return;
  // Makes the result an empty string when d is null or no address is found.
  out[0] = 0;
  if (d) ipod_device_text_copy(d, d->bt_address, out, size);
  ipod_daemon_context* ctx = d ? d->context : nullptr;
  // The device's own address wins. Otherwise the context mutex is taken only now, after
  // ipod_device_text_copy has released text_mutex, because no lock may be taken under that one.
  if (out[0] || !ctx) return;
  pthread_mutex_lock(&ctx->mutex);
  copy_text(out, size, ctx->bt_address);
  pthread_mutex_unlock(&ctx->mutex);
}

}  // extern "C"
