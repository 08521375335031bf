// Seed files for the converter fuzz target: one per type of the classes under
// test, named <class>_<type>.bin, holding the class (u16, little-endian) and
// a payload built from the type's layout. Run with BTCONV_A_WRITE_CORPUS=1
// to write them again after a layout changes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "support.h"

namespace btconv {
namespace {

namespace fs = std::filesystem;

std::string Name(uint16_t cls, uint16_t type) {
  char t[32];
  snprintf(t, sizeof t, "%04x_%04x.bin", cls, type);
  return t;
}

using Corpus = Registry;

TEST_F(Corpus, EveryTypeHasASeedThatDecodesAndEncodesAlike) {
  const fs::path dir = BTCONV_CORPUS_DIR;
  if (getenv("BTCONV_A_WRITE_CORPUS")) {
    fs::create_directories(dir);
    for (const Layout& l : Layouts())
      for (uint16_t type : l.types) {
        Bytes file = Bytes{uint8_t(l.cls), uint8_t(l.cls >> 8)} +
                     Build(type, ParseFields(l.fields), Fill::Full);
        std::ofstream(dir / Name(l.cls, type), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), file.size());
      }
  }
  std::set<uint16_t> classes;
  for (const ClassInfo& c : Classes()) classes.insert(c.cls);
  std::set<std::string> seen;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(file.size(), 4u) << entry.path();
    uint16_t cls = file[0] | file[1] << 8, type = file[2] | file[3] << 8;
    if (!classes.count(cls)) continue;  // another module's seeds
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(entry.path().filename().string(), Name(cls, type));
    Bytes payload(file.begin() + 2, file.end());
    void* m = Decode(cls, payload);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Encode(cls, m), payload);
    ConverterFreeMessage(cls, m);
    seen.insert(Name(cls, type));
  }
  for (const Layout& l : Layouts())
    for (uint16_t type : l.types) EXPECT_EQ(seen.count(Name(l.cls, type)), 1u) << Name(l.cls, type);
}

}  // namespace
}  // namespace btconv
