// The one engine behind every converter row.
#include <btservice/codec_engine.h>

#include <algorithm>
#include <cstring>

namespace btcodec {
namespace {

// Turns records in memory into a flat byte form and back, guided by a RecordDesc table instead of
// code for each message. Write and Read go over the fields twice: first the fixed values with
// markers or placeholders for the pointers, then the content behind the pointers in the same
// order. The two must stay in step, as the bytes carry no field names. Size tells the caller how
// much buffer to provide before Serialize. Deserialize builds a tree of OvkMemAlloc blocks that
// Free releases with the same table.
constexpr uint32_t kUcs2Limit = 65534;  // bytes before the terminator

// Copies with memcpy because offset may not be aligned for T and rec has no static type.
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

uint32_t GetCount(const void* rec, uint32_t offset, uint8_t width) {
  switch (width) {
    case 1: return Get<uint8_t>(rec, offset);
    case 2: return Get<uint16_t>(rec, offset);
    default: return Get<uint32_t>(rec, offset);
  }
}

// The kinds with content in the second pass. A new pointer kind must be added here, or sizing,
// writing, reading and freeing all skip its content.
bool IsPointer(Kind k) {
  return k == Kind::Str || k == Kind::Data || k == Kind::Recs || k == Kind::Ucs2 ||
         k == Kind::OStr || k == Kind::Opt || k == Kind::List;
}

// A count or length whose pointer is null goes out as 0, so the receiver
// never waits for bytes that are not sent.
bool CountsANullPointer(const RecordDesc& d, const void* rec, uint32_t offset) {
  // The count field does not know its pointer, so the link is found through countOffset: a U16 at
  // offset 8 holding 5 is written as 0 when the Data field with countOffset 8 is null.
  for (uint32_t i = 0; i < d.count; i++) {
    const FieldDesc& f = d.fields[i];
    if ((f.kind == Kind::Data || f.kind == Kind::Recs || f.kind == Kind::List) &&
        f.countOffset == offset && !Get<void*>(rec, f.offset))
      return true;
  }
  return false;
}

// Bytes before the first zero unit at an even position; false when there is
// none within the limit.
bool Ucs2Length(const uint8_t* s, uint32_t limit, uint32_t* length) {
  // limit leaves out the terminator, so limit + 2 bytes must be readable: with limit 4 the last
  // pair checked is bytes 4 and 5. Stepping by 2 keeps 41 00 00 42 from ending at its middle
  // zeros, which belong to two different units.
  for (uint32_t i = 0; i + 1 < limit + 2; i += 2) {
    if (s[i] == 0 && s[i + 1] == 0) {
      *length = i;
      return true;
    }
  }
  return false;
}

// Bytes taken by the first pass. An OStr counts as 4, the longer of its two markers, and Addr as 4
// + 1 + 2.
uint32_t FixedWire(const RecordDesc& d, bool placeholders) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < d.count; i++) {
    switch (d.fields[i].kind) {
      case Kind::U8: n += 1; break;
      case Kind::U16: n += 2; break;
      case Kind::U32: n += 4; break;
      case Kind::Bytes: n += d.fields[i].n; break;
      case Kind::Addr: n += 7; break;
      case Kind::List: break;
      case Kind::OStr: n += 4; break;
      default: n += placeholders ? 4 : 0; break;
    }
  }
  return n;
}

uint64_t RecordSize(const RecordDesc& d, const void* rec, bool placeholders);

// Sums in 64 bits so that large counts do not wrap. A null Ucs2 still adds 2 for its terminator,
// while a null OStr, Data, Recs, Opt or List adds nothing.
uint64_t VariableSize(const RecordDesc& d, const void* rec) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < d.count; i++) {
    const FieldDesc& f = d.fields[i];
    if (!IsPointer(f.kind)) continue;
    const void* p = Get<const void*>(rec, f.offset);
    switch (f.kind) {
      case Kind::Str: n += SerializedStringSize(static_cast<const char*>(p)); break;
      case Kind::OStr: if (p) n += SerializedStringSize(static_cast<const char*>(p)); break;
      case Kind::Data:
        if (p) n += GetCount(rec, f.countOffset, f.countWidth);
        break;
      case Kind::Recs:
        if (p) n += (uint64_t)GetCount(rec, f.countOffset, f.countWidth) * f.n;
        break;
      case Kind::Ucs2: {
        uint32_t l = 0;
        if (p && !Ucs2Length(static_cast<const uint8_t*>(p), kUcs2Limit, &l)) l = kUcs2Limit;
        n += (uint64_t)l + 2;
        break;
      }
      case Kind::Opt:
        if (p) n += RecordSize(*f.sub, p, true);
        break;
      case Kind::List:
        if (p) {
          uint32_t count = GetCount(rec, f.countOffset, f.countWidth);
          for (uint32_t e = 0; e < count; e++)
            n += RecordSize(*f.sub, static_cast<const uint8_t*>(p) + (size_t)e * f.sub->recordSize,
                            false);
        }
        break;
      default: break;
    }
  }
  return n;
}

// With recordSize 16, a fixed wire size of 12 and 5 bytes of Data the result is 21.
uint64_t RecordSize(const RecordDesc& d, const void* rec, bool placeholders) {
  // A pair sent twice can make the wire longer than the record itself.
  return std::max<uint64_t>(d.recordSize, FixedWire(d, placeholders)) + VariableSize(d, rec);
}

// The length of b is not known here, so the caller must size it first. placeholders is true for
// the outer record and for Opt, false for List entries; Read has to be called with the same
// choice.
bool Write(const RecordDesc& d, uint8_t* b, uint32_t* o, const void* rec, bool placeholders) {
  for (uint32_t i = 0; i < d.count; i++) {
    const FieldDesc& f = d.fields[i];
    switch (f.kind) {
      case Kind::U8:
        SerializeU8(b, o, CountsANullPointer(d, rec, f.offset) ? 0 : Get<uint8_t>(rec, f.offset));
        break;
      case Kind::U16:
        SerializeU16(b, o, CountsANullPointer(d, rec, f.offset) ? 0 : Get<uint16_t>(rec, f.offset));
        break;
      case Kind::U32:
        SerializeU32(b, o, CountsANullPointer(d, rec, f.offset) ? 0 : Get<uint32_t>(rec, f.offset));
        break;
      case Kind::Bytes:
        SerializeBytes(b, o, static_cast<const uint8_t*>(rec) + f.offset, f.n);
        break;
      case Kind::Addr: {
        OvkBdAddr a = Get<OvkBdAddr>(rec, f.offset);
        SerializeU32(b, o, a.lap);
        SerializeU8(b, o, a.uap);
        SerializeU16(b, o, a.nap);
        break;
      }
      case Kind::OStr:
        if (Get<void*>(rec, f.offset))
          SerializeU32(b, o, 1);  // marker: first byte not 0
        else
          SerializeU8(b, o, 0);
        break;
      case Kind::Opt:
        SerializeU32(b, o, Get<void*>(rec, f.offset) ? 1 : 0);
        break;
      case Kind::List: break;
      default:
        // Stands where the pointer would be; Read skips these 4 bytes without looking at them.
        if (placeholders) SerializeU32(b, o, 0);
        break;
    }
  }
  for (uint32_t i = 0; i < d.count; i++) {
    const FieldDesc& f = d.fields[i];
    if (!IsPointer(f.kind)) continue;
    const void* p = Get<const void*>(rec, f.offset);
    switch (f.kind) {
      case Kind::Str: SerializeString(b, o, static_cast<const char*>(p)); break;
      case Kind::OStr: if (p) SerializeString(b, o, static_cast<const char*>(p)); break;
      case Kind::Data:
        if (p) SerializeBytes(b, o, p, GetCount(rec, f.countOffset, f.countWidth));
        break;
      case Kind::Recs:
        if (p) SerializeBytes(b, o, p, GetCount(rec, f.countOffset, f.countWidth) * f.n);
        break;
      case Kind::Ucs2: {
        uint32_t l = 0;
        // With this limit the last position checked is 65532. Text without a terminator up to
        // there fails the whole call instead of being cut.
        if (p && !Ucs2Length(static_cast<const uint8_t*>(p), kUcs2Limit - 1, &l)) return false;
        // A null pointer sends the terminator alone, so it comes back as an empty text, not as
        // null.
        if (p) SerializeBytes(b, o, p, l);
        SerializeU16(b, o, 0);
        break;
      }
      case Kind::Opt:
        if (p && !Write(*f.sub, b, o, p, true)) return false;
        break;
      case Kind::List:
        if (p) {
          uint32_t count = GetCount(rec, f.countOffset, f.countWidth);
          for (uint32_t e = 0; e < count; e++)
            if (!Write(*f.sub, b, o, static_cast<const uint8_t*>(p) + (size_t)e * f.sub->recordSize,
                       false))
              return false;
        }
        break;
      default: break;
    }
  }
  return true;
}

// Cursor over the input. pos never passes length as long as need comes before each advance;
// comparing with length - pos avoids a sum that could wrap. At pos 8 of 10, need(4) is false.
struct Reader {
  const uint8_t* p;
  uint32_t length;
  uint32_t pos;
  bool need(uint64_t n) const { return n <= length - pos; }
};

void FreePointers(const RecordDesc& d, void* rec);

// The first pass must finish before the second, which takes the counts from rec. On false, rec is
// partly filled and the caller frees it, so each block is stored in rec before anything later can
// fail.
bool Read(const RecordDesc& d, void* rec, Reader& r, bool placeholders) {
  // Kept outside the record: a marker put in the pointer slot would be freed as a block if a later
  // step failed.
  uint32_t present = 0;  // OStr and Opt presence, by field index (up to 32 of them)
  for (uint32_t i = 0; i < d.count; i++) {
    const FieldDesc& f = d.fields[i];
    switch (f.kind) {
      case Kind::U8: {
        if (!r.need(1)) return false;
        uint8_t v;
        DeserializeU8(&v, r.p, &r.pos);
        Put(rec, f.offset, v);
        break;
      }
      case Kind::U16: {
        if (!r.need(2)) return false;
        uint16_t v;
        DeserializeU16(&v, r.p, &r.pos);
        Put(rec, f.offset, v);
        break;
      }
      case Kind::U32: {
        if (!r.need(4)) return false;
        uint32_t v;
        DeserializeU32(&v, r.p, &r.pos);
        Put(rec, f.offset, v);
        break;
      }
      case Kind::Bytes:
        if (!r.need(f.n)) return false;
        DeserializeBytes(static_cast<uint8_t*>(rec) + f.offset, r.p, &r.pos, f.n);
        break;
      case Kind::Addr: {
        if (!r.need(7)) return false;
        OvkBdAddr a{};
        DeserializeU32(&a.lap, r.p, &r.pos);
        DeserializeU8(&a.uap, r.p, &r.pos);
        DeserializeU16(&a.nap, r.p, &r.pos);
        Put(rec, f.offset, a);
        break;
      }
      case Kind::OStr:
        if (!r.need(1)) return false;
        // The first byte tells the markers apart: 0 is the whole marker of an absent string,
        // anything else starts a 4-byte one.
        if (r.p[r.pos] == 0) {
          r.pos += 1;
        } else {
          if (!r.need(4)) return false;
          r.pos += 4;
          if (i < 32) present |= 1u << i;
        }
        break;
      case Kind::Opt: {
        if (!r.need(4)) return false;
        uint32_t v;
        DeserializeU32(&v, r.p, &r.pos);
        if (v && i < 32) present |= 1u << i;
        break;
      }
      case Kind::List: break;
      default:
        if (placeholders) {
          if (!r.need(4)) return false;
          r.pos += 4;
        }
        break;
    }
  }
  for (uint32_t i = 0; i < d.count; i++) {
    const FieldDesc& f = d.fields[i];
    if (!IsPointer(f.kind)) continue;
    switch (f.kind) {
      case Kind::OStr:
        if (!(i < 32 && (present >> i & 1))) break;
        [[fallthrough]];
      case Kind::Str: {
        // DeserializeString is not told the length, so a terminator must be found in the remaining
        // bytes first.
        const void* nul = memchr(r.p + r.pos, 0, r.length - r.pos);
        if (!nul) return false;
        char* text = nullptr;
        DeserializeString(&text, r.p, &r.pos);
        Put(rec, f.offset, text);
        break;
      }
      case Kind::Data:
      case Kind::Recs: {
        uint64_t n = GetCount(rec, f.countOffset, f.countWidth);
        if (f.kind == Kind::Recs) n *= f.n;
        // Length 0 arrives null, except in list entries: each gets its own block.
        if (n == 0 && (placeholders || f.kind != Kind::Data)) break;
        // Checked before allocating, so a count larger than the input cannot ask for a huge block.
        // n is 64 bits wide: 0x10000000 records of 16 bytes would be 0 in 32 bits.
        if (!r.need(n)) return false;
        void* block = OvkMemAlloc(n);
        DeserializeBytes(block, r.p, &r.pos, (uint32_t)n);
        Put(rec, f.offset, block);
        break;
      }
      case Kind::Ucs2: {
        uint32_t l = 0;
        // need(2) comes first because the subtraction would wrap with fewer than 2 bytes left.
        if (!r.need(2) || !Ucs2Length(r.p + r.pos, r.length - r.pos - 2, &l)) return false;
        void* s = OvkMemAlloc(l + 2);
        DeserializeBytes(s, r.p, &r.pos, l + 2);
        Put(rec, f.offset, s);
        break;
      }
      case Kind::Opt: {
        if (!(i < 32 && (present >> i & 1))) break;
        void* nested = OvkMemAlloc(f.sub->recordSize);
        memset(nested, 0, f.sub->recordSize);
        Put(rec, f.offset, nested);
        if (!Read(*f.sub, nested, r, true)) return false;
        break;
      }
      case Kind::List: {
        uint32_t count = GetCount(rec, f.countOffset, f.countWidth);
        if (count == 0) break;
        // An entry with a U16 and an Addr takes at least 9 bytes, so a count of 1000 needs 9000
        // left. The floor of 1 keeps entries without fixed fields bounded too.
        uint64_t minimum = std::max<uint32_t>(1, FixedWire(*f.sub, false));
        if (!r.need(count * minimum)) return false;  // bounds the allocation too
        size_t bytes = (size_t)count * f.sub->recordSize;
        void* entries = OvkMemAlloc(bytes);
        // If entry 3 of 5 fails, FreePointers still walks all 5; zeroing makes the pointers not
        // yet read null, so they are skipped.
        memset(entries, 0, bytes);
        Put(rec, f.offset, entries);
        for (uint32_t e = 0; e < count; e++)
          if (!Read(*f.sub, static_cast<uint8_t*>(entries) + (size_t)e * f.sub->recordSize, r,
                    false))
            return false;
        break;
      }
      default: break;
    }
  }
  return true;
}

// Nested content goes before the block that holds its pointers. List lengths come from the record,
// so a count must not be changed between Deserialize and Free.
void FreePointers(const RecordDesc& d, void* rec) {
  for (uint32_t i = 0; i < d.count; i++) {
    const FieldDesc& f = d.fields[i];
    if (!IsPointer(f.kind)) continue;
    void* p = Get<void*>(rec, f.offset);
    if (!p) continue;
    if (f.kind == Kind::Opt) FreePointers(*f.sub, p);
    if (f.kind == Kind::List) {
      uint32_t count = GetCount(rec, f.countOffset, f.countWidth);
      for (uint32_t e = 0; e < count; e++)
        FreePointers(*f.sub, static_cast<uint8_t*>(p) + (size_t)e * f.sub->recordSize);
    }
    OvkMemFree(p);
    // If two table fields share an offset, the second finds null here and not the freed block.
    Put<void*>(rec, f.offset, nullptr);
  }
}

}  // namespace

uint32_t Size(const RecordDesc& d, const void* message) {
  if (!message) return 0;
  // Capped, not cut: 0x100000010 would otherwise shrink to 16.
  return (uint32_t)std::min<uint64_t>(RecordSize(d, message, true), UINT32_MAX);
}

// On success *offset is the number of bytes written. When Write fails it is left where writing
// stopped, so only the returned pointer tells success.
uint8_t* Serialize(const RecordDesc& d, uint8_t* buffer, uint32_t* offset, const void* message) {
  if (!offset) return nullptr;
  *offset = 0;
  if (!buffer || !message) return nullptr;
  if (!Write(d, buffer, offset, message, true)) return nullptr;
  return buffer;
}

// Bytes left after the last field are ignored, not treated as an error. The zeroed record lets
// Free run after a failure at any point.
void* Deserialize(const RecordDesc& d, const uint8_t* payload, uint32_t length) {
  if (!payload) return nullptr;
  void* rec = OvkMemAlloc(d.recordSize);
  memset(rec, 0, d.recordSize);
  Reader r{payload, length, 0};
  if (!Read(d, rec, r, true)) {
    Free(d, rec);
    return nullptr;
  }
  return rec;
}

void Free(const RecordDesc& d, void* message) {
  if (!message) return;
  FreePointers(d, message);
  OvkMemFree(message);
}

}  // namespace btcodec
