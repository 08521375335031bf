// Value tree and its wire form.
#define LOG_TAG "appledevd"
#include <appledev/serialize.h>

#include <log/log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Room for a container made without an explicit size. The adders double it when it is full, so a
// growing list goes 8, 16, 32 and needs few reallocations.
constexpr uint32_t kInitialCapacity = 8;

// Nothing here aborts for want of memory: a node, body or buffer that
// cannot be had is null, an editor that cannot take a node frees it, and a
// wire form that cannot be decoded whole decodes as nothing. So a daemon
// short of memory refuses one client's request and goes on.

// One allocation: the node followed by its inline value; null without memory.
serialize_value* new_node(uint32_t type, size_t inline_size) {
  // The zero fill matters: a text's terminator and the starting length of 0 come from it, not from
  // a later store.
  auto* n = static_cast<serialize_value*>(calloc(1, sizeof(serialize_value) + inline_size));
  if (!n) return nullptr;
  n->type = type;
  // The value sits directly behind the node in the same block, so freeing the node frees it, and
  // this pointer must not be given to free() or realloc(). Arrays and hashes overwrite it with a
  // separately allocated body.
  n->data = reinterpret_cast<uint8_t*>(n) + sizeof(serialize_value);
  return n;
}

serialize_value* new_blob(uint32_t type, const void* bytes, uint32_t length, bool terminate) {
  // The sum is done in size_t so that the extra byte cannot wrap a large length on a 64-bit build.
  // That byte stays zero and is not counted: "abc" takes 4 bytes and has length 3.
  serialize_value* n = new_node(type, static_cast<size_t>(length) + (terminate ? 1 : 0));
  if (!n) return nullptr;
  n->length = length;
  if (length && bytes) memcpy(n->data, bytes, length);
  return n;
}

// calloc() may answer null for a zero size, and serialize() would then mistake an empty result for
// lack of memory. One element is asked for instead.
void* xcalloc(size_t n, size_t size) { return calloc(n ? n : 1, size); }

// Null and every other type give null, so the public accessors need just one test before they
// touch the body. The body is writable even when the node is const.
serialize_array_body* as_array(const serialize_value* n) {
  return n && n->type == SERIALIZE_TYPE_ARRAY ? static_cast<serialize_array_body*>(n->data)
                                              : nullptr;
}

serialize_hash_body* as_hash(const serialize_value* n) {
  return n && n->type == SERIALIZE_TYPE_HASH ? static_cast<serialize_hash_body*>(n->data)
                                             : nullptr;
}

bool is_blob(const serialize_value* n) {
  return n && (n->type == SERIALIZE_TYPE_STRING || n->type == SERIALIZE_TYPE_BYTES ||
               n->type == SERIALIZE_TYPE_STRUCT);
}

// False (the body as it was) without memory.
bool grow_array(serialize_array_body* b, uint32_t capacity) {
  // The result goes to a local first: a failed realloc() leaves the old block valid, and it must
  // still be reachable through the body.
  auto* e = static_cast<serialize_value**>(realloc(b->elements, sizeof(serialize_value*) * capacity));
  if (!e) return false;
  b->elements = e;
  b->capacity = capacity;
  return true;
}

// Keys and values are parallel arrays, with one entry at the same index in both. The capacity is
// raised after both have grown, so it never exceeds the room in either.
bool grow_hash(serialize_hash_body* b, uint32_t capacity) {
  auto* k = static_cast<char**>(realloc(b->keys, sizeof(char*) * capacity));
  if (!k) return false;
  // Stored at once, because realloc() may already have released the old key block even if the
  // value list then fails to grow.
  b->keys = k;
  auto* v = static_cast<serialize_value**>(realloc(b->values, sizeof(serialize_value*) * capacity));
  if (!v) return false;  // the larger key list is kept; the capacity stays
  b->values = v;
  b->capacity = capacity;
  return true;
}

// A container that had no memory to take a node is marked: its tree is not
// whole, and serialize() refuses it rather than send a peer a cut-down
// answer. (A null node is no mark: callers add what may be absent.)
// Containers use no length of their own.
constexpr uint32_t kIncomplete = 0xFFFFFFFFu;
// The type test protects other nodes, whose length is their byte count. No function here clears
// the mark, so later successful adds do not make the tree sendable again.
void mark_incomplete(serialize_value* container) {
  if (as_array(container) || as_hash(container)) container->length = kIncomplete;
}

// Walks the tree and stops at the first marked container, so one mark deep down refuses the whole
// tree above it. Null and scalar nodes count as whole.
bool whole(const serialize_value* n) {
  if (const serialize_array_body* a = as_array(n)) {
    if (n->length == kIncomplete) return false;
    for (uint32_t i = 0; i < a->count; i++)
      if (!whole(a->elements[i])) return false;
  } else if (const serialize_hash_body* h = as_hash(n)) {
    if (n->length == kIncomplete) return false;
    for (uint32_t i = 0; i < h->count; i++)
      if (!whole(h->values[i])) return false;
  }
  return true;
}

// Each takes the node over: true when it holds it, false (the node freed,
// the container marked) when it was refused or there was no memory for it.
bool array_put(serialize_value* array, serialize_value* node) {
  serialize_array_body* b = as_array(array);
  if (!b || !node) {
    serialize_free(node);
    return false;
  }
  // Growth comes before the store, so a failure leaves the elements and the count untouched.
  // Doubling needs a capacity of at least 1, which the reserve functions ensure.
  if (b->count == b->capacity && !grow_array(b, b->capacity * 2)) {
    serialize_free(node);
    mark_incomplete(array);
    return false;
  }
  b->elements[b->count++] = node;
  return true;
}

bool hash_put(serialize_value* hash, const char* key, serialize_value* node) {
  serialize_hash_body* b = as_hash(hash);
  if (!b || !key || !node) {
    serialize_free(node);
    return false;
  }
  // Keys are unique. A linear, case-sensitive search finds an existing one and its value is
  // replaced in place, so the entry keeps its position and its key copy.
  for (uint32_t i = 0; i < b->count; i++) {
    if (strcmp(b->keys[i], key) == 0) {
      // Putting back the node already held must not free it, or the entry would point at released
      // memory.
      if (b->values[i] != node) serialize_free(b->values[i]);
      b->values[i] = node;
      return true;
    }
  }
  char* k = nullptr;
  // The key is copied last, so a failure at either step leaves no copy to free. A capacity that
  // has already grown stays for the next add.
  if ((b->count < b->capacity || grow_hash(b, b->capacity * 2)) && (k = strdup(key)) != nullptr) {
    b->keys[b->count] = k;
    b->values[b->count++] = node;
    return true;
  }
  serialize_free(node);
  mark_incomplete(hash);
  return false;
}

// Stores the number most significant byte first, whatever the host's byte order or the pointer's
// alignment: 258 becomes 00 00 01 02.
void put_u32(uint8_t* p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}

uint32_t get_u32(const uint8_t* p) {
  // Each byte is widened before the shift; as an int, a first byte of 0x80 or more would not fit
  // after moving up 24 bits.
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Keys longer than a u16 cannot be written; they are cut so that size and bytes agree.
uint32_t key_len(const char* key) {
  size_t k = strlen(key);
  return k > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(k);
}

// Writes one node with its tag and returns the bytes used. The node must not be null, which holds
// for children because the editors refuse null. An unlisted type writes nothing, matching the 0 of
// serialize_pack_calc().
uint32_t pack_value(const serialize_value* n, uint8_t* out) {
  switch (n->type) {
    case SERIALIZE_TYPE_INT: return serialize_int_pack(n, out);
    case SERIALIZE_TYPE_FLOAT: return serialize_float_pack(n, out);
    case SERIALIZE_TYPE_STRING:
    case SERIALIZE_TYPE_BYTES:
    case SERIALIZE_TYPE_STRUCT: return serialize_string_pack(n, out);
    case SERIALIZE_TYPE_ARRAY: return serialize_array_pack(n, out);
    case SERIALIZE_TYPE_HASH: return serialize_hash_pack(n, out);
    default: return 0;
  }
}

// Asked about the first tag of a message and the tags of hash values; array elements do not pass
// through here.
bool known_tag(uint8_t tag) {
  return tag == 'i' || tag == 'f' || tag == 's' || tag == 'b' || tag == 'a' || tag == 'h' ||
         tag == 't';
}

// Decodes the value after `tag`; unknown tags decode as a struct (array elements).
serialize_value* unpack_tagged(uint8_t tag, const uint8_t* in, uint32_t length, uint32_t* pos,
                               uint32_t depth) {
  // The depth is passed on unchanged. The container decoders do the counting, so scalars use up no
  // level.
  switch (tag) {
    case 'i': return serialize_int_unpack(in, length, pos);
    case 'f': return serialize_float_unpack(in, length, pos);
    case 's': return serialize_string_unpack(in, length, pos, SERIALIZE_TYPE_STRING);
    case 'b': return serialize_string_unpack(in, length, pos, SERIALIZE_TYPE_BYTES);
    case 'a': return serialize_array_unpack(in, length, pos, depth);
    case 'h': return serialize_hash_unpack(in, length, pos, depth);
    default: return serialize_string_unpack(in, length, pos, SERIALIZE_TYPE_STRUCT);
  }
}

serialize_value* unpack_scalar(uint32_t type, const uint8_t* in, uint32_t length,
                               uint32_t* pos) {
  // Length byte, then the value in the four bytes after it.
  if (length < 5 || 1u + in[0] > length) return nullptr;
  serialize_value* n = new_node(type, 4);
  if (!n) return nullptr;
  n->length = 4;
  // The wire is big-endian and the node holds host order. Int and float share this path because
  // the bits are copied, never converted.
  int32_t v = static_cast<int32_t>(get_u32(in + 1));
  memcpy(n->data, &v, 4);
  *pos += 1u + in[0];
  return n;
}

// The whole key must match, case included. To keep another field out of the dumps, add its key
// here.
bool is_hidden_key(const char* key) { return strcmp(key, "passphrase") == 0; }

// Appends the node to `out` as indented text, recursively. `to_stdout` picks the form of binary
// values: escaped bytes for the console, otherwise just their size.
void dump(const serialize_value* n, int depth, std::string& out, bool to_stdout) {
  std::string indent(static_cast<size_t>(depth > 0 ? depth : 0) * 2, ' ');
  char buf[64];
  out += indent;
  if (!n) {
    out += "unknown type\n";
    return;
  }
  switch (n->type) {
    case SERIALIZE_TYPE_INT:
      snprintf(buf, sizeof buf, "%d\n", serialize_get_int(n));
      out += buf;
      break;
    case SERIALIZE_TYPE_FLOAT:
      snprintf(buf, sizeof buf, "%f\n", static_cast<double>(serialize_get_float(n)));
      out += buf;
      break;
    case SERIALIZE_TYPE_STRING:
    case SERIALIZE_TYPE_STRUCT:
      if (to_stdout && n->type == SERIALIZE_TYPE_STRUCT) goto bytes;
      // Reads up to the first zero byte, so it depends on the terminator from new_blob(), and text
      // after an embedded zero is not shown.
      out.append(static_cast<const char*>(n->data));
      out += "\n";
      break;
    case SERIALIZE_TYPE_BYTES:
    bytes:
      if (to_stdout) {
        const auto* p = static_cast<const uint8_t*>(n->data);
        for (uint32_t i = 0; i < n->length; i++) {
          // Space (32) lies outside this range, so it is escaped too, as \x20.
          if (p[i] >= 33 && p[i] <= 126) {
            out += static_cast<char>(p[i]);
          } else {
            snprintf(buf, sizeof buf, "\\x%02x", p[i]);
            out += buf;
          }
        }
        out += "\n";
      } else {
        snprintf(buf, sizeof buf, "binary data lenght: %d\n", static_cast<int>(n->length));
        out += buf;
        out += "\n";
      }
      break;
    case SERIALIZE_TYPE_ARRAY: {
      // Takes back the indent added above, since each element writes its own, one level deeper.
      out.resize(out.size() - indent.size());
      const serialize_array_body* b = as_array(n);
      for (uint32_t i = 0; b && i < b->count; i++) dump(b->elements[i], depth + 1, out, to_stdout);
      break;
    }
    case SERIALIZE_TYPE_HASH: {
      out += "{\n";
      const serialize_hash_body* b = as_hash(n);
      std::string inner(static_cast<size_t>(depth + 1 > 0 ? depth + 1 : 0) * 2, ' ');
      for (uint32_t i = 0; b && i < b->count; i++) {
        // The value writes its own indent after the arrow, so {"a": 1} at depth 0 has the middle
        // line `  "a"=>  1`.
        out += inner + "\"" + b->keys[i] + "\"=>";
        if (is_hidden_key(b->keys[i])) {
          // Secrets never reach a log or a console.
          out += std::string(static_cast<size_t>(depth + 1) * 2, ' ') + "<hidden>\n";
        } else {
          dump(b->values[i], depth + 1, out, to_stdout);
        }
      }
      out += indent + "}\n";
      break;
    }
    default:
      out += "unknown type\n";
      break;
  }
}

}  // namespace

extern "C" {

serialize_value* serialize_int(int32_t value) {
  serialize_value* n = new_node(SERIALIZE_TYPE_INT, 4);
  if (!n) return nullptr;
  n->length = 4;
  memcpy(n->data, &value, 4);
  return n;
}

serialize_value* serialize_float(float value) {
  serialize_value* n = new_node(SERIALIZE_TYPE_FLOAT, 4);
  if (!n) return nullptr;
  n->length = 4;
  memcpy(n->data, &value, 4);
  return n;
}

// Null text becomes an empty string node, so a null result has one meaning: no memory.
serialize_value* serialize_string(const char* text) {
  if (!text) text = "";
  return new_blob(SERIALIZE_TYPE_STRING, text, static_cast<uint32_t>(strlen(text)), true);
}

// No terminator is added. Null bytes give an empty node, whatever the length says.
serialize_value* serialize_bytes(const void* bytes, uint32_t length) {
  return new_blob(SERIALIZE_TYPE_BYTES, bytes, bytes ? length : 0, false);
}

// Gets a zero byte past its length, which lets serialize_get_string() hand it out as text.
serialize_value* serialize_struct(const void* bytes, uint32_t length) {
  return new_blob(SERIALIZE_TYPE_STRUCT, bytes, bytes ? length : 0, true);
}

serialize_array_body* serialize_array_new_reserve(uint32_t capacity) {
  auto* b = static_cast<serialize_array_body*>(xcalloc(1, sizeof(serialize_array_body)));
  // A capacity of 0 is raised to 1, since doubling 0 would never make room.
  if (b && !grow_array(b, capacity ? capacity : 1)) {
    free(b);
    return nullptr;
  }
  return b;
}

serialize_array_body* serialize_array_new(void) {
  return serialize_array_new_reserve(kInitialCapacity);
}

serialize_hash_body* serialize_hash_new_reserve(uint32_t capacity) {
  auto* b = static_cast<serialize_hash_body*>(xcalloc(1, sizeof(serialize_hash_body)));
  if (b && !grow_hash(b, capacity ? capacity : 1)) {
    // grow_hash() may have obtained the keys before it failed on the values, so they are released
    // here. The value list is still null at this point.
    free(b->keys);
    free(b);
    return nullptr;
  }
  return b;
}

serialize_hash_body* serialize_hash_new(void) { return serialize_hash_new_reserve(kInitialCapacity); }

// Frees the elements as well as the body. Call it directly just for a body that no node owns,
// because serialize_free() calls it for a node's body.
void serialize_array_destroy(serialize_array_body* b) {
  if (!b) return;
  for (uint32_t i = 0; i < b->count; i++) serialize_free(b->elements[i]);
  free(b->elements);
  free(b);
}

void serialize_hash_destroy(serialize_hash_body* b) {
  if (!b) return;
  for (uint32_t i = 0; i < b->count; i++) {
    free(b->keys[i]);
    serialize_free(b->values[i]);
  }
  free(b->keys);
  free(b->values);
  free(b);
}

serialize_value* serialize_array_reserve(uint32_t capacity) {
  serialize_value* n = new_node(SERIALIZE_TYPE_ARRAY, 0);
  if (!n) return nullptr;
  // From here data points at a separate allocation, which serialize_free() recognises by the
  // node's type.
  n->data = serialize_array_new_reserve(capacity);
  if (!n->data) {
    free(n);
    return nullptr;
  }
  return n;
}

serialize_value* serialize_array(void) { return serialize_array_reserve(kInitialCapacity); }

serialize_value* serialize_hash(void) {
  serialize_value* n = new_node(SERIALIZE_TYPE_HASH, 0);
  if (!n) return nullptr;
  n->data = serialize_hash_new();
  if (!n->data) {
    free(n);
    return nullptr;
  }
  return n;
}

uint32_t serialize_type(const serialize_value* node) {
  if (!node) {
    ALOGE("%s: gval is NULL!", "serialize_type");
    ALOGE("  %s:%d", __func__, __LINE__);
    return SERIALIZE_TYPE_NONE;
  }
  return node->type;
}

// Gives the four raw bytes of an int or float node; null and other types give 0. A float is not
// converted: 1.0f reads as 1065353216 (0x3F800000), and serialize_get_float() and
// serialize_float_pack() depend on that.
int32_t serialize_get_int(const serialize_value* node) {
  if (!node || (node->type != SERIALIZE_TYPE_INT && node->type != SERIALIZE_TYPE_FLOAT)) return 0;
  int32_t v;
  memcpy(&v, node->data, 4);
  return v;
}

float serialize_get_float(const serialize_value* node) {
  int32_t bits = serialize_get_int(node);
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

const char* serialize_get_string(const serialize_value* node) {
  // Bytes carry no terminator: they are never text.
  return is_blob(node) && node->type != SERIALIZE_TYPE_BYTES ? static_cast<const char*>(node->data)
                                                             : nullptr;
}

const void* serialize_get_struct(const serialize_value* node) {
  return is_blob(node) ? node->data : nullptr;
}

// This is 4 for an int or float. For arrays and hashes use the count functions, since their length
// field holds no count.
uint32_t serialize_get_struct_length(const serialize_value* node) {
  return node ? node->length : 0;
}

const void* serialize_get_bytes(const serialize_value* node, uint32_t* length) {
  if (!is_blob(node)) {
    if (length) *length = 0;
    return nullptr;
  }
  if (length) *length = node->length;
  return node->data;
}

uint32_t serialize_array_count(const serialize_value* node) {
  const serialize_array_body* b = as_array(node);
  return b ? b->count : 0;
}

// The tree keeps the node, so the caller must not free it.
serialize_value* serialize_array_get(const serialize_value* node, uint32_t index) {
  const serialize_array_body* b = as_array(node);
  return b && index < b->count ? b->elements[index] : nullptr;
}

uint32_t serialize_hash_count(const serialize_value* node) {
  const serialize_hash_body* b = as_hash(node);
  return b ? b->count : 0;
}

// Positions follow the order in which keys were first added, because new entries are appended and
// replacements stay in place.
const char* serialize_hash_get_key(const serialize_value* node, uint32_t index) {
  const serialize_hash_body* b = as_hash(node);
  return b && index < b->count ? b->keys[index] : nullptr;
}

serialize_value* serialize_hash_get(const serialize_value* node, const char* key) {
  const serialize_hash_body* b = as_hash(node);
  if (!b || !key) return nullptr;
  for (uint32_t i = 0; i < b->count; i++)
    if (strcmp(b->keys[i], key) == 0) return b->values[i];
  return nullptr;
}

// Editors take the node over in every case; a refused node is freed so that
// handing it over never leaks.
void serialize_array_add(serialize_value* array, serialize_value* node) { array_put(array, node); }

void serialize_array_insert(serialize_value* array, uint32_t index, serialize_value* node) {
  serialize_array_body* b = as_array(array);
  // The index must name an existing element, or be 0 in an empty array. With 3 elements, 0 to 2
  // are accepted, while 3 is refused and the node freed; appending is left to
  // serialize_array_add().
  if (!b || !node || !(index < b->count || (b->count == 0 && index == 0))) {
    serialize_free(node);
    return;
  }
  if (b->count == b->capacity && !grow_array(b, b->capacity * 2)) {
    serialize_free(node);
    mark_incomplete(array);
    return;
  }
  // Shifts the tail up one slot. The ranges overlap, hence memmove(), and the growth above
  // guarantees the extra slot.
  memmove(&b->elements[index + 1], &b->elements[index],
          sizeof(serialize_value*) * (b->count - index));
  b->elements[index] = node;
  b->count++;
}

void serialize_array_set(serialize_value* array, uint32_t index, serialize_value* node) {
  serialize_array_body* b = as_array(array);
  if (!b || !node || index >= b->count) {
    serialize_free(node);
    return;
  }
  serialize_free(b->elements[index]);
  b->elements[index] = node;
}

void serialize_array_del(serialize_value* array, uint32_t index) {
  serialize_array_body* b = as_array(array);
  if (!b || index >= b->count) return;
  serialize_free(b->elements[index]);
  // Closes the gap and keeps the order; for the last element the size is 0. The capacity is not
  // reduced.
  memmove(&b->elements[index], &b->elements[index + 1],
          sizeof(serialize_value*) * (b->count - index - 1));
  b->count--;
}

void serialize_array_resize(serialize_value* array, uint32_t capacity) {
  serialize_array_body* b = as_array(array);
  // Only enlarges. A failure is not reported and leaves the capacity as it was, so a later add
  // tries to grow again.
  if (b && capacity > b->capacity) grow_array(b, capacity);
}

void serialize_hash_add(serialize_value* hash, const char* key, serialize_value* node) {
  hash_put(hash, key, node);
}

void serialize_free(serialize_value* node) {
  if (!node) return;
  if (node->type == SERIALIZE_TYPE_ARRAY)
    serialize_array_destroy(static_cast<serialize_array_body*>(node->data));
  else if (node->type == SERIALIZE_TYPE_HASH)
    serialize_hash_destroy(static_cast<serialize_hash_body*>(node->data));
  free(node);
}

uint32_t serialize_int_pack_calc(const serialize_value*) { return 6; }
uint32_t serialize_float_pack_calc(const serialize_value* node) {
  return serialize_int_pack_calc(node);
}
// The 5 bytes are the tag and a u32 length. The terminator is not sent, so "abc" takes 8 bytes.
uint32_t serialize_string_pack_calc(const serialize_value* node) { return 5 + node->length; }
uint32_t serialize_bytes_pack_calc(const serialize_value* node) {
  return serialize_string_pack_calc(node);
}

uint32_t serialize_array_pack_calc(const serialize_value* node) {
  const serialize_array_body* b = as_array(node);
  // Tag, u32 length and u32 count, which even an empty array has.
  uint32_t size = 9;
  for (uint32_t i = 0; b && i < b->count; i++) size += serialize_pack_calc(b->elements[i]);
  return size;
}

uint32_t serialize_hash_pack_calc(const serialize_value* node) {
  const serialize_hash_body* b = as_hash(node);
  uint32_t size = 9;
  // An entry is a u16 key length, the key bytes and the tagged value, so {"a": 1} comes to 9 + 2 +
  // 1 + 6 = 18 bytes.
  for (uint32_t i = 0; b && i < b->count; i++)
    size += 2 + key_len(b->keys[i]) + serialize_pack_calc(b->values[i]);
  return size;
}

uint32_t serialize_pack_calc(const serialize_value* node) {
  if (!node) return 0;
  switch (node->type) {
    case SERIALIZE_TYPE_INT: return serialize_int_pack_calc(node);
    case SERIALIZE_TYPE_FLOAT: return serialize_float_pack_calc(node);
    case SERIALIZE_TYPE_STRING:
    case SERIALIZE_TYPE_STRUCT: return serialize_string_pack_calc(node);
    case SERIALIZE_TYPE_BYTES: return serialize_bytes_pack_calc(node);
    case SERIALIZE_TYPE_ARRAY: return serialize_array_pack_calc(node);
    case SERIALIZE_TYPE_HASH: return serialize_hash_pack_calc(node);
    default: return 0;
  }
}

// The value 5 is written as 69 04 00 00 00 05.
uint32_t serialize_int_pack(const serialize_value* node, uint8_t* out) {
  out[0] = 'i';
  out[1] = 4;
  put_u32(out + 2, static_cast<uint32_t>(serialize_get_int(node)));
  return 6;
}

uint32_t serialize_float_pack(const serialize_value* node, uint8_t* out) {
  out[0] = 'f';
  out[1] = 4;
  put_u32(out + 2, static_cast<uint32_t>(serialize_get_int(node)));
  return 6;
}

uint32_t serialize_string_pack(const serialize_value* node, uint8_t* out) {
  out[0] = node->type == SERIALIZE_TYPE_STRING ? 's' : node->type == SERIALIZE_TYPE_BYTES ? 'b' : 't';
  put_u32(out + 1, node->length);
  if (node->length) memcpy(out + 5, node->data, node->length);
  return 5 + node->length;
}

uint32_t serialize_array_pack(const serialize_value* node, uint8_t* out) {
  const serialize_array_body* b = as_array(node);
  uint32_t count = b ? b->count : 0;
  uint32_t pos = 9;
  for (uint32_t i = 0; i < count; i++) pos += pack_value(b->elements[i], out + pos);
  out[0] = 'a';
  // The header is filled in last, when the size is known. The length leaves out the tag and
  // itself: an array of one int ends at 15, so its length is 10 and its count 1.
  put_u32(out + 1, pos - 5);
  put_u32(out + 5, count);
  return pos;
}

uint32_t serialize_hash_pack(const serialize_value* node, uint8_t* out) {
  const serialize_hash_body* b = as_hash(node);
  uint32_t count = b ? b->count : 0;
  uint32_t pos = 9;
  for (uint32_t i = 0; i < count; i++) {
    // Must be the same cut length that serialize_hash_pack_calc() used, or the writes would run
    // past the buffer.
    uint32_t k = key_len(b->keys[i]);
    out[pos] = k >> 8;
    out[pos + 1] = k;
    memcpy(out + pos + 2, b->keys[i], k);
    pos += 2 + k;
    pos += pack_value(b->values[i], out + pos);
  }
  out[0] = 'h';
  put_u32(out + 1, pos - 5);
  put_u32(out + 5, count);
  return pos;
}

void* serialize(const serialize_value* node, uint32_t* size) {
  if (node && !whole(node)) {
    if (size) *size = 0;
    return nullptr;
  }
  uint32_t n = serialize_pack_calc(node);
  // A null node still gets a one-byte buffer with size 0, so a null result means refusal or no
  // memory. The caller releases the buffer with free().
  auto* buf = static_cast<uint8_t*>(xcalloc(n, 1));
  if (!buf) {
    if (size) *size = 0;
    return nullptr;
  }
  uint32_t written = node ? pack_value(node, buf) : 0;
  if (size) *size = written;
  return buf;
}

serialize_value* serialize_int_unpack(const uint8_t* in, uint32_t length, uint32_t* pos) {
  return unpack_scalar(SERIALIZE_TYPE_INT, in, length, pos);
}

serialize_value* serialize_float_unpack(const uint8_t* in, uint32_t length, uint32_t* pos) {
  return unpack_scalar(SERIALIZE_TYPE_FLOAT, in, length, pos);
}

serialize_value* serialize_string_unpack(const uint8_t* in, uint32_t length, uint32_t* pos,
                                         uint32_t type) {
  if (length < 4) return nullptr;
  uint32_t n = get_u32(in);
  // Written as a subtraction because 4 + n could wrap; the check above keeps length - 4 from going
  // below zero.
  if (n > length - 4) return nullptr;
  serialize_value* v = new_blob(type, in + 4, n, type != SERIALIZE_TYPE_BYTES);
  *pos += 4 + n;
  return v;
}

serialize_value* serialize_array_unpack(const uint8_t* in, uint32_t length, uint32_t* pos,
                                        uint32_t depth) {
  // unserialize() passes 0 and each nested container one more, so SERIALIZE_MAX_DEPTH containers
  // may be nested and the next is refused. This bounds the recursion.
  if (depth + 1 > SERIALIZE_MAX_DEPTH) return nullptr;
  serialize_value* array = serialize_array();
  if (!array) return nullptr;
  // `in` starts after the tag, so the length is at offset 0, the count at 4 and the first element
  // at 8.
  uint32_t count = length < 8 ? 0 : get_u32(in + 4);
  uint32_t p = 8;
  while (count > 0 && p < length) {
    uint8_t tag = in[p++];
    uint32_t used = 0;
    serialize_value* e = unpack_tagged(tag, in + p, length - p, &used, depth + 1);
    if (!e) {
      serialize_free(array);
      return nullptr;
    }
    // array_put() has already freed `e` on failure, so only the array is left to release.
    if (!array_put(array, e)) {
      serialize_free(array);
      return nullptr;
    }
    p += used;
    count--;
  }
  *pos += p;
  return array;
}

serialize_value* serialize_hash_unpack(const uint8_t* in, uint32_t length, uint32_t* pos,
                                       uint32_t depth) {
  if (depth + 1 > SERIALIZE_MAX_DEPTH) return nullptr;
  serialize_value* hash = serialize_hash();
  if (!hash) return nullptr;
  uint32_t count = length < 8 ? 0 : get_u32(in + 4);
  uint32_t p = 8;
  while (count > 0 && p < length) {
    if (length - p < 2) goto bad;
    {
      uint32_t k = static_cast<uint32_t>(in[p]) << 8 | in[p + 1];
      p += 2;
      // Both limits must hold before the copy: the first keeps it inside `key`, the second inside
      // the input. The two-byte check above keeps length - p from wrapping.
      if (k > SERIALIZE_MAX_KEY || k > length - p) goto bad;
      // The zero fill on each pass supplies the terminator, even for a key of exactly
      // SERIALIZE_MAX_KEY bytes.
      char key[SERIALIZE_MAX_KEY + 1] = {};
      memcpy(key, in + p, k);
      p += k;
      if (p >= length) goto bad;
      uint8_t tag = in[p++];
      count--;
      if (!known_tag(tag)) continue;  // the entry is dropped
      uint32_t used = 0;
      serialize_value* v = unpack_tagged(tag, in + p, length - p, &used, depth + 1);
      // A repeated key keeps the later value. hash_put() takes `v` over either way, so `bad` has
      // just the hash to free.
      if (!v || !hash_put(hash, key, v)) goto bad;
      p += used;
    }
  }
  *pos += p;
  return hash;
bad:
  serialize_free(hash);
  return nullptr;
}

serialize_value* unserialize(const void* buffer, uint32_t length) {
  if (!buffer || length < 1) return nullptr;
  const auto* in = static_cast<const uint8_t*>(buffer);
  // Tested here because unpack_tagged() would read an unknown tag as a struct.
  if (!known_tag(in[0])) return nullptr;
  uint32_t pos = 0;
  return unpack_tagged(in[0], in + 1, length - 1, &pos, 0);
}

// Copies by way of the wire form, so the decoder's limits apply: a tree nested deeper than
// SERIALIZE_MAX_DEPTH gives null, as does one marked incomplete.
serialize_value* serialize_dup(const serialize_value* node) {
  if (!node) return nullptr;
  uint32_t size = 0;
  void* buf = serialize(node, &size);
  serialize_value* copy = unserialize(buf, size);
  free(buf);
  return copy;
}

void serialize_print_depth(const serialize_value* node, int depth) {
  std::string text;
  dump(node, depth, text, false);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    // The fixed format keeps percent signs in the dumped text from being read as conversions.
    ALOGD("%s", line.c_str());
    start = nl + 1;
  }
}

void serialize_print(const serialize_value* node) { serialize_print_depth(node, 0); }

void serialize_print_depth2(const serialize_value* node, int depth) {
  std::string text;
  dump(node, depth, text, true);
  fwrite(text.data(), 1, text.size(), stdout);
}

// A null buffer prints the heading and the count but no bytes.
void print_hex(const void* buffer, uint32_t count) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  printf("\n%s, count=%d\n", "print_hex", static_cast<int>(count));
  for (uint32_t i = 0; p && i < count; i++) printf("%02X", p[i]);
  printf("\n");
}

}  // extern "C"
