#pragma once
// Per class: its tables and the fixed wire sizes of its types as the
// message tables give them (types listed together share the size).
#include <btservice/codec_message.h>

#include <ostream>
#include <vector>

namespace convtest {

struct FixedGroup {
  const char* types;  // "0x0000-0x0005, 0x0009"
  unsigned fixed;
};

struct ClassSpec {
  const char* name;
  uint16_t cls;
  const PrimitiveCodec* table;
  const CodecRowDesc* rows;
  unsigned down, up;
  std::vector<FixedGroup> groups;
};

inline void PrintTo(const ClassSpec& c, std::ostream* os) { *os << c.name; }

const std::vector<ClassSpec>& Classes();
const ClassSpec& SpecOf(uint16_t cls);
// Every type a group string names.
std::vector<uint16_t> ParseTypes(const char* spec);
const btcodec::RecordDesc* DescOf(uint16_t cls, uint16_t type);

}  // namespace convtest
