/*
 * Parses the layout notation into fields and derives from them both the expected fixed size and
 * complete sample payloads. Build writes in two passes over the same fields: first the fixed part,
 * with a 4-byte slot for variable data, then the variable parts in field order. Data and Recs find
 * their count by name, so the notation must spell that name the same in both places. Multi-byte
 * scalars are written low byte first.
 */
#include "wire.h"

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace btconv {

const std::vector<Layout>& Layouts() {
  // The included text becomes the initialiser list, so it may hold only comma-separated Layout
  // initialisers.
  static const std::vector<Layout> layouts = {
#include "layouts.inc"
  };
  return layouts;
}

namespace {

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  // A string of spaces only has no first character to keep and gives an empty result.
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

std::vector<Field> ParseFields(const std::string& notation) {
  std::vector<Field> out;
  std::stringstream ss(notation);
  std::string item;
  while (std::getline(ss, item, ',')) {
    item = Trim(item);
    // The keyword ends at a space or bracket: "u8 count" leaves " count" as rest, and
    // "recs[countx2]" leaves "[countx2]".
    std::string head = item.substr(0, item.find_first_of(" ["));
    std::string rest = item.size() > head.size() ? item.substr(head.size()) : "";
    Field f{};
    if (head == "u8" || head == "u16" || head == "u32") {
      f.kind = head == "u8" ? F::U8 : head == "u16" ? F::U16 : F::U32;
      f.n = head == "u8" ? 1 : head == "u16" ? 2 : 4;
      f.name = Trim(rest);
    } else if (head == "addr") {
      f.kind = F::Addr;
    } else if (head == "str") {
      f.kind = F::Str;
    } else if (head == "ostr") {
      f.kind = F::OStr;
    } else if (head == "ucs2") {
      f.kind = F::Ucs2;
    } else if (head == "bytes") {
      f.kind = F::Bytes;
      // stoul stops at the closing bracket, so "[16]" gives 16.
      f.n = std::stoul(rest.substr(1));
    } else if (head == "data") {
      f.kind = F::Data;
      f.name = rest.substr(1, rest.size() - 2);
    } else if (head == "recs") {  // recs[count x k]
      f.kind = F::Recs;
      std::string inner = rest.substr(1, rest.size() - 2);
      // The last x separates name and size, so a name may itself contain one: "indexx2" is index
      // with 2-byte elements.
      size_t x = inner.rfind('x');
      f.name = inner.substr(0, x);
      f.n = std::stoul(inner.substr(x + 1));
    } else {
      // A misspelt keyword stops the test here; skipping it would shift the fields that follow.
      throw std::runtime_error("unknown field " + item);
    }
    out.push_back(f);
  }
  return out;
}

void FixedRange(const std::vector<Field>& fields, uint32_t* lo, uint32_t* hi) {
  *lo = *hi = 0;
  for (const Field& f : fields) {
    // Strings, ucs2, data and recs each hold a 4-byte slot in the fixed part, whatever their
    // contents.
    uint32_t w = 4;
    switch (f.kind) {
      case F::U8: case F::U16: case F::U32: case F::Bytes: w = f.n; break;
      case F::Addr: w = 7; break;
      // An absent optional string takes 1 byte, a present one 4. "u16 type, ostr, str" therefore
      // ranges from 2+1+4 = 7 to 2+4+4 = 10.
      case F::OStr: *lo += 1; *hi += 4; continue;
      default: break;
    }
    *lo += w;
    *hi += w;
  }
}

Bytes Build(uint16_t type, const std::vector<Field>& fields, Fill fill,
            std::vector<CountAt>* counts) {
  std::map<std::string, uint32_t> countValue;
  // Each distinct count name gets one value. C++17 evaluates the right side before the entry is
  // inserted, so the first name gets 2 and the second 3.
  for (const Field& f : fields)
    if ((f.kind == F::Data || f.kind == F::Recs) && !countValue.count(f.name))
      countValue[f.name] = fill == Fill::Empty ? 0 : 2 + (uint32_t)countValue.size();
  std::map<std::string, uint32_t> named;  // a pair sent twice carries the same values
  uint8_t seq = 0x10;
  // Yields 0x11 up to 0xff, then goes on from 0x10. No byte is zero, so a dropped or swapped field
  // shows up in a comparison.
  auto next = [&] { seq = seq == 0xff ? 0x10 : seq + 1; return seq; };
  auto put = [](Bytes& b, uint64_t v, uint32_t width) {
    for (uint32_t i = 0; i < width; i++) b.push_back(uint8_t(v >> (8 * i)));
  };
  Bytes b;
  std::vector<bool> present(fields.size());
  uint32_t optional = 0;
  bool first = true;
  for (size_t i = 0; i < fields.size(); i++) {
    const Field& f = fields[i];
    switch (f.kind) {
      case F::U8: case F::U16: case F::U32: {
        uint32_t v;
        // A scalar in first position carries the message type, whatever its name.
        if (first) {
          v = type;
        } else if (countValue.count(f.name)) {
          // Recorded before the value is written, so b.size() is the offset: in "u16 type, u8
          // count" it is 2, with width 1.
          if (counts) counts->push_back({(uint32_t)b.size(), f.n});
          v = countValue[f.name];
        } else if (!f.name.empty() && named.count(f.name)) {
          v = named[f.name];
        } else {
          v = 0;
          for (uint32_t k = 0; k < f.n; k++) v |= uint32_t(next()) << (8 * k);
          if (!f.name.empty()) named[f.name] = v;
        }
        put(b, v, f.n);
        break;
      }
      case F::Addr:
      case F::Bytes:
        for (uint32_t k = 0; k < (f.kind == F::Addr ? 7 : f.n); k++) b.push_back(next());
        break;
      case F::OStr: {
        // In a mixed payload the first optional string is absent, the second present, and so on.
        bool on = fill == Fill::Full || (fill == Fill::Mixed && optional % 2 == 1);
        optional++;
        present[i] = on;
        // These widths must agree with FixedRange: a 4-byte slot starting with 1, or a single 0
        // byte.
        if (on) put(b, 1, 4); else b.push_back(0);
        break;
      }
      default:
        put(b, 0, 4);  // placeholder
        break;
    }
    first = false;
  }
  uint32_t text = 0;
  // For "u16 type, u8 count, recs[countx2], str" filled in full, the fixed part is 2+1+4+4 = 11
  // bytes. Two records of 2 bytes and "text1" with its NUL add 10, making 21.
  for (size_t i = 0; i < fields.size(); i++) {
    const Field& f = fields[i];
    switch (f.kind) {
      case F::Str:
      case F::OStr:
        // An absent string adds nothing here, whereas a present but empty one still adds its NUL.
        if (f.kind == F::OStr && !present[i]) break;
        text++;
        if (fill != Fill::Empty) {
          std::string s = "text" + std::to_string(text);
          b.insert(b.end(), s.begin(), s.end());
        }
        b.push_back(0);
        break;
      case F::Ucs2:
        if (fill != Fill::Empty) {
          // The unit 0x0100 has a zero byte at an odd position: not an end.
          for (uint8_t v : {0x41, 0x00, 0x00, 0x01, 0x42, 0x00}) b.push_back(v);
        }
        put(b, 0, 2);
        break;
      case F::Data:
      case F::Recs: {
        // For Recs the count is in elements, for Data in bytes.
        uint64_t n = countValue[f.name] * (f.kind == F::Recs ? f.n : 1);
        for (uint64_t k = 0; k < n; k++) b.push_back(next());
        break;
      }
      default: break;
    }
  }
  return b;
}

std::string Hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t v : b) {
    snprintf(t, sizeof t, "%02x ", v);
    s += t;
  }
  return s;
}

}  // namespace btconv
