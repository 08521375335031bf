// Memory, strings, lists, files, processes and signals.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "osal_internal.h"

namespace {
// Gives C callers thin wrappers over the C library and POSIX calls for memory, text, linked lists,
// stdio files, child processes and signals. Many add a null check or a log line around the library
// call, while others forward their arguments unchanged. The path-taking file calls and the exec
// call map the path with omra::host_path first. The queue calls are the list calls under a
// first-in, first-out order; they link nodes owned by the caller, take no lock, and need an
// initialised head.
constexpr const char* kMem = "OSAL_MEM";
constexpr const char* kStr = "OSAL_STRING";
constexpr const char* kFile = "OSAL_FILE";
constexpr const char* kExec = "OSAL_EXEC";
constexpr const char* kMisc = "OSAL_MISC_FUNC";
}  // namespace

// ------------------------------------------------------------------- memory

extern "C" void* omra_osal_mem_malloc(size_t uiSize) {
  void* p = malloc(uiSize);
  if (!p) OSAL_LOG(1, kMem, "Memory not allocated. Size Requested: %d.\n", (int)uiSize);
  return p;
}

extern "C" void* omra_osal_mem_realloc(void* pvMem, size_t uiSize) {
  // On failure the old block stays allocated and still belongs to the caller, so the old pointer
  // must not be overwritten before the result is checked.
  void* p = realloc(pvMem, uiSize);
  // A null result for size 0 is not a shortage of memory, so it is not logged.
  if (!p && uiSize) OSAL_LOG(1, kMem, "Memory not allocated\n");
  return p;
}

extern "C" void* omra_osal_mem_calloc(size_t uiCount, size_t uiSize) {
  void* p = calloc(uiCount, uiSize);
  if (!p) OSAL_LOG(1, kMem, "Memory not allocated\n");
  return p;
}

extern "C" void omra_osal_mem_free(void* pvMem) { free(pvMem); }
extern "C" void* omra_osal_memset(void* d, OMRA_INT32 v, size_t n) { return memset(d, v, n); }
extern "C" void* omra_osal_memcpy(void* d, const void* s, size_t n) { return memcpy(d, s, n); }
extern "C" OMRA_INT32 omra_osal_memcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }
// Source and destination may overlap here; omra_osal_memcpy needs them to be disjoint.
extern "C" void* omra_osal_memmove(void* d, const void* s, size_t n) { return memmove(d, s, n); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
extern "C" OMRA_INT32 omra_osal_sprintf(OMRA_CHAR* pcDst, const OMRA_CHAR* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  int r = vsprintf(pcDst, pcFormat, ap);
  va_end(ap);
  return r;
}

// Returns the length the whole text needs, not what was stored: "hello" with uiSize 4 stores "hel"
// and returns 5, so a result of uiSize or more means the text was cut.
extern "C" OMRA_INT32 omra_osal_snprintf(OMRA_CHAR* pcDst, size_t uiSize, const OMRA_CHAR* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  int r = vsnprintf(pcDst, uiSize, pcFormat, ap);
  va_end(ap);
  return r;
}

extern "C" OMRA_INT32 omra_osal_sscanf(const OMRA_CHAR* pcSrc, const OMRA_CHAR* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  int r = vsscanf(pcSrc, pcFormat, ap);
  va_end(ap);
  return r;
}
#pragma GCC diagnostic pop

// ------------------------------------------------------------------ strings

#define STR_CHECK(cond)                          \
  do {                                           \
    if (!(cond)) {                               \
      OSAL_LOG(1, kStr, "Invalid parameter\n");  \
      return nullptr;                            \
    }                                            \
  } while (0)

extern "C" OMRA_CHAR* omra_osal_string_copy(OMRA_CHAR* d, const OMRA_CHAR* s) {
  STR_CHECK(d && s);
  return strcpy(d, s);
}
// Copies at most n characters and fills the rest of n with zeros. When s has n or more characters
// no terminator is written: "abcd" with n = 3 stores just a, b and c.
extern "C" OMRA_CHAR* omra_osal_string_num_copy(OMRA_CHAR* d, const OMRA_CHAR* s, size_t n) {
  STR_CHECK(d && s);
  return strncpy(d, s, n);
}
extern "C" OMRA_CHAR* omra_osal_string_concatenate(OMRA_CHAR* d, const OMRA_CHAR* s) {
  STR_CHECK(d && s);
  return strcat(d, s);
}
// Here n limits the characters taken from s, not the size of d. A terminator is added after them,
// so d needs room for its own text plus n + 1.
extern "C" OMRA_CHAR* omra_osal_string_num_concatenate(OMRA_CHAR* d, const OMRA_CHAR* s, size_t n) {
  STR_CHECK(d && s);
  return strncat(d, s, n);
}
extern "C" size_t omra_osal_string_get_length(const OMRA_CHAR* s) {
  if (!s) {
    // STR_CHECK returns a null pointer and cannot serve a size_t result, so the check is written
    // out. Null gives 0, just as an empty text does.
    OSAL_LOG(1, kStr, "Invalid parameter\n");
    return 0;
  }
  return strlen(s);
}
extern "C" OMRA_CHAR* omra_osal_string_search_string(const OMRA_CHAR* s, const OMRA_CHAR* p) {
  STR_CHECK(s && p);
  // The result points into s and is not a copy. The cast only drops const, so read-only text must
  // still not be written through it.
  return const_cast<char*>(strstr(s, p));
}
extern "C" OMRA_CHAR* omra_osal_string_search_character(const OMRA_CHAR* s, OMRA_INT32 c) {
  STR_CHECK(s);
  return const_cast<char*>(strchr(s, c));
}
extern "C" OMRA_CHAR* omra_osal_string_scan_string(const OMRA_CHAR* s, OMRA_INT32 c) {
  return omra_osal_string_search_character(s, c);
}
extern "C" OMRA_CHAR* omra_osal_string_search_last_character(const OMRA_CHAR* s, OMRA_INT32 c) {
  STR_CHECK(s);
  return const_cast<char*>(strrchr(s, c));
}
extern "C" OMRA_CHAR* omra_osal_string_scan_string_rev(const OMRA_CHAR* s, OMRA_INT32 c) {
  return omra_osal_string_search_last_character(s, c);
}
// The copy comes from malloc, so the caller owns it and gives it back with omra_osal_mem_free.
extern "C" OMRA_CHAR* omra_osal_string_duplicate_string(const OMRA_CHAR* s) {
  STR_CHECK(s);
  return strdup(s);
}
// The input stays unchanged; the result is a new heap copy that the caller must free.
extern "C" OMRA_CHAR* omra_osal_convert_string_to_upper(const OMRA_CHAR* s) {
  STR_CHECK(s);
  char* d = strdup(s);
  if (!d) {
    OSAL_LOG(1, kStr, "String duplication failed\n");
    return nullptr;
  }
  // Only a to z change, whatever the locale, so the bytes of multi-byte characters pass through:
  // 'b' (98) becomes 98 - 97 + 65 = 66, 'B'.
  for (char* p = d; *p; p++)
    if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 'a' + 'A');
  return d;
}

namespace {
// A null text orders like an empty one; true when the result is settled.
bool compare_nulls(const char* a, const char* b, int* out) {
  if (!a && !b) {
    OSAL_LOG(1, kStr, "Invalid parameters\n");
    *out = 0;
    return true;
  }
  if (!a) {
    // The result is minus the first byte of b: null against "A" gives -65. Going through unsigned
    // char keeps bytes above 127 from turning the sign round.
    OSAL_LOG(1, kStr, "Invalid parameter\n");
    *out = -(int)(unsigned char)b[0];
    return true;
  }
  if (!b) {
    OSAL_LOG(1, kStr, "Invalid parameter\n");
    *out = (int)(unsigned char)a[0];
    return true;
  }
  return false;
}
}  // namespace

// r is set only when compare_nulls returns true, and it is read only then, so strcmp never sees a
// null.
extern "C" OMRA_INT32 omra_osal_string_compare(const OMRA_CHAR* a, const OMRA_CHAR* b) {
  int r;
  return compare_nulls(a, b, &r) ? r : strcmp(a, b);
}
extern "C" OMRA_INT32 omra_osal_string_num_compare(const OMRA_CHAR* a, const OMRA_CHAR* b, size_t n) {
  int r;
  return compare_nulls(a, b, &r) ? r : strncmp(a, b, n);
}
extern "C" OMRA_INT32 omra_osal_case_ignore_string_compare(const OMRA_CHAR* a, const OMRA_CHAR* b) {
  int r;
  return compare_nulls(a, b, &r) ? r : strcasecmp(a, b);
}
extern "C" OMRA_INT32 omra_osal_case_ignore_string_num_compare(const OMRA_CHAR* a, const OMRA_CHAR* b,
                                                               size_t n) {
  int r;
  return compare_nulls(a, b, &r) ? r : strncasecmp(a, b, n);
}

extern "C" OMRA_Status omra_osal_convert_string_to_num(const OMRA_CHAR* pcStr, OMRA_INT32 iBase,
                                                       OMRA_INT64* plNum) {
  // Base 0 is let through because strtoll then picks the base from the prefix: "0x1F" gives 31 and
  // "010" gives 8. On this return *plNum is untouched; on the later failures it is 0.
  if (!pcStr || !plNum || iBase < 0 || iBase == 1 || iBase > 36) {
    OSAL_LOG(1, kStr, "Invalid input parameter, pcStr: %p, iBase: %d, plNum: %p\n", (const void*)pcStr,
             iBase, (void*)plNum);
    return OMRA_INVALID_PARAM;
  }
  *plNum = 0;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  long long v = strtoll(pcStr, &end, iBase);
  // The value is a signed 32-bit number even where long is wider.
  if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) {
    OSAL_LOG(1, kStr, "Converted number goes out of range\n");
    return OMRA_NUM_OUT_OF_RANGE;
  }
  // The whole text must be used up, so "12x" fails here. The range is tested first: "99999999999x"
  // is reported as out of range.
  if (*end != '\0') {
    OSAL_LOG(1, kStr, "Non convertible characters in the string: %s.\n", pcStr);
    return OMRA_INVALID_PARAM;
  }
  *plNum = (int64_t)(int32_t)v;
  return OMRA_SUCCESS;
}

// -------------------------------------------------------------------- lists

extern "C" void omra_osal_init_list_head(OMRA_ListNode* h) { h->psNext = h->psPrev = h; }
extern "C" void omra_osal_init_queue_head(OMRA_ListNode* h) { omra_osal_init_list_head(h); }
// prev and next must be neighbours, and n must not be on a list, since its links are overwritten.
// In an empty list both are the head, which then points at n in both directions.
extern "C" void omra_osal_list_insert(OMRA_ListNode* n, OMRA_ListNode* prev, OMRA_ListNode* next) {
  next->psPrev = n;
  n->psNext = next;
  n->psPrev = prev;
  prev->psNext = n;
}
// Inserts right after the head, so the newest node comes first: adding A, B, C gives C, B, A.
extern "C" void omra_osal_list_add(OMRA_ListNode* n, OMRA_ListNode* h) { omra_osal_list_insert(n, h, h->psNext); }
extern "C" void omra_osal_list_add_tail(OMRA_ListNode* n, OMRA_ListNode* h) {
  // The list is circular, so the node before the head is the last one, and no walk is needed to
  // find the end.
  omra_osal_list_insert(n, h->psPrev, h);
}
extern "C" void omra_osal_add_to_queue(OMRA_ListNode* n, OMRA_ListNode* h) { omra_osal_list_add_tail(n, h); }
// Unlinks n without freeing it. Its links become null, so n must be added again before it can be
// deleted again.
extern "C" void omra_osal_list_delete(OMRA_ListNode* n) {
  n->psPrev->psNext = n->psNext;
  n->psNext->psPrev = n->psPrev;
  n->psNext = nullptr;
  n->psPrev = nullptr;
}
extern "C" OMRA_INT32 omra_osal_is_list_empty(const OMRA_ListNode* h) { return h->psNext == h ? 1 : 0; }
// Takes the node after the head, the oldest one when nodes arrive through omra_osal_add_to_queue.
// Null means the queue is empty.
extern "C" OMRA_ListNode* omra_osal_remove_from_queue(OMRA_ListNode* h) {
  if (omra_osal_is_list_empty(h)) return nullptr;
  OMRA_ListNode* n = h->psNext;
  omra_osal_list_delete(n);
  return n;
}

// -------------------------------------------------------------------- files

extern "C" FILE* omra_osal_fopen(const OMRA_CHAR* pcPath, const OMRA_CHAR* pcMode) {
  if (!pcPath || !pcMode) return nullptr;
  // The temporary string lives until fopen returns, which keeps the c_str() pointer valid for the
  // call.
  return fopen(omra::host_path(pcPath).c_str(), pcMode);
}
extern "C" OMRA_INT32 omra_osal_fclose(FILE* f) { return fclose(f); }
// Counts whole items, not bytes: with s = 4 and 22 bytes left the result is at most 5.
extern "C" size_t omra_osal_fread(void* b, size_t s, size_t n, FILE* f) { return fread(b, s, n, f); }
extern "C" size_t omra_osal_fwrite(const void* b, size_t s, size_t n, FILE* f) { return fwrite(b, s, n, f); }
extern "C" OMRA_CHAR* omra_osal_fgets(OMRA_CHAR* b, OMRA_INT32 n, FILE* f) { return fgets(b, n, f); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
extern "C" OMRA_INT32 omra_osal_fprintf(FILE* f, const OMRA_CHAR* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  int r = vfprintf(f, pcFormat, ap);
  va_end(ap);
  return r;
}
extern "C" OMRA_INT32 omra_osal_fscanf(FILE* f, const OMRA_CHAR* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  int r = vfscanf(f, pcFormat, ap);
  va_end(ap);
  return r;
}
#pragma GCC diagnostic pop

extern "C" OMRA_INT32 omra_osal_feof(FILE* f) {
  if (!f) return 0;
  int r = feof(f);
  // Clears the error flag along with the end-of-file flag, so the flag must be read first. A
  // second call, or omra_osal_ferror right after, returns 0 until another operation sets a flag.
  clearerr(f);
  return r;
}

extern "C" OMRA_INT32 omra_osal_ferror(FILE* f) {
  if (!f) return 0;
  int r = ferror(f);
  clearerr(f);
  return r;
}

extern "C" OMRA_INT32 omra_osal_file_check_existence(const OMRA_CHAR* pcPath) {
  struct stat st;
  // Directories count as existing too. stat follows links, so a link whose target is gone counts
  // as absent, as does a path that may not be searched.
  if (pcPath && stat(omra::host_path(pcPath).c_str(), &st) == 0) return 1;
  OSAL_LOG(1, kFile, "File %s does not exist.\n", pcPath ? pcPath : "(null)");
  return 0;
}

extern "C" OMRA_INT64 omra_osal_get_file_size(const OMRA_CHAR* pcPath) {
  if (!pcPath) {
    OSAL_LOG(1, kFile, "Invalid file path\n");
    return -1;
  }
  FILE* f = fopen(omra::host_path(pcPath).c_str(), "r");
  if (!f) {
    OSAL_LOG(1, kFile, "Unable to open the file\n");
    return -1;
  }
  if (fseeko(f, 0, SEEK_END) != 0) {
    OSAL_LOG(1, kFile, "Unable to seek end-of-file.\n");
    fclose(f);
    return -1;
  }
  off_t size = ftello(f);
  // Logged before fclose, which could change errno. The -1 from ftello then becomes the result.
  if (size < 0) OSAL_LOG(1, kFile, "Error in getting file size. Errno = %d\n", errno);
  fclose(f);
  return (int64_t)size;
}

// ------------------------------------------------------ processes, signals

namespace {
// Leaves room for 254 arguments, pcArg0 among them.
constexpr int kMaxArgs = 255;  // with the terminating null
// An array rather than a pointer, so that sizeof gives the length and the child needs no strlen;
// the - 1 at the write leaves out the terminator.
constexpr char kForkFailed[] = "Double Fork and Exec Failed!!!!!!!!!!!!!!!!!!!!!!!!!!\n";
constexpr char kExecFailed[] = "execl failed. so exiting the child";
}  // namespace

// Starts a program without leaving a zombie: the child forks a grandchild and exits, the caller
// reaps the child, and the orphaned grandchild is reaped by the system. The argument list must end
// with a null pointer. OMRA_SUCCESS says only that the first fork worked; later failures show up
// just as text on the standard streams.
extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_exec(const OMRA_CHAR* pcPath, const OMRA_CHAR* pcArg0, ...) {
  if (!pcPath) {
    OSAL_LOG(1, kExec, "Returning brcause NULL is passed as first arg\n");
    return OMRA_FAILURE;
  }
  if (!pcArg0) {
    OSAL_LOG(1, kExec, "Returning brcause NULL is passed as second arg\n");
    return OMRA_FAILURE;
  }
  // Everything the children need is prepared here: after fork they only
  // make async-signal-safe calls.
  const char* argv[kMaxArgs];
  int argc = 0;
  argv[argc++] = pcArg0;
  va_list ap;
  va_start(ap, pcArg0);
  // Stops at 254 entries so that the null still fits in the last slot. Arguments "ls", "-l", null
  // give argc = 2 and a null in argv[2].
  while (argc < kMaxArgs - 1) {
    const char* a = va_arg(ap, const char*);
    if (!a) break;
    argv[argc++] = a;
  }
  va_end(ap);
  argv[argc] = nullptr;
  std::string path = omra::host_path(pcPath);

  pid_t child = fork();
  if (child < 0) {
    OSAL_LOG(1, kExec, "Double Fork and Exec Failed!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
    return OMRA_FAILURE;
  }
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild < 0) {
      ssize_t w = write(STDERR_FILENO, kForkFailed, sizeof kForkFailed - 1);
      (void)w;
      // _exit skips the exit handlers and the stdio buffers copied from the parent; exit could
      // write the parent's pending output a second time.
      _exit(1);
    }
    if (grandchild == 0) {
      execv(path.c_str(), const_cast<char* const*>(argv));
      // Reached only when execv fails, since on success it does not return.
      ssize_t w = write(STDOUT_FILENO, kExecFailed, sizeof kExecFailed - 1);
      (void)w;
      _exit(0);
    }
    _exit(0);
  }
  int status;
  // A signal may interrupt the wait, and giving up then would leave the child unreaped. The wait
  // is short, because the child exits right after its fork.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return OMRA_SUCCESS;
}

extern "C" OSAL_CANCEL_PATH OMRA_INT32 omra_osal_system_call(const OMRA_CHAR* pcCmd) {
  OSAL_LOG(6, kMisc, "++Entered++\n");
  OSAL_LOG(5, kMisc, "Param 1::pcCmd = %s\n", pcCmd ? pcCmd : "(null)");
  if (!pcCmd) {
    OSAL_LOG(1, kMisc, "Invalid parameter.\n");
    return -1;
  }
  // The result is a wait status, not a plain exit code: on Linux a command that exits with 3 gives
  // 768.
  return system(pcCmd);
}

extern "C" OSAL_CANCEL_PATH OMRA_INT32 omra_osal_wait(OMRA_INT32 iSec) {
  OSAL_LOG(6, kMisc, "++Entered++.\n");
  OSAL_LOG(5, kMisc, "Param 1::iSec = %d\n", iSec);
  if (iSec < 0) {
    OSAL_LOG(1, kMisc, "Invalid parameter.\n");
    return -1;
  }
  int64_t left = 0;
  // Widened before multiplying, because even 3 seconds in nanoseconds overflows 32 bits.
  omra::sleep_ns((int64_t)iSec * 1000000000, &left);
  // Rounds the unslept time up to whole seconds: 1.2 s left gives 2, and 0 stays 0, so any
  // remaining time shows as non-zero.
  return (int32_t)((left + 999999999) / 1000000000);
}

extern "C" OMRA_UINT32 omra_osal_misc_math_ceil(OMRA_FLOAT fValue) {
  OSAL_LOG(6, kMisc, "++Entered.\n");
  OMRA_UINT32 r;
  // The result is clamped before the cast, since converting a double outside the unsigned range is
  // undefined. 2.1 gives 3, -0.5 gives 0 and infinity gives UINT32_MAX.
  double c = std::ceil((double)fValue);
  if (!(c > 0))  // negative, zero and NaN
    r = 0;
  else if (c >= 4294967295.0)
    r = UINT32_MAX;
  else
    r = (OMRA_UINT32)c;
  OSAL_LOG(6, kMisc, "--Exiting.\n");
  return r;
}

extern "C" OMRA_Status omra_osal_signal(OMRA_INT32 iSignal, void (*pfHandler)(int)) {
  // SIG_DFL is a null pointer on Linux, so this call cannot restore the default action; SIG_IGN is
  // accepted.
  if (!pfHandler) return OMRA_INVALID_PARAM;
  // Fails for an invalid number and for signals that cannot be caught, such as SIGKILL. The
  // handler applies to the whole process, and the previous one is not handed back.
  if (signal(iSignal, pfHandler) == SIG_ERR) return OMRA_FAILURE;
  return OMRA_SUCCESS;
}
