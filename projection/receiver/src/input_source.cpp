/*
 * Turns touch, key, relative and absolute input into InputReport messages and answers key binding
 * requests. A report method first checks that the touch device is configured or the key code is
 * bound, then fills a report that sendInputReport stamps and sends. Codes become bound through
 * handleKeyBindingRequest, which replaces mBoundKeyCodes under mBoundLock while reporting threads
 * may be reading it. The touch setters fill the fields that addDiscoveryInfo announces, so they
 * have to run before it.
 */
#include <proj/input_source.h>
#include <proj/router.h>

#include <projproto/control.pb.h>
#include <projproto/input.pb.h>
#include <projproto/services.pb.h>

#include "rxlog.h"

namespace proj {

namespace {
// Both ends are allowed: updateTouchPadUiSensitivity takes 1 and 10 and refuses 0 and 11.
constexpr int kMinSensitivity = 1;
constexpr int kMaxSensitivity = 10;
}  // namespace

void InputSource::setTouchScreen(int width, int height, int type, bool secondary) {
  // This flag both lets reportTouch through and adds the screen to the discovery response.
  mTouchScreen = true;
  mTouchScreenWidth = width;
  mTouchScreenHeight = height;
  mTouchScreenType = type;
  mSecondary = secondary;
}

void InputSource::setTouchPad(int width, int height, bool navigateUi, int physicalWidth,
                              int physicalHeight, bool absoluteUi, bool tapAsSelect,
                              int sensitivity) {
  mTouchPad = true;
  mTouchPadWidth = width;
  mTouchPadHeight = height;
  mNavigateUi = navigateUi;
  mPhysicalWidth = physicalWidth;
  mPhysicalHeight = physicalHeight;
  mAbsoluteUi = absoluteUi;
  mTapAsSelect = tapAsSelect;
  mSensitivity.store(sensitivity);
}

// Shared by reportTouch and reportTouchPad; touchPad picks which configured device must exist and
// which event of the report is filled. A count of zero is accepted even with null arrays and gives
// an event without pointers.
int InputSource::reportPointers(bool touchPad, uint64_t timestamp, int count,
                                const uint32_t pointerIds[], const uint32_t x[], const uint32_t y[],
                                int action, int actionIndex) {
  if (!(touchPad ? mTouchPad : mTouchScreen)) return STATUS_INVALID_INPUT;
  if (count > 0 && (pointerIds == nullptr || x == nullptr || y == nullptr)) {
    ALOGE("Touch report of %d pointers without coordinates", count);
    return STATUS_INVALID_INPUT;
  }
  projproto::InputReport report;
  // The mutable accessor also marks the event as present, so just the chosen one may be touched.
  projproto::TouchEvent* ev =
      touchPad ? report.mutable_touchpad_event() : report.mutable_touch_event();
  // The arrays run in parallel: with count 2, pointer 1 is built from x[1], y[1] and
  // pointerIds[1].
  for (int i = 0; i < count; i++) {
    projproto::TouchEvent_Pointer* p = ev->add_pointer_data();
    p->set_x(x[i]);
    p->set_y(y[i]);
    p->set_pointer_id(pointerIds[i]);
  }
  ev->set_action_index(static_cast<uint32_t>(actionIndex));
  ev->set_action(action);
  sendInputReport(timestamp, &report);
  return STATUS_SUCCESS;
}

int InputSource::reportTouch(uint64_t timestamp, int count, const uint32_t pointerIds[],
                             const uint32_t x[], const uint32_t y[], int action, int actionIndex) {
  return reportPointers(false, timestamp, count, pointerIds, x, y, action, actionIndex);
}

int InputSource::reportTouchPad(uint64_t timestamp, int count, const uint32_t pointerIds[],
                                const uint32_t x[], const uint32_t y[], int action,
                                int actionIndex) {
  return reportPointers(true, timestamp, count, pointerIds, x, y, action, actionIndex);
}

int InputSource::reportKey(uint64_t timestamp, uint32_t keyCode, bool pressed, uint32_t metaState) {
  return sendKey(timestamp, keyCode, pressed, false, metaState);
}

// A long press goes out as a key that is down with the long press mark set. No release is sent
// with it; that takes a reportKey call with pressed false.
int InputSource::reportKeyLongPress(uint64_t timestamp, uint32_t keyCode, uint32_t metaState) {
  return sendKey(timestamp, keyCode, true, true, metaState);
}

int InputSource::sendKey(uint64_t timestamp, uint32_t keyCode, bool pressed, bool longPress,
                         uint32_t metaState) {
  // The lock is held just for this lookup, so a binding that changes right afterwards does not
  // stop this key.
  if (!isBound(static_cast<int>(keyCode))) return STATUS_KEYCODE_NOT_BOUND;
  projproto::InputReport report;
  projproto::KeyEvent_Key* k = report.mutable_key_event()->add_keys();
  k->set_keycode(keyCode);
  k->set_down(pressed);
  k->set_metastate(metaState);
  k->set_longpress(longPress);
  sendInputReport(timestamp, &report);
  return STATUS_SUCCESS;
}

int InputSource::reportRelative(uint64_t timestamp, uint32_t keyCode, int delta) {
  // Relative and absolute codes share the one bound set with keys, so they too need a binding
  // request first.
  if (!isBound(static_cast<int>(keyCode))) return STATUS_KEYCODE_NOT_BOUND;
  projproto::InputReport report;
  projproto::RelativeEvent_Rel* r = report.mutable_relative_event()->add_data();
  r->set_keycode(keyCode);
  r->set_delta(delta);
  sendInputReport(timestamp, &report);
  return STATUS_SUCCESS;
}

int InputSource::reportAbsolute(uint64_t timestamp, uint32_t keyCode, int value) {
  if (!isBound(static_cast<int>(keyCode))) return STATUS_KEYCODE_NOT_BOUND;
  projproto::InputReport report;
  projproto::AbsoluteEvent_Abs* a = report.mutable_absolute_event()->add_data();
  a->set_keycode(keyCode);
  a->set_value(value);
  sendInputReport(timestamp, &report);
  return STATUS_SUCCESS;
}

bool InputSource::isBound(int keyCode) {
  Autolock l(mBoundLock);
  return mBoundKeyCodes.count(keyCode) != 0;
}

// Returns a copy made under the lock, so the caller can walk it while a new request replaces the
// set.
std::set<int> InputSource::boundKeyCodes() {
  Autolock l(mBoundLock);
  return mBoundKeyCodes;
}

int InputSource::updateTouchPadUiSensitivity(int sensitivity) {
  // A touch pad must have been configured first; a refused value leaves the current one in place.
  // The new value is stored without sending a message.
  if (!mTouchPad || sensitivity < kMinSensitivity || sensitivity > kMaxSensitivity) {
    return STATUS_INVALID_INPUT;
  }
  mSensitivity.store(sensitivity);
  return STATUS_SUCCESS;
}

void InputSource::sendInputReport(uint64_t timestamp, projproto::InputReport* report) {
  report->set_timestamp(timestamp);
  sendMessage(INPUT_MESSAGE_REPORT, *report);
}

MessageStatus InputSource::routeMessage(uint8_t /*channelId*/, uint16_t type,
                                        const shared_ptr<IoBuffer>& message) {
  // The type is already decoded, so its two bytes are skipped: a message of 10 bytes leaves a body
  // of 8. The message must hold at least those two bytes, as the length is unsigned.
  const uint8_t* body = message->raw() + 2;
  const uint32_t length = message->length() - 2;
  if (type == INPUT_MESSAGE_KEY_BINDING_REQUEST) {
    projproto::KeyBindingRequest req;
    PARSE_OR_UNEXPECTED(req, body, length);
    return handleKeyBindingRequest(req);
  }
  if (type == INPUT_MESSAGE_FEEDBACK) {
    projproto::InputFeedback fb;
    PARSE_OR_UNEXPECTED(fb, body, length);
    return handleInputFeedback(fb);
  }
  return STATUS_UNEXPECTED_MESSAGE;
}

// Binding is all or nothing. If 3 and 4 are supported and the request names 3 and 9, the answer is
// STATUS_KEYCODE_NOT_BOUND and the earlier binding stays, without 3 being added. An accepted
// request replaces the whole set, so an empty one unbinds everything.
MessageStatus InputSource::handleKeyBindingRequest(const projproto::KeyBindingRequest& request) {
  int32_t status = STATUS_SUCCESS;
  for (int code : request.keycodes()) {
    // The loop goes on after a miss so that each unsupported code is logged.
    if (mSupportedKeyCodes.count(code) == 0) {
      ALOGW("Key binding request for unsupported key code %d", code);
      status = STATUS_KEYCODE_NOT_BOUND;
    }
  }
  if (status == STATUS_SUCCESS) {
    // The set is built before locking, and duplicate codes collapse in it. After the swap it holds
    // the old codes, which are freed once the lock, declared later, has been released.
    std::set<int> bound(request.keycodes().begin(), request.keycodes().end());
    Autolock l(mBoundLock);
    mBoundKeyCodes.swap(bound);
  }
  projproto::KeyBindingResponse resp;
  resp.set_status(status);
  sendMessage(INPUT_MESSAGE_KEY_BINDING_RESPONSE, resp);
  // A refusal travels in the response; the request itself was still handled, hence success here.
  return STATUS_SUCCESS;
}

MessageStatus InputSource::handleInputFeedback(const projproto::InputFeedback& feedback) {
  // The accepted events are the same ones addDiscoveryInfo announces.
  if (mFeedbackEvents.count(feedback.event()) == 0) return STATUS_UNEXPECTED_MESSAGE;
  return STATUS_SUCCESS;
}

void InputSource::addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) {
  projproto::Service* s = response->add_services();
  s->set_id(serviceId());
  projproto::InputSourceService* in = s->mutable_input_source_service();
  // These are the codes a binding request is checked against, so the other side learns here what
  // it may bind.
  for (int code : mSupportedKeyCodes) in->add_keycodes_supported(code);
  if (mTouchScreen) {
    projproto::InputSourceService_TouchScreen* t = in->add_touchscreen();
    t->set_width(mTouchScreenWidth);
    t->set_height(mTouchScreenHeight);
    t->set_type(mTouchScreenType);
    t->set_is_secondary(mSecondary);
  }
  if (mTouchPad) {
    projproto::InputSourceService_TouchPad* t = in->add_touchpad();
    t->set_width(mTouchPadWidth);
    t->set_height(mTouchPadHeight);
    t->set_ui_navigation(mNavigateUi);
    t->set_physical_width(mPhysicalWidth);
    t->set_physical_height(mPhysicalHeight);
    t->set_ui_absolute(mAbsoluteUi);
    t->set_tap_as_select(mTapAsSelect);
    t->set_sensitivity(mSensitivity.load());
  }
  for (int e : mFeedbackEvents) in->add_feedback_events_supported(e);
}

}  // namespace proj
