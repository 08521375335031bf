// The engine's entry: context and device-record pools, selection of the
// context a message belongs to, and the executor table.
#define LOG_TAG "appledevd"
#include <appledevd/config.h>
#include <hu/clock.h>
#include <hu/utf8.h>
#include <log/log.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include <iap1/iap1.h>
#include <iap1/iap1_host.h>

#include "internal.h"

namespace {

// Routes each incoming message to a context and runs the executor that its type names. Contexts
// and device records come from fixed pools: a context belongs to one client handle and device,
// while contexts of the same device share one record. iap1_handler_process picks the context,
// stores the request text and starts an executor at step 0; later device frames go through
// run_frame, which tries the event interpreter first and then resumes the waiting executor.
// Messages with neither session nor device use a separate global context, and the last error text
// is shared by all contexts.
iap1_context g_contexts[IAP1_CONTEXTS];
iap1_device_record g_records[IAP1_DEVICE_RECORDS];
iap1_context g_global;
iap1_device_record g_global_record;
char g_startup_text[1026];
char g_last_error[IAP1_ERROR_MAX];
bool g_pools_ready = false;

// Requests that no executor carries out; each gets its failure under the
// result key that its waiting client is matched by.
struct unsupported_type {
  uint32_t type;
  const char* key;
};
constexpr unsupported_type kUnsupported[] = {
    {10, "playpaused"},        {106, "current_draw"},         {107, "if_charge"},
    {108, "items_played"},     {109, "collection_played"},    {110, "play_selected"},
    {111, "start_lib_update"}, {112, "stop_lib_update"},      {113, "mlid_got"},
    {115, "resume_lib_update"}, {116, "power_source_update"}, {118, "start_dev_audio_route"},
    {119, "stop_dev_audio_route"}, {120, "set_update_item"},  {131, "track_inc"},
    {132, "track_dec"},        {133, "track_normal"},
};

const char* unsupported_key(uint32_t type) {
  for (const auto& u : kUnsupported)
    if (u.type == type) return u.key;
  return nullptr;
}

// Out-of-range version parts are pinned rather than wrapped: 300 becomes 255 and a negative part
// 0.
uint8_t clamp_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void version_bytes(const char* key, const char* fallback, uint8_t out[3]) {
  int v[3] = {0, 0, 0};
  if (daemon_config_value(key)[0]) {
    daemon_config_get_version(key, &v[0], &v[1], &v[2]);
  } else {
    // Not in the store: the identity's default text, split the same way.
    const char* p = fallback;
    // Missing parts stay 0: "1.2.300" ends as 1, 2, 255 and "3" as 3, 0, 0.
    for (int k = 0; k < 3 && p && *p; k++) {
      v[k] = atoi(p);
      p = strchr(p, '.');
      if (p) p++;
    }
  }
  for (int k = 0; k < 3; k++) out[k] = clamp_byte(v[k]);
}

void clear_cached(iap1_cached* s) {
  // A device answer of 0xFFFFFFFF is stored as -1 by iap1_read_display_info, so the unknown state
  // uses -2 here and for the position. Chapter numbers and the play state arrive as unsigned
  // 16-bit or 8-bit values, so -1 is enough for them.
  s->track_index = -2;
  s->track_index_ms = 0;
  s->chapter_index = -1;
  s->chapter_count = -1;
  s->chapter_ms = 0;
  s->play_state = -1;
  s->play_state_ms = 0;
  s->position = -2;
  s->position_ms = 0;
  s->shuffle = -1;
  s->shuffle_ms = 0;
  s->repeat = -1;
  s->repeat_ms = 0;
  s->audiobook = 0;
  s->contains_video = 0;
  s->sample_rate = 0;
  s->notifications_off = 0;
}

// Returns a context to the pool. The request text, names and cached values are left behind;
// iap1_context_reset renews the names and the cache when the context is taken again.
void make_free(iap1_context* c) {
  c->free = 1;
  c->handle = 0;
  c->count = 0;
  c->executor = nullptr;
  c->step = 0;
  c->device = nullptr;
  c->session = nullptr;
  c->started = 0;
  iap1_work_clear(c);
}

void make_free(iap1_device_record* r) {
  r->free = 1;
  r->device_id = 0;
}

void ensure_pools() {
  // Zeroed static storage has free == 0, which would make every slot look taken, so the pools need
  // one reset before first use.
  if (g_pools_ready) return;
  g_pools_ready = true;
  iap1_reset_all();
}

void stop_repeat(iap1_context* c) { iap1_repeat_stop(c); }

// Message 53: every context bound to the device lets go of it.
int release_device(uint32_t device_id) {
  iap1_device_record* record = nullptr;
  for (auto& c : g_contexts) {
    if (c.free || !c.device || c.device->device_id != device_id) continue;
    // The repeat must stop while the context still has its device and session, which make_free
    // clears.
    stop_repeat(&c);
    record = c.device;
    make_free(&c);
  }
  // Records are freed only after the contexts have dropped them, because several contexts can
  // point to the same one.
  for (auto& r : g_records)
    if (!r.free && r.device_id == device_id) make_free(&r);
  if (record) ALOGD("iap1: device %u released", device_id);
  return 0;
}

// A device's frame goes to the context waiting for an answer, else to one
// that already speaks with the device: a context a client's request opened
// has not started and would take the frame for the start of an
// identification.
iap1_context* context_for_frame(uint32_t device_id) {
  for (auto& c : g_contexts)
    if (!c.free && c.device && c.device->device_id == device_id && c.executor) return &c;
  for (auto& c : g_contexts)
    if (!c.free && c.device && c.device->device_id == device_id && c.started) return &c;
  // Last resort: a context that has neither an executor running nor been started.
  for (auto& c : g_contexts)
    if (!c.free && c.device && c.device->device_id == device_id) return &c;
  return nullptr;
}

iap1_context* context_for_request(uint32_t handle, uint32_t device_id) {
  for (auto& c : g_contexts)
    if (!c.free && c.handle == handle && c.device && c.device->device_id == device_id) return &c;
  iap1_context* fresh = nullptr;
  for (auto& c : g_contexts) {
    if (c.free) {
      fresh = &c;
      break;
    }
  }
  iap1_device_record* record = nullptr;
  for (auto& r : g_records)
    if (!r.free && r.device_id == device_id) record = &r;
  bool new_record = false;
  if (!record) {
    for (auto& r : g_records) {
      if (r.free) {
        record = &r;
        new_record = true;
        break;
      }
    }
  }
  // Both slots must be found before either is claimed, so a failure leaves the pools unchanged.
  if (!fresh || !record) {
    IPOD_LOGE_TAG(LOG_TAG, "iap1: no free %s for device %u (handle %u)\n",
                  fresh ? "device record" : "context", device_id, handle);
    return nullptr;
  }
  // A record already in use is not reset, since other contexts rely on its transaction counter and
  // id mode.
  if (new_record) {
    iap1_device_record_reset(record);
    record->device_id = device_id;
  }
  fresh->handle = handle;
  fresh->device = record;
  // The reset keeps the handle and device just assigned and marks the slot as taken.
  iap1_context_reset(fresh);
  return fresh;
}

// An answer to a command sent before the running one (its client left, or
// the device answered it late) would be taken for the running command's
// answer. With transaction ids it is recognised and dropped.
bool late_answer(iap1_context* c) {
  iap1_device_record* r = c->device;
  if (!r || !r->uses_tid || !c->last_tid_set) return false;
  iap1_frame f;
  if (iap1_read_frame(&f, c) != 0 || f.payload_length < 2) return false;
  uint16_t tid = iap1_be16(f.payload);
  // The 16-bit subtraction survives counter wrap: last 0x0003 and answer 0xFFFE give 5, so the
  // answer is late. An id ahead of the last one, such as 6 after 5, gives 0xFFFF and is let
  // through.
  uint16_t behind = static_cast<uint16_t>(c->last_tid - tid);
  if (behind == 0 || behind > 0xFF) return false;
  IPOD_LOGE_TAG(LOG_TAG, "iap1: late answer 0x%02x 0x%04x (transaction %u) dropped\n", f.lingo,
                f.command, tid);
  return true;
}

int run_frame(iap1_context* c, const iap1_handler_msg* m) {
  if (m->length > IAP1_BUFFER_SIZE || (m->length && !m->data)) {
    IPOD_LOGE_TAG(LOG_TAG, "iap1: frame of %u bytes refused\n", m->length);
    return IAP1_FAIL;
  }
  memcpy(c->buffer, m->data, m->length);
  c->count = m->length;
  // Events are tried first, so a notification that arrives while an executor waits is not taken
  // for its answer.
  int r = iap1_event_interpreter(c);
  if (r == IAP1_NOT_EVENT) {
    if (!c->executor) return IAP1_NOT_EVENT;
    if (late_answer(c)) {
      c->count = 0;
      return IAP1_OK;
    }
    // The executor's own result is not passed on; once it has run, the frame counts as handled.
    c->executor(c);
    r = IAP1_OK;
  }
  if (r == IAP1_OK || r == IAP1_WAITING) {
    // Clearing the count keeps a handled frame from being read a second time.
    c->count = 0;
    return IAP1_OK;
  }
  return r;
}

// The executor a message type names, or none (a type without a case).
iap1_executor executor_for(uint32_t type) {
  switch (type) {
    case 5:
      return iap1_start_executor;
    default:
      return iap1_request_executor(type);
  }
}

}  // namespace

extern "C" {

// A monotonic clock keeps cache ages right when the wall time is changed.
int64_t iap1_now_ms(void) { return hu_clock_monotonic_ns() / 1000000; }

void iap1_set_error(const char* text) {
  // Text longer than the buffer is cut. The argument must not be the stored text itself, because
  // snprintf does not allow source and target to overlap.
  snprintf(g_last_error, sizeof g_last_error, "%s", text ? text : "");
}

const char* iap1_last_error(void) { return g_last_error; }

const char* iap1_startup_text(void) { return g_startup_text; }

iap1_context* iap1_context_at(int index) {
  ensure_pools();
  return index >= 0 && index < IAP1_CONTEXTS ? &g_contexts[index] : nullptr;
}

iap1_context* iap1_global_context(void) {
  ensure_pools();
  return &g_global;
}

iap1_device_record* iap1_device_record_at(int index) {
  ensure_pools();
  return index >= 0 && index < IAP1_DEVICE_RECORDS ? &g_records[index] : nullptr;
}

// Walks the ';'-separated entries for "<key>=" and returns the length of the value as it stands in
// the request, even if out was too small for it. An absent key and an empty value both return 0.
// In "x=1;id=42" the key "id" matches the second entry, whose 5 bytes less 2 and 1 leave a value
// of 2. A null out only measures.
int iap1_param(const char* key, const char* text, char* out, size_t out_size) {
  if (out && out_size) out[0] = 0;
  if (!key || !text) return 0;
  size_t klen = strlen(key);
  const char* p = text;
  while (*p) {
    const char* end = strchr(p, ';');
    size_t elen = end ? static_cast<size_t>(end - p) : strlen(p);
    if (elen >= klen && strncmp(p, key, klen) == 0) {
      // A longer key that begins with the asked one ends the search.
      if (elen == klen || p[klen] != '=') return 0;
      const char* v = p + klen + 1;
      size_t vlen = elen - klen - 1;
      // A client's text goes on to the device: valid UTF-8, cut between
      // characters.
      if (out && out_size) hu_utf8_fix(v, vlen, out, out_size);
      return static_cast<int>(vlen);
    }
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

// Takes the text first and the key second, the reverse of iap1_param. A result of 0 can mean
// absent, empty, not a number or a real zero.
int iap1_param_int(const char* text, const char* key) {
  char v[32];
  if (iap1_param(key, text, v, sizeof v) <= 0) return 0;
  return atoi(v);
}

void iap1_device_record_reset(iap1_device_record* r) {
  // The id is saved across the memset because callers may reset a record that is already bound to
  // its device.
  uint32_t id = r->device_id;
  memset(r, 0, sizeof *r);
  r->device_id = id;
  r->free = 0;
}

// Prepares a context for a new conversation without touching its handle, device, session or
// request text. All three identity strings are limited by the size of c->name, so the manufacturer
// and model arrays must not be smaller than that one.
void iap1_context_reset(iap1_context* c) {
  c->free = 0;
  c->count = 0;
  c->executor = nullptr;
  c->step = 0;
  c->started = 0;
  c->last_tid_set = 0;
  c->legacy_stage = 0;
  iap1_work_clear(c);
  clear_cached(&c->cached);
  c->idps_allowed = 1;
  // Sent to the device as its strings: valid UTF-8, cut between characters.
  for (auto [to, from] : {std::pair{c->name, g_accessory_identity.name},
                          {c->manufacturer, g_accessory_identity.manufacturer},
                          {c->model, g_accessory_identity.model}})
    hu_utf8_fix(from, strlen(from), to, sizeof c->name);
  version_bytes("acc_firmware_version", g_accessory_identity.firmware_version, c->firmware);
  version_bytes("acc_hardware_version", g_accessory_identity.hardware_version, c->hardware);
}

void iap1_reset_all(void) {
  g_pools_ready = true;
  for (auto& c : g_contexts) {
    stop_repeat(&c);
    make_free(&c);
    // make_free leaves the request in place, so it is emptied here.
    c.request[0] = 0;
    c.request_length = 0;
  }
  for (auto& r : g_records) make_free(&r);
  make_free(&g_global);
  memset(&g_global_record, 0, sizeof g_global_record);
  // make_free has just set the device to null, so the private record must be attached afterwards.
  // It lies outside the pool, which keeps release_device away from it.
  g_global.device = &g_global_record;
  iap1_context_reset(&g_global);
}

void iap1_report(iap1_context* c, const char* key, int value, const char* error) {
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, key, serialize_int(value));
  if (error) serialize_hash_add(h, "error", serialize_string(error));
  sendReturnValue(c, h);
}

// The switch has no default, so a compiler can warn when a new result lacks a name; values outside
// the enum fall through to "unknown".
const char* iap1_result_name(int result) {
  switch (static_cast<iap1_result>(result)) {
    case IAP1_OK: return "ok";
    case IAP1_FAIL: return "failed";
    case IAP1_UNEXPECTED: return "unexpected answer";
    case IAP1_NOT_EVENT: return "not an event";
    case IAP1_WAITING: return "waiting for the device";
    case IAP1_PENDING: return "pending";
  }
  return "unknown";
}

int iap1_handler_process(iap1_handler_msg* m, ipod_device_session* session) {
  if (!m) return IAP1_FAIL;
  ensure_pools();
  // Handled before a context is chosen, so start-up text takes no pool slot. At most 1025 bytes
  // are kept, leaving room for the terminator.
  if (m->type == 117) {
    size_t n = m->length < sizeof g_startup_text - 1 ? m->length : sizeof g_startup_text - 1;
    if (m->data) memcpy(g_startup_text, m->data, n);
    g_startup_text[m->data ? n : 0] = 0;
    ALOGI("iap1 engine: start-up parameters kept (%zu bytes)", strlen(g_startup_text));
    return 0;
  }
  if (m->type == 53) return release_device(m->device);

  iap1_context* c = nullptr;
  if (m->session == 0 && m->device == 0) {
    if (m->type == 50) {
      iap1_reset_all();
      return 0;
    }
    c = &g_global;
  } else if (m->type == 1) {
    // For a device frame the session field carries the device id, so it is matched against the
    // records and not against client handles.
    c = context_for_frame(m->session);
    if (!c) {
      ALOGD("iap1: frame for device %u without a context dropped", m->session);
      return 0;
    }
    return run_frame(c, m);
  } else {
    c = context_for_request(m->session, m->device);
    if (!c) return IAP1_FAIL;
  }

  if (m->length && m->data) {
    // The text is cut at IAP1_REQUEST_MAX and a zero written after it, so the request array needs
    // one byte more than that limit. A message without data leaves the earlier request text in
    // place.
    uint32_t n = m->length < IAP1_REQUEST_MAX ? m->length : IAP1_REQUEST_MAX;
    memcpy(c->request, m->data, n);
    c->request[n] = 0;
    c->request_length = n;
  }
  // The first session stays with the context; only a start message, type 5, replaces it.
  if (session && (!c->session || m->type == 5)) c->session = session;

  if (m->type == 23) {
    serialize_value* h = serialize_hash();
    serialize_hash_add(h, "sample_rate", serialize_int(c->cached.sample_rate));
    sendReturnValue(c, h);
  } else if (const char* key = unsupported_key(m->type)) {
    iap1_set_error("Feature not supported for protocol IAP1");
    iap1_report(c, key, -1, iap1_last_error());
  }

  iap1_executor e = executor_for(m->type);
  if (e) {
    // The executor is installed before it is called because it may finish at once, and iap1_end
    // then clears the field. Installing it afterwards would revive an executor that has already
    // ended.
    c->executor = e;
    c->step = 0;
    int r = e(c);
    if (r != IAP1_OK && r != IAP1_WAITING)
      ALOGD("iap1: request type %u on device %u: %s (%d)", m->type, m->device,
            iap1_result_name(r), r);
    return r;
  }
  // A type without an executor of its own restarts the one still in progress from step 0, or does
  // nothing when the context is idle.
  if (!c->executor) return 0;
  c->step = 0;
  return c->executor(c);
}

}  // extern "C"
