#pragma once
// Simulated VPU encoder driver: "/dev/vpu_enc" (commands, buffers, mappings)
// and "/dev/vpu_mgr" (open, wait list, free memory). Buffers come from the
// "video" region of the simulated physical memory (simtmem); an mmap of
// "/dev/vpu_enc" at offset = physical address maps those bytes. Pictures are
// really encoded: H.264 with libx264, MPEG-4 part 2 and H.263 with libavcodec.
//
// Blocks are arrays of pointer-sized words; the simulation reads them by its
// own word numbers, so a library that puts a value in the wrong word is seen
// here, not mirrored.
#include <husim/record.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace simvpuenc {

// Command numbers on "/dev/vpu_enc".
enum : unsigned long {
  kInit = 10,
  kRegFrameBuffer = 11,
  kPutHeader = 12,
  kEncode = 13,
  kClose = 14,
  kAlloc = 16,
  kFetchWord = 17,
  kFetchInit = 18,
  kFetchHeader = 19,
  kFetchEncode = 20,
};
// Manager requests on "/dev/vpu_mgr".
enum : unsigned long { kMgrOpen = 10, kMgrWaitList = 0xCB, kMgrFreeMem = 0x28 };
// Block sizes in words.
enum : size_t { kInitWords = 79, kFbWords = 3, kHeaderWords = 5, kEncodeWords = 24, kAllocWords = 4, kMgrOpenWords = 6 };

struct Knobs {
  // Result word per command number (10-14); 0 = success.
  intptr_t result[16] = {};
  // The command never completes: poll reports nothing (a time-out).
  bool never_done[16] = {};
  // Extra events poll reports while a command is pending (POLLERR, POLLHUP,
  // POLLNVAL); with `only_extra` POLLIN is withheld.
  short poll_events = 0;
  bool only_extra = false;
  // Allocation (command 16) fails from the nth allocation on (0 = first; -1 never).
  int alloc_fail_at = -1;
  // Manager's free memory answer; UINT64_MAX = what is really left in "video".
  uint64_t free_mem = UINT64_MAX;
  // INIT answers.
  uintptr_t fb_count = 2;
  uintptr_t fb_size = 0;  // 0: the 4:2:0 frame of the 16-aligned size
  uintptr_t word29 = 0;
  uintptr_t word34 = 0;
  // Lie about lengths (0 = tell the truth): the encoded length in word 22
  // and the header length in word 2.
  uintptr_t encoded_len = 0;
  uintptr_t header_len = 0;
};

// One call as it came in (block words as sent) and, for commands, as answered.
struct Call {
  int device;  // 0 encoder, 1 manager
  unsigned long req;
  std::vector<uintptr_t> sent;
  std::vector<uintptr_t> answered;
};

struct Stats {
  uint64_t pictures = 0;
  uint64_t headers = 0;
  int64_t encode_ns = 0;  // time spent in the encoders themselves
  uint64_t reconfigs = 0;
};

// Registers both devices (and "/dev/tmem") on the device-file seam and resets
// everything; buffers come from `region` ("video" unless a test says); 0 or -1.
int install(const char* region = "video");
void uninstall();
Knobs& knobs();
// The newest calls (see set_record_limit), in order.
std::vector<Call> calls();
// Commands only (device 0, req 10-14), in order.
std::vector<Call> commands();
void clear_calls();
// The record keeps the newest n calls (0: none); install() sets the default.
void set_record_limit(size_t n);
Stats stats();
// Physical memory in use by the open encoder (bytes).
uint64_t used_bytes();
// Header types: H.264 16 SPS, 17 PPS; MPEG-4 1 VOS, 2 VIS, 0 VOL.
enum { kHdrVol = 0, kHdrVos = 1, kHdrVis = 2, kHdrSps = 16, kHdrPps = 17 };
// Codecs as the VPU numbers them.
enum { kCodecH264 = 0, kCodecMpeg4 = 3, kCodecH263 = 4 };

}  // namespace simvpuenc
