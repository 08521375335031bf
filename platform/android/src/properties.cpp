#include <cutils/properties.h>
#include <hu/initctl.h>
#include <hu/pathroot.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* kDir = "/dev/__properties__";

bool valid_key(const char* key) {
  if (!key || !*key) return false;
  size_t n = strlen(key);
  if (n >= PROPERTY_KEY_MAX) return false;
  if (key[0] == '.') return false;
  for (size_t i = 0; i < n; i++) {
    char c = key[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == ':' || c == '@';
    if (!ok) return false;
  }
  return strstr(key, "..") == nullptr;
}

std::mutex g_hook_mu;
std::function<void(const hu::CtlRequest&)> g_hook;

bool read_file(const std::string& p, std::string* out) {
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[PROPERTY_VALUE_MAX];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n < 0) return false;
  out->assign(buf, n);
  return true;
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  std::string v;
  if (valid_key(key) && read_file(hu::path(std::string(kDir) + "/" + key), &v)) {
  } else if (default_value) {
    v = default_value;
  }
  if (v.size() > PROPERTY_VALUE_MAX - 1) v.resize(PROPERTY_VALUE_MAX - 1);
  memcpy(value, v.c_str(), v.size() + 1);
  return (int)v.size();
}

extern "C" int property_set(const char* key, const char* value) {
  if (!value) value = "";
  if (!valid_key(key) || strlen(value) >= PROPERTY_VALUE_MAX) return -1;
  if (hu_mkdirs(kDir, 0755) != 0) return -1;
  std::string dir = hu::path(kDir);
  if (!strcmp(key, "ctl.start") || !strcmp(key, "ctl.stop")) {
    hu::CtlRequest req{key + 4, value};
    std::function<void(const hu::CtlRequest&)> hook;
    {
      std::lock_guard<std::mutex> lk(g_hook_mu);
      hook = g_hook;
    }
    if (hook) hook(req);
    int fd = open((dir + "/.ctl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::string line = req.action + " " + req.service + "\n";
    ssize_t w = write(fd, line.data(), line.size());
    close(fd);
    return w == (ssize_t)line.size() ? 0 : -1;
  }
  char tmpl[64];
  snprintf(tmpl, sizeof tmpl, "/.tmp.%d.XXXXXX", (int)getpid());
  std::string tmp = dir + tmpl;
  int fd = mkstemp(tmp.data());
  if (fd < 0) return -1;
  size_t n = strlen(value);
  bool ok = write(fd, value, n) == (ssize_t)n && fchmod(fd, 0644) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), (dir + "/" + key).c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

extern "C" int property_list(void (*fn)(const char*, const char*, void*), void* cookie) {
  std::string dir = hu::path(kDir);
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string v;
    if (read_file(dir + "/" + e->d_name, &v)) fn(e->d_name, v.c_str(), cookie);
  }
  closedir(d);
  return 0;
}

namespace hu {

void set_ctl_hook(std::function<void(const CtlRequest&)> hook) {
  std::lock_guard<std::mutex> lk(g_hook_mu);
  g_hook = std::move(hook);
}

std::vector<CtlRequest> ctl_requests() {
  std::vector<CtlRequest> out;
  std::ifstream in(hu::path(std::string(kDir) + "/.ctl"));
  std::string action, service;
  while (in >> action >> service) out.push_back({action, service});
  return out;
}

}  // namespace hu
