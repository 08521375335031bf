#pragma once
// Read and seek functions a container core gets from a front end: the file
// layer copy of the library (TS, AVI) or a reader on a host file.
#include <avdmxcore.h>
#include <hu/callgate.h>
#include <media_entry.h>
#include <stdio.h>

#include <cstdint>

namespace dmxio {

// Whether the instance a source belongs to is being closed: its reads and
// seeks then fail, so a read in progress ends at its next host read rather
// than read on while the file is closed.
inline bool stopped(const hu_call_gate* g) { return g && hu_call_gate_closing(g); }

// Adapts one file layer copy (read, seek64, tell64) to the core's I/O; kept
// in the instance (the core holds its address).
template <typename Rec, uint32_t (*Read)(void*, uint32_t, uint32_t, Rec*),
          int32_t (*Seek64)(Rec*, int64_t, int32_t), int64_t (*Tell64)(Rec*)>
struct FioIo {
  Rec* rec;
  const hu_call_gate* gate;  // the instance's

  static int32_t read(void* o, uint8_t* buf, int32_t size) {
    auto* s = static_cast<FioIo*>(o);
    if (stopped(s->gate)) return -1;
    if (size <= 0) return 0;
    return (int32_t)Read(buf, 1, (uint32_t)size, s->rec);
  }
  // A move from the start needs no tell: a tell that fails after a seek
  // that moved would leave the core reading where it does not think it is.
  static int64_t seek(void* o, int64_t pos, int whence) {
    auto* s = static_cast<FioIo*>(o);
    if (stopped(s->gate)) return -1;
    Rec* r = s->rec;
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
  static int is_stopped(void* o) { return stopped(static_cast<FioIo*>(o)->gate) ? 1 : 0; }
  avdmx_io io() { return avdmx_io{this, &read, &seek, &is_stopped}; }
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
