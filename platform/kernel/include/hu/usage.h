#pragma once
// The command-line handling of the project's own programs, for the C bench
// programs and generators built over the kernel services (which do not see
// the platform library's headers).
#include "../../../android/include/hu/usage.h"
