#pragma once
// Turns the application's input records into reports of the input endpoint.
#include <aap/aap_hu_attributes.h>
#include <aap/aap_types.h>

#include <atomic>
#include <cstdint>

#include <proj/input_source.h>
#include <proj/kit.h>
#include <proj/receiver.h>
#include <proj/shared_ptr.h>

class AAPInputSource {
 public:
  AAPInputSource(const proj::shared_ptr<proj::ProjReceiver>& receiver, uint8_t service_id);
  ~AAPInputSource();
  AAPInputSource(const AAPInputSource&) = delete;
  AAPInputSource& operator=(const AAPInputSource&) = delete;

  bool init(int display_width, int display_height, unsigned device_count,
            const AAP_InputDevType* kinds, const AAP_TouchScreenInfo* touch_screen,
            const AAP_TouchPadInfo* touch_pad, const AAP_KeyInfo* keys);
  // Rewrites the record's pointer ids in place: small, distinct and kept
  // by each finger through a gesture.
  int onTouchEvent(AAP_TouchEvent* event);
  int onKeyEvent(uint32_t key_code, bool pressed, uint32_t meta_state);
  int onKeyLongPress(uint32_t key_code, uint32_t meta_state);
  int onRelativeEvent(uint32_t key_code, int delta);
  int onAbsoluteEvent(uint32_t key_code, int value);
  int updateTouchPadSensitivity(int sensitivity);
  // Called from the receiver thread through the session's video callback.
  void set_video_resolution(AAP_VideoResType resolution);
  void shutdown();

  proj::InputSource* endpoint() const { return endpoint_; }
  // Process-wide: the first pointer id of the gesture in progress.
  static uint32_t pointer_id_base();

 private:
  proj::ProjMutex lock_;
  bool running_ = false;
  proj::shared_ptr<proj::ProjReceiver> receiver_;
  proj::InputSource* endpoint_;
  int touch_width_ = -1;
  int touch_height_ = -1;
  std::atomic<int> video_width_{0};
  std::atomic<int> video_height_{0};
  uint8_t internal_ = 0;
  char device_path_[128] = {};
};
