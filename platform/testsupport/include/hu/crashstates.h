#pragma once
// What a power cut can leave of a save: the states of the files a program
// wrote, built from its record (hu/fsrecord.h, made by hu-fsrecord around
// the real program) the way a POSIX file system may leave them, and a check
// that opens the store on each.
//
// A power cut loses what was not durable. Of the calls made before the cut:
// - a write or a truncation is on the medium once its file was synced
//   (fsync, fdatasync, sync) after it; until then it may be lost, and an
//   append may be there as zeros, and a write may be torn at a 512-byte
//   sector boundary;
// - a create, rename, link or removal is on the medium once its folder (both
//   folders for a rename) was synced after it; until then it may be lost.
//   Losing one loses the later ones that build on its names.
// The cut can come after any call. The states looked at, at each moment
// just before and after a sync, a change of names or a truncation (and at
// each mark and the end): every call there (as a killed process leaves
// them), only the durable ones, each name change lost (with what builds on
// it), the name changes of a folder lost from one on, and per file its
// unsynced writes lost, its first or last one lost, its appends zero-filled,
// or its last one torn. A state found at several moments counts at the
// latest: what was acknowledged by then must be in it.
#include <hu/fsrecord.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace hu::test {

// The files and folders a power cut may leave (host paths as recorded).
struct CrashState {
  size_t point = 0;  // calls made before the cut
  std::string how;   // what the cut lost or tore
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
};

class CrashRecord {
 public:
  explicit CrashRecord(const std::vector<FsEvent>& events) {
    std::map<FsNode, int> bound;  // recorded node -> model node
    std::map<std::string, int> names;
    std::vector<uint64_t> sizes;  // of each node as the recorded run went
    auto bind = [&](const FsNode& n, bool dir, const std::string& bytes) {
      int id = int(nodes_.size());
      nodes_.push_back({dir, bytes});
      sizes.push_back(bytes.size());
      bound[n] = id;
      return id;
    };
    auto lookup = [&](const FsNode& n, const char* what) {
      auto it = bound.find(n);
      if (it == bound.end()) problems_ += std::string(what) + " of a file the record never showed\n";
      return it == bound.end() ? -1 : it->second;
    };
    auto parent = [](const std::string& p) { return p.substr(0, p.rfind('/')); };
    for (const FsEvent& e : events) {
      if (e.kind == FsKind::kFolder || e.kind == FsKind::kFile) {
        int id = bind(e.node, e.kind == FsKind::kFolder, e.data);
        initial_[e.path] = id;
        names[e.path] = id;
        continue;
      }
      if (e.kind == FsKind::kMark) {
        marks_.push_back({e.path, ops_.size()});
        continue;
      }
      if (e.kind == FsKind::kUnknown) {
        problems_ += e.path + ": " + e.data + "\n";
        continue;
      }
      Op op;
      op.kind = e.kind;
      op.path = e.path;
      op.path2 = e.path2;
      op.offset = e.offset;
      op.data = e.data;
      switch (e.kind) {
        case FsKind::kCreate:
        case FsKind::kMkdir:
          op.node = bind(e.node, e.kind == FsKind::kMkdir, "");
          names[e.path] = op.node;
          op.dirs = {parent(e.path)};
          break;
        case FsKind::kWrite:
        case FsKind::kResize:
          op.node = lookup(e.node, e.kind == FsKind::kWrite ? "a write" : "a truncation");
          break;
        case FsKind::kSync: op.node = lookup(e.node, "a sync"); break;
        case FsKind::kSyncAll: break;
        case FsKind::kRename:
          op.node = names.count(e.path) ? names[e.path] : -1;
          rename_in(names, e.path, e.path2);
          op.dirs = {parent(e.path)};
          if (!e.path2.empty() && parent(e.path2) != parent(e.path)) op.dirs.push_back(parent(e.path2));
          break;
        case FsKind::kLink:
          op.node = names.count(e.path) ? names[e.path] : -1;
          names[e.path2] = op.node;
          op.dirs = {parent(e.path2)};
          break;
        case FsKind::kUnlink:
        case FsKind::kRmdir:
          op.node = names.count(e.path) ? names[e.path] : -1;
          names.erase(e.path);
          op.dirs = {parent(e.path)};
          break;
        default: problems_ += "an event of an unknown kind\n"; continue;
      }
      if (op.kind == FsKind::kWrite && op.node >= 0) {
        op.size_before = sizes[size_t(op.node)];
        sizes[size_t(op.node)] = std::max(op.size_before, op.offset + op.data.size());
      } else if (op.kind == FsKind::kResize && op.node >= 0) {
        sizes[size_t(op.node)] = op.offset;
      }
      ops_.push_back(std::move(op));
    }
    // Folder nodes by path, for the syncs that make name changes durable.
    std::map<std::string, int> folder_at = initial_;
    for (const Op& op : ops_)
      if (op.kind == FsKind::kMkdir) folder_at[op.path] = op.node;
    for (Op& op : ops_)
      for (const std::string& d : op.dirs) op.dir_nodes.push_back(folder_at.count(d) ? folder_at[d] : -1);
    for (const Node& n : nodes_) initial_hash_.push_back(std::hash<std::string>{}(n.initial));
    durable_at_.assign(ops_.size(), ops_.size() + 1);
    std::vector<size_t> next_sync(nodes_.size(), ops_.size() + 1);
    size_t next_all = ops_.size() + 1;
    for (size_t i = ops_.size(); i-- > 0;) {
      const Op& op = ops_[i];
      if (op.kind == FsKind::kSync && op.node >= 0) next_sync[size_t(op.node)] = i;
      if (op.kind == FsKind::kSyncAll) next_all = i;
      if (data_op(op) && op.node >= 0) {
        durable_at_[i] = std::min(next_sync[size_t(op.node)], next_all);
      } else if (name_op(op)) {
        size_t at = 0;
        for (int d : op.dir_nodes) at = std::max(at, d >= 0 ? next_sync[size_t(d)] : ops_.size() + 1);
        durable_at_[i] = std::min(at, next_all);
      }
    }
  }

  // What the record could not show ("" when it shows every change).
  const std::string& problems() const { return problems_; }
  size_t calls() const { return ops_.size(); }
  // Where a mark was set: the calls made before it (calls() when absent).
  size_t mark(const std::string& name) const {
    for (const auto& [n, at] : marks_)
      if (n == name) return at;
    return ops_.size();
  }
  bool has_mark(const std::string& name) const {
    for (const auto& m : marks_)
      if (m.first == name) return true;
    return false;
  }
  // How many (moment, loss) pairs the last for_each_state looked at.
  size_t looked_at() const { return looked_at_; }

  // Every distinct state a power cut can leave, each once, with the latest
  // moment it can be found at and what the cut lost there.
  void for_each_state(const std::function<void(const CrashState&)>& each) {
    std::vector<Variant> found;
    std::unordered_map<std::string, size_t> by_content;
    looked_at_ = 0;
    for (size_t k : moments()) {
      for (const Variant& v : variants(k)) {
        looked_at_++;
        std::string key = fingerprint(v);
        auto it = by_content.find(key);
        if (it == by_content.end()) {
          by_content.emplace(std::move(key), found.size());
          found.push_back(v);
        } else {
          found[it->second] = v;  // moments come in order: the latest counts
        }
      }
    }
    for (const Variant& v : found) each(build(v));
  }

  // Writes a state under `to`: each path's `from` (the recorded root)
  // replaced by `to`. False, with the reason, when it could not.
  static bool materialize(const CrashState& s, const std::string& from, const std::string& to, std::string* why) {
    auto moved = [&](const std::string& p) {
      return p.compare(0, from.size(), from) == 0 ? to + p.substr(from.size()) : std::string();
    };
    for (const std::string& d : s.folders) {
      std::string p = moved(d);
      if (p.empty()) continue;
      std::string built;
      for (size_t at = 1; at <= p.size(); at++)
        if (at == p.size() || p[at] == '/') {
          built = p.substr(0, at);
          if (mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "mkdir " + built + ": " + strerror(errno);
            return false;
          }
        }
    }
    for (const auto& [path, bytes] : s.files) {
      std::string p = moved(path);
      if (p.empty()) continue;
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), std::streamsize(bytes.size()));
      if (!out) {
        *why = "cannot write " + p;
        return false;
      }
    }
    return true;
  }

 private:
  struct Node {
    bool dir = false;
    std::string initial;
  };
  struct Op {
    FsKind kind{};
    int node = -1;
    std::string path, path2;
    std::vector<std::string> dirs;  // folders whose names it changes
    std::vector<int> dir_nodes;
    uint64_t offset = 0, size_before = 0;
    std::string data;
  };
  enum class Loss { kNone, kUnsynced, kName, kNamesFrom, kData, kFirst, kLast, kZeros, kTorn };
  struct Variant {
    size_t point = 0;
    Loss loss = Loss::kNone;
    size_t op = 0;  // kName, kNamesFrom
    int node = -1;  // the per-file losses
  };

  static bool data_op(const Op& op) { return op.kind == FsKind::kWrite || op.kind == FsKind::kResize; }
  static bool name_op(const Op& op) {
    return op.kind == FsKind::kCreate || op.kind == FsKind::kMkdir || op.kind == FsKind::kRename ||
           op.kind == FsKind::kLink || op.kind == FsKind::kUnlink || op.kind == FsKind::kRmdir;
  }
  static bool within(const std::string& p, const std::string& dir) {
    return p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/');
  }
  // A rename moves a name, and for a folder every name below it.
  static void rename_in(std::map<std::string, int>& names, const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = names.begin(); it != names.end();) {
      if (within(it->first, from)) {
        if (!to.empty()) moved.push_back({to + it->first.substr(from.size()), it->second});
        it = names.erase(it);
      } else {
        ++it;
      }
    }
    if (!to.empty())
      for (auto it = names.begin(); it != names.end();) it = within(it->first, to) ? names.erase(it) : std::next(it);
    for (auto& [p, id] : moved) names[p] = id;
  }

  static bool shares_folder(const Op& a, const Op& b) {
    for (const std::string& d : a.dirs)
      if (std::find(b.dirs.begin(), b.dirs.end(), d) != b.dirs.end()) return true;
    return false;
  }

  bool durable(size_t i, size_t k) const { return durable_at_[i] < k; }

  std::vector<size_t> moments() const {
    std::set<size_t> at = {0, ops_.size()};
    for (const auto& [n, k] : marks_) at.insert(k);
    for (size_t i = 0; i < ops_.size(); i++) {
      const Op& op = ops_[i];
      if (op.kind == FsKind::kSync || op.kind == FsKind::kSyncAll || op.kind == FsKind::kResize || name_op(op)) {
        at.insert(i);
        at.insert(i + 1);
      }
    }
    return std::vector<size_t>(at.begin(), at.end());
  }

  std::vector<Variant> variants(size_t k) const {
    std::vector<Variant> out = {{k, Loss::kNone}, {k, Loss::kUnsynced}};
    std::set<int> files;
    for (size_t i = 0; i < k; i++) {
      const Op& op = ops_[i];
      if (durable(i, k)) continue;
      if (name_op(op)) {
        out.push_back({k, Loss::kName, i});
        out.push_back({k, Loss::kNamesFrom, i});
      } else if (data_op(op) && op.node >= 0) {
        files.insert(op.node);
      }
    }
    for (int n : files)
      for (Loss l : {Loss::kData, Loss::kFirst, Loss::kLast, Loss::kZeros, Loss::kTorn}) out.push_back({k, l, 0, n});
    return out;
  }

  // The name changes a loss takes away: the lost one(s), then every later
  // unsynced one that names what they named.
  std::vector<bool> lost_names(const Variant& v) const {
    std::vector<bool> lost(ops_.size(), false);
    size_t k = v.point;
    std::vector<std::string> gone;
    auto touches = [&](const Op& op) {
      for (const std::string& g : gone)
        if (within(op.path, g) || (!op.path2.empty() && within(op.path2, g)) || within(g, op.path)) return true;
      return false;
    };
    for (size_t i = 0; i < k; i++) {
      const Op& op = ops_[i];
      if (!name_op(op) || durable(i, k)) continue;
      bool drop = v.loss == Loss::kUnsynced || (v.loss == Loss::kName && i == v.op) ||
                  (v.loss == Loss::kNamesFrom && i >= v.op && shares_folder(op, ops_[v.op])) || touches(op);
      if (!drop) continue;
      lost[i] = true;
      gone.push_back(op.path);
      if (!op.path2.empty()) gone.push_back(op.path2);
    }
    return lost;
  }

  // The names and file contents a variant leaves: content[n] points at the
  // recorded bytes until the replay changes the file, then at its own copy.
  struct Replayed {
    std::map<std::string, int> names;
    std::vector<const std::string*> content;
    std::vector<std::string> own;
    std::vector<bool> changed;
    std::string how;
  };

  void replay(const Variant& v, Replayed& r, bool describe_losses) const {
    size_t k = v.point;
    std::vector<bool> lost = lost_names(v);
    r.names = initial_;
    r.content.resize(nodes_.size());
    r.own.assign(nodes_.size(), std::string());
    r.changed.assign(nodes_.size(), false);
    for (size_t n = 0; n < nodes_.size(); n++) r.content[n] = &nodes_[n].initial;
    // The unsynced data calls of the file the loss is about.
    size_t first = ops_.size(), last = ops_.size();
    if (v.node >= 0)
      for (size_t i = 0; i < k; i++)
        if (data_op(ops_[i]) && ops_[i].node == v.node && !durable(i, k)) {
          if (first == ops_.size()) first = i;
          last = i;
        }
    for (size_t i = 0; i < k; i++) {
      const Op& op = ops_[i];
      if (name_op(op)) {
        if (lost[i]) {
          if (describe_losses) r.how += (r.how.empty() ? "" : ", ") + describe(op);
          continue;
        }
        switch (op.kind) {
          case FsKind::kCreate:
          case FsKind::kMkdir: r.names[op.path] = op.node; break;
          case FsKind::kRename: rename_in(r.names, op.path, op.path2); break;
          case FsKind::kLink: r.names[op.path2] = op.node; break;
          default: r.names.erase(op.path); break;
        }
        continue;
      }
      if (!data_op(op) || op.node < 0) continue;
      size_t n = size_t(op.node);
      bool unsynced = !durable(i, k);
      bool mine = op.node == v.node && unsynced;
      if ((v.loss == Loss::kUnsynced && unsynced) || (mine && v.loss == Loss::kData) ||
          (mine && v.loss == Loss::kFirst && i == first) || (mine && v.loss == Loss::kLast && i == last))
        continue;
      if (!r.changed[n]) {
        r.own[n] = *r.content[n];
        r.content[n] = &r.own[n];
        r.changed[n] = true;
      }
      std::string& d = r.own[n];
      if (op.kind == FsKind::kResize) {
        d.resize(op.offset, '\0');
        continue;
      }
      uint64_t off = op.offset;
      size_t len = op.data.size();
      if (mine && v.loss == Loss::kTorn && i == last) {
        uint64_t cut = (off / 512 + 1) * 512 - off;  // to the end of the first sector it starts in
        if (cut < len) len = size_t(cut);
      }
      if (d.size() < off + len) d.resize(off + len, '\0');
      d.replace(off, len, op.data, 0, len);
      if (mine && v.loss == Loss::kZeros && off + len > op.size_before) {
        uint64_t from = std::max(op.size_before, off);
        std::fill(d.begin() + std::ptrdiff_t(from), d.begin() + std::ptrdiff_t(off + len), '\0');
      }
    }
  }

  CrashState build(const Variant& v) const {
    Replayed r;
    replay(v, r, true);
    CrashState s;
    s.point = v.point;
    s.how = describe(v) + (r.how.empty() ? "" : " (lost: " + r.how + ")");
    for (const auto& [path, id] : r.names) {
      if (id < 0) continue;
      if (nodes_[size_t(id)].dir) s.folders.insert(path);
      else s.files[path] = *r.content[size_t(id)];
    }
    return s;
  }

  // What tells two states apart: their names, and a digest of each file.
  std::string fingerprint(const Variant& v) const {
    Replayed r;
    replay(v, r, false);
    std::string key;
    for (const auto& [path, id] : r.names) {
      if (id < 0) continue;
      size_t n = size_t(id);
      key += path;
      key += '\0';
      if (nodes_[n].dir) {
        key += "d";
      } else {
        size_t h = r.changed[n] ? std::hash<std::string>{}(*r.content[n]) : initial_hash_[n];
        key += std::to_string(h) + ":" + std::to_string(r.content[n]->size());
      }
      key += '\0';
    }
    return key;
  }

  std::string file_name(int node) const {
    for (const Op& op : ops_)
      if ((op.kind == FsKind::kCreate) && op.node == node) return op.path;
    for (const auto& [p, id] : initial_)
      if (id == node) return p;
    return "a file";
  }
  std::string describe(const Op& op) const {
    switch (op.kind) {
      case FsKind::kCreate: return "create " + op.path;
      case FsKind::kMkdir: return "mkdir " + op.path;
      case FsKind::kRename: return "rename " + op.path + " -> " + (op.path2.empty() ? "(out)" : op.path2);
      case FsKind::kLink: return "link " + op.path + " -> " + op.path2;
      case FsKind::kUnlink: return "unlink " + op.path;
      case FsKind::kRmdir: return "rmdir " + op.path;
      default: return "a call";
    }
  }
  std::string describe(const Variant& v) const {
    std::string at = "cut after " + std::to_string(v.point) + " of " + std::to_string(ops_.size()) + " calls";
    std::string f = v.node >= 0 ? file_name(v.node) : "";
    switch (v.loss) {
      case Loss::kNone: return at + ", nothing lost";
      case Loss::kUnsynced: return at + ", everything unsynced lost";
      case Loss::kName: return at + ", one name change lost";
      case Loss::kNamesFrom: return at + ", its folder's name changes lost from one on";
      case Loss::kData: return at + ", the unsynced writes of " + f + " lost";
      case Loss::kFirst: return at + ", the first unsynced write of " + f + " lost";
      case Loss::kLast: return at + ", the last unsynced write of " + f + " lost";
      case Loss::kZeros: return at + ", the unsynced appends of " + f + " zero-filled";
      case Loss::kTorn: return at + ", the last unsynced write of " + f + " torn at 512 bytes";
    }
    return at;
  }

  std::vector<Node> nodes_;
  std::vector<size_t> initial_hash_;
  std::map<std::string, int> initial_;
  std::vector<Op> ops_;
  std::vector<size_t> durable_at_;
  std::vector<std::pair<std::string, size_t>> marks_;
  std::string problems_;
  size_t looked_at_ = 0;
};

// A save run under hu-fsrecord (its path in `recorder`): the words that
// start a program under it, recording the folders (host paths) into `log`,
// and the marks a test sets where it saw the save acknowledged.
class SaveRecording {
 public:
  SaveRecording(std::string recorder, std::string log, std::vector<std::string> folders)
      : recorder_(std::move(recorder)), log_(std::move(log)), folders_(std::move(folders)) {}
  // The recorder's arguments before the program's path: {"--log", LOG,
  // "--under", FOLDER, ..., "--"}.
  std::vector<std::string> args() const {
    std::vector<std::string> a = {"--log", log_};
    for (const std::string& f : folders_) {
      a.push_back("--under");
      a.push_back(f);
    }
    a.push_back("--");
    return a;
  }
  const std::string& recorder() const { return recorder_; }
  // "" when the recorder can trace a program on this machine (ptrace and
  // seccomp allowed), else what it said.
  static std::string unavailable(const std::string& recorder, const std::string& folder) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
      dup2(p[1], 2);
      execl(recorder.c_str(), recorder.c_str(), "--under", folder.c_str(), "--", "/bin/true", (char*)nullptr);
      _exit(127);
    }
    close(p[1]);
    std::string said;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) said.append(buf, size_t(n));
    close(p[0]);
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return "the recorder did not start";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return said.empty() ? "the recorder ended with status " + std::to_string(status) : said;
  }
  bool mark(const std::string& name) const { return mark_fs_record(log_, name); }
  CrashRecord record() const { return CrashRecord(read_fs_record(log_)); }
  std::vector<FsEvent> events() const { return read_fs_record(log_); }

 private:
  std::string recorder_, log_;
  std::vector<std::string> folders_;
};

// What a store may read as after a cut: `before` until the first of the
// marks, then, from each mark on, what that mark allows; e.g. {"old", "new"}
// before a save was acknowledged and {"new"} after.
struct CrashExpect {
  std::vector<std::string> before;
  std::vector<std::pair<std::string, std::vector<std::string>>> after_mark;  // mark name, allowed from it on
};

// One store tried against every state: each is written under a root of its
// own in `scratch` (`recorded_root` replaced) and `read` opens the store
// there and says what it holds, which must be one that `expect` allows at
// the state's moment. The failures, one line each, with what the record
// could not show ("" when every state read as allowed); *distinct gets the
// number of distinct states.
inline std::string check_crash_states(CrashRecord& rec, const std::string& recorded_root, const std::string& scratch,
                                      const CrashExpect& expect,
                                      const std::function<std::string(const std::string& root)>& read,
                                      size_t* distinct = nullptr) {
  std::string failures = rec.problems();
  size_t n = 0;
  rec.for_each_state([&](const CrashState& s) {
    n++;
    const std::vector<std::string>* allowed = &expect.before;
    size_t latest = 0;
    for (const auto& [mark, labels] : expect.after_mark) {
      if (!rec.has_mark(mark)) continue;
      size_t m = rec.mark(mark);
      if (m <= s.point && m >= latest) {
        allowed = &labels;
        latest = m;
      }
    }
    std::string root = scratch + "/state" + std::to_string(n);
    std::string why;
    if (!CrashRecord::materialize(s, recorded_root, root, &why)) {
      failures += s.how + ": " + why + "\n";
      return;
    }
    std::string got = read(root);
    if (std::find(allowed->begin(), allowed->end(), got) == allowed->end()) {
      std::string how = s.how;
      for (size_t at; (at = how.find(recorded_root)) != std::string::npos;) how.erase(at, recorded_root.size());
      std::string shown;
      for (unsigned char c : got.substr(0, 200)) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\x%02x", c);
        shown += c >= 0x20 && c < 0x7F && c != '\\' ? std::string(1, char(c)) : std::string(esc);
      }
      failures += how + ": reads \"" + shown + (got.size() > 200 ? "...\"\n" : "\"\n");
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  if (distinct) *distinct = n;
  return failures;
}

}  // namespace hu::test
