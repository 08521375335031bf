// Session operations: checks and hand-over to the core controller, the input
// source, the advance controller and the vendor-extension interface, and the
// copy of the application's attribute records before start.
#include <aap/aap_session.h>
#include <aap/aap_shared_buffers.h>
#include <aap/aap_util.h>

#include <cstdlib>
#include <cstring>

#include "sdk_log.h"

namespace {

// Pins the SDK module and the session tag, so a call passes a level, a format string and its
// arguments.
#define SLOG(level, ...) SDK_LOG((level), kSdkConfigModule, "AAP_SESSION", __VA_ARGS__)

// Dereferences s without testing it, so callers must rule out a null session first. It logs the
// refusal itself, which is why callers return AAP_STATUS_WRONG_STATE with no message of their own.
bool connected(const AAP_SessionHandle* s) {
  if (s->state.load() != AAP_SESSION_STATE_CONNECTED) {
    SLOG(1, "Session not connected!\n");
    return false;
  }
  return true;
}

// n s c: null, state, then the advance controller.
uint32_t adv_checks(AAP_SessionHandle* s, const void* rec, const char* null_msg) {
  // null_msg is used as the format string and is given two pointers, so it must hold two %p
  // conversions, session first and record second.
  if (s == nullptr || rec == nullptr) {
    SLOG(1, null_msg, static_cast<void*>(s), rec);
    return AAP_STATUS_INVALID_PARAM;
  }
  // State is tested before the controller, so a session that is neither connected nor has a
  // controller reports AAP_STATUS_WRONG_STATE.
  if (!connected(s)) return AAP_STATUS_WRONG_STATE;
  if (s->advance_controller == nullptr) {
    SLOG(1, "Advance controller is not initialized\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  return 0;
}

// Same order of tests as adv_checks, but the caller picks the code for an absent core controller
// through missing: the player-info call passes AAP_STATUS_NO_COMPONENT, the other callers
// AAP_STATUS_INVALID_PARAM. As with adv_checks, null_msg needs two %p conversions, and 0 means the
// caller may use both the session and its controller.
uint32_t cc_checks(AAP_SessionHandle* s, const void* rec, const char* null_msg, uint32_t missing) {
  if (s == nullptr || rec == nullptr) {
    SLOG(1, null_msg, static_cast<void*>(s), rec);
    return AAP_STATUS_INVALID_PARAM;
  }
  if (!connected(s)) return AAP_STATUS_WRONG_STATE;
  if (s->core_controller == nullptr) {
    SLOG(1, "Core controller is not initialized\n");
    return missing;
  }
  return 0;
}

// n c s: null, the input source, then state.
uint32_t input_checks(AAP_SessionHandle* s) {
  // s is not tested here; the touch, touchpad and key entry points do that before calling. With
  // the source tested first, a session lacking both a source and a connection yields
  // AAP_STATUS_INVALID_PARAM.
  if (s->input_source == nullptr) {
    SLOG(1, "Input source handle is NULL\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  if (!connected(s)) return AAP_STATUS_WRONG_STATE;
  return 0;
}

// The application's text up to its NUL (or its field's end), cut on a
// whole character where it does not fit.
template <size_t N>
void copy_text(char (&dst)[N], const char* src, size_t src_size) {
  // Bounding the scan by the field size lets src fill its whole field without a NUL; n is then
  // src_size and nothing past the field is read.
  const size_t n = strnlen(src, src_size);
  // Makes dst an empty string up front, so old text does not survive if the copy writes nothing.
  dst[0] = '\0';
  aap_util_buffer_copy(dst, src, static_cast<uint32_t>(n), N, 0);
}

// Gate shared by both attribute setters. It tests pointers, then state, then the destination
// record, so after a 0 the setter may use s->hu_attributes without testing it again.
uint32_t attribute_preconditions(AAP_SessionHandle* s, const void* rec) {
  if (s == nullptr || rec == nullptr) {
    SLOG(1, "Either session %p or attribute obj %p is NULL\n", static_cast<void*>(s), rec);
    return AAP_STATUS_INVALID_PARAM;
  }
  // AAP_SESSION_STATE_INVALID is the one state that lets attributes in; a connected session is
  // refused just like one in any other state.
  if (s->state.load() != AAP_SESSION_STATE_INVALID) {
    SLOG(1, "Set attributes must be called before start session.\n");
    return AAP_STATUS_WRONG_STATE;
  }
  // An absent destination is reported as a state error, not a parameter error, because the
  // caller's own arguments were fine.
  if (s->hu_attributes == nullptr) {
    SLOG(1, "HU attributes structure is NULL\n");
    return AAP_STATUS_WRONG_STATE;
  }
  return 0;
}

}  // namespace

// The null test has to stay ahead of input_checks, which reads through s. Any non-zero result from
// the input source is folded into one value, so the caller cannot see the source's own code.
uint32_t aap_service_session_handle_touch_event(AAP_SessionHandle* s, AAP_TouchEvent* ev) {
  if (s == nullptr || ev == nullptr) {
    SLOG(1, "Either session %p or touch event %p is NULL\n", static_cast<void*>(s), static_cast<void*>(ev));
    return AAP_STATUS_INVALID_PARAM;
  }
  // The condition declares r and tests it in one step: a non-zero status goes back unchanged,
  // while 0 falls through to the send.
  if (uint32_t r = input_checks(s)) return r;
  if (s->input_source->onTouchEvent(ev) != 0) {
    SLOG(1, "Failed to send touch input\n");
    // The conversion to uint32_t is well defined and gives 0xFFFFFFFF, so callers must compare
    // against that or test for non-zero, not for a negative number.
    return static_cast<uint32_t>(-1);
  }
  return 0;
}

// Only the sensitivity field is handed on, as an int. Failures are folded into 0xFFFFFFFF in the
// same way as for touch events.
uint32_t aap_service_session_handle_touchpad_event(AAP_SessionHandle* s,
                                                   const AAP_TouchPadSensitivity* sens) {
  if (s == nullptr || sens == nullptr) {
    SLOG(1, "Either session %p or touchpad event %p is NULL\n", static_cast<void*>(s),
         static_cast<const void*>(sens));
    return AAP_STATUS_INVALID_PARAM;
  }
  if (uint32_t r = input_checks(s)) return r;
  if (s->input_source->updateTouchPadSensitivity(static_cast<int>(sens->sensitivity)) != 0) {
    SLOG(1, "Failed to update touch pad sensitivity.\n");
    return static_cast<uint32_t>(-1);
  }
  return 0;
}

// Unlike the touch calls, this one returns the input source's result as it is, converted to
// uint32_t, and does not log a failed send.
uint32_t aap_service_session_key_event(AAP_SessionHandle* s, const AAP_KeyEvent* key) {
  if (s == nullptr || key == nullptr) {
    SLOG(1, "Invalid handle\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  if (uint32_t r = input_checks(s)) return r;
  // kind also decides which member of the union u is read: state for a normal key, value for the
  // other three kinds. A caller that sets kind must fill the matching member.
  switch (key->kind) {
    case AAP_KEY_EVENT_NORMAL:
      SLOG(4, "Sending normal key event %d\n", static_cast<int>(key->key_code));
      // Only a state of exactly 1 is passed as true; 0 and, say, 2 both arrive as false. This is
      // also the only kind that forwards meta_state.
      return static_cast<uint32_t>(
          s->input_source->onKeyEvent(key->key_code, key->u.state == 1, key->meta_state));
    case AAP_KEY_EVENT_LONG_PRESS:
      SLOG(4, "Sending long press key event %d\n", static_cast<int>(key->key_code));
      // Here value travels as an unsigned number, whereas the relative and absolute cases pass it
      // on without a cast.
      return static_cast<uint32_t>(
          s->input_source->onKeyLongPress(key->key_code, static_cast<uint32_t>(key->u.value)));
    case AAP_KEY_EVENT_RELATIVE:
      SLOG(4, "Sending relative key event %d\n", static_cast<int>(key->key_code));
      return static_cast<uint32_t>(s->input_source->onRelativeEvent(key->key_code, key->u.value));
    case AAP_KEY_EVENT_ABSOLUTE:
      SLOG(4, "Sending absolute key event %d\n", static_cast<int>(key->key_code));
      return static_cast<uint32_t>(s->input_source->onAbsoluteEvent(key->key_code, key->u.value));
    default:
      SLOG(1, "Unknown key event. %#X\n", key->kind);
      return AAP_STATUS_INVALID_PARAM;
  }
}

// target selects how the union u is read: as a path for media, or as caller number and id for
// phone. The same action value goes along in both cases.
uint32_t aap_service_session_send_action(AAP_SessionHandle* s, AAP_ActionComm* a) {
  if (uint32_t r = adv_checks(s, a, "Either session %p or Action Structure %p is NULL\n")) return r;
  a->u.path[sizeof a->u.path - 1] = '\0';
  if (a->target == AAP_ACTION_TARGET_MEDIA) {
    if (s->advance_controller->ac_send_media_action(a->u.path, a->action) != 0) {
      SLOG(1, "ac_send_media_action failed\n");
      return static_cast<uint32_t>(-1);
    }
    return 0;
  }
  if (a->target == AAP_ACTION_TARGET_PHONE) {
    // Each local buffer is one byte larger than its field and starts zeroed, so text that fills
    // the field with no NUL still ends in one after the memcpy. A field of 4 bytes holding 4
    // digits would become 5 bytes with a zero last.
    char number[sizeof a->u.phone.caller_number + 1] = {};
    char id[sizeof a->u.phone.caller_id + 1] = {};
    memcpy(number, a->u.phone.caller_number, sizeof a->u.phone.caller_number);
    memcpy(id, a->u.phone.caller_id, sizeof a->u.phone.caller_id);
    if (s->advance_controller->ac_send_ph_action(number, id, a->action) != 0) {
      SLOG(1, "ac_send_action failed\n");
      return static_cast<uint32_t>(-1);
    }
    return 0;
  }
  // An unknown target passes the checks but still fails with 0xFFFFFFFF; it is logged at level 2,
  // while real send failures use level 1.
  SLOG(2, "Action for %#X is not yet implemented\n", a->target);
  return static_cast<uint32_t>(-1);
}

uint32_t aap_service_session_get_media_info(AAP_SessionHandle* s, AAP_GetMediaInfo* m) {
  if (uint32_t r = adv_checks(s, m, "Either session %p or Media info obj %p is NULL\n")) return r;
  // Writes into the caller's record, which is why m is not const. A path that fills the whole
  // array loses its last character, and a shorter terminated one keeps its text.
  m->media_path[sizeof m->media_path - 1] = '\0';
  if (s->advance_controller->ac_get_media_info(m->start_index, m->media_path, m->album_art) != 0) {
    SLOG(1, "ac_get_media_info failed\n");
    return static_cast<uint32_t>(-1);
  }
  return 0;
}

uint32_t aap_service_session_send_bt_auth_data(AAP_SessionHandle* s, AAP_BtAuthDataReq* d) {
  if (uint32_t r = adv_checks(s, d, "Either session %p or BT auth data obj %p is NULL\n")) return r;
  // Terminates the data in the caller's own record, so the last byte of the array can never carry
  // payload.
  d->auth_data[sizeof d->auth_data - 1] = '\0';
  // Caps the length at one below the array size, leaving out the terminator just written. For an
  // array of 8 bytes, lengths 8 and 20 would both become 7, while 5 stays 5.
  const uint32_t len = d->auth_data_len < sizeof d->auth_data ? d->auth_data_len : sizeof d->auth_data - 1;
  return static_cast<uint32_t>(s->advance_controller->ac_send_bt_auth_data(d->auth_data, len, d->pairing_type));
}

uint32_t aap_service_session_send_bt_ready_to_pair(AAP_SessionHandle* s,
                                                   const AAP_BtReadyToPairDataReq* r) {
  // The status is named e because r is already the request parameter.
  if (uint32_t e = adv_checks(s, r, "Either session %p or BT ready req obj %p is NULL\n")) return e;
  // No result is taken from this call, so the 0 below means that the checks passed and the request
  // was handed over, not that it was delivered.
  s->advance_controller->ac_send_bt_ready_to_pair(r->ready);
  return 0;
}

uint32_t aap_service_session_send_vehicle_data(AAP_SessionHandle* s, AAP_VehicleDataMsg* v) {
  if (uint32_t r = adv_checks(s, v, "Either session %p or Vehicle data obj %p is NULL\n")) return r;
  // An oversized record is cut to AAP_VEHICLE_DATA_MAX bytes and still sent, so the caller gets no
  // sign of the truncation in the log.
  const uint32_t len = v->length <= AAP_VEHICLE_DATA_MAX ? v->length : AAP_VEHICLE_DATA_MAX;
  return static_cast<uint32_t>(s->advance_controller->ac_send_sensor_data(v->sensor_type, len, v->data));
}

uint32_t aap_service_session_audio_start_noti(AAP_SessionHandle* s, AAP_StreamType stream,
                                              uint8_t ready) {
  // There is no record pointer to test, so cc_checks does not fit and its steps are repeated here
  // in the same order: null, state, controller.
  if (s == nullptr) {
    SLOG(1, "Invalid handle\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  if (!connected(s)) return AAP_STATUS_WRONG_STATE;
  if (s->core_controller == nullptr) {
    SLOG(1, "Core controller is not initialized\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  // The controller's failure reaches the application as an error event.
  return static_cast<uint32_t>(s->core_controller->cc_audio_start_noti(stream, ready));
}

uint32_t aap_service_session_send_stream_focus(AAP_SessionHandle* s, AAP_StreamType stream,
                                               AAP_StreamState state, uint8_t unsolicited) {
  if (s == nullptr) {
    SLOG(1, "Invalid handle\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  // The controller is tested before the state, the reverse of the audio start call, so a session
  // lacking both reports AAP_STATUS_INVALID_PARAM here.
  if (s->core_controller == nullptr) {
    SLOG(1, "Core controller handle is not initialized\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  if (!connected(s)) return AAP_STATUS_WRONG_STATE;
  SLOG(3, "Forwarding stream focus from session work queue.Type=%s, State=%s, Unsolicited=%d\n",
       get_stream_type(stream), get_stream_state(state), static_cast<int>(unsolicited));
  // Routes the request by stream to the video, audio or navigation call of the controller and
  // returns that call's result unchanged.
  switch (stream) {
    case AAP_STREAM_VIDEO:
      return static_cast<uint32_t>(s->core_controller->cc_videosink_set_focus(state, unsolicited != 0));
    // The three audio streams share one controller call, which receives the state and the
    // unsolicited flag but not the stream type.
    case AAP_AUDIO_STREAM:
    case AAP_AUDIO_STREAM_GUIDANCE:
    case AAP_AUDIO_STREAM_SYSTEM:
      return static_cast<uint32_t>(s->core_controller->cc_audiosink_setfocus(state, unsolicited != 0));
    // Navigation focus carries the state alone; the unsolicited flag is dropped for this stream.
    case AAP_STREAM_NAVIGATION:
      return static_cast<uint32_t>(s->core_controller->cc_navigation_setfocus(state));
    default:
      SLOG(1, "Unknown stream focus state request.\n");
      return AAP_STATUS_INVALID_PARAM;
  }
}

uint32_t aap_service_session_send_call_availability_status(AAP_SessionHandle* s,
                                                           const AAP_CallAvailability* c) {
  if (uint32_t r = cc_checks(s, c, "Either session %p or call availability obj %p is NULL\n",
                             AAP_STATUS_INVALID_PARAM))
    return r;
  return static_cast<uint32_t>(s->core_controller->cc_send_call_availability(c->available));
}

uint32_t aap_service_supported_device_list(AAP_SessionHandle* s, AAP_SupportedDevList* l) {
  if (uint32_t r = cc_checks(s, l, "Either session %p or device list obj %p is NULL\n",
                             AAP_STATUS_INVALID_PARAM))
    return r;
  // Limits the count so that the controller is never told of more than AAP_MAX_SUPPORTED_DEVICES
  // entries. Extra entries are dropped without an error.
  const uint32_t n = l->num_devices <= AAP_MAX_SUPPORTED_DEVICES ? l->num_devices : AAP_MAX_SUPPORTED_DEVICES;
  return static_cast<uint32_t>(
      s->core_controller->cc_send_aap_supported_dev_list(l->devices, n, l->second_list, l->unsolicited));
}

// The one caller of cc_checks that reports an absent core controller as AAP_STATUS_NO_COMPONENT,
// so an application can tell it from a bad argument.
uint32_t aap_service_session_update_player_info(AAP_SessionHandle* s, AAP_PlayerInfo* p) {
  if (uint32_t r = cc_checks(s, p, "Either session %p or psPlayerInfo info %p is NULL\n",
                             AAP_STATUS_NO_COMPONENT))
    return r;
  // The cap is the full array size, with no byte kept back for a NUL: info is passed as counted
  // bytes, not as a string.
  const uint32_t len = p->info_len <= sizeof p->info ? p->info_len : sizeof p->info;
  return static_cast<uint32_t>(s->core_controller->cc_update_player_info(p->stream_type, p->info, len));
}

uint32_t aap_service_session_send_vec_data(AAP_SessionHandle* s) {
  if (s == nullptr) {
    SLOG(1, "Invalid parameters: psSession is NULL\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  // The interface is tested first and the || stops there, so connected() neither runs nor logs
  // when the interface is absent.
  if (s->vec_interface == nullptr || !connected(s)) {
    if (s->vec_interface == nullptr) SLOG(1, "VEC object is NULL\n");
    // The records this request was to send go nowhere later either.
    aap_shared_buffer_clear(AAP_SHARED_VEC_OUT);
    // Both faults can hold at once; the absent interface wins and gives AAP_STATUS_NO_COMPONENT.
    return s->vec_interface == nullptr ? AAP_STATUS_NO_COMPONENT : AAP_STATUS_WRONG_STATE;
  }
  return static_cast<uint32_t>(s->vec_interface->send_vec_data());
}

// Works in two stages: everything that can be refused is checked first, then the copying starts.
// After the first write there is no failing return, so a refused call leaves the stored attributes
// as they were. A new check belongs above the first copy_text.
uint32_t aap_service_set_attributes(AAP_SessionHandle* s, const AAP_Attributes* in) {
  if (uint32_t r = attribute_preconditions(s, in)) return r;
  AAP_HUAttributes* a = s->hu_attributes;
  // These counts later drive the copy loops, so each is capped before any entry is read. A count
  // equal to its maximum is accepted, and so is 0.
  if (in->num_pairing_methods > AAP_MAX_PAIRING_METHODS) {
    SLOG(1, "No of BT pairing methods %d is > max value %d\n", (int)in->num_pairing_methods,
         AAP_MAX_PAIRING_METHODS);
    return AAP_STATUS_INVALID_PARAM;
  }
  if (in->num_sensors > AAP_MAX_SENSORS) {
    SLOG(1, "No of sensors %d is greater than max value %d\n", (int)in->num_sensors, AAP_MAX_SENSORS);
    return AAP_STATUS_INVALID_PARAM;
  }
  if (in->num_fuel_types > AAP_MAX_FUEL_TYPES) {
    SLOG(1, "No of fuel types %d is greater than max value %d\n", (int)in->num_fuel_types,
         AAP_MAX_FUEL_TYPES);
    return AAP_STATUS_INVALID_PARAM;
  }
  if (in->num_connector_types > AAP_MAX_CONNECTOR_TYPES) {
    SLOG(1, "No of connectors %d is greater than max value %d\n", (int)in->num_connector_types,
         AAP_MAX_CONNECTOR_TYPES);
    return AAP_STATUS_INVALID_PARAM;
  }
  // Only the value 1 turns the vendor services on. With any other value their count and names are
  // not looked at, and services stored earlier stay in place.
  if (in->vec_present == 1) {
    if (in->num_vec_services > AAP_MAX_VEC_SERVICES) {
      SLOG(1, "No. of VEC services %u is greater than maximum allowed %d.\n", in->num_vec_services,
           AAP_MAX_VEC_SERVICES);
      return AAP_STATUS_INVALID_PARAM;
    }
    for (uint32_t i = 0; i < in->num_vec_services; ++i) {
      const AAP_VECService& v = in->vec_service;
      // strnlen stops at the end of the field, so an unterminated name is not read past it. A name
      // of 127 characters passes and one of 128 is refused, which leaves room for the NUL in 128
      // bytes.
      if (strnlen(v.service_name, sizeof v.service_name) >= 128) {
        SLOG(1, "Service %u Name length greater than allowed %d bytes\n", i + 1, 128);
        return AAP_STATUS_INVALID_PARAM;
      }
      // Must come before the loop below, which uses num_apps to index app_names.
      if (v.num_apps > AAP_MAX_VEC_APPS) {
        SLOG(1, "Apps registered for service %u, is greater than maximum allowed:%d.\n", i + 1,
             AAP_MAX_VEC_APPS);
        return AAP_STATUS_INVALID_PARAM;
      }
      // Collected in a flag instead of returning at once, so every overlong application name of
      // the service is logged before the call is refused.
      bool bad = false;
      for (uint32_t j = 0; j < v.num_apps; ++j) {
        if (strnlen(v.app_names[j], sizeof v.app_names[j]) >= 128) {
          SLOG(1, "App %u of service %u has name length greater than allowed %d bytes\n", j + 1, i + 1, 128);
          bad = true;
        }
      }
      if (bad) return AAP_STATUS_INVALID_PARAM;
    }
  }
  // A value outside 1 to 15 is not an error: it draws a level 2 message, the rest is still copied,
  // and the stored configuration ends as 0. So 16 is stored as 0 and the call still returns 0.
  const bool config_valid = in->session_config >= 1 && in->session_config <= 15;
  if (!config_valid) SLOG(2, "No session configuration is set %u\n", in->session_config);

  copy_text(a->vehicle_make, in->vehicle_make, sizeof in->vehicle_make);
  copy_text(a->vehicle_model, in->vehicle_model, sizeof in->vehicle_model);
  copy_text(a->vehicle_model_year, in->vehicle_model_year, sizeof in->vehicle_model_year);
  copy_text(a->vehicle_id, in->vehicle_id, sizeof in->vehicle_id);
  copy_text(a->display_name, in->display_name, sizeof in->display_name);
  copy_text(a->hu_sw_build, in->hu_sw_build, sizeof in->hu_sw_build);
  copy_text(a->hu_sw_version, in->hu_sw_version, sizeof in->hu_sw_version);
  copy_text(a->bt_mac_addr, in->bt_mac_addr, sizeof in->bt_mac_addr);
  a->viewing_distance = in->viewing_distance;
  a->driver_position = in->driver_position;

  for (uint32_t i = 0; i < in->num_pairing_methods; ++i) safe_add_to_bt_pair_array(a, in->pairing_methods[i]);
  // Restarts the list, so a second call before the session starts replaces the sensors instead of
  // adding to them. The fuel and connector lists are restarted likewise.
  a->num_sensors = 0;
  for (uint32_t i = 0; i < in->num_sensors; ++i) safe_add_to_sensor_src_array(a, in->sensors[i]);
  // Types 13 and 10 are requested on top of the application's list, whatever it holds, even when
  // num_sensors is 0.
  safe_add_to_sensor_src_array(a, 13);
  safe_add_to_sensor_src_array(a, 10);
  a->sensor_service_value = in->sensor_service_value;
  a->num_fuel_types = 0;
  bool electric = false;
  for (uint32_t i = 0; i < in->num_fuel_types; ++i) {
    safe_add_to_fuel_types_array(a, in->fuel_types[i]);
    if (in->fuel_types[i] == 10) electric = true;
  }
  a->num_connector_types = 0;
  for (uint32_t i = 0; i < in->num_connector_types; ++i)
    safe_add_to_connector_types_array(a, in->connector_types[i]);
  // Keeps fuel type 10 and the connector list consistent. Fuel types {1} with one connector given
  // also get fuel type 10; fuel types {1, 10} with no connectors get connector type 0. With
  // neither, nothing is added.
  if (in->num_connector_types > 0)
    safe_add_to_fuel_types_array(a, 10);
  else if (electric)
    safe_add_to_connector_types_array(a, 0);
  if (in->vec_present == 1) {
    a->num_vec_services = 0;
    for (uint32_t i = 0; i < in->num_vec_services; ++i) {
      AAP_VECService& d = a->vec_services[i];
      const AAP_VECService& v = in->vec_service;
      copy_text(d.service_name, v.service_name, sizeof v.service_name);
      d.num_apps = v.num_apps;
      for (uint32_t j = 0; j < v.num_apps; ++j) copy_text(d.app_names[j], v.app_names[j], sizeof v.app_names[j]);
      a->num_vec_services++;
    }
  }
  if (config_valid) {
    if (in->session_config & 1u) a->session_config = 1;
    a->session_config |= in->session_config & 0xEu;
  } else {
    a->session_config = 0;
  }
  SLOG(3, "Successfully set attributes copied to HU attributes\n");
  return 0;
}

// Runs in three stages: check the whole record, allocate every block, then commit. All failing
// returns come before the commit, so the stored attributes are either replaced or left untouched.
// New checks and allocations must stay ahead of the first memcpy.
uint32_t aap_service_set_extended_attributes(AAP_SessionHandle* s, const AAP_ExtAttributes* in) {
  if (uint32_t r = attribute_preconditions(s, in)) return r;
  AAP_HUAttributes* a = s->hu_attributes;
  // Lengths only: certificate and key bytes never reach the log.
  if (in->root_cert_len < 1 || in->root_cert_len > AAP_MAX_CERT_LEN) {
    SLOG(1, "SSL root cert len %u is either 0 or greater than max:%u\n", in->root_cert_len, AAP_MAX_CERT_LEN);
    return AAP_STATUS_INVALID_PARAM;
  }
  // All three blobs are mandatory, and a length equal to AAP_MAX_CERT_LEN is still accepted.
  // Refusing 0 also matters to the allocations below, since calloc of zero bytes may return null
  // and would look like a lack of memory.
  if (in->client_cert_len < 1 || in->client_cert_len > AAP_MAX_CERT_LEN) {
    SLOG(1, "SSL client cert len %u is either 0 or greater than max:%u\n", in->client_cert_len,
         AAP_MAX_CERT_LEN);
    return AAP_STATUS_INVALID_PARAM;
  }
  if (in->private_key_len < 1 || in->private_key_len > AAP_MAX_CERT_LEN) {
    SLOG(1, "SSL client key len %u is either 0 or greater than max:%u\n", in->private_key_len,
         AAP_MAX_CERT_LEN);
    return AAP_STATUS_INVALID_PARAM;
  }
  if (in->display_width == 0 || in->display_height == 0 || in->display_par == 0) {
    SLOG(1, "Invalid Display config. W=%u,H=%u,PAR=%u\n", in->display_width, in->display_height,
         in->display_par);
    return AAP_STATUS_INVALID_PARAM;
  }
  if (in->num_input_devices < 1 || in->num_input_devices > AAP_MAX_INPUT_DEVICES) {
    SLOG(1, "Invalid no of input device %u\n", in->num_input_devices);
    return AAP_STATUS_INVALID_PARAM;
  }
  // Filled in by the combination check. They later decide which of the optional touch screen,
  // touch pad and key records are allocated and copied.
  bool has_ts = false, has_tp = false, has_keys = false;
  if (aap_session_check_input_combination(in->num_input_devices, in->input_devices, &in->keys,
                                          &in->touch_pad, &has_ts, &has_tp, &has_keys) != 0) {
    SLOG(1, "Invalid Input combinations\n");
    return AAP_STATUS_INVALID_PARAM;
  }
  // The type is only examined when the device list includes a touch screen; otherwise the field
  // may hold anything.
  if (has_ts && in->touch_screen.type != 16 && in->touch_screen.type != 17) {
    SLOG(1, "Touch screen type is wrong %d\n", static_cast<int>(in->touch_screen.type));
    return AAP_STATUS_INVALID_PARAM;
  }
  // At least one resolution is required, and the cap protects both the loop below and the later
  // memcpy, which use this count.
  if (in->num_video_res < 1 || in->num_video_res > AAP_MAX_VIDEO_RES) {
    SLOG(1, "Exceeds no of resolution %u\n", in->num_video_res);
    return AAP_STATUS_INVALID_PARAM;
  }
  for (uint32_t i = 0; i < in->num_video_res; ++i) {
    if (in->video_res[i].resolution < 1 || in->video_res[i].resolution > 3) {
      SLOG(1, "Invalid resolution %d\n", static_cast<int>(in->video_res[i].resolution));
      return AAP_STATUS_INVALID_PARAM;
    }
  }
  if (in->video_codec_profile < 1 || in->video_codec_profile > 3) {
    SLOG(1, "Wrong video codec %d\n", static_cast<int>(in->video_codec_profile));
    return AAP_STATUS_INVALID_PARAM;
  }
  if (in->video_fps != 30 && in->video_fps != 60) {
    SLOG(1, "Wrong video FPS %u\n", in->video_fps);
    return AAP_STATUS_INVALID_PARAM;
  }
  if (in->media_codec != 18 && in->media_codec != 6 && in->media_codec != 12) {
    SLOG(1, "Wrong media codec %d\n", static_cast<int>(in->media_codec));
    return AAP_STATUS_INVALID_PARAM;
  }
  // The guidance sink plays PCM only.
  if (in->guidance_codec != 13) {
    SLOG(1, "Wrong guidance codec %d\n", static_cast<int>(in->guidance_codec));
    return AAP_STATUS_INVALID_PARAM;
  }
  if (in->mic_codec != 13) {
    SLOG(1, "Wrong mic codec %d\n", static_cast<int>(in->mic_codec));
    return AAP_STATUS_INVALID_PARAM;
  }
  if (in->media_bps != 16 || in->guidance_bps != 16 || in->mic_bps != 16) {
    SLOG(1, "Wrong BPS Media=%d, Guidance=%d, Mic=%d\n", (int)in->media_bps, (int)in->guidance_bps,
         (int)in->mic_bps);
    return AAP_STATUS_INVALID_PARAM;
  }
  // Unlike resolutions and input devices, an empty subscription list is allowed.
  if (in->num_subscriptions > AAP_EXT_MAX_SUBSCRIPTIONS) {
    SLOG(1, "Exceeds no of subscriptions %u\n", in->num_subscriptions);
    return AAP_STATUS_INVALID_PARAM;
  }
  bool nav = false;
  for (uint32_t i = 0; i < in->num_subscriptions; ++i) {
    // Both ends are included: 0xC05 passes and 0xC06 is refused. One bad entry rejects the whole
    // record.
    if (in->subscriptions[i] < 0xC00 || in->subscriptions[i] > 0xC05) {
      SLOG(1, "Wrong subscription %d\n", static_cast<int>(in->subscriptions[i]));
      return AAP_STATUS_INVALID_PARAM;
    }
    if (in->subscriptions[i] == AAP_SUBSCRIBE_NAVIGATION) nav = true;
  }
  // Icon sizes are required only when navigation is subscribed and the cluster type is 1. The
  // fields are compared with 1, so zero and negative values are both refused.
  if (nav && in->nav_cluster_type == 1 &&
      (in->nav_icon_width < 1 || in->nav_icon_height < 1 || in->nav_icon_color_depth < 1)) {
    SLOG(1, "Wrong navigation image cluster type. W=%d, H=%d, CD=%d\n", in->nav_icon_width,
         in->nav_icon_height, in->nav_icon_color_depth);
    return AAP_STATUS_INVALID_PARAM;
  }
  if (in->num_vec_services > AAP_MAX_VEC_SERVICES) {
    SLOG(1, "Exceeds no of VEC services %u\n", in->num_vec_services);
    return AAP_STATUS_INVALID_PARAM;
  }

  // Each allocation is tried only if the one before it succeeded. The first null pointer therefore
  // marks the one that failed, and the message below is chosen by testing them in this same order.
  auto* root = static_cast<uint8_t*>(calloc(1, in->root_cert_len));
  auto* client = root ? static_cast<uint8_t*>(calloc(1, in->client_cert_len)) : nullptr;
  auto* key = client ? static_cast<uint8_t*>(calloc(1, in->private_key_len)) : nullptr;
  // Starting as null matters twice: the failure path frees them whether or not they were
  // allocated, and on success null records that the device is absent.
  AAP_TouchScreenInfo* ts = nullptr;
  AAP_TouchPadInfo* tp = nullptr;
  AAP_KeyInfo* keys = nullptr;
  const char* failed = root == nullptr     ? "Failed to allocate memory for root certificate\n"
                       : client == nullptr ? "Failed to allocate memory for client certificate\n"
                       : key == nullptr    ? "Failed to allocate memory for client key\n"
                                           : nullptr;
  // The assignment sits inside the condition, so it runs only if nothing has failed so far and the
  // device is present. With only a touch pad, ts stays null, tp is allocated and keys stays null.
  if (failed == nullptr && has_ts &&
      (ts = static_cast<AAP_TouchScreenInfo*>(calloc(1, sizeof *ts))) == nullptr)
    failed = "Failed to allocate memory for touch screen\n";
  if (failed == nullptr && has_tp && (tp = static_cast<AAP_TouchPadInfo*>(calloc(1, sizeof *tp))) == nullptr)
    failed = "Failed to allocate memory for touch pad\n";
  if (failed == nullptr && has_keys && (keys = static_cast<AAP_KeyInfo*>(calloc(1, sizeof *keys))) == nullptr)
    failed = "Failed to allocate memory for key code\n";
  // Single exit for every allocation failure. free ignores null, so blocks that were never reached
  // need no test, and the stored attributes have not been touched yet.
  if (failed != nullptr) {
    SLOG(1, "%s", failed);
    free(root);
    free(client);
    free(key);
    free(ts);
    free(tp);
    free(keys);
    return static_cast<uint32_t>(-1);
  }
  memcpy(root, in->root_cert, in->root_cert_len);
  memcpy(client, in->client_cert, in->client_cert_len);
  memcpy(key, in->private_key, in->private_key_len);
  // The old blocks are released only now that their replacements are allocated and filled. The
  // attribute record owns these pointers, so whatever it holds must be null or come from the
  // malloc family.
  free(a->root_cert);
  free(a->client_cert);
  free(a->private_key);
  a->root_cert = root;
  a->root_cert_len = in->root_cert_len;
  a->client_cert = client;
  a->client_cert_len = in->client_cert_len;
  a->private_key = key;
  a->private_key_len = in->private_key_len;
  copy_text(a->hu_make, in->hu_make, sizeof in->hu_make);
  copy_text(a->hu_model, in->hu_model, sizeof in->hu_model);
  a->display_width = in->display_width;
  a->display_height = in->display_height;
  a->display_par = in->display_par;
  a->num_input_devices = in->num_input_devices;
  memcpy(a->input_devices, in->input_devices, sizeof a->input_devices);
  // The replacements may be null, so a device missing from this record also removes the one stored
  // by an earlier call.
  free(a->touch_screen);
  free(a->touch_pad);
  free(a->keys);
  a->touch_screen = ts;
  a->touch_pad = tp;
  a->keys = keys;
  if (ts) {
    *ts = in->touch_screen;
    // The path was copied byte for byte by the assignment above, so it is given a terminator in
    // the stored copy while the caller's record stays unchanged.
    ts->device_path[sizeof ts->device_path - 1] = '\0';
  }
  if (tp) *tp = in->touch_pad;
  // Only num_keys codes are copied; the remaining slots keep the zeros from calloc.
  if (keys) {
    keys->num_keys = in->keys.num_keys;
    memcpy(keys->key_codes, in->keys.key_codes, in->keys.num_keys * sizeof(uint32_t));
  }
  a->num_video_res = in->num_video_res;
  // Entries past the new count are not cleared, so readers must go by num_video_res.
  memcpy(a->video_res, in->video_res, in->num_video_res * sizeof(AAP_VideoRes));
  a->video_codec_profile = in->video_codec_profile;
  a->video_fps = in->video_fps;
  a->decoder_additional_depth = in->decoder_additional_depth;
  a->media_audio = AAP_AudioFormat{in->media_codec, in->media_bps};
  a->guidance_audio = AAP_AudioFormat{in->guidance_codec, in->guidance_bps};
  a->mic_audio = AAP_AudioFormat{in->mic_codec, in->mic_bps};
  // A device id with no NUL within 128 bytes is skipped, not cut: the previously stored id stays
  // and the call still succeeds. One of 127 characters is copied. The guidance and microphone ids
  // follow the same rule.
  if (strnlen(in->media_device_id, 128) < 128) copy_text(a->media_device_id, in->media_device_id, 128);
  if (strnlen(in->guidance_device_id, 128) < 128)
    copy_text(a->guidance_device_id, in->guidance_device_id, 128);
  if (strnlen(in->mic_device_id, 128) < 128) copy_text(a->mic_device_id, in->mic_device_id, 128);
  a->num_subscriptions = in->num_subscriptions;
  for (uint32_t i = 0; i < in->num_subscriptions; ++i) a->subscriptions[i] = in->subscriptions[i];
  a->nav_cluster_type = in->nav_cluster_type;
  // For any other cluster type the icon fields keep what they held, so they mean something only
  // while nav_cluster_type is 1.
  if (in->nav_cluster_type == 1) {
    a->nav_icon_width = static_cast<uint32_t>(in->nav_icon_width);
    a->nav_icon_height = static_cast<uint32_t>(in->nav_icon_height);
    a->nav_icon_color_depth = static_cast<uint32_t>(in->nav_icon_color_depth);
  }
  a->nav_min_interval = in->nav_min_interval;
  // Overwrites the count that aap_service_set_attributes may have stored, even with 0, and looks
  // at no vec_present flag. The order of the two setters therefore matters for the vendor
  // services.
  a->num_vec_services = in->num_vec_services;
  if (in->num_vec_services != 0) a->vec_services[0] = in->vec_service;
  return 0;
}
