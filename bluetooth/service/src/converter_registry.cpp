// The converter registry: class -> table of rows.
#include <btservice/control.h>
#include <btservice/converter.h>
#include <btservice/tasks.h>
#include <ovk/bt.h>
#include <ovk/sched.h>
#include <ovk/types.h>

#include <log/log.h>

#undef LOG_TAG
// Finds the codec for a message by its class and its 16-bit type, and uses it to size, serialize,
// deserialize or free the message. The registry is one global list of nodes, each tying a class to
// a table of rows, and must be created before tables are registered. Creation also installs the
// free function that the scheduler uses, and destruction takes it out again.
#define LOG_TAG "ovk_android_peer_com"

namespace {

ConverterRegistry* g_registry = nullptr;

// A node with its own lookup function bypasses the scan. Otherwise the table ends at the first row
// without a serialize function, so a row lacking one would hide itself and the rows after it.
const PrimitiveCodec* FindRow(const ConverterRegistryNode* node, uint16_t type) {
  if (node->lookup) return node->lookup(node->table, type);
  for (const PrimitiveCodec* row = node->table; row && row->serialize; row++)
    if ((uint16_t)row->type == type) return row;
  return nullptr;
}

const PrimitiveCodec* FindMessageRow(uint16_t primClass, const void* message) {
  if (!message) return nullptr;
  ConverterRegistryNode* node = ConverterFindClass(primClass);
  if (!node) return nullptr;
  // A message starts with its 16-bit type, which is read here before its layout is known.
  return FindRow(node, *static_cast<const uint16_t*>(message));
}

}  // namespace

extern "C" ConverterRegistry* ConverterRegistryCreate(void) {
  // A repeated call returns the existing registry with its tables intact.
  if (g_registry) return g_registry;
  g_registry = static_cast<ConverterRegistry*>(OvkMemAlloc(sizeof(ConverterRegistry)));
  g_registry->first = nullptr;
  g_registry->deserialize = ConverterDeserialize;
  g_registry->free = ConverterFreeMessage;
  g_registry->size = ConverterSizeOf;
  g_registry->serialize = ConverterSerialize;
  // What the scheduler drops and what the kit's tasks take may be ours.
  OvkSchedMessageFreeSet(ServiceMessageFree);
  return g_registry;
}

extern "C" ConverterRegistry* ConverterRegistryGet(void) { return g_registry; }

extern "C" void ConverterRegisterTable(uint16_t primClass, const PrimitiveCodec* table) {
  if (!g_registry) {
    ALOGE("ConverterRegisterTable 0x%04x: no registry", primClass);
    return;
  }
  if (ConverterFindClass(primClass)) return;  // the first table stays
  auto* node = static_cast<ConverterRegistryNode*>(OvkMemAlloc(sizeof(ConverterRegistryNode)));
  node->primClass = primClass;
  // The pointer is kept and the table is not copied, so the table must outlive the registry.
  node->table = table;
  node->lookup = nullptr;
  node->next = g_registry->first;
  g_registry->first = node;
}

extern "C" ConverterRegistryNode* ConverterFindClass(uint16_t primClass) {
  if (!g_registry) return nullptr;
  for (ConverterRegistryNode* n = g_registry->first; n; n = n->next)
    if (n->primClass == primClass) return n;
  return nullptr;
}

extern "C" uint32_t ConverterSizeOf(uint16_t primClass, const void* message) {
  const PrimitiveCodec* row = FindMessageRow(primClass, message);
  return row && row->size ? row->size(message) : 0;
}

extern "C" uint8_t* ConverterSerialize(uint16_t primClass, const void* message, uint32_t* length,
                                       uint8_t* buffer) {
  // Set before the lookup, so a caller that gets null for an unknown message also reads a length
  // of 0.
  if (length) *length = 0;
  const PrimitiveCodec* row = FindMessageRow(primClass, message);
  if (!row || !length) return nullptr;
  return row->serialize(buffer, length, message);
}

extern "C" void* ConverterDeserialize(uint16_t primClass, uint32_t length,
                                      const uint8_t* payload) {
  // The type takes the first two bytes, so anything shorter cannot be matched to a row.
  if (!payload || length < 2) return nullptr;
  ConverterRegistryNode* node = ConverterFindClass(primClass);
  if (!node) return nullptr;
  uint16_t type;
  uint32_t offset = 0;
  DeserializeU16(&type, payload, &offset);
  const PrimitiveCodec* row = FindRow(node, type);
  // The row gets the payload from its start, type included, not from the offset just reached.
  return row && row->deserialize ? row->deserialize(payload, length) : nullptr;
}

// Returns 0 when no row could free the message, which then still belongs to the caller;
// ServiceMessageFree relies on this to fall back to the kit.
extern "C" int ConverterFreeMessage(uint16_t primClass, void* message) {
  const PrimitiveCodec* row = FindMessageRow(primClass, message);
  if (!row || !row->free) return 0;
  row->free(message);
  return 1;
}

extern "C" void ConverterRegistryDestroy(void) {
  if (!g_registry) return;
  ConverterRegistryNode* n = g_registry->first;
  while (n) {
    ConverterRegistryNode* next = n->next;
    OvkMemFree(n);
    n = next;
  }
  OvkMemFree(g_registry);
  g_registry = nullptr;
  OvkSchedMessageFreeSet(nullptr);
}

extern "C" void ServiceMessageFree(uint16_t primClass, void* message) {
  if (!message) return;
  if (primClass == OVK_ANDROID_CONTROL_PRIM) {  // plain records
    OvkMemFree(message);
    return;
  }
  // Own codecs come first because they know which members a message owns. With no registry this
  // yields 0, and the kit's free takes over.
  if (ConverterFreeMessage(primClass, message)) return;
  OvkKitMessageFree(primClass, message);  // kit layouts, else the record alone
}

extern "C" ConverterRegistry* RegisterInterfaceConverters(void) {
  // The registry has to exist before the calls below, since ConverterRegisterTable turns a table
  // away without one.
  ConverterRegistry* registry = ConverterRegistryCreate();
#define BT_REGISTER(name, cls) Register##name##Codecs();
  BT_CONVERTER_CLASSES(BT_REGISTER)
#undef BT_REGISTER
  return registry;
}
