/*
 * Stores named values in one map, so a name has a single entry whatever its type: a 32-bit
 * integer, a 64-bit integer or text. A separate number given at construction tags the message as a
 * whole.
 */
#pragma once
// Key/value message (the codec's formats).
#include <media/stagefright/foundation/AString.h>
#include <utils/RefBase.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>

namespace android {

class AMessage : public RefBase {
 public:
  explicit AMessage(uint32_t what = 0) : mWhat(what) {}
  uint32_t what() const { return mWhat; }
  void clear();
  void setInt32(const char* name, int32_t value);
  void setInt64(const char* name, int64_t value);
  void setString(const char* name, const char* s, ssize_t len = -1);
  bool findInt32(const char* name, int32_t* value) const;
  bool findInt64(const char* name, int64_t* value) const;
  bool findString(const char* name, AString* value) const;
  bool contains(const char* name) const;
  AString debugString(int32_t indent = 0) const;

 private:
  using Value = std::variant<int32_t, int64_t, std::string>;
  uint32_t mWhat;
  // Mutable so that the const members can lock it.
  mutable std::mutex mLock;
  std::map<std::string, Value> mItems;  // ordered: stable debug strings
};

}  // namespace android
