// iAP1 frames: building, serialising, reading, the incremental byte parser
// and the acknowledgement readers.
#define LOG_TAG "appledevd"
#include <appledev/common.h>
#include <log/log.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iap1/iap1.h>
#include <iap1/iap1_host.h>

#include "internal.h"

namespace {

// Translates between iap1_frame structures and the bytes on the wire, in both directions. Outgoing
// commands pass through iap1_transmit, which builds the frame, adds a transaction id when the
// device uses them, serialises into c->buffer and hands the context to sendIapMsg. Incoming bytes
// are gathered by iap1_parse_bytes across chunks and posted as a message; once a context holds
// that frame in its buffer, iap1_read_frame decodes it and the ACK readers turn it into a result
// code. Sending and reading share c->buffer, so a reply must be decoded before the next command is
// sent.
bool is_leading(uint8_t b) { return b == 0xFF || b == 0x00 || b == 0x01 || b == 0x02; }

// Payload after the transaction id, and its length.
const uint8_t* body(const iap1_frame* f, const iap1_context* c, uint32_t* len) {
  // With transaction ids in use, the first two payload bytes are the id, and command data starts
  // after them.
  uint32_t skip = c->device && c->device->uses_tid ? 2 : 0;
  if (f->payload_length < skip) {
    *len = 0;
    // A payload too short for the id gives a length of 0 and a pointer just past the payload, so
    // callers must test the length before reading.
    return f->payload + f->payload_length;
  }
  *len = f->payload_length - skip;
  return f->payload + skip;
}

// Shared by the General-lingo and iPod Out ACK readers.
int check_status_ack(iap1_context* c, uint16_t wanted_command, uint16_t command) {
  iap1_frame f;
  if (iap1_read_frame(&f, c) != 0) return IAP1_FAIL;
  uint32_t n = 0;
  const uint8_t* p = body(&f, c, &n);
  if (n < 2 || f.command != wanted_command || p[1] != (command & 0xFF)) return IAP1_UNEXPECTED;
  if (p[0] == 0) return IAP1_OK;
  // Status 6 counts as pending only in its six-byte form; a shorter one is treated as unexpected.
  if (p[0] == 6 && n == 6) return IAP1_PENDING;
  return IAP1_UNEXPECTED;
}

}  // namespace

extern "C" {

int iap1_frame_init(iap1_frame* f, uint32_t payload_length) {
  if (!f) return -1;
  f->sync = 0xFF;
  f->start = 0x55;
  f->lingo = 0x00;
  f->command = 0;
  f->command_width = 1;
  f->payload_length = payload_length;
  // The length field counts the lingo, a one-byte command and the payload, hence the 2. The
  // payload bytes themselves are not set here; the caller fills them.
  f->length = static_cast<uint16_t>(payload_length + 2);
  f->checksum = 0;
  f->payload_location = nullptr;
  return 0;
}

int iap1_frame_init_tid(iap1_frame* f, iap1_context* c, uint32_t* offset, uint32_t payload_length) {
  if (iap1_frame_init(f, payload_length) != 0) return -1;
  uint32_t off = 0;
  if (c && c->device && c->device->uses_tid) {
    // The id goes high byte first: a counter of 0x0102 is stored as 01 02. The lengths still leave
    // it out, and iap1_send_frame adds those two bytes later. The caller writes its own data from
    // the returned offset, which is 0 when ids are off.
    f->payload[0] = static_cast<uint8_t>(c->device->tid_counter >> 8);
    f->payload[1] = static_cast<uint8_t>(c->device->tid_counter);
    c->device->tid_counter++;
    off = 2;
  }
  if (offset) *offset = off;
  return 0;
}

int iap1_frame_init_ext(iap1_frame* f, uint16_t command, uint32_t payload_length) {
  if (iap1_frame_init(f, payload_length) != 0) return -1;
  f->lingo = IAP1_LINGO_EXTENDED;
  f->command = command;
  f->command_width = 2;
  // One more than in iap1_frame_init, because the extended lingo has a two-byte command.
  f->length = static_cast<uint16_t>(payload_length + 3);
  return 0;
}

int iap1_frame_init_ipodout(iap1_frame* f, uint32_t payload_length) {
  if (iap1_frame_init(f, payload_length) != 0) return -1;
  f->lingo = IAP1_LINGO_IPODOUT;
  return 0;
}

int iap1_frame_checksum(const iap1_frame* f, uint8_t* out) {
  if (!f || !out) return -1;
  // The sum covers the length, lingo, command and payload, but not the sync and start bytes. With
  // lingo 0x00, command 0x07 and no payload the length is 2, the sum is 9 and the checksum is
  // 0xF7.
  uint32_t sum = (f->length >> 8) + (f->length & 0xFF) + f->lingo + (f->command >> 8) +
                 (f->command & 0xFF);
  uint32_t n = f->payload_length < IAP1_FRAME_PAYLOAD_MAX ? f->payload_length : IAP1_FRAME_PAYLOAD_MAX;
  for (uint32_t i = 0; i < n; i++) sum += f->payload[i];
  *out = static_cast<uint8_t>(0x100 - (sum & 0xFF));
  return 0;
}

int iap1_send_frame(iap1_frame* f, iap1_context* c) {
  if (!f || !c) return -1;
  if (c->device && c->device->uses_tid) {
    // The id bytes already sit in the payload but are not yet counted, so both lengths grow here.
    // This alters the frame, so the same frame must not be passed in twice while ids are in use.
    f->payload_length += 2;
    f->length = static_cast<uint16_t>(f->length + 2);
  }
  uint32_t header = f->length > 255 ? 5 : 3;  // 0xFF 0x55 and the length
  uint32_t total = header + f->length + 1;    // L covers lingo through payload
  uint32_t width = f->command_width < 2 ? 1u : 2u;
  // The last condition ties the 16-bit length to the real payload size, so a length that was cut
  // down to 16 bits is refused instead of being sent. Nothing is written to the buffer before this
  // test passes.
  if (total > IAP1_BUFFER_SIZE || f->payload_length > IAP1_FRAME_PAYLOAD_MAX ||
      f->length != 1 + width + f->payload_length) {
    ALOGE("iap1 frame of %u bytes does not fit the output buffer", total);
    c->count = 0;
    return -1;
  }
  uint8_t* o = c->buffer;
  uint32_t k = 0;
  o[k++] = 0xFF;
  o[k++] = 0x55;
  if (f->length > 255) {
    // A zero byte marks the long form. A payload of 300 bytes with a one-byte command has length
    // 302 and goes out as 00 01 2E, making a frame of 308 bytes.
    o[k++] = 0x00;
    o[k++] = static_cast<uint8_t>(f->length >> 8);
    o[k++] = static_cast<uint8_t>(f->length);
  } else {
    o[k++] = static_cast<uint8_t>(f->length);
  }
  o[k++] = f->lingo;
  if (width == 2) o[k++] = static_cast<uint8_t>(f->command >> 8);
  o[k++] = static_cast<uint8_t>(f->command);
  memcpy(o + k, f->payload, f->payload_length);
  k += f->payload_length;
  // The checksum must wait until the lengths are final, since it covers the length field too.
  iap1_frame_checksum(f, &f->checksum);
  o[k++] = f->checksum;
  c->count = k;
  return 0;
}

int iap1_read_frame(iap1_frame* f, iap1_context* c) {
  if (!f || !c) {
    printf("/* input parameter equals NULL */\n");
    return -1;
  }
  uint32_t n = c->count;
  // The shortest frame is five bytes: start, length, lingo, command and checksum.
  if (n <= 4) {
    printf("/* not enough bytes in the buffer */\n");
    return -1;
  }
  const uint8_t* b = c->buffer;
  uint32_t avail = n < IAP1_BUFFER_SIZE ? n : IAP1_BUFFER_SIZE;
  uint32_t k = 0;
  f->sync = 0xFF;
  // The leading byte is optional; a buffer that starts directly with 0x55 is read from index 0.
  if (is_leading(b[0])) k = 1;
  if (b[k] != 0x55) {
    printf("/* there is no Sync or Start byte */\n");
    return -1;
  }
  f->start = 0x55;
  k++;
  // Every field read below must lie inside the received bytes.
  auto need = [&](uint32_t bytes) { return k + bytes <= avail; };
  if (!need(1)) return -1;
  if (b[k] != 0) {
    f->length = b[k];
    k += 1;
  } else {
    if (!need(3)) return -1;
    f->length = static_cast<uint16_t>(b[k + 1] << 8 | b[k + 2]);
    k += 3;
  }
  if (!need(1)) return -1;
  f->lingo = b[k];
  uint32_t lingo_at = k;
  k++;
  if (f->lingo == IAP1_LINGO_EXTENDED) {
    if (!need(2)) return -1;
    f->command = static_cast<uint16_t>(b[k] << 8 | b[k + 1]);
    f->command_width = 2;
    k += 2;
  } else {
    if (!need(1)) return -1;
    f->command = b[k];
    f->command_width = 1;
    k += 1;
  }
  (void)lingo_at;
  // What follows the command is the payload and the checksum byte.
  if (avail < k + 1) return -1;
  // The payload size comes from the number of bytes received, not from the length field, so the
  // buffer must hold exactly one frame. The checksum then uses the length field as received.
  uint32_t plen = avail - k - 1;
  // The payload is copied out, so a body pointer into f stays valid when c->buffer is overwritten
  // by the next send. payload_location, in contrast, points into that buffer.
  memcpy(f->payload, b + k, plen);
  f->payload_length = plen;
  f->payload_location = b + k;
  uint8_t received = b[k + plen];
  iap1_frame_checksum(f, &f->checksum);
  if (received != f->checksum) {
    printf("/* bad checksum2 actual value=%02x ; expected value=%02x*/\n", received, f->checksum);
    return -1;
  }
  return 0;
}

iap1_frame* iap1_frame_new(void) {
  auto* f = static_cast<iap1_frame*>(malloc(sizeof(iap1_frame)));
  // Running out of memory ends the process, so callers never get null.
  if (!f) abort();
  memset(f, 0, offsetof(iap1_frame, payload));
  iap1_frame_init(f, 0);
  f->payload_location = nullptr;
  f->payload_length = 0;
  f->parser_state = IAP1_PARSE_START;
  f->collected = 0;
  f->field_left = 0;
  f->field_value = 0;
  f->checksum = 0;
  return f;
}

void iap1_frame_free(iap1_frame* f) { free(f); }

// Feeds a chunk to the state machine in f and returns how many bytes it took, so a caller can go
// on with the rest. While parsing, f->payload collects the whole frame from its first byte, and
// f->payload_length is the expected total including the checksum, not the size of the command
// data. The state survives between calls, so a frame may be split anywhere.
uint32_t iap1_parse_bytes(const uint8_t* bytes, uint32_t count, iap1_frame* f, int* start_found) {
  if (!f || (!bytes && count)) return 0;
  uint32_t i = 0;
  auto store = [&](uint8_t b) {
    // Bytes past the capacity are counted but not written.
    if (f->collected < IAP1_FRAME_PAYLOAD_MAX) f->payload[f->collected] = b;
    f->collected++;
  };
  while (i < count && f->parser_state <= 5) {
    uint8_t b = bytes[i];
    switch (f->parser_state) {
      case 0:
        // In this state field_left serves as a flag: a leading byte was the last byte of the
        // previous chunk and its 0x55 is still due.
        if (f->field_left == 1) {
          // A leading byte ended the previous chunk.
          f->field_left = 0;
          if (b != 0x55) {
            // The byte is not consumed here, so the returned count leaves it to the caller.
            f->parser_state = IAP1_PARSE_ERROR;
            break;
          }
          store(b);
          f->payload_length = 3;
          i++;
        } else if (b == 0x55) {
          store(b);
          f->payload_length = 2;
          i++;
        } else if (is_leading(b) && i + 1 < count && bytes[i + 1] == 0x55) {
          store(b);
          store(0x55);
          f->payload_length = 3;
          i += 2;
        } else if (is_leading(b) && i + 1 == count && f->collected == 0) {
          // Whether this byte begins a frame depends on the next chunk, so it is kept and
          // start_found is not yet set.
          store(b);
          f->field_left = 1;
          i++;
          break;
        } else {
          f->parser_state = IAP1_PARSE_ERROR;
          i++;
          break;
        }
        if (start_found) *start_found = 1;
        f->parser_state = 1;
        break;
      case 1:
        store(b);
        i++;
        if (f->field_left == 0) {
          if (b != 0) {
            f->length = b;
            // Adds the length and the checksum byte. After FF 55 the running total is 3, which
            // already includes the length byte, so a length of 2 gives a frame of 6 bytes.
            f->payload_length += b + 1u;
            f->parser_state = 2;
          } else {
            // A zero length byte announces a two-byte length, read high byte first.
            f->field_left = 2;
            f->field_value = 0;
          }
        } else {
          f->field_value = f->field_value << 8 | b;
          if (--f->field_left == 0) {
            f->length = static_cast<uint16_t>(f->field_value);
            // The 3 stands for the two extra length bytes and the checksum. FF 55 00 01 2E gives 3
            // + 302 + 3 = 308.
            f->payload_length += f->field_value + 3u;
            // Refusing an oversized frame here protects the memcpy of the payload state, which
            // does no bounds test of its own.
            f->parser_state = f->payload_length > IAP1_FRAME_PAYLOAD_MAX ? IAP1_PARSE_ERROR : 2;
          }
        }
        break;
      case 2:
        i++;
        if (b > 0x0E) {
          f->parser_state = IAP1_PARSE_ERROR;
          break;
        }
        store(b);
        f->lingo = b;
        f->command_width = b == IAP1_LINGO_EXTENDED ? 2 : 1;
        f->field_left = f->command_width;
        f->field_value = 0;
        f->parser_state = 3;
        break;
      case 3:
        store(b);
        i++;
        f->field_value = f->field_value << 8 | b;
        if (--f->field_left == 0) {
          f->command = static_cast<uint16_t>(f->field_value);
          // A length too short for the command: the frame ends inside it.
          f->parser_state = f->collected >= f->payload_length ? IAP1_PARSE_ERROR : 4;
        }
        break;
      case 4: {
        // Everything still missing except the checksum. The test at the end of the command state
        // keeps collected below payload_length, so this cannot drop under zero; it is 0 for a
        // command without data.
        uint32_t want = f->payload_length - 1 - f->collected;
        uint32_t take = count - i < want ? count - i : want;
        memcpy(f->payload + f->collected, bytes + i, take);
        f->collected += take;
        i += take;
        if (f->collected == f->payload_length - 1) f->parser_state = 5;
        break;
      }
      case 5:
        store(b);
        f->checksum = b;
        i++;
        f->parser_state = IAP1_PARSE_COMPLETE;
        break;
      default:
        break;
    }
  }
  // A payload that is already complete waits only for the checksum.
  if (f->parser_state == 4 && f->collected == f->payload_length - 1) f->parser_state = 5;
  return i;
}

void iap1_post_received_frame(ipod_device_session* d, iap1_frame* f) {
  if (!d || !f) return;
  for (auto& v : d->iap1_rx_marks) v = 0;
  // The payload holds the complete frame as iap1_parse_bytes collected it, header and checksum
  // included, which is the form iap1_read_frame expects. Post a frame only after parsing has
  // completed, since before that payload_length runs ahead of the bytes collected.
  iap1_handler_msg* m = iap1_handler_msg_new(d->id, 255, 1, f->payload, f->payload_length);
  iap1_handler_post(d->context, m, d);
}

int iap1_check_ack(iap1_context* c, uint16_t command) { return check_status_ack(c, 0x02, command); }

int iap1_check_ipodout_ack(iap1_context* c, uint16_t command) {
  return check_status_ack(c, 0x00, command);
}

int iap1_check_button_ack(iap1_context* c, uint16_t command) {
  iap1_frame f;
  if (iap1_read_frame(&f, c) != 0) return IAP1_FAIL;
  uint32_t n = 0;
  const uint8_t* p = body(&f, c, &n);
  if (n < 2 || f.command != 0x01 || p[1] != (command & 0xFF)) return IAP1_UNEXPECTED;
  uint8_t s = p[0];
  if (s == 6) return n == 6 ? IAP1_PENDING : IAP1_UNEXPECTED;
  if (s == 1 || s == 2 || s == 3 || s == 7 || s == 8 || s == 10 || s == 11 || s == 17)
    return IAP1_UNEXPECTED;
  return IAP1_NOT_EVENT;
}

int iap1_check_lingo_ack(iap1_context* c, uint8_t lingo, uint16_t command) {
  iap1_frame f;
  if (iap1_read_frame(&f, c) != 0) return IAP1_FAIL;
  uint32_t n = 0;
  const uint8_t* p = body(&f, c, &n);
  if (f.lingo != lingo && f.command != 0x01) return IAP1_UNEXPECTED;
  if (n < 2) return IAP1_UNEXPECTED;
  return p[0] == 0 && p[1] == (command & 0xFF) ? IAP1_OK : IAP1_UNEXPECTED;
}

int iap1_check_ext_ack(iap1_context* c, uint16_t command) {
  iap1_frame f;
  if (iap1_read_frame(&f, c) != 0) return IAP1_FAIL;
  uint32_t n = 0;
  const uint8_t* p = body(&f, c, &n);
  if (f.lingo != IAP1_LINGO_EXTENDED && f.command != 0x0001) return IAP1_UNEXPECTED;
  if (n < 3) return IAP1_UNEXPECTED;
  if (p[0] != 0) {
    printf("!!ERROR CODE: %u", p[0]);
    return IAP1_UNEXPECTED;
  }
  // The extended ACK repeats the command in two bytes after the status: a body of 00 00 29
  // confirms command 0x0029.
  return static_cast<uint16_t>(p[1] << 8 | p[2]) == command ? IAP1_OK : IAP1_UNEXPECTED;
}

int CmdiPodAck(iap1_context* c, uint16_t command) {
  iap1_frame f;
  if (iap1_read_frame(&f, c) != 0) return IAP1_FAIL;
  uint32_t n = 0;
  const uint8_t* p = body(&f, c, &n);
  // Every mismatch in this reader ends as IAP1_FAIL, and it has no pending result, so a storage
  // command is settled by its first ACK.
  if (f.lingo != IAP1_LINGO_STORAGE || f.command != 0x00 || n < 2) {
    IPOD_LOGE_TAG(LOG_TAG, "Wrong ACK\n");
    return IAP1_FAIL;
  }
  if (p[0] != 0) {
    IPOD_LOGE_TAG(LOG_TAG, "Storage ACK, Status = %d\n", p[0]);
    return IAP1_FAIL;
  }
  if (p[1] != (command & 0xFF)) {
    IPOD_LOGE_TAG(LOG_TAG, "Storage ACK, ID = %d\n", p[1]);
    return IAP1_FAIL;
  }
  return IAP1_OK;
}

int iap1_log_level(void) {
  static int level = -1;
  // The environment is read once and the level kept; a missing, negative or non-numeric setting
  // becomes 0. Without a log file the answer is 0, but the kept level is unchanged.
  if (level < 0) {
    const char* v = getenv("IPOD_LOG_LEVEL");
    level = v ? atoi(v) : 0;
    if (level < 0) level = 0;
  }
  return _log_fp ? level : 0;
}

void iap1_dump_payload(const iap1_frame* f) {
  if (!f || iap1_log_level() <= 1 || !_log_fp) return;
  uint32_t n = f->payload_length < IAP1_FRAME_PAYLOAD_MAX ? f->payload_length : IAP1_FRAME_PAYLOAD_MAX;
  for (uint32_t off = 0; off < n; off += 16) {
    // A full row needs 48 characters and the terminator.
    char hex[16 * 3 + 2] = {};
    char text[17] = {};
    uint32_t h = 0;
    for (uint32_t j = 0; j < 16 && off + j < n; j++) {
      uint8_t b = f->payload[off + j];
      h += snprintf(hex + h, sizeof hex - h, "%02x%c", b, j == 7 ? '-' : ' ');
      text[j] = b >= 33 && b <= 126 ? static_cast<char>(b) : '.';
    }
    fprintf(_log_fp, "[DEBUG] ");
    print_time_stamp();
    fprintf(_log_fp, ", %04x: %s %s\n", off, hex, text);
  }
}

}  // extern "C"

const uint8_t* iap1_body(const iap1_frame* f, const iap1_context* c, uint32_t* length) {
  return body(f, c, length);
}

int iap1_note_device_tid(const iap1_frame* f, iap1_context* c) {
  if (!c->device || !c->device->uses_tid) return 0;
  // Without room for an id the stored one stays as it was, and -1 tells the caller so.
  if (f->payload_length < 2) return -1;
  c->device->device_tid = iap1_be16(f->payload);
  return 0;
}

int iap1_transmit(iap1_context* c, uint8_t lingo, uint16_t command, const uint8_t* payload,
                  uint32_t length, iap1_tid_kind tid) {
  // Two bytes stay reserved for the transaction id, even when none will be added.
  if (length > IAP1_FRAME_PAYLOAD_MAX - 2) return -1;
  // The transaction counter and the mode flag are shared with a repeat
  // thread; both only change under the session's (recursive) mutex.
  ipod_device_session* s = c->session;
  if (s) pthread_mutex_lock(&s->mutex);
  iap1_frame f;
  uint32_t off = 0;
  bool ids = c->device && c->device->uses_tid;
  if (lingo == IAP1_LINGO_EXTENDED) {
    iap1_frame_init_ext(&f, command, length);
  } else {
    iap1_frame_init(&f, length);
    f.lingo = lingo;
    f.command = command & 0xFF;
  }
  if (ids && tid != IAP1_TID_NONE) {
    // An answer repeats the id that iap1_note_device_tid last stored, while a command of our own
    // takes the next counter value. Only the latter becomes last_tid, which late_answer compares
    // replies against.
    uint16_t v = tid == IAP1_TID_DEVICE ? c->device->device_tid : c->device->tid_counter++;
    if (tid != IAP1_TID_DEVICE) {
      c->last_tid = v;
      c->last_tid_set = 1;
    }
    iap1_put16(f.payload, v);
    off = 2;
  }
  if (length) memcpy(f.payload + off, payload, length);
  int r;
  if (ids && tid == IAP1_TID_NONE) {
    // iap1_send_frame would count two id bytes that are not there, so the flag is lowered for this
    // one call. The lock keeps the other thread from seeing it lowered.
    c->device->uses_tid = 0;
    r = iap1_send_frame(&f, c);
    c->device->uses_tid = 1;
  } else {
    r = iap1_send_frame(&f, c);
  }
  if (r == 0) {
    iap1_dump_payload(&f);
    sendIapMsg(c);
  }
  // The lock is held through sendIapMsg, so the serialised bytes in c->buffer are not replaced by
  // another iap1_transmit on the same session before they are handed over.
  if (s) pthread_mutex_unlock(&s->mutex);
  return r == 0 ? 0 : -1;
}
