#pragma once
// An SQLite database in a folder another user or app can write: beside the
// database SQLite opens and creates files by fixed names (NAME-journal,
// NAME-wal, NAME-shm) whenever a transaction needs them, so whoever writes
// the folder can put a link or a file of their own there first, and SQLite
// would write the database's pages into it or roll their bytes into the
// database. SQLITE_OPEN_NOFOLLOW covers only the database's own name.

#ifdef __cplusplus
extern "C" {
#endif

// The name of an SQLite VFS (for sqlite3_open_v2) that opens every file of
// a database as hu_fixed_open does with no options: never through a link
// (a symbolic or hard link found at the name is removed and the name taken
// as free), only a regular file of this process's user with one name
// (another user's file is refused: SQLITE_CANTOPEN, SQLITE_IOERR), a new
// one with SQLite's mode. Registered on first call (not as the default);
// null when SQLite refused it. Meant for this process's own databases.
const char* hu_fixed_sqlite_vfs(void);
// The same for a database another program keeps in such a folder, which
// this process reads or writes through SQLite beside that program: its
// files may be of any user (regular, one name), and a link at any of its
// names is refused (SQLITE_CANTOPEN) and left where it is, never followed
// or removed.
const char* hu_fixed_sqlite_vfs_theirs(void);

#ifdef __cplusplus
}
#endif
