// Events over the socket: wire names, handle effects, accessors; names of codes.
#include <cstring>
#include <string>

#include "client_fixture.h"

namespace appledev::test {
namespace {

using IntAccessor = int (*)(const jxq_ipod_event*);
using TextAccessor = const char* (*)(const jxq_ipod_event*);

// The wifi text accessors return an int and hand the text out through a pointer. Passing null for
// that pointer gives them the shape of IntAccessor, so they can sit in kIntAccessors; the text
// itself is checked in the wifi_information row.
int wifi_ssid(const jxq_ipod_event* e) { return jxq_ipod_event_wifi_information_ssid(e, nullptr); }
int wifi_pass(const jxq_ipod_event* e) {
  return jxq_ipod_event_wifi_information_passphrase(e, nullptr);
}
// The cast lets a byte payload share the text table. The result serves only for comparison with
// null there: the length is dropped, so it must not be read as a C string.
const char* eap_data(const jxq_ipod_event* e) {
  return static_cast<const char*>(jxq_ipod_event_eap_datagram_data(e, nullptr));
}

// One integer accessor with the single event type it answers for. The fallback is what it must
// return for an event of another type, and also when the key is absent or the value has the wrong
// type.
struct IntAcc {
  const char* name;
  IntAccessor fn;
  uint32_t type;
  int fallback;
};
// Both the per-row checks and the loops over foreign event types draw on this table, so an
// accessor added here is at once tested against every row of EveryWireName. The fallback is -1
// except for media_lib_progress, which answers -2.
const IntAcc kIntAccessors[] = {
    {"mode_changed", jxq_ipod_event_mode_changed, 5, -1},
    {"time_position", jxq_ipod_event_time_position, 10, -1},
    {"media_lib_progress", jxq_ipod_event_get_media_lib_update_progress, 14, -2},
    {"eap_session_id", jxq_ipod_event_eap_datagram_session_id, 18, -1},
    {"eap_protocol_index", jxq_ipod_event_eap_datagram_protocol_index, 18, -1},
    {"location_state", jxq_ipod_event_location_information_state, 19, -1},
    {"location_nmea", jxq_ipod_event_location_supported_NMEA, 19, -1},
    {"call_status", jxq_ipod_event_telephony_callstate_status, 21, -1},
    {"call_direction", jxq_ipod_event_telephony_callstate_direction, 21, -1},
    {"call_service", jxq_ipod_event_telephony_callstate_service, 21, -1},
    {"call_conferenced", jxq_ipod_event_telephony_callstate_is_conferenced, 21, -1},
    {"call_group", jxq_ipod_event_telephony_callstate_conference_group, 21, -1},
    {"call_reason", jxq_ipod_event_telephony_callstate_disconnect_reason, 21, -1},
    {"vehicle_started", jxq_ipod_event_vehicle_status_update_is_started, 22, -1},
    {"vehicle_night", jxq_ipod_event_vehicle_status_update_night_mode, 22, -1},
    {"vehicle_range", jxq_ipod_event_vehicle_status_update_range, 22, -1},
    {"vehicle_outside", jxq_ipod_event_vehicle_status_update_outside_temperature, 22, -1},
    {"vehicle_inside", jxq_ipod_event_vehicle_status_update_inside_temperature, 22, -1},
    {"vehicle_warning", jxq_ipod_event_vehicle_status_update_range_warning, 22, -1},
    {"wifi_status", jxq_ipod_event_wifi_information_status, 23, -1},
    {"wifi_type", jxq_ipod_event_wifi_information_type, 23, -1},
    {"wifi_ssid", wifi_ssid, 23, -1},
    {"wifi_passphrase", wifi_pass, 23, -1},
    {"tel_strength", jxq_ipod_event_telephony_update_strength, 24, -1},
    {"tel_registration", jxq_ipod_event_telephony_update_registration_status, 24, -1},
    {"tel_airplane", jxq_ipod_event_telephony_update_airplane_mode, 24, -1},
    {"tel_cellular", jxq_ipod_event_telephony_update_cellular_supported, 24, -1},
    {"tel_enabled", jxq_ipod_event_telephony_update_telephony_enabled, 24, -1},
    {"tel_ft_audio", jxq_ipod_event_telephony_update_facetime_audio_enabled, 24, -1},
    {"tel_ft_video", jxq_ipod_event_telephony_update_facetime_video_enabled, 24, -1},
    {"tel_mute", jxq_ipod_event_telephony_update_mute_status, 24, -1},
    {"tel_calls", jxq_ipod_event_telephony_update_current_call_count, 24, -1},
    {"tel_voicemail", jxq_ipod_event_telephony_update_new_voicemail_count, 24, -1},
    {"tel_initiate", jxq_ipod_event_telephony_update_initiate_call_available, 24, -1},
    {"tel_end_accept", jxq_ipod_event_telephony_update_end_and_accept_available, 24, -1},
    {"tel_hold_accept", jxq_ipod_event_telephony_update_hold_and_accept_available, 24, -1},
    {"tel_swap", jxq_ipod_event_telephony_update_swap_available, 24, -1},
    {"tel_merge", jxq_ipod_event_telephony_update_merge_available, 24, -1},
    {"tel_hold", jxq_ipod_event_telephony_update_hold_available, 24, -1},
    {"shuffle", jxq_ipod_event_shuffle_status, 26, -1},
    {"role_switched", jxq_ipod_event_role_switched, 29, -1},
    {"carplay_update", jxq_ipod_event_wireless_carplay_update_status, 32, -1},
};

// Text accessors need no fallback column, since each one must answer null when it has nothing to
// give.
struct TextAcc {
  const char* name;
  TextAccessor fn;
  uint32_t type;
};
// As with the integer table, the type column decides in which rows an accessor must answer null.
// eap_data is here for those null checks; its bytes are compared in the data_session row.
const TextAcc kTextAccessors[] = {
    {"connected_serial", jxq_ipod_event_connected_serial, 1},
    {"disconnected_serial", jxq_ipod_event_disconnected_serial, 2},
    {"bluetooth_status", jxq_ipod_event_bluetooth_status, 17},
    {"eap_data", eap_data, 18},
    {"playing_app", jxq_ipod_event_get_playing_app, 20},
    {"call_remote_id", jxq_ipod_event_telephony_callstate_remote_id, 21},
    {"call_display_name", jxq_ipod_event_telephony_callstate_display_name, 21},
    {"call_uuid", jxq_ipod_event_telephony_callstate_call_uuid, 21},
    {"call_address_book", jxq_ipod_event_telephony_callstate_address_book_id, 21},
    {"call_label", jxq_ipod_event_telephony_callstate_label, 21},
    {"carrier_name", jxq_ipod_event_telephony_update_carrier_name, 24},
};

// Looks an accessor up by its table name, so that a row's checks and the foreign-type loops are
// bound to the same function.
int acc(const jxq_ipod_event* e, const char* name) {
  for (const IntAcc& a : kIntAccessors)
    if (strcmp(a.name, name) == 0) return a.fn(e);
  // A misspelt name fails the test here. The 0 returned afterwards could equal an expected value,
  // as for call_conferenced, so the recorded failure is what counts.
  ADD_FAILURE() << "no accessor " << name;
  return 0;
}

// Text counterpart of acc. The null returned for an unknown name comes with a recorded failure, so
// it is not mistaken for an absent value.
const char* text(const jxq_ipod_event* e, const char* name) {
  for (const TextAcc& a : kTextAccessors)
    if (strcmp(a.name, name) == 0) return a.fn(e);
  ADD_FAILURE() << "no accessor " << name;
  return nullptr;
}

// Builds a hash payload of integers. The caller may add further keys of other types before
// delivering it, as the data_session and wifi_information rows do.
serialize_value* ints(std::initializer_list<std::pair<const char*, int>> kv) {
  serialize_value* h = serialize_hash();
  for (auto& [k, v] : kv) serialize_hash_add(h, k, serialize_int(v));
  return h;
}

// One wire event and what must follow from it. data is a factory, run when the row is delivered; a
// null one means an event without payload. on_event runs inside the client's callback, while the
// event exists; effect runs after delivery and looks at the state left in the client. Either may
// be null.
struct Row {
  const char* wire;
  std::function<serialize_value*()> data;
  uint32_t type;
  std::function<void(const jxq_ipod_event*)> on_event;
  std::function<void(jxq_ipod_client*)> effect;
};

// The callback records each event in the fields below and then calls on_event, so a test sets
// on_event first, calls deliver, and reads the fields afterwards.
class EventTest : public ClientTest {
 protected:
  // The daemon needs its device list before the client connects. Opening index 0 makes SERIAL-A
  // the session's device, which the disconnect tests rely on; SERIAL-B is the bystander.
  void SetUp() override {
    ClientTest::SetUp();
    serialize_value* list = serialize_array();
    serialize_array_add(list, make_device("SERIAL-A", 1));
    serialize_array_add(list, make_device("SERIAL-B", 1));
    daemon.set_devices(list);
    connect();
    jxq_ipod_set_event_cb(client, &EventTest::cb, this);
    ASSERT_EQ(jxq_ipod_open_session_sync(client, 0), 1);
  }
  // Static because the library takes a plain function pointer; the fixture comes back through the
  // user argument given at registration.
  static void cb(jxq_ipod_client*, jxq_ipod_event* ev, void* user) {
    auto* self = static_cast<EventTest*>(user);
    self->seen++;
    self->last_type = ev->type;
    self->last_serial = ev->serial;
    // Empty until a test assigns it, and calling an empty std::function would throw.
    if (self->on_event) self->on_event(ev);
  }
  // Pushes one event and runs the client until its callback has run.
  void deliver(const char* wire, serialize_value* data, const char* serial = "SERIAL-A") {
    // Taken before the push, so that events counted earlier cannot satisfy the wait.
    int before = seen;
    // The session number has bits above the low 16 on purpose: 0x10002 must reach the event as 2,
    // which EveryWireName checks.
    daemon.push_event(wire, serial, data, 0x10002);
    // A fatal failure here leaves only this helper, not the test that called it, so the caller's
    // next checks may then see the values of an earlier event.
    ASSERT_TRUE(pump_until([&] { return seen > before; })) << wire;
  }

  int seen = 0;
  uint32_t last_type = 0;
  std::string last_serial;
  // Stays in place for later deliveries until replaced. The event it receives is for use during
  // the call; a test that wants to keep one clones it.
  std::function<void(const jxq_ipod_event*)> on_event;
};

// The rows run in order on one client and their effects add up: the disconnect row expects the
// device the connect row added, so rows cannot be reordered freely.
TEST_F(EventTest, EveryWireName) {
  // Longer than the client's slot: the event must still give all 300 characters, while the
  // client's own copy stops at 255.
  std::string long_app(300, 'p');
  // 256 bytes: the slot keeps 255, which end inside the last character.
  std::string cut_app = std::string(253, 'q') + "\xE2\x82\xAC";
  // The rows' lambdas may capture the two strings above by reference, since both outlive the loop
  // that runs them. In the cut_app row the client must drop the broken last character whole: 255
  // bytes would hold 253 letters and two of its three bytes, so 253 letters remain.
  const Row rows[] = {
      {"connected_ipod", [] { return make_device("NEW-1"); }, 1,
       [](auto* e) {
         EXPECT_STREQ(text(e, "connected_serial"), "NEW-1");
         EXPECT_STREQ(jxq_ipod_event_get_serial(e), "NEW-1");
       },
       [](auto* c) {
         // Two devices come from SetUp and the new one is appended, so it has index 2. The count
         // is asserted first because the next line relies on that index.
         ASSERT_EQ(jxq_ipod_device_count(c), 3);
         EXPECT_STREQ(jxq_ipod_device_serial(c, 2), "NEW-1");
       }},
      {"disconnected_ipod", [] { return serialize_string("SERIAL-B"); }, 2,
       [](auto* e) {
         EXPECT_STREQ(text(e, "disconnected_serial"), "SERIAL-B");
         EXPECT_STREQ(jxq_ipod_event_get_serial(e), "SERIAL-B");
       },
       [](auto* c) {
         // SERIAL-B leaves index 1 and NEW-1 moves down from 2 to 1: indices are not stable across
         // a disconnect, so code that holds one must look it up again.
         ASSERT_EQ(jxq_ipod_device_count(c), 2);
         EXPECT_STREQ(jxq_ipod_device_serial(c, 1), "NEW-1");
         EXPECT_EQ(jxq_ipod_is_session_opened(c), 1);  // not the session's device
       }},
      {"fail_to_detect", nullptr, 3,
       [](auto* e) { EXPECT_STREQ(jxq_ipod_event_get_serial(e), "SERIAL-A"); }, nullptr},
      {"mode_changed", [] { return serialize_int(1); }, 5,
       [](auto* e) { EXPECT_EQ(acc(e, "mode_changed"), 1); },
       [](auto* c) {
         // Index 0 is SERIAL-A, the serial that deliver sends by default, so the mode is recorded
         // on the device the event names.
         EXPECT_EQ(jxq_ipod_device_is_extended(c, 0), 1);
         EXPECT_EQ(c->ready.load(), 1);
       }},
      {"play_state_changed", [] { return serialize_int(1); }, 6, nullptr,
       [](auto* c) { EXPECT_EQ(c->play_state, 1); }},
      {"track_index_changed", [] { return serialize_int(12); }, 7, nullptr,
       [](auto* c) { EXPECT_EQ(c->track_index, 12); }},
      {"samplerate_retrived", [] { return serialize_int(44100); }, 9, nullptr,
       [](auto* c) { EXPECT_EQ(c->sample_rate, 44100); }},
      {"track_position_changed", [] { return serialize_int(3000); }, 10,
       [](auto* e) { EXPECT_EQ(acc(e, "time_position"), 3000); },
       [](auto* c) { EXPECT_EQ(c->position, 3000); }},
      {"chapter_index_changed",
       [] { return ints({{"track_index", 4}, {"chapter_index", 2}, {"chapter_count", 9}}); }, 11,
       nullptr,
       [](auto* c) {
         // The track_index_changed row left 12 here, so reading 4 shows that the chapter event
         // writes the track index too.
         EXPECT_EQ(c->track_index, 4);
         EXPECT_EQ(c->chapter_index, 2);
         EXPECT_EQ(c->chapter_count, 9);
       }},
      {"init_state", [] { return serialize_int(1); }, 12, nullptr,
       [](auto* c) { EXPECT_EQ(c->init_state, 1); }},
      {"protocolinuse", [] { return serialize_int(2); }, 13, nullptr,
       [](auto* c) {
         EXPECT_EQ(jxq_ipod_device_protocol(c, 0), 2);
         EXPECT_EQ(c->ready.load(), 1);
       }},
      {"medialibrary_update", [] { return serialize_int(55); }, 14,
       [](auto* e) { EXPECT_EQ(acc(e, "media_lib_progress"), 55); }, nullptr},
      {"media_changed", nullptr, 15, nullptr, nullptr},
      {"artwork_transfer_done", [] { return serialize_string("art.png"); }, 16, nullptr,
       [](auto* c) { EXPECT_STREQ(c->artwork_name, "art.png"); }},
      {"bluetooth_connection_update", [] { return serialize_string("A2DP"); }, 17,
       [](auto* e) { EXPECT_STREQ(text(e, "bluetooth_status"), "A2DP"); },
       [](auto* c) { EXPECT_STREQ(c->bt_status, "A2DP"); }},
      {"data_session",
       [] {
         // The hash mixes integers with a byte value, whose length of 3 is given explicitly
         // instead of being found from a terminator.
         serialize_value* h = ints({{"session_id", 7}, {"protocol_index", 1}});
         serialize_hash_add(h, "data", serialize_bytes("xyz", 3));
         return h;
       },
       18,
       [](auto* e) {
         EXPECT_EQ(acc(e, "eap_session_id"), 7);
         EXPECT_EQ(acc(e, "eap_protocol_index"), 1);
         uint32_t len = 0;
         const void* d = jxq_ipod_event_eap_datagram_data(e, &len);
         // Asserted before the memcmp, which would otherwise read three bytes from a shorter or
         // missing buffer.
         ASSERT_EQ(len, 3u);
         EXPECT_EQ(memcmp(d, "xyz", 3), 0);
       },
       nullptr},
      {"location_information",
       [] { return ints({{"location_information_state", 1}, {"location_data_types", 6}}); }, 19,
       [](auto* e) {
         EXPECT_EQ(acc(e, "location_state"), 1);
         // The accessor passes on the number sent under location_data_types, here 6, and does not
         // reduce it to 0 or 1.
         EXPECT_EQ(acc(e, "location_nmea"), 6);
       },
       nullptr},
      {"playing_app", [&] { return serialize_string(long_app.c_str()); }, 20,
       [&](auto* e) { EXPECT_EQ(text(e, "playing_app"), long_app); },
       [&](auto* c) { EXPECT_EQ(std::string(c->playing_app), long_app.substr(0, 255)); }},
      {"playing_app", [&] { return serialize_string(cut_app.c_str()); }, 20,
       [&](auto* e) { EXPECT_EQ(text(e, "playing_app"), cut_app); },
       [&](auto* c) { EXPECT_EQ(std::string(c->playing_app), std::string(253, 'q')); }},
      {"telephony_callstate_information",
       [] {
         // The six numbers all differ, so an accessor that reads a neighbour's key gives a wrong
         // value instead of passing by chance.
         serialize_value* h = ints({{"Status", 2}, {"Direction", 1}, {"Service", 3},
                                    {"IsConferenced", 0}, {"ConferenceGroup", 5},
                                    {"DisconnectReason", 4}});
         // Each text is made from its own key, such as "v-Label", so two swapped keys show up in
         // the checks as well.
         for (const char* k : {"RemoteID", "DisplayName", "CallUUID", "AddressBookID", "Label"})
           serialize_hash_add(h, k, serialize_string((std::string("v-") + k).c_str()));
         return h;
       },
       21,
       [](auto* e) {
         EXPECT_EQ(acc(e, "call_status"), 2);
         EXPECT_EQ(acc(e, "call_direction"), 1);
         EXPECT_EQ(acc(e, "call_service"), 3);
         // A 0 that was sent must come back as 0, distinct from the -1 that stands for an absent
         // value.
         EXPECT_EQ(acc(e, "call_conferenced"), 0);
         EXPECT_EQ(acc(e, "call_group"), 5);
         EXPECT_EQ(acc(e, "call_reason"), 4);
         EXPECT_STREQ(text(e, "call_remote_id"), "v-RemoteID");
         EXPECT_STREQ(text(e, "call_display_name"), "v-DisplayName");
         EXPECT_STREQ(text(e, "call_uuid"), "v-CallUUID");
         EXPECT_STREQ(text(e, "call_address_book"), "v-AddressBookID");
         EXPECT_STREQ(text(e, "call_label"), "v-Label");
       },
       nullptr},
      {"vehicle_status_updates",
       [] {
         return ints({{"vehicle_status_is_started", 1}, {"night_mode", 1}, {"range", 300},
                      {"outside_temperature", 20}, {"inside_temperature", 22},
                      {"range_warning", 0}});
       },
       22,
       [](auto* e) {
         EXPECT_EQ(acc(e, "vehicle_started"), 1);
         EXPECT_EQ(acc(e, "vehicle_night"), 1);
         EXPECT_EQ(acc(e, "vehicle_range"), 300);
         EXPECT_EQ(acc(e, "vehicle_outside"), 20);
         EXPECT_EQ(acc(e, "vehicle_inside"), 22);
         // As with call_conferenced, a 0 that was sent must not turn into the fallback.
         EXPECT_EQ(acc(e, "vehicle_warning"), 0);
       },
       nullptr},
      {"wifi_information",
       [] {
         serialize_value* h = ints({{"wifi_status", 1}, {"wifi_type", 2}});
         serialize_hash_add(h, "ssid", serialize_string("CarNet"));
         serialize_hash_add(h, "passphrase", serialize_string("pw"));
         return h;
       },
       23,
       [](auto* e) {
         EXPECT_EQ(acc(e, "wifi_status"), 1);
         EXPECT_EQ(acc(e, "wifi_type"), 2);
         // Both start as null, so an accessor that returns 1 without setting its pointer fails the
         // string comparison.
         const char* ssid = nullptr;
         const char* pass = nullptr;
         EXPECT_EQ(jxq_ipod_event_wifi_information_ssid(e, &ssid), 1);
         EXPECT_EQ(jxq_ipod_event_wifi_information_passphrase(e, &pass), 1);
         EXPECT_STREQ(ssid, "CarNet");
         EXPECT_STREQ(pass, "pw");
       },
       nullptr},
      {"telephony_update",
       [] {
         // The values count from 1 to 16 in the order of the names array below, which lets one
         // loop check them all. A key added here needs its accessor at the same place there.
         serialize_value* h = ints({{"signal_strength", 1}, {"registration_status", 2},
                                    {"airplane_mode_status", 3}, {"cellular_supported", 4},
                                    {"telephony_enabled", 5}, {"facetime_audio_enabled", 6},
                                    {"facetime_video_enabled", 7}, {"mute_status", 8},
                                    {"current_call_count", 9}, {"new_voicemail_count", 10},
                                    {"initiate_call_available", 11},
                                    {"end_and_accept_available", 12},
                                    {"hold_and_accept_available", 13}, {"swap_available", 14},
                                    {"merge_available", 15}, {"hold_available", 16}});
         serialize_hash_add(h, "carrier_name", serialize_string("Carrier"));
         return h;
       },
       24,
       [](auto* e) {
         const char* names[] = {"tel_strength", "tel_registration", "tel_airplane",
                                "tel_cellular", "tel_enabled", "tel_ft_audio", "tel_ft_video",
                                "tel_mute", "tel_calls", "tel_voicemail", "tel_initiate",
                                "tel_end_accept", "tel_hold_accept", "tel_swap", "tel_merge",
                                "tel_hold"};
         // Index i expects i + 1: tel_mute is at index 7 and must read 8, the number sent as
         // mute_status.
         for (int i = 0; i < 16; i++) EXPECT_EQ(acc(e, names[i]), i + 1) << names[i];
         EXPECT_STREQ(text(e, "carrier_name"), "Carrier");
       },
       nullptr},
      {"track_is_audiobook", [] { return serialize_int(1); }, 25, nullptr, nullptr},
      {"track_contains_video", [] { return serialize_int(1); }, 25, nullptr, nullptr},
      {"shuffle_mode_changed", [] { return serialize_int(1); }, 26,
       [](auto* e) { EXPECT_EQ(acc(e, "shuffle"), 1); },
       [](auto* c) { EXPECT_EQ(c->shuffle_state, 1); }},
      {"repeat_mode_changed", [] { return serialize_int(2); }, 27, nullptr,
       [](auto* c) { EXPECT_EQ(c->repeat_state, 2); }},
      {"disconnected_ipod_hostmode", nullptr, 28, nullptr, nullptr},
      {"role_switched", [] { return serialize_int(1); }, 29,
       [](auto* e) { EXPECT_EQ(acc(e, "role_switched"), 1); }, nullptr},
      {"telephony_vcard_information", nullptr, 30, nullptr, nullptr},
      {"ipod_device_name", [] { return serialize_string("My Phone"); }, 31, nullptr,
       [](auto* c) { EXPECT_STREQ(jxq_ipod_device_name(c), "My Phone"); }},
      {"wireless_carplay_update", [] { return ints({{"wireless_carplay_update_status", 1}}); },
       32, [](auto* e) { EXPECT_EQ(acc(e, "carplay_update"), 1); }, nullptr},
      {"brand_new_event", [] { return serialize_string("payload"); }, 33,
       [](auto* e) { EXPECT_STREQ(serialize_get_string(e->data), "payload"); }, nullptr},
  };
  // Cleared so that the 1 expected by the mode_changed row must have been set by an event
  // delivered in this loop. It is cleared once, not before each row.
  client->ready = 0;
  // Wire names and types are not one to one: track_is_audiobook and track_contains_video both
  // arrive as 25. A name the library does not know, brand_new_event, arrives as 33 with its
  // payload intact.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.wire);
    // Replaced before each delivery, because it holds the current row by reference and its checks
    // depend on that row's type.
    on_event = [&](const jxq_ipod_event* e) {
      EXPECT_EQ(jxq_ipod_event_type(e), r.type);
      EXPECT_EQ(e->session, 2);  // low 16 bits
      if (r.on_event) r.on_event(e);
      // Every accessor of another event type answers its default.
      for (const IntAcc& a : kIntAccessors) {
        // The accessors of the row's own type are left to the row's checks. On a mode_changed
        // event, for instance, time_position must give -1 and media_lib_progress -2.
        if (a.type != r.type) {
          EXPECT_EQ(a.fn(e), a.fallback) << a.name;
        }
      }
      for (const TextAcc& a : kTextAccessors) {
        // The same rule for text: an accessor must not hand out a payload that belongs to another
        // event, even where that payload is a string.
        if (a.type != r.type) {
          EXPECT_EQ(a.fn(e), nullptr) << a.name;
        }
      }
    };
    // The payload is built only now, so each delivery gets a value of its own and rows without a
    // factory send none.
    deliver(r.wire, r.data ? r.data() : nullptr);
    EXPECT_EQ(last_type, r.type);
    // Run after the callback has been seen, so it checks what stays in the client once the event
    // is done with.
    if (r.effect) r.effect(client);
  }
  // A null event gives the same type as an unknown wire name.
  EXPECT_EQ(jxq_ipod_event_type(nullptr), 33u);
}

// Here the accessors meet events of their own type that carry nothing usable, the case the loops
// of EveryWireName leave out.
TEST_F(EventTest, AbsentKeysAndWrongValueTypesGiveDefaults) {
  // There is no filter on type: with an empty hash even telephony_update's own accessors must give
  // their fallbacks, so one lambda fits all the deliveries.
  on_event = [](const jxq_ipod_event* e) {
    for (const IntAcc& a : kIntAccessors) EXPECT_EQ(a.fn(e), a.fallback) << a.name;
    for (const TextAcc& a : kTextAccessors) EXPECT_EQ(a.fn(e), nullptr) << a.name;
  };
  for (const char* wire : {"telephony_update", "telephony_callstate_information",
                           "vehicle_status_updates", "wifi_information", "data_session"})
    deliver(wire, serialize_hash());
  // Right event, wrong value type: the text must not be turned into a number such as 0, which
  // would be a valid position.
  deliver("track_position_changed", serialize_string("not a number"));
  EXPECT_EQ(client->position, -1);
}

// Losing the session's device ends the session and drops what was known of its track, but leaves
// the ready flag alone.
TEST_F(EventTest, DisconnectOfSessionDeviceClearsSessionButNotReady) {
  // Gives the position a value other than -1, so that the reset below can be seen.
  deliver("track_position_changed", serialize_int(10));
  // Set by hand because no event here supplies a title; it is a heap copy like a string the client
  // would own, not a literal.
  client->title = strdup("Song");
  // Asserted beforehand: only if ready is 1 now does the same check after the disconnect show that
  // it was left alone.
  ASSERT_EQ(client->ready.load(), 1);
  deliver("disconnected_ipod", serialize_string("SERIAL-A"));
  EXPECT_EQ(jxq_ipod_is_session_opened(client), 0);
  // With no session open the current session reads -1, not 0, which is a device index that can be
  // opened.
  EXPECT_EQ(jxq_ipod_current_session(client), -1);
  EXPECT_EQ(client->ready.load(), 1);
  EXPECT_EQ(client->title, nullptr);
  EXPECT_EQ(client->position, -1);
  // SERIAL-B survives and moves from index 1 to 0.
  ASSERT_EQ(jxq_ipod_device_count(client), 1);
  EXPECT_STREQ(jxq_ipod_device_serial(client, 0), "SERIAL-B");
}

// A payload that is not a hash describes no device, so the list keeps its two entries from SetUp,
// yet the application still gets the event with its normal type.
TEST_F(EventTest, ConnectedWithoutHashLeavesListAndStillArrives) {
  deliver("connected_ipod", serialize_string("junk"));
  EXPECT_EQ(last_type, static_cast<uint32_t>(JXQIPOD_EVENT_CONNECTED));
  EXPECT_EQ(jxq_ipod_device_count(client), 2);
}

// Two things follow from one delivery: error text set earlier is gone afterwards, and a clone made
// inside the callback can still be read once the callback has returned.
TEST_F(EventTest, EventDropsTheErrorTextAndCloneOutlivesTheCallback) {
  jxq_set_error(client, "old error");
  jxq_ipod_event* kept = nullptr;
  // The clone has to be made here, while the event is still valid; keeping the pointer e itself
  // would not do.
  on_event = [&](const jxq_ipod_event* e) { kept = jxq_ipod_event_clone_data(e); };
  deliver("bluetooth_connection_update", serialize_string("HFP"));
  EXPECT_EQ(jxq_ipod_get_error_message(client), nullptr);
  // Asserted because the lines below read through the pointer; it stays null if the callback did
  // not run or the clone failed.
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->type, static_cast<uint32_t>(JXQIPOD_EVENT_BT_CONNECTION_UPDATE));
  EXPECT_STREQ(kept->serial, "SERIAL-A");
  EXPECT_STREQ(jxq_ipod_event_bluetooth_status(kept), "HFP");
  // The clone belongs to whoever made it and is released with the library's own function.
  jxq_ipod_event_free_data(kept);
}

// Plain lookups, so no client or daemon is needed. The strings are compared exactly, spelling and
// double spaces included: "HELLO =  0" and "ROTAION_IPNUT" are what the functions return.
TEST(ClientNames, FunctionEventAndMaskNames) {
  struct {
    int code;
    const char* name;
  } fns[] = {{0, "HELLO =  0"}, {2, "EVENT"},           {5, "OPEN_SESSION"},
             {58, "GET_DB_RECORDS"}, {59, "None"},      {88, "ROTAION_IPNUT"},
             {132, "GET_CONFIG"}, {133, "None"},        {134, "None"},
             {-1, "None"}};
  // The codes cover the edges of the table: 59 is a gap between named codes, 132 still has a name,
  // and 133, 134 and -1 must give "None" instead of reading outside it.
  for (auto& f : fns) EXPECT_STREQ(get_function_string(f.code), f.name) << f.code;
  EXPECT_STREQ(get_event_string(0), "DEVICE_ADDED");
  EXPECT_STREQ(get_event_string(5), "PAUSED");
  EXPECT_STREQ(get_event_string(6), "None");
  // A mask bit is not the event's type number: the mode change is bit 3 here but type 5 on an
  // event, and the audiobook and video events, which share type 25, have bits 23 and 24. Only a
  // single bit has a name, so 3, which is bits 0 and 1 together, gives "None" just as 0 does.
  struct {
    uint32_t mask;
    const char* name;
  } masks[] = {{1u << 0, "JXQIPOD_EVENT_CONNECTED"},
               {1u << 3, "JXQIPOD_EVENT_MODE_CHANGED"},
               {1u << 23, "JXQIPOD_EVENT_TRACK_IS_AUDIOBOOK"},
               {1u << 24, "JXQIPOD_EVENT_TRACK_CONTAINS_VIDEO"},
               {1u << 31, "JXQIPOD_EVENT_WIRELESS_CARPLAY_UPDATE"},
               {3, "None"},
               {0, "None"}};
  for (auto& m : masks) EXPECT_STREQ(get_device_event_string(m.mask), m.name) << m.mask;
}

}  // namespace
}  // namespace appledev::test
