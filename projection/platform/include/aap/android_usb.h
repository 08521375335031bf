#pragma once
// The USB accessory adapter: every entry is forwarded to the application's
// Java USB class. Results pass through; a bulk transfer that timed out answers
// a negative value with errno ETIMEDOUT, any other failure a negative value
// with errno EIO.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t android_usb_init(void);
int32_t android_usb_check_aoa_mode_with_serial_id(const char* serial);
int32_t android_usb_configure_aoa_device(const char* serial);
int32_t android_usb_bulk_transfer_write(const uint8_t* buffer, int32_t length, int32_t timeout_ms);
int32_t android_usb_bulk_transfer_read(uint8_t* buffer, int32_t length, int32_t timeout_ms);
int32_t android_usb_release_interface(const char* serial);
void android_usb_close(const char* serial);
void android_usb_exit(void);

#ifdef __cplusplus
}
#endif
