// Replacing a stored file whole: a new file beside it, renamed over it.
#include <hu/devfile.h>
#include <hu/pathroot.h>
#include <hu/tmpfile.h>
#include <hu/nothrow.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int hu_file_replace(const char* path, const void* data, size_t len, mode_t mode, const char** step) {
  return hu::no_throw<int>(-1, [&]() -> int {
    if (step) *step = "open";
    if (!path || !*path || (!data && len)) {
      errno = EINVAL;
      return -1;
    }
    const std::string target = hu::path(path);
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // "NAME.new." and six random characters: one a writer killed before its
    // rename left is removed by the next replace of NAME.
    const std::string prefix = base + ".new.";
    std::string tmp(target.size() + 16, '\0');
    FILE* f = nullptr;
    int fd = -1;
    int hold = -1;  // keeps the new file's lock from its close to its rename
    bool created = false;
    // Ends a failed attempt: the new file goes, errno stays the step's.
    auto fail = [&](const char* what, int err) {
      if (f) fclose(f);
      else if (fd >= 0) close(fd);
      if (created) unlink(tmp.c_str());
      if (hold >= 0) close(hold);
      if (step) *step = what;
      errno = err ? err : EIO;
      return -1;
    };
    auto fault = [&](unsigned kind) { return hu_dev_take_fault(path, kind, 0); };

    if (int e = fault(HU_DEV_OPEN)) return fail("open", e);
    fd = hu_tmpfile_open(folder.c_str(), prefix.c_str(), mode, tmp.data(), tmp.size());
    if (fd < 0) return fail("open", errno);
    tmp.resize(strlen(tmp.c_str()));
    created = true;
    hold = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (hold < 0) return fail("open", errno);
    f = fdopen(fd, "w");
    if (!f) return fail("open", errno);
    if (int e = fault(HU_DEV_WRITE)) return fail("write", e);
    if (len && fwrite(data, 1, len, f) != len) return fail("write", errno);
    if (int e = fault(HU_DEV_FLUSH)) return fail("flush", e);
    if (fflush(f) != 0) return fail("flush", errno);
    if (int e = fault(HU_DEV_SYNC)) return fail("sync", e);
    if (fsync(fd) != 0) return fail("sync", errno);
    FILE* closing = f;
    f = nullptr;
    fd = -1;  // closed by fclose, also when it fails
    if (fclose(closing) != 0) return fail("close", errno);
    if (int e = fault(HU_DEV_RENAME)) return fail("rename", e);
    if (rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
    created = false;
    close(hold);
    hold = -1;
    // The rename is on the medium only once the folder is.
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int e = dfd < 0 ? errno : fsync(dfd) != 0 ? errno : 0;
    if (dfd >= 0) close(dfd);
    if (e != 0 && e != EINVAL) return fail("sync folder", e);  // EINVAL: folders cannot be synced there
    if (step) *step = nullptr;
    return 0;
  });
}
