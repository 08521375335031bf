/*
 * Lists the classes under test with their codec tables, row descriptors and expected fixed sizes,
 * and answers lookups on that list. SpecOf finds a class, DescOf goes on from there to the
 * descriptor of one type, and ParseTypes expands the compact type ranges of a size group. An
 * unknown class aborts, while an unknown type in a known class gives null.
 */
#include "class_specs.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Declared at global scope, because inside convtest the same names would mean different arrays.
extern const CodecRowDesc DeviceServiceRowDescs[];
extern const CodecRowDesc GattRowDescs[];

namespace convtest {

// The two numbers before the groups count the types below 0x8000 and from 0x8000 up. The
// DeviceService groups cover 0x0000 to 0x003a, which is 59 types, and 0x8000 to 0x804e, which is
// 79. A new type therefore needs both a place in a group and a higher count.
const std::vector<ClassSpec>& Classes() {
  static const std::vector<ClassSpec> classes = {
      {"DeviceService", 0x0520, DeviceServiceCodecTable, DeviceServiceRowDescs, 59, 79,
       {{"0x0000-0x0005, 0x0009-0x000c, 0x000e, 0x0010, 0x0016-0x001b, 0x002b, 0x0036, 0x003a", 4},
        {"0x0006", 8},
        {"0x0007, 0x000f, 0x0012, 0x0014, 0x0015, 0x001c-0x0023, 0x0028, 0x002a, 0x002d, 0x002e, 0x0034", 11},
        {"0x0008", 9}, {"0x000d", 8}, {"0x0011, 0x0038", 5}, {"0x0013", 16}, {"0x0024", 15},
        {"0x0025", 15}, {"0x0026", 27}, {"0x0027", 17}, {"0x0029", 18}, {"0x002c", 28},
        {"0x002f, 0x0030", 12}, {"0x0031, 0x0032", 14}, {"0x0033", 12}, {"0x0035", 12},
        {"0x0037", 41}, {"0x0039", 7},
        {"0x8000, 0x8001, 0x800e", 6},
        {"0x8002, 0x8006, 0x8008-0x800d, 0x800f-0x8015, 0x8027-0x802b, 0x8041, 0x8043, 0x8044, 0x8047, 0x804a-0x804d", 3},
        {"0x8003, 0x8016, 0x8017", 10},
        {"0x8004, 0x8030, 0x8033, 0x8034, 0x8037, 0x8038, 0x803a", 9},
        {"0x8035", 9}, {"0x8005, 0x8007, 0x8018-0x8021", 7}, {"0x8022", 7}, {"0x8023", 11},
        {"0x8024", 11}, {"0x8025", 11}, {"0x8026, 0x8031, 0x8039", 13}, {"0x803e", 13},
        {"0x802c", 6}, {"0x802d, 0x802e, 0x803f", 2}, {"0x802f", 23}, {"0x8032", 13},
        {"0x8036, 0x803b", 10}, {"0x803c, 0x803d", 17}, {"0x8040", 15}, {"0x8042", 17},
        {"0x8045", 18}, {"0x8046", 25}, {"0x8048", 4}, {"0x8049", 26}, {"0x804e", 5}}},
      {"Gatt", 0x0532, GattCodecTable, GattRowDescs, 43, 57,
       {{"0x0001", 4}, {"0x0002", 16}, {"0x0003", 23}, {"0x0004, 0x0015, 0x0022, 0x0023", 8},
        {"0x0005, 0x0008", 22}, {"0x0006, 0x001e, 0x0020", 12}, {"0x0007", 14}, {"0x0009", 29},
        {"0x000a, 0x000c, 0x000d, 0x0026", 16}, {"0x000b, 0x000e", 33}, {"0x000f", 24},
        {"0x0010", 14}, {"0x0011", 18}, {"0x0012", 19}, {"0x0013, 0x0016, 0x001b", 12},
        {"0x0014", 10}, {"0x0017", 16}, {"0x0018", 21}, {"0x0019", 32}, {"0x001a", 24},
        {"0x001c", 13}, {"0x001d", 18}, {"0x001f", 20}, {"0x0021", 14}, {"0x0024, 0x0027", 16},
        {"0x0025", 17}, {"0x0028", 20}, {"0x0029", 14}, {"0x002a", 13}, {"0x002b", 14},
        {"0x8001-0x8004, 0x8011, 0x8013-0x8016, 0x8018, 0x801a, 0x801b, 0x801d, 0x8020, 0x8021", 8},
        {"0x8005-0x8010, 0x8017, 0x8019, 0x801c, 0x801e, 0x801f, 0x8025, 0x8039", 12},
        {"0x8012", 14}, {"0x8022", 14}, {"0x8023, 0x8024", 11}, {"0x8026", 12}, {"0x8027", 56},
        {"0x8028", 25}, {"0x8029", 23}, {"0x802a", 32}, {"0x802b", 34}, {"0x802c", 33},
        {"0x802d", 30}, {"0x802e", 19}, {"0x802f, 0x8030", 13}, {"0x8031", 30}, {"0x8032", 34},
        {"0x8033", 30}, {"0x8034", 22}, {"0x8035, 0x8038", 12}, {"0x8036", 21}, {"0x8037", 16}}},
  };
  return classes;
}

const ClassSpec& SpecOf(uint16_t cls) {
  for (const ClassSpec& c : Classes())
    if (c.cls == cls) return c;
  // A reference cannot express "not found", so a class without an entry ends the run.
  abort();
}

std::vector<uint16_t> ParseTypes(const char* spec) {
  std::vector<uint16_t> out;
  std::string s(spec);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(pos, end - pos);
    size_t dash = part.find('-');
    // strtoul skips the space after a comma and stops at the dash, so the part needs no trimming.
    // "0x0000-0x0005, 0x0009" gives six types and then one more.
    unsigned long a = strtoul(part.c_str(), nullptr, 16);
    unsigned long b = dash == std::string::npos ? a : strtoul(part.c_str() + dash + 1, nullptr, 16);
    // The counter is wider than uint16_t, so a range ending at 0xffff would still finish.
    for (unsigned long t = a; t <= b; t++) out.push_back((uint16_t)t);
    // After the last part this lies beyond the end of the string, which ends the loop.
    pos = end + 1;
  }
  return out;
}

const btcodec::RecordDesc* DescOf(uint16_t cls, uint16_t type) {
  // A null desc marks the end of the rows, so a row with a null desc in the middle would hide
  // those after it.
  for (const CodecRowDesc* r = SpecOf(cls).rows; r->desc; r++)
    if (r->type == type) return r->desc;
  return nullptr;
}

}  // namespace convtest
