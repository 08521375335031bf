// The converter fuzz target under the normal compiler: its seed corpus and a
// bounded number of seeded mutations of each seed. The seeds of the classes
// here are one per type, <class>_<type>.bin: the golden message of the type
// where there is one, else the type's record with every field filled in.
#include "class_specs.h"
#include "golden_cases.h"
#include "row_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

// The fuzz target's entry point, called here directly without the fuzzing engine.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace convtest {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = BTCONV_CORPUS_DIR;

// Class and type as four hex digits each: class 0x0520 with type 0x0006 gives 0520_0006.bin.
std::string SeedName(uint16_t cls, uint16_t type) {
  char name[32];
  snprintf(name, sizeof name, "%04x_%04x.bin", cls, type);
  return name;
}
Bytes WithClass(uint16_t cls, const Bytes& payload) {
  // Low byte first, as the fuzz target reads it: 0x0520 becomes 20 05.
  Bytes b = {(uint8_t)cls, (uint8_t)(cls >> 8)};
  std::copy(payload.begin(), payload.end(), std::back_inserter(b));
  return b;
}
Bytes ReadFile(const fs::path& p) {
  // A file that cannot be opened gives empty bytes, so a missing seed shows up as a mismatch
  // against the expected bytes.
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, Bytes> Seeds() {
  std::map<std::string, Bytes> seeds;
  // Golden messages go in first and emplace keeps an existing entry, so they take precedence over
  // filled records. Of two golden messages for one type, the first stays.
  for (const GoldenCase& g : GoldenCases())
    seeds.emplace(SeedName(g.cls, (uint16_t)(g.wire[0] | g.wire[1] << 8)), WithClass(g.cls, g.wire));
  // Encode and ConverterFreeMessage below need the tables. The fixture's TearDown destroys the
  // registry again.
  RegisterInterfaceConverters();
  for (const ClassSpec& c : Classes())
    for (const CodecRowDesc* r = c.rows; r->desc; r++) {
      std::string name = SeedName(c.cls, (uint16_t)r->type);
      if (seeds.count(name)) continue;
      void* m = FillRecord(*r->desc, (uint16_t)r->type, r->type);
      seeds.emplace(name, WithClass(c.cls, Encode(c.cls, m)));
      ConverterFreeMessage(c.cls, m);
    }
  return seeds;
}

class FuzzCorpus : public ::testing::Test {
 protected:
  void TearDown() override { ConverterRegistryDestroy(); }
};

// BTCONV_WRITE_CORPUS=1 writes the seeds again (after a layout changes).
TEST_F(FuzzCorpus, EveryTypeHasItsSeed) {
  bool write = getenv("BTCONV_WRITE_CORPUS") != nullptr;
  for (const auto& [name, bytes] : Seeds()) {
    if (write) {
      fs::create_directories(kCorpus);
      // The temporary stream closes at the end of this statement, so the file is complete when it
      // is read back below.
      std::ofstream(kCorpus / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    }
    EXPECT_EQ(Hex(bytes), Hex(ReadFile(kCorpus / name))) << name;
  }
}

Bytes Mutate(Bytes b, std::mt19937& rng) {
  // Returns 0 for an empty range, which avoids a division by zero.
  auto pick = [&](size_t n) { return n ? (size_t)(rng() % n) : 0; };
  int steps = 1 + (int)pick(3);
  for (int s = 0; s < steps; s++) {
    // Positions start behind the two class bytes. With only those two left, at is 2, equal to the
    // size; the guards then skip the edit and only appending has an effect.
    size_t at = 2 + pick(b.size() > 2 ? b.size() - 2 : 1);  // the class stays
    switch (pick(6)) {
      case 0: if (at < b.size()) b[at] ^= (uint8_t)(1u << pick(8)); break;
      case 1: if (at < b.size()) b[at] = 0xFF; break;
      case 2: if (at < b.size()) b[at] = 0x00; break;
      // Cuts the input at the chosen position, which is at least 2, so the class survives.
      case 3: if (at < b.size()) b.resize(at); break;
      case 4: for (size_t i = pick(8) + 1; i; i--) b.push_back((uint8_t)rng()); break;
      default: if (at < b.size()) b[at] = (uint8_t)rng(); break;
    }
  }
  return b;
}

TEST_F(FuzzCorpus, ReplayWithMutations) {
  std::vector<Bytes> seeds;
  ASSERT_TRUE(fs::is_directory(kCorpus));
  for (const fs::directory_entry& e : fs::directory_iterator(kCorpus)) {
    if (e.path().extension() != ".bin") continue;
    Bytes b = ReadFile(e.path());
    // The class and type are read from the first four bytes just below.
    ASSERT_GE(b.size(), 4u) << e.path();
    EXPECT_EQ(SeedName((uint16_t)(b[0] | b[1] << 8), (uint16_t)(b[2] | b[3] << 8)),
              e.path().filename().string());
    seeds.push_back(b);
  }
  // The directory may hold further seeds, such as those of other classes, so only a lower bound is
  // checked.
  EXPECT_GE(seeds.size(), Seeds().size());

  // A fixed seed repeats the same random sequence on every run. Directory order is unspecified,
  // though, so which file gets which mutations can differ between machines.
  std::mt19937 rng(12);
  testing::internal::CaptureStdout();  // the identification trace lines
  for (const Bytes& seed : seeds) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    // Each seed runs once unchanged and 128 times mutated. Every mutation starts from the seed
    // itself, so changes do not pile up.
    for (int i = 0; i < 128; i++) {
      Bytes m = Mutate(seed, rng);
      LLVMFuzzerTestOneInput(m.data(), m.size());
    }
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace convtest
