#pragma once
// Typed key/value record describing a media format or one buffer. Keys are
// the framework's four-letter codes.
#include <utils/RefBase.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace android {

// Four-letter code, first character in the high byte.
constexpr uint32_t hu_fourcc(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}

enum : uint32_t {
  kKeyMIMEType = hu_fourcc("mime"),
  kKeyWidth = hu_fourcc("widt"),
  kKeyHeight = hu_fourcc("heig"),
  kKeyStride = hu_fourcc("strd"),
  kKeySliceHeight = hu_fourcc("slht"),
  kKeyColorFormat = hu_fourcc("colf"),
  kKeyBitRate = hu_fourcc("brte"),
  kKeyFrameRate = hu_fourcc("frmR"),
  kKeyIFramesInterval = hu_fourcc("ifiv"),
  kKeyVideoProfile = hu_fourcc("vprf"),
  kKeyVideoLevel = hu_fourcc("vlev"),
  kKeyTime = hu_fourcc("time"),
  kKeyIsSyncFrame = hu_fourcc("sync"),
  kKeyRendered = hu_fourcc("rend"),
  kKeyOMXNodeId = hu_fourcc("node"),  // 32-bit id of the codec's OMX node
};

class MetaData : public RefBase {
 public:
  MetaData() = default;
  MetaData(const MetaData& other);

  void clear();
  bool remove(uint32_t key);
  bool setCString(uint32_t key, const char* value);
  bool setInt32(uint32_t key, int32_t value);
  bool setInt64(uint32_t key, int64_t value);
  bool setPointer(uint32_t key, void* value);
  bool findCString(uint32_t key, const char** value) const;
  bool findInt32(uint32_t key, int32_t* value) const;
  bool findInt64(uint32_t key, int64_t* value) const;
  bool findPointer(uint32_t key, void** value) const;
  bool hasData(uint32_t key) const;

 private:
  struct Item {
    enum Type { kString, kInt32, kInt64, kPointer } type = kInt32;
    std::string s;
    int64_t i = 0;
    void* p = nullptr;
  };
  // Returns true when the key was already there (as the framework does).
  bool put(uint32_t key, Item item);
  const Item* get(uint32_t key, Item::Type type) const;
  mutable std::mutex mLock;
  std::map<uint32_t, Item> mItems;
};

}  // namespace android
