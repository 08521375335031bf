#pragma once
// Answer and notice records shared by the handler tasks: the same layouts
// serve every class, the caller puts them with its own class. Heap records
// (OvkMemAlloc), freed like any record of that class.
#include <btservice/records/bsm.h>
#include <btservice/records/ops.h>
#include <ovk/types.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

Bsm8000* PrimNewType8000U8U16(uint8_t result, uint16_t value);
Bsm8001* PrimNewType8001U8U16(uint8_t result, uint16_t value);
Bsm8002* PrimNewType8002U8(uint8_t result);
Bsm8003* PrimNewType8003U8(uint8_t result);
Bsm8004* PrimNewType8004U8(uint8_t result);
Bsm8005* PrimNewType8005AddrU8(const OvkBdAddr* addr, uint8_t result);
Bsm8006* PrimNewType8006U8U32(uint8_t result, uint32_t value);
Bsm8007* PrimNewType8007(void);
Bsm8008* PrimNewType8008U8(uint8_t result);
// Records holding only their type.
Ops0001* PrimNewType0001(void);
Ops0001* PrimNewType0002(void);
Ops0001* PrimNewType0007(void);
Ops0001* PrimNewType0008(void);

#ifdef __cplusplus
}
#endif
