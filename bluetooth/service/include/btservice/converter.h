#pragma once
// Converter registry and field primitives of the socket link's messages.
// A message is a heap record whose first field is its u16 type; each class
// has a table of rows {type, size, serialize, deserialize, free}.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Upper bound of the bytes serialize writes; 0 for a null message.
typedef uint32_t (*PrimitiveSizeFn)(const void* message);
// Sets *offset to 0, writes the message, leaves *offset at the bytes
// written; answers the buffer, or null on failure.
typedef uint8_t* (*PrimitiveSerializeFn)(uint8_t* buffer, uint32_t* offset, const void* message);
// A new record, or null when the payload does not hold a whole message.
typedef void* (*PrimitiveDeserializeFn)(const uint8_t* payload, uint32_t length);
// Frees the pointed data, then the record.
typedef void (*PrimitiveFreeFn)(void* message);

typedef struct PrimitiveCodec {
  uint32_t type;  // 16-bit message type
  PrimitiveSizeFn size;
  PrimitiveSerializeFn serialize;
  PrimitiveDeserializeFn deserialize;
  PrimitiveFreeFn free;
} PrimitiveCodec;
// A table is an array of rows ended by an all-zero row.
typedef PrimitiveCodec PrimitiveCodecTable;

typedef const PrimitiveCodec* (*ConverterRowLookupFn)(const PrimitiveCodec* table, uint16_t type);

typedef struct ConverterRegistryNode {
  uint16_t primClass;
  const PrimitiveCodec* table;
  ConverterRowLookupFn lookup;  // always null in this service
  struct ConverterRegistryNode* next;
} ConverterRegistryNode;

typedef struct ConverterRegistry {
  ConverterRegistryNode* first;
  void* (*deserialize)(uint16_t primClass, uint32_t length, const uint8_t* payload);
  int (*free)(uint16_t primClass, void* message);
  uint32_t (*size)(uint16_t primClass, const void* message);
  uint8_t* (*serialize)(uint16_t primClass, const void* message, uint32_t* length,
                        uint8_t* buffer);
} ConverterRegistry;

ConverterRegistry* ConverterRegistryCreate(void);
void ConverterRegisterTable(uint16_t primClass, const PrimitiveCodec* table);
ConverterRegistryNode* ConverterFindClass(uint16_t primClass);
uint32_t ConverterSizeOf(uint16_t primClass, const void* message);
uint8_t* ConverterSerialize(uint16_t primClass, const void* message, uint32_t* length,
                            uint8_t* buffer);
void* ConverterDeserialize(uint16_t primClass, uint32_t length, const uint8_t* payload);
int ConverterFreeMessage(uint16_t primClass, void* message);
void ConverterRegistryDestroy(void);
// The registry of the process (null when none exists).
ConverterRegistry* ConverterRegistryGet(void);

// Creates the registry and registers every interface class.
ConverterRegistry* RegisterInterfaceConverters(void);

// ---- field primitives (each advances the offset) ---------------------------
void SerializeU8(uint8_t* buffer, uint32_t* offset, uint8_t value);
void SerializeU16(uint8_t* buffer, uint32_t* offset, uint16_t value);
void SerializeU32(uint8_t* buffer, uint32_t* offset, uint32_t value);
void SerializeBytes(uint8_t* buffer, uint32_t* offset, const void* source, uint32_t count);
// Text and its NUL; a null text writes one 0 byte.
void SerializeString(uint8_t* buffer, uint32_t* offset, const char* text);
uint32_t SerializedStringSize(const char* text);
void DeserializeU8(uint8_t* destination, const uint8_t* buffer, uint32_t* offset);
void DeserializeU16(uint16_t* destination, const uint8_t* buffer, uint32_t* offset);
void DeserializeU32(uint32_t* destination, const uint8_t* buffer, uint32_t* offset);
void DeserializeBytes(void* destination, const uint8_t* buffer, uint32_t* offset, uint32_t count);
// New copy (OvkStrDup) of the NUL-terminated text at the offset; answers its length.
uint32_t DeserializeString(char** destination, const uint8_t* buffer, uint32_t* offset);

// ---- interface classes ------------------------------------------------------
#define BT_CONVERTER_CLASSES(X)                                    \
  X(Prim214, 0x0214) X(Prim212, 0x0212) X(Prim211, 0x0211)         \
  X(Prim213, 0x0213) X(Prim521, 0x0521) X(AvCtrl, 0x0523)          \
  X(Bsm, 0x0526) X(Prim525, 0x0525) X(DeviceService, 0x0520)       \
  X(Opc, 0x0524) X(Prim106, 0x0106) X(Fts, 0x052a)                 \
  X(Prim52b, 0x052b) X(Prim121, 0x0121) X(Prim110, 0x0110)         \
  X(Gatt, 0x0532) X(Prim52f, 0x052f) X(Hidh, 0x0530)               \
  X(Prim535, 0x0535) X(Ops, 0x0528) X(Prim531, 0x0531)             \
  X(Pac, 0x0538) X(Prim539, 0x0539) X(AvSink, 0x0529)              \
  X(Prim53e, 0x053e) X(Hf, 0x053a) X(Did, 0x053b)

#define BT_DECLARE_CLASS(name, cls)                 \
  extern const PrimitiveCodec name##CodecTable[]; \
  void Register##name##Codecs(void);
BT_CONVERTER_CLASSES(BT_DECLARE_CLASS)
#undef BT_DECLARE_CLASS

#ifdef __cplusplus
}
#endif
