#pragma once
// Read and seek functions a container core gets from a front end: the file
// layer copy of the library (TS, AVI) or a reader on a host file.
#include <avdmxcore.h>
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
  static int64_t seek(void* o, int64_t pos, int whence) {
    auto* r = static_cast<Rec*>(o);
    if (whence == AVDMX_SEEK_SIZE) {
      int64_t here = Tell64(r);
      if (Seek64(r, 0, SEEK_END) != 0) return -1;
      int64_t size = Tell64(r);
      Seek64(r, here, SEEK_SET);
      return size;
    }
    if (Seek64(r, pos, whence) != 0) return -1;
    return Tell64(r);
  }
  static avdmx_io make(Rec* r) { return avdmx_io{r, &read, &seek}; }
};

}  // namespace dmxio
