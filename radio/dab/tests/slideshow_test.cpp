// Slideshow objects from the simulated chip through the real link: data
// group chunks and MSC packets to "/dab/sls.img" and the "sls" events.
#include "datafixture.h"

#include <hu/plantedlink.h>

#include <sys/stat.h>

#include <filesystem>

namespace dabtest {
namespace {

class SlideshowTest : public DataTest {
 protected:
  dd::MotObject object(const Bytes& body, uint8_t type = 2, uint16_t subtype = 1, size_t seg = 700) {
    dd::MotObject o;
    o.body = body;
    o.content_type = type;
    o.subtype = subtype;
    o.segment_size = seg;
    o.continuity = cont;
    cont = uint8_t(cont + 8);
    return o;
  }
  std::vector<std::string> sls() {
    std::vector<std::string> out;
    for (const json& j : events_of(dab::APP_OPCODE_SLS)) out.push_back(j["sls"]);
    return out;
  }
  void show(const Bytes& img, uint8_t sink = 226) {
    send_chunks(sink, dd::mot_groups(object(img)));
    sync();
    ASSERT_EQ(img, read_file("/dab/sls.img"));
    ASSERT_TRUE(dab::SlsImageShown());
    clear_events();
  }
  uint8_t cont = 0;
};

TEST_F(SlideshowTest, ObjectsByChunksAndByPacketsBecomeTheFile) {
  // Chunks on each sink of both slots, then packets.
  uint8_t salt = 1;
  for (uint8_t sink : {226, 242, 112, 113}) {
    Bytes img = jpeg(3000, salt++);
    send_chunks(sink, dd::mot_groups(object(img)));
    sync();
    EXPECT_EQ(img, read_file("/dab/sls.img")) << int(sink);
    EXPECT_EQ(std::vector<std::string>{"/dab/sls.img"}, sls()) << int(sink);
    clear_events();
  }
  EXPECT_TRUE(log.contains("--- Content_Type : IMAGE --- SLS Image Success Data_idx 1-- Body_Size 3000"));
  Bytes img = jpeg(5000, 99);
  send_packets(112, dd::mot_groups(object(img)));
  sync();
  EXPECT_EQ(img, read_file("/dab/sls.img"));
  EXPECT_EQ(std::vector<std::string>{"/dab/sls.img"}, sls());
  EXPECT_TRUE(log.contains("SLS Image Success Data_idx 2-- Body_Size 5000"));
  // Written whole beside it and renamed: mode 0644, nothing left over.
  struct stat st {};
  ASSERT_EQ(0, stat(hu::path("/dab/sls.img").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  EXPECT_FALSE(std::filesystem::exists(hu::path("/dab/sls.img.tmp")));
  // Packets on other sinks and chunks of the sub tuner are not used.
  clear_events();
  send_packets(96, dd::mot_groups(object(jpeg(500, 3))));
  for (const Bytes& g : dd::mot_groups(object(jpeg(500, 4))))
    for (const Bytes& c : dd::chunks(g, 200)) chip.notify(dd::data_msg(2, 6, 226, c));
  sync();
  EXPECT_TRUE(sls().empty());
  EXPECT_EQ(img, read_file("/dab/sls.img"));
}

TEST_F(SlideshowTest, SegmentOrderRepetitionAndGaps) {
  Bytes img = jpeg(2800, 5);
  std::vector<Bytes> g = dd::mot_groups(object(img));  // header, 4 body segments
  ASSERT_EQ(5u, g.size());
  // Without segment 0 the object never completes.
  send_chunks(226, {g[0], g[2], g[3], g[4]});
  sync();
  EXPECT_TRUE(sls().empty());
  EXPECT_FALSE(std::filesystem::exists(hu::path("/dab/sls.img")));
  EXPECT_TRUE(log.contains("Session_Header.b.Segment_Num 1 != SLS_Info[0].Seg_Num_Cnt 0"));
  // A later segment 0 restarts it; a repetition (same continuity) is
  // ignored, the next segments complete it.
  send_chunks(226, {g[1], g[1], g[2], g[2], g[3], g[4]});
  sync();
  EXPECT_EQ(img, read_file("/dab/sls.img"));
  EXPECT_EQ(std::vector<std::string>{"/dab/sls.img"}, sls());
  clear_events();
  // A gap while an image is shown clears it; the file stays as it was.
  Bytes next = jpeg(2800, 6);
  std::vector<Bytes> h = dd::mot_groups(object(next));
  send_chunks(242, {h[0], h[1], h[3]});
  sync();
  EXPECT_EQ(std::vector<std::string>{""}, sls());
  EXPECT_TRUE(log.contains("Segment different SLS Image Clear"));
  EXPECT_FALSE(dab::SlsImageShown());
  EXPECT_EQ(img, read_file("/dab/sls.img"));
}

// A carousel sends the same slide over and over: each pass is raised, but
// its completion is logged once, until another image completes or the shown
// one is cleared, and the file is written only when it does not hold it
// (each write makes a new file renamed into place: a new inode).
TEST_F(SlideshowTest, RepeatedSlideIsLoggedOnce) {
  auto logged = [&] { return log.find("SLS Image Success").size(); };
  auto inode = [] {
    struct stat st {};
    return stat(hu::path("/dab/sls.img").c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  Bytes img = jpeg(2000, 11);
  ino_t first = 0;
  for (int pass = 0; pass < 3; pass++) {
    send_chunks(226, dd::mot_groups(object(img)));
    sync();
    if (pass == 0) first = inode();
    EXPECT_EQ(first, inode()) << "pass " << pass << " wrote the same slide again";
  }
  EXPECT_NE(ino_t(0), first);
  EXPECT_EQ(img, read_file("/dab/sls.img"));
  EXPECT_EQ((std::vector<std::string>{"/dab/sls.img", "/dab/sls.img", "/dab/sls.img"}), sls());
  EXPECT_EQ(1u, logged());
  // Another image of the same size is a change.
  Bytes other = jpeg(2000, 12);
  send_chunks(226, dd::mot_groups(object(other)));
  sync();
  EXPECT_EQ(other, read_file("/dab/sls.img"));
  EXPECT_NE(first, inode());
  EXPECT_EQ(2u, logged());
  // A file that no longer holds the slide is written again.
  ASSERT_EQ(0, unlink(hu::path("/dab/sls.img").c_str()));
  send_chunks(226, dd::mot_groups(object(other)));
  sync();
  EXPECT_EQ(other, read_file("/dab/sls.img"));
  // Once the shown image is cleared (a gap), the same image is news again.
  std::vector<Bytes> g = dd::mot_groups(object(other));
  send_chunks(226, {g[0], g[1], g[3]});
  sync();
  EXPECT_FALSE(dab::SlsImageShown());
  send_chunks(226, dd::mot_groups(object(other)));
  sync();
  EXPECT_TRUE(dab::SlsImageShown());
  EXPECT_EQ(3u, logged());
}

// "/dab" is shared with the radio application: a link planted at the image's
// name or at the new image's name is never written or read through (a hard
// link to a file holding the very slide is not taken for the shown image);
// the image replaces it. A file of another user at the new image's name is
// not written: that slide is not stored.
TEST_F(SlideshowTest, LinksPlantedAtTheImagesNamesAreNeverFollowed) {
  using hu::test::Plant;
  enum class There { kSymlink, kHardLink, kOthersFile };
  struct Case {
    const char* name;
    There there;
  } cases[] = {{"/dab/sls.img", There::kSymlink},     {"/dab/sls.img", There::kHardLink},
               {"/dab/sls.img.tmp", There::kSymlink}, {"/dab/sls.img.tmp", There::kHardLink},
               {"/dab/sls.img.tmp", There::kOthersFile}};
  uint8_t salt = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " +
                 (c.there == There::kSymlink    ? "symbolic link"
                  : c.there == There::kHardLink ? "hard link"
                                                : "another user's file"));
    if (c.there == There::kOthersFile && geteuid() != 0) continue;  // needs root to be made
    std::filesystem::remove_all(hu::path("/data/secret"));
    unlink(hu::path("/dab/sls.img").c_str());
    unlink(hu::path("/dab/sls.img.tmp").c_str());
    Bytes img = jpeg(1500, salt++);
    const bool image_name = std::string(c.name) == "/dab/sls.img";
    // At the image's name the secret holds the slide itself.
    hu::test::Secret secret = image_name ? hu::test::Secret("store", std::string(img.begin(), img.end()))
                                         : hu::test::Secret();
    ASSERT_TRUE(secret.ok());
    const std::string at = hu::path(c.name);
    if (c.there == There::kOthersFile) {
      ASSERT_TRUE(hu::test::write_file(c.name, "theirs"));
      ASSERT_EQ(0, chown(at.c_str(), 65534, 65534));
    } else {
      ASSERT_TRUE(hu::test::plant(c.there == There::kSymlink ? Plant::kSymlink : Plant::kHardLink, secret, at));
    }
    send_chunks(226, dd::mot_groups(object(img)));
    sync();
    EXPECT_EQ("", secret.changed());
    if (c.there == There::kOthersFile) {
      EXPECT_TRUE(log.contains("DAB file open Error"));
      EXPECT_EQ("missing", hu::test::what_is(hu::path("/dab/sls.img")));
      EXPECT_EQ("theirs", hu::test::bytes_of(at));
      continue;
    }
    EXPECT_EQ(img, read_file("/dab/sls.img"));
    EXPECT_EQ("file", hu::test::what_is(hu::path("/dab/sls.img")));
    EXPECT_EQ("missing", hu::test::what_is(hu::path("/dab/sls.img.tmp")));
  }
}

TEST_F(SlideshowTest, CrcErrors) {
  Bytes img = jpeg(1500, 7);
  show(img);
  std::vector<Bytes> g = dd::mot_groups(object(jpeg(1500, 8)));
  // Header CRC error: the slot is reset, the body never completes.
  Bytes badHeader = g[0];
  badHeader[10] ^= 0x40;
  send_chunks(226, {badHeader, g[1], g[2], g[3]});
  sync();
  EXPECT_TRUE(log.contains(" SLS_Data Header CRC_Error "));
  EXPECT_TRUE(sls().empty());
  // Body CRC error: a shown image is cleared.
  Bytes badBody = g[2];
  badBody[20] ^= 1;
  send_chunks(226, {g[0], g[1], badBody});
  sync();
  EXPECT_TRUE(log.contains(" SLS_Data Segment_Data CRC_Error "));
  EXPECT_EQ(std::vector<std::string>{""}, sls());
  EXPECT_EQ(img, read_file("/dab/sls.img"));
  // Packets: a bad packet CRC, then a bad data group CRC of a body.
  show(img);
  uint8_t c = 0;
  std::vector<Bytes> ps = dd::packets(g[1], 0x10, &c);
  ps[0][40] ^= 2;
  Bytes payload;
  for (const Bytes& p : ps) payload.insert(payload.end(), p.begin(), p.end());
  chip.notify(dd::data_msg(1, 3, 113, payload));
  sync();
  EXPECT_TRUE(log.contains("Packet_CRC Error"));
  EXPECT_EQ(std::vector<std::string>{""}, sls());
  show(img);
  Bytes badGroup = g[1];
  badGroup[12] ^= 4;
  send_packets(113, {g[0], badGroup});
  sync();
  EXPECT_TRUE(log.contains("Packet_MSC_CRC Error"));
  EXPECT_EQ(std::vector<std::string>{""}, sls());
  Bytes badHdr = g[0];
  badHdr[9] ^= 4;
  send_packets(113, {badHdr});
  sync();
  EXPECT_TRUE(log.contains("First_Last Flag header CRC ERROR") ||
              log.contains("Data_Parser_Packet Header MSC_CRC_Error"));
}

TEST_F(SlideshowTest, ContentTypesAndAvMode24) {
  static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto with = [](const uint8_t* sig, size_t n, size_t total) {
    Bytes b = jpeg(total, 11);
    std::copy(sig, sig + n, b.begin());
    b[total - 1] = 0;
    return b;
  };
  const uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a'};
  const uint8_t bmp[] = {'B', 'M'};
  const uint8_t txt[] = {'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* name;
    uint8_t type;
    uint16_t subtype;
    Bytes body;
    bool shown;
    const char* log;
  } cases[] = {
      {"PNG as general data", 0, 0, with(kPng, 8, 900), true, "--- Content_Type : GENERAL_DATA ---"},
      {"GIF89a as text", 1, 0, with(gif, 6, 900), true, "--- Content_Type : TEXT ---"},
      {"BMP as general data", 0, 0, with(bmp, 2, 900), true, "Image_Header SOI BMP"},
      {"JPEG without its end", 0, 0, with(jpeg(4, 0).data(), 2, 900), false, "Image_Header SOI JPG"},
      {"plain text", 1, 0, with(txt, 5, 900), false, nullptr},
      {"image of subtype 4", 2, 4, jpeg(900, 1), false, nullptr},
  };
  for (const Case& k : cases) {
    clear_events();
    send_chunks(226, dd::mot_groups(object(k.body, k.type, k.subtype)));
    sync();
    // The file is always the complete object.
    EXPECT_EQ(k.body, read_file("/dab/sls.img")) << k.name;
    EXPECT_EQ(k.shown ? 1u : 0u, sls().size()) << k.name;
    if (k.log) {
      EXPECT_TRUE(log.contains(k.log)) << k.name;
    }
  }
  // AV mode 24: written, no event.
  dab::Commands().avMode = 24;
  clear_events();
  Bytes img = jpeg(1200, 12);
  send_chunks(226, dd::mot_groups(object(img)));
  sync();
  EXPECT_EQ(img, read_file("/dab/sls.img"));
  EXPECT_TRUE(sls().empty());
}

TEST_F(SlideshowTest, WholeHeaderGroupsAndEndUserAddress) {
  Bytes img = jpeg(1000, 13);
  dd::MotObject o = object(img);
  o.end_user_address = {0xAA, 0xBB, 0xCC};
  std::vector<Bytes> g = dd::mot_groups(o);
  for (const Bytes& c : dd::chunks(g[0], 400, true)) chip.notify(dd::data_msg(1, 6, 112, c));
  send_chunks(112, {g[1], g[2]});
  sync();
  EXPECT_EQ(img, read_file("/dab/sls.img"));
  EXPECT_EQ(1u, sls().size());
}

// Each over-long input is dropped with its data group and logged; the shown
// image and the daemon survive, and the next good object completes.
TEST_F(SlideshowTest, OverLongInputsAreDropped) {
  Bytes img = jpeg(1500, 20);
  show(img);
  std::vector<Bytes> g = dd::mot_groups(object(jpeg(1500, 21)));
  auto group_with = [](Bytes dg, size_t at, uint8_t v) {
    dg.resize(dg.size() - 2);
    dg[at] = v;
    uint16_t c = dd::crc16(dg.data(), dg.size());
    dg.push_back(uint8_t(c >> 8));
    dg.push_back(uint8_t(c));
    return dg;
  };
  struct Case {
    const char* name;
    std::function<void()> send;
    const char* log;
  } cases[] = {
      {"chunk over 512 bytes",
       [&] { chip.notify(dd::data_msg(1, 6, 226, Bytes(600, 0x80))); },
       "do not fit an entry of 512"},
      {"first chunk past its stated length",
       [&] {
         Bytes c = dd::chunks(g[1], 200)[0];
         c[1] = 0;
         c[2] = 50;
         chip.notify(dd::data_msg(1, 6, 226, c));
       },
       "chunk runs past its stated length"},
      {"middle chunks past the stated length",
       [&] {
         std::vector<Bytes> cs = dd::chunks(g[1], 200);
         cs[0][1] = 0;
         cs[0][2] = 250;
         for (const Bytes& c : cs) chip.notify(dd::data_msg(1, 6, 226, c));
       },
       "chunk runs past its stated length"},
      {"header over its 512-byte buffer",
       [&] {
         Bytes big = dd::data_group(3, 1, 0, true, 0, 1, Bytes(600, 1));
         send_chunks(226, {big});
       },
       "data group too long for its buffer"},
      {"body over its 10240-byte buffer",
       [&] {
         Bytes big = dd::data_group(4, 1, 0, true, 0, 1, Bytes(8000, 1));
         big.insert(big.end(), 4000, 2);  // the 13-bit size ends at 8191
         send_chunks(226, {big});
       },
       "data group too long for its buffer"},
      {"end-user address past its data group",
       [&] {
         Bytes dg{0x74, 0x30, 0x80, 0x00, 0x1F, 0, 1};  // length indicator 15
         uint16_t c = dd::crc16(dg.data(), dg.size());
         dg.push_back(uint8_t(c >> 8));
         dg.push_back(uint8_t(c));
         send_chunks(226, {dg});
       },
       "end-user address runs past the data group"},
      {"segment past its data group", [&] { send_chunks(226, {group_with(g[1], 7, 0x1F)}); },
       "runs past the data group"},
      {"header core past its data group",
       [&] { send_chunks(226, {dd::data_group(3, 2, 0, true, 0, 1, Bytes{1, 2, 3})}); },
       "MOT header core runs past the data group"},
      {"packet past the payload",
       [&] {
         uint8_t c = 0;
         Bytes p = dd::packets(g[1], 1, &c)[0];
         p.resize(60);
         chip.notify(dd::data_msg(1, 3, 226, p));
       },
       "runs past the payload"},
      {"useful data past its packet",
       [&] {
         uint8_t c = 0;
         Bytes p = dd::packets(g[1], 1, &c, 24)[0];
         p.resize(22);
         p[2] = 0x7F;
         uint16_t crc = dd::crc16(p.data(), p.size());
         p.push_back(uint8_t(crc >> 8));
         p.push_back(uint8_t(crc));
         chip.notify(dd::data_msg(1, 3, 226, p));
       },
       "useful data of 127 bytes runs past"},
      {"packet assembly over 10240 bytes",
       [&] {
         // One data group of 12000 bytes in packets: its 13-bit segment size
         // does not matter, the assembly stops first.
         Bytes big(12000, 5);
         big[0] = 0x74;
         uint8_t c = 0;
         std::vector<Bytes> ps = dd::packets(big, 1, &c);
         for (size_t i = 0; i < ps.size(); i += 4) {
           Bytes payload;
           for (size_t k = i; k < ps.size() && k < i + 4; k++) payload.insert(payload.end(), ps[k].begin(), ps[k].end());
           chip.notify(dd::data_msg(1, 3, 226, payload));
           if (i % 40 == 0) sync();
         }
       },
       "packet assembly over 10240 bytes"},
  };
  for (const Case& k : cases) {
    log.clear();
    clear_events();
    k.send();
    sync();
    EXPECT_TRUE(log.contains(k.log)) << k.name;
    EXPECT_TRUE(sls().empty()) << k.name;
    EXPECT_EQ(img, read_file("/dab/sls.img")) << k.name;
    EXPECT_LE(dab::PacketAssemblyLength(), uint32_t(dab::kPacketBuf)) << k.name;
    for (int s = 0; s < dab::kSlsSlots; s++) {
      dab::SlsSlotView v = dab::SlsSlotState(s);
      EXPECT_LE(v.imageLength, uint32_t(dab::kSlsImageBuf)) << k.name;
      EXPECT_LE(v.Read_Data_Len, uint32_t(dab::kSlsBodyBuf)) << k.name;
    }
  }
  // The next good object is shown.
  Bytes next = jpeg(1700, 22);
  send_chunks(226, dd::mot_groups(object(next)));
  send_packets(226, dd::mot_groups(object(next)));
  sync();
  EXPECT_EQ(next, read_file("/dab/sls.img"));
  EXPECT_EQ(2u, sls().size());
}

TEST_F(SlideshowTest, ResetDuringAssemblyAndFullQueue) {
  Bytes img = jpeg(2800, 30);
  std::vector<Bytes> g = dd::mot_groups(object(img));
  send_chunks(226, {g[0], g[1], g[2]});
  send_packets(113, {g[0], g[1]});
  sync();
  EXPECT_NE(0u, dab::SlsSlotState(0).imageLength);
  dab::Data_sls_dls_init();
  EXPECT_TRUE(log.contains("Data_sls_dls_init "));
  EXPECT_EQ(0u, dab::SlsSlotState(0).imageLength);
  EXPECT_EQ(0u, dab::SlsSlotState(2).bodySize);
  send_chunks(226, {g[3], g[4]});
  sync();
  EXPECT_TRUE(sls().empty());
  // A full queue is emptied for the new chunk: 130 chunks without a drain.
  for (int i = 0; i < 130; i++) chip.notify(dd::data_msg(1, 6, 226, Bytes{0x00, uint8_t(i)}));
  size_t before = log.find("DAB_Data_not ---> 0x02").size();
  chip.notify(Bytes{1, 0xCC, 0, 0, 0x20, 0, 0, 0, 0, 0});
  ASSERT_TRUE(until([&] { return log.find("DAB_Data_not ---> 0x02").size() > before; }));
  EXPECT_TRUE(log.contains("Data Queue Reset"));
  EXPECT_GE(dab::dataQueueCount(), 1);
  EXPECT_LE(dab::dataQueueCount(), 127);
  dab::drainDataQueue();
  EXPECT_EQ(0, dab::dataQueueCount());
}

TEST(DataCrc, MatchesTheCheckValue) {
  dab::DAB_CrcInit();
  const uint8_t s[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // CRC-16/GENIBUS ("123456789" -> 0xD64E) is this CRC.
  EXPECT_EQ(0xD64E, dab::DAB_Crc16(s, 9));
  EXPECT_EQ(0xD64E, hu::sim::dabdata::crc16(s, 9));
}

}  // namespace
}  // namespace dabtest
