// AVRCP messages of the kit: the configuration record helpers, the
// connection-manager request 0x0040 and the text fields of AVRCP requests.
#include <ovk/btavrcp.h>
#include <ovk/transport.h>

#include <cstddef>
#include <cstring>

#include "kit_internal.h"

extern "C" void OvkBtAvrcpConfigRecordInit(OvkBtAvrcpConfigRecord* r) {
  if (!r) return;
  memset(r, 0, sizeof *r);
  r->version = 0x0100;
}

extern "C" void OvkBtAvrcpConfigRecordSet(OvkBtAvrcpConfigRecord* r, uint32_t value,
                                          uint16_t version, uint32_t features,
                                          char* providerName, char* serviceName) {
  if (!r) return;
  r->roleUsed = 1;
  r->value = value;
  r->version = version;
  r->features = features;
  r->providerName = providerName;
  r->serviceName = serviceName;
}

extern "C" void* OvkBtCmPrim0040New(uint16_t queue, uint32_t lapWord, uint32_t uapNapWord) {
  auto* m = static_cast<OvkBtCmPrim0040*>(OvkMemAlloc(sizeof(OvkBtCmPrim0040)));
  memset(m, 0, sizeof *m);
  m->type = 0x0040;
  m->queue = queue;
  m->lapWord = lapWord;
  m->uapNapWord = uapNapWord;
  return m;
}

namespace ovk::kit {
namespace {
const KitTexts kTexts[] = {
    {OVK_BT_AVRCP_PRIM, 0x0000, 4,
     {(int16_t)offsetof(OvkBtAvrcpPrim0000, target.providerName),
      (int16_t)offsetof(OvkBtAvrcpPrim0000, target.serviceName),
      (int16_t)offsetof(OvkBtAvrcpPrim0000, controller.providerName),
      (int16_t)offsetof(OvkBtAvrcpPrim0000, controller.serviceName)}},
    {OVK_BT_AVRCP_PRIM, 0x0100, 1, {(int16_t)offsetof(OvkBtAvrcpPrim0100, name)}},
};
}  // namespace

const KitTexts* FindTexts(uint16_t primClass, uint16_t type) {
  for (const auto& t : kTexts)
    if (t.primClass == primClass && t.type == type) return &t;
  return nullptr;
}

void FreeTexts(uint16_t primClass, void* message) {
  if (!message) return;
  const KitTexts* t = FindTexts(primClass, *static_cast<uint16_t*>(message));
  if (!t) return;
  for (uint8_t i = 0; i < t->count; i++) {
    char** slot = reinterpret_cast<char**>(static_cast<uint8_t*>(message) + t->offsets[i]);
    OvkMemFree(*slot);
    *slot = nullptr;
  }
}

}  // namespace ovk::kit
