#include <physmem.h>

#include <hu/pathroot.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Region {
  std::string name;
  pmap_t info;
};

// Defaults sized for their users: "overlay1" holds eight 2 MiB capture
// buffers and the 4 MiB caption mapping; "video" the encoder's buffers.
const Region kDefaults[] = {
    {"video", {0x40000000u, 0x04000000u}},
    {"overlay1", {0x44000000u, 0x01800000u}},
    {"ump_reserved", {0x46000000u, 0x04000000u}},
};

std::vector<Region> load() {
  std::ifstream in(hu::path("/etc/physmem.regions"));
  if (!in) return std::vector<Region>(std::begin(kDefaults), std::end(kDefaults));
  std::vector<Region> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string name, base, size;
    if (!(ss >> name >> base >> size) || name[0] == '#') continue;
    char* e1 = nullptr;
    char* e2 = nullptr;
    unsigned long b = strtoul(base.c_str(), &e1, 0), s = strtoul(size.c_str(), &e2, 0);
    if (*e1 || *e2 || b > UINT32_MAX || s > UINT32_MAX || b + s > 0x100000000ull) continue;
    out.push_back({name, {(uint32_t)b, (uint32_t)s}});
  }
  return out;
}

}  // namespace

extern "C" int pmap_get_info(const char* name, pmap_t* info) {
  if (!info) return -1;
  memset(info, 0, sizeof *info);
  if (!name) return -1;
  for (const Region& r : load()) {
    if (r.name == name) {
      *info = r.info;
      return 0;
    }
  }
  return -1;
}

extern "C" int pmap_region_at(int i, char* name, int namelen, pmap_t* info) {
  auto regions = load();
  if (i < 0 || i >= (int)regions.size()) return -1;
  if (name && namelen > 0) snprintf(name, namelen, "%s", regions[i].name.c_str());
  if (info) *info = regions[i].info;
  return 0;
}
