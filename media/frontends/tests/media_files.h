#pragma once
// The generated test media and ffprobe's packet lists of them.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mediatest {

inline std::string media(const std::string& name) { return std::string(MEDIA_TEST_DIR) + "/" + name; }

struct ListedPacket {
  int stream;
  double time;  // seconds, -1 unknown
  int size;
};

inline std::vector<ListedPacket> packet_list(const std::string& name) {
  std::vector<ListedPacket> out;
  std::ifstream in(media(name) + ".packets");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::stringstream ss(line);
    std::string a, b, c;
    std::getline(ss, a, ',');
    std::getline(ss, b, ',');
    std::getline(ss, c, ',');
    if (a.empty() || c.empty()) continue;
    out.push_back({std::stoi(a), (b.empty() || b == "N/A") ? -1.0 : std::stod(b), std::stoi(c)});
  }
  return out;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> d;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return d;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
  fclose(f);
  return d;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& d) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(d.data(), 1, d.size(), f);
  fclose(f);
}

}  // namespace mediatest
