#pragma once
// Phonebook access client of the kit (class 0x0122): requests, confirms and
// events. Names travel as UCS-2 (big-endian, two zero bytes at the end);
// nameLength counts those bytes with the terminator.
#include <ovk/bt.h>
#include <ovk/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- requests --------------------------------------------------------------
typedef struct { uint16_t type; uint16_t queue; uint32_t maxPacket; OvkBdAddr addr; uint8_t value;
                 uint8_t r0; uint32_t r1; uint16_t blockLength; uint8_t* block; char* text;
                 uint8_t r2[10]; uint8_t r3; } OvkBtPacPrim0000;  // connect
typedef struct { uint16_t type; char* password; uint16_t length; char* userId; }
    OvkBtPacPrim0001;  // authentication answer
typedef struct { uint16_t type; uint16_t nameLength; uint8_t* name; uint16_t repository;
                 uint8_t filter[8]; uint8_t format; uint16_t maxCount; uint16_t startOffset;
                 uint8_t r0, r1; } OvkBtPacPrim0002;  // pull phonebook
typedef struct { uint16_t type; uint16_t value; } OvkBtPacPrim0003;  // continue (also 0x0008, 0x000a, 0x000c)
typedef struct { uint16_t type; uint16_t nameLength; uint8_t* name; } OvkBtPacPrim0004;  // child folder
typedef struct { uint16_t type; } OvkBtPacPrim0005;  // parent (also 0x0006 root, 0x000b abort, 0x000d cancel)
typedef struct { uint16_t type; uint16_t nameLength; uint8_t* name; uint8_t attribute; char* value;
                 uint8_t order; uint16_t maxCount; uint16_t startOffset; uint8_t r0, r1, r2, r3; }
    OvkBtPacPrim0007;  // pull vCard listing (name none: the current folder)
typedef struct { uint16_t type; uint16_t nameLength; uint8_t* name; uint8_t filter[8]; uint8_t format;
                 uint8_t r0; } OvkBtPacPrim0009;  // pull one vCard
typedef OvkBtPacPrim0003 OvkBtPacPrim0008;
typedef OvkBtPacPrim0003 OvkBtPacPrim000a;
typedef OvkBtPacPrim0003 OvkBtPacPrim000c;

// ---- confirms and events ---------------------------------------------------
typedef struct { uint16_t type; uint16_t code; uint16_t supplier; uint8_t repositories; }
    OvkBtPacPrim8000;  // connect confirm (also 0x800c disconnected: code, supplier)
typedef struct { uint16_t type; OvkBdAddr addr; uint8_t options; } OvkBtPacPrim8001;  // authenticate
typedef struct { uint16_t type; uint8_t response; uint16_t value; uint8_t last; }
    OvkBtPacPrim8002;  // phonebook pull done
// Data of a pull: the bytes from data + offset, length of them (0x8003
// phonebook, 0x8008 listing, 0x800a vCard).
typedef struct { uint16_t type; uint16_t length; uint16_t offset; uint16_t size; uint8_t* data; }
    OvkBtPacPrim8003;
typedef struct { uint16_t type; uint8_t response; } OvkBtPacPrim8004;  // also 0x8005-0x8007, 0x8009
typedef struct { uint16_t type; } OvkBtPacPrim800b;                  // abort confirm
typedef OvkBtPacPrim8000 OvkBtPacPrim800c;

#define OVK_BT_PAC_RESPONSE_SUCCESS 0x20
#define OVK_BT_PAC_MAX_PACKET 10212u

// Builders (New: a message for OvkBtPacPut; Send: puts it). Text arguments
// are copied; a null or empty value gives none.
void* OvkBtPacPrim0000New(uint16_t queue, const OvkBdAddr* addr, uint8_t value,
                          uint16_t blockLength, const uint8_t* block, const char* text);
void* OvkBtPacPrim0001New(const char* password, uint16_t length, const char* userId);
void* OvkBtPacPrim0002New(const char* file, uint16_t repository, const uint8_t filter[8],
                          uint8_t format, uint16_t maxCount, uint16_t startOffset);
void* OvkBtPacPrimValueNew(uint16_t type, uint16_t value);  // 0x0003, 0x0008, 0x000a, 0x000c
void* OvkBtPacPrim0004New(const char* folder);
void* OvkBtPacPrimNew(uint16_t type);  // 0x0005, 0x0006, 0x000b, 0x000d
void OvkBtPacPrim0007Send(const char* folder, uint8_t attribute, const char* value, uint8_t order,
                          uint16_t maxCount, uint16_t startOffset, uint8_t r0, uint8_t r1,
                          uint8_t r2, uint8_t r3);
void* OvkBtPacPrim0009New(const char* file, const uint8_t filter[8], uint8_t format);

#ifdef __cplusplus
}
#endif
