#pragma once
// Read-only face of a session's head-unit attributes for the controllers,
// adapters and endpoints. Each accessor returns the record's value, or a
// fixed fallback when the object was made without a record.
#include <aap/aap_hu_attributes.h>

#include <cstdint>
#include <string>

class AAPConfigurations {
 public:
  // Keeps the pointer (not owned, may be null).
  explicit AAPConfigurations(AAP_HUAttributes* psAttributes) : mpsAttributes(psAttributes) {}
  virtual ~AAPConfigurations() {}
  AAPConfigurations(const AAPConfigurations&) = delete;
  AAPConfigurations& operator=(const AAPConfigurations&) = delete;

  // Texts point into the record (null without one).
  virtual const char* aap_config_get_vehcile_make();
  virtual const char* aap_config_get_vehicle_model();
  virtual const char* aap_config_get_vehicle_model_year();
  virtual const char* aap_config_get_vehicle_id();
  virtual int32_t aap_config_get_driver_position();
  virtual const char* aap_config_get_display_name();
  virtual uint32_t aap_config_get_viewing_distance();
  // Binary-safe copies of the certificate material; empty when missing.
  virtual std::string aap_config_get_client_cert();
  virtual std::string aap_config_get_private_key();
  virtual std::string aap_config_get_root_cert();
  virtual uint32_t aap_config_get_night_mode();
  virtual uint32_t aap_config_get_driving_status();
  virtual uint32_t aap_config_get_video_fps();
  virtual uint32_t aap_config_get_video_resolutions(uint32_t* puiNumRes, AAP_VideoRes** ppsRes);
  virtual uint32_t aap_config_get_session_config();
  virtual uint32_t aap_config_get_nav_config(int32_t* piMinIntervalMs, int32_t* piIconHeight,
                                             int32_t* piIconWidth, int32_t* piIconColorDepth,
                                             AAP_NavInstrumentClusterType* peClusterType);
  // pcDeviceId: a buffer of at least 128 bytes, or null.
  virtual uint32_t aap_config_get_audio_config(AAP_StreamType eType, AAP_AudioCodecType* peCodec,
                                               uint32_t* puiBps, char* pcDeviceId);
  // paeFuelTypes: 12 entries; paeConnectorTypes: 11 entries.
  virtual uint32_t aap_config_get_sensors_details(uint32_t* puiNumSensors, AAP_SensorType** ppeSensors,
                                                  uint32_t* puiSensorServiceValue,
                                                  uint32_t* puiNumFuelTypes, AAP_FuelType* paeFuelTypes,
                                                  uint32_t* puiNumConnectorTypes,
                                                  AAP_EvConnectorType* paeConnectorTypes);
  // pcBTMacId: a buffer of 256 bytes.
  virtual uint32_t aap_config_get_bt_mac_addr_and_pairing_types(char* pcBTMacId,
                                                                uint32_t* puiNumPairingTypes,
                                                                uint32_t** ppuiPairingTypes);
  virtual const char* aap_config_get_hu_sw_version();
  virtual const char* aap_config_get_hu_sw_build();
  virtual const char* aap_config_get_hu_model();
  virtual const char* aap_config_get_hu_make();
  virtual uint32_t aap_config_get_video_codec();
  virtual uint32_t aap_config_get_display_parameters(uint32_t* puiWidth, uint32_t* puiHeight,
                                                     uint32_t* puiDecoderDepth, uint32_t* puiPar);
  // paeInputTypes: 3 entries; the sub-records are copied into the caller's.
  virtual uint32_t aap_config_get_input_parameters(uint32_t* puiNumInputs,
                                                   AAP_InputDevType* paeInputTypes,
                                                   AAP_KeyInfo* psKeyInfo,
                                                   AAP_TouchScreenInfo* psTouchScreenInfo,
                                                   AAP_TouchPadInfo* psTouchPadInfo);
  virtual uint32_t aap_config_get_vec_details(uint32_t* puiNumServices, AAP_VECService** ppsServices);
  virtual void aap_config_delete_certificates();
  virtual bool is_feature_subscribed(AAP_SubscriptionList eFeature);
  // Bytes the receiver may hold queued for the phone.
  virtual uint32_t aap_config_get_outgoing_queue_limit();

 private:
  AAP_HUAttributes* mpsAttributes;
};
