// Fuzz target of the service endpoints: every endpoint of the receiver
// registered on its own open channel, and the phone's messages routed to
// them as the channel manager hands them over once a message is whole.
// Navigation, phone status, media playback, media browsing and the vendor
// extension report through the session layer's adapters (which pack what
// the phone sent into the records and shared buffers the application
// reads); the others through callbacks that read all they are given. Input: messages, each a channel byte (bit 7: the
// channel is closed and opened again first; the rest picks the endpoint),
// a 16-bit big-endian length and the message (type and body).
// Seeds: messages of each endpoint made with the protocol's own classes.
#include <aap/aap_advance_controller.h>
#include <aap/aap_api.h>
#include <aap/aap_media_adapters.h>
#include <aap/aap_phone_status.h>
#include <aap/aap_shared_buffers.h>
#include <aap/aap_vec_endpoint.h>
#include <aap/aap_vec_interface.h>
#include <aap/aap_wifi_nav.h>
#include <aap/cc_iface_callbacks.h>
#include <google/protobuf/stubs/logging.h>
#include <hu/logcapture.h>
#include <proj/audio_source.h>
#include <proj/bluetooth.h>
#include <proj/input_source.h>
#include <proj/media_browser.h>
#include <proj/media_playback_status.h>
#include <proj/media_sink.h>
#include <proj/navigation_status.h>
#include <proj/phone_status.h>
#include <proj/receiver.h>
#include <proj/sensor_source.h>
#include <proj/wifi_projection.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace proj;

namespace {

// Reads every byte it is given: a length past the data is a report.
void touch(const void* data, size_t n) {
  volatile uint8_t sum = 0;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; i++) sum = sum + p[i];
}
void touch(const std::string& s) { touch(s.data(), s.size()); }

struct Sinks : IVideoSinkCallbacks, IAudioSinkCallbacks {
  void dataAvailableCallback(int, uint64_t, uint8_t* data, uint32_t length) override { touch(data, length); }
  void codecConfigCallback(uint8_t* data, uint32_t length) override { touch(data, length); }
  int setupCallback(int) override { return 0; }
  void playbackStartCallback(int) override {}
  void playbackStopCallback(int) override {}
  void sourceVideoConfigCallback(int) override {}
  void videoFocusCallback(int, int) override {}
};

struct Mic : IAudioSourceCallbacks {
  void ackCallback(int, uint32_t) override {}
  int microphoneRequestCallback(bool, bool, bool, int) override { return 1; }
};

struct Others : IWifiProjectionCallbacks, IBluetoothCallbacks {
  void onWifiCredentialsRequest(CarWifiCredentialsStruct* c) override {
    c->ssid = "car";
    c->password = "secret-password";
    c->securityMode = 8;
    c->channels = {1, 6, 11};
  }
  void onPairingRequest(const std::string& address, int) override { touch(address); }
  void onAuthenticationResult(int) override {}
};

// What the session layer's adapters hand the application.
struct Application : AAPAdvanceControllerCb, CcIfaceControllerCb, AAPVECInterfaceCb {
  AAP_SharedBuffer vecIn;
  Application() {
    if (aap_shared_buffer_attach(AAP_SHARED_VEC_IN, &vecIn) != 0) abort();
  }
  // The application side takes every record out, as its reader does.
  int vec_data_available_cb() override {
    AAP_VecCursor cursor;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    int r;
    while ((r = aap_vec_buffer_next(vecIn.words, vecIn.size, &cursor, &bytes, &length)) == 1) touch(bytes, length);
    if (r != 0) abort();  // the library wrote a record the reader cannot walk
    aap_shared_buffer_clear(AAP_SHARED_VEC_IN);
    return 0;
  }
  void adv_bt_pairing_req_cb(AAP_BtPairReqEvent* e) override { touch(e->phone_address, strlen(e->phone_address)); }
  void adv_bt_auth_status_req_cb(AAP_BtAuthStatusEvent*) override {}
  void ac_get_media_playback_info_cb(AAP_MediaPlaybackInfo* info) override {
    if (memchr(info->source, 0, sizeof info->source) == nullptr) abort();  // an unterminated text
  }
  void ac_get_media_playback_metadata_cb(void* data, uint32_t length) override { packet(data, length); }
  void ac_get_media_browsing_cb(AAP_MediaDataComm*) override {}
  void ac_phone_status_cb(void* data, uint32_t length) override { packet(data, length); }
  void cc_service_discovery_req_cb(const uint8_t*, uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t,
                                   const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {}
  void cc_unrecoverable_error_cb(int) override {}
  void cc_bugreport_req_cb(int64_t) override {}
  void cc_ping_res_cb(int64_t) override {}
  void cc_battery_status_noti_cb(int, int, bool) override {}
  void cc_car_connected_device_req_cb() override {}
  void cc_user_switch_req_cb(AAP_DeviceInfo*) override {}
  void cc_byebye_req_cb(AAP_ByeByeReason) override {}
  void cc_byebye_res_cb() override {}
  void cc_resource_focus_cb(AAP_StreamRequest) override {}
  void cc_nav_status_cb(const uint8_t* data, uint32_t length) override { packet(data, length); }
  void cc_mic_state_cb(AAP_StreamType, AAP_AudioState) override {}
  void cc_wifi_low_signal_strength_cb(int) override {}
  // A packed record starts with its own length, which is the length given.
  static void packet(const void* data, uint32_t length) {
    if (length < 4) abort();
    uint32_t stated;
    memcpy(&stated, data, 4);
    if (stated != length) abort();
    touch(data, length);
  }
};

constexpr int kEndpoints = 13;

// One link's receiver with every endpoint on channel = service id.
struct Link {
  shared_ptr<ProjReceiver> rx{new ProjReceiver};
  Application* app;
  VideoSink video{&rx->router(), 1};
  AudioSink media{&rx->router(), 2};
  AudioSink guidance{&rx->router(), 3};
  AudioSource mic{&rx->router(), 4, 1};
  InputSource input{&rx->router(), 5};
  NavigationStatusEndpoint nav;
  SensorSource sensors{&rx->router(), 3, {2, 1}, {4, 1}};
  WifiProjectionEndpoint wifi{&rx->router(), 8, "AA:BB:CC:DD:EE:FF"};
  BluetoothEndpoint bluetooth{&rx->router()};
  MediaPlaybackStatusEndpoint playback{&rx->router()};
  MediaBrowserEndpoint browser{&rx->router()};
  PhoneStatusEndpoint phone{&rx->router()};
  AAPVECEndpoint vendor{&rx->router(), nullptr};
  ProtocolEndpointBase* all[kEndpoints] = {&video, &media,  &guidance,  &mic,      &input,   &nav,   &sensors,
                                           &wifi,  &bluetooth, &playback, &browser, &phone, &vendor};

  explicit Link(Application* a)
      : app(a),
        nav(&rx->router(), 6, 500, 256, 256, 32, NAV_TYPE_IMAGE,
            shared_ptr<INavigationStatusCallbacks>(new NavCallbacks(a, rx))) {
    rx->init(shared_ptr<IControllerCallbacks>());
    shared_ptr<Sinks> sinks(new Sinks);
    shared_ptr<Others> others(new Others);
    video.registerCallbacks(sinks);
    video.addSupportedConfiguration(1, 60, 0, 0, 160, 160, 0, 0);
    video.addSupportedConfiguration(2, 30, 0, 0, 200, 200, 0, 0);
    media.registerCallbacks(sinks);
    media.addSupportedConfiguration(48000, 16, 2);
    guidance.registerCallbacks(sinks);
    guidance.addSupportedConfiguration(16000, 16, 1);
    mic.registerCallbacks(shared_ptr<IAudioSourceCallbacks>(new Mic));
    input.setTouchScreen(800, 480, TOUCHSCREEN_CAPACITIVE, false);
    input.setTouchPad(300, 200, true, 60, 40, false, true, 4);
    for (int code : {19, 3, 84, 65}) input.addSupportedKeyCode(code);
    for (int kind = 1; kind <= kSensorKinds; kind++) sensors.registerSensor(kind);
    wifi.registerCallbacks(others);
    bluetooth.registerCarBluetoothAddress("00:11:22:33:44:55");
    bluetooth.registerPairingMethod(BLUETOOTH_PAIRING_NUMERIC_COMPARISON);
    bluetooth.registerCallbacks(others);
    playback.registerCallbacks(shared_ptr<IMediaPlaybackStatusCallbacks>(new MediaPlayBackCallbacks(a)));
    // Each node's record is built whole; without a shared buffer it is not
    // copied on (4 MB a node would take most of the target's time).
    browser.registerCallbacks(shared_ptr<IMediaBrowserCallbacks>(new MediaBrowserCallbacks(a, AAP_SharedBuffer{})));
    phone.registerCallbacks(shared_ptr<IPhoneStatusCallbacks>(new PhoneStatusCallbacks(a)));
    auto* vec = new AAPVECCallbacks(a);
    vec->init(a->vecIn.words, a->vecIn.sem);
    vendor.registerCallbacks(shared_ptr<IVendorExtensionCallbacks>(vec));
    for (ProtocolEndpointBase* e : all) {
      if (!rx->registerService(e)) abort();
      open(e->serviceId());
    }
  }
  ~Link() {
    for (ProtocolEndpointBase* e : all) rx->router().unregisterService(e);
    rx->shutdown();
  }
  void open(uint8_t channel) {
    rx->router().setupMapping(channel, channel);
    rx->channelManager().registerChannel(channel, 0);
    all[channel - 1]->onChannelOpened(channel);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  google::protobuf::SetLogHandler(nullptr);  // a line per refused message
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  static Application* app = new Application;
  Link link(app);
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t sel = data[at];
    size_t n = (size_t)data[at + 1] << 8 | data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    const uint8_t channel = (uint8_t)(1 + (sel & 0x7F) % kEndpoints);
    if (sel & 0x80) {
      link.rx->router().closeChannel(channel);
      link.open(channel);
    }
    shared_ptr<IoBuffer> message = link.rx->allocateBuffer((uint32_t)n);
    if (n) memcpy(message->data(), data + at, n);
    at += n;
    link.rx->router().routeMessage(channel, message);
  }
  return 0;
}
