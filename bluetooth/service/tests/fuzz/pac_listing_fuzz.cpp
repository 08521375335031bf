// vCard listings from a phone under the fuzzer: the parser and the packing
// of its entries, on exactly the input's bytes.
#include <btservice/pac.h>

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  if (size > 16384) return 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) memcpy(copy.get(), in, size);
  auto entries = pac::ParseListing(copy.get(), size);
  for (const auto& e : entries)
    if (e.handle.size() > 6 || e.name.size() > 127 || e.number.size() > 127) __builtin_trap();
  auto packed = pac::PackListing(entries);
  if (packed.size() < 3 * entries.size()) __builtin_trap();
  return 0;
}
