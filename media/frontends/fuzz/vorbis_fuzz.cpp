// The Vorbis decoder front end as a player drives it: init over the joined
// header packets, then one audio packet per decode, then close. Input: an
// option byte (bit 0 the 5.1 downmix), the headers (a 16-bit big-endian
// length and the bytes), then packets, each a 16-bit big-endian length and
// its bytes.
// Seeds: ffmpeg's libvorbis over short sines (8 kHz mono, 22.05 kHz stereo,
// 11.025 kHz 5.1), the Ogg pages taken apart into packets.
#include <dec_records.h>
#include <mediahost.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "vorbis fuzz: %s\n", what);
  abort();
}

// The next length-prefixed piece of the input, copied to its exact size.
bool next_piece(const uint8_t* data, size_t size, size_t* at, std::vector<uint8_t>* out) {
  if (*at + 2 > size) return false;
  size_t n = (size_t)data[*at] << 8 | data[*at + 1];
  *at += 2;
  if (n > size - *at) n = size - *at;
  out->assign(data + *at, data + *at + n);
  *at += n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static mediahost::Host* host = new mediahost::Host;
  const int downmix = data[0] & 1;
  size_t at = 1;
  std::vector<uint8_t> headers;
  if (!next_piece(data, size, &at, &headers)) return 0;
  media_pcm_record pcm{};
  vorbis_init_record rec = host->vorbis(headers, &pcm, downmix);
  int32_t slot = 0;
  int32_t r = QVR_VORBIS_DEC(DEC_OP_INIT, &slot, &rec, nullptr);
  if (r != 0) {
    if (r != -1 && r != -3 && r != -11) fail("unknown init answer");
    // A refused init holds no slot and nothing of the host's.
    if (host->live_blocks() != 0) fail("blocks left after a refused init");
    return 0;
  }
  if (slot < 1 || slot > 4) fail("slot");
  if (pcm.channels < 1 || pcm.channels > 6 || pcm.sample_rate == 0) fail("stream figures");
  std::vector<int16_t> out(VORBIS_CONVBUFFER_SAMPLES);
  pcm.out = out.data();
  std::vector<uint8_t> packet;
  for (int i = 0; i < 500 && next_piece(data, size, &at, &packet); i++) {
    media_packet_in in{packet.empty() ? nullptr : packet.data(), packet.size()};
    r = QVR_VORBIS_DEC(DEC_OP_DECODE, &slot, &in, &pcm);
    if (r != 0 && r != -11) fail("unknown decode answer");
    if (in.length != 0) fail("packet not taken");
    if (pcm.samples * pcm.channels > VORBIS_CONVBUFFER_SAMPLES) fail("more samples than the buffer");
  }
  if (QVR_VORBIS_DEC(DEC_OP_CLOSE, &slot, nullptr, nullptr) != 0) fail("close");
  if (host->live_blocks() != 0) fail("blocks left after close");
  return 0;
}
