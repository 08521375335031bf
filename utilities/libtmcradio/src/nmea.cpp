// NMEA-style sentences from the tuner: "$NAME,data*HH\r".
#define LOG_TAG "NMEAParser"
#include <log/log.h>
#include <stdlib.h>
#include <string.h>
#include <tmcradio/radio.h>

CNMEAParser::CNMEAParser()
    : mState(0), mChecksum(0), mRecvChecksum(0), mLength(0), mCount(0) {
  memset(mName, 0, sizeof mName);
  memset(mData, 0, sizeof mData);
}

CNMEAParser::~CNMEAParser() {}

// Stops at the first sentence with a nonzero result and leaves the bytes after it unread. The
// state lives in members, so a sentence cut off at the end of one call goes on in the next.
int CNMEAParser::ParseBuffer(const uint8_t* bytes, int length) {
  if (!bytes) return 0;
  for (int i = 0; i < length; i++) {
    int r = ProcessNMEA(bytes[i]);
    if (r != 0) return r;
  }
  return 0;
}

// Only digits and capitals count; for other bytes the -1 makes the caller skip them.
static int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int CNMEAParser::ProcessNMEA(uint8_t c) {
  switch (mState) {
    case 0:
      if (c == '$') {
        mChecksum = 0;
        mRecvChecksum = 0;
        mLength = 0;
        memset(mName, 0, sizeof mName);
        memset(mData, 0, sizeof mData);
        mState = 1;
      }
      return 0;
    case 1:
      // The XOR comes before the test because the comma after the name belongs to the checksum,
      // while the '$' does not.
      mChecksum ^= c;
      if (c == ',' || c == '*') {
        mName[mLength] = 0;
        mLength = 0;
        mState = 2;
      } else if (mLength >= NMEA_NAME_SIZE - 1) {
        // An overlong name drops the sentence and waits for the next '$'. The limit keeps one byte
        // for the ending zero.
        mState = 0;
      } else {
        mName[mLength++] = (char)c;
      }
      return 0;
    case 2:
      if (c == '*') {
        mData[mLength] = 0;
        mState = 3;
        return 0;
      }
      // A sentence ended by CR without '*' is processed with no checksum check: "$PLTCM,H2,4321\r"
      // gives 4321.
      if (c == '\r') {
        mData[mLength] = 0;
        return ProcessCommand();
      }
      if (mLength >= NMEA_DATA_SIZE - 1) {
        mState = 0;
        return 0;
      }
      mData[mLength++] = (char)c;
      mChecksum ^= c;
      return 0;
    case 3: {
      if (c != '\r') {
        int v = hexValue(c);
        // Each digit moves the earlier one up four bits: '4' then '1' gives 0x04, then 0x41. With
        // more than two digits only the last two remain.
        if (v >= 0) mRecvChecksum = (uint8_t)((mRecvChecksum << 4) | v);
        return 0;
      }
      if (mChecksum != mRecvChecksum) {
        ALOGE("RX Checksum Error [%s,%s,calc=%d,recv=%d]", mName, mData, mChecksum, mRecvChecksum);
        mState = 0;
        return 0;
      }
      ALOGD("RX Checksum OK [%s,%s,calc=%d,recv=%d]", mName, mData, mChecksum, mRecvChecksum);
      return ProcessCommand();
    }
    default:
      mState = 0;
      return 0;
  }
}

int CNMEAParser::ProcessCommand() {
  ALOGD("### TMC_RX[%s,%s]", mName, mData);
  int result = 0;
  if (strcmp(mName, "PLTCM") != 0)
    ALOGD("TMC_RX[%s,%s]", mName, mData);
  else
    result = ProcessPLTCM(mData);
  // Counts each sentence that gets this far, known name or not; one with a checksum error does
  // not.
  mCount++;
  mState = 0;
  return result;
}

int CNMEAParser::GetFields(char* data, const char* fields[NMEA_MAX_FIELDS]) {
  int n = 0;
  // Fields the sentence lacks stay empty strings, so callers can read f[1] without checking the
  // count.
  for (int i = 0; i < NMEA_MAX_FIELDS; i++) fields[i] = "";
  char* p = data;
  while (n < NMEA_MAX_FIELDS) {
    fields[n++] = p;
    char* comma = strchr(p, ',');
    if (!comma) break;
    *comma = 0;
    p = comma + 1;
  }
  // Whatever follows the last field's comma (fields past the 25th) is ignored.
  return n;
}

char CNMEAParser::GetFieldChar(const char* field, int index) {
  if (!field || index < 0 || index >= (int)strlen(field)) return 0;
  return field[index];
}

int CNMEAParser::ProcessPLTCM(const char* data) {
  // GetFields writes zeros over the commas, so it works on a copy and the caller's data stays
  // whole.
  char copy[NMEA_DATA_SIZE];
  strncpy(copy, data ? data : "", sizeof copy - 1);
  copy[sizeof copy - 1] = 0;
  const char* f[NMEA_MAX_FIELDS];
  GetFields(copy, f);
  if (!strcmp(f[0], "+")) return 1;
  if (!strcmp(f[0], "-")) return -1;
  // The first two tests prove the field has two characters, so reading index 2 stays within the
  // string.
  if (GetFieldChar(f[0], 0) == 'H' && GetFieldChar(f[0], 1) == '2' && f[0][2] == 0) {
    int len = (int)strlen(f[1]);
    // A short value gives 0, which lets ParseBuffer go on to the next sentence.
    if (len < 4) {
      ALOGE("PLTCM H2 error [%d]", len);
      return 0;
    }
    int value = atoi(f[1]);
    ALOGD("PLTCM H2 [%s,%s,%d,%d]", f[0], f[1], value, len);
    return value;
  }
  ALOGE("PLTCM error [%s,%s]", f[0], f[1]);
  return 0;
}
