#pragma once
// Phonebook access client task: downloads phonebooks, call histories,
// vCard listings and single vCards from a phone for the Android side.
// Android side: class 0x0538 (requests from IPC task id 23, every answer to
// queue 0x4018); kit side: the phonebook access client (class 0x0122).
#include <btservice/records/pac.h>
#include <ovk/btpac.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVK_ANDROID_PAC_PRIM 0x0538
#define PAC_ANDROID_QUEUE 0x4018
#define PAC_TIMEOUT_US 60000000u
#define PAC_MAX_DATA 10240u

void OvkAndroidPacInit(void** instance);
void OvkAndroidPacHandler(void** instance);
void OvkAndroidPacDeinit(void** instance);
// Supervision timer callback; the pointer is the task instance.
void OvkAndroidPacTimeout(uint16_t value, void* instance);
// Result of a kit connect confirm for the Android side (0, 255, 511, 767).
uint16_t PacConnectResult(uint16_t code, uint16_t supplier);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace pac {
// One card of a vCard listing.
struct ListingEntry {
  std::string handle;  // at most 6 characters
  std::string name, number;
  bool hasName = false, hasNumber = false;
};
// Parses the XML vCard listing of length bytes; never reads past them.
std::vector<ListingEntry> ParseListing(const uint8_t* data, size_t length);
// The 0x8005 data: handle, name and number of each entry as zero-ended texts.
std::vector<uint8_t> PackListing(const std::vector<ListingEntry>& entries);
// The folder table: path of index 0 to 10 and its phonebook file.
const char* FolderPath(unsigned index);
const char* PhonebookFile(unsigned index);
uint16_t PhonebookRepository(unsigned index);
}  // namespace pac
#endif
