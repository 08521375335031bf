/*
 * Implements the callbacks the record builders hand out, over malloc and POSIX descriptors. They
 * take no context argument, so they reach the active Host through g_host, which the constructor
 * sets and the destructor clears: a record must not be called outside that span. On the way each
 * one counts itself in calls, and those with a fault to inject look it up in faults. g_blocks
 * holds the heap blocks not yet freed and g_files the number of open handles.
 */
#include "mediahost.h"

#include <hu/allocspare.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <unistd.h>

namespace mediahost {
namespace {

Host* g_host = nullptr;
std::set<void*>* g_blocks = nullptr;
int g_files = 0;

// What the void* file handles point to. A bare descriptor has no end-of-file flag, so it is kept
// beside it for h_feof.
struct File {
  int fd;
  bool eof;
};

Host& H() { return *g_host; }

// The host's own records of the calls never fail for want of memory: only
// the blocks it hands out may.
using Bookkeeping = hu::AllocSpare;

void* h_alloc(size_t n) {
  H().calls.alloc++;
  H().calls.last_alloc_size = n;
  // Just the one call fails: with fail_alloc_at 3, the first two succeed, the third returns null
  // and the fourth succeeds again. h_realloc has its own counter and does not move this one.
  if (H().faults.fail_alloc_at && H().calls.alloc == H().faults.fail_alloc_at) return nullptr;
  // A request for zero bytes gets one byte, so null means failure and nothing else.
  void* p = malloc(n ? n : 1);
  if (!p) return nullptr;
  Bookkeeping b;
  g_blocks->insert(p);
  return p;
}
void h_free(void* p) {
  H().calls.free++;
  if (!p) return;
  // Taken out of the set before it is freed, or ~Host would free it a second time.
  g_blocks->erase(p);
  free(p);
}
void* h_realloc(void* p, size_t n) {
  H().calls.realloc++;
  // Asking for at least one byte keeps realloc from treating size 0 as a free. If it fails, the
  // old block is still valid and stays in g_blocks.
  void* q = realloc(p, n ? n : 1);
  if (q) {
    Bookkeeping b;
    g_blocks->erase(p);
    g_blocks->insert(q);
  }
  return q;
}
void* h_copy(void* d, const void* s, size_t n) {
  H().calls.copy++;
  return memcpy(d, s, n);
}
void* h_move(void* d, const void* s, size_t n) {
  H().calls.move++;
  return memmove(d, s, n);
}
void* h_fill(void* p, int v, size_t n) {
  H().calls.fill++;
  return memset(p, v, n);
}

void* h_fopen(const char* name, const char* mode) {
  Bookkeeping b;
  H().calls.fopen++;
  H().calls.last_open_mode = mode;
  // Unlike the allocation fault this one lasts: with fail_fopen_from 2 the first open works and
  // the second and later ones return null.
  if (H().faults.fail_fopen_from && H().calls.fopen >= H().faults.fail_fopen_from) return nullptr;
  int flags;
  // The '+' may stand anywhere, so "r+b" and "rb+" open alike; a 'b' has no effect.
  bool plus = strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return nullptr;
  }
  int fd = open(name, flags | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  g_files++;
  return new File{fd, false};
}
int h_fclose(void* f) {
  H().calls.fclose++;
  File* file = static_cast<File*>(f);
  int r = close(file->fd);
  delete file;
  g_files--;
  return r;
}
size_t h_fread(void* buf, size_t size, size_t count, void* f) {
  if (H().before_read) H().before_read();
  H().calls.fread++;
  File* file = static_cast<File*>(f);
  size_t want = size * count;
  // Noted before the faults cut it down, so the counters show what the caller asked for, not what
  // it got.
  H().calls.last_read_ask = want;
  if (want > H().calls.max_read_ask) H().calls.max_read_ask = want;
  // The eof flag is left alone, so a caller can tell this from the end of the file through h_feof.
  if (H().faults.read_error) return 0;
  if (H().faults.max_read && want > H().faults.max_read) want = H().faults.max_read;
  size_t got = 0;
  // read may deliver less than asked without being at the end, so it is repeated until the request
  // is full, the file ends or an error comes.
  while (got < want) {
    ssize_t r = read(file->fd, static_cast<char*>(buf) + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  // As in stdio, reaching the last byte is not yet the end: in a 100-byte file a read of 100
  // leaves eof false, and the next one, which gets 0, sets it. Under a max_read cap a short read
  // proves nothing, so the flag is not touched.
  if (got < size * count && !H().faults.max_read) file->eof = true;
  H().calls.bytes_read += got;
  // Whole items only: 10 bytes read with size 4 return 2, while bytes_read grows by 10. Size 0
  // must not reach the division.
  return size ? got / size : 0;
}
size_t h_fwrite(const void* buf, size_t size, size_t count, void* f) {
  H().calls.fwrite++;
  File* file = static_cast<File*>(f);
  // With write_divisor 4, 10 bytes become (10 + 3) / 4 = 3; retries then take 2 of the 7 left, 2
  // of 5, and 1 at a time from there.
  size_t want = size * count;
  // A short write still takes something, so a caller that retries finishes.
  if (H().faults.write_divisor > 1 && want > 1) want = (want + H().faults.write_divisor - 1) / (size_t)H().faults.write_divisor;
  size_t done = 0;
  while (done < want) {
    ssize_t r = write(file->fd, static_cast<const char*>(buf) + done, want - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += (size_t)r;
  }
  H().calls.bytes_written += done;
  return size ? done / size : 0;
}
int seek_common(File* file, int64_t off, int whence) {
  if (H().faults.seek_fails) return -1;
  if (lseek(file->fd, off, whence) < 0) return -1;
  file->eof = false;
  return 0;
}
int h_fseek(void* f, int32_t off, int whence) {
  H().calls.fseek++;
  File* file = static_cast<File*>(f);
  off_t here = lseek(file->fd, 0, SEEK_CUR);
  bool eof = file->eof;
  if (seek_common(file, off, whence) != 0) return -1;
  // A target relative to the current position or the end is known only after moving, so the seek
  // is made, checked and undone. From 2147483000, a step of 1000 lands on 2147484000, above
  // 2147483647: position and eof flag are put back and the answer is -1.
  if (lseek(file->fd, 0, SEEK_CUR) > INT32_MAX && !H().faults.seek32_moves_past) {
    lseek(file->fd, here, SEEK_SET);
    file->eof = eof;
    return -1;
  }
  return 0;
}
int h_fseek64(void* f, int64_t off, int whence) {
  H().calls.fseek64++;
  return seek_common(static_cast<File*>(f), off, whence);
}
int32_t h_ftell(void* f) {
  H().calls.ftell++;
  off_t at = lseek(static_cast<File*>(f)->fd, 0, SEEK_CUR);
  return at > INT32_MAX ? -1 : (int32_t)at;
}
int64_t h_ftell64(void* f) {
  H().calls.ftell64++;
  return lseek(static_cast<File*>(f)->fd, 0, SEEK_CUR);
}
int h_feof(void* f) {
  H().calls.feof++;
  return static_cast<File*>(f)->eof ? 1 : 0;
}
// Writes go straight to the descriptor, so there is nothing to flush.
int h_fflush(void*) {
  H().calls.fflush++;
  return 0;
}
int h_unlink(const char* name) {
  H().calls.unlink++;
  return unlink(name);
}

}  // namespace

Host::Host() {
  g_host = this;
  g_blocks = new std::set<void*>();
  g_files = 0;
}

Host::~Host() {
  // Frees what the library left behind, so a leak check must read live_blocks() while the Host
  // still exists.
  for (void* p : *g_blocks) free(p);
  delete g_blocks;
  g_blocks = nullptr;
  g_host = nullptr;
}

media_host_record Host::common() const {
  media_host_record r{};
  r.alloc = h_alloc;
  r.free = h_free;
  r.copy = h_copy;
  r.move = h_move;
  r.fill = h_fill;
  r.realloc = h_realloc;
  r.fopen = h_fopen;
  r.fread = h_fread;
  r.fseek = h_fseek;
  r.ftell = h_ftell;
  r.fclose = h_fclose;
  r.feof = h_feof;
  r.fflush = h_fflush;
  r.fwrite = h_fwrite;
  // Read when the record is built, so no_64bit must be set before this call. The other faults are
  // read at each callback and can change later.
  r.fseek64 = faults.no_64bit ? nullptr : h_fseek64;
  r.ftell64 = faults.no_64bit ? nullptr : h_ftell64;
  return r;
}

media_mp4_host_record Host::mp4() const {
  media_mp4_host_record r{};
  // Both allocator pairs share the same functions, so the counts and fail_alloc_at run across them
  // together.
  r.malloc = h_alloc;
  r.nc_malloc = h_alloc;
  r.free = h_free;
  r.nc_free = h_free;
  r.memcpy = h_copy;
  r.memset = h_fill;
  r.realloc = h_realloc;
  r.memmove = h_move;
  r.fopen = h_fopen;
  r.fread = h_fread;
  r.fseek = h_fseek;
  r.ftell = h_ftell;
  r.fwrite = h_fwrite;
  r.fclose = h_fclose;
  r.unlink = h_unlink;
  r.fseek64 = faults.no_64bit ? nullptr : h_fseek64;
  r.ftell64 = faults.no_64bit ? nullptr : h_ftell64;
  return r;
}

media_ps_host_record Host::ps() const {
  media_ps_host_record r{};
  r.alloc = h_alloc;
  r.free = h_free;
  r.copy = h_copy;
  r.fread = h_fread;
  r.fseek = h_fseek;
  r.ftell = h_ftell;
  r.fseek64 = faults.no_64bit ? nullptr : h_fseek64;
  r.ftell64 = faults.no_64bit ? nullptr : h_ftell64;
  r.fclose = h_fclose;
  return r;
}

void Host::fio_table(fio_slot_fn out[FIO_TABLE_SLOTS]) const {
  media_host_record r = common();
  media_fio_table_from_record(&r, out);
}

void* Host::open_file(const std::string& path, const char* mode) {
  // Only the count is put back. The handle still shows in open_files() until close_file.
  int before = calls.fopen;
  void* f = h_fopen(path.c_str(), mode);
  calls.fopen = before;  // not counted as the library's call
  return f;
}

void Host::close_file(void* file) {
  int before = calls.fclose;
  h_fclose(file);
  calls.fclose = before;
}

int Host::live_blocks() const { return (int)g_blocks->size(); }
int Host::open_files() const { return g_files; }

vorbis_init_record Host::vorbis(const std::vector<uint8_t>& headers, media_pcm_record* pcm,
                                int downmix) const {
  media_host_record h = common();
  vorbis_init_record rec{};
  // Points into the caller's vector, which must stay alive and unchanged while the record is in
  // use.
  rec.headers = headers.data();
  rec.length = headers.size();
  rec.pcm = pcm;
  rec.downmix = (uintptr_t)downmix;
  rec.alloc = h.alloc;
  rec.free = h.free;
  rec.fill = h.fill;
  return rec;
}

std::vector<uint8_t> vorbis_headers(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < 3 && i < packets.size(); i++) out.insert(out.end(), packets[i].begin(), packets[i].end());
  return out;
}

std::vector<std::vector<uint8_t>> ogg_packets(const std::vector<uint8_t>& d) {
  std::vector<std::vector<uint8_t>> out;
  // Kept outside the page loop because a packet may continue on the next page.
  std::vector<uint8_t> cur;
  size_t at = 0;
  while (at + 27 <= d.size() && std::memcmp(&d[at], "OggS", 4) == 0) {
    // The fixed page header is 27 bytes, and its last one gives the number of lacing values that
    // follow; the body comes after those.
    size_t segs = d[at + 26];
    size_t body = at + 27 + segs;
    if (body > d.size()) break;
    for (size_t i = 0; i < segs; i++) {
      size_t n = d[at + 27 + i];
      // On a body cut short, the packets already finished are returned and the partial one in cur
      // is dropped.
      if (body + n > d.size()) return out;
      cur.insert(cur.end(), d.begin() + (long)body, d.begin() + (long)(body + n));
      body += n;
      // A 600-byte packet is laced 255, 255, 90. One of 510 bytes needs a closing 0: 255, 255, 0.
      if (n < 255) {  // a lacing value below 255 ends a packet
        out.push_back(cur);
        cur.clear();
      }
    }
    at = body;
  }
  return out;
}

}  // namespace mediahost
