/*
 * Holds text as bytes in a std::string; sizes and positions count bytes, not characters, so "é"
 * has length 2.
 */
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>
#include <utils/Errors.h>

namespace android {

class String16;

// UTF-8 string.
class String8 {
 public:
  String8() = default;
  String8(const char* s) : mStr(s ? s : "") {}  // NOLINT
  // A null s gives an empty string whatever n is; otherwise n bytes are copied, NUL bytes
  // included.
  String8(const char* s, size_t n) : mStr(s ? std::string(s, n) : std::string()) {}
  explicit String8(const String16& s);
  String8(const char16_t* s, size_t n);
  const char* string() const { return mStr.c_str(); }
  const char* c_str() const { return mStr.c_str(); }
  size_t size() const { return mStr.size(); }
  size_t length() const { return mStr.size(); }
  size_t bytes() const { return mStr.size(); }
  bool isEmpty() const { return mStr.empty(); }
  void clear() { mStr.clear(); }
  void setTo(const char* s) { mStr = s ? s : ""; }
  // Here s must point to at least n readable bytes.
  void setTo(const char* s, size_t n) { mStr.assign(s, n); }
  status_t append(const char* s) {
    // Null appends nothing and still returns OK.
    mStr += s ? s : "";
    return OK;
  }
  status_t append(const String8& s) {
    mStr += s.mStr;
    return OK;
  }
  // The format attribute counts the hidden this as argument 1, so fmt is 2; the static format()
  // below has no this and starts at 1.
  status_t appendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  status_t appendFormatV(const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
  static String8 format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  ssize_t find(const char* other, size_t start = 0) const {
    size_t p = mStr.find(other, start);
    // The byte offset of the first match at or after start, or -1: in "abcb", "b" is found at 1,
    // and at 3 when start is 2.
    return p == std::string::npos ? -1 : (ssize_t)p;
  }
  String8& operator+=(const String8& o) {
    mStr += o.mStr;
    return *this;
  }
  String8 operator+(const String8& o) const { return String8((mStr + o.mStr).c_str()); }
  bool operator==(const String8& o) const { return mStr == o.mStr; }
  bool operator!=(const String8& o) const { return mStr != o.mStr; }
  bool operator<(const String8& o) const { return mStr < o.mStr; }
  // The pointer belongs to this string and is good only until it changes or is destroyed, so do
  // not keep one taken from a temporary.
  operator const char*() const { return mStr.c_str(); }  // NOLINT

 private:
  std::string mStr;
};

}  // namespace android
