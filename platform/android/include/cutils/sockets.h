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
// A bound, listening (stream/seqpacket) socket; -1 on failure. A file name
// is taken as hu_local_bind takes it: a live process's name is never taken
// (EADDRINUSE), and of processes taking a free one at once exactly one gets
// it. The name stays this process's while the socket is open here
// (hu_local_close lets it go at once; a plain close at the next bind or
// fork of this process, or when it ends).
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
// pid cannot be read (errno 0) or no probe could be made (errno says why);
// either -1 is taken for alive.
pid_t hu_local_listener_pid(const char* name, int namespace_id, int type);

// Binds socket s to addr as the one holder of its name on the machine, for
// code that builds its own address (an abstract address is simply bound:
// the kernel keeps those apart). A file name's lock is the flock()ed file
// "PATH.lock" beside it, held while s is open in this process (and in a
// process that inherits both), dropped by the kernel however the process
// ends; the lock file stays for the next holder of the name. Under that
// lock a socket file left at the path is replaced only when no live
// listener answers on it. 0; -1 with EADDRINUSE when a live process holds
// the name (its lock, or a listener answering at the path), else with the
// error of the lock, the probe (no descriptor, say) or the bind.
int hu_local_bind(int s, const struct sockaddr_un* addr, socklen_t alen);
// Closes s and lets go of the name it took: close's result.
int hu_local_close(int s);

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
