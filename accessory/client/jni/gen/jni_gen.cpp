// Writes the bridge's generated natives (C++) and the Java class declaring
// them from the export table.
//   hu-appledev-jni-gen TABLE NATIVES.cpp JXQIpodClientJNI.java
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <hu/usage.h>

namespace {

constexpr const char* kPrefix = "Java_com_brackmoor_tavo_jni_JXQIpodClientJNI_";

// Text: a borrowed text the library keeps; OwnedText: a new text the caller frees.
enum class Kind { Void, Int, Long, Pointer, String, Text, OwnedText };

struct Param {
  std::string type;
  std::string name;
};

struct Fn {
  std::string ret;
  std::string name;
  std::string java;
  std::vector<Param> params;
  bool manual = false;
  bool closes = false;  // closes the client handle it takes
};

// Client handles cross through the bridge's table of the handles it opened.
bool is_client(const std::string& type) { return type == "jxq_ipod_client*"; }

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  size_t b = s.find_last_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// "const char *" -> "const char*"
std::string norm(std::string t) {
  std::string out;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == ' ' && i + 1 < t.size() && t[i + 1] == '*') continue;
    out += t[i];
  }
  return trim(out);
}

// Splits "type name" at the trailing identifier.
bool split_decl(const std::string& d, std::string* type, std::string* name) {
  std::string s = trim(d);
  size_t e = s.size();
  size_t b = e;
  while (b > 0 && (isalnum(static_cast<unsigned char>(s[b - 1])) || s[b - 1] == '_')) b--;
  if (b == e || b == 0) return false;
  *name = s.substr(b);
  *type = norm(s.substr(0, b));
  return !type->empty();
}

Kind arg_kind(const std::string& t) {
  if (t == "const char*") return Kind::String;
  if (t.find('*') != std::string::npos || t.find("_callback") != std::string::npos)
    return Kind::Pointer;
  if (t == "uint64_t" || t == "int64_t") return Kind::Long;
  return Kind::Int;
}

Kind ret_kind(const std::string& t) {
  if (t == "void") return Kind::Void;
  if (t == "const char*") return Kind::Text;
  if (t == "char*") return Kind::OwnedText;
  return arg_kind(t);
}

const char* jni_type(Kind k) {
  switch (k) {
    case Kind::Void: return "void";
    case Kind::Int: return "jint";
    case Kind::Long:
    case Kind::Pointer: return "jlong";
    case Kind::String:
    case Kind::Text:
    case Kind::OwnedText: return "jstring";
  }
  return "void";
}

const char* java_type(Kind k) {
  switch (k) {
    case Kind::Void: return "void";
    case Kind::Int: return "int";
    case Kind::Long:
    case Kind::Pointer: return "long";
    case Kind::String:
    case Kind::Text:
    case Kind::OwnedText: return "String";
  }
  return "void";
}

std::string mangle(const std::string& name) {
  std::string out;
  for (char ch : name) out += ch == '_' ? std::string("_1") : std::string(1, ch);
  return out;
}

bool parse_fn(const std::string& line, Fn* f, std::string* why) {
  std::string s = line;
  size_t at;
  while ((at = s.rfind(" @")) != std::string::npos) {
    std::string opt = trim(s.substr(at + 2));
    s = s.substr(0, at);
    if (opt == "manual")
      f->manual = true;
    else if (opt == "closes")
      f->closes = true;
    else if (opt.rfind("as=", 0) == 0)
      f->java = opt.substr(3);
    else {
      *why = "unknown option @" + opt;
      return false;
    }
  }
  size_t open = s.find('(');
  size_t close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    *why = "no parameter list";
    return false;
  }
  if (!split_decl(s.substr(0, open), &f->ret, &f->name)) {
    *why = "no name";
    return false;
  }
  if (f->java.empty()) f->java = f->name;
  std::string params = trim(s.substr(open + 1, close - open - 1));
  if (params == "void" || params.empty()) return true;
  std::stringstream ps(params);
  std::string p;
  while (std::getline(ps, p, ',')) {
    Param q;
    bool array = false;
    size_t br = p.find('[');
    if (br != std::string::npos) {
      p = p.substr(0, br);
      array = true;
    }
    if (!split_decl(p, &q.type, &q.name)) {
      *why = "bad parameter '" + p + "'";
      return false;
    }
    if (array) q.type += "*";
    f->params.push_back(q);
  }
  return true;
}

void write_native(std::ostream& o, const Fn& f) {
  Kind rk = ret_kind(f.ret);
  o << "JNIEXPORT " << jni_type(rk) << " JNICALL " << kPrefix << mangle(f.java)
    << "(JNIEnv* env, jclass";
  for (const Param& p : f.params) o << ", " << jni_type(arg_kind(p.type)) << " " << p.name;
  o << ") {\n  (void)env;\n";
  if (f.closes) {
    o << "  hu_jni::close_client(" << f.params.at(0).name << ");\n}\n\n";
    return;
  }
  std::string call = f.name + "(";
  for (size_t i = 0; i < f.params.size(); i++) {
    const Param& p = f.params[i];
    Kind k = arg_kind(p.type);
    if (i) call += ", ";
    if (k == Kind::String) {
      o << "  hu_jni::Utf " << p.name << "_text(env, " << p.name << ");\n";
      call += p.name + "_text.get()";
    } else if (is_client(p.type)) {
      // Entered under the bridge's lock, left when the native returns.
      o << "  hu_jni::ClientCall " << p.name << "_call(" << p.name << ");\n";
      call += p.name + "_call.get()";
    } else if (k == Kind::Pointer) {
      call += "reinterpret_cast<" + p.type + ">(static_cast<intptr_t>(" + p.name + "))";
    } else {
      call += "static_cast<" + p.type + ">(" + p.name + ")";
    }
  }
  call += ")";
  switch (rk) {
    case Kind::Void: o << "  " << call << ";\n"; break;
    case Kind::Text: o << "  return bytes_to_jstring(env, " << call << ");\n"; break;
    case Kind::OwnedText:
      // The Java string is a copy: the library's new text is freed here.
      o << "  char* owned = " << call << ";\n"
        << "  jstring s = bytes_to_jstring(env, owned);\n  free(owned);\n  return s;\n";
      break;
    case Kind::Pointer:
      if (is_client(f.ret))
        o << "  return hu_jni::adopt_client(" << call << ");\n";
      else
        o << "  return static_cast<jlong>(reinterpret_cast<intptr_t>(" << call << "));\n";
      break;
    default: o << "  return static_cast<" << jni_type(rk) << ">(" << call << ");\n"; break;
  }
  o << "}\n\n";
}

void write_java_fn(std::ostream& o, const Fn& f) {
  o << "  public static native " << java_type(ret_kind(f.ret)) << " " << f.java << "(";
  for (size_t i = 0; i < f.params.size(); i++)
    o << (i ? ", " : "") << java_type(arg_kind(f.params[i].type)) << " " << f.params[i].name;
  o << ");\n";
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: hu-appledev-jni-gen TABLE NATIVES.cpp JXQIpodClientJNI.java\n"
      "Writes the client library bridge's generated natives (C++) and the Java class\n"
      "declaring them from the export table TABLE.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc < 4) return hu_usage_fail(kUsage);
  if (argc > 4) return hu_usage_unexpected(argv[0], argv[4], kUsage);
  for (int i = 2; i < 4; i++) {
    const std::string out = argv[i];
    const std::string folder = out.find('/') == std::string::npos ? "." : out.substr(0, out.rfind('/') + 1);
    if (hu_usage_need_folder(argv[0], folder.c_str())) return 1;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << argv[1] << ": cannot read\n";
    return 1;
  }
  std::ostringstream natives, java;
  natives << "// Generated by jni_gen from the export table; do not edit.\n"
             "#include <appledev/jxq_ipod_client.h>\n#include <jni.h>\n#include <stdint.h>\n"
             "#include <stdlib.h>\n\n"
             "#include \"bridge.h\"\n\nextern \"C\" {\n\n";
  java << "// Generated by jni_gen from the export table; do not edit.\n"
          "package com.brackmoor.tavo.jni;\n\npublic class JXQIpodClientJNI {\n";
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    lineno++;
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::string word = line.substr(0, line.find(' '));
    std::string rest = trim(line.substr(word.size()));
    if (word == "fn") {
      Fn f;
      std::string why;
      if (!parse_fn(rest, &f, &why)) {
        std::cerr << argv[1] << ":" << lineno << ": " << why << "\n";
        return 1;
      }
      if (f.manual) continue;  // declared by a `java` line, written by hand
      write_native(natives, f);
      write_java_fn(java, f);
    } else if (word == "const") {
      std::string type = rest.substr(0, rest.find(' '));
      std::string name = trim(rest.substr(type.size()));
      bool text = type == "String";
      if (!text && type != "int") {
        std::cerr << argv[1] << ":" << lineno << ": constant type " << type << "\n";
        return 1;
      }
      natives << "JNIEXPORT " << (text ? "jstring" : "jint") << " JNICALL " << kPrefix
              << mangle(name + "_get") << "(JNIEnv* env, jclass) {\n  (void)env;\n  return "
              << (text ? "bytes_to_jstring(env, " + name + ")" : "static_cast<jint>(" + name + ")")
              << ";\n}\n\n";
      java << "  public static native " << type << " " << name << "_get();\n";
    } else if (word == "java") {
      java << "  " << rest << "\n";
    } else {
      std::cerr << argv[1] << ":" << lineno << ": unknown entry '" << word << "'\n";
      return 1;
    }
  }
  natives << "}  // extern \"C\"\n";
  java << "}\n";
  std::ofstream n(argv[2]), j(argv[3]);
  n << natives.str();
  j << java.str();
  n.close();
  j.close();
  if (!n || !j) {
    std::cerr << "cannot write the outputs\n";
    return 1;
  }
  return 0;
}
