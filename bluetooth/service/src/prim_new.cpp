// Answer and notice records shared by the handler tasks.
#include <btservice/prim_new.h>
#include <btservice/tasks.h>

#include <cstring>

namespace {
// Builds the records that handler tasks send as answers and notices, handing the 16-bit type code
// to NewRecord and then filling in the fields. Types with the same layout go through one helper,
// so they differ only in the code passed.
Bsm8000* U8U16(uint16_t type, uint8_t result, uint16_t value) {
  auto* r = NewRecord<Bsm8000>(type);
  r->result = result;
  r->id = value;
  return r;
}
Bsm8002* U8(uint16_t type, uint8_t result) {
  auto* r = NewRecord<Bsm8002>(type);
  r->result = result;
  return r;
}
}  // namespace

extern "C" {
Bsm8000* PrimNewType8000U8U16(uint8_t result, uint16_t value) {
  return U8U16(0x8000, result, value);
}
Bsm8001* PrimNewType8001U8U16(uint8_t result, uint16_t value) {
  // Returning the helper's Bsm8000 pointer compiles only while Bsm8001 is the same type or a base
  // of it.
  return U8U16(0x8001, result, value);
}
Bsm8002* PrimNewType8002U8(uint8_t result) { return U8(0x8002, result); }
Bsm8003* PrimNewType8003U8(uint8_t result) { return U8(0x8003, result); }
Bsm8004* PrimNewType8004U8(uint8_t result) { return U8(0x8004, result); }
Bsm8008* PrimNewType8008U8(uint8_t result) { return U8(0x8008, result); }
Bsm8005* PrimNewType8005AddrU8(const OvkBdAddr* addr, uint8_t result) {
  auto* r = NewRecord<Bsm8005>(0x8005);
  // A null address is accepted; the field then keeps what NewRecord left there.
  if (addr) r->addr = *addr;
  r->result = result;
  return r;
}
Bsm8006* PrimNewType8006U8U32(uint8_t result, uint32_t value) {
  auto* r = NewRecord<Bsm8006>(0x8006);
  r->result = result;
  r->value = value;
  return r;
}
Bsm8007* PrimNewType8007(void) { return NewRecord<Bsm8007>(0x8007); }
// These four share one layout and carry nothing beyond what NewRecord sets.
Ops0001* PrimNewType0001(void) { return NewRecord<Ops0001>(0x0001); }
Ops0001* PrimNewType0002(void) { return NewRecord<Ops0001>(0x0002); }
Ops0001* PrimNewType0007(void) { return NewRecord<Ops0001>(0x0007); }
Ops0001* PrimNewType0008(void) { return NewRecord<Ops0001>(0x0008); }
}
