/*
 * Converts between String8 and String16 through the hu UTF-8 functions and builds formatted
 * String8 text, with the formatting calls meeting in appendFormatV().
 */
#include <utils/String16.h>
#include <utils/String8.h>
#include <hu/utf8.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace android {

std::u16string utf8_to_utf16(const char* s, size_t n) { return hu::utf8_to_utf16(std::string_view(s, n)); }

std::string utf16_to_utf8(const char16_t* s, size_t n) { return hu::utf16_to_utf8(std::u16string_view(s, n)); }

String8::String8(const String16& s) : mStr(utf16_to_utf8(s.string(), s.size())) {}
String8::String8(const char16_t* s, size_t n) : mStr(utf16_to_utf8(s, n)) {}

// Formats twice: the first pass only measures, on a copy because it uses up the argument list. The
// string changes only after the second pass, so arguments may point into it, and a failed
// measurement leaves it as it was.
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
