#pragma once
// The record hu-fsrecord keeps of what a program does to the files under
// some folders, system call by system call, and its reader. The record
// opens with what the folders held (folders, files and their bytes), then
// every call that changed them or made them durable, in the order they
// ended: creates, writes with their bytes and offset, truncations, syncs of
// files and folders, renames, links and removals. Files are named by their
// device and inode, so a write to a file that was renamed or removed while
// open still lands on that file. Calls that failed are left out.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hu::test {

enum class FsKind : uint32_t {
  kFolder = 1,    // path, node: a folder there at the start
  kFile = 2,      // path, node, data: a file there at the start and its bytes
  kCreate = 3,    // path, node: a new file
  kMkdir = 4,     // path, node: a new folder
  kWrite = 5,     // node, offset, data
  kResize = 6,    // node, offset = the new size (truncate, ftruncate, fallocate)
  kSync = 7,      // node: fsync or fdatasync of a file or a folder
  kSyncAll = 8,   // sync or syncfs
  kRename = 9,    // path -> path2, node (moved), node2 (replaced, 0 when none)
  kUnlink = 10,   // path, node
  kRmdir = 11,    // path, node
  kLink = 12,     // path (existing) -> path2 (new name), node
  kUnknown = 13,  // path or node: a change the record cannot show (data: what)
  kMark = 14,     // path: a mark set by whoever reads the record
};

// A node: device and inode, packed (the device's 20 minor and 12 major bits
// in the top 32 bits).
struct FsNode {
  uint64_t dev = 0, ino = 0;
  bool operator==(const FsNode&) const = default;
  auto operator<=>(const FsNode&) const = default;
};

struct FsEvent {
  FsKind kind{};
  int32_t pid = 0;
  FsNode node, node2;
  uint64_t offset = 0;
  std::string path, path2, data;
};

// On the file: this head, then path, path2 and data.
struct FsEventHead {
  uint32_t kind;
  int32_t pid;
  uint64_t dev, ino, dev2, ino2;
  uint64_t offset;
  uint32_t path_len, path2_len;
  uint64_t data_len;
};

inline std::string encode_event(const FsEvent& e) {
  FsEventHead h{uint32_t(e.kind), e.pid,      e.node.dev,          e.node.ino,           e.node2.dev,
                e.node2.ino,      e.offset,   uint32_t(e.path.size()), uint32_t(e.path2.size()), e.data.size()};
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out += e.path;
  out += e.path2;
  out += e.data;
  return out;
}

// The events of a record as far as it is whole (a record still being
// written may end in the middle of one).
inline std::vector<FsEvent> read_fs_record(const std::string& file) {
  std::vector<FsEvent> out;
  FILE* f = fopen(file.c_str(), "rbe");
  if (!f) return out;
  for (;;) {
    FsEventHead h;
    if (fread(&h, sizeof h, 1, f) != 1) break;
    FsEvent e;
    e.kind = FsKind(h.kind);
    e.pid = h.pid;
    e.node = {h.dev, h.ino};
    e.node2 = {h.dev2, h.ino2};
    e.offset = h.offset;
    e.path.resize(h.path_len);
    e.path2.resize(h.path2_len);
    e.data.resize(h.data_len);
    if ((h.path_len && fread(e.path.data(), h.path_len, 1, f) != 1) ||
        (h.path2_len && fread(e.path2.data(), h.path2_len, 1, f) != 1) ||
        (h.data_len && fread(e.data.data(), h.data_len, 1, f) != 1))
      break;
    out.push_back(std::move(e));
  }
  fclose(f);
  return out;
}

// Appends a mark to a record that hu-fsrecord is writing: it lands after
// every call the recorded program made before the mark was set (the record
// is written before each such call returns). A test sets one where it saw a
// save acknowledged. False when it could not be written.
inline bool mark_fs_record(const std::string& file, const std::string& name) {
  FsEvent e;
  e.kind = FsKind::kMark;
  e.pid = int32_t(getpid());
  e.path = name;
  std::string bytes = encode_event(e);
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  return close(fd) == 0 && ok;
}

}  // namespace hu::test
