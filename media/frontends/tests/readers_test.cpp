/*
 * Runs the buffered readers of the Matroska, MP4 and program stream demuxers over temporary files
 * and compares what they hand out with the files' known bytes. The host supplies file calls and
 * memory, counts the reads it is asked for, and fails on demand, so the tests can tell a read
 * served from the cache from one that reached the file. The families take their host differently:
 * Matroska as an argument of open, MP4 through an install call before open, the program stream
 * through a pointer set in the bitstream before open. Two tests need no file: the error record and
 * the memory bit reader.
 */
#include <gtest/gtest.h>
#include <media_readers.h>
#include <mediahost.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

#include "testfile.h"

using mediatest::TempFile;

namespace {

// Opens a Matroska reader for one test and closes it at scope end. The reader is given the
// addresses of rec and err and reports later failures into err, so an Mkv must stay where it was
// built: a copy's bs would still report into the first one's err.
struct Mkv {
  mediahost::Host host;
  media_host_record rec;
  mkv_dmx_error err{};
  mkv_dmx_bitstream bs{};
  void* file;
  Mkv(const std::string& path, uint32_t cache, uint32_t flags = 0, bool no64 = false) {
    // The fault comes before common(), because rec is a value built at that moment; host_pos then
    // tells the two kinds of host apart by whether ftell64 is null.
    host.faults.no_64bit = no64;
    rec = host.common();
    file = host.open_file(path, "rb");
    EXPECT_EQ(mkv_dmx_open_bitstream_set(&bs, cache, file, &rec, &err, flags), 0);
  }
  ~Mkv() {
    // Closing the reader also closes the file, so nothing else here does; a second close_file
    // would close it twice.
    if (bs.file) mkv_dmx_close_bitstream(&bs);
    EXPECT_EQ(host.live_blocks(), 0);
  }
  int64_t host_pos() { return rec.ftell64 ? rec.ftell64(file) : rec.ftell(file); }
};

}  // namespace

TEST(MkvReader, ExactReadGrowsTheCacheToWhatIsNeeded) {
  TempFile f(1000);
  Mkv m(f.path(), 0, MKV_DMX_EXACT_READ);
  // Opened with a cache of 0, the reader has no buffer until the first read. The cache then grows
  // with the largest request, from 1 to 50 bytes, and the host is asked for no byte beyond it.
  EXPECT_EQ(m.bs.cache, nullptr);
  EXPECT_EQ(mkv_dmx_bs_read_1byte(&m.bs), f.data()[0]);
  EXPECT_EQ(m.bs.cache_size, 1u);
  EXPECT_EQ(m.host.calls.last_read_ask, 1u);
  uint8_t buf[50];
  EXPECT_EQ(mkv_dmx_bs_read_bytes(&m.bs, buf, 50), 50);
  EXPECT_EQ(m.bs.cache_size, 50u);
  EXPECT_EQ(memcmp(buf, &f.data()[1], 50), 0);
}

TEST(MkvReader, BackwardSeekReadsOnlyTheMissingBytes) {
  TempFile f(20000);
  Mkv m(f.path(), 4096);
  ASSERT_EQ(mkv_dmx_bs_fseek(&m.bs, 8192), 0);
  ASSERT_EQ(mkv_dmx_bs_read_1byte(&m.bs), f.data()[8192]);  // window [8192, 12288)
  int reads = m.host.calls.fread;
  ASSERT_EQ(mkv_dmx_bs_fseek(&m.bs, 8192 - 100), 0);
  // The window moves from [8192, 12288) to [8092, 12188). Its first 3996 bytes are already in
  // memory and move up, so the host is asked only for the 100 in front.
  EXPECT_EQ(m.host.calls.fread, reads + 1);
  EXPECT_EQ(m.host.calls.last_read_ask, 100u);
  // Reading those 100 bytes alone would leave the file at 8192. The reader has to move it on to
  // 12188, or the next refill would load bytes from the wrong place.
  EXPECT_EQ(m.host_pos(), 8092 + 4096);  // the file stands at the window's end
  uint8_t buf[4096];
  ASSERT_EQ(mkv_dmx_bs_read_bytes(&m.bs, buf, 4096), 4096);
  EXPECT_EQ(memcmp(buf, &f.data()[8092], 4096), 0);
  EXPECT_EQ(m.host.calls.fread, reads + 1);  // all from the window
}

TEST(MkvReader, ShowAcrossARefillKeepsTrueOffsets) {
  TempFile f(10000);
  Mkv m(f.path(), 256);
  uint8_t buf[300];
  ASSERT_EQ(mkv_dmx_bs_read_bytes(&m.bs, buf, 250), 250);  // 6 bytes left in the window
  // 20 bytes are asked for with 6 left, so the window is refilled under a position that must not
  // move: file_pos is still 250 afterwards, and the seek to file_pos + 2 lands on byte 252.
  ASSERT_EQ(mkv_dmx_bs_show_bytes(&m.bs, buf, 20), 20);
  EXPECT_EQ(memcmp(buf, &f.data()[250], 20), 0);
  ASSERT_EQ(mkv_dmx_bs_fseek(&m.bs, m.bs.file_pos + 2), 0);
  EXPECT_EQ(mkv_dmx_bs_read_1byte(&m.bs), f.data()[252]);  // the third shown byte
  // Byte 252 has been read, so the skip starts at 253 and ends at 1253, well past a 256-byte
  // window.
  ASSERT_EQ(mkv_dmx_bs_skip_bytes(&m.bs, 1000), 0);
  EXPECT_EQ(mkv_dmx_bs_read_1byte(&m.bs), f.data()[1253]);
  EXPECT_EQ(mkv_dmx_bs_read_be16(&m.bs), (uint32_t)(f.data()[1254] << 8 | f.data()[1255]));
  EXPECT_EQ(mkv_dmx_bs_read_le16(&m.bs), (uint32_t)(f.data()[1257] << 8 | f.data()[1256]));
}

TEST(MkvReader, EndOfFileNoCacheAndSeekFailures) {
  TempFile f(10);
  {
    Mkv m(f.path(), 64);
    uint8_t buf[16];
    // Asking for 16 bytes of a 10-byte file answers the end code, not a short count of 10.
    EXPECT_EQ(mkv_dmx_bs_read_bytes(&m.bs, buf, 16), -2);
    EXPECT_STREQ(m.err.message, "the end of the file(bs_read_bytes)");
    EXPECT_EQ(mkv_dmx_bs_read_1byte(&m.bs), -2);  // the next read tries the host again
  }
  {
    Mkv m(f.path(), 0);
    // Without MKV_DMX_EXACT_READ a cache of 0 never grows, so the read is refused with an error
    // distinct from the end of the file.
    EXPECT_EQ(mkv_dmx_bs_read_1byte(&m.bs), -265031);
    EXPECT_STREQ(m.err.message, "invalid data: cache is NULL(bs_read_1byte)");
  }
  for (bool no64 : {false, true}) {
    Mkv m(f.path(), 64, 0, no64);
    // Set after the open, so the open itself succeeds. Nothing has been read yet, so position 5 is
    // in no window and the seek has to reach the host; the message names the seek that failed and
    // value keeps the wanted position.
    m.host.faults.seek_fails = true;
    EXPECT_EQ(mkv_dmx_bs_fseek(&m.bs, 5), -265012);
    EXPECT_EQ(m.err.value, 5);
    EXPECT_STREQ(m.err.message, no64 ? "can't seek to position mkv wants in fseek(bs_fseek)"
                                     : "can't seek to position mkv wants in fseek64(bs_fseek)");
  }
}

TEST(MkvReader, ErrorRecordTrailAndCut) {
  mkv_dmx_error e{};
  EXPECT_EQ(mkv_dmx_set_last_error(-4, 0, nullptr, &e), -4);
  EXPECT_EQ(e.code, 0);  // a null message changes nothing
  mkv_dmx_set_last_error(-265012, 77, "can't seek", &e);
  // Each caller appends its name after a "<" as the error travels outwards, so the trail reads
  // from the innermost function to the outermost.
  mkv_dmx_add_err_string("set_audio_track_info", &e);
  mkv_dmx_add_err_string("dmx_open", &e);
  int32_t code;
  const char* msg;
  int64_t value;
  EXPECT_STREQ(mkv_dmx_get_last_error(&e, &code, &msg, &value),
               "can't seek<set_audio_track_info<dmx_open");
  EXPECT_EQ(code, -265012);
  EXPECT_EQ(value, 77);
  std::string long_msg(1100, 'x');
  mkv_dmx_set_last_error(-2, 0, long_msg.c_str(), &e);
  // 1100 characters are cut to 1024, with the terminator after them. A full message then takes no
  // further names.
  EXPECT_EQ(e.length, 1024);
  EXPECT_EQ(strlen(e.message), 1024u);
  mkv_dmx_add_err_string("more", &e);
  EXPECT_EQ(strlen(e.message), 1024u);
  mkv_dmx_clear_last_error(&e);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.message[0], 0);
}

// Seeks compare the target with the window in 64 bits: a target 4 GiB ahead
// is not mistaken for a byte inside the window.
TEST(MkvReader, SeekNearTheFourGibBoundary) {
  TempFile f;
  // The low 32 bits of this position are 10, inside the first window. A comparison in 32 bits
  // would hand out the 0x11 stored there instead of 0x77.
  const int64_t far = (1LL << 32) + 10;
  {
    int fd = open(f.path().c_str(), O_WRONLY);
    // The file is grown without writing, so unwritten bytes read as zero; this is why byte 0 is
    // expected to be 0 below.
    ASSERT_EQ(ftruncate(fd, far + 100), 0);
    ASSERT_EQ(pwrite(fd, "\x11", 1, 10), 1);
    ASSERT_EQ(pwrite(fd, "\x77", 1, far), 1);
    close(fd);
  }
  Mkv m(f.path(), 4096);
  ASSERT_EQ(mkv_dmx_bs_read_1byte(&m.bs), 0);  // window [0, 4096)
  ASSERT_EQ(mkv_dmx_bs_fseek(&m.bs, far), 0);
  EXPECT_EQ(mkv_dmx_bs_read_1byte(&m.bs), 0x77);
  ASSERT_EQ(mkv_dmx_bs_fseek(&m.bs, 10), 0);
  EXPECT_EQ(mkv_dmx_bs_read_1byte(&m.bs), 0x11);
}

TEST(Mp4Reader, StatusReadsErrorsAndSeeks) {
  TempFile f(9000);
  mediahost::Host host;
  media_mp4_host_record rec = host.mp4();
  // mp4_dmx_open_bitstream takes no host, so the record has to be installed before it.
  mp4_dmx_io_install(&rec);
  void* file = host.open_file(f.path(), "rb");
  mp4_dmx_bitstream bs;
  ASSERT_EQ(mp4_dmx_open_bitstream(&bs, 1024, file), 0);
  uint32_t v32;
  ASSERT_EQ(mp4_dmx_bs_read_be32(&bs, &v32), 0);
  EXPECT_EQ(v32, (uint32_t)f.data()[0] << 24 | f.data()[1] << 16 | f.data()[2] << 8 | f.data()[3]);
  // Unlike the other MP4 reads here, this one returns the value itself rather than a status.
  EXPECT_EQ(mp4_dmx_bs_read_le16(&bs), f.data()[5] << 8 | f.data()[4]);
  // Six bytes are consumed so far, so the skip ends at 3006, outside the first 1024-byte window.
  ASSERT_EQ(mp4_dmx_bs_skip_bytes(&bs, 3000), 0);
  uint8_t b;
  ASSERT_EQ(mp4_dmx_bs_read_1byte(&bs, &b), 0);
  EXPECT_EQ(b, f.data()[3006]);
  ASSERT_EQ(mp4_dmx_bs_fseek(&bs, 3006 - 50), 0);  // backward inside one cache length
  // The window began at 3006 and the target is 2956, so 50 bytes are missing. The 60-byte read
  // below crosses the seam: 50 fetched bytes, then 10 kept ones.
  EXPECT_EQ(host.calls.last_read_ask, 50u);
  uint8_t buf[60];
  ASSERT_EQ(mp4_dmx_bs_read_bytes(&bs, buf, 60), 60);
  EXPECT_EQ(memcmp(buf, &f.data()[2956], 60), 0);
  ASSERT_EQ(mp4_dmx_bs_fseek(&bs, 8999), 0);
  uint64_t v64;
  // Only one byte is left for an eight-byte value. The failure shows in three places: the return
  // value, the global error code and the eof flag.
  EXPECT_EQ(mp4_dmx_bs_read_be64(&bs, &v64), -27010);
  EXPECT_EQ(gMp4DmxLastErrorCode, -27010);
  EXPECT_TRUE(bs.eof);
  host.faults.seek_fails = true;
  EXPECT_EQ(mp4_dmx_bs_fseek(&bs, 10), -27007);
  mp4_dmx_close_bitstream(&bs);
  EXPECT_EQ(mp4_dmx_bs_read_1byte(&bs, &b), -27105);
  host.close_file(file);
  // Allocations are numbered by the host's counter, so one more than the count so far makes the
  // next one fail.
  host.faults.fail_alloc_at = host.calls.alloc + 1;
  EXPECT_EQ(mp4_dmx_open_bitstream(&bs, 1024, nullptr), -27101);
  EXPECT_EQ(host.live_blocks(), 0);
}

TEST(PsReader, OpenReadSeekAndRebase) {
  TempFile f(10000), empty;
  mediahost::Host host;
  media_ps_host_record rec = host.ps();
  ps_bitstream bs{};
  bs.host = &rec;
  void* e = host.open_file(empty.path(), "rb");
  // The open loads the first window at once, so an empty file already fails here with the end
  // code; the Matroska and MP4 opens do not show this.
  EXPECT_EQ(open_bitstream(&bs, 512, e), -1);
  close_bitstream(&bs);
  host.close_file(e);
  host.faults.fail_alloc_at = host.calls.alloc + 1;
  EXPECT_EQ(open_bitstream(&bs, 512, nullptr), -2);
  host.faults.fail_alloc_at = 0;
  void* file = host.open_file(f.path(), "rb");
  ASSERT_EQ(open_bitstream(&bs, 512, file), 0);
  EXPECT_EQ(bs.count, 512u);  // first load read at once
  EXPECT_EQ(bs.bits, 512u * 8);
  EXPECT_EQ(bs_read_be16(&bs), (uint32_t)(f.data()[0] << 8 | f.data()[1]));
  int reads = host.calls.fread;
  ASSERT_EQ(bs_fseek(&bs, 100), 0);  // inside the window: re-based, no host read
  EXPECT_EQ(host.calls.fread, reads);
  // The seek makes byte 100 the new start of the window, and count is what remains from there: 512
  // - 100 = 412.
  EXPECT_EQ(bs.count, 412u);
  EXPECT_EQ(bs_file_pos(&bs), 100);
  EXPECT_EQ(bs_read_1byte(&bs), f.data()[100]);
  ASSERT_EQ(bs_skip_bytes(&bs, 5000), 0);
  EXPECT_EQ(bs_file_pos(&bs), 5101);
  EXPECT_EQ(bs_read_1byte(&bs), f.data()[5101]);
  uint8_t buf[600];
  EXPECT_EQ(bs_show_bytes(&bs, buf, 600), 512);  // bounded by the cache
  EXPECT_EQ(memcmp(buf, &f.data()[5102], 512), 0);
  EXPECT_EQ(bs_file_pos(&bs), 5102);
  ASSERT_EQ(bs_fseek(&bs, 9999), 0);
  EXPECT_EQ(bs_read_1byte(&bs), f.data()[9999]);
  // A byte is returned as 0 to 255, so the negative end code cannot be mistaken for data.
  EXPECT_EQ(bs_read_1byte(&bs), -1);
  host.faults.seek_fails = true;
  EXPECT_LT(bs_fseek(&bs, 0), 0);
  close_bitstream(&bs);
  // A closed reader answers an error of its own, not the end code. Its file is still open and is
  // closed separately.
  EXPECT_EQ(bs_read_1byte(&bs), -32);
  host.close_file(file);
  EXPECT_EQ(host.live_blocks(), 0);
}

TEST(PsReader, MemoryBitReader) {
  const uint8_t d[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x42};
  ps_bitreader br;
  initbits(&br, d);
  EXPECT_EQ(br.window, 0xDEADBEEFu);
  EXPECT_EQ(used_byte(&br), 4u);
  alignbits(&br);  // nothing pending: nothing taken
  EXPECT_EQ(used_byte(&br), 4u);
  // Three pending bits cost a whole byte: 0xDE leaves the window at the top and 0x42 enters at the
  // bottom, so used_byte goes from 4 to 5.
  br.pending = 3;
  alignbits(&br);
  EXPECT_EQ(br.window, 0xADBEEF42u);
  EXPECT_EQ(used_byte(&br), 5u);
  EXPECT_EQ(common_init(), 0);
  EXPECT_EQ(mkv_dmx_common_init(), 0);
  EXPECT_EQ(es_open(), 0);
}

// The three reader families over a host with only the 32-bit seek and tell
// (a 32-bit C library's: the tell answers -1 past 2^31-1; the seek refuses
// a position past it, or moves there all the same). Up to 2^31-1 they read;
// past it a refill whose position the tell cannot give and a seek are
// errors, never the end of the file, and a seek never goes to the
// position's low word (where this file says "LOW!").
TEST(Readers, PastTwoGibibytesWithOnlyTheThirtyTwoBitPair) {
  TempFile f;
  const int64_t edge = INT32_MAX;  // the last position a 32-bit tell gives
  // The low word of this position is 4, where "LOW!" is written, so a truncated seek would show up
  // as those bytes.
  const int64_t far = (1LL << 32) + 4;
  {
    int fd = open(f.path().c_str(), O_WRONLY);
    ASSERT_EQ(ftruncate(fd, far + 65536), 0);
    ASSERT_EQ(pwrite(fd, "LOW!", 4, 4), 4);
    // The four bytes end exactly on edge, so the last of them is the last position the tell can
    // give.
    ASSERT_EQ(pwrite(fd, "ABCD", 4, edge - 3), 4);
    ASSERT_EQ(pwrite(fd, "FAR!", 4, far), 4);
    close(fd);
  }
  struct Family {
    const char* name;
    int32_t end;          // the family's end of the file
    int32_t unreachable;  // its answer for a position the host cannot reach or tell
  };
  for (Family fam : {Family{"Matroska", -2, -265012}, Family{"MP4", -27010, -27007}, Family{"program stream", -1, PS_BS_UNADDRESSABLE}}) {
    // Both behaviours of the 32-bit seek are run, since a reader cannot rely on the host to refuse
    // the position.
    for (bool moves : {false, true}) {
      SCOPED_TRACE(std::string(fam.name) + (moves ? ", seek moves past" : ", seek refuses"));
      mediahost::Host host;
      host.faults.no_64bit = true;
      host.faults.seek32_moves_past = moves;
      media_host_record common = host.common();
      media_mp4_host_record mp4 = host.mp4();
      media_ps_host_record ps = host.ps();
      mkv_dmx_error err{};
      mkv_dmx_bitstream mkv{};
      mp4_dmx_bitstream mp{};
      ps_bitstream pbs{};
      pbs.host = &ps;
      void* file = host.open_file(f.path(), "rb");
      // These wrappers give the three families one interface, so the checks below are written
      // once. They capture this round's locals by reference and must not outlive it.
      std::function<int32_t(int64_t)> seek;
      std::function<int32_t(uint8_t*, uint32_t)> read;
      std::function<void()> close_reader;
      // The end code differs in each family, so it also serves to select one.
      if (fam.end == -2) {
        ASSERT_EQ(mkv_dmx_open_bitstream_set(&mkv, 4096, file, &common, &err, 0), 0);
        seek = [&](int64_t p) { return mkv_dmx_bs_fseek(&mkv, p); };
        read = [&](uint8_t* d, uint32_t n) { return mkv_dmx_bs_read_bytes(&mkv, d, n); };
        close_reader = [&] { mkv_dmx_close_bitstream(&mkv); };  // closes the file too
      } else if (fam.end == -27010) {
        mp4_dmx_io_install(&mp4);
        ASSERT_EQ(mp4_dmx_open_bitstream(&mp, 4096, file), 0);
        seek = [&](int64_t p) { return mp4_dmx_bs_fseek(&mp, p); };
        read = [&](uint8_t* d, uint32_t n) { return mp4_dmx_bs_read_bytes(&mp, d, n); };
        close_reader = [&] { mp4_dmx_close_bitstream(&mp), host.close_file(file); };
      } else {
        ASSERT_EQ(open_bitstream(&pbs, 4096, file), 0);
        seek = [&](int64_t p) { return bs_fseek(&pbs, p); };
        read = [&](uint8_t* d, uint32_t n) { return bs_read_bytes(&pbs, d, n); };
        close_reader = [&] { close_bitstream(&pbs), host.close_file(file); };
      }
      // Twice the 4096-byte cache, so the long read below cannot be met from the window and has to
      // refill.
      uint8_t buf[8192];
      // The refill at 2147483644 loads 4096 bytes and leaves the host at 2147487740, past what the
      // tell can give, although the four bytes wanted lie below the limit.
      ASSERT_EQ(seek(edge - 3), 0);
      ASSERT_EQ(read(buf, 4), 4);
      EXPECT_EQ(memcmp(buf, "ABCD", 4), 0);
      // On past the window: the host stands past 2^31-1 and cannot tell where.
      EXPECT_EQ(read(buf, sizeof buf), fam.unreachable);
      EXPECT_EQ(seek(far), fam.unreachable);
      // After the failed seek a read keeps failing until a seek succeeds; it does not go on from
      // the old window.
      EXPECT_EQ(read(buf, 4), fam.unreachable);
      // Back below 2^31 all is well again, and the low word was never visited.
      ASSERT_EQ(seek(edge - 3), 0);
      ASSERT_EQ(read(buf, 4), 4);
      EXPECT_EQ(memcmp(buf, "ABCD", 4), 0);
      close_reader();
      EXPECT_EQ(host.open_files(), 0);
      EXPECT_EQ(host.live_blocks(), 0);
    }
  }
}
