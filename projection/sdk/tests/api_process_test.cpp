// Two application processes, each with its own session and phone, send and
// receive vendor-extension data at the same time: each phone and each
// application sees exactly its own messages, all of them, in order. The
// processes share one root and the OS layer's service (hosted here), as two
// applications on one head unit do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <thread>

#include "api_fixture.h"

namespace apitest {
namespace {

constexpr int kMessages = 300;

int envInt(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? atoi(v) : -1;
}

std::string text(const fakephone::Bytes& b) { return std::string(b.begin(), b.end()); }

// One application process: started by the test below, never on its own.
class ApiVecChild : public ApiTest {
 protected:
  void SetUp() override {
    if (getenv("PROJAPI_VEC_CHILD") == nullptr) GTEST_SKIP() << "started by ApiVecProcesses only";
    // The parent's root and socket prefix: its registry and OS-layer service.
    hu_set_root(getenv("PROJAPI_VEC_ROOT"));
    setenv("HU_ABSTRACT_PREFIX", getenv("PROJAPI_VEC_PREFIX"), 1);
    withService = false;
    ApiTest::SetUp();
  }
};

TEST_F(ApiVecChild, DISABLED_SendsAndReceivesItsOwn) {
  const std::string me = getenv("PROJAPI_VEC_CHILD");
  connected();
  ASSERT_TRUE(openService(6, proj::AAPVECEndpoint::kServiceId));
  // Ready, then wait for the word that the other process is ready too.
  const int link = envInt("PROJAPI_VEC_FD");
  char go = 0;
  ASSERT_EQ(send(link, "r", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(recv(link, &go, 1, 0), 1);

  std::atomic<int> refused{0};
  std::thread application([&] {
    for (int n = 0; n < kMessages; ++n) {
      const std::string t = "A" + me + ":" + std::to_string(n);
      if (aap_send_vec_data(&handle, reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size())) != 0)
        refused++;
    }
  });
  for (int n = 0; n < kMessages; ++n) {
    const std::string t = "P" + me + ":" + std::to_string(n);
    ASSERT_TRUE(phone->sendMessage(6, fakephone::Bytes(t.begin(), t.end()), true));
  }
  for (int n = 0; n < kMessages; ++n) {
    fakephone::Bytes got;
    ASSERT_TRUE(nextRaw(6, &got)) << "phone " << me << " got " << n << " messages";
    ASSERT_EQ(text(got), "A" + me + ":" + std::to_string(n));
  }
  application.join();
  EXPECT_EQ(refused.load(), 0);
  for (int n = 0; n < kMessages; ++n) {
    Call c;
    ASSERT_TRUE(app.slot(12, &c)) << "application " << me << " got " << n << " messages";
    ASSERT_EQ(std::string(c.bytes.begin(), c.bytes.end()), "P" + me + ":" + std::to_string(n));
  }
}

class ApiVecProcesses : public ApiTest {};

TEST_F(ApiVecProcesses, TwoSessionsKeepTheirVendorDataApart) {
  struct Child {
    int link[2] = {-1, -1};  // the test's end, the child's end
    pid_t pid = -1;
  } children[2];
  const char* names[2] = {"A", "B"};
  for (int k = 0; k < 2; ++k) {
    Child& c = children[k];
    // The child's end stays open across exec; the test's own does not.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c.link), 0);
    fcntl(c.link[0], F_SETFD, FD_CLOEXEC);
    c.pid = hu::test::spawn("/proc/self/exe",
                            {"--gtest_filter=ApiVecChild.DISABLED_SendsAndReceivesItsOwn",
                             "--gtest_also_run_disabled_tests"},
                            -1, -1, -1,
                            // Never one shard of a run, nor writing its report.
                            {std::string("PROJAPI_VEC_CHILD=") + names[k], "PROJAPI_VEC_ROOT=" + root.dir(),
                             "PROJAPI_VEC_PREFIX=" + root.prefix(), "PROJAPI_VEC_FD=" + std::to_string(c.link[1]),
                             "GTEST_TOTAL_SHARDS=1", "GTEST_SHARD_INDEX=0",
                             "GTEST_OUTPUT="});
    ASSERT_GT(c.pid, 0);
    close(c.link[1]);
  }
  // Both sessions connected and their channels open: then both go at once.
  for (Child& c : children) {
    struct pollfd p = {c.link[0], POLLIN, 0};
    char r = 0;
    EXPECT_TRUE(poll(&p, 1, 120000) == 1 && recv(c.link[0], &r, 1, 0) == 1) << "a child never got ready";
  }
  for (Child& c : children) send(c.link[0], "g", 1, MSG_NOSIGNAL);
  for (Child& c : children) {
    int status = -1;
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    close(c.link[0]);
  }
}

}  // namespace
}  // namespace apitest
