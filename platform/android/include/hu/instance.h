#pragma once
// One running copy of a daemon per path root. init restarts a daemon whose
// old process may still be ending, and a script may start one by hand while
// init's runs: the copy that comes second must change nothing of the first's
// (stores, socket files, devices) and say why it ends.
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Takes the instance lock of daemon `name` for this root: the file
// "/dev/.lock/NAME" under the root, flock()ed and holding the holder's pid.
// The kernel drops the lock when the process ends, however it ends, so a
// killed daemon leaves nothing that stops the next one. Call it before
// touching any store, socket file or device.
// Returns the lock's descriptor (close-on-exec; keep it open for the life of
// the process), or -1 after one error line under the tag `name`:
// "NAME already running (pid P)" when another process holds the lock, else
// why it could not be taken.
int hu_instance_lock(const char* name);

// The process holding the instance lock of `name` for this root: its pid,
// 0 when no process holds it, -1 when one does whose pid cannot be read.
pid_t hu_instance_holder(const char* name);

#ifdef __cplusplus
}
#endif
