/*
 * Turns the text lists kept beside each test clip into vectors to compare with a demuxer's
 * packets, and moves whole files between disk and memory. The list readers take a clip's bare name
 * and add the media directory and their own suffix; the byte helpers take a full path. A file that
 * can't be opened reads as an empty vector, so check the size before indexing.
 */
#pragma once
// The generated test media and ffprobe's packet lists of them.
#include <cstddef>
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

// ffprobe lists a packet that starts no frame without a time ("N/A").
inline bool has_time(const ListedPacket& l) { return l.time != -1.0; }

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
    // The line "0,N/A,512" becomes {0, -1.0, 512}.
    out.push_back({std::stoi(a), (b.empty() || b == "N/A") ? -1.0 : std::stod(b), std::stoi(c)});
  }
  return out;
}

// Adler-32 from 0, as ffmpeg's framecrc sums each packet.
inline uint32_t packet_sum(const uint8_t* d, size_t n) {
  uint32_t a = 0, b = 0;
  for (size_t i = 0; i < n; i++) {
    a = (a + d[i]) % 65521;
    b = (b + a) % 65521;
  }
  // Both halves stay below 65521, so each fits 16 bits: bytes 1, 2 give a = 3, b = 4 and the sum
  // 0x00040003.
  return b << 16 | a;
}

struct SummedPacket {
  int size;
  uint32_t sum;
  bool operator==(const SummedPacket& o) const { return size == o.size && sum == o.sum; }
};

// Size and byte sum of each packet, per stream in file order (NAME.crc).
inline std::vector<std::vector<SummedPacket>> packet_sums(const std::string& name) {
  std::vector<std::vector<SummedPacket>> out;
  std::ifstream in(media(name) + ".crc");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
    if (f.size() < 6) continue;
    size_t stream = (size_t)std::stoi(f[0]);
    // Streams may first appear in any order: a first line for stream 2 makes three lists, the
    // first two still empty.
    if (out.size() <= stream) out.resize(stream + 1);
    out[stream].push_back({std::stoi(f[4]), (uint32_t)std::stoul(f[5], nullptr, 16)});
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

// Replaces a file already at the path.
inline void write_file(const std::string& path, const std::vector<uint8_t>& d) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(d.data(), 1, d.size(), f);
  fclose(f);
}

}  // namespace mediatest
