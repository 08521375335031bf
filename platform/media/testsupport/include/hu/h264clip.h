#pragma once
// H.264 test clips made at run time with the ffmpeg tool (libx264), and an
// Annex B splitter that hands them out frame by frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hu::test {

struct ClipParams {
  int width = 800;
  int height = 480;
  int fps = 60;
  std::vector<uint32_t> colours{0xFF0000};  // 0xRRGGBB, one run each
  int framesPerColour = 20;
  int noise = 0;  // > 0: noisy pictures (large frames)
  int qp = 20;    // quantiser: lower gives larger frames
};

// Annex B bytes of the clip written into dir; empty when ffmpeg fails.
inline std::vector<uint8_t> make_h264_clip(const std::string& dir, const ClipParams& s) {
  const std::string out = dir + "/clip-" + std::to_string(s.width) + "x" +
                          std::to_string(s.height) + ".h264";
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y";
  std::string graph;
  std::string inputs;
  for (size_t i = 0; i < s.colours.size(); i++) {
    char c[128];
    snprintf(c, sizeof c, " -f lavfi -i color=c=0x%06X:s=%dx%d:r=%d", s.colours[i] & 0xFFFFFF,
             s.width, s.height, s.fps);
    cmd += c;
    graph += "[" + std::to_string(i) + "]trim=end_frame=" + std::to_string(s.framesPerColour) +
             ",setpts=PTS-STARTPTS[v" + std::to_string(i) + "];";
    inputs += "[v" + std::to_string(i) + "]";
  }
  graph += inputs + "concat=n=" + std::to_string(s.colours.size()) + ":v=1:a=0";
  if (s.noise > 0) graph += ",noise=alls=" + std::to_string(s.noise) + ":allf=t+u";
  graph += ",format=yuv420p[out]";
  cmd += " -filter_complex '" + graph + "' -map '[out]' -c:v libx264 -profile:v baseline -bf 0";
  cmd += " -qp " + std::to_string(s.qp);
  cmd += " -g 30 -x264-params slices=1 -f h264 '" + out + "' </dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct AccessUnit {
  std::vector<uint8_t> bytes;
  bool config;  // the parameter sets
};

// NAL units of an Annex B stream, each with a four-byte start code.
inline std::vector<std::vector<uint8_t>> split_nal_units(const std::vector<uint8_t>& b) {
  std::vector<std::vector<uint8_t>> nals;
  size_t i = 0, start = SIZE_MAX;
  auto flush = [&](size_t end) {
    if (start == SIZE_MAX) return;
    while (end > start && b[end - 1] == 0) end--;  // trailing zeros belong to the next code
    std::vector<uint8_t> n{0, 0, 0, 1};
    n.insert(n.end(), b.begin() + (long)start, b.begin() + (long)end);
    nals.push_back(std::move(n));
  };
  while (i + 3 <= b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      flush(i);
      start = i + 3;
      i += 3;
    } else {
      i++;
    }
  }
  flush(b.size());
  return nals;
}

// The parameter sets before the first picture as one unit, then one unit per
// picture with the units that precede it (SEI, delimiters, repeated
// parameter sets).
inline std::vector<AccessUnit> split_access_units(const std::vector<uint8_t>& annexb) {
  std::vector<AccessUnit> units;
  AccessUnit config{{}, true};
  std::vector<uint8_t> prefix;
  for (auto& n : split_nal_units(annexb)) {
    const int type = n.size() > 4 ? (n[4] & 0x1F) : 0;
    if ((type == 7 || type == 8) && units.empty()) {
      config.bytes.insert(config.bytes.end(), n.begin(), n.end());
    } else if (type >= 1 && type <= 5) {
      prefix.insert(prefix.end(), n.begin(), n.end());
      units.push_back({std::move(prefix), false});
      prefix.clear();
    } else {
      prefix.insert(prefix.end(), n.begin(), n.end());
    }
  }
  if (!config.bytes.empty()) units.insert(units.begin(), std::move(config));
  return units;
}

// Limited-range BT.601 values of an RGB colour, as ffmpeg converts it.
struct Yuv {
  int y, u, v;
};
inline Yuv yuv_of(uint32_t rgb) {
  const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return {(int)(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255 + 0.5),
          (int)(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255 + 0.5),
          (int)(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255 + 0.5)};
}

}  // namespace hu::test
