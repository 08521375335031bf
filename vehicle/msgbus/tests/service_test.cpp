/*
 * Checks the client side of the node bus: the texts that the bus object and the plain nbus
 * functions send to the service, the results they return, and how a node list request is paired
 * with its reply. WithService runs a fake service that keeps joined names and received messages.
 * SilentService puts a recording node under the service's name, so a test can let a request time
 * out or forge the reply itself, while a bare ServiceTest starts with no service. Requests that
 * block run on their own thread when the test has to act meanwhile, and their result is read after
 * the join.
 */
#include "helpers.h"

#include <fakebus.h>
#include <hu/clock.h>
#include <hu/clockpump.h>
#include <hu/logcapture.h>
#include <hu/timestill.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace bustest;

namespace {

// Requests made through the bus object start with this declaration; the bodies of the plain
// functions do not.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

class ServiceTest : public BusTest {
 protected:
  // Created before SetUp starts a service, so making the interface must not depend on one running.
  // The fixture owns it.
  std::unique_ptr<INodeBusService> bus{NodeBus::getDefaltServiceInterface()};
};

class WithService : public ServiceTest {
 protected:
  void SetUp() override { ASSERT_EQ(0, svc.start()); }
  nbussim::FakeBusService svc;
  // Needs at least one received message, because back() on an empty vector is undefined; wait with
  // waitReceived first.
  std::string lastText() { return svc.received().back().data; }
};

TEST_F(WithService, RequestTextsAreByteExact) {
  Recorder r;
  std::unique_ptr<NodeAdapter> micom(NodeBus::createLocalNodeAdapter("node.micom", &r));
  NodeAdapter notRunning("node.later", &r);
  EXPECT_EQ(-1, bus->join(&notRunning)) << "not yet run";
  EXPECT_EQ(-1, bus->join(static_cast<NodeAdapter*>(nullptr)));
  EXPECT_EQ(-1, bus->drop(nullptr));
  EXPECT_EQ(-1, bus->setDefaultNode(nullptr));
  ASSERT_EQ(0, micom->run());

  // The type and id pair selects the request: 1/0 joins, 1/1 drops and 0/3 sets the default node.
  // The last name holds the five characters that XML reserves, and each must go out as its entity.
  struct Case {
    std::function<int()> call;
    std::string text;
  } cases[] = {
      {[&] { return bus->join(micom.get()); },
       kDecl + "<nodebus type=\"1\" id=\"0\" node=\"node.micom\"/>"},
      {[&] { return bus->drop("node.micom"); },
       kDecl + "<nodebus type=\"1\" id=\"1\" node=\"node.micom\"/>"},
      {[&] { return bus->setDefaultNode("node.micom"); },
       kDecl + "<nodebus type=\"0\" id=\"3\" node=\"node.micom\"/>"},
      {[&] { return bus->drop("we\"ird<&'>"); },
       kDecl + "<nodebus type=\"1\" id=\"1\" node=\"we&quot;ird&lt;&amp;&apos;&gt;\"/>"},
  };
  // Counts the accepted calls. Waiting for message n before reading lastText ties the text to its
  // own case, and the final count of 4 shows that none of the four refused calls above reached the
  // service.
  size_t n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(0, c.call());
    ASSERT_TRUE(svc.waitReceived(++n));
    EXPECT_EQ(c.text, lastText());
    EXPECT_EQ(1, svc.received().back().type);
  }
  EXPECT_EQ(n, svc.received().size()) << "the refused join sent nothing";
  EXPECT_EQ("node.micom", svc.defaultNode());
}

TEST_F(WithService, NodeListHoldsTheJoinedNames) {
  Recorder ra, rb;
  NodeAdapter a("node.a", &ra), b("node.b", &rb);
  ASSERT_EQ(0, a.run());
  ASSERT_EQ(0, b.run());
  bus->join(&a);
  bus->join(&b);
  // The service handles joins on its own time, so both must have been taken in before the list is
  // asked for.
  ASSERT_TRUE(svc.waitUntil([&] { return svc.joinedLocked().size() == 2; }));
  std::unique_ptr<char[]> list(bus->getNodeList("node.a"));
  std::string text = list.get();
  // The expected text stops at the opening quote of syncid because that value belongs to the
  // single request; the next check resumes at its closing quote.
  EXPECT_EQ(0u, text.find(kDecl + "<nodebus type=\"2\" id=\"2\" node=\"node.a\" syncid=\""));
  EXPECT_NE(std::string::npos, text.find("\"><node>node.a</node><node>node.b</node></nodebus>"));
  EXPECT_TRUE(ra.all().empty()) << "the reply is consumed, not delivered";

  bus->drop("node.a");
  ASSERT_TRUE(svc.waitUntil([&] { return svc.joinedLocked().size() == 1; }));
  list.reset(bus->getNodeList("node.b"));
  EXPECT_NE(std::string::npos, std::string(list.get()).find("><node>node.b</node></nodebus>"));
}

// Joins n names ("node.number.NNNN", 16 characters) through the plain
// function and waits until the service holds them.
std::vector<std::string> joinNames(nbussim::FakeBusService& svc, int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) {
    char name[32];
    snprintf(name, sizeof name, "node.number.%04d", i);
    names.push_back(name);
    // No adapter runs under these names. The service lists what was joined, whether or not a node
    // is listening.
    nbus_join(name, nullptr);
  }
  svc.waitUntil([&] { return svc.joinedLocked().size() == names.size(); });
  return names;
}

std::vector<std::string> listed(const char* text) {
  std::unique_ptr<XMLParser> p(XMLParser::getInstance());
  std::unique_ptr<IXML> x(p->parseXML(text, (int)strlen(text)));
  std::vector<std::string> names;
  // A text that does not parse yields a marker entry, so it cannot be mistaken for a valid list
  // without nodes.
  if (!x || x->kind != XML_NODEBUS) return {"<not a node list>"};
  for (const NodeXML* n : static_cast<NBUSXML*>(x.get())->nodes()) names.push_back(n->name);
  return names;
}

TEST_F(WithService, LongNodeListsComeWhole) {
  Recorder r;
  NodeAdapter asker("node.asker", &r);
  ASSERT_EQ(0, asker.run());
  // An empty bus answers a list without nodes, not the empty text.
  std::unique_ptr<char[]> list(bus->getNodeList("node.asker"));
  EXPECT_NE("", std::string(list.get()));
  EXPECT_EQ(std::vector<std::string>{}, listed(list.get()));
  // 40 names pass 1024 characters, 200 the 4096 bytes of a list buffer.
  for (int n : {40, 200}) {
    SCOPED_TRACE(n);
    // With its tags a name takes 16 + 13 = 29 characters, so 40 names need 1160 and 200 need 5800.
    // The second round joins the first 40 names again, and the comparison below holds only if a
    // repeated join adds no second entry.
    std::vector<std::string> names = joinNames(svc, n);
    ASSERT_EQ(names, svc.joined());
    list.reset(bus->getNodeList("node.asker"));
    EXPECT_EQ(names, listed(list.get()));
  }
}

TEST_F(WithService, ANodeListPastTheMessageBoundIsAFailureNotAnEmptyList) {
  // The bound still admits the plain joins, whose bodies are exactly 2048 bytes, but not the list:
  // 100 names at 29 characters need 2900.
  setProp(NBUS_PROP_MAX_MSG_LEN, "2048");
  Recorder r;
  NodeAdapter asker("node.asker", &r);
  ASSERT_EQ(0, asker.run());
  std::vector<std::string> names = joinNames(svc, 100);
  ASSERT_EQ(names.size(), svc.joined().size());
  hu::LogCapture cap;
  // Installed after the joins, so from here on the caller's time-out runs on virtual time.
  hu::VirtualClock clock;
  std::atomic<bool> done{false};
  std::string result = "unset";
  std::thread caller([&] {
    std::unique_ptr<char[]> list(bus->getNodeList("node.asker"));
    result = list.get();
    done = true;
  });
  ASSERT_TRUE(svc.waitReceived(names.size() + 1)) << "the list request reached the service";
  ASSERT_TRUE(eventually([&] { return cap.contains("nodebus rendering passes 2048"); }));
  // The caller must be asleep before time moves. If the clock were advanced earlier, the deadline
  // would be counted from the later time and, with nobody advancing the clock again, the join
  // below would hang.
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(5000);
  caller.join();
  EXPECT_EQ("", result);
  EXPECT_TRUE(cap.contains("no reply within 5000 ms"));
}

TEST_F(WithService, BroadcastReachesJoinedNodes) {
  Recorder ra, rb;
  NodeAdapter a("node.a", &ra), b("node.b", &rb);
  ASSERT_EQ(0, a.run());
  ASSERT_EQ(0, b.run());
  bus->join(&a);
  bus->join(&b);
  char hello[] = "hello all";
  EXPECT_EQ(-1, bus->broadcast(nullptr, 3));
  // A broadcast travels through the service, which passes it on to the nodes it has joined, so the
  // joins are sent first.
  EXPECT_EQ(0, bus->broadcast(hello, 9, NBUS_MSG_NOTIFY));
  ASSERT_TRUE(ra.waitCount(1));
  ASSERT_TRUE(rb.waitCount(1));
  EXPECT_EQ("hello all", rb.all()[0].data);
  EXPECT_EQ(NBUS_MSG_NOTIFY, rb.all()[0].type);
}

TEST_F(WithService, CastToADeadNodeFailsAndAsksForADrop) {
  Recorder r;
  NodeAdapter live("node.live", &r);
  ASSERT_EQ(0, live.run());
  char data[] = "ping";
  EXPECT_EQ(-1, bus->cast(nullptr, data, 4));
  EXPECT_EQ(-1, bus->cast("node.live", nullptr, 4));
  // The node never joined the bus: a cast goes straight to the named node and needs no entry at
  // the service.
  EXPECT_EQ(0, bus->cast("node.live", data, 4, NBUS_MSG_COMMAND));
  ASSERT_TRUE(r.waitCount(1));
  EXPECT_EQ(NBUS_MSG_COMMAND, r.all()[0].type);
  EXPECT_EQ(0, bus->cast("node.live", data, 4));
  ASSERT_TRUE(r.waitCount(2));
  EXPECT_EQ(NBUS_MSG_XML, r.all()[1].type);
  EXPECT_TRUE(svc.received().empty()) << "delivered casts bypass the service";

  // The failed cast also sends the service a drop for the dead name. Nothing was received up to
  // here, so message 1 must be that drop.
  EXPECT_EQ(-1, bus->cast("node.gone", data, 4));
  ASSERT_TRUE(svc.waitReceived(1));
  EXPECT_EQ(kDecl + "<nodebus type=\"1\" id=\"1\" node=\"node.gone\"/>", lastText());
}

TEST_F(WithService, PlainFunctionsSendTheFixedBodies) {
  EXPECT_EQ(0, nbus_join("node.plain", nullptr));
  ASSERT_TRUE(svc.waitReceived(1));
  std::string body = lastText();
  const std::string xml = "<nodebus type=\"1\" id=\"0\" node=\"node.plain\"/>";
  // The body has a fixed size: a word holding 1, a word holding the text length, the text from
  // byte 8, then zeros. For node.plain the text is 44 characters, so it ends at byte 52 and 1996
  // zeros follow.
  ASSERT_EQ(2048u, body.size());
  EXPECT_EQ(1, svc.received().back().type);
  uint32_t w0, w1;
  memcpy(&w0, body.data(), 4);
  memcpy(&w1, body.data() + 4, 4);
  EXPECT_EQ(1u, w0);
  EXPECT_EQ(xml.size(), w1);
  EXPECT_EQ(xml, body.substr(8, xml.size()));
  EXPECT_EQ(std::string(2048 - 8 - xml.size(), '\0'), body.substr(8 + xml.size()));
  EXPECT_EQ(std::vector<std::string>{"node.plain"}, svc.joined());

  EXPECT_EQ(0, nbus_drop("node.plain", NBUS_DEFAULT_SERVICE));
  ASSERT_TRUE(svc.waitReceived(2));
  EXPECT_TRUE(svc.joined().empty());
  EXPECT_EQ(0, nbus_drop("node.unknown", nullptr)) << "dropping an unknown node is harmless";

  char text[] = "to the service";
  EXPECT_EQ(0, nbus_cast(nullptr, text, 14));
  // The fourth message: one join and two drops came before it. The drop of the unknown node was
  // sent as well, and a null service name reaches the default service.
  ASSERT_TRUE(svc.waitReceived(4));
  EXPECT_EQ("to the service", lastText());
}

// A join that reaches no service (none runs, or another is named) joined
// nothing: it answers -1 with a line naming the service, and once the
// service listens the same join answers 0.
TEST_F(ServiceTest, JoinWithoutAServiceFailsWithALine) {
  Recorder r;
  NodeAdapter micom("node.micom", &r);
  ASSERT_EQ(0, micom.run());
  std::unique_ptr<INodeBusService> custom(NodeBus::getServiceInterface("no.such.service"));
  struct Case {
    const char* what;
    std::function<int()> join;
    std::string line;
  } cases[] = {
      {"join(adapter)", [&] { return bus->join(&micom); },
       "join for \"node.micom\": send to " NBUS_DEFAULT_SERVICE " failed"},
      {"join(node)", [&] { return custom->join(micom.getNode()); },
       "join for \"node.micom\": send to no.such.service failed"},
      {"nbus_join", [] { return nbus_join("node.plain", nullptr); },
       "plain join for \"node.plain\": send to " NBUS_DEFAULT_SERVICE " failed"},
      {"nbus_join(service)", [] { return nbus_join("node.plain", "no.such.service"); },
       "plain join for \"node.plain\": send to no.such.service failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case keeps a line logged by an earlier case from satisfying this
    // one.
    hu::LogCapture cap;
    EXPECT_EQ(-1, c.join());
    EXPECT_TRUE(cap.contains(c.line));
  }
  EXPECT_EQ(-1, nbus_join(nullptr, nullptr)) << "no node, nothing joined";

  nbussim::FakeBusService svc;
  ASSERT_EQ(0, svc.start());
  EXPECT_EQ(0, bus->join(&micom));
  EXPECT_EQ(0, nbus_join("node.plain", nullptr));
  EXPECT_TRUE(svc.waitUntil([&] { return svc.joinedLocked().size() == 2; }));
}

// A service that records requests and never answers.
class SilentService : public ServiceTest {
 protected:
  void SetUp() override {
    setProp(NBUS_PROP_LIST_TIMEOUT, "300");
    ASSERT_EQ(0, service.run());
    ASSERT_EQ(0, node.run());
  }
  // Declared before the adapter that is given its address, so it is destroyed after it. Keep this
  // order, also for nodeRec and node.
  Recorder requests;
  NodeAdapter service{NBUS_DEFAULT_SERVICE, &requests};
  Recorder nodeRec;
  NodeAdapter node{"node.asker", &nodeRec};

  // Sends node.asker a list reply with the given syncid and buffer text. Its one entry,
  // forged.node, would show up in the caller's result if the reply were accepted. A return of 0
  // means that the message was delivered, not that the request took it.
  int sendReply(int syncid, const char* buffer) {
    NBUSXML reply;
    reply.type = 2;
    reply.id = 2;
    reply.setNode("node.asker");
    reply.syncid = syncid;
    snprintf(reply.buffer, sizeof reply.buffer, "%s", buffer);
    reply.addNode("forged.node");
    std::unique_ptr<char[]> text(reply.toXML());
    return NodeNetwork::sendNodeMessage("node.asker", text.get(), strlen(text.get()), 1);
  }
};

// The wait is on the clock seam: measured on the virtual clock, which moves
// only while every thread waits, load cannot stretch it.
TEST_F(SilentService, NoReplyEndsInTheTimeout) {
  hu::VirtualClock clock;
  std::unique_ptr<char[]> list;
  int64_t waitedMs = 0;
  {
    // The call blocks this thread, so the pump has to move the clock meanwhile. It lives only for
    // this block, and the difference in nanoseconds is divided by 1000000 to give virtual
    // milliseconds.
    hu::test::ClockPump pump(clock);
    const int64_t t0 = hu_clock_monotonic_ns();
    list.reset(bus->getNodeList("node.asker"));
    waitedMs = (hu_clock_monotonic_ns() - t0) / 1000000;
  }
  EXPECT_STREQ("", list.get());
  EXPECT_GE(waitedMs, 300);
  EXPECT_LT(waitedMs, 3000) << "not the 5 s default";
  ASSERT_TRUE(requests.waitCount(1));
  std::unique_ptr<XMLParser> p(XMLParser::getInstance());
  std::unique_ptr<IXML> req(p->parseXML(requests.all()[0].data.c_str(), (int)requests.all()[0].data.size()));
  ASSERT_TRUE(req && req->kind == XML_NODEBUS);
  auto* nb = static_cast<NBUSXML*>(req.get());
  EXPECT_EQ(1, nb->type);
  EXPECT_EQ(2, nb->id);
  EXPECT_GT(nb->syncid, 0);
  char expect[16];
  // The buffer repeats syncid as eight hex digits: 26 would give 0x0000001a, ten characters that
  // fit the array with their terminator.
  snprintf(expect, sizeof expect, "0x%08x", (unsigned)nb->syncid);
  EXPECT_STREQ(expect, nb->buffer) << "buffer is the token, not an address";
}

TEST_F(SilentService, TimeOutFollowsTheClockSeam) {
  // Replaces the 300 ms from SetUp although the bus object and the nodes already exist, so the
  // time-out has to be read when the request is made.
  setProp(NBUS_PROP_LIST_TIMEOUT, "5000");
  hu::VirtualClock clock;
  std::atomic<bool> done{false};
  std::string result = "unset";
  std::thread asker([&] {
    std::unique_ptr<char[]> list(bus->getNodeList("node.asker"));
    result = list.get();
    done = true;
  });
  ASSERT_TRUE(requests.waitCount(1));
  ASSERT_TRUE(clock.wait_sleepers(1));
  clock.advance_ms(4999);
  // Expected to run out its bound: a caller that woke too early needs some real time to set done,
  // and checking at once could overlook it.
  EXPECT_FALSE(eventually([&] { return done.load(); }, 200)) << "ended before its deadline";
  clock.advance_ms(1);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  asker.join();
  EXPECT_EQ("", result);
}

TEST_F(SilentService, ForgedRepliesChangeNothing) {
  hu::LogCapture cap;
  std::string result = "unset";
  std::thread asker([&] {
    std::unique_ptr<char[]> list(bus->getNodeList("node.asker"));
    result = list.get();
  });
  ASSERT_TRUE(requests.waitCount(1));
  std::unique_ptr<XMLParser> p(XMLParser::getInstance());
  std::unique_ptr<IXML> req(p->parseXML(requests.all()[0].data.c_str(), (int)requests.all()[0].data.size()));
  ASSERT_TRUE(req && req->kind == XML_NODEBUS);
  int token = static_cast<NBUSXML*>(req.get())->syncid;
  char other[16];
  snprintf(other, sizeof other, "0x%08x", (unsigned)(token + 1));
  // This reply is consistent in itself, its buffer matching its syncid, and fails because no
  // request has that number. The next has the right number but another buffer, so both fields have
  // to match.
  EXPECT_EQ(0, sendReply(token + 1, other));          // unknown token
  EXPECT_EQ(0, sendReply(token, "0x7ffc12345678"));  // right syncid, wrong buffer
  // Neither reply ends the request; the real 300 ms time-out does.
  asker.join();
  EXPECT_EQ("", result);
  // The node handles the replies on its own thread, maybe after the request ended.
  EXPECT_TRUE(eventually([&] { return cap.find("unknown token").size() >= 2; }));
  EXPECT_EQ(2u, cap.find("unknown token").size());
  EXPECT_TRUE(nodeRec.all().empty()) << "forged replies are never delivered";
}

TEST_F(SilentService, AReplyThatCannotBeRenderedWholeIsAFailure) {
  // Apostrophes come raw in a text and go out as &apos;: the node takes the
  // reply, whose rendering then passes the bound.
  setProp(NBUS_PROP_MAX_MSG_LEN, "2048");
  hu::LogCapture cap;
  std::string result = "unset";
  std::thread asker([&] {
    std::unique_ptr<char[]> list(bus->getNodeList("node.asker"));
    result = list.get();
  });
  ASSERT_TRUE(requests.waitCount(1));
  const std::string sent = requests.all()[0].data;
  std::unique_ptr<XMLParser> p(XMLParser::getInstance());
  std::unique_ptr<IXML> req(p->parseXML(sent.c_str(), (int)sent.size()));
  ASSERT_TRUE(req && req->kind == XML_NODEBUS);
  auto* nb = static_cast<NBUSXML*>(req.get());
  std::string reply = kDecl + "<nodebus type=\"2\" id=\"2\" node=\"node.asker\" syncid=\"" +
                      std::to_string(nb->syncid) + "\" buffer=\"" + nb->buffer + "\">";
  // A raw entry takes 10 + 13 = 23 characters, 690 for all 30. Rendered, an apostrophe grows to 6
  // characters and an entry to 73, which makes 2190 and passes the bound of 2048. The syncid and
  // buffer are copied from the request so that the reply is accepted and gets as far as rendering.
  for (int i = 0; i < 30; i++) reply += "<node>" + std::string(10, '\'') + "</node>";
  reply += "</nodebus>";
  ASSERT_LT(reply.size(), 2048u);
  EXPECT_EQ(0, NodeNetwork::sendNodeMessage("node.asker", reply.data(), (unsigned)reply.size(), 1));
  asker.join();
  EXPECT_EQ("", result);
  EXPECT_TRUE(cap.contains("nodebus rendering passes 2048"));
  EXPECT_TRUE(cap.contains("the reply could not be rendered whole")) << "not the time-out";
}

TEST_F(ServiceTest, FailedControlSendsAreLoggedNotReported) {
  hu::LogCapture cap;
  char data[] = "x";
  EXPECT_EQ(0, bus->drop("node.a"));
  EXPECT_EQ(0, bus->setDefaultNode("node.a"));
  EXPECT_EQ(0, bus->broadcast(data, 1));
  // Counted before the cast below, because a failed cast asks the service for a drop and could add
  // a line of its own.
  EXPECT_EQ(3u, cap.find("send to " NBUS_DEFAULT_SERVICE " failed").size());
  EXPECT_EQ(-1, bus->cast("node.none", data, 1)) << "an undelivered cast is reported";
}

// Virtual time stands still: a call that waited out the list time-out
// anyway would never return, whatever the load.
TEST_F(ServiceTest, NodeListWithoutAServiceReturnsAtOnce) {
  hu::VirtualClock clock;
  std::unique_ptr<char[]> list;
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] { list.reset(bus->getNodeList("node.nobody")); }))
      << "waited for time";
  // The empty text stands for a failed request; a bus without nodes answers with a list document
  // instead.
  EXPECT_STREQ("", list.get());
}

}  // namespace
