// The Vorbis decoder in a player process that already has libvorbis in its
// global scope: this program links libavcodec (which needs libvorbis) and
// opens libvorbis and the Layer II decoder RTLD_GLOBAL before it opens the
// Vorbis decoder by name. Its PCM must match libavcodec's own decode of the
// same packets, in process and through the bench's player program.
#include <dec_records.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <link.h>
#include <mediahost.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "media_files.h"

using mediatest::media;
using mediatest::read_file;

namespace {

struct Pcm {
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved, in Vorbis channel order
};

// Vorbis channel order of the files made for the tests, in libavcodec's names.
std::vector<AVChannel> vorbis_order(int channels) {
  switch (channels) {
    case 2:
      return {AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT};
    case 4:
      return {AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT, AV_CHAN_BACK_LEFT, AV_CHAN_BACK_RIGHT};
    case 6:
      return {AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_RIGHT,
              AV_CHAN_BACK_LEFT,  AV_CHAN_BACK_RIGHT,   AV_CHAN_LOW_FREQUENCY};
    default:
      return {};
  }
}

// libavcodec's decode of the packets (headers first), converted to 16 bits
// as ffmpeg converts its float output.
Pcm reference_decode(const std::vector<std::vector<uint8_t>>& packets) {
  Pcm out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_VORBIS);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  std::vector<uint8_t> extra{2};  // Xiph lacing of the three headers
  for (int i = 0; i < 2; i++) {
    size_t n = packets[i].size();
    for (; n >= 255; n -= 255) extra.push_back(255);
    extra.push_back((uint8_t)n);
  }
  for (int i = 0; i < 3; i++) extra.insert(extra.end(), packets[i].begin(), packets[i].end());
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, extra.data(), extra.size());
  ctx->extradata_size = (int)extra.size();
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    auto drain = [&] {
      while (avcodec_receive_frame(ctx, frame) == 0) {
        auto order = vorbis_order(frame->ch_layout.nb_channels);
        out.channels = (int)order.size();
        for (int i = 0; i < frame->nb_samples; i++)
          for (AVChannel c : order) {
            int at = av_channel_layout_index_from_channel(&frame->ch_layout, c);
            float v = at < 0 ? 0.f : reinterpret_cast<const float*>(frame->extended_data[at])[i];
            out.samples.push_back(av_clip_int16((int)lrintf(v * 32768.f)));
          }
      }
    };
    for (size_t i = 3; i < packets.size(); i++) {
      av_new_packet(pkt, (int)packets[i].size());
      std::memcpy(pkt->data, packets[i].data(), packets[i].size());
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// The object that answers NAME in the process's global scope.
std::string global_definer(const char* name) {
  Dl_info info{};
  void* p = dlsym(RTLD_DEFAULT, name);
  return p && dladdr(p, &info) && info.dli_fname ? info.dli_fname : "";
}

// The largest difference, after both hold the same samples.
void expect_close(const Pcm& got, const Pcm& ref, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_GT(ref.samples.size(), 40000u);
  ASSERT_EQ(got.channels, ref.channels);
  ASSERT_EQ(got.samples.size(), ref.samples.size());
  int worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < ref.samples.size(); i++) {
    int d = std::abs(got.samples[i] - ref.samples[i]);
    if (d > worst) worst = d, at = i;
  }
  EXPECT_LE(worst, 1) << "at sample " << at / (size_t)ref.channels << " channel " << at % (size_t)ref.channels;
}

const char* const kFiles[] = {"vorbis2.ogg", "vorbis4.ogg", "vorbis6.ogg"};

struct VorbisBesideLibvorbis : ::testing::Test {
  static void* vorbis;   // libvorbis, opened globally
  static void* mp2;      // the Layer II decoder (libavcodec, libvorbis), globally
  static void* decoder;  // the Vorbis decoder, as a player opens it
  static void SetUpTestSuite() {
    vorbis = dlopen("libvorbis.so.0", RTLD_NOW | RTLD_GLOBAL);
    mp2 = dlopen(ADECMP2_LIB, RTLD_NOW | RTLD_GLOBAL);
    decoder = dlopen(ADECVORBIS_LIB, RTLD_NOW | RTLD_LOCAL);
  }
  void SetUp() override {
    ASSERT_NE(vorbis, nullptr);
    ASSERT_NE(mp2, nullptr);
    ASSERT_NE(decoder, nullptr) << dlerror();
    // The scope the decoder meets: libvorbis answers the Vorbis names.
    ASSERT_NE(global_definer("vorbis_synthesis").find("libvorbis.so"), std::string::npos)
        << global_definer("vorbis_synthesis");
  }
};
void* VorbisBesideLibvorbis::vorbis = nullptr;
void* VorbisBesideLibvorbis::mp2 = nullptr;
void* VorbisBesideLibvorbis::decoder = nullptr;

TEST_F(VorbisBesideLibvorbis, DecodesAsLibavcodecDoes) {
  auto entry = reinterpret_cast<media_entry_fn>(dlsym(decoder, "Audio_Proc"));
  ASSERT_NE(entry, nullptr);
  mediahost::Host host;
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    auto packets = mediahost::ogg_packets(read_file(media(name)));
    ASSERT_GT(packets.size(), 10u);
    std::vector<uint8_t> headers = mediahost::vorbis_headers(packets);
    media_pcm_record pcm{};
    vorbis_init_record rec = host.vorbis(headers, &pcm);
    int32_t slot = 0;
    ASSERT_EQ(entry(DEC_OP_INIT, &slot, &rec, nullptr), 0);
    std::vector<int16_t> buf(VORBIS_CONVBUFFER_SAMPLES);
    pcm.out = buf.data();
    Pcm got;
    got.channels = (int)pcm.channels;
    for (size_t i = 3; i < packets.size(); i++) {
      media_packet_in in{packets[i].data(), packets[i].size()};
      ASSERT_EQ(entry(DEC_OP_DECODE, &slot, &in, &pcm), 0) << "packet " << i;
      got.samples.insert(got.samples.end(), buf.begin(), buf.begin() + (long)(pcm.samples * pcm.channels));
    }
    EXPECT_EQ(entry(DEC_OP_CLOSE, &slot, nullptr, nullptr), 0);
    expect_close(got, reference_decode(packets), name);
  }
  EXPECT_EQ(host.live_blocks(), 0);
}

// Tremor's names stay inside the decoder: nothing it exports or needs
// offers them to the process (nor takes libvorbis's place for others).
TEST_F(VorbisBesideLibvorbis, KeepsTremorsNamesInside) {
  for (const char* name : {"vorbis_synthesis", "vorbis_synthesis_pcmout", "vorbis_info_init", "vorbis_dsp_clear"})
    EXPECT_EQ(dlsym(decoder, name), nullptr) << name;
  EXPECT_NE(dlsym(decoder, "QVR_VORBIS_DEC"), nullptr);
}

// The sanitizer runtimes this program runs with: a child given LD_PRELOAD
// must load them first.
std::vector<std::string> sanitizer_runtimes() {
  std::vector<std::string> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        std::string path = info->dlpi_name ? info->dlpi_name : "";
        std::string base = path.substr(path.rfind('/') + 1);
        if (base.rfind("libclang_rt.", 0) == 0 || base.rfind("libasan.", 0) == 0 ||
            base.rfind("libubsan.", 0) == 0 || base.rfind("libtsan.", 0) == 0)
          static_cast<std::vector<std::string>*>(data)->push_back(path);
        return 0;
      },
      &out);
  return out;
}

std::string object_of(const void* p) {
  Dl_info info{};
  return p && dladdr(p, &info) && info.dli_fname ? info.dli_fname : "";
}

// The player with libvorbis and libavcodec first in its global scope.
TEST(VorbisThroughThePlayer, DecodesAsLibavcodecDoes) {
  hu::test::TempRoot root;
  std::string libvorbis = global_definer("vorbis_synthesis");
  std::string libavcodec = object_of(reinterpret_cast<const void*>(&avcodec_version));
  ASSERT_NE(libvorbis.find("libvorbis.so"), std::string::npos) << libvorbis;
  ASSERT_NE(libavcodec.find("libavcodec.so"), std::string::npos) << libavcodec;
  std::string preload;
  for (auto& p : sanitizer_runtimes()) preload += p + " ";
  preload += libvorbis + " " + libavcodec;

  std::vector<std::string> args{"--pcm", root.dir(), ADECVORBIS_DIR};
  for (const char* name : kFiles) args.push_back(media(name));
  std::string log = root.dir() + "/player.txt";
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  pid_t pid = hu::test::spawn(MEDIA_PLAYER, args, -1, fd, -1, {"LD_PRELOAD=" + preload});
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  auto text = read_file(log);
  std::string out(text.begin(), text.end());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    auto packets = mediahost::ogg_packets(read_file(media(name)));
    Pcm ref = reference_decode(packets);
    // The player's line for the file: every packet decoded, none failed.
    size_t at = out.find(std::string(name) + "\n");
    ASSERT_NE(at, std::string::npos) << out;
    at += std::strlen(name) + 1;
    std::string line = out.substr(at, out.find('\n', at) - at);
    std::string want = "  " + std::to_string(packets.size() - 3) + " packets, " +
                       std::to_string(ref.samples.size() / (size_t)ref.channels) + " samples, 44100 Hz, " +
                       std::to_string(ref.channels) + " channels, peak ";
    EXPECT_EQ(line.substr(0, want.size()), want);
    EXPECT_EQ(line.substr(line.rfind(", ")), ", 0 failed") << line;
    auto bytes = read_file(root.dir() + "/" + name + ".s16");
    Pcm got;
    got.channels = ref.channels;
    got.samples.resize(bytes.size() / 2);
    std::memcpy(got.samples.data(), bytes.data(), got.samples.size() * 2);
    expect_close(got, ref, name);
  }
}

}  // namespace
