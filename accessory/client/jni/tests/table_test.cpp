// The export table is complete: every jxq_* function the library exports and
// every JXQIPOD_* constant of its header has an entry, and every entry has a
// generated Java declaration and a native in the bridge.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// A path that cannot be opened yields an empty string rather than an error; the tests notice it
// later, as a table without functions or a header without constants.
std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Defined dynamic function symbols of a library.
std::set<std::string> exports(const char* lib) {
  std::set<std::string> out;
  std::string cmd = std::string("nm -D --defined-only ") + lib;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[900];
    // A line of nm reads "address type name". Types T and W, strong and weak code, are taken; data
    // symbols are passed over.
    if (sscanf(line, "%63s %7s %899s", addr, type, name) == 3 && (type[0] == 'T' || type[0] == 'W'))
      out.insert(name);
  }
  pclose(p);
  return out;
}

// JNI writes an underscore inside a Java name as "_1", so jxq_ipod_close becomes the class prefix
// followed by jxq_1ipod_1close.
std::string mangle(const std::string& name) {
  std::string out;
  for (char c : name) out += c == '_' ? std::string("_1") : std::string(1, c);
  return "Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_" + out;
}

struct Table {
  std::set<std::string> functions;  // C names
  std::set<std::string> java;       // Java names of the operations
  std::set<std::string> constants;
};

Table table() {
  Table t;
  std::istringstream in(read_file(TABLE));
  std::string line;
  // Group 1 is the word right before the first parenthesis, after a space or a star, so a pointer
  // result does not join the name; group 2 is what follows the last closing parenthesis, where the
  // options stand.
  std::regex fn(R"(^fn .*?[ *](\w+)\(.*\)(.*)$)");
  std::regex as(R"(@as=(\w+))");
  std::regex cn(R"(^const (int|String) (\w+)$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, fn)) {
      t.functions.insert(m[1]);
      std::string opts = m[2];
      std::smatch a;
      // Without an @as option the Java name is the C name.
      t.java.insert(std::regex_search(opts, a, as) ? a[1].str() : m[1].str());
    } else if (std::regex_match(line, m, cn)) {
      t.constants.insert(m[2]);
    }
  }
  return t;
}

TEST(ExportTable, CoversTheLibraryAndItsHeader) {
  Table t = table();
  ASSERT_FALSE(t.functions.empty());

  std::set<std::string> jxq;
  for (const std::string& s : exports(CLIENT_LIB))
    if (s.rfind("jxq_", 0) == 0 || s.rfind("_jxq_", 0) == 0) jxq.insert(s);
  ASSERT_FALSE(jxq.empty()) << "nm found no symbols in " << CLIENT_LIB;
  for (const std::string& s : jxq) EXPECT_TRUE(t.functions.count(s)) << s << " has no native";
  // The reverse check uses the unfiltered exports, so a table entry without the jxq_ prefix is
  // looked up too.
  std::set<std::string> all = exports(CLIENT_LIB);
  for (const std::string& f : t.functions)
    EXPECT_TRUE(all.count(f)) << f << " is in the table but not exported";

  std::string header = read_file(HEADER);
  std::set<std::string> constants;
  // A value must follow on the same line, which leaves out a bare define such as an include guard;
  // the second pattern takes enum members with an explicit value.
  std::regex def(R"(#define (JXQIPOD_\w+)[ \t]+\S)");
  std::regex member(R"(\n\s+(JXQIPOD_\w+) = )");
  for (auto* re : {&def, &member})
    for (std::sregex_iterator i(header.begin(), header.end(), *re), e; i != e; ++i)
      constants.insert((*i)[1]);
  constants.erase("JXQIPOD_DECLARE_REQUEST");
  ASSERT_FALSE(constants.empty());
  EXPECT_EQ(constants, t.constants);
}

TEST(ExportTable, EveryEntryIsGeneratedAndExported) {
  Table t = table();
  std::string java = read_file(JAVA_CLASS);
  std::set<std::string> natives = exports(BRIDGE_LIB);
  std::set<std::string> names = t.java;
  for (const std::string& c : t.constants) names.insert(c + "_get");
  names.insert("EVENT_CB_get");
  names.insert("getitems");
  for (const std::string& n : names) {
    // The space before and the parenthesis after keep a name from matching inside a longer one.
    EXPECT_NE(java.find(" " + n + "("), std::string::npos) << n << " not declared in Java";
    EXPECT_TRUE(natives.count(mangle(n))) << mangle(n) << " missing from the bridge";
  }
  EXPECT_TRUE(natives.count("JNI_OnLoad"));
  EXPECT_TRUE(t.java.count("jxq_zim_notify_attached"));
  EXPECT_FALSE(t.java.count("jxq_ipod_notify_attached"));
}

}  // namespace
