#pragma once
// The head unit's user input to the phone: touch screen, touch pad, keys,
// long presses, rotary (relative) and knob (absolute) events. Key-like events
// go out only for codes the phone has bound.
#include <atomic>
#include <cstdint>
#include <set>

#include <proj/endpoint.h>
#include <proj/kit.h>
#include <proj/shared_ptr.h>
#include <proj/status.h>

namespace projproto {
class InputReport;
class KeyBindingRequest;
class InputFeedback;
}  // namespace projproto

namespace proj {

enum : uint16_t {
  INPUT_MESSAGE_REPORT = 0x8001,
  INPUT_MESSAGE_KEY_BINDING_REQUEST = 0x8002,
  INPUT_MESSAGE_KEY_BINDING_RESPONSE = 0x8003,
  INPUT_MESSAGE_FEEDBACK = 0x8004,
};

// Touch screen type.
enum : int { TOUCHSCREEN_CAPACITIVE = 1, TOUCHSCREEN_RESISTIVE = 2 };

class InputSource : public ProtocolEndpointBase {
 public:
  InputSource(MessageRouter* router, uint8_t serviceId)
      : ProtocolEndpointBase(router, serviceId, false) {}

  // Device description, filled before the endpoint is registered.
  void setTouchScreen(int width, int height, int type, bool secondary);
  void setTouchPad(int width, int height, bool navigateUi, int physicalWidth, int physicalHeight,
                   bool absoluteUi, bool tapAsSelect, int sensitivity);
  void addSupportedKeyCode(int keyCode) { mSupportedKeyCodes.insert(keyCode); }

  int reportTouch(uint64_t timestamp, int count, const uint32_t pointerIds[], const uint32_t x[],
                  const uint32_t y[], int action, int actionIndex);
  int reportTouchPad(uint64_t timestamp, int count, const uint32_t pointerIds[], const uint32_t x[],
                     const uint32_t y[], int action, int actionIndex);
  int reportKey(uint64_t timestamp, uint32_t keyCode, bool pressed, uint32_t metaState);
  int reportKeyLongPress(uint64_t timestamp, uint32_t keyCode, uint32_t metaState);
  int sendKey(uint64_t timestamp, uint32_t keyCode, bool pressed, bool longPress,
              uint32_t metaState);
  int reportRelative(uint64_t timestamp, uint32_t keyCode, int delta);
  int reportAbsolute(uint64_t timestamp, uint32_t keyCode, int value);
  bool isBound(int keyCode);
  // The caller then has the receiver announce the changed service.
  int updateTouchPadUiSensitivity(int sensitivity);
  void sendInputReport(uint64_t timestamp, projproto::InputReport* report);

  MessageStatus routeMessage(uint8_t channelId, uint16_t type,
                             const shared_ptr<IoBuffer>& message) override;
  MessageStatus handleKeyBindingRequest(const projproto::KeyBindingRequest& request);
  MessageStatus handleInputFeedback(const projproto::InputFeedback& feedback);
  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) override;

  bool hasTouchScreen() const { return mTouchScreen; }
  bool hasTouchPad() const { return mTouchPad; }
  int touchPadSensitivity() const { return mSensitivity.load(); }
  std::set<int> boundKeyCodes();

 private:
  int reportPointers(bool touchPad, uint64_t timestamp, int count, const uint32_t pointerIds[],
                     const uint32_t x[], const uint32_t y[], int action, int actionIndex);

  bool mTouchScreen = false;
  int mTouchScreenWidth = 0;
  int mTouchScreenHeight = 0;
  int mTouchScreenType = 0;
  bool mSecondary = false;

  bool mTouchPad = false;
  int mTouchPadWidth = 0;
  int mTouchPadHeight = 0;
  bool mNavigateUi = false;
  int mPhysicalWidth = 0;
  int mPhysicalHeight = 0;
  bool mAbsoluteUi = false;
  bool mTapAsSelect = false;
  // Changed on session threads while the reader thread may describe it.
  std::atomic<int> mSensitivity{0};

  std::set<int> mSupportedKeyCodes;
  // Written on the reader thread, read on session threads.
  ProjMutex mBoundLock;
  std::set<int> mBoundKeyCodes;
  // Nothing in this system adds feedback events, so every feedback message
  // is answered as unexpected.
  std::set<int> mFeedbackEvents;
};

}  // namespace proj
