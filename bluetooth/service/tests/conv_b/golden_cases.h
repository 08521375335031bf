#pragma once
// The golden messages: exact bytes and the record they stand for. They also
// seed the converter fuzz corpus.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace convtest {

struct GoldenCase {
  std::string name;
  uint16_t cls;
  std::function<void*()> make;          // the record (null: decode-only case)
  std::vector<uint8_t> wire;
  std::function<void(void*)> check;     // checks the decoded record (else compared with make)
};
inline void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

const std::vector<GoldenCase>& GoldenCases();

}  // namespace convtest
