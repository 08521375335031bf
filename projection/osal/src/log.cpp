// Level and module filtered logging onto the platform log.
#include <android/log.h>
#include <hu/clock.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "osal_internal.h"

extern "C" {
// Filters log lines by level and module and passes the survivors to the platform log. A preference
// string, from the environment or else from the caller, is split into tokens that set the words
// below; each print then reads level, mask and performance flag to decide whether to go on.
// Setting preferences is serialised by a mutex, but printing takes no lock and reads the words
// atomically, so a print during a change may see some new settings and some old.
OMRA_UINT32 g_uiMxEnabledLogLevel = 2;
OMRA_UINT32 g_uiEnabledModuleMask = 0xFFFFFFFFu;
OMRA_UINT32 g_uiPerformance = 0;
OMRA_UINT32 g_uiOutputStreamId = 1;
OMRA_CHAR g_acFilePath[32] = "/tmp/QUELM_LOG.txt";
OMRA_LogCallback g_fpLogCallback = nullptr;
void* g_pvCallbackParam = nullptr;
OMRA_UINT32 g_uiEnvValueRead = 0;
}

namespace {

constexpr const char* kTag = "OMRA_LOG";
constexpr size_t kLineMax = 300;

// Guards the words that are only recorded (file path, callback) and keeps
// two parsers from interleaving.
std::mutex g_pref_mu;

inline uint32_t load(const uint32_t& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }
// Relaxed order is enough because no word announces that another is ready.
inline void store(uint32_t& w, uint32_t v) { __atomic_store_n(&w, v, __ATOMIC_RELAXED); }

int priority_of(uint32_t level) {
  static const int kPrio[] = {ANDROID_LOG_VERBOSE, ANDROID_LOG_ERROR, ANDROID_LOG_WARN,
                              ANDROID_LOG_INFO,    ANDROID_LOG_DEBUG, ANDROID_LOG_VERBOSE,
                              ANDROID_LOG_VERBOSE};
  return level <= 6 ? kPrio[level] : ANDROID_LOG_UNKNOWN;
}

// With level 5 and mask 0x4, module 0x4 prints up to level 5, while module 0x2 and module 0 stop
// at level 2. Level 0 passes those tests but also needs the performance flag.
bool passes(uint32_t level, uint32_t module) {
  uint32_t max_level = load(g_uiMxEnabledLogLevel);
  uint32_t mask = load(g_uiEnabledModuleMask);
  bool ok;
  if (module != 0) {
    ok = (mask == 0xFFFFFFFFu || (module & mask) != 0) ? level <= max_level : level <= 2;
  } else {
    ok = level <= max_level && (mask == 0xFFFFFFFFu || level <= 2);
  }
  if (ok && level == 0) ok = load(g_uiPerformance) == 1;
  return ok;
}

// A format cut at the buffer's end may end inside a conversion ("%l"): drop
// that partial conversion so the platform log never reads a stray argument.
void drop_partial_conversion(char* fmt) {
  size_t n = strlen(fmt);
  for (size_t i = 0; i < n; i++) {
    if (fmt[i] != '%') continue;
    if (i + 1 < n && fmt[i + 1] == '%') {
      i++;
      continue;
    }
    // Skips flags, width, precision and length modifiers. Reaching the end of the string means the
    // conversion letter was cut off, so the text is ended at its percent sign.
    size_t j = i + 1;
    while (j < n && strchr("-+ #0123456789.*hlLqjzt'I", fmt[j])) j++;
    if (j >= n) {
      fmt[i] = '\0';
      return;
    }
    i = j;
  }
}

void apply_token(char* tok, const OMRA_LogCallback cb, void* param, bool& mask_cleared) {
  size_t len = strlen(tok);
  if (tok[0] != '-') {
    // The buffer holds 31 characters, so names up to 22 fit whole between "/tmp/" and ".txt";
    // longer ones are cut.
    if (snprintf(g_acFilePath, sizeof g_acFilePath, "/tmp/%s.txt", tok) < 0)
      OSAL_LOG(1, kTag, "snprintf failed.\n");
    return;
  }
  if (len == 2) {
    switch (tok[1]) {
      case 's': store(g_uiOutputStreamId, 1); break;
      case 'f': store(g_uiOutputStreamId, 2); break;
      case 'c':
        store(g_uiOutputStreamId, 3);
        g_fpLogCallback = cb;
        g_pvCallbackParam = param;
        break;
      case 'a': store(g_uiEnabledModuleMask, 0xFFFFFFFFu); break;
      case 't': store(g_uiPerformance, 1); break;
      default: break;
    }
    return;
  }
  if (len > 2 && tok[1] == 'm') {
    char* copy = strdup(tok + 2);
    if (!copy) {
      OSAL_LOG(1, kTag, "pcTempString memory allocation failed.\n");
      return;
    }
    char* save = nullptr;
    // The caller is still walking the outer string with strtok_r, so this inner walk needs its own
    // save pointer.
    for (char* e = strtok_r(copy, ",", &save); e; e = strtok_r(nullptr, ",", &save)) {
      char* end = nullptr;
      long n = strtol(e, &end, 10);
      if (*end != '\0') {
        OSAL_LOG(1, kTag, "Invalid string is passed. string = %s.\n", e);
        // A malformed entry such as "3x" becomes 0, which the range check below skips.
        n = 0;
      }
      if (n < 1 || n > 32) continue;
      // The first valid number clears the mask, once per preference string, and later ones add to
      // it: "-m1,3 -m5" gives 0x15. A list without a valid number leaves the mask alone.
      if (!mask_cleared) {
        store(g_uiEnabledModuleMask, 0);
        mask_cleared = true;
      }
      __atomic_fetch_or(&g_uiEnabledModuleMask, 1u << (n - 1), __ATOMIC_RELAXED);
    }
    free(copy);
    return;
  }
  if (len == 3 && tok[1] == 'l') {
    char c = tok[2];
    // 7, 8 and 9 leave the level unchanged; a character that is no digit sets it to 0.
    if (c >= '0' && c <= '6') {
      store(g_uiMxEnabledLogLevel, (uint32_t)(c - '0'));
    } else if (c < '0' || c > '9') {
      OSAL_LOG(1, kTag, "Invalid string is passed. string = %s.\n", tok);
      store(g_uiMxEnabledLogLevel, 0);
    }
  }
}

void parse(char* pref, OMRA_LogCallback cb, void* param) {
  printf("Log preference is set to %s\n", pref);
  bool mask_cleared = false;
  char* save = nullptr;
  for (char* tok = strtok_r(pref, " ", &save); tok; tok = strtok_r(nullptr, " ", &save))
    apply_token(tok, cb, param, mask_cleared);
}

}  // namespace

extern "C" void omra_set_log_preference(const OMRA_CHAR* pcLogPreference, OMRA_LogCallback fpCallback,
                                        void* pvCallbackParam) {
  std::lock_guard<std::mutex> lk(g_pref_mu);
  // Once a preference came from the environment, later calls change nothing.
  if (load(g_uiEnvValueRead) == 1) {
    printf("g_uiEnvValueRead var read and use already set pref");
    fflush(stdout);
    return;
  }
  const char* env = getenv("LOG_PREF");
  char* copy;
  if (env) {
    printf("Environment variable LOG_PREF is %s\n", env);
    store(g_uiEnvValueRead, 1);
    copy = strdup(env);
  } else {
    printf("No preferences received from env LOG_PREF ");
    if (!pcLogPreference) {
      printf("Invalid log prefrence passed");
      fflush(stdout);
      return;
    }
    store(g_uiOutputStreamId, 1);
    // Parsing writes terminators into the string, so it works on a copy.
    copy = strdup(pcLogPreference);
  }
  if (!copy) {
    OSAL_LOG(1, kTag, " pcLogPreference memory allocation failed.\n");
    return;
  }
  parse(copy, fpCallback, pvCallbackParam);
  fflush(stdout);
  free(copy);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
extern "C" void omra_print_log(OMRA_UINT32 uiLevel, OMRA_UINT32 uiModule, OMRA_INT32 iLine,
                               const OMRA_CHAR* pcTag, const OMRA_CHAR* pcFormat, ...) {
  if (!passes(uiLevel, uiModule) || !pcFormat) return;
  char buf[kLineMax] = {0};
  int n;
  if (uiLevel == 0) {
    unsigned long long us = (unsigned long long)(hu_clock_realtime_ns() / 1000);
    n = snprintf(buf, kLineMax, "%llu ::%d::%s", us, iLine, pcFormat);
  } else {
    n = snprintf(buf, kLineMax, "%d::%s", iLine, pcFormat);
  }
  // snprintf returns the length it needed, so 300 or more means the format was cut.
  if (n >= (int)kLineMax) drop_partial_conversion(buf);
  va_list ap;
  va_start(ap, pcFormat);
  __android_log_vprint(priority_of(uiLevel), pcTag ? pcTag : "", buf, ap);
  va_end(ap);
}
#pragma GCC diagnostic pop
