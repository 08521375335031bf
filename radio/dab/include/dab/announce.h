#pragma once
// Announcement switching, run by the main slot's idle task every pass.
#include <dab/engine.h>

namespace dab {

void AnnouncementSwitching(TunerTask* slot);

}  // namespace dab
