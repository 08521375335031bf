#pragma once
// Read and seek functions a container core gets from a front end: the file
// layer copy of the library (TS, AVI) or a reader on a host file.
#include <avdmxcore.h>
#include <media_entry.h>
#include <stdio.h>

#include <cstdint>

namespace dmxio {

// Adapts one file layer copy (read, seek64, tell64) to the core's I/O.
template <typename Rec, uint32_t (*Read)(void*, uint32_t, uint32_t, Rec*),
          int32_t (*Seek64)(Rec*, int64_t, int32_t), int64_t (*Tell64)(Rec*)>
struct FioIo {
  static int32_t read(void* o, uint8_t* buf, int32_t size) {
    if (size <= 0) return 0;
    return (int32_t)Read(buf, 1, (uint32_t)size, static_cast<Rec*>(o));
  }
  // A move from the start needs no tell: a tell that fails after a seek
  // that moved would leave the core reading where it does not think it is.
  static int64_t seek(void* o, int64_t pos, int whence) {
    auto* r = static_cast<Rec*>(o);
    if (whence == AVDMX_SEEK_SIZE) {
      int64_t here = Tell64(r);
      if (here < 0 || Seek64(r, 0, SEEK_END) != 0) return -1;
      int64_t size = Tell64(r);
      if (Seek64(r, here, SEEK_SET) != 0) return -1;
      return size;
    }
    if (Seek64(r, pos, whence) != 0) return -1;
    return whence == SEEK_SET ? pos : Tell64(r);
  }
  static avdmx_io make(Rec* r) { return avdmx_io{r, &read, &seek}; }
};

// A file the host's 32-bit seek and tell cannot address (only those in the
// host record, and a byte at 2^31-1): a front end refuses it at open rather
// than turn its positions into others. Leaves the layer at the start.
template <typename Rec, int32_t (*Seek64)(Rec*, int64_t, int32_t)>
bool past_32bit_host(const media_host_record& h, Rec* r, void* file) {
  if (h.fseek64 && h.ftell64) return false;
  bool past = fio_host_past_32bit(file, h.fseek, h.fread) != 0;
  return Seek64(r, 0, SEEK_SET) != 0 || past;
}

}  // namespace dmxio
