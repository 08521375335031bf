#include <utils/String16.h>
#include <utils/String8.h>
#include <hu/utf8.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace android {

std::u16string utf8_to_utf16(const char* s, size_t n) {
  std::u16string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    size_t used;
    uint32_t c = hu_utf8_next(p + i, n - i, &used);
    i += used;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back((char16_t)(0xD800 + (c >> 10)));
      out.push_back((char16_t)(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back((char16_t)c);
    }
  }
  return out;
}

std::string utf16_to_utf8(const char16_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back((char)c);
    } else if (c < 0x800) {
      out.push_back((char)(0xC0 | (c >> 6)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back((char)(0xE0 | (c >> 12)));
      out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    } else {
      out.push_back((char)(0xF0 | (c >> 18)));
      out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
      out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

String8::String8(const String16& s) : mStr(utf16_to_utf8(s.string(), s.size())) {}
String8::String8(const char16_t* s, size_t n) : mStr(utf16_to_utf8(s, n)) {}

status_t String8::appendFormatV(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return UNKNOWN_ERROR;
  std::string buf(n + 1, '\0');
  vsnprintf(buf.data(), buf.size(), fmt, ap);
  buf.resize(n);
  mStr += buf;
  return OK;
}

status_t String8::appendFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  status_t r = appendFormatV(fmt, ap);
  va_end(ap);
  return r;
}

String8 String8::format(const char* fmt, ...) {
  String8 s;
  va_list ap;
  va_start(ap, fmt);
  s.appendFormatV(fmt, ap);
  va_end(ap);
  return s;
}

String16::String16(const char* utf8) : mStr(utf8 ? utf8_to_utf16(utf8, strlen(utf8)) : u"") {}
String16::String16(const char* utf8, size_t n) : mStr(utf8_to_utf16(utf8, n)) {}
String16::String16(const String8& s) : mStr(utf8_to_utf16(s.string(), s.size())) {}

}  // namespace android
