/*
 * Checks a buffered file layer, built in four copies, against the real bytes of temporary files. A
 * test fills a slot table from a mediahost::Host, installs it in the copy under test, and only
 * then opens a record, because the layer reaches files and memory through that table. The host
 * counts calls, live blocks and open files and can be told to fail allocations, shorten writes or
 * refuse 64-bit positions, so the tests see both results and host traffic. Behaviour expected of
 * all the copies runs through a table of adapters, while details of one copy call its functions
 * directly.
 */
#include <fio.h>
#include <gtest/gtest.h>
#include <mediahost.h>

#include <cstring>
#include <functional>
#include <random>

#include "testfile.h"

using mediatest::TempFile;

namespace {

// The operations of one copy, so the same checks run over all four.
struct Copy {
  const char* name;
  std::function<void(fio_slot_fn const*)> set;
  // Takes one set of arguments for every copy; each adapter maps them to its own open function,
  // and a zero rs means that copy's default read size.
  std::function<void*(const char*, uint32_t mode, uint32_t rs, uint32_t xmode, uint32_t xsize)> open;
  std::function<int32_t(void*)> close;
  std::function<uint32_t(void*, uint32_t, uint32_t, void*)> read;
  std::function<uint32_t(const void*, uint32_t, uint32_t, void*)> write;
  std::function<int32_t(void*, uint32_t, void*)> peek;
  std::function<int32_t(int32_t, void*)> skip;  // AVI: returns n
  std::function<int32_t(void*, int64_t, int32_t)> seek64;
  std::function<int64_t(void*)> tell64;
  std::function<int32_t(void*)> flush;
  // A plain pointer is enough here because the lambdas stored in it capture nothing.
  fio_cache* (*cache)(void*);
  // False where the open function has no extra mode or size to pass on, so setups that need them
  // are skipped.
  bool has_extra;
};

// Every adapter takes the record as void* and casts it to that copy's own type, so a record must
// only go back to the adapter that opened it.
std::vector<Copy> copies() {
  std::vector<Copy> v;
  v.push_back({"TS_DMX", [](fio_slot_fn const* t) { __TS_DMX__fioSetFunc(t); },
               [](const char* n, uint32_t m, uint32_t rs, uint32_t xm, uint32_t xs) -> void* {
                 // This open function has no parameter for the extra mode, so both sizes are
                 // announced by mode flags. With rs at 0 the flag stays clear and the layer picks
                 // its own default.
                 if (rs) m |= FIO_MODE_READ_SIZE;
                 if (xm) m |= FIO_MODE_EXTRA;
                 return __TS_DMX__fioOpen(n, m, rs, xs);
               },
               [](void* r) { return __TS_DMX__fioClose((fio_record*)r); },
               [](void* d, uint32_t s, uint32_t n, void* r) { return __TS_DMX__fioRead(d, s, n, (fio_record*)r); },
               [](const void* d, uint32_t s, uint32_t n, void* r) { return __TS_DMX__fioWrite(d, s, n, (fio_record*)r); },
               [](void* d, uint32_t n, void* r) { return __TS_DMX__fioShowBytesByCopy(d, n, (fio_record*)r); },
               [](int32_t n, void* r) { return __TS_DMX__fioSkipBytes(n, (fio_record*)r); },
               [](void* r, int64_t o, int32_t w) { return __TS_DMX__fioSeek64((fio_record*)r, o, w); },
               [](void* r) { return __TS_DMX__fioTell64((fio_record*)r); },
               [](void* r) { return __TS_DMX__fioFlush((fio_record*)r); },
               [](void* r) { return &((fio_record*)r)->c; }, true});
  v.push_back({"TS_MUX", [](fio_slot_fn const* t) { __TS_MUX__fioSetFunc(t); },
               [](const char* n, uint32_t m, uint32_t rs, uint32_t xm, uint32_t xs) -> void* {
                 // There is no flag for the read size here, so a zero is replaced by 1024 before
                 // the call, while 777 or 4096 goes through unchanged.
                 return __TS_MUX__fioOpen(n, m, rs ? rs : 1024, xm, xs);
               },
               [](void* r) { return __TS_MUX__fioClose((fio_record*)r); },
               [](void* d, uint32_t s, uint32_t n, void* r) { return __TS_MUX__fioRead(d, s, n, (fio_record*)r); },
               [](const void* d, uint32_t s, uint32_t n, void* r) { return __TS_MUX__fioWrite(d, s, n, (fio_record*)r); },
               [](void* d, uint32_t n, void* r) { return __TS_MUX__fioShowBytesByCopy(d, n, (fio_record*)r); },
               [](int32_t n, void* r) { return __TS_MUX__fioSkipBytes(n, (fio_record*)r); },
               [](void* r, int64_t o, int32_t w) { return __TS_MUX__fioSeek64((fio_record*)r, o, w); },
               [](void* r) { return __TS_MUX__fioTell64((fio_record*)r); },
               [](void* r) { return __TS_MUX__fioFlush((fio_record*)r); },
               [](void* r) { return &((fio_record*)r)->c; }, true});
  // The FLV record nests the common one as its member f, so the cache is reached as f.c instead of
  // c.
  v.push_back({"FLV_DMX", [](fio_slot_fn const* t) { __FLV_DMX__fioSetFunc(t); },
               [](const char* n, uint32_t m, uint32_t rs, uint32_t xm, uint32_t xs) -> void* {
                 return __FLV_DMX__fioOpen(n, m, rs ? rs : 1024, xm, xs);
               },
               [](void* r) { return __FLV_DMX__fioClose((fio_flv_record*)r); },
               [](void* d, uint32_t s, uint32_t n, void* r) { return __FLV_DMX__fioRead(d, s, n, (fio_flv_record*)r); },
               [](const void* d, uint32_t s, uint32_t n, void* r) { return __FLV_DMX__fioWrite(d, s, n, (fio_flv_record*)r); },
               [](void* d, uint32_t n, void* r) { return __FLV_DMX__fioShowBytesByCopy(d, n, (fio_flv_record*)r); },
               [](int32_t n, void* r) { return __FLV_DMX__fioSkipBytes(n, (fio_flv_record*)r); },
               [](void* r, int64_t o, int32_t w) { return __FLV_DMX__fioSeek64((fio_flv_record*)r, o, w); },
               [](void* r) { return __FLV_DMX__fioTell64((fio_flv_record*)r); },
               [](void* r) { return __FLV_DMX__fioFlush((fio_flv_record*)r); },
               [](void* r) { return &((fio_flv_record*)r)->f.c; }, true});
  // The two extra arguments are dropped, which has_extra = false tells the tests. The cache
  // accessor casts the record itself, so fio_cache has to stay at the very start of
  // fio_avi_record.
  v.push_back({"AVI_DMX", [](fio_slot_fn const* t) { __AVI_DMX__fioSetFunc(t); },
               [](const char* n, uint32_t m, uint32_t rs, uint32_t, uint32_t) -> void* {
                 return __AVI_DMX__fioOpen(n, m, rs ? rs : 1024);
               },
               [](void* r) { return __AVI_DMX__fioClose((fio_avi_record*)r); },
               [](void* d, uint32_t s, uint32_t n, void* r) { return __AVI_DMX__fioRead(d, s, n, (fio_avi_record*)r); },
               [](const void* d, uint32_t s, uint32_t n, void* r) { return __AVI_DMX__IoWrite(d, s, n, (fio_avi_record*)r); },
               [](void* d, uint32_t n, void* r) { return __AVI_DMX__fioShowBytesByCopy(d, n, (fio_avi_record*)r); },
               [](int32_t n, void* r) {
                 // The adapter returns n itself, so for this copy a skip is really checked by the
                 // tells, peeks and reads that follow it.
                 __AVI_DMX__fioSkipBytes(n, (fio_avi_record*)r);
                 return n;
               },
               [](void* r, int64_t o, int32_t w) { return __AVI_DMX__fioSeek64((fio_avi_record*)r, o, w); },
               [](void* r) { return __AVI_DMX__fioTell64((fio_avi_record*)r); },
               [](void* r) { return __AVI_DMX__fioFlush((fio_avi_record*)r); },
               [](void* r) { return (fio_cache*)r; }, false});
  return v;
}

struct OpenSetup {
  uint32_t read_size;
  uint32_t extra_mode;
  uint32_t extra_size;
};

}  // namespace

TEST(Fio, ModeTable) {
  mediahost::Host host;
  fio_slot_fn t[FIO_TABLE_SLOTS];
  host.fio_table(t);
  __TS_DMX__fioSetFunc(t);
  TempFile f(100);
  // In the accepted rows the 0x10 to 0x50 digit and the lowest bit choose r, w, r+, w+, a or a+,
  // and 0x100 or 0x200 appends t or b: 0x131 gives "w+t". The bits of 0x8e leave the string
  // unchanged, as 0x50 | 0x8e still gives "a+".
  struct {
    uint32_t mode;
    const char* want;  // nullptr: refused without a host call
  } cases[] = {{0x210, "rb"}, {0x131, "w+t"}, {0x10, "r"}, {0x221, "wb"}, {0x30, "r+"},
               {0x140, "at"}, {0x50 | 0x8e, "a+"}, {0x11, nullptr}, {0x60, nullptr},
               {0x310, nullptr}};
  for (auto& c : cases) {
    // The counter runs on across the cases, so a refusal is shown by an unchanged value, not by
    // zero.
    int before = host.calls.fopen;
    fio_record* r = __TS_DMX__fioOpen(f.path().c_str(), c.mode, 0, 0);
    if (!c.want) {
      EXPECT_EQ(r, nullptr) << std::hex << c.mode;
      EXPECT_EQ(host.calls.fopen, before) << std::hex << c.mode;
      continue;
    }
    ASSERT_NE(r, nullptr) << std::hex << c.mode;
    EXPECT_EQ(host.calls.last_open_mode, c.want);
    __TS_DMX__fioClose(r);
  }
  EXPECT_EQ(host.live_blocks(), 0);
  EXPECT_EQ(host.open_files(), 0);
}

TEST(Fio, OpenFailuresReleaseWhatWasAcquired) {
  TempFile f(100);
  for (int fail_at : {1, 2}) {  // the record, then the cache
    mediahost::Host host;
    host.faults.fail_alloc_at = fail_at;
    fio_slot_fn t[FIO_TABLE_SLOTS];
    host.fio_table(t);
    for (auto& c : copies()) {
      // The failing allocation is picked by its number, so the count restarts for each copy;
      // otherwise only the first copy would meet the fault.
      host.calls.alloc = 0;
      c.set(t);
      EXPECT_EQ(c.open(f.path().c_str(), 0x210, 4096, 0, 0), nullptr) << c.name;
      EXPECT_EQ(host.live_blocks(), 0) << c.name << " fail at " << fail_at;
      EXPECT_EQ(host.open_files(), 0) << c.name;
    }
  }
}

TEST(Fio, HostReadCountsOfTheDefaultOpen) {
  mediahost::Host host;
  fio_slot_fn t[FIO_TABLE_SLOTS];
  host.fio_table(t);
  __TS_DMX__fioSetFunc(t);
  TempFile f(20000);
  fio_record* r = __TS_DMX__fioOpen(f.path().c_str(), 0x210, 0, 0);
  ASSERT_NE(r, nullptr);
  // With no sizes given the cache still gets 1024 bytes, but the read size stays 0, which is why
  // the peek below asks the host for 10 bytes and not for a full block.
  EXPECT_EQ(r->c.capacity, 1024u);
  EXPECT_EQ(__TS_DMX__fioGetCacheReadSize(r), 0u);
  uint8_t buf[5000];
  EXPECT_EQ(__TS_DMX__fioShowBytesByCopy(buf, 10, r), 10);
  EXPECT_EQ(host.calls.last_read_ask, 10u);  // a peek asks only for what it lacks
  // The 10 peeked bytes come from the cache and the other 4990 from the host, 5000 in all; the
  // memcmp also covers the seam between the two.
  EXPECT_EQ(__TS_DMX__fioRead(buf, 1, 5000, r), 5000u);
  EXPECT_EQ(host.calls.last_read_ask, 4990u);  // straight to the destination
  EXPECT_EQ(memcmp(buf, f.data().data(), 5000), 0);
  EXPECT_EQ(__TS_DMX__fioSetCacheReadSize(r, 2048), 0);  // above the capacity
  // Zero is accepted and selects the full capacity, so the getter then reports 1024 where it
  // reported 0 after the open.
  EXPECT_EQ(__TS_DMX__fioSetCacheReadSize(r, 0), 1);
  EXPECT_EQ(__TS_DMX__fioGetCacheReadSize(r), 1024u);
  EXPECT_EQ(__TS_DMX__fiodbgReadBytes(), 0);
  __TS_DMX__fioClose(r);
  EXPECT_EQ(__TS_DMX__fioClose(nullptr), 0);
}

TEST(Fio, PeekTellAndSeeksInsideAndBehindTheCache) {
  mediahost::Host host;
  fio_slot_fn t[FIO_TABLE_SLOTS];
  host.fio_table(t);
  __TS_DMX__fioSetFunc(t);
  TempFile f(100000);
  fio_record* r = __TS_DMX__fioOpen(f.path().c_str(), 0x210 | FIO_MODE_READ_SIZE, 4096, 0);
  ASSERT_NE(r, nullptr);
  uint8_t buf[100];
  EXPECT_EQ(__TS_DMX__fioShowBytesByCopy(buf, 100, r), 100);
  EXPECT_EQ(__TS_DMX__fioTell(r), 0);  // the host stands at 4096
  EXPECT_EQ(__TS_DMX__fioRead(buf, 1, 100, r), 100u);
  EXPECT_EQ(__TS_DMX__fioTell(r), 100);
  // The peek pulled in 4096 bytes and the read consumed 100, leaving 3996. The position is the
  // host's minus what is still held: 4096 - 3996 = 100.
  EXPECT_EQ(r->c.count, 3996u);
  // Both counters are added up, so the check holds whichever seek slot the layer uses.
  int seeks = host.calls.fseek + host.calls.fseek64;
  EXPECT_EQ(__TS_DMX__fioSeek(r, 50, 1), 0);  // inside the cache
  EXPECT_EQ(host.calls.fseek + host.calls.fseek64, seeks);
  EXPECT_EQ(__TS_DMX__fioTell(r), 150);
  // From 150 this goes to 90, before the next unread byte, so it can't be served by consuming
  // cached bytes.
  EXPECT_EQ(__TS_DMX__fioSeek(r, -60, 1), 0);  // behind: the host moves
  EXPECT_EQ(__TS_DMX__fioTell(r), 90);
  // Reading a byte proves that the data moved along with the reported position.
  EXPECT_EQ(__TS_DMX__fioRead(buf, 1, 1, r), 1u);
  EXPECT_EQ(buf[0], f.data()[90]);
  // An unknown whence is refused; the peek below still finds byte 91, so the refusal leaves the
  // position alone.
  EXPECT_EQ(__TS_DMX__fioSeek(r, 0, 7), -1);
  uint8_t* p = nullptr;
  EXPECT_EQ(__TS_DMX__fioShowBytesByPtr(&p, 8, r), 8);
  EXPECT_EQ(memcmp(p, &f.data()[91], 8), 0);
  EXPECT_EQ(__TS_DMX__fioIsEof(r), 0);
  __TS_DMX__fioClose(r);
  EXPECT_EQ(host.live_blocks(), 0);
}

// Random peeks, reads, skips, seeks and tells against pread on the same file.
TEST(Fio, RandomSequencesMatchTheFile) {
  TempFile f(300000, 7);
  const auto& data = f.data();
  // Zero takes each copy's default, and 777 makes block edges fall at uneven offsets. The third
  // setup also turns on the extra mode.
  const OpenSetup setups[] = {{0, 0, 0}, {4096, 0, 0}, {4096, 1, 4096}, {777, 0, 0}};
  for (auto& c : copies()) {
    for (const OpenSetup& s : setups) {
      if (s.extra_mode && !c.has_extra) continue;
      mediahost::Host host;
      fio_slot_fn t[FIO_TABLE_SLOTS];
      host.fio_table(t);
      c.set(t);
      void* r = c.open(f.path().c_str(), 0x210, s.read_size, s.extra_mode, s.extra_size);
      ASSERT_NE(r, nullptr) << c.name;
      uint32_t cap = c.cache(r)->capacity;
      // The seed depends only on the setup, so a failing step can be replayed. Adding extra_mode
      // gives the two 4096 setups different sequences.
      std::mt19937 rng(s.read_size * 31 + s.extra_mode);
      int64_t pos = 0;
      std::vector<uint8_t> buf(20000);
      for (int step = 0; step < 400; step++) {
        SCOPED_TRACE(std::string(c.name) + " rs=" + std::to_string(s.read_size) + " step " +
                     std::to_string(step));
        // The model position never passes the end: reads advance by what they got, skips are
        // bounded and seek targets lie below the size.
        int64_t left = (int64_t)data.size() - pos;
        switch (rng() % 5) {
          case 0: {  // peek within the contract: at most the capacity
            // In extra mode the smaller of the capacity and the extra size is the limit. Near the
            // end a peek comes back short: with 10 bytes left, asking for 100 must return 10.
            uint32_t n = 1 + rng() % (s.extra_mode ? std::min(cap, s.extra_size) : cap);
            int32_t k = c.peek(buf.data(), n, r);
            ASSERT_EQ(k, (int32_t)std::min<int64_t>(n, std::max<int64_t>(left, 0)));
            ASSERT_EQ(memcmp(buf.data(), data.data() + pos, k), 0);
            break;
          }
          case 1: {
            // Most reads are small and stay near the cache, while up to 20000 bytes spans several
            // blocks of the largest setup; buf is sized for that maximum.
            uint32_t n = 1 + rng() % (rng() % 4 ? 300 : 20000);
            uint32_t got = c.read(buf.data(), 1, n, r);
            ASSERT_EQ(got, (uint32_t)std::min<int64_t>(n, std::max<int64_t>(left, 0)));
            ASSERT_EQ(memcmp(buf.data(), data.data() + pos, got), 0);
            pos += got;
            break;
          }
          case 2: {
            int32_t n = (int32_t)(rng() % 6000);
            // A skip past the end is dropped and the step does nothing; one that lands exactly on
            // the end is still tried.
            if (pos + n > (int64_t)data.size()) break;
            ASSERT_EQ(c.skip(n, r), n);
            pos += n;
            break;
          }
          case 3: {
            int64_t target = rng() % data.size();
            // The same target is expressed in three ways. With pos 1000 and target 400 in the
            // 300000-byte file, the offset is 400 from the start, -600 from the current position
            // or -299600 from the end.
            int whence = rng() % 3;
            int64_t off = whence == 0 ? target : whence == 1 ? target - pos
                                                             : target - (int64_t)data.size();
            ASSERT_EQ(c.seek64(r, off, whence), 0);
            pos = target;
            break;
          }
          default:
            ASSERT_EQ(c.tell64(r), pos);
        }
      }
      ASSERT_EQ(c.tell64(r), pos);
      c.close(r);
      EXPECT_EQ(host.live_blocks(), 0) << c.name;
      EXPECT_EQ(host.open_files(), 0) << c.name;
    }
  }
}

TEST(Fio, WritesFlushesAndCloseRebuildTheFile) {
  // Divisor 1 lets host writes complete, and 2 makes them come up short, so the second round
  // exercises the retry paths.
  for (int divisor : {1, 2}) {
    for (auto& c : copies()) {
      SCOPED_TRACE(std::string(c.name) + " divisor " + std::to_string(divisor));
      mediahost::Host host;
      host.faults.write_divisor = divisor;
      fio_slot_fn t[FIO_TABLE_SLOTS];
      host.fio_table(t);
      c.set(t);
      TempFile f;
      void* r = c.open(f.path().c_str(), 0x221, 1024, 0, 0);
      ASSERT_NE(r, nullptr);
      std::mt19937 rng(divisor);
      std::vector<uint8_t> expect;
      bool saw_short_flush = false;
      for (int i = 0; i < 200; i++) {
        // The + 1 rules out empty chunks. Lengths up to 5000 exceed the 1024 bytes requested at
        // open, so writes larger than the cache occur too.
        std::vector<uint8_t> chunk(rng() % (rng() % 5 ? 300 : 5000) + 1);
        for (auto& b : chunk) b = (uint8_t)rng();
        size_t done = 0;
        // A short host write keeps bytes pending: the caller writes the rest again.
        for (int tries = 0; done < chunk.size(); tries++) {
          // The bound turns a write that makes no progress into a failure instead of an endless
          // loop.
          ASSERT_LT(tries, 64);
          // With an item size of 1 the returned count is in bytes, so it can advance done
          // directly.
          done += c.write(chunk.data() + done, 1, (uint32_t)(chunk.size() - done), r);
        }
        expect.insert(expect.end(), chunk.begin(), chunk.end());
        if (rng() % 10 == 0) {
          int32_t fr;
          // -1 means bytes are still pending, so the flush is repeated until it returns something
          // else, which must be 0.
          for (int tries = 0; (fr = c.flush(r)) == -1; tries++) {
            saw_short_flush = true;
            ASSERT_LT(tries, 64);
          }
          EXPECT_EQ(fr, 0);
        }
      }
      int32_t fr;
      // Everything is drained before closing, because a close that still has to flush gets one
      // short write and reports -1.
      for (int tries = 0; (fr = c.flush(r)) == -1; tries++) {
        ASSERT_LT(tries, 64);
      }
      EXPECT_EQ(c.close(r), 0);
      EXPECT_EQ(f.read_back(), expect);
      if (divisor > 1) {
        // Without this, a host that never cut a write short would let the round pass without
        // testing any retry.
        EXPECT_TRUE(saw_short_flush);
      }
      EXPECT_EQ(host.live_blocks(), 0);
    }
  }
}

TEST(Fio, CloseAfterAShortFlushReleasesAndReportsIt) {
  mediahost::Host host;
  host.faults.write_divisor = 2;
  fio_slot_fn t[FIO_TABLE_SLOTS];
  host.fio_table(t);
  __TS_DMX__fioSetFunc(t);
  TempFile f;
  fio_record* r = __TS_DMX__fioOpen(f.path().c_str(), 0x221, 0, 0);
  ASSERT_NE(r, nullptr);
  // Ten bytes fit in the cache, so the write reports all of them even though the host will later
  // take fewer.
  EXPECT_EQ(__TS_DMX__fioWrite("0123456789", 1, 10, r), 10u);
  uint8_t b;
  EXPECT_EQ(__TS_DMX__fioShowBytesByCopy(&b, 1, r), 0);  // peek while writing
  EXPECT_EQ(__TS_DMX__fioSkipBytes(1, r), -1);
  EXPECT_EQ(__TS_DMX__fioTell(r), 10);  // pending bytes count as written
  // The failure is only reported: the record, its cache and the file are released anyway, so the
  // caller must not close again.
  EXPECT_EQ(__TS_DMX__fioClose(r), -1);
  EXPECT_EQ(host.live_blocks(), 0);
  EXPECT_EQ(host.open_files(), 0);
}

TEST(Fio, AviSeekFromTheEndCanBeTurnedIntoFromTheStart) {
  mediahost::Host host;
  fio_slot_fn t[FIO_TABLE_SLOTS];
  host.fio_table(t);
  __AVI_DMX__fioSetFunc(t);
  TempFile f(5000);
  fio_avi_record* r = __AVI_DMX__fioOpen(f.path().c_str(), 0x210, 1024);
  ASSERT_NE(r, nullptr);
  uint8_t buf[2048];
  // A request above the 1024-byte capacity gets 0, not a shortened peek.
  EXPECT_EQ(__AVI_DMX__fioShowBytesByCopy(buf, 2048, r), 0);  // beyond the capacity
  // This is a global, not part of the record. The checks made while it is set use EXPECT, which
  // carries on after a failure, so the reset below is always reached.
  avi_do_not_seek_to_eof = 1;
  EXPECT_EQ(__AVI_DMX__fioSeek(r, 100, 2), 0);
  EXPECT_EQ(__AVI_DMX__fioTell(r), 100);
  avi_do_not_seek_to_eof = 0;
  // With the switch off the offset counts from the end again: 5000 - 100 = 4900.
  EXPECT_EQ(__AVI_DMX__fioSeek(r, -100, 2), 0);
  EXPECT_EQ(__AVI_DMX__fioTell(r), 4900);
  __AVI_DMX__fioClose(r);
}

// Sparse file beyond 4 GiB: 64-bit seek and tell, and the 32-bit fallback,
// which refuses what it cannot hold (it went to the low word: position 100).
TEST(Fio, SixtyFourBitPositions) {
  TempFile f;
  const int64_t big = (1LL << 32) + 100;
  {
    int fd = open(f.path().c_str(), O_WRONLY);
    // Extending the file this way stores no data, and it leaves 4096 bytes from the mark onward,
    // enough for a whole block read.
    ASSERT_EQ(ftruncate(fd, big + 4096), 0);
    ASSERT_EQ(pwrite(fd, "MARK", 4, big), 4);
    close(fd);
  }
  for (bool no64 : {false, true}) {
    mediahost::Host host;
    host.faults.no_64bit = no64;
    fio_slot_fn t[FIO_TABLE_SLOTS];
    host.fio_table(t);
    __TS_DMX__fioSetFunc(t);
    fio_record* r = __TS_DMX__fioOpen(f.path().c_str(), 0x210 | FIO_MODE_READ_SIZE, 4096, 0);
    ASSERT_NE(r, nullptr);
    char buf[4];
    if (!no64) {
      ASSERT_EQ(__TS_DMX__fioSeek64(r, big, 0), 0);
      ASSERT_EQ(__TS_DMX__fioRead(buf, 1, 4, r), 4u);
      EXPECT_EQ(memcmp(buf, "MARK", 4), 0);
      EXPECT_EQ(__TS_DMX__fioTell64(r), big + 4);
      // The position is big + 4, so this relative offset leads back to 0 and is itself too large
      // for 32 bits.
      EXPECT_EQ(__TS_DMX__fioSeek64(r, -(big + 4), 1), 0);  // behind the cache, 64-bit
      EXPECT_EQ(__TS_DMX__fioTell64(r), 0);
    } else {
      ASSERT_EQ(__TS_DMX__fioRead(buf, 1, 4, r), 4u);
      EXPECT_EQ(__TS_DMX__fioSeek64(r, big, 0), -1);
      // A relative offset is refused like an absolute one, since -4294967400 is below the 32-bit
      // range.
      EXPECT_EQ(__TS_DMX__fioSeek64(r, -(big + 4), 1), -1);
      EXPECT_EQ(host.calls.fseek, 0);  // the host was never asked
      EXPECT_EQ(__TS_DMX__fioTell64(r), 4);  // the cache is kept
      // Past 2^31-1 the 32-bit tell answers -1: so does the layer's, never
      // that minus what it holds.
      ASSERT_EQ(__TS_DMX__fioSeek64(r, INT32_MAX, 0), 0);
      // The read crosses 2^31-1, so the host's tell fails. Subtracting 4092 held bytes from its -1
      // would give -4093, which a caller testing for -1 would miss.
      ASSERT_EQ(__TS_DMX__fioRead(buf, 1, 4, r), 4u);
      EXPECT_EQ(__TS_DMX__fioTell64(r), -1);
      EXPECT_EQ(__TS_DMX__fioTell(r), -1);
    }
    __TS_DMX__fioClose(r);
  }
}
