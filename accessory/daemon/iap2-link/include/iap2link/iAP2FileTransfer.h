#pragma once
// File transfer, receiving side: datagrams of the file-transfer session.
#include <stdint.h>

#include "iAP2Link.h"

enum iAP2FileTransferPacketType {
  kiAP2FileTransferPacketTypeData = 0,
  kiAP2FileTransferPacketTypeStart = 1,
  kiAP2FileTransferPacketTypeCancel = 2,
  kiAP2FileTransferPacketTypePause = 3,
  kiAP2FileTransferPacketTypeSetup = 4,
  kiAP2FileTransferPacketTypeSuccess = 5,
  kiAP2FileTransferPacketTypeFailure = 6,
};

enum {
  kiAP2FileTransferControlFirst = 0x80,
  kiAP2FileTransferControlLast = 0x40,
  kiAP2FileTransferControlTypeMask = 0x0F,
};

enum iAP2FileTransferState {
  kiAP2FileTransferStateIdle = 0,
  kiAP2FileTransferStateRecv = 8,
  kiAP2FileTransferStateWaitStart = 9,
  kiAP2FileTransferStateCancel = 10,
  kiAP2FileTransferStateFinishRecv = 11,
};

enum {
  kiAP2FileTransferFlagRecvAsStream = 0x02,
  kiAP2FileTransferFlagSetupReceived = 0x04,
};

// Largest announced size that is accepted.
static const uint64_t kiAP2FileTransferMaxSize = 16u * 1024u * 1024u;

struct iAP2FileTransfer;
// Non-zero when the callback has taken over the data (the buffer is freed).
typedef int (*iAP2FileTransferGotCB_t)(struct iAP2FileTransfer* transfer, void* userInfo);

struct iAP2FileTransfer {
  iAP2Link* link;
  uint8_t session;
  uint8_t bufferID;
  uint8_t* pBuffer;
  uint8_t* pCurPos;
  uint64_t buffSize;  // capacity
  uint64_t buffLen;   // bytes held
  uint64_t recvSize;  // bytes received
  uint64_t totalSize; // announced, 0 = unknown
  iAP2FileTransferGotCB_t gotCB;
  void* gotUserInfo;
  uint8_t state;
  uint8_t flags;
  uint8_t ownRecord;
};

iAP2FileTransfer* iAP2FileTransferCreate(iAP2Link* link, uint8_t session, uint8_t bufferID,
                                         iAP2FileTransferGotCB_t gotCB, void* userInfo,
                                         int recvAsStream, iAP2FileTransfer* storage);
// Cleans up and frees the record when it was allocated here.
void iAP2FileTransferDelete(iAP2FileTransfer* transfer);
// 1 when the transfer is over (the caller frees it).
int iAP2FileTransferHandleRecv(iAP2FileTransfer* transfer, const uint8_t* data, uint32_t len);
void iAP2FileTransferCleanup(iAP2FileTransfer* transfer);
void iAP2FileTransferResume(iAP2FileTransfer* transfer);
void iAP2FileTransferSuccess(iAP2FileTransfer* transfer);
