// Answers the controller's frames, passes their content on, and builds the frames sent to it. The
// constructor registers this object as the device's frame listener; threadBody then makes the
// handshake and keeps the link listening. A received frame enters at onMicomFrame, which
// acknowledges it where the protocol wants that and hands a copy to the buffer through storeEntry,
// marked with what it reports. The send methods go through the device, and the around-view ones
// also wait for an answer. mFirmwareSize links startFirmwareUpdate with the frame handler: it is
// non-zero only while a download runs.
#define LOG_TAG "MicomThread"
#include <vlink/MicomThread.h>

#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/utf8.h>
#include <log/log.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// Bytes 2 to 13 are left for the caller, who must set them after this call, since the memset
// covers the whole frame. Bytes 14 and 15 are fixed whatever the filler is.
void fillFrame(unsigned char* f, int group, int id, unsigned char filler) {
  memset(f, filler, MICOM_FRAME_SIZE);
  f[0] = (unsigned char)group;
  f[1] = (unsigned char)id;
  f[14] = MICOM_FRAME_END;
  f[15] = 0;
}

// A frame's kind as the repeat summary names it: "F9 B2", or the group
// alone where any id is one kind.
void kindOf(const unsigned char* f, bool anyId, char (&out)[8]) {
  if (anyId)
    snprintf(out, sizeof out, "%02X", f[0]);
  else
    snprintf(out, sizeof out, "%02X %02X", f[0], f[1]);
}

// One version digit: 0-9, then 'A' to 'Z' for 10 to 35. A larger value has
// no such digit (value + 55 would be '[' and on, past 72 no character at
// all): it is written as its decimal number.
void digit(unsigned v, std::string& out) {
  if (v <= 35) out += (char)(v <= 9 ? v + '0' : v + 55);
  else out += std::to_string(v);
}

// Tens as a digit or from 'A' for 100 (at most 'P' for 255), then units.
void twoDigits(unsigned v, std::string& out) {
  // A whole byte fits in two characters: 7 gives "07", 123 gives "C3" (12 + 55 is 'C'), 255 gives
  // "P5".
  out += (char)(v <= 99 ? v / 10 + '0' : v / 10 + 55);
  out += (char)(v % 10 + '0');
}

// The controller's name bytes as characters: malformed UTF-8 and control
// bytes (a zero would end the property text there) become U+FFFD; a
// character cut off by the end of the field is left out.
std::string versionName(const unsigned char* bytes, size_t n) {
  const std::string fixed = hu::utf8_fix(std::string_view((const char*)bytes, n));
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(fixed.data());
  for (size_t i = 0; i < fixed.size();) {
    size_t used;
    uint32_t c = hu_utf8_next(s + i, fixed.size() - i, &used);
    // Tested after decoding, so that a single replacement stands for the whole character; the loop
    // steps by used, the bytes it took in the input.
    if (c < 0x20 || c == 0x7F) c = HU_UTF8_REPLACEMENT;
    hu::utf8_append(out, c);
    i += used;
  }
  return out;
}

}  // namespace

// A null device selects the shared instance. mLastPercent starts at -1, which equals no progress
// value, so the first one is reported. The listener is set in the body, when the members the frame
// handler reads have their values.
MicomThread::MicomThread(MicomBuffer* buffer, MicomLinkDevice* device)
    : mFirmwareSize(0),
      mBuffer(buffer),
      mDevice(device ? device : MicomLinkDevice::getInstance()),
      mLastPercent(-1),
      mDriveMode(0) {
  mDevice->setFrameListener(this);
}

// The device is not deleted here and may outlive this object, so it must drop its pointer to the
// listener.
MicomThread::~MicomThread() {
  mDevice->setFrameListener(nullptr);
}

void MicomThread::threadBody() {
  ALOGD("Start micom thread");
  mDevice->linkHandshake();
  // The loop stops for a firmware download; a failed one resumes it.
  while (!mDevice->isExiting()) {
    mDevice->startListening();
    if (!mDevice->waitResume()) break;
  }
  // Both ways out of the loop come here, so a caller waiting for the thread's end is released
  // after an exit as well as after a refused resume.
  markDone();
}

void MicomThread::frameLine(const unsigned char* f, bool anyId, const char* fmt, ...) {
  char kind[8];
  kindOf(f, anyId, kind);
  va_list ap;
  va_start(ap, fmt);
  mBuffer->frameLines().vnote(ANDROID_LOG_DEBUG, LOG_TAG, kind, f, MICOM_FRAME_SIZE, fmt, ap);
  va_end(ap);
}

// The frame is copied into the entry's own data, so callers may pass a local array; the mask
// travels beside the bytes, in type.
void MicomThread::storeEntry(const unsigned char* frame, int mask) {
  NBUS_CMD entry(MICOM_FRAME_SIZE);
  memcpy(entry.data, frame, MICOM_FRAME_SIZE);
  entry.type = mask;
  mBuffer->pushBack(entry);
}

// The first switch settles every group but MICOM_GRP_STATUS, which alone goes on to the switch on
// id. Where a frame is both acknowledged and stored, the acknowledgement goes first, so the
// controller does not wait for the buffer. Unknown groups and ids are dropped without an answer.
void MicomThread::onMicomFrame(const unsigned char* f) {
  if (!f) return;
  const int group = f[0], id = f[1];
  switch (group) {
    case MICOM_GRP_RVM:
      if (id == 0x01) {
        frameLine(f, false, "RVM_STATUS_IND, RVM_STATUS_ACK");
        mDevice->sendCommand(group, id);
        storeEntry(f, MICOM_NOTIFY_RVM);
      } else if (id == 0x02) {
        frameLine(f, false, "RVM_CAMERAOFF_ACK");
      }
      return;
    case MICOM_GRP_AVM:
      if (id == 0x01) {
        frameLine(f, false, "AVM_STATUS_IND, AVM_STATUS_ACK");
        mDevice->sendCommand(group, id);
        storeEntry(f, MICOM_NOTIFY_AVM);
      } else if (id == 0x02) {
        // This is the answer sendAvmFrame waits for through the device; here it is only logged,
        // and not acknowledged in turn.
        frameLine(f, false, "AVM_SETCMD_ACK");
      }
      return;
    case MICOM_GRP_STATUS:
      break;
    case MICOM_GRP_SOD_CLIMATE:
      frameLine(f, true, "SOD_CLIMATE_CHANGE, SOD_CLIMATE_CHANGE");
      // The second byte is not treated as an id in this group: the answer carries 0x00 whatever
      // came, and the log goes by the group alone.
      mDevice->sendCommand(MICOM_GRP_SOD_CLIMATE, 0x00);
      storeEntry(f, MICOM_NOTIFY_CLIMATE);
      return;
    case MICOM_GRP_SOD_SEND_BIN: {
      // Only the answer the download waits for is progress: a late, doubled
      // or unasked one, or one with no download running, would report a
      // progress that is not so.
      const int index = f[1] * 256 + f[2];
      // Progress is index * 100 / (size / 10): for 5000 bytes the divisor is 500, and chunk 250
      // gives 50. A size below 10 yields 0 and counts as no download, which also keeps the
      // division below from a zero divisor.
      int divisor = mFirmwareSize.load() / 10;
      if (divisor <= 0) {
        ALOGW("SOD_SEND_BIN, no download running: answer for chunk %d ignored", index);
        return;
      }
      if (index != mDevice->awaitedChunk()) {
        ALOGW("SOD_SEND_BIN, chunk %d not awaited: answer ignored", index);
        return;
      }
      int percent = index * 100 / divisor;
      // Neighbouring chunks share a percentage (250 to 254 all give 50 for 5000 bytes); only a
      // change makes an entry.
      if (percent == mLastPercent) return;
      ALOGD("SOD_SEND_BIN, percent : %d", percent);
      mLastPercent = percent;
      unsigned char copy[MICOM_FRAME_SIZE];
      memcpy(copy, f, sizeof copy);
      // The percentage replaces the chunk number's high byte in a copy, as the received frame is
      // const. startFirmwareUpdate puts 0xFF in the same byte for a failure.
      copy[1] = (unsigned char)percent;
      storeEntry(copy, MICOM_NOTIFY_PROGRESS);
      return;
    }
    case MICOM_GRP_SOD_ALIVE:
      frameLine(f, true, "SOD_ALIVE_CHECK, reset downcount : %d", f[1]);
      return;
    default:
      return;
  }

  switch (id) {
    case 0x02:
      publishVersion(f);
      break;
    case 0x03:
      frameLine(f, false, "CLIMATE_SHOW_CHANGE_IND, CLIMATE_SHOW_CHANGE_ACK");
      mDevice->sendCommand(group, id);
      storeEntry(f, MICOM_NOTIFY_CLIMATE_SHOW);
      break;
    case 0x04:
      mDevice->sendCommand(group, id);
      // The frame is acknowledged each time but stored only when byte 12 differs from the last one
      // seen. The start value is 0, so a first frame with 0 is not reported.
      if (f[12] != mDriveMode) {
        ALOGD("CAR_STATUS_IND driveMode changed");
        mDriveMode = f[12];
        storeEntry(f, MICOM_NOTIFY_DRIVE_MODE);
      }
      break;
    case 0x06:
      frameLine(f, false, "SWC_KEY_IND, SWC_KEY_ACK");
      mDevice->sendCommand(group, id);
      storeEntry(f, MICOM_NOTIFY_SWC_KEY);
      break;
    case 0x07:
      frameLine(f, false, "HW_KEY_IND, HW_KEY_ACK");
      mDevice->sendCommand(group, id);
      storeEntry(f, MICOM_NOTIFY_HW_KEY);
      break;
    case 0x08:
      frameLine(f, false, "HWKnob_KEY_IND, HWKnob_KEY_ACK");
      mDevice->sendCommand(group, id);
      storeEntry(f, MICOM_NOTIFY_KNOB_KEY);
      break;
    case 0xA0: {
      char bootWith[PROPERTY_VALUE_MAX] = {0};
      char ampOff[PROPERTY_VALUE_MAX] = {0};
      property_get("qvr.QB.boot.with", bootWith, "");
      property_get("persist.sys.amp.off", ampOff, "false");
      bool snapshot = strncmp(bootWith, "snapshot", 8) == 0;
      bool ampWasOff = strcmp(ampOff, "true") == 0;
      // Without a snapshot boot or an amplifier left off, the frame gets no acknowledgement
      // either. The first test compares eight characters only, so a longer value beginning with
      // "snapshot" counts too.
      if (!snapshot && !ampWasOff) break;
      frameLine(f, false, "Read MICOM_STATUS_IND, MICOM_STATUS_ACK");
      mDevice->sendCommand(group, id);
      sendAmpPower(0);
      // Cleared once the power frame has been handed over, so that the next status frame does not
      // repeat this on account of the setting.
      if (ampWasOff) hu_property_set_state("persist.sys.amp.off", "false");
      break;
    }
    case 0xB2:
      frameLine(f, false, "Read TEMP_CHANGE_IND, TEMP_CHANGE_ACK");
      mDevice->sendCommand(group, id);
      storeEntry(f, MICOM_NOTIFY_TEMPERATURE);
      break;
    case 0xB3:
      frameLine(f, false, "Read IRDA_STATUS_IND, IRDA_CHANGE_ACK");
      mDevice->sendCommand(group, id);
      storeEntry(f, MICOM_NOTIFY_IRDA);
      break;
    default:
      break;
  }
}

// Bytes 2 to 6 are the name, 7 to 9 single digits, 10 to 12 and 13 two-digit numbers. "ABCDE",
// then 1, 2, 10, then 24, 3, 15, then 7 become "ABCDE12A240315_07".
void MicomThread::publishVersion(const unsigned char* f) {
  std::string text = versionName(f + 2, 5);
  for (int i = 0; i < 3; i++) digit(f[7 + i], text);
  for (int i = 0; i < 3; i++) twoDigits(f[10 + i], text);
  text += '_';
  twoDigits(f[13], text);
  ALOGD("Micom version : %s", text.c_str());
  // Read by others as the controller's version: written again until it holds.
  hu_property_set_state("micom.version.name", text.c_str());
}

// Blocks the caller for up to three answer waits and the two pauses between them; no pause follows
// the last try. The result of sendFrame is not looked at: the answer alone decides success.
int MicomThread::sendAvmFrame(unsigned char* frame) {
  for (int i = 0; i < 3; i++) {
    mDevice->sendFrame(frame);
    if (mDevice->waitAck(MICOM_GRP_AVM, 0x02)) return 0;
    if (i < 2) hu_msleep(100);
  }
  return -1;
}

int MicomThread::sendAvmPoint(int x, int y) {
  unsigned char f[MICOM_FRAME_SIZE];
  fillFrame(f, MICOM_GRP_AVM, 0x02, 0xFF);
  // Each coordinate takes twelve bits, the upper eight in one byte and the lower four in the high
  // half of the next: 0x123 becomes 0x12, 0x30. Higher bits are lost, and -1 becomes 0xFF, 0xF0.
  f[2] = (unsigned char)(x >> 4);
  f[3] = (unsigned char)((x << 4) & 0xFF);
  f[4] = (unsigned char)(y >> 4);
  f[5] = (unsigned char)((y << 4) & 0xFF);
  return sendAvmFrame(f);
}

int MicomThread::sendAvmCommand(int position, int value) {
  // Only payload positions are accepted: a value at 0, 1, 14 or 15 would overwrite the group, the
  // id or the frame's end. The other payload bytes keep the filler 0xFF.
  if (position < 2 || position > 13) return -1;
  unsigned char f[MICOM_FRAME_SIZE];
  fillFrame(f, MICOM_GRP_AVM, 0x02, 0xFF);
  f[position] = (unsigned char)value;
  return sendAvmFrame(f);
}

int MicomThread::sendMicActivity(int option) {
  return mDevice->sendCommand(MICOM_GRP_MIC, option == 1 ? 0x01 : 0x02);
}

int MicomThread::sendRvmCameraOff() { return mDevice->sendCommand(MICOM_GRP_RVM, 0x02); }

int MicomThread::sendFanControl(int value) {
  unsigned char f[MICOM_FRAME_SIZE];
  fillFrame(f, MICOM_GRP_STATUS, 0x09, 0x00);
  // Only the low byte is sent, so 258 goes out as 2. The result is that of the send; no answer is
  // waited for.
  f[2] = (unsigned char)value;
  return mDevice->sendFrame(f);
}

int MicomThread::sendNecReverse(int value) {
  unsigned char f[MICOM_FRAME_SIZE];
  fillFrame(f, MICOM_GRP_STATUS, 0xB4, 0x00);
  f[2] = (unsigned char)value;
  return mDevice->sendFrame(f);
}

int MicomThread::sendAmpPower(int value) {
  // Value 1 ends listening and lets 20 ms pass before the frame goes out, and listening is not
  // switched on again here. The 0 sent from onMicomFrame skips this and leaves the link listening.
  if (value == 1) {
    mDevice->setListening(0);
    hu_msleep(20);
  }
  unsigned char f[MICOM_FRAME_SIZE];
  fillFrame(f, MICOM_GRP_STATUS, 0xB5, 0x00);
  f[2] = (unsigned char)value;
  return mDevice->sendFrame(f);
}

int MicomThread::sendIrdaData(int value) {
  unsigned char f[MICOM_FRAME_SIZE];
  fillFrame(f, MICOM_GRP_STATUS, 0xB0, 0xFF);
  // Unsigned, so the shifts are plain for negative values too. The highest byte goes first:
  // 16909060 is sent as 1, 2, 3, 4.
  unsigned v = (unsigned)value;
  f[2] = (unsigned char)(v >> 24);
  f[3] = (unsigned char)(v >> 16);
  f[4] = (unsigned char)(v >> 8);
  f[5] = (unsigned char)v;
  return mDevice->sendFrame(f);
}

int MicomThread::sendTempStatus(int value) {
  unsigned char f[MICOM_FRAME_SIZE];
  fillFrame(f, MICOM_GRP_STATUS, 0xB1, 0x00);
  f[2] = (unsigned char)value;
  return mDevice->sendFrame(f);
}

void MicomThread::requestResync() { mDevice->requestResync(); }

int MicomThread::startFirmwareUpdate(int size) {
  // Both fields must be set before the download begins: answers arriving during it are measured
  // against this size, and -1 lets the first percentage through even if the last download ended on
  // the same one.
  mFirmwareSize = size;
  mLastPercent = -1;
  int r = mDevice->downloadFirmware();
  // However it ended, the download is over: answers that come later are no
  // progress of it.
  mFirmwareSize = 0;
  if (r < 0) {
    unsigned char f[MICOM_FRAME_SIZE];
    // A failed download is reported as a progress entry with 0xFF where the percentage stands.
    // Success adds no entry here; its progress came from the chunk answers.
    fillFrame(f, MICOM_GRP_SOD_SEND_BIN, 0xFF, 0x00);
    storeEntry(f, MICOM_NOTIFY_PROGRESS);
    // Leave the link listening, re-synchronised, rather than deaf.
    mDevice->resumeListening();
  }
  return r;
}
