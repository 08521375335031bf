#include <gtest/gtest.h>
#include <hu/devfile.h>
#include <hu/testroot.h>
#include <omxhostbase.h>
#include <physmem.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/mman.h>
#include <thread>
#include <vector>

TEST(HostBase, MemoryServicesFromManyThreads) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([] {
      for (int i = 0; i < 2000; i++) {
        auto* p = static_cast<uint8_t*>(QVR_calloc(1347584 / 64, 1));
        // A failed ASSERT returns from this lambda only, so the other threads carry on and are
        // still joined.
        ASSERT_NE(p, nullptr);
        // Blocks are freed and reallocated constantly here, so a recycled one must be cleared
        // again.
        EXPECT_EQ(p[100], 0);
        QVR_free(p);
        void* q = QVR_malloc(64);
        QVR_free(q);
      }
    });
  for (auto& t : ts) t.join();
  // In 32 bits the product 0x100010000 wraps to 0x10000, so an unchecked multiply would return a
  // 64 KiB block.
  EXPECT_EQ(QVR_calloc(0x10000, 0x10001), nullptr);  // count x size overflows
  auto* big = static_cast<uint8_t*>(QVR_calloc(1347584, 1));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big[1347583], 0);
  QVR_free(big);
}

TEST(HostBase, FileServicesUnderThePathRoot) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/sdcard/movies", 0755), 0);
  {
    // The inner scope closes the stream, flushing the ten bytes before they are read back.
    std::ofstream f(root.dir() + "/sdcard/movies/a.srt");
    f << "0123456789";
  }
  EXPECT_EQ(QVR_fopen("/sdcard/movies/missing.smi", "rb"), 0u);
  uintptr_t h = QVR_fopen("/sdcard/movies/a.srt", "rb");
  ASSERT_NE(h, 0u);
  char buf[8];
  EXPECT_EQ(QVR_fread(buf, 1, 4, h), 4);
  // Origin 2 counts from the end: 10 - 3 = 7, which leaves three bytes for the next read.
  EXPECT_EQ(QVR_fseek(h, -3, 2), 0);
  EXPECT_EQ(QVR_ftell(h), 7);
  EXPECT_EQ(QVR_fread(buf, 1, 8, h), 3);  // short near the end
  EXPECT_EQ(QVR_fread(buf, 1, 8, h), 0);  // end
  EXPECT_NE(QVR_fseek(h, 0, 7), 0);       // bad origin
  QVR_fclose(h);
}

TEST(PhysMem, DefaultsAndUnknownNames) {
  hu::test::TempRoot root;
  pmap_t v, o, u;
  ASSERT_EQ(pmap_get_info("video", &v), 0);
  ASSERT_EQ(pmap_get_info("overlay1", &o), 0);
  ASSERT_EQ(pmap_get_info("ump_reserved", &u), 0);
  EXPECT_GE(o.size, 8u * 2 * 1024 * 1024 + 4u * 1024 * 1024);
  EXPECT_GT(v.size, 0u);
  // Regions do not overlap.
  EXPECT_TRUE(v.base + v.size <= o.base || o.base + o.size <= v.base);
  // Ends are exclusive, so regions that merely touch still pass.
  EXPECT_TRUE(o.base + o.size <= u.base || u.base + u.size <= o.base);
  // Starts nonzero so the zeros below prove that a failed lookup clears the result.
  pmap_t z{1, 2};
  EXPECT_EQ(pmap_get_info("nosuch", &z), -1);
  EXPECT_EQ(z.base, 0u);
  EXPECT_EQ(z.size, 0u);
}

TEST(PhysMem, RegionFileOverridesDefaults) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/etc", 0755), 0);
  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // the first lookup.
  std::ofstream(root.dir() + "/etc/physmem.regions")
      << "# name base size\nvideo 0x50000000 0x100000\nbroken zz 1\n";
  pmap_t v, o;
  ASSERT_EQ(pmap_get_info("video", &v), 0);
  EXPECT_EQ(v.base, 0x50000000u);
  EXPECT_EQ(v.size, 0x100000u);
  // The file replaces the defaults instead of adding to them, so overlay1 is gone.
  EXPECT_EQ(pmap_get_info("overlay1", &o), -1);
  // A line whose base does not parse as a number yields no region.
  EXPECT_EQ(pmap_get_info("broken", &o), -1);
}

TEST(PhysMem, MappingsOfOneRangeShareBytesWithTheFakeDriver) {
  hu::test::TempRoot root;
  pmap_t o;
  ASSERT_EQ(pmap_get_info("overlay1", &o), 0);
  const size_t two_mib = 2 * 1024 * 1024;
  // The last argument is an absolute physical address, not an offset into the region.
  auto* a = static_cast<uint8_t*>(pmap_mmap(nullptr, two_mib, PROT_READ | PROT_WRITE, MAP_SHARED, o.base + two_mib));
  auto* b = static_cast<uint8_t*>(pmap_mmap(nullptr, two_mib, PROT_READ | PROT_WRITE, MAP_PRIVATE, o.base + two_mib));
  ASSERT_NE(a, MAP_FAILED);
  ASSERT_NE(b, MAP_FAILED);
  a[10] = 0x5A;
  EXPECT_EQ(b[10], 0x5A);  // shared, whatever the caller asked
  // A fake driver writes by physical address; the mapping sees it.
  auto* drv = static_cast<uint8_t*>(pmap_phys(o.base + two_mib + 100, 4));
  ASSERT_NE(drv, nullptr);
  memcpy(drv, "CAPT", 4);
  EXPECT_EQ(memcmp(a + 100, "CAPT", 4), 0);
  EXPECT_EQ(munmap(a, two_mib), 0);
  EXPECT_EQ(munmap(b, two_mib), 0);
  // Outside every region, or running past one: refused like the driver.
  errno = 0;
  EXPECT_EQ(pmap_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, 0x1000), MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(pmap_mmap(nullptr, o.size + 4096, PROT_READ, MAP_SHARED, o.base), MAP_FAILED);
  EXPECT_EQ(pmap_phys(0x1000, 4), nullptr);
  // Four bytes starting two before the end would run two past it.
  EXPECT_EQ(pmap_phys(o.base + o.size - 2, 4), nullptr);
}
