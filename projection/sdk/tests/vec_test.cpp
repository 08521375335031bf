// The vendor-extension adapter: records from the outgoing buffer reach the
// phone raw, the phone's messages land in the incoming one. The buffers are
// memory of this process; the OS layer's service runs here (a real registry
// beside it) to show another process cannot reach them.
#include <aap/aap_shared_buffers.h>
#include <aap/aap_vec_interface.h>
#include <fcntl.h>
#include <hu/pathroot.h>
#include <hu/testproc.h>
#include <omra_osal_binder.h>
#include <poll.h>

#include <atomic>
#include <cstring>

#include "adapter_fixture.h"
#include "sdk_test_util.h"

using namespace projtest;

namespace {

constexpr uint8_t kChannel = 6;
constexpr uint32_t kWords = kAapVecBufferSize / 4;

class VecIface : public AAPVECInterfaceCb {
 public:
  int vec_data_available_cb() override {
    calls++;
    return 0;
  }
  std::atomic<int> calls{0};
};

Bytes record(const uint32_t* words, uint32_t position) {
  const auto* b = reinterpret_cast<const uint8_t*>(words + position + 4);
  return Bytes(b, b + words[position]);
}

// The scripted OS-layer client in its own process, one command at a time.
class Client {
 public:
  Client() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = hu::test::spawn(OMRA_CLIENT_BIN, {}, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Client() {
    close(in_);
    hu::test::stop(pid_);
    close(out_);
  }
  std::string cmd(const std::string& line) {
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    std::string got;
    char c;
    struct pollfd p = {out_, POLLIN, 0};
    // The first answer comes once the program is up.
    while (poll(&p, 1, hu::test::kStartMs) > 0 && read(out_, &c, 1) == 1 && c != '\n') got += c;
    return got;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

class VecLink : public LinkFixture {
 protected:
  hu::test::TempRoot root;
  adaptertest::AllLogLevels levels;
  hu::LogCapture logs;
  sdktest::Attributes attrs;
  std::unique_ptr<AAPConfigurations> config;
  VecIface iface;
  std::unique_ptr<AAPVECInterface> vec;
  pid_t sm = -1;
  bool withService = true;
  AAP_SharedBuffer out, in;

  void SetUp() override {
    // The process opens its binder endpoint once, under the abstract-socket
    // prefix of that moment: every case keeps that prefix, so the OS-layer
    // client of a later case still reaches the service hosted here.
    static const std::string prefix = root.prefix();
    setenv("HU_ABSTRACT_PREFIX", prefix.c_str(), 1);
    ASSERT_EQ(hu_mkdirs("/sdcard", 0755), 0);
    if (withService) {
      sm = hu::test::spawn(SERVICEMANAGER_BIN, {});
      ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
      ASSERT_EQ(omra_osal_init(8, 8), OMRA_SUCCESS);
    }
    LinkFixture::SetUp();
    attrs->num_vec_services = 1;
    snprintf(attrs->vec_services[0].service_name, 128, "com.example.carlink");
    attrs->vec_services[0].num_apps = 1;
    snprintf(attrs->vec_services[0].app_names[0], 128, "com.example.app");
    config = std::make_unique<AAPConfigurations>(attrs.a);
    vec = std::make_unique<AAPVECInterface>(config.get(), rx, &iface);
    ASSERT_EQ(vec->init(), 0);
    if (withService) {
      ASSERT_EQ(aap_shared_buffer_attach(AAP_SHARED_VEC_OUT, &out), 0);
      ASSERT_EQ(aap_shared_buffer_attach(AAP_SHARED_VEC_IN, &in), 0);
    }
  }
  void TearDown() override {
    transport.reset();
    if (out.words) aap_shared_buffer_detach(AAP_SHARED_VEC_OUT);
    if (in.words) aap_shared_buffer_detach(AAP_SHARED_VEC_IN);
    vec.reset();
    LinkFixture::TearDown();
    if (sm > 0) hu::test::stop(sm);
  }
  void append(const Bytes& b) {
    ASSERT_EQ(aap_vec_buffer_append(out.words, out.size, b.data(), static_cast<uint32_t>(b.size())), 0);
  }
};

TEST_F(VecLink, PendingRecordsReachThePhoneRawAndTheBufferEmpties) {
  StopLinkOnExit stop{this};
  connect();
  openChannel(kChannel, proj::AAPVECEndpoint::kServiceId);
  EXPECT_EQ(aap_shared_buffer_users(AAP_SHARED_VEC_OUT), 2);  // the adapter and this test
  EXPECT_EQ(out.words[4], 8u);
  append({1, 2, 3});
  append({4, 5, 6, 7, 8});
  EXPECT_EQ(out.words[0], 2u);
  EXPECT_EQ(out.words[8], 3u);
  EXPECT_EQ(out.words[15], 5u);  // 8 + 4 + 3
  EXPECT_EQ(record(out.words, 15), (Bytes{4, 5, 6, 7, 8}));
  ASSERT_EQ(vec->send_vec_data(), 0);
  for (const Bytes& b : {Bytes{1, 2, 3}, Bytes{4, 5, 6, 7, 8}}) {
    FakePhone::Received r = next();
    EXPECT_EQ(r.channel, kChannel);
    EXPECT_EQ(r.message, b);
  }
  EXPECT_EQ(out.words[0], 0u);
  EXPECT_EQ(out.words[4], 8u);

  // Count 0: nothing goes out, the buffer is reset.
  out.words[4] = 40;
  ASSERT_EQ(vec->send_vec_data(), 0);
  EXPECT_EQ(out.words[4], 8u);
  EXPECT_TRUE(nothingPendingBeforePing());
}

// A send that fails leaves nothing behind to go out with a later one.
TEST_F(VecLink, FailedSendLeavesNothingBehind) {
  StopLinkOnExit stop{this};
  connect();
  append({1, 2, 3});
  EXPECT_EQ(vec->send_vec_data(), -1);
  EXPECT_TRUE(logs.contains("isConnected=0 bInitSuccess=1", "VEC_IFACE"));
  EXPECT_EQ(out.words[0], 0u);
  EXPECT_EQ(out.words[4], 8u);
  EXPECT_TRUE(nothingPendingBeforePing());
  openChannel(kChannel, proj::AAPVECEndpoint::kServiceId);
  append({4, 5});
  ASSERT_EQ(vec->send_vec_data(), 0);
  EXPECT_EQ(next().message, (Bytes{4, 5}));
  EXPECT_TRUE(nothingPendingBeforePing());
}

// A session starts with empty buffers and, ending, leaves nothing to send;
// the phone's messages stay for the events already queued for them.
TEST_F(VecLink, SessionStartAndEndEmptyTheBuffers) {
  append({1, 2, 3});
  ASSERT_EQ(aap_vec_buffer_append(in.words, in.size, "in", 2), 0);
  vec.reset();
  EXPECT_EQ(out.words[0], 0u);
  EXPECT_EQ(out.words[4], 8u);
  EXPECT_EQ(in.words[0], 1u);
  append({4});
  vec = std::make_unique<AAPVECInterface>(config.get(), rx, &iface);
  ASSERT_EQ(vec->init(), 0);
  EXPECT_EQ(out.words[0], 0u);
  EXPECT_EQ(in.words[0], 0u);
  EXPECT_EQ(in.words[4], 8u);
}

TEST_F(VecLink, ARecordRunningPastTheBufferEndsTheDrain) {
  StopLinkOnExit stop{this};
  connect();
  openChannel(kChannel, proj::AAPVECEndpoint::kServiceId);
  append({1, 2, 3});
  append({4});
  out.words[15] = 0x00FFFFFF;  // the second record's length, past the end
  append({5});
  ASSERT_EQ(vec->send_vec_data(), 0);
  EXPECT_EQ(next().message, (Bytes{1, 2, 3}));
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_TRUE(logs.contains("VEC record 2 runs past the shared memory"));
  EXPECT_EQ(out.words[0], 0u);
  EXPECT_EQ(out.words[4], 8u);
}

TEST_F(VecLink, PhoneDataLandsInTheIncomingBuffer) {
  StopLinkOnExit stop{this};
  connect();
  openChannel(kChannel, proj::AAPVECEndpoint::kServiceId);
  ASSERT_TRUE(sendRawMsg(kChannel, {9, 8, 7}));
  ASSERT_TRUE(adaptertest::eventually([&] { return iface.calls.load() == 1; }));
  EXPECT_EQ(in.words[0], 1u);
  EXPECT_EQ(record(in.words, 8), (Bytes{9, 8, 7}));
  EXPECT_EQ(in.words[4], 15u);

  // A message that does not fit is dropped; the buffer keeps what it had.
  in.words[4] = kWords - 20;
  ASSERT_TRUE(sendRawMsg(kChannel, pattern(100, 1)));
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_TRUE(logs.contains("VEC data of 100 bytes doesn't fit the shared memory, dropped"));
  EXPECT_EQ(iface.calls.load(), 1);
  EXPECT_EQ(in.words[0], 1u);
}

TEST_F(VecLink, AttachersOfThisProcessShareOneBlockNoOtherProcessReachesIt) {
  AAP_SharedBuffer again;
  ASSERT_EQ(aap_shared_buffer_attach(AAP_SHARED_VEC_IN, &again), 0);
  EXPECT_EQ(again.words, in.words);
  EXPECT_EQ(again.sem, in.sem);
  EXPECT_EQ(aap_shared_buffer_users(AAP_SHARED_VEC_IN), 3);
  aap_shared_buffer_detach(AAP_SHARED_VEC_IN);
  EXPECT_EQ(aap_shared_buffer_users(AAP_SHARED_VEC_IN), 2);

  // Another process writes a block of the OS layer's service under the key
  // these buffers once had: none of it lands here.
  ASSERT_EQ(aap_vec_buffer_append(in.words, in.size, "mine", 4), 0);
  Client other;
  const std::string key = std::to_string(0x4152);
  ASSERT_EQ(other.cmd("shm " + key + " " + std::to_string(kAapVecBufferSize)), "shm " + key + " 0x0");
  ASSERT_EQ(other.cmd("shmwrite " + key + " from the other side"), "shmwrite " + key + " ok");
  EXPECT_EQ(in.words[0], 1u);
  EXPECT_EQ(record(in.words, 8), (Bytes{'m', 'i', 'n', 'e'}));
}

// Nothing of the OS layer's service is needed.
class VecWithoutService : public VecLink {
 protected:
  VecWithoutService() { withService = false; }
};

TEST_F(VecWithoutService, BuffersNeedNoService) {
  StopLinkOnExit stop{this};
  EXPECT_TRUE(logs.contains("Successfully initialized shared memory"));
  ASSERT_EQ(aap_shared_buffer_attach(AAP_SHARED_VEC_OUT, &out), 0);
  ASSERT_EQ(aap_shared_buffer_attach(AAP_SHARED_VEC_IN, &in), 0);
  EXPECT_EQ(aap_shared_buffer_users(AAP_SHARED_VEC_OUT), 2);
  connect();
  openChannel(kChannel, proj::AAPVECEndpoint::kServiceId);
  append({7, 7});
  ASSERT_EQ(vec->send_vec_data(), 0);
  EXPECT_EQ(next().message, (Bytes{7, 7}));
  ASSERT_TRUE(sendRawMsg(kChannel, {1, 2}));
  ASSERT_TRUE(adaptertest::eventually([&] { return iface.calls.load() == 1; }));
  EXPECT_EQ(record(in.words, 8), (Bytes{1, 2}));
}

TEST(VecLayout, AppendAndWalkStayInsideTheBuffer) {
  std::vector<uint32_t> words(64, 0);
  const uint32_t size = 64 * 4;
  aap_vec_buffer_reset(words.data());
  uint8_t data[40] = {};
  // 8 + 4 + 40 = 52, then 52 + 4 + 40 would pass the 64 words.
  EXPECT_EQ(aap_vec_buffer_append(words.data(), size, data, 40), 0);
  EXPECT_EQ(aap_vec_buffer_append(words.data(), size, data, 40), -1);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[4], 52u);

  struct Case {
    const char* name;
    uint32_t count, position, length;
    int first, second;
  } cases[] = {
      {"one record", 1, 8, 5, 1, 0},
      {"count past the buffer", 65, 8, 5, -1, -1},
      {"length past the end", 1, 8, size, -1, -1},
      {"record reaches the end exactly", 1, 8, size - 48, 1, 0},
      {"second record past the end", 2, 8, size - 48, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    words.assign(64, 0);
    words[0] = c.count;
    words[8] = c.length;
    AAP_VecCursor cursor;
    cursor.position = c.position;
    const uint8_t* b = nullptr;
    uint32_t l = 0;
    EXPECT_EQ(aap_vec_buffer_next(words.data(), size, &cursor, &b, &l), c.first);
    if (c.first == 1) {
      EXPECT_EQ(l, c.length);
      EXPECT_LE(b + l, reinterpret_cast<const uint8_t*>(words.data()) + size);
    }
    EXPECT_EQ(aap_vec_buffer_next(words.data(), size, &cursor, &b, &l), c.second);
  }
  // A corrupt write position refuses appends.
  words.assign(64, 0);
  EXPECT_EQ(aap_vec_buffer_append(words.data(), size, data, 1), -1);
}

}  // namespace
