#pragma once
// What a process beside the bus library needs to reach a node the way the
// library does: the node's socket address and the send time-out setting.
#include <sys/socket.h>
#include <sys/un.h>

namespace nbus {

// The socket address of a node name: a path under the path root for a name
// that begins with '/', otherwise an abstract name; -1 when the name is too
// long or null.
int makeNodeAddress(const char* name, struct sockaddr_un* addr, socklen_t* len);
// NBUS_PROP_SEND_TIMEOUT in ms (default 2000).
int sendTimeoutMs();

}  // namespace nbus
