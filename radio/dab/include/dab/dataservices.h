#pragma once
// Data services of the playing service: the data queue between the chip
// link thread and the data thread, MOT slideshow assembly from the chip's
// data group chunks and from MSC packets, the image file "/dab/sls.img",
// and the dynamic label with its DL Plus items. One mutex guards all of it,
// so a reset on the task thread never interleaves with a parser or a drain.
#include <dab/engine.h>

#include <cstdint>

namespace dab {

// ---- CRC of data groups and packets ----
// CRC-16 (x^16 + x^12 + x^5 + 1), preset 0xFFFF, result inverted; table built
// once by DAB_CrcInit (initTunerTasks).
void DAB_CrcInit();
uint16_t DAB_Crc16(const uint8_t* data, int len);
// True when the two bytes after `len` bytes hold their CRC (big-endian).
bool DAB_CrcGood(const uint8_t* data, int len);

// ---- data queue ----
constexpr int kDataQueueEntries = 128;
constexpr int kDataQueueMask = 127;
constexpr int kDataEntryMax = 512;

struct DataQueueEntry {
  uint8_t kind;
  uint32_t length;
  DataHeader header;
  uint8_t payload[kDataEntryMax];
};

// 0 when full. A payload over 512 bytes is dropped and logged (returns 1:
// nothing to retry).
int pushDataQueue(const uint8_t* payload, const DataHeader& header, int length, uint8_t kind);
// 0 when empty.
int popDataQueue(DataQueueEntry* out);
void resetDataQueue();
int dataQueueCount();

// ---- slideshow ----
constexpr int kSlsSlots = 3;
constexpr int kSlsBodyBuf = 10240;
constexpr int kSlsHeaderBuf = 512;
constexpr int kSlsImageBuf = 81920;
constexpr int kPacketBuf = 10240;

struct SlsSlot {
  uint8_t firstSegment;
  uint8_t contentType;
  uint8_t spare;
  uint8_t lastContinuity;  // 255: none
  uint16_t headerSize;
  uint16_t contentSubType;
  uint16_t expectedLength;
  uint16_t Seg_Num_Cnt;
  uint32_t imageLength;
  uint32_t bodySize;
  uint32_t Read_Data_Len;
  uint8_t body[kSlsBodyBuf];
  uint8_t header[kSlsHeaderBuf];
  uint8_t image[kSlsImageBuf];
};

// A copy of a slot's counters (tests, fuzz checks).
struct SlsSlotView {
  uint8_t firstSegment, contentType, lastContinuity;
  uint16_t expectedLength, Seg_Num_Cnt;
  uint32_t imageLength, bodySize, Read_Data_Len;
};
SlsSlotView SlsSlotState(int slot);
uint32_t PacketAssemblyLength();
bool SlsImageShown();

void Data_Parser_Packet(const DataHeader& header, const uint8_t* payload, int len);
void drainDataQueue();
void Data_sls_dls_init();

// ---- dynamic label ----
struct DlsLabel {
  uint8_t charset;
  char text[256];
  char prev[256];
};
struct DlPlusItem {
  uint8_t valid;
  uint8_t contentType;
  uint8_t charset;
  char text[128];
};
constexpr int kDlPlusItems = 4;

struct DlsView {
  DlsLabel label;
  DlPlusItem current[kDlPlusItems];
  DlPlusItem shown[kDlPlusItems];
  uint8_t mask;
  uint8_t textPresent;
  uint8_t itemClass;
};
DlsView DlsState();

void parseDynamicLabel(const DataHeader& header, const uint8_t* payload, int len);

// Binds the data services into the engine's hooks.
void BindDataServices();

}  // namespace dab
