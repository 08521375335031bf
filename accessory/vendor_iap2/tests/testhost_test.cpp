// The test host itself: its list container, queue and link send behave as
// the library expects of an outside host.
#include <iap2vendor/iAP2Session.h>

#include <gtest/gtest.h>
#include <hu/clock.h>

#include <cstdlib>
#include <future>
#include <vector>

#include "iap2testhost.h"

namespace {

// Drives the test host through the callback table the library is given and checks what comes back.
// The list test stores pointers to malloc'd ints; the list's release callback frees them and
// counts them in gReleased, which the test sets to 0 before it counts. The queue and link tests
// instead read the counters and records that the Host keeps.
int gReleased = 0;
// The callback gets the address of the list slot, not the stored pointer, so one dereference
// yields the block to free.
void releaseItem(void* item) {
  void* p = *static_cast<void**>(item);
  free(p);
  gReleased++;
}
// Only item has the extra level of indirection; key points straight at an int. 0 means a match.
int compareInt(void* item, void* key, uint8_t) {
  return **static_cast<int**>(item) == *static_cast<int*>(key) ? 0 : 1;
}

TEST(TestHost, ListKeepsPointerItemsInOrder) {
  iap2test::Host host;
  iAP2SessionInterface_st* t = host.interface();
  uint32_t size = t->ListArrayGetBuffSize_cb(3, sizeof(void*));
  std::vector<uint8_t> buf(size);
  t->ListArrayInit_cb(buf.data(), 3, sizeof(void*));
  EXPECT_EQ(t->ListArrayGetLastItemIndex_cb(buf.data()), 255);
  for (int v : {10, 20, 30, 40}) {
    int* item = static_cast<int*>(malloc(sizeof(int)));
    *item = v;
    // 255 stands for "no item", so the first add goes after 255 and lands at index 0. When an add
    // succeeds the list owns the int; when it returns 255 the caller still does.
    uint8_t at = t->ListArrayAddItemAfter_cb(buf.data(), t->ListArrayGetLastItemIndex_cb(buf.data()), &item);
    if (v == 40) {
      EXPECT_EQ(at, 255);  // full
      free(item);
    }
  }
  EXPECT_EQ(t->ListArrayGetCount_cb(buf.data()), 3);
  int key = 20;
  EXPECT_EQ(t->ListArrayFindItem_cb(buf.data(), &key, compareInt), 1);
  key = 99;
  EXPECT_EQ(t->ListArrayFindItem_cb(buf.data(), &key, compareInt), 255);
  gReleased = 0;
  // Later items move down: 20 goes from index 1 to 0, and index 2 becomes empty.
  t->ListArrayDeleteItem_cb(buf.data(), 0, releaseItem);
  EXPECT_EQ(gReleased, 1);
  EXPECT_EQ(**static_cast<int**>(t->ListArrayItemForIndex_cb(buf.data(), 0)), 20);
  EXPECT_EQ(t->ListArrayItemForIndex_cb(buf.data(), 2), nullptr);
  // Two items are left, so the count goes from 1 to 3.
  t->ListArrayCleanup_cb(buf.data(), releaseItem);
  EXPECT_EQ(gReleased, 3);
  EXPECT_EQ(t->ListArrayGetCount_cb(buf.data()), 0);
}

TEST(TestHost, QueueIsBoundedAndReleasesWhatItDiscards) {
  iap2test::Host host;
  host.setQueueCapacity(2);
  iAP2SessionInterface_st* t = host.interface();
  void* q = t->create_cb(t);
  // What the library does at thread start.
  iAP2SessionQueueRelease release = iAP2SessionDeleteEvent;
  memcpy(static_cast<char*>(q) + IAP2_QUEUE_RELEASE_WORD * sizeof(void*), &release, sizeof(release));
  uint8_t byte = 1;
  for (int i = 0; i < 3; ++i) {
    iAP2Event_st e{0, iAP2SessionCreateEvent(&byte, 1, 1)};
    int put = t->put_cb(q, &e, 0);
    EXPECT_EQ(put, i < 2 ? 1 : 0);
    // A refused put leaves the event with the caller, who must delete it.
    if (!put) iAP2SessionDeleteEvent(&e);
  }
  iAP2Event_st out{};
  ASSERT_EQ(t->get_cb(q, &out, 0), 1);
  iAP2SessionDeleteEvent(&out);
  t->destroy_cb(q);  // one element left: released through the library
  EXPECT_EQ(host.elementsReleased(), 1);
  EXPECT_EQ(host.queuesDestroyed(), 1);
}

TEST(TestHost, QueueWaitLimitRunsOnTheClockSeam) {
  hu::VirtualClock clock;
  iap2test::Host host;
  iAP2SessionInterface_st* t = host.interface();
  void* q = t->create_cb(t);
  auto waiter = std::async(std::launch::async, [&] {
    iAP2Event_st out{};
    return t->get_cb(q, &out, 300);
  });
  // Both waits must pass before the clock moves: an advance made before the getter sleeps would
  // not count towards its 300 ms.
  ASSERT_TRUE(host.waitGetWaiters(1));
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(299);
  // This only polls. The 10 s wait below is real time and just bounds a failing run.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance_ms(1);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 0);
  t->destroy_cb(q);
}

TEST(TestHost, LinkSendRecordsOrFails) {
  iap2test::Host host;
  const uint8_t d[] = {1, 2, 3};
  auto send = host.interface()->iAP2LinkQueueSendData;
  EXPECT_EQ(send(host.link(), d, 3, 4, reinterpret_cast<void*>(5), nullptr), 1);
  // A failed send leaves no record, so sent() holds just the first one.
  host.failSends(true);
  EXPECT_EQ(send(host.link(), d, 2, 4, nullptr, nullptr), 0);
  auto sent = host.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, std::vector<uint8_t>(d, d + 3));
  EXPECT_EQ(sent[0].session, 4);
  EXPECT_EQ(sent[0].context, reinterpret_cast<void*>(5));
  host.setMaxPayload(1000);
  EXPECT_EQ(host.interface()->GetMaxPayload_cb(host.link()), 1000u);
}

}  // namespace
