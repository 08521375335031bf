#pragma once
// File-transfer session: the transfers a link's features expect, and the
// setups the device announced before a feature asked for the transfer.
#include <iap2vendor/iAP2Host.h>

extern "C" {

// Transfer record: allocated and zeroed by the library, filled and driven by
// the host's file-transfer engine (slots 11-15). Word numbers are those of a
// 32-bit host; words marked host are the engine's own.
typedef struct iAP2FileTransfer_st {
  iAP2Link_st* link;      // word 0
  void* host1;            // word 1
  uint8_t* pBuff;         // word 2: the received data
  void* host3;            // word 3
  uint64_t sent;          // words 4-5
  uint64_t total;         // words 6-7: announced size
  uint64_t buffSize;      // words 8-9: bytes received
  uint64_t buffSentSize;  // words 10-11
  iAP2FileTransferGotDataCB_t gotCallback;  // word 12 (host)
  void* userInfo;                           // word 13 (host)
  void* host14;                             // word 14
  uint8_t* pCurBuff;      // word 15: freed by the library when the transfer is done
  uint8_t state;          // 9 = size known, about to start; 11 = received completely
  uint8_t sess;           // link session id
  uint8_t buffId;
  uint8_t flags;          // bit 0 bDeleteBuff, bit 1 bStream, bit 2 bIsReceive
  uint32_t reserved;
} iAP2FileTransfer_st;

enum {
  kiAP2FileXferStateStarting = 9,
  kiAP2FileXferStateReceived = 11,
};
enum {
  kiAP2FileXferFlagDeleteBuff = 1,
  kiAP2FileXferFlagStream = 2,
  kiAP2FileXferFlagReceive = 4,
};
// Control types (low 4 bits of a datagram's byte 1) the session itself reads.
enum {
  kiAP2FileCtrlCancel = 2,
  kiAP2FileCtrlSetup = 4,
  kiAP2FileCtrlFailure = 6,
};

typedef struct iAP2FileSession_t iAP2FileSession_t;

iAP2FileSession_t* iAP2FileSessionCreate(iAP2Link_st* link);
// User data the library itself allocates for a transfer: owned by the
// session from here on, so a transfer that ends without its data (cancelled,
// deleted, session gone) frees it. A got-data callback that frees the data
// itself disowns it first.
void iAP2FileSessionOwnUserInfo(void* userInfo);
void iAP2FileSessionDisownUserInfo(void* userInfo);
int8_t iAP2FileSessionDestroy(iAP2FileSession_t* session);
int8_t iAP2FileSessionCreateXfer(iAP2Link_st* link, uint8_t buffId, uint8_t reserved,
                                 iAP2FileTransferGotDataCB_t callback, void* userInfo);
int8_t iAP2FileSessionDeleteXfer(iAP2Link_st* link, uint8_t buffId);
iAP2FileTransfer_st* iAP2FileSessionXferForIndex(iAP2Link_st* link, uint8_t index);
uint8_t iAP2FileSessionGetIndexOfXferFromList(iAP2Link_st* link, uint8_t buffId);
int8_t iAP2FileSessionGetXferTypeByBuffId(uint8_t buffId);
// Setups are kept per file session.
void iAP2FileSessionCheckSetup(iAP2FileSession_t* session, const uint8_t* data, uint32_t length);
void iAP2FileSessionCheckStart(iAP2FileSession_t* session, iAP2FileTransfer_st* xfer);
void iAP2FileSessionRemoveSetup(iAP2FileSession_t* session, uint8_t buffId);
// Clears the setups of every file session.
void iAP2FileSess_ClearSetupList(void);
// Setups a file session holds (for diagnostics).
uint32_t iAP2FileSess_SetupCount(iAP2FileSession_t* session);
void iAP2FileSess_SetFileInterface(iAP2Link_st* link, iAP2FileSession_t* session);
void iAP2FileSess_CheckControlLog(iAP2FileSession_t* session);
void iAP2FileSess_LogDbg(iAP2FileSession_t* session, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void iAP2FileSess_LogError(iAP2FileSession_t* session, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void iAP2FileSess_LogDbgData(iAP2FileSession_t* session, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void iAP2FileSess_LogDump(iAP2FileSession_t* session, const uint8_t* data, uint32_t length);

}  // extern "C"
