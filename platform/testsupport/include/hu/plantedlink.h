#pragma once
// Links another user plants at a name a program uses in a folder they can
// write: a file the program must never reach (the "secret"), and the checks
// that it was neither changed nor read. Tests run as root, where a file's
// mode keeps nobody out, so "unread" is shown by what the program produced:
// it holds nothing of the secret's bytes.
#include <hu/pathroot.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hu::test {

enum class Plant { kSymlink, kHardLink };

inline const char* plant_name(Plant p) { return p == Plant::kSymlink ? "symbolic link" : "hard link"; }

// A file only root may read, in a folder of its own under the root
// ("/data/secret"); made on construction.
class Secret {
 public:
  // `bytes` other than the default are looked for in output by `mark`, a
  // piece of them no program output holds by chance.
  explicit Secret(const std::string& name = "store", std::string bytes = default_bytes(), std::string mark = "")
      : bytes_(std::move(bytes)), mark_(!mark.empty() ? std::move(mark) : bytes_.size() > 4 ? bytes_.substr(4) : bytes_) {
    if (bytes_ == default_bytes()) head_ = bytes_.substr(0, 4);
    hu_mkdirs("/data/secret", 0700);
    path_ = hu::path("/data/secret/" + name);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ok_ = write(fd, bytes_.data(), bytes_.size()) == static_cast<ssize_t>(bytes_.size());
      ok_ = fchmod(fd, 0600) == 0 && ok_;
      ok_ = close(fd) == 0 && ok_;
    }
    ok_ = ok_ && lstat(path_.c_str(), &made_) == 0;
  }
  // Bytes no program output holds by chance: four that read as an index
  // or a key, then text.
  static std::string default_bytes() { return std::string("\xc3\xa9\x5e\x17", 4) + "secret: not for the other user\n"; }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  const std::string& bytes() const { return bytes_; }
  // "" when the secret is as it was made: the same file, bytes, mode and
  // owner; else what changed.
  std::string changed() const {
    struct stat st;
    if (lstat(path_.c_str(), &st) != 0) return "the secret is gone: " + std::string(strerror(errno));
    std::string why;
    if (!S_ISREG(st.st_mode) || st.st_ino != made_.st_ino || st.st_dev != made_.st_dev) why += "another file; ";
    if ((st.st_mode & 07777) != (made_.st_mode & 07777)) why += "its mode changed; ";
    if (st.st_uid != made_.st_uid || st.st_gid != made_.st_gid) why += "its owner changed; ";
    std::ifstream in(path_, std::ios::binary);
    std::stringstream now;
    now << in.rdbuf();
    if (now.str() != bytes_) why += "its bytes changed (" + std::to_string(now.str().size()) + " bytes now); ";
    return why;
  }
  // Whether `text` holds the secret's mark or, for the default bytes, their
  // leading four (as an index or key would carry them, one raised by one
  // counted too).
  bool found_in(const std::string& text) const {
    if (text.find(mark_) != std::string::npos) return true;
    if (head_.empty()) return false;
    std::string next = head_;
    next[0] = static_cast<char>(static_cast<unsigned char>(next[0]) + 1);
    return text.find(head_) != std::string::npos || text.find(next) != std::string::npos;
  }

 private:
  std::string path_;
  std::string bytes_;
  std::string mark_;
  std::string head_;
  struct stat made_ {};
  bool ok_ = false;
};

// The regular files under the host folder `dir` (the secret itself and its
// other names aside; links are not followed) that hold the secret's bytes:
// what a program wrote out of it. "" when none, else their paths.
inline std::string holders_under(const std::string& dir, const Secret& s) {
  struct stat secret_st;
  if (lstat(s.path().c_str(), &secret_st) != 0) return "the secret is gone";
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_dev == secret_st.st_dev && st.st_ino == secret_st.st_ino) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    if (s.found_in(all.str())) out += it->path().string() + " ";
  }
  return out;
}

// Puts a link of `kind` to the secret at the host path `at` (whatever was
// there goes first); false with errno.
inline bool plant(Plant kind, const Secret& s, const std::string& at) {
  unlink(at.c_str());
  return kind == Plant::kSymlink ? symlink(s.path().c_str(), at.c_str()) == 0 : link(s.path().c_str(), at.c_str()) == 0;
}

// What is at the host path `at`: "missing", "symbolic link", "hard link" (a
// file with another name), "folder", "file" (a regular file with one name)
// or "other".
inline std::string what_is(const std::string& at) {
  struct stat st;
  if (lstat(at.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "symbolic link";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (!S_ISREG(st.st_mode)) return "other";
  return st.st_nlink > 1 ? "hard link" : "file";
}

// The bytes of the file at a host path ("" when it cannot be read).
inline std::string bytes_of(const std::string& at) {
  std::ifstream in(at, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace hu::test
