#pragma once
// Local sockets in the abstract, reserved ("/dev/socket/NAME") and filesystem
// namespaces. Abstract names get the process's HU_ABSTRACT_PREFIX (empty on a
// device) so parallel tests and bench runs keep fixed names apart.
#include <sys/socket.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ANDROID_SOCKET_ENV_PREFIX "ANDROID_SOCKET_"
#define ANDROID_SOCKET_DIR "/dev/socket"

#define ANDROID_SOCKET_NAMESPACE_ABSTRACT 0
#define ANDROID_SOCKET_NAMESPACE_RESERVED 1
#define ANDROID_SOCKET_NAMESPACE_FILESYSTEM 2

// The descriptor init passed for socket `name`, or -1.
int android_get_control_socket(const char* name);
// A bound, listening (stream/seqpacket) socket; -1 on failure. A socket file
// in the way is removed only when no live listener answers on it: one that
// does keeps its path, and the bind fails with EADDRINUSE.
int socket_local_server(const char* name, int namespace_id, int type);
int socket_local_server_bind(int s, const char* name, int namespace_id);
// A connected client socket; -1 on failure.
int socket_local_client(const char* name, int namespace_id, int type);
int socket_local_client_connect(int fd, const char* name, int namespace_id, int type);
// Builds the address of `name` in a namespace (prefix and path root applied).
int socket_make_sockaddr_un(const char* name, int namespace_id, struct sockaddr_un* addr,
                            socklen_t* alen);

// The process listening on local socket `name` (a socket of `type`): its
// pid when a live listener answers there, 0 when none does (nothing there,
// or a socket file no one listens on any more), -1 when one answers whose
// pid cannot be read or no probe could be made (taken for alive).
pid_t hu_local_listener_pid(const char* name, int namespace_id, int type);

// For code that builds its own file address before binding socket s there:
// removes a socket file left at addr only when no live listener answers on
// it. 0 when the path is free (or abstract); -1 with EADDRINUSE when a
// listener answers there, or with the probe's own error when none could be
// made (no descriptor, say).
int hu_local_unlink_stale(int s, const struct sockaddr_un* addr, socklen_t alen);

// The same for code that builds abstract addresses itself.
const char* hu_abstract_prefix(void);
int hu_abstract_addr(const char* name, struct sockaddr_un* addr, socklen_t* alen);

// What init does for a reserved socket: creates it at "/dev/socket/NAME" under
// the path root with `mode`, leaves it inheritable and publishes
// ANDROID_SOCKET_NAME in this process's environment for the child it starts.
int hu_init_reserve_socket(const char* name, int type, unsigned mode);

#ifdef __cplusplus
}
#endif
