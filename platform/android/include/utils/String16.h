#pragma once
#include <cstddef>
#include <string>

namespace android {

class String8;

// UTF-16 string (code units; surrogate pairs for text outside the BMP).
class String16 {
 public:
  String16() = default;
  String16(const char16_t* s) : mStr(s ? s : u"") {}  // NOLINT
  String16(const char16_t* s, size_t n) : mStr(s, n) {}
  explicit String16(const char* utf8);
  String16(const char* utf8, size_t n);
  explicit String16(const String8& s);
  const char16_t* string() const { return mStr.c_str(); }
  const char16_t* c_str() const { return mStr.c_str(); }
  size_t size() const { return mStr.size(); }
  bool operator==(const String16& o) const { return mStr == o.mStr; }
  bool operator!=(const String16& o) const { return mStr != o.mStr; }
  bool operator<(const String16& o) const { return mStr < o.mStr; }
  String16& operator+=(const String16& o) {
    mStr += o.mStr;
    return *this;
  }

 private:
  std::u16string mStr;
};

// UTF-8 <-> UTF-16; malformed input becomes U+FFFD.
std::u16string utf8_to_utf16(const char* s, size_t n);
std::string utf16_to_utf8(const char16_t* s, size_t n);

}  // namespace android
