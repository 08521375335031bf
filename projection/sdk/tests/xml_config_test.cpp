// The XML configuration reader against real files under a temporary root.
#include <aap/aap_hu_attributes.h>
#include <aap/aap_util.h>
#include <iconv.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sdk_test_util.h"

namespace {

using sdktest::Attributes;

// The writer and the reader are both given this path, so a test that parses several documents
// overwrites the file each round. The record does not reset with it; tests that need a clean start
// rebuild the record themselves.
const char kPath[] = "/etc/aap_hu_config.xml";

// These helpers nest elements but leave out the root, which read() or the test itself adds. Their
// results can be joined with + as siblings: input(x) + subs(y) puts one head_unit and one
// application element side by side under the root.
std::string head_unit(const std::string& x) { return "<head_unit>" + x + "</head_unit>"; }
std::string input(const std::string& x) { return head_unit("<input_devices>" + x + "</input_devices>"); }
std::string video(const std::string& x) { return "<application><video>" + x + "</video></application>"; }
std::string audio(const std::string& x) { return "<application><audio>" + x + "</audio></application>"; }
std::string subs(const std::string& x) {
  return "<application><subscription_list>" + x + "</subscription_list></application>";
}
// The value goes in as it stands, with no escaping. Nesting depends on that, since a value is
// often the result of further el() calls, as in el("display", el("width", "800")).
std::string el(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}
// The order of the three elements matters to the reader. A density is applied to the slot its
// value opened, and real_density completes the group so that it is counted. An empty real leaves
// that last element out and so yields an unfinished group.
std::string resolution(const std::string& value, const std::string& density = "160",
                       const std::string& real = "160") {
  std::string x = el("value", value) + el("density", density);
  if (!real.empty()) x += el("real_density", real);
  return el("resolution", x);
}

// Fixture for the reader tests: it holds one attribute record and gives short ways to write a
// document, parse it and look at the results. The log it searches comes from the base class.
class XmlConfig : public sdktest::SdkTest {
 protected:
  // Writes <aap_attributes>body</aap_attributes> and a newline, and reads it.
  uint32_t read(const std::string& body) {
    // The trailing newline is needed. The reader treats the last byte of the file as the end of
    // the document and does not parse it, so without the newline the closing bracket of the root's
    // end tag would be lost and the parse would fail.
    sdktest::write_file(kPath, "<aap_attributes>" + body + "</aap_attributes>\n");
    // Cleared after the write and before the parse, so that logged() answers for this one parse.
    // Checks that a message is absent depend on it when a test calls read() more than once.
    log.clear();
    return aap_get_config_from_xml(a.a, kPath);
  }
  // Lists just the slots below num_video_res. A slot that was partly filled by an unfinished group
  // but not counted does not appear here, which is what the repair tests rely on.
  std::vector<uint32_t> resolutions() {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < a->num_video_res; i++) out.push_back(a->video_res[i].resolution);
    return out;
  }
  // Matches part of a message under the reader's tag. Tests may pass the start of a longer line,
  // such as "Invalid outgoing queue limit", where the message goes on to name the least value and
  // the default.
  bool logged(const std::string& line) { return log.contains(line, "XML_CONFIG"); }

  // a.a is the raw record pointer that the reader fills, and a-> reaches its fields. Tests that
  // need a clean record free a.a and put a new one in its place, so pointers or references taken
  // into the old record must not be used after that.
  Attributes a;
};

// One document body and what it must lead to. A null check means the case is about the log line
// alone. An ASSERT inside check leaves just that function, so the loop still goes on to the log
// line and to the next case.
struct Case {
  const char* name;
  std::string body;
  std::function<void(const AAP_HUAttributes&)> check;
  const char* line;  // a line the case must log, or null
};

// One small document per element or refusal, each parsed into a record that holds the defaults. A
// refused value is recognised by the default still being there, so the expected numbers in those
// cases are the defaults set by aap_hu_attributes_set_defaults.
TEST_F(XmlConfig, ElementTable) {
  // The lengths are chosen against the field sizes: 100 is past the 63 characters kept of a make,
  // 200 is past the 128-byte paths and names, and 600 is past the 512-byte certificate paths.
  const std::string s100(100, 'm');
  const std::string s200(200, 'p');
  const std::string s600(600, 'r');
  const std::vector<Case> cases = {
      {"make", head_unit(el("make", "Acme")), [](auto& r) { EXPECT_STREQ(r.hu_make, "Acme"); }, nullptr},
      {"make cut to 63", head_unit(el("make", s100)),
       [&](auto& r) { EXPECT_EQ(std::string(r.hu_make), s100.substr(0, 63)); },
       nullptr},
      {"model", head_unit(el("model", "M7")), [](auto& r) { EXPECT_STREQ(r.hu_model, "M7"); }, nullptr},
      {"root cert file", head_unit(el("root_cert_file", "/etc/r.pem")),
       [](auto& r) { EXPECT_STREQ(r.root_cert_file, "/etc/r.pem"); }, nullptr},
      {"root cert file refused", head_unit(el("root_cert_file", s600)),
       [](auto& r) { EXPECT_STREQ(r.root_cert_file, "/etc/aap_dev_root_cert.ca.pem"); }, nullptr},
      {"client cert file refused at 512", head_unit(el("client_cert_file", std::string(512, 'c'))),
       [](auto& r) { EXPECT_STREQ(r.client_cert_file, "/etc/aap_dev_hu_cert.date.sign"); }, nullptr},
      {"private key file at 511", head_unit(el("private_key_file", "/" + std::string(510, 'k'))),
       [](auto& r) { EXPECT_EQ(strlen(r.private_key_file), 511u); }, nullptr},
      {"display", head_unit(el("display", el("width", "800") + el("height", "480") + el("par", "9000"))),
       [](auto& r) {
         // Each number differs from its default (1024, 600 and 10000, seen in the refusal cases
         // below), so a value that was parsed but not stored would show.
         EXPECT_EQ(r.display_width, 800u);
         EXPECT_EQ(r.display_height, 480u);
         EXPECT_EQ(r.display_par, 9000u);
       },
       nullptr},
      {"display width not a number", head_unit(el("display", el("width", "80x"))),
       [](auto& r) { EXPECT_EQ(r.display_width, 1024u); }, "Invalid display width"},
      {"display height out of range", head_unit(el("display", el("height", "99999999999"))),
       [](auto& r) { EXPECT_EQ(r.display_height, 600u); }, "Invalid display height"},
      {"display par", head_unit(el("display", el("par", "-"))),
       [](auto& r) { EXPECT_EQ(r.display_par, 10000u); }, "Invalid display PAR"},
      {"outgoing queue limit", head_unit(el("outgoing_queue_limit", "65536")),
       [](auto& r) { EXPECT_EQ(r.outgoing_queue_limit, 65536u); }, nullptr},
      {"outgoing queue limit at the largest", head_unit(el("outgoing_queue_limit", "2147483647")),
       [](auto& r) { EXPECT_EQ(r.outgoing_queue_limit, 2147483647u); }, nullptr},
      {"outgoing queue limit below the least", head_unit(el("outgoing_queue_limit", "65535")),
       [](auto& r) { EXPECT_EQ(r.outgoing_queue_limit, 8388608u); },
       "Invalid outgoing queue limit, at least 65536 bytes. Using 8388608"},
      {"outgoing queue limit past 31 bits", head_unit(el("outgoing_queue_limit", "2147483648")),
       [](auto& r) { EXPECT_EQ(r.outgoing_queue_limit, 8388608u); }, "Invalid outgoing queue limit"},
      {"outgoing queue limit negative", head_unit(el("outgoing_queue_limit", "-1")),
       [](auto& r) { EXPECT_EQ(r.outgoing_queue_limit, 8388608u); }, "Invalid outgoing queue limit"},
      {"outgoing queue limit not a number", head_unit(el("outgoing_queue_limit", "8M")),
       [](auto& r) { EXPECT_EQ(r.outgoing_queue_limit, 8388608u); }, "Invalid outgoing queue limit"},
      {"session queue bounds",
       head_unit(el("request_queue_limit", "64") + el("request_queue_bytes", "131072") +
                 el("event_queue_limit", "16") + el("event_queue_bytes", "65536")),
       [](auto& r) {
         // The four values differ from one another and from their defaults (1024, 4194304, 256 and
         // 8388608), so neither a swapped pair nor a skipped element can pass. The event queue is
         // given 16 entries and must accept them; 15 is refused for the request queue in the next
         // case.
         EXPECT_EQ(r.request_queue_limit, 64u);
         EXPECT_EQ(r.request_queue_bytes, 131072u);
         EXPECT_EQ(r.event_queue_limit, 16u);
         EXPECT_EQ(r.event_queue_bytes, 65536u);
       },
       nullptr},
      {"request queue limit below the least", head_unit(el("request_queue_limit", "15")),
       [](auto& r) { EXPECT_EQ(r.request_queue_limit, 1024u); },
       "Invalid request queue limit, at least 16. Using 1024"},
      {"request queue bytes not a number", head_unit(el("request_queue_bytes", "4M")),
       [](auto& r) { EXPECT_EQ(r.request_queue_bytes, 4194304u); }, "Invalid request queue bytes"},
      {"event queue limit negative", head_unit(el("event_queue_limit", "-1")),
       [](auto& r) { EXPECT_EQ(r.event_queue_limit, 256u); }, "Invalid event queue limit"},
      {"event queue bytes past 31 bits", head_unit(el("event_queue_bytes", "2147483648")),
       [](auto& r) { EXPECT_EQ(r.event_queue_bytes, 8388608u); }, "Invalid event queue bytes"},
      {"touch screen", input(el("touch_screen", el("use_internally", "true") + el("path", "/dev/input/e1") +
                                                   el("type", "aap_touch_screen_type_resistive") +
                                                   el("as_secondary_input", "TRUE"))),
       [](auto& r) {
         // The count is asserted before input_devices[0] is read, and the pointer before it is
         // followed. "TRUE" in upper case must count as true, just as "true" does for
         // use_internally.
         ASSERT_EQ(r.num_input_devices, 1u);
         EXPECT_EQ(r.input_devices[0], (uint32_t)AAP_INPUT_DEV_TOUCH_SCREEN);
         ASSERT_NE(r.touch_screen, nullptr);
         EXPECT_EQ(r.touch_screen->type, (uint32_t)AAP_TOUCH_SCREEN_TYPE_RESISTIVE);
         EXPECT_EQ(r.touch_screen->internal, 1);
         EXPECT_EQ(r.touch_screen->secondary, 1);
         EXPECT_STREQ(r.touch_screen->device_path, "/dev/input/e1");
       },
       nullptr},
      {"touch screen not internal, wrong type, long path",
       input(el("touch_screen", el("use_internally", "no") + el("path", s200) + el("type", "MULTI") +
                                    el("as_secondary_input", "false"))),
       [](auto& r) {
         // Three refusals in one group: the unknown type leaves 0, the 200-byte path leaves the
         // field empty, and "no" leaves internal at 0. The device is still counted because
         // as_secondary_input is present, although its value is false. The next case has no such
         // element and its count stays 0.
         ASSERT_NE(r.touch_screen, nullptr);
         EXPECT_EQ(r.touch_screen->internal, 0);
         EXPECT_EQ(r.touch_screen->type, 0u);
         EXPECT_STREQ(r.touch_screen->device_path, "");
         EXPECT_EQ(r.num_input_devices, 1u);
       },
       "Couldn't copy input path.A=200, Max=128"},
      {"touch screen wrong type line", input(el("touch_screen", el("use_internally", "no") + el("type", "MULTI"))),
       [](auto& r) { EXPECT_EQ(r.num_input_devices, 0u); }, "Wrong touch screen type MULTI"},
      {"touch screen path without group", input(el("touch_screen", el("path", "/dev/x"))),
       [](auto& r) { EXPECT_EQ(r.touch_screen, nullptr); }, "Memory not allocated to store touch device 0"},
      {"touch pad", input(el("touch_pad", el("width", "300") + el("height", "200") +
                                              el("navigate_ui", "true") + el("absolute_ui", "true") +
                                              el("tap_as_select_event", "true") + el("sensitivity", "7") +
                                              el("physical_width", "60") + el("physical_height", "40"))),
       [](auto& r) {
         // As with the touch screen, the count and the pointer are checked first, so a failure
         // ends this check before a missing record is followed.
         ASSERT_EQ(r.num_input_devices, 1u);
         EXPECT_EQ(r.input_devices[0], (uint32_t)AAP_INPUT_DEV_TOUCH_PAD);
         ASSERT_NE(r.touch_pad, nullptr);
         const AAP_TouchPadInfo& tp = *r.touch_pad;
         // Eight fields are compared in one go. The five sizes and the sensitivity are given in a
         // different order in the document than here, and 300, 200, 60, 40 and 7 are all
         // different, so a number stored in the wrong field is caught.
         EXPECT_EQ(std::vector<uint32_t>({tp.width, tp.height, tp.physical_width, tp.physical_height,
                                          tp.sensitivity, tp.navigate_ui, tp.absolute_ui, tp.tap_as_select}),
                   std::vector<uint32_t>({300, 200, 60, 40, 7, 1, 1, 1}));
       },
       nullptr},
      {"touch pad non-numeric physical height still counts",
       input(el("touch_pad", el("width", "300") + el("navigate_ui", "false") +
                                 el("tap_as_select_event", "no") + el("physical_height", "tall"))),
       [](auto& r) {
         // A physical height that is not a number is stored as 0 and logged, but the pad still
         // counts as an input device. A bad value in that element must not make the whole device
         // vanish.
         ASSERT_EQ(r.num_input_devices, 1u);
         ASSERT_NE(r.touch_pad, nullptr);
         EXPECT_EQ(r.touch_pad->physical_height, 0u);
         EXPECT_EQ(r.touch_pad->navigate_ui, 0);
       },
       "Invalid touch pad physical height"},
      {"touch pad height without group", input(el("touch_pad", el("height", "5"))),
       [](auto& r) { EXPECT_EQ(r.touch_pad, nullptr); },
       "Memory not allocated for touch pad 0. Ignoring touch pad height"},
      {"key codes: duplicate, lower case, unknown",
       input(el("key_codes", el("value", "AAP_KEYCODE_HOME") + el("value", "aap_keycode_home") +
                                 el("value", "AAP_KEYCODE_NOPE") + el("value", "AAP_KEYCODE_0") +
                                 el("value", "AAP_KEYCODE_DPAD_UP_LEFT") +
                                 el("value", "AAP_KEYCODE_TERTIARY_BUTTON"))),
       [](auto& r) {
         // Six values leave four codes. HOME gives 3, its lower-case spelling is recognised as the
         // same key and dropped as redundant, NOPE is unknown and skipped, and the other three
         // follow as 7, 268 and 65543. Codes keep the order of the file, with no gap left by the
         // refused ones.
         ASSERT_EQ(r.num_input_devices, 1u);
         EXPECT_EQ(r.input_devices[0], (uint32_t)AAP_INPUT_DEV_KEYS);
         ASSERT_NE(r.keys, nullptr);
         EXPECT_EQ(std::vector<uint32_t>(r.keys->key_codes, r.keys->key_codes + r.keys->num_keys),
                   std::vector<uint32_t>({3, 7, 268, 65543}));
       },
       "Found redundant key code in the XML file"},
      {"unknown key code", input(el("key_codes", el("value", "AAP_KEYCODE_NOPE"))),
       [](auto& r) { EXPECT_EQ(r.keys->num_keys, 0u); }, "Invalid keycode type"},
      {"codec profile", video(el("codec_profile", el("value", "H.264_BP_L4.2") +
                                                      el("decoder_additional_depth", "3"))),
       [](auto& r) {
         // The profile name maps to 3, where the default is 1. The additional depth is stored as
         // the number given.
         EXPECT_EQ(r.video_codec_profile, 3u);
         EXPECT_EQ(r.decoder_additional_depth, 3u);
       },
       nullptr},
      {"codec profile refused, depth ignored",
       video(el("codec_profile", el("value", "H.265") + el("decoder_additional_depth", "x"))),
       [](auto& r) {
         // The refused profile name keeps the default 1, and the depth "x" leaves 0. The parse
         // itself still returns 0.
         EXPECT_EQ(r.video_codec_profile, 1u);
         EXPECT_EQ(r.decoder_additional_depth, 0u);
       },
       "Invalid video codec profile"},
      {"fps by its first two characters", video(el("fps", "30fps")),
       [](auto& r) { EXPECT_EQ(r.video_fps, 30u); }, nullptr},
      {"fps refused", video(el("fps", "25")), [](auto& r) { EXPECT_EQ(r.video_fps, 60u); },
       "Invalid Video FPS. Using default values"},
      {"media", audio(el("stream_media", el("type", "AAC_LC_ADTS_48KHZ_2") + el("bps", "16") +
                                              el("device_id", "hw:0,1"))),
       [](auto& r) {
         // The type moves the codec away from the default PCM_48KHZ_2. The device id must survive
         // whole, including its colon and comma.
         EXPECT_EQ(r.media_audio.codec, (uint32_t)AAC_LC_ADTS_48KHZ_2);
         EXPECT_STREQ(r.media_device_id, "hw:0,1");
       },
       nullptr},
      {"media unsupported codec", audio(el("stream_media", el("type", "PCM_16KHZ_1"))),
       [](auto& r) { EXPECT_EQ(r.media_audio.codec, (uint32_t)PCM_48KHZ_2); },
       "Unsupported stream media type. Using default values"},
      {"media unknown codec name", audio(el("stream_media", el("type", "MP3"))),
       [](auto& r) { EXPECT_EQ(r.media_audio.codec, (uint32_t)PCM_48KHZ_2); }, "Unsupported codec type"},
      {"media bps 24", audio(el("stream_media", el("bps", "24"))),
       [](auto& r) { EXPECT_EQ(r.media_audio.bits_per_sample, 16u); },
       "Currently only 16 bps is supported for stream media."},
      {"media bps not a number", audio(el("stream_media", el("bps", "x"))), nullptr, "Invalid MediaBps"},
      {"media device id too long", audio(el("stream_media", el("device_id", std::string(128, 'd')))),
       [](auto& r) { EXPECT_STREQ(r.media_device_id, ""); }, nullptr},
      {"guidance", audio(el("stream_guidance", el("type", "PCM_16KHZ_1") + el("device_id", "g"))),
       [](auto& r) {
         EXPECT_EQ(r.guidance_audio.codec, (uint32_t)PCM_16KHZ_1);
         EXPECT_STREQ(r.guidance_device_id, "g");
       },
       nullptr},
      {"guidance refused", audio(el("stream_guidance", el("type", "PCM_48KHZ_2") + el("bps", "8"))),
       [](auto& r) { EXPECT_EQ(r.guidance_audio.codec, (uint32_t)PCM_16KHZ_1); },
       "Currently only 16 bps is supported for stream guidance."},
      {"guidance bps not a number", audio(el("stream_guidance", el("bps", "x"))), nullptr,
       "Invalid GuidanceBps"},
      {"microphone", audio(el("stream_microphone", el("type", "PCM_44KHZ_1") + el("device_id", "m"))),
       [](auto& r) {
         // 44 kHz is accepted here, and differs from the 16 kHz default that the refusal case
         // below falls back to.
         EXPECT_EQ(r.mic_audio.codec, (uint32_t)PCM_44KHZ_1);
         EXPECT_STREQ(r.mic_device_id, "m");
       },
       nullptr},
      {"microphone refused", audio(el("stream_microphone", el("type", "AAC_LC_16KHZ_1"))),
       [](auto& r) { EXPECT_EQ(r.mic_audio.codec, (uint32_t)PCM_16KHZ_1); },
       "Unsupported microphone media type. Using default values"},
      {"microphone bps", audio(el("stream_microphone", el("bps", "32"))), nullptr,
       "Currently only 16 bps is supported for mic"},
      {"subscriptions", subs(el("phone", el("subscribe", "TrUe")) + el("media_playback", el("subscribe", "true")) +
                             el("media_browsing", el("subscribe", "true")) +
                             el("notification", el("subscribe", "true")) + el("phone", el("subscribe", "true"))),
       [](auto& r) {
         // Subscriptions are stored in file order, not sorted by number: phone 0xC01, media
         // playback 0xC00, media browsing 0xC03, notification 0xC04. The second phone element is
         // logged as redundant and adds no fifth entry. The first one is written "TrUe", so the
         // comparison must ignore case.
         EXPECT_EQ(std::vector<uint32_t>(r.subscriptions, r.subscriptions + r.num_subscriptions),
                   std::vector<uint32_t>({0xC01, 0xC00, 0xC03, 0xC04}));
       },
       "Found redundant subscription type in XML file."},
      {"not subscribed", subs(el("media_browsing", el("subscribe", "false"))),
       [](auto& r) { EXPECT_EQ(r.num_subscriptions, 0u); }, "Media browsing feature is not subscribed"},
      {"navigation", subs(el("navigation", el("subscribe", "true") + el("cluster_type", "Enum") +
                                                el("icon_width", "64") + el("icon_height", "32") +
                                                el("icon_color_depth", "8") + el("min_interval", "250"))),
       [](auto& r) {
         // "Enum" in mixed case must give 2. The four numbers differ from one another, so values
         // stored under the wrong field would fail the comparison.
         EXPECT_EQ(r.nav_cluster_type, 2u);
         EXPECT_EQ(std::vector<uint32_t>({r.nav_icon_width, r.nav_icon_height, r.nav_icon_color_depth,
                                          r.nav_min_interval}),
                   std::vector<uint32_t>({64, 32, 8, 250}));
       },
       nullptr},
      {"navigation values refused", subs(el("navigation", el("subscribe", "true") + el("cluster_type", "TEXT") +
                                                              el("icon_width", "w"))),
       [](auto& r) {
         // Both values are refused, each on its own: the cluster type stays at its default 1 and
         // the icon width at 128.
         EXPECT_EQ(r.nav_cluster_type, 1u);
         EXPECT_EQ(r.nav_icon_width, 128u);
       },
       "Invalid navigation cluster type"},
      {"navigation without subscription", subs(el("navigation", el("cluster_type", "ENUM") +
                                                                    el("min_interval", "1"))),
       [](auto& r) {
         // Without a subscribe element the other navigation values are skipped even though they
         // are valid. Had they been taken, the cluster type would be 2 and the interval 1 instead
         // of the defaults 1 and 500.
         EXPECT_EQ(r.nav_cluster_type, 1u);
         EXPECT_EQ(r.nav_min_interval, 500u);
       },
       "Navigation feature is not subscribed, not considering min_interval tag"},
      {"radio without subscription",
       subs(el("radio", el("subscribe", "false") +
                            el("radio_config", el("type", "FM") + el("start_freq", "1") +
                                                   el("end_freq", "2") + el("channel_gap", "3")))),
       [](auto& r) {
         // With subscribe set to false no radio record is allocated at all, so the slot must be
         // null and not just uncounted. The expected line is the one for channel_gap, the last
         // element of the group.
         EXPECT_EQ(r.num_radios, 0u);
         EXPECT_EQ(r.radios[0], nullptr);
       },
       "Radio feature is not subscribed, not considering <radio_config><channel_gap> tag"},
      {"three radios", subs(el("radio", el("subscribe", "true") +
                                            el("radio_config", el("type", "fm") + el("start_freq", "87500") +
                                                                   el("end_freq", "108000") + el("channel_gap", "100")) +
                                            el("radio_config", el("type", "AM") + el("start_freq", "530") +
                                                                   el("end_freq", "1710") + el("channel_gap", "9")) +
                                            el("radio_config", el("type", "FM") + el("channel_gap", "5")))),
       [](auto& r) {
         // The document has three configurations and the record takes two. The count is asserted
         // first, because the lines after it follow both pointers.
         ASSERT_EQ(r.num_radios, 2u);
         EXPECT_EQ(std::vector<uint32_t>({r.radios[0]->type, r.radios[0]->start_freq, r.radios[0]->end_freq,
                                          r.radios[0]->channel_gap}),
                   std::vector<uint32_t>({1, 87500, 108000, 100}));
         // The refused third configuration has type FM and a gap of 5. The second radio must still
         // be AM (2) with a gap of 9, which shows that the surplus group does not overwrite the
         // last accepted one.
         EXPECT_EQ(r.radios[1]->type, 2u);
         EXPECT_EQ(r.radios[1]->channel_gap, 9u);
       },
       "Exceeded max radios"},
      {"radio type refused", subs(el("radio", el("subscribe", "true") + el("radio_config", el("type", "DAB")))),
       [](auto& r) { EXPECT_EQ(r.radios[0], nullptr); }, "Invalid Radio config"},
      {"radio value before its type", subs(el("radio", el("subscribe", "true") +
                                                           el("radio_config", el("start_freq", "1")))),
       nullptr, "Memory not allocated to store radio config"},
      {"vendor extension", subs(el("vec", el("service", el("app", "a1") + el("app", "a2") +
                                                           el("service_name", "svc")))),
       [](auto& r) {
         // The apps come before service_name because that element completes the service and raises
         // the count. The count checks guard the indexing into the services and app names that
         // follows.
         ASSERT_EQ(r.num_vec_services, 1u);
         EXPECT_STREQ(r.vec_services[0].service_name, "svc");
         ASSERT_EQ(r.vec_services[0].num_apps, 2u);
         EXPECT_STREQ(r.vec_services[0].app_names[1], "a2");
       },
       nullptr},
      {"app after service_name", subs(el("vec", el("service", el("service_name", "svc") + el("app", "late")))),
       [](auto& r) {
         // service_name has already completed the one service allowed, so an app after it belongs
         // to a service past the limit. It is logged and must not be added to the finished one.
         EXPECT_EQ(r.num_vec_services, 1u);
         EXPECT_EQ(r.vec_services[0].num_apps, 0u);
       },
       "Max number of service is reached:1"},
      {"six apps", subs(el("vec", el("service", el("app", "1") + el("app", "2") + el("app", "3") +
                                                    el("app", "4") + el("app", "5") + el("app", "6")))),
       [](auto& r) { EXPECT_EQ(r.vec_services[0].num_apps, 5u); }, "Max number of apps per service is reached:5"},
      {"long app and service names", subs(el("vec", el("service", el("app", s200) + el("service_name", s200)))),
       [](auto& r) {
         // 200 bytes exceed the 127 allowed for both names. The refused service_name also leaves
         // the service uncounted, so nothing of this group takes effect.
         EXPECT_EQ(r.num_vec_services, 0u);
         EXPECT_EQ(r.vec_services[0].num_apps, 0u);
       },
       "Lengthy vec app name. Tag value length=200max allowed app name=127"},
      {"unknown element", head_unit(el("colour", "red")), nullptr, "/aap_attributes/head_unit/colour is not handled"},
      {"case matters in paths", head_unit(el("Make", "X")),
       [](auto& r) { EXPECT_STREQ(r.hu_make, "Generic"); }, "/aap_attributes/head_unit/Make is not handled"},
  };
  // The cases share one fixture, so each must build its own record before it parses. The trace
  // puts the case name into a failure message, which the shared check lines alone would not tell
  // apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case. The reader changes just what the document names, so counts,
    // allocated groups and texts of the previous case would otherwise carry over: a second touch
    // screen case would start with a device already counted. The free must come first, while the
    // old pointer is still held.
    aap_hu_attributes_free(&a.a);
    a.a = static_cast<AAP_HUAttributes*>(calloc(1, sizeof(AAP_HUAttributes)));
    aap_hu_attributes_set_defaults(a.a);
    // The result must be 0 in each case, including those with refused values and unknown elements.
    // A bad value is logged and its default kept; it is not a parse error.
    EXPECT_EQ(read(c.body), 0u);
    if (c.check) c.check(*a.a);
    if (c.line) {
      EXPECT_TRUE(logged(c.line)) << c.line;
    }
  }
}

// Parses a complete configuration from the fixture directory, copied to the path the other tests
// use. The expected values mirror that file and have to change with it. If the fixture cannot be
// opened, the copy is empty, the reader refuses it and the first ASSERT ends the test.
TEST_F(XmlConfig, CompleteFile) {
  std::ifstream in(std::string(PROJSDK_FIXTURES) + "/hu_config.xml");
  std::stringstream ss;
  ss << in.rdbuf();
  sdktest::write_file(kPath, ss.str());
  ASSERT_EQ(aap_get_config_from_xml(a.a, kPath), 0u);
  EXPECT_TRUE(logged("Successfully parsed the XML"));
  EXPECT_STREQ(a->hu_make, "Acme");
  EXPECT_STREQ(a->private_key_file, "/data/projection/client.key");
  EXPECT_EQ(a->display_width, 1280u);
  EXPECT_EQ(a->display_par, 10500u);
  // ASSERT is used for counts wherever the next lines index into what they count, so a short list
  // ends the test instead of reading entries that were not filled.
  ASSERT_EQ(a->num_input_devices, 2u);
  EXPECT_EQ(a->input_devices[0], (uint32_t)AAP_INPUT_DEV_TOUCH_SCREEN);
  EXPECT_EQ(a->input_devices[1], (uint32_t)AAP_INPUT_DEV_KEYS);
  EXPECT_EQ(a->keys->num_keys, 3u);
  EXPECT_EQ(a->keys->key_codes[2], 65536u);
  // Both resolutions come from the file, in its order. 800x480 is present already, so nothing is
  // appended even though it is not first.
  EXPECT_EQ(resolutions(), (std::vector<uint32_t>{AAP_VIDEO_RES_1280x720, AAP_VIDEO_RES_800x480}));
  EXPECT_EQ(a->video_res[0].density, 240u);
  EXPECT_EQ(a->video_codec_profile, 2u);
  EXPECT_EQ(a->video_fps, 30u);
  EXPECT_EQ(a->media_audio.codec, (uint32_t)AAC_LC_48KHZ_2);
  EXPECT_EQ(a->mic_audio.codec, (uint32_t)PCM_48KHZ_1);
  EXPECT_STREQ(a->mic_device_id, "hw:1,0");
  EXPECT_EQ(std::vector<uint32_t>(a->subscriptions, a->subscriptions + a->num_subscriptions),
            std::vector<uint32_t>({0xC01, 0xC00, 0xC02, 0xC05}));
  EXPECT_EQ(a->nav_cluster_type, 2u);
  EXPECT_EQ(a->nav_min_interval, 1000u);
  ASSERT_EQ(a->num_radios, 1u);
  EXPECT_EQ(a->radios[0]->end_freq, 108000u);
  EXPECT_STREQ(a->vec_services[0].service_name, "vendor.service");
  EXPECT_EQ(a->vec_services[0].num_apps, 2u);
  // Nothing to repair: the sensors are the defaults, driving status among them.
  EXPECT_EQ(a->num_sensors, 4u);
  // This text is common to the messages of the resolution repair and the driving status repair, so
  // one check covers both.
  EXPECT_FALSE(logged("It is added by the stack"));
}

// Texts the phone is told come in the encoding the XML declaration names,
// as UTF-8; without one they stay as the file holds them (UTF-8 by
// default, repaired where they are sent).
TEST_F(XmlConfig, DeclaredEncodingOfThePhonesTexts) {
  // The same raw bytes are read under each declaration. "Serv\xEE" and "ce" are separate literals
  // because a hex escape takes as many hex digits as follow it: written together, c and e would
  // become part of the number.
  const std::string body =
      "<aap_attributes><head_unit><make>V\xE9hicule \x80</make><model>Mod\xE8le</model></head_unit>" +
      subs(el("vec", el("service", el("app", "app\xE9") + el("service_name", "Serv\xEE" "ce")))) +
      "</aap_attributes>\n";
  // The byte 0x80 tells the two single-byte sets apart: ISO-8859-1 makes it U+0080, stored as C2
  // 80, and windows-1252 makes it the euro sign, stored as E2 82 AC. The second declaration also
  // has single quotes, spaces around the equals sign and a standalone attribute, which must not
  // hide the encoding name.
  struct {
    const char* declaration;
    std::string make, model, app, service;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", "V\xC3\xA9hicule \xC2\x80",
       "Mod\xC3\xA8le", "app\xC3\xA9", "Serv\xC3\xAE" "ce"},
      {"<?xml version='1.0' encoding = 'windows-1252' standalone='yes'?>\n",
       "V\xC3\xA9hicule \xE2\x82\xAC", "Mod\xC3\xA8le", "app\xC3\xA9", "Serv\xC3\xAE" "ce"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", "V\xE9hicule \x80", "Mod\xE8le", "app\xE9",
       "Serv\xEE" "ce"},
      {"", "V\xE9hicule \x80", "Mod\xE8le", "app\xE9", "Serv\xEE" "ce"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.declaration);
    // Needed here as well: one service is the limit, so a service counted in the previous round
    // would keep the next round's app and service name out.
    aap_hu_attributes_free(&a.a);
    a.a = static_cast<AAP_HUAttributes*>(calloc(1, sizeof(AAP_HUAttributes)));
    aap_hu_attributes_set_defaults(a.a);
    sdktest::write_file(kPath, c.declaration + body);
    EXPECT_EQ(aap_get_config_from_xml(a.a, kPath), 0u);
    EXPECT_EQ(std::string(a->hu_make), c.make);
    EXPECT_EQ(std::string(a->hu_model), c.model);
    EXPECT_EQ(std::string(a->vec_services[0].app_names[0]), c.app);
    EXPECT_EQ(std::string(a->vec_services[0].service_name), c.service);
  }
  // A Latin-1 make of 100 letters widens to 200 bytes and is cut between
  // characters at 63.
  sdktest::write_file(kPath, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<aap_attributes>" +
                                 head_unit(el("make", std::string(100, '\xFC'))) +
                                 "</aap_attributes>\n");
  EXPECT_EQ(aap_get_config_from_xml(a.a, kPath), 0u);
  // Each letter widens to two bytes, so 31 letters take 62 of the 63 bytes. A 32nd would need 64,
  // and half of it must not be stored.
  std::string u31;
  for (int i = 0; i < 31; i++) u31 += "\xC3\xBC";
  EXPECT_EQ(std::string(a->hu_make), u31);
  // A set the platform's ICU data lacks converts by the table carried for
  // it; one that cannot be converted is said in the log and read as UTF-8.
  const struct {
    // For the first two sets want is a real conversion: in ISO-8859-16 the bytes AA, DE and E3 are
    // Romanian letters, and A4, read through the alias latin10, is the euro sign. For the unknown
    // set the valid pair C3 A9 is kept and the lone E9 becomes the replacement character EF BF BD.
    const char* encoding;
    std::string make, want;
    bool known;
  } sets[] = {
      {"ISO-8859-16", "\xAAoseaua \xDE\xE3rii", "\xC8\x98oseaua \xC8\x9A\xC4\x83rii", true},
      {"latin10", "Dacia \xA4", "Dacia \xE2\x82\xAC", true},
      {"x-no-such-set", "Caf\xC3\xA9 \xE9!", "Caf\xC3\xA9 \xEF\xBF\xBD!", false},
  };
  for (const auto& c : sets) {
    SCOPED_TRACE(c.encoding);
    log.clear();
    sdktest::write_file(kPath, std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding +
                                   "\"?>\n<aap_attributes>" + head_unit(el("make", c.make)) +
                                   "</aap_attributes>\n");
    EXPECT_EQ(aap_get_config_from_xml(a.a, kPath), 0u);
    EXPECT_EQ(std::string(a->hu_make), c.want);
    // Compares both ways: the line must be logged for the unknown set and must be absent for the
    // two known ones. The log is cleared in each round for that reason.
    EXPECT_EQ(!c.known, logged(std::string("Unknown encoding ") + c.encoding + ", read as UTF-8"));
  }
}

// Covers the rule that 800x480 must be in the list: it is added when missing, left alone when
// present, and the list stops at three.
TEST_F(XmlConfig, ResolutionRepairs) {
  // Only 1280x720: 800x480 is appended.
  ASSERT_EQ(read(video(resolution("1280x720", "240", "240"))), 0u);
  // The repair appends, so the order given in the file is kept and the added entry comes last. It
  // brings its own densities of 160 and does not copy the 240 of the entry before it.
  EXPECT_EQ(resolutions(), (std::vector<uint32_t>{AAP_VIDEO_RES_1280x720, AAP_VIDEO_RES_800x480}));
  EXPECT_EQ(a->video_res[1].density, 160u);
  EXPECT_EQ(a->video_res[1].real_density, 160u);
  EXPECT_TRUE(logged("Mandatory 800x480 resolution was missing in the XML. It is added by the stack"));

  // Three in file order, 800x480 last: nothing added; a fourth is refused.
  aap_hu_attributes_free(&a.a);
  // Starts again from a clean record. The 800x480 that the first half added would otherwise still
  // be counted, and the second document could neither show a missing repair nor reach its own
  // limit of three.
  a.a = static_cast<AAP_HUAttributes*>(calloc(1, sizeof(AAP_HUAttributes)));
  aap_hu_attributes_set_defaults(a.a);
  ASSERT_EQ(read(video(resolution("1280x720") + resolution("1920x1080") + resolution("800x480") +
                       resolution("1280x720"))),
            0u);
  EXPECT_EQ(resolutions(), (std::vector<uint32_t>{AAP_VIDEO_RES_1280x720, AAP_VIDEO_RES_1920x1080,
                                                  AAP_VIDEO_RES_800x480}));
  EXPECT_FALSE(logged("Mandatory 800x480"));
  EXPECT_TRUE(logged("Maximum video resolutions limit reached 3"));
}

TEST_F(XmlConfig, UnfinishedGroupLeavesItsSlotToTheRepair) {
  // No real_density: not counted; the repair reuses the slot and keeps its margins.
  ASSERT_EQ(read(video(el("resolution", el("value", "1280x720") + el("density", "240") +
                                            el("height_margin", "12") + el("width_margin", "8")))),
            0u);
  // The group had a value but no real_density, so it was not counted and 1280x720 is gone. The
  // repair writes the resolution and both densities into that same slot, turning 240 into 160, but
  // does not touch the margins, so 12 and 8 are still there.
  ASSERT_EQ(resolutions(), (std::vector<uint32_t>{AAP_VIDEO_RES_800x480}));
  const AAP_VideoRes& r = a->video_res[0];
  EXPECT_EQ(r.density, 160u);
  EXPECT_EQ(r.real_density, 160u);
  EXPECT_EQ(r.height_margin, 12);
  EXPECT_EQ(r.width_margin, 8);
}

// The first group has no value, so its densities land in the slot that stands for 800x480 by
// default, and real_density completes it. When the second group then names 800x480, that
// resolution is already counted and is refused as redundant. The single entry therefore keeps 200
// and 150, not the 160 of the second group.
TEST_F(XmlConfig, DensityBeforeAnyValueAppliesToTheDefaultSlot) {
  ASSERT_EQ(read(video(el("resolution", el("density", "200") + el("real_density", "150")) +
                       resolution("800x480"))),
            0u);
  ASSERT_EQ(resolutions(), (std::vector<uint32_t>{AAP_VIDEO_RES_800x480}));
  EXPECT_EQ(a->video_res[0].density, 200u);
  EXPECT_EQ(a->video_res[0].real_density, 150u);
  EXPECT_TRUE(logged("Found redundant video resolutions in XML file."));
  // The second group's value was refused, so its density has no resolution.
  EXPECT_TRUE(logged("Invalid video resln. Not adding density"));
}

// A resolution the reader does not know and a density that is not a number are each reported, and
// neither makes the parse fail.
TEST_F(XmlConfig, ResolutionValuesRefused) {
  ASSERT_EQ(read(video(el("resolution", el("value", "640x480") + el("density", "x")))), 0u);
  EXPECT_TRUE(logged("Invalid video resolution"));
  EXPECT_TRUE(logged("Invalid display density"));
}

TEST_F(XmlConfig, DrivingStatusRepair) {
  // The defaults already include driving status, so the list is cut to one other sensor before the
  // parse to give the repair something to do. The document says nothing about sensors. The repair
  // must append its entry and keep the one that was there.
  a->num_sensors = 1;
  a->sensors[0] = AAP_SENSOR_LOCATION_DATA;
  ASSERT_EQ(read(head_unit(el("make", "X"))), 0u);
  EXPECT_EQ(std::vector<uint32_t>(a->sensors, a->sensors + a->num_sensors),
            std::vector<uint32_t>({AAP_SENSOR_LOCATION_DATA, AAP_SENSOR_DRIVING_STATUS_DATA}));
  EXPECT_TRUE(logged("Mandatory AAP_SENSOR_DRIVING_STATUS_DATA was missing in the XML. It is added by the stack"));
}

// A second group of the same kind starts a new record and does not merge with the first.
TEST_F(XmlConfig, RepeatedGroupStartsReplaceTheirRecords) {
  // The leak checker fails this test if a replaced record is not freed.
  ASSERT_EQ(read(input(el("touch_screen", el("use_internally", "true") + el("path", "/dev/a")) +
                       el("touch_screen", el("use_internally", "false") + el("as_secondary_input", "true")) +
                       el("touch_pad", el("width", "1")) + el("touch_pad", el("width", "2"))) +
                 subs(el("radio", el("subscribe", "true") + el("radio_config", el("type", "FM")) +
                                      el("radio_config", el("type", "AM"))))),
            0u);
  ASSERT_NE(a->touch_screen, nullptr);
  // The second touch screen gives no path, so an empty string here shows that "/dev/a" went away
  // with the first record.
  EXPECT_STREQ(a->touch_screen->device_path, "");
  EXPECT_EQ(a->touch_screen->secondary, 1);
  EXPECT_EQ(a->touch_pad->width, 2u);
  // Neither radio_config has a channel_gap, the element that completes a radio, so the count stays
  // 0. The second type then reuses slot 0, which is why AM is found there and not in slot 1.
  EXPECT_EQ(a->num_radios, 0u);
  EXPECT_EQ(a->radios[0]->type, AAP_RADIO_AM);
}

// Two touch screens and three touch pads come before the key codes. Repeated groups count towards
// the limit although their records replace each other, so the count stops at 3, and the key code
// group gets no record at all.
TEST_F(XmlConfig, InputCountNeverPassesThree) {
  std::string ts = el("touch_screen", el("use_internally", "true") + el("as_secondary_input", "false"));
  std::string tp = el("touch_pad", el("width", "1") + el("physical_height", "1"));
  ASSERT_EQ(read(input(ts + tp + ts + tp + el("touch_pad", el("height", "3") + el("physical_height", "2")) +
                       el("key_codes", el("value", "AAP_KEYCODE_HOME")))),
            0u);
  EXPECT_EQ(a->num_input_devices, 3u);
  EXPECT_EQ(a->keys, nullptr);
  EXPECT_TRUE(logged("Maximum input device reached 3"));
}

// The document is valid up to an end tag that does not match its start. Values are stored as their
// end tags are read, so the make is already in the record when the error is found. It is kept, and
// the resolution repair still runs although the result is an error.
TEST_F(XmlConfig, ParseFailureKeepsEarlierValuesAndRepairs) {
  sdktest::write_file(kPath, "<aap_attributes><head_unit><make>Kept</make></unit></aap_attributes>\n");
  EXPECT_EQ(aap_get_config_from_xml(a.a, kPath), AAP_INVALID_XML_FILE);
  EXPECT_STREQ(a->hu_make, "Kept");
  EXPECT_EQ(resolutions(), (std::vector<uint32_t>{AAP_VIDEO_RES_800x480}));
  EXPECT_TRUE(logged("Failed to parse XML. Err:AAP_INVALID_XML_FILE"));
}

// A configuration cut at every byte, as a partial write or an interrupted
// copy leaves it: only the whole file reads as 0; a value is stored whole
// when its end tag's "<" lies before the cut and not at all otherwise (never
// a prefix of it); the repairs run either way.
TEST_F(XmlConfig, FileCutAtEveryByte) {
  const std::string doc =
      "<aap_attributes><head_unit><make>Acme Motors</make><model>Z\xC3\xBC 9</model><display>"
      "<width>1280</width><height>720</height></display></head_unit><application><audio><stream_media>"
      "<device_id>hw:0,1</device_id></stream_media></audio><subscription_list><navigation>"
      "<subscribe>TRUE</subscribe><min_interval>250</min_interval></navigation></subscription_list>"
      "</application></aap_attributes>\n";
  // One value to follow through the cuts. end_tag must occur just once in doc, because the test
  // searches for its first position; whole is the value once that tag has been reached and
  // fallback is the default before it.
  struct Field {
    const char* end_tag;
    std::function<std::string(const AAP_HUAttributes&)> get;
    std::string whole, fallback;
  } fields[] = {
      {"</make>", [](auto& r) { return std::string(r.hu_make); }, "Acme Motors", "Generic"},
      {"</model>", [](auto& r) { return std::string(r.hu_model); }, "Z\xC3\xBC 9", "Generic"},
      {"</width>", [](auto& r) { return std::to_string(r.display_width); }, "1280", "1024"},
      {"</height>", [](auto& r) { return std::to_string(r.display_height); }, "720", "600"},
      {"</device_id>", [](auto& r) { return std::string(r.media_device_id); }, "hw:0,1", ""},
      {"</subscribe>", [](auto& r) { return std::to_string(r.num_subscriptions); }, "1", "0"},
      {"</min_interval>", [](auto& r) { return std::to_string(r.nav_min_interval); }, "250", "500"},
  };
  // Goes from the empty file to the complete one, both included. At one byte short just the final
  // newline is missing, and the result must still be an error, because the closing bracket of the
  // root then becomes the unread last byte.
  for (size_t len = 0; len <= doc.size(); len++) {
    SCOPED_TRACE(testing::Message() << "first " << len << " bytes");
    aap_hu_attributes_free(&a.a);
    a.a = static_cast<AAP_HUAttributes*>(calloc(1, sizeof(AAP_HUAttributes)));
    aap_hu_attributes_set_defaults(a.a);
    sdktest::write_file(kPath, doc.substr(0, len));
    const uint32_t rc = aap_get_config_from_xml(a.a, kPath);
    if (len == doc.size()) {
      EXPECT_EQ(rc, 0u);
    } else {
      EXPECT_EQ(rc, len == 0 ? AAP_ERR_INVALID_PARAMS : (uint32_t)AAP_XML_ERROR_INVALID_TAG);
    }
    // Example for the make: its end tag starts at byte 44. With 45 bytes the "<" is the unread
    // last byte and the default stays. With 46 bytes, 44 + 1 < 46 holds, the "<" is read and the
    // whole value must be stored.
    for (const Field& f : fields) {
      // The last byte of the file ends the document and is never read.
      const bool before_cut = doc.find(f.end_tag) + 1 < len;
      EXPECT_EQ(f.get(*a.a), before_cut ? f.whole : f.fallback) << f.end_tag;
    }
    // No document here names a resolution, so the repair has to add 800x480 at each length,
    // including the empty file and the parses that fail.
    EXPECT_EQ(resolutions(), (std::vector<uint32_t>{AAP_VIDEO_RES_800x480}));
  }
}

// Strict UTF-8 as the C library's converter reads it.
bool valid_utf8(const std::string& s) {
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  if (cd == (iconv_t)-1) return false;
  std::string in = s;
  // Each input byte gives at most one character of four output bytes, so the conversion cannot run
  // out of room and a failure means bad input. The extra four bytes keep the buffer from being
  // empty when s is.
  std::vector<char> out(4 * s.size() + 4);
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  // Both conditions are needed for a valid text: no conversion error, which a stray or cut-off
  // sequence causes, and no input left over.
  const bool ok = iconv(cd, &ip, &il, &op, &ol) != (size_t)-1 && il == 0;
  iconv_close(cd);
  return ok;
}

// Repeats whole units up to a limit in bytes, so the result may be shorter than asked: a
// three-byte unit with a limit of 100 gives 33 units, or 99 bytes. The unit must not be empty, or
// the loop would not end.
std::string repeat(const std::string& unit, size_t bytes) {
  std::string s;
  while (s.size() + unit.size() <= bytes) s += unit;
  return s;
}

// Long texts of one- to four-byte characters, starting at every offset
// against the capacity: a text cut to its field ends on a whole character,
// the longest that fits; a text a field refuses leaves the field as it was;
// text that is not UTF-8 is cut at the capacity as before.
TEST_F(XmlConfig, LongMultiByteTextsAtEachCapacity) {
  // One character of each UTF-8 length. Combined with 0 to 3 single-byte characters in front, the
  // capacity falls on each possible position within a character.
  const std::string chars[] = {"a", "\xC3\xBC", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  struct Cut {
    const char* name;
    std::function<std::string(const std::string&)> body;
    std::function<std::string(const AAP_HUAttributes&)> get;
  } cuts[] = {
      {"make", [](auto& v) { return head_unit(el("make", v)); }, [](auto& r) { return std::string(r.hu_make); }},
      {"model", [](auto& v) { return head_unit(el("model", v)); }, [](auto& r) { return std::string(r.hu_model); }},
  };
  // Gives each parse a record with defaults. This matters most for the refusal checks, which
  // expect the default and would otherwise find the text stored by the parse before.
  auto fresh = [&] {
    aap_hu_attributes_free(&a.a);
    a.a = static_cast<AAP_HUAttributes*>(calloc(1, sizeof(AAP_HUAttributes)));
    aap_hu_attributes_set_defaults(a.a);
  };
  for (const Cut& c : cuts) {
    for (const std::string& ch : chars) {
      for (size_t lead = 0; lead < 4; lead++) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << ch.size() << "-byte characters after " << lead);
        const std::string text = std::string(lead, 'x') + repeat(ch, 100);
        fresh();
        EXPECT_EQ(read(c.body(text)), 0u);
        const std::string stored = c.get(*a.a);
        // The longest prefix of at most 63 bytes that ends on a whole character. With three-byte
        // characters after one lead byte, 62 / 3 = 20 characters fit, so 1 + 60 = 61 bytes are
        // expected. With four-byte characters and no lead, 15 fit, which is 60 bytes.
        const size_t whole = lead + (63 - lead) / ch.size() * ch.size();
        EXPECT_EQ(stored, text.substr(0, whole));
        EXPECT_TRUE(valid_utf8(stored));
      }
    }
    // 40 two-byte characters cut at 63 bytes keep 31 of them.
    fresh();
    EXPECT_EQ(read(c.body(repeat("\xC3\xBC", 80))), 0u);
    EXPECT_EQ(c.get(*a.a), repeat("\xC3\xBC", 62));
    // Not UTF-8 (Latin-1): cut at the capacity as ever.
    fresh();
    EXPECT_EQ(read(c.body(std::string(100, '\xFC'))), 0u);
    EXPECT_EQ(c.get(*a.a), std::string(63, '\xFC'));
  }

  // Fields that refuse a text too long: whole at capacity less one, refused
  // at capacity, whatever the characters.
  struct Refuse {
    const char* name;
    size_t capacity;
    std::function<std::string(const std::string&)> body;
    std::function<std::string(const AAP_HUAttributes&)> get;
    std::string before;
  } refusals[] = {
      {"root_cert_file", 512, [](auto& v) { return head_unit(el("root_cert_file", v)); },
       [](auto& r) { return std::string(r.root_cert_file); }, "/etc/aap_dev_root_cert.ca.pem"},
      {"client_cert_file", 512, [](auto& v) { return head_unit(el("client_cert_file", v)); },
       [](auto& r) { return std::string(r.client_cert_file); }, "/etc/aap_dev_hu_cert.date.sign"},
      {"touch screen path", 128,
       [](auto& v) { return input(el("touch_screen", el("use_internally", "true") + el("path", v))); },
       [](auto& r) { return std::string(r.touch_screen ? r.touch_screen->device_path : "none"); }, ""},
      {"guidance device id", 128, [](auto& v) { return audio(el("stream_guidance", el("device_id", v))); },
       [](auto& r) { return std::string(r.guidance_device_id); }, ""},
      {"vec service name", 128, [](auto& v) { return subs(el("vec", el("service", el("service_name", v)))); },
       [](auto& r) { return std::string(r.vec_services[0].service_name); }, ""},
      {"vec app name", 128, [](auto& v) { return subs(el("vec", el("service", el("app", v)))); },
       [](auto& r) { return std::string(r.vec_services[0].app_names[0]); }, ""},
  };
  // Each combination is parsed twice, first with a text that fits and then with one that just does
  // not, so the limit is checked from both sides.
  for (const Refuse& r : refusals) {
    for (const std::string& ch : chars) {
      for (size_t lead = 0; lead < 4; lead++) {
        SCOPED_TRACE(testing::Message() << r.name << ", " << ch.size() << "-byte characters after " << lead);
        // Can end up to three bytes short of capacity - 1, as whole characters do not always fill
        // it: at 128 with four-byte characters and no lead, 31 characters give 124 bytes.
        const std::string fits = std::string(lead, '/') + repeat(ch, r.capacity - 1 - lead);
        fresh();
        EXPECT_EQ(read(r.body(fits)), 0u);
        EXPECT_EQ(r.get(*a.a), fits);
        // Padded with single bytes to exactly the capacity, whatever length fits had. For the 124
        // bytes above that adds four, making 128, one more than the field can hold beside its
        // terminator.
        const std::string over = fits + std::string(r.capacity - fits.size(), 'z');
        fresh();
        EXPECT_EQ(read(r.body(over)), 0u);
        EXPECT_EQ(r.get(*a.a), r.before);
      }
    }
  }

  // A path longer than the parser's value buffer reaches the reader cut at
  // 512 bytes, and is refused, not stored as 510 bytes of whole characters.
  fresh();
  // The value is 601 bytes long. Trimmed to whole characters it would be 1 + 170 * 3 = 511 bytes,
  // a length this field accepts, so the field's own check could not tell that the path had been
  // cut. A shortened path would name a different file, so the default must stay.
  EXPECT_EQ(read(head_unit(el("private_key_file", "/" + repeat("\xE2\x82\xAC", 600)))), 0u);
  EXPECT_STREQ(a->private_key_file, "/etc/aap_dev_hu_priv_key.key");
}

TEST_F(XmlConfig, FileAboveTheLimitIsNotRead) {
  std::string doc = "<aap_attributes>" + head_unit(el("make", "Big")) + video(resolution("1280x720")) +
                    "</aap_attributes>\n";
  // Pads with newlines after the root to one byte past the limit. The document stays well formed,
  // so its size alone can be the reason for the refusal.
  doc.append(AAP_XML_MAX_DOC_LEN + 1 - doc.size(), '\n');
  sdktest::write_file(kPath, doc);
  EXPECT_EQ(aap_get_config_from_xml(a.a, kPath), AAP_ERR_INVALID_PARAMS);
  EXPECT_TRUE(logged("Failed to parse XML. Err:AAP_ERR_INVALID_PARAMS"));
  EXPECT_STREQ(a->hu_make, "Generic");
  // The file names 1280x720, but none of it was read, so the list holds just the entry the repair
  // added, with its density of 160. The repairs run even when the parser is not given a document.
  ASSERT_EQ(resolutions(), (std::vector<uint32_t>{AAP_VIDEO_RES_800x480}));
  EXPECT_EQ(a->video_res[0].density, 160u);

  // One byte less is read and parsed.
  doc.pop_back();
  // At exactly the limit the same document is accepted, which places the limit between these two
  // sizes.
  sdktest::write_file(kPath, doc);
  EXPECT_EQ(aap_get_config_from_xml(a.a, kPath), 0u);
  EXPECT_STREQ(a->hu_make, "Big");
}

// A file that cannot be found differs from one that cannot be parsed: the reader returns before
// the repairs, so even the mandatory resolution is not added.
TEST_F(XmlConfig, MissingFileOrRecord) {
  Attributes fresh;
  EXPECT_EQ(aap_get_config_from_xml(a.a, "/etc/none.xml"), AAP_FAILURE);
  EXPECT_TRUE(logged("Failed to get the file size"));
  // Compares the whole record byte by byte with a second untouched one, so a change to a field no
  // other check looks at would also be found.
  EXPECT_EQ(memcmp(a.a, fresh.a, sizeof(AAP_HUAttributes)), 0);
  // The null record is refused with its own message. This test has written no file at kPath, and
  // the result is AAP_ERR_INVALID_PARAMS where the missing file above gave AAP_FAILURE.
  EXPECT_EQ(aap_get_config_from_xml(nullptr, kPath), AAP_ERR_INVALID_PARAMS);
  EXPECT_TRUE(logged("HU attribute obj is NULL"));
}

// An empty file exists, so it gets past the size check that stops a missing one and fails in the
// parser instead. The repairs therefore run, and 800x480 is in the list afterwards.
TEST_F(XmlConfig, EmptyFileIsRefusedByTheParser) {
  sdktest::write_file(kPath, "");
  EXPECT_EQ(aap_get_config_from_xml(a.a, kPath), AAP_ERR_INVALID_PARAMS);
  EXPECT_EQ(resolutions(), (std::vector<uint32_t>{AAP_VIDEO_RES_800x480}));
}

}  // namespace
