#pragma once
// A small transport-stream reader of the tests' own: packets, PSI sections
// with their CRC, PES starts with PTS and PCRs, checked independently of the
// muxer's code.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tstest {

// Bitwise CRC-32/MPEG-2, written from the polynomial.
inline uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    crc ^= (uint32_t)p[i] << 24;
    for (int k = 0; k < 8; k++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

struct Packet {
  size_t index = 0;
  uint32_t pid = 0;
  bool pusi = false;
  uint8_t cc = 0;
  bool payload = false;
  bool has_pcr = false;
  int64_t pcr = 0;
  std::vector<uint8_t> data;  // payload bytes
};

inline std::vector<Packet> packets(const std::vector<uint8_t>& b, size_t size = 188, size_t off = 0) {
  std::vector<Packet> out;
  for (size_t i = 0; i + size <= b.size(); i += size) {
    const uint8_t* p = b.data() + i + off;
    Packet k;
    k.index = i / size;
    if (p[0] != 0x47) {
      k.pid = 0xFFFF;
      out.push_back(k);
      continue;
    }
    k.pid = ((p[1] & 0x1F) << 8) | p[2];
    k.pusi = p[1] & 0x40;
    k.cc = p[3] & 0xF;
    k.payload = p[3] & 0x10;
    size_t at = 4;
    if (p[3] & 0x20) {
      uint8_t len = p[4];
      if (len && (p[5] & 0x10)) {
        k.has_pcr = true;
        int64_t base = ((int64_t)p[6] << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
        k.pcr = base;
      }
      at += 1 + len;
    }
    if (k.payload && at < 188) k.data.assign(p + at, p + 188);
    out.push_back(k);
  }
  return out;
}

inline int64_t pes_pts(const std::vector<uint8_t>& d) {
  if (d.size() < 14 || d[0] || d[1] || d[2] != 1 || !(d[7] & 0x80)) return -1;
  const uint8_t* p = &d[9];
  return ((int64_t)(p[0] & 0x0E) << 29) | ((int64_t)p[1] << 22) | ((int64_t)(p[2] & 0xFE) << 14) |
         ((int64_t)p[3] << 7) | (p[4] >> 1);
}

// A section starting in this packet (single-packet sections); empty when the
// CRC does not check.
inline std::vector<uint8_t> section(const Packet& k) {
  if (!k.pusi || k.data.empty()) return {};
  size_t at = 1 + k.data[0];
  if (at + 3 > k.data.size()) return {};
  size_t len = 3 + (((k.data[at + 1] & 0x0F) << 8) | k.data[at + 2]);
  if (at + len > k.data.size()) return {};
  std::vector<uint8_t> s(k.data.begin() + at, k.data.begin() + at + len);
  if (crc32(s.data(), s.size()) != 0) return {};
  return s;
}

struct PmtStream {
  uint8_t type;
  uint32_t pid;
  std::vector<uint8_t> desc;
};
inline std::vector<PmtStream> pmt_streams(const std::vector<uint8_t>& s, uint32_t* pcr_pid = nullptr) {
  std::vector<PmtStream> out;
  if (s.size() < 16 || s[0] != 2) return out;
  if (pcr_pid) *pcr_pid = ((s[8] & 0x1F) << 8) | s[9];
  size_t k = 12 + (((s[10] & 0x0F) << 8) | s[11]);
  while (k + 5 <= s.size() - 4) {
    PmtStream e;
    e.type = s[k];
    e.pid = ((s[k + 1] & 0x1F) << 8) | s[k + 2];
    size_t dl = ((s[k + 3] & 0x0F) << 8) | s[k + 4];
    e.desc.assign(s.begin() + k + 5, s.begin() + k + 5 + dl);
    out.push_back(e);
    k += 5 + dl;
  }
  return out;
}

inline std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// The PTS of every packet ffprobe reads in a TS file, by stream index
// (0 video, 1 audio here), in the order of the file.
inline std::map<int, std::vector<int64_t>> probe_pts(const std::string& path) {
  std::map<int, std::vector<int64_t>> pts;
  std::istringstream lines(sh("ffprobe -v error -show_entries packet=stream_index,pts -of csv=p=0 '" + path + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    int idx;
    long long v;
    if (sscanf(line.c_str(), "%d,%lld", &idx, &v) == 2) pts[idx].push_back(v);
  }
  return pts;
}

// NAL unit types of an Annex B byte run, in order.
inline std::vector<int> nal_types(const uint8_t* p, size_t n) {
  std::vector<int> out;
  for (size_t i = 0; i + 3 < n; i++)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      out.push_back(p[i + 3] & 0x1F);
      i += 2;
    }
  return out;
}

// A picture a decoder can start from: the sequence and picture parameter
// sets, then an IDR slice as its first slice.
inline bool starts_decoding(const std::vector<int>& nals) {
  bool sps = false, pps = false;
  for (int t : nals) {
    if (t == 7) sps = true;
    if (t == 8) pps = sps;
    if (t >= 1 && t <= 5) return t == 5 && pps;
  }
  return false;
}

inline std::string nal_list(const std::vector<int>& nals) {
  std::string s;
  for (int t : nals) s += (s.empty() ? "" : " ") + std::to_string(t);
  return s;
}

// What a receiver that joins the stream at packet `from` meets up to the
// first picture: PAT, PMT and a PCR or not, then that picture's PTS and its
// NAL units up to its first slice (PES after PES, as a reader's parser joins
// an encoder's header unit to the picture after it).
struct StreamStart {
  bool pat = false, pmt = false, pcr = false;
  int64_t pts = -1;
  size_t packet = 0;  // where the picture's PES begins
  std::vector<int> nals;
  bool found() const { return pts >= 0; }
  // Its first slice has arrived.
  bool sliced() const {
    for (int t : nals)
      if (t >= 1 && t <= 5) return true;
    return false;
  }
};
inline StreamStart stream_start(const std::vector<uint8_t>& ts, size_t from = 0, uint32_t video_pid = 0x1011) {
  StreamStart out;
  std::vector<uint8_t> pes;
  auto take = [&] {
    if (pes.size() < 9) return false;
    size_t at = 9 + (size_t)pes[8];
    if (at < pes.size()) {
      auto n = nal_types(pes.data() + at, pes.size() - at);
      out.nals.insert(out.nals.end(), n.begin(), n.end());
    }
    pes.clear();
    return out.sliced();
  };
  for (const Packet& k : packets(ts)) {
    if (k.index < from) continue;
    if (!out.found()) {
      if (k.has_pcr) out.pcr = true;
      std::vector<uint8_t> s = section(k);
      if (!s.empty() && s[0] == 0) out.pat = true;
      if (!s.empty() && s[0] == 2) out.pmt = true;
    }
    if (k.pid != video_pid || !k.payload) continue;
    if (k.pusi) {
      if (out.found() && take()) return out;
      if (!out.found()) {
        out.pts = pes_pts(k.data);
        out.packet = k.index;
        if (!out.found()) continue;
      }
    }
    if (out.found()) pes.insert(pes.end(), k.data.begin(), k.data.end());
  }
  if (out.found()) take();
  return out;
}

// The video packets ffprobe reads from a TS file (or files, as "concat:A|B"):
// PTS, where in the file its PES began, key flag and NAL unit types (from
// its bytes). What ffprobe says while it probes (a picture that the end of a
// capture cut short does not decode) is left out.
struct ProbedPicture {
  int64_t pts = -1;
  int64_t pos = -1;
  bool key = false;
  std::vector<int> nals;
};
inline std::vector<ProbedPicture> probe_pictures(const std::string& path) {
  std::vector<ProbedPicture> out;
  std::istringstream lines(sh("ffprobe -v error -select_streams v:0 -show_entries packet=pts,pos,flags,data "
                              "-show_data -of default '" + path + "' 2>/dev/null"));
  std::string line;
  std::vector<uint8_t> data;
  auto done = [&] {
    if (out.empty()) return;
    out.back().nals = nal_types(data.data(), data.size());
    data.clear();
  };
  while (std::getline(lines, line)) {
    if (line == "[PACKET]") {
      done();
      out.emplace_back();
    } else if (line.rfind("pts=", 0) == 0 && !out.empty()) {
      out.back().pts = atoll(line.c_str() + 4);
    } else if (line.rfind("pos=", 0) == 0 && !out.empty()) {
      out.back().pos = atoll(line.c_str() + 4);
    } else if (line.rfind("flags=", 0) == 0 && !out.empty()) {
      out.back().key = line.size() > 6 && line[6] == 'K';
    } else if (line.size() > 10 && line[8] == ':' && line[9] == ' ') {
      // "00000010: 2850 8fc4 ...  (P..": eight groups of hex, then the text.
      std::string hex = line.substr(10, 39);
      for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
          i++;
          continue;
        }
        data.push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
        i += 2;
      }
    }
  }
  done();
  return out;
}

// In one read: decoded pictures run to tens of megabytes, and a byte-wise
// read of those costs seconds under the sanitizers.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::vector<uint8_t> b((size_t)f.tellg());
  f.seekg(0);
  f.read(reinterpret_cast<char*>(b.data()), (std::streamsize)b.size());
  b.resize((size_t)f.gcount());
  return b;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
}

// Elementary streams made once per test binary with Debian's ffmpeg.
struct Frame {
  std::vector<uint8_t> bytes;
  uint32_t ms;
  bool key;
};
struct Media {
  std::vector<Frame> video;  // access units
  std::vector<Frame> audio;  // ADTS frames
};

inline Media make_media(const std::string& dir, int width = 320, int height = 240, int seconds = 2,
                        int bitrate_k = 0) {
  Media m;
  std::string h264 = dir + "/v.h264", aac = dir + "/a.aac";
  std::string rate = bitrate_k ? " -b:v " + std::to_string(bitrate_k) + "k" : " -qp 30";
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=s=" +
        std::to_string(width) + "x" + std::to_string(height) + ":r=25:d=" + std::to_string(seconds) +
        " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -bf 0 -g 25" + rate + " -x264-params aud=1 -f h264 '" +
        h264 + "' </dev/null && ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=f=440:r=48000:d=" +
        std::to_string(seconds) + " -ac 2 -c:a aac -b:a 128k -f adts '" + aac + "' </dev/null";
  if (std::system(cmd.c_str()) != 0) return m;
  auto v = read_file(h264);
  // Access units begin at access unit delimiters (NAL type 9).
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < v.size(); i++)
    if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1 && (v[i + 3] & 0x1F) == 9)
      starts.push_back(i > 0 && v[i - 1] == 0 ? i - 1 : i);
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : v.size();
    Frame f;
    f.bytes.assign(v.begin() + starts[k], v.begin() + end);
    f.ms = (uint32_t)(k * 40);
    f.key = false;
    for (size_t i = 0; i + 3 < f.bytes.size(); i++)
      if (f.bytes[i] == 0 && f.bytes[i + 1] == 0 && f.bytes[i + 2] == 1 && (f.bytes[i + 3] & 0x1F) == 5)
        f.key = true;
    m.video.push_back(std::move(f));
  }
  auto a = read_file(aac);
  for (size_t i = 0, n = 0; i + 7 <= a.size(); n++) {
    if (a[i] != 0xFF || (a[i + 1] & 0xF0) != 0xF0) break;
    size_t len = ((a[i + 3] & 3) << 11) | (a[i + 4] << 3) | (a[i + 5] >> 5);
    if (len < 7 || i + len > a.size()) break;
    Frame f;
    f.bytes.assign(a.begin() + i, a.begin() + i + len);
    f.ms = (uint32_t)(n * 1024 * 1000 / 48000);
    f.key = false;
    m.audio.push_back(std::move(f));
    i += len;
  }
  return m;
}

}  // namespace tstest
