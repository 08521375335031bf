// The vCard listing of a phone (XML) into entries, and the folder table.
#include <btservice/converter.h>
#include <btservice/pac.h>
#include <hu/utf8.h>

#include <cstring>

namespace pac {
namespace {

const char* const kFolders[11] = {"/telecom/pb",      "/telecom/ich",      "/telecom/och",
                                  "/telecom/mch",     "/telecom/cch",      "/SIM1/telecom/pb",
                                  "/SIM1/telecom/ich", "/SIM1/telecom/och", "/SIM1/telecom/mch",
                                  "/SIM1/telecom/cch", ""};
const char* const kFiles[11] = {"pb.vcf", "ich.vcf", "och.vcf", "mch.vcf", "cch.vcf", "pb.vcf",
                                "ich.vcf", "och.vcf", "mch.vcf", "cch.vcf", ""};

// A phone's text as characters in at most max bytes: a cut or broken
// character is no character; a NUL, which would end the packed entry
// early, is U+FFFD.
std::string Text(const uint8_t* p, size_t n, size_t max) {
  return hu::utf8_fix_field(std::string_view(reinterpret_cast<const char*>(p), n), max);
}

// A handle is at most six bytes on the Android side too: a broken byte
// widens to U+FFFD, so the mended text is cut again between characters.
std::string Handle(const std::string& raw) {
  return Text(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), 6);
}

// A reader over [0, end) that never steps past end.
struct Reader {
  const uint8_t* d;
  size_t end;
  size_t p;
  bool more() const { return p < end; }
  void blanks() {
    while (p < end && (d[p] == ' ' || d[p] == '\t' || d[p] == '\r' || d[p] == '\n')) p++;
  }
  bool word(const char* w) {
    size_t n = strlen(w);
    if (end - p < n || memcmp(d + p, w, n) != 0) return false;
    p += n;
    return true;
  }
  bool ch(char c) {
    if (p >= end || d[p] != (uint8_t)c) return false;
    p++;
    return true;
  }
  // blanks "=" blanks '"' then up to max bytes of the text up to the
  // closing quote (the rest of a longer one is passed over).
  bool quoted(std::string* out, size_t max) {
    blanks();
    if (!ch('=')) return false;
    blanks();
    if (!ch('"')) return false;
    size_t start = p;
    while (p < end && d[p] != '"') p++;
    *out = Text(d + start, p - start < max ? p - start : max, max);
    if (p < end && d[p] == '"') p++;
    blanks();
    return true;
  }
};

const uint8_t* Find(const uint8_t* d, size_t from, size_t end, uint8_t c) {
  if (from >= end) return nullptr;
  return static_cast<const uint8_t*>(memchr(d + from, c, end - from));
}

}  // namespace

const char* FolderPath(unsigned index) { return index < 11 ? kFolders[index] : ""; }
const char* PhonebookFile(unsigned index) { return index < 11 ? kFiles[index] : ""; }
uint16_t PhonebookRepository(unsigned index) {
  return index < 5 ? 1 : index < 10 ? 2 : 0;
}

std::vector<ListingEntry> ParseListing(const uint8_t* data, size_t length) {
  std::vector<ListingEntry> out;
  if (!data) return out;
  size_t pos = 0;
  for (;;) {
    const uint8_t* lt = Find(data, pos, length, '<');
    if (!lt) break;
    const uint8_t* gt = Find(data, (size_t)(lt - data), length, '>');
    if (!gt) break;
    size_t next = (size_t)(gt - data) + 1;
    Reader r{data, length, (size_t)(lt - data) + 1};
    r.blanks();
    if (!r.word("card")) {
      pos = next;
      continue;
    }
    r.blanks();
    if (!r.word("handle")) {
      pos = next;
      continue;
    }
    r.blanks();
    if (!r.ch('=')) {
      pos = next;
      continue;
    }
    r.blanks();
    if (!r.ch('"')) {
      pos = next;
      continue;
    }
    r.blanks();
    ListingEntry e;
    size_t i = 0;
    for (; i < 7; i++) {
      if (!r.more()) return out;  // cut inside the handle
      if (data[r.p] == '.') break;
      if (i == 6) {  // a seventh character: the listing ends here
        e.handle = Handle(e.handle);
        out.push_back(e);
        return out;
      }
      e.handle.push_back((char)data[r.p++]);
    }
    e.handle = Handle(e.handle);
    for (int k = 0; k < 5 && r.more(); k++) r.p++;  // ".vcf" and the closing quote
    r.blanks();
    if (r.word("name")) {
      if (!r.quoted(&e.name, 127)) {
        out.push_back(e);
        pos = next > r.p ? next : r.p;
        continue;
      }
      e.hasName = true;
    }
    if (r.word("number") && r.quoted(&e.number, 127)) e.hasNumber = true;
    out.push_back(e);
    pos = next > r.p ? next : r.p;
  }
  return out;
}

std::vector<uint8_t> PackListing(const std::vector<ListingEntry>& entries) {
  std::vector<uint8_t> out;
  auto put = [&out](const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  };
  for (const auto& e : entries) {
    put(e.handle);
    put(e.name);
    put(e.number);
  }
  return out;
}

}  // namespace pac
