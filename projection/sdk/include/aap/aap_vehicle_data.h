/*
 * Fixes the byte layout of flat sensor records that pass through a C interface, so both sides
 * agree on each offset. The records are built from fixed-width integers and one shared
 * optional-value struct, with alignment gaps written out as reserved bytes. The checks at the end
 * pin the sizes and key offsets, so a field that is added, widened or moved has to be matched
 * there. The types do not enforce the ranges noted beside counts and codes; whoever fills a record
 * must keep to them.
 */
#ifndef AAP_VEHICLE_DATA_H
#define AAP_VEHICLE_DATA_H
/*
 * Vehicle-data records that aap_send_vehicle_data takes, one per sensor
 * type (AAP_SENSOR_*): the record's length must equal its size, except for
 * diagnostics (raw bytes of any length). Little-endian; a "present" byte
 * makes the value after it count when it is not 0.
 */
#include <aap/aap_types.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An optional 32-bit value: flag byte, three bytes padding, value. */
typedef struct AAP_OptInt32 {
  uint8_t present;
  /* Writes out the gap that alignment would leave anyway: value lands at offset 4 and the struct
     takes 8 bytes, which the offsets of the records below build on. */
  uint8_t reserved[3];
  int32_t value;
} AAP_OptInt32;

typedef struct AAP_LocationData { /* type 1 */
  uint64_t timestamp;
  int32_t latitude_e7;
  int32_t longitude_e7;
  /* Starts at 8 + 4 + 4 = 16; three optionals of 8 bytes then put bearing_e6 at 40 and the end at
     48. */
  AAP_OptInt32 accuracy_e3;
  AAP_OptInt32 altitude_e2;
  AAP_OptInt32 speed_e3;
  AAP_OptInt32 bearing_e6;
} AAP_LocationData;

typedef struct AAP_CompassData { /* type 2 */
  uint8_t three_axis; /* 0: only the bearing counts */
  uint8_t reserved[3];
  int32_t bearing_e6;
  AAP_OptInt32 pitch_e6;
  AAP_OptInt32 roll_e6;
} AAP_CompassData;

typedef struct AAP_SpeedData { /* type 3 */
  int32_t speed_e3;
  uint8_t has_cruise_engaged;
  uint8_t cruise_engaged;
  /* This flag is parted from its value: it sits at offset 6, the reserved byte fills 7, and
     cruise_set_speed starts at 8. */
  uint8_t has_cruise_set_speed;
  uint8_t reserved;
  int32_t cruise_set_speed;
} AAP_SpeedData;

typedef struct AAP_RpmData { /* type 4 */
  int32_t rpm_e3;
} AAP_RpmData;

typedef struct AAP_OdometerData { /* type 5 */
  int32_t kms_e1;
  AAP_OptInt32 trip_kms_e1;
} AAP_OdometerData;

typedef struct AAP_FuelData { /* type 6 */
  AAP_OptInt32 fuel_level;
  AAP_OptInt32 range;
  uint8_t has_low_fuel_warning;
  uint8_t low_fuel_warning;
  uint8_t reserved[2];
} AAP_FuelData;

typedef struct AAP_ParkingBrakeData { /* type 7 */
  uint8_t engaged;
} AAP_ParkingBrakeData;

/* Gear codes of AAP_GearData. */
#define AAP_GEAR_NEUTRAL 0xF00u /* 0xF01 to 0xF0A: gears 1 to 10 */
/* Follows straight on the tenth gear: gear n is 0xF00 + n, so gear 10 is 0xF0A and 0xF0B is the
   next code. */
#define AAP_GEAR_DRIVE 0xF0Bu
#define AAP_GEAR_PARK 0xF0Cu
#define AAP_GEAR_REVERSE 0xF0Du

typedef struct AAP_GearData { /* type 8 */
  uint32_t gear;
} AAP_GearData;

typedef struct AAP_NightModeData { /* type 10 */
  uint8_t night;
} AAP_NightModeData;

typedef struct AAP_EnvData { /* type 11; also types 19 and 20 */
  AAP_OptInt32 first;
  AAP_OptInt32 second;
  AAP_OptInt32 third;
} AAP_EnvData;
/* Both names are aliases, not new types, and all three records take 24 bytes. Neither the type
   system nor a length check can tell them apart; only the sensor type can. */
typedef AAP_EnvData AAP_AcceleroMeterData;
typedef AAP_EnvData AAP_GyroData;

typedef struct AAP_HVACData { /* type 12 */
  AAP_OptInt32 target_temperature_e3;
  AAP_OptInt32 current_temperature_e3;
} AAP_HVACData;

typedef struct AAP_DrivingStatusData { /* type 13 */
  int32_t status;
} AAP_DrivingStatusData;

typedef struct AAP_DeadReckData { /* type 14 */
  AAP_OptInt32 steering_angle_e1;
  /* All four slots are there whatever wheel_count says, so the record keeps its 28 bytes even with
     a count of 0. */
  int32_t wheel_speed_e3[4];
  uint32_t wheel_count; /* 0 to 4 */
} AAP_DeadReckData;

typedef struct AAP_PassengerData { /* type 15 */
  uint8_t present;
} AAP_PassengerData;

typedef struct AAP_DoorData { /* type 16 */
  uint8_t has_hood;
  uint8_t hood_open;
  uint8_t has_trunk;
  uint8_t trunk_open;
  uint8_t door_open[4];
  /* Unlike the wheel and tire counts, this one is signed and starts at 1. */
  int32_t door_count; /* 1 to 4 */
} AAP_DoorData;

typedef struct AAP_LightData { /* type 17; states 1 to 3 */
  AAP_OptInt32 head_light_state;
  AAP_OptInt32 turn_indicator_state;
  uint8_t has_hazard;
  uint8_t hazard_on;
  uint8_t reserved[2];
} AAP_LightData;

typedef struct AAP_TirePressureData { /* type 18 */
  int32_t pressure_e2[4];
  uint32_t tire_count; /* 0 to 4 */
} AAP_TirePressureData;

/* Part of the record layout: another value moves the fields after prn and calls for new padding
   and new checks. */
#define AAP_MAX_SATELLITES 50
typedef struct AAP_GpsSateliteData { /* type 21 */
  int32_t number_in_use;
  uint8_t has_number_in_view;
  uint8_t reserved[3];
  uint32_t number_in_view; /* 0 to 50 */
  int32_t prn[AAP_MAX_SATELLITES];
  int32_t snr_e3[AAP_MAX_SATELLITES];
  uint8_t used_in_fix[AAP_MAX_SATELLITES];
  /* The 50 flag bytes end at 412 + 50 = 462; two more bring azimuth_e3 to 464, a multiple of 4. */
  uint8_t reserved2[2];
  int32_t azimuth_e3[AAP_MAX_SATELLITES];
  int32_t elevation_e3[AAP_MAX_SATELLITES];
} AAP_GpsSateliteData;

typedef struct AAP_TollCardData { /* type 22 */
  uint8_t present;
} AAP_TollCardData;

typedef struct AAP_SensorErrorData { /* type 23 */
  /* Stops at 22, so an error record cannot name its own type, 23. */
  int32_t sensor_type; /* 1 to 22 */
  int32_t error_type;  /* 1 to 3 */
} AAP_SensorErrorData;

#ifdef __cplusplus
}
#endif

/* Size alone misses some mistakes: swapping the two warning bytes of AAP_FuelData keeps 20 bytes
   but moves low_fuel_warning off offset 17, hence the offset checks. */
AAP_CHECK_SIZE(AAP_LocationData, 48);
AAP_CHECK_OFFSET(AAP_LocationData, accuracy_e3, 16);
AAP_CHECK_OFFSET(AAP_LocationData, bearing_e6, 40);
AAP_CHECK_SIZE(AAP_CompassData, 24);
AAP_CHECK_OFFSET(AAP_CompassData, pitch_e6, 8);
AAP_CHECK_SIZE(AAP_SpeedData, 12);
AAP_CHECK_OFFSET(AAP_SpeedData, has_cruise_set_speed, 6);
AAP_CHECK_OFFSET(AAP_SpeedData, cruise_set_speed, 8);
AAP_CHECK_SIZE(AAP_RpmData, 4);
AAP_CHECK_SIZE(AAP_OdometerData, 12);
AAP_CHECK_SIZE(AAP_FuelData, 20);
AAP_CHECK_OFFSET(AAP_FuelData, low_fuel_warning, 17);
AAP_CHECK_SIZE(AAP_ParkingBrakeData, 1);
AAP_CHECK_SIZE(AAP_GearData, 4);
AAP_CHECK_SIZE(AAP_NightModeData, 1);
AAP_CHECK_SIZE(AAP_EnvData, 24);
AAP_CHECK_SIZE(AAP_HVACData, 16);
AAP_CHECK_SIZE(AAP_DrivingStatusData, 4);
AAP_CHECK_SIZE(AAP_DeadReckData, 28);
AAP_CHECK_OFFSET(AAP_DeadReckData, wheel_count, 24);
AAP_CHECK_SIZE(AAP_PassengerData, 1);
AAP_CHECK_SIZE(AAP_DoorData, 12);
AAP_CHECK_OFFSET(AAP_DoorData, door_count, 8);
AAP_CHECK_SIZE(AAP_LightData, 20);
AAP_CHECK_OFFSET(AAP_LightData, hazard_on, 17);
AAP_CHECK_SIZE(AAP_TirePressureData, 20);
AAP_CHECK_SIZE(AAP_GpsSateliteData, 864);
AAP_CHECK_OFFSET(AAP_GpsSateliteData, prn, 12);
AAP_CHECK_OFFSET(AAP_GpsSateliteData, snr_e3, 212);
AAP_CHECK_OFFSET(AAP_GpsSateliteData, used_in_fix, 412);
AAP_CHECK_OFFSET(AAP_GpsSateliteData, azimuth_e3, 464);
AAP_CHECK_OFFSET(AAP_GpsSateliteData, elevation_e3, 664);
AAP_CHECK_SIZE(AAP_TollCardData, 1);
AAP_CHECK_SIZE(AAP_SensorErrorData, 8);

#endif /* AAP_VEHICLE_DATA_H */
