/* The gate from C, as the kernel-module cores use it. */
#include <hu/callgate.h>

int hu_callgate_c_smoke(void) {
  hu_call_gate g;
  hu_call_gate_init(&g);
  if (!hu_call_gate_enter(&g)) return 1;
  hu_call_gate_leave(&g);
  if (!hu_call_gate_close(&g, NULL, NULL)) return 2;
  if (hu_call_gate_enter(&g)) return 3;
  hu_call_gate_destroy(&g);
  return 0;
}
