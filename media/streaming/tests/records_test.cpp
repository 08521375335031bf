// The shared records: PCM frames travel as oRTP queue elements, oldest first.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "wfd_records.h"

namespace {

// Three heap-allocated frames pass through an oRTP queue by their embedded message block and must
// return in order with payload and time intact.
static_assert(offsetof(WfdPcmFrame, mblk) == 0, "the message block comes first");

TEST(WfdRecords, PcmFramesQueueAsMessageBlocks) {
  queue_t q;
  qinit(&q);
  for (int i = 0; i < 3; i++) {
    auto* f = static_cast<WfdPcmFrame*>(calloc(1, sizeof(WfdPcmFrame)));
    mblk_init(&f->mblk);
    f->length = 4;
    f->data = static_cast<uint8_t*>(malloc(4));
    memcpy(f->data, &i, 4);
    f->time_ms = 10 * i;
    putq(&q, &f->mblk);
  }
  for (int i = 0; i < 3; i++) {
    // The cast back holds only while mblk sits at offset 0.
    auto* f = reinterpret_cast<WfdPcmFrame*>(getq(&q));
    ASSERT_NE(nullptr, f);
    int v;
    memcpy(&v, f->data, 4);
    EXPECT_EQ(i, v);
    EXPECT_EQ(10 * i, f->time_ms);
    // Payload and frame are separate allocations, so each needs its own free.
    free(f->data);
    free(f);
  }
  EXPECT_EQ(nullptr, getq(&q));
}

}  // namespace
