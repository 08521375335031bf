#pragma once
// Shared between the kit's sources; not part of the kit's interface.
#include <ovk/bt.h>
#include <ovk/sched.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovk::kit {

// Layout of a kit message the kit itself knows: record size and its one
// pointed block (offset of the pointer, offset and width of its length).
struct KitLayout {
  uint16_t primClass;
  uint16_t type;
  uint16_t size;
  int16_t dataOffset;  // -1: none
  uint16_t lengthOffset;
  uint8_t lengthWidth;     // 1, 2 or 4; the block holds length * unit bytes
  uint8_t unit;
};
// Table entries: a plain record, or one with a pointed block of `len` units.
#define KIT_PLAIN(cls, type, T) {cls, type, sizeof(T), -1, 0, 0, 0}
#define KIT_BLOCK(cls, type, T, ptr, len, unit) \
  {cls, type, sizeof(T), (int16_t)offsetof(T, ptr), offsetof(T, len), sizeof(T::len), unit}
const KitLayout* FindLayout(uint16_t primClass, uint16_t type);
// Text fields (zero-ended, owned by the message) of a kit message.
struct KitTexts {
  uint16_t primClass;
  uint16_t type;
  uint8_t count;
  int16_t offsets[4];
};
const KitTexts* FindTexts(uint16_t primClass, uint16_t type);
void FreeTexts(uint16_t primClass, void* message);
uint32_t LayoutDataLength(const KitLayout& l, const void* message);

// Name of the running task ("" off a scheduler thread).
std::string CurrentTaskName();
// OvkThreadSleep on a scheduler thread; false off one.
bool SchedulerSleep(uint32_t ms);

void RecordRequest(uint16_t queue, const std::string& task, uint16_t primClass,
                   const void* message);
void RecordPackets(OvkQvctlPacket** packets, uint16_t count);

void ResetTransportRecords();  // and the stack's readiness
// The stack-ready report (CM event 0x8727): the queue that asked for the
// connection manager's events, the end of the controller's start-up, and
// the start of a new run.
void StackEventsTo(uint16_t queue);
void StackStartedUp();
void StackReadyReset();
// The test seed of OvkRandomCreate, when one is set.
bool RandomTestSeed(uint32_t* seed);
void ResetRequestRecords();  // and the rules
// Runs the rule for a request the calling kit task just recorded.
void RunRule(uint16_t primClass, const void* message);
// The hands-free profile's layouts and texts (bthf.cpp), and its records.
const KitLayout* FindHfLayout(uint16_t primClass, uint16_t type);
const KitTexts* FindHfTexts(uint16_t primClass, uint16_t type);
void ResetHfRecords();
// The phonebook access client's and the GATT manager's layouts (btpac.cpp,
// btgatt.cpp); FreeGattNested frees the blocks that GATT records point to.
const KitLayout* FindPacLayout(uint16_t primClass, uint16_t type);
const KitTexts* FindPacTexts(uint16_t primClass, uint16_t type);
const KitLayout* FindGattLayout(uint16_t primClass, uint16_t type);
void FreeGattNested(uint16_t primClass, void* message);

}  // namespace ovk::kit

namespace ovk::test {
void KitResetScheduler();
void KitRandomSeedClear();
}
