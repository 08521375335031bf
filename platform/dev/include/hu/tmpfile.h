#pragma once
// Named temporary files beside a store (a new copy to rename over a file, a
// value to link into place) that a writer killed at any point does not leave
// for good: each is locked (flock) by its writer for as long as the writer
// holds its descriptor, and the next writer in the same folder with the
// same prefix removes the ones no live writer holds.
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Creates a new file "<folder>/<prefix>XXXXXX" (folder a host path, the X
// random letters and digits) with `mode`, after removing the files of that
// pattern whose writers are gone. Its path goes to path (path_size bytes).
// On a file system that holds no modes (a FAT stick) it keeps the mode it
// was made with (0600 under the umask), when `mode` has read and write for
// the owner; otherwise it is not made (the file system's error).
// The descriptor (read-write, close-on-exec) holds the file's lock: keep it
// open until the file is renamed, linked or removed. -1 with errno.
int hu_tmpfile_open(const char* folder, const char* prefix, mode_t mode, char* path, size_t path_size);
// Removes the files "<folder>/<prefix>XXXXXX" no live writer holds; how
// many it removed.
int hu_tmpfile_sweep(const char* folder, const char* prefix);

// Test seam: called in the writing process with each new file's path once
// it exists and is locked (NULL removes it).
void hu_tmpfile_set_hook(void (*hook)(const char* path));

#ifdef __cplusplus
}
#endif
