// Transport-stream demuxer front end: dispatches its op codes to the core,
// which reads through this library's file layer copy.
#include <dmx_records.h>

#include "core_io.h"
#include "scan_limit.h"

#include <cstring>

int32_t g_tsd_lLastError = 0;
int32_t g_tsd_lErrorLine = 0;

namespace {

using TsIo = dmxio::FioIo<fio_record, __TS_DMX__fioRead, __TS_DMX__fioSeek64, __TS_DMX__fioTell64>;

// Result codes of this front end; ts_dmx_err_name() gives each its text.
enum TsDmxErr : int32_t {
  kErrNoData = -1010,
  kErrUnsupported = -4005,
  kErrBadOp = -4012,
  kErrOpenFile = -4025,
  kErrNoInstance = -4026,
  kErrParse = -4032,
  kErrPast32Bit = -4033,
};
constexpr uint32_t kDefaultReadSize = 262144;

constexpr int32_t kMaxStreams = 64;
constexpr uint32_t kDecodeHintBits = 0x30000000u;

struct TsInstance {
  // Calls of other threads in progress; close waits for them.
  hu_call_gate gate;
  TsIo io;  // the core's source: stops once close has begun
  uint32_t stream_flags[kMaxStreams];
  media_last_error err;
  media_free_fn free;
  fio_record* file;
  avdmx_core* core;
  uint32_t options;
  int32_t current_video;
  int32_t current_audio;
};

// Several threads may fail without an instance at once (a call refused by a
// close in progress).
int32_t fail_global(int32_t code, int32_t line) {
  __atomic_store_n(&g_tsd_lLastError, code, __ATOMIC_RELAXED);
  __atomic_store_n(&g_tsd_lErrorLine, line, __ATOMIC_RELAXED);
  return 0;
}

int32_t fail(TsInstance* t, int32_t code, int32_t line) {
  if (!t) return fail_global(code, line);
  media_set_error(&t->err, code, line);
  return 0;
}

void destroy(TsInstance* t) {
  if (t->core) avdmx_close(t->core);
  if (t->file) __TS_DMX__fioClose(t->file);
  hu_call_gate_destroy(&t->gate);
  t->free(t);
}

int32_t open(int32_t mode, ts_open_record* rec, ts_open_out* out) {
  if (!rec || !out || !rec->name) return fail_global(kErrOpenFile, __LINE__);
  const media_host_record& h = rec->host;
  if (!h.alloc || !h.free || !h.copy || !h.fill || !h.fopen || !h.fread || !h.fseek ||
      !h.ftell || !h.fclose || !h.feof)
    return fail_global(kErrOpenFile, __LINE__);
  fio_slot_fn table[FIO_TABLE_SLOTS];
  media_fio_table_from_record(&h, table);
  __TS_DMX__fioSetFunc(table);
  auto* t = static_cast<TsInstance*>(h.alloc(sizeof(TsInstance)));
  if (!t) return fail_global(kErrOpenFile, __LINE__);
  h.fill(t, 0, sizeof *t);
  hu_call_gate_init(&t->gate);
  t->free = h.free;
  t->current_video = t->current_audio = -1;
  uint32_t read_size = (uint32_t)rec->read_size;
  read_size = read_size == 0 ? kDefaultReadSize : (read_size < 512 ? 512 : read_size);
  uint32_t fmode = (rec->options & TS_OPT_NO_READ_SIZE) ? 0x210 : 0x1210;
  t->file = __TS_DMX__fioOpen(rec->name, fmode, read_size, 0);
  if (!t->file) {
    destroy(t);
    return fail_global(kErrOpenFile, __LINE__);
  }
  if (dmxio::past_32bit_host<fio_record, __TS_DMX__fioSeek64>(h, t->file, t->file->c.file)) {
    destroy(t);
    return fail_global(kErrPast32Bit, __LINE__);
  }
  t->io = TsIo{t->file, &t->gate};
  avdmx_io io = t->io.io();
  // Mode 1 lets the core guess the container (an elementary stream too).
  if (avdmx_open(&t->core, &io, mode == 1 ? nullptr : avdmx_default_format()) != AVDMX_OK) {
    t->core = nullptr;
    destroy(t);
    return fail_global(kErrParse, __LINE__);
  }
  for (int32_t i = 0; i < avdmx_stream_count(t->core); i++) {
    const avdmx_stream* s = avdmx_stream_at(t->core, i);
    if (s->kind == AVDMX_KIND_VIDEO && t->current_video < 0) t->current_video = i;
    if (s->kind == AVDMX_KIND_AUDIO && t->current_audio < 0) t->current_audio = i;
  }
  avdmx_set_seek_scan_limit(t->core, dmxio::kSeekScanBytes);
  avdmx_set_seek_stream(t->core, t->current_video);
  out->instance = t;
  out->streams = (uintptr_t)avdmx_stream_count(t->core);
  int64_t d = avdmx_duration_ms(t->core);
  out->duration_ms = d < 0 ? 0 : (uintptr_t)d;
  return 1;
}

int32_t next_packet(TsInstance* t, dmx_packet_out* out) {
  if (!out) return fail(t, kErrNoData, __LINE__);
  avdmx_packet p{};
  int32_t r = avdmx_read(t->core, &p);
  if (r != AVDMX_OK) {
    std::memset(out, 0, sizeof *out);
    return fail(t, r == AVDMX_EOF ? kErrNoData : kErrParse, __LINE__);
  }
  const avdmx_stream* s = avdmx_stream_at(t->core, p.stream);
  out->data = p.data;
  out->size = (uintptr_t)p.size;
  out->stream = (uintptr_t)p.stream;
  out->kind = s ? (uintptr_t)s->kind : 0;
  int64_t ts = p.pts_ms != INT64_MIN ? p.pts_ms : p.dts_ms;
  out->time_ms = ts == INT64_MIN ? -1 : (intptr_t)ts;
  out->key = (uintptr_t)p.key;
  out->flags = p.stream >= 0 && p.stream < kMaxStreams ? t->stream_flags[p.stream] : 0;
  return 1;
}

int32_t set_options(TsInstance* t, uintptr_t* in) {
  uint32_t bits = in ? (uint32_t)in[0] & kDecodeHintBits : 0;
  t->options = (t->options & ~kDecodeHintBits) | bits;
  const avdmx_stream* s = t->current_video >= 0 ? avdmx_stream_at(t->core, t->current_video) : nullptr;
  if (s && s->index < kMaxStreams) {
    int32_t codec = ts_core_codec_number(s->codec_name);
    if (codec >= 3 && codec <= 8)
      t->stream_flags[s->index] = (t->stream_flags[s->index] & ~kDecodeHintBits) | bits;
  }
  return 1;
}

}  // namespace

extern "C" int32_t ts_core_codec_number(const char* name) {
  static const struct {
    const char* name;
    int32_t number;
  } table[] = {{"mpeg1video", 1}, {"mpeg2video", 2}, {"mpeg4", 3}, {"h264", 4}, {"hevc", 5},
               {"vc1", 6},        {"cavs", 7},       {"avs2", 8},  {"mp2", 20}, {"mp3", 21},
               {"aac", 22},       {"aac_latm", 23},  {"ac3", 24},  {"eac3", 25}, {"dts", 26}};
  if (!name) return 0;
  for (const auto& e : table)
    if (std::strcmp(e.name, name) == 0) return e.number;
  return 0;
}

// Test seam: the bytes a seek of an open instance may read.
extern "C" void ts_dmx_set_seek_scan_limit(void* instance, int64_t bytes) {
  if (instance) avdmx_set_seek_scan_limit(static_cast<TsInstance*>(instance)->core, bytes);
}

extern "C" int32_t QVR_TS_DMX(int32_t op, void* instance, void* in, void* out) {
  auto* t = static_cast<TsInstance*>(instance);
  auto* iw = static_cast<uintptr_t*>(in);
  auto* ow = static_cast<uintptr_t*>(out);
  if (op == 1 || op == 2) return open(op - 1, static_cast<ts_open_record*>(in), static_cast<ts_open_out*>(out));
  auto without_instance = [op] {
    if (op == TS_OP_LAST_ERROR) return __atomic_load_n(&g_tsd_lLastError, __ATOMIC_RELAXED);
    if (op == TS_OP_CLOSE) return fail_global(kErrNoInstance, 13832);
    return fail_global(kErrBadOp, 13927);
  };
  if (!t) return without_instance();
  if (op == TS_OP_CLOSE) {
    // A read in progress on another thread ends at its next host read (its
    // source fails from now on) and is waited for; calls that start from now
    // on are answered as without an instance. Made from inside a call (the
    // host's read closing), it leaves the teardown to the last call out.
    switch (hu::close_owned(&t->gate, 0)) {
      case hu::CloseBy::kOther: return without_instance();
      case hu::CloseBy::kLastCall: return 1;
      case hu::CloseBy::kNow: break;
    }
    destroy(t);
    return 1;
  }
  hu::OwnHandleCall<TsInstance> call(t, &t->gate, destroy);
  if (!call) return without_instance();
  if (op == TS_OP_LAST_ERROR) return t->err.code;
  media_clear_error(&t->err);
  switch (op) {
    case TS_OP_GET_PACKET:
      return next_packet(t, static_cast<dmx_packet_out*>(out));
    case TS_OP_SEEK:
    case TS_OP_SEEK2: {
      if (!iw) return fail(t, kErrNoData, __LINE__);
      int64_t target = (int64_t)(intptr_t)iw[0];
      if (avdmx_seek(t->core, target < 0 ? 0 : target, op == TS_OP_SEEK2) != AVDMX_OK)
        return fail(t, kErrParse, __LINE__);
      return 1;
    }
    case 12: {  // make in word 0 the current stream of its kind
      if (!iw) return fail(t, kErrNoData, __LINE__);
      const avdmx_stream* s = avdmx_stream_at(t->core, (int32_t)iw[0]);
      if (!s) return fail(t, kErrNoData, __LINE__);
      if (s->kind == AVDMX_KIND_VIDEO) t->current_video = s->index;
      // Seeks find their key frame in the current video stream.
      if (s->kind == AVDMX_KIND_VIDEO) avdmx_set_seek_stream(t->core, s->index);
      if (s->kind == AVDMX_KIND_AUDIO) t->current_audio = s->index;
      if (ow && !(t->options & 0x100)) ow[1] = iw[1];
      return 1;
    }
    case 20: return fail(t, kErrUnsupported, 13843);
    case 22: return fail(t, kErrUnsupported, 13853);
    case 23: return fail(t, kErrUnsupported, 13873);
    case 21: {  // duration and stream count
      if (!t->core) return fail(t, kErrNoData, 12117);
      int64_t d = avdmx_duration_ms(t->core);
      if (d < 0) return fail(t, kErrNoData, 12123);
      if (ow) {
        ow[0] = (uintptr_t)d;
        ow[1] = (uintptr_t)avdmx_stream_count(t->core);
      }
      return 1;
    }
    case 100: {  // read size of the file layer
      if (!iw) return fail(t, kErrNoData, __LINE__);
      uint32_t size = (uint32_t)iw[0];
      size = size < 512 ? 512 : (size > 1048576 ? 1048576 : size);
      __TS_DMX__fioSetCacheReadSize(t->file, size);
      return 1;
    }
    case 101:
      return set_options(t, iw);
    default:
      return fail(t, kErrBadOp, 13924);
  }
}

// Text of a result code of this front end (every code has one: a code
// added without text fails the build).
extern "C" const char* ts_dmx_err_name(int32_t code) {
  switch (static_cast<TsDmxErr>(code)) {
    case kErrNoData: return "no data";
    case kErrUnsupported: return "unsupported";
    case kErrBadOp: return "invalid operation";
    case kErrOpenFile: return "cannot open the file";
    case kErrNoInstance: return "no instance";
    case kErrParse: return "cannot parse the stream";
    case kErrPast32Bit: return "file past 2 GiB and the host has no 64-bit seek";
  }
  return "unknown";
}
