#pragma once
// Files at fixed names in folders another user or app can write (a card, a
// stick, a folder shared with another program): whoever can write the
// folder can put a link at the name, so the name is never opened through a
// link. What is found there must be a regular file of this process's user
// with no other name; a link found there is removed (its target is never
// opened, read, written or cut short) and the name treated as free.
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// A regular file of any user will do: a file another program leaves there
// for this one to read.
#define HU_FIXED_ANY_OWNER 1u
// A link found at the name is refused (ELOOP for a symbolic link, EMLINK for
// a file with another name) and left where it is: a name that belongs to
// someone else (a file on a user's stick).
#define HU_FIXED_KEEP_LINK 2u
// The name must be a socket (a listening socket's file, for hu_fixed_chmod
// or an O_PATH open), not a regular file: ENOTSOCK otherwise.
#define HU_FIXED_SOCKET 4u

// Opens `name` in the folder dirfd (an open folder, or AT_FDCWD). flags:
// O_RDONLY, O_WRONLY or O_RDWR (or O_PATH: a descriptor that only names the
// file, for fstat), with O_APPEND, O_NONBLOCK, and
//   O_CREAT     nothing there (or a link removed): a new file with exactly
//               `mode` (the umask aside), made with O_EXCL; not with O_PATH.
//               On a file system that holds no modes (a FAT stick) the
//               file keeps the mode it was made with (hu_fixed_mode_refused)
//   O_EXCL      with O_CREAT: whatever is there gives EEXIST (a link found
//               there is removed first, unless HU_FIXED_KEEP_LINK)
//   O_TRUNC     empties the file, only once it passed the checks
//   O_DIRECTORY the name must be a folder (ENOTDIR otherwise); with O_CREAT
//               one is made; open it O_RDONLY or O_PATH
// The descriptor is close-on-exec; -1 with errno: ENOENT (nothing there, or a
// link removed, without O_CREAT), ELOOP or EMLINK (HU_FIXED_KEEP_LINK), EPERM
// (another user's file), EISDIR (a folder), ENXIO (a fifo, a socket or a
// device, never opened), ENOTSOCK (HU_FIXED_SOCKET), or what the system
// calls answered.
int hu_fixed_openat(int dirfd, const char* name, int flags, mode_t mode, unsigned opts);
// The same for a path (as open() takes it: resolve system paths with
// hu::path first). Its folder is opened as it stands: a folder another user
// can write lies in a folder they cannot.
int hu_fixed_open(const char* path, int flags, mode_t mode, unsigned opts);
// Sets the mode of the file at `path` after the checks above (no link
// followed, a regular file, this user's unless HU_FIXED_ANY_OWNER; a link
// found there is removed and the answer is ENOENT). Opens nothing that
// could drop the process's record locks on the file (SQLite's). 0 or -1.
int hu_fixed_chmod(const char* path, mode_t mode, unsigned opts);
// Whether `err`, the answer to a mode change of a file this process made or
// owns at `path`, is that of a file system that holds no modes (a FAT stick:
// ENOSYS, EPERM or EOPNOTSUPP): then 1, and the first such answer of the
// process is logged; the file is to be kept, with the mode it was made with
// (under the umask, never wider than the one asked for). 0 for any other.
int hu_fixed_mode_refused(const char* path, int err);
// Opens a lock file at `path` (flock()ed, maybe a pid written in it) by the
// rules above, of any user: made with `mode` when missing, read-write, or
// read-only where this user may not write it or its file system takes no
// writes (a read-only descriptor locks as well); *writable (when not null)
// says which. A link found there is
// removed and a new file made, so a lock never lands on, and a pid never
// cuts short, another file.
int hu_fixed_open_lock(const char* path, mode_t mode, int* writable);

#ifdef __cplusplus
}
#endif
