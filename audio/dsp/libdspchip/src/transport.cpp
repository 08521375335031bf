// I2C transport: handles, message forms, the one I2C_RDWR request, printers.
#include "internal.h"

#include <android/log.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/repeatlog.h>
#include <linux/i2c-dev.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kTag = "LIBDSPCHIP";
// The kernel's own limit per request; runs and arrays stay well below it.
constexpr int kMaxMsgs = I2C_RDWR_IOCTL_MAX_MSGS;
// Bounds run_form's stack buffer: 3 address bytes and 64 words of 3 bytes make at most 195 bytes.
constexpr int kMaxRunWords = 64;
// In bytes, not words: the longest message of d3_i2c_write_mem_array is 33 bytes with its address.
constexpr int kMaxArray = 30;

// Flushed at once, since stdout is buffered when it is not a terminal and a line could otherwise
// appear late or out of step with stderr.
int std_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vfprintf(stdout, fmt, ap);
  va_end(ap);
  fflush(stdout);
  return r;
}

int std_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vfprintf(stderr, fmt, ap);
  va_end(ap);
  return r;
}

int log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = __android_log_vprint(ANDROID_LOG_INFO, kTag, fmt, ap);
  va_end(ap);
  return r;
}

int log_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = __android_log_vprint(ANDROID_LOG_ERROR, kTag, fmt, ap);
  va_end(ap);
  return r;
}

// A daemon started by init has no terminal: its prints go to the log.
void switch_printers() {
  // isatty sets errno when it says no, so the value is kept for the caller. The printers are
  // process-wide: without a terminal, each open replaces whatever printers were set before.
  int e = errno;
  if (!isatty(STDIN_FILENO)) {
    d3_print_info = log_info;
    d3_print_error = log_error;
  }
  errno = e;
}

// A chip that is gone fails every transfer of every command: each kind of
// failure is printed when it starts, then counted, until a transfer works.
void print_limited(int, const char*, const char* line) { d3_print_error("%s", line); }
// One log shared by the process's DSP handles, so a success on one handle also ends the failure
// run of another. It is allocated and never freed, which keeps it usable by threads still running
// at exit.
hu::RepeatLog& dsp_errors() {
  static hu::RepeatLog& l = *new hu::RepeatLog(ANDROID_LOG_ERROR, kTag, print_limited);
  return l;
}
// Kept apart from the DSP's log, so a working DSP does not reset the count of a failing
// pre-amplifier.
hu::RepeatLog& preamp_errors() {
  static hu::RepeatLog& l = *new hu::RepeatLog(ANDROID_LOG_ERROR, kTag, print_limited);
  return l;
}

// Formats a word of the address's width; returns the bytes written.
int put_word(uint8_t* p, uint32_t addr, int value) {
  // Negative values go out as two's complement, cut to the width. 0x123456 becomes 12 34 56 at
  // address 0x000010, but 34 56 at 0x001010, where bits 12-15 are not clear.
  uint32_t v = (uint32_t)value;
  if (d3::is_xmem(addr)) {
    p[0] = (uint8_t)(v >> 16);
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)v;
    return 3;
  }
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
  return 2;
}

// Addresses are 24 bits, most significant byte first: 0xF40003 becomes F4 00 03.
void put_addr(uint8_t* p, uint32_t addr) {
  p[0] = (uint8_t)(addr >> 16);
  p[1] = (uint8_t)(addr >> 8);
  p[2] = (uint8_t)addr;
}

// The message only points at buf, so the buffer must live until the ioctl returns. The length
// field has 16 bits; callers check the range first, as 65536 would turn into 0.
i2c_msg write_msg(const d3_handle* h, uint8_t* buf, int len) {
  i2c_msg m{};
  m.addr = (uint16_t)h->addr;
  m.flags = 0;
  m.len = (uint16_t)len;
  m.buf = buf;
  return m;
}

// The caller's xmem flag sets the width here, not the address, so the explicit xmem and ymem calls
// can override what is_xmem would choose. The message is 6 or 5 bytes long.
int one_form(d3_handle* h, uint32_t addr, int value, bool xmem) {
  uint8_t buf[6];
  put_addr(buf, addr);
  const uint32_t v = (uint32_t)value;
  int n = 3;
  if (xmem) buf[n++] = (uint8_t)(v >> 16);
  buf[n++] = (uint8_t)(v >> 8);
  buf[n++] = (uint8_t)v;
  return d3_i2c_write_one(h, buf, n);
}

// Sends the address once, followed by up to 64 words in one message. A count outside 1 to 64 is
// refused before anything is sent.
int run_form(d3_handle* h, uint32_t addr, const int* words, int n, bool xmem) {
  if (!words || n < 1 || n > kMaxRunWords) return d3::invalid();
  uint8_t buf[3 + 3 * kMaxRunWords];
  put_addr(buf, addr);
  int len = 3;
  for (int i = 0; i < n; i++) {
    uint32_t v = (uint32_t)words[i];
    if (xmem) buf[len++] = (uint8_t)(v >> 16);
    buf[len++] = (uint8_t)(v >> 8);
    buf[len++] = (uint8_t)v;
  }
  return d3_i2c_write_one(h, buf, len);
}

// The result is not sign-extended: FF FF FF from 24-bit memory reads as 16777215, not -1. On
// failure *value keeps its old content.
int read_form(d3_handle* h, uint32_t addr, int* value, bool xmem) {
  if (!value) return d3::invalid();
  uint8_t a[3];
  uint8_t r[3] = {0, 0, 0};
  put_addr(a, addr);
  int rlen = xmem ? 3 : 2;
  int res = d3_i2c_read_one(h, a, 3, r, rlen);
  if (res < 0) return res;
  *value = xmem ? (r[0] << 16 | r[1] << 8 | r[2]) : (r[0] << 8 | r[1]);
  return 0;
}

d3::Handle* new_handle() {
  // Zeroed memory gives refused and stopping their starting values; only the gate and the pthread
  // objects need their own set-up.
  auto* x = static_cast<d3::Handle*>(calloc(1, sizeof(d3::Handle)));
  if (!x) return nullptr;
  hu_call_gate_init(&x->gate);
  pthread_mutex_init(&x->mu, nullptr);
  pthread_cond_init(&x->wake, nullptr);
  return x;
}

// Call only when no other thread can reach the handle. The descriptor is not closed here, so the
// caller closes it first.
void free_handle(d3::Handle* x) {
  pthread_cond_destroy(&x->wake);
  pthread_mutex_destroy(&x->mu);
  hu_call_gate_destroy(&x->gate);
  free(x);
}

// A transfer the chip did not take, counted on its handle (DSP or
// pre-amplifier) for an owner that writes the chip's state again once it
// answers.
void count_refused(const void* rec) {
  unsigned* refused = &d3::handle_of(rec)->refused;
  // Counting stops at the limit because the readers return the count as an int, where a larger
  // number would look like an error. Relaxed order is enough, as no other data is published
  // through the counter.
  if (__atomic_load_n(refused, __ATOMIC_RELAXED) < (unsigned)INT_MAX) __atomic_add_fetch(refused, 1, __ATOMIC_RELAXED);
}

}  // namespace

bool d3::pause(const d3_handle* h, int ms) {
  if (!h) {
    hu_msleep((uint64_t)ms);
    return true;
  }
  Handle* x = handle_of(h);
  // An absolute time, so waking early and waiting again does not lengthen the pause.
  const int64_t deadline = hu_clock_monotonic_ns() + (int64_t)ms * 1000000;
  pthread_mutex_lock(&x->mu);
  // Evaluated with mu held. d3_close and d3_shutdown broadcast under the same lock, so their
  // wake-up cannot fall unnoticed between this test and the wait.
  auto ended = [&] { return hu_call_gate_closing(&x->gate) || stopped(h); };
  while (!ended() && hu_cond_wait_until(&x->wake, &x->mu, deadline) != ETIMEDOUT) {
  }
  // Tested once more, because a close may begin just as the time runs out; the caller must then
  // stop too.
  const bool open = !ended();
  pthread_mutex_unlock(&x->mu);
  return open;
}

extern "C" {

d3_printer d3_print_info = std_info;
d3_printer d3_print_error = std_error;

d3_handle* d3_open(const char* path, int addr, int debug) {
  switch_printers();
  d3_print_info("%s(): %s, 0x%02X, %d\n", "d3_open", path ? path : "(null)", addr, debug);
  int fd = path ? hu_dev_open(path, O_RDWR) : -1;
  if (fd < 0) {
    // No open was tried for a null path, so errno has to be set here for the message and the
    // caller.
    if (!path) errno = EINVAL;
    // Printing may change errno, so it is saved first and put back for the caller.
    int e = errno;
    d3_print_error("%s: %s\n", path ? path : "(null)", strerror(e));
    errno = e;
    return nullptr;
  }
  // The version reads go through the handle's own gate, so the record comes
  // first.
  d3::Handle* x = new_handle();
  if (!x) {
    int e = errno;
    d3_print_error("mem: %s\n", strerror(e));
    hu_dev_close(fd);
    errno = e;
    return nullptr;
  }
  d3_handle* h = &x->rec.dsp;
  *h = d3_handle{fd, addr, debug};
  int v0 = 0, v1 = 0;
  // These reads also prove that a chip answers: if either fails, the open fails. The caller has
  // not seen the handle yet, so it is freed directly without the waiting of d3_close.
  if (d3_i2c_read_xmem_one(h, 0xF40003, &v0) < 0 || d3_i2c_read_xmem_one(h, 0xF40004, &v1) < 0) {
    int e = errno;
    hu_dev_close(fd);
    free_handle(x);
    errno = e;
    return nullptr;
  }
  d3_print_info("BAU_Version: %06X %06X\n", v0, v1);
  return h;
}

// Marks the handle closing, ends the pauses of the calls in progress, waits
// until they have left and frees it. A close made while another close of
// the handle waits leaves the freeing to that one.
void d3_close(d3_handle* h) {
  if (!h) return;
  d3::Handle* x = d3::handle_of(h);
  // The closer counts as a call, so a second closer never finds the record
  // freed under it.
  if (!hu_call_gate_enter(&x->gate)) return;
  // Only one closer gets past this point. A later one leaves the gate again, so that the first is
  // not kept waiting for it.
  if (!hu_call_gate_begin_close(&x->gate)) {
    hu_call_gate_leave(&x->gate);
    return;
  }
  // The lock makes sure that a pause either sees the closing gate before it waits or is already
  // waiting when the broadcast comes.
  pthread_mutex_lock(&x->mu);
  pthread_cond_broadcast(&x->wake);
  pthread_mutex_unlock(&x->mu);
  // The 1 stands for this closer's own stay in the gate; without it the wait would include itself.
  hu_call_gate_wait_calls(&x->gate, 1);
  // Closed only after the calls have left, so no transfer can hit a descriptor number that has
  // been reused elsewhere.
  hu_dev_close(h->fd);
  h->fd = -1;
  free_handle(x);
}

// Returns without waiting for calls in progress and leaves the descriptor open. Pauses end early
// and new operations get -22, also the inner calls of an operation already running. The owner must
// still call d3_close.
void d3_shutdown(d3_handle* h) {
  if (!h) return;
  d3::Handle* x = d3::handle_of(h);
  pthread_mutex_lock(&x->mu);
  __atomic_store_n(&x->stopping, 1, __ATOMIC_RELEASE);
  pthread_cond_broadcast(&x->wake);
  pthread_mutex_unlock(&x->mu);
}

// Both records sit at the same place of the handle and start with the
// descriptor, so one function closes either.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-alias"
#endif
// The alias holds only while both records start with fd and share the union in Handle. It also
// needs d3_close to be defined in this same source file.
void preamp_close(preamp_handle* h) __attribute__((alias("d3_close")));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

int d3_debug_level(d3_handle* h, int level) {
  D3_CALL(h);
  // The gate lets a null handle through, so each operation that uses the record checks for it
  // itself. Any nonzero level prints operation names; a level above 2 also dumps messages.
  if (!h) return d3::invalid();
  h->debug = level;
  return 0;
}

// Unlike d3_open this sends nothing to the chip, so success only means that the bus device opened.
// A missing chip shows up at the first preamp_i2c_write.
preamp_handle* preamp_open(const char* path, int addr) {
  switch_printers();
  d3_print_info("%s(): %s, 0x%02X\n", "preamp_open", path ? path : "(null)", addr);
  int fd = path ? hu_dev_open(path, O_RDWR) : -1;
  if (fd < 0) {
    if (!path) errno = EINVAL;
    int e = errno;
    d3_print_error("%s: %s\n", path ? path : "(null)", strerror(e));
    errno = e;
    return nullptr;
  }
  d3::Handle* x = new_handle();
  if (!x) {
    int e = errno;
    d3_print_error("mem: %s\n", strerror(e));
    hu_dev_close(fd);
    errno = e;
    return nullptr;
  }
  preamp_handle* h = &x->rec.preamp;
  h->fd = fd;
  h->addr = addr;
  return h;
}

void d3_i2c_dump_msgs(const struct i2c_msg* msgs, int n, int direction) {
  if (!msgs) return;
  for (int i = 0; i < n; i++) {
    const i2c_msg& m = msgs[i];
    // Prints one direction per call, as d3_i2c_transfer dumps writes before the request and reads
    // after it, once their buffers are filled.
    if ((m.flags & I2C_M_RD) != (direction ? I2C_M_RD : 0)) continue;
    char line[512];
    int len = snprintf(line, sizeof line, " msg[%d/%d] : %c : %2d : ", i, n, direction ? 'R' : 'W', m.len);
    // snprintf returns the length it wanted, so len may pass 511 when the line is full. The test
    // stops the loop before sizeof line - len could wrap round; a long message is cut and loses
    // its newline.
    for (int j = 0; j < m.len && len <= 511; j++)
      len += snprintf(line + len, sizeof line - len, "0x%02X ", m.buf[j]);
    if (len <= 511) snprintf(line + len, sizeof line - len, "\n");
    d3_print_info("%s", line);
  }
}

// The DSP reads and writes here all end in this function. It returns 0, -1 with the ioctl's errno,
// -5 for a partial transfer, or -22 for bad arguments or a closing handle. The caller's buffers
// must stay valid until it returns.
int d3_i2c_transfer(d3_handle* h, struct i2c_msg* msgs, int n) {
  D3_CALL(h);
  if (!h || !msgs || n < 1 || n > kMaxMsgs) return d3::invalid();
  if (h->debug > 2) d3_i2c_dump_msgs(msgs, n, 0);
  i2c_rdwr_ioctl_data req{msgs, (uint32_t)n};
  int r = hu_dev_ioctl(h->fd, I2C_RDWR, &req);
  // A failed ioctl and a partial transfer each count once. Calls turned away above never reached
  // the chip and are not counted.
  if (r < 0 || r != n) count_refused(h);
  if (r < 0) {
    int e = errno;
    dsp_errors().fail("I2C_RDWR: %s\n", strerror(e));
    errno = e;
    return -1;
  }
  // I2C_RDWR returns the number of messages done, so fewer than n means that part of the request
  // may already have taken effect.
  if (r != n) {
    dsp_errors().fail("I2C_RDWR: incomplete!\n");
    errno = EIO;
    return -5;
  }
  // Ends the current run of failures, so the next one is printed again.
  dsp_errors().ok();
  if (h->debug > 2) d3_i2c_dump_msgs(msgs, n, 1);
  return 0;
}

// The count grows over the life of the handle and is not reset by reading, so an owner compares it
// with an earlier value. Negative means no usable handle.
int d3_i2c_refused(d3_handle* h) {
  D3_CALL(h);
  if (!h) return d3::invalid();
  return (int)__atomic_load_n(&d3::handle_of(h)->refused, __ATOMIC_RELAXED);
}

int preamp_i2c_refused(preamp_handle* h) {
  // A count, so the DSP's answers: -22 for no handle or one closing.
  D3_CALL(h);
  if (!h) return d3::invalid();
  return (int)__atomic_load_n(&d3::handle_of(h)->refused, __ATOMIC_RELAXED);
}

int d3_i2c_write_one(d3_handle* h, const uint8_t* buf, int len) {
  D3_CALL(h);
  if (!h || !buf || len < 0 || len > 0xFFFF) return d3::invalid();
  // The cast only satisfies i2c_msg's type; a write message does not change the buffer.
  i2c_msg m = write_msg(h, const_cast<uint8_t*>(buf), len);
  return d3_i2c_transfer(h, &m, 1);
}

int d3_i2c_read_one(d3_handle* h, const uint8_t* wbuf, int wlen, uint8_t* rbuf, int rlen) {
  D3_CALL(h);
  if (!h || !wbuf || !rbuf || wlen < 0 || wlen > 0xFFFF || rlen < 0 || rlen > 0xFFFF)
    return d3::invalid();
  i2c_msg m[2];
  m[0] = write_msg(h, const_cast<uint8_t*>(wbuf), wlen);
  m[1] = write_msg(h, rbuf, rlen);
  // Turns the second message into a read. Sent as one request, the two are joined by a repeated
  // start, so no other transfer on the bus comes between the address and its data.
  m[1].flags = I2C_M_RD;
  return d3_i2c_transfer(h, m, 2);
}

int d3_i2c_write_many(d3_handle* h, int n, const uint8_t* const* bufs, const int* lens) {
  D3_CALL(h);
  if (!h || !bufs || !lens || n < 1 || n > kMaxMsgs) return d3::invalid();
  i2c_msg m[kMaxMsgs];
  for (int i = 0; i < n; i++) {
    // Every entry is checked before the transfer, so one bad buffer or length means that nothing
    // is sent.
    if (!bufs[i] || lens[i] < 0 || lens[i] > 0xFFFF) return d3::invalid();
    m[i] = write_msg(h, const_cast<uint8_t*>(bufs[i]), lens[i]);
  }
  return d3_i2c_transfer(h, m, n);
}

int d3_i2c_write_xmem_one(d3_handle* h, uint32_t addr, int value) {
  D3_CALL(h);
  return one_form(h, addr, value, true);
}
int d3_i2c_write_ymem_one(d3_handle* h, uint32_t addr, int value) {
  D3_CALL(h);
  return one_form(h, addr, value, false);
}
int d3_i2c_write_mem_one(d3_handle* h, uint32_t addr, int value) {
  D3_CALL(h);
  // The address picks the width: 0xF40003 has bits 12-15 clear and takes three data bytes,
  // 0x001000 takes two.
  return d3::is_xmem(addr) ? d3_i2c_write_xmem_one(h, addr, value) : d3_i2c_write_ymem_one(h, addr, value);
}

int d3_i2c_write_mem_many(d3_handle* h, int n, const uint32_t* addrs, const int* values) {
  D3_CALL(h);
  if (!h || !addrs || !values || n < 1 || n > kMaxMsgs) return d3::invalid();
  // All messages in one buffer so the chip sees them back to back.
  uint8_t buf[kMaxMsgs * 6];
  i2c_msg m[kMaxMsgs];
  int off = 0;
  for (int i = 0; i < n; i++) {
    put_addr(buf + off, addrs[i]);
    // Messages are packed without gaps: 6 bytes for a 24-bit word and 5 for a 16-bit one. The
    // buffer allows 6 for each message, so mixed addresses fit.
    int len = 3 + put_word(buf + off + 3, addrs[i], values[i]);
    m[i] = write_msg(h, buf + off, len);
    off += len;
  }
  return d3_i2c_transfer(h, m, n);
}

int d3_i2c_write_xmem_ext(d3_handle* h, uint32_t addr, const int* words, int n) {
  D3_CALL(h);
  return run_form(h, addr, words, n, true);
}
int d3_i2c_write_ymem_ext(d3_handle* h, uint32_t addr, const int* words, int n) {
  D3_CALL(h);
  return run_form(h, addr, words, n, false);
}
int d3_i2c_write_mem_ext(d3_handle* h, uint32_t addr, const int* words, int n) {
  D3_CALL(h);
  return run_form(h, addr, words, n, d3::is_xmem(addr));
}

// The bytes go out as given, with no conversion to words, so the caller must supply them in the
// width and byte order of the target memory.
int d3_i2c_write_mem_array(d3_handle* h, uint32_t addr, const uint8_t* bytes, int n) {
  D3_CALL(h);
  if (!bytes || n < 1 || n > kMaxArray) return d3::invalid();
  uint8_t buf[3 + kMaxArray];
  put_addr(buf, addr);
  memcpy(buf + 3, bytes, (size_t)n);
  return d3_i2c_write_one(h, buf, 3 + n);
}

int d3_i2c_write_mem_double(d3_handle* h, uint32_t addr, int value) {
  D3_CALL(h);
  if (!d3::is_xmem(addr)) return d3::invalid();
  // Splits the value into bits 12-23 and bits 1-11; bit 0 is dropped. 0x123456 gives 0x123 and
  // 0x22B, sent as two 24-bit words, 00 01 23 00 02 2B, from addr on.
  int words[2] = {(value >> 12) & 0xFFF, (value >> 1) & 0x7FF};
  return d3_i2c_write_xmem_ext(h, addr, words, 2);
}

int d3_i2c_read_xmem_one(d3_handle* h, uint32_t addr, int* value) {
  D3_CALL(h);
  return read_form(h, addr, value, true);
}
int d3_i2c_read_ymem_one(d3_handle* h, uint32_t addr, int* value) {
  D3_CALL(h);
  return read_form(h, addr, value, false);
}
int d3_i2c_read_mem_one(d3_handle* h, uint32_t addr, int* value) {
  D3_CALL(h);
  return read_form(h, addr, value, d3::is_xmem(addr));
}

// The register forms send a one-byte register number instead of a three-byte memory address.
// Register and data are each cut to their low 8 bits without a check.
int __d3_write_simple2(d3_handle* h, int reg, int data) {
  D3_CALL(h);
  d3::trace(h, "__d3_write_simple2");
  uint8_t buf[2] = {(uint8_t)reg, (uint8_t)data};
  return d3_i2c_write_one(h, buf, 2);
}

int __d3_write_simple3(d3_handle* h, int reg, int data1, int data2) {
  D3_CALL(h);
  d3::trace(h, "__d3_write_simple3");
  uint8_t buf[3] = {(uint8_t)reg, (uint8_t)data1, (uint8_t)data2};
  return d3_i2c_write_one(h, buf, 3);
}

int __d3_write_simple3_ext(d3_handle* h, int reg, int data1, int data2, int data3) {
  D3_CALL(h);
  d3::trace(h, "__d3_write_simple3_ext");
  uint8_t buf[4] = {(uint8_t)reg, (uint8_t)data1, (uint8_t)data2, (uint8_t)data3};
  return d3_i2c_write_one(h, buf, 4);
}

// Errors come back as positive errno values, unlike the DSP calls, so test for nonzero rather than
// for a negative result. The message is built here because write_msg and d3_i2c_transfer take the
// DSP's record.
int preamp_i2c_write(preamp_handle* h, const uint8_t* buf, int len) {
  PREAMP_CALL(h);
  if (!h) {
    errno = ENODEV;
    return ENODEV;
  }
  if (!buf || len < 0 || len > 0xFFFF) {
    errno = EINVAL;
    return EINVAL;
  }
  i2c_msg m{};
  m.addr = (uint16_t)h->addr;
  m.flags = 0;
  m.len = (uint16_t)len;
  m.buf = const_cast<uint8_t*>(buf);
  i2c_rdwr_ioctl_data req{&m, 1};
  int r = hu_dev_ioctl(h->fd, I2C_RDWR, &req);
  // One message is sent, so any result but 1 is a failure, the negative ones included.
  if (r != 1) count_refused(h);
  if (r < 0) {
    int e = errno;
    preamp_errors().fail("I2C_RDWR: %s\n", strerror(e));
    errno = e;
    return e;
  }
  if (r != 1) {
    preamp_errors().fail("I2C_RDWR: incomplete!\n");
    errno = EIO;
    return EIO;
  }
  preamp_errors().ok();
  return 0;
}

}  // extern "C"
