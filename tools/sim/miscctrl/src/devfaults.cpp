/*
 * Turns an environment variable into faults on the device-file seam. The text is split at ';' and
 * parse cuts each entry into a Fault; these are collected first and passed to hu_dev_fail_next
 * only after the whole list has parsed, so a bad last entry leaves no earlier one in force.
 */
#include <husim/devfaults.h>

#include <hu/devfile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Fault {
  std::string path;
  unsigned kinds = 0;
  int err = 0;
  int count = 0;
};

bool number(const std::string& s, int* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  // Text after the digits is refused. The upper bound keeps the value within int and also catches
  // strtol's result on overflow.
  if (*end != 0 || v < 0 || v > 1000000000) return false;
  *out = int(v);
  return true;
}

bool parse_kinds(const std::string& s, unsigned* out) {
  static const struct {
    const char* name;
    unsigned kind;
  } kKinds[] = {{"open", HU_DEV_OPEN}, {"read", HU_DEV_READ}, {"write", HU_DEV_WRITE}, {"ioctl", HU_DEV_IOCTL},
                {"mmap", HU_DEV_MMAP}};
  *out = 0;
  std::stringstream in(s);
  std::string word;
  while (std::getline(in, word, '+')) {
    unsigned k = 0;
    for (const auto& e : kKinds)
      if (word == e.name) k = e.kind;
    if (k == 0) return false;
    *out |= k;
  }
  return *out != 0;
}

bool parse(const std::string& entry, Fault* f) {
  // The path may itself hold no ':'; the last three fields are split off.
  size_t c3 = entry.rfind(':');
  // In "/dev/a:read+write:5:2", c3 is 19, c2 is 17 and c1 is 6. A colon at 0 ends the search,
  // since 0 - 1 would wrap and start again from the end.
  size_t c2 = c3 == std::string::npos || c3 == 0 ? std::string::npos : entry.rfind(':', c3 - 1);
  size_t c1 = c2 == std::string::npos || c2 == 0 ? std::string::npos : entry.rfind(':', c2 - 1);
  if (c1 == std::string::npos || c1 == 0) return false;
  f->path = entry.substr(0, c1);
  return parse_kinds(entry.substr(c1 + 1, c2 - c1 - 1), &f->kinds) &&
         number(entry.substr(c2 + 1, c3 - c2 - 1), &f->err) && f->err > 0 && number(entry.substr(c3 + 1), &f->count);
}

}  // namespace

int hu_sim_dev_faults_from_env(const char* name) {
  const char* value = name ? getenv(name) : nullptr;
  if (!value) return 0;
  // Copied first, because unsetenv may invalidate the pointer getenv returned.
  const std::string text = value;
  unsetenv(name);
  std::vector<Fault> faults;
  std::stringstream in(text);
  std::string entry;
  while (std::getline(in, entry, ';')) {
    if (entry.empty()) continue;
    Fault f;
    if (!parse(entry, &f)) {
      fprintf(stderr, "husim: %s: cannot read \"%s\" (PATH:KINDS:ERRNO:COUNT)\n", name, entry.c_str());
      return -1;
    }
    faults.push_back(f);
  }
  for (const Fault& f : faults) hu_dev_fail_next(f.path.c_str(), f.kinds, f.err, f.count);
  return int(faults.size());
}
