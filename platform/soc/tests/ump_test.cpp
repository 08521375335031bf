// The memory provider stand-in: buffers from the reserved region, shared with
// another process of the same root through their secure id.
#include <ump.h>

#include <hu/testroot.h>
#include <physmem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each test starts from a reset simulator and an opened library, because the tests compare
// absolute numbers such as ump_sim_live() and ump_sim_calls().
class UmpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ump_sim_reset();
    ASSERT_EQ(UMP_OK, ump_open());
  }
  void TearDown() override { ump_close(); }
  hu::test::TempRoot root_;
};

TEST_F(UmpTest, AllocationsAreDistinctPagesOfTheReservedRegion) {
  pmap_t region;
  ASSERT_EQ(0, pmap_get_info("ump_reserved", &region));
  ump_handle a = ump_ref_drv_allocate(100, UMP_REF_DRV_CONSTRAINT_NONE);
  ump_handle b = ump_ref_drv_allocate(5000, UMP_REF_DRV_CONSTRAINT_USE_CACHE);
  ASSERT_TRUE(a && b);
  // Sizes are whole 4096-byte pages: 100 bytes take one page, 5000 bytes take two, so 8192.
  EXPECT_EQ(4096u, ump_size_get(a));
  EXPECT_EQ(8192u, ump_size_get(b));
  EXPECT_EQ(UMP_REF_DRV_CONSTRAINT_USE_CACHE, ump_sim_last_constraints());
  EXPECT_EQ(region.base, ump_phys_addr_get(a));
  EXPECT_EQ(region.base + 4096, ump_phys_addr_get(b));
  EXPECT_NE(ump_secure_id_get(a), ump_secure_id_get(b));
  EXPECT_EQ(2, ump_sim_live());
  ump_reference_release(a);
  EXPECT_EQ(1, ump_sim_live());
  ump_handle c = ump_ref_drv_allocate(4096, 0);  // reuses the freed range
  EXPECT_EQ(region.base, ump_phys_addr_get(c));
  ump_reference_release(b);
  ump_reference_release(c);
  EXPECT_EQ(0, ump_sim_live());
  // One byte more than the whole region has to fail even though nothing is live any more.
  EXPECT_EQ(UMP_INVALID_MEMORY_HANDLE, ump_ref_drv_allocate(region.size + 1, 0));
}

TEST_F(UmpTest, AnotherProcessSeesTheSameBytesThroughTheSecureId) {
  ump_handle h = ump_ref_drv_allocate(4096, 0);
  ASSERT_NE(UMP_INVALID_MEMORY_HANDLE, h);
  auto* p = static_cast<uint8_t*>(ump_mapped_pointer_get(h));
  ASSERT_NE(nullptr, p);
  // Byte 7 lies past the six copied below and is expected to be zero in a new buffer.
  EXPECT_EQ(0, p[7]);
  memcpy(p, "shared", 6);
  ump_secure_id id = ump_secure_id_get(h);
  pid_t pid = fork();
  if (pid == 0) {
    ump_handle o = ump_handle_create_from_secure_id(id);
    auto* q = static_cast<uint8_t*>(ump_mapped_pointer_get(o));
    int ok = q && memcmp(q, "shared", 6) == 0;
    if (q) q[0] = 'S';
    ump_reference_release(o);
    // _exit ends the child without the fixture's teardown or the test runner's exit handlers,
    // which are the parent's to run; the exit status carries the result of the comparison.
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  // The child has to be finished before p[0] is read, so that its 'S' is already written.
  ASSERT_EQ(pid, waitpid(pid, &st, 0));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ('S', p[0]);
  EXPECT_EQ(1, ump_sim_live());  // the child's reference is gone, ours stays
  ump_mapped_pointer_release(h);
  ump_reference_release(h);
  EXPECT_EQ(UMP_INVALID_MEMORY_HANDLE, ump_handle_create_from_secure_id(id));
}

TEST_F(UmpTest, InjectedFailuresAndRecordedCacheOperations) {
  // The next two allocations fail and the third succeeds; failed attempts count as calls too,
  // hence the 3 below.
  ump_sim_fail_next(UMP_SIM_ALLOCATE, 2);
  EXPECT_EQ(UMP_INVALID_MEMORY_HANDLE, ump_ref_drv_allocate(1, 0));
  EXPECT_EQ(UMP_INVALID_MEMORY_HANDLE, ump_ref_drv_allocate(1, 0));
  ump_handle h = ump_ref_drv_allocate(1, 0);
  ASSERT_NE(UMP_INVALID_MEMORY_HANDLE, h);
  EXPECT_EQ(3, ump_sim_calls(UMP_SIM_ALLOCATE));
  ump_sim_fail_next(UMP_SIM_MAP, 1);
  EXPECT_EQ(nullptr, ump_mapped_pointer_get(h));
  ump_sim_fail_next(UMP_SIM_SECURE_ID, 1);
  EXPECT_EQ(UMP_INVALID_SECURE_ID, ump_secure_id_get(h));
  ump_sim_fail_next(UMP_SIM_OPEN, 1);
  EXPECT_EQ(UMP_ERROR, ump_open());
  // The single injected mapping failure was used up above, so this call is expected to map the
  // buffer.
  void* p = ump_mapped_pointer_get(h);
  ump_cpu_msync_now(h, UMP_MSYNC_CLEAN_AND_INVALIDATE, p, 4096);
  ump_sim_msync m[4];
  ASSERT_EQ(1, ump_sim_msyncs(m, 4));
  EXPECT_EQ(ump_secure_id_get(h), m[0].id);
  EXPECT_EQ(UMP_MSYNC_CLEAN_AND_INVALIDATE, m[0].op);
  // The offset is 0 because p is the start of the mapping.
  EXPECT_EQ(0u, m[0].offset);
  EXPECT_EQ(4096, m[0].size);
  ump_mapped_pointer_release(h);
  ump_reference_release(h);
}

}  // namespace
