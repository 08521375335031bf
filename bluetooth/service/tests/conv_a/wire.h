#pragma once
// Test-side reading of the interface tables' notation ("u16 type, u8 count,
// recs[countx2], str") and a payload builder that follows it, written
// independently of the converter rows so that the two check each other.
#include <cstdint>
#include <string>
#include <vector>

namespace btconv {

using Bytes = std::vector<uint8_t>;

struct Layout {
  uint16_t cls;
  std::vector<uint16_t> types;
  const char* fields;
  const char* fixed;  // "13" or "13 to 25"
};
// Every layout of the classes under test, in table order.
const std::vector<Layout>& Layouts();

enum class F { U8, U16, U32, Addr, Bytes, Str, OStr, Ucs2, Data, Recs };
struct Field {
  F kind;
  std::string name;   // scalars: optional name; Data/Recs: the count's name
  uint32_t n = 0;     // scalar width, Bytes length, Recs element size
};
std::vector<Field> ParseFields(const std::string& notation);

// Fixed wire bytes with every optional string absent (lo) and present (hi).
void FixedRange(const std::vector<Field>& fields, uint32_t* lo, uint32_t* hi);

enum class Fill {
  Full,   // counts 2, 3, ... per count name, texts and ucs2 units, optional strings present
  Empty,  // counts 0, empty texts, absent ucs2 (00 00), optional strings absent
  Mixed,  // as Full, but every second optional string absent
};
struct CountAt {
  uint32_t offset;  // in the payload
  uint32_t width;
};
// A payload of the given type; distinct non-zero scalars. Positions of the
// count and length fields go to *counts when given.
Bytes Build(uint16_t type, const std::vector<Field>& fields, Fill fill,
            std::vector<CountAt>* counts = nullptr);

std::string Hex(const Bytes& b);

}  // namespace btconv
