#pragma once
#ifdef __cplusplus
extern "C" {
#endif

#define ANDROID_RB_RESTART 0xDEAD0001
#define ANDROID_RB_POWEROFF 0xDEAD0002
#define ANDROID_RB_RESTART2 0xDEAD0003
#define ANDROID_RB_FLAG_NO_SYNC 0x1
#define ANDROID_RB_FLAG_NO_REMOUNT_RO 0x2

// On the host a reboot is recorded (a line in "/dev/.reboot" under the path
// root and a log line) and the process ends with status 0, which ends the
// bench. A test hook replaces the exit.
int android_reboot(int cmd, int flags, const char* arg);

#ifdef __cplusplus
}
#include <functional>
namespace hu {
// Replaces the process exit after a recorded reboot (nullptr restores it).
void set_reboot_hook(std::function<void(int cmd, const char* arg)> hook);
}
#endif
