// "/dev/tmem" on the device-file seam maps the board's physical memory.
#include <sim_tmem.h>

#include <gtest/gtest.h>
#include <hu/devfile.h>
#include <hu/testroot.h>
#include <physmem.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

TEST(Tmem, DeviceMappingsShareBytesWithPhysicalMemory) {
  hu::test::TempRoot root;
  ASSERT_EQ(sim_tmem_install(), 0);
  pmap_t o;
  ASSERT_EQ(pmap_get_info("overlay1", &o), 0);
  int fd = hu_dev_open("/dev/tmem", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const size_t two_mib = 2 * 1024 * 1024;
  auto* a = static_cast<uint8_t*>(
      hu_dev_mmap(nullptr, two_mib, PROT_READ | PROT_WRITE, MAP_SHARED, fd, o.base + two_mib));
  ASSERT_NE(a, MAP_FAILED);
  memcpy(pmap_phys(o.base + two_mib + 100, 4), "CAPT", 4);
  EXPECT_EQ(memcmp(a + 100, "CAPT", 4), 0);
  EXPECT_EQ(hu_dev_munmap(a, two_mib), 0);
  // Outside every region, or an offset past 32 bits: refused like the driver.
  errno = 0;
  EXPECT_EQ(hu_dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0x1000), MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(hu_dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0x100000000LL), MAP_FAILED);
  hu_dev_close(fd);
  sim_tmem_uninstall();
  EXPECT_LT(hu_dev_open("/dev/tmem", O_RDWR), 0);  // gone from the seam: no such node under the root
}
