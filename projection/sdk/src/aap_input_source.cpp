// Input adapter: touch, touch pad and key records of the application become
// reports of the input endpoint, time-stamped when handled.
#include <aap/aap_input_source.h>
#include <hu/clock.h>

#include <cstring>
#include <mutex>

#include "sdk_endpoint.h"
#include "sdk_log.h"

namespace {
constexpr const char* kTag = "AAP_INPUT";
constexpr uint32_t kModule = kSdkInputModule;
// First pointer id of the gesture in progress, shared by all adapters.
std::atomic<uint32_t> g_pointer_id_base{0};

// The ids given to the fingers of the gesture in progress, so that each
// keeps its id while it is down. A finger is its controller id and, should
// the controller give two fingers one id, its rank among them.
struct Finger {
  uint32_t raw;
  uint32_t rank;
  // The id last sent for this finger. It is reused for as long as the finger appears in each
  // following event.
  uint32_t sent;
};
// Finger table of the gesture in progress. The lock guards both members, because every adapter
// works on the one g_gesture. Only the first count entries are meaningful.
struct Gesture {
  std::mutex lock;
  Finger fingers[AAP_MAX_TOUCH_POINTERS];
  uint32_t count = 0;
};
Gesture g_gesture;

// Rewrites the ids of the record for the phone. An id at or above the
// gesture's first id is sent relative to it, as long as no other finger
// holds that value; any other (a finger the controller numbered below the
// first, or a clash) gets the lowest value no finger of the event holds,
// never a wrapped one.
void assign_pointer_ids(AAP_TouchEvent* event, uint32_t count, uint32_t base, bool begins) {
  // Held for the whole function, so matching against the table and replacing it form one step for
  // adapters that report at the same time.
  std::lock_guard<std::mutex> l(g_gesture.lock);
  // A new gesture forgets leftover fingers, so an id reused by the controller isn't matched to an
  // earlier touch.
  if (begins) g_gesture.count = 0;
  Finger now[AAP_MAX_TOUCH_POINTERS];
  bool known[AAP_MAX_TOUCH_POINTERS] = {};
  // Tests known[j] first because sent isn't set until then. Fingers still waiting for an id
  // therefore never block a value.
  auto taken = [&](uint32_t value) {
    for (uint32_t j = 0; j < count; j++)
      if (known[j] && now[j].sent == value) return true;
    return false;
  };
  // Fingers already down keep their ids.
  for (uint32_t i = 0; i < count; i++) {
    now[i].raw = event->pointer_ids[i];
    now[i].rank = 0;
    // Rank counts earlier entries with the same raw id: raw ids 3, 3 get ranks 0 and 1. With base
    // 3 and both new, the first is sent as 0 and the second, finding 0 taken, as 1.
    for (uint32_t j = 0; j < i; j++)
      if (now[j].raw == now[i].raw) now[i].rank++;
    for (uint32_t k = 0; k < g_gesture.count; k++) {
      const Finger& f = g_gesture.fingers[k];
      if (f.raw == now[i].raw && f.rank == now[i].rank) {
        now[i].sent = f.sent;
        known[i] = true;
        break;
      }
    }
  }
  // New fingers are numbered in a second pass, once all held ids are known. In a single pass, a
  // new finger listed first could take the id of one already down. Example: 7 starts the gesture
  // and is sent as 0; 5 joins, is below the base, finds 0 taken and gets 1; 8 joins, its 8 - 7 = 1
  // is taken, so it gets 2.
  for (uint32_t i = 0; i < count; i++) {
    if (known[i]) continue;
    uint32_t value = now[i].raw - base;
    if (now[i].raw < base || taken(value)) {
      // The search ends within count steps, since the other fingers of the event hold fewer than
      // count values.
      value = 0;
      while (taken(value)) value++;
    }
    now[i].sent = value;
    known[i] = true;
  }
  // Only the fingers of this event stay down.
  for (uint32_t i = 0; i < count; i++) {
    // The caller's record is overwritten. Passing the same record in again would treat the sent
    // ids as controller ids.
    event->pointer_ids[i] = now[i].sent;
    g_gesture.fingers[i] = now[i];
  }
  g_gesture.count = count;
}

uint64_t now_ns() { return static_cast<uint64_t>(hu_clock_monotonic_ns()); }

// Needs an action from 1 to 5, as the table is indexed by action - 1; for example, 4 becomes 5.
// onTouchEvent checks the range before calling.
int map_action(uint32_t action) {
  static const int kCodes[] = {0, 1, 2, 5, 6};
  return kCodes[action - 1];
}
}  // namespace

// Gives 0 once a gesture has ended, which can't be told apart from a gesture whose first id is 0.
uint32_t AAPInputSource::pointer_id_base() { return g_pointer_id_base.load(); }

// The receiver must not be null: its router is taken here to build the endpoint.
AAPInputSource::AAPInputSource(const proj::shared_ptr<proj::ProjReceiver>& receiver,
                               uint8_t service_id)
    : receiver_(receiver), endpoint_(new proj::InputSource(&receiver->router(), service_id)) {}

AAPInputSource::~AAPInputSource() {
  // The flag is copied out in its own scope because shutdown() takes lock_ itself, so the lock has
  // to be released before that call.
  bool running;
  {
    proj::Autolock l(lock_);
    running = running_;
  }
  if (running) shutdown();
  // The release needs receiver_, so the reference is dropped only afterwards.
  sdk_release_endpoint(receiver_, endpoint_);
  receiver_.reset();
}

// All three info pointers are required, even for device kinds not listed. A null kinds skips the
// device setup but still registers the endpoint. The result is that of the registration alone; a
// rejected device is only logged.
bool AAPInputSource::init(int display_width, int display_height, unsigned device_count,
                          const AAP_InputDevType* kinds, const AAP_TouchScreenInfo* touch_screen,
                          const AAP_TouchPadInfo* touch_pad, const AAP_KeyInfo* keys) {
  SDK_LOG(4, kModule, kTag, "Creating new input source\n");
  if (touch_screen == nullptr || touch_pad == nullptr || keys == nullptr) {
    SDK_LOG(1, kModule, kTag, "Invalid params. psTouchScreenInfo=%p, psTouchPadInfo=%p, psKeyInfo=%p\n",
            static_cast<const void*>(touch_screen), static_cast<const void*>(touch_pad),
            static_cast<const void*>(keys));
    return false;
  }
  touch_width_ = display_width;
  touch_height_ = display_height;
  int ts_type = 0;
  for (unsigned i = 0; i < device_count && kinds != nullptr; i++) {
    switch (kinds[i]) {
      case AAP_INPUT_DEV_TOUCH_SCREEN:
        SDK_LOG(3, kModule, kTag, "Registering touch screen\n");
        if (touch_screen->type == AAP_TOUCH_SCREEN_TYPE_CAPACITIVE)
          ts_type = proj::TOUCHSCREEN_CAPACITIVE;
        else if (touch_screen->type == AAP_TOUCH_SCREEN_TYPE_RESISTIVE)
          ts_type = proj::TOUCHSCREEN_RESISTIVE;
        internal_ = touch_screen->internal;
        if (internal_) {
          memcpy(device_path_, touch_screen->device_path, sizeof device_path_);
          // The whole buffer is copied as it stands, so the last byte is forced to zero in case
          // the source fills it completely.
          device_path_[sizeof device_path_ - 1] = '\0';
        }
        if (ts_type != proj::TOUCHSCREEN_CAPACITIVE && ts_type != proj::TOUCHSCREEN_RESISTIVE)
          SDK_LOG(1, kModule, kTag, "Not registering touch screen.Wrong type %d\n", ts_type);
        else
          endpoint_->setTouchScreen(display_width, display_height, ts_type, touch_screen->secondary != 0);
        break;
      case AAP_INPUT_DEV_TOUCH_PAD: {
        SDK_LOG(3, kModule, kTag, "Registering touch pad\n");
        int s = static_cast<int>(touch_pad->sensitivity);
        // An out-of-range value becomes 5 rather than the nearest limit, so 0 and 42 both give 5.
        // updateTouchPadSensitivity() refuses such values instead.
        if (s < 1 || s > 10) s = 5;
        endpoint_->setTouchPad((int)touch_pad->width, (int)touch_pad->height, touch_pad->navigate_ui != 0,
                               (int)touch_pad->physical_width, (int)touch_pad->physical_height,
                               touch_pad->absolute_ui != 0, touch_pad->tap_as_select != 0, s);
        break;
      }
      case AAP_INPUT_DEV_KEYS: {
        SDK_LOG(3, kModule, kTag, "Registering %d key codes\n", (int)keys->num_keys);
        // Codes beyond AAP_MAX_KEY_CODES are dropped, though the log shows the requested number.
        uint32_t n = keys->num_keys < AAP_MAX_KEY_CODES ? keys->num_keys : AAP_MAX_KEY_CODES;
        for (uint32_t k = 0; k < n; k++) endpoint_->addSupportedKeyCode((int)keys->key_codes[k]);
        break;
      }
      default:
        SDK_LOG(1, kModule, kTag, "Received wrong type for : %d , %d", (int)i, (int)kinds[i]);
        break;
    }
  }
  // Comes after the loop so that the endpoint is registered with its devices already set up.
  bool ok = receiver_->registerService(endpoint_);
  if (ok) {
    SDK_LOG(3, kModule, kTag, "Successfully registered input endpoint\n");
  } else {
    SDK_LOG(1, kModule, kTag, "Failed to register input endpoint\n");
  }
  return ok;
}

// Returns 0 when the report was accepted and -1 otherwise. Errors set result instead of returning
// at once, so the end-of-gesture cleanup still runs.
int AAPInputSource::onTouchEvent(AAP_TouchEvent* event) {
  if (event == nullptr) {
    SDK_LOG(1, kModule, kTag, "Invalid touch event\n");
    return -1;
  }
  // Taken before any work, so waiting for the gesture lock doesn't shift the reported time.
  const uint64_t now = now_ns();
  const bool ends = event->action == 2;
  int result = 0;
  uint32_t count = event->num_pointers;
  // The finger arrays hold AAP_MAX_TOUCH_POINTERS entries, so a larger count must not reach
  // assign_pointer_ids().
  if (count > AAP_MAX_TOUCH_POINTERS) {
    SDK_LOG(1, kModule, kTag, "Invalid pointer count %u\n", count);
    result = -1;
  }
  if (result == 0) {
    // Action 1 starts a gesture. The base has to be stored before the ids are assigned, as they
    // are computed from it.
    if (event->action == 1) g_pointer_id_base.store(event->pointer_ids[0]);
    assign_pointer_ids(event, count, g_pointer_id_base.load(), event->action == 1);
    // The resolution only gates reporting; the coordinates are passed on unscaled. Ids are
    // assigned before this check, so the finger table follows the gesture even while reports are
    // refused.
    if (video_width_.load() <= 0 || video_height_.load() <= 0) {
      SDK_LOG(1, kModule, kTag, "Video resln not registered in input source\n");
      result = -1;
    }
  }
  // Must precede map_action(), where action 0 would index outside the table.
  if (result == 0 && (event->action < 1 || event->action > 5)) {
    SDK_LOG(1, kModule, kTag, "Invalid action\n");
    result = -1;
  }
  if (result == 0) {
    const int action = map_action(event->action);
    int r;
    if (event->device_type == AAP_INPUT_DEV_TOUCH_SCREEN) {
      r = endpoint_->reportTouch(now, (int)count, event->pointer_ids, event->x, event->y, action,
                                 (int)event->action_index);
      if (r != 0) {
        SDK_LOG(1, kModule, kTag, "Report touch failed %d\n", r);
        result = -1;
      }
    } else if (event->device_type == AAP_INPUT_DEV_TOUCH_PAD) {
      r = endpoint_->reportTouchPad(now, (int)count, event->pointer_ids, event->x, event->y, action,
                                    (int)event->action_index);
      if (r != 0) {
        SDK_LOG(1, kModule, kTag, "Report touch pad failed %d\n", r);
        result = -1;
      }
    } else {
      SDK_LOG(1, kModule, kTag, "Wrong input device type %d\n", (int)event->device_type);
      result = -1;
    }
  }
  // Cleared after the report, because the closing event still needs the ids of its fingers.
  if (ends) {
    g_pointer_id_base.store(0);
    std::lock_guard<std::mutex> l(g_gesture.lock);
    g_gesture.count = 0;
  }
  return result;
}

// Independent of touch state and video resolution. Any nonzero endpoint result is logged and
// returned as -1, as in the other key and axis methods below.
int AAPInputSource::onKeyEvent(uint32_t key_code, bool pressed, uint32_t meta_state) {
  int r = endpoint_->reportKey(now_ns(), key_code, pressed, meta_state);
  if (r != 0) {
    SDK_LOG(1, kModule, kTag, "Error reporting key event. iRetVal=%d\n", r);
    return -1;
  }
  return 0;
}

int AAPInputSource::onKeyLongPress(uint32_t key_code, uint32_t meta_state) {
  int r = endpoint_->reportKeyLongPress(now_ns(), key_code, meta_state);
  if (r != 0) {
    SDK_LOG(1, kModule, kTag, "Error reporting long key press. iRetVal=%d", r);
    return -1;
  }
  return 0;
}

int AAPInputSource::onRelativeEvent(uint32_t key_code, int delta) {
  int r = endpoint_->reportRelative(now_ns(), key_code, delta);
  if (r != 0) {
    SDK_LOG(1, kModule, kTag, "Error reporting relative event! %d\n", r);
    return -1;
  }
  return 0;
}

int AAPInputSource::onAbsoluteEvent(uint32_t key_code, int value) {
  int r = endpoint_->reportAbsolute(now_ns(), key_code, value);
  if (r != 0) {
    SDK_LOG(1, kModule, kTag, "Error reporting absolute event! %d\n", r);
    return -1;
  }
  return 0;
}

// Returns 0x101 for a value outside 1 to 10, with nothing changed, and -1 when the endpoint or the
// receiver refuses the update.
int AAPInputSource::updateTouchPadSensitivity(int sensitivity) {
  if (sensitivity < 1 || sensitivity > 10) {
    SDK_LOG(1, kModule, kTag, "Wrong touchpad sensitivity value %d\n", sensitivity);
    return 0x101;
  }
  int r = endpoint_->updateTouchPadUiSensitivity(sensitivity);
  if (r != 0) {
    SDK_LOG(1, kModule, kTag, "Error reporting TouchPad sensitivity. iRetVal=%d\n", r);
    return -1;
  }
  // The endpoint takes the new value first, then the receiver is told to update the service. If
  // this second step fails, the endpoint's value isn't rolled back.
  if (!receiver_->updateService(endpoint_)) {
    SDK_LOG(1, kModule, kTag, "Failed to update InputSource Endpoint\n");
    return -1;
  }
  return 0;
}

// Until a known resolution sets both sizes above zero, onTouchEvent() refuses touches. An unknown
// one keeps the previous sizes, and the closing log line shows those still in force.
void AAPInputSource::set_video_resolution(AAP_VideoResType resolution) {
  switch (resolution) {
    case AAP_VIDEO_RES_800x480:
      video_width_.store(800);
      video_height_.store(480);
      break;
    case AAP_VIDEO_RES_1280x720:
      video_width_.store(1280);
      video_height_.store(720);
      break;
    case AAP_VIDEO_RES_1920x1080:
      video_width_.store(1920);
      video_height_.store(1080);
      break;
    default:
      SDK_LOG(1, kModule, kTag, "Couldn't find proper resolution\n");
      break;
  }
  SDK_LOG(3, kModule, kTag, "Video resln set to %dX%d in input source\n", video_width_.load(),
          video_height_.load());
}

// Takes lock_, so the caller must not already hold it.
void AAPInputSource::shutdown() {
  proj::Autolock l(lock_);
  running_ = false;
  SDK_LOG(4, kModule, kTag, "Waiting for thread exit \n");
}
