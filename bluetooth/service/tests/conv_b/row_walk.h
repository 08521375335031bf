#pragma once
// Walks a row's record description to build, compare and inspect records of
// any layout, so that every row of a class can be exercised by one test.
#include <btservice/codec_message.h>

#include <string>
#include <vector>

namespace convtest {

using Bytes = std::vector<uint8_t>;

struct ClassRows {
  uint16_t cls;
  const char* name;
  const CodecRowDesc* rows;
};

// A record of the row with every field set: distinct non-zero scalars, set
// pointers, small counts (entry lists with one empty entry among them).
void* FillRecord(const btcodec::RecordDesc& d, uint16_t type, uint32_t seed);
// A zero record that holds only its type.
void* ZeroRecord(const btcodec::RecordDesc& d, uint16_t type);
// Differences between two records of the description (empty when equal).
std::string Compare(const btcodec::RecordDesc& d, const void* a, const void* b);
// Frees the pointed data of every Data, Recs and List field and sets it null,
// leaving the counts as they are.
void DropCountedPointers(const btcodec::RecordDesc& d, void* rec);

struct Shape {
  unsigned strs = 0, ucs2s = 0;           // top-level fields of each kind
  std::vector<uint32_t> countWireOffsets;  // wire position of each count field
  std::vector<uint8_t> countWidths;
  std::vector<bool> counted;               // per field: pointer with a count
};
// Wire facts of the fixed part of a zero record.
Shape ShapeOf(const btcodec::RecordDesc& d);

// Serializes through the registry into a buffer of the row's size result.
// Fails the current test when the size result is smaller than what is written.
Bytes Encode(uint16_t cls, const void* message);
// Deserializes from an exact-size heap copy, so reads past the end are caught.
void* Decode(uint16_t cls, const Bytes& wire);

std::string Hex(const Bytes& b);

}  // namespace convtest
