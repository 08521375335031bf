// A small outside player for the bench: loads each demuxer or decoder library
// with dlopen, resolves its entry point by name and prints what it gets.
//   sim-media-player [--pcm DIR] LIBDIR FILE...
// --pcm writes each audio file's decoded samples (interleaved 16-bit, as the
// decoder hands them out) to DIR/NAME.s16.
#include <dec_records.h>
#include <dlfcn.h>
#include <dmx_records.h>
#include <hu/usage.h>
#include <mediahost.h>
#include <mkv_dmx.h>
#include <mp4_dmx.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Set once in main before a file is played. load and code_name both build their paths from it, so
// the two name a library by the same string.
std::string g_libdir;
// Empty when --pcm was not given, which PcmSink takes as the sign to write nothing.
std::string g_pcm_dir;

// Collects decoded audio for --pcm.
struct PcmSink {
  // Stays null without --pcm or when the output could not be opened; put and the destructor test
  // it, so playback goes on either way.
  FILE* f = nullptr;
  explicit PcmSink(const char* file) {
    if (g_pcm_dir.empty()) return;
    std::string name = file;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name. With
    // DIR "out", "/a/b/song.mp2" becomes "out/song.mp2.s16". Inputs that share a base name share
    // the output, and the later one truncates it.
    name = g_pcm_dir + "/" + name.substr(name.rfind('/') + 1) + ".s16";
    f = fopen(name.c_str(), "wb");
    if (!f) printf("  cannot write %s\n", name.c_str());
  }
  ~PcmSink() {
    if (f) fclose(f);
  }
  // n counts 16-bit values over all channels, not bytes or frames: 1152 stereo samples are passed
  // as 2304.
  void put(const int16_t* p, size_t n) {
    if (f) fwrite(p, sizeof *p, n, f);
  }
};

// The text of a front end's result code, from its *_err_name function.
const char* code_name(const char* lib, const char* name_fn, int32_t code) {
  std::string path = g_libdir + "/" + lib;
  // RTLD_NOLOAD gives a handle only if load has already brought the library in. The handle still
  // takes a reference, which the dlclose below drops. load keeps its own reference, so a text
  // inside the library stays valid after that dlclose.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  auto fn = h ? reinterpret_cast<const char* (*)(int32_t)>(dlsym(h, name_fn)) : nullptr;
  const char* text = fn ? fn(code) : "?";
  if (h) dlclose(h);
  return text;
}

// Prints the reason and returns null on failure, so callers simply return. The handle is
// deliberately not handed back or closed: the entry point must stay mapped for as long as it may
// be called.
media_entry_fn load(const char* lib, const char* entry) {
  std::string path = g_libdir + "/" + lib;
  // RTLD_LOCAL keeps one library's symbols out of the others' lookups. That matters because the
  // MP2 and Vorbis decoders both export "Audio_Proc". RTLD_NOW makes an unresolved function fail
  // here and not in the middle of a file.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    printf("  cannot load %s: %s\n", lib, dlerror());
    return nullptr;
  }
  auto fn = reinterpret_cast<media_entry_fn>(dlsym(h, entry));
  if (!fn) printf("  %s has no %s\n", lib, entry);
  return fn;
}

// Takes the low byte first, so 0x34363248 gives "H264". The result has four characters whatever
// the value is.
std::string fourcc(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) {
    char c = (char)(v >> (8 * i));
    // A byte of 0x80 or more becomes a dot whether char is signed (it is below 32) or unsigned (it
    // is above 126).
    s += (c >= 32 && c < 127) ? c : '.';
  }
  return s;
}

std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> d;
  FILE* f = fopen(path, "rb");
  // An unopenable file and an empty one both come back as an empty vector, so the caller can't
  // tell them apart.
  if (!f) return d;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
  fclose(f);
  return d;
}

// Operation 0 opens, 2 fetches a packet, 5 reads the error record and 1 closes. The instance is
// passed by address in each call.
void play_mkv(mediahost::Host& host, const char* file) {
  auto fn = load("libdmxmkv.so", "QVR_MKV_DMX");
  if (!fn) return;
  mkv_open_record rec{};
  rec.host = host.common();
  rec.name = const_cast<char*>(file);
  void* inst = nullptr;
  mkv_open_out out{};
  int32_t r = fn(0, &inst, &rec, &out);
  if (r != 0) {
    uintptr_t e[4] = {};
    // The error record is fetched before operation 1 below ends the instance. Word 1 of the record
    // is printed as the message text.
    fn(5, &inst, nullptr, e);
    printf("  open failed: %d (%s) \"%s\"\n", r, code_name("libdmxmkv.so", "mkv_dmx_err_name", r),
           reinterpret_cast<const char*>(e[1]));
  } else {
    printf("  duration %lu ms, %lu video, %lu audio, %lu subtitle tracks\n", (unsigned long)out.info->duration_ms,
           (unsigned long)out.video_count, (unsigned long)out.audio_count, (unsigned long)out.subtitle_count);
    // The rate is held in thousandths and split for printing: 23976 shows as 23.976. The
    // three-digit padding keeps 25025 from showing as 25.25.
    for (uintptr_t i = 0; i < out.video_count; i++)
      printf("  video track %lu: %s %lux%lu at %lu.%03lu fps\n", (unsigned long)out.video[i].track,
             fourcc((uint32_t)out.video[i].fourcc).c_str(), (unsigned long)out.video[i].width,
             (unsigned long)out.video[i].height, (unsigned long)out.video[i].fps_x1000 / 1000,
             (unsigned long)out.video[i].fps_x1000 % 1000);
    for (uintptr_t i = 0; i < out.audio_count; i++)
      printf("  audio track %lu: tag %lu, %lu Hz, %lu channels\n", (unsigned long)out.audio[i].track,
             (unsigned long)out.audio[i].tag, (unsigned long)out.audio[i].sample_rate,
             (unsigned long)out.audio[i].channels);
    // Samples at most four packets. The first nonzero result ends the loop without a message,
    // whether it means the end or an error.
    for (int i = 0; i < 4; i++) {
      uintptr_t in[3] = {0, 0, 0};
      mkv_packet_out p{};
      if (fn(2, &inst, in, &p) != 0) break;
      printf("  packet kind %lu, %lu bytes at %ld ms\n", (unsigned long)p.kind, (unsigned long)p.size, (long)p.time_ms);
    }
  }
  // Tests inst and not r, because a failed open may still have left an instance to close.
  if (inst) fn(1, &inst, nullptr, nullptr);
}

// Works with the same operation numbers as play_mkv but needs the MP4 host record, which carries
// its own set of function pointers.
void play_mp4(mediahost::Host& host, const char* file) {
  auto fn = load("libdmxmp4.so", "QVR_MP4_DMX");
  if (!fn) return;
  mp4_open_record rec{};
  rec.host = host.mp4();
  rec.name = file;
  void* inst = nullptr;
  mp4_info_record info{};
  int32_t r = fn(0, &inst, &rec, &info);
  if (r != 0) {
    printf("  open failed: %d (%s)\n", r, code_name("libdmxmp4.so", "mp4_dmx_err_name", r));
    return;
  }
  printf("  duration %lu ms, %lu streams; video %s %lux%lu (%s); audio %s %lu Hz\n", (unsigned long)info.w[MP4I_DURATION],
         (unsigned long)info.w[MP4I_STREAMS], fourcc((uint32_t)info.w[MP4I_V_FOURCC]).c_str(),
         (unsigned long)info.w[MP4I_V_WIDTH], (unsigned long)info.w[MP4I_V_HEIGHT],
         reinterpret_cast<const char*>(info.w[MP4I_V_NAME]), reinterpret_cast<const char*>(info.w[MP4I_A_NAME]),
         (unsigned long)info.w[MP4I_A_RATE]);
  // The third input word picks the stream kind, 1 for video and 2 for audio. A kind that yields no
  // packet is passed over silently.
  for (uintptr_t kind : {1, 2}) {
    uintptr_t in[3] = {0, 0, kind};
    // The time comes back in two 32-bit halves that are joined before printing: high 1 and low 500
    // make 4294967796 ms.
    mp4_packet_out p{};
    if (fn(2, &inst, in, &p) == 0)
      printf("  first %s packet: %lu bytes at %lld ms\n", kind == 1 ? "video" : "audio", (unsigned long)p.size,
             (long long)(int64_t)((uint64_t)p.time_hi << 32 | p.time_lo));
  }
  fn(1, &inst, nullptr, nullptr);
}

// This library numbers its operations differently: 1 opens, 4 reads, 3 closes and 5 gives the last
// error. Success is 1 here, not 0, so the tests can't be copied from the other players.
void play_ts(mediahost::Host& host, const char* file) {
  auto fn = load("libdmxts.so", "QVR_TS_DMX");
  if (!fn) return;
  ts_open_record rec{};
  rec.name = file;
  rec.host = host.common();
  ts_open_out out{};
  if (fn(1, nullptr, &rec, &out) != 1) {
    // Asked with a null handle, since a failed open gives no instance to ask through.
    int32_t e = fn(5, nullptr, nullptr, nullptr);
    printf("  open failed: error %d (%s)\n", e, code_name("libdmxts.so", "ts_dmx_err_name", e));
    return;
  }
  printf("  %lu streams, duration %lu ms\n", (unsigned long)out.streams, (unsigned long)out.duration_ms);
  for (int i = 0; i < 4; i++) {
    dmx_packet_out p{};
    // The instance comes from the open record and is passed by value, where the other demuxers
    // take the address of a handle.
    if (fn(4, out.instance, nullptr, &p) != 1) break;
    printf("  packet stream %lu kind %lu, %lu bytes at %ld ms\n", (unsigned long)p.stream, (unsigned long)p.kind,
           (unsigned long)p.size, (long)p.time_ms);
  }
  fn(3, out.instance, nullptr, nullptr);
}

void play_flv(mediahost::Host& host, const char* file) {
  auto fn = load("libdmxflv.so", "QVR_FLV_DMX");
  if (!fn) return;
  flv_open_record rec{};
  rec.host = host.common();
  rec.name = file;
  void* inst = nullptr;
  flv_open_out out{};
  if (fn(0, &inst, &rec, &out) != 0) {
    // The open result only tells success from failure here; the code to print is fetched by
    // operation 5.
    int32_t e = fn(5, &inst, nullptr, nullptr);
    printf("  open failed: error %d (%s)\n", e, code_name("libdmxflv.so", "flv_dmx_err_name", e));
    return;
  }
  printf("  streams 0x%lx, video codec %lu, audio format %lu, duration %lu ms\n", (unsigned long)out.streams,
         (unsigned long)out.video_codec, (unsigned long)out.audio_format, (unsigned long)out.duration_ms);
  for (int i = 0; i < 4; i++) {
    flv_packet_out p{};
    if (fn(2, &inst, nullptr, &p) != 0) break;
    printf("  packet kind %lu, %lu bytes at %lu ms\n", (unsigned long)p.kind, (unsigned long)p.size, (unsigned long)p.time_ms);
  }
  fn(1, &inst, nullptr, nullptr);
}

void play_avi_wmv(mediahost::Host& host, const char* file) {
  auto fn = load("libdmxavi.so", "QVR_AVI_DMX");
  // Both libraries are loaded before either is tested, so one run reports both if both are
  // missing.
  auto dec = load("libvdecwmv.so", "Video_Proc");
  if (!fn || !dec) return;
  avi_open_record rec{};
  rec.host = host.common();
  rec.name = file;
  void* inst = nullptr;
  avi_open_out out{};
  if (fn(0, &inst, &rec, &out) != 0) {
    int32_t e = fn(5, &inst, nullptr, nullptr);
    printf("  open failed: error %d (%s)\n", e, code_name("libdmxavi.so", "avi_dmx_err_name", e));
    return;
  }
  printf("  %lu video, %lu audio streams, duration %lu ms\n", (unsigned long)out.video_count,
         (unsigned long)out.audio_count, (unsigned long)out.duration_ms);
  if (out.video_count) {
    avi_video_entry& v = out.video[0];
    printf("  video stream %u: %s %ux%u\n", v.number, fourcc(v.fourcc).c_str(), v.width, v.height);
    wmv_init_record init{};
    // The initializer is positional: its order has to follow the field order of mem, or the
    // decoder would call the wrong function.
    init.mem = {rec.host.alloc, rec.host.free, rec.host.copy, rec.host.fill, rec.host.realloc, rec.host.move};
    init.fourcc = v.fourcc;
    init.width = v.width;
    init.height = v.height;
    void* d = nullptr;
    int32_t r = dec(0, &d, &init, nullptr);
    // The test of r keeps packets from being read when the decoder did not start.
    for (int i = 0; r == 0 && i < 3; i++) {
      dmx_packet_out p{};
      if (fn(2, &inst, nullptr, &p) != 0) break;
      media_packet_in in{p.data, p.size};
      // The decoder stores plane addresses here. They are read only after a result of 0, as they
      // are still null if it stored none.
      uintptr_t planes[3] = {};
      wmv_decode_out o{planes, 0, 0};
      int32_t dr = dec(2, &d, &in, &o);
      uint32_t sum = 0;
      // Adds up the first plane as width * height adjacent bytes, with no row padding. For 320x240
      // that is 76800 bytes, and a sum of 7680000 prints as mean 100.
      for (uint32_t k = 0; dr == 0 && k < v.width * v.height; k++) sum += reinterpret_cast<uint8_t*>(planes[0])[k];
      printf("  frame %d: %lu bytes -> result %d, type %s, status %ld, mean luma %u\n", i, (unsigned long)p.size, dr,
             o.type ? "P" : "I", (long)o.status, dr == 0 ? sum / (v.width * v.height) : 0);
    }
    // Init may fail before it sets d, so the handle decides whether there is a decoder to close.
    if (d) dec(4, &d, nullptr, nullptr);
  }
  fn(1, &inst, nullptr, nullptr);
}

void play_mp2(mediahost::Host& host, const char* file) {
  auto dec = load("libadecmp2.so", "Audio_Proc");
  if (!dec) return;
  auto data = read_file(file);
  media_host_record h = host.common();
  // The record points into data, so data has to outlive the decoder's use of it. The same record
  // goes to init and to each decode call.
  mp2_stream_record st{data.data(), data.size(), 0, 0, {}, nullptr};
  media_pcm_record pcm{};
  pcm.interleaved = 1;
  // Room for one stereo frame: 1152 samples for each of 2 channels.
  std::vector<int16_t> out(2304);
  pcm.out = out.data();
  mp2_init_record rec{};
  rec.stream = &st;
  rec.pcm = &pcm;
  rec.alloc = h.alloc;
  rec.free = h.free;
  // The field is an untyped pointer, so the copy function needs a cast.
  rec.further = reinterpret_cast<void*>(h.copy);
  rec.fill = h.fill;
  void* d = nullptr;
  if (dec(0, &d, &rec, nullptr) != 0) return;
  // Made only after init succeeded, so a decoder that doesn't start leaves no empty output file.
  PcmSink sink(file);
  int frames = 0, peak = 0, r;
  // 0 is a decoded frame; -5 and -7 mean try again; anything else ends the loop and is printed as
  // the last result.
  while ((r = dec(1, &d, &st, &pcm)) == 0 || r == -5 || r == -7) {
    // Skipping here keeps the samples of an earlier frame from being counted and written twice.
    if (r != 0) continue;
    frames++;
    // Widening to int first lets the lowest sample, -32768, count as peak 32768, which a 16-bit
    // value can't hold.
    for (size_t i = 0; i < 1152 * pcm.channels; i++) peak = std::max(peak, std::abs((int)out[i]));
    sink.put(out.data(), 1152 * pcm.channels);
  }
  printf("  %d frames of %lu samples, %lu Hz, %lu channels, %lu bits, peak %d (last result %d)\n", frames,
         (unsigned long)pcm.samples, (unsigned long)pcm.sample_rate, (unsigned long)pcm.channels,
         (unsigned long)pcm.bits, peak, r);
  dec(3, &d, nullptr, nullptr);
}

// An Ogg Vorbis file: the player splits the pages into packets itself and
// hands the decoder the three headers back to back, then one packet a call.
void play_ogg(mediahost::Host& host, const char* file) {
  auto dec = load("libadecvorbis.so", "Audio_Proc");
  if (!dec) return;
  auto packets = mediahost::ogg_packets(read_file(file));
  // A Vorbis stream begins with three header packets, so fewer than three leaves nothing to set
  // the decoder up with.
  if (packets.size() < 3) {
    printf("  %zu packets, no Vorbis headers\n", packets.size());
    return;
  }
  std::vector<uint8_t> headers = mediahost::vorbis_headers(packets);
  media_pcm_record pcm{};
  std::vector<int16_t> out(VORBIS_CONVBUFFER_SAMPLES);
  pcm.out = out.data();
  vorbis_init_record rec = host.vorbis(headers, &pcm);
  // This decoder's handle is a 32-bit slot number and not a pointer, though its address is passed
  // the same way.
  int32_t slot = 0;
  int32_t r = dec(0, &slot, &rec, nullptr);
  if (r != 0) {
    printf("  init failed: %d\n", r);
    return;
  }
  unsigned long rate = (unsigned long)pcm.sample_rate;
  PcmSink sink(file);
  int failed = 0, peak = 0;
  unsigned long samples = 0;
  // Starts at 3 because the header packets went in at init.
  for (size_t i = 3; i < packets.size(); i++) {
    media_packet_in in{packets[i].data(), packets[i].size()};
    r = dec(1, &slot, &in, &pcm);
    // A failed packet is counted and the loop moves on to the next one.
    if (r != 0) failed++;
    // pcm.samples is per channel, so 1024 stereo samples make 2048 values. The running total below
    // stays per channel: 441000 at 44100 Hz is ten seconds.
    size_t n = pcm.samples * pcm.channels;
    for (size_t k = 0; k < n; k++) peak = std::max(peak, std::abs((int)out[k]));
    sink.put(out.data(), n);
    samples += (unsigned long)pcm.samples;
  }
  printf("  %zu packets, %lu samples, %lu Hz, %lu channels, peak %d, %d failed\n", packets.size() - 3, samples, rate,
         (unsigned long)pcm.channels, peak, failed);
  dec(3, &slot, nullptr, nullptr);
}

}  // namespace

// Returns 1 for a missing folder or a leak. A file that fails to open or has no library is only
// reported and does not change the exit status.
int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-media-player [--pcm DIR] LIBDIR FILE...\n"
      "Loads the demuxer and decoder libraries from LIBDIR by name and plays each FILE\n"
      "through them; --pcm writes each audio file's decoded samples to DIR/NAME.s16.\n";
  hu_usage_check(argc, argv, kUsage, "--pcm=");
  // Index of LIBDIR: 1 normally, 3 after "--pcm DIR".
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--pcm") == 0) {
    g_pcm_dir = argv[2];
    first = 3;
    if (hu_usage_need_folder(argv[0], argv[2])) return 1;
  }
  // LIBDIR and at least one file must remain, so argc is at least 3, or 5 with --pcm.
  if (argc < first + 2) return hu_usage_fail(kUsage);
  if (hu_usage_need_folder(argv[0], argv[first])) return 1;
  g_libdir = argv[first];
  mediahost::Host host;
  for (int i = first + 1; i < argc; i++) {
    std::string f = argv[i];
    // A name without a dot yields the whole name, again through npos + 1 being 0, and ends in the
    // last branch. The comparison is case-sensitive, so "MKV" finds no library.
    std::string ext = f.substr(f.rfind('.') + 1);
    printf("%s\n", f.substr(f.rfind('/') + 1).c_str());
    if (ext == "mkv" || ext == "webm") play_mkv(host, f.c_str());
    else if (ext == "mp4") play_mp4(host, f.c_str());
    else if (ext == "ts") play_ts(host, f.c_str());
    else if (ext == "flv") play_flv(host, f.c_str());
    else if (ext == "avi") play_avi_wmv(host, f.c_str());
    else if (ext == "mp2") play_mp2(host, f.c_str());
    else if (ext == "ogg") play_ogg(host, f.c_str());
    else printf("  no library for .%s\n", ext.c_str());
    // One host serves all files, so its counts are checked after each of them. The leak is thereby
    // tied to the file just played, and the run stops before the counts blur with the next one.
    if (host.live_blocks() || host.open_files()) {
      printf("  leaked %d blocks, %d files\n", host.live_blocks(), host.open_files());
      return 1;
    }
  }
  return 0;
}
