// Every input of the engine's fuzz corpus (crashes found once included) runs
// through the same path as the fuzz target, here with the real daemon core.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_one.h"
#include "rig.h"

namespace {

TEST(Iap1Corpus, EveryInputIsHandledSafely) {
  namespace fs = std::filesystem;
  iap1test::fresh_engine();
  int files = 0;
  for (const auto& entry : fs::directory_iterator(IAP1_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // Exact-size heap copy: an over-read is an ASan failure.
    auto copy = std::make_unique<uint8_t[]>(bytes.size() + !bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    testing::internal::CaptureStdout();
    iap1_fuzz_one(copy.get(), bytes.size());
    testing::internal::GetCapturedStdout();
    files++;
  }
  EXPECT_GT(files, 0);
  // The seeds that carry device messages reported them.
  EXPECT_GE(iap1test::HostDouble::get().find_event("wifi_information"), 0);
  EXPECT_GE(iap1test::HostDouble::get().find_event("data_session"), 0);
}

}  // namespace
