#pragma once
// Shared between the GATT task's request and event sources.
#include <btservice/gatt.h>
#include <btservice/tasks.h>

#include <cstring>
#include <list>
#include <vector>

namespace gatt {

// A read, write or notification waiting for its kit result.
struct Pending {
  uint32_t conn;
  std::vector<uint16_t> handles;
};

struct Instance {
  uint8_t powerOn = 0;
  uint16_t clientQueue = 0;
  uint16_t slots[44] = {};  // requester of the last request of each answered type
  uint32_t pendingId = 0;
  uint32_t pendingValues[2] = {};
  std::list<Pending> reads, writes, notifications;
  uint32_t firstApp = 0;
  bool firstAppKnown = false;
  uint8_t answerSuppressed = 0;
  uint16_t queue = 0;
};

// Sends a class 0x0532 message; an answer to a requester that never asked
// (slot still 0) is dropped with a log line.
void Send(uint16_t queue, void* message);
void Request(Instance* inst, uint16_t type, void* message);
void KitEvent(Instance* inst, OvkBtGattEvent* event);
// First record of the connection, unlinked into *out; false when none.
bool TakePending(std::list<Pending>* list, uint32_t conn, Pending* out);
void DropConnection(Instance* inst, uint32_t conn);

}  // namespace gatt
