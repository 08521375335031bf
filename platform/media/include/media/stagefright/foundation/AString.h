#pragma once
// Text value of the media foundation stand-in.
#include <string>

namespace android {

class AString {
 public:
  AString() = default;
  AString(const char* s) : mText(s ? s : "") {}  // NOLINT: implicit like the platform's
  AString(const char* s, size_t n) : mText(s, n) {}
  explicit AString(std::string s) : mText(std::move(s)) {}
  const char* c_str() const { return mText.c_str(); }
  size_t size() const { return mText.size(); }
  bool empty() const { return mText.empty(); }
  void append(const char* s) { mText += s; }
  const std::string& str() const { return mText; }
  bool operator==(const char* s) const { return mText == s; }

 private:
  std::string mText;
};

}  // namespace android
