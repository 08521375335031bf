#include <venc_vpu.h>

#include "venc_driver.h"

#include <hu/callgate.h>
#include <hu/devfile.h>
#include <hu/repeatlog.h>
#include <log/log.h>
#include <omxhostbase.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#undef LOG_TAG
#define LOG_TAG "VPU_ENC_K"

namespace {

constexpr const char* kEncDev = "/dev/vpu_enc";
constexpr const char* kMgrDev = "/dev/vpu_mgr";
constexpr uintptr_t kBitstreamSize = 0x200000;
constexpr uintptr_t kWorkSize = 0x135000;
constexpr uintptr_t kOutSpace = 0x200000;  // room given to each encode
// Two times kOutSpace, so even the smallest output buffer has room for a picture beyond the one at
// its start.
constexpr uintptr_t kMinStreamOut = 0x400000;
constexpr uintptr_t kDefaultHeaderSize = 0x19000;
constexpr int kPollTries = 10;
constexpr int kPollMs = 10000;

// Rounds up to a multiple of 4096: 1 gives 4096, while 0 and 4096 stay as they are. A value within
// 4094 of the type's maximum would wrap to 0, so sizes from outside need a bound first.
uintptr_t round_up(uintptr_t v) { return (v + 4095) & ~(uintptr_t)4095; }

// One driver allocation under its three addresses. va == 0 means not mapped, which unmap and
// op_header test; size is the driver's rounded size, the one munmap needs.
struct Buf {
  uintptr_t phys = 0, va = 0, kaddr = 0;
  uintptr_t size = 0;
};
// One position in the output buffer seen through three addresses; they must move by the same
// amount.
struct Triple {
  uintptr_t phys = 0, va = 0, kaddr = 0;
};

struct State {
  int enc_fd = -1;
  int mgr_fd = -1;
  // Set before the buffers are allocated, so an init that fails later leaves it at 1 and the next
  // close or init releases what was mapped.
  uint8_t opened = 0;
  Buf bitstream, work, me, out, fb, hdr;
  Triple cursor, end;
  uint8_t* seq_backup = nullptr;
  uintptr_t seq_backup_size = 0;
  // Bytes used in seq_backup, never more than seq_backup_size; backup_append relies on that for
  // its subtraction.
  uintptr_t seq_len = 0;
  // Counters.
  uint32_t frames = 0, i_count = 0, p_count = 0, max_i = 0, max_p = 0, headers = 0;
  uintptr_t header_lens[8] = {};
  // Settings.
  uintptr_t codec = 0, width = 0, height = 0, fps = 0, kbps = 0, keyint = 0, start_code = 0, wfd = 0;
  venc_drv_init init{};
};

State g;

// A key picture every interval while a stream runs: its line when the
// interval or a largest size changes, the others counted into a summary a
// minute ("venc.debug" set to 1: every one); a new stream starts over.
hu::RepeatSummary& key_picture_lines() {
  static hu::RepeatSummary lines(ANDROID_LOG_INFO, LOG_TAG, [] {
    hu::RepeatSummary::Options o;
    o.noun = "key pictures";
    o.debug_property = "venc.debug";
    return o;
  }());
  return lines;
}

// The one encoder against callers on other threads: ops 2 and 3 and the
// address functions stay in the gate while they run; init and close (one at
// a time) end the driver waits of the calls inside and wait for them.
hu_call_gate g_gate = HU_CALL_GATE_INITIALIZER;
pthread_mutex_t g_life = PTHREAD_MUTEX_INITIALIZER;
int g_cancel = 0;     // atomic: commands end as never completed
int g_wake_fd = -1;   // readable while g_cancel is set: ends a poll in progress

void make_wake_fd() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  // Runs once per process, so the descriptor outlives individual streams. It is non-blocking
  // because resume_commands reads until nothing is left. If it cannot be created, polls watch the
  // encoder alone and notice a cancel only when they return.
  pthread_once(&once, [] {
    g_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_wake_fd < 0) ALOGE("[VENC] no wake-up descriptor (%s): a close waits for the driver", strerror(errno));
  });
}

bool cancelled() { return __atomic_load_n(&g_cancel, __ATOMIC_ACQUIRE) != 0; }

void cancel_commands() {
  make_wake_fd();
  // The flag must be set before the descriptor becomes readable: a poll woken with the flag still
  // clear would find no event from the encoder and go round again without using up a try.
  __atomic_store_n(&g_cancel, 1, __ATOMIC_RELEASE);
  if (g_wake_fd >= 0) {
    uint64_t one = 1;
    if (write(g_wake_fd, &one, sizeof one) != (ssize_t)sizeof one) ALOGE("[VENC] wake-up not written");
  }
}

void resume_commands() {
  if (g_wake_fd >= 0) {
    uint64_t n;
    // Drained before the flag is cleared, the reverse of cancel_commands. Otherwise a new command
    // could run with the flag clear and the descriptor still readable, and its poll would return
    // at once over and over.
    while (read(g_wake_fd, &n, sizeof n) > 0) {
    }
  }
  __atomic_store_n(&g_cancel, 0, __ATOMIC_RELEASE);
}

// Init and close: calls that start meanwhile are refused; the ones inside
// end their driver wait and are waited for.
class Hold : public hu::GateHold {
 public:
  // op_init and op_close issue commands of their own while holding this, so the cancel flag has to
  // be clear again before their bodies run.
  Hold() : hu::GateHold(&g_gate, &g_life, [](void*) { cancel_commands(); }, [](void*) { resume_commands(); }) {}
};

const char* cmd_name(unsigned long cmd) {
  switch (cmd) {
    case VENC_DRV_INIT: return "VPU_ENC_INIT";
    case VENC_DRV_REG_FRAME_BUFFER: return "VPU_ENC_REG_FRAME_BUFFER";
    case VENC_DRV_PUT_HEADER: return "VPU_ENC_PUT_HEADER";
    case VENC_DRV_ENCODE: return "VPU_ENC_ENCODE";
    case VENC_DRV_CLOSE: return "VPU_ENC_CLOSE";
  }
  return "VPU_ENC_?";
}

// Issues a command, waits for the driver and fetches its result word. A
// close on another thread ends the wait: the command counts as never
// completed. So does one the driver did not take: nothing would end the
// wait but its ten time-outs, a hundred seconds of a stalled stream.
intptr_t vpu_cmd_with_poll(unsigned long cmd, void* block) {
  if (cancelled()) {
    ALOGE("vpu(0x%x) not issued: the encoder is closing", (unsigned)cmd);
    return VENC_ERR_HANGUP;
  }
  if (hu_dev_ioctl(g.enc_fd, cmd, block) < 0) {
    ALOGE("vpu ioctl err[%s] : cmd = 0x%x", cmd_name(cmd), (unsigned)cmd);
    ALOGE("VENC command(0x%x) didn't work properly. maybe hangup(no return(0x%x))!!", (unsigned)cmd, 0u);
    return VENC_ERR_HANGUP;
  }
  bool done = false;
  int tries = 0;
  while (tries < kPollTries) {
    // The wake-up descriptor takes the second slot and is passed to poll only if it exists.
    struct pollfd fds[2] = {{g.enc_fd, POLLIN, 0}, {g_wake_fd, POLLIN, 0}};
    struct pollfd& p = fds[0];
    int r = hu_dev_poll(fds, g_wake_fd >= 0 ? 2 : 1, kPollMs);
    // Tested ahead of the poll result, since a wake-up makes r positive with nothing set for the
    // encoder.
    if (cancelled()) {
      ALOGE("vpu(0x%x) wait ended: the encoder is closing", (unsigned)cmd);
      break;
    }
    // A poll error, an interrupted call included, uses up one of the ten tries just as a time-out
    // does.
    if (r < 0) {
      ALOGE("vpu(0x%x)-retry(%d) poll error '%s'", (unsigned)cmd, kPollTries - tries, strerror(errno));
      tries++;
      continue;
    }
    if (r == 0) {
      ALOGE("vpu(0x%x)-retry(%d) poll timeout", (unsigned)cmd, kPollTries - tries);
      tries++;
      continue;
    }
    if (p.revents & POLLERR) {
      ALOGE("vpu(0x%x) poll POLLERR", (unsigned)cmd);
      break;
    }
    // A vanished driver never becomes readable: give up as for POLLERR.
    if (p.revents & (POLLHUP | POLLNVAL)) {
      ALOGE("vpu(0x%x) poll %s", (unsigned)cmd, (p.revents & POLLHUP) ? "POLLHUP" : "POLLNVAL");
      break;
    }
    if (p.revents & POLLIN) {
      done = true;
      break;
    }
  }
  uintptr_t local = 0;
  uintptr_t* result = static_cast<uintptr_t*>(block);
  // The result is fetched even after a failed wait, but then it only goes into the log and the
  // caller gets VENC_ERR_HANGUP. Commands without a result number of their own answer in a local
  // word, so their block's result field is not filled here.
  switch (cmd) {
    case VENC_DRV_INIT: hu_dev_ioctl(g.enc_fd, VENC_DRV_RESULT_INIT, block); break;
    case VENC_DRV_PUT_HEADER: hu_dev_ioctl(g.enc_fd, VENC_DRV_RESULT_HEADER, block); break;
    case VENC_DRV_ENCODE: hu_dev_ioctl(g.enc_fd, VENC_DRV_RESULT_ENCODE, block); break;
    default:
      hu_dev_ioctl(g.enc_fd, VENC_DRV_RESULT_WORD, &local);
      result = &local;
      break;
  }
  // The status is read from the first word of the block, which is why result must stay the first
  // field of the INIT, header and encode blocks.
  if (done) return (intptr_t)*result;
  ALOGE("VENC command(0x%x) didn't work properly. maybe hangup(no return(0x%x))!!", (unsigned)cmd,
        (unsigned)*result);
  return VENC_ERR_HANGUP;
}

// Command 16 and a shared mapping of the bytes; false on either failure
// (`mapped` tells which).
bool alloc_map(Buf* b, uintptr_t size, uintptr_t type, bool* mapped) {
  *mapped = false;
  venc_drv_alloc a = {size, 0, 0, type};
  // This ioctl answers at once, without the poll. An allocation smaller than requested counts as a
  // failure, because callers use the full size they asked for.
  if (hu_dev_ioctl(g.enc_fd, VENC_DRV_ALLOC, &a) < 0 || a.size < size) return false;
  *mapped = true;
  // The physical address serves as the mapping offset; that is how the driver knows which
  // allocation is meant.
  void* va = hu_dev_mmap(nullptr, a.size, PROT_READ | PROT_WRITE, MAP_SHARED, g.enc_fd, (off_t)a.phys);
  if (va == MAP_FAILED) return false;
  // Filled in only after both steps succeeded, so after a failure va keeps its old value and unmap
  // does not touch a bad address.
  b->phys = a.phys;
  b->kaddr = a.kaddr;
  b->va = (uintptr_t)va;
  b->size = a.size;
  return true;
}

void unmap(Buf* b) {
  // Cleared only when munmap succeeds; a second call on a cleared Buf does nothing.
  if (b->va && hu_dev_munmap((void*)b->va, b->size) == 0) *b = Buf{};
}

// Drops the saved headers and closes whichever descriptors are open, so it also serves an init
// that opened only one device, and repeating it is harmless. It does not unmap buffers; op_close
// does that beforehand.
void close_routine() {
  if (g.seq_backup) QVR_free(g.seq_backup);
  g.seq_backup = nullptr;
  g.seq_backup_size = 0;
  g.seq_len = 0;
  if (g.enc_fd >= 0) {
    if (hu_dev_close(g.enc_fd) != 0) ALOGE("%s close error[%s]", kEncDev, strerror(errno));
    g.enc_fd = -1;
  }
  if (g.mgr_fd >= 0) {
    if (hu_dev_close(g.mgr_fd) != 0) ALOGE("%s close error[%s]", kMgrDev, strerror(errno));
    g.mgr_fd = -1;
  }
  g.opened = 0;
}

int32_t op_close() {
  if (!g.opened) {  // nothing to tell the driver: a closed descriptor never answers
    close_routine();
    g.frames = 0;
    return 0;
  }
  // The driver is told first, while its buffers are still mapped and the descriptor is open. A
  // failed CLOSE does not stop the clean-up: everything below still runs and the driver's result
  // is returned at the end.
  uintptr_t block = 0;
  intptr_t r = vpu_cmd_with_poll(VENC_DRV_CLOSE, &block);
  if (r != 0) ALOGE(": [VENC] VPU_ENC_CLOSE failed Error code is 0x%x \n", (unsigned)r);
  unmap(&g.bitstream);
  unmap(&g.work);
  unmap(&g.me);
  unmap(&g.fb);
  unmap(&g.hdr);
  unmap(&g.out);
  close_routine();
  g.frames = 0;
  return (int32_t)r;
}

uintptr_t free_mem() {
  uintptr_t m = 0;
  // A failed query counts as no free memory, which makes op_init refuse the output buffer instead
  // of guessing.
  if (hu_dev_ioctl(g.mgr_fd, VPU_MGR_FREE_MEM, &m) < 0) return 0;
  return m;
}

// Returns 0, -1 for a refused value or a failed allocation, VENC_ERR_DEVICE if a device does not
// open, or the driver's result negated. The bitstream, work, search and output buffers come before
// INIT, whose block carries the work and output addresses; the frame buffers come after it,
// because their size is part of the answer.
int32_t op_init(const venc_vpu_init_rec* rec, const venc_vpu_init_opts* opts) {
  if (!rec || rec->frame_rate == 0) {  // the sizes and the per-second rule divide by it
    ALOGE("[VENC] frame rate 0 refused");
    return -1;
  }
  g.wfd = rec->wfd;
  if (g.opened) {
    ALOGE("VENC has been already opened. so have to close!!");
    op_close();
  }
  g.enc_fd = hu_dev_open(kEncDev, O_RDWR);
  if (g.enc_fd < 0) {
    ALOGE("%s open error[%s]", kEncDev, strerror(errno));
  } else {
    g.mgr_fd = hu_dev_open(kMgrDev, O_RDWR | O_NONBLOCK);
    if (g.mgr_fd < 0) ALOGE("%s open error[%s]!!", kMgrDev, strerror(errno));
  }
  if (g.enc_fd < 0 || g.mgr_fd < 0) {
    ALOGE("vpu_env_open error");
    close_routine();
    return VENC_ERR_DEVICE;
  }
  vpu_mgr_open_req mo{};
  mo.kind = 4;
  mo.width = rec->width;
  mo.height = rec->height;
  hu_dev_ioctl(g.mgr_fd, VPU_MGR_OPEN, &mo);
  if (g.wfd == 1) {
    ALOGI("[VENC_K] : Set VPU_USE_WAIT_LIST for Interlaced contents....");
    uintptr_t flag = g.wfd;
    hu_dev_ioctl(g.mgr_fd, VPU_MGR_USE_WAIT_LIST, &flag);
  }

  g.opened = 1;
  g.frames = g.i_count = g.p_count = g.max_i = g.max_p = g.headers = 0;
  key_picture_lines().reset();
  memset(g.header_lens, 0, sizeof g.header_lens);
  g.cursor = g.end = Triple{};
  g.bitstream = g.work = g.me = g.out = g.fb = g.hdr = Buf{};
  if (g.seq_backup) QVR_free(g.seq_backup);
  g.seq_backup = nullptr;
  g.seq_backup_size = g.seq_len = 0;
  // The settings are kept because op_encode and op_header need the codec, rates and start-code
  // choice long after the caller's record was read.
  g.codec = rec->codec;
  g.width = rec->width;
  g.height = rec->height;
  g.fps = rec->frame_rate;
  g.kbps = rec->bit_rate;
  g.keyint = rec->key_interval;
  // Without options the start code counts as unwanted and is stripped from H.264 headers and
  // pictures.
  g.start_code = opts ? opts->start_code : 0;
  venc_drv_init& in = g.init;
  memset(&in, 0, sizeof in);
  in.codec = g.codec;
  in.width = g.width;
  in.height = g.height;
  in.frame_rate = g.fps;
  in.bit_rate = g.kbps;
  in.key_interval = g.keyint;
  in.param14 = 1;
  in.driver_value = rec->driver_value;
  in.param21 = (uintptr_t)-1;
  in.param23 = 2;
  in.param26 = 1;
  in.param32 = 11;
  in.memcpy_fn = reinterpret_cast<uintptr_t>(&memcpy);
  in.memset_fn = reinterpret_cast<uintptr_t>(&memset);

  bool mapped;
  if (!alloc_map(&g.bitstream, kBitstreamSize, VENC_MEM_DEFAULT, &mapped)) {
    ALOGE(mapped ? "[VENC] bitstream_buf_addr[VA] malloc() failed \n" : "[VENC] bitstream_buf_addr[PA] malloc() failed \n");
    return -1;
  }
  if (!alloc_map(&g.work, kWorkSize, VENC_MEM_WORK, &mapped)) {
    ALOGE(mapped ? "[VENC] gsBitWorkBufAddr[VA] malloc() failed \n" : "[VENC] gsBitWorkBufAddr[PA] malloc() failed \n");
    return -1;
  }
  in.work_phys = g.work.phys;
  in.work_kaddr = g.work.kaddr;
  // 36 bytes per column of the width rounded up to 16, plus 2048 spare bytes, rounded up to 4096;
  // 0x17FF is 2048 + 4095. Width 1280 gives 46080, then 48128 with the spare bytes, and 49152
  // after rounding.
  uintptr_t me_size = (((g.width + 15) & ~(uintptr_t)15) * 36 + 0x17FF) & ~(uintptr_t)4095;
  if (!alloc_map(&g.me, me_size, VENC_MEM_DEFAULT, &mapped)) {
    ALOGE(mapped ? "[ZDR_CORE] gsMESearchBufAddr[VA] virtual malloc() failed \n"
                 : "[ZDR_CORE] gsMESearchBufAddr[PA] physical malloc() failed \n");
    return -1;
  }

  // Room for 3 seconds at the bit rate, plus 10 / fps seconds in whole numbers, so above 10 fps
  // nothing is added. At 30 fps and 20000 kbit/s this is 3 * 2500 * 1024 = 7680000 bytes; at 8000
  // kbit/s it is 3072000, which the 4 MiB minimum replaces. The 64-bit arithmetic lets the check
  // below see a size over 32 bits.
  uint64_t out_size = (10 / (uint64_t)g.fps + 3) * ((uint64_t)g.kbps / 8) * 1024;
  if (out_size < kMinStreamOut) out_size = kMinStreamOut;
  out_size = (out_size + 4095) & ~4095ull;
  uintptr_t avail = free_mem();
  if (out_size > 0xFFFFFFFFull || avail < out_size) {
    ALOGE("[VENC,Err] Insufficient memory for streamOut. \n");
    return -1;
  }
  if (!alloc_map(&g.out, (uintptr_t)out_size, VENC_MEM_DEFAULT, &mapped)) {
    ALOGE("[VENC,Err] venc_vpu encoded_phyAddr[PA] alloc failed \n");
    return -1;
  }
  g.cursor = {g.out.phys, g.out.va, g.out.kaddr};
  // One past the last byte, computed from the driver's rounded size.
  g.end = {g.out.phys + g.out.size, g.out.va + g.out.size, g.out.kaddr + g.out.size};
  in.out_phys = g.out.phys;
  in.out_kaddr = g.out.kaddr;
  in.out_size = g.out.size;

  intptr_t r = vpu_cmd_with_poll(VENC_DRV_INIT, &in);
  if (r != 0) {
    ALOGE("[VENC,Err:0x%x] venc_vpu VPU_ENC_INIT failed \n", (unsigned)r);
    return (int32_t)-r;
  }
  // Bounded: the driver's two words multiplied must stay a 32-bit size.
  uint64_t fb_size = (uint64_t)in.fb_count * in.fb_size;
  // Checking the two words themselves covers a product that wrapped in 64 bits. 0xFFFFF000 is the
  // largest size that round_up keeps within 32 bits.
  if (in.fb_count > 0xFFFFFFFFu || in.fb_size > 0xFFFFFFFFu || fb_size == 0 || fb_size > 0xFFFFF000ull) {
    ALOGE("[VENC,Err] frame buffers %lu x %lu refused", (unsigned long)in.fb_count, (unsigned long)in.fb_size);
    return -1;
  }
  if (!alloc_map(&g.fb, round_up((uintptr_t)fb_size), VENC_MEM_DEFAULT, &mapped)) {
    if (mapped)
      ALOGE("[VENC,Err:0x%x] venc_vpu gsFrameBufAddr[VA] alloc failed \n", (unsigned)-1);
    else
      ALOGE("[VENC,Err:0x%x] venc_vpu gsFrameBufAddr[PA](0x%x) alloc failed \n", (unsigned)-1, (unsigned)fb_size);
    return -1;
  }
  venc_drv_fb fb = {0, g.fb.phys, g.fb.kaddr};
  r = vpu_cmd_with_poll(VENC_DRV_REG_FRAME_BUFFER, &fb);
  if (r != 0) {
    ALOGE("[VENC,Err:0x%x] venc_vpu VPU_ENC_REG_FRAME_BUFFER failed \n", (unsigned)r);
    return (int32_t)-r;
  }
  return 0;
}

// Puts one header at `offset` of the header buffer. 0 with its length, else
// the driver's result in *drv (0 for a length out of bounds) and false.
bool put_header(uintptr_t type, uintptr_t offset, uintptr_t* len, intptr_t* drv) {
  venc_drv_header h{};
  h.type = type;
  // The driver replaces the room in this word with the header's length, so the limit is worked out
  // again for the check afterwards. The offset must not exceed the buffer size, or the subtraction
  // wraps; the MPEG-4 loop keeps to this by adding only accepted lengths.
  h.size = g.hdr.size - offset;
  h.phys = g.hdr.phys + offset;
  h.kaddr = g.hdr.kaddr + offset;
  *drv = vpu_cmd_with_poll(VENC_DRV_PUT_HEADER, &h);
  if (*drv != 0) return false;
  if (h.size > g.hdr.size - offset) {
    ALOGE("[VENC] header of %lu bytes, %lu left", (unsigned long)h.size, (unsigned long)(g.hdr.size - offset));
    return false;
  }
  *len = h.size;
  return true;
}

bool backup_append(const uint8_t* p, uintptr_t len) {
  // The backup is null if QVR_malloc failed after the header buffer was mapped, since later header
  // calls skip that allocation. A refused append leaves the saved bytes and their length
  // unchanged.
  if (!g.seq_backup || len > g.seq_backup_size - g.seq_len) {
    ALOGE("[VENC] saved header of %lu bytes outgrows %lu", (unsigned long)(g.seq_len + len),
          (unsigned long)g.seq_backup_size);
    return false;
  }
  memcpy(g.seq_backup + g.seq_len, p, len);
  g.seq_len += len;
  return true;
}

// H.264 header handling of the start code: dropped (moved to the buffer
// start) or kept, with the WFD constraint byte.
uintptr_t h264_fix(uint8_t* p, uintptr_t len, bool sps) {
  // Dropping turns a 12-byte header into 8 bytes moved to the start of the buffer. Anything
  // shorter than the four-byte start code becomes empty instead of letting the length wrap.
  if (!g.start_code) {
    if (len < 4) return 0;
    memmove(p, p + 4, len - 4);
    return len - 4;
  }
  if (sps && g.wfd == 1 && len > 6) {
    ALOGI("[VENC_K] : Transcoding For WFD Source Device....");
    // Behind a four-byte start code, byte 4 is the NAL header, byte 5 profile_idc and byte 6 the
    // constraint flags; 0xC0 sets constraint_set0 and constraint_set1.
    p[6] = 0xC0;
  }
  return len;
}

int32_t op_header(venc_vpu_header_req* req) {
  if (!g.opened || !req) return -1;
  // Mapped on the first call and reused until close, so a different buf_size in a later request
  // has no effect; the request is given the real size below.
  if (!g.hdr.va) {
    uintptr_t size = req->buf_size ? req->buf_size : kDefaultHeaderSize;
    bool mapped;
    if (!alloc_map(&g.hdr, size, VENC_MEM_HEADER, &mapped)) {
      ALOGE(mapped ? "[VENC] gspSeqHeader_VA malloc() failed \n" : "[VENC] gspSeqHeaderAddr[PA] malloc() failed \n");
      return -1;
    }
    memset((void*)g.hdr.va, 0, g.hdr.size);
    if (!g.seq_backup) {
      g.seq_backup = static_cast<uint8_t*>(QVR_malloc((uint32_t)g.hdr.size));
      if (!g.seq_backup) return -1;
      g.seq_backup_size = g.hdr.size;
      g.seq_len = 0;
    }
  }
  req->buf_phys = g.hdr.phys;
  req->buf_kaddr = g.hdr.kaddr;
  req->buf_size = g.hdr.size;
  uint8_t* base = reinterpret_cast<uint8_t*>(g.hdr.va);
  uintptr_t len = 0;
  if (g.codec == VENC_CODEC_MPEG4) {
    g.seq_len = 0;
    static const struct {
      uintptr_t type;
      const char* msg;
    } parts[] = {{VENC_HDR_VOS, "[VENC:Err:0x%x] venc_vpu MPEG4_VOS_HEADER failed \n"},
                 {VENC_HDR_VIS, "[VENC:Err:0x%x] venc_vpu MPEG4_VIS_HEADER failed \n"},
                 {VENC_HDR_VOL, "[VENC:Err:0x%x] venc_vpu MPEG4_VOL_HEADER failed \n"}};
    // The three headers are packed back to back in this order: lengths of 5, 9 and 20 land at
    // offsets 0, 5 and 14 and give a total of 34. The backup was emptied first, so a repeated call
    // rebuilds it instead of doubling it.
    for (const auto& part : parts) {
      uintptr_t n = 0;
      intptr_t r = 0;
      if (!put_header(part.type, len, &n, &r)) {
        if (!r) return -1;
        ALOGE(part.msg, (unsigned)r);
        return (int32_t)-r;
      }
      if (!backup_append(base + len, n)) return -1;
      len += n;
    }
  } else if (g.codec == VENC_CODEC_H264 && g.headers < 2) {
    // The count of successful calls picks the header: SPS first, PPS second. A failed call returns
    // before the count moves, so it can be repeated for the same header. From the third call on
    // nothing is fetched and the length is 0.
    bool sps = g.headers == 0;
    uintptr_t n = 0;
    intptr_t r = 0;
    if (!put_header(sps ? VENC_HDR_SPS : VENC_HDR_PPS, 0, &n, &r)) {
      if (!r) return -1;
      ALOGE("[VENC:Err:0x%x] venc_vpu AVC_SPS_RBSP failed \n", (unsigned)r);
      return (int32_t)-r;
    }
    len = h264_fix(base, n, sps);
    if (sps) g.seq_len = 0;
    if (!backup_append(base, len)) return -1;
    // Fits because the backup was allocated with the size of the header buffer.
    if (!sps) memcpy(base, g.seq_backup, g.seq_len);  // the buffer holds SPS + PPS
  }
  req->addr = g.hdr.va;
  req->len = len;
  if (g.headers < sizeof g.header_lens / sizeof g.header_lens[0]) g.header_lens[g.headers] = len;
  g.headers++;
  ALOGD("[VENC] VENC_ENC_PUT_HEADER - Success mem_free = 0x%x \n", (unsigned)free_mem());
  return 0;
}

int32_t op_encode(const venc_vpu_enc_in* in, venc_vpu_enc_out* out) {
  if (!g.opened || !in || !out) return -1;
  uintptr_t flags = in->change_flags;
  // Bit value 4 in the change flags makes an MPEG-4 stream fetch a new VOL header after this
  // picture.
  bool regen_vol = g.codec == VENC_CODEC_MPEG4 && (flags & 4);
  bool force_i = (in->key_request & 0xFF) == 1;
  // With bit rate 0 the quantiser is fixed at 23 and the caller's value is ignored; otherwise a
  // value below 1 becomes 10.
  uintptr_t quant = g.kbps == 0 ? 23 : (in->quantiser < 1 ? 10 : in->quantiser);

  // Space kept at the start of the output buffer for a header: 30 saved bytes reserve 4096, no
  // saved header reserves nothing.
  uintptr_t header_room = round_up(g.seq_len);
  if (g.end.phys - g.cursor.phys < kOutSpace) g.cursor = {g.out.phys, g.out.va, g.out.kaddr};
  // At 30 fps this holds for frames 0, 30, 60 and so on; op_init has made sure fps is not 0. The
  // cursor then returns to just behind the header room, and it does the same if it stands closer
  // to the start than the saved header is long. Pictures written there earlier are overwritten, so
  // callers must be done with them by then.
  bool restart = g.frames % g.fps == 0 && !regen_vol && g.init.no_restart != 1;
  // The header copied in front of an I picture must stay inside the buffer.
  if (restart || g.cursor.phys - g.out.phys < g.seq_len)
    g.cursor = {g.out.phys + header_room, g.out.va + header_room, g.out.kaddr + header_room};

  venc_drv_encode e{};
  e.luma = in->luma;
  if (g.init.planes_implied == 0) {
    e.cb = in->cb;
    e.cr = in->cr;
  }
  e.force_i = force_i ? 1 : 0;
  e.quantiser = quant;
  e.out_phys = g.cursor.phys;
  e.out_space = kOutSpace;
  e.change_flags = flags;
  e.new_bit_rate = in->new_bit_rate;
  e.new_frame_rate = in->new_frame_rate;
  intptr_t r = vpu_cmd_with_poll(VENC_DRV_ENCODE, &e);
  // Failed pictures count too and so shift the per-second restart. The cursor stays put on
  // failure, and the next picture is written to the same place unless a restart moves it.
  g.frames++;
  if (r != 0) {
    if (r == VENC_ERR_WRAP)
      ALOGE("[VENC] Warning!! BitStream buffer wrap arounded. prepare more large buffer = %d \n", (int)g.out.size);
    ALOGE("[VENC:Err:0x%x] %d'th VPU_ENC_ENCODE failed \n", (unsigned)r, (int)g.p_count);
    ALOGE("[VENC:Err] BitAddr 0x%x - 0x%x \n", (unsigned)g.cursor.phys, (unsigned)(g.cursor.phys + kOutSpace));
    return (int32_t)-r;
  }
  uintptr_t enc_len = e.enc_len;
  bool h264_drop = g.codec == VENC_CODEC_H264 && !g.start_code;
  // The driver's length is checked before it moves the cursor or reaches the caller. Below 4
  // bytes, removing the start code would make the length wrap.
  if (enc_len > kOutSpace || (h264_drop && enc_len < 4)) {
    ALOGE("[VENC:Err] encoded length %lu outside the %lu given", (unsigned long)enc_len, (unsigned long)kOutSpace);
    return -1;
  }
  uintptr_t addr = g.cursor.va, len = enc_len;
  if (h264_drop) {
    addr += 4;
    len -= 4;
  }
  bool is_i = e.pic_type == 0;
  // The header goes directly in front of the picture data, over the dropped start code if there is
  // one. With the cursor at offset 8192, 5000 encoded bytes and a 30-byte header, H.264 without
  // start codes yields address 8192 + 4 - 30 = 8166 and length 4996 + 30 = 5026. When a new VOL is
  // due, the old header is not used.
  if (is_i && !regen_vol && g.seq_len) {
    addr -= g.seq_len;
    memcpy(reinterpret_cast<void*>(addr), g.seq_backup, g.seq_len);
    len += g.seq_len;
  }
  // Points into the mapped output buffer, not at a copy; it holds until the cursor comes round
  // again or the encoder is closed.
  out->addr = addr;
  out->len = len;
  out->type = e.pic_type;
  uintptr_t step = round_up(enc_len + 1024);
  g.cursor.phys += step;
  g.cursor.va += step;
  g.cursor.kaddr += step;
  if (is_i) {
    g.i_count++;
    // The size includes the copied header, so max_i can exceed what the driver encoded.
    if (len > g.max_i) g.max_i = (uint32_t)len;
    // Largest sizes in KiB: one that creeps up by a few bytes is no change.
    const int said[3] = {(int)g.keyint, (int)(g.max_i >> 10), (int)(g.max_p >> 10)};
    key_picture_lines().note(ANDROID_LOG_INFO, LOG_TAG, "I picture", said, sizeof said, "[I:%4d/%4d] [interval %d] = %d/%d, P=%d!",
               (int)g.i_count, (int)g.frames, (int)g.keyint, (int)len, (int)g.max_i, (int)g.max_p);
  } else {
    g.p_count++;
    if (len > g.max_p) g.max_p = (uint32_t)len;
  }
  if (regen_vol) {
    // The new VOL needs the buffer mapped by an earlier header call. By now the output record is
    // filled in and the cursor has moved, so an error from here on concerns the header, not the
    // picture.
    if (!g.hdr.va) return -1;
    uintptr_t n = 0;
    intptr_t r = 0;
    if (!put_header(VENC_HDR_VOL, 0, &n, &r)) {
      if (!r) return -1;
      ALOGE("[VENC:Err:0x%x] venc_vpu MPEG4_VOL_HEADER failed \n", (unsigned)r);
      return (int32_t)r;
    }
    if (!g.seq_backup) {
      g.seq_backup = static_cast<uint8_t*>(QVR_malloc((uint32_t)n + 1024));
      if (!g.seq_backup) return -1;
      g.seq_backup_size = n + 1024;
    }
    g.seq_len = 0;
    if (!backup_append(reinterpret_cast<uint8_t*>(g.hdr.va), n)) return -1;
  }
  return 0;
}

}  // namespace

// The record pointers are cast according to op without a check, so the caller must pass the types
// that belong to the operation. An unknown op is logged and returns 0.
extern "C" int32_t venc_vpu(int32_t op, uintptr_t, void* record, void* second) {
  switch (op) {
    case VENC_OP_INIT: {
      // Stays held until op_init has returned, so header and encode calls cannot see a half-built
      // state.
      Hold hold;
      return op_init(static_cast<const venc_vpu_init_rec*>(record), static_cast<const venc_vpu_init_opts*>(second));
    }
    case VENC_OP_CLOSE: {
      Hold hold;
      return op_close();
    }
    case VENC_OP_SEQ_HEADER: {
      // One that starts once an init or a close has begun finds no encoder.
      hu::GateCall call(&g_gate);
      return call ? op_header(static_cast<venc_vpu_header_req*>(record)) : -1;
    }
    case VENC_OP_ENCODE: {
      hu::GateCall call(&g_gate);
      if (!call) return -1;
      return op_encode(static_cast<const venc_vpu_enc_in*>(record), static_cast<venc_vpu_enc_out*>(second));
    }
  }
  ALOGE("[VENC] Invalid Operation!!\n");
  return 0;
}

// Takes neither the gate nor the mutex, so it can end a driver wait from another thread. Later
// commands return VENC_ERR_HANGUP until resume_commands has run.
extern "C" void venc_vpu_wake(void) { cancel_commands(); }

extern "C" uintptr_t vpu_get_BitstreamBufAddr(int32_t which) {
  hu::GateCall call(&g_gate);
  if (!call) return 0;
  // 1 asks for the address mapped in this process, any other value for the physical one.
  return which == 1 ? g.bitstream.va : g.bitstream.phys;
}

extern "C" uintptr_t vpu_getStreamOutPhyAddr(uintptr_t address, int32_t kind) {
  hu::GateCall call(&g_gate);
  if (!call) return 0;
  // Swaps the base address for the physical one and keeps the offset: with va 0x7000 and phys
  // 0x1000, 0x7200 becomes 0x1200. kind 2 takes a kaddr, other values a process address. The range
  // is not checked, so the result only means something for an address inside the output buffer.
  return g.out.phys + address - (kind == 2 ? g.out.kaddr : g.out.va);
}

extern "C" uintptr_t vpu_getSeqHeaderPhyAddr(uintptr_t address, int32_t kind) {
  hu::GateCall call(&g_gate);
  if (!call) return 0;
  // Works like vpu_getStreamOutPhyAddr on the header buffer. Before the first header call its
  // bases are all 0, and the address comes back unchanged.
  return g.hdr.phys + address - (kind == 2 ? g.hdr.kaddr : g.hdr.va);
}
