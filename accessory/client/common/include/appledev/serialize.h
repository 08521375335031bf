#pragma once
// Typed value tree carried by every packet between the accessory daemon and
// its clients, and its tagged big-endian wire form.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SERIALIZE_TYPE_INT = 0,
  SERIALIZE_TYPE_FLOAT = 1,
  SERIALIZE_TYPE_STRING = 2,
  SERIALIZE_TYPE_BYTES = 3,
  SERIALIZE_TYPE_ARRAY = 4,
  SERIALIZE_TYPE_HASH = 5,
  SERIALIZE_TYPE_STRUCT = 6,
  SERIALIZE_TYPE_NONE = 7, /* answer of serialize_type for no node */
};

/* Decoder limits: keys on the wire and nesting of containers. */
#define SERIALIZE_MAX_KEY 255
#define SERIALIZE_MAX_DEPTH 32

typedef struct serialize_array_body {
  struct serialize_value** elements;
  uint32_t capacity;
  uint32_t count;
} serialize_array_body;

typedef struct serialize_hash_body {
  char** keys;
  struct serialize_value** values;
  uint32_t capacity;
  uint32_t count;
} serialize_hash_body;

typedef struct serialize_value {
  uint32_t type;
  void* data;      /* inline value/bytes, or the container body */
  uint32_t length; /* 4 for int/float, byte count for string/bytes/struct */
} serialize_value;

/* Constructors: new nodes owned by the caller. */
serialize_value* serialize_int(int32_t value);
serialize_value* serialize_float(float value);
serialize_value* serialize_string(const char* text);
serialize_value* serialize_bytes(const void* bytes, uint32_t length);
serialize_value* serialize_struct(const void* bytes, uint32_t length);
serialize_value* serialize_array(void);
serialize_value* serialize_array_reserve(uint32_t capacity);
serialize_value* serialize_hash(void);

/* Bodies alone. */
serialize_array_body* serialize_array_new(void);
serialize_array_body* serialize_array_new_reserve(uint32_t capacity);
serialize_hash_body* serialize_hash_new(void);
serialize_hash_body* serialize_hash_new_reserve(uint32_t capacity);
void serialize_array_destroy(serialize_array_body* body);
void serialize_hash_destroy(serialize_hash_body* body);

/* Readers. Handed no node (or a node of another kind) they answer 0 or none. */
uint32_t serialize_type(const serialize_value* node);
int32_t serialize_get_int(const serialize_value* node);
float serialize_get_float(const serialize_value* node);
const char* serialize_get_string(const serialize_value* node);
const void* serialize_get_struct(const serialize_value* node);
uint32_t serialize_get_struct_length(const serialize_value* node);
const void* serialize_get_bytes(const serialize_value* node, uint32_t* length);
uint32_t serialize_array_count(const serialize_value* node);
serialize_value* serialize_array_get(const serialize_value* node, uint32_t index);
uint32_t serialize_hash_count(const serialize_value* node);
const char* serialize_hash_get_key(const serialize_value* node, uint32_t index);
serialize_value* serialize_hash_get(const serialize_value* node, const char* key);

/* Editors. Added nodes are handed over to the container. */
void serialize_array_add(serialize_value* array, serialize_value* node);
void serialize_array_insert(serialize_value* array, uint32_t index, serialize_value* node);
void serialize_array_set(serialize_value* array, uint32_t index, serialize_value* node);
void serialize_array_del(serialize_value* array, uint32_t index);
void serialize_array_resize(serialize_value* array, uint32_t capacity);
void serialize_hash_add(serialize_value* hash, const char* key, serialize_value* node);
void serialize_free(serialize_value* node);

/* Encoding: a malloc'ed buffer of exactly the encoded size (caller frees). */
void* serialize(const serialize_value* node, uint32_t* size);
/* Decoding: never reads past `length`; none on an unknown tag or a malformed input. */
serialize_value* unserialize(const void* buffer, uint32_t length);
serialize_value* serialize_dup(const serialize_value* node);

uint32_t serialize_pack_calc(const serialize_value* node);
uint32_t serialize_int_pack_calc(const serialize_value* node);
uint32_t serialize_float_pack_calc(const serialize_value* node);
uint32_t serialize_string_pack_calc(const serialize_value* node);
uint32_t serialize_bytes_pack_calc(const serialize_value* node);
uint32_t serialize_array_pack_calc(const serialize_value* node);
uint32_t serialize_hash_pack_calc(const serialize_value* node);

/* Writers: one value at `out`, answer the bytes written. */
uint32_t serialize_int_pack(const serialize_value* node, uint8_t* out);
uint32_t serialize_float_pack(const serialize_value* node, uint8_t* out);
uint32_t serialize_string_pack(const serialize_value* node, uint8_t* out);
uint32_t serialize_array_pack(const serialize_value* node, uint8_t* out);
uint32_t serialize_hash_pack(const serialize_value* node, uint8_t* out);

/* Readers of one value whose tag was consumed already: `in` holds `length`
 * bytes after the tag; the bytes consumed are added to *pos. None on a
 * malformed input. `depth` is the container depth of the value's parent. */
serialize_value* serialize_int_unpack(const uint8_t* in, uint32_t length, uint32_t* pos);
serialize_value* serialize_float_unpack(const uint8_t* in, uint32_t length, uint32_t* pos);
serialize_value* serialize_string_unpack(const uint8_t* in, uint32_t length, uint32_t* pos,
                                         uint32_t type);
serialize_value* serialize_array_unpack(const uint8_t* in, uint32_t length, uint32_t* pos,
                                        uint32_t depth);
serialize_value* serialize_hash_unpack(const uint8_t* in, uint32_t length, uint32_t* pos,
                                       uint32_t depth);

/* Diagnostics. */
void serialize_print(const serialize_value* node);
void serialize_print_depth(const serialize_value* node, int depth);
void serialize_print_depth2(const serialize_value* node, int depth);
void print_hex(const void* buffer, uint32_t count);

#ifdef __cplusplus
}
#endif
