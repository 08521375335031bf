// Every input of the control message parser's fuzz corpus (crashes found
// once included) parses within bounds; clean messages rebuild byte-identical.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "packet_fuzz_one.h"

namespace {

TEST(PacketCorpus, EveryInputParsesSafely) {
  namespace fs = std::filesystem;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(IAP2VENDOR_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    iap2vendor_packet_fuzz_one(bytes.data(), bytes.size());  // aborts on a broken property
    files++;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
