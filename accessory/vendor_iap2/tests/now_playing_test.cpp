// Now playing between the simulated device's updates, the host's events and
// the messages the host's entry points send.
#include <iap2vendor/iAP2FileSession.h>

#include "control_fixture.h"
#include "iap2sim/phone.h"

namespace {

using iap2sim::Param;
using iap2test::IdentityConfig;
using iap2test::Notice;
using iap2test::Recorder;
namespace dm = iap2sim::devmsg;
namespace dfile = iap2sim::devfile;
using Bytes = std::vector<uint8_t>;

// Carried by the updates whose groups a test builds by hand; the dm::nowPlaying messages come from
// a filled struct instead.
constexpr uint16_t kUpdate = 0x5001;

// Fixture for tests that need an identified link. Media attributes travel in group 0 and playback
// attributes in group 1, and the helpers build on that split.
class NowPlaying : public iap2test::ControlFixture {
 protected:
  // The base set-up comes first because up() and identify() work on what it prepares. Each test
  // therefore starts with identification done.
  void SetUp() override {
    ControlFixture::SetUp();
    up();
    identify();
  }
  // The flags decide whether a group is in the message at all, so a missing group can be told
  // apart from one that is present but empty.
  void update(const std::vector<Param>& media, const std::vector<Param>& playback,
              bool withMedia, bool withPlayback) {
    std::vector<Param> ps;
    if (withMedia) ps.push_back(Param::group(0, media));
    if (withPlayback) ps.push_back(Param::group(1, playback));
    deliver(dm::message(kUpdate, ps));
  }
  void playback(const std::vector<Param>& g) { update({}, g, false, true); }
  void media(const std::vector<Param>& g) { update(g, {}, true, false); }
  // The dispatcher gets its own copy, so nothing it writes reaches the caller's bytes, and that
  // copy is gone once the call returns. The last argument, 2, is the session id the file data
  // arrives on.
  void deliverFile(const Bytes& bytes) {
    Bytes copy = bytes;
    iAP2SessCtrlDispatchMsg(host_.link(), copy.data(), uint32_t(copy.size()), 2);
  }
  // Delivers the datagrams of one file in order, without looking at what the host sends back
  // between them.
  void sendFile(uint8_t buffer, const Bytes& body) {
    for (auto& d : dfile::file(buffer, body, 700)) deliverFile(d);
  }
  std::vector<Notice> events(int event) { return iap2test::noticesOf(event); }
  size_t fileCalls(const std::string& what) {
    size_t n = 0;
    for (auto& c : Recorder::get().fileCalls())
      if (c.what == what) ++n;
    return n;
  }
};

// A parameter of the wrong length gives 0xFFFFFFFF, which matches no expected value, so the
// comparison fails instead of reading past the data. Example: 00 01 5F 90 gives 90000.
uint32_t be32(const Bytes& d) {
  return d.size() == 4 ? uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]
                       : 0xFFFFFFFFu;
}

// Suits only events made of plain 32-bit words: a string or a 64-bit value would come out cut into
// pieces. Fewer than four remaining bytes end the loop.
std::vector<int32_t> ints(const Notice& n) {
  auto p = n.reparcel();
  std::vector<int32_t> out;
  while (p->dataAvail() >= 4) out.push_back(p->readInt32());
  return out;
}

TEST_F(NowPlaying, PlaybackStatusAloneAndStoredValuesPersist) {
  dm::NowPlaying n;
  n.hasPlayback = true;
  n.status = 1;
  deliver(dm::nowPlaying(n));
  auto ev = events(kiAP2EventNowPlayingPlaybackAttributes);
  ASSERT_EQ(ev.size(), 1u);
  // One attribute follows, then its id 0, its type, the presence word 1 and the status value 1.
  EXPECT_EQ(ints(ev[0]), (std::vector<int32_t>{1, 0, kiAP2ParamTypeEnum, 1, 1}));
  EXPECT_TRUE(events(kiAP2EventNowPlayingMediaItem).empty());

  // The next update carries only what it holds; the elapsed time and the
  // application name come back through their getters.
  playback({Param::u32(1, 61000), Param::text(7, "Player"), Param::u64(11, 0x0102030405060708ull)});
  ev = events(kiAP2EventNowPlayingPlaybackAttributes);
  // The recorder is not reset between the updates, so the second event is at index 1.
  ASSERT_EQ(ev.size(), 2u);
  auto items = iap2test::readEvent(ev[1]);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, 1);
  EXPECT_EQ(items[0].value, 61000);
  EXPECT_EQ(items[1].text, "Player");
  EXPECT_EQ(items[2].type, kiAP2ParamTypeUint64);
  // Every byte differs, so a value cut to 32 bits or with swapped halves would not match.
  EXPECT_EQ(items[2].value, 0x0102030405060708ll);
  EXPECT_EQ(control()->npPlayback32[0], 1u);  // kept from the first update
}

TEST_F(NowPlaying, MediaItemValuesTypesAndLongTitle) {
  std::string title(2000, 't');
  // Id 2 holds two one-byte media types in a single parameter. Id 4 comes twice, the second time
  // with two bytes where four are needed.
  media({Param::u64(0, 77), Param::text(1, title), Param{2, {3, 9}}, Param::u32(4, 180000),
         Param::u16(7, 5), Param::u8(23, 1), Param{4, {0, 1}} /* too short: ignored */});
  auto ev = events(kiAP2EventNowPlayingMediaItem);
  ASSERT_EQ(ev.size(), 1u);
  // The reads below run strictly in sequence: one of the wrong width would shift all that follow.
  // Most entries are id, type, presence word and value.
  auto p = ev[0].reparcel();
  // Seven parameters went in, but the repeated id 4 counts once.
  ASSERT_EQ(p->readInt32(), 6);  // ids 0, 1, 2, 4, 7, 23
  EXPECT_EQ(p->readInt32(), 0);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUint64);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt64(), 77);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUtf8);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(std::string(android::String8(p->readString16()).c_str()), title.substr(0, 1023));
  // Media types: their count, then each value, no presence word.
  EXPECT_EQ(p->readInt32(), 2);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeEnum);
  EXPECT_EQ(p->readInt32(), 2);
  EXPECT_EQ(p->readInt32(), 3);
  EXPECT_EQ(p->readInt32(), 9);
  EXPECT_EQ(p->readInt32(), 4);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUint32);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), 180000);  // the second, short value changed nothing
  EXPECT_EQ(p->readInt32(), 7);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUint16);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), 5);
  EXPECT_EQ(p->readInt32(), 23);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeBool);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(strlen(control()->npMediaText[0]), 1023u);
}

// Texts the device sends broken reach the host as valid UTF-8; one longer
// than the 1023 bytes kept is cut between characters.
TEST_F(NowPlaying, BrokenAndLongTextsAreKeptAsValidUtf8) {
  // The replacement character U+FFFD in UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  // C3 needs a continuation byte and 28 is a plain "(", FF never occurs in UTF-8, E6 97 lacks its
  // third byte, and ED A0 80 would encode a surrogate.
  media({Param::text(1, "T2 Bad \xC3\x28 \xFF end"), Param::text(6, "L2 \xE6\x97"),
         Param::text(12, "A2 \xED\xA0\x80 x")});
  // Only C3 is replaced; the "(" after it survives.
  EXPECT_EQ(std::string(control()->npMediaText[0]), "T2 Bad " + R + "( " + R + " end");
  // A sequence cut off by the end of the text is dropped, not replaced.
  EXPECT_EQ(std::string(control()->npMediaText[1]), "L2 ");
  // Each of the three surrogate bytes gets its own replacement.
  EXPECT_EQ(std::string(control()->npMediaText[2]), "A2 " + R + R + R + " x");
  auto ev = events(kiAP2EventNowPlayingMediaItem);
  ASSERT_EQ(ev.size(), 1u);
  auto p = ev[0].reparcel();
  ASSERT_EQ(p->readInt32(), 3);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUtf8);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(std::string(android::String8(p->readString16()).c_str()), "T2 Bad " + R + "( " + R + " end");
  for (std::string last : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5"}) {
    // Text and character together make 1024 bytes, one over the limit. With the two-byte
    // character, 1022 letters are kept and byte 1023 stays unused, since half a character would be
    // invalid.
    std::string keep(1024 - last.size(), 't');
    media({Param::text(1, keep + last)});
    EXPECT_EQ(std::string(control()->npMediaText[0]), keep) << last.size() << "-byte character";
  }
}

TEST_F(NowPlaying, ArtworkTransferGivesEvent39OrEmptyEvent38) {
  struct Case {
    uint8_t buffer;
    size_t bytes;
  } cases[] = {{0x81, 0}, {0x82, 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Clears the previous case's events and file calls, so the counts below belong to this case
    // alone.
    Recorder::get().reset();
    dm::NowPlaying n;
    n.hasItem = true;
    n.title = "Song";
    n.artworkBuffer = c.buffer;
    deliver(dm::nowPlaying(n));
    ASSERT_EQ(events(kiAP2EventNowPlayingMediaItem).size(), 1u);
    // 255 means the id is not in the list. Announcing the artwork buffer must register the
    // transfer before any file data arrives.
    ASSERT_NE(iAP2FileSessionGetIndexOfXferFromList(host_.link(), c.buffer), 255);
    Bytes body(c.bytes);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i);
    sendFile(c.buffer, body);
    auto full = events(kiAP2EventArtwork);
    auto empty = events(kiAP2EventEmptyArtwork);
    if (c.bytes == 0) {
      ASSERT_EQ(empty.size(), 1u);
      EXPECT_TRUE(full.empty());
      // Two entries: id 28, a blob with presence 0 and hence no value, then id 26 with presence 1
      // and the buffer id.
      EXPECT_EQ(ints(empty[0]), (std::vector<int32_t>{2, 28, kiAP2ParamTypeBlob, 0, 26,
                                                      kiAP2ParamTypeUint8, 1, c.buffer}));
    } else {
      ASSERT_EQ(full.size(), 1u);
      EXPECT_TRUE(empty.empty());
      // With content, the event holds just the buffer id and the size, here 0x82 and 1500.
      EXPECT_EQ(ints(full[0]), (std::vector<int32_t>{c.buffer, int32_t(c.bytes)}));
      EXPECT_NE(full[0].b, 0);
    }
    EXPECT_EQ(fileCalls("end"), 1u);
    // The finished transfer has left the list.
    EXPECT_EQ(iAP2FileSessionGetIndexOfXferFromList(host_.link(), c.buffer), 255);
  }
}

TEST_F(NowPlaying, QueueListTransferGivesTheIdentifiersInOrder) {
  // The playback update must come first: it announces transfer 0x83 and supplies the library id
  // that the queue event repeats.
  playback({Param::text(8, "LIB-1"), Param::u8(15, 0x83)});
  ASSERT_EQ(events(kiAP2EventNowPlayingPlaybackAttributes).size(), 1u);
  // The last value is negative as a signed 64-bit number, so the test also covers the cast back to
  // unsigned.
  std::vector<uint64_t> ids = {0x1122334455667788ull, 2, 0xFFFFFFFFFFFFFFFEull};
  sendFile(0x83, dm::playlistFile(ids));
  auto ev = events(kiAP2EventPlaybackQueueList);
  ASSERT_EQ(ev.size(), 1u);
  auto p = ev[0].reparcel();
  // Three entries, in the order 2, 0, 1 rather than by id.
  EXPECT_EQ(p->readInt32(), 3);
  EXPECT_EQ(p->readInt32(), 2);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUtf8);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(std::string(android::String8(p->readString16()).c_str()), "LIB-1");
  EXPECT_EQ(p->readInt32(), 0);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUint8);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), 0x83);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUint64);
  // For the identifiers, the number of values stands where other entries have the presence word.
  ASSERT_EQ(p->readInt32(), 3);
  for (uint64_t id : ids) EXPECT_EQ(uint64_t(p->readInt64()), id);
  EXPECT_EQ(fileCalls("end"), 1u);
}

TEST_F(NowPlaying, SetInformationSendsOnlyWhatTheDeviceAccepts) {
  // The first pair is what the device says it accepts, the second what the host marks as valid. A
  // parameter goes out only when both agree: {1, 1, 0, 1} sends only id 1.
  struct Case {
    uint8_t elapsedAvailable, queueAvailable;
    int32_t elapsedValid, queueValid;
    int8_t result;
    std::vector<uint16_t> params;
  } cases[] = {
      {1, 0, 1, 1, 1, {0}},
      {0, 1, 1, 1, 1, {1}},
      {1, 1, 1, 1, 1, {0, 1}},
      {1, 1, 0, 1, 1, {1}},
      {0, 0, 1, 1, 0, {}},
      {1, 1, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.elapsedAvailable) << int(c.queueAvailable)
                                      << c.elapsedValid << c.queueValid);
    host_.clearSent();
    // Both flags are sent anew for each case, because stored playback values outlive an update.
    playback({Param::u8(13, c.elapsedAvailable), Param::u8(14, c.queueAvailable)});
    android::Parcel p;
    p.writeInt32(c.elapsedValid);
    p.writeInt32(90000);
    p.writeInt32(c.queueValid);
    p.writeInt32(4);
    EXPECT_EQ(iAP2SessCtrlNowPlayingSetInfo(handle(), &p), c.result);
    auto sent = sentWithId(0x5003);
    // With nothing to set, no message goes out at all, not even an empty one, and the result is 0.
    if (c.params.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].params.size(), c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(sent[0].params[i].id, c.params[i]);
      EXPECT_EQ(be32(sent[0].params[i].data), c.params[i] == 0 ? 90000u : 4u);
    }
  }
  EXPECT_EQ(iAP2SessCtrlNowPlayingSetInfo(handle(), nullptr), 0);
}

// Builds its own host and link instead of using the fixture, because the switches must be in the
// identity parcel when the link is created.
TEST(NowPlayingStart, RequestsFollowTheHostSwitches) {
  hu::test::TempRoot root;
  Recorder::get().reset();
  iap2test::Host host;
  IdentityConfig cfg;
  for (int32_t& v : cfg.media) v = 0;
  cfg.media[0] = 1;  // title
  cfg.media[14] = 1;  // artwork
  for (int32_t& v : cfg.playback) v = 0;
  cfg.playback[0] = 1;
  cfg.playback[15] = 1;
  android::Parcel idp;
  cfg.write(idp);
  // Set before the link exists and put back after the inner block has destroyed it.
  iAP2SessCtrlSetUsedSessionThread(0);
  {
    iap2test::Link link(host, &idp);
    link.deliver(dm::message(dm::kStartIdentification));
    link.deliver(dm::message(dm::kIdentificationAccepted));
    // Drops the identification traffic, so that the start request is message 0 and the stop
    // request message 1.
    host.clearSent();
    EXPECT_EQ(iAP2SessCtrlNowPlayingStart(link.handle()), 1);
    EXPECT_EQ(iAP2SessCtrlNowPlayingStop(link.handle()), 1);
    ASSERT_EQ(host.sent().size(), 2u);
    iap2sim::ControlMessage start, stop;
    ASSERT_TRUE(iap2sim::ControlMessage::decode(host.sent()[0].data, &start));
    ASSERT_TRUE(iap2sim::ControlMessage::decode(host.sent()[1].data, &stop));
    EXPECT_EQ(start.id, 0x5000);
    EXPECT_EQ(stop.id, 0x5002);
    EXPECT_TRUE(stop.params.empty());
    // Collects the requested ids in message order. A request names an attribute by an empty
    // parameter; a missing group gives an empty list.
    auto idsOf = [&](uint16_t group) {
      std::vector<uint16_t> out;
      const Param* g = start.find(group);
      if (g != nullptr)
        for (auto& m : g->members()) {
          EXPECT_TRUE(m.data.empty());
          out.push_back(m.id);
        }
      return out;
    };
    // Switches are indexed by position, not by id: switch 0 asks for id 1 and switch 14 for id 26.
    // Id 0 is requested although no switch here stands for it.
    EXPECT_EQ(idsOf(0), (std::vector<uint16_t>{0, 1, 26}));
    EXPECT_EQ(idsOf(1), (std::vector<uint16_t>{0, 15}));
  }
  iAP2SessCtrlSetUsedSessionThread(1);
}

}  // namespace
