// One container front end over arbitrary file contents: open, read packets,
// seek, read again, close; every host block is returned.
#include <dmx_records.h>
#include <mediahost.h>
#include <mkv_dmx.h>
#include <mp4_dmx.h>
#include <mpg_dmx.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
// Declared by hand, so these must match the definitions exactly: C linkage carries no parameter
// types, and the linker would accept a mismatch.
int32_t Latm_Init(void** parser, void* (*alloc)(size_t), void (*free)(void*), uint32_t flags,
                  uint32_t max_frame, void* reserved);
int32_t Latm_Close(void* parser);
int32_t Latm_GetFrame(void* parser, const uint8_t* in, uint32_t in_size, const uint8_t** frame,
                      uint32_t* frame_size, uint32_t* consumed);
}

namespace {

// Bounds the first read loop of a container run, so an input that yields packets endlessly still
// ends. MP4 spends half of it, 32, on each of its two kinds.
constexpr int kPackets = 64;

// A figure reported is one a stream can have (0: unknown): never a
// saturated or cut one.
void check_figures(uint64_t rate, uint64_t channels, uint64_t width, uint64_t height) {
  // The limits themselves pass: a width of 65536 is accepted, 65537 aborts. The parameters are 64
  // bits wide, so an oversized figure arrives uncut, and a -1 held in an unsigned 64-bit field
  // shows up as a huge value.
  if (rate > INT32_MAX || channels > 512 || width > 65536 || height > 65536) {
    fprintf(stderr, "impossible figure: rate %llu, %llu channels, %llu x %llu\n", (unsigned long long)rate,
            (unsigned long long)channels, (unsigned long long)width, (unsigned long long)height);
    abort();
  }
}

void run_ts(mediahost::Host& h, const char* path) {
  ts_open_record rec{};
  rec.name = path;
  rec.host = h.common();
  ts_open_out out{};
  // This entry answers 1 for success, where the AVI, FLV, MKV, MP4 and MPG ones answer 0. It also
  // takes the instance by value in later calls, not the address of the pointer.
  if (QVR_TS_DMX(1, nullptr, &rec, &out) != 1) return;
  dmx_packet_out p{};
  for (int i = 0; i < kPackets && QVR_TS_DMX(4, out.instance, nullptr, &p) == 1; i++) {}
  // The result of the seek is ignored on purpose of coverage: reading on after a refused seek must
  // work too.
  uintptr_t seek[2] = {500, 0};
  QVR_TS_DMX(10, out.instance, seek, nullptr);
  for (int i = 0; i < 8 && QVR_TS_DMX(4, out.instance, nullptr, &p) == 1; i++) {}
  uintptr_t far[2] = {3000, 0};  // from a byte estimate, forward
  QVR_TS_DMX(11, out.instance, far, nullptr);
  QVR_TS_DMX(4, out.instance, nullptr, &p);
  QVR_TS_DMX(3, out.instance, nullptr, nullptr);
}

void run_avi(mediahost::Host& h, const char* path) {
  avi_open_record rec{};
  rec.host = h.common();
  rec.name = path;
  void* inst = nullptr;
  avi_open_out out{};
  // A failed open returns without a close, so it must have given back its blocks and files itself,
  // or the check at the end of the run aborts.
  if (QVR_AVI_DMX(0, &inst, &rec, &out) != 0) return;
  for (uintptr_t i = 0; i < out.video_count; i++) check_figures(0, 0, out.video[i].width, out.video[i].height);
  for (uintptr_t i = 0; i < out.audio_count; i++) check_figures(out.audio[i].sample_rate, out.audio[i].channels, 0, 0);
  dmx_packet_out p{};
  for (int i = 0; i < kPackets && QVR_AVI_DMX(2, &inst, nullptr, &p) == 0; i++) {}
  uintptr_t seek[2] = {500, 0};
  QVR_AVI_DMX(3, &inst, seek, nullptr);
  uintptr_t sys_index[4] = {};
  QVR_AVI_DMX(70, &inst, sys_index, nullptr);  // the legacy index walk
  QVR_AVI_DMX(2, &inst, nullptr, &p);
  QVR_AVI_DMX(1, &inst, nullptr, nullptr);
}

void run_flv(mediahost::Host& h, const char* path) {
  // The second pass opens the same path afresh with the other reader. A refused open in the first
  // pass ends the function, so the second is then not tried.
  for (uintptr_t options : {0u, FLV_OPT_CORE_READER}) {  // our packet reader, then the core's
    flv_open_record rec{};
    rec.host = h.common();
    rec.name = path;
    rec.options = options;
    void* inst = nullptr;
    if (QVR_FLV_DMX(0, &inst, &rec, nullptr) != 0) return;
    flv_packet_out p{};
    for (int i = 0; i < kPackets && QVR_FLV_DMX(2, &inst, nullptr, &p) == 0; i++) {}
    uintptr_t seek[2] = {500, 0};
    QVR_FLV_DMX(3, &inst, seek, nullptr);
    QVR_FLV_DMX(2, &inst, nullptr, &p);
    uintptr_t far[2] = {3000, 1};  // from a byte estimate: a tag found inside the file
    QVR_FLV_DMX(3, &inst, far, nullptr);
    QVR_FLV_DMX(2, &inst, nullptr, &p);
    QVR_FLV_DMX(1, &inst, nullptr, nullptr);
  }
}

void run_mkv(mediahost::Host& h, const char* path) {
  mkv_open_record rec{};
  rec.host = h.common();
  rec.name = const_cast<char*>(path);
  void* inst = nullptr;
  mkv_open_out out{};
  if (QVR_MKV_DMX(0, &inst, &rec, &out) == 0) {
    for (uintptr_t i = 0; i < out.video_count; i++) check_figures(0, 0, out.video[i].width, out.video[i].height);
    for (uintptr_t i = 0; i < out.audio_count; i++)
      check_figures(out.audio[i].sample_rate, out.audio[i].channels, 0, 0);
    mkv_packet_out p{};
    uintptr_t in[3] = {0, 0, 0};
    for (int i = 0; i < kPackets && QVR_MKV_DMX(2, &inst, in, &p) == 0; i++) {}
    uintptr_t seek[2] = {500, 0};
    QVR_MKV_DMX(3, &inst, seek, &p);
    uintptr_t meta[2];
    QVR_MKV_DMX(6, &inst, nullptr, meta);
    QVR_MKV_DMX(3002, &inst, nullptr, nullptr);  // cues or the cluster walk
    QVR_MKV_DMX(3, &inst, seek, &p);
    // Codec data is passed on only when the first video track has some; the pointer belongs to the
    // open instance, so this has to happen before the close.
    if (out.video_count && out.video[0].priv) {
      uintptr_t conf[2] = {(uintptr_t)out.video[0].priv, out.video[0].priv_size};
      uintptr_t rec_out[1];
      QVR_MKV_DMX(3001, &inst, conf, rec_out);
      QVR_MKV_DMX(3003, &inst, conf, rec_out);
    }
  }
  // Depends on the instance and not on the open's result, so one left behind by a failed open is
  // released as well.
  if (inst) QVR_MKV_DMX(1, &inst, nullptr, nullptr);
}

void run_mp4(mediahost::Host& h, const char* path) {
  mp4_open_record rec{};
  rec.host = h.mp4();
  rec.name = path;
  void* inst = nullptr;
  mp4_info_record info{};
  if (QVR_MP4_DMX(0, &inst, &rec, &info) != 0) return;
  check_figures(info.w[MP4I_A_RATE], info.w[MP4I_A_CHANNELS], info.w[MP4I_V_WIDTH], info.w[MP4I_V_HEIGHT]);
  mp4_packet_out p{};
  // Reads one kind until it fails or reaches 32 packets, then the other, so running out of the
  // first does not keep the second from being read.
  for (uintptr_t kind : {1, 2}) {
    uintptr_t in[3] = {0, 0, kind};
    for (int i = 0; i < kPackets / 2 && QVR_MP4_DMX(2, &inst, in, &p) == 0; i++) {}
  }
  uintptr_t seek[2] = {500, 0};
  QVR_MP4_DMX(3, &inst, seek, &p);
  QVR_MP4_DMX(1, &inst, nullptr, nullptr);
}

void run_mpg(mediahost::Host& h, const char* path) {
  // The open record points at this local, which stays alive until the instance is closed below.
  media_ps_host_record ps = h.ps();
  mpg_open_record rec{};
  rec.host = &ps;
  rec.file = h.open_file(path, "rb");
  if (!rec.file) return;
  void* inst = nullptr;
  // After a refused open the file is still the caller's and is closed here. After a successful one
  // this function never closes it, so the close call has to, or the open file count aborts the
  // run.
  if (QVR_MPG_DEC(0, &inst, &rec, nullptr) != 0) {
    h.close_file(rec.file);
    return;
  }
  // Static, so the 1 MiB buffer is allocated once and not per input; bytes from earlier inputs
  // stay in it.
  static std::vector<uint8_t> buf(1 << 20);
  mpg_unit_in in{buf.data(), buf.size(), 1500, 0x1000};
  mpg_unit_out u{};
  for (int i = 0; i < kPackets && QVR_MPG_DEC(4, &inst, &in, &u) == 0; i++) {}
  QVR_MPG_DEC(3, &inst, &in, &u);
  QVR_MPG_DEC(4, &inst, &in, &u);
  QVR_MPG_DEC(1, &inst, nullptr, nullptr);
}

void run_latm(mediahost::Host& h, const uint8_t* d, size_t n) {
  media_host_record r = h.common();
  void* p = nullptr;
  if (Latm_Init(&p, r.alloc, r.free, 0, 0, nullptr) != 0) return;
  size_t at = 0;
  for (int i = 0; i < 1000 && at < n; i++) {
    const uint8_t* f;
    uint32_t size, used;
    int32_t res = Latm_GetFrame(p, d + at, (uint32_t)(n - at), &f, &size, &used);
    // Progress is driven by the bytes consumed, not by the result. With 10 bytes and 4 used, the
    // next call gets the remaining 6; with 0 used, the same call would only repeat.
    if (used == 0) break;
    at += used;
    (void)res;
  }
  Latm_Close(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One host serves all inputs of the process, so its block and file counts must be back at zero
  // after each one.
  static mediahost::Host* host = new mediahost::Host;
  mediahost::Host& h = *host;
  int fd = memfd_create("media-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  // A failed or short write drops the input instead of testing a cut file. An empty input skips
  // the write and runs on an empty file.
  if (size && write(fd, data, size) != (ssize_t)size) {
    close(fd);
    return 0;
  }
  // Opening this path gives a new file description that starts at offset 0, although the write
  // left fd at the end.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  const char* c = MEDIA_FUZZ_CONTAINER;
  std::string k = c;
  // The container is fixed when the program is built. Any other name falls through to the LATM
  // parser, which reads the input from memory and not from the file.
  if (k == "ts") run_ts(h, path.c_str());
  else if (k == "avi") run_avi(h, path.c_str());
  else if (k == "flv") run_flv(h, path.c_str());
  else if (k == "mkv") run_mkv(h, path.c_str());
  else if (k == "mp4") run_mp4(h, path.c_str());
  else if (k == "mpg") run_mpg(h, path.c_str());
  else run_latm(h, data, size);
  close(fd);
  if (h.live_blocks() != 0 || h.open_files() != 0) {
    fprintf(stderr, "leaked %d blocks, %d files\n", h.live_blocks(), h.open_files());
    abort();
  }
  return 0;
}
