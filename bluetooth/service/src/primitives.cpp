// Field primitives of the message encoding: little-endian, no padding.
#include <btservice/converter.h>
#include <ovk/types.h>

#include <cstring>

// Writes and reads message fields at a running offset, which each call moves past the field it
// handled, so a reader must take fields in the order they were written. No call is told the
// buffer's size: the caller must have made room or checked the length beforehand.
extern "C" void SerializeU8(uint8_t* buffer, uint32_t* offset, uint8_t value) {
  buffer[(*offset)++] = value;
}

extern "C" void SerializeU16(uint8_t* buffer, uint32_t* offset, uint16_t value) {
  buffer[(*offset)++] = (uint8_t)value;
  buffer[(*offset)++] = (uint8_t)(value >> 8);
}

extern "C" void SerializeU32(uint8_t* buffer, uint32_t* offset, uint32_t value) {
  // Lowest byte first: 0x12345678 goes out as 78 56 34 12.
  for (int i = 0; i < 4; i++) buffer[(*offset)++] = (uint8_t)(value >> (8 * i));
}

extern "C" void SerializeBytes(uint8_t* buffer, uint32_t* offset, const void* source,
                               uint32_t count) {
  if (count) memcpy(buffer + *offset, source, count);
  *offset += count;
}

extern "C" void SerializeString(uint8_t* buffer, uint32_t* offset, const char* text) {
  // Null is written as a lone NUL, just like an empty string, so the reader gets an empty string
  // back.
  if (!text) {
    buffer[(*offset)++] = 0;
    return;
  }
  SerializeBytes(buffer, offset, text, (uint32_t)strlen(text) + 1);
}

// Must agree with SerializeString, NUL included: "abc" takes 4 bytes, null takes 1.
extern "C" uint32_t SerializedStringSize(const char* text) {
  return text ? (uint32_t)strlen(text) + 1 : 1;
}

extern "C" void DeserializeU8(uint8_t* destination, const uint8_t* buffer, uint32_t* offset) {
  *destination = buffer[(*offset)++];
}

extern "C" void DeserializeU16(uint16_t* destination, const uint8_t* buffer, uint32_t* offset) {
  *destination = (uint16_t)(buffer[*offset] | buffer[*offset + 1] << 8);
  *offset += 2;
}

extern "C" void DeserializeU32(uint32_t* destination, const uint8_t* buffer, uint32_t* offset) {
  uint32_t v = 0;
  // The cast comes before the shift so that a top byte of 0x80 or more does not land in a signed
  // int's sign bit.
  for (int i = 0; i < 4; i++) v |= (uint32_t)buffer[*offset + i] << (8 * i);
  *destination = v;
  *offset += 4;
}

extern "C" void DeserializeBytes(void* destination, const uint8_t* buffer, uint32_t* offset,
                                 uint32_t count) {
  if (count) memcpy(destination, buffer + *offset, count);
  *offset += count;
}

extern "C" uint32_t DeserializeString(char** destination, const uint8_t* buffer,
                                      uint32_t* offset) {
  const char* text = reinterpret_cast<const char*>(buffer + *offset);
  uint32_t length = (uint32_t)strlen(text);
  *destination = OvkStrDup(text);
  *offset += length + 1;
  return length;
}
