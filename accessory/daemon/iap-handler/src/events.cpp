// Frames the device sends on its own: state notifications, requests for
// accessory information, data sessions, sample rates, Wi-Fi credentials and
// location requests.
#define LOG_TAG "appledevd"
#include <log/log.h>
#include <stdio.h>
#include <string.h>

#include <iap1/iap1.h>
#include <iap1/iap1_host.h>

#include "exec.h"
#include "internal.h"

namespace {

// Every event starts from this hash. Once built it must reach sendReturnValue or be released with
// serialize_free, so handlers check lengths before calling here where they can.
serialize_value* event_tree(const char* name) {
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "event", serialize_string(name));
  return h;
}

// Adds the device id for events tied to one device. The id is sent as a signed 32-bit number, so
// an id above 0x7FFFFFFF shows up negative.
serialize_value* device_event(iap1_context* c, const char* name) {
  serialize_value* h = event_tree(name);
  serialize_hash_add(h, "ipod_id", serialize_int(static_cast<int32_t>(c->device->device_id)));
  return h;
}

// By default the reply uses the device's transaction id, so iap1_note_device_tid has to run on the
// incoming frame first. Replies that skip that step, or count their own ids, pass
// IAP1_TID_COUNTER.
int answer(iap1_context* c, uint8_t lingo, uint8_t command, const uint8_t* p, uint32_t n,
           iap1_tid_kind tid = IAP1_TID_DEVICE) {
  return iap1_transmit(c, lingo, command, p, n, tid);
}

// 0x3F, 0x40, 0x43: the session id leads; 0x41 acknowledges.
int data_session(iap1_context* c, uint8_t command, const uint8_t* p, uint32_t n) {
  // 0x3F carries a protocol index in its third byte. The others need only the id, so a 0x43 of
  // exactly two bytes is accepted and yields empty data.
  uint32_t need = command == 0x3F ? 3 : 2;
  if (n < need) return IAP1_FAIL;
  serialize_value* h = device_event(c, "data_session");
  serialize_hash_add(h, "session_id", serialize_int(iap1_be16(p)));
  if (command == 0x3F) serialize_hash_add(h, "protocol_index", serialize_int(p[2]));
  if (command == 0x43) serialize_hash_add(h, "data", serialize_bytes(p + 2, n - 2));
  sendReturnValue(c, h);
  // Status 0 followed by the command being acknowledged. A frame that is too short returns earlier
  // and gets no acknowledgement.
  const uint8_t ack[2] = {0x00, command};
  answer(c, IAP1_LINGO_GENERAL, 0x41, ack, sizeof ack);
  return IAP1_OK;
}

// Fixed layout: status byte, type byte, 32 bytes of SSID, then the pass phrase from offset 34 to
// the end. A frame of exactly 34 bytes is valid and gives an empty phrase.
int wifi_credentials(iap1_context* c, const uint8_t* p, uint32_t n) {
  if (n < 34) return IAP1_FAIL;
  char ssid[33] = {};
  iap1_text(p + 2, 32, ssid, sizeof ssid);  // up to a NUL, at most 32 bytes
  uint32_t rest = n - 34;
  const uint8_t* pass = p + 34;
  // The phrase may fill the frame without a closing NUL, so its length is counted here, stopping
  // at the first NUL or at the end of the payload.
  uint32_t len = 0;
  while (len < rest && pass[len]) len++;
  // 63 characters plus the NUL fill phrase exactly. A longer one is refused rather than cut, since
  // a shortened phrase would be reported as if it were the real one.
  if (len > 63) {
    IPOD_LOGE_TAG(LOG_TAG, "iap1: Wi-Fi pass phrase longer than 63 characters refused\n");
    return IAP1_FAIL;
  }
  char phrase[64] = {};
  iap1_text(pass, len, phrase, sizeof phrase);
  serialize_value* h = event_tree("wifi_information");
  serialize_hash_add(h, "wifi_info", serialize_int(1));
  serialize_hash_add(h, "wifi_status", serialize_int(p[0]));
  serialize_hash_add(h, "wifi_type", serialize_int(p[1]));
  serialize_hash_add(h, "ssid", serialize_string(ssid));
  serialize_hash_add(h, "passphrase", serialize_string(phrase));
  memset(phrase, 0, sizeof phrase);
  ALOGI("iap1: Wi-Fi credentials received from device %u", c->device->device_id);
  sendReturnValue(c, h);
  return IAP1_OK;
}

// The first byte selects the notification type and the rest is its value. Most types refresh
// c->cached with a timestamp before the event goes out. An unknown type changes nothing in the
// cache but still sends an event holding only its name.
int display_notification(iap1_context* c, const uint8_t* p, uint32_t n) {
  if (n < 1) return IAP1_FAIL;
  uint8_t t = p[0];
  const uint8_t* v = p + 1;
  uint32_t have = n - 1;
  // Bytes the value must have for each type; type 2 needs 8, a 32-bit index and two 16-bit
  // numbers. The fallback of 4 also covers unknown types, but known keeps it from being enforced
  // on them.
  uint32_t size = (t == 3 || t == 7 || t == 8) ? 1 : t == 15 ? 2 : t == 2 ? 8 : 4;
  bool known = t <= 3 || t == 7 || t == 8 || t == 15 || t == 17;
  if (known && have < size) return IAP1_FAIL;
  int64_t now = iap1_now_ms();
  iap1_cached& s = c->cached;
  serialize_value* h = event_tree("play_status_changed");
  switch (t) {
    case 0:
      s.position = static_cast<int32_t>(iap1_be32(v));
      s.position_ms = now;
      serialize_hash_add(h, "track_position", serialize_int(s.position));
      break;
    case 1:
      s.track_index = static_cast<int32_t>(iap1_be32(v));
      s.track_index_ms = now;
      serialize_hash_add(h, "track_index", serialize_int(s.track_index));
      break;
    case 2:
      // Chapter count comes before chapter index on the wire. Track and chapter share one
      // timestamp because they arrived together.
      s.track_index = static_cast<int32_t>(iap1_be32(v));
      s.chapter_count = iap1_be16(v + 4);
      s.chapter_index = iap1_be16(v + 6);
      s.track_index_ms = s.chapter_ms = now;
      serialize_hash_add(h, "track_index", serialize_int(s.track_index));
      serialize_hash_add(h, "chapter_index", serialize_int(s.chapter_index));
      serialize_hash_add(h, "chapter_count", serialize_int(s.chapter_count));
      break;
    case 3:
      s.play_state = v[0];
      s.play_state_ms = now;
      serialize_hash_add(h, "play_state", serialize_int(v[0]));
      break;
    case 7:
      serialize_hash_add(h, "shuffle_mode_changed", serialize_int(v[0]));
      break;
    case 8:
      serialize_hash_add(h, "repeat_mode_changed", serialize_int(v[0]));
      break;
    case 15:
      // This type carries a 16-bit position, scaled by 1000 before it goes into the same field and
      // key as type 0. A value of 90 becomes 90000, and the largest, 65535, still fits in 32 bits.
      s.position = iap1_be16(v) * 1000;
      s.position_ms = now;
      serialize_hash_add(h, "track_position", serialize_int(s.position));
      break;
    case 17: {
      // Bit 0 is the audiobook flag and bit 7 the video flag; 0x81 sets both.
      uint32_t bits = iap1_be32(v);
      s.audiobook = static_cast<int32_t>(bits & 1);
      s.contains_video = static_cast<int32_t>(bits >> 7 & 1);
      serialize_hash_add(h, "is_audiobook", serialize_int(s.audiobook));
      serialize_hash_add(h, "contains_video", serialize_int(s.contains_video));
      break;
    }
    default:
      break;
  }
  sendReturnValue(c, h);
  return IAP1_OK;
}

// One frame can pack several records, each a code byte and a value of fixed size, and all of them
// land in a single event. For example 06 0A 01 00 00 00 05 gives play_state 1 and track_index 5.
// Unlike display_notification, this leaves c->cached alone.
int extended_notification(iap1_context* c, const uint8_t* p, uint32_t n) {
  serialize_value* h = event_tree("play_status_changed");
  uint32_t k = 0;
  while (k < n) {
    uint8_t code = p[k++];
    uint32_t size = code == 6 ? 1 : code == 10 ? 8 : 4;
    bool known = code == 1 || code == 4 || code == 6 || code == 7 || code == 10;
    // The length of an unknown record can't be known, so the next one can't be found. Parsing
    // stops, and the fields gathered so far are still sent.
    if (!known) {
      printf("\033[31mXXX-playstatuschange noti code(0x%02x)\033[0m\n", code);
      break;
    }
    // k never exceeds n here, so the subtraction can't wrap. A truncated record discards the whole
    // event, including fields already added.
    if (n - k < size) {
      serialize_free(h);
      return IAP1_FAIL;
    }
    const uint8_t* v = p + k;
    switch (code) {
      case 1: serialize_hash_add(h, "track_index", serialize_int(static_cast<int32_t>(iap1_be32(v)))); break;
      case 4: serialize_hash_add(h, "track_length", serialize_int(static_cast<int32_t>(iap1_be32(v)))); break;
      case 7: serialize_hash_add(h, "track_time", serialize_int(static_cast<int32_t>(iap1_be32(v)))); break;
      case 6: {
        static const int kStates[] = {3, 4, 5, 0, 0, 1, 2};  // bytes 5 to 11
        // Maps this lingo's state byte to the reported state: 5 gives 3, 10 gives 1, 11 gives 2.
        // Bytes 8 and 9, and those outside the table, give 0.
        int state = v[0] >= 5 && v[0] <= 11 ? kStates[v[0] - 5] : 0;
        serialize_hash_add(h, "play_state", serialize_int(state));
        break;
      }
      case 10: serialize_hash_add(h, "track_uid", serialize_bytes(v, 8)); break;
      default: break;
    }
    k += size;
  }
  sendReturnValue(c, h);
  return IAP1_OK;
}

// Answers 0x01 with 0x02 and 0x03 with 0x04, echoing the kind byte first. The longest reply, kind
// 0 of 0x01, is 3 + 16 = 19 bytes and fills out exactly, so another field needs a larger buffer.
int location_info(iap1_context* c, uint8_t command, const uint8_t* p, uint32_t n) {
  if (n < 1) return IAP1_FAIL;
  uint8_t out[1 + 8 + 8 + 2];
  uint32_t len = 0;
  uint8_t kind = p[0];
  if (kind == 0) {
    out[len++] = 0x00;
    if (command == 0x01) {
      out[len++] = 0x01;
      out[len++] = 0x00;
      iap1_put64(out + len, 4);
      iap1_put64(out + len + 8, 3);
      len += 16;
    } else {
      iap1_put64(out + len, 7);
      len += 8;
    }
  } else if (kind == 1) {
    out[len++] = 0x01;
    iap1_put64(out + len, 1);
    len += 8;
  } else {
    ALOGW("iap1: location request 0x%02x of kind %u left unanswered", command, kind);
    // The request counts as handled, so the caller does not see it as a frame for someone else.
    return IAP1_OK;
  }
  answer(c, IAP1_LINGO_LOCATION, static_cast<uint8_t>(command + 1), out, len);
  return IAP1_OK;
}

// Always acknowledges, with status 4 for a short frame or a first byte above 1. A first byte of 1
// is acknowledged with status 0 but raises no event.
int location_control(iap1_context* c, const uint8_t* p, uint32_t n) {
  uint8_t status = 0;
  if (n < 9 || p[0] > 1) {
    status = 4;
  } else if (p[0] == 0) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    uint64_t mask = static_cast<uint64_t>(iap1_be32(p + 1)) << 32 | iap1_be32(p + 5);
    serialize_value* h = event_tree("set_accessory_control");
    // 7 is the same mask location_info reports for kind 0 of 0x03, and means on; 0 means off. For
    // other masks the event goes out without a state.
    if (mask == 7 || mask == 0)
      serialize_hash_add(h, "location_information_state", serialize_int(mask == 7 ? 1 : 0));
    sendReturnValue(c, h);
  }
  const uint8_t ack[2] = {status, 0x05};
  answer(c, IAP1_LINGO_LOCATION, 0x00, ack, sizeof ack);
  return IAP1_OK;
}

// Acknowledges location data arriving in numbered sections; the data itself is not forwarded.
int location_data(iap1_context* c, const uint8_t* p, uint32_t n) {
  uint8_t ack[4] = {0, 0x08, 0, 0};
  uint32_t len = 2;
  if (n < 7) {
    ack[0] = 4;
  } else {
    uint16_t section = iap1_be16(p + 2);
    uint16_t last = iap1_be16(p + 4);
    // Sections before the last are acknowledged with their number, the last with status and
    // command only. With last equal to 2, sections 0 and 1 get four bytes and section 2 gets two.
    if (section < last) {
      iap1_put16(ack + 2, section);
      len = 4;
    }
  }
  answer(c, IAP1_LINGO_LOCATION, 0x00, ack, len);
  return IAP1_OK;
}

int general(iap1_context* c, const iap1_frame& f, const uint8_t* p, uint32_t n) {
  switch (f.command) {
    case 0x00:
      // Identification starts only when no executor is active, so a repeated request can't reset
      // the step of a sequence under way.
      if (!c->executor) {
        c->executor = iap1_idps_executor;
        c->step = 0;
        c->executor(c);
      }
      return IAP1_OK;
    case 0x02:
      return IAP1_NOT_EVENT;
    case 0x23:
      return IAP1_OK;
    case 0x27:
      if (n < 1) return IAP1_FAIL;
      // Stage 1 makes this request the trigger for full identification instead of a query. Moving
      // to stage 2 first means later requests get ordinary accessory information.
      if (c->legacy_stage == 1) {
        c->legacy_stage = 2;
        c->executor = iap1_full_identify_executor;
        c->step = 0;
        c->executor(c);
        return IAP1_OK;
      }
      iap1_send_accessory_info(c, p[0]);
      return IAP1_OK;
    case 0x3F:
    case 0x40:
    case 0x43:
      // Must come before data_session, whose acknowledgement uses the device's transaction id.
      if (iap1_note_device_tid(&f, c) != 0) return IAP1_FAIL;
      return data_session(c, static_cast<uint8_t>(f.command), p, n);
    case 0x46: {
      if (iap1_note_device_tid(&f, c) != 0 || n < 4) return IAP1_FAIL;
      uint32_t bits = iap1_be32(p);
      serialize_value* h = device_event(c, "general_lingo");
      serialize_hash_add(h, "status_notification", serialize_int(static_cast<int32_t>(bits)));
      sendReturnValue(c, h);
      uint8_t out[4];
      // The event reports all the bits received, while the reply keeps only bits 1 and 2: 0x0F is
      // answered with 0x06.
      iap1_put32(out, bits & 0x00000006u);
      answer(c, IAP1_LINGO_GENERAL, 0x47, out, sizeof out, IAP1_TID_COUNTER);
      return IAP1_OK;
    }
    case 0x4A:
      return n >= 2 ? IAP1_OK : IAP1_FAIL;
    case 0x6A:
      return wifi_credentials(c, p, n);
    default:
      return IAP1_NOT_EVENT;
  }
}

}  // namespace

extern "C" {

// Handles one frame per call. IAP1_OK means it was consumed, IAP1_FAIL that it was unreadable or
// malformed, and IAP1_NOT_EVENT that it is not a device event and is left to the caller.
int iap1_event_interpreter(iap1_context* c) {
  // The first call only launches the start sequence and returns without reading a frame.
  if (!c->started) {
    c->started = 1;
    c->executor = iap1_start_executor;
    c->step = 0;
    c->executor(c);
    return IAP1_OK;
  }
  iap1_frame f;
  if (iap1_read_frame(&f, c) != 0) return IAP1_FAIL;
  uint32_t n = 0;
  const uint8_t* p = iap1_body(&f, c, &n);
  // Credentials never reach the log.
  if (!(f.lingo == IAP1_LINGO_GENERAL && f.command == 0x6A)) iap1_dump_payload(&f);
  switch (f.lingo) {
    case IAP1_LINGO_GENERAL:
      return general(c, f, p, n);
    case IAP1_LINGO_BUTTON:
      // The second byte names the acknowledged command; a shorter frame passes 0.
      if (f.command == 0x01) return iap1_check_button_ack(c, n >= 2 ? p[1] : 0);
      if (f.command == 0x11) return n >= 3 ? IAP1_OK : IAP1_FAIL;
      if (f.command == 0x1A) return n >= 2 ? IAP1_OK : IAP1_FAIL;
      return IAP1_NOT_EVENT;
    case IAP1_LINGO_DISPLAY:
      if (f.command == 0x00) {
        // Only a failed acknowledgement of command 0x18 is reported, under the key "error" rather
        // than "event". Other acknowledgements are left to the caller.
        if (n >= 2 && p[0] != 0 && p[1] == 0x18) {
          serialize_value* h = serialize_hash();
          serialize_hash_add(h, "error", serialize_string("Bad Parameter"));
          sendReturnValue(c, h);
          return IAP1_OK;
        }
        return IAP1_NOT_EVENT;
      }
      if (f.command == 0x09) return display_notification(c, p, n);
      return IAP1_NOT_EVENT;
    case IAP1_LINGO_EXTENDED:
      if (f.command == 0x0027) return extended_notification(c, p, n);
      return IAP1_NOT_EVENT;
    case IAP1_LINGO_AUDIO:
      if (f.command == 0x02) {
        if (iap1_note_device_tid(&f, c) != 0) return IAP1_FAIL;
        // Three 32-bit sample rates, four bytes each; adding a rate means growing this array.
        uint8_t out[12];
        iap1_put32(out, 32000);
        iap1_put32(out + 4, 44100);
        iap1_put32(out + 8, 48000);
        answer(c, IAP1_LINGO_AUDIO, 0x03, out, sizeof out);
        return IAP1_OK;
      }
      if (f.command == 0x04) {
        if (iap1_note_device_tid(&f, c) != 0 || n < 4) return IAP1_FAIL;
        // The rate is cached and published before the device gets its acknowledgement.
        c->cached.sample_rate = static_cast<int32_t>(iap1_be32(p));
        serialize_value* h = device_event(c, "digital_audio_lingo");
        serialize_hash_add(h, "sample_rate", serialize_int(c->cached.sample_rate));
        sendReturnValue(c, h);
        const uint8_t ack[2] = {0x00, 0x04};
        answer(c, IAP1_LINGO_AUDIO, 0x00, ack, sizeof ack);
        return IAP1_OK;
      }
      return IAP1_NOT_EVENT;
    case IAP1_LINGO_STORAGE:
      if (f.command == 0x81) {
        const uint8_t out[4] = {0x00, 0xFF, 0x02, 0x01};
        answer(c, IAP1_LINGO_STORAGE, 0x82, out, sizeof out, IAP1_TID_COUNTER);
        return IAP1_OK;
      }
      return IAP1_NOT_EVENT;
    case IAP1_LINGO_IPODOUT:
      return IAP1_NOT_EVENT;
    case IAP1_LINGO_LOCATION:
      // Other commands are turned away before the transaction id is noted, so only frames handled
      // here affect it.
      if (f.command != 0x01 && f.command != 0x03 && f.command != 0x05 && f.command != 0x08)
        return IAP1_NOT_EVENT;
      if (iap1_note_device_tid(&f, c) != 0) return IAP1_FAIL;
      if (f.command == 0x05) return location_control(c, p, n);
      if (f.command == 0x08) return location_data(c, p, n);
      return location_info(c, static_cast<uint8_t>(f.command), p, n);
    default:
      return IAP1_NOT_EVENT;
  }
}

}  // extern "C"
