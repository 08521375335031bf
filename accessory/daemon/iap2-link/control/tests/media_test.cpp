// Now playing with artwork and the media-library sync into a recording
// plug-in (the 17 entry points), over the daemon's link and a simulated device.
#include <dlfcn.h>
#include <hu/logcapture.h>


#include "control_fixture.h"
#include "recording_plugin.h"

namespace iap2ctltest {
namespace {
// The mutex the plug-in's finish destroyed last on this thread, until the
// plug-in's next call: what follows a finish on the same thread is the
// daemon letting go of the context.
thread_local pthread_mutex_t* t_finished = nullptr;
std::atomic<int> g_destroyed_twice{0};
}  // namespace

void mutex_created(pthread_mutex_t*) { t_finished = nullptr; }
void mutex_destroyed(pthread_mutex_t* m) { t_finished = m; }
void plugin_called() { t_finished = nullptr; }
int mutex_destroyed_twice() { return g_destroyed_twice.load(); }

}  // namespace iap2ctltest

// Every destroy in this program passes here first.
extern "C" int pthread_mutex_destroy(pthread_mutex_t* m) {
  using Fn = int (*)(pthread_mutex_t*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_destroy"));
  if (m == iap2ctltest::t_finished && iap2ctltest::t_finished) {
    iap2ctltest::g_destroyed_twice++;
    return 0;
  }
  return real(m);
}

namespace iap2ctltest {
namespace {

using iap2sim::Param;
using Bytes = std::vector<uint8_t>;
using namespace iap2sim::devmsg;

class NowPlayingTest : public ControlFixture {
 protected:
  void with_artwork_path(const std::string& path) {
    DeviceSetup s;
    s.artwork_path = path;
    start_accepted(s);
    SlotLog::get().clear();
  }
  std::string artist() {
    pthread_mutex_lock(&d->mutex);
    std::string a = d->io->state.artist ? d->io->state.artist : "";
    pthread_mutex_unlock(&d->mutex);
    return a;
  }
};

TEST_F(NowPlayingTest, TrackSlotsInOrderAndArtworkName) {
  with_artwork_path("/data/art");
  NowPlaying n;
  n.hasItem = true;
  n.title = "Song";
  n.artist = "Night/Day";
  n.album = "Al/bum";
  n.durationMs = 180000;
  n.hasPlayback = true;
  n.status = 1;
  n.elapsedMs = 5000;
  n.queueIndex = 2;
  n.queueCount = 10;
  n.chapterIndex = 0;
  n.shuffle = 1;
  n.repeat = 2;
  phone->send(nowPlaying(n));
  ASSERT_TRUE(SlotLog::get().wait("20 0"));
  EXPECT_EQ(SlotLog::get().take(),
            (std::vector<std::string>{"14 -1  0", "0 Song", "1 Night/Day", "3 Al/bum", "13 180000",
                                      "4 5000", "6 1", "7 2", "10 2", "11 10", "12 1", "20 0"}));

  // The artwork: its name has blanks for the slashes, the stored artist not.
  SlotLog::get().clear();
  NowPlaying art;
  art.hasItem = true;
  art.artworkBuffer = 9;
  phone->send(nowPlaying(art));
  ASSERT_TRUE(SlotLog::get().wait("14 -1 /data/art/artwork_Night Day_Al bum.jpg 0"));
  EXPECT_EQ(artist(), "Night/Day");
  Bytes jpeg(3000);
  for (size_t i = 0; i < jpeg.size(); i++) jpeg[i] = static_cast<uint8_t>(i * 7);
  phone->sendFile(9, jpeg);
  ASSERT_TRUE(SlotLog::get().wait("14 1 /data/art/artwork_Night Day_Al bum.jpg 3000"));
  // The title is announced again with the artwork.
  ASSERT_TRUE(SlotLog::get().wait("0 Song"));
  pthread_mutex_lock(&d->mutex);
  ASSERT_EQ(d->artwork_size, 3000u);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(d->artwork), static_cast<uint8_t*>(d->artwork) + 3000), jpeg);
  pthread_mutex_unlock(&d->mutex);

  // Playback attributes alone touch no track text and start no transfer.
  SlotLog::get().clear();
  NowPlaying play;
  play.hasPlayback = true;
  play.status = 2;
  phone->send(nowPlaying(play));
  ASSERT_TRUE(SlotLog::get().wait("12 2"));
  EXPECT_EQ(SlotLog::get().take(), std::vector<std::string>{"12 2"});
}

// The artwork's name is text for clients: valid UTF-8 (a broken configured
// folder too) and, past its 2043 bytes before ".jpg", cut before a
// character that does not fit whole.
TEST_F(NowPlayingTest, ArtworkNameIsValidUtf8CutBetweenCharacters) {
  with_artwork_path("/data/\xFF");
  NowPlaying n;
  n.hasItem = true;
  n.artist = std::string(2000, 'a');
  n.album = std::string(22, 'b') + "\xE2\x82\xAC";  // its last character ends past byte 2043
  n.artworkBuffer = 3;
  phone->send(nowPlaying(n));
  const std::string name =
      "/data/\xEF\xBF\xBD/artwork_" + std::string(2000, 'a') + "_" + std::string(22, 'b') + ".jpg";
  EXPECT_TRUE(SlotLog::get().wait("14 -1 " + name + " 0"));
}

TEST_F(NowPlayingTest, ArtworkWithoutPathCancelledAndEmptyTransfers) {
  with_artwork_path("");
  NowPlaying n;
  n.hasItem = true;
  n.title = "T";
  n.artworkBuffer = 3;
  phone->send(nowPlaying(n));
  ASSERT_TRUE(SlotLog::get().wait("14 -1 /data/artwork.jpg 0"));
  // Cancelled: no callback, the artwork stays none.
  SlotLog::get().clear();
  phone->device().ftSetup(2, 3, 100);
  phone->cancelFile(3);
  // A later update still works and its zero-size transfer reports failure
  // and announces the title again.
  n.artworkBuffer = 4;
  phone->send(nowPlaying(n));
  ASSERT_TRUE(SlotLog::get().wait("14 -1 /data/artwork.jpg 0"));
  // The cancelled transfer never reported anything.
  for (const auto& l : SlotLog::get().take()) EXPECT_EQ(l.rfind("14 1", 0), std::string::npos) << l;
  SlotLog::get().clear();
  phone->sendFile(4, {});
  ASSERT_TRUE(SlotLog::get().wait("0 T"));
  EXPECT_EQ(SlotLog::get().take(), (std::vector<std::string>{"14 0  0", "0 T"}));
  pthread_mutex_lock(&d->mutex);
  EXPECT_EQ(d->io->state.has_artwork, 0);
  pthread_mutex_unlock(&d->mutex);
}

class MediaLibraryTest : public ControlFixture {
 protected:
  void SetUp() override {
    RecordingPlugin::get().reset();
    DeviceSetup s;
    s.plugin = RecordingPlugin::table();
    start_accepted(s);
    ASSERT_TRUE(phone->waitFor(0x4C00));
    phone->send(mediaLibraryInformation({{"Library", "ML1"}}));
    auto m = sent(0x4C03);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].find(0)->asText(), "ML1");
    EXPECT_EQ(m[0].find(1)->asText(), "rev-0");  // the plug-in's last known revision
    EXPECT_EQ(m[0].find(2)->members().size(), 15u);
    EXPECT_EQ(m[0].find(3)->members().size(), 6u);
    ASSERT_NE(m[0].find(4), nullptr);
    ASSERT_TRUE(RecordingPlugin::get().wait("start_transaction"));
    SlotLog::get().clear();
  }
  // Sends an update and waits for its end of transaction.
  void update(const LibraryUpdate& u) {
    size_t ends = RecordingPlugin::get().count("end_transaction");
    phone->send(mediaLibraryUpdate(u));
    ASSERT_TRUE(RecordingPlugin::get().wait("end_transaction", ends + 1));
  }
};

TEST_F(MediaLibraryTest, InformationRegistersAndUpdatesAreApplied) {
  auto& p = RecordingPlugin::get();
  EXPECT_EQ(p.calls_of("init"), std::vector<std::string>{"init /data/ml.db"});
  EXPECT_EQ(p.calls_of("insert_media_library_if_not_exists"),
            std::vector<std::string>{"insert_media_library_if_not_exists ML1 Library"});

  LibraryUpdate u;
  u.uid = "ML1";
  u.revision = "rev-1";
  u.progress = 100;
  MediaItem a;
  a.id = 11;
  a.title = "Track";
  a.types = {2, 0};
  a.artist = "Art";
  MediaItem b;
  b.id = 12;
  b.types = {3, 9};
  u.items = {a, b};
  Playlist g;
  g.id = 21;
  g.name = "Mix";
  g.geniusMix = 1;
  Playlist plain;
  plain.id = 22;
  plain.name = "Plain";
  plain.geniusMix = 0;
  Playlist none;
  none.id = 23;
  none.name = "NoFlag";
  u.playlists = {g, plain, none};
  u.deletedItems = {5, 6};
  u.deletedPlaylists = {7};
  u.reset = true;
  p.clear();
  update(u);
  // The update goes into the transaction that starting the updates opened.
  EXPECT_EQ(p.calls(),
            (std::vector<std::string>{
                "reset_database_for_mlid ML1",
                "update_media_library_last_known_revision ML1 rev-1",
                "insert_track 11 AudioBook,Music, Track Art ML1",
                "insert_track 12 iTunesU,Unknown, - - ML1",
                "insert_playlist 21 Genius Mix: Mix 1 ML1",
                "insert_playlist 22 Plain 0 ML1",
                "insert_playlist 23 NoFlag 0 ML1",
                "delete_media_item 5",
                "delete_media_item 6",
                "delete_media_playlist 7",
                "end_transaction"}));
  // Progress goes to slot 5; progress 100 flags every known type value once per item.
  EXPECT_EQ(SlotLog::get().with("5 "), std::vector<std::string>{"5 100"});
  EXPECT_EQ(SlotLog::get().with("31 "), (std::vector<std::string>{"31 2", "31 0", "31 3"}));
  // The device keeps every type it heard of, not only the last one.
  pthread_mutex_lock(&d->mutex);
  EXPECT_EQ(d->io->state.media_library_types, 0b1101u);
  EXPECT_EQ(d->io->state.media_library_flag, 1);
  pthread_mutex_unlock(&d->mutex);

  // No uid: logged, still applied.
  hu::LogCapture log;
  LibraryUpdate nouid;
  nouid.deletedItems = {9};
  p.clear();
  update(nouid);
  EXPECT_TRUE(log.contains("\n\n\n\n\n\n MEDIA UID IS MANDATORY !!!! \n\n\n\n"));
  EXPECT_EQ(p.calls(), (std::vector<std::string>{"start_transaction", "delete_media_item 9",
                                                 "end_transaction"}));
}

TEST_F(MediaLibraryTest, PlaylistFilesMatchTheirPlaylistByBuffer) {
  auto& p = RecordingPlugin::get();
  LibraryUpdate u;
  u.uid = "ML1";
  for (int i = 0; i < 3; i++) {
    Playlist pl;
    pl.id = 100 + static_cast<uint64_t>(i);
    pl.name = "P" + std::to_string(i);
    pl.contentBuffer = 40 + i;
    u.playlists.push_back(pl);
  }
  p.clear();
  update(u);
  // 24 bytes: three tracks. Files complete in reverse order; the middle one
  // is cancelled.
  phone->device().ftSetup(2, 41, 16);
  phone->cancelFile(41);
  phone->sendFile(42, playlistFile({7, 8}));
  phone->sendFile(40, playlistFile({1, 2, 3}));
  ASSERT_TRUE(p.wait("insert_track_playlist 100 3"));
  std::vector<std::string> got;
  for (auto& l : p.calls())
    if (l.find("track_playlist") != std::string::npos || l.find("tracks_playlist") != std::string::npos)
      got.push_back(l);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "delete_media_tracks_playlist 102", "insert_track_playlist 102 7",
                     "insert_track_playlist 102 8", "delete_media_tracks_playlist 100",
                     "insert_track_playlist 100 1", "insert_track_playlist 100 2",
                     "insert_track_playlist 100 3"}));
}

TEST_F(MediaLibraryTest, LargeUpdateAndReplacedLibrary) {
  auto& p = RecordingPlugin::get();
  LibraryUpdate u;
  u.uid = "ML1";
  for (uint64_t i = 0; i < 1500; i++) {
    MediaItem m;
    m.id = i;
    u.items.push_back(m);
  }
  p.clear();
  update(u);
  EXPECT_EQ(p.count("insert_track"), 1500u);

  // A new information message finishes the old context before it is
  // replaced; the update ended its transaction, so none is ended again, and
  // the context's mutex is the plug-in's to destroy.
  p.clear();
  phone->send(mediaLibraryInformation({{"Other", "ML2"}}));
  ASSERT_TRUE(p.wait("start_transaction"));
  EXPECT_EQ(p.calls(), (std::vector<std::string>{"finish", "init /data/ml.db",
                                                 "insert_media_library_if_not_exists ML2 Other",
                                                 "start_transaction"}));
  EXPECT_NE(p.last_context(), nullptr);
  EXPECT_EQ(mutex_destroyed_twice(), 0);

  // Releasing the link ends the session: the transaction the new updates
  // opened, then finish.
  ASSERT_TRUE(phone->waitFor(0x4C03, 2));
  p.clear();
  stop();
  EXPECT_EQ(p.calls(), (std::vector<std::string>{"end_transaction", "finish"}));
  EXPECT_EQ(mutex_destroyed_twice(), 0);
}

TEST(MediaLibraryNoPlugin, StartUpdatesWithoutInitSendsNothing) {
  // Without a plug-in init, nothing is sent and the answer is 1 (no link needed).
  hu::test::TempRoot root;
  ipod_daemon_context ctx{};
  pthread_mutex_init(&ctx.mutex, nullptr);
  ctx.highest_protocol_mode = 2;
  ipod_device_session* d = ipod_device_add(&ctx);
  d->transport = IPOD_TRANSPORT_BLUETOOTH;
  ipod_device_create_link(d);
  auto* rl = static_cast<iAP2LinkRunLoop*>(d->link_run_loop);
  EXPECT_EQ(iap2_send_start_media_library_updates(rl->link, "ML1"), 1);
  ipod_device_remove(&ctx, d);
  pthread_mutex_destroy(&ctx.mutex);
}

}  // namespace
}  // namespace iap2ctltest
