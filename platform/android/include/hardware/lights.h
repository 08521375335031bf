/*
 * Defines the state record and device table through which a caller sets one light: open the device
 * by its light id, then pass a light_state_t to set_light.
 */
#pragma once
// Lights module records: one device per light name.
#include <hardware/hardware.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIGHTS_HARDWARE_MODULE_ID "lights"
#define LIGHT_ID_BACKLIGHT "backlight"
#define LIGHT_ID_KEYBOARD "keyboard"
#define LIGHT_ID_BUTTONS "buttons"
#define LIGHT_ID_BATTERY "battery"
#define LIGHT_ID_NOTIFICATIONS "notifications"
#define LIGHT_ID_ATTENTION "attention"

#define LIGHT_FLASH_NONE 0
#define LIGHT_FLASH_TIMED 1
#define LIGHT_FLASH_HARDWARE 2
#define BRIGHTNESS_MODE_USER 0
#define BRIGHTNESS_MODE_SENSOR 1

struct light_state_t {
  unsigned int color;  // 0xAARRGGBB
  int flashMode;
  // Milliseconds lit and dark in a flash cycle, which matter for timed flashing.
  int flashOnMS;
  int flashOffMS;
  int brightnessMode;
};

struct light_device_t {
  struct hw_device_t common;
  int (*set_light)(struct light_device_t* dev, const struct light_state_t* state);
};

#ifdef __cplusplus
}
#endif
