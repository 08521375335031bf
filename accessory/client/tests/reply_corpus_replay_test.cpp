// Every input of the reply decoders' fuzz corpus (findings included) goes
// through the decoders and accessors within bounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "reply_decode.h"

namespace {

TEST(ReplyCorpus, EveryInputDecodesSafely) {
  namespace fs = std::filesystem;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(APPLEDEV_REPLY_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto* copy = static_cast<uint8_t*>(malloc(bytes.size() ? bytes.size() : 1));
    if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
    appledev::fuzz::decode_reply_input(copy, bytes.size());
    free(copy);
    files++;
  }
  EXPECT_GT(files, 10);
}

}  // namespace
