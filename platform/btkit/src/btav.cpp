// AV profile of the kit: the capability-element walk and check.
#include <ovk/btav.h>

// Finds the next element whose category matches, starting at *position. On a match *position moves
// past that element, so repeated calls walk the list; on null it stays put.
extern "C" const uint8_t* OvkBtAvNextServiceCapability(const uint8_t* elements, uint16_t length,
                                                       uint16_t* position, uint16_t category) {
  if (!elements || !position) return nullptr;
  uint32_t at = *position;
  while (at + 2 <= length) {
    // An element is a category byte, a length byte and the body: at 4 with length 6, next is 12.
    uint32_t next = at + 2 + elements[at + 1];
    if (next > length) return nullptr;  // cut short: nothing past the buffer
    if (category == OVK_AVDTP_ANY_CATEGORY || elements[at] == category) {
      *position = (uint16_t)next;
      return elements + at;
    }
    at = next;
  }
  return nullptr;
}

// Returns 0 or an AVDTP error code. Length is checked first, so the switch only sees an element
// that lies whole within available. Codec and protection bodies are not inspected.
extern "C" uint8_t OvkBtAvValidateServiceCapability(const uint8_t* element, uint16_t available) {
  if (!element || available < 2 || element[1] + 2u > available)
    return OVK_AVDTP_BAD_PAYLOAD_FORMAT;
  switch (element[0]) {
    case OVK_AVDTP_MEDIA_TRANSPORT:
      return element[1] ? OVK_AVDTP_BAD_MEDIA_TRANSPORT_FORMAT : 0;
    case OVK_AVDTP_REPORTING:
    case OVK_AVDTP_RECOVERY:
    case OVK_AVDTP_HEADER_COMPRESSION:
    case OVK_AVDTP_MULTIPLEXING:
      return OVK_AVDTP_UNSUPPORTED_CONFIGURATION;
    case OVK_AVDTP_CONTENT_PROTECTION:
    case OVK_AVDTP_MEDIA_CODEC:
    case OVK_AVDTP_DELAY_REPORTING:
      return 0;
    default:
      return OVK_AVDTP_BAD_SERV_CATEGORY;
  }
}
