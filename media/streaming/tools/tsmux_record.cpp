// tsmux-demo: muxes an H.264 stream (access unit delimiters) and an ADTS
// AAC stream into a transport-stream recording with QVR_TS_MUX, or appends
// to an existing one.
//   tsmux-demo OUT.ts VIDEO.h264 AUDIO.aac FROM_MS UNTIL_MS [append]
// Video frames are 40 ms apart, AAC frames 1024 samples at 48 kHz.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <hu/usage.h>

#include "tsmux.h"
#include "tsmux_host.h"

namespace {

// A frame is a range in the loaded file, not a copy, so the file's bytes must outlive it. The time
// is worked out from the frame's position in the stream.
struct Frame {
  size_t at, len;
  uint32_t ms;
  bool key;
};

// A file that can't be opened gives an empty vector; main() tests for that beforehand.
std::vector<uint8_t> slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<Frame> video_frames(const std::vector<uint8_t>& v) {
  std::vector<size_t> starts;
  // Looks for 00 00 01 followed by a NAL unit of type 9, the delimiter. A zero in front belongs to
  // a four-byte start code and is taken along: with 00 00 00 01 09 at offset 100 the match is at
  // 101 and the frame starts at 100.
  for (size_t i = 0; i + 4 < v.size(); i++)
    if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1 && (v[i + 3] & 0x1F) == 9)
      starts.push_back(i > 0 && v[i - 1] == 0 ? i - 1 : i);
  std::vector<Frame> out;
  for (size_t k = 0; k < starts.size(); k++) {
    // A frame reaches to the next delimiter, the last one to the end of the file. Bytes before the
    // first delimiter belong to no frame.
    size_t end = k + 1 < starts.size() ? starts[k + 1] : v.size();
    Frame f{starts[k], end - starts[k], (uint32_t)(k * 40), false};
    // A NAL unit of type 5, an IDR slice, anywhere in the frame makes it a key frame.
    for (size_t i = f.at; i + 3 < end; i++)
      if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1 && (v[i + 3] & 0x1F) == 5) f.key = true;
    out.push_back(f);
  }
  return out;
}

std::vector<Frame> audio_frames(const std::vector<uint8_t>& a) {
  std::vector<Frame> out;
  for (size_t i = 0, n = 0; i + 7 <= a.size(); n++) {
    // Stops at the first header without the sync bits and keeps the frames found so far; it
    // doesn't search for a later one.
    if (a[i] != 0xFF || (a[i + 1] & 0xF0) != 0xF0) break;
    // The 13-bit length includes the header and is spread over three bytes: low bits 0, then 0x20
    // and 0x7F give 256 + 3 = 259.
    size_t len = ((a[i + 3] & 3) << 11) | (a[i + 4] << 3) | (a[i + 5] >> 5);
    // A length below the header size, 0 included, would keep the loop from advancing properly; a
    // frame cut off by the end of the file is dropped.
    if (len < 7 || i + len > a.size()) break;
    // Calculated from the frame number so that rounding doesn't add up: frame 3 is at 64 ms, where
    // three steps of 21 would give 63.
    out.push_back({i, len, (uint32_t)(n * 1024 * 1000 / 48000), false});
    i += len;
  }
  return out;
}


}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: tsmux-demo OUT.ts VIDEO.h264 AUDIO.aac FROM_MS UNTIL_MS [append]\n"
      "Muxes the H.264 stream (access unit delimiters, frames 40 ms apart) and the ADTS\n"
      "AAC stream between FROM_MS and UNTIL_MS into the transport-stream recording\n"
      "OUT.ts, or appends to it.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc < 6) return hu_usage_fail(kUsage);
  if (argc > 7) return hu_usage_unexpected(argv[0], argv[7], kUsage);
  if (argc > 6 && strcmp(argv[6], "append") != 0) return hu_usage_unexpected(argv[0], argv[6], kUsage);
  for (int i = 4; i < 6; i++) {
    char* end = nullptr;
    const unsigned long ms = strtoul(argv[i], &end, 10);
    // strtoul alone would accept leading blanks, a sign or trailing text. The upper limit is there
    // because the times are kept in 32 bits.
    if (end == argv[i] || *end || !isdigit((unsigned char)argv[i][0]) || ms > 0xFFFFFFFFul) {
      fprintf(stderr, "tsmux-demo: '%s' is not a time in milliseconds\n", argv[i]);
      return 2;
    }
  }
  // Tested before the muxer opens the output, so a missing input doesn't touch an existing
  // recording.
  for (int i = 2; i < 4; i++) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      fprintf(stderr, "tsmux-demo: %s: cannot read\n", argv[i]);
      return 1;
    }
  }
  auto v = slurp(argv[2]);
  auto a = slurp(argv[3]);
  uint32_t from = (uint32_t)strtoul(argv[4], nullptr, 10), until = (uint32_t)strtoul(argv[5], nullptr, 10);
  bool append = argc > 6 && strcmp(argv[6], "append") == 0;
  auto vf = video_frames(v);
  auto af = audio_frames(a);
  if (vf.empty() || af.empty()) {
    fprintf(stderr, "tsmux-demo: no frames in the inputs\n");
    return 1;
  }
  tsm_open_record o = tsmhost::open_record(
      argv[1], 0, TSM_FLAG_SINGLE_PROGRAM | TSM_FLAG_PCR_VIDEO | (append ? TSM_FLAG_APPEND : 0), 200);
  tsm_open_output oo{};
  if (QVR_TS_MUX(TSM_OP_OPEN, nullptr, &o, &oo) != 1) {
    // A failed open returns no handle, so its error is read from the global one, with a null
    // handle.
    const int32_t err = QVR_TS_MUX(TSM_OP_LAST_ERROR, nullptr, nullptr, nullptr);
    fprintf(stderr, "tsmux-demo: open failed: %d (%s)\n", err, tsm_err_name(err));
    return 1;
  }
  uintptr_t vid = 0, aid = 0;
  // A recording that can be continued reports its program and both streams; their identifiers are
  // used again and nothing is added.
  if (oo.append_count == 1 && oo.append[0].stream_count == 2) {
    const tsm_append_program& p = oo.append[0];
    for (int i = 0; i < 2; i++) {
      printf("tsmux-demo: continuing stream %lu (type 0x%02lx) after %lu ms\n", (unsigned long)p.streams[i].stream_id,
             (unsigned long)p.streams[i].stream_type, (unsigned long)p.streams[i].last_time_ms);
      (p.streams[i].stream_type == 0x1B ? vid : aid) = p.streams[i].stream_id;
    }
  } else {
    if (append) printf("tsmux-demo: nothing to append to, starting a new recording\n");
    tsm_program_record pr{0};
    tsm_id_output prog{}, id{};
    QVR_TS_MUX(TSM_OP_ADD_PROGRAM, oo.handle, &pr, &prog);
    tsm_stream_record vs{prog.id, TSM_KIND_H264, 1, nullptr}, as{prog.id, TSM_KIND_AAC, 0, nullptr};
    QVR_TS_MUX(TSM_OP_ADD_STREAM, oo.handle, &vs, &id);
    // The same output record serves the next call, so the identifier is saved first.
    vid = id.id;
    QVR_TS_MUX(TSM_OP_ADD_STREAM, oo.handle, &as, &id);
    aid = id.id;
  }
  size_t iv = 0, ia = 0, nv = 0, na = 0;
  uint64_t total = 0;
  while (iv < vf.size() || ia < af.size()) {
    // Merges the two lists by time, video first on a tie, and drains the other once one is empty.
    // The order begins video 0, audio 0, audio 21, video 40, audio 42.
    bool take_v = ia >= af.size() || (iv < vf.size() && vf[iv].ms <= af[ia].ms);
    const Frame& f = take_v ? vf[iv++] : af[ia++];
    // The range includes FROM_MS but not UNTIL_MS, so a second run that appends from 2000 doesn't
    // repeat a frame of a first run that ended there.
    if (f.ms < from || f.ms >= until) continue;
    const uint8_t* data = (take_v ? v.data() : a.data()) + f.at;
    tsm_frame_record r{take_v ? vid : aid, f.len, data, f.ms, f.ms, f.key, 0, 0, 0};
    tsm_write_output out{};
    if (QVR_TS_MUX(TSM_OP_WRITE, oo.handle, &r, &out) != 1) {
      // The error is kept in the instance, so it has to be read before the close frees it.
      const int32_t err = QVR_TS_MUX(TSM_OP_LAST_ERROR, oo.handle, nullptr, nullptr);
      fprintf(stderr, "tsmux-demo: write failed: %d (%s)\n", err, tsm_err_name(err));
      QVR_TS_MUX(TSM_OP_CLOSE, oo.handle, nullptr, nullptr);
      return 1;
    }
    // The muxer reports a running total, so the last value is kept rather than summed.
    total = out.total;
    (take_v ? nv : na)++;
  }
  // Closing writes what is still held and then the trailer with each stream's last time, which a
  // later append reads.
  QVR_TS_MUX(TSM_OP_CLOSE, oo.handle, nullptr, nullptr);
  printf("tsmux-demo: %s %zu video and %zu audio frames (%llu bytes counted)\n", append ? "appended" : "wrote", nv,
         na, (unsigned long long)total);
  return 0;
}
