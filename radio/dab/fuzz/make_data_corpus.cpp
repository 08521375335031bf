// Writes the data services' fuzz corpus with the chip simulator's encoders:
// MOT objects as chunks and packets, labels with DL Plus tags, a clear
// command, and a few of them as chip frames for the SPI path.
#include <husim/dabchip.h>
#include <hu/usage.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

using hu::sim::Bytes;
namespace dd = hu::sim::dabdata;

namespace {
// Must be set before the first put, which builds its paths from it.
std::string g_dir;
int g_n = 0;

void put(const std::string& name, const Bytes& b) {
  std::ofstream(g_dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(b.size()));
  g_n++;
}
// Mode 0: chunk kind, sink, notification kind, payload.
Bytes direct(uint8_t kind, uint8_t sink, const Bytes& payload) {
  // The target reads these as data[0] to data[3]. Mode 0 has bit 1 clear, so Data_sls_dls_init is
  // not called and assembly state carries over between inputs.
  Bytes b{0, 2, sink, kind};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// Mode 1: chip frames of data notifications.
Bytes spi(const std::vector<Bytes>& msgs) {
  // An odd first byte sends the rest through the SPI feed, so the frames follow back to back with
  // nothing between them.
  Bytes b{1};
  for (const Bytes& m : msgs) {
    Bytes f = hu::sim::dabcodec::chip_frame(m);
    b.insert(b.end(), f.begin(), f.end());
  }
  return b;
}
}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: hu-dab-corpus DIR\n"
      "Writes the DAB data services' fuzz corpus into the existing folder DIR (the\n"
      "corpus of dab_data_fuzz is radio/dab/fuzz/data_corpus).\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc < 2) return hu_usage_fail(kUsage);
  if (argc > 2) return hu_usage_unexpected(argv[0], argv[2], kUsage);
  if (hu_usage_need_folder(argv[0], argv[1])) return 1;
  if (access(argv[1], W_OK) != 0) {
    fprintf(stderr, "hu-dab-corpus: %s: cannot write there\n", argv[1]);
    return 1;
  }
  g_dir = argv[1];
  // A counting pattern between JPEG start (FF D8) and end (FF D9) markers; the count wraps, so
  // byte 256 is 0 again.
  Bytes img(300);
  for (size_t i = 0; i < img.size(); i++) img[i] = uint8_t(i);
  img[0] = 0xFF;
  img[1] = 0xD8;
  img[298] = 0xFF;
  img[299] = 0xD9;
  dd::MotObject o;
  o.body = img;
  // 300 body bytes cut at 120 give segments of 120, 120 and 60, so the last one is short.
  o.segment_size = 120;
  std::vector<Bytes> g = dd::mot_groups(o);
  for (size_t i = 0; i < g.size(); i++) {
    std::vector<Bytes> cs = dd::chunks(g[i], 100);
    for (size_t k = 0; k < cs.size(); k++) put("chunk-" + std::to_string(i) + "-" + std::to_string(k), direct(6, 226, cs[k]));
    // Shared by the packets of one group through the pointer, and back at 0 for the next group.
    uint8_t cont = 0;
    Bytes all;
    for (const Bytes& p : dd::packets(g[i], 5, &cont, 48)) all.insert(all.end(), p.begin(), p.end());
    put("packets-" + std::to_string(i), direct(3, 112, all));
  }
  put("whole-header", direct(6, 113, dd::chunks(g[0], 200, true)[0]));
  put("label", direct(9, 0x60, dd::label("Song - Band", {{1, 1, 4}, {4, 8, 4}})));
  put("label-tags", direct(9, 0x60, dd::label_tags({{2, 1, 4}}, true, false)));
  put("label-clear", direct(9, 0x60, dd::label_clear()));
  // The length 6 is needed because the text starts with a zero byte. It ends in D8 3D, a UTF-16
  // high surrogate without its low half.
  put("label-ucs2", direct(9, 0x60, dd::label(std::string("\0A\0B\xD8\x3D", 6), {{1, 0, 6}}, false, true, 6)));
  std::vector<Bytes> msgs;
  // Uses g[0] and g[1], so mot_groups must return at least two groups.
  for (const Bytes& c : dd::chunks(g[0], 100)) msgs.push_back(dd::data_msg(1, 6, 226, c));
  for (const Bytes& c : dd::chunks(g[1], 100)) msgs.push_back(dd::data_msg(1, 6, 226, c));
  msgs.push_back(dd::data_msg(1, 9, 0x60, dd::label("On air", {{1, 1, 2}})));
  put("spi-object", spi(msgs));
  printf("%d files\n", g_n);
  return 0;
}
