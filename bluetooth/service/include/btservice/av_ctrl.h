#pragma once
// AV control task: AVRCP target players and the A2DP-source link book of
// the Android side; the messages of classes 0x0211 to 0x0214 and the data
// block list routines the A2DP sink shares.
#include <btservice/records/prim211.h>
#include <btservice/records/prim213.h>
#include <btservice/records/prim214.h>
#include <ovk/types.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVK_ANDROID_AV_CTRL_PRIM 0x0523
#define OVK_PRIM_211 0x0211
#define OVK_PRIM_213 0x0213
#define OVK_PRIM_214 0x0214
// Android-side queue of this task's unsolicited messages.
#define AV_CTRL_ANDROID_QUEUE 0x4002
// Property naming the input device that receives injected keys.
#define AV_CTRL_KEY_DEVICE_PROPERTY "bt_host_service.key_device"

void OvkAndroidAvCtrlInit(void** instance);
void OvkAndroidAvCtrlHandler(void** instance);
void OvkAndroidAvCtrlDeinit(void** instance);
void OvkAndroidAvCtrlTimerExpired(uint16_t value, void* instance);

Prim213Msg0000* Prim213EnableNew(uint16_t queue, uint8_t a, uint32_t b);
Prim213Msg0001* Prim213ConnectNew(uint32_t lapWord, uint32_t uapNapWord);
Prim213Msg0001* Prim213DisconnectNew(uint32_t lapWord, uint32_t uapNapWord);
Prim211Msg0001* Prim211ValueNew(uint32_t value);
// Free the pointed data of a message of the class (not the record).
void Prim213FreeMessage(uint16_t primClass, void* message);
void Prim214FreeMessage(uint16_t primClass, void* message);

// A block list: blocks {u16 tag, u16, u32 length with the header}, each
// padded with zeros to a multiple of 8.
typedef struct DataBlockListEntry {
  const uint8_t* list;
  uint32_t length;
  uint16_t filter;  // low byte set: tag equal; else any bit of the filter
} DataBlockListEntry;
// New buffer of the kept blocks of every entry (length in *outLength).
uint8_t* DataBlockListFilter(const DataBlockListEntry* entries, uint32_t count,
                             uint32_t* outLength);
// Appends a block to *list, dropping blocks with tags below 0x100; 0.
int DataBlockListAppend(uint8_t** list, uint32_t* length, const uint8_t* block,
                        uint32_t blockLength);

#ifdef __cplusplus
}
#include <string>
#include <vector>

// The task off the scheduler, for benchmarks: an instance without start-up
// messages; what it sends goes wherever its queues lead.
namespace avctrl {
struct Instance;
Instance* NewBareInstance();
void FreeBareInstance(Instance* inst);
void SetReady(Instance* inst, bool powerOn);
// One message as the handler takes it (handed over).
void HandleMessage(Instance* inst, uint16_t primClass, void* message);
size_t PlayerCount(Instance* inst);

// ---- browsing data (pure: shared by the task, its tests and benchmarks) ----
// Element attributes of one answer of a remote target, parsed over its
// fragments. Texts are heap blocks owned by the state.
struct AttrParser {
  uint8_t pending, phase;  // phase: 0 header, 1 value started, 2 inside a value, 3 skipping
  uint16_t remaining, skip;
  uint32_t id;
  uint16_t charset, length, held, copied;
  uint8_t header[8];
  uint8_t mask;  // bit n-1 for attribute n
  char *title, *artist, *album, *genre;
  uint8_t trackNumber, totalTracks, playingTime;
};
constexpr uint16_t kAttrValueMax = 512;
// Text of a remote target in its declared character set (IANA number: 3
// ASCII, 4 ISO-8859-1, 106 UTF-8, 1000 UCS-2, 1013/1014/1015 UTF-16, the
// other ISO-8859 parts, the PC, Windows and Mac code pages, Shift_JIS, EUC,
// ISO-2022, GB, Big5, KOI8, UTF-7 and UTF-32) as valid UTF-8 of at most max
// bytes, cut between characters, a NUL as U+FFFD; any other set is read as
// UTF-8, and logged when it first comes.
std::string AvrcpText(uint16_t charset, const uint8_t* text, size_t n, size_t max);
constexpr uint16_t kCharsetUtf8 = 106;
// One fragment (final 0) or the final confirmation's data (final 1).
void ParseElementAttributes(AttrParser* s, uint8_t count, uint16_t length, const uint8_t* data,
                            uint16_t offset, uint8_t final);
// Frees the texts and clears the results (the parse state stays).
void AttrResultsClear(AttrParser* s);

// Attribute data of a target's element attributes answer: two bytes for
// the kit, then {u32 id, u16 0x006A, u16 length} big-endian and the text
// per set mask bit (bit 0 title .. bit 6 playing time). Attributes that
// would take the size past 65535 are left out.
uint8_t* ElementAttributeData(const char* const texts[7], uint32_t mask, uint8_t* count,
                              uint16_t* size);
constexpr uint32_t kItemRecordSize = 1048;
// Item data of a target's folder items answer from Android's item records:
// sent[i] tells whether record i fits under 65535 bytes (the others are
// left out); *items the number sent, *length the data length (null data
// when none).
uint8_t* FolderItemsData(const uint8_t* records, uint16_t count, std::vector<bool>* sent,
                         uint16_t* items, uint16_t* length);

// A growing byte buffer (OvkMemAlloc blocks).
struct Buffer {
  uint8_t* data = nullptr;
  uint32_t length = 0, capacity = 0;
  void append(const void* bytes, uint32_t n);
  uint8_t* release();
};
// Records of a controller's folder listing (item data from
// OVK_BT_AVRCP_ITEM_OFFSET): media players, or folders and media elements.
uint8_t MediaPlayerRecords(const uint8_t* data, uint16_t length, Buffer* out);
void FolderRecords(const uint8_t* data, uint16_t length, uint16_t items, Buffer* folders,
                   uint32_t* folderCount, Buffer* elements, uint32_t* elementCount);

// Player-setting texts collected over fragments.
struct TextNode {
  uint8_t id, length;
  char* text;
  TextNode* next;
};
constexpr size_t kTextEntriesMax = 255;
// Appends the entries of a text answer; true when an entry went in while
// the list already held more than ten.
bool TextListAppend(TextNode** head, uint16_t length, const uint8_t* data);
// The buffer {u8 count, per entry u8 id, u8 length, text} of the list.
uint8_t* TextListBuffer(const TextNode* head, uint16_t* length);
void TextListFree(TextNode** head);
}  // namespace avctrl
#endif
