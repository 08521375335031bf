// A USB host-mode plug-in for tests; its init answers USBHOST_INIT_RESULT.
#ifndef USBHOST_INIT_RESULT
#define USBHOST_INIT_RESULT 0
#endif
extern "C" {
__attribute__((visibility("default"))) int ipod_platform_init(void) { return USBHOST_INIT_RESULT; }
__attribute__((visibility("default"))) int ipod_is_host_mode_supported(void) { return 1; }
__attribute__((visibility("default"))) int ipod_to_host_mode(void) { return 0; }
__attribute__((visibility("default"))) int ipod_to_device_mode(void) { return 0; }
}
