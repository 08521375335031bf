/*
 * Handles reboot requests and command lines through replaceable callbacks, and decides by user id
 * whether a socket's peer may be served. One mutex guards both callbacks and the list of recorded
 * commands; each callback is copied under it and called after its release. A peer check reads the
 * daemon's list from a property, asks the kernel who the peer is, then compares the uid with the
 * list.
 */
#include <android/log.h>
#include <cutils/android_reboot.h>
#include <cutils/properties.h>
#include <hu/command.h>
#include <hu/nothrow.h>
#include <hu/pathroot.h>
#include <hu/peercheck.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {
std::mutex g_mu;
std::function<void(int, const char*)> g_reboot_hook;
std::function<int(const std::string&)> g_runner;
std::vector<std::string> g_commands;
}  // namespace

// Returns 0 only when a hook took the request; without one the process ends here with status 0.
extern "C" int android_reboot(int cmd, int flags, const char* arg) {
  return hu::no_throw<int>(-1, [&]() -> int {
    (void)flags;
    __android_log_print(ANDROID_LOG_WARN, "reboot", "android_reboot cmd=0x%x arg=%s", cmd,
                        arg ? arg : "");
    // The record in /dev/.reboot is best effort: if the folder or the file cannot be had, the
    // reboot still goes on.
    if (hu_mkdirs("/dev", 0755) == 0) {
      std::string p = hu::path("/dev/.reboot");
      int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        char line[256];
        int n = snprintf(line, sizeof line, "%d 0x%x %s\n", (int)getpid(), cmd, arg ? arg : "");
        ssize_t w = write(fd, line, n);
        (void)w;
        close(fd);
      }
    }
    // Called from a copy, so a hook may itself call set_reboot_hook without locking g_mu twice.
    std::function<void(int, const char*)> hook;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      hook = g_reboot_hook;
    }
    if (hook) {
      hook(cmd, arg);
      return 0;
    }
    // _exit runs no exit handlers and flushes no stdio buffers, so buffered output would be lost
    // without this.
    fflush(nullptr);
    _exit(0);
  });
}

namespace hu {
void set_reboot_hook(std::function<void(int, const char*)> hook) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_reboot_hook = std::move(hook);
}
void set_command_runner(std::function<int(const std::string&)> runner) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_runner = std::move(runner);
}
std::vector<std::string> recorded_commands() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_commands;
}
void clear_recorded_commands() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_commands.clear();
}
}  // namespace hu

extern "C" int hu_run_command(const char* line) {
  return hu::no_throw<int>(-1, [&]() -> int {
    std::function<int(const std::string&)> runner;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      // Recorded before the runner is called, so a command that fails is listed too; a null line
      // counts as an empty one.
      g_commands.push_back(line ? line : "");
      runner = g_runner;
    }
    __android_log_print(ANDROID_LOG_DEBUG, "command", "run: %s", line ? line : "");
    // With no runner set nothing is executed and the command counts as successful.
    return runner ? runner(line ? line : "") : 0;
  });
}

extern "C" int hu_peer_credentials(int fd, pid_t* pid, uid_t* uid, gid_t* gid) {
  struct ucred cr;
  socklen_t len = sizeof cr;
  // On failure the caller's variables stay untouched; each of the three pointers may be null.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return -1;
  if (pid) *pid = cr.pid;
  if (uid) *uid = cr.uid;
  if (gid) *gid = cr.gid;
  return 0;
}

extern "C" int hu_uid_allowed(uid_t uid, const char* list) {
  return hu::no_throw<int>(0, [&]() -> int {
    // Root and the process's own uid pass only when there is no list; once one is given, they must
    // be named in it like others.
    if (!list || !*list) return uid == 0 || uid == getuid();
    std::string s(list);
    size_t pos = 0;
    // For "0, 1000" and uid 1000, the first item is "0" and pos moves to 2; the second loses its
    // space, parses as 1000 and matches. The last item ends at s.size(), so pos goes one past it
    // and the loop stops.
    while (pos <= s.size()) {
      size_t end = s.find(',', pos);
      if (end == std::string::npos) end = s.size();
      std::string item = s.substr(pos, end - pos);
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      while (!item.empty() && item.back() == ' ') item.pop_back();
      char* e = nullptr;
      if (!item.empty()) {
        unsigned long v = strtoul(item.c_str(), &e, 10);
        // The number must fill the whole item: "10x" leaves e at the 'x' and matches nobody.
        if (*e == 0 && v == uid) return 1;
      }
      pos = end + 1;
    }
    return 0;
  });
}

extern "C" int hu_peer_allowed_list(int fd, const char* list, const char* tag) {
  uid_t uid = (uid_t)-1;
  pid_t pid = 0;
  // A peer whose credentials cannot be read is refused before the list is looked at.
  if (hu_peer_credentials(fd, &pid, &uid, nullptr) != 0) {
    __android_log_print(ANDROID_LOG_WARN, tag ? tag : "peercheck",
                        "peer check: no credentials for fd %d, refused", fd);
    return 0;
  }
  if (hu_uid_allowed(uid, list)) return 1;
  __android_log_print(ANDROID_LOG_WARN, tag ? tag : "peercheck",
                      "peer check: uid %u (pid %d) refused", (unsigned)uid, (int)pid);
  return 0;
}

extern "C" int hu_peer_allowed(int fd, const char* daemon) {
  char key[PROPERTY_KEY_MAX + 32];
  // A daemon named "foo" reads "foo.allowed_uids"; the same name tags the refusal lines in the
  // log.
  snprintf(key, sizeof key, "%s.allowed_uids", daemon);
  char list[PROPERTY_VALUE_MAX];
  property_get(key, list, "");
  return hu_peer_allowed_list(fd, list, daemon);
}
