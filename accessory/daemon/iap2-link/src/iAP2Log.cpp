/*
 * Formats log lines for the Android log and supplies the link code with zeroed memory, a shared
 * lock and a millisecond clock. Log calls first test a fixed level table, then pass to one
 * function that builds and writes the line. The logging functions never take the lock themselves:
 * callers hold it to keep several lines together, and other code holds it while freeing memory.
 */
#include "iap2link/iAP2Log.h"

#include <android/log.h>
#include <hu/clock.h>
#include <hu/repeatlog.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace {

struct Level {
  const char* name;
  bool on;
};
// Fixed table: nothing changes it at run time.
const Level kLevels[] = {{"ERROR", true}, {"LOG", false}, {"DEBUG", false}, {"DATA", false}};

pthread_mutex_t g_global = PTHREAD_MUTEX_INITIALIZER;

// Made before main: the first failure must not need memory to log itself.
hu::RepeatLog& g_noMemory = *new hu::RepeatLog(ANDROID_LOG_ERROR, IAP2_LOG_TAG, nullptr, 60000);

// Indexes kLevels without a check, so callers must have passed iAP2LogIsEnabled first.
void emit(int level, bool withTime, const char* fmt, va_list ap) {
  char msg[500];
  vsnprintf(msg, sizeof msg, fmt, ap);
  char stamp[64] = "";
  if (withTime) {
    time_t t = (time_t)(hu_clock_realtime_ns() / 1000000000LL);
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(stamp, sizeof stamp, "%a %Y-%m-%d %H:%M:%S %Z", &tm);
  }
  char line[600];
  char levelName[16];
  snprintf(levelName, sizeof levelName, "%s: ", kLevels[level].name);
  if (withTime)
    snprintf(line, sizeof line, "%s%s: %s%s", "", stamp, levelName, msg);
  else
    snprintf(line, sizeof line, "%s%s", levelName, msg);
  line[499] = 0;  // a line is at most 500 bytes
  // Each line goes out at debug priority whatever its level; the level shows only in the text.
  __android_log_write(ANDROID_LOG_DEBUG, IAP2_LOG_TAG, line);
}

}  // namespace

int iAP2LogIsEnabled(int level) {
  return level >= 0 && level < 4 && kLevels[level].on;
}

void iAP2Log(int level, const char* fmt, ...) {
  if (!iAP2LogIsEnabled(level)) return;
  va_list ap;
  va_start(ap, fmt);
  emit(level, true, fmt, ap);
  va_end(ap);
}

void iAP2LogPlain(int level, const char* fmt, ...) {
  if (!iAP2LogIsEnabled(level)) return;
  va_list ap;
  va_start(ap, fmt);
  emit(level, false, fmt, ap);
  va_end(ap);
}

// Writes eight bytes a row, as hex and then as characters. Ten bytes give a full row at 0000 and a
// row at 0008 with two bytes and six blank cells.
void iAP2LogDataDump(const char* label, const uint8_t* data, uint32_t len) {
  if (!iAP2LogIsEnabled(kiAP2LogTypeData) || !data) return;
  const char* pre = "";
  iAP2LogPlain(kiAP2LogTypeData, "%s    %d bytes\n", label ? label : "", (int)len);
  for (uint32_t off = 0; off < len; off += 8) {
    char line[200];
    int n = off == 0 ? snprintf(line, sizeof line, "%s    [ %04X: ", pre, off)
                     : snprintf(line, sizeof line, "%s      %04lX: ", pre, (unsigned long)off);
    char chars[9] = "        ";
    for (uint32_t i = 0; i < 8; i++) {
      if (off + i < len) {
        uint8_t b = data[off + i];
        n += snprintf(line + n, sizeof line - n, "%02X ", b);
        chars[i] = b < 0x20 ? '.' : (char)b;
      } else {
        n += snprintf(line + n, sizeof line - n, "   ");
      }
    }
    if (off + 8 >= len)
      snprintf(line + n, sizeof line - n, "]   %s%s\n", pre, chars);
    else
      snprintf(line + n, sizeof line - n, "    %s\n", chars);
    // Passed through "%s" because the character column may contain a percent sign.
    iAP2LogPlain(kiAP2LogTypeData, "%s", line);
  }
}

void iAP2LogNoMemory(const char* what, size_t size) {
  // The folding keeps its lines in memory, which may be what is short.
  try {
    g_noMemory.fail("iap2 link: no memory for %s (%zu bytes), it is dropped", what, size);
  } catch (...) {
    __android_log_print(ANDROID_LOG_ERROR, IAP2_LOG_TAG, "iap2 link: no memory for %s (%zu bytes)",
                        what, size);
  }
}

// Memory comes back zeroed, which callers rely on. A size of 0 still asks for one byte, so NULL
// can only mean failure.
void* iAP2Alloc(size_t size, const char* what) {
  void* p = calloc(1, size ? size : 1);
  if (!p) {
    iAP2LogNoMemory(what, size);
    return nullptr;
  }
  try {
    g_noMemory.ok();
  } catch (...) {
    // The end line waits for the next allocation that works.
  }
  return p;
}

// Not recursive: a thread that holds it must not take it again, nor call functions that do, such
// as iAP2PacketDelete.
void iAP2LogLock(void) { pthread_mutex_lock(&g_global); }
void iAP2LogUnlock(void) { pthread_mutex_unlock(&g_global); }

// Wraps to 0 after about 49.7 days, so measure intervals by unsigned subtraction rather than by
// comparing two times.
uint32_t iAP2TimeGetCurrentTimeMs(void) {
  struct timespec ts;
  hu_clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}
