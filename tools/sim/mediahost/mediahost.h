#pragma once
// A test player host for the media libraries: host callback records in each
// layout over real POSIX files, counting every call and injecting faults.
// One host is active at a time (the records hold plain function pointers).
#include <dec_records.h>
#include <fio.h>
#include <media_entry.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mediahost {

struct Counters {
  int alloc = 0, free = 0, realloc = 0, copy = 0, move = 0, fill = 0;
  int fopen = 0, fclose = 0, fread = 0, fwrite = 0, fseek = 0, ftell = 0, feof = 0, fflush = 0;
  int fseek64 = 0, ftell64 = 0, unlink = 0;
  uint64_t bytes_read = 0, bytes_written = 0;
  size_t last_read_ask = 0;  // bytes the last read asked for
  size_t max_read_ask = 0;   // the largest read asked for
  size_t last_alloc_size = 0;
  std::string last_open_mode;
};

struct Faults {
  int fail_alloc_at = 0;      // the Nth allocation (1-based) fails; 0: none
  size_t max_read = 0;        // each read delivers at most this; 0: no cap
  bool read_error = false;    // reads deliver nothing
  bool seek_fails = false;    // seeks fail (-1)
  bool no_64bit = false;      // the 64-bit seek and tell entries are null
  // The 32-bit seek and tell act as a 32-bit C library's: the tell answers
  // -1 past 2^31-1 and the seek refuses a position past it, staying where
  // it was; with this set the seek moves there all the same (from the
  // current position or the end), as a library over 64-bit files does.
  bool seek32_moves_past = false;
  int write_divisor = 1;      // a write takes 1/divisor (rounded up) of what it is given
  int fail_fopen_from = 0;    // the Nth (1-based) and later opens fail; 0: none
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  media_host_record common() const;
  media_mp4_host_record mp4() const;
  media_ps_host_record ps() const;
  // The Vorbis decoder's init record over the joined header packets, with
  // this host's allocator and fill.
  vorbis_init_record vorbis(const std::vector<uint8_t>& headers, media_pcm_record* pcm,
                            int downmix = 0) const;
  // The file layer's table, built from the common record.
  void fio_table(fio_slot_fn out[FIO_TABLE_SLOTS]) const;

  // Opens a file directly (for readers that take a file handle).
  void* open_file(const std::string& path, const char* mode);
  void close_file(void* file);
  // Blocks allocated and not yet freed.
  int live_blocks() const;
  int open_files() const;

  Counters calls;
  Faults faults;
  // Runs at the start of every file read, on the reading thread (a slow
  // source, or a read held while another thread closes the library).
  std::function<void()> before_read;
};

// The packets of an Ogg file of one logical stream, in order, as a player's
// own demuxer hands them to a decoder (a Vorbis file: three headers, then
// audio). Stops at the first damaged or cut page.
std::vector<std::vector<uint8_t>> ogg_packets(const std::vector<uint8_t>& file);
// The first three packets (a Vorbis stream's headers) joined, as the Vorbis
// decoder's init takes them.
std::vector<uint8_t> vorbis_headers(const std::vector<std::vector<uint8_t>>& packets);

}  // namespace mediahost
