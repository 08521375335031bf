/*
 * Passes the phone's call status to the application and sends the user's call actions back. An
 * incoming status is parsed in routeMessage and flattened by handlePhoneStatus into an array of
 * call structs for one callback. reportAction builds the reply, naming the call by number or id
 * where given.
 */
#include <proj/phone_status.h>
#include <proj/router.h>

#include <projproto/control.pb.h>
#include <projproto/endpoints.pb.h>
#include <projproto/services.pb.h>

#include <vector>

#include <hu/utf8.h>

#include "rxlog.h"

namespace proj {

void PhoneStatusEndpoint::handlePhoneStatus(const projproto::PhoneStatus& status) {
  if (!mCallbacks) return;
  std::vector<PhoneCallStruct> calls(static_cast<size_t>(status.calls_size()));
  for (int i = 0; i < status.calls_size(); i++) {
    const projproto::PhoneStatus_Call& c = status.calls(i);
    PhoneCallStruct& out = calls[static_cast<size_t>(i)];
    out.state = c.state();
    out.durationSeconds = c.call_duration_seconds();
    // Optional fields are copied only when present; otherwise the struct keeps its default value.
    if (c.has_caller_number()) out.callerNumber = c.caller_number();
    if (c.has_caller_id()) out.callerId = c.caller_id();
    if (c.has_caller_number_type()) out.callerNumberType = c.caller_number_type();
    if (c.has_caller_thumbnail()) out.thumbnail = c.caller_thumbnail();
  }
  PhoneStatusStruct s;
  // The struct points into the local vector, so the calls are valid only during the callback, and
  // the application must copy what it wants to keep. With no calls the pointer is null and the
  // count 0.
  s.calls = calls.empty() ? nullptr : calls.data();
  s.callCount = status.calls_size();
  // A status without signal strength reports 0.
  s.signalStrength = status.has_signal_strength() ? status.signal_strength() : 0;
  mCallbacks->phoneStatusCallback(s);
}

int PhoneStatusEndpoint::reportAction(const std::string& callerNumber, const std::string& callerId,
                                      uint32_t action) {
  if (!isValidInstrumentClusterAction(action)) return STATUS_INVALID_INPUT;
  projproto::PhoneStatusInput input;
  input.mutable_input()->set_action(
      static_cast<projproto::InstrumentClusterInput_InstrumentClusterAction>(action));
  // Empty strings leave the field absent. Others go through utf8_fix first, since protobuf text
  // fields are meant to hold valid UTF-8.
  if (!callerNumber.empty()) input.set_caller_number(hu::utf8_fix(callerNumber));
  if (!callerId.empty()) input.set_caller_id(hu::utf8_fix(callerId));
  sendMessage(PHONE_STATUS_MESSAGE_INPUT, input);
  return STATUS_SUCCESS;
}

MessageStatus PhoneStatusEndpoint::routeMessage(uint8_t /*channelId*/, uint16_t type,
                                                const shared_ptr<IoBuffer>& message) {
  if (type != PHONE_STATUS_MESSAGE_STATUS) return STATUS_UNEXPECTED_MESSAGE;
  projproto::PhoneStatus status;
  PARSE_OR_UNEXPECTED(status, message->raw() + 2, message->length() - 2);
  handlePhoneStatus(status);
  return STATUS_SUCCESS;
}

void PhoneStatusEndpoint::addDiscoveryInfo(projproto::ServiceDiscoveryResponse* response) {
  projproto::Service* s = response->add_services();
  s->set_id(serviceId());
  s->mutable_phone_status_service();
}

}  // namespace proj
