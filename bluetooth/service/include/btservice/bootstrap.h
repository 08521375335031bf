#pragma once
// Controller bootstrap: persistent-store keys from the PS key files and the
// computed keys, and the choice of the Bluetooth address.
#include <ovk/transport.h>
#include <ovk/types.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOOTSTRAP_FIRMWARE_DIR "/etc/firmware/bt/"
#define BOOTSTRAP_ADDR_FILE "/data/meridal/bt_addr.txt"
#define BOOTSTRAP_PSR_LINE_MAX 1999
// A line of at most 1999 characters holds fewer words than this.
#define BOOTSTRAP_PSR_VALUES_MAX 512
#define BOOTSTRAP_NEW_CONTROLLER_BUILD_ID 6816u

typedef struct PsKeyEntry {
  uint16_t key;
  uint16_t count;
  uint16_t* values;
  struct PsKeyEntry* next;
} PsKeyEntry;

typedef struct BootstrapSettings {
  PsKeyEntry* first;
  PsKeyEntry* last;
  uint8_t newController;
  uint32_t reconnectBaud;
  uint32_t crystalFrequency;
  OvkBdAddr addr;
  uint16_t hostTransport;
} BootstrapSettings;

typedef struct BootstrapPatch {
  uint32_t buildId;
  const char* path;
  uint8_t newController;
} BootstrapPatch;
extern const BootstrapPatch BootstrapPatchTable[22];

// Setters take the settings or null for the process's instance.
void BootstrapSetHostTransport(BootstrapSettings* settings, uint16_t type);
void BootstrapSetReconnectBaud(BootstrapSettings* settings, uint32_t baud);
void BootstrapSetCrystalFrequency(BootstrapSettings* settings, uint32_t frequency);
void BootstrapSetBdAddr(BootstrapSettings* settings, const OvkBdAddr* addr);
// The process's instance, created on first use.
BootstrapSettings* BootstrapSettingsGet(void);

// Called once by the controller start-up task: the packets to send.
OvkQvctlPacket** BootstrapOnBuildId(uint32_t buildId, uint16_t* count);
void BootstrapSelectPsrFiles(BootstrapSettings* settings, uint32_t buildId, uint8_t* newController);
// Appends the keys of a PS key file; a file that cannot be opened ends the
// process (status 1) after the panic-hook report.
void PsrReadFile(BootstrapSettings* settings, const char* path);
// One line; values has room for BOOTSTRAP_PSR_VALUES_MAX words.
int PsrParseText(const char* text, uint16_t* key, uint16_t* values, uint16_t* count);

// Upper-case 12-digit text: NAP, UAP, LAP. Any other text gives the all-zero
// (invalid) address. Answers 1.
int BdAddrFromPropertyString(const char* text, OvkBdAddr* addr);
int BdAddrValid(const OvkBdAddr* addr);
// Settles the address: a valid address file wins, then *addr when valid,
// else a random one; the result is written back to the file. 1, or 0 when
// the file cannot be written (the address is still settled).
int store_bt_addr(OvkBdAddr* addr);

#ifdef __cplusplus
}
#endif
