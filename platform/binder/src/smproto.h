#pragma once
// Frames between processes and the service registry on "/dev/binder":
// u32 type, u32 length, payload. Strings are u32 length + bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace android {
namespace smproto {

enum : uint32_t { kAdd = 1, kGet = 2, kList = 3, kReply = 4 };
constexpr uint32_t kMaxPayload = 64 * 1024;
constexpr const char* kPath = "/dev/binder";

struct Writer {
  std::vector<uint8_t> b;
  void u32(uint32_t v) { b.insert(b.end(), (uint8_t*)&v, (uint8_t*)&v + 4); }
  void u64(uint64_t v) { b.insert(b.end(), (uint8_t*)&v, (uint8_t*)&v + 8); }
  void str(const std::string& s) {
    u32((uint32_t)s.size());
    b.insert(b.end(), s.begin(), s.end());
  }
};

struct Reader {
  const std::vector<uint8_t>& b;
  size_t pos = 0;
  bool ok = true;
  explicit Reader(const std::vector<uint8_t>& v) : b(v) {}
  uint32_t u32() {
    uint32_t v = 0;
    if (pos + 4 > b.size()) return ok = false, 0;
    memcpy(&v, b.data() + pos, 4);
    pos += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    if (pos + 8 > b.size()) return ok = false, 0;
    memcpy(&v, b.data() + pos, 8);
    pos += 8;
    return v;
  }
  std::string str() {
    uint32_t n = u32();
    if (!ok || n > b.size() - pos) return ok = false, std::string();
    std::string s(b.begin() + pos, b.begin() + pos + n);
    pos += n;
    return s;
  }
};

// Each by a deadline of the clock seam's monotonic clock (-1: none); false
// when it passed (errno ETIMEDOUT), the stream ended or a frame is malformed.
bool send_msg(int fd, uint32_t type, const std::vector<uint8_t>& payload, int64_t deadline = -1);
bool recv_msg(int fd, uint32_t* type, std::vector<uint8_t>* payload, int64_t deadline = -1);

}  // namespace smproto
}  // namespace android
