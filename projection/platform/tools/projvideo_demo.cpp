// Decodes an H.264 clip (Annex B) through libprojvideo onto a stand-in window
// and prints what the window was shown.
//   projvideo-demo CLIP WIDTH HEIGHT
#include <aap/aap_plat_player.h>
#include <android/native_window.h>
#include <hu/clock.h>
#include <hu/h264clip.h>
#include <hu/usage.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

// Checks the arguments, splits the clip into access units, pushes them through the video player in
// order and compares the pictures shown with the pictures pushed. The player must be initialised,
// given its window and started before the first push. The closing empty push comes before the
// count is read, and the window is destroyed only after the player is gone. The exit code is 0
// only if the counts match.
int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: projvideo-demo CLIP WIDTH HEIGHT\n"
      "Decodes the H.264 clip CLIP (Annex B) of WIDTH x HEIGHT through libprojvideo\n"
      "onto a stand-in window and prints what the window was shown.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc < 4) return hu_usage_fail(kUsage);
  if (argc > 4) return hu_usage_unexpected(argv[0], argv[4], kUsage);
  for (int i = 2; i < 4; i++) {
    char* end = nullptr;
    const long v = strtol(argv[i], &end, 10);
    // Refuses text with no digits and trailing characters, so 800x fails while 16 and 4096 pass. A
    // number too big for long is clamped by strtol and fails the range check.
    if (end == argv[i] || *end || v < 16 || v > 4096) {
      fprintf(stderr, "projvideo-demo: size '%s' is not 16-4096\n", argv[i]);
      return 2;
    }
  }
  std::ifstream f(argv[1], std::ios::binary);
  if (!f) {
    fprintf(stderr, "projvideo-demo: %s: cannot read\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> clip{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  auto units = hu::test::split_access_units(clip);
  // Needs the parameter sets first and at least one picture after them.
  if (units.size() < 2 || !units[0].config) {
    fprintf(stderr, "no H.264 stream in %s\n", argv[1]);
    return 1;
  }
  const uint32_t window = android::hu_window_create("demo");
  AAPVideoConfig config{};
  config.frame_rate = 60;
  config.video_width = (uint32_t)atoi(argv[2]);
  config.video_height = (uint32_t)atoi(argv[3]);
  config.codec = 4;
  uint32_t player = 0;
  uint64_t info = window;
  // Short-circuiting keeps the order and stops at the first step that fails.
  if (aap_plat_vplayer_init(&player, nullptr, nullptr, &config) != 0 ||
      aap_plat_vplayer_update_info(player, &info, sizeof info) != 0 ||
      aap_plat_vplayer_play(player) != 0) {
    fprintf(stderr, "video player did not start\n");
    return 1;
  }
  printf("decoding %zu frames of %ux%u onto window %u\n", units.size() - 1, config.video_width,
         config.video_height, window);
  const int64_t start = hu_clock_monotonic_ns();
  uint64_t t = 0;
  for (auto& u : units) {
    if (aap_plat_vplayer_process_data(player, u.bytes.data(), (uint32_t)u.bytes.size(), t) != 0) {
      fprintf(stderr, "push failed\n");
      return 1;
    }
    // One sixtieth of a second in microseconds, matching frame_rate. The parameter sets take time
    // 0, so the first picture gets 16667 and the second 33334.
    t += 16667;
  }
  uint8_t none = 0;
  aap_plat_vplayer_process_data(player, &none, 0, t);  // end of stream: all rendered
  // Taken after the end-of-stream push, so the rate covers rendering as well as pushing.
  const double secs = (double)(hu_clock_monotonic_ns() - start) / 1e9;
  auto win = android::hu_window_lookup(window);
  const uint64_t pictures = win->pictureCount();
  android::RenderedPicture last;
  win->lastPicture(&last);
  printf("pictures %llu (%dx%d, last checksum %08x), %.1f frames per second\n",
         (unsigned long long)pictures, last.width, last.height, last.checksum,
         secs > 0 ? (double)pictures / secs : 0.0);
  aap_plat_vplayer_stop(player);
  aap_plat_vplayer_deinit(player);
  android::hu_window_destroy(window);
  // The parameter sets show no picture: 61 units must give 60.
  return pictures == units.size() - 1 ? 0 : 1;
}
