// Data queue, CRC and the MOT slideshow: data groups from the chip's chunks
// (slots 0 and 1) and from MSC packets (slot 2) are checked and put
// together into one object per slot; a complete image is written to
// "/dab/sls.img" and announced. Every length is checked before use: an
// input that would run past its data group or a buffer is dropped with
// the slot's data group and logged.
#include "dataservices_lock.h"

#include <dab/dataservices.h>
#include <hu/fixedfile.h>
#include <hu/pathroot.h>
#include <log/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {

// One lock covers the queue, the slots and the packet buffer. It is not recursive, so code that
// already holds it must call the functions ending in locked, not the public ones.
std::mutex& DataServicesMutex() {
  static std::mutex mu;
  return mu;
}

// ---- CRC ----

namespace {
uint16_t g_crc_table[256];
std::atomic<bool> g_crc_ready{false};

// Each entry is the remainder of one byte value shifted through eight steps; entry 1 comes out as
// 0x1021.
void build_crc_table() {
  for (int i = 0; i < 256; i++) {
    uint16_t r = uint16_t(i << 8);
    for (int b = 0; b < 8; b++) r = uint16_t((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
    g_crc_table[i] = r;
  }
  // Set once the table is complete, so a reader who sees true can use every entry.
  g_crc_ready = true;
}
}  // namespace

void DAB_CrcInit() {
  static std::once_flag once;
  std::call_once(once, build_crc_table);
}

// Starts from 0xFFFF and returns the complement, so an empty input gives 0. The table is built
// here if nobody did so before.
uint16_t DAB_Crc16(const uint8_t* data, int len) {
  if (!g_crc_ready.load()) DAB_CrcInit();
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < len; i++) crc = uint16_t((crc << 8) ^ g_crc_table[((crc >> 8) ^ data[i]) & 0xFF]);
  return uint16_t(~crc);
}

// len leaves out the two CRC bytes, which are read high byte first right after the data, so len +
// 2 bytes must be readable. A negative len, as from a one-byte group less 2, is refused before
// anything is read.
bool DAB_CrcGood(const uint8_t* data, int len) {
  if (len < 0) return false;
  uint16_t want = uint16_t(data[len] << 8 | data[len + 1]);
  return DAB_Crc16(data, len) == want;
}

// ---- data queue ----

namespace {
DataQueueEntry g_queue[kDataQueueEntries];
// Equal indices mean empty. One entry is left unused so that a full queue does not look the same.
uint32_t g_qread = 0, g_qwrite = 0;

void reset_queue_locked() {
  g_qread = g_qwrite = 0;
  ALOGI("Data Queue Reset \r\n");
}
}  // namespace

// Returns 0 for a full queue alone. An oversized item is dropped but returns 1, since trying it
// again could not help.
int pushDataQueue(const uint8_t* payload, const DataHeader& header, int length, uint8_t kind) {
  if (length < 0 || length > kDataEntryMax) {
    ALOGE("pushDataQueue: %d data bytes do not fit an entry of %d, dropped", length, kDataEntryMax);
    return 1;
  }
  std::lock_guard<std::mutex> lk(DataServicesMutex());
  uint32_t next = (g_qwrite + 1) & kDataQueueMask;
  if (next == g_qread) return 0;
  DataQueueEntry& e = g_queue[g_qwrite];
  e.kind = kind;
  e.length = uint32_t(length);
  e.header = header;
  if (length > 0) memcpy(e.payload, payload, size_t(length));
  g_qwrite = next;
  return 1;
}

namespace {
int pop_locked(DataQueueEntry* out) {
  if (g_qread == g_qwrite) return 0;
  *out = g_queue[g_qread];
  g_qread = (g_qread + 1) & kDataQueueMask;
  return 1;
}
}  // namespace

int popDataQueue(DataQueueEntry* out) {
  std::lock_guard<std::mutex> lk(DataServicesMutex());
  return pop_locked(out);
}

void resetDataQueue() {
  std::lock_guard<std::mutex> lk(DataServicesMutex());
  reset_queue_locked();
}

int dataQueueCount() {
  std::lock_guard<std::mutex> lk(DataServicesMutex());
  // Unsigned subtraction and the mask handle the wrap: with a mask of 7, write 1 and read 6 give
  // 3.
  return int((g_qwrite - g_qread) & kDataQueueMask);
}

// ---- slideshow state ----

namespace {

// Header fields of the data group being handled, one set per slot. The low four bits of
// dgHeader[0] are the group type, which also tells chunk which buffer later chunks belong to.
struct Session {
  uint8_t dgHeader[2];
  uint16_t segmentField;
  uint8_t userAccess;
  uint16_t transportId;
  uint16_t segmentSize;
};

SlsSlot g_slot[kSlsSlots];
Session g_session[kSlsSlots];
uint8_t g_packet[kPacketBuf];
uint32_t g_packet_len = 0;
uint8_t g_packet_assembling = 0;
// Nonzero from the completion of an image until it is cleared, so a clearing event is raised once
// and not for each further error.
uint8_t g_shown = 0;

// The last image whose completion was logged. A carousel sends the same
// slide again and again: a repeat is shown and raised as before but not
// logged again, until another image completes or the shown one is cleared.
struct LoggedImage {
  bool valid = false;
  int slot = 0;
  const char* kind = nullptr;
  uint32_t bodySize = 0, length = 0, hash = 0;
  bool operator==(const LoggedImage&) const = default;
};
LoggedImage g_logged;

// Lets a repeated slide be recognised without keeping a copy. A collision would merely suppress a
// log line.
uint32_t fnv1a(const uint8_t* d, uint32_t n) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; i++) h = (h ^ d[i]) * 16777619u;
  return h;
}

constexpr const char* kSlsFile = "/dab/sls.img";

// The buffers keep their old bytes; the zero lengths make them unused. Continuity is a 4-bit
// value, so 255 matches none and the next segment is taken as new.
void reset_slot(int s) {
  SlsSlot& sl = g_slot[s];
  sl.firstSegment = 0;
  sl.contentType = 0;
  sl.spare = 0;
  sl.lastContinuity = 255;
  sl.headerSize = 0;
  sl.contentSubType = 0;
  sl.expectedLength = 0;
  sl.Seg_Num_Cnt = 0;
  sl.imageLength = 0;
  sl.bodySize = 0;
  sl.Read_Data_Len = 0;
  memset(&g_session[s], 0, sizeof g_session[s]);
}

void clear_packets() {
  g_packet_len = 0;
  g_packet_assembling = 0;
}

// Raises the clearing event when an image is shown.
void clear_shown() {
  if (!g_shown) return;
  postAppEvent(APP_OPCODE_SLS, "");
  g_shown = 0;
  g_logged = LoggedImage();
}

// The session fields of a data group of n bytes (its CRC not counted);
// false when a field or the segment runs past it.
bool parse_session(int s, const uint8_t* dg, int n, int* dataOff) {
  Session& ss = g_session[s];
  if (n < 7) {
    ALOGE("SLS: data group of %d bytes has no session header", n);
    return false;
  }
  ss.dgHeader[0] = dg[0];
  ss.dgHeader[1] = dg[1];
  ss.segmentField = uint16_t(dg[2] << 8 | dg[3]);
  ss.userAccess = dg[4];
  ss.transportId = uint16_t(dg[5] << 8 | dg[6]);
  int off = 7;
  // The low four bits count the bytes of the access field, two of which are the transport id
  // already read. With 5 there, 3 more are skipped: the segment size is at 10 and the data at 12.
  int li = dg[4] & 15;
  if (li > 2) off += li - 2;
  if (off + 2 > n) {
    ALOGE("SLS: end-user address runs past the data group (%d of %d bytes)", off + 2, n);
    return false;
  }
  // The size is the low 13 bits; the upper three are masked off.
  ss.segmentSize = uint16_t((dg[off] << 8 | dg[off + 1]) & 0x1FFF);
  off += 2;
  if (off + ss.segmentSize > n) {
    ALOGE("SLS: segment of %d bytes runs past the data group (%d of %d bytes)", ss.segmentSize, off, n);
    return false;
  }
  *dataOff = off;
  return true;
}

// MOT header data group of n bytes (CRC not counted).
void parse_mot_header(int s, const uint8_t* dg, int n) {
  int off = 0;
  if (!parse_session(s, dg, n, &off)) {
    reset_slot(s);
    return;
  }
  // Both are tested: the core must lie inside the data group and inside the segment that claims to
  // hold it.
  if (off + 7 > n || g_session[s].segmentSize < 7) {
    ALOGE("SLS: MOT header core runs past the data group");
    reset_slot(s);
    return;
  }
  const uint8_t* h = dg + off;
  SlsSlot& sl = g_slot[s];
  // The fields do not end on byte boundaries: 28 bits of body size, 13 of header size, 6 of type,
  // 9 of subtype. Bytes 00 00 12 30 08 84 01 give body size 0x123, header size 17, type 2 and
  // subtype 1.
  sl.bodySize = uint32_t(h[0]) << 20 | uint32_t(h[1]) << 12 | uint32_t(h[2]) << 4 | uint32_t(h[3] >> 4);
  sl.headerSize = uint16_t(((h[3] & 0x0F) << 9) | (h[4] << 1) | (h[5] >> 7));
  sl.contentType = uint8_t((h[5] >> 1) & 0x3F);
  sl.contentSubType = uint16_t(((h[5] & 1) << 8) | h[6]);
  // A new header starts the image again, so segments gathered before it are given up.
  sl.imageLength = 0;
  sl.Seg_Num_Cnt = 0;
  sl.lastContinuity = 255;
  memset(sl.image, 0, sizeof sl.image);
}

// JPEG is tested at both ends, so a cut-off one fails; the other formats are recognised by their
// opening bytes.
bool image_check(const uint8_t* d, uint32_t n) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 2 && d[0] == 0xFF && d[1] == 0xD8) {
    ALOGI("Image_Header SOI JPG \r\n");
    if (n >= 4 && d[n - 2] == 0xFF && d[n - 1] == 0xD9) {
      ALOGI("Image_Header EOI JPG \r\n");
      return true;
    }
  }
  if (n >= 8 && memcmp(d, kPng, 8) == 0) {
    ALOGI("Image_Header SOI PNG \r\n");
    return true;
  }
  if (n >= 6 && memcmp(d, "GIF89a", 6) == 0) {
    ALOGI("Image_Header SOI GIF \r\n");
    return true;
  }
  if (n >= 2 && d[0] == 'B' && d[1] == 'M') {
    ALOGI("Image_Header SOI BMP \r\n");
    return true;
  }
  return false;
}

// True when the file already holds exactly these bytes. Only the daemon's
// own file is read: a link there (to anything) holds nothing, and the new
// image is renamed over it.
bool holds(const std::string& path, const uint8_t* d, uint32_t n) {
  int fd = hu_fixed_open(path.c_str(), O_RDONLY, 0, HU_FIXED_KEEP_LINK);
  if (fd < 0) return false;
  struct stat st {};
  // The size is compared first, which spares reading a file that cannot match.
  bool same = fstat(fd, &st) == 0 && uint64_t(st.st_size) == n;
  uint8_t buf[4096];
  for (uint32_t done = 0; same && done < n;) {
    ssize_t r = read(fd, buf, std::min<size_t>(sizeof buf, n - done));
    if (r < 0 && errno == EINTR) continue;
    // An end of file before n bytes counts as a difference, which covers a file that shrank while
    // being read.
    if (r <= 0 || memcmp(buf, d + done, size_t(r)) != 0) same = false;
    if (r > 0) done += uint32_t(r);
  }
  close(fd);
  return same;
}

// Written beside the file and renamed over it: a reader never sees half an
// image. A carousel sends the same slide again and again: a repeat of what
// the file holds is not written again (the flash wears with every write).
void write_image(const uint8_t* d, uint32_t n) {
  std::string target = hu::path(kSlsFile);
  if (holds(target, d, n)) return;
  std::string tmp = target + ".tmp";
  // "/dab" is shared with the radio application: a link at the new file's
  // name (a hard one too) is replaced, never written through.
  int fd = hu_fixed_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, 0);
  if (fd < 0) {
    ALOGE("DAB file open Error \r\n");
    return;
  }
  bool ok = true;
  uint32_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, d + done, n - done);
    // An interrupted write is tried again, and a short one continues from where it stopped.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    done += uint32_t(w);
  }
  // The process umask may have narrowed the mode given at creation, so it is set again explicitly.
  if (fchmod(fd, 0644) != 0) ok = false;
  // Some write errors show up at close, so it has to succeed before the rename.
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
    ALOGE("DAB Write file Error \r\n");
    unlink(tmp.c_str());
  }
}

// Called when the gathered length equals the body size. The file is written before the event is
// posted, because the event gives its path to a reader. An image type is accepted by its header
// fields; general data and text must look like an image as well. The final reset forgets the body
// size, so a repeat needs its header first.
void complete_object(int s) {
  SlsSlot& sl = g_slot[s];
  sl.firstSegment = 0;
  write_image(sl.image, sl.imageLength);
  const char* kind = nullptr;
  if (sl.contentType == 2 && sl.contentSubType < 4) {
    kind = "IMAGE";
  } else if (sl.contentType == 0 || sl.contentType == 1) {
    if (image_check(sl.image, sl.imageLength)) kind = sl.contentType == 0 ? "GENERAL_DATA" : "TEXT";
  }
  if (kind && sl.bodySize != 0 && sl.imageLength != 0) {
    LoggedImage done{true, s, kind, sl.bodySize, sl.imageLength, fnv1a(sl.image, sl.imageLength)};
    if (!(done == g_logged))
      ALOGI("--- Content_Type : %s --- SLS Image Success Data_idx %d-- Body_Size %d Segment_Size %d--\r\n", kind, s,
            int(sl.bodySize), int(sl.imageLength));
    g_logged = done;
    // With avMode 24 no event is posted, though the image still counts as shown.
    if (Commands().avMode.load() != 24) postAppEvent(APP_OPCODE_SLS, kSlsFile);
    g_shown = 1;
  }
  reset_slot(s);
}

// MOT body data group of n bytes (CRC not counted).
void body_segment(int s, const uint8_t* dg, int n) {
  int off = 0;
  if (!parse_session(s, dg, n, &off)) {
    reset_slot(s);
    return;
  }
  SlsSlot& sl = g_slot[s];
  Session& ss = g_session[s];
  uint8_t cont = uint8_t(ss.dgHeader[1] >> 4);
  // A group with the same continuity value as the last one is a repeat and adds nothing.
  if (cont != sl.lastContinuity) {
    int seg = ss.segmentField & 0x7FFF;
    if (seg == 0) {
      sl.firstSegment = 1;
      sl.Seg_Num_Cnt = 0;
    }
    // Segments must arrive in order. If 3 is expected and 5 comes, everything gathered is
    // discarded and the count returns to 0, so 6 fails as well and gathering resumes at the next
    // segment 0.
    if (seg != sl.Seg_Num_Cnt) {
      ALOGI("Session_Header.b.Segment_Num %d != SLS_Info[%d].Seg_Num_Cnt %d \r\n", seg, s, int(sl.Seg_Num_Cnt));
      sl.imageLength = 0;
      sl.Seg_Num_Cnt = 0;
      if (g_shown) {
        postAppEvent(APP_OPCODE_SLS, "");
        ALOGI("Segment different SLS Image Clear \r\n");
        g_shown = 0;
        g_logged = LoggedImage();
      }
    } else if (sl.imageLength + ss.segmentSize <= uint32_t(kSlsImageBuf)) {
      memcpy(sl.image + sl.imageLength, dg + off, ss.segmentSize);
      sl.imageLength += ss.segmentSize;
      sl.Seg_Num_Cnt++;
    } else {
      ALOGE("SLS: segment %d does not fit the image buffer (%u + %d bytes)", seg, sl.imageLength,
            int(ss.segmentSize));
    }
  }
  sl.lastContinuity = cont;
  // Needs a segment 0 seen since the last reset, so an image joined midway is not completed.
  if (sl.imageLength == sl.bodySize && sl.firstSegment) complete_object(s);
}

// The data group in a slot's buffers is over: a following middle or last
// chunk without a first one runs past length 0 and is dropped.
void end_group(int s) {
  g_slot[s].expectedLength = 0;
  g_slot[s].Read_Data_Len = 0;
  // Type 0 makes chunk return early for a stray middle or last chunk.
  g_session[s].dgHeader[0] = 0;
}

// Forgets the MOT header values too, so the slot waits for a new header before it can complete an
// image.
void drop_group(int s, const char* why) {
  ALOGE("SLS slot %d: %s, data group dropped", s, why);
  reset_slot(s);
}

// The top two bits of the first byte give the position: 2 first, 0 middle, 1 last, 3 whole. First
// and whole chunks carry a two-byte total length and data from byte 3; the others carry data from
// byte 1. For a stated length of 50, a first chunk of 33 bytes brings 30 and a last one of 21
// brings the other 20.
void chunk(int s, const uint8_t* p, int L) {
  if (L < 1) return;
  SlsSlot& sl = g_slot[s];
  Session& ss = g_session[s];
  int pos = p[0] >> 6;
  if (pos == 2 || pos == 3) {
    if (L < 3) {
      drop_group(s, "chunk too short for its length");
      return;
    }
  }
  if (pos == 2) {
    sl.expectedLength = uint16_t(p[1] << 8 | p[2]);
    int n = L - 3;
    if (n < 2) {
      ALOGE("+++++++++++++++++++ SLS_Info.Read_Data_Len < MSC_HEADER_SIZE \r\n");
      sl.Read_Data_Len = 0;
      return;
    }
    ss.dgHeader[0] = p[3];
    ss.dgHeader[1] = p[4];
    ss.segmentSize = 0;
    int type = p[3] & 15;
    // Only types 3 and 4, header and body, are gathered; ending the group makes its later chunks
    // ignored as well.
    if (type != 3 && type != 4) {
      end_group(s);
      return;
    }
    int cap = type == 3 ? kSlsHeaderBuf : kSlsBodyBuf;
    // Both limits are tested before the buffer is touched: the length the sender stated and the
    // room there is.
    if (n > sl.expectedLength) {
      drop_group(s, "chunk runs past its stated length");
      return;
    }
    if (n > cap) {
      drop_group(s, "data group too long for its buffer");
      return;
    }
    uint8_t* buf = type == 3 ? sl.header : sl.body;
    memset(buf, 0, size_t(cap));
    memcpy(buf, p + 3, size_t(n));
    sl.Read_Data_Len = uint32_t(n);
    return;
  }
  if (pos == 0 || pos == 1) {
    int type = ss.dgHeader[0] & 15;
    if (type != 3 && type != 4) return;
    int cap = type == 3 ? kSlsHeaderBuf : kSlsBodyBuf;
    uint32_t add = uint32_t(L - 1);
    // Checked for every chunk, so the total cannot pass the stated length even if the sender adds
    // more chunks than announced.
    if (sl.Read_Data_Len + add > sl.expectedLength) {
      drop_group(s, "chunk runs past its stated length");
      return;
    }
    if (sl.Read_Data_Len + add > uint32_t(cap)) {
      drop_group(s, "data group too long for its buffer");
      return;
    }
    uint8_t* buf = type == 3 ? sl.header : sl.body;
    memcpy(buf + sl.Read_Data_Len, p + 1, add);
    sl.Read_Data_Len += add;
    // Middle chunks just add data. A last chunk that leaves the group short is not processed; the
    // next first chunk starts over.
    if (pos == 0 || sl.Read_Data_Len != sl.expectedLength) return;
    int n = int(sl.Read_Data_Len);
    if (type == 3) {
      if (DAB_CrcGood(buf, n - 2)) {
        parse_mot_header(s, buf, n - 2);
      } else {
        ALOGE(" SLS_Data Header CRC_Error \r\n");
        reset_slot(s);
      }
    } else {
      if (DAB_CrcGood(buf, n - 2)) {
        body_segment(s, buf, n - 2);
      } else {
        ALOGE(" SLS_Data Segment_Data CRC_Error \r\n");
        // The segments gathered so far stay. If the lost one is not sent again, the next number
        // does not match and body_segment starts over.
        memset(&ss, 0, sizeof ss);
        clear_shown();
      }
    }
    end_group(s);
    return;
  }
  // A whole data group.
  reset_slot(s);
  int expected = p[1] << 8 | p[2];
  // The stated length must equal what follows the three leading bytes: a chunk of 23 bytes has to
  // state 20.
  if (expected < 2 || expected != L - 3) {
    drop_group(s, "whole data group does not match its stated length");
    return;
  }
  if (!DAB_CrcGood(p + 3, expected - 2)) return;
  // A body is expected in several chunks, so only a header is taken from a whole one.
  if ((p[3] & 15) != 3) return;
  if (expected > kSlsHeaderBuf) {
    drop_group(s, "data group too long for its buffer");
    return;
  }
  parse_mot_header(s, p + 3, expected - 2);
}

// Sinks come in pairs that share a slot; -1 tells the caller to ignore the chunk.
int slot_of_sink(uint8_t sink) {
  if (sink == 226 || sink == 242) return 0;
  if (sink == 112 || sink == 113) return 1;
  return -1;
}

// Checks the group put together from packets and passes it to slot 2. Its last two bytes are the
// CRC, so fewer than two cannot be a group.
void packet_group_done() {
  int n = int(g_packet_len);
  if (n < 2) {
    ALOGE("Data_Parser_Packet: data group of %d bytes dropped", n);
    clear_packets();
    return;
  }
  bool good = DAB_CrcGood(g_packet, n - 2);
  // Only the low two bits decide: type 3 goes to the header parser, while type 4 leaves 0 and is a
  // body.
  if ((g_packet[0] & 15 & 3) < 3) {
    if (good) {
      body_segment(2, g_packet, n - 2);
    } else {
      clear_packets();
      clear_shown();
      ALOGE("Packet_MSC_CRC Error \r\n");
    }
  } else {
    if (good) {
      parse_mot_header(2, g_packet, n - 2);
    } else {
      clear_packets();
      ALOGE("Data_Parser_Packet Header MSC_CRC_Error \r\n");
    }
  }
}

// On overflow both the assembly and slot 2 are reset, and clearing the assembling flag makes the
// remaining packets of that group ignored.
bool packet_append(const uint8_t* d, int n) {
  if (g_packet_len + uint32_t(n) > uint32_t(kPacketBuf)) {
    ALOGE("Data_Parser_Packet: packet assembly over %d bytes, data group dropped", kPacketBuf);
    clear_packets();
    reset_slot(2);
    return false;
  }
  memcpy(g_packet + g_packet_len, d, size_t(n));
  g_packet_len += uint32_t(n);
  return true;
}

}  // namespace

// Walks the packets in a payload and joins their useful data into data groups. Any bad packet ends
// the walk and drops the assembly, because the length that leads to the next packet comes from the
// bad one.
void Data_Parser_Packet(const DataHeader& header, const uint8_t* payload, int len) {
  uint8_t sink = header.sinkId;
  if (sink != 226 && sink != 242 && sink != 112 && sink != 113) return;
  std::lock_guard<std::mutex> lk(DataServicesMutex());
  int pos = 0;
  while (pos < len) {
    const uint8_t* pk = payload + pos;
    // The top two bits select 24, 48, 72 or 96 bytes; 0x40 gives 48.
    int plen = ((pk[0] >> 6) + 1) * 24;
    if (pos + plen > len) {
      ALOGE("Data_Parser_Packet: packet of %d bytes runs past the payload (%d of %d), dropped", plen, pos, len);
      clear_packets();
      reset_slot(2);
      return;
    }
    if (!DAB_CrcGood(pk, plen - 2)) {
      clear_packets();
      clear_shown();
      ALOGE("Packet_CRC Error %x \r\n", DAB_Crc16(pk, plen - 2));
      return;
    }
    int flags = (pk[0] >> 2) & 3;
    int ud = pk[2] & 127;
    // Three header bytes and two CRC bytes are taken off, so a 24-byte packet holds at most 19
    // useful ones.
    if (3 + ud > plen - 2) {
      ALOGE("Data_Parser_Packet: useful data of %d bytes runs past the packet of %d, dropped", ud, plen);
      clear_packets();
      reset_slot(2);
      return;
    }
    const uint8_t* d = pk + 3;
    // Flags 2, 0 and 1 mark the first, middle and last packet of a group, and 3 a group in a
    // single packet. Middle and last ones without a first are skipped.
    switch (flags) {
      case 2:
        clear_packets();
        if (packet_append(d, ud)) g_packet_assembling = 1;
        break;
      case 0:
        if (g_packet_assembling) packet_append(d, ud);
        break;
      case 1:
        if (g_packet_assembling && packet_append(d, ud)) {
          g_packet_assembling = 0;
          packet_group_done();
        }
        break;
      default: {
        clear_packets();
        packet_append(d, ud);
        int n = int(g_packet_len);
        // A group in one packet is accepted only as a header.
        if (n >= 2 && (g_packet[0] & 3) == 3 && DAB_CrcGood(g_packet, n - 2)) {
          parse_mot_header(2, g_packet, n - 2);
        } else {
          ALOGE("Data_Parser_Packet First_Last Flag header CRC ERROR %x \r\n",
                n >= 2 ? DAB_Crc16(g_packet, n - 2) : 0);
        }
        break;
      }
    }
    pos += plen;
  }
}

// Empties the queue under one lock, so pushDataQueue waits until the whole batch, including any
// image written, is done.
void drainDataQueue() {
  static DataQueueEntry e;  // the data thread's own
  std::lock_guard<std::mutex> lk(DataServicesMutex());
  while (pop_locked(&e)) {
    // Kind 6 is what push_hook queues. Other entries are removed from the queue without effect.
    if (e.kind != 6 || e.header.chunkKind != 2) continue;
    int s = slot_of_sink(e.header.sinkId);
    if (s < 0) continue;
    chunk(s, e.payload, int(e.length));
  }
}

void ResetLabelLocked();  // dynamiclabel.cpp

// Puts the slots, label, queue and packet assembly back to their start under one lock, so no other
// thread sees them half reset. The shown flag is cleared without raising an event.
void Data_sls_dls_init() {
  std::lock_guard<std::mutex> lk(DataServicesMutex());
  for (int s = 0; s < kSlsSlots; s++) reset_slot(s);
  ResetLabelLocked();
  reset_queue_locked();
  clear_packets();
  g_shown = 0;
  g_logged = LoggedImage();
  ALOGI("Data_sls_dls_init \r\n");
}

// Returns a copy taken under the lock, so its fields belong together. The slot number is not
// checked and must be below kSlsSlots.
SlsSlotView SlsSlotState(int slot) {
  std::lock_guard<std::mutex> lk(DataServicesMutex());
  const SlsSlot& s = g_slot[slot];
  return SlsSlotView{s.firstSegment,   s.contentType, s.lastContinuity, s.expectedLength, s.Seg_Num_Cnt,
                     s.imageLength,    s.bodySize,    s.Read_Data_Len};
}

// A finished group's length stays visible until the next first packet or a reset.
uint32_t PacketAssemblyLength() {
  std::lock_guard<std::mutex> lk(DataServicesMutex());
  return g_packet_len;
}

bool SlsImageShown() {
  std::lock_guard<std::mutex> lk(DataServicesMutex());
  return g_shown != 0;
}

namespace {
// These match the engine's argument order and ignore its first argument. push_hook returns false
// only when the queue is full.
bool push_hook(uint8_t, const DataHeader& h, const uint8_t* d, int n) { return pushDataQueue(d, h, n, 6) != 0; }
void packet_hook(uint8_t, const DataHeader& h, const uint8_t* d, int n) { Data_Parser_Packet(h, d, n); }
void label_hook(uint8_t, const DataHeader& h, const uint8_t* d, int n) { parseDynamicLabel(h, d, n); }
}  // namespace

// Data groups are queued by one hook and handled when drainDataQueue is called, while packets and
// labels are handled at once on the calling thread.
void BindDataServices() {
  EngineHooks& h = Hooks();
  h.dataGroup = push_hook;
  h.dataGroupReset = resetDataQueue;
  h.dataServicesReset = Data_sls_dls_init;
  h.packetData = packet_hook;
  h.dynamicLabel = label_hook;
  h.drainDataQueue = drainDataQueue;
}

}  // namespace dab
