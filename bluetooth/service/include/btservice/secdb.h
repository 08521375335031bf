#pragma once
// Security and device database: paired devices and named settings in one
// SQLite file. Every call runs on the scheduler thread. A lock another
// program holds on the file is waited for, 3 s at most per call (on the
// clock seam, the scheduler counted as sleeping), before the call fails
// with SQLITE_BUSY.
#include <ovk/types.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SECDB_PATH "/data/meridal/security_database.db"
#define SECDB_NAME_MAX 249

typedef struct SecurityDbEntry {
  OvkBdAddr addr;
  uint8_t linkkeyValid;
  uint8_t linkkeyLen;
  uint8_t linkkey[16];
  char remoteName[SECDB_NAME_MAX];
  uint32_t classOfDevice;
  uint8_t services[16];
  uint8_t authorised;
  uint8_t linkkeyType;
  uint8_t addressType;
  uint16_t leKeyValid;
  uint16_t leKeyEncCentral[13];
  uint16_t leKeyId[8];
  uint16_t leKeySign[8];
  uint32_t leKeySignExtra;  // kept with the signing key
  uint16_t leKeyDiv;
  uint32_t leKeySignCounter;
  uint16_t leKeySize;
  uint16_t leSecurityRequirements;
  uint32_t serviceChangedHandle;
} SecurityDbEntry;

// Paths are system paths (under the path root).
int SecDbOpen(const char* path);
int SecDbReadDevice(const OvkBdAddr* addr, SecurityDbEntry* entry);
int SecDbWriteDevice(const SecurityDbEntry* entry);
int SecDbInsertDevice(const SecurityDbEntry* entry);
int SecDbDeleteDevice(const OvkBdAddr* addr);
// Sets the Authorised column of the device's row; 0 when it has none.
int SecDbWriteAuthorised(const OvkBdAddr* addr, uint8_t authorised);
int SecDbFirstDevice(SecurityDbEntry* entry);
int SecDbNextDevice(SecurityDbEntry* entry);
int SecDbReadStorageInt(const char* name, int32_t* value);
int SecDbReadStorageString(const char* name, char** value);
int SecDbWriteStorageString(const char* name, const char* value);
// SecDbWriteStorageString that also hands back, once the value is stored,
// what the row held before (a new copy, OvkMemFree; null when there was no
// row). 0, with *previous null, when the value is not stored or what was
// there cannot be read.
int SecDbSwapStorageString(const char* name, const char* value, char** previous);
// Removes the named setting; 1 when the delete completed (also with no row).
int SecDbDeleteStorage(const char* name);
// Last SQLite result code.
int SecDbLastResult(void);
// Closes and forgets the connection (tests; the service never closes it).
void SecDbClose(void);

#ifdef __cplusplus
}
#endif
