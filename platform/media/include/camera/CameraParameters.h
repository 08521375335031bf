#pragma once
// Camera parameter set: "key=value" pairs separated by ';'.
#include <utils/String8.h>

#include <functional>
#include <map>
#include <string>

namespace android {

class CameraParameters {
 public:
  CameraParameters() = default;
  explicit CameraParameters(const String8& flattened) { unflatten(flattened); }

  String8 flatten() const;
  void unflatten(const String8& flattened);
  void set(const char* key, const char* value);
  void set(const char* key, int value);
  // The value, or null.
  const char* get(const char* key) const;
  int getInt(const char* key) const;  // -1 when absent
  void remove(const char* key);

  void setPreviewSize(int width, int height);
  void getPreviewSize(int* width, int* height) const;
  void setPreviewFrameRate(int fps);
  int getPreviewFrameRate() const;

  static const char KEY_PREVIEW_SIZE[];
  static const char KEY_PREVIEW_FRAME_RATE[];
  static const char KEY_SUPPORTED_PREVIEW_FRAME_RATES[];
  static const char KEY_VIDEO_FRAME_FORMAT[];
  static const char PIXEL_FORMAT_YUV420P[];
  static const char PIXEL_FORMAT_YUV420SP[];

 private:
  // Looked up by the caller's text as it is: a read allocates nothing.
  std::map<std::string, std::string, std::less<>> mMap;
};

}  // namespace android
