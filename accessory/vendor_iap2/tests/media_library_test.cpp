// Media library between the simulated device's information and update
// messages, playlist files, the host's events and its start and stop
// requests.
#include <iap2vendor/iAP2FileSession.h>

#include <thread>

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

// The masks have one bit for each property id. The defaults switch on item properties 0 to 19 and
// playlist properties 0 to 6. The order of the array is the order of cfg.mlaValues.
IdentityConfig mlaConfig(int32_t itemMask = 0x0FFFFF, int32_t playlistMask = 0x7F) {
  IdentityConfig cfg;
  cfg.mla = 1;
  int32_t v[5] = {itemMask, playlistMask, 1, 1, 0};
  for (int i = 0; i < 5; ++i) cfg.mlaValues[i] = v[i];
  return cfg;
}

// Reads the string at the current position and moves past it, so the order of calls has to follow
// the layout of the Parcel.
std::string text(android::Parcel* p) { return android::String8(p->readString16()).c_str(); }

class MediaLibrary : public iap2test::ControlFixture {
 protected:
  // Drops the existing link first because some tests call this again with another configuration.
  // Clearing the sent messages at the end lets a test count its own requests without those of the
  // identification.
  void upMla(const IdentityConfig& cfg = mlaConfig()) {
    link_.reset();
    up(cfg);
    identify();
    host_.clearSent();
  }
  // Dispatch gets a writable copy, so the caller's bytes stay as they were built.
  void deliverFile(const Bytes& bytes) {
    Bytes copy = bytes;
    iAP2SessCtrlDispatchMsg(host_.link(), copy.data(), uint32_t(copy.size()), 2);
  }
  std::vector<Notice> events(int event) { return iap2test::noticesOf(event); }
};

TEST_F(MediaLibrary, InformationKeepsTheFirstTwoLibraries) {
  upMla();
  ASSERT_EQ(iAP2SessCtrlMLAStartInformation(handle()), 1);
  ASSERT_EQ(iAP2SessCtrlMLAStopInformation(handle()), 1);
  auto sent = this->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, 0x4C00);
  EXPECT_EQ(sent[1].id, 0x4C02);

  // Three libraries arrive and two are kept, in the order of arrival. The surplus one is reported
  // by one log line, and the message is still handled.
  deliver(dm::mediaLibraryInformation({{"Music", "U-1"}, {"Shared", "U-2"}, {"Third", "U-3"}}));
  auto ev = events(kiAP2EventMediaLibraryInformation);
  ASSERT_EQ(ev.size(), 1u);
  auto p = ev[0].reparcel();
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), 0);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeGroup);
  ASSERT_EQ(p->readInt32(), 2);
  const char* names[2][2] = {{"Music", "U-1"}, {"Shared", "U-2"}};
  for (auto& lib : names) {
    // Each library is a list of three records: ids 0 and 1 are texts and id 2 is an enum, each
    // with type and presence flag before its value.
    ASSERT_EQ(p->readInt32(), 3);
    for (int id = 0; id < 2; ++id) {
      EXPECT_EQ(p->readInt32(), id);
      EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUtf8);
      EXPECT_EQ(p->readInt32(), 1);
      EXPECT_EQ(text(p.get()), lib[id]);
    }
    EXPECT_EQ(p->readInt32(), 2);
    EXPECT_EQ(p->readInt32(), kiAP2ParamTypeEnum);
    EXPECT_EQ(p->readInt32(), 1);
    EXPECT_EQ(p->readInt32(), 0);
  }
  EXPECT_EQ(p->dataAvail(), 0u);
  EXPECT_EQ(iap2test::countLogs(Recorder::get().debugLogs(), "libInformationCount over"), 1u);
}

// Sends one update that carries all kinds of content, reads the resulting event back record by
// record, and then completes the playlist file that the update announced.
TEST_F(MediaLibrary, UpdateWithItemsPlaylistsDeletionsAndContents) {
  upMla();
  dm::LibraryUpdate u;
  u.uid = "U-1";
  u.revision = "r7";
  dm::MediaItem item;
  // Eight different bytes, so a mistake in byte order or width changes the value.
  item.id = 0x1122334455667788ull;
  item.title = "Track";
  item.types = {1, 2, 3, 4, 5};
  u.items.push_back(item);
  dm::Playlist low;
  low.id = 10;
  low.name = "Low";
  // The two playlists lie on both sides of the limit of 128: 5 is below it and gets no transfer,
  // while 0x90 is 144 and gets one.
  low.contentBuffer = 5;
  dm::Playlist high;
  high.id = 11;
  high.name = "High";
  high.contentBuffer = 0x90;
  high.geniusMix = 3;
  u.playlists = {low, high};
  u.deletedItems = {42};
  u.progress = 50;
  std::vector<uint8_t> msg = dm::mediaLibraryUpdate(u);
  // A deleted id of 7 bytes is not one.
  iap2sim::ControlMessage decoded;
  ASSERT_TRUE(iap2sim::ControlMessage::decode(msg, &decoded));
  // The message is decoded, extended by the malformed param and encoded again, because the builder
  // takes ids as 64-bit numbers and cannot make a short one.
  decoded.params.push_back(Param{4, Bytes(7, 1)});
  deliver(dm::message(dm::kMediaLibraryUpdate, decoded.params));

  auto ev = events(kiAP2EventMediaLibraryUpdate);
  ASSERT_EQ(ev.size(), 1u);
  auto p = ev[0].reparcel();
  int32_t count = p->readInt32();
  bool sawItems = false, sawPlaylists = false, sawDeleted = false;
  for (int32_t i = 0; i < count; ++i) {
    int32_t id = p->readInt32(), type = p->readInt32();
    SCOPED_TRACE(id);
    // Records are matched by id, so their order is left open. Each case must consume exactly its
    // own record, or the next id would be read from the wrong place.
    switch (id) {
      case 0: EXPECT_EQ(p->readInt32(), 1); EXPECT_EQ(text(p.get()), "U-1"); break;
      case 1: EXPECT_EQ(p->readInt32(), 1); EXPECT_EQ(text(p.get()), "r7"); break;
      case 7: EXPECT_EQ(p->readInt32(), 1); EXPECT_EQ(p->readInt32(), 50); break;
      case 2: {
        sawItems = true;
        ASSERT_EQ(p->readInt32(), 1);
        ASSERT_EQ(p->readInt32(), 3);  // ids 0, 1, 2
        EXPECT_EQ(p->readInt32(), 0);
        EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUint64);
        EXPECT_EQ(p->readInt32(), 1);
        EXPECT_EQ(uint64_t(p->readInt64()), item.id);
        EXPECT_EQ(p->readInt32(), 1);
        EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUtf8);
        EXPECT_EQ(p->readInt32(), 1);
        EXPECT_EQ(text(p.get()), "Track");
        EXPECT_EQ(p->readInt32(), 2);
        EXPECT_EQ(p->readInt32(), kiAP2ParamTypeEnum);
        ASSERT_EQ(p->readInt32(), 4);  // the fifth type is dropped
        for (int32_t t = 1; t <= 4; ++t) EXPECT_EQ(p->readInt32(), t);
        break;
      }
      case 3: {
        sawPlaylists = true;
        ASSERT_EQ(p->readInt32(), 2);
        for (const dm::Playlist* pl : {&low, &high}) {
          int32_t n = p->readInt32();
          for (int32_t k = 0; k < n; ++k) {
            int32_t pid = p->readInt32();
            p->readInt32();
            EXPECT_EQ(p->readInt32(), 1);
            // Ids 0 and 2 hold 64-bit values, id 1 a text and the others one int32. Choosing the
            // wrong width would shift all later reads, so even values that are not compared must
            // be read.
            if (pid == 0 || pid == 2) {
              int64_t v = p->readInt64();
              if (pid == 0) {
                EXPECT_EQ(uint64_t(v), pl->id);
              }
            } else if (pid == 1) {
              EXPECT_EQ(text(p.get()), pl->name);
            } else {
              int32_t v = p->readInt32();
              if (pid == 5) {
                EXPECT_EQ(v, pl->contentBuffer);
              } else if (pid == 3) {
                EXPECT_EQ(v, 1);  // any non-zero byte
              }
            }
          }
        }
        break;
      }
      case 4: {
        sawDeleted = true;
        // Two deleted ids were sent, but the one of 7 bytes does not count.
        ASSERT_EQ(p->readInt32(), 1);
        EXPECT_EQ(p->readInt64(), 42);
        break;
      }
      default:
        ADD_FAILURE() << "unexpected id " << id << " type " << type;
        // The length of an unknown record is not known, so nothing after it could be read
        // reliably.
        return;
    }
  }
  EXPECT_TRUE(sawItems && sawPlaylists && sawDeleted);
  EXPECT_EQ(control()->mlaDeletedItems, 1);

  // Only the playlist with a contents id of 128 or above has a transfer.
  EXPECT_EQ(iAP2FileSessionGetIndexOfXferFromList(host_.link(), 5), 255);
  // The value 255 means that no transfer has this id.
  ASSERT_NE(iAP2FileSessionGetIndexOfXferFromList(host_.link(), 0x90), 255);
  for (auto& d : dfile::file(0x90, dm::playlistFile({7, 8, 9}), 10)) deliverFile(d);
  auto contents = events(kiAP2EventPlaylistContents);
  ASSERT_EQ(contents.size(), 1u);
  auto c = contents[0].reparcel();
  // The four records come in the order 3, 1, 0, 2. The file itself holds just the items 7, 8 and
  // 9; library uid, transfer id and playlist id 11 come from what was kept when the update
  // announced the file.
  EXPECT_EQ(c->readInt32(), 4);
  EXPECT_EQ(c->readInt32(), 3);
  EXPECT_EQ(c->readInt32(), kiAP2ParamTypeUtf8);
  EXPECT_EQ(c->readInt32(), 1);
  EXPECT_EQ(text(c.get()), "U-1");
  EXPECT_EQ(c->readInt32(), 1);
  EXPECT_EQ(c->readInt32(), kiAP2ParamTypeUint8);
  EXPECT_EQ(c->readInt32(), 1);
  EXPECT_EQ(c->readInt32(), 0x90);
  EXPECT_EQ(c->readInt32(), 0);
  EXPECT_EQ(c->readInt32(), kiAP2ParamTypeUint64);
  EXPECT_EQ(c->readInt32(), 1);
  EXPECT_EQ(c->readInt64(), 11);
  EXPECT_EQ(c->readInt32(), 2);
  EXPECT_EQ(c->readInt32(), kiAP2ParamTypeUint64);
  ASSERT_EQ(c->readInt32(), 3);
  for (int64_t v : {7, 8, 9}) EXPECT_EQ(c->readInt64(), v);
}

// The playlist copy handed to a contents transfer goes with the transfer when
// it never completes: deleted by the host, or still open when the session
// ends (LeakSanitizer sees a lost copy).
TEST_F(MediaLibrary, PlaylistCopyOfATransferThatNeverCompletesIsFreed) {
  upMla();
  dm::LibraryUpdate u;
  u.uid = "U-1";
  u.revision = "r1";
  // Both ids are above the limit of 128, so each playlist opens a transfer that owns a copy. One
  // copy goes with the explicit delete and the other with the end of the session.
  for (uint8_t buffer : {0x90, 0x91}) {
    dm::Playlist pl;
    pl.id = buffer;
    pl.name = "P";
    pl.contentBuffer = buffer;
    u.playlists.push_back(pl);
  }
  deliver(dm::mediaLibraryUpdate(u));
  ASSERT_NE(iAP2FileSessionGetIndexOfXferFromList(host_.link(), 0x90), 255);
  ASSERT_NE(iAP2FileSessionGetIndexOfXferFromList(host_.link(), 0x91), 255);
  EXPECT_EQ(iAP2FileSessionDeleteXfer(host_.link(), 0x90), 1);
  EXPECT_EQ(iAP2FileSessionGetIndexOfXferFromList(host_.link(), 0x90), 255);
  // 0x91 stays open until the session ends with the fixture.
  EXPECT_TRUE(events(kiAP2EventPlaylistContents).empty());
}

TEST_F(MediaLibrary, ResetOnlyUpdate) {
  upMla();
  // Param 6 has no data; its presence is the whole message. It must give an event with that single
  // record and set the reset flag of the session.
  deliver(dm::message(dm::kMediaLibraryUpdate, {Param::none(6)}));
  auto ev = events(kiAP2EventMediaLibraryUpdate);
  ASSERT_EQ(ev.size(), 1u);
  auto p = ev[0].reparcel();
  std::vector<int32_t> got;
  while (p->dataAvail() >= 4) got.push_back(p->readInt32());
  EXPECT_EQ(got, (std::vector<int32_t>{1, 6, kiAP2ParamTypeNone, 0}));
  EXPECT_EQ(control()->mlaReset, 1);
}

TEST_F(MediaLibrary, StartAndStopUpdateRequests) {
  // A request is shaped by masks and strings. 0x0A000003 has bits 0, 1, 25 and 27 set, which are
  // exactly the item properties expected. Bit 20 gives no property, so param 2 disappears. An
  // empty revision leaves out param 1, and a uid of 1024 characters is sent as an empty string.
  struct Case {
    const char* name;
    int32_t itemMask;
    std::string uid, revision;
    std::vector<uint16_t> params;
    Bytes uidData;
    std::vector<uint16_t> itemProps;
  } cases[] = {
      {"full", 0x0A000003, "U-1", "r1", {0, 1, 2, 3, 4, 5}, {'U', '-', '1', 0}, {0, 1, 25, 27}},
      {"no revision", 0x3, "U-1", "", {0, 2, 3, 4, 5}, {'U', '-', '1', 0}, {0, 1}},
      {"bit 20 only", 1 << 20, "U-1", "r1", {0, 1, 3, 4, 5}, {'U', '-', '1', 0}, {}},
      {"long uid", 0x3, std::string(1024, 'u'), "", {0, 2, 3, 4, 5}, {0}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log count at the end of the round would otherwise include lines from earlier rounds.
    Recorder::get().reset();
    // The playlist mask 0x41 has bits 0 and 6 set, which gives the properties 0 and 6 checked
    // below.
    upMla(mlaConfig(c.itemMask, 0x41));
    android::Parcel p;
    p.writeString16(android::String16(c.uid.c_str()));
    p.writeString16(android::String16(c.revision.c_str()));
    ASSERT_EQ(iAP2SessCtrlMLAStartUpdate(handle(), &p), 1);
    auto sent = sentWithId(0x4C03);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<uint16_t> ids;
    for (auto& prm : sent[0].params) ids.push_back(prm.id);
    EXPECT_EQ(ids, c.params);
    // The text is sent with its closing zero byte, so "U-1" takes four bytes and an empty uid
    // takes one.
    EXPECT_EQ(sent[0].find(0)->data, c.uidData);
    // Param 2 is missing in the bit 20 case, and the id list above has already checked that.
    if (const Param* items = sent[0].find(2)) {
      std::vector<uint16_t> props;
      for (auto& m : items->members()) props.push_back(m.id);
      EXPECT_EQ(props, c.itemProps);
    }
    std::vector<uint16_t> playlistProps;
    for (auto& m : sent[0].find(3)->members()) playlistProps.push_back(m.id);
    EXPECT_EQ(playlistProps, (std::vector<uint16_t>{0, 6}));
    EXPECT_EQ(iap2test::countLogs(Recorder::get().debugLogs(), "Uid read size over"),
              c.uid.size() >= 1024 ? 1u : 0u);
  }
  android::Parcel stop;
  stop.writeString16(android::String16("U-9"));
  // Runs on the link left over from the last round of the loop.
  ASSERT_EQ(iAP2SessCtrlMLAStopUpdate(handle(), &stop), 1);
  auto sent = sentWithId(0x4C05);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find(0)->asText(), "U-9");
}

TEST_F(MediaLibrary, OffUnlessTheHostTurnsItOn) {
  link_.reset();
  up();
  identify();
  host_.clearSent();
  EXPECT_EQ(iAP2SessCtrlMLAStartInformation(handle()), 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(MediaLibrary, MaximumItemCountFollowsThePayload) {
  upMla();
  // The result is (payload - 1055) / 8 rounded down, with 8 bytes for each item id. 1056 leaves 1
  // byte and gives 0, 1063 leaves 8 and gives 1, and 9247 leaves 8192 and gives 1024.
  for (auto [payload, items] : std::vector<std::pair<uint32_t, int32_t>>{
           {1055, 0}, {1056, 0}, {1063, 1}, {9247, 1024}}) {
    host_.setMaxPayload(payload);
    EXPECT_EQ(iAP2SessCtrlMLAGetMaxLibraryItemsCount(handle()), items) << payload;
  }
}

TEST_F(MediaLibrary, PlaybackRequests) {
  upMla();
  // Leaves room for exactly three ids, the number the item request below sends, so the upper limit
  // itself is shown to be allowed.
  host_.setMaxPayload(1055 + 3 * 8);
  // Fetches the one message with this id and clears the list, so each request below starts its
  // count from zero.
  auto one = [&](uint16_t msg) {
    auto s = sentWithId(msg);
    EXPECT_EQ(s.size(), 1u);
    host_.clearSent();
    return s.empty() ? iap2sim::ControlMessage{} : s[0];
  };
  auto idsOf = [](const iap2sim::ControlMessage& m) {
    std::vector<uint16_t> out;
    for (auto& p : m.params) out.push_back(p.id);
    return out;
  };
  {
    android::Parcel p;
    p.writeString16(android::String16(""));
    ASSERT_EQ(iAP2SessCtrlMLACurrentSelection(handle(), &p), 1);
    auto m = one(0x4C06);
    EXPECT_EQ(idsOf(m), (std::vector<uint16_t>{0}));
    // An empty uid is still sent, as its closing zero byte alone.
    EXPECT_EQ(m.find(0)->data, Bytes{0});
  }
  // The flag says whether the start index after it is valid. The 2 is in the Parcel both times,
  // but param 1 appears only when the flag is 1.
  for (int32_t flag : {0, 1}) {
    android::Parcel p;
    p.writeString16(android::String16("U-1"));
    p.writeInt32(flag);
    p.writeInt32(2);
    p.writeInt32(3);
    for (int64_t id : {0x0102030405060708ll, 2ll, -1ll}) p.writeInt64(id);
    ASSERT_EQ(iAP2SessCtrlMLALibraryIitems(handle(), &p), 1);
    auto m = one(0x4C07);
    EXPECT_EQ(idsOf(m), flag ? (std::vector<uint16_t>{0, 1, 2}) : (std::vector<uint16_t>{0, 2}));
    // The ids are packed into one blob of 8 bytes each with the highest byte first. 2 becomes
    // seven zero bytes and a 2, and -1 becomes eight bytes of FF.
    Bytes blob = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 2};
    blob.insert(blob.end(), 8, 0xFF);
    EXPECT_EQ(m.find(0)->data, blob);
    if (flag) {
      EXPECT_EQ(m.find(1)->data, (Bytes{0, 0, 0, 2}));
    }
    EXPECT_EQ(m.find(2)->asText(), "U-1");
  }
  {
    android::Parcel p;
    p.writeInt64(0x1122334455667788ll);
    // Param 1 is a single byte, so 0x104 is sent as 4. The 0 that follows marks the 9 after it as
    // not valid, which is why param 2 is missing below.
    p.writeInt32(0x104);
    p.writeInt32(0);
    p.writeInt32(9);
    p.writeString16(android::String16("U-2"));
    ASSERT_EQ(iAP2SessCtrlMLACollection(handle(), &p), 1);
    auto m = one(0x4C08);
    EXPECT_EQ(idsOf(m), (std::vector<uint16_t>{0, 1, 3}));
    EXPECT_EQ(m.find(0)->data, (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(m.find(1)->data, Bytes{4});
  }
  // The flag is sent as a param of its own only when it is 1. A 0 is expressed by leaving param 1
  // out.
  for (int32_t all : {0, 1}) {
    android::Parcel p;
    p.writeString16(android::String16("U-3"));
    p.writeInt32(all);
    ASSERT_EQ(iAP2SessCtrlMLASpecial(handle(), &p), 1);
    auto m = one(0x4C09);
    EXPECT_EQ(idsOf(m), all ? (std::vector<uint16_t>{0, 1}) : (std::vector<uint16_t>{0}));
  }
}

TEST_F(MediaLibrary, ItemRequestBeyondItsLimitsSendsNothing) {
  upMla();
  host_.setMaxPayload(1055 + 2 * 8);
  // With room for two ids the cases are an empty request, one id too many, a count of 2 with a
  // single id in the Parcel, and a negative count.
  struct Case {
    int32_t count;
    int held;
  } cases[] = {{0, 0}, {3, 3}, {2, 1}, {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    android::Parcel p;
    p.writeString16(android::String16("U-1"));
    p.writeInt32(0);
    p.writeInt32(0);
    p.writeInt32(c.count);
    for (int i = 0; i < c.held; ++i) p.writeInt64(i);
    int8_t r = iAP2SessCtrlMLALibraryIitems(handle(), &p);
    // The return value is checked for positive counts alone. What holds for all four cases is that
    // no message goes out.
    if (c.count > 0) {
      EXPECT_EQ(r, 0);
    }
    EXPECT_TRUE(sent().empty());
  }
}

// Two links handling updates at the same time keep their records apart.
void runUpdates(iap2test::Host& host, const std::string& uid, int rounds, int* good) {
  android::Parcel ident;
  mlaConfig().write(ident);
  iap2test::Link link(host, &ident);
  link.deliver(dm::message(dm::kStartIdentification));
  link.deliver(dm::message(dm::kIdentificationAccepted));
  for (int r = 0; r < rounds; ++r) {
    dm::LibraryUpdate u;
    u.uid = uid;
    for (int i = 0; i < 5; ++i) {
      dm::MediaItem m;
      m.id = uint64_t(r * 10 + i);
      m.title = uid + "-" + std::to_string(i);
      u.items.push_back(m);
    }
    dm::Playlist pl;
    pl.id = uint64_t(r);
    pl.name = uid;
    u.playlists.push_back(pl);
    u.deletedPlaylists = {uint64_t(r)};
    link.deliver(dm::mediaLibraryUpdate(u));
  }
  *good = 1;
}

TEST(MediaLibraryLinks, TwoLinksUpdatingAtOnce) {
  hu::test::TempRoot root;
  Recorder::get().reset();
  // The setting takes no link, so it holds for the whole process. It is made before the threads
  // create their links and set back to 1 after they have ended.
  iAP2SessCtrlSetUsedSessionThread(0);
  constexpr int kRounds = 20;
  iap2test::Host a, b;
  int goodA = 0, goodB = 0;
  // The hosts are wrapped in std::ref because std::thread copies its arguments, and runUpdates
  // needs the real object.
  std::thread ta(runUpdates, std::ref(a), "LIB-A", kRounds, &goodA);
  std::thread tb(runUpdates, std::ref(b), "LIB-B", kRounds, &goodB);
  // Both threads must have ended before the shared recorder is read and before the hosts go out of
  // scope.
  ta.join();
  tb.join();
  iAP2SessCtrlSetUsedSessionThread(1);
  EXPECT_TRUE(goodA && goodB);
  auto ev = iap2test::noticesOf(kiAP2EventMediaLibraryUpdate);
  ASSERT_EQ(ev.size(), size_t(2 * kRounds));
  int perLink[2] = {};
  for (const Notice& n : ev) {
    auto p = n.reparcel();
    ASSERT_EQ(p->readInt32(), 4);  // ids 0, 2, 3, 5
    EXPECT_EQ(p->readInt32(), 0);
    p->readInt32();
    p->readInt32();
    std::string uid = text(p.get());
    ASSERT_TRUE(uid == "LIB-A" || uid == "LIB-B") << uid;
    // The comparison gives index 0 for LIB-A and 1 for LIB-B.
    perLink[uid == "LIB-B"]++;
    EXPECT_EQ(p->readInt32(), 2);
    p->readInt32();
    // Each message carries five items, so a larger number would mean that records of an earlier
    // round or of the other link were left in the list.
    ASSERT_EQ(p->readInt32(), 5);  // this message's items only
    for (int i = 0; i < 5; ++i) {
      int32_t n = p->readInt32();
      // An id and a title. No types were set, so there is no third record, and the reads below
      // skip to the title by this fixed layout.
      ASSERT_EQ(n, 2);
      p->readInt32();
      p->readInt32();
      p->readInt32();
      p->readInt64();
      p->readInt32();
      p->readInt32();
      p->readInt32();
      EXPECT_EQ(text(p.get()), uid + "-" + std::to_string(i));
    }
  }
  // The total was checked above; the split by link shows that no event was lost on one side and
  // doubled on the other.
  EXPECT_EQ(perLink[0], kRounds);
  EXPECT_EQ(perLink[1], kRounds);
}

}  // namespace
