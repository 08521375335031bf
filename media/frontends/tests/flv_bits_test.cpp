/*
 * Checks the bit reader on top of the fio file layer, first with hand-computed values over eight
 * bytes, then with a seeded random mix of peeks, reads and skips compared with a simple model.
 * Each test writes a temporary file, opens it through a host's function table and calls bitInit
 * before taking bits. In the random test the model and the reader advance together, and the file
 * position is compared after each step.
 */
#include <fio.h>
#include <gtest/gtest.h>
#include <mediahost.h>

#include <random>

#include "testfile.h"

using mediatest::TempFile;

namespace {

// Plain reference: a bit position over the bytes, zeros past the end.
struct RefBits {
  const std::vector<uint8_t>& d;
  uint64_t pos = 0;
  uint32_t bit(uint64_t p) const {
    uint64_t byte = p / 8;
    // Bits count from the top of each byte: in 12 34, p = 11 is byte 1 shifted by 4, the last bit
    // of 0x123.
    return byte < d.size() ? (d[byte] >> (7 - p % 8)) & 1 : 0;
  }
  uint32_t show(int n) const {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 1) | bit(pos + i);
    return v;
  }
};

struct FlvFile {
  mediahost::Host host;
  fio_flv_record* r = nullptr;
  explicit FlvFile(const std::string& path, uint32_t read_size = 64) {
    fio_slot_fn t[FIO_TABLE_SLOTS];
    host.fio_table(t);
    // The open takes no function table, so the table has to be installed first.
    __FLV_DMX__fioSetFunc(t);
    r = __FLV_DMX__fioOpen(path.c_str(), 0x210, read_size, 0, 0);
  }
  ~FlvFile() { __FLV_DMX__fioClose(r); }
};

}  // namespace

TEST(FlvBits, WorkedExample) {
  TempFile f;
  {
    FILE* fp = fopen(f.path().c_str(), "wb");
    const uint8_t b[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    fwrite(b, 1, sizeof b, fp);
    fclose(fp);
  }
  FlvFile fl(f.path());
  ASSERT_NE(fl.r, nullptr);
  EXPECT_EQ(__FLV_DMX__bitInit(fl.r), 1);
  EXPECT_EQ(__FLV_DMX__fioTell(fl.r), 0);  // init consumes nothing
  EXPECT_EQ(__FLV_DMX__bitGetUBits(fl.r, 12), 0x123u);
  EXPECT_EQ(__FLV_DMX__bitShowBit(fl.r), 0u);
  // Twelve bits touch two bytes, so the position is 2 although four bits of the second are still
  // unread.
  EXPECT_EQ(__FLV_DMX__fioTell(fl.r), 2);
  EXPECT_EQ(__FLV_DMX__bitShowUBits(fl.r, 20), 0x45678u);
  // Any seek empties the bit reader.
  EXPECT_EQ(__FLV_DMX__fioSeek(fl.r, 0, 0), 0);
  EXPECT_EQ(fl.r->bit_count, 0);
  EXPECT_EQ(__FLV_DMX__bitShowUBits(fl.r, 32), 0u);
  __FLV_DMX__bitInit(fl.r);
  EXPECT_EQ(__FLV_DMX__bitShowUBits(fl.r, 8), 0x12u);
}

TEST(FlvBits, RandomOperationsAgainstAReference) {
  TempFile f(5000, 3);
  for (uint32_t read_size : {16u, 64u, 4096u}) {
    FlvFile fl(f.path(), read_size);
    ASSERT_NE(fl.r, nullptr);
    RefBits ref{f.data()};
    __FLV_DMX__bitInit(fl.r);
    std::mt19937 rng(read_size);
    // One step moves at most 300 bits, so stopping 400 short keeps the position inside the file
    // and `left` positive.
    while (ref.pos < f.data().size() * 8 - 400) {
      SCOPED_TRACE("bit " + std::to_string(ref.pos));
      int n = 1 + rng() % 32;
      switch (rng() % 5) {
        case 0:
          ASSERT_EQ(__FLV_DMX__bitShowUBits(fl.r, n), ref.show(n));
          break;
        case 1:
          ASSERT_EQ(__FLV_DMX__bitGetUBits(fl.r, n), ref.show(n));
          ref.pos += n;
          break;
        case 2:
          ASSERT_EQ(__FLV_DMX__bitGetBit(fl.r), ref.show(1));
          ref.pos += 1;
          break;
        case 3:
          __FLV_DMX__bitSkipBits(fl.r, n);
          ref.pos += n;
          break;
        default: {
          int m = 1 + rng() % 300;
          __FLV_DMX__bitSkipBitsLong(fl.r, m);
          ref.pos += m;
        }
      }
      // The file layer stands at the first byte the bit position has not touched.
      ASSERT_EQ(__FLV_DMX__fioTell(fl.r), (int32_t)((ref.pos + 7) / 8));
    }
    // Past the end the reader delivers zero bits.
    uint32_t left = (uint32_t)(f.data().size() * 8 - ref.pos);
    __FLV_DMX__bitSkipBitsLong(fl.r, left);
    ref.pos += left;
    EXPECT_EQ(__FLV_DMX__bitGetUBits(fl.r, 32), 0u);
  }
}
