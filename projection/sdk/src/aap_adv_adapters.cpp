// The advance controller's adapters as far as they go yet: nothing is
// registered, init reports failure and the entry points answer -1, so the
// controller's own paths (and the services' absence at the phone) hold.
#include <aap/aap_advance_controller.h>
#include <aap/aap_bluetooth_endpoint.h>
#include <aap/aap_media_adapters.h>
#include <aap/aap_phone_status.h>
#include <aap/aap_sensor_source.h>

AAPSensorSource::AAPSensorSource(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                                 AAPConfigurations* configuration)
    : mReceiver(receiver), mConfiguration(configuration) {}
AAPSensorSource::~AAPSensorSource() { mReceiver.reset(); }
bool AAPSensorSource::init() { return false; }
void AAPSensorSource::shutdown() {}
int AAPSensorSource::send_sensor_data(AAP_SensorType, uint32_t, uint8_t*) { return -1; }

AAPBluetoothEndpoint::AAPBluetoothEndpoint(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                                           AAPConfigurations* configuration)
    : mReceiver(receiver), mConfiguration(configuration) {}
AAPBluetoothEndpoint::~AAPBluetoothEndpoint() { joinIfRunning(); }
bool AAPBluetoothEndpoint::init(AAPAdvanceControllerCb*) { return false; }
void AAPBluetoothEndpoint::send_bt_ready_to_pair(uint8_t) {}
int AAPBluetoothEndpoint::send_bt_auth_data(char*, int) { return -1; }
void AAPBluetoothEndpoint::request_delayed_pairing() {}
void AAPBluetoothEndpoint::shutdown() {}
void AAPBluetoothEndpoint::run() {}
void AAPBluetoothCallbacks::onPairingRequest(const std::string&, int) {}
void AAPBluetoothCallbacks::onAuthenticationResult(int) {}

AAPPhoneStatus::AAPPhoneStatus(const proj::shared_ptr<proj::ProjReceiver>& receiver)
    : mReceiver(receiver) {}
AAPPhoneStatus::~AAPPhoneStatus() { mReceiver.reset(); }
int AAPPhoneStatus::phone_status_init(AAPAdvanceControllerCb*) { return -1; }
int AAPPhoneStatus::send_ph_action(char*, char*, AAP_ActionType) { return -1; }
void PhoneStatusCallbacks::phoneStatusCallback(const proj::PhoneStatusStruct&) {}

AAPMediaPlayback::AAPMediaPlayback(const proj::shared_ptr<proj::ProjReceiver>& receiver)
    : mReceiver(receiver) {}
AAPMediaPlayback::~AAPMediaPlayback() { mReceiver.reset(); }
int AAPMediaPlayback::media_playback_init(AAPAdvanceControllerCb*) { return -1; }
void MediaPlayBackCallbacks::mediaPlaybackStatusCallback(const proj::MediaPlaybackStatusStruct&) {}
void MediaPlayBackCallbacks::mediaPlaybackMetadataCallback(const proj::MediaPlaybackMetadataStruct&) {}

AAPMediaBrowsing::AAPMediaBrowsing(const proj::shared_ptr<proj::ProjReceiver>& receiver)
    : mReceiver(receiver) {}
AAPMediaBrowsing::~AAPMediaBrowsing() { mReceiver.reset(); }
int AAPMediaBrowsing::media_browser_init(AAPAdvanceControllerCb*) { return -1; }
int AAPMediaBrowsing::get_media_info(uint32_t, char*, uint8_t) { return -1; }
int AAPMediaBrowsing::send_media_action(char*, AAP_ActionType) { return -1; }
void MediaBrowserCallbacks::rootNodeCallback(const proj::MediaRootNodeStruct&) {}
void MediaBrowserCallbacks::sourceNodeCallback(const proj::MediaSourceNodeStruct&) {}
void MediaBrowserCallbacks::listNodeCallback(const proj::MediaListNodeStruct&) {}
void MediaBrowserCallbacks::songNodeCallback(const proj::MediaSongNodeStruct&) {}
