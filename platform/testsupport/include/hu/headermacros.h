#pragma once
// Reads a C header's integer macros at test time, so a test can hold a code
// vocabulary kept as macros against its name function: a new macro without
// text fails the test, as a new enumerator fails a switch at build time.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace hu::test {

struct HeaderMacro {
  std::string name;
  std::optional<int64_t> value;  // none when the macro's text is not one integer literal
  int line = 0;
};

// An integer literal as a header writes it: "0x10u", "(-117001)", "42L".
inline std::optional<int64_t> header_integer(std::string text) {
  auto trim = [](std::string& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    s.erase(0, i);
  };
  trim(text);
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    text = text.substr(1, text.size() - 2);
    trim(text);
  }
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.erase(0, 1);
    trim(text);
  }
  while (!text.empty() && std::strchr("uUlL", text.back()) != nullptr) text.pop_back();
  static const std::regex kLiteral("0[xX][0-9A-Fa-f]+|[0-9]+");
  if (!std::regex_match(text, kLiteral)) return std::nullopt;
  const uint64_t v = std::stoull(text, nullptr, 0);
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// The macros of the block that follows the first line of `path` containing
// `after`: every "#define NAME value" up to the first blank line after the
// block's first macro. Comments after the value are dropped.
inline std::vector<HeaderMacro> header_macro_block(const std::string& path, std::string_view after) {
  std::vector<HeaderMacro> out;
  std::ifstream in(path);
  std::string text;
  int line = 0;
  bool inside = false;
  static const std::regex kDefine(R"(^\s*#\s*define\s+([A-Za-z_][A-Za-z0-9_]*)\s+(.*)$)");
  while (std::getline(in, text)) {
    ++line;
    if (!inside) {
      inside = text.find(after) != std::string::npos;
      continue;
    }
    if (text.find_first_not_of(" \t\r") == std::string::npos) {
      if (!out.empty()) break;
      continue;
    }
    std::smatch m;
    if (!std::regex_match(text, m, kDefine)) continue;
    std::string value = m[2].str();
    for (const char* open : {"/*", "//"}) {
      const size_t c = value.find(open);
      if (c != std::string::npos) value.erase(c);
    }
    out.push_back({m[1].str(), header_integer(value), line});
  }
  return out;
}

}  // namespace hu::test
