// The Layer II decoder front end as a player drives it: the stream record
// holds a window of the file that grows when the decoder asks for more data,
// output in the layout the options pick. Input: an option byte (bit 0
// interleaved, bit 1 24-bit samples, bit 2 the scale-factor status answered,
// bit 3 planar without a right channel buffer, bits 4-7 the window step),
// then the stream.
// Seeds: ffmpeg's mp2 encoder over short sines (44.1 kHz stereo, 24 kHz
// mono, 16 kHz stereo).
#include <dec_records.h>
#include <mediahost.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t kSamples = 1152;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "mp2 fuzz: %s\n", what);
  abort();
}

bool valid_rate(uintptr_t r) {
  for (uintptr_t v : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000})
    if (r == v) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static mediahost::Host* host = new mediahost::Host;
  media_host_record h = host->common();
  const uint8_t opt = data[0];
  const bool interleaved = opt & 1;
  const uint32_t width = (opt & 2) ? 4 : 2;
  // The input past the option byte, copied to its exact size.
  std::vector<uint8_t> file(data + 1, data + size);
  mp2_stream_record stream{};
  stream.data = file.data();
  media_pcm_record pcm{};
  pcm.interleaved = interleaved;
  pcm.bits = width == 4 ? 24 : 16;
  // Output buffers of exactly one frame at the chosen width.
  std::vector<uint8_t> out(kSamples * width * (interleaved ? 2 : 1)), right(kSamples * width);
  pcm.out = out.data();
  pcm.right = (!interleaved && !(opt & 8)) ? right.data() : nullptr;
  mp2_init_record rec{};
  rec.stream = &stream;
  rec.pcm = &pcm;
  rec.alloc = h.alloc;
  rec.free = h.free;
  rec.further = reinterpret_cast<void*>(h.copy);
  rec.fill = h.fill;
  rec.status_option = (opt & 4) ? 1 : 0;
  void* dec = nullptr;
  if (QVR_MP2_DEC(DEC_OP_INIT, &dec, &rec, nullptr) != 0) fail("init");
  const size_t step = 64 + (size_t)(opt >> 4) * 97;
  size_t at = 0, window = step;
  for (int i = 0; i < 2000 && at < file.size(); i++) {
    size_t avail = file.size() - at < window ? file.size() - at : window;
    stream.data = file.data() + at;
    stream.available = avail;
    int32_t r = QVR_MP2_DEC(DEC_OP_DECODE, &dec, &stream, &pcm);
    size_t used = (size_t)(stream.data - (file.data() + at));
    if (used > avail || avail - used != stream.available) fail("stream record out of step");
    at += used;
    if (r == 0 || r == -15) {
      if (used == 0) fail("a frame decoded from no bytes");
      if (pcm.channels != 1 && pcm.channels != 2) fail("channels");
      if (pcm.samples != kSamples || pcm.bits != (width == 4 ? 24u : 16u)) fail("frame shape");
      if (!valid_rate(pcm.sample_rate)) fail("sample rate");
    } else if (r == -4) {
      if (used != 0) fail("bytes taken while asking for more");
      if (avail == file.size() - at) break;  // the whole rest is there: no frame
      window += step;
      continue;
    } else if (r == -5 || r == -7) {
      if (used == 0) fail("an error that takes nothing");
    } else {
      fail("unknown answer");
    }
    window = step;
  }
  if (QVR_MP2_DEC(DEC_OP_CLOSE, &dec, nullptr, nullptr) != 0) fail("close");
  if (host->live_blocks() != 0) fail("blocks left after close");
  return 0;
}
