#pragma once
// Peer check for local clients: the SO_PEERCRED uid of the peer against an
// allowed-uid list ("0,1000"; default: root and this process's uid).
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Peer credentials of a connected local socket; 0 or -1.
int hu_peer_credentials(int fd, pid_t* pid, uid_t* uid, gid_t* gid);
// 1 when uid is in the comma-separated list; a NULL or empty list means root
// and this process's own uid. Entries that are not numbers are ignored.
int hu_uid_allowed(uid_t uid, const char* list);
// Checks the peer of fd against the property "<daemon>.allowed_uids".
// Logs each refusal with the uid under tag `daemon`. 1 allowed, 0 refused.
int hu_peer_allowed(int fd, const char* daemon);
// The same with a list the caller read (e.g. from its configuration file).
int hu_peer_allowed_list(int fd, const char* list, const char* tag);

#ifdef __cplusplus
}
#endif
