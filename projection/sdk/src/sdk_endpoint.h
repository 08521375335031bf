#pragma once
// Endpoints leave the router before they are deleted: the link may still
// run, and a message routed to a freed endpoint would be a use after free.
#include <proj/receiver.h>

template <typename E>
void sdk_release_endpoint(const proj::shared_ptr<proj::ProjReceiver>& receiver, E*& endpoint) {
  if (endpoint == nullptr) return;
  if (receiver) receiver->router().unregisterService(endpoint);
  delete endpoint;
  endpoint = nullptr;
}
