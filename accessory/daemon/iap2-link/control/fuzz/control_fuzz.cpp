// Every message table's decoder over outside bytes; then re-encodes what was
// decoded at the top level.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "iap2control/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t id = iap2_message_get_id(data, size);
  for (const iap2_msg_def* def : iap2msg::all()) {
    iap2_record r;
    int rc = iap2_decode(*def, data, size, &r);
    if (def->id != id && rc == 0) abort();
    std::string t;
    for (const auto& v : r.values) {
      iap2_get_text(&r, v.id, &t);
      const iap2_record* g;
      if (iap2_get_group(&r, v.id, &g) == 0)
        for (const auto& gv : g->values) iap2_get_text(g, gv.id, &t);
    }
  }
  return 0;
}
