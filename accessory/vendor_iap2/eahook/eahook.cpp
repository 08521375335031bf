// Native transport hook of one external-accessory client.
#include "iAP2EaNativeCustom.h"

#include <android/log.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

// Passes an external-accessory client's outgoing data to a registered callback and logs what it
// receives. A write needs two things, held in separate atomics: a callback, and a nonzero handler
// taken from an open notification. Closing notifications set the handler back to zero, after which
// writes return -1 until the next open.
#define EA_TAG "EaNativeCustom"

namespace {
std::atomic<iAP2EaNativeCustomWriteCb> gEaNativeCustomWriteCb{nullptr};
// Zero means closed, so an open notification whose arg1 is 0 leaves writes refused.
std::atomic<int> gEaNativeMangerHandler{0};
std::mutex gDumpLock;  // guards the dump line buffer
// A full row needs about 80 characters: the offset, 16 groups of three, the separator and 16 text
// characters.
char gDumpLine[512];
}  // namespace

extern "C" {

const uint8_t kiAP2EaNativeCustomTestRecord[27] = {
    'E', 'A', ' ', 'n', 'a', 't', 'i', 'v', 'e', ' ', 't', 'e', 's', 't',
    ' ', 'r', 'e', 'c', 'o', 'r', 'd', 0x00, 0x01, 0x02, 0x03, 0x0D, 0x0A};

void iAP2EaNativeCustom_SetWriteCallback(iAP2EaNativeCustomWriteCb callback) {
  gEaNativeCustomWriteCb.store(callback);
}

// The first argument is ignored; an open takes its handler from arg1, and a close clears whichever
// handler is current.
void iAP2EaNativeCustom_Notify(int, int what, int arg1, int arg2) {
  __android_log_print(ANDROID_LOG_DEBUG, EA_TAG, "%s what %d , arg1 %d arg2 %d ", __func__, what,
                      arg1, arg2);
  switch (what) {
    case 110:
    case 111:
    case 112:
    case 115:
    case 116:
      gEaNativeMangerHandler.store(0);
      break;
    case 113:
      // Opening only takes the handler; the test record goes out on request.
      gEaNativeMangerHandler.store(arg1);
      break;
    default:
      break;
  }
}

int iAP2EaNativeCustom_Write(void* data, int length) {
  // Loaded once into a local, so the pointer checked is the pointer called even if another thread
  // replaces the callback in between.
  iAP2EaNativeCustomWriteCb cb = gEaNativeCustomWriteCb.load();
  if (cb == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, EA_TAG, "%s gEaNativeCustomWriteCb is null", __func__);
    return -1;
  }
  int handler = gEaNativeMangerHandler.load();
  if (handler == 0) {
    __android_log_print(ANDROID_LOG_ERROR, EA_TAG, "%s gEaNativeMangerHandler %d", __func__, handler);
    return -1;
  }
  return cb(handler, data, length);
}

void iAP2EaNativeCustomTest_dump(const void* data, int length) {
  if (data == nullptr || length <= 0) return;
  const auto* b = static_cast<const uint8_t*>(data);
  // Held for the whole dump, which protects the shared buffer and keeps the rows of two dumps from
  // mixing.
  std::lock_guard<std::mutex> g(gDumpLock);
  __android_log_print(ANDROID_LOG_DEBUG, EA_TAG, "  ------------< Dump start >------------------ %p \n",
                      data);
  // The 27-byte test record gives two rows: 0000 with 16 bytes and 0010 with 11, padded by five
  // blank groups so the text column stays aligned.
  for (int off = 0; off < length; off += 16) {
    size_t at = size_t(snprintf(gDumpLine, sizeof(gDumpLine), " %04X: ", off));
    for (int i = 0; i < 16; ++i) {
      if (off + i < length)
        at += size_t(snprintf(gDumpLine + at, sizeof(gDumpLine) - at, " %02X", b[off + i]));
      else
        at += size_t(snprintf(gDumpLine + at, sizeof(gDumpLine) - at, "   "));
    }
    at += size_t(snprintf(gDumpLine + at, sizeof(gDumpLine) - at, " : "));
    // Spaces and control bytes are below '!' and show as a dot.
    for (int i = 0; i < 16 && off + i < length; ++i)
      gDumpLine[at++] = b[off + i] < '!' ? '.' : char(b[off + i]);
    gDumpLine[at] = '\0';
    __android_log_print(ANDROID_LOG_DEBUG, EA_TAG, "%s", gDumpLine);
  }
  __android_log_print(ANDROID_LOG_DEBUG, EA_TAG, " ------------< Dump end >------------------ \n");
}

void iAP2EaNativeCustom_ReadDone(void* data, int length) { iAP2EaNativeCustomTest_dump(data, length); }
void iAP2EaNativeCustomTest_ReadDone(void* data, int length) {
  iAP2EaNativeCustomTest_dump(data, length);
}

int iAP2EaNativeCustomTest_SendTest(void) {
  // The callback takes a writable pointer, so it gets a local copy and the constant record cannot
  // be changed through it.
  uint8_t record[sizeof(kiAP2EaNativeCustomTestRecord)];
  memcpy(record, kiAP2EaNativeCustomTestRecord, sizeof(record));
  return iAP2EaNativeCustom_Write(record, int(sizeof(record)));
}

}  // extern "C"
