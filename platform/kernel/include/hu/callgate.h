#pragma once
// A handle's close against calls in progress on it, for the kernel-module
// cores (which do not see the platform library's headers). On a device the
// gate's lock and condition are a kernel mutex and wait queue.
#include "../../../android/include/hu/callgate.h"
