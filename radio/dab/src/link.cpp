/*
 * Carries messages between this process and a chip over SPI, with chip select, reset and the
 * interrupt line driven through a pin control device. Outgoing messages are copied into a ring by
 * SYS_SendMessage and framed by MsgSend when SYS_Process runs; the same pass first reads what the
 * chip has waiting and hands each checked message to the registered handler. The pins must be open
 * before the SPI device, whose opening ends by releasing chip select. SYS_Process does nothing
 * until both SYS_Register and SN_Reset have run. Producers share a mutex, while the consumer index
 * moves without it.
 */
#include <dab/link.h>

#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/repeatlog.h>
#include <linux/spi/spidev.h>
#include <log/log.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {
namespace {

constexpr unsigned long kPinRequest = 0xC018500B;
constexpr unsigned long kAntPowerRequest = 0x40107469;
constexpr uint32_t kSpiSpeed = 8000000;
// Indices run over twice the slot count so that full and empty differ: equal indices mean empty, a
// distance of kRingSlots means full. They are stored in uint8_t, so this value may not exceed 256.
constexpr int kRingIndices = 2 * kRingSlots;

struct PinRecord {
  char name[16];
  int32_t value;
  int32_t result;
};
// The record goes to the driver by address, so its layout has to stay fixed.
static_assert(sizeof(PinRecord) == 24);

struct Slot {
  uint8_t bytes[kSlotSize];
  int count;  // bytes stored (length byte included)
};

// The indices are atomic but the slots are not: a slot belongs to the producer until the producer
// index moves past it, then to SYS_Process until the consumer index does.
struct LinkContext {
  int (*send)(const uint8_t*, int) = nullptr;
  int (*rcv)(uint8_t*, int, int*) = nullptr;
  std::atomic<MsgHandler> handler{nullptr};
  std::atomic<uint8_t> producer{0};
  std::atomic<uint8_t> consumer{0};
  Slot slots[kRingSlots];
};

int g_pin_fd = -1;
int g_spi_fd = -1;
std::mutex g_pin_mu;  // the pin record is one per process
PinRecord g_pin;
// Both buffers exist exactly while the SPI device is open; SPI_Write and SPI_Read take a null
// transmit buffer as not open.
uint8_t* g_spi_tx = nullptr;
uint8_t* g_spi_rx = nullptr;
std::atomic<uint8_t> g_ready{0};
std::atomic<bool> g_registered{false};
uint8_t g_seq = 0;
LinkContext g_link;
std::mutex g_producer_mu;  // producers are task threads and the command listener
uint8_t g_rx[kRxBufferSize];

// A chip that is gone fails every transfer of every pass (one each 100 us):
// each kind of failure is logged when it starts, then counted. Reads that
// fail (end with a good transfer), broken frames (end with a whole one),
// chip frames in a message that do not add up (end with a good one), and a
// chip that keeps its interrupt line asserted while the host would send.
enum LinkLog { kSpiReadLog, kRxLog, kFrameLog, kTxLog, kLinkLogs };
// The array needs one entry for each LinkLog value before kLinkLogs, since a missing one would be
// a null pointer. The logs are not destroyed at exit, so a thread still running then can use them.
hu::RepeatLog& link_log(LinkLog which) {
  static hu::RepeatLog* const logs[kLinkLogs] = {
      new hu::RepeatLog(ANDROID_LOG_ERROR, LOG_TAG), new hu::RepeatLog(ANDROID_LOG_ERROR, LOG_TAG),
      new hu::RepeatLog(ANDROID_LOG_ERROR, LOG_TAG), new hu::RepeatLog(ANDROID_LOG_ERROR, LOG_TAG)};
  return *logs[which];
}

// A device that could not be opened is opened again a second apart, its
// failure logged when it starts and then once a minute with a count.
constexpr int64_t kReopenNs = 1000000000LL;
int64_t g_next_open_ns = 0;
hu::RepeatLog& open_log() {
  static hu::RepeatLog* const log = new hu::RepeatLog(ANDROID_LOG_ERROR, LOG_TAG, nullptr, 60000);
  return *log;
}

// Two ring indices share each slot: i and i + kRingSlots lead to the same one.
int slot_of(int index) { return index < kRingSlots ? index : index - kRingSlots; }

// The lock covers the request and the copy of its result, because the next caller reuses the
// record. Zeroing it and copying at most 15 characters keeps the name terminated. The result is
// handed out even when the ioctl fails, so callers must look at the return value too.
int pin_request(const char* name, int32_t value, int32_t* result) {
  std::lock_guard<std::mutex> lk(g_pin_mu);
  memset(&g_pin, 0, sizeof g_pin);
  strncpy(g_pin.name, name, sizeof g_pin.name - 1);
  g_pin.value = value;
  int r = hu_dev_ioctl(g_pin_fd, kPinRequest, &g_pin);
  if (result) *result = g_pin.result;
  return r;
}

// One full duplex transfer: n bytes leave g_spi_tx while n arrive in g_spi_rx. The ioctl returns
// the number of bytes moved, which is why callers compare it with n.
int spi_transfer(int n) {
  struct spi_ioc_transfer t;
  memset(&t, 0, sizeof t);
  t.tx_buf = uintptr_t(g_spi_tx);
  t.rx_buf = uintptr_t(g_spi_rx);
  t.len = uint32_t(n);
  t.speed_hz = kSpiSpeed;
  t.bits_per_word = 8;
  t.cs_change = 1;
  return hu_dev_ioctl(g_spi_fd, SPI_IOC_MESSAGE(1), &t);
}

// Parity is kept apart for even and odd positions, counted from b: A8 05 00 gives even A8 and odd
// 05. Sender and receiver must therefore both start at the first frame byte.
void xor_bytes(const uint8_t* b, int n, uint8_t* even, uint8_t* odd) {
  *even = *odd = 0;
  for (int i = 0; i < n; i++) (i & 1 ? *odd : *even) ^= b[i];
}

}  // namespace

namespace {

// The opens, with their lines (the start's) or without (the tries again).
int open_pins(bool report) {
  // An open device is left alone, so a retry touches just the one that is missing.
  if (g_pin_fd >= 0) return 0;
  g_pin_fd = hu_dev_open("/dev/pinctl", O_RDWR);
  if (g_pin_fd < 0) {
    // A failure without a positive errno still has to return something other than 0, which means
    // success here.
    const int err = errno > 0 ? errno : ENODEV;
    if (report) perror("/dev/pinctl");
    return err;
  }
  return 0;
}

int open_spi(bool report);

}  // namespace

// Returns 0 for success, the reverse of SPI_Open, which returns 1.
int PIN_Open() { return open_pins(true) == 0 ? 0 : 1; }

// Returns 1 when the chip has something to be read. A failed pin request counts as 0, so nothing
// is read on the strength of it.
int PIN_GetIrq(int which) {
  if (which == 1) return 1;
  int32_t result = 0;
  int r = pin_request("SN_SPI_IRQ", 0x102, &result);
  return r >= 0 && result == 0x11 ? 1 : 0;
}

// Level 0 selects the chip and 1 releases it. The result is 1 whatever the pin request returned.
int PIN_SetCs(int level) {
  pin_request("SN_SPI_CS", level ? 1 : 0, nullptr);
  return 1;
}

int SPI_Open() { return open_spi(true) == 0 ? 1 : 0; }

namespace {

int open_spi(bool report) {
  if (g_spi_fd >= 0) return 0;
  g_spi_fd = hu_dev_open("/dev/spidev2.0", O_RDWR | O_NONBLOCK);
  if (g_spi_fd < 0) {
    const int err = errno > 0 ? errno : ENODEV;
    if (report) ALOGE("Error SPI Handle");
    return err;
  }
  uint8_t mode = 0;
  if (hu_dev_ioctl(g_spi_fd, SPI_IOC_RD_MODE, &mode) < 0) ALOGE("can't get spi mode");
  // The phase bit is added to the mode just read, so the driver's other mode bits survive.
  // Failures of these settings are logged but do not fail the open.
  mode |= SPI_CPHA;
  if (hu_dev_ioctl(g_spi_fd, SPI_IOC_WR_MODE, &mode) < 0) ALOGE("can't set spi mode");
  uint32_t speed = kSpiSpeed;
  if (hu_dev_ioctl(g_spi_fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) ALOGE("can't set max speed hz");
  if (hu_dev_ioctl(g_spi_fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed) < 0) ALOGE("can't get max speed hz");
  g_spi_tx = static_cast<uint8_t*>(calloc(kSpiBufferSize, 1));
  if (!g_spi_tx) {
    if (report) ALOGE("Error SPI TX Buffer");
    // Closing again and setting -1 makes this count as not open, so a later call starts from the
    // beginning.
    hu_dev_close(g_spi_fd);
    g_spi_fd = -1;
    return ENOMEM;
  }
  g_spi_rx = static_cast<uint8_t*>(calloc(kSpiBufferSize, 1));
  if (!g_spi_rx) {
    if (report) ALOGE("Error SPI RX Buffer");
    free(g_spi_tx);
    g_spi_tx = nullptr;
    hu_dev_close(g_spi_fd);
    g_spi_fd = -1;
    return ENOMEM;
  }
  // Chip select starts released; this goes through g_pin_fd, hence the pins come first.
  PIN_SetCs(1);
  return 0;
}

}  // namespace

int SPI_Write(const uint8_t* bytes, int n) {
  if (!g_spi_tx || n < 0 || n > kSpiBufferSize) return -1;
  memcpy(g_spi_tx, bytes, size_t(n));
  int r = spi_transfer(n);
  // A short transfer counts as a failure, as half a frame is of no use to the chip.
  return r == n ? n : -1;
}

int SPI_Read(uint8_t* dest, int n) {
  if (!g_spi_tx || n < 0 || n > kSpiBufferSize) {
    link_log(kSpiReadLog).fail("SPI Read Error (%d)(%d)\n", -1, n);
    return -1;
  }
  // Reading also sends, so zeros go out instead of the remains of the last write.
  memset(g_spi_tx, 0, size_t(n));
  int r = spi_transfer(n);
  if (r != n) {
    link_log(kSpiReadLog).fail("SPI Read Error (%d)(%d)\n", r, n);
    return -1;
  }
  link_log(kSpiReadLog).ok();
  memcpy(dest, g_spi_rx, size_t(n));
  return n;
}

// Wraps a message as A8, sequence, two length bytes, 00 01, the message and two check bytes. The
// length counts the 00 01 pair but not the check bytes: for n = 3 it is 5 and 11 bytes are sent.
// With n = 248 the frame fills its 256 bytes exactly. The sequence number wraps from 255 to 0. The
// result is 0 even if the write fails.
int MsgSend(const uint8_t* msg, int n) {
  if (n < 0 || n > kMaxFrameMessage) return 0;  // refused when queued
  uint8_t frame[256];
  frame[0] = 0xA8;
  frame[1] = g_seq++;
  frame[2] = 0x00;
  frame[3] = uint8_t(n + 2);
  frame[4] = 0x00;
  frame[5] = 0x01;
  memcpy(frame + 6, msg, size_t(n));
  xor_bytes(frame, 6 + n, &frame[6 + n], &frame[7 + n]);
  SPI_Write(frame, n + 8);
  return 0;
}

// Reads one frame and leaves its bare message at the start of buffer. The return value is 0 in
// every case; success shows in out_len alone, which is untouched on failure, so the caller sets it
// to 0 first. The loop body runs once and exists so that each break still reaches the release of
// chip select.
int MsgRcv(uint8_t* buffer, int size, int* out_len) {
  if (PIN_GetIrq(0) == 0) return 0;
  PIN_SetCs(0);
  memset(buffer, 0, size_t(size));
  do {
    if (size < 8 || SPI_Read(buffer, 1) != 1) break;
    if (buffer[0] != 0xAB && buffer[0] != 0xAD) {
      link_log(kRxLog).fail("Error MTYPE [%x] \n", buffer[0]);
      break;
    }
    if (SPI_Read(buffer + 1, 3) != 3) break;
    int len = buffer[2] * 256 + buffer[3];
    // Four equal bytes, such as AB AB AB AB, pass the type test but come from a line stuck on one
    // pattern, not from a header.
    if (buffer[0] == buffer[1] && buffer[1] == buffer[2] && buffer[2] == buffer[3]) {
      link_log(kRxLog).fail("MsgRcv: False positive\n");
      break;
    }
    // The frame (header, L - 2 message bytes, two check bytes) must fit.
    if (len < 2 || len + 6 > size) {
      link_log(kRxLog).fail("Message Buffer Overflow");
      break;
    }
    // After the 4 header bytes come 2 more, len - 2 of message and 2 check bytes, so len + 2
    // remain. For len = 10 that is 12 bytes, holding a message of 8. SPI_Read refuses more than
    // kSpiBufferSize at once, hence the pieces.
    int rest = len + 2;
    uint8_t* p = buffer + 4;
    bool ok = true;
    for (int i = 0; i < rest / kSpiBufferSize; i++) {
      if (SPI_Read(p, kSpiBufferSize) != kSpiBufferSize) {
        link_log(kRxLog).fail("MsgRcv_SPI_Saturn: SPI Read Error");
        ok = false;
        break;
      }
      p += kSpiBufferSize;
    }
    if (!ok) break;
    int rem = rest % kSpiBufferSize;
    if (rem && SPI_Read(p, rem) != rem) {
      link_log(kRxLog).fail("MsgRcv: read error !!! \n");
      break;
    }
    uint8_t even, odd;
    xor_bytes(buffer, len + 4, &even, &odd);
    if (even != buffer[len + 4] || odd != buffer[len + 5]) {
      link_log(kRxLog).fail("MsgRcv: Checksum error\n");
      break;
    }
    // Source and destination overlap, which memcpy does not allow.
    memmove(buffer, buffer + 6, size_t(len - 2));
    *out_len = len - 2;
    link_log(kRxLog).ok();
  } while (false);
  PIN_SetCs(1);
  return 0;
}

// Accepts kind 3 alone. Registering empties the ring, dropping what was queued, and g_registered
// is set last so that SYS_Process finds the function pointers in place.
int SYS_Register(int kind, MsgHandler handler) {
  if (kind != 3) return 1;
  std::lock_guard<std::mutex> lk(g_producer_mu);
  g_link.send = MsgSend;
  g_link.rcv = MsgRcv;
  g_link.handler = handler;
  g_link.producer = 0;
  g_link.consumer = 0;
  g_registered = true;
  return 0;
}

// A device that fails to open does not fail this call; SYS_ReopenDevices tries it again, a second
// later at the earliest.
int SYS_Open(MsgHandler handler) {
  PIN_Open();
  SPI_Open();
  g_next_open_ns = hu_clock_monotonic_ns() + kReopenNs;
  return SYS_Register(3, handler) == 0 ? 0 : -1;
}

// Returns true once both devices are open. Otherwise it tries at most once a second and returns
// false in between, so it can be called on every pass.
bool SYS_ReopenDevices() {
  if (g_pin_fd >= 0 && g_spi_fd >= 0) return true;
  const int64_t now = hu_clock_monotonic_ns();
  if (now < g_next_open_ns) return false;
  g_next_open_ns = now + kReopenNs;
  int err = open_pins(false);
  const char* which = "/dev/pinctl";
  if (err == 0) {
    err = open_spi(false);
    which = "/dev/spidev2.0";
  }
  if (err != 0) {
    open_log().fail("chip link: cannot open %s (%s): opened again each second", which, strerror(err));
    return false;
  }
  open_log().ok();
  ALOGI("chip link: devices open");
  return true;
}

// The flags are cleared first so that a new SYS_Process pass returns at once. Descriptors and
// buffers are released without a lock, so no transfer may be under way when this is called.
void SYS_Close() {
  // Runs of failures end with the link: their counts go out now.
  for (int i = 0; i < kLinkLogs; i++) link_log(LinkLog(i)).ok();
  g_ready = 0;
  g_registered = false;
  {
    std::lock_guard<std::mutex> lk(g_producer_mu);
    g_link.producer = 0;
    g_link.consumer = 0;
    g_link.handler = nullptr;
  }
  if (g_spi_fd >= 0) hu_dev_close(g_spi_fd);
  if (g_pin_fd >= 0) hu_dev_close(g_pin_fd);
  g_spi_fd = g_pin_fd = -1;
  free(g_spi_tx);
  free(g_spi_rx);
  g_spi_tx = g_spi_rx = nullptr;
  g_seq = 0;
}

// Holds the reset pin low for 25 ms, then raises it. The link counts as ready afterwards whatever
// the pin requests returned.
void SN_Reset() {
  int32_t result = 0;
  int r = pin_request("SN_RST", 0, &result);
  ALOGI(" IOPIN_SN_RST d low [%d] [%d] !! \n", r, result);
  hu_msleep(25);
  r = pin_request("SN_RST", 1, &result);
  g_ready = 1;
  ALOGI(" IOPIN_SN_RST a high [%d] [%d] !! \n", r, result);
}

// Takes n bytes, the first being the message's length byte, and copies them, so the caller keeps
// its buffer. It returns 1 for a bad size or a null message; a full ring is logged and returns 0.
int SYS_SendMessage(int n, const uint8_t* message) {
  if (n > kSlotSize) {
    ALOGE("[Error] SYS_SendMessage Error 2\n");
    return 1;
  }
  // A host frame carries at most 248 message bytes after the length byte.
  if (n < 1 || n - 1 > kMaxFrameMessage || !message) {
    ALOGE("[Error] SYS_SendMessage Error 3 (%d)\n", n);
    return 1;
  }
  std::lock_guard<std::mutex> lk(g_producer_mu);
  int p = g_link.producer.load();
  int c = g_link.consumer.load();
  // Adding kRingIndices keeps the difference positive after a wrap. If there were 4 slots, p = 1
  // and c = 5 would give (1 - 5 + 8) % 8 = 4, a full ring.
  if ((p - c + kRingIndices) % kRingIndices == kRingSlots) {
    ALOGE("[Error] SYS_SendMessage Error consumer : %d, producer : %d \n", c, p);
    return 0;
  }
  Slot& s = g_link.slots[slot_of(p)];
  memcpy(s.bytes, message, size_t(n));
  s.count = n;
  // Stored after the slot is filled, since this is what lets SYS_Process read it.
  g_link.producer.store(uint8_t(p + 1 == kRingIndices ? 0 : p + 1));
  return 0;
}

// Takes no lock, so the count may be out of date by the time it is used.
int SYS_QueuedMessages() {
  int p = g_link.producer.load(), c = g_link.consumer.load();
  return (p - c + kRingIndices) % kRingIndices;
}

// One pass: read until the chip has no more, then send what is queued. Receiving goes first
// because sending stops whenever the chip asks to be read.
void SYS_Process() {
  if (!g_ready || !g_registered) return;
  MsgHandler handler = g_link.handler.load();
  for (;;) {
    int len = 0;
    g_link.rcv(g_rx, kRxBufferSize, &len);
    if (len <= 0) break;
    if (g_rx[0] != 0xAB && g_rx[0] != 0xAD) {
      if (handler) handler(g_rx[0], g_rx, len);
      continue;
    }
    // Whole chip frames back to back.
    int off = 0;
    while (off < len) {
      // Inner frames have the outer layout. A length field of 5 means 11 bytes in all with 3 of
      // message at off + 6, and the next frame starts 11 further on. After a bad frame the rest of
      // the message is dropped, as the next start is unknown.
      int flen = off + 4 <= len ? g_rx[off + 2] * 256 + g_rx[off + 3] : -1;
      bool ok = flen >= 2 && off + flen + 6 <= len;
      if (ok) {
        uint8_t even, odd;
        xor_bytes(g_rx + off, flen + 4, &even, &odd);
        ok = even == g_rx[off + flen + 4] && odd == g_rx[off + flen + 5];
      }
      if (!ok) {
        // The bytes are dumped with the first of a run only.
        if (link_log(kFrameLog).fail("SYS_Process: Checksum error [%d] [%d] [%d] [%d]", len, flen, off, off + flen + 6))
          for (int i = 0; i < len; i++) ALOGE("[%02x]\n", g_rx[i]);
        break;
      }
      link_log(kFrameLog).ok();
      if (handler) handler(g_rx[off], g_rx + off + 6, flen - 2);
      off += flen + 6;
    }
  }
  int c = g_link.consumer.load();
  while (c != g_link.producer.load()) {
    // The line is tested before and after selecting the chip, because it may be asserted in
    // between. Either way c has not moved yet, so the message stays queued for a later pass.
    if (PIN_GetIrq(0) == 1) break;
    PIN_SetCs(0);
    if (PIN_GetIrq(0) == 1) {
      link_log(kTxLog).fail("TX Error: INT LOW");
      break;
    }
    link_log(kTxLog).ok();
    const Slot& s = g_link.slots[slot_of(c)];
    c = c + 1 == kRingIndices ? 0 : c + 1;
    int n = s.bytes[0];
    // A message with length byte 9 but 5 stored bytes is sent as 4.
    if (n > s.count - 1) n = s.count - 1;  // never past the stored bytes
    g_link.send(s.bytes + 1, n);
    PIN_SetCs(1);
    // The slot is given back after the send, so a producer cannot overwrite it while it is being
    // read. A failed transfer is not repeated.
    g_link.consumer.store(uint8_t(c));
  }
  g_link.consumer.store(uint8_t(c));
}

// Returns 0 for a reply that is not in the list below, -1 for a listed error or no reply. Time is
// compared in whole seconds and the last one counts in full: a wait of 3 begun at 10.9 s ends at
// 14.0 s, so it lasts between 3 and 4 seconds.
int SYS_WaitReply(ReplyStatus* status, int seconds) {
  if (!status) return -1;
  // The caller arms the slot (0xF0) before sending: arming it here would
  // overwrite a reply that came back before the wait began.
  int64_t deadline = hu_clock_monotonic_ns() / 1000000000 + seconds;
  while (status->load() == 0xF0 && hu_clock_monotonic_ns() / 1000000000 <= deadline) hu_msleep(2);
  // Read once more after the loop, so a reply that arrives right at the deadline still counts.
  uint8_t st = status->load();
  const char* text = nullptr;
  switch (st) {
    case 1: text = "pReply = %d, invalid param\r\n"; break;
    case 2: text = "pReply = %d, invalid length\r\n"; break;
    case 3: text = "pReply = %d, no valid data\r\n"; break;
    case 5: text = "pReply = %d not possible,"; break;
    case 0x18: text = "pReply = %d, Scanning\r\n"; break;
    case 0x41: text = "pReply = %d, Invalid SubChannelld\r\n"; break;
    case 0x50: text = "pReply = %d, Already in Announcement mode\r\n"; break;
    case 0x51: text = "pReply = %d, Not in Announcement mode\r\n"; break;
    case 0xF0: text = "pReply = %d, no reply\r\n"; break;
    case 0xFC: text = "pReply = %d, invalid messgae version\r\n"; break;
    case 0xFF: text = "pReply = %d, invalid handle\r\n"; break;
    default: return 0;
  }
  ALOGD(text, st);
  return -1;
}

// Returns 1 when the device cannot be opened, otherwise the ioctl's own result.
int set_dab_ant_power(int value) {
  int fd = hu_dev_open("/dev/ruv_misc_ctrl", O_RDWR);
  if (fd < 0) {
    ALOGE("error set_dab_ant_power handle\n");
    perror("/dev/ruv_misc_ctrl");
    return 1;
  }
  uint32_t rec[4] = {uint32_t(value), 0, 0, 0};
  int r = hu_dev_ioctl(fd, kAntPowerRequest, rec);
  hu_dev_close(fd);
  return r;
}

}  // namespace dab
