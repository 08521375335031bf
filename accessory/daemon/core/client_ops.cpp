// Client operations: device list, diagnostics, configuration, CarPlay start,
// accessory Wi-Fi configuration and media-library queries.
#define LOG_TAG "appledevd"
#include <event2/event.h>
#include <hu/peercheck.h>
#include <hu/nothrow.h>
#include <inttypes.h>
#include <log/log.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core_internal.h"
#include <appledevd/config.h>
#include <appledevd/usb.h>

namespace {

// Most items or tracks one answer carries. A request whose answer would hold
// more is refused, never cut short: the client asks for such a list in windows.
constexpr int kMaxQueryLimit = 8192;
const char kListTooLong[] = "list longer than 8192 items: ask for it in windows";

// Requests come from clients, so the helpers below test an element's type before reading it.
bool is_text(const serialize_value* v) { return serialize_type(v) == SERIALIZE_TYPE_STRING; }
bool is_int(const serialize_value* v) { return serialize_type(v) == SERIALIZE_TYPE_INT; }

// The text of element i of an array request, or none.
const char* text_at(const serialize_value* req, uint32_t i) {
  // The request itself may be something other than an array, so its type is tested before any
  // element is fetched. Callers treat the returned text as borrowed: none of them frees it.
  if (serialize_type(req) != SERIALIZE_TYPE_ARRAY) return nullptr;
  serialize_value* v = serialize_array_get(req, i);
  return is_text(v) ? serialize_get_string(v) : nullptr;
}

// Writes `out` only on success, so a caller's starting value stays in place when the element is
// not an integer.
bool int_at(const serialize_value* req, uint32_t i, int* out) {
  if (serialize_type(req) != SERIALIZE_TYPE_ARRAY) return false;
  serialize_value* v = serialize_array_get(req, i);
  if (!is_int(v)) return false;
  *out = serialize_get_int(v);
  return true;
}

// n filter texts from element `first` on; false when malformed.
bool filters_at(const serialize_value* req, uint32_t first, int n, std::vector<char*>* out) {
  // A negative n is refused here, before the cast to unsigned below could turn it into a huge
  // count.
  if (serialize_type(req) != SERIALIZE_TYPE_ARRAY || n < 0) return false;
  uint32_t count = serialize_array_count(req);
  // Testing `first` against count keeps the subtraction from wrapping, and subtracting avoids a
  // sum that could overflow. With 5 elements and first 3, n = 2 passes (2 > 2 is false) and n = 3
  // is refused.
  if (first > count || static_cast<uint32_t>(n) > count - first) return false;
  for (int k = 0; k < n; k++) {
    const char* t = text_at(req, first + static_cast<uint32_t>(k));
    // A failure part way leaves the earlier texts in `out`; callers then skip the plug-in call, so
    // the partial list is not used.
    if (!t) return false;
    // The vector holds pointers into the request, not copies, so it must not outlive the request.
    // The cast only drops const to suit the plug-in's parameter. Growing the vector may throw,
    // which media_query turns into an error answer.
    out->push_back(const_cast<char*>(t));
  }
  return true;
}

// A device's serial and name, copied whole under its text lock.
void add_texts(serialize_value* h, ipod_device_session* d) {
  // One buffer serves both texts and is gone on return, so this relies on serialize_string keeping
  // its own copy.
  char text[256];
  ipod_device_text_copy(d, d->serial, text, sizeof text);
  serialize_hash_add(h, "serial", serialize_string(text));
  ipod_device_text_copy(d, d->name, text, sizeof text);
  serialize_hash_add(h, "name", serialize_string(text));
}

// Describes one device for the hello answer. The caller holds the context mutex while it walks the
// device list. A device without a session reports extended as 0.
serialize_value* hello_device(ipod_device_session* d) {
  serialize_value* h = serialize_hash();
  add_texts(h, d);
  serialize_hash_add(h, "used", serialize_int(1));
  serialize_hash_add(h, "extended", serialize_int(d->session ? d->session->extended : 0));
  serialize_hash_add(h, "protocolinuse", serialize_int(ipod_device_protocol(d)));
  add_transport_fields(h, d);
  return h;
}

// Both fields carry result codes: -1 for a malformed request or a key that cannot be set, -10 for
// a change that is refused, otherwise what the store and the context setter returned.
serialize_value* config_answer(int cfg, int ctx) {
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "config_updated_cfg", serialize_int(cfg));
  serialize_hash_add(h, "config_updated_ctx", serialize_int(ctx));
  return h;
}

// A media-library query needs a bound device; the answer goes out as a
// deferred reply. `run` fills the answer under the device mutex.
template <typename Run>
ipod_packet* media_query(ipod_client* c, ipod_packet* req, Run run) {
  // Without a device the error goes back as the return value and no deferred reply is prepared. On
  // every other path the answer leaves through send_client_reply and the function returns null, so
  // a request is not answered twice.
  ipod_device_session* d = c->device;
  if (!d) {
    serialize_value* h = serialize_hash();
    serialize_hash_add(h, "error", serialize_string("client session is not opened"));
    return client_reply_new(req, h, 1);
  }
  // Held from preparing the reply until it is sent, so `run` has the device's media-library fields
  // to itself under this lock. There must be no return between here and the unlock.
  pthread_mutex_lock(&d->mutex);
  client_prepare_reply(c, req, req->code);
  const ipod_media_library_plugin& ml = c->context->media_library;
  // An empty library uid does not stop the query: `run` is still called and skips the plug-in, so
  // the client gets a zero count or an empty id rather than an error.
  bool usable = d->media_library_uid[0] != 0;
  // A query short of memory throws before it asked the plug-in (its filter
  // list): the client is answered so, the mutex never left held.
  bool done = false;
  // An exception escaping here would skip the unlock below. `done` is set as the last step, so it
  // tells a throw apart from any value `run` may return.
  serialize_value* answer = hu::no_throw<serialize_value*>(nullptr, [&] {
    serialize_value* r = run(d, ml, usable);
    done = true;
    return r;
  });
  if (!done) {
    ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "client %u: no memory for a media-library query, refused\n", c->id);
    answer = serialize_hash();
    serialize_hash_add(answer, "error", serialize_string("out of memory"));
  }
  send_client_reply(c, answer);
  pthread_mutex_unlock(&d->mutex);
  return nullptr;
}

// A negative limit asks for everything: it reads as the largest window.
// What the plug-in is asked for: the limit, or one past the most an answer
// carries for a negative limit (all) or a larger one, so that a list too long
// for one answer shows itself.
int query_limit(int limit) {
  // For example, -1 and 9000 both become 8193, while 50 and 8192 stay as they are. A library of
  // 10000 items asked for with -1 then yields a count of 8193, which is over 8192 and is refused.
  return limit < 0 || limit > kMaxQueryLimit ? kMaxQueryLimit + 1 : limit;
}
// Only the lower end is bounded, so -5 becomes 0; an offset past the end of the list goes to the
// plug-in unchanged.
int clamp_offset(int offset) { return offset < 0 ? 0 : offset; }

// The refusal is a hash with an "error" entry where a successful list query returns an array, so a
// client can tell them apart by type.
serialize_value* list_refused() {
  ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "media-library query refused: %s\n", kListTooLong);
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "error", serialize_string(kListTooLong));
  return h;
}

}  // namespace

extern "C" {

// Builds the reply from the request now, without a payload, for send_client_reply to complete
// later. A client holds one prepared reply at a time: preparing another frees the one before it,
// so each prepare should be followed by its send.
void client_prepare_reply(ipod_client* c, const ipod_packet* req, int code) {
  ipod_packet_free(c->prepared);
  c->prepared = client_reply_new(req, nullptr, 0);
  c->pending = code;
}

// Gate for requests that change the daemon or its devices. `what` is used only in the log line, so
// it should read well after "is not allowed to".
int client_peer_allowed(ipod_client* c, const char* what) {
  const char* list = daemon_config_value("client_allowed_uids");
  // A uid of -1 is refused before the list is consulted, so no list entry can admit it. The list
  // is looked up on each call rather than kept.
  if (c->uid != static_cast<uid_t>(-1) && hu_uid_allowed(c->uid, list)) return 1;
  ALOG(LOG_WARN, APPLEDEVD_CLIENT_TAG, "client %u (uid %d) is not allowed to %s\n", c->id,
       static_cast<int>(c->uid), what);
  return 0;
}

// The request's value is ignored. With no devices the answer is an empty array, not an error.
ipod_packet* client_handle_hello(ipod_client* c, ipod_packet* req, serialize_value*) {
  ipod_daemon_context* ctx = c->context;
  serialize_value* list = serialize_array();
  // The lock covers the whole walk, as it protects both the list links and the sessions read by
  // hello_device. The reply is built after it is released.
  pthread_mutex_lock(&ctx->mutex);
  for (ipod_device_session* d = ctx->devices; d; d = d->next)
    serialize_array_add(list, hello_device(d));
  pthread_mutex_unlock(&ctx->mutex);
  return client_reply_new(req, list, 1);
}

ipod_packet* client_health_examine(ipod_client* c, ipod_packet* req, serialize_value* value) {
  ipod_daemon_context* ctx = c->context;
  const char* cmd = text_at(value, 0);
  // A missing command, an unknown one and a refused one all end the same way: null is returned and
  // no answer is made.
  if (!cmd) return nullptr;
  if (strcmp(cmd, "quit") == 0) {
    if (!client_peer_allowed(c, "quit")) return nullptr;
    appledevd_quit_after(ctx, 1000);
    // The client is only marked for closing here; the handler itself closes nothing and sends no
    // answer to "quit".
    c->close_requested = 1;
    return nullptr;
  }
  if (strcmp(cmd, "iap-state") == 0) {
    serialize_value* list = serialize_array();
    // Unlike "quit" and "usb-submit", this query only reads state and needs no permission.
    pthread_mutex_lock(&ctx->mutex);
    for (ipod_device_session* d = ctx->devices; d; d = d->next) {
      serialize_value* h = serialize_hash();
      add_texts(h, d);
      serialize_hash_add(h, "iap-state", serialize_int(d->iap_state));
      serialize_hash_add(h, "session-id",
                         serialize_int(d->session ? static_cast<int>(d->session->number) : 0));
      serialize_hash_add(h, "used", serialize_int(1));
      serialize_hash_add(h, "extended", serialize_int(d->session ? d->session->extended : 0));
      serialize_array_add(list, h);
    }
    pthread_mutex_unlock(&ctx->mutex);
    return client_reply_new(req, list, 1);
  }
  if (strcmp(cmd, "usb-submit") == 0) {
    if (!client_peer_allowed(c, "usb-submit")) return nullptr;
    // Starts as success, so a list with no USB transfers at all answers 1.
    int ok = 1;
    pthread_mutex_lock(&ctx->mutex);
    for (ipod_device_session* d = ctx->devices; d; d = d->next) {
      if (!d->has_usb_transfer) continue;
      int r = ipod_usb_submit_device(d);
      if (r != 0) {
        ALOGE("Couldn't succeed to submit_transfer : %d\n", r);
        ALOGE("  %s:%d", __func__, __LINE__);
        ok = 0;
        // The first failure ends the walk. With three USB devices and a failure on the second, the
        // first has been submitted, the third is not tried, and the answer is 0. Leaving by break
        // rather than return still reaches the unlock.
        break;
      }
    }
    pthread_mutex_unlock(&ctx->mutex);
    return client_reply_new(req, serialize_int(ok), 1);
  }
  return nullptr;
}

ipod_packet* client_get_config(ipod_client* c, ipod_packet* req, serialize_value* value) {
  // Every path below fills the one hash and sends it through the prepared reply, so the handler
  // returns null.
  client_prepare_reply(c, req, IPOD_FN_GET_CONFIG);
  serialize_value* h = serialize_hash();
  const char* key = text_at(value, 0);
  const daemon_config_key* row = daemon_config_find(key);
  char v[DAEMON_CONFIG_VALUE_MAX];
  // Error code -1 means the key is unknown or may not be read; the last branch uses 0 for a
  // readable key for which no value was obtained.
  if (!row || row->get == CONFIG_GET_NO) {
    serialize_hash_add(h, "config_val_errorcode", serialize_int(-1));
  } else if (row->get == CONFIG_GET_INT) {
    // Integers are sent as decimal text, so "config_val" is a string whatever the key's type.
    char text[32];
    snprintf(text, sizeof text, "%d", daemon_config_get_int(key));
    serialize_hash_add(h, "config_val", serialize_string(text));
  } else if (row->get == CONFIG_GET_VERSION) {
    int major, minor, revision;
    daemon_config_get_version(key, &major, &minor, &revision);
    char text[64];
    snprintf(text, sizeof text, "%d, %d, %d", minor, major, revision);
    serialize_hash_add(h, "config_val", serialize_string(text));
    serialize_hash_add(h, "config_val_major", serialize_int(major));
    serialize_hash_add(h, "config_val_minor", serialize_int(minor));
    serialize_hash_add(h, "config_val_revision", serialize_int(revision));
  } else if (daemon_config_get(key, v)) {
    serialize_hash_add(h, "config_val", serialize_string(v));
  } else {
    serialize_hash_add(h, "config_val_errorcode", serialize_int(0));
  }
  send_client_reply(c, h);
  return nullptr;
}

ipod_packet* client_set_config(ipod_client* c, ipod_packet* req, serialize_value* value) {
  ipod_daemon_context* ctx = c->context;
  client_prepare_reply(c, req, IPOD_FN_SET_CONFIG);
  const char* key = text_at(value, 0);
  const char* text = text_at(value, 1);
  // The order of checks decides the answer: a malformed request gets -1 from anyone, then a client
  // without permission gets -10 whatever key it named, and only then is the key looked up.
  if (!key || !text) {
    send_client_reply(c, config_answer(-1, -1));
    return nullptr;
  }
  if (!client_peer_allowed(c, "change the configuration")) {
    send_client_reply(c, config_answer(-10, -10));
    return nullptr;
  }
  const daemon_config_key* row = daemon_config_find(key);
  if (!row || row->set == CONFIG_SET_NO) {
    ALOGE("Config key %s is not valid and cannot be set.\n", key);
    ALOGE("  %s:%d", __func__, __LINE__);
    send_client_reply(c, config_answer(-1, -1));
    return nullptr;
  }
  if (row->set == CONFIG_SET_REFUSED) {
    // Plug-ins come only from the command line and the file: no client may
    // make the daemon load code.
    ALOG(LOG_WARN, APPLEDEVD_CLIENT_TAG, "client %u: %s cannot be changed at run time\n", c->id,
         key);
    send_client_reply(c, config_answer(-10, -10));
    return nullptr;
  }
  bool bound = c->device != nullptr;
  // These stand for nothing stored and no context setter result. They are what the client sees if
  // no later step replaces them, for example when "abc" is sent for an integer key.
  int cfg = 0, ctxr = -1;
  switch (row->set) {
    case CONFIG_SET_INT_STORE:
    case CONFIG_SET_INT_WHEN_BOUND: {
      // A text that is not a number of the key's field stores nothing.
      int32_t v = 0;
      // An empty text for an integer key stores nothing and logs nothing. `v` is used only when
      // the conversion returned 1. The store does not depend on a bound device, even for
      // CONFIG_SET_INT_WHEN_BOUND; only the context update further down does.
      if (text[0] && daemon_config_number(key, text, &v) == 1)
        cfg = daemon_config_set_int(key, v);
      else if (text[0])
        ALOGE("Config key %s: \"%.40s\" is not a number that fits it, nothing stored\n", key,
              text);
      break;
    }
    default:
      cfg = daemon_config_set(key, text);
      break;
  }
  // The running context is touched only after the store reported 1, so it does not take on a value
  // the configuration rejected.
  if (cfg == 1) {
    // The context setters get the value read back from the configuration, not the client's text,
    // so the two agree.
    const char* stored = daemon_config_value(key);
    // Keys of this kind reach the context whether or not a device is bound, and their setter's
    // result is reported. A key added with this kind needs its own branch here, or the client gets
    // -1 for the context part.
    if (row->set == CONFIG_SET_CONTEXT) {
      if (strcmp(key, "bt_mac_address") == 0) {
        pthread_mutex_lock(&ctx->mutex);  // links read it while they identify
        ctxr = set_context_bt_address(ctx, stored);
        pthread_mutex_unlock(&ctx->mutex);
      } else if (strcmp(key, "eap_protocol") == 0) {
        ctxr = set_context_eap(ctx, stored);
      } else if (strcmp(key, "app_match_team_id") == 0) {
        ctxr = set_context_app_match_team_id(ctx, stored);
      }
    } else if (bound && (row->set == CONFIG_SET_WHEN_BOUND || row->set == CONFIG_SET_INT_WHEN_BOUND)) {
      // The setters in this group report nothing to the client: "config_updated_ctx" stays -1 even
      // after they ran. Without a bound device the value is stored but the context is left alone.
      if (strcmp(key, "media_library_db_path") == 0)
        set_context_media_library_db_path(ctx, stored);
      else if (strcmp(key, "artwork_path") == 0)
        set_context_artwork_path(ctx, stored);
      else if (strcmp(key, "vehicleInformation_name") == 0)
        set_context_vehicle_information_component_name(ctx, stored);
      else if (strcmp(key, "vehicleInformation_engineType") == 0)
        set_context_vehicle_information_component_engine_type(ctx, stored);
      else if (strcmp(key, "vehicleInformation_displayName") == 0)
        set_context_vehicle_information_component_displayName(ctx, stored);
    }
  }
  // Runs whenever the store step was reached, even if it stored nothing; the early returns above
  // skip it.
  daemon_config_fill_identity();
  send_client_reply(c, config_answer(cfg, ctxr));
  return nullptr;
}

ipod_packet* client_notify_attached(ipod_client* c, ipod_packet*, serialize_value*) {
  // No answer is sent either way, so a refused client learns of it only through the daemon's log.
  if (client_peer_allowed(c, "start the CarPlay connection")) role_switched(c->context, 1);
  return nullptr;
}

ipod_packet* iap2_client_send_accessory_wifi_configuration_information(ipod_client* c,
                                                                        ipod_packet*,
                                                                        serialize_value* value) {
  ipod_daemon_context* ctx = c->context;
  // This request has no answer on any path, so the pending code is cleared rather than set through
  // client_prepare_reply.
  c->pending = 0;
  if (!client_peer_allowed(c, "set the accessory Wi-Fi configuration")) return nullptr;
  const char* ssid = text_at(value, 0);
  const char* passphrase = text_at(value, 1);
  int type = 0, channel = 0;
  // All four elements are checked before the first is stored, so a malformed request cannot leave
  // a new network name beside an old passphrase.
  if (!ssid || !passphrase || !int_at(value, 2, &type) || !int_at(value, 3, &channel)) {
    ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG,
         "client %u: malformed accessory Wi-Fi configuration, nothing stored\n", c->id);
    return nullptr;
  }
  // A link thread reads the configuration when its device asks for it.
  pthread_mutex_lock(&ctx->mutex);
  // The four fields change under one lock, so a reader that takes the same mutex sees them as a
  // matching set.
  set_context_accessory_wifi_ssid(ctx, ssid);
  set_context_accessory_wifi_passphrase(ctx, passphrase);
  // The fields are one byte wide and the cast keeps the low eight bits: 36 stays 36, while 300
  // would be stored as 44. The log lines below apply the same cast and so show the stored value.
  ctx->accessory_wifi_security_type = static_cast<uint8_t>(type);
  ctx->accessory_wifi_channel = static_cast<uint8_t>(channel);
  pthread_mutex_unlock(&ctx->mutex);
  ALOGV("%s: accessory_wifi_ssid=%s", __func__, ssid);
  // The passphrase is a secret: only that it was set is logged.
  ALOGV("%s: accessory_wifi_passphrase set (%s)", __func__, passphrase[0] ? "not empty" : "empty");
  ALOGV("%s: accessory_wifi_securityType=%d", __func__, static_cast<uint8_t>(type));
  ALOGV("%s: accessory_wifi_channel=%d", __func__, static_cast<uint8_t>(channel));
  return nullptr;
}

// The request is the filter count, offset, limit, then the filter texts from element 3. The answer
// is an array with the count first and the item texts after it.
ipod_packet* iap2_client_get_items_current_category(ipod_client* c, ipod_packet* req,
                                                    serialize_value* value) {
  return media_query(c, req, [&](ipod_device_session* d, const ipod_media_library_plugin& ml,
                                 bool usable) {
    int n = 0, offset = 0, limit = 0, count = 0;
    std::vector<char*> filters;
    char** items = nullptr;
    // Evaluation order matters: n must be read before filters_at uses it. If any condition fails
    // the plug-in is not asked and count stays 0, so a malformed request is answered like an empty
    // list.
    if (int_at(value, 0, &n) && int_at(value, 1, &offset) && int_at(value, 2, &limit) &&
        filters_at(value, 3, n, &filters) && usable && ml.get_items_current_category) {
      limit = query_limit(limit);
      offset = clamp_offset(offset);
      // The last argument is 1 where the items themselves are wanted; the counting handler passes
      // 0 there and uses only `count`.
      items = ml.get_items_current_category(d->ml_context, d->media_library_uid, filters.data(), n,
                                            offset, limit, &count, 1);
      // A count without an array would make the loops below read through null, so it is reset to
      // 0.
      if (!items || count < 0) count = 0;
      // Keeps the loops within the window asked for. For an unlimited query the limit is 8193, so
      // an overlong list still shows as more than 8192 below.
      if (count > limit) count = limit;
    }
    // Made once the filters are (they may throw): nothing to leak then.
    serialize_value* list = serialize_array();
    bool whole = count <= kMaxQueryLimit;
    serialize_array_add(list, serialize_int(count));
    for (int i = 0; whole && i < count; i++)
      serialize_array_add(list, serialize_string(items[i] ? items[i] : ""));
    // The array and its texts belong to this handler and are freed even when the list is refused;
    // hence this loop does not test `whole`.
    if (items) {
      for (int i = 0; i < count; i++) free(items[i]);
      free(items);
    }
    if (whole) return list;
    serialize_free(list);
    return list_refused();
  });
}

// Filters start at element 1 here, as there is no offset or limit. The answer is 0 both for an
// empty category and for a request that could not be run.
ipod_packet* iap2_client_count_items_current_category(ipod_client* c, ipod_packet* req,
                                                      serialize_value* value) {
  return media_query(c, req, [&](ipod_device_session* d, const ipod_media_library_plugin& ml,
                                 bool usable) {
    int n = 0, count = 0;
    std::vector<char*> filters;
    if (int_at(value, 0, &n) && filters_at(value, 1, n, &filters) && usable &&
        ml.get_items_current_category) {
      // The returned pointer is ignored because the call asks for an empty window and no items;
      // the result arrives through `count`.
      ml.get_items_current_category(d->ml_context, d->media_library_uid, filters.data(), n, 0, 0,
                                    &count, 0);
      if (count < 0) count = 0;
    }
    serialize_value* h = serialize_hash();
    serialize_hash_add(h, "count_items_category", serialize_int(count));
    return h;
  });
}

// The layout adds an ids-only flag at element 3, which moves the filter texts to element 4.
ipod_packet* iap2_client_get_tracks_identifiers_current_filter(ipod_client* c, ipod_packet* req,
                                                               serialize_value* value) {
  return media_query(c, req, [&](ipod_device_session* d, const ipod_media_library_plugin& ml,
                                 bool usable) {
    int n = 0, offset = 0, limit = 0, ids_only = 1, count = 0;
    std::vector<char*> filters;
    ipod_media_library_track_info* tracks = nullptr;
    if (int_at(value, 0, &n) && int_at(value, 1, &offset) && int_at(value, 2, &limit) &&
        int_at(value, 3, &ids_only) && filters_at(value, 4, n, &filters) && usable &&
        ml.get_tracks_info_current_filter) {
      limit = query_limit(limit);
      offset = clamp_offset(offset);
      tracks = ml.get_tracks_info_current_filter(d->ml_context, d->media_library_uid,
                                                 filters.data(), n, offset, limit, &count, 1,
                                                 ids_only);
      if (!tracks || count < 0) count = 0;
      if (count > limit) count = limit;
    }
    // Made once the filters are (they may throw): nothing to leak then.
    serialize_value* list = serialize_array();
    // The bound applies to tracks, not to array elements: a full answer may hold six elements for
    // each of 8192 tracks, plus the count.
    bool whole = count <= kMaxQueryLimit;
    serialize_array_add(list, serialize_int(count));
    auto text = [](const char* t) { return serialize_string(t ? t : ""); };
    for (int i = 0; whole && i < count; i++) {
      const ipod_media_library_track_info& t = tracks[i];
      char id[32];
      // Ids go out as decimal text because they are formatted as 64-bit values, which may not fit
      // a serialized int.
      snprintf(id, sizeof id, "%llu", static_cast<unsigned long long>(t.id));
      serialize_array_add(list, serialize_string(id));
      // A client must step through the array by one element per track with ids only, or by six in
      // the order id, name, duration, artist, album, genre. Two tracks in full make 1 + 2 * 6 = 13
      // elements.
      if (ids_only == 0) {
        char dur[16];
        snprintf(dur, sizeof dur, "%d", t.duration);
        serialize_array_add(list, text(t.name));
        serialize_array_add(list, serialize_string(dur));
        serialize_array_add(list, text(t.artist));
        serialize_array_add(list, text(t.album));
        serialize_array_add(list, text(t.genre));
      }
    }
    if (tracks) {
      // Missing texts are the plug-in's shared empty text: only real ones are freed.
      for (int i = 0; i < count; i++) {
        // Testing the first character is what tells an owned text from the shared empty one;
        // freeing the shared text would be an invalid free.
        for (char* s : {tracks[i].name, tracks[i].artist, tracks[i].album, tracks[i].genre})
          if (s && s[0]) free(s);
      }
      free(tracks);
    }
    if (whole) return list;
    serialize_free(list);
    return list_refused();
  });
}

// Uses the same plug-in call as the track list, with an empty window, no items wanted and ids
// only, and reads just the count.
ipod_packet* iap2_client_count_identifiers_current_filter(ipod_client* c, ipod_packet* req,
                                                          serialize_value* value) {
  return media_query(c, req, [&](ipod_device_session* d, const ipod_media_library_plugin& ml,
                                 bool usable) {
    int n = 0, count = 0;
    std::vector<char*> filters;
    if (int_at(value, 0, &n) && filters_at(value, 1, n, &filters) && usable &&
        ml.get_tracks_info_current_filter) {
      ml.get_tracks_info_current_filter(d->ml_context, d->media_library_uid, filters.data(), n, 0,
                                        0, &count, 0, 1);
      if (count < 0) count = 0;
    }
    serialize_value* h = serialize_hash();
    serialize_hash_add(h, "count_item_identifiers", serialize_int(count));
    return h;
  });
}

// Takes a category text and an index. A malformed request, an empty library uid or a plug-in
// without this call gives an empty id, the same answer as when nothing is found.
ipod_packet* iap2_client_get_collection_id(ipod_client* c, ipod_packet* req,
                                           serialize_value* value) {
  return media_query(c, req, [&](ipod_device_session* d, const ipod_media_library_plugin& ml,
                                 bool usable) {
    const char* category = text_at(value, 0);
    int index = 0;
    char* id = nullptr;
    if (category && int_at(value, 1, &index) && usable && ml.get_collection_id)
      id = ml.get_collection_id(d->ml_context, category, index, d->media_library_uid);
    serialize_value* h = serialize_hash();
    serialize_hash_add(h, "collection_id", serialize_string(id ? id : ""));
    // The plug-in's text is owned here and freed once it is in the answer; free accepts the null
    // left when no id was obtained.
    free(id);
    return h;
  });
}

}  // extern "C"
