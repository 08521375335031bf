/* The kit's and the service's C interfaces compile as C. */
#include <btservice/bootstrap.h>
#include <btservice/control.h>
#include <btservice/device_service.h>
#include <btservice/converter.h>
#include <btservice/peer_com.h>
#include <btservice/secdb.h>
#include <btservice/tasks.h>
#include <ovk/bt.h>
#include <ovk/btdevice.h>
#include <ovk/btgatt.h>
#include <ovk/btpac.h>
#include <ovk/btpairing.h>
#include <ovk/sched.h>
#include <ovk/transport.h>
#include <ovk/types.h>

/* Uses types, macros and a constant from the included headers in ordinary C code, so a header that
   only parses as C++ breaks the build; the returned sum keeps the locals in use. */
int btkit_c_headers_compile(void) {
  OvkMessageFifo fifo = OVK_MESSAGE_FIFO_INIT;
  PrimitiveCodec end = {0, 0, 0, 0, 0};
  IpcSocketMsgHeader header = {{'M', 'A', 'F', 'S'}, 0, 0, 0, 0, 0, 0, IPC_MSG_HEADER_SIZE};
  SecurityDbEntry entry;
  /* Set before the read below because entry has no initialiser. */
  entry.linkkeyLen = 16;
  return (int)sizeof fifo + (int)end.type + OVK_ANDROID_CONTROL_PRIM + (int)sizeof header +
         (int)entry.linkkeyLen;
}
