#include <android/log.h>
#include <gtest/gtest.h>
#include <hu/logcapture.h>

#define LOG_TAG "logtest"
#include <log/log.h>

#include <thread>

TEST(Log, CaptureKeepsPriorityTagAndText) {
  hu::LogCapture cap;
  ALOGE("failed %d", 42);
  __android_log_write(ANDROID_LOG_INFO, "other", "plain");
  __android_log_print(99, nullptr, "bad priority");
  auto e = cap.entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(e[0].tag, "logtest");
  EXPECT_EQ(e[0].text, "failed 42");
  EXPECT_EQ(e[1].tag, "other");
  EXPECT_EQ(e[2].priority, 0);
  EXPECT_TRUE(cap.contains("plain", "other"));
  EXPECT_FALSE(cap.contains("plain", "logtest"));
}

TEST(Log, NestedCapturesAndThreads) {
  hu::LogCapture outer;
  ALOGI("before");
  {
    hu::LogCapture inner;
    std::thread t([] {
      for (int i = 0; i < 100; i++) ALOGD("thread %d", i);
    });
    t.join();
    EXPECT_EQ(inner.entries().size(), 100u);
    EXPECT_FALSE(inner.contains("before"));
  }
  EXPECT_EQ(outer.entries().size(), 101u);
}

TEST(Log, LongMessagesAreCutNotOverrun) {
  hu::LogCapture cap;
  std::string big(10000, 'x');
  __android_log_print(ANDROID_LOG_WARN, "t", "%s", big.c_str());
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_LT(cap.entries()[0].text.size(), 4096u);
}
