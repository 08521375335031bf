#pragma once
#include <string>

namespace dab {
// printf into a statement of at most 2047 characters; "" when it would not fit.
std::string Sql(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace dab
