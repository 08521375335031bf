// Router: channel open and close, routing, unexpected-message answers.
#include <hu/logcapture.h>
#include <projproto/control.pb.h>

#include "support.h"

using namespace proj;
using namespace projtest;
using fakephone::encodeFrame;
using fakephone::WireFrame;

namespace {

// A receiver with a live TLS session, talking to the phone's TLS server.
class RouterTest : public ::testing::Test {
 protected:
  // The order matters: the handshake and the peer check have to succeed before the channel manager
  // is given the TLS session, because the tests exchange encrypted frames from their first message
  // on.
  void SetUp() override {
    ASSERT_TRUE(tls.init());
    ASSERT_EQ(tls.handshake(), 1);
    ASSERT_EQ(tls.ssl.verifyPeer(), STATUS_SUCCESS);
    w.cm().setSslWrapper(&tls.ssl);
    ASSERT_TRUE(w.router().registerService(&media));
  }

  // Encrypts a message as the phone, frames it and feeds it to the receiver. The returned status
  // is that of handling the message, so a test can compare the router's verdict directly, for
  // example STATUS_INVALID_SERVICE for an open without an endpoint.
  MessageStatus fromPhone(uint8_t ch, const Bytes& msg, bool control) {
    const uint8_t flags = FRAG_UNFRAGMENTED | FLAG_ENCRYPTED | (control ? FLAG_CONTROL : 0);
    Bytes wire = encodeFrame(ch, flags, tls.phone->encrypt(msg));
    return w.rx->queueIncoming(wire.data(), wire.size());
  }
  // The request travels on the very channel it asks to open. The service is an int so that a test
  // can ask for ids beyond 8 bits.
  MessageStatus openChannel(uint8_t ch, int service) {
    return fromPhone(ch, fakephone::channelOpenRequest(0, service), true);
  }
  // Next frame to the phone, payload decrypted.
  bool toPhone(WireFrame* f) {
    IoBuffer out;
    if (!nextFrame(w.cm(), &out)) return false;
    *f = decodeOne(out);
    if (f->flags & FLAG_ENCRYPTED) {
      Bytes plain;
      // TLS records have to be decrypted in the order they were made. A test that took a frame
      // from the queue without passing it through here would break the decryption of the following
      // ones.
      if (!tls.phone->decrypt(f->payload.data(), f->payload.size(), &plain)) return false;
      f->payload = plain;
    }
    return true;
  }
  // Proves that nothing else was queued: the next frame is a marker.
  void expectNothingQueued() {
    static const uint8_t marker[3] = {0xAB, 0xCD, 0xEF};
    // The marker goes out on channel 0, so the check also works once the test's own channel is
    // closed. It is read back at once and leaves nothing behind for later steps.
    ASSERT_EQ(w.cm().queueOutgoing(0, false, marker, 3), STATUS_SUCCESS);
    WireFrame f;
    ASSERT_TRUE(toPhone(&f));
    EXPECT_EQ(f.channel, 0);
    EXPECT_EQ(f.payload, Bytes(marker, marker + 3));
  }
  // Checks that a frame is a whole, encrypted control message carrying an open response, then
  // returns the status in it. It uses EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  int openResponseStatus(const WireFrame& f) {
    EXPECT_EQ(f.frag(), FRAG_UNFRAGMENTED);
    EXPECT_TRUE(f.flags & FLAG_CONTROL);
    EXPECT_TRUE(f.flags & FLAG_ENCRYPTED);
    EXPECT_EQ(fakephone::messageType(f.payload), MSG_CHANNEL_OPEN_RESPONSE);
    projproto::ChannelOpenResponse resp;
    EXPECT_TRUE(fakephone::parseBody(f.payload, &resp));
    return resp.status();
  }

  // Declaration order counts here. The receiver keeps a pointer to tls.ssl, so tls comes first and
  // outlives it; media takes its router from w and therefore comes last.
  TlsPair tls;
  WiredReceiver w;
  RecordingEndpoint media{&w.router(), 4};
};

TEST_F(RouterTest, OpenOnNewChannelThenRouteToTheEndpoint) {
  EXPECT_EQ(openChannel(3, 4), STATUS_SUCCESS);
  WireFrame f;
  ASSERT_TRUE(toPhone(&f));
  EXPECT_EQ(f.channel, 3);
  EXPECT_EQ(openResponseStatus(f), 0);
  // An open has to be recorded in three places that must agree: the endpoint's own state, the
  // router's channel-to-service mapping and the channel manager's registration.
  EXPECT_TRUE(media.isChannelOpen());
  EXPECT_EQ(media.channelId(), 3);
  EXPECT_EQ(w.router().channelMapping(3), 4);
  EXPECT_TRUE(w.cm().isRegistered(3));

  // The first two bytes are the message type, high byte first: 0x80, 0x01 is 0x8001. The endpoint
  // is told the type and still gets the whole message, those two bytes included.
  const Bytes msg = {0x80, 0x01, 1, 2, 3};
  EXPECT_EQ(fromPhone(3, msg, false), STATUS_SUCCESS);
  auto msgs = media.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].channel, 3);
  EXPECT_EQ(msgs[0].type, 0x8001);
  EXPECT_EQ(msgs[0].bytes, msg);

  // The endpoint sends back on its channel, encrypted.
  ASSERT_EQ(media.queueOutgoing(msg.data(), msg.size()), STATUS_SUCCESS);
  ASSERT_TRUE(toPhone(&f));
  EXPECT_EQ(f.channel, 3);
  // Messages from an endpoint go out without the control flag, unlike the open response before.
  EXPECT_EQ(f.flags & FLAG_CONTROL, 0);
  EXPECT_EQ(f.payload, msg);
}

// Notes, when told its channel opened, whether the phone could already
// read the answer to the open.
class OpenWatcher : public RecordingEndpoint {
 public:
  OpenWatcher(MessageRouter* r, uint8_t id, ChannelManager* cm) : RecordingEndpoint(r, id), mCm(cm) {}
  void onChannelOpened(uint8_t ch) override {
    // Has to be read before the base class call and while the router is still in this hook. If the
    // answer had been queued first, the queue would not be empty and this would store 1.
    answerOut = !mCm->isOutgoingEmpty(ch);
    // The base class still has to run, as it records the channel; without it the endpoint would
    // not count as open and its later send would be refused.
    RecordingEndpoint::onChannelOpened(ch);
  }
  // -1 means the hook has not run, 0 that no answer was waiting, 1 that one was. The start value
  // makes the comparison with 0 fail if the hook is not called at all.
  std::atomic<int> answerOut{-1};

 private:
  ChannelManager* mCm;
};

// An endpoint is open before the answer to the phone's open is queued: what
// the head unit sends once the phone has the answer goes out, after it,
// rather than being dropped as if the channel were still closed.
TEST_F(RouterTest, EndpointIsOpenBeforeThePhoneHasTheAnswer) {
  OpenWatcher browser(&w.router(), 5, &w.cm());
  ASSERT_TRUE(w.router().registerService(&browser));
  ASSERT_EQ(openChannel(6, 5), STATUS_SUCCESS);
  EXPECT_EQ(browser.answerOut.load(), 0) << "the answer was out while the endpoint was closed";
  WireFrame f;
  ASSERT_TRUE(toPhone(&f));
  EXPECT_EQ(f.channel, 6);
  EXPECT_EQ(openResponseStatus(f), 0);
  const uint8_t request[3] = {0x80, 0x05, 1};
  // Sent as soon as the phone has the answer, with no further step on the head unit's side in
  // between.
  ASSERT_EQ(browser.queueOutgoing(request, 3), STATUS_SUCCESS);
  ASSERT_TRUE(toPhone(&f));
  EXPECT_EQ(f.channel, 6);
  EXPECT_EQ(f.payload, Bytes(request, request + 3));
  expectNothingQueued();
}

TEST_F(RouterTest, OpenOnMappedChannelIsRefusedWithAnAnswer) {
  ASSERT_EQ(openChannel(3, 4), STATUS_SUCCESS);
  WireFrame f;
  ASSERT_TRUE(toPhone(&f));
  // Service 5 gets a real endpoint, so that the refusal can only be caused by channel 3 being in
  // use and not by a missing service.
  RecordingEndpoint other(&w.router(), 5);
  ASSERT_TRUE(w.router().registerService(&other));
  EXPECT_EQ(openChannel(3, 5), STATUS_INVALID_CHANNEL);
  ASSERT_TRUE(toPhone(&f));
  EXPECT_EQ(f.channel, 3);
  // The status given to the caller is also the one the phone reads. An answer is possible because
  // channel 3 is already open for service 4, which keeps it.
  EXPECT_EQ(openResponseStatus(f), STATUS_INVALID_CHANNEL);
  EXPECT_EQ(w.router().channelMapping(3), 4);
  EXPECT_FALSE(other.isChannelOpen());
}

TEST_F(RouterTest, RefusedOpensOnNewChannelsGetNoAnswer) {
  // A null logLine means that the log is not checked for that case. 1000 is more than an 8-bit
  // service id can hold, and 255 is an id that registerService() refuses as well.
  struct Case {
    const char* name;
    int service;
    MessageStatus result;
    const char* logLine;
  } cases[] = {
      {"no endpoint", 6, STATUS_INVALID_SERVICE, nullptr},
      {"service 255", 255, STATUS_INVALID_SERVICE, "Failed to notify channel open channel:9 service:255"},
      {"service out of range", 1000, STATUS_INVALID_SERVICE, nullptr},
      {"endpoint already open elsewhere", 4, STATUS_CHANNEL_ALREADY_OPEN, nullptr},
  };
  media.onChannelOpened(3);  // as if open on channel 3 already
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hu::LogCapture log;
    EXPECT_EQ(openChannel(9, c.service), c.result);
    // A refused open must leave no trace, neither a mapping nor a registered channel. Otherwise
    // the next case, which uses channel 9 again, would meet a channel already in use.
    EXPECT_EQ(w.router().channelMapping(9), kNoService);
    EXPECT_FALSE(w.cm().isRegistered(9));
    if (c.logLine) {
      EXPECT_TRUE(log.contains(c.logLine));
    }
    expectNothingQueued();
  }
  // The failed attempt to open service 4 on channel 9 must not move the endpoint away from channel
  // 3.
  EXPECT_EQ(media.channelId(), 3);
}

TEST_F(RouterTest, CloseNotifications) {
  // Mapped, but the endpoint never saw the open: it refuses the close.
  w.router().setupMapping(4, 7);
  // Mapping and registration are made by hand, which skips the endpoint's open hook. When the
  // endpoint refuses the close, both are left as they were, so the test has to undo them itself
  // before it goes on.
  w.cm().registerChannel(7, 0);
  EXPECT_EQ(fromPhone(7, fakephone::channelCloseNotification(), true), STATUS_INTERNAL_ERROR);
  EXPECT_EQ(w.router().channelMapping(7), 4);
  EXPECT_TRUE(w.cm().isRegistered(7));
  w.router().setupMapping(kNoService, 7);
  w.cm().unregisterChannel(7);

  ASSERT_EQ(openChannel(3, 4), STATUS_SUCCESS);
  WireFrame f;
  ASSERT_TRUE(toPhone(&f));
  // A close by the phone takes effect at once in the endpoint, the mapping and the channel
  // manager. It is not answered, as the check for an empty queue below shows.
  EXPECT_EQ(fromPhone(3, fakephone::channelCloseNotification(), true), STATUS_SUCCESS);
  EXPECT_FALSE(media.isChannelOpen());
  EXPECT_EQ(w.router().channelMapping(3), kNoService);
  EXPECT_FALSE(w.cm().isRegistered(3));
  // A closed endpoint sends nothing.
  const uint8_t b[2] = {1, 2};
  EXPECT_EQ(media.queueOutgoing(b, 2), STATUS_INVALID_CHANNEL);
  expectNothingQueued();
  // Closing an unmapped channel, and a close that does not parse.
  EXPECT_EQ(fromPhone(3, fakephone::channelCloseNotification(), true), STATUS_INVALID_CHANNEL);
  hu::LogCapture log;
  // 0xFF starts a varint that never ends, and 0x08 in the next message is a field tag without its
  // value, so neither body can be parsed. Both come back as STATUS_INVALID_CHANNEL.
  EXPECT_EQ(fromPhone(3, Bytes{0, 9, 0xFF}, true), STATUS_INVALID_CHANNEL);
  EXPECT_EQ(fromPhone(3, Bytes{0, 7, 0x08}, true), STATUS_INVALID_CHANNEL);
  EXPECT_TRUE(log.contains("Failed to parse proto at"));
}

TEST_F(RouterTest, HeadUnitCloseUnregistersOnceTheNotificationIsOut) {
  ASSERT_EQ(openChannel(3, 4), STATUS_SUCCESS);
  WireFrame f;
  ASSERT_TRUE(toPhone(&f));
  // A message queued before the close still goes out, and before it.
  const uint8_t before[3] = {0x80, 0x01, 7};
  ASSERT_EQ(media.queueOutgoing(before, 3), STATUS_SUCCESS);
  EXPECT_TRUE(w.router().closeChannel(3));
  // The first call already removed the mapping, so a second close finds nothing to close and
  // queues no second notification.
  EXPECT_FALSE(w.router().closeChannel(3));
  EXPECT_FALSE(media.isChannelOpen());
  EXPECT_EQ(w.router().channelMapping(3), kNoService);
  // Nothing more is taken on the closing channel.
  EXPECT_EQ(w.cm().queueOutgoing(3, false, before, 3), STATUS_INVALID_CHANNEL);
  // The router forgets the channel at once, but the channel manager keeps it registered while
  // frames are waiting. Unregistering it right away would lose the queued message and the
  // notification.
  EXPECT_TRUE(w.cm().isRegistered(3));
  EXPECT_FALSE(w.cm().isOutgoingEmpty(3));
  ASSERT_TRUE(toPhone(&f));
  EXPECT_EQ(f.payload, Bytes(before, before + 3));
  // One of the two frames is out and the notification is still waiting, so the channel must still
  // be there.
  EXPECT_TRUE(w.cm().isRegistered(3));
  ASSERT_TRUE(toPhone(&f));
  EXPECT_EQ(f.channel, 3);
  EXPECT_TRUE(f.flags & FLAG_CONTROL);
  // The notification is just its two-byte type, with an empty body.
  EXPECT_EQ(f.payload, (Bytes{0, MSG_CHANNEL_CLOSE_NOTIFICATION}));
  // Gone once its last frame was taken: the phone may open it again.
  EXPECT_FALSE(w.cm().isRegistered(3));
  EXPECT_TRUE(w.cm().isOutgoingEmpty(3));
  ASSERT_EQ(openChannel(3, 4), STATUS_SUCCESS);
  ASSERT_TRUE(toPhone(&f));
  EXPECT_EQ(openResponseStatus(f), 0);
  EXPECT_TRUE(media.isChannelOpen());
  expectNothingQueued();
}

TEST_F(RouterTest, UnregisteredServiceIsClosedAndGone) {
  ASSERT_EQ(openChannel(3, 4), STATUS_SUCCESS);
  WireFrame f;
  ASSERT_TRUE(toPhone(&f));
  // Nothing queued: the channel goes at once with its notification taken.
  EXPECT_TRUE(w.router().unregisterService(&media));
  // The service slot was emptied by the first call, so the second finds nothing to remove.
  EXPECT_FALSE(w.router().unregisterService(&media));
  EXPECT_EQ(w.router().service(4), nullptr);
  EXPECT_FALSE(media.isChannelOpen());
  ASSERT_TRUE(toPhone(&f));
  EXPECT_EQ(f.payload, (Bytes{0, MSG_CHANNEL_CLOSE_NOTIFICATION}));
  EXPECT_FALSE(w.cm().isRegistered(3));
  // What the phone sent before it read the close is dropped, not a framing
  // error; its reopen finds no endpoint.
  const size_t routed = media.count();
  // The endpoint is gone and so is the mapping, which is why this gives STATUS_INVALID_CHANNEL,
  // while the open request two lines on gives STATUS_INVALID_SERVICE. The unchanged count shows
  // that neither message reached the old endpoint.
  EXPECT_EQ(fromPhone(3, Bytes{0x80, 0x01}, false), STATUS_INVALID_CHANNEL);
  EXPECT_TRUE(w.cm().isRunning());
  EXPECT_EQ(openChannel(3, 4), STATUS_INVALID_SERVICE);
  EXPECT_EQ(media.count(), routed);
  expectNothingQueued();
  // A channel never opened: nothing to close.
  ASSERT_TRUE(w.router().registerService(&media));
  // Succeeds like the first removal, but as no channel was open, no close notification is queued.
  EXPECT_TRUE(w.router().unregisterService(&media));
  expectNothingQueued();
}

TEST_F(RouterTest, UnexpectedMessagesAreAnsweredOnTheirChannel) {
  ASSERT_EQ(openChannel(3, 4), STATUS_SUCCESS);
  WireFrame f;
  ASSERT_TRUE(toPhone(&f));
  // Just the first case has the endpoint report an unexpected message. In the other three its
  // result is success, so the answer must come from the router itself.
  struct Case {
    const char* name;
    Bytes msg;
    bool control;
    MessageStatus endpointResult;
  } cases[] = {
      {"type the endpoint does not know", {0x80, 0x99, 1}, false, STATUS_UNEXPECTED_MESSAGE},
      {"message shorter than its type", {0x80}, false, STATUS_SUCCESS},
      {"open response from the phone", {0, 8, 0x08, 0x00}, true, STATUS_SUCCESS},
      {"other control type", {0, 0x33}, true, STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hu::LogCapture log;
    media.result = c.endpointResult;
    fromPhone(3, c.msg, c.control);
    ASSERT_TRUE(toPhone(&f));
    EXPECT_EQ(f.channel, 3);
    // The control flag is clear even where the message being answered was a control message;
    // comparing the whole flag byte checks that.
    EXPECT_EQ(f.flags, FRAG_UNFRAGMENTED | FLAG_ENCRYPTED);
    // The answer is type 0x00FF with no body, high byte first.
    EXPECT_EQ(f.payload, (Bytes{0x00, 0xFF}));
    EXPECT_TRUE(log.contains("Sending unexpected message on channel 3"));
  }
  // A control payload shorter than its type is refused, not answered.
  EXPECT_EQ(fromPhone(3, Bytes{0x00}, true), STATUS_INVALID_CHANNEL);
  expectNothingQueued();
  EXPECT_TRUE(w.cm().isRunning());
}

TEST_F(RouterTest, FragmentedControlFrameStopsWithoutNotification) {
  Bytes wire = encodeFrame(0, FRAG_FIRST | FLAG_CONTROL | FLAG_ENCRYPTED,
                           tls.phone->encrypt(Bytes{0, 7, 1}), 10);
  // The payload is properly encrypted, so the error is about the fragment flag on a control frame
  // and not about decryption.
  EXPECT_EQ(w.rx->queueIncoming(wire.data(), wire.size()), STATUS_FRAMING_ERROR);
  EXPECT_TRUE(w.errorList().empty());
}

TEST(Router, RoutingWithoutMappingOrEndpoint) {
  WiredReceiver w;
  shared_ptr<IoBuffer> m(new IoBuffer(4));
  // Two separate lookups can fail: first channel to service, then service to endpoint. Without a
  // mapping the first one does.
  EXPECT_EQ(w.router().routeMessage(5, m), STATUS_INVALID_CHANNEL);
  // setupMapping() takes the service first and the channel second: channel 5 now leads to service
  // 8, which has no endpoint.
  w.router().setupMapping(8, 5);
  EXPECT_EQ(w.router().routeMessage(5, m), STATUS_INVALID_SERVICE);
}

// registerService() fills an empty slot and updateService() replaces a filled one; each refuses
// the other's case. That is why second, which shares id 4 with first, fails to register but
// succeeds as an update. Id 255 is refused by both.
TEST(Router, ServiceSlots) {
  WiredReceiver w;
  RecordingEndpoint first(&w.router(), 4), second(&w.router(), 4), none(&w.router(), 255),
      stranger(&w.router(), 9);
  EXPECT_TRUE(w.router().registerService(&first));
  EXPECT_FALSE(w.router().registerService(&second));
  EXPECT_EQ(w.router().service(4), &first);
  EXPECT_FALSE(w.router().registerService(&none));
  EXPECT_FALSE(w.router().updateService(&stranger));
  EXPECT_FALSE(w.router().updateService(&none));
  EXPECT_TRUE(w.router().updateService(&second));
  EXPECT_EQ(w.router().service(4), &second);
}

TEST(Router, RawEndpointGetsWholeMessages) {
  WiredReceiver w;
  // The last argument makes this a raw endpoint, which gets messages without the router reading a
  // type from them.
  RecordingEndpoint raw(&w.router(), 13, true);
  w.router().registerService(&raw);
  w.router().setupMapping(13, 6);
  shared_ptr<IoBuffer> m(new IoBuffer(1));
  // One byte is shorter than a type. An ordinary endpoint's message of this length is answered as
  // unexpected, whereas here it is delivered whole, recorded with type -1.
  m->data()[0] = 0x42;
  EXPECT_EQ(w.router().routeMessage(6, m), STATUS_SUCCESS);
  auto msgs = raw.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].type, -1);
  EXPECT_EQ(msgs[0].bytes, Bytes{0x42});
}

TEST(Router, UnexpectedAnswerBeforeTlsGoesOutInClear) {
  // No TLS session is set on this receiver, in contrast to the fixture above, so the answer has to
  // leave unencrypted.
  WiredReceiver w;
  w.control.result = STATUS_UNEXPECTED_MESSAGE;
  Bytes wire = encodeFrame(0, FRAG_UNFRAGMENTED, Bytes{0, 0x40});
  EXPECT_EQ(w.rx->queueIncoming(wire.data(), wire.size()), STATUS_SUCCESS);
  IoBuffer out;
  ASSERT_TRUE(nextFrame(w.cm(), &out));
  // The frame is channel 0, the flags without the encrypted bit, the length 2 in two bytes, then
  // type 0x00FF.
  EXPECT_EQ(windowOf(out), (Bytes{0, FRAG_UNFRAGMENTED, 0, 2, 0x00, 0xFF}));
}

TEST(Router, MarshallProto) {
  projproto::ChannelOpenResponse resp;
  resp.set_status(-5);
  IoBuffer out;
  // Too small on purpose: the type takes two bytes and a body with a status at least two more.
  // marshallProto() has to resize the buffer, and its length must end up as exactly type plus
  // body.
  out.alloc(3);
  ASSERT_TRUE(MessageRouter::marshallProto(0x8003, resp, &out));
  ASSERT_EQ(out.length(), resp.ByteSizeLong() + 2);
  EXPECT_EQ(out.raw()[0], 0x80);
  EXPECT_EQ(out.raw()[1], 0x03);
  projproto::ChannelOpenResponse back;
  // The body starts after the two type bytes, so both the pointer and the length are shifted by 2.
  ASSERT_TRUE(back.ParseFromArray(out.raw() + 2, static_cast<int>(out.length() - 2)));
  EXPECT_EQ(back.status(), -5);
  EXPECT_EQ(MessageRouter::extractType(out.raw()), 0x8003);
}

}  // namespace

#include <projproto/endpoints.pb.h>
#include <projproto/input.pb.h>

namespace {

TEST(Messages, InstrumentClusterActionsAreOneToSeven) {
  // Runs two values past each end of the range, so -1, 0, 8 and 9 must be rejected and 1 to 7
  // accepted.
  for (int a = -1; a <= 9; a++) {
    EXPECT_EQ(projproto::InstrumentClusterInput_InstrumentClusterAction_IsValid(a),
              a >= 1 && a <= 7)
        << a;
  }
  // An action outside the enumeration does not parse as an input.
  const Bytes bad = {0x08, 0x08};  // field 1 = 8
  projproto::InstrumentClusterInput in;
  EXPECT_FALSE(in.ParseFromArray(bad.data(), static_cast<int>(bad.size())));
  // The same field with 7, the highest valid action, so just the value differs from the bytes
  // refused above.
  const Bytes good = {0x08, 0x07};
  ASSERT_TRUE(in.ParseFromArray(good.data(), static_cast<int>(good.size())));
  EXPECT_EQ(in.action(), 7);
}

TEST(Messages, NestedClassesRoundTrip) {
  projproto::InputReport report;
  report.set_timestamp(123456789ull);
  // The mutable_ call creates the nested event inside the report, and the added entry belongs to
  // the report too, so nothing needs to be freed here.
  projproto::AbsoluteEvent_Abs* abs = report.mutable_absolute_event()->add_data();
  abs->set_keycode(65);
  abs->set_value(-3);
  std::string wire = report.SerializeAsString();
  projproto::InputReport back;
  ASSERT_TRUE(back.ParseFromString(wire));
  // An ASSERT, since data(0) on an empty list would be out of range.
  ASSERT_EQ(back.absolute_event().data_size(), 1);
  EXPECT_EQ(back.absolute_event().data(0).value(), -3);
  EXPECT_EQ(back.timestamp(), 123456789ull);
  // A body cut short does not parse.
  EXPECT_FALSE(back.ParseFromString(wire.substr(0, wire.size() - 1)));
}

}  // namespace
