// File-transfer session record. Transfers are not taken yet: the record only
// remembers its link.
#include <stdlib.h>

#include "control_internal.h"

struct iAP2FileSession_t {
  iAP2Link_st* link;
};

extern "C" {

iAP2FileSession_t* iAP2FileSessionCreate(iAP2Link_st* link) {
  auto* s = static_cast<iAP2FileSession_t*>(calloc(1, sizeof(iAP2FileSession_t)));
  if (s != nullptr) s->link = link;
  return s;
}

void iAP2FileSessionDestroy(iAP2FileSession_t* s) { free(s); }

void iAP2FileSessionCheckLog(iAP2FileSession_t*) {}

}  // extern "C"
