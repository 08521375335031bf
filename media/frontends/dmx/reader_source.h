#pragma once
// A cached reader used as the byte source of a container core, with its own
// position (several cores may share one reader).
#include <avdmxcore.h>
#include <hu/callgate.h>
#include <stdio.h>

#include <cstdint>

namespace dmxio {

// End: what ReadBytes answers at the end of the file. Any other failure (a
// read error, a position the host cannot address) is an error for the core,
// never an end of the file it has not reached.
template <typename Bs, int32_t (*ReadBytes)(Bs*, void*, uint32_t), int32_t (*Fseek)(Bs*, int64_t),
          int32_t End>
struct ReaderSource {
  Bs* bs;
  int64_t pos;
  int64_t size;  // INT64_MAX when unknown
  int64_t at;    // where the reader stands, -1 unknown
  int shared;    // another source moves the reader too
  // The instance's: once it is closing, reads and seeks fail, so a read in
  // progress ends at its next refill.
  const hu_call_gate* gate;

  static bool stopped(const ReaderSource* s) { return s->gate && hu_call_gate_closing(s->gate); }
  static int is_stopped(void* o) { return stopped(static_cast<ReaderSource*>(o)) ? 1 : 0; }

  static int32_t read(void* o, uint8_t* buf, int32_t n) {
    auto* s = static_cast<ReaderSource*>(o);
    if (stopped(s)) return -1;
    // 64-bit: a position past the end (a box size pointing beyond the file)
    // is the end, never a huge read.
    int64_t left = s->size - s->pos;
    if (n <= 0 || left <= 0) return 0;
    int32_t ask = left < (int64_t)n ? (int32_t)left : n;
    if ((s->shared || s->at != s->pos) && Fseek(s->bs, s->pos) != 0) return -1;
    int32_t r = ReadBytes(s->bs, buf, (uint32_t)ask);
    if (r == ask) {
      s->pos += ask;
      s->at = s->pos;
      return ask;
    }
    s->at = -1;
    if (r != End) return -1;
    // Short at the end of an unprobed file: halve until it fits.
    int32_t got = 0;
    for (int32_t step = ask / 2; step > 0 && got < ask;) {
      if (step > ask - got) step = ask - got;
      if (stopped(s) || Fseek(s->bs, s->pos + got) != 0) return -1;  // an error, not the end
      r = ReadBytes(s->bs, buf + got, (uint32_t)step);
      if (r == step) {
        got += step;
      } else if (r != End) {
        return -1;
      } else {
        step /= 2;
      }
    }
    s->pos += got;
    if (got < ask) s->size = s->pos;
    return got;
  }
  static int64_t seek(void* o, int64_t pos, int whence) {
    auto* s = static_cast<ReaderSource*>(o);
    if (stopped(s)) return -1;
    if (whence == AVDMX_SEEK_SIZE) return s->size == INT64_MAX ? -1 : s->size;
    int64_t to = whence == SEEK_SET ? pos : (whence == SEEK_CUR ? s->pos + pos : s->size + pos);
    if (to < 0 || (s->size != INT64_MAX && to > s->size)) return -1;
    s->pos = to;
    return to;
  }
  avdmx_io io() { return avdmx_io{this, &read, &seek, &is_stopped}; }
};

}  // namespace dmxio
