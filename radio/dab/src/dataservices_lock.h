#pragma once
// The one lock of the data services (slideshow, packets, label, data queue).
#include <mutex>

namespace dab {
std::mutex& DataServicesMutex();
}  // namespace dab
