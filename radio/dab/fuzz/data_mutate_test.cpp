// The data services' fuzz target under the normal sanitizer build: a fixed
// seeded mutation loop over the checked-in corpus (byte flips, cuts,
// insertions, splices), so a regression shows without the fuzzing compiler.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <cstring>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(DabDataFuzz, SeededMutationsOfTheCorpus) {
  std::vector<std::vector<uint8_t>> corpus;
  for (const auto& e : std::filesystem::directory_iterator(DAB_DATA_CORPUS)) {
    std::ifstream in(e.path(), std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(corpus.empty());
  LLVMFuzzerInitialize(nullptr, nullptr);
  std::mt19937 rng(1);
  for (int i = 0; i < 20000; i++) {
    std::vector<uint8_t> in = corpus[rng() % corpus.size()];
    int edits = 1 + int(rng() % 4);
    for (int k = 0; k < edits && !in.empty(); k++) {
      size_t at = rng() % in.size();
      switch (rng() % 5) {
        case 0: in[at] ^= uint8_t(1u << (rng() % 8)); break;
        case 1: in[at] = uint8_t(rng()); break;
        case 2: in.resize(at + 1); break;
        case 3: in.insert(in.begin() + long(at), size_t(rng() % 64), uint8_t(rng())); break;
        default: {
          const auto& other = corpus[rng() % corpus.size()];
          in.insert(in.end(), other.begin() + 1, other.end());
          break;
        }
      }
    }
    // An exact-size heap copy: a read past the input is a sanitizer failure.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[in.size() ? in.size() : 1]);
    if (!in.empty()) memcpy(buf.get(), in.data(), in.size());
    LLVMFuzzerTestOneInput(buf.get(), in.size());
  }
}
