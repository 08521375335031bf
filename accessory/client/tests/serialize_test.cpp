// Value tree: wire bytes, decoder rules and bounds, editing, dumps.
#include <appledev/serialize.h>
#include <gtest/gtest.h>
#include <hu/logcapture.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// Lets Tree release a root with serialize_free. Only roots go into a Tree. A node already added to
// an array or hash must not get its own, or two owners would free it.
struct TreeDeleter {
  void operator()(serialize_value* v) const { serialize_free(v); }
};
using Tree = std::unique_ptr<serialize_value, TreeDeleter>;

// Copies the serialized buffer into a vector so tests can compare with ==, then releases it with
// free, since serialize hands the buffer over to its caller. The size comes back through n.
Bytes encode(const serialize_value* v) {
  uint32_t n = 0;
  void* buf = serialize(v, &n);
  Bytes out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + n);
  free(buf);
  return out;
}

// Decodes from a heap copy of exactly `len` bytes, so any over-read trips ASan.
Tree decode(const Bytes& b, size_t len) {
  // malloc(0) may return null, so an empty input still gets a real pointer together with length 0.
  uint8_t* copy = static_cast<uint8_t*>(malloc(len ? len : 1));
  if (len) memcpy(copy, b.data(), len);
  Tree t(unserialize(copy, static_cast<uint32_t>(len)));
  // The input goes away before the tree is used. A node that still pointed into it would show up
  // under ASan as a use after free.
  free(copy);
  return t;
}
Tree decode(const Bytes& b) { return decode(b, b.size()); }

// Builds a hash in list order, which matters because the byte comparisons depend on entry order.
// The values belong to the hash afterwards, so callers pass fresh nodes and free only the result.
serialize_value* hash_of(std::initializer_list<std::pair<const char*, serialize_value*>> kv) {
  serialize_value* h = serialize_hash();
  for (auto& [k, v] : kv) serialize_hash_add(h, k, v);
  return h;
}

serialize_value* array_of(std::initializer_list<serialize_value*> items) {
  serialize_value* a = serialize_array();
  for (auto* v : items) serialize_array_add(a, v);
  return a;
}

// One tree and its exact encoding. make builds a new tree on each call, so the caller owns the
// result, and name labels failures through SCOPED_TRACE.
struct WireCase {
  const char* name;
  std::function<serialize_value*()> make;
  Bytes bytes;
};

// Integers on the wire are big-endian. A container is a tag, a four-byte size and a four-byte
// count, and the size covers the count and the entries. In hash_a_1 it is 0x0D: 4 for the count, 2
// for the key length, 1 for the key and 6 for the int, giving 13, or 18 bytes with the tag and
// size field.
const std::vector<WireCase>& wire_cases() {
  static const std::vector<WireCase> cases = {
      {"hash_a_1", [] { return hash_of({{"a", serialize_int(1)}}); },
       {0x68, 0, 0, 0, 0x0D, 0, 0, 0, 1, 0, 1, 'a', 0x69, 4, 0, 0, 0, 1}},
      {"int_minus_one", [] { return serialize_int(-1); }, {0x69, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"float_one", [] { return serialize_float(1.0f); }, {0x66, 4, 0x3F, 0x80, 0, 0}},
      {"empty_string", [] { return serialize_string(""); }, {0x73, 0, 0, 0, 0}},
      {"bytes", [] { return serialize_bytes("\x00\xff", 2); }, {0x62, 0, 0, 0, 2, 0x00, 0xFF}},
      {"struct", [] { return serialize_struct("ab", 2); }, {0x74, 0, 0, 0, 2, 'a', 'b'}},
      {"empty_array", [] { return serialize_array(); }, {0x61, 0, 0, 0, 4, 0, 0, 0, 0}},
      {"empty_hash", [] { return serialize_hash(); }, {0x68, 0, 0, 0, 4, 0, 0, 0, 0}},
      {"array_of_int_and_string",
       [] { return array_of({serialize_int(258), serialize_string("x")}); },
       {0x61, 0, 0, 0, 0x10, 0, 0, 0, 2, 0x69, 4, 0, 0, 1, 2, 0x73, 0, 0, 0, 1, 'x'}},
  };
  return cases;
}

TEST(SerializeWire, EncodesByteExactAndDecodesBack) {
  for (const WireCase& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    Tree t(c.make());
    EXPECT_EQ(encode(t.get()), c.bytes);
    // The size computed in advance must equal the number of bytes really written.
    EXPECT_EQ(serialize_pack_calc(t.get()), c.bytes.size());
    Tree back = decode(c.bytes);
    // ASSERT rather than EXPECT, because the next line hands the tree to the encoder and needs a
    // real one.
    ASSERT_TRUE(back);
    EXPECT_EQ(encode(back.get()), c.bytes);
  }
}

TEST(SerializeWire, TerminatorsOfDecodedTexts) {
  Tree s = decode({0x73, 0, 0, 0, 0});
  ASSERT_EQ(serialize_type(s.get()), SERIALIZE_TYPE_STRING);
  EXPECT_EQ(s->length, 0u);
  EXPECT_STREQ(serialize_get_string(s.get()), "");

  Tree t = decode({0x74, 0, 0, 0, 3, 'x', 'y', 'z'});
  ASSERT_EQ(serialize_type(t.get()), SERIALIZE_TYPE_STRUCT);
  EXPECT_EQ(serialize_get_struct_length(t.get()), 3u);
  // The input has three bytes and no terminator, so the zero at index 3 was added by the decoder.
  // The reported length stays 3 and does not count it.
  EXPECT_EQ(static_cast<const char*>(serialize_get_struct(t.get()))[3], '\0');
  EXPECT_STREQ(static_cast<const char*>(serialize_get_struct(t.get())), "xyz");
}

TEST(SerializeWire, UnknownTags) {
  // In an array an unknown tag reads as a struct; in a hash the entry is dropped
  // and decoding goes on right after its tag.
  Tree a = decode({0x61, 0, 0, 0, 0x0E, 0, 0, 0, 2, 'x', 0, 0, 0, 1, 'q', 0x69, 4, 0, 0, 0, 7});
  // The unknown 'x' is followed by a four-byte length of 1 and the byte 'q', so the decoder can
  // step over it and still find the int 7 behind it.
  ASSERT_EQ(serialize_array_count(a.get()), 2u);
  EXPECT_EQ(serialize_type(serialize_array_get(a.get(), 0)), SERIALIZE_TYPE_STRUCT);
  EXPECT_STREQ(serialize_get_string(serialize_array_get(a.get(), 0)), "q");
  EXPECT_EQ(serialize_get_int(serialize_array_get(a.get(), 1)), 7);

  Tree h = decode({0x68, 0, 0, 0, 0x0F, 0, 0, 0, 2, 0, 1, 'k', 'x', 0, 1, 'b', 0x69, 4, 0, 0, 0, 9});
  ASSERT_TRUE(h);
  // The header announces two entries. The one for "k" goes at its tag 'x', and the next bytes 0,
  // 1, 'b' are read as a new key, which leaves one entry.
  EXPECT_EQ(serialize_hash_count(h.get()), 1u);
  EXPECT_EQ(serialize_hash_get(h.get(), "k"), nullptr);
  EXPECT_EQ(serialize_get_int(serialize_hash_get(h.get(), "b")), 9);

  // At the top level there is no container to fall back on, so an unknown tag gives no tree, and
  // neither does empty input.
  EXPECT_FALSE(decode({'x', 0, 0, 0, 0}));
  EXPECT_FALSE(decode({}));
}

TEST(SerializeWire, RepeatedKeyKeepsLaterValueInEarlierPlace) {
  Bytes b = {0x68, 0, 0, 0, 0x1C, 0, 0, 0, 3,
             0, 1, 'a', 0x69, 4, 0, 0, 0, 1,
             0, 1, 'b', 0x69, 4, 0, 0, 0, 2,
             0, 1, 'a', 0x69, 4, 0, 0, 0, 3};
  Tree h = decode(b);
  // Three entries are sent, but the second "a" replaces the value 1 with 3 and keeps index 0, so
  // "b" stays at index 1.
  ASSERT_EQ(serialize_hash_count(h.get()), 2u);
  EXPECT_STREQ(serialize_hash_get_key(h.get(), 0), "a");
  EXPECT_EQ(serialize_get_int(serialize_hash_get(h.get(), "a")), 3);
  EXPECT_STREQ(serialize_hash_get_key(h.get(), 1), "b");
}

// Gathers the address of every node, its data block, the element, key and value tables, and each
// key string. It reads the body structs directly, so a new pointer field or container type must be
// added here or sharing through it would go unnoticed.
void collect(const serialize_value* v, std::set<const void*>& out) {
  out.insert(v);
  out.insert(v->data);
  if (v->type == SERIALIZE_TYPE_ARRAY) {
    auto* b = static_cast<const serialize_array_body*>(v->data);
    out.insert(b->elements);
    for (uint32_t i = 0; i < b->count; i++) collect(b->elements[i], out);
  } else if (v->type == SERIALIZE_TYPE_HASH) {
    auto* b = static_cast<const serialize_hash_body*>(v->data);
    out.insert(b->keys);
    out.insert(b->values);
    for (uint32_t i = 0; i < b->count; i++) {
      out.insert(b->keys[i]);
      collect(b->values[i], out);
    }
  }
}

TEST(SerializeTree, DupIsEqualAndSharesNothing) {
  Tree orig(hash_of({{"list", array_of({serialize_int(1), array_of({serialize_string("deep")})})},
                     {"name", serialize_string("n")},
                     {"blob", serialize_bytes("\1\2\3", 3)}}));
  Tree copy(serialize_dup(orig.get()));
  ASSERT_TRUE(copy);
  EXPECT_EQ(encode(copy.get()), encode(orig.get()));
  std::set<const void*> a, b;
  collect(orig.get(), a);
  collect(copy.get(), b);
  // Equal bytes alone would also hold for a shallow copy. Disjoint address sets show that both
  // trees can be edited and freed independently.
  for (const void* p : b) EXPECT_EQ(a.count(p), 0u);
  // Changing the copy leaves the original alone.
  serialize_hash_add(copy.get(), "name", serialize_string("changed"));
  EXPECT_STREQ(serialize_get_string(serialize_hash_get(orig.get(), "name")), "n");
}

std::vector<int> ints(const serialize_value* a) {
  std::vector<int> v;
  for (uint32_t i = 0; i < serialize_array_count(a); i++)
    v.push_back(serialize_get_int(serialize_array_get(a, i)));
  return v;
}

TEST(SerializeTree, ArrayEditing) {
  Tree a(serialize_array());
  // An empty array accepts an insert at index 0 although index equals count. Once there are
  // elements, an index equal to the count is refused, and appending is left to
  // serialize_array_add.
  serialize_array_insert(a.get(), 0, serialize_int(5));
  EXPECT_EQ(ints(a.get()), (std::vector<int>{5}));
  serialize_array_insert(a.get(), 1, serialize_int(6));  // index == count: refused
  EXPECT_EQ(ints(a.get()), (std::vector<int>{5}));
  serialize_array_add(a.get(), serialize_int(7));
  serialize_array_insert(a.get(), 3, serialize_int(8));  // two elements, index 3: refused
  EXPECT_EQ(ints(a.get()), (std::vector<int>{5, 7}));
  serialize_array_insert(a.get(), 1, serialize_int(6));
  EXPECT_EQ(ints(a.get()), (std::vector<int>{5, 6, 7}));
  // From 5, 6, 7 the set gives 4, 6, 7 and the delete at index 1 gives 4, 7. The calls with index
  // 9 and index 5 lie past the end and change nothing.
  serialize_array_set(a.get(), 0, serialize_int(4));
  serialize_array_set(a.get(), 9, serialize_int(99));
  serialize_array_del(a.get(), 1);
  serialize_array_del(a.get(), 5);
  EXPECT_EQ(ints(a.get()), (std::vector<int>{4, 7}));
  EXPECT_EQ(serialize_array_get(a.get(), 2), nullptr);

  // Growth past the initial capacity keeps every element.
  Tree big(serialize_array_reserve(1));
  for (int i = 0; i < 100; i++) serialize_array_add(big.get(), serialize_int(i));
  // Resizing changes the capacity only: the count stays 100 and the last element is still
  // readable.
  serialize_array_resize(big.get(), 1000);
  ASSERT_EQ(serialize_array_count(big.get()), 100u);
  EXPECT_EQ(serialize_get_int(serialize_array_get(big.get(), 99)), 99);
}

TEST(SerializeTree, HashEditingAndReadersWithoutNode) {
  Tree h(serialize_hash());
  serialize_hash_add(h.get(), nullptr, serialize_int(1));  // no key: nothing
  serialize_hash_add(h.get(), "x", serialize_int(1));
  serialize_hash_add(h.get(), "y", serialize_int(2));
  // Adding under an existing key replaces the value, here even with another type, and keeps the
  // key at index 0.
  serialize_hash_add(h.get(), "x", serialize_string("again"));
  EXPECT_EQ(serialize_hash_count(h.get()), 2u);
  EXPECT_STREQ(serialize_hash_get_key(h.get(), 0), "x");
  EXPECT_STREQ(serialize_get_string(serialize_hash_get(h.get(), "x")), "again");
  EXPECT_EQ(serialize_hash_get_key(h.get(), 2), nullptr);

  hu::LogCapture log;
  // A missing node reads as type 7 and leaves a message in the log, which is why the capture
  // starts before this call.
  EXPECT_EQ(serialize_type(nullptr), 7u);
  EXPECT_TRUE(log.contains("serialize_type: gval is NULL!"));
  EXPECT_EQ(serialize_get_int(nullptr), 0);
  EXPECT_EQ(serialize_get_float(nullptr), 0.0f);
  EXPECT_EQ(serialize_get_string(nullptr), nullptr);
  {
    // Bytes have no terminator: never read as text (a daemon's "error" sent
    // as bytes ran strdup past the buffer).
    const uint8_t raw[3] = {'a', 'b', 'c'};
    std::unique_ptr<serialize_value, decltype(&serialize_free)> b(serialize_bytes(raw, 3), serialize_free);
    EXPECT_EQ(serialize_get_string(b.get()), nullptr);
  }
  // Starts at 99 so that the zero checked below must have been written by the call.
  uint32_t len = 99;
  EXPECT_EQ(serialize_get_bytes(nullptr, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(serialize_array_count(nullptr), 0u);
  EXPECT_EQ(serialize_array_get(h.get(), 0), nullptr);  // a hash is no array
  EXPECT_EQ(serialize_hash_get(nullptr, "x"), nullptr);
}

// Returns builders instead of trees, so each test that uses them gets fresh trees to own and free.
std::vector<std::function<serialize_value*()>> round_trip_trees() {
  return {
      [] { return serialize_int(0x7FFFFFFF); },
      [] { return serialize_float(-2.5f); },
      [] { return serialize_string("text with spaces"); },
      [] { return serialize_bytes("\0\0\0", 3); },
      [] {
        serialize_value* list = serialize_array();
        for (int i = 0; i < 20; i++) {
          char serial[16];
          snprintf(serial, sizeof serial, "S%02d", i);
          serialize_array_add(list, hash_of({{"serial", serialize_string(serial)},
                                             {"transport", serialize_int(i % 4)},
                                             {"blob", serialize_struct("abc", 3)}}));
        }
        return list;
      },
      [] {
        // The 255-character key is the longest the decoder accepts. Its temporary string lives
        // until the end of the return statement, so the pointer is still valid while hash_of runs.
        return hash_of({{"a", hash_of({{"b", hash_of({{"c", serialize_array()}})}})},
                        {std::string(255, 'k').c_str(), serialize_int(1)}});
      },
  };
}

TEST(SerializeTree, RoundTrips) {
  for (auto& make : round_trip_trees()) {
    Tree t(make());
    Bytes b = encode(t.get());
    Tree back = decode(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(encode(back.get()), b);
  }
}

// Cuts each input at every length from 0 to one byte short of complete. No result is prescribed
// for a cut: null is fine, and a returned tree must survive another round trip. Over-reads are
// caught by the exact-size copy in decode.
TEST(SerializeDecoder, EveryPrefixStaysInBounds) {
  std::vector<Bytes> inputs;
  for (const WireCase& c : wire_cases()) inputs.push_back(c.bytes);
  for (auto& make : round_trip_trees()) {
    Tree t(make());
    inputs.push_back(encode(t.get()));
  }
  for (const Bytes& in : inputs) {
    for (size_t k = 0; k < in.size(); k++) {
      Tree t = decode(in, k);
      if (t) {
        // Whatever comes back is a whole tree that encodes and decodes again.
        Bytes again = encode(t.get());
        EXPECT_TRUE(decode(again));
      }
    }
  }
}

TEST(SerializeDecoder, LengthsPastTheEnd) {
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"string_length", {0x73, 0, 0, 0, 9, 'a', 'b'}},
      {"huge_string_length", {0x73, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
      {"int_value", {0x69, 4, 0, 0}},
      {"int_length_byte", {0x69, 9, 0, 0, 0, 1}},
      {"key_length", {0x68, 0, 0, 0, 9, 0, 0, 0, 1, 0, 9, 'a'}},
      {"key_without_value", {0x68, 0, 0, 0, 7, 0, 0, 0, 1, 0, 1, 'a'}},
      {"element_in_array", {0x61, 0, 0, 0, 9, 0, 0, 0, 1, 0x62, 0, 0, 1, 0}},
  };
  // Here a length promises more bytes than remain, as in string_length with 9 announced and 2
  // present. The whole result is then null, even when the broken item sits inside a container:
  // element_in_array announces 256 bytes and has none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode(c.in));
  }
}

TEST(SerializeDecoder, CountsPastTheEndKeepWhatWasThere) {
  // Count 5, two elements: the array ends where the input ends.
  Tree a = decode({0x61, 0, 0, 0, 0x10, 0, 0, 0, 5, 0x69, 4, 0, 0, 0, 1, 0x69, 4, 0, 0, 0, 2});
  ASSERT_TRUE(a);
  EXPECT_EQ(ints(a.get()), (std::vector<int>{1, 2}));
  // The count claims 4,294,967,295 entries and no bytes follow. The result is an empty hash, so a
  // count is no proof that the entries exist.
  Tree h = decode({0x68, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(h);
  EXPECT_EQ(serialize_hash_count(h.get()), 0u);
  // Fewer than 8 bytes after the tag: an empty container.
  Tree e = decode({0x61, 0, 0});
  ASSERT_TRUE(e);
  EXPECT_EQ(serialize_array_count(e.get()), 0u);
}

// Wraps the int 1 in depth arrays of one element each. Every level adds a nine-byte head, so
// nested(2) has 9 + 9 + 6 = 24 bytes. The size field stays 0 at each level, so decoding these
// inputs depends on the count and not on that size.
Bytes nested(int depth) {
  Bytes b;
  for (int i = 0; i < depth; i++) {
    Bytes head = {0x61, 0, 0, 0, 0, 0, 0, 0, 1};
    b.insert(b.end(), head.begin(), head.end());
  }
  Bytes leaf = {0x69, 4, 0, 0, 0, 1};
  b.insert(b.end(), leaf.begin(), leaf.end());
  return b;
}

TEST(SerializeDecoder, NestingDepthIsBounded) {
  // The limit is inclusive: SERIALIZE_MAX_DEPTH arrays around an int decode, one more gives no
  // tree. The last case, about 900 kB of heads, must be refused without exhausting the stack.
  EXPECT_TRUE(decode(nested(SERIALIZE_MAX_DEPTH)));
  EXPECT_FALSE(decode(nested(SERIALIZE_MAX_DEPTH + 1)));
  EXPECT_FALSE(decode(nested(100000)));
}

TEST(SerializeDecoder, KeysOver255BytesGiveNoTree) {
  for (int k : {255, 256, 300}) {
    Tree h(serialize_hash());
    serialize_hash_add(h.get(), std::string(k, 'q').c_str(), serialize_int(1));
    Tree back = decode(encode(h.get()));
    // The two-byte key length could carry 256 or 300, so the limit is a rule of the decoder. Had
    // the add dropped the long key, the empty hash would decode to a tree and this check would
    // fail.
    EXPECT_EQ(static_cast<bool>(back), k <= 255) << k;
  }
}

TEST(SerializeDump, PassphraseIsHidden) {
  Tree t(hash_of({{"ssid", serialize_string("CarNet")},
                  {"passphrase", serialize_string("s3cret-pass")},
                  {"list", array_of({serialize_int(3), serialize_bytes("\x01z", 2)})}}));
  hu::LogCapture log;
  serialize_print(t.get());
  EXPECT_TRUE(log.contains("\"passphrase\"=>"));
  EXPECT_TRUE(log.contains("<hidden>"));
  EXPECT_TRUE(log.contains("CarNet"));
  // The spelling belongs to the expected log text, so correcting it only here would break the
  // match.
  EXPECT_TRUE(log.contains("binary data lenght: 2"));
  // Searches for just the start of the secret, so a partly printed value fails too.
  EXPECT_FALSE(log.contains("s3cret"));

  // The second dump writes to stdout, not to the log, so it needs its own capture and its own
  // check that the passphrase is hidden.
  testing::internal::CaptureStdout();
  serialize_print_depth2(t.get(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("<hidden>"), std::string::npos);
  // The unprintable byte 1 appears as the four characters \x01, while the printable z is shown as
  // it is.
  EXPECT_NE(out.find("\\x01z"), std::string::npos);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

}  // namespace
