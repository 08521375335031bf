// Phone status adapter: the phone's call states packed flat for the
// application, and the application's call-control actions to the phone.
#include <aap/aap_advance_controller.h>
#include <aap/aap_phone_status.h>

#include <cstring>
#include <new>
#include <string>

#include "sdk_endpoint.h"
#include "sdk_log.h"

namespace {
constexpr uint32_t kModule = 8;
#define PLOG(level, ...) SDK_LOG((level), kModule, "ADV_PH", __VA_ARGS__)
#define CLOG(level, ...) SDK_LOG((level), kModule, "AC_PH_CB", __VA_ARGS__)

// Inclusive range of accepted actions; send_ph_action shifts them so that 0xD00 reaches the phone
// as 1 and 0xD06 as 7.
constexpr AAP_ActionType kFirstAction = 0xD00;
constexpr AAP_ActionType kLastAction = 0xD06;

// Writes at the cursor and moves it on by 4. There is no bounds check: the caller must have grown
// the packet beforehand.
void put_word(uint8_t* p, uint32_t* at, uint32_t v) {
  memcpy(p + *at, &v, 4);
  *at += 4;
}
// Length word, then the bytes without a terminator. "555" takes 7 bytes; an empty string takes
// just its zero length.
void put_text(uint8_t* p, uint32_t* at, const std::string& s) {
  put_word(p, at, static_cast<uint32_t>(s.size()));
  if (!s.empty()) memcpy(p + *at, s.data(), s.size());
  *at += static_cast<uint32_t>(s.size());
}
}  // namespace

AAPPhoneStatus::AAPPhoneStatus(const proj::shared_ptr<proj::ProjReceiver>& receiver)
    : mReceiver(receiver) {}

// Releases the endpoint while the receiver and callbacks are still held, then drops those two.
AAPPhoneStatus::~AAPPhoneStatus() {
  sdk_release_endpoint(mReceiver, mEndpoint);
  mCallbacks.reset();
  mReceiver.reset();
}

// Returns 0 once the endpoint is registered, -1 otherwise. A repeated call releases the previous
// endpoint before creating its replacement.
int AAPPhoneStatus::phone_status_init(AAPAdvanceControllerCb* callbacks) {
  if (!mReceiver) {
    PLOG(1, "ProjReceiver Object is NULL\n");
    return -1;
  }
  mCallbacks = proj::shared_ptr<PhoneStatusCallbacks>(new (std::nothrow) PhoneStatusCallbacks(callbacks));
  if (!mCallbacks) {
    PLOG(1, "PhoneStatusCallbacks instantiation failed\n");
    return -1;
  }
  sdk_release_endpoint(mReceiver, mEndpoint);
  mEndpoint = new (std::nothrow) proj::PhoneStatusEndpoint(&mReceiver->router());
  if (mEndpoint == nullptr) {
    PLOG(1, "Couldn't instantiate PhoneStatusEndpoint\n");
    return -1;
  }
  mEndpoint->registerCallbacks(mCallbacks);
  if (mReceiver->registerService(mEndpoint)) {
    PLOG(3, "Successfully registered Phone status end point\n");
    return 0;
  }
  PLOG(1, "Failed to register Phone status\n");
  return -1;
}

// Returns 0 only if the endpoint accepted the action. Null number or id is sent as an empty
// string. The 0x101 for an invalid action goes to the log; the caller sees -1.
int AAPPhoneStatus::send_ph_action(char* caller_number, char* caller_id, AAP_ActionType action) {
  int r = 0;
  if (action < kFirstAction || action > kLastAction) {
    PLOG(1, "Wrong action received %d\n", static_cast<int>(action));
    r = 0x101;
  } else if (mEndpoint != nullptr) {
    PLOG(3, "Reporting an action\n");
    const int rr = mEndpoint->reportAction(caller_number ? caller_number : "", caller_id ? caller_id : "",
                                           action - (kFirstAction - 1));
    if (rr == 0) {
      PLOG(3, "Reported the action successfully.\n");
      return 0;
    }
    PLOG(1, "Reporting ph action failed. %d\n", rr);
    return -1;
  }
  PLOG(1, "Reporting ph action failed %d\n", r);
  return -1;
}

// Packs the status into one block: total length, call count, signal strength, then for each call
// its state, number, id, number type, thumbnail and duration. The block grows call by call, and
// the application gets it only when complete.
void PhoneStatusCallbacks::phoneStatusCallback(const proj::PhoneStatusStruct& status) {
  CLOG(3, "Phone status::NumCalls=%u, SignalStrength=%u\n", static_cast<unsigned>(status.callCount),
       static_cast<unsigned>(status.signalStrength));
  // A negative count or a null array is treated as no calls; the status is still sent, with its
  // signal strength.
  uint32_t calls = status.callCount > 0 ? static_cast<uint32_t>(status.callCount) : 0;
  if (status.calls == nullptr) calls = 0;
  if (calls > kAapPhoneStatusMaxCalls) {
    CLOG(2, "Got more calls %d than expected %d\n", static_cast<int>(calls),
         static_cast<int>(kAapPhoneStatusMaxCalls));
    calls = kAapPhoneStatusMaxCalls;
  }
  auto* packet = static_cast<uint8_t*>(omra_osal_mem_malloc(kAapPhoneStatusHeader));
  if (packet == nullptr) {
    CLOG(1, "Couldn't allocate mem for phone status\n");
    return;
  }
  // The first word is skipped for now, since the total isn't known until the last call is packed.
  uint32_t at = 4;
  put_word(packet, &at, calls);
  put_word(packet, &at, static_cast<uint32_t>(status.signalStrength));
  uint32_t total = kAapPhoneStatusHeader;
  for (uint32_t i = 0; i < calls; i++) {
    const proj::PhoneCallStruct& c = status.calls[i];
    // 24 covers a call's fixed words: state, four lengths and duration. Number "555" and id "Al"
    // with the rest empty add 24 + 3 + 2 = 29 bytes. The 64-bit sum lets the next line refuse a
    // size that a length word can't hold.
    const uint64_t grown = static_cast<uint64_t>(total) + 24 + c.callerNumber.size() + c.callerId.size() +
                           c.callerNumberType.size() + c.thumbnail.size();
    // The result goes into a separate pointer because a failed realloc leaves the old block
    // allocated, and it must still be freed. The cursor is an offset, so it stays valid if the
    // block moves.
    void* bigger = grown <= UINT32_MAX ? omra_osal_mem_realloc(packet, grown) : nullptr;
    if (bigger == nullptr) {
      CLOG(1, "Couldn't re - allocate mem for phone status\n");
      omra_osal_mem_free(packet);
      return;
    }
    packet = static_cast<uint8_t*>(bigger);
    total = static_cast<uint32_t>(grown);
    // A state the phone did not define is written as 0.
    const bool known = c.state >= 1 && c.state <= 6;
    put_word(packet, &at, known ? static_cast<uint32_t>(c.state) : 0u);
    if (known) CLOG(3, "Call State:%d\n", static_cast<int>(c.state));
    CLOG(4, "Caller_no. Len:%d\n", static_cast<int>(c.callerNumber.size()));
    if (!c.callerNumber.empty()) CLOG(3, "Caller number:%s\n", c.callerNumber.c_str());
    put_text(packet, &at, c.callerNumber);
    CLOG(4, "Caller_Id Len:%d\n", static_cast<int>(c.callerId.size()));
    if (!c.callerId.empty()) CLOG(3, "Caller Id:%s\n", c.callerId.c_str());
    put_text(packet, &at, c.callerId);
    CLOG(4, "Caller_no_type Len:%d\n", static_cast<int>(c.callerNumberType.size()));
    if (!c.callerNumberType.empty()) CLOG(3, "Caller number type:%s\n", c.callerNumberType.c_str());
    put_text(packet, &at, c.callerNumberType);
    CLOG(3, "Thumbnail Len:%d\n", static_cast<int>(c.thumbnail.size()));
    if (!c.thumbnail.empty()) CLOG(4, "Thumbnail:%s\n", c.thumbnail.c_str());
    put_text(packet, &at, c.thumbnail);
    put_word(packet, &at, static_cast<uint32_t>(c.durationSeconds));
    CLOG(3, "Call duration(secs):%d\n\n", static_cast<int>(c.durationSeconds));
  }
  // The cursor must end exactly at the computed size. A field added to the writes but not to the
  // 24 above, or the reverse, is caught here and the status is dropped.
  if (at != total) {
    CLOG(1, "Packet length mismatch\n");
    omra_osal_mem_free(packet);
    return;
  }
  // The total counts its own four bytes as well.
  memcpy(packet, &total, 4);
  if (mCallbacks != nullptr) {
    mCallbacks->ac_phone_status_cb(packet, total);
    CLOG(3, "Phone status callback called\n");
  } else {
    CLOG(1, "Couldn't forward the cb for phone status.\n");
  }
  // The packet is gone once the callback returns, so the application has to copy what it keeps.
  omra_osal_mem_free(packet);
}
