/* The kit's and the service's C interfaces compile as C. */
#include <btservice/control.h>
#include <btservice/converter.h>
#include <btservice/tasks.h>
#include <ovk/bt.h>
#include <ovk/sched.h>
#include <ovk/transport.h>
#include <ovk/types.h>

int btkit_c_headers_compile(void) {
  OvkMessageFifo fifo = OVK_MESSAGE_FIFO_INIT;
  PrimitiveCodec end = {0, 0, 0, 0, 0};
  return (int)sizeof fifo + (int)end.type + OVK_ANDROID_CONTROL_PRIM;
}
