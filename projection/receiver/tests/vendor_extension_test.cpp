// Vendor extension: raw bytes both ways over a link, and what the head
// unit's configuration makes it announce.
#include <aap/aap_vec_endpoint.h>
#include <hu/logcapture.h>

#include <cstring>

#include "link_fixture.h"

using namespace proj;
using namespace projtest;

namespace {

// The link test opens this channel for service id 13; the two numbers are independent of each
// other.
constexpr uint8_t kChannel = 12;

// Clearing the record first leaves every name slot that is not filled as an empty string. snprintf
// cuts an overlong name and still ends it with a NUL, so an unterminated field has to be made by
// hand after this call.
AAP_VECService service(const char* name, std::vector<const char*> apps) {
  AAP_VECService s;
  memset(&s, 0, sizeof(s));
  snprintf(s.service_name, sizeof(s.service_name), "%s", name);
  // The count is the full size of the list, while the loop below stops at AAP_MAX_VEC_APPS names.
  s.num_apps = static_cast<uint32_t>(apps.size());
  for (size_t i = 0; i < apps.size() && i < AAP_MAX_VEC_APPS; i++) {
    snprintf(s.app_names[i], sizeof(s.app_names[i]), "%s", apps[i]);
  }
  return s;
}

// A configuration listing any number of services (the record holds one).
class ListedServices : public AAPConfigurations {
 public:
  // The parameter has the member's name: inside the parentheses it is the parameter that is moved
  // from. The base gets no head-unit record, so the services come from the override below.
  explicit ListedServices(std::vector<AAP_VECService> services)
      : AAPConfigurations(nullptr), services(std::move(services)) {}
  // The pointer handed out leads into the vector, so this object must stay alive and its list
  // unchanged while the pointer is in use. An empty list still returns 0, which means a failing
  // init() has to go by the count and not by the status.
  uint32_t aap_config_get_vec_details(uint32_t* count, AAP_VECService** out) override {
    *count = static_cast<uint32_t>(services.size());
    *out = services.empty() ? nullptr : services.data();
    return 0;
  }
  std::vector<AAP_VECService> services;
};

// Runs the announcement into an empty response, so exactly one entry with id 13 must come out. The
// checks are EXPECT because gtest's ASSERT cannot be used in a function that returns a value. The
// result is a copy, as the response ends with the call.
projproto::VendorExtensionService announced(AAPVECEndpoint& e) {
  projproto::ServiceDiscoveryResponse r;
  e.addDiscoveryInfo(&r);
  EXPECT_EQ(r.services_size(), 1);
  EXPECT_EQ(r.services(0).id(), 13);
  EXPECT_TRUE(r.services(0).has_vendor_extension_service());
  return r.services(0).vendor_extension_service();
}

std::vector<std::string> names(const projproto::VendorExtensionService& v) {
  return {v.package_names().begin(), v.package_names().end()};
}

class VendorExtensionLink : public LinkFixture {
 protected:
  // Must stay above vec, whose initializer takes its address; members are built in the order they
  // are declared.
  ListedServices config{{service("com.example.ext", {"com.example.app"})}};
  AAPVECEndpoint vec{&rx->router(), &config};
  // Owned by the shared_ptr made in SetUp from then on, so the fixture must not delete it.
  VendorEvents* events = new VendorEvents(&log);

  void SetUp() override {
    LinkFixture::SetUp();
    // A fatal failure here makes gtest skip the test body, so no test runs on an endpoint without
    // its configuration.
    ASSERT_EQ(vec.init(), 0);
    vec.registerCallbacks(shared_ptr<IVendorExtensionCallbacks>(events));
    ASSERT_TRUE(rx->registerService(&vec));
  }
};

TEST_F(VendorExtensionLink, BytesPassBothWaysAsTheyAre) {
  connect();
  // Registering the service is not enough to be connected; that takes the open channel.
  EXPECT_FALSE(vec.isConnected());
  openChannel(kChannel, 13);
  EXPECT_TRUE(vec.isConnected());

  // Whatever arrives is handed on whole, its first two bytes included; a
  // type the other endpoints would not know is no reason to answer.
  const std::vector<Bytes> inbound = {
      {0x01, 0x02, 0x03}, {0x00, 0xFF}, {0x80, 0x01, 0xAA, 0x55}, {0x7F}, pattern(20000, 3)};
  // The blocks include one of a single byte, too short to hold a two-byte message type, and one of
  // 20000 bytes.
  for (const Bytes& b : inbound) ASSERT_TRUE(sendRawMsg(kChannel, b));
  EXPECT_TRUE(nothingPendingBeforePing());
  EXPECT_EQ(log.dataBlocks(), inbound);
  EXPECT_TRUE(log.has("vec:3"));

  const Bytes out = {0x10, 0x20, 0x30, 0x40, 0x50};
  // No message type is put in front: the phone must get exactly these five bytes.
  vec.sendData(out.data(), static_cast<uint32_t>(out.size()));
  FakePhone::Received r = next();
  EXPECT_EQ(r.channel, kChannel);
  EXPECT_TRUE(r.flags & fakephone::kFlagEncrypted);
  EXPECT_EQ(r.message, out);

  ASSERT_TRUE(phone->sendMessage(kChannel, fakephone::channelCloseNotification(), true, true));
  // The close is handled on the other side of the link, so the test waits for it; sending at once
  // could still find the channel open.
  ASSERT_TRUE(waitFor([&] { return !vec.isConnected(); }));
  // With the channel closed the same call must put nothing on the link.
  vec.sendData(out.data(), static_cast<uint32_t>(out.size()));
  EXPECT_TRUE(nothingPendingBeforePing());
}

TEST_F(VendorExtensionLink, DiscoveryOverTheLinkNamesTheService) {
  connect();
  projproto::ServiceDiscoveryRequest req;
  req.set_device_name("Phone");
  ASSERT_TRUE(send(0, MSG_SERVICE_DISCOVERY_REQUEST, req));
  auto resp = expect<projproto::ServiceDiscoveryResponse>(0, MSG_SERVICE_DISCOVERY_RESPONSE);
  // Without this flag the test would pass when the response has no service 13, since the checks in
  // the loop would never run.
  bool found = false;
  for (const auto& s : resp.services()) {
    if (s.id() != 13) continue;
    found = true;
    EXPECT_EQ(s.vendor_extension_service().service_name(), "com.example.ext");
    EXPECT_EQ(names(s.vendor_extension_service()), (std::vector<std::string>{"com.example.app"}));
  }
  EXPECT_TRUE(found);
}

// serviceCount() gives the full number of configured services, while the announcement carries just
// the first: the first case counts 2 and announces first.ext.
TEST(VendorExtensionDiscovery, FirstConfiguredServiceOnly) {
  struct Case {
    const char* name;
    std::vector<AAP_VECService> services;
    std::string serviceName;
    std::vector<std::string> apps;
  } cases[] = {
      {"two services",
       {service("first.ext", {"a.one", "a.two"}), service("second.ext", {"b.one"})},
       "first.ext",
       {"a.one", "a.two"}},
      {"no apps", {service("lonely.ext", {})}, "lonely.ext", {}},
      {"names as UTF-8", {service("caf\xE9.ext", {"a\xC3\x28"})}, "caf\xEF\xBF\xBD.ext",
       {"a\xEF\xBF\xBD("}},
      {"five apps",
       {service("full.ext", {"1", "2", "3", "4", "5"})},
       "full.ext",
       {"1", "2", "3", "4", "5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListedServices config(c.services);
    // Reading the configuration and building the announcement work without a router.
    AAPVECEndpoint e(nullptr, &config);
    ASSERT_EQ(e.init(), 0);
    EXPECT_EQ(e.serviceCount(), c.services.size());
    auto v = announced(e);
    // Bytes that are not valid UTF-8 come out as U+FFFD (EF BF BD). E9 opens a sequence that the
    // following '.' cannot continue, so that one byte is replaced. C3 is likewise replaced, and
    // the 28 after it stays as '('.
    EXPECT_EQ(v.service_name(), c.serviceName);
    EXPECT_EQ(names(v), c.apps);
  }
}

TEST(VendorExtensionDiscovery, RecordFieldsAreBoundedByTheirArrays) {
  // A count beyond the array and a name that fills its field without an end.
  AAP_VECService s = service("x", {"p", "q"});
  s.num_apps = 1000;
  // Overwrites the terminating NUL too, so the reader has to stop at the end of the 128-byte
  // field.
  memset(s.service_name, 'n', sizeof(s.service_name));
  memset(s.app_names[4], 'z', sizeof(s.app_names[4]));
  ListedServices config({s});
  AAPVECEndpoint e(nullptr, &config);
  ASSERT_EQ(e.init(), 0);
  // Capturing starts after init(), so the line about 1000 apps has to come from building the
  // announcement.
  hu::LogCapture logs;
  auto v = announced(e);
  EXPECT_EQ(v.service_name(), std::string(128, 'n'));
  // Fatal, because the indexed reads below need that many entries.
  ASSERT_EQ(v.package_names_size(), AAP_MAX_VEC_APPS);
  EXPECT_EQ(v.package_names(1), "q");
  // An empty slot within the bound is announced as an empty name, not left out.
  EXPECT_EQ(v.package_names(2), "");
  EXPECT_EQ(v.package_names(4), std::string(128, 'z'));
  EXPECT_TRUE(logs.contains("lists 1000 apps"));
}

TEST(VendorExtensionInit, ConfigurationDecides) {
  // No configuration: nothing to read, not a failure.
  AAPVECEndpoint unconfigured(nullptr, nullptr);
  EXPECT_EQ(unconfigured.init(), 0);
  // A configuration with no service fails.
  ListedServices none({});
  AAPVECEndpoint empty(nullptr, &none);
  EXPECT_EQ(empty.init(), -1);
  EXPECT_EQ(empty.serviceCount(), 0u);
  // A count without an array is no service either.
  struct CountOnly : AAPConfigurations {
    CountOnly() : AAPConfigurations(nullptr) {}
    uint32_t aap_config_get_vec_details(uint32_t* count, AAP_VECService** out) override {
      *count = 1;
      *out = nullptr;
      return 0;
    }
  } countOnly;
  AAPVECEndpoint dangling(nullptr, &countOnly);
  EXPECT_EQ(dangling.init(), -1);
  // A failed init() does not keep the service out of discovery: announced() still finds entry 13,
  // but with no name set.
  EXPECT_EQ(announced(dangling).has_service_name(), false);
  // The head-unit record through the stock accessors: one service or none.
  AAP_HUAttributes attrs;
  memset(&attrs, 0, sizeof(attrs));
  AAPConfigurations stock(&attrs);
  AAPVECEndpoint fromRecord(nullptr, &stock);
  // The cleared record has a service count of 0, which fails like the empty list above.
  EXPECT_EQ(fromRecord.init(), -1);
  attrs.num_vec_services = 1;
  attrs.vec_services[0] = service("rec.ext", {"rec.app"});
  // The configuration reads the record through its pointer, so the later change is seen, and
  // init() can succeed after an earlier failure.
  EXPECT_EQ(fromRecord.init(), 0);
  auto v = announced(fromRecord);
  EXPECT_EQ(v.service_name(), "rec.ext");
  EXPECT_EQ(names(v), (std::vector<std::string>{"rec.app"}));
}

// Without callbacks the bytes are dropped with a log line and nothing is
// answered.
TEST(VendorExtensionRaw, WithoutCallbacksDataIsDroppedAndLogged) {
  WiredReceiver w;
  ListedServices config({service("x", {})});
  AAPVECEndpoint e(&w.router(), &config);
  ASSERT_TRUE(w.router().registerService(&e));
  // No phone opens the channel here, so the mapping, the channel registration and the open notice
  // are done by hand.
  w.router().setupMapping(13, 4);
  w.cm().registerChannel(4, 0);
  e.onChannelOpened(4);
  hu::LogCapture logs;
  shared_ptr<IoBuffer> m(new IoBuffer(3));
  memcpy(m->data(), "\x01\x02\x03", 3);
  EXPECT_EQ(w.router().routeMessage(4, m), STATUS_INVALID_SERVICE);
  EXPECT_TRUE(logs.contains("no callbacks"));
  // Nothing went out: the next frame is our own marker.
  static const uint8_t marker[2] = {0xAB, 0xCD};
  // Queued after the routed message, so an answer to that message would come out first and its
  // payload would not match.
  ASSERT_EQ(w.cm().queueOutgoing(4, false, marker, 2, false), STATUS_SUCCESS);
  IoBuffer out;
  ASSERT_TRUE(nextFrame(w.cm(), &out));
  EXPECT_EQ(decodeOne(out).payload, Bytes(marker, marker + 2));
  // With callbacks their result is the router's.
  EventLog log;
  auto* cb = new VendorEvents(&log);
  // An arbitrary value that routeMessage must return unchanged.
  cb->result = 5;
  e.registerCallbacks(shared_ptr<IVendorExtensionCallbacks>(cb));
  EXPECT_EQ(w.router().routeMessage(4, m), 5);
  // One block, although the message was routed twice: the delivery dropped earlier is not made up
  // for once callbacks exist.
  EXPECT_EQ(log.dataBlocks(), (std::vector<Bytes>{{0x01, 0x02, 0x03}}));
}

}  // namespace
