/*
 * Receives a file over a link session, either gathered in one buffer or, in stream mode, handed on
 * packet by packet. iAP2FileTransferHandleRecv is fed the peer's messages: a Setup fixes the size
 * and is answered with Start, Data messages fill the buffer, and the last one passes it to gotCB.
 * The state goes from Idle through WaitStart and Recv to FinishRecv or Cancel, and Resume and
 * Success act only in their one matching state. A record must be created first and deleted last;
 * the buffer belongs to the record throughout.
 */
#include "iap2link/iAP2FileTransfer.h"

#include <stdlib.h>
#include <string.h>

#include "iap2link/iAP2Log.h"

namespace {

void sendControl(iAP2FileTransfer* ft, uint8_t type) {
  uint8_t msg[2] = {ft->bufferID, type};
  if (ft->link) iAP2LinkQueueSendData(ft->link, msg, sizeof msg, ft->session, nullptr, nullptr);
}

// Leaves recvSize and totalSize alone: in stream mode the buffer is replaced for each packet while
// recvSize goes on counting the whole file.
void freeBuffer(iAP2FileTransfer* ft) {
  if (ft->pBuffer) iAP2BuffPoolReturn(ft->link, ft->pBuffer);
  ft->pBuffer = nullptr;
  ft->pCurPos = nullptr;
  ft->buffSize = 0;
  ft->buffLen = 0;
}

// Drops the old buffer first, so a record holds one at most. Size 0 also answers false, with no
// buffer, so a caller must tell an empty request from lack of memory by the size it asked for.
bool allocBuffer(iAP2FileTransfer* ft, uint64_t size) {
  freeBuffer(ft);
  if (size == 0) return false;
  ft->pBuffer = (uint8_t*)iAP2BuffPoolGet(ft->link, (uint32_t)size);
  ft->pCurPos = ft->pBuffer;
  ft->buffSize = size;
  ft->buffLen = 0;
  return ft->pBuffer != nullptr;
}

bool streamMode(const iAP2FileTransfer* ft) {
  return (ft->flags & kiAP2FileTransferFlagRecvAsStream) != 0;
}

}  // namespace

// With storage given, the record lives in the caller's memory, and ownRecord 0 keeps
// iAP2FileTransferDelete from returning it to the pool. Stream mode is granted only together with
// a callback, since nobody else would take the pieces.
iAP2FileTransfer* iAP2FileTransferCreate(iAP2Link* link, uint8_t session, uint8_t bufferID,
                                         iAP2FileTransferGotCB_t gotCB, void* userInfo,
                                         int recvAsStream, iAP2FileTransfer* storage) {
  iAP2FileTransfer* ft = storage;
  if (!ft) ft = (iAP2FileTransfer*)iAP2BuffPoolGet(link, sizeof(iAP2FileTransfer));
  if (!ft) return nullptr;  // no memory (logged): no transfer
  memset(ft, 0, sizeof *ft);
  ft->ownRecord = storage ? 0 : 1;
  ft->link = link;
  ft->session = session;
  ft->bufferID = bufferID;
  ft->gotCB = gotCB;
  ft->gotUserInfo = userInfo;
  if (recvAsStream && gotCB) ft->flags |= kiAP2FileTransferFlagRecvAsStream;
  ft->state = kiAP2FileTransferStateIdle;
  IAP2LOG_DEBUG("%s:%d link=%p session=%u bufferID=%xh callback=%p userInfo=%p bRecvAsStream=%d\n",
                __FUNCTION__, __LINE__, (void*)link, session, bufferID, (void*)gotCB, userInfo,
                recvAsStream);
  return ft;
}

// Forgets the file but keeps link, session, bufferID and the stream flag, so that the record can
// take another Setup. It sends nothing to the peer.
void iAP2FileTransferCleanup(iAP2FileTransfer* ft) {
  if (!ft) return;
  IAP2LOG_DEBUG("%s:%d fileXfer=%p buffID=0x%X cleanup\n", __FUNCTION__, __LINE__, (void*)ft,
                ft->bufferID);
  ft->state = kiAP2FileTransferStateIdle;
  freeBuffer(ft);
  ft->recvSize = 0;
  ft->totalSize = 0;
  ft->gotCB = nullptr;
  ft->gotUserInfo = nullptr;
  ft->flags &= (uint8_t)~kiAP2FileTransferFlagSetupReceived;
}

void iAP2FileTransferDelete(iAP2FileTransfer* ft) {
  if (!ft) return;
  freeBuffer(ft);
  if (ft->ownRecord) iAP2BuffPoolReturn(ft->link, ft);
}

// Works from WaitStart only, which a Setup or a Pause from the peer leaves behind; a call in
// another state does nothing.
void iAP2FileTransferResume(iAP2FileTransfer* ft) {
  if (!ft || ft->state != kiAP2FileTransferStateWaitStart) return;
  IAP2LOG_LOG("%s:%d fileXfer=%p buffID=0x%X Resume, send Control Start\n", __FUNCTION__, __LINE__,
              (void*)ft, ft->bufferID);
  ft->state = kiAP2FileTransferStateRecv;
  sendControl(ft, kiAP2FileTransferPacketTypeStart);
}

// With a gotCB this is not called from here, so the callback's owner has to report success. The
// state stays FinishRecv.
void iAP2FileTransferSuccess(iAP2FileTransfer* ft) {
  if (!ft || ft->state != kiAP2FileTransferStateFinishRecv) return;
  IAP2LOG_LOG("%s:%d fileXfer=%p buffID=0x%X Successful transfer, send Control Success\n",
              __FUNCTION__, __LINE__, (void*)ft, ft->bufferID);
  sendControl(ft, kiAP2FileTransferPacketTypeSuccess);
}

// Answers 1 when this message ended the transfer (last packet, cancel, refused size, no memory)
// and 0 while it goes on or the message was ignored. Byte 0 is not compared with bufferID, so the
// caller must have picked the right record.
int iAP2FileTransferHandleRecv(iAP2FileTransfer* ft, const uint8_t* data, uint32_t len) {
  if (!ft || !data || len < 2) return 0;
  const uint8_t control = data[1];
  const uint8_t type = control & kiAP2FileTransferControlTypeMask;
  switch (type) {
    case kiAP2FileTransferPacketTypeSetup: {
      if (len < 10) return 0;
      uint64_t size = 0;
      // The size is big-endian in bytes 2 to 9: 00 00 00 00 00 01 00 00 gives 65536. The test
      // comes before the cleanup, so a refused Setup leaves the earlier buffer and callbacks in
      // place.
      for (int i = 2; i < 10; i++) size = size << 8 | data[i];
      if (size > kiAP2FileTransferMaxSize) {
        // A device's word alone never makes us hold more than this.
        IAP2LOG_ERROR("%s:%d fileXfer=%p buffID=0x%X Setup size=%llu above %llu, send Cancel\n",
                      __FUNCTION__, __LINE__, (void*)ft, ft->bufferID, (unsigned long long)size,
                      (unsigned long long)kiAP2FileTransferMaxSize);
        sendControl(ft, kiAP2FileTransferPacketTypeCancel);
        ft->state = kiAP2FileTransferStateCancel;
        return 1;
      }
      iAP2FileTransferGotCB_t cb = ft->gotCB;
      void* info = ft->gotUserInfo;
      iAP2FileTransferCleanup(ft);
      // Cleanup forgets the callbacks; the transfer keeps the ones it was created with.
      ft->gotCB = cb;
      ft->gotUserInfo = info;
      ft->flags |= kiAP2FileTransferFlagSetupReceived;
      if (iAP2LogIsEnabled(kiAP2LogTypeData)) {
        iAP2LogLock();
        iAP2LogDataDump("Buffer Setup", data, len);
        iAP2LogUnlock();
      }
      ft->totalSize = size & 0xFFFFFFFFu;
      IAP2LOG_LOG("%s:%d fileXfer=%p buffID=0x%X Setup size=%u, send Resume\n", __FUNCTION__,
                  __LINE__, (void*)ft, ft->bufferID, (unsigned)ft->totalSize);
      // WaitStart has to be set first, because Resume acts in no other state; it moves on to Recv
      // and queues the Start.
      ft->state = kiAP2FileTransferStateWaitStart;
      iAP2FileTransferResume(ft);
      return 0;
    }
    case kiAP2FileTransferPacketTypeData: {
      uint64_t p = len - 2;
      const uint8_t* payload = data + 2;
      // True when this packet cannot hold the whole file. In stream mode such a packet gets a
      // buffer of its own size: with a total of 1000 and a payload of 200, cap is 200, while
      // without streaming the first packet reserves all 1000.
      bool unknownTotal =
          ft->totalSize == 0 || ft->totalSize >= (1ull << 32) || ft->totalSize > p;
      bool fresh = true;
      uint64_t cap = p;
      if (control & kiAP2FileTransferControlFirst) {
        ft->recvSize = 0;
        freeBuffer(ft);
        if (!(streamMode(ft) && unknownTotal)) cap = ft->totalSize;
      } else {
        // A later packet is appended to the buffer already there, unless streaming: then
        // allocBuffer frees the previous piece, even one the callback asked to keep by answering
        // 0.
        fresh = streamMode(ft) && unknownTotal;
      }
      // The last test on cap lets an empty piece through, for which allocBuffer answers false
      // without any shortage.
      if (fresh && !allocBuffer(ft, cap) && cap) {
        // No memory for it (logged): this transfer ends, and the device is
        // told so rather than left sending into nothing.
        sendControl(ft, kiAP2FileTransferPacketTypeCancel);
        ft->state = kiAP2FileTransferStateCancel;
        return 1;
      }
      // Cuts the surplus off: total 1000 with 900 received and a payload of 200 leaves p at 100. A
      // total of 0 sets no limit here.
      if (ft->totalSize && ft->recvSize + p > ft->totalSize) {
        IAP2LOG_ERROR("%s:%d Got too much data for fileXfer=%p, buffID=0x%X expected %u bytes, got %u\n",
                      __FUNCTION__, __LINE__, (void*)ft, ft->bufferID, (unsigned)ft->totalSize,
                      (unsigned)(ft->recvSize + p));
        p = ft->totalSize - ft->recvSize;
      }
      // buffLen grows only after this test, so it never passes buffSize and the unsigned
      // difference cannot wrap.
      if (ft->pBuffer && ft->buffSize - ft->buffLen >= p) {
        memcpy(ft->pCurPos, payload, p);
        ft->pCurPos += p;
        ft->buffLen += p;
        ft->recvSize += p;
        IAP2LOG_DEBUG("%s:%d fileXfer=%p buffID=0x%X Recv'd bytes %llu/%llu\n", __FUNCTION__,
                      __LINE__, (void*)ft, ft->bufferID, (unsigned long long)ft->recvSize,
                      (unsigned long long)ft->totalSize);
      } else {
        IAP2LOG_ERROR(
            "%s:%d Buffer size %llu with available size %llu, too small for writing payload of "
            "size %llu; memcpy skipped.",
            __FUNCTION__, __LINE__, (unsigned long long)ft->buffSize,
            (unsigned long long)(ft->buffSize - ft->buffLen), (unsigned long long)p);
      }
      if (control & kiAP2FileTransferControlLast) {
        IAP2LOG_DEBUG(
            "%s:%d fileXfer=%p buffID=0x%X Last packet (gotCB=%p userInfo=%p) pBuffer=%p "
            "buffSize=%d\n",
            __FUNCTION__, __LINE__, (void*)ft, ft->bufferID, (void*)ft->gotCB, ft->gotUserInfo,
            (void*)ft->pBuffer, (int)ft->buffSize);
        // Set before the callback, so that gotCB can call iAP2FileTransferSuccess from within. A
        // nonzero answer lets the buffer go; 0 keeps it until a later first packet, Setup, cleanup
        // or delete.
        ft->state = kiAP2FileTransferStateFinishRecv;
        if (!ft->gotCB) {
          iAP2FileTransferSuccess(ft);
          freeBuffer(ft);
        } else if (ft->gotCB(ft, ft->gotUserInfo)) {
          freeBuffer(ft);
        }
        return 1;
      }
      if (streamMode(ft) && ft->gotCB(ft, ft->gotUserInfo)) freeBuffer(ft);
      return 0;
    }
    case kiAP2FileTransferPacketTypeStart:
      if (ft->state == kiAP2FileTransferStateWaitStart) ft->state = kiAP2FileTransferStateRecv;
      return 0;
    case kiAP2FileTransferPacketTypePause:
      IAP2LOG_LOG("%s:%d fileXfer=%p buffID=0x%X Control Pause curState=%d\n", __FUNCTION__,
                  __LINE__, (void*)ft, ft->bufferID, ft->state);
      // Back to WaitStart with the buffer kept, so a Start from the peer or a Resume continues
      // where the data stopped.
      if (ft->state == kiAP2FileTransferStateRecv) ft->state = kiAP2FileTransferStateWaitStart;
      return 0;
    case kiAP2FileTransferPacketTypeCancel:
      IAP2LOG_LOG(
          "%s:%d fileXfer=%p buffID=0x%X Control Cancel curState=%d (endCB=%p userInfo=%p) "
          "pBuffer=%p buffSize=%d\n",
          __FUNCTION__, __LINE__, (void*)ft, ft->bufferID, ft->state, (void*)ft->gotCB,
          ft->gotUserInfo, (void*)ft->pBuffer, (int)ft->buffSize);
      // The buffer stays and gotCB is not called; the caller learns of the end from the 1. A
      // Cancel after the end changes nothing.
      if (ft->state == kiAP2FileTransferStateRecv || ft->state == kiAP2FileTransferStateWaitStart) {
        ft->state = kiAP2FileTransferStateCancel;
        return 1;
      }
      return 0;
    case kiAP2FileTransferPacketTypeSuccess:
    case kiAP2FileTransferPacketTypeFailure:
      return 0;
    default:
      IAP2LOG_ERROR("%s:%d fileXfer=%p buffID=0x%X Invalid packet type! %u(0x%x) pBuffer=%p buffSize=%d\n",
                    __FUNCTION__, __LINE__, (void*)ft, ft->bufferID, type, type, (void*)ft->pBuffer,
                    (int)ft->buffSize);
      return 0;
  }
}
