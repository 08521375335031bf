// Bounded text copy and the code-to-name functions.
#include <aap/aap_transport.h>
#include <aap/aap_util.h>
#include <hu/utf8.h>

#include <cstdio>
#include <cstring>

#include "sdk_log.h"

// Copies at most uiDstSize - 1 bytes, puts the terminator behind them and returns the count
// without it. With a size of 8, a length of 5 is copied whole and the terminator goes to index 5;
// a length of 8 leaves no room for it, so the text is cut to 7 bytes or fewer, or refused when
// uiRefuse is exactly 1. A return of 0 covers bad pointers, refusal and empty text alike, and
// pcDst is then not written at all, so the caller can't count on finding an empty string there.
extern "C" uint32_t aap_util_buffer_copy(char* pcDst, const char* pcSrc, uint32_t uiSrcLen,
                                         uint32_t uiDstSize, uint8_t uiRefuse) {
  if (!pcSrc || !pcDst) {
    SDK_LOG(1, kSdkUtilModule, "AAP_BUFF", "Invalid parameters %p: %p", (const void*)pcSrc,
            (void*)pcDst);
    return 0;
  }
  uint32_t n;
  if (uiSrcLen < uiDstSize) {
    n = uiSrcLen;
  } else {
    SDK_LOG(2, kSdkUtilModule, "AAP_BUFF", "Got more length %u than expected %u", uiSrcLen, uiDstSize);
    if (uiRefuse == 1) {
      SDK_LOG(1, kSdkUtilModule, "AAP_BUFF", "Not copying data");
      return 0;
    }
    // A destination without room even for the terminator gets nothing.
    if (uiDstSize == 0) return 0;
    // Never half a character: the text stays UTF-8.
    n = static_cast<uint32_t>(hu_utf8_cut(pcSrc, uiSrcLen, uiDstSize - 1));
  }
  if (n != 0) {
    memcpy(pcDst, pcSrc, n);
    pcDst[n] = '\0';
  }
  return n;
}

// Unlike aap_util_buffer_copy it has no refusal and sends text of every length through the UTF-8
// repair, not just text that is too long. The source is given by pointer and length, so it needs
// no terminator.
extern "C" uint32_t aap_util_text_copy(char* pcDst, const char* pcSrc, uint32_t uiSrcLen, uint32_t uiDstSize) {
  if (!pcSrc || !pcDst) {
    SDK_LOG(1, kSdkUtilModule, "AAP_BUFF", "Invalid parameters %p: %p", (const void*)pcSrc, (void*)pcDst);
    return 0;
  }
  // Only a warning: the copy goes on, and the repair is given uiDstSize as its bound.
  if (uiSrcLen >= uiDstSize)
    SDK_LOG(2, kSdkUtilModule, "AAP_BUFF", "Got more length %u than expected %u", uiSrcLen, uiDstSize);
  // A NUL inside the text would end it in the field: U+FFFD.
  return static_cast<uint32_t>(hu_utf8_fix_field(pcSrc, uiSrcLen, pcDst, uiDstSize));
}

// Repairs a fixed-size field in place, with pcField as both source and destination, and returns
// the length of the text kept. strnlen stops at uiSize, so a field filled to its last byte without
// a terminator is not read past its end.
extern "C" uint32_t aap_util_text_end(char* pcField, uint32_t uiSize) {
  if (pcField == nullptr || uiSize == 0) return 0;
  // A field without its NUL may end inside its last character (its text
  // ran on): the repair leaves that character out, then cuts between
  // characters before the last byte.
  const size_t keep = hu_utf8_fix(pcField, strnlen(pcField, uiSize), pcField, uiSize);
  // Clears everything behind the text and not just one byte, so nothing of an earlier, longer text
  // stays in the field. In a field of 8 whose text is cut to 3 bytes, indexes 3 to 7 become 0.
  memset(pcField + keep, 0, uiSize - keep);
  return static_cast<uint32_t>(keep);
}

namespace {

// Every name buffer must have at least this size, since lookup and its callers get a bare pointer
// and write up to kNameLen bytes without knowing the real length.
constexpr size_t kNameLen = 128;

// One table row. name points to a string literal, so rows own nothing and stay valid for the whole
// run.
struct Name {
  uint32_t code;
  const char* name;
};

// Copies the name of code into buf (zero-filled first); false when code is
// not in the table.
template <size_t N>
bool lookup(const Name (&table)[N], uint32_t code, char* buf) {
  // Clearing comes before the search, so a miss leaves an empty string and not the name from the
  // previous call; name_or_warn depends on that for what it returns.
  memset(buf, 0, kNameLen);
  for (const Name& n : table) {
    if (n.code == code) {
      snprintf(buf, kNameLen, "%s", n.name);
      return true;
    }
  }
  return false;
}

// Audio, video and navigation requests share one table, so their codes must differ from one
// another for the names to be right: the search takes the first match. A code missing here comes
// out as WRONG_STREAM_REQUEST.
const Name kStreamReq[] = {
    {AAP_STREAM_FOCUS_REQ_NONE, "AAP_STREAM_FOCUS_REQ_NONE"},
    {AAP_AUDIO_STREAM_FOCUS_REQ_GAIN, "AAP_AUDIO_STREAM_FOCUS_REQ_GAIN"},
    {AAP_AUDIO_STREAM_FOCUS_REQ_GAIN_TRANSIENT, "AAP_AUDIO_STREAM_FOCUS_REQ_GAIN_TRANSIENT"},
    {AAP_AUDIO_STREAM_FOCUS_REQ_GAIN_TRANSIENT_MAY_DUCK,
     "AAP_AUDIO_STREAM_FOCUS_REQ_GAIN_TRANSIENT_MAY_DUCK"},
    {AAP_AUDIO_STREAM_FOCUS_REQ_LOSS, "AAP_AUDIO_STREAM_FOCUS_REQ_LOSS"},
    {AAP_VIDEO_STREAM_FOCUS_REQ_GAIN, "AAP_VIDEO_STREAM_FOCUS_REQ_GAIN"},
    {AAP_VIDEO_STREAM_FOCUS_REQ_LOSS, "AAP_VIDEO_STREAM_FOCUS_REQ_LOSS"},
    {AAP_VIDEO_STREAM_FOCUS_REQ_LOSS_TRANSIENT, "AAP_VIDEO_STREAM_FOCUS_REQ_LOSS_TRANSIENT"},
    {AAP_NAVIGATION_STREAM_FOCUS_REQ_GAIN, "AAP_NAVIGATION_STREAM_FOCUS_REQ_GAIN"},
    {AAP_NAVIGATION_STREAM_FOCUS_REQ_LOSS, "AAP_NAVIGATION_STREAM_FOCUS_REQ_LOSS"},
};

const Name kStreamState[] = {
    {AAP_STREAM_STATE_NONE, "AAP_STREAM_STATE_NONE"},
    {AAP_AUDIO_STATE_GAIN, "AAP_AUDIO_STATE_GAIN"},
    {AAP_AUDIO_STATE_GAIN_TRANSIENT, "AAP_AUDIO_STATE_GAIN_TRANSIENT"},
    {AAP_AUDIO_STATE_GAIN_TRANSIENT_GUIDANCE_ONLY, "AAP_AUDIO_STATE_GAIN_TRANSIENT_GUIDANCE_ONLY"},
    {AAP_AUDIO_STATE_GAIN_MEDIA_ONLY, "AAP_AUDIO_STATE_GAIN_MEDIA_ONLY"},
    {AAP_AUDIO_STATE_LOSS_TRANSIENT_CAN_DUCK, "AAP_AUDIO_STATE_LOSS_TRANSIENT_CAN_DUCK"},
    {AAP_AUDIO_STATE_LOSS, "AAP_AUDIO_STATE_LOSS"},
    {AAP_AUDIO_STATE_LOSS_TRANSIENT, "AAP_AUDIO_STATE_LOSS_TRANSIENT"},
    {AAP_VIDEO_STATE_PROJECTION, "AAP_VIDEO_STATE_PROJECTION"},
    {AAP_VIDEO_STATE_NATIVE, "AAP_VIDEO_STATE_NATIVE"},
    {AAP_VIDEO_STATE_NATIVE_TRANSIENT, "AAP_VIDEO_STATE_NATIVE_TRANSIENT"},
    {AAP_NAVIGATION_STATE_PROJECTION, "AAP_NAVIGATION_STATE_PROJECTION"},
    {AAP_NAVIGATION_STATE_NATIVE, "AAP_NAVIGATION_STATE_NATIVE"},
};

const Name kStreamType[] = {
    {AAP_STREAM_NONE, "AAP_STREAM_NONE"},
    {AAP_STREAM_VIDEO, "AAP_STREAM_VIDEO"},
    {AAP_AUDIO_STREAM, "AAP_AUDIO_STREAM"},
    {AAP_AUDIO_STREAM_GUIDANCE, "AAP_AUDIO_STREAM_GUIDANCE"},
    {AAP_AUDIO_STREAM_MEDIA, "AAP_AUDIO_STREAM_MEDIA"},
    {AAP_AUDIO_STREAM_SYSTEM, "AAP_AUDIO_STREAM_SYSTEM"},
    {AAP_AUDIO_STREAM_VOICE, "AAP_AUDIO_STREAM_VOICE"},
    {AAP_AUDIO_STREAM_MICROPHONE, "AAP_AUDIO_STREAM_MICROPHONE"},
    {AAP_AUDIO_STREAM_LEGACY_IN_CALL, "AAP_AUDIO_STREAM_LEGACY_IN_CALL"},
    {AAP_STREAM_NAVIGATION, "AAP_STREAM_NAVIGATION"},
};

// A new event needs a row here for get_comm_event_type to name it. Nothing checks this at build
// time: a code without a row gives an empty name and a warning at run time.
const Name kEventType[] = {
    {E_AAP_EVENT_INVALID, "E_AAP_EVENT_INVALID"},
    {E_AAP_EVENT_SESSION_STATUS, "E_AAP_EVENT_SESSION_STATUS"},
    {E_AAP_NOTIFICATION_CB, "E_AAP_NOTIFICATION_CB"},
    {E_AAP_BT_PAIRING_REQ_CB, "E_AAP_BT_PAIRING_REQ_CB"},
    {E_AAP_EVENT_MEDIA_PLAYBACK_INFO_CB, "E_AAP_EVENT_MEDIA_PLAYBACK_INFO_CB"},
    {E_AAP_EVENT_MEDIA_PLAYBACK_METADATA_CB, "E_AAP_EVENT_MEDIA_PLAYBACK_METADATA_CB"},
    {E_AAP_EVENT_MEDIA_BROWSING_CB, "E_AAP_EVENT_MEDIA_BROWSING_CB"},
    {E_AAP_EVENT_PH_STATUS_CB, "E_AAP_EVENT_PH_STATUS_CB"},
    {E_AAP_EVENT_PROJECTION, "E_AAP_EVENT_PROJECTION"},
    {E_AAP_EVENT_AUDIO_STATE, "E_AAP_EVENT_AUDIO_STATE"},
    {E_AAP_EVENT_STREAM_REQUEST, "E_AAP_EVENT_STREAM_REQUEST"},
    {E_AAP_EVENT_VEC_DATA_CB, "E_AAP_EVENT_VEC_DATA_CB"},
    {E_AAP_EVENT_NAV_DATA_CB, "E_AAP_EVENT_NAV_DATA_CB"},
    {E_AAP_NATIVE_APP_EVENT, "E_AAP_NATIVE_APP_EVENT"},
    {E_AAP_EVENT_DEVICE_READY, "E_AAP_EVENT_DEVICE_READY"},
    {E_AAP_TRANS_COMM_ERROR, "E_AAP_TRANS_COMM_ERROR"},
    {E_AAP_EVENT_ERROR, "E_AAP_EVENT_ERROR"},
    {E_AAP_HAS_STOPPED, "E_AAP_HAS_STOPPED"},
    {E_AAP_BATTERY_STATUS_CB, "E_AAP_BATTERY_STATUS_CB"},
    {E_AAP_CAR_CONNECTED_DEVICE_REQ_CB, "E_AAP_CAR_CONNECTED_DEVICE_REQ_CB"},
    {E_AAP_USER_SWITCH_REQ_CB, "E_AAP_USER_SWITCH_REQ_CB"},
    {E_AAP_BT_AUTH_STATUS_CB, "E_AAP_BT_AUTH_STATUS_CB"},
    {E_AAP_EVENT_BUGREPORT_REQ, "E_AAP_EVENT_BUGREPORT_REQ"},
};

const Name kReqType[] = {
    {E_AAP_REQ_INVALID, "E_AAP_REQ_INVALID"},
    {E_AAP_REQ_CREATE_SESSION, "E_AAP_REQ_CREATE_SESSION"},
    {E_AAP_REQ_START_SESSION, "E_AAP_REQ_START_SESSION"},
    {E_AAP_REQ_STOP_SESSION, "E_AAP_REQ_STOP_SESSION"},
    {E_AAP_REQ_DESTROY_SESSION, "E_AAP_REQ_DESTROY_SESSION"},
    {E_AAP_REQ_AAP_SUPPORTED_DEV, "E_AAP_REQ_AAP_SUPPORTED_DEV"},
    {E_AAP_REQ_READY_TO_SWITCH, "E_AAP_REQ_READY_TO_SWITCH"},
    {E_AAP_REQ_SET_ATTRIBUTES, "E_AAP_REQ_SET_ATTRIBUTES"},
    {E_AAP_REQ_SET_CERT_VERIFICATION_TIME, "E_AAP_REQ_SET_CERT_VERIFICATION_TIME"},
    {E_AAP_REQ_DEV_CONN_STATUS, "E_AAP_REQ_DEV_CONN_STATUS"},
    {E_AAP_REQ_SEND_TOUCH, "E_AAP_REQ_SEND_TOUCH"},
    {E_AAP_REQ_SEND_KEY_INPUT, "E_AAP_REQ_SEND_KEY_INPUT"},
    {E_AAP_REQ_SET_STREAM_FOCUS, "E_AAP_REQ_SET_STREAM_FOCUS"},
    {E_AAP_REQ_AUDIO_SETUP_NOTI, "E_AAP_REQ_AUDIO_SETUP_NOTI"},
    {E_AAP_REQ_SEND_VEHICLE_DATA, "E_AAP_REQ_SEND_VEHICLE_DATA"},
    {E_AAP_REQ_SEND_ACTION, "E_AAP_REQ_SEND_ACTION"},
    {E_AAP_REQ_SEND_VEC_DATA, "E_AAP_REQ_SEND_VEC_DATA"},
    {E_AAP_REQ_BT_AUTH_DATA, "E_AAP_REQ_BT_AUTH_DATA"},
    {E_AAP_REQ_BT_ON_PAIR, "E_AAP_REQ_BT_ON_PAIR"},
    {E_AAP_REQ_CALL_AVAILABLE, "E_AAP_REQ_CALL_AVAILABLE"},
    {E_AAP_REQ_NOTIFICATION_TEXT, "E_AAP_REQ_NOTIFICATION_TEXT"},
    {E_AAP_REQ_ACTIVITY_DATA, "E_AAP_REQ_ACTIVITY_DATA"},
    {E_AAP_REQ_NATIVE_APP_ACT, "E_AAP_REQ_NATIVE_APP_ACT"},
    {E_AAP_REQ_MEDIA_BROWSE, "E_AAP_REQ_MEDIA_BROWSE"},
    {E_AAP_REQ_GET_XML_CONFIGURATION, "E_AAP_REQ_GET_XML_CONFIGURATION"},
    {E_AAP_REQ_SET_EXTENDED_ATTRIBUTES, "E_AAP_REQ_SET_EXTENDED_ATTRIBUTES"},
    {E_AAP_REQ_UPDATE_PLAYER_INFO, "E_AAP_REQ_UPDATE_PLAYER_INFO"},
    {E_AAP_REQ_UPDATE_TOUCHPAD_SENS, "E_AAP_REQ_UPDATE_TOUCHPAD_SENS"},
};

const Name kSessionState[] = {
    {AAP_SESSION_STATE_INVALID, "AAP_SESSION_STATE_INVALID"},
    {AAP_SESSION_STATE_DISCONNECTED, "AAP_SESSION_STATE_DISCONNECTED"},
    {AAP_SESSION_STATE_CONNECTING, "AAP_SESSION_STATE_CONNECTING"},
    {AAP_SESSION_STATE_CONNECTED, "AAP_SESSION_STATE_CONNECTED"},
};

// One buffer per function and thread, so log lines of two threads never mix.
template <size_t N>
char* name_or(const Name (&table)[N], uint32_t code, char* buf, const char* fallback) {
  // On a miss the fallback fills the buffer that lookup cleared, so the caller gets readable text
  // for unknown codes too.
  if (!lookup(table, code, buf)) snprintf(buf, kNameLen, "%s", fallback);
  return buf;
}

// For tables whose misses are logged: the caller gets an empty string, and the code itself goes
// into the warning. warning is used as a printf format and must hold exactly one conversion for a
// uint32_t, such as %#X, which prints 26 as 0X1A.
template <size_t N>
char* name_or_warn(const Name (&table)[N], uint32_t code, char* buf, const char* warning, int line) {
  // line comes from the getter, so the log points to the function that was asked and not to this
  // shared helper.
  if (!lookup(table, code, buf)) omra_print_log(2, kSdkUtilModule, line, "LOG_PRINT", warning, code);
  return buf;
}

}  // namespace

// The pointer leads into this function's buffer for the calling thread. It stays good until the
// same thread calls get_stream_req again or ends, so copy the text to keep it, and don't free it.
// Two calls inside one log statement would show one name twice; calls to two different getters
// don't disturb each other.
extern "C" char* get_stream_req(uint32_t uiCode) {
  static thread_local char buf[kNameLen];
  return name_or(kStreamReq, uiCode, buf, "WRONG_STREAM_REQUEST");
}

extern "C" char* get_stream_state(uint32_t uiCode) {
  static thread_local char buf[kNameLen];
  return name_or(kStreamState, uiCode, buf, "WRONG_STREAM_STATE");
}

extern "C" char* get_stream_type(uint32_t uiCode) {
  static thread_local char buf[kNameLen];
  return name_or(kStreamType, uiCode, buf, "WRONG_STREAM_TYPE");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
extern "C" char* get_comm_event_type(uint32_t uiCode) {
  static thread_local char buf[kNameLen];
  return name_or_warn(kEventType, uiCode, buf, "This event type is not added here %#X", __LINE__);
}

extern "C" char* get_comm_req_type(uint32_t uiCode) {
  static thread_local char buf[kNameLen];
  return name_or_warn(kReqType, uiCode, buf, "This req type is not added here %#X", __LINE__);
}

extern "C" char* get_session_state(uint32_t uiCode) {
  static thread_local char buf[kNameLen];
  return name_or_warn(kSessionState, uiCode, buf, "This session state is not added here %#X", __LINE__);
}
#pragma GCC diagnostic pop

namespace {
// The status codes of aap_types.h and the two the transport adds to them, as
// one enumeration: the name switch below has no default, so a code listed
// here without text does not build (a test holds the header's macros against
// the names).
enum class ErrCode : uint32_t {
  // The trailing underscores keep the enumerators apart from the macros of the header: with the
  // same name, the preprocessor would put the macro's value where the identifier has to stand. Two
  // codes of equal value would make two equal case labels in the switch below, which doesn't
  // compile.
  AAP_ERR_INVALID_HANDLE_ = AAP_ERR_INVALID_HANDLE,
  AAP_ERR_INVALID_PARAMS_ = AAP_ERR_INVALID_PARAMS,
  AAP_ERR_OS_RESOURCE_ = AAP_ERR_OS_RESOURCE,
  AAP_ERR_NO_MEMORY_ = AAP_ERR_NO_MEMORY,
  AAP_ERR_NO_RESPONSE_ = AAP_ERR_NO_RESPONSE,
  AAP_ERR_INVALID_SESSION_ = AAP_ERR_INVALID_SESSION,
  AAP_ERR_BUSY_ = AAP_ERR_BUSY,
  AAP_ERR_NOT_INITIALIZED_ = AAP_ERR_NOT_INITIALIZED,
  AAP_ERR_NOT_ALLOWED_ = AAP_ERR_NOT_ALLOWED,
  AAP_ERR_SERVICE_NOT_RUNNING_ = AAP_ERR_SERVICE_NOT_RUNNING,
  AAP_ERR_BUFFER_FULL_ = AAP_ERR_BUFFER_FULL,
  AAP_ERR_DATA_TOO_LARGE_ = AAP_ERR_DATA_TOO_LARGE,
  AAP_ERR_ALREADY_STARTED_ = AAP_ERR_ALREADY_STARTED,
  AAP_ERR_VERSION_MISMATCH_ = AAP_ERR_VERSION_MISMATCH,
  AAP_ERR_TOO_MANY_DEVICES_ = AAP_ERR_TOO_MANY_DEVICES,
  AAP_TRANS_NOT_AOA_ = AAP_TRANS_NOT_AOA,
  AAP_TRANS_NO_TCP_CONNECTION_ = AAP_TRANS_NO_TCP_CONNECTION,
  AAP_XML_ERROR_INVALID_TAG_ = AAP_XML_ERROR_INVALID_TAG,
  AAP_INVALID_XML_FILE_ = AAP_INVALID_XML_FILE,
};
}  // namespace

// Returns string literals, so unlike the getters above it needs no buffer, and the pointers stay
// valid for good and may be used from several threads at once.
extern "C" const char* aap_err_name(uint32_t code) {
  if (code == AAP_SUCCESS) return "AAP_SUCCESS";
  if (code == AAP_FAILURE) return "AAP_FAILURE";
  // The cast is defined for every code, listed or not, because ErrCode has uint32_t as its fixed
  // underlying type. An unlisted code matches no case and falls out of the switch.
  switch (static_cast<ErrCode>(code)) {
    case ErrCode::AAP_ERR_INVALID_HANDLE_: return "AAP_ERR_INVALID_HANDLE";
    case ErrCode::AAP_ERR_INVALID_PARAMS_: return "AAP_ERR_INVALID_PARAMS";
    case ErrCode::AAP_ERR_OS_RESOURCE_: return "AAP_ERR_OS_RESOURCE";
    case ErrCode::AAP_ERR_NO_MEMORY_: return "AAP_ERR_NO_MEMORY";
    case ErrCode::AAP_ERR_NO_RESPONSE_: return "AAP_ERR_NO_RESPONSE";
    case ErrCode::AAP_ERR_INVALID_SESSION_: return "AAP_ERR_INVALID_SESSION";
    case ErrCode::AAP_ERR_BUSY_: return "AAP_ERR_BUSY";
    case ErrCode::AAP_ERR_NOT_INITIALIZED_: return "AAP_ERR_NOT_INITIALIZED";
    case ErrCode::AAP_ERR_NOT_ALLOWED_: return "AAP_ERR_NOT_ALLOWED";
    case ErrCode::AAP_ERR_SERVICE_NOT_RUNNING_: return "AAP_ERR_SERVICE_NOT_RUNNING";
    case ErrCode::AAP_ERR_BUFFER_FULL_: return "AAP_ERR_BUFFER_FULL";
    case ErrCode::AAP_ERR_DATA_TOO_LARGE_: return "AAP_ERR_DATA_TOO_LARGE";
    case ErrCode::AAP_ERR_ALREADY_STARTED_: return "AAP_ERR_ALREADY_STARTED";
    case ErrCode::AAP_ERR_VERSION_MISMATCH_: return "AAP_ERR_VERSION_MISMATCH";
    case ErrCode::AAP_ERR_TOO_MANY_DEVICES_: return "AAP_ERR_TOO_MANY_DEVICES";
    case ErrCode::AAP_TRANS_NOT_AOA_: return "AAP_TRANS_NOT_AOA";
    case ErrCode::AAP_TRANS_NO_TCP_CONNECTION_: return "AAP_TRANS_NO_TCP_CONNECTION";
    case ErrCode::AAP_XML_ERROR_INVALID_TAG_: return "AAP_XML_ERROR_INVALID_TAG";
    case ErrCode::AAP_INVALID_XML_FILE_: return "AAP_INVALID_XML_FILE";
  }
  // Stands behind the switch and not in a default label, which would silence the compiler's check
  // for missing cases.
  return "unknown status";
}
