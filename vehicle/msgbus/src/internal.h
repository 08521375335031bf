#pragma once
// Shared helpers of the bus library's sources.
#include <sys/socket.h>
#include <sys/un.h>

#define NBUS_LOG_TAG "NodeBus"

namespace nbus {

// An integer setting from a property, clamped to [min, max].
int settingInt(const char* key, int def, int min, int max);
int maxMessageLength();
int recvTimeoutMs();
int sendTimeoutMs();
int listTimeoutMs();

// The socket address of a node name; -1 when the name is too long or null.
int makeNodeAddress(const char* name, struct sockaddr_un* addr, socklen_t* len);
// Sets SO_RCVTIMEO or SO_SNDTIMEO.
void setSocketTimeout(int fd, int option, int ms);
// Repeats reads until n bytes arrived; false on end, error or time-out.
bool readFully(int fd, void* buffer, unsigned n);
// Repeats sends (no SIGPIPE, EINTR retried) until n bytes left; false on failure.
bool writeFully(int fd, const void* data, unsigned n);

// Pending node-list requests, keyed by an opaque token.
unsigned registerListRequest(char* buffer, unsigned size, int looperWriteFd);
// Removes the request; true when it was still pending.
bool unregisterListRequest(unsigned token);
// Copies text into the pending request of the token and wakes its looper;
// false when no such request is pending.
bool completeListRequest(unsigned token, const char* bufferText, const char* text);

}  // namespace nbus
