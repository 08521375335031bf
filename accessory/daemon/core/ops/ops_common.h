#pragma once
// Shared by the protocol operations of the client tables: request values,
// the state checks and the failure answers.
#include <appledevd/appledevd.h>
#include <log/log.h>
#include <stdint.h>

namespace appledevd_ops {

inline bool is_int(const serialize_value* v) { return serialize_type(v) == SERIALIZE_TYPE_INT; }
inline bool is_text(const serialize_value* v) { return serialize_type(v) == SERIALIZE_TYPE_STRING; }

// Element i of an array request, or none (also for a request that is not an array).
inline serialize_value* element(const serialize_value* v, uint32_t i) {
  if (serialize_type(v) != SERIALIZE_TYPE_ARRAY || i >= serialize_array_count(v)) return nullptr;
  return serialize_array_get(v, i);
}
inline bool int_at(const serialize_value* v, uint32_t i, int32_t* out) {
  serialize_value* e = element(v, i);
  if (!is_int(e)) return false;
  *out = serialize_get_int(e);
  return true;
}
inline const char* text_at(const serialize_value* v, uint32_t i) {
  serialize_value* e = element(v, i);
  return is_text(e) ? serialize_get_string(e) : nullptr;
}
// Bytes of a bytes or struct node.
inline const uint8_t* bytes_of(const serialize_value* v, uint32_t* len) {
  *len = 0;
  if (serialize_type(v) == SERIALIZE_TYPE_BYTES)
    return static_cast<const uint8_t*>(serialize_get_bytes(v, len));
  if (serialize_type(v) == SERIALIZE_TYPE_STRUCT) {
    *len = serialize_get_struct_length(v);
    return static_cast<const uint8_t*>(serialize_get_struct(v));
  }
  return nullptr;
}

}  // namespace appledevd_ops
