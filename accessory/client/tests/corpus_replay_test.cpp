// Every input of the decoder's fuzz corpus (crashes found once included)
// decodes within bounds, and what decodes survives a round trip.
#include <appledev/serialize.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

TEST(SerializeCorpus, EveryInputDecodesSafely) {
  namespace fs = std::filesystem;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(APPLEDEV_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // Exact-size heap copy: an over-read is an ASan failure.
    auto* copy = static_cast<uint8_t*>(malloc(bytes.size() ? bytes.size() : 1));
    if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
    serialize_value* v = unserialize(copy, static_cast<uint32_t>(bytes.size()));
    if (v) {
      uint32_t n = 0;
      void* enc = serialize(v, &n);
      serialize_value* again = unserialize(enc, n);
      EXPECT_NE(again, nullptr) << entry.path();
      uint32_t n2 = 0;
      void* enc2 = serialize(again, &n2);
      EXPECT_EQ(n, n2);
      EXPECT_EQ(memcmp(enc, enc2, n), 0) << entry.path();
      free(enc);
      free(enc2);
      serialize_free(again);
      serialize_free(v);
    }
    free(copy);
    files++;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
