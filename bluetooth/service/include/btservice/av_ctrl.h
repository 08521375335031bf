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
}  // namespace avctrl
#endif
