/*
 * Walks records by their descriptor rows, so that one set of helpers can fill, compare and strip
 * records of any class without knowing their structs. FillRecord zeroes a record and then fills it
 * with values derived from a seed; Compare lists the differences between two records as text;
 * ShapeOf works out where the counts lie on the wire. Encode and Decode wrap the converter calls
 * with buffers of their own. Nested records and list entries are handled by recursion into the
 * sub-row.
 */
#include "row_walk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace convtest {
namespace {

using btcodec::FieldDesc;
using btcodec::Kind;
using btcodec::RecordDesc;

// Reads through memcpy, as the record is raw memory with no known type here.
template <class T>
T Get(const void* rec, uint32_t offset) {
  T v;
  memcpy(&v, static_cast<const uint8_t*>(rec) + offset, sizeof v);
  return v;
}
template <class T>
void Put(void* rec, uint32_t offset, T v) {
  memcpy(static_cast<uint8_t*>(rec) + offset, &v, sizeof v);
}
// A width other than 1 or 2 is read as four bytes; PutCount follows the same rule.
uint32_t GetCount(const void* rec, uint32_t offset, uint8_t width) {
  return width == 1 ? Get<uint8_t>(rec, offset)
         : width == 2 ? Get<uint16_t>(rec, offset)
                      : Get<uint32_t>(rec, offset);
}
void PutCount(void* rec, uint32_t offset, uint8_t width, uint32_t v) {
  if (width == 1) Put<uint8_t>(rec, offset, (uint8_t)v);
  else if (width == 2) Put<uint16_t>(rec, offset, (uint16_t)v);
  else Put<uint32_t>(rec, offset, v);
}
bool HasCount(const FieldDesc& f) {
  return f.kind == Kind::Data || f.kind == Kind::Recs || f.kind == Kind::List;
}
// Tells whether some counted field uses the scalar at this offset as its count. FillInto asks this
// to avoid overwriting counts it has already set.
bool IsCountField(const RecordDesc& d, uint32_t offset) {
  for (uint32_t i = 0; i < d.count; i++)
    if (HasCount(d.fields[i]) && d.fields[i].countOffset == offset) return true;
  return false;
}
// Gives bytes that depend on both seed and position: seed 1 starts 32, 39, 46. The caller owns the
// block.
uint8_t* Pattern(size_t n, uint32_t seed) {
  auto* p = static_cast<uint8_t*>(OvkMemAlloc(n));
  for (size_t i = 0; i < n; i++) p[i] = (uint8_t)(seed * 31 + i * 7 + 1);
  return p;
}

void FillInto(const RecordDesc& d, void* rec, uint32_t& seed, bool emptyFirstEntry);

// Counts first, so that every pointer gets the number of elements its count says.
void FillInto(const RecordDesc& d, void* rec, uint32_t& seed, bool emptyFirstEntry) {
  for (uint32_t i = 0; i < d.count; i++) {
    const FieldDesc& f = d.fields[i];
    if (!HasCount(f)) continue;
    // Data blocks get 3 to 5 bytes, so seed 1 gives 4. Record arrays and lists get two elements.
    uint32_t n = f.kind == Kind::Data ? 3 + seed % 3 : 2;
    // Applies to every data field of the entry being filled. The list case below sets the flag for
    // the last entry of a list, not the first.
    if (emptyFirstEntry && f.kind == Kind::Data) n = 0;
    PutCount(rec, f.countOffset, f.countWidth, n);
    seed++;
  }
  for (uint32_t i = 0; i < d.count; i++) {
    const FieldDesc& f = d.fields[i];
    seed++;
    switch (f.kind) {
      case Kind::U8:
        if (!IsCountField(d, f.offset)) Put<uint8_t>(rec, f.offset, (uint8_t)(0x10 + seed % 0xE0));
        break;
      case Kind::U16:
        // The high byte ends up 0x10 above the low one, so swapped bytes show: seed 1 gives
        // 0x1202.
        if (!IsCountField(d, f.offset)) Put<uint16_t>(rec, f.offset, (uint16_t)(0x0101 * (seed % 0xFE + 1) + 0x1000));
        break;
      case Kind::U32:
        if (!IsCountField(d, f.offset)) Put<uint32_t>(rec, f.offset, 0x01010101u * (seed % 0xFE + 1) + 0x10000000u);
        break;
      case Kind::Bytes: {
        // The pattern is just a temporary source here, since the array lies inside the record; it
        // is freed at the end of the case.
        std::unique_ptr<uint8_t, void (*)(void*)> p(Pattern(f.n, seed), OvkMemFree);
        memcpy(static_cast<uint8_t*>(rec) + f.offset, p.get(), f.n);
        break;
      }
      case Kind::Addr:
        Put(rec, f.offset, OvkBdAddr{0x123456u + seed, (uint8_t)(0x40 + seed), (uint16_t)(0x9A00 + seed)});
        break;
      case Kind::Str: case Kind::OStr: {
        char text[16];
        snprintf(text, sizeof text, "s%u", seed);
        Put(rec, f.offset, OvkStrDup(text));
        break;
      }
      case Kind::Ucs2: {
        auto* u = static_cast<uint16_t*>(OvkMemAlloc(8));
        u[0] = (uint16_t)(0x4100 + seed % 200);
        u[1] = 0x0100;  // high byte only: the terminator is a whole zero unit
        u[2] = 0x0042;
        u[3] = 0;
        Put(rec, f.offset, u);
        break;
      }
      case Kind::Data: case Kind::Recs: {
        // The count is read back from the record instead of remembered, so pointer and count agree
        // even if two fields share one count. For Recs it counts elements of f.n bytes each.
        uint32_t n = GetCount(rec, f.countOffset, f.countWidth) * (f.kind == Kind::Recs ? f.n : 1);
        Put(rec, f.offset, Pattern(n, seed));
        break;
      }
      case Kind::Opt: {
        // Cleared before filling so that bytes between the fields are defined. The seed is passed
        // by reference, so the values run on through nested records.
        void* sub = OvkMemAlloc(f.sub->recordSize);
        memset(sub, 0, f.sub->recordSize);
        FillInto(*f.sub, sub, seed, false);
        Put(rec, f.offset, sub);
        break;
      }
      case Kind::List: {
        uint32_t n = GetCount(rec, f.countOffset, f.countWidth);
        size_t bytes = (size_t)n * f.sub->recordSize;
        auto* entries = static_cast<uint8_t*>(OvkMemAlloc(bytes));
        memset(entries, 0, bytes);
        // The last entry is filled with empty data blocks, so every filled list contains an entry
        // with data length 0 if its sub-row has data fields.
        for (uint32_t e = 0; e < n; e++)
          FillInto(*f.sub, entries + (size_t)e * f.sub->recordSize, seed, e == n - 1);
        Put(rec, f.offset, entries);
        break;
      }
    }
  }
}

// Compares a, the expected record, with b, the decoded one. The sides are not equal in rank:
// lengths are taken from a, and the rule for empty blocks is checked on b. The prefix in where
// names the path through nested records and entries.
std::string CompareInto(const RecordDesc& d, const void* a, const void* b, bool inList,
                        const std::string& where) {
  std::string out;
  auto diff = [&](uint32_t i, const std::string& what) {
    out += where + "field " + std::to_string(i) + ": " + what + "\n";
  };
  for (uint32_t i = 0; i < d.count; i++) {
    const FieldDesc& f = d.fields[i];
    const void* pa = nullptr;
    const void* pb = nullptr;
    // Relies on the order of Kind: Str and the kinds after it hold a pointer in the record.
    if (f.kind >= Kind::Str) {
      pa = Get<const void*>(a, f.offset);
      pb = Get<const void*>(b, f.offset);
    }
    switch (f.kind) {
      case Kind::U8: if (Get<uint8_t>(a, f.offset) != Get<uint8_t>(b, f.offset)) diff(i, "u8"); break;
      case Kind::U16: if (Get<uint16_t>(a, f.offset) != Get<uint16_t>(b, f.offset)) diff(i, "u16"); break;
      case Kind::U32: if (Get<uint32_t>(a, f.offset) != Get<uint32_t>(b, f.offset)) diff(i, "u32"); break;
      case Kind::Bytes:
        if (memcmp(static_cast<const uint8_t*>(a) + f.offset, static_cast<const uint8_t*>(b) + f.offset, f.n))
          diff(i, "bytes");
        break;
      case Kind::Addr: {
        // Compares the three parts and leaves out the filler byte, which may differ.
        auto x = Get<OvkBdAddr>(a, f.offset), y = Get<OvkBdAddr>(b, f.offset);
        if (x.lap != y.lap || x.uap != y.uap || x.nap != y.nap) diff(i, "addr");
        break;
      }
      case Kind::Str: case Kind::OStr:
        if (!pa != !pb) diff(i, "string presence");
        else if (pa && strcmp(static_cast<const char*>(pa), static_cast<const char*>(pb))) diff(i, "string");
        break;
      case Kind::Ucs2: {
        if (!pa != !pb) { diff(i, "ucs2 presence"); break; }
        if (!pa) break;
        auto* x = static_cast<const uint16_t*>(pa);
        auto* y = static_cast<const uint16_t*>(pb);
        // Stops at the first difference or at the end of the text in a, so texts of different
        // length also end on unequal units.
        size_t k = 0;
        while (x[k] && x[k] == y[k]) k++;
        if (x[k] != y[k]) diff(i, "ucs2");
        break;
      }
      case Kind::Data: case Kind::Recs: {
        // Only the length in a is used; a wrong count in b is reported by the comparison of the
        // count field itself.
        uint32_t n = GetCount(a, f.countOffset, f.countWidth) * (f.kind == Kind::Recs ? f.n : 1);
        // An empty block must be null, except for data in a list entry, which must have a block
        // even with length 0. Two null pointers in such an entry are therefore still reported as
        // missing.
        bool nullWanted = n == 0 && !(inList && f.kind == Kind::Data);
        if (!pa != !pb) diff(i, "block presence");
        else if (nullWanted && pb) diff(i, "empty block not null");
        else if (!nullWanted && !pb) diff(i, "block missing");
        else if (n && memcmp(pa, pb, n)) diff(i, "block bytes");
        break;
      }
      case Kind::Opt:
        if (!pa != !pb) diff(i, "nested presence");
        else if (pa) out += CompareInto(*f.sub, pa, pb, false, where + "nested " + std::to_string(i) + ": ");
        break;
      case Kind::List: {
        uint32_t n = GetCount(a, f.countOffset, f.countWidth);
        if (!pa != !pb) { diff(i, "list presence"); break; }
        for (uint32_t e = 0; pa && e < n; e++)
          out += CompareInto(*f.sub, static_cast<const uint8_t*>(pa) + (size_t)e * f.sub->recordSize,
                             static_cast<const uint8_t*>(pb) + (size_t)e * f.sub->recordSize, true,
                             where + "entry " + std::to_string(e) + ": ");
        break;
      }
    }
  }
  return out;
}

}  // namespace

// The type is an ordinary 16-bit field in the row, so FillInto overwrites it and it has to be
// written again afterwards. The seed is a copy, so the caller's value stays as it was.
void* FillRecord(const RecordDesc& d, uint16_t type, uint32_t seed) {
  void* rec = ZeroRecord(d, type);
  FillInto(d, rec, seed, false);
  Put<uint16_t>(rec, 0, type);
  return rec;
}

void* ZeroRecord(const RecordDesc& d, uint16_t type) {
  void* rec = OvkMemAlloc(d.recordSize);
  memset(rec, 0, d.recordSize);
  Put<uint16_t>(rec, 0, type);
  return rec;
}

// An empty result means that no difference was found.
std::string Compare(const RecordDesc& d, const void* a, const void* b) {
  return CompareInto(d, a, b, false, "");
}

// Produces records whose counts are still set while the pointers are gone. Strings and nested
// optional records are left alone.
void DropCountedPointers(const RecordDesc& d, void* rec) {
  for (uint32_t i = 0; i < d.count; i++) {
    const FieldDesc& f = d.fields[i];
    if (!HasCount(f)) continue;
    void* p = Get<void*>(rec, f.offset);
    if (!p) continue;
    if (f.kind == Kind::List) {
      uint32_t n = GetCount(rec, f.countOffset, f.countWidth);
      // The blocks inside the entries have to go before the array that holds their pointers.
      for (uint32_t e = 0; e < n; e++) {
        void* entry = static_cast<uint8_t*>(p) + (size_t)e * f.sub->recordSize;
        DropCountedPointers(*f.sub, entry);
      }
    }
    OvkMemFree(p);
    // Cleared so that a later release of the whole record does not free the block a second time.
    Put<void*>(rec, f.offset, nullptr);
  }
}

// Computes wire offsets by adding up field widths in row order. They hold for a message whose
// optional strings are absent, since such a string counts as its one marker byte. In the DsPin
// case the length sits at offset 12: 2 + 2 + 7 + 1.
Shape ShapeOf(const RecordDesc& d) {
  Shape s;
  uint32_t pos = 0;
  std::vector<uint32_t> wireOf(d.count);
  for (uint32_t i = 0; i < d.count; i++) {
    const FieldDesc& f = d.fields[i];
    wireOf[i] = pos;
    switch (f.kind) {
      case Kind::U8: pos += 1; break;
      case Kind::U16: pos += 2; break;
      case Kind::U32: pos += 4; break;
      case Kind::Bytes: pos += f.n; break;
      case Kind::Addr: pos += 7; break;
      case Kind::OStr: pos += 1; break;  // absent marker
      case Kind::List: break;
      default: pos += 4; break;
    }
    if (f.kind == Kind::Str) s.strs++;
    if (f.kind == Kind::Ucs2) s.ucs2s++;
    s.counted.push_back(HasCount(f));
  }
  // Needs a second pass because a count may come after its pointer, so its wire offset is known
  // only once the whole row has been walked. The match is by offset in the record, among scalar
  // fields.
  for (uint32_t i = 0; i < d.count; i++) {
    const FieldDesc& f = d.fields[i];
    if (!HasCount(f)) continue;
    for (uint32_t j = 0; j < d.count; j++)
      if (d.fields[j].offset == f.countOffset && d.fields[j].kind <= Kind::U32) {
        s.countWireOffsets.push_back(wireOf[j]);
        s.countWidths.push_back(f.countWidth);
        break;
      }
  }
  return s;
}

// On failure the result is empty and the expectation is recorded, so callers see a mismatch rather
// than stale bytes.
Bytes Encode(uint16_t cls, const void* message) {
  uint32_t size = ConverterSizeOf(cls, message);
  Bytes out(size + 1);  // never empty, so data() is a real buffer
  uint32_t length = 0;
  uint8_t* r = ConverterSerialize(cls, message, &length, out.data());
  EXPECT_EQ(r, out.data()) << "serialize failed";
  EXPECT_LE(length, size) << "size result below the bytes written";
  // Cuts the buffer to the bytes written, which can be fewer than the size result for a partly
  // sent record.
  out.resize(r ? length : 0);
  return out;
}

// Decodes from a heap copy of exactly the message size, so that memory checkers can notice a read
// past the end. The copy is gone on return, so the record must not point into it. The caller frees
// the record.
void* Decode(uint16_t cls, const Bytes& wire) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[wire.size() ? wire.size() : 1]);
  if (!wire.empty()) memcpy(copy.get(), wire.data(), wire.size());
  return ConverterDeserialize(cls, (uint32_t)wire.size(), copy.get());
}

std::string Hex(const Bytes& b) {
  std::string s;
  // Two digits, a space and the terminator fill the four characters.
  char t[4];
  for (uint8_t c : b) {
    snprintf(t, sizeof t, "%02x ", c);
    s += t;
  }
  return s;
}

}  // namespace convtest
