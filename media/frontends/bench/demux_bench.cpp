// Demuxes one 60 s 720p file per container to the end through our entry
// point and through plain av_read_frame on the same file, side by side:
// MB/s and packets/s of both, the ratio of the best times (ours over the
// bare library, alternating which goes first) and our host reads per MB. Also seeks, and the decoders' frames or samples
// per second. The files are made with ffmpeg at start and removed at the end.
#include <benchmark/benchmark.h>
#include <dec_records.h>
#include <dmx_records.h>
#include <mediahost.h>
#include <mkv_dmx.h>
#include <mp4_dmx.h>
#include <mpg_dmx.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Files runs ffmpeg once, on the first call of files(), and every benchmark here takes its input
// from that one set. For the container comparison, ours() and bare() each walk a clip from open to
// close and return byte and packet totals as a Pass, while demux() times them with the thread's
// CPU clock and turns the totals into counters. The seek and decoder benchmarks bring their input
// into place before their timed loops: an open Matroska instance, or encoded data already in
// memory. A benchmark that finds files().ok false skips itself.
struct Files {
  fs::path dir;
  bool ok = false;
  bool keep = false;
  Files() {
    // HU_MEDIA_BENCH_DIR keeps the files there for the next run.
    if (const char* k = getenv("HU_MEDIA_BENCH_DIR")) {
      dir = k;
      keep = true;
      // The marker is written only after every ffmpeg command has succeeded, so a kept directory
      // from a failed run is filled again instead of being taken as complete.
      if (fs::exists(dir / "done")) {
        ok = true;
        return;
      }
      fs::create_directories(dir);
    } else {
      // mkdtemp replaces the X's in place, so the template has to be a writable array rather than
      // a string literal.
      char tmpl[] = "/tmp/hu-media-bench-XXXXXX";
      dir = mkdtemp(tmpl);
    }
    std::string d = dir.string();
    std::string ff = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
    std::string src = "-f lavfi -i testsrc=size=1280x720:rate=25:duration=60 "
                      "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=60 ";
    // A zero exit status means success. The later commands hang on ok, so the first failure stops
    // the rest from running.
    ok = std::system((ff + src + "-c:v libx264 -preset ultrafast -b:v 2M -g 50 -c:a aac -b:a 96k -shortest " + d +
                      "/clip.mkv").c_str()) == 0;
    // These four are stream copies of clip.mkv, so the containers carry the same encoded video and
    // audio and differ in their packaging.
    for (const char* ext : {"mp4", "ts", "flv", "avi"}) {
      // Matroska stores H.264 with length-prefixed NAL units; the filter rewrites them with Annex
      // B start codes for the AVI copy.
      std::string bsf = std::string(ext) == "avi" ? "-bsf:v h264_mp4toannexb " : "";
      ok = ok && std::system((ff + "-i " + d + "/clip.mkv -c copy " + bsf + d + "/clip." + ext).c_str()) == 0;
    }
    ok = ok && std::system((ff + src + "-c:v mpeg2video -b:v 2M -g 12 -c:a mp2 -b:a 128k -shortest -f vob " + d +
                            "/clip.mpg").c_str()) == 0;
    // wmv() sets up its decoder for 320x240, so a change of size here has to be made there too.
    ok = ok && std::system((ff + "-f lavfi -i testsrc=size=320x240:rate=25:duration=10 -c:v wmv2 -b:v 500k " + d +
                            "/wmv.avi").c_str()) == 0;
    // Two channels match the output buffer in mp2(), which has room for one interleaved stereo
    // frame.
    ok = ok && std::system((ff + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=30 -ac 2 -c:a mp2 -b:a 192k " +
                            d + "/audio.mp2").c_str()) == 0;
    if (ok && keep) std::ofstream(dir / "done");
  }
  ~Files() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!keep) fs::remove_all(dir, ec);
  }
  std::string path(const char* name) const { return (dir / name).string(); }
};

Files& files() {
  // Built on first use and destroyed at program exit, so the temporary files outlive every
  // benchmark.
  static Files f;
  return f;
}

// Totals of one pass to the end of a file. Both stay zero when the file could not be opened.
struct Pass {
  uint64_t bytes = 0, packets = 0;
};

// One front-end pass to the end of the file.
Pass ours(mediahost::Host& host, const std::string& ext, const std::string& path) {
  // Each branch opens an instance, pulls packets until the first call that does not succeed, and
  // closes it. An error in mid-file ends the loop just as the end of the file does, so a short
  // pass shows up only in the packet totals.
  Pass r;
  if (ext == "ts") {
    ts_open_record rec{};
    rec.name = path.c_str();
    rec.host = host.common();
    ts_open_out out{};
    // This entry point signals success with 1, where the others below use 0, and it returns its
    // instance through the out record instead of through the handle argument.
    if (QVR_TS_DMX(1, nullptr, &rec, &out) != 1) return r;
    dmx_packet_out p{};
    while (QVR_TS_DMX(4, out.instance, nullptr, &p) == 1) r.bytes += p.size, r.packets++;
    QVR_TS_DMX(3, out.instance, nullptr, nullptr);
  } else if (ext == "avi") {
    avi_open_record rec{};
    rec.host = host.common();
    rec.name = path.c_str();
    rec.read_size = 65536;
    void* inst = nullptr;
    if (QVR_AVI_DMX(0, &inst, &rec, nullptr) != 0) return r;
    dmx_packet_out p{};
    while (QVR_AVI_DMX(2, &inst, nullptr, &p) == 0) r.bytes += p.size, r.packets++;
    QVR_AVI_DMX(1, &inst, nullptr, nullptr);
  } else if (ext == "flv") {
    flv_open_record rec{};
    rec.host = host.common();
    rec.name = path.c_str();
    void* inst = nullptr;
    if (QVR_FLV_DMX(0, &inst, &rec, nullptr) != 0) return r;
    flv_packet_out p{};
    while (QVR_FLV_DMX(2, &inst, nullptr, &p) == 0) r.bytes += p.size, r.packets++;
    QVR_FLV_DMX(1, &inst, nullptr, nullptr);
  } else if (ext == "mkv") {
    mkv_open_record rec{};
    rec.host = host.common();
    rec.name = const_cast<char*>(path.c_str());
    void* inst = nullptr;
    // A failed open can still leave an instance behind, so the close below depends on inst and not
    // on the result. seeks() does the same.
    if (QVR_MKV_DMX(0, &inst, &rec, nullptr) == 0) {
      uintptr_t in[3] = {0, 0, 0};
      mkv_packet_out p{};
      while (QVR_MKV_DMX(2, &inst, in, &p) == 0) r.bytes += p.size, r.packets++;
    }
    if (inst) QVR_MKV_DMX(1, &inst, nullptr, nullptr);
  } else if (ext == "mp4") {
    mp4_open_record rec{};
    rec.host = host.mp4();
    rec.name = path.c_str();
    rec.cache1 = rec.cache[0] = rec.cache[1] = 262144;  // the player's cache sizes
    void* inst = nullptr;
    if (QVR_MP4_DMX(0, &inst, &rec, nullptr) != 0) return r;
    // Packets are asked for by kind, so the file is drained in two runs, kind 1 to its end and
    // then kind 2. bare() gets the same file in one mixed sequence, which makes the totals
    // comparable but not the order.
    for (uintptr_t kind : {1, 2}) {
      uintptr_t in[3] = {0, 0, kind};
      mp4_packet_out p{};
      while (QVR_MP4_DMX(2, &inst, in, &p) == 0) r.bytes += p.size, r.packets++;
    }
    QVR_MP4_DMX(1, &inst, nullptr, nullptr);
  } else if (ext == "mpg") {
    media_ps_host_record ps = host.ps();
    mpg_open_record rec{};
    rec.host = &ps;
    // The file is opened here and handed over in the record; if the front end then refuses to
    // open, it is closed here.
    rec.file = host.open_file(path, "rb");
    void* inst = nullptr;
    if (QVR_MPG_DEC(0, &inst, &rec, nullptr) != 0) {
      host.close_file(rec.file);
      return r;
    }
    // Static, so the 4 MiB are allocated and zeroed once, during the untimed pass in demux(), and
    // do not weigh on the measured ones.
    static std::vector<uint8_t> buf(4 << 20);
    mpg_unit_in in{buf.data(), buf.size(), 0, 0};
    mpg_unit_out u{};
    while (QVR_MPG_DEC(4, &inst, &in, &u) == 0) r.bytes += u.size, r.packets++;
    QVR_MPG_DEC(1, &inst, nullptr, nullptr);
  }
  return r;
}

// A negative kind counts every packet. Otherwise all packets are still read, but only those of the
// given media type are counted. The test is for negative because AVMEDIA_TYPE_VIDEO is 0.
Pass bare(const std::string& path, int only_stream_kind) {
  Pass r;
  AVFormatContext* f = nullptr;
  if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0) return r;
  avformat_find_stream_info(f, nullptr);
  AVPacket* p = av_packet_alloc();
  while (av_read_frame(f, p) >= 0) {
    if (only_stream_kind < 0 || f->streams[p->stream_index]->codecpar->codec_type == only_stream_kind)
      r.bytes += (uint64_t)p->size, r.packets++;
    // av_read_frame hands over a reference with each packet; without this the packet data would
    // pile up over the pass.
    av_packet_unref(p);
  }
  av_packet_free(&p);
  avformat_close_input(&f);
  return r;
}

// CPU time of this thread (user and system, the reads included): on a
// loaded machine, unlike wall time, it leaves out the time others ran.
double thread_seconds() {
  // Work that a library does on other threads is not counted by this clock.
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Each iteration runs both passes, in turn first; the best CPU time of each
// gives the ratio (ours / libavformat), the figure the front ends are held to.
void demux(benchmark::State& state, const char* ext) {
  if (!files().ok) {
    state.SkipWithError("ffmpeg could not make the files");
    return;
  }
  std::string path = files().path((std::string("clip.") + ext).c_str());
  mediahost::Host host;
  // The best times start far above any real pass, so the first iteration replaces them.
  double ours_s = 0, bare_s = 0, ours_best = 1e9, bare_best = 1e9;
  Pass o, b;
  int reads = 0;
  // The program-stream front end hands out the current stream only.
  int kind = std::string(ext) == "mpg" ? AVMEDIA_TYPE_VIDEO : -1;
  bool ours_first = true;
  // Once untimed: the first pass of each pays for cold caches and lazy setup.
  ours(host, ext, path);
  bare(path, kind);
  for (auto _ : state) {
    // The host lives for the whole benchmark and its counter keeps rising, so each iteration takes
    // the difference. That leaves out the reads of the untimed pass, and bare() does not go
    // through the host at all.
    int before = host.calls.fread;
    double t_ours = 0, t_bare = 0;
    for (int k = 0; k < 2; k++) {
      double t0 = thread_seconds();
      // With ours_first true, k = 0 runs ours and k = 1 runs bare; after the flip, k = 0 runs bare
      // and k = 1 runs ours. Over nine iterations ours goes first five times. Opening and closing
      // the file are inside both timings.
      if (ours_first == (k == 0)) {
        o = ours(host, ext, path);
        t_ours = thread_seconds() - t0;
      } else {
        b = bare(path, kind);
        t_bare = thread_seconds() - t0;
      }
    }
    ours_first = !ours_first;
    reads += host.calls.fread - before;
    ours_s += t_ours;
    bare_s += t_bare;
    ours_best = std::min(ours_best, t_ours);
    bare_best = std::min(bare_best, t_bare);
  }
  double n = (double)state.iterations();
  // o holds the last pass only. Each pass reads the same file, so its size times the iteration
  // count stands for the total.
  double mb = (double)o.bytes / 1e6;
  // Below 1 means our front end used less CPU time: 12 ms against 10 ms gives 1.2.
  state.counters["ratio"] = ours_best / bare_best;
  // For example, 15 MB over 9 iterations in 0.27 s of CPU time gives 500 MB/s.
  state.counters["ours_MBps"] = mb * n / ours_s;
  state.counters["bare_MBps"] = (double)b.bytes / 1e6 * n / bare_s;
  state.counters["ours_pkt_per_s"] = (double)o.packets * n / ours_s;
  state.counters["bare_pkt_per_s"] = (double)b.packets * n / bare_s;
  state.counters["host_reads_per_MB"] = mb > 0 ? reads / n / mb : 0;
  // The two packet counts stand side by side so that a pass which ended early, and therefore looks
  // fast, can be recognised.
  state.counters["packets"] = (double)o.packets;
  state.counters["bare_packets"] = (double)b.packets;
}

// Measures repeated seeks on one open instance; opening and closing stay outside the timed loop.
void seeks(benchmark::State& state) {
  if (!files().ok) {
    state.SkipWithError("ffmpeg could not make the files");
    return;
  }
  mediahost::Host host;
  std::string path = files().path("clip.mkv");
  mkv_open_record rec{};
  rec.host = host.common();
  rec.name = const_cast<char*>(path.c_str());
  void* inst = nullptr;
  if (QVR_MKV_DMX(0, &inst, &rec, nullptr) != 0) {
    state.SkipWithError("open failed");
    if (inst) QVR_MKV_DMX(1, &inst, nullptr, nullptr);
    return;
  }
  uintptr_t t = 0;
  for (auto _ : state) {
    uintptr_t in[2] = {t, 0};
    mkv_packet_out p{};
    benchmark::DoNotOptimize(QVR_MKV_DMX(3, &inst, in, &p));
    // The step makes the targets jump around: 0, 7919 and so on up to 55433, then 63352 wraps to
    // 4352, a backward seek. Since 7919 and 59000 share no factor, no target repeats within 59000
    // seeks.
    t = (t + 7919) % 59000;
  }
  QVR_MKV_DMX(1, &inst, nullptr, nullptr);
  state.counters["seeks_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

void wmv(benchmark::State& state) {
  if (!files().ok) {
    state.SkipWithError("ffmpeg could not make the files");
    return;
  }
  mediahost::Host host;
  std::string path = files().path("wmv.avi");
  AVFormatContext* f = nullptr;
  if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0) return;
  avformat_find_stream_info(f, nullptr);
  // Closing the format context frees its extradata, so the decoder set-up needs this copy.
  std::vector<uint8_t> extra(f->streams[0]->codecpar->extradata,
                             f->streams[0]->codecpar->extradata + f->streams[0]->codecpar->extradata_size);
  std::vector<std::vector<uint8_t>> frames;
  AVPacket* p = av_packet_alloc();
  while (av_read_frame(f, p) >= 0) {
    // The bytes are copied because the unref on the next line may release them. It also keeps
    // demuxing out of the timed loop.
    frames.emplace_back(p->data, p->data + p->size);
    av_packet_unref(p);
  }
  av_packet_free(&p);
  avformat_close_input(&f);
  media_host_record h = host.common();
  uint64_t decoded = 0;
  for (auto _ : state) {
    // A new decoder per iteration starts the clip from a clean state, so set-up and close are part
    // of the measured time.
    wmv_init_record init{};
    init.mem = {h.alloc, h.free, h.copy, h.fill, h.realloc, h.move};
    init.fourcc = MKTAG('W', 'M', 'V', '2');
    init.width = 320;
    init.height = 240;
    init.extra = extra.data();
    init.extra_size = extra.size();
    void* d = nullptr;
    if (QVR_WMV78_DEC(0, &d, &init, nullptr) != 0) break;
    for (auto& fr : frames) {
      media_packet_in in{fr.data(), fr.size()};
      uintptr_t planes[3];
      wmv_decode_out out{planes, 0, 0};
      // A refused packet costs time but adds no frame to the rate.
      if (QVR_WMV78_DEC(2, &d, &in, &out) == 0) decoded++;
    }
    QVR_WMV78_DEC(4, &d, nullptr, nullptr);
  }
  state.counters["frames_per_s"] = benchmark::Counter((double)decoded, benchmark::Counter::kIsRate);
}

void mp2(benchmark::State& state) {
  if (!files().ok) {
    state.SkipWithError("ffmpeg could not make the files");
    return;
  }
  FILE* fp = fopen(files().path("audio.mp2").c_str(), "rb");
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  size_t n;
  while (fp && (n = fread(buf, 1, sizeof buf, fp)) > 0) data.insert(data.end(), buf, buf + n);
  if (fp) fclose(fp);
  mediahost::Host host;
  media_host_record h = host.common();
  // One frame is 1152 samples per channel, and 1152 * 2 channels = 2304. pcm.bits stays 0 below,
  // which the decoder's init turns into 16, so int16_t is the right element type.
  std::vector<int16_t> out(2304);
  uint64_t samples = 0;
  for (auto _ : state) {
    // Decoding advances data and available in this record, so each iteration needs a fresh one to
    // start at the first frame again.
    mp2_stream_record st{data.data(), data.size(), 0, 0, {}, nullptr};
    media_pcm_record pcm{};
    pcm.interleaved = 1;
    pcm.out = out.data();
    mp2_init_record rec{};
    rec.stream = &st;
    rec.pcm = &pcm;
    rec.alloc = h.alloc;
    rec.free = h.free;
    // The decoder's init rejects a null here but merely stores the pointer, so any non-null value
    // would do.
    rec.further = reinterpret_cast<void*>(h.copy);
    rec.fill = h.fill;
    void* d = nullptr;
    if (QVR_MP2_DEC(0, &d, &rec, nullptr) != 0) break;
    while (QVR_MP2_DEC(1, &d, &st, &pcm) == 0) samples += 1152;
    QVR_MP2_DEC(3, &d, nullptr, nullptr);
  }
  // Samples are counted per channel, so a stereo frame adds 1152 and not 2304.
  state.counters["samples_per_s"] = benchmark::Counter((double)samples, benchmark::Counter::kIsRate);
}

}  // namespace

// Nine fixed iterations give the ratio nine timings on each side to pick its best from.
BENCHMARK_CAPTURE(demux, ts, "ts")->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK_CAPTURE(demux, avi, "avi")->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK_CAPTURE(demux, flv, "flv")->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK_CAPTURE(demux, mkv, "mkv")->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK_CAPTURE(demux, mp4, "mp4")->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK_CAPTURE(demux, mpg, "mpg")->Unit(benchmark::kMillisecond)->Iterations(9);
// No fixed count here: a single seek is short, so the library chooses how many to run.
BENCHMARK(seeks)->Unit(benchmark::kMicrosecond);
BENCHMARK(wmv)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(mp2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
