// Session lifecycle: create, start, stop, teardown, destroy, device switch,
// the state setter and the request gate.
#include <aap/aap_session.h>
#include <aap/aap_session_callbacks.h>
#include <aap/aap_util.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "sdk_log.h"

namespace {

// The module and the tag are fixed here, so a call gives only a level and printf-style arguments.
// Text that comes in as a variable is passed through "%s" in this file, so a percent sign in it is
// not taken as a format.
#define SLOG(level, ...) SDK_LOG((level), kSdkConfigModule, "AAP_SESSION", __VA_ARGS__)

// Ids of live sessions: nonzero, never an address.
std::mutex g_id_lock;
// Guarded by g_id_lock, as is g_next_id. An id stays in here from allocate_id() until
// release_id(), which take_down() calls just before the handle is deleted.
std::set<uint32_t> g_ids;
// The id tried last, not the next free one: allocate_id() steps it before use, so the first
// session gets 1.
uint32_t g_next_id = 0;

// 0 when the id cannot be kept for want of memory.
uint32_t allocate_id() {
  std::lock_guard<std::mutex> l(g_id_lock);
  do {
    // The counter may wrap: after 0xFFFFFFFF it becomes 0, which the loop skips because 0 means
    // failure, and then 1, which is skipped too while a long-lived session still holds it. Without
    // the look into g_ids two live sessions could share an id after a wrap.
    ++g_next_id;
  } while (g_next_id == 0 || g_ids.count(g_next_id) != 0);
  try {
    g_ids.insert(g_next_id);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return g_next_id;
}

// Once erased, the id may be given out again when the counter comes round to it. Erasing an id
// that is not in the set does nothing.
void release_id(uint32_t id) {
  std::lock_guard<std::mutex> l(g_id_lock);
  g_ids.erase(id);
}

// Reads a whole file into a fresh buffer; logs and returns false on failure.
bool load_file(const char* path, uint8_t** buf, uint32_t* len, const char* open_msg,
               const char* alloc_msg) {
  // The size only fixes how much is allocated and asked for; a negative value is the failure
  // answer. The length reported to the caller comes from fread below.
  const OMRA_INT64 size = omra_osal_get_file_size(path);
  if (size < 0) {
    SLOG(1, "Failed to get the file size\n");
    return false;
  }
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    SLOG(1, "%s", open_msg);
    return false;
  }
  // An empty file still gets a one-byte buffer, because calloc may return null for a size of 0 and
  // that would look like a lack of memory. Such a file loads successfully with a length of 0.
  auto* b = static_cast<uint8_t*>(calloc(1, size > 0 ? static_cast<size_t>(size) : 1));
  if (b == nullptr) {
    SLOG(1, "%s", alloc_msg);
    fclose(f);
    return false;
  }
  // A short read is not an error: if 1200 bytes were expected and 1000 arrive, the length becomes
  // 1000 and the rest of the buffer stays zero from calloc.
  const size_t n = fread(b, 1, static_cast<size_t>(size), f);
  fclose(f);
  // The old buffer is given up only now that the new one is complete, so every failure above
  // leaves the caller's buffer and length as they were. It must be null or come from the malloc
  // family.
  free(*buf);
  *buf = b;
  *len = static_cast<uint32_t>(n);
  return true;
}

// Both text fields are closed off right after the copy, before the log line prints the serial with
// %s, so a caller's field without a terminator cannot make the print run past the array.
void copy_device(AAP_SessionHandle* s, const AAP_DeviceInfo* d) {
  s->current_device = *d;
  aap_util_text_end(s->current_device.serial, sizeof s->current_device.serial);
  aap_util_text_end(s->current_device.device_name, sizeof s->current_device.device_name);
  SLOG(3, "Updating the current device details in session.Serial=%s\n", s->current_device.serial);
}

// Copies only the settings whose flag is 1; the others keep what the target already held. Both
// callers pass a zeroed AAP_TransConfig, so a setting that is not copied reads as 0 there.
void fill_thread_configs(const AAP_ConfigParams& in, AAP_TransConfig* tc) {
  for (int i = 0; i < 3; ++i) {
    const AAP_ThreadConfig& src = in.threads[i];
    AAP_ThreadConfig& dst = tc->threads[i];
    dst.priority_set = src.priority_set;
    dst.affinity_set = src.affinity_set;
    if (src.priority_set == 1) {
      dst.priority = src.priority;
      // A policy other than 1 or 2 is dropped while the priority is still taken: priority 20 with
      // policy 5 gives priority 20 and leaves the policy at 0 in a zeroed target.
      if (src.policy == 1 || src.policy == 2) dst.policy = src.policy;
    }
    if (src.affinity_set == 1) dst.affinity = src.affinity;
  }
}

// Sends a session status event made up here. The info block is freed as soon as the delivery call
// returns, so a receiver must not hold on to the pointer. Without memory for the block the event
// is dropped and the caller is not told.
void deliver_status(AAP_SessionHandle* s, uint32_t status, uint32_t reason) {
  AAP_SessionInfo* info = static_cast<AAP_SessionInfo*>(calloc(1, sizeof(AAP_SessionInfo)));
  if (info == nullptr) return;
  info->state = status;
  info->reason = reason;
  AAP_EventWrapper w{E_AAP_EVENT_SESSION_STATUS, 0, info, sizeof *info};
  aap_session_deliver_event(s, &w);
  free(info);
}

// Hands the code back unchanged, so that a failing step in core_setup() can log and return in one
// statement.
uint32_t fail_setup(uint32_t code) {
  SLOG(1, "Failed to create core components:%#X\n", code);
  return code;
}

// Builds the per-start objects and starts the core controller's session.
uint32_t core_setup(AAP_SessionHandle* s) {
  if (s->core_config == nullptr) {
    SLOG(1, "Configuration object is NULL\n");
    return AAP_STATUS_NO_MEMORY;
  }
  // A new link: what the last one's callbacks still queue is late from here.
  uint32_t link = s->current_link.load() + 1;
  // For example, link 0xFFFFFFFF is followed by 1, as the sum wraps to 0 and that value is taken.
  if (link == 0) link = 1;  // 0 stands for no link
  s->current_link.store(link);
  // A fresh receiver for each link. The core controller, the input source, the advance controller
  // and the VEC interface below are all built on this same one, so it has to exist before them.
  s->receiver = proj::shared_ptr<proj::ProjReceiver>(new (std::nothrow) proj::ProjReceiver());
  if (!s->receiver) {
    SLOG(1, "Failed to create ProjReceiver object\n");
    return fail_setup(AAP_STATUS_NO_MEMORY);
  }
  SLOG(3, "Instantiating Core Controller\n");
  s->core_controller = new (std::nothrow) CoreController(s->core_config, s->receiver);
  if (s->core_controller == nullptr) {
    SLOG(1, "Failed to create core controller\n");
    return fail_setup(AAP_STATUS_NO_MEMORY);
  }
  s->cc_videosink_callbacks = new (std::nothrow) AAP_CCVideoSinkCallbacks(s);
  if (s->cc_videosink_callbacks == nullptr) {
    SLOG(1, "Failed to create video sink callback\n");
    return fail_setup(AAP_STATUS_NO_MEMORY);
  }
  s->cc_iface_callbacks = new (std::nothrow) AAP_CCIfaceCallbacks(s, link);
  // The object can exist and still be unusable, which ok() reports. It is already stored in the
  // session then, so teardown() deletes it like a working one.
  if (s->cc_iface_callbacks == nullptr || !s->cc_iface_callbacks->ok()) {
    SLOG(1, "Failed to create CC callback\n");
    return fail_setup(AAP_STATUS_NO_MEMORY);
  }
  s->cc_audiosink_callbacks = new (std::nothrow) AAP_CCAduioSinkCallbacks(s);
  if (s->cc_audiosink_callbacks == nullptr) {
    SLOG(1, "Failed to create audio sink callback\n");
    return fail_setup(AAP_STATUS_NO_MEMORY);
  }
  s->adv_controller_cb = new (std::nothrow) AAP_AdvControllerCb(s);
  if (s->adv_controller_cb == nullptr) {
    SLOG(1, "Failed to create Advance controller callback\n");
    return fail_setup(AAP_STATUS_NO_MEMORY);
  }
  s->input_source = new (std::nothrow) AAPInputSource(s->receiver, 2);
  if (s->input_source == nullptr) {
    SLOG(1, "Input source is NULL\n");
    return fail_setup(AAP_STATUS_NO_MEMORY);
  }
  s->advance_controller = new (std::nothrow) AAPAdvanceController(s->core_config, s->receiver);
  if (s->advance_controller == nullptr) {
    SLOG(1, "Failed to create advance controller\n");
    return fail_setup(AAP_STATUS_NO_MEMORY);
  }
  // With no VEC service configured both pointers stay null, and that null is what the later init
  // step and teardown() go by.
  if (s->hu_attributes->num_vec_services >= 1) {
    s->vec_cb = new (std::nothrow) AAP_VECCb(s);
    if (s->vec_cb == nullptr) {
      SLOG(1, "Failed to create VEC callback\n");
      return fail_setup(AAP_STATUS_NO_MEMORY);
    }
    // The interface is given the callback object, so the callback is built first here and deleted
    // last in teardown().
    s->vec_interface = new (std::nothrow) AAPVECInterface(s->core_config, s->receiver, s->vec_cb);
    if (s->vec_interface == nullptr) {
      SLOG(1, "Failed to create VEC Interface object\n");
      return fail_setup(AAP_STATUS_NO_MEMORY);
    }
  } else {
    SLOG(2, "VEC is not registered in the config XML\n");
  }

  uint32_t width = 0, height = 0, depth = 0, par = 0;
  uint32_t r = s->core_config->aap_config_get_display_parameters(&width, &height, &depth, &par);
  if (r != 0) {
    SLOG(1, "Failed to get display parameters:%#X\n", r);
    return fail_setup(r);
  }
  uint32_t num_inputs = 0;
  // Room for AAP_MAX_INPUT_DEVICES kinds, the same limit to which
  // aap_session_check_input_combination() cuts its count.
  AAP_InputDevType kinds[AAP_MAX_INPUT_DEVICES] = {};
  // Freed also when a part's set-up below runs out of memory.
  std::unique_ptr<AAP_KeyInfo, void (*)(void*)> held(static_cast<AAP_KeyInfo*>(calloc(1, sizeof(AAP_KeyInfo))), free);
  AAP_KeyInfo* keys = held.get();
  AAP_TouchScreenInfo ts{};
  AAP_TouchPadInfo tp{};
  if (keys == nullptr) return fail_setup(AAP_STATUS_NO_MEMORY);
  r = s->core_config->aap_config_get_input_parameters(&num_inputs, kinds, keys, &ts, &tp);
  if (r != 0) {
    SLOG(1, "Failed to get input parameters: %d\n", static_cast<int>(r));
    return fail_setup(r);
  }
  SLOG(3, "Display resolution %d x %d\n", static_cast<int>(width), static_cast<int>(height));
  // Video sink set-up comes before cc_init(). The flag is true only for an auto_video_start of
  // exactly 1 in the start info; aap_service_stop_session() resets it to 0, whereas a device
  // switch keeps it for the new link.
  int rc = s->core_controller->cc_videosink_setup(s->video_setup_option == 1);
  if (rc != 0) {
    SLOG(1, "Failed to setup videoink %d\n", rc);
    return fail_setup(static_cast<uint32_t>(rc));
  }
  SLOG(3, "Calling Core controller init\n");
  // The last three arguments are addresses of the session's own members, not of locals, so they
  // stay valid after this function returns. The members must be filled before this point, which
  // both callers do.
  rc = s->core_controller->cc_init(s->cc_iface_callbacks, s->cc_videosink_callbacks,
                                   s->cc_audiosink_callbacks, s, s->native_window, &s->thread_configs,
                                   &s->wifi_info, &s->current_device);
  if (rc != 0) {
    SLOG(1, "Failed to init CC : %d\n", rc);
    return fail_setup(static_cast<uint32_t>(rc));
  }
  // The input source takes the display width and height along with the device list, hence the two
  // configuration queries above. Unlike the steps around it, it answers with a bool, so a fixed
  // code is returned on failure.
  const bool input_ok = s->input_source->init(static_cast<int>(width), static_cast<int>(height),
                                              num_inputs, kinds, &ts, &tp, keys);
  if (!input_ok) return fail_setup(AAP_STATUS_INVALID_PARAM);

  SLOG(3, "Initializing advance controller\n");
  // The result is only logged: a failure here does not fail the start.
  const int adv = s->advance_controller->init(s->adv_controller_cb);
  SLOG(3, "Advance controller initialized. Ret=%d\n", adv);
  // VEC is optional twice over: it may not be configured at all, and a failing init() is logged
  // while the start goes on.
  if (s->vec_interface != nullptr) {
    SLOG(3, "Initializing VEC module\n");
    if (s->vec_interface->init() != 0)
      SLOG(1, "Failed to initialize VEC but continuing\n");
    else
      SLOG(3, "VEC initialized\n");
  } else {
    SLOG(3, "Not initializing VEC module\n");
  }
  // The verification time and the probe-only mode are handed over before cc_start_session(), so
  // they are in place when the session begins. The controller is new for each link, so both are
  // set again after a device switch.
  if (s->cert_time_set == 1) {
    rc = s->core_controller->cc_set_cert_verification_time(s->cert_verification_time);
    if (rc != 0) {
      SLOG(1, "Failed to set static time provided\n");
      return static_cast<uint32_t>(rc);
    }
  }
  if (s->probe_only == 1) {
    rc = s->core_controller->cc_set_probe_only_session();
    if (rc != 0) {
      SLOG(1, "Failed to set probe only session\n");
      return static_cast<uint32_t>(rc);
    }
  }
  // Any nonzero value goes back to the caller as the failure code, with the parts left in place
  // for teardown().
  rc = s->core_controller->cc_start_session();
  SLOG(rc == 0 ? 3 : 1, rc == 0 ? "projection receiver started\n" : "Failed to start projection receiver\n");
  return static_cast<uint32_t>(rc);
}

// Takes down whatever core_setup() managed to build, so each part is checked for null or deleted
// in a way that allows null. Each pointer is cleared after its delete, which makes a second call
// harmless and lets the next core_setup() begin from null.
void teardown(AAP_SessionHandle* s) {
  if (s->core_controller != nullptr) {
    SLOG(3, "Destroying Core Controller\n");
    // The controller is shut down first but deleted only near the end. It was given the three
    // callback objects in cc_init(), and those are deleted in between.
    s->core_controller->cc_destroy();
  }
  if (s->advance_controller != nullptr) {
    SLOG(3, "Destroying Advance Controller\n");
    // The advance controller goes before its callback object, which it received in init(); the
    // callback is deleted further down.
    s->advance_controller->shutdown();
    delete s->advance_controller;
    s->advance_controller = nullptr;
  }
  if (s->input_source != nullptr) {
    SLOG(3, "Destroying InputSource\n");
    s->input_source->shutdown();
    delete s->input_source;
    s->input_source = nullptr;
  }
  SLOG(3, "Destroying AudioSink Callbacks\n");
  delete s->cc_audiosink_callbacks;
  s->cc_audiosink_callbacks = nullptr;
  SLOG(3, "Destroying VideoSink Callbacks\n");
  delete s->cc_videosink_callbacks;
  s->cc_videosink_callbacks = nullptr;
  if (s->cc_iface_callbacks != nullptr) {
    SLOG(3, "Destroying CCInterface Callback \n");
    // The timer is joined before the object is deleted. Both callers have called post() on this
    // object before they come here.
    s->cc_iface_callbacks->joinTimer();
    delete s->cc_iface_callbacks;
    s->cc_iface_callbacks = nullptr;
  }
  SLOG(3, "Destroying AdvanceController Callback \n");
  delete s->adv_controller_cb;
  s->adv_controller_cb = nullptr;
  if (s->vec_interface != nullptr) {
    SLOG(3, "Destroying VendorExtension \n");
    // Interface before callback, the reverse of the order in which they were built, because the
    // interface holds the callback's address from its constructor.
    delete s->vec_interface;
    s->vec_interface = nullptr;
  }
  if (s->vec_cb != nullptr) {
    SLOG(3, "Destroying VendorExtension Callbacks \n");
    delete s->vec_cb;
    s->vec_cb = nullptr;
  }
  if (s->core_controller != nullptr) {
    SLOG(3, "Stopping receiver\n");
    // A stop keeps them: the next start of this session needs them again.
    s->core_controller->cc_stop_receiver(!s->destroying);
    SLOG(3, "Destroying Core Controller Object\n");
    delete s->core_controller;
    s->core_controller = nullptr;
    SLOG(3, "Destroying Receiver Object\n");
  }
  // Drops the session's own reference, after the parts that were built on the receiver are gone.
  // The next core_setup() makes a new one.
  s->receiver = proj::shared_ptr<proj::ProjReceiver>();
}

// Only stops the transport; the object stays and is started again by the next start or device
// switch. take_down() is what deletes it. The result is logged and does not hold up the caller's
// teardown.
void stop_transport(AAP_SessionHandle* s) {
  if (s->transport_iface == nullptr) return;
  SLOG(3, "Stopping transport layer\n");
  const int r = s->transport_iface->stop();
  SLOG(3, "Stopped transport layer. Ret=%d\n", r);
}

uint32_t margins_ok(const AAP_HUAttributes* a) {
  // The count is cut to the size of the table, so a configuration that claims more resolutions
  // than fit does not lead the loop past its end.
  const uint32_t n = a->num_video_res <= AAP_MAX_VIDEO_RES ? a->num_video_res : AAP_MAX_VIDEO_RES;
  for (uint32_t i = 0; i < n; ++i) {
    if (a->video_res[i].width_margin < 0 || a->video_res[i].height_margin < 0) {
      SLOG(1, "Margins can't be negative. WM=%d, HM=%d\n", a->video_res[i].width_margin,
           a->video_res[i].height_margin);
      return AAP_STATUS_INVALID_PARAM;
    }
  }
  return 0;
}

}  // namespace

// Returns 0 for an acceptable set. A touch screen may stand alone, with a pad or with a rotary,
// but not with both. Without one, a rotary alone will do, and a pad needs exactly one of a rotary
// or navigate_ui. For example, pad and rotary with navigate_ui 0 pass, while with navigate_ui 1
// they are refused. The three outputs may be null and are written only on success.
uint32_t aap_session_check_input_combination(uint32_t num, const AAP_InputDevType* kinds,
                                             const AAP_KeyInfo* keys, const AAP_TouchPadInfo* tp,
                                             bool* has_ts, bool* has_tp, bool* has_keys) {
  bool ts = false, pad = false, key = false, rotary = false;
  // Entries beyond the limit are ignored, not refused. A count of 0 leaves all flags false and
  // fails at the first combination check.
  if (num > AAP_MAX_INPUT_DEVICES) num = AAP_MAX_INPUT_DEVICES;
  for (uint32_t i = 0; i < num; ++i) {
    switch (kinds[i]) {
      case AAP_INPUT_DEV_TOUCH_SCREEN: ts = true; break;
      case AAP_INPUT_DEV_TOUCH_PAD: pad = true; break;
      case AAP_INPUT_DEV_KEYS: key = true; break;
      default:
        SLOG(1, "Invalid input device type %d\n", static_cast<int>(kinds[i]));
        SLOG(1, "Invalid input params\n");
        return AAP_STATUS_INVALID_PARAM;
    }
  }
  // The key list is looked at only when a keys device is present, and must then hold 1 to
  // AAP_MAX_KEY_CODES codes. Ordinary keys do not count as a way to navigate: only the code
  // 0x10000 sets rotary, so a keys device without it fails if there is neither touch screen nor
  // pad.
  if (key) {
    if (keys == nullptr || keys->num_keys < 1 || keys->num_keys > AAP_MAX_KEY_CODES) {
      SLOG(1, "Exceeds no of key %u\n", keys ? keys->num_keys : 0u);
      SLOG(1, "Invalid input params\n");
      return AAP_STATUS_INVALID_PARAM;
    }
    for (uint32_t i = 0; i < keys->num_keys; ++i)
      if (keys->key_codes[i] == 0x10000u) rotary = true;
  }
  // A pad without its info block counts as not navigating here, so tp is not read. The size check
  // below refuses such a pad in any case.
  const int nav = (pad && tp != nullptr) ? tp->navigate_ui : 0;
  if (!ts && !pad && !rotary) {
    SLOG(1, "Wrong combination of input devices. TS=%d,TP=%d, R=%d\n", ts, pad, rotary);
    return AAP_STATUS_INVALID_PARAM;
  }
  if (!ts && pad && rotary && nav) {
    SLOG(1, "Wrong combination of input devices. TP=%d,NavigateUi(TP)=%d, R=%d\n", pad, nav, rotary);
    return AAP_STATUS_INVALID_PARAM;
  }
  if (!ts && pad && !rotary && !nav) {
    SLOG(1, "Wrong combination of TP elements. TP=%d,NavigateUi(TP)=%d\n", pad, nav);
    return AAP_STATUS_INVALID_PARAM;
  }
  if (ts && pad && rotary) {
    SLOG(1, "Wrong combination of input devices. TS=%d,TP=%d, R=%d\n", ts, pad, rotary);
    return AAP_STATUS_INVALID_PARAM;
  }
  // Applies to every pad, also one beside a touch screen: all four sizes must be nonzero.
  if (pad && (tp == nullptr || tp->width == 0 || tp->height == 0 || tp->physical_width == 0 ||
              tp->physical_height == 0)) {
    SLOG(1, "Touch pad config is wrong TPW=%d, TPH=%d, TPPW=%d, TPPH=%d\n", tp ? (int)tp->width : 0,
         tp ? (int)tp->height : 0, tp ? (int)tp->physical_width : 0, tp ? (int)tp->physical_height : 0);
    return AAP_STATUS_INVALID_PARAM;
  }
  if (has_ts) *has_ts = ts;
  if (has_tp) *has_tp = pad;
  if (has_keys) *has_keys = key;
  return 0;
}

// Builds the session in order of dependence and leaves the loop at the first failure. The caller
// gets a handle only on success; otherwise *out is null and everything built so far has been taken
// down by aap_service_destroy_session(). The session is created in the INVALID state, which means
// not started.
uint32_t aap_service_create_session(AAP_SessionHandle** out, const AAP_CreateSessionReq* req,
                                    AAP_SessionEventCb event_cb, void* user_data) {
  if (out == nullptr || req == nullptr) {
    SLOG(1, "Invalid parameters received\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  *out = nullptr;
  uint32_t result = 0;
  // The parentheses matter for a partly built session: take_down() tells by null pointers and
  // cleared flags what was never made.
  AAP_SessionHandle* s = new (std::nothrow) AAP_SessionHandle();
  // What the parts built before a failed allocation is undone by the
  // destroy below, as for any other failure.
  try {
  // The loop body runs once; it is there so that break can lead each failure to the shared
  // clean-up below.
  do {
    if (s == nullptr) {
      SLOG(1, "Session handle is NULL\n");
      result = AAP_STATUS_NO_MEMORY;
      break;
    }
    s->session_id = allocate_id();
    if (s->session_id == 0) {
      SLOG(1, "Failed to keep the session id\n");
      result = AAP_STATUS_NO_MEMORY;
      break;
    }
    s->event_cb = event_cb;
    s->user_data = user_data;
    s->state.store(AAP_SESSION_STATE_INVALID);
    s->cert_time_set = 0;
    s->device_switched.store(0);
    s->hu_attributes = static_cast<AAP_HUAttributes*>(calloc(1, sizeof(AAP_HUAttributes)));
    if (s->hu_attributes == nullptr) {
      SLOG(1, "Memory allocation failed. HUAttributes = %p\n", nullptr);
      SLOG(1, "Failed to get default HU attributes\n");
      result = AAP_STATUS_INVALID_PARAM;
      break;
    }
    // Defaults go in before the XML is read, so they are what a session without a config file runs
    // on.
    aap_hu_attributes_set_defaults(s->hu_attributes);
    s->wifi_info = req->wifi_info;
    s->wifi_info.ip_address[sizeof s->wifi_info.ip_address - 1] = '\0';
    // One byte longer than the request's field and zeroed, so the path is terminated even if the
    // caller filled every byte of config_file.
    char path[sizeof req->config_file + 1] = {};
    memcpy(path, req->config_file, sizeof req->config_file);
    if (path[0] == '\0') {
      SLOG(3, "No config file is given. Using default attributes\n");
    } else {
      // A failed XML read is only a warning. The checks below still run on what the attributes
      // hold by then, and those can fail the create.
      if (aap_get_config_from_xml(s->hu_attributes, path) != 0)
        SLOG(2, "Failed to get the config from XML\n");
      else
        SLOG(3, "Successfully obtained config from XML\n");
      AAP_HUAttributes* a = s->hu_attributes;
      result = margins_ok(a);
      if (result != 0) break;
      if (aap_session_check_input_combination(a->num_input_devices, a->input_devices, a->keys,
                                              a->touch_pad, nullptr, nullptr, nullptr) != 0) {
        SLOG(1, "Wrong Input combinations\n");
        result = AAP_STATUS_INVALID_PARAM;
        break;
      }
      // A certificate or key that does not load is a warning too, and the create goes on. The
      // attributes then keep what they held before the load.
      if (!load_file(a->client_cert_file, &a->client_cert, &a->client_cert_len,
                     "Failed to open the Client Certificate file\n",
                     "Failed to allocate memory for Client certificate buffer\n"))
        SLOG(2, "Failed to set the client certificate\n");
      if (!load_file(a->private_key_file, &a->private_key, &a->private_key_len,
                     "Failed to open the Private Key file\n",
                     "Failed to allocate memory for Private Key buffer\n"))
        SLOG(2, "Failed to set the private key\n");
      if (!load_file(a->root_cert_file, &a->root_cert, &a->root_cert_len,
                     "Failed to open the Root Certificate file\n",
                     "Failed to allocate memory for Root certificate buffer\n"))
        SLOG(2, "Failed to set the root certificate\n");
    }
    SLOG(3, "Creating core config object\n");
    // Made after the attributes have been filled and checked, since it is built on them.
    // take_down() deletes it before it frees them.
    s->core_config = new (std::nothrow) AAPConfigurations(s->hu_attributes);
    if (s->core_config == nullptr) {
      SLOG(1, "Failed to allocate core config\n");
      result = AAP_STATUS_NO_MEMORY;
      break;
    }
    if (omra_osal_mutex_create(&s->mutex) != OMRA_SUCCESS) {
      SLOG(1, "Failed to create mutex\n");
      result = AAP_STATUS_MUTEX_FAILED;
      break;
    }
    // take_down() locks, unlocks and destroys the mutex only when this flag is set, so a create
    // that failed earlier does not touch a mutex that was never made.
    s->mutex_created = true;
    s->session_info = static_cast<AAP_SessionInfo*>(calloc(1, sizeof(AAP_SessionInfo)));
    if (s->session_info == nullptr) {
      SLOG(1, "Failed to allocate session info\n");
      result = AAP_STATUS_NO_MEMORY;
      break;
    }
    AAP_QueueLimits limits;
    aap_hu_attributes_queue_limits(s->hu_attributes, &limits);
    s->work_queue = new (std::nothrow) SessionWorkQueue(limits);
    if (s->work_queue == nullptr) {
      SLOG(1, "Failed to create Session work queue\n");
      result = AAP_STATUS_NO_MEMORY;
      break;
    }
    // Cleared before the thread starts, so the thread cannot find it unset.
    s->work_queue_closing = false;
    if (!s->work_queue->start("THREAD_101")) {
      result = AAP_STATUS_NO_MEMORY;
      break;
    }
    SLOG(3, "Session queues hold %u requests (%u bytes) and %u events (%u bytes)\n", limits.requests,
         limits.request_bytes, limits.events, limits.event_bytes);
    SLOG(3, "Instantiating transport iface class\n");
    // The last part to be built. It is given the session itself along with two callbacks, so the
    // mutex, the session info and the running work queue are there before a callback can arrive.
    s->transport_iface = new (std::nothrow) aap::AAPTransportIface(
        s->wifi_info.ip_address, static_cast<int>(s->wifi_info.port), aap_session_trans_status_cb,
        aap_session_tcp_conn_cb, s);
    if (s->transport_iface == nullptr) {
      SLOG(1, "Failed to create transport layer\n");
      result = AAP_STATUS_NO_MEMORY;
      break;
    }
    // A session whose TCP server does not accept would wait for phones that
    // are refused (another application holding the address and port, no
    // descriptor or thread for it): the create fails instead.
    if (!s->transport_iface->tcp_server_ready()) {
      SLOG(1, "TCP server on %s port %u cannot be started\n", s->wifi_info.ip_address,
           static_cast<unsigned>(s->wifi_info.port));
      SLOG(1, "Failed to create transport layer\n");
      result = AAP_STATUS_OS_RESOURCE;
      break;
    }
    SLOG(3, "Session created successfully\n");
    *out = s;
    return 0;
  } while (false);
  } catch (const std::bad_alloc&) {
    SLOG(1, "Out of memory\n");
    result = AAP_STATUS_NO_MEMORY;
  }
  SLOG(1, "Failed to create session\n");
  if (s != nullptr) {
    SLOG(1, "Calling destroy session due to create session failure\n");
    // The state is still INVALID here, so the destroy skips the stop and only frees what exists.
    aap_service_destroy_session(&s);
  }
  *out = nullptr;
  return result;
}

// Does the work of a start and does not check that the session is stopped; for queued requests
// aap_service_session_process_request() does that. On any failure after the arguments are accepted
// the session is stopped again, so the caller can simply retry.
uint32_t aap_service_start_session(AAP_SessionHandle* s, const AAP_StartInfo* start) {
  if (s == nullptr || start == nullptr || s->hu_attributes == nullptr || s->core_config == nullptr) {
    if (s == nullptr || start == nullptr)
      SLOG(1, "Either session %p or start info %p NULL\n", static_cast<void*>(s),
           static_cast<const void*>(start));
    else
      SLOG(1, "Either HU attribute %p or Config %p obj is NULL\n", static_cast<void*>(s->hu_attributes),
           static_cast<void*>(s->core_config));
    SLOG(1, "Calling service stop session due to start session failure\n");
    // Without a session this call only reports bad parameters. With one it stops a link that is
    // running, or answers that nothing was started.
    aap_service_stop_session(s, nullptr);
    return AAP_STATUS_INVALID_PARAM;
  }
  AAP_TransConfig tc{};
  aap_trans_device_info_from(&start->device, &tc.device);
  // Kept in the session as well as used below, because a later device switch has no start info and
  // takes its thread settings from here.
  s->thread_configs = start->config;
  s->video_setup_option = start->auto_video_start;
  s->probe_only = start->probe_only;
  s->device_alive.store(true);
  s->device_switched.store(0);
  // Set before anything is built: aap_service_stop_session() refuses an INVALID session, so a
  // failure further down would otherwise leave the parts standing.
  s->state.store(AAP_SESSION_STATE_CONNECTING);
  // Must come before core_setup(), which hands the address of current_device to cc_init().
  copy_device(s, &start->device);
  SLOG(3, start->device.device_type == AAP_DEVICE_TYPE_USB ? "USB device\n" : "WiFi device\n");
  s->native_window = start->native_window;
  fill_thread_configs(s->thread_configs, &tc);
  // Short of memory the parts already built are undone by the stop below,
  // as after any other failure.
  uint32_t r;
  try {
    r = core_setup(s);
  } catch (const std::exception&) {
    SLOG(1, "Out of memory\n");
    r = AAP_STATUS_NO_MEMORY;
  }
  if (r != 0) {
    SLOG(1, "Failed to start core components\n");
  } else {
    int32_t t;
    try {
      // The transport comes second because it is given the receiver that core_setup() has just
      // made. A missing transport counts as -1, which the caller sees as 0xFFFFFFFF.
      t = s->transport_iface ? s->transport_iface->start(s->receiver, &tc) : -1;
    } catch (const std::exception&) {
      SLOG(1, "Out of memory\n");
      t = AAP_STATUS_NO_MEMORY;
    }
    if (t != 0) {
      SLOG(1, "Failed to start transport layer\n");
      r = static_cast<uint32_t>(t);
    }
  }
  if (r != 0) {
    SLOG(1, "Calling service stop session due to start session failure\n");
    aap_service_stop_session(s, nullptr);
  }
  return r;
}

// Ends the current link but keeps the session, its queue and its transport object for another
// start. The order is controller, transport, then the objects themselves. info may be null.
uint32_t aap_service_stop_session(AAP_SessionHandle* s, AAP_SessionInfo* info) {
  if (s == nullptr) {
    SLOG(1, "Invalid parameters\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  SLOG(3, "Session State=%s\n", get_session_state(s->state.load()));
  // INVALID doubles as not started, so a second stop in a row ends here with WRONG_STATE and does
  // nothing.
  if (s->state.load() == AAP_SESSION_STATE_INVALID) {
    SLOG(1, "Session not yet started\n");
    return AAP_STATUS_WRONG_STATE;
  }
  // Has to precede teardown(), which joins this object's timer and then deletes it.
  if (s->cc_iface_callbacks != nullptr) s->cc_iface_callbacks->post();
  if (s->core_controller != nullptr) {
    SLOG(3, "Stopping core controller\n");
    // Reads device_alive before it is cleared below, so the controller learns whether the device
    // was still there when the stop began.
    s->core_controller->cc_stop_session(s->device_alive.load());
  }
  stop_transport(s);
  s->video_setup_option = 0;
  SLOG(3, "Resetting the current device in session.\n");
  memset(&s->current_device, 0, sizeof s->current_device);
  s->device_alive.store(false);
  teardown(s);
  // Set last, because the request gate accepts a new start or new attributes as soon as it reads
  // INVALID, and by now the old parts are gone.
  s->state.store(AAP_SESSION_STATE_INVALID);
  if (info != nullptr) info->state = 0;
  SLOG(3, "Successfully stopped session: %zu\n", static_cast<size_t>(s->session_id));
  return 0;
}

namespace {

// Takes the session down and frees it: its gate is closed and no call is
// inside.
void take_down(AAP_SessionHandle* s) {
  if (s->mutex_created) {
    SLOG(3, "Getting lock for destroy session\n");
    omra_osal_mutex_lock(s->mutex);
  }
  // Set ahead of the stop, since teardown() reads it to tell cc_stop_receiver() whether the
  // session will be used again.
  s->destroying = true;
  // A session that was never started, or was already stopped, has no link to take down and goes
  // straight to its lasting parts.
  if (s->state.load() != AAP_SESSION_STATE_INVALID) {
    SLOG(3, "Calling stop session for destroy session\n");
    aap_service_stop_session(s, nullptr);
    SLOG(3, "Called destroy core components destroy session\n");
  }
  SLOG(3, "Destroying transport\n");
  // Deleted before the work queue: its callbacks were registered with this session as their
  // argument, so it must be gone before the parts they could reach.
  delete s->transport_iface;
  s->transport_iface = nullptr;
  if (s->work_queue != nullptr) {
    SLOG(3, "Destroying work queue\n");
    s->work_queue_closing = true;
    // The mutex is let go for the shutdown because the queue's thread takes it for its work.
    // Holding it here could leave this thread waiting for one that waits for the mutex.
    if (s->mutex_created) omra_osal_mutex_unlock(s->mutex);
    SLOG(3, "Unlock done\n");
    s->work_queue->shutdown();
    SLOG(3, "Session work queue shutdown done\n");
    if (s->mutex_created) {
      SLOG(3, "Getting lock for destroy session\n");
      omra_osal_mutex_lock(s->mutex);
    }
    delete s->work_queue;
    s->work_queue = nullptr;
  }
  SLOG(3, "Destroying core config\n");
  // Also when no link was ever built: the key leaves memory wiped.
  if (s->core_config != nullptr) s->core_config->aap_config_delete_certificates();
  delete s->core_config;
  s->core_config = nullptr;
  if (s->mutex_created) {
    omra_osal_mutex_unlock(s->mutex);
    SLOG(3, "Unlock done for destroy session\n");
  }
  free(s->session_info);
  s->session_info = nullptr;
  // Only after the last unlock above. The attributes, the id and the handle itself follow, none of
  // which needs the lock.
  if (s->mutex_created) omra_osal_mutex_destroy(&s->mutex);
  aap_hu_attributes_free(&s->hu_attributes);
  SLOG(3, "Freed all member of session handle\n");
  // An id of 0 means the create failed before one was kept, so there is nothing to give back.
  if (s->session_id != 0) release_id(s->session_id);
  delete s;
  SLOG(3, "Session destroyed.\n");
}

// Run by the session's work queue once the event callback that destroyed
// the session has returned, with the session mutex.
void take_down_after_callback(void* arg) {
  auto* s = static_cast<AAP_SessionHandle*>(arg);
  // The requests at the gate waited for that mutex; they leave now.
  hu_call_gate_wait_calls(s->gate.get(), 0);
  take_down(s);
}

}  // namespace

// There are two ways through. From another thread the session is gone when this returns. From the
// session's own event callback it is only closed to new requests and freed later by the work
// queue. In both cases *ps becomes null and the handle must not be used again; on BUSY *ps is left
// alone.
uint32_t aap_service_destroy_session(AAP_SessionHandle** ps) {
  if (ps == nullptr || *ps == nullptr) {
    SLOG(1, "Invalid parameters\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  AAP_SessionHandle* s = *ps;
  hu_call_gate* gate = s->gate.get();
  if (s->work_queue != nullptr && s->work_queue->onWorker()) {
    // From the session's own event callback: its work queue's thread holds
    // the session mutex and cannot wait for itself. No request enters from
    // here on; the thread takes the session down once the callback's work
    // has returned, and ends.
    if (hu_call_gate_begin_close(gate) == 0) {
      SLOG(1, "Session is already being destroyed\n");
      return AAP_STATUS_BUSY;
    }
    // Must be the last use of the session here, as it belongs to the work queue from now on.
    s->work_queue->handOver(take_down_after_callback, s);
    *ps = nullptr;
    SLOG(3, "Session destroy handed to its work queue\n");
    return 0;
  }
  // No request enters from here on; those at the gate leave first (none
  // waits there for long: the gate only checks, copies and queues). A
  // second destroy meanwhile answers at once: the first frees the gate.
  if (hu_call_gate_close(gate, nullptr, nullptr) == 0) {
    SLOG(1, "Session is already being destroyed\n");
    return AAP_STATUS_BUSY;
  }
  // The session is deleted inside, so only the caller's pointer may be touched after it.
  take_down(s);
  *ps = nullptr;
  return 0;
}

// Accepts only disconnected, connected and low Wi-Fi signal; other values are refused and the
// state stays as it was. Repeats are treated differently: a second disconnect is an error, a
// second connect is fine.
uint32_t aap_service_set_session_state(AAP_SessionHandle* s, AAP_SessionStatus state) {
  if (s == nullptr) {
    SLOG(1, "Invalid handle\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  if (state == AAP_SESSION_STATE_DISCONNECTED) {
    if (s->state.load() == AAP_SESSION_STATE_DISCONNECTED) {
      SLOG(1, "Session is already in disconnected state\n");
      // Comes out as 0xFFFFFFFF, so a caller can tell the first disconnect from a repeated one.
      return static_cast<uint32_t>(-1);
    }
    s->state.store(AAP_SESSION_STATE_DISCONNECTED);
    // The mark left by a completed device switch does not outlive the connection it was set for.
    s->device_switched.store(0);
    return 0;
  }
  // A low signal is not kept as a state of its own: it is stored as CONNECTED, so later checks for
  // a connected session still hold.
  if (state == AAP_SESSION_STATE_CONNECTED || state == AAP_SESSION_STATUS_LOW_WIFI_SIGNAL) {
    if (s->state.load() == AAP_SESSION_STATE_CONNECTED) {
      SLOG(4, "Session already in connected state\n");
      return 0;
    }
    s->state.store(AAP_SESSION_STATE_CONNECTED);
    return 0;
  }
  SLOG(1, "Invalid session state %#X\n", state);
  return AAP_STATUS_INVALID_PARAM;
}

// Checks a request against the session state and queues a work item for it; a return of 0 means
// queued, not carried out. The answer pointer and size are therefore set to null and 0 on
// acceptance, and either argument may be null. On an early refusal they are not written.
uint32_t aap_service_session_process_request(AAP_SessionHandle* s, const AAP_CommRequest* req,
                                             AAP_CommResponse** response, uint32_t* response_size) {
  if (s == nullptr || req == nullptr) {
    SLOG(1, "Either session %p or request %p is NULL\n", static_cast<void*>(s),
         static_cast<const void*>(req));
    return AAP_STATUS_INVALID_PARAM;
  }
  // Held until this function returns. A destroy waits for calls inside the gate, which keeps the
  // session and its work queue alive even after the mutex is released below.
  hu::GateCall call(s->gate.get());
  if (!call) {
    SLOG(1, "Session is being destroyed, request %s refused\n", get_comm_req_type(req->type));
    return AAP_STATUS_WRONG_STATE;
  }
  omra_osal_mutex_lock(s->mutex);
  if (s->gate.closing()) {
    // Destroy began while this call waited for the session.
    omra_osal_mutex_unlock(s->mutex);
    SLOG(1, "Session is being destroyed, request %s refused\n", get_comm_req_type(req->type));
    return AAP_STATUS_WRONG_STATE;
  }
  // Judged on the state at this moment, under the session mutex. The state can still change before
  // the queued item runs.
  const uint32_t st = s->state.load();
  const uint32_t code = req->type;
  bool ok = false;
  const char* why = nullptr;
  switch (code) {
    case E_AAP_REQ_START_SESSION:
      ok = st == AAP_SESSION_STATE_INVALID;
      why = "Session needs to be stopped\n";
      break;
    case E_AAP_REQ_STOP_SESSION:
      ok = st != AAP_SESSION_STATE_INVALID;
      why = "Session is not started yet\n";
      break;
    case E_AAP_REQ_SET_ATTRIBUTES:
    case E_AAP_REQ_SET_EXTENDED_ATTRIBUTES:
      ok = st == AAP_SESSION_STATE_INVALID;
      why = "Session must not be started\n";
      break;
    case E_AAP_REQ_AAP_SUPPORTED_DEV:
    case E_AAP_REQ_READY_TO_SWITCH:
    case E_AAP_REQ_SET_CERT_VERIFICATION_TIME:
    case E_AAP_REQ_DEV_CONN_STATUS:
    case 0x201B:
      ok = true;
      break;
    default:
      // All codes from E_AAP_REQ_SEND_TOUCH to E_AAP_REQ_UPDATE_TOUCHPAD_SENS share one rule, so a
      // new code placed between the two gets it as well. A code outside the range that has no case
      // above is refused with the general message only, as why stays null.
      if (code >= E_AAP_REQ_SEND_TOUCH && code <= E_AAP_REQ_UPDATE_TOUCHPAD_SENS) {
        ok = st != AAP_SESSION_STATE_INVALID;
        why = "Session is not yet started\n";
      }
      break;
  }
  omra_osal_mutex_unlock(s->mutex);
  if (!ok) {
    if (why != nullptr) SLOG(1, "%s", why);
    SLOG(1, "This request cant be accepted now (Invalid session state)\n");
    return AAP_STATUS_WRONG_STATE;
  }
  if (response != nullptr) *response = nullptr;
  if (response_size != nullptr) *response_size = 0;
  // Room is taken before anything is copied: a full queue costs the caller
  // nothing but the answer. The stop is never refused and runs ahead of the
  // requests queued before it.
  const bool stop = code == E_AAP_REQ_STOP_SESSION;
  // The same figure is used to reserve, to give back and to queue, so that the queue's count comes
  // out even.
  const uint64_t cost = SessionReqWorkItem::requestCost(req);
  if (!stop && !s->work_queue->reserveRequest(cost)) return AAP_STATUS_BUSY;
  std::unique_ptr<SessionReqWorkItem> item(new (std::nothrow) SessionReqWorkItem(req, s));
  // An item can be created and still lack its copy of the request, which holdsRequest() reports.
  // Both cases end alike, and the room is given back unless this is a stop, which never reserved
  // any.
  if (item == nullptr || !item->holdsRequest()) {
    SLOG(1, "No memory for request %s\n", get_comm_req_type(code));
    if (!stop) s->work_queue->cancelRequest(cost);
    return AAP_STATUS_NO_MEMORY;
  }
  if (stop)
    s->work_queue->queueOrdered(std::move(item), cost, SessionWorkQueue::Kind::kKeep);
  else
    s->work_queue->queueRequest(std::move(item), cost);
  return 0;
}

// Answers the phone's wish to switch and, if the status is ready, moves the session to the new
// device. A return of 0 can also mean that the answer went out and the old link stays. Failures
// before the old link is stopped leave it running; those after it stop the whole session and
// report it as INVALID.
uint32_t aap_service_device_ready_to_switch(AAP_SessionHandle* s, AAP_DevSwitchStatus status) {
  if (s == nullptr) {
    SLOG(1, "Invalid session\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  if (status < 1 || status > 10) {
    SLOG(1, "Invalid device switch status %d\n", static_cast<int>(status));
    return AAP_STATUS_INVALID_PARAM;
  }
  if (s->state.load() != AAP_SESSION_STATE_CONNECTED) {
    SLOG(1, "Session not connected!\n");
    return AAP_STATUS_WRONG_STATE;
  }
  if (s->core_controller == nullptr) {
    SLOG(1, "Core controller is not initialized\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  if (s->transport_iface == nullptr) {
    SLOG(1, "Transport module is not initialized\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  // Copied into a local because the controller that knows the target is deleted by teardown()
  // before the new link is built.
  AAP_DeviceInfo target{};
  if (!s->core_controller->cc_get_switch_target(&target)) {
    SLOG(1, "Invalid device ready to switch call\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  AAP_TransConfig tc{};
  if (status == AAP_DEV_SWITCH_READY) {
    aap_trans_device_info_from(&target, &tc.device);
    // Asked before the phone is answered, so that a target that cannot be reached turns into a
    // refusal while the old link is still whole.
    if (!s->transport_iface->is_switch_possible(&tc.device)) {
      SLOG(1, "Can't switch to the intended device. T=%d, N=%s, S=%s\n",
           static_cast<int>(target.device_type), tc.device.device_name, tc.device.serial);
      SLOG(1, "Generating event due to device switch failure\n");
      // Reported with the CONNECTED state: only the switch failed, the session itself carries on.
      deliver_status(s, AAP_SESSION_STATE_CONNECTED, AAP_REASON_SWITCH_FAILED);
      // The changed status is what the phone is sent, and since it is no longer the ready value
      // the function then returns before the old link is touched.
      status = 8;
    }
  }
  int rc = s->core_controller->cc_send_aap_ready_to_swich(status);
  if (rc != 0) {
    SLOG(1, "Failed to send the device switch response\n");
    return static_cast<uint32_t>(rc);
  }
  if (status != AAP_DEV_SWITCH_READY) {
    SLOG(2, "Not starting new session\n");
    return 0;
  }
  // The phone's answer shows the switch response and the bye-bye went out:
  // stopping the link before would drop them from its queue.
  if (s->core_controller->cc_send_byebye_req(2) != 0)
    SLOG(1, "Failed to send bye bye request\n");
  else
    s->core_controller->cc_wait_byebye_res();
  // The same order as in aap_service_stop_session(), but the state, the thread settings and the
  // video option are kept, because the session goes on with another device.
  if (s->cc_iface_callbacks != nullptr) s->cc_iface_callbacks->post();
  s->core_controller->cc_stop_session(s->device_alive.load());
  stop_transport(s);
  teardown(s);
  SLOG(3, "Successfully stopped session: %zu\n", static_cast<size_t>(s->session_id));

  s->device_alive.store(true);
  // After the teardown of the old link and before core_setup(), which passes current_device to the
  // new controller.
  copy_device(s, &target);
  SLOG(3, target.device_type == AAP_DEVICE_TYPE_USB ? "Restarting session with USB device\n"
                                                    : "Restarting session with WiFi device\n");
  fill_thread_configs(s->thread_configs, &tc);
  uint32_t r = core_setup(s);
  if (r != 0) {
    SLOG(1, "Failed to start core components\n");
  } else {
    // Uses the receiver that core_setup() has just made; the old one went with the teardown.
    const int32_t t = s->transport_iface->start(s->receiver, &tc);
    if (t != 0) {
      SLOG(1, "Failed to start transport layer\n");
      r = static_cast<uint32_t>(t);
    } else if (!s->cc_iface_callbacks->start()) {
      // The new phone gets its 18 s as after a start: without them one
      // that never speaks would hold the session, the stop ignored, for good.
      SLOG(1, "Failed to start the timer thread for unsupported device detection\n");
      r = AAP_STATUS_OS_RESOURCE;
    }
  }
  if (r == 0) {
    s->cc_iface_callbacks->setName("THREAD_102");
    s->core_controller->cc_clear_switch_target();
    // Set only once the controller, the transport and the timer are all running, so the mark
    // stands for a switch that was completed.
    s->device_switched.store(1);
    return 0;
  }
  SLOG(1, "Calling service stop session due to start session failure\n");
  // The state was not reset during the switch, so the stop is not turned away as not started and
  // clears what the failed attempt built.
  aap_service_stop_session(s, nullptr);
  SLOG(1, "Generating session invalid event due to device switch failure\n");
  // Sent after the stop, so the session already is in the state that the event reports.
  deliver_status(s, AAP_SESSION_STATE_INVALID, AAP_REASON_SWITCH_FAILED);
  SLOG(1, "Couldn't start the new session\n");
  return r;
}
