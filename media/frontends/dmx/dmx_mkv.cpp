// Matroska demuxer front end: five cached readers on the file, the track
// lists with their mappings, packets, seeks and queries. The core's part
// (track headers by an EBML walk over the main reader, clusters and cues by
// libavformat over the video reader) is kept apart below.
#include <mkv_dmx.h>

#include <hu/utf8.h>

#include "core_io.h"
#include "figures.h"
#include "scan_limit.h"

#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Result codes of this front end; mkv_dmx_err_name() gives each its text.
enum MkvDmxErr : int32_t {
  kErrEnd = -2,
  kErrNoInstance = -3,
  kErrOpen = -4,
  kErrSeek = -265012,
  kErrNoMem = -265020,
  kErrInvalid = -265031,
  kErrUnderrun = -265105,
};
constexpr uint32_t kDefaultAvCache = 520833;
constexpr uint32_t kDefaultMainCache = 1024;
constexpr uint32_t kMeasureBuffer = 1u << 20;
constexpr int kMaxTracks = 64;
constexpr uint32_t kMaxPrivate = 1u << 20;

enum : uint32_t {
  kOptSingleHandle = 0x0002,
  kOptMainOnly = 0x0004,
  kOptUnderrun = 0x0040,
  kOptNoSize = 0x0400,
};
constexpr uint32_t kFrameBufferNoVideo = 115200;

// A whole number of ms (or ns) from a floating-point figure of the file's: 0
// (unknown) unless finite and positive, saturated where int64 ends. A plain
// conversion of a damaged figure (1e300, NaN) is undefined.
int64_t whole(double v) {
  if (!(v > 0)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  return (int64_t)v;
}

// Reader used as a plain byte source with its own position.
struct ReaderSource {
  mkv_dmx_bitstream* bs;
  int64_t pos;
  int64_t size;  // INT64_MAX when unknown
  // The instance's: once it is closing, reads and seeks fail, so a read or
  // an index walk in progress ends at its next step.
  const hu_call_gate* gate;
};

bool src_stopped(const ReaderSource* s) { return s->gate && hu_call_gate_closing(s->gate); }

int src_is_stopped(void* o) { return src_stopped(static_cast<ReaderSource*>(o)) ? 1 : 0; }

int32_t src_read(void* o, uint8_t* buf, int32_t n) {
  auto* s = static_cast<ReaderSource*>(o);
  if (src_stopped(s)) return -1;
  int64_t left = s->size - s->pos;
  int32_t ask = (int32_t)(left < n ? left : n);
  if (ask <= 0) return 0;
  mkv_dmx_error* err = s->bs->err;
  mkv_dmx_error saved = *err;
  if (mkv_dmx_bs_read_bytes(s->bs, buf, (uint32_t)ask) == ask) {
    s->pos += ask;
    return ask;
  }
  // Short at the end of an unprobed file: take what is there byte by byte.
  // Only the end of the file ends it: a failed read or a position the host
  // cannot address is an error, never an early end.
  if (mkv_dmx_bs_fseek(s->bs, s->pos) != 0) return -1;
  int32_t got = 0;
  for (; got < ask; got++) {
    if (src_stopped(s)) return -1;
    int32_t b = mkv_dmx_bs_read_1byte(s->bs);
    if (b == kErrEnd) break;
    if (b < 0) return -1;
    buf[got] = (uint8_t)b;
  }
  *err = saved;  // the end of the file is no error here
  s->pos += got;
  if (got < ask) s->size = s->pos;
  return got;
}

int64_t src_seek(void* o, int64_t pos, int whence) {
  auto* s = static_cast<ReaderSource*>(o);
  if (src_stopped(s)) return -1;
  if (whence == AVDMX_SEEK_SIZE) return s->size == INT64_MAX ? -1 : s->size;
  int64_t to = whence == SEEK_SET ? pos : (whence == SEEK_CUR ? s->pos + pos : s->size + pos);
  if (to < 0 || (s->size != INT64_MAX && to > s->size)) return -1;
  if (mkv_dmx_bs_fseek(s->bs, to) != 0) return -1;
  s->pos = to;
  return to;
}

// ---- core: track headers -----------------------------------------------------

struct Track {
  uint64_t number = 0;
  uint32_t type = 0;  // 1 video, 2 audio, 17 subtitle
  std::string codec;
  std::vector<uint8_t> priv;
  uint64_t default_duration = 0;
  uint32_t width = 0, height = 0, display_width = 0, display_height = 0;
  double rate = 0, frame_rate = 0;  // rate as written (0 absent): durations come from it
  // As the player gets them: absent elements take Matroska's defaults (8000
  // Hz, one channel), a figure no stream can have is 0.
  uint32_t sample_rate = 8000, channels = 1, bits = 0;
};

struct CoreInfo {
  std::vector<Track> tracks;
  uint64_t timecode_scale = 1000000;
  double duration = 0;
  std::string title;
  int64_t seg_start = 0;           // first byte of the segment's data
  uint64_t seg_end = UINT64_MAX;   // unknown size: UINT64_MAX
  int64_t first_cluster = -1;
  int64_t cues_pos = -1, tags_pos = -1;  // from the seek head
  std::vector<std::pair<std::string, std::string>> tags;  // file-wide simple tags
};

constexpr size_t kMaxTags = 32;
constexpr uint64_t kMaxTagString = 1024;
constexpr size_t kMaxIndex = 1u << 16;

struct Ebml {
  ReaderSource* s;
  bool id(uint32_t* out) {
    uint8_t b;
    if (src_read(s, &b, 1) != 1 || b == 0) return false;
    int len = __builtin_clz((uint32_t)b) - 24;
    uint32_t v = b;
    for (int i = 0; i < len; i++) {
      uint8_t c;
      if (src_read(s, &c, 1) != 1) return false;
      v = (v << 8) | c;
    }
    *out = v;
    return len <= 3;
  }
  bool size(uint64_t* out) {
    uint8_t b;
    if (src_read(s, &b, 1) != 1 || b == 0) return false;
    int len = __builtin_clz((uint32_t)b) - 24;
    uint64_t v = b & (0xFFu >> (len + 1));
    bool all_ones = v == (0xFFu >> (len + 1));
    for (int i = 0; i < len; i++) {
      uint8_t c;
      if (src_read(s, &c, 1) != 1) return false;
      v = (v << 8) | c;
      all_ones = all_ones && c == 0xFF;
    }
    *out = all_ones ? UINT64_MAX : v;
    return true;
  }
  bool uint(uint64_t n, uint64_t* out) {
    if (n > 8) return false;
    uint8_t b[8];
    if (src_read(s, b, (int32_t)n) != (int32_t)n) return false;
    uint64_t v = 0;
    for (uint64_t i = 0; i < n; i++) v = (v << 8) | b[i];
    *out = v;
    return true;
  }
  bool flt(uint64_t n, double* out) {
    uint64_t v;
    if ((n != 4 && n != 8) || !uint(n, &v)) return false;
    if (n == 4) {
      uint32_t w = (uint32_t)v;
      float f;
      std::memcpy(&f, &w, 4);
      *out = f;
    } else {
      std::memcpy(out, &v, 8);
    }
    return true;
  }
  bool bytes(uint64_t n, std::vector<uint8_t>* out, uint64_t limit) {
    if (n > limit) return false;
    out->resize(n);
    return n == 0 || src_read(s, out->data(), (int32_t)n) == (int32_t)n;
  }
  bool skip(uint64_t n) { return src_seek(s, (int64_t)n, SEEK_CUR) >= 0; }
};

bool read_track(Ebml& e, uint64_t end, Track* t) {
  while (e.s->pos < (int64_t)end) {
    uint32_t id;
    uint64_t n;
    if (!e.id(&id) || !e.size(&n) || n > end - (uint64_t)e.s->pos) return false;
    uint64_t stop = (uint64_t)e.s->pos + n;
    std::vector<uint8_t> b;
    switch (id) {
      case 0xD7: if (!e.uint(n, &t->number)) return false; break;
      case 0x83: { uint64_t v; if (!e.uint(n, &v)) return false; t->type = (uint32_t)v; break; }
      case 0x86: if (!e.bytes(n, &b, 256)) return false; t->codec.assign(b.begin(), b.end()); break;
      case 0x63A2: if (!e.bytes(n, &t->priv, kMaxPrivate)) return false; break;
      case 0x23E383: if (!e.uint(n, &t->default_duration)) return false; break;
      case 0xE0: case 0xE1: break;  // video, audio: descend
      case 0xB0: { uint64_t v; if (!e.uint(n, &v)) return false; t->width = dmxfig::picture_side(v); break; }
      case 0xBA: { uint64_t v; if (!e.uint(n, &v)) return false; t->height = dmxfig::picture_side(v); break; }
      case 0x54B0: { uint64_t v; if (!e.uint(n, &v)) return false; t->display_width = dmxfig::picture_side(v); break; }
      case 0x54BA: { uint64_t v; if (!e.uint(n, &v)) return false; t->display_height = dmxfig::picture_side(v); break; }
      case 0x2383E3: if (!e.flt(n, &t->frame_rate)) return false; break;
      case 0xB5: if (!e.flt(n, &t->rate)) return false; t->sample_rate = dmxfig::sample_rate(t->rate); break;
      case 0x9F: { uint64_t v; if (!e.uint(n, &v)) return false; t->channels = dmxfig::channels(v); break; }
      case 0x6264: { uint64_t v; if (!e.uint(n, &v)) return false; t->bits = (uint32_t)v; break; }
      default: if (!e.skip(n)) return false; break;
    }
    if (id != 0xE0 && id != 0xE1 && (uint64_t)e.s->pos != stop && !e.skip(stop - (uint64_t)e.s->pos)) return false;
  }
  return true;
}

// Walks the segment's top level up to the first cluster.
bool mkv_core_read_headers(ReaderSource* s, CoreInfo* ci) {
  Ebml e{s};
  uint32_t id;
  uint64_t n;
  if (!e.id(&id) || id != 0x1A45DFA3 || !e.size(&n) || !e.skip(n)) return false;
  if (!e.id(&id) || id != 0x18538067 || !e.size(&n)) return false;
  uint64_t seg_end = n == UINT64_MAX ? UINT64_MAX : (uint64_t)s->pos + n;
  ci->seg_start = s->pos;
  ci->seg_end = seg_end;
  bool tracks = false;
  for (;;) {
    int64_t at = s->pos;
    if ((uint64_t)at >= seg_end || !e.id(&id) || !e.size(&n)) break;
    if (id == 0x1F43B675) {  // first cluster
      ci->first_cluster = at;
      break;
    }
    if (n == UINT64_MAX) return false;
    uint64_t stop = (uint64_t)s->pos + n;
    if (id == 0x114D9B74) {  // seek head: where the cues and tags are
      while ((uint64_t)s->pos < stop) {
        uint32_t sid;
        uint64_t sn;
        if (!e.id(&sid) || !e.size(&sn) || sn > stop - (uint64_t)s->pos) return false;
        if (sid != 0x4DBB) {
          if (!e.skip(sn)) return false;
          continue;
        }
        uint64_t seek_end = (uint64_t)s->pos + sn;
        uint64_t target = 0, pos = UINT64_MAX;
        while ((uint64_t)s->pos < seek_end) {
          uint32_t fid;
          uint64_t fn;
          if (!e.id(&fid) || !e.size(&fn) || fn > seek_end - (uint64_t)s->pos) return false;
          if ((fid == 0x53AB && !e.uint(fn, &target)) || (fid == 0x53AC && !e.uint(fn, &pos))) return false;
          if (fid != 0x53AB && fid != 0x53AC && !e.skip(fn)) return false;
        }
        if (pos != UINT64_MAX && pos < (uint64_t)INT64_MAX - (uint64_t)ci->seg_start) {
          if (target == 0x1C53BB6B) ci->cues_pos = ci->seg_start + (int64_t)pos;
          if (target == 0x1254C367) ci->tags_pos = ci->seg_start + (int64_t)pos;
        }
      }
    } else if (id == 0x1654AE6B) {
      while ((uint64_t)s->pos < stop) {
        uint32_t tid;
        uint64_t tn;
        if (!e.id(&tid) || !e.size(&tn) || tn > stop - (uint64_t)s->pos) return false;
        if (tid == 0xAE && ci->tracks.size() < kMaxTracks) {
          Track t;
          if (!read_track(e, (uint64_t)s->pos + tn, &t)) return false;
          ci->tracks.push_back(std::move(t));
        } else if (!e.skip(tn)) {
          return false;
        }
      }
      tracks = true;
    } else if (id == 0x1549A966) {
      while ((uint64_t)s->pos < stop) {
        uint32_t iid;
        uint64_t in;
        if (!e.id(&iid) || !e.size(&in) || in > stop - (uint64_t)s->pos) return false;
        if (iid == 0x2AD7B1) {
          if (!e.uint(in, &ci->timecode_scale)) return false;
        } else if (iid == 0x4489) {
          if (!e.flt(in, &ci->duration)) return false;
        } else if (iid == 0x7BA9) {
          std::vector<uint8_t> b;
          if (!e.bytes(in, &b, 1024)) return false;
          ci->title.assign(b.begin(), b.end());
        } else if (!e.skip(in)) {
          return false;
        }
      }
    } else if (!e.skip(n)) {
      return false;
    }
  }
  return tracks;
}

// File-wide simple tags (name, string) of the Tags element; tags aimed at a
// track, edition, chapter or attachment are left out.
bool mkv_core_read_tags(ReaderSource* s, CoreInfo* ci) {
  if (ci->tags_pos < 0 || src_seek(s, ci->tags_pos, SEEK_SET) < 0) return false;
  Ebml e{s};
  uint32_t id;
  uint64_t n;
  if (!e.id(&id) || id != 0x1254C367 || !e.size(&n) || n == UINT64_MAX) return false;
  uint64_t end = (uint64_t)s->pos + n;
  while ((uint64_t)s->pos < end && ci->tags.size() < kMaxTags) {
    uint32_t tid;
    uint64_t tn;
    if (!e.id(&tid) || !e.size(&tn) || tn > end - (uint64_t)s->pos) return false;
    uint64_t tag_end = (uint64_t)s->pos + tn;
    if (tid != 0x7373) {
      if (!e.skip(tn)) return false;
      continue;
    }
    bool aimed = false;
    std::vector<std::pair<std::string, std::string>> found;
    while ((uint64_t)s->pos < tag_end) {
      uint32_t cid;
      uint64_t cn;
      if (!e.id(&cid) || !e.size(&cn) || cn > tag_end - (uint64_t)s->pos) return false;
      uint64_t child_end = (uint64_t)s->pos + cn;
      if (cid == 0x63C0) {  // targets: any UID aims the tag below the file
        while ((uint64_t)s->pos < child_end) {
          uint32_t uid;
          uint64_t un;
          if (!e.id(&uid) || !e.size(&un) || un > child_end - (uint64_t)s->pos || !e.skip(un)) return false;
          aimed = aimed || uid == 0x63C5 || uid == 0x63C9 || uid == 0x63C4 || uid == 0x63C6;
        }
      } else if (cid == 0x67C8) {
        std::string name, value;
        while ((uint64_t)s->pos < child_end) {
          uint32_t sid;
          uint64_t sn;
          if (!e.id(&sid) || !e.size(&sn) || sn > child_end - (uint64_t)s->pos) return false;
          std::vector<uint8_t> b;
          if (sid == 0x45A3 || sid == 0x4487) {
            if (sn > kMaxTagString) {
              if (!e.skip(sn)) return false;
              continue;
            }
            if (!e.bytes(sn, &b, kMaxTagString)) return false;
            (sid == 0x45A3 ? name : value).assign(b.begin(), b.end());
          } else if (!e.skip(sn)) {
            return false;
          }
        }
        if (!name.empty()) found.emplace_back(name, value);
      } else if (!e.skip(cn)) {
        return false;
      }
    }
    if (!aimed)
      for (auto& f : found)
        if (ci->tags.size() < kMaxTags) ci->tags.push_back(std::move(f));
  }
  return true;
}

uint64_t vint_at(const uint8_t* p, size_t left, int* len, bool strip = true) {
  if (left == 0 || p[0] == 0) return *len = 0, 0;
  int l = __builtin_clz((uint32_t)p[0]) - 24 + 1;
  if ((size_t)l > left) return *len = 0, 0;
  uint64_t v = strip ? (p[0] & (0xFFu >> l)) : p[0];
  for (int i = 1; i < l; i++) v = (v << 8) | p[i];
  *len = l;
  return v;
}

// Time code (ms) of the last block in the file: the last cluster found in a
// window at the end, its time code plus its blocks' relative ones. A cluster
// or block running past the end of the file is an underrun.
enum { kLastOk = 0, kLastNone = 1, kLastUnderrun = 2 };
int mkv_core_last_time_code(ReaderSource* s, const CoreInfo& ci, int64_t file_size, int64_t* ms) {
  if (ci.first_cluster < 0 || file_size <= ci.first_cluster) return kLastNone;
  std::vector<uint8_t> w;
  for (int64_t window = 256 * 1024; window <= 16 * 1024 * 1024; window *= 4) {
    int64_t from = file_size - window < ci.first_cluster ? ci.first_cluster : file_size - window;
    w.resize((size_t)(file_size - from));
    if (src_seek(s, from, SEEK_SET) < 0 || src_read(s, w.data(), (int32_t)w.size()) != (int32_t)w.size())
      return kLastNone;
    for (size_t i = w.size() - 6; w.size() >= 6 && i != (size_t)-1; i--) {
      if (w[i] != 0x1F || w[i + 1] != 0x43 || w[i + 2] != 0xB6 || w[i + 3] != 0x75) continue;
      int l = 0;
      uint64_t size = vint_at(&w[i + 4], w.size() - i - 4, &l);
      size_t at = i + 4 + (size_t)l;
      size_t first = at + 6 <= w.size() && w[at] == 0xBF && w[at + 1] == 0x84 ? at + 6 : at;  // CRC-32
      if (l == 0 || first >= w.size() || w[first] != 0xE7) continue;  // the time code comes first
      uint64_t cend = size == ((1ull << (7 * l)) - 1) ? UINT64_MAX : (uint64_t)(from + (int64_t)at) + size;
      bool underrun = cend != UINT64_MAX && cend > (uint64_t)file_size;
      int64_t cluster_tc = -1, last = -1;
      while (at < w.size()) {
        int il = 0, sl = 0;
        uint64_t eid = vint_at(&w[at], w.size() - at, &il, false);
        if (il == 0) break;
        uint64_t es = vint_at(&w[at + il], w.size() - at - (size_t)il, &sl);
        if (sl == 0) break;
        size_t body = at + (size_t)il + (size_t)sl;
        if (es > (uint64_t)(file_size - from) - body) {  // runs past the end of the file
          underrun = true;
          break;
        }
        if (eid == 0xE7 && es <= 8) {
          uint64_t v = 0;
          for (uint64_t k = 0; k < es; k++) v = (v << 8) | w[body + k];
          cluster_tc = (int64_t)v;
        } else if ((eid == 0xA3 || eid == 0xA1) && cluster_tc >= 0) {
          int tl = 0;
          vint_at(&w[body], (size_t)es, &tl);
          if (tl > 0 && (uint64_t)tl + 2 <= es) {
            int16_t rel = (int16_t)((w[body + tl] << 8) | w[body + tl + 1]);
            int64_t at_ms = rel > 0 && cluster_tc > INT64_MAX - rel ? INT64_MAX : cluster_tc + rel;
            if (at_ms > last) last = at_ms;
          }
        } else if (eid == 0xA0) {
          at = body;  // block group: descend
          continue;
        } else if (eid == 0x1F43B675 || eid == 0x1C53BB6B || eid == 0x1254C367) {
          break;  // the next top-level element
        }
        at = body + (size_t)es;
      }
      if (underrun) return kLastUnderrun;
      if (last < 0) return kLastNone;
      *ms = whole((double)last * (double)ci.timecode_scale / 1000000.0);
      return kLastOk;
    }
    if (from == ci.first_cluster) break;
  }
  return kLastNone;
}

// Key-frame index entries {cluster position, time in ms}: from the cues when
// the file has them, else from a walk over the clusters. abort is polled.
bool mkv_core_create_index(ReaderSource* s, const CoreInfo& ci, const int32_t* abort,
                           std::vector<std::pair<int64_t, int64_t>>* out) {
  Ebml e{s};
  uint32_t id;
  uint64_t n;
  double scale = (double)ci.timecode_scale / 1000000.0;
  if (ci.cues_pos >= 0 && src_seek(s, ci.cues_pos, SEEK_SET) >= 0 && e.id(&id) && id == 0x1C53BB6B &&
      e.size(&n) && n != UINT64_MAX) {
    uint64_t end = (uint64_t)s->pos + n;
    while ((uint64_t)s->pos < end && out->size() < kMaxIndex) {
      if (__atomic_load_n(abort, __ATOMIC_RELAXED) == 2) return false;
      uint32_t pid;
      uint64_t pn;
      if (!e.id(&pid) || !e.size(&pn) || pn > end - (uint64_t)s->pos) return false;
      uint64_t pend = (uint64_t)s->pos + pn;
      if (pid != 0xBB) {
        if (!e.skip(pn)) return false;
        continue;
      }
      uint64_t time = 0, pos = UINT64_MAX;
      while ((uint64_t)s->pos < pend) {
        uint32_t cid;
        uint64_t cn;
        if (!e.id(&cid) || !e.size(&cn) || cn > pend - (uint64_t)s->pos) return false;
        if (cid == 0xB3) {
          if (!e.uint(cn, &time)) return false;
        } else if (cid == 0xB7) {
          uint64_t tend = (uint64_t)s->pos + cn;
          while ((uint64_t)s->pos < tend) {
            uint32_t tid;
            uint64_t tn;
            if (!e.id(&tid) || !e.size(&tn) || tn > tend - (uint64_t)s->pos) return false;
            if (tid == 0xF1 && pos == UINT64_MAX) {
              if (!e.uint(tn, &pos)) return false;
            } else if (!e.skip(tn)) {
              return false;
            }
          }
        } else if (!e.skip(cn)) {
          return false;
        }
      }
      if (pos != UINT64_MAX && pos < (uint64_t)INT64_MAX / 2)
        out->emplace_back(ci.seg_start + (int64_t)pos, whole((double)time * scale));
    }
    return true;
  }
  // No cues: every cluster's time code.
  if (ci.first_cluster < 0 || src_seek(s, ci.first_cluster, SEEK_SET) < 0) return false;
  while ((uint64_t)s->pos < ci.seg_end && out->size() < kMaxIndex) {
    if (__atomic_load_n(abort, __ATOMIC_RELAXED) == 2) return false;
    int64_t at = s->pos;
    if (!e.id(&id) || !e.size(&n)) break;
    if (id != 0x1F43B675) {
      if (n == UINT64_MAX || !e.skip(n)) break;
      continue;
    }
    if (n == UINT64_MAX) break;  // an unknown size cannot be stepped over
    int64_t next = s->pos + (int64_t)n;
    uint32_t cid = 0;
    uint64_t cn = 0, tc;
    bool have = e.id(&cid) && e.size(&cn);
    if (have && cid == 0xBF) have = e.skip(cn) && e.id(&cid) && e.size(&cn);  // CRC-32
    if (have && cid == 0xE7 && e.uint(cn, &tc)) out->emplace_back(at, whole((double)tc * scale));
    if (src_seek(s, next, SEEK_SET) < 0) break;
  }
  return true;
}

// ---- front end -----------------------------------------------------------------

struct MkvInstance {
  // Calls of other threads in progress; close waits for them.
  hu_call_gate gate;
  media_host_record host;
  mkv_dmx_error err;
  uint32_t options;
  mkv_dmx_bitstream readers[5];  // main, video, audio, index, tag
  void* files[5];
  int reader_count;
  int64_t file_size;
  CoreInfo* core;
  ReaderSource* source;
  avdmx_core* packets;
  std::vector<int32_t>* stream_of_track;  // libav stream per core track
  mkv_file_info info;
  mkv_video_entry* video;
  mkv_audio_entry* audio;
  mkv_subtitle_entry* subs;
  uint32_t video_count, audio_count, sub_count;
  int32_t cur[3];
  uintptr_t* meta;
  void* avc;
  uint32_t core_options;
  uintptr_t core_value;
  int32_t indexing;  // 1 building, 2 abort requested
  uint32_t frame_buffer_size;
  uint32_t packet_limit;
  std::vector<std::pair<int64_t, int64_t>>* index;
  std::vector<std::string>* meta_strings;
  // A packet the caller's buffer could not take, handed out on the next call.
  int32_t pending;
  avdmx_packet pending_packet;
  struct Trailing {
    uintptr_t track;
    uintptr_t key;
  } trailing;
};

int32_t err(MkvInstance* m, int32_t code, const char* msg) {
  return mkv_dmx_set_last_error(code, 0, msg, &m->err);
}

void free_lists(MkvInstance* m) {
  mkv_dmx_clear_allocated_data(&m->host, reinterpret_cast<void**>(&m->video));
  mkv_dmx_clear_allocated_data(&m->host, reinterpret_cast<void**>(&m->audio));
  mkv_dmx_clear_allocated_data(&m->host, reinterpret_cast<void**>(&m->subs));
  mkv_dmx_clear_allocated_data(&m->host, reinterpret_cast<void**>(&m->meta));
  mkv_dmx_clear_allocated_data(&m->host, &m->avc);
}

void destroy(MkvInstance* m) {
  if (m->packets) avdmx_close(m->packets);
  delete m->core;
  delete m->source;
  delete m->stream_of_track;
  delete m->index;
  delete m->meta_strings;
  free_lists(m);
  void* main_file = m->files[0];
  for (int i = 0; i < m->reader_count; i++) {
    m->readers[i].file = nullptr;  // closed below, once each
    mkv_dmx_close_bitstream(&m->readers[i]);
  }
  for (int i = 1; i < 5; i++)
    if (m->files[i] && m->files[i] != main_file) m->host.fclose(m->files[i]);
  if (main_file && !(m->options & kOptSingleHandle)) m->host.fclose(main_file);
  hu_call_gate_destroy(&m->gate);
  m->host.free(m);
}

int32_t probe_size(MkvInstance* m) {
  const media_host_record& h = m->host;
  void* f = m->files[0];
  if (h.fseek64 && h.ftell64) {
    if (h.fseek64(f, 0, SEEK_END) != 0)
      return err(m, kErrSeek, "can't seek to SEEK_END in fseek64(set_bitstream)");
    m->file_size = h.ftell64(f);
    if (h.fseek64(f, 0, SEEK_SET) != 0)
      return err(m, kErrSeek, "can't seek to SEEK_SET in fseek64(set_bitstream)");
    if (m->file_size < 0) return err(m, kErrSeek, "can't tell SEEK_END in ftell64(set_bitstream)");
    return 0;
  }
  if (!h.fseek) return err(m, kErrInvalid, "can't find feek function(set_bitstream)");
  // Positions the 32-bit pair cannot give would be cut to their low word.
  if (fio_host_past_32bit(f, h.fseek, h.fread))
    return err(m, kErrSeek, "file past 2 GiB: no fseek64 and ftell64(set_bitstream)");
  if (h.fseek(f, 0, SEEK_END) != 0) return err(m, kErrSeek, "can't seek to SEEK_END in fseek(set_bitstream)");
  m->file_size = h.ftell(f);
  if (h.fseek(f, 0, SEEK_SET) != 0) return err(m, kErrSeek, "can't seek to SEEK_SET in fseek(set_bitstream)");
  if (m->file_size < 0) return err(m, kErrSeek, "can't tell SEEK_END in ftell(set_bitstream)");
  return 0;
}

template <typename T>
int32_t alloc_list(MkvInstance* m, T** list, uint32_t n, const char* msg) {
  if (n == 0) return 0;
  void* p = nullptr;
  if (mkv_dmx_get_allocated_data(&m->host, &m->err, n * (uint32_t)sizeof(T), &p) != 0 || !p)
    return mkv_dmx_set_last_error(kErrNoMem, 0, msg, &m->err);
  *list = static_cast<T*>(p);
  return 0;
}

// Default duration of an audio track without one: AC-3 from its frame size,
// others measured from the packets until the time stamp moves.
uint64_t measure_audio_duration(MkvInstance* m, const Track& t, int32_t stream) {
  if (t.codec.find("A_AC3") != std::string::npos)
    return t.rate > 0 ? (uint64_t)whole(1536000000000.0 / t.rate) : 0;
  if (!m->packets || stream < 0) return 0;
  int64_t first = INT64_MIN;
  uint64_t count = 0, result = 0;
  for (int i = 0; i < 4096; i++) {
    avdmx_packet p{};
    if (avdmx_read(m->packets, &p) != AVDMX_OK) break;
    if (p.stream != stream || (uint32_t)p.size > kMeasureBuffer) continue;
    if (first == INT64_MIN) first = p.pts_ms;
    if (p.pts_ms != first) {
      // A step back or to an unknown time gives no duration (0), never one
      // wrapped in unsigned arithmetic.
      uint64_t ns = 0;
      if (count && p.pts_ms > first && !__builtin_mul_overflow((uint64_t)p.pts_ms - (uint64_t)first, 1000000u, &ns))
        result = ns / count;
      break;
    }
    count++;
  }
  // Back to the first packet: a time seek could land behind an early audio
  // packet, so the core starts over.
  avdmx_close(m->packets);
  m->packets = nullptr;
  m->source->pos = 0;
  avdmx_io io{m->source, src_read, src_seek, src_is_stopped};
  if (mkv_dmx_bs_fseek(m->source->bs, 0) != 0 || avdmx_open_packets(&m->packets, &io, "matroska") != AVDMX_OK) {
    m->packets = nullptr;
    mkv_dmx_add_err_string("set_audio_track_info", &m->err);
  }
  return result;
}

int32_t build_lists(MkvInstance* m) {
  CoreInfo& ci = *m->core;
  uint32_t nv = 0, na = 0, ns = 0;
  for (auto& t : ci.tracks) nv += t.type == 1, na += t.type == 2, ns += t.type == 17;
  if (alloc_list(m, &m->video, nv, "Insufficient memory to allocate video info list(set_video_track_info)") ||
      alloc_list(m, &m->audio, na, "Insufficient memory to allocate audio info list(set_audio_track_info)") ||
      alloc_list(m, &m->subs, ns, "Insufficient memory to allocate subs info list(set_subtitle_track_info)"))
    return m->err.code;
  for (size_t i = 0; i < ci.tracks.size(); i++) {
    const Track& t = ci.tracks[i];
    int32_t stream = (*m->stream_of_track)[i];
    if (t.type == 1) {
      mkv_video_entry& v = m->video[m->video_count++];
      v.track = (uintptr_t)t.number;
      v.width = t.width;
      v.height = t.height;
      v.fps_x1000 = mkv_frame_rate(t.frame_rate, t.default_duration);
      v.priv = t.priv.empty() ? nullptr : t.priv.data();
      v.priv_size = t.priv.size();
      v.fourcc = mkv_video_fourcc(t.codec.c_str());
      if (t.codec == "V_MS/VFW/FOURCC") {
        mkv_bitmap_info b{};
        if (mkv_parse_bitmapinfo(t.priv.data(), (uint32_t)t.priv.size(), &b)) {
          v.width = b.width;
          v.height = b.height;
          v.fourcc = b.compression;
          v.priv = b.extra_size ? b.extra : nullptr;
          v.priv_size = b.extra_size;
        } else {
          mkv_dmx_add_err_string("set_video_track_ms", &m->err);
        }
      }
      v.core_instance = (uintptr_t)stream;
      v.core_value = (uintptr_t)t.default_duration;
    } else if (t.type == 2) {
      mkv_audio_entry& a = m->audio[m->audio_count++];
      a.track = (uintptr_t)t.number;
      a.tag = mkv_audio_tag(t.codec.c_str());
      a.channels = t.channels;
      a.sample_rate = t.sample_rate;
      a.bits = t.bits ? t.bits : (a.tag == 1 ? 8 : 16);
      a.priv = t.priv.empty() ? nullptr : t.priv.data();
      a.priv_size = t.priv.size();
      if (t.codec == "A_MS/ACM") {
        mkv_wave_format w{};
        if (mkv_parse_waveformatex(t.priv.data(), (uint32_t)t.priv.size(), &w)) {
          a.tag = w.tag;
          a.channels = w.channels;
          a.sample_rate = w.sample_rate;
          a.bits = w.bits;
          a.block_align = w.block_align;
          a.avg_bytes = w.avg_bytes;
          a.priv = w.extra;
          a.priv_size = w.extra_size;
        } else {
          mkv_dmx_add_err_string("set_audio_track_ms", &m->err);
        }
      }
      if (a.priv_size >= 4) {
        uint32_t cook = 0x636F6F6B, koco = 0x6B6F6F63;
        uint32_t t4 = (uint32_t)a.tag;
        if (t4 == cook || t4 == koco || t4 == 0x4B4F4F43 || t4 == 0x434F4F4B) a.tag = cook;
      }
      uint64_t dd = t.default_duration ? t.default_duration : measure_audio_duration(m, t, stream);
      a.core_value = (uintptr_t)dd;
    } else if (t.type == 17) {
      mkv_subtitle_entry& s = m->subs[m->sub_count++];
      s.track = (uintptr_t)t.number;
      s.type = mkv_subtitle_type(t.codec.c_str());
      s.core1 = (uintptr_t)stream;
    }
  }
  m->cur[0] = m->video_count ? 0 : -1;
  m->cur[1] = m->audio_count ? 0 : -1;
  m->cur[2] = m->sub_count ? 0 : -1;
  return 0;
}

void fill_open_out(MkvInstance* m, mkv_open_out* out) {
  if (!out) return;
  std::memset(out, 0, sizeof *out);
  out->info = &m->info;
  out->video_count = m->video_count;
  out->video = m->video_count ? m->video : nullptr;
  out->cur_video = m->cur[0] >= 0 ? &m->video[m->cur[0]] : nullptr;
  out->audio_count = m->audio_count;
  out->audio = m->audio_count ? m->audio : nullptr;
  out->cur_audio = m->cur[1] >= 0 ? &m->audio[m->cur[1]] : nullptr;
  out->subtitle_count = m->sub_count;
  out->subtitle = m->sub_count ? m->subs : nullptr;
  out->cur_subtitle = m->cur[2] >= 0 ? &m->subs[m->cur[2]] : nullptr;
}

// Another reader may have moved the packet reader's handle (or, with the main
// reader only, the reader itself): put it back where the core left off.
void resync_packet_reader(MkvInstance* m) {
  if (m->source) mkv_dmx_bs_fseek_reset(m->source->bs, m->source->pos);
}

int32_t open(int32_t op, MkvInstance** hp, mkv_open_record* rec, mkv_open_out* out) {
  if (!hp) return -1;
  *hp = nullptr;
  if (!rec) return -1;
  const media_host_record& h = rec->host;
  if (!h.alloc || !h.free || !h.copy || !h.fill || !h.realloc) return -1;
  auto* m = static_cast<MkvInstance*>(h.alloc(sizeof(MkvInstance)));
  if (!m) return kErrNoInstance;
  h.fill(m, 0, sizeof *m);
  hu_call_gate_init(&m->gate);
  m->host = h;
  mkv_dmx_clear_last_error(&m->err);
  *hp = m;  // kept on failure so that close frees it
  uint32_t o = (uint32_t)rec->options;
  if (o & MKV_OPT_NO_SIZE) m->options |= kOptNoSize;
  if (o & MKV_OPT_UNDERRUN) m->options |= kOptUnderrun;
  if (op == 3000) m->options |= kOptSingleHandle;
  if (op == 7) m->options |= kOptMainOnly;
  m->core_options = ((o & 0x04) ? 0x08 : 0) | ((o & 0x08) ? 0x10 : 0) | ((o & 0x10) ? 0x20 : 0);
  uint32_t flags = (o & MKV_OPT_EXACT_READ) ? MKV_DMX_EXACT_READ : 0;
  if (op == 3000) {
    m->files[0] = rec->name;
  } else {
    if (!rec->name || !h.fopen || !(m->files[0] = h.fopen(static_cast<const char*>(rec->name), "rb")))
      return err(m, kErrOpen, "can't open file(set_bitstream)");
  }
  m->file_size = INT64_MAX;
  if (!(m->options & kOptNoSize)) {
    int32_t r = probe_size(m);
    if (r) return r;
  }
  uint32_t vc = rec->video_cache ? (uint32_t)rec->video_cache : kDefaultAvCache;
  uint32_t ac = rec->audio_cache ? (uint32_t)rec->audio_cache : kDefaultAvCache;
  uint32_t mc = rec->main_cache ? (uint32_t)rec->main_cache : kDefaultMainCache;
  m->reader_count = 1;
  if (mkv_dmx_open_bitstream_set(&m->readers[0], mc, m->files[0], &m->host, &m->err, flags))
    return m->err.code;
  mkv_dmx_bitstream* packet_reader = &m->readers[0];
  if (op == 3000) {
    m->reader_count = 2;
    if (mkv_dmx_open_bitstream_set(&m->readers[1], vc + ac, m->files[0], &m->host, &m->err, flags))
      return m->err.code;
    packet_reader = &m->readers[1];
  } else if (op != 7) {
    uint32_t sizes[4] = {vc, ac, 512, 128};
    for (int i = 1; i < 5; i++) {
      m->files[i] = h.fopen(static_cast<const char*>(rec->name), "rb");
      if (!m->files[i]) m->files[i] = m->files[0];
      m->reader_count = i + 1;
      if (mkv_dmx_open_bitstream_set(&m->readers[i], sizes[i - 1], m->files[i], &m->host, &m->err, flags))
        return m->err.code;
    }
    packet_reader = &m->readers[1];
  }
  // The core: headers from the main reader, packets through the video reader.
  m->core = new CoreInfo;
  m->stream_of_track = new std::vector<int32_t>;
  ReaderSource head{&m->readers[0], 0, m->file_size, &m->gate};
  if (mkv_dmx_bs_fseek(&m->readers[0], 0) != 0 || !mkv_core_read_headers(&head, m->core)) {
    if (m->err.code == 0) mkv_dmx_set_last_error(kErrInvalid, 0, "invalid data: no tracks", &m->err);
    mkv_dmx_add_err_string("dmx_open", &m->err);
    return m->err.code;
  }
  m->source = new ReaderSource{packet_reader, 0, m->file_size, &m->gate};
  mkv_dmx_bs_fseek(packet_reader, 0);
  avdmx_io io{m->source, src_read, src_seek, src_is_stopped};
  if (avdmx_open(&m->packets, &io, "matroska") != AVDMX_OK) {
    m->packets = nullptr;
    mkv_dmx_set_last_error(kErrInvalid, 0, "invalid data: clusters", &m->err);
    mkv_dmx_add_err_string("dmx_open", &m->err);
    return m->err.code;
  }
  // libavformat keeps the tracks in file order, skipping none it knows.
  int32_t next = 0;
  for (size_t i = 0; i < m->core->tracks.size(); i++) {
    const avdmx_stream* s = avdmx_stream_at(m->packets, next);
    m->stream_of_track->push_back(s ? next++ : -1);
  }
  uint64_t file_size = (m->options & kOptNoSize) ? 0x7FFFFFFFFFFFFFFFull : (uint64_t)m->file_size;
  m->info.file_size_lo = (uint32_t)file_size;
  m->info.file_size_hi = (uint32_t)(file_size >> 32);
  double ns = m->core->duration * (double)m->core->timecode_scale;
  m->info.duration_ms = (uintptr_t)whole(ns / 1000000);
  if (m->info.duration_ms == 0) {
    int64_t d = avdmx_duration_ms(m->packets);
    if (d > 0) m->info.duration_ms = (uintptr_t)d;
  }
  m->info.many_entries = m->core->tracks.size() > 1 ? 1 : 0;
  int32_t r = build_lists(m);
  if (r) {
    mkv_dmx_add_err_string("dmx_open", &m->err);
    return r;
  }
  // Packet buffers: a frame of the first video track; the packet size limit
  // from the file's overall rate in kbit/s.
  uint32_t w = m->video_count ? (uint32_t)m->video[0].width : 0;
  uint64_t frame = m->video_count ? (uint64_t)m->video[0].width * m->video[0].height * 3 / 2 : kFrameBufferNoVideo;
  m->frame_buffer_size = (uint32_t)std::min<uint64_t>(frame, UINT32_MAX);
  uint32_t rate = 0;
  if (m->file_size != INT64_MAX && m->info.duration_ms > 0)
    rate = (uint32_t)std::min<uint64_t>((uint64_t)m->file_size * 8 / m->info.duration_ms, UINT32_MAX);
  m->packet_limit = mkv_packet_size_limit(rate, w, m->file_size == INT64_MAX ? UINT64_MAX : (uint64_t)m->file_size);
  m->info.core_value = rate;
  // Tags through the tag reader, the last time code through the index reader.
  mkv_dmx_bitstream* tag_reader = m->reader_count >= 5 ? &m->readers[4] : &m->readers[0];
  ReaderSource tags{tag_reader, 0, m->file_size, &m->gate};
  if (m->core->tags_pos >= 0) mkv_core_read_tags(&tags, m->core);
  if (!(m->options & (kOptNoSize | kOptMainOnly))) {
    mkv_dmx_bitstream* index_reader = m->reader_count >= 4 ? &m->readers[3] : &m->readers[0];
    ReaderSource idx{index_reader, 0, m->file_size, &m->gate};
    int64_t last = 0;
    int lr = mkv_core_last_time_code(&idx, *m->core, m->file_size, &last);
    if (lr == kLastUnderrun && (m->options & kOptUnderrun)) {
      mkv_dmx_set_last_error(kErrUnderrun, 0, "MKVDMX_ERR_BUFFER_UNDERRUN", &m->err);
      mkv_dmx_add_err_string("dmx_open", &m->err);
      return kErrUnderrun;
    }
    if (lr == kLastOk && last > 0) m->info.duration_ms = (uintptr_t)last;
  }
  resync_packet_reader(m);
  fill_open_out(m, out);
  return 0;
}

int32_t kind_of_stream(MkvInstance* m, int32_t stream, int32_t* list_index) {
  for (uint32_t i = 0; i < m->video_count; i++)
    if ((int32_t)m->video[i].core_instance == stream) return *list_index = (int32_t)i, 1;
  for (size_t t = 0; t < m->core->tracks.size(); t++) {
    if ((*m->stream_of_track)[t] != stream) continue;
    uint32_t type = m->core->tracks[t].type;
    uint64_t number = m->core->tracks[t].number;
    if (type == 2)
      for (uint32_t i = 0; i < m->audio_count; i++)
        if (m->audio[i].track == number) return *list_index = (int32_t)i, 2;
    if (type == 17)
      for (uint32_t i = 0; i < m->sub_count; i++)
        if (m->subs[i].track == number) return *list_index = (int32_t)i, 3;
  }
  return 0;
}

// The file ends inside the segment (a cut or still growing file).
bool short_of_segment(const MkvInstance* m) {
  return m->core->seg_end != UINT64_MAX && m->file_size != INT64_MAX && m->core->seg_end > (uint64_t)m->file_size;
}

// In words 0 and 1: a caller buffer and its size the packet is copied into
// (null: the packet stays in the core's buffer); word 2 the kind wanted.
int32_t get_packet(MkvInstance* m, uintptr_t* in, mkv_packet_out* out) {
  if (!in) return err(m, kErrInvalid, "mkv_dmx_getstream_t's value is NULL");
  uint32_t kind = (uint32_t)in[2];
  if (kind > 4) kind = 0;
  auto* buffer = reinterpret_cast<uint8_t*>(in[0]);
  uint32_t buffer_size = (uint32_t)in[1];
  if (out) std::memset(out, 0, sizeof *out);
  for (;;) {
    avdmx_packet p{};
    if (m->pending) {
      p = m->pending_packet;
      m->pending = 0;
    } else {
      int32_t r = avdmx_read(m->packets, &p);
      if (r != AVDMX_OK && (m->options & kOptUnderrun) && short_of_segment(m)) {
        mkv_dmx_set_last_error(kErrUnderrun, 0, "MKVDMX_ERR_BUFFER_UNDERRUN", &m->err);
        mkv_dmx_add_err_string("get_stream", &m->err);
        return kErrUnderrun;
      }
      if (r == AVDMX_EOF) return mkv_dmx_set_last_error(kErrEnd, 0, "the end of the file(get_stream)", &m->err);
      if (r != AVDMX_OK) return err(m, kErrInvalid, "invalid data: block(get_stream)");
    }
    int32_t index = -1;
    int32_t k = kind_of_stream(m, p.stream, &index);
    if (k == 0 || index != m->cur[k - 1]) continue;  // not a current track
    if (kind >= 1 && kind <= 3 && (uint32_t)k != kind) continue;
    // The packet limit only sizes buffers: a larger packet (a key frame of a
    // still picture at a high quality) is handed out all the same.
    const uint8_t* data = p.data;
    if (buffer) {
      if ((uint32_t)p.size > buffer_size) {
        m->pending = 1;
        m->pending_packet = p;
        return mkv_dmx_set_last_error(kErrInvalid, p.size, "buffer too small for the packet(get_stream)", &m->err);
      }
      m->host.copy(buffer, p.data, (size_t)p.size);
      data = buffer;
    }
    if (out) {
      out->data = data;
      out->size = (uintptr_t)p.size;
      out->kind = (uintptr_t)k;
      out->time_ms = (intptr_t)(p.pts_ms != INT64_MIN ? p.pts_ms : p.dts_ms);
      out->duration_ms = 0;
      m->trailing.track = k == 1 ? m->video[index].track : (k == 2 ? m->audio[index].track : m->subs[index].track);
      m->trailing.key = (uintptr_t)p.key;
      out->trailing = &m->trailing;
    }
    return 0;
  }
}

int32_t select_tracks(MkvInstance* m, uintptr_t* in, uintptr_t* out) {
  if (in) {
    uint32_t bits = (uint32_t)in[0];
    if (bits & 1)
      for (uint32_t i = 0; i < m->video_count; i++)
        if (m->video[i].track == in[1]) m->cur[0] = (int32_t)i;
    if (bits & 2)
      for (uint32_t i = 0; i < m->audio_count; i++)
        if (m->audio[i].track == in[2]) m->cur[1] = (int32_t)i;
    if (bits & 4)
      for (uint32_t i = 0; i < m->sub_count; i++)
        if (m->subs[i].track == in[3]) m->cur[2] = (int32_t)i;
  }
  if (out) {
    out[0] = (uintptr_t)(m->cur[0] >= 0 ? &m->video[m->cur[0]] : nullptr);
    out[1] = (uintptr_t)(m->cur[1] >= 0 ? &m->audio[m->cur[1]] : nullptr);
    out[2] = (uintptr_t)(m->cur[2] >= 0 ? &m->subs[m->cur[2]] : nullptr);
  }
  return 0;
}

// Item numbers of the file-wide string tags.
uintptr_t tag_item(const std::string& name) {
  static const struct {
    const char* name;
    uintptr_t item;
  } table[] = {{"TITLE", 1}, {"ARTIST", 2}, {"ALBUM", 3}, {"DATE_RELEASED", 4}, {"DATE_RECORDED", 4},
               {"GENRE", 5}, {"COMMENT", 6}, {"ENCODER", 7}, {"COPYRIGHT", 8}, {"COMPOSER", 9}};
  for (const auto& e : table)
    if (name == e.name) return e.item;
  return 0;
}

// {item, 2, 4, value}: 10 track count, 1 title, the string tags, 11 the
// time-code scale, 12 and 13 the display size when it differs.
int32_t meta(MkvInstance* m, uintptr_t* out) {
  mkv_dmx_clear_allocated_data(&m->host, reinterpret_cast<void**>(&m->meta));
  if (!m->meta_strings) m->meta_strings = new std::vector<std::string>;
  m->meta_strings->clear();
  std::vector<std::pair<uintptr_t, const std::string*>> strings;
  if (!m->core->title.empty()) strings.emplace_back(1, &m->core->title);
  for (auto& t : m->core->tags) {
    uintptr_t item = tag_item(t.first);
    if (item == 0 || (item == 1 && !m->core->title.empty())) continue;
    bool seen = false;
    for (auto& s : strings) seen = seen || s.first == item;
    if (!seen) strings.emplace_back(item, &t.second);
  }
  const mkv_video_entry* v = m->video_count ? &m->video[0] : nullptr;
  const Track* vt = nullptr;
  for (auto& t : m->core->tracks)
    if (t.type == 1) {
      vt = &t;
      break;
    }
  bool display = vt && v && vt->display_width && vt->display_height &&
                 (vt->display_width != v->width || vt->display_height != v->height);
  uint32_t n = 2 + (uint32_t)strings.size() + (display ? 2 : 0);
  void* p = nullptr;
  if (mkv_dmx_get_allocated_data(&m->host, &m->err, n * 4 * (uint32_t)sizeof(uintptr_t), &p) != 0 || !p)
    return mkv_dmx_set_last_error(kErrNoMem, 0, "insufficient memory to allocate meta list", &m->err);
  m->meta = static_cast<uintptr_t*>(p);
  uintptr_t* e = m->meta;
  auto add = [&](uintptr_t item, uintptr_t value) {
    e[0] = item, e[1] = 2, e[2] = 4, e[3] = value;
    e += 4;
  };
  add(10, m->core->tracks.size());
  // The file's texts as valid UTF-8, kept with the list (room for all
  // first: a later one must not move an earlier one's characters).
  m->meta_strings->reserve(strings.size());
  for (auto& s : strings) {
    m->meta_strings->push_back(hu::utf8_fix(*s.second));
    add(s.first, (uintptr_t)m->meta_strings->back().c_str());
  }
  add(11, (uintptr_t)m->core->timecode_scale);
  if (display) {
    add(12, vt->display_width);
    add(13, vt->display_height);
  }
  if (out) {
    out[0] = n;
    out[1] = (uintptr_t)m->meta;
  }
  return 0;
}

// Builds the key-frame index (cues, else a cluster walk) and hands it to the
// core's seek; close during the build turns the flag into an abort request.
int32_t create_index(MkvInstance* m) {
  if (m->options & kOptSingleHandle) return err(m, kErrOpen, "cannot create index from single file handle");
  if (m->options & kOptNoSize) return err(m, kErrOpen, "cannot create index from FLAG_DISABLE_SEEK_TO_END_OF_FILE");
  if (!m->packets) return err(m, kErrInvalid, "invalid data: not open");
  __atomic_store_n(&m->indexing, 1, __ATOMIC_RELAXED);
  if (!m->index) m->index = new std::vector<std::pair<int64_t, int64_t>>;
  m->index->clear();
  ReaderSource src{m->reader_count >= 4 ? &m->readers[3] : &m->readers[0], 0, m->file_size, &m->gate};
  bool ok = mkv_core_create_index(&src, *m->core, &m->indexing, m->index);
  resync_packet_reader(m);
  // A walk a close stopped may also have ended as if at the last cluster.
  if (__atomic_load_n(&m->indexing, __ATOMIC_RELAXED) == 2) {
    m->index->clear();
    return err(m, kErrOpen, "index creation aborted(CreateIndex)");
  }
  __atomic_store_n(&m->indexing, 0, __ATOMIC_RELAXED);
  if (!ok) {
    m->index->clear();
    return err(m, kErrInvalid, "invalid data: cues(CreateIndex)");
  }
  // The entries point at clusters starting with a key frame of the first
  // video track (or of the first track without video).
  int32_t stream = m->video_count ? (int32_t)m->video[0].core_instance : (*m->stream_of_track)[0];
  for (auto& e : *m->index)
    if (avdmx_add_index_entry(m->packets, stream, e.first, e.second) != AVDMX_OK)
      return mkv_dmx_set_last_error(kErrNoMem, 0, "Insufficient memory to allocate index(CreateIndex)", &m->err);
  return 0;
}

// avcC: {SPS count, SPS entries, PPS count, PPS entries, NAL length size};
// entries {pointer, length}.
int32_t avcc(MkvInstance* m, uintptr_t* in, uintptr_t* out) {
  if (!in || !out) return err(m, kErrInvalid, "invalid data: avcC");
  const uint8_t* d = reinterpret_cast<const uint8_t*>(in[0]);
  uint32_t n = (uint32_t)in[1];
  if (!d || n < 7 || d[0] != 1) return err(m, kErrInvalid, "invalid data: avcC");
  mkv_dmx_clear_allocated_data(&m->host, &m->avc);
  uint32_t sps = d[5] & 0x1F;
  // Count the parameter sets first; each must lie inside the data.
  uint32_t at = 6, pps = 0;
  for (uint32_t i = 0; i < sps; i++) {
    if (at + 2 > n || at + 2 + ((d[at] << 8) | d[at + 1]) > n) return err(m, kErrInvalid, "invalid data: avcC");
    at += 2 + ((d[at] << 8) | d[at + 1]);
  }
  if (at >= n) return err(m, kErrInvalid, "invalid data: avcC");
  pps = d[at++];
  uint32_t pps_at = at;
  for (uint32_t i = 0; i < pps; i++) {
    if (at + 2 > n || at + 2 + ((d[at] << 8) | d[at + 1]) > n) return err(m, kErrInvalid, "invalid data: avcC");
    at += 2 + ((d[at] << 8) | d[at + 1]);
  }
  void* p = nullptr;
  uint32_t size = (5 + 2 * (sps + pps)) * (uint32_t)sizeof(uintptr_t);
  if (mkv_dmx_get_allocated_data(&m->host, &m->err, size, &p) != 0 || !p)
    return mkv_dmx_set_last_error(kErrNoMem, 0, "Insufficient memory to allocate of avc info", &m->err);
  m->avc = p;
  auto* r = static_cast<uintptr_t*>(p);
  uintptr_t* se = r + 5;
  uintptr_t* pe = se + 2 * sps;
  r[0] = sps, r[1] = (uintptr_t)se, r[2] = pps, r[3] = (uintptr_t)pe, r[4] = (d[4] & 3) + 1;
  at = 6;
  for (uint32_t i = 0; i < sps; i++) {
    uint32_t len = (d[at] << 8) | d[at + 1];
    se[2 * i] = (uintptr_t)(d + at + 2), se[2 * i + 1] = len;
    at += 2 + len;
  }
  at = pps_at;
  for (uint32_t i = 0; i < pps; i++) {
    uint32_t len = (d[at] << 8) | d[at + 1];
    pe[2 * i] = (uintptr_t)(d + at + 2), pe[2 * i + 1] = len;
    at += 2 + len;
  }
  out[0] = (uintptr_t)r;
  return 0;
}

// hvcC: {NAL length size, general profile, general level, chroma format,
// luma bit depth, chroma bit depth, array count, arrays}; an array is
// {NAL unit type, unit count, units}, a unit {pointer, length}.
int32_t hvcc(MkvInstance* m, uintptr_t* in, uintptr_t* out) {
  if (!in || !out) return err(m, kErrInvalid, "invalid data: hvcC");
  const uint8_t* d = reinterpret_cast<const uint8_t*>(in[0]);
  uint32_t n = (uint32_t)in[1];
  if (!d || n < 23 || d[0] != 1) return err(m, kErrInvalid, "invalid data: hvcC");
  // Every array and unit must lie inside the data; counted first.
  uint32_t arrays = d[22], units = 0, at = 23;
  for (uint32_t a = 0; a < arrays; a++) {
    if (at + 3 > n) return err(m, kErrInvalid, "invalid data: hvcC");
    uint32_t count = (d[at + 1] << 8) | d[at + 2];
    at += 3;
    for (uint32_t u = 0; u < count; u++) {
      if (at + 2 > n) return err(m, kErrInvalid, "invalid data: hvcC");
      uint32_t len = (d[at] << 8) | d[at + 1];
      if (len > n - at - 2) return err(m, kErrInvalid, "invalid data: hvcC");
      at += 2 + len;
    }
    units += count;
  }
  mkv_dmx_clear_allocated_data(&m->host, &m->avc);
  void* p = nullptr;
  uint32_t size = (8 + 3 * arrays + 2 * units) * (uint32_t)sizeof(uintptr_t);
  if (mkv_dmx_get_allocated_data(&m->host, &m->err, size, &p) != 0 || !p)
    return mkv_dmx_set_last_error(kErrNoMem, 0, "Insufficient memory to allocate of hevc info", &m->err);
  m->avc = p;
  auto* r = static_cast<uintptr_t*>(p);
  uintptr_t* arr = r + 8;
  uintptr_t* unit = arr + 3 * arrays;
  r[0] = (uintptr_t)(d[21] & 3) + 1;
  r[1] = d[1] & 0x1F;
  r[2] = d[12];
  r[3] = d[16] & 3;
  r[4] = (uintptr_t)(d[17] & 7) + 8;
  r[5] = (uintptr_t)(d[18] & 7) + 8;
  r[6] = arrays;
  r[7] = arrays ? (uintptr_t)arr : 0;
  at = 23;
  for (uint32_t a = 0; a < arrays; a++) {
    uint32_t count = (d[at + 1] << 8) | d[at + 2];
    arr[3 * a] = d[at] & 0x3F;
    arr[3 * a + 1] = count;
    arr[3 * a + 2] = count ? (uintptr_t)unit : 0;
    at += 3;
    for (uint32_t u = 0; u < count; u++) {
      uint32_t len = (d[at] << 8) | d[at + 1];
      unit[0] = (uintptr_t)(d + at + 2), unit[1] = len;
      unit += 2;
      at += 2 + len;
    }
  }
  out[0] = (uintptr_t)r;
  return 0;
}

void mkv_abort_index(void* instance) {
  auto* m = static_cast<MkvInstance*>(instance);
  int32_t building = 1;
  __atomic_compare_exchange_n(&m->indexing, &building, 2, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

}  // namespace

// Test seam: entries of the index op 3002 built.
extern "C" int32_t mkv_dmx_index_entries(void* handle) {
  auto* m = handle ? *static_cast<MkvInstance**>(handle) : nullptr;
  return m && m->index ? (int32_t)m->index->size() : 0;
}

static int32_t entry(int32_t op, void* handle, void* in, void* out) {
  if (op == 4001) {
    static char version[sizeof "QVR_MKVDMX_V1.2.1.2"];
    static char date[sizeof "2017-02-08/14:00"];
    std::memcpy(version, "QVR_MKVDMX_V1.2.1.2", sizeof version);
    std::memcpy(date, "2017-02-08/14:00", sizeof date);
    if (in) *static_cast<char**>(in) = version;
    if (out) *static_cast<char**>(out) = date;
    return 0;
  }
  auto** hp = static_cast<MkvInstance**>(handle);
  auto* iw = static_cast<uintptr_t*>(in);
  auto* ow = static_cast<uintptr_t*>(out);
  if (op == 0 || op == 7 || op == 3000)
    return open(op, hp, static_cast<mkv_open_record*>(in), static_cast<mkv_open_out*>(out));
  MkvInstance* m = hp ? *hp : nullptr;
  if (!m) return kErrNoInstance;
  if (op == 1) {
    // An index build in progress is asked to abort; it and any read in
    // progress end at their next step (their sources fail from now on) and
    // are waited for. Calls that start from now on find no instance. From
    // inside a call (the host's read closing), the last call out tears it
    // down.
    const hu::CloseBy by = hu::close_owned(&m->gate, 0, [m] { mkv_abort_index(m); });
    if (by == hu::CloseBy::kOther) return kErrNoInstance;
    *hp = nullptr;
    if (by == hu::CloseBy::kNow) destroy(m);
    return 0;
  }
  hu::OwnHandleCall<MkvInstance> call(m, &m->gate, destroy);
  if (!call) return kErrNoInstance;
  if (op != 5) mkv_dmx_clear_last_error(&m->err);
  switch (op) {
    case 2:
      if (!m->packets) return err(m, kErrInvalid, "invalid data: not open");
      return get_packet(m, iw, static_cast<mkv_packet_out*>(out));
    case 3: {
      if (!m->packets) return err(m, kErrInvalid, "invalid data: not open");
      int64_t t = iw ? (int64_t)(intptr_t)iw[0] : 0;
      m->pending = 0;
      // The key frame is the current video track's.
      avdmx_set_seek_stream(m->packets, m->cur[0] >= 0 ? (int32_t)m->video[m->cur[0]].core_instance : -1);
      avdmx_set_seek_scan_limit(m->packets, dmxio::kSeekScanBytes);
      if (avdmx_seek(m->packets, t < 0 ? 0 : t, iw ? (int32_t)(iw[1] & 1) : 0) != AVDMX_OK) {
        m->err.value = t;
        return mkv_dmx_set_last_error(kErrSeek, t, "can't seek to position mkv wants(SeekStream)", &m->err);
      }
      uintptr_t want[3] = {0, 0, 0};
      return get_packet(m, want, static_cast<mkv_packet_out*>(out));
    }
    case 4:
      return select_tracks(m, iw, ow);
    case 5: {
      if (ow) {
        ow[0] = (uintptr_t)(intptr_t)m->err.code;
        ow[1] = (uintptr_t)m->err.message;
        std::memcpy(&ow[2], &m->err.value, sizeof m->err.value);
      }
      return 0;
    }
    case 6:
      if (!m->core) return err(m, kErrInvalid, "invalid data: not open");
      return meta(m, ow);
    case 3001:
      return avcc(m, iw, ow);
    case 3002:
      if (m->options & kOptSingleHandle) return err(m, kErrOpen, "cannot create index from single file handle");
      if (m->options & kOptNoSize)
        return err(m, kErrOpen, "cannot create index from FLAG_DISABLE_SEEK_TO_END_OF_FILE");
      return create_index(m);
    case 3003:
      return hvcc(m, iw, ow);
    case 4000:
      if (iw) {
        uint32_t b = (uint32_t)iw[0];
        m->core_options = ((b & 2) ? 0x08 : 0) | ((b & 4) ? 0x10 : 0) | ((b & 8) ? 0x20 : 0);
        m->core_value = iw[1];
      }
      return 0;
    case 10001:
      return m->packets ? (int32_t)avdmx_duration_ms(m->packets) : kErrInvalid;
    default:
      return err(m, kErrInvalid, "invalid operation code");
  }
}

// Text of a result code of this front end (every code has one: a code
// added without text fails the build).
extern "C" const char* mkv_dmx_err_name(int32_t code) {
  switch (static_cast<MkvDmxErr>(code)) {
    case kErrEnd: return "end of file";
    case kErrNoInstance: return "no instance";
    case kErrOpen: return "cannot open the file";
    case kErrSeek: return "seek failed";
    case kErrNoMem: return "out of memory";
    case kErrInvalid: return "invalid data or request";
    case kErrUnderrun: return "buffer underrun";
  }
  return "unknown";
}

// No exception leaves the library: an op that finds no memory for its own records
// answers kErrNoMem (an open leaves what it made for the close, as on any failure).
extern "C" int32_t QVR_MKV_DMX(int32_t op, void* handle, void* in, void* out) {
  try {
    return entry(op, handle, in, out);
  } catch (const std::bad_alloc&) {
    return kErrNoMem;
  }
}
