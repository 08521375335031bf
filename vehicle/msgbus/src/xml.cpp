// Control XML: renderings and the libxml2-based parser.
#define LOG_TAG NBUS_LOG_TAG
#include "internal.h"

#include <nbus/NodeXML.h>
#include <hu/utf8.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <ctype.h>
#include <limits.h>
#include <log/log.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

// Rendering and parsing meet in these tables: a toXML() method turns a numeric type into its word
// by indexing, and the parser turns the word back into that index with lookup(). The position of a
// word is therefore its number, for example "INFO" is 1 and "COMPLETE" is 21. Objects keep plain,
// unescaped text in fixed fields; escaping happens only while rendering, and libxml2 undoes it
// while parsing. The table sizes are repeated as literals in the lookup() calls and must change
// with the tables.
const char* CMD_STR_TABLE[22] = {"STAY", "INFO", "LOG",  "LOGOFF", "IMG",   "START",  "STOP",   "PAUSE",
                                 "WAIT", "RESUME", "EPK", "LUA",   "FILE",  "KEY",    "RPC",    "ARPC",
                                 "TC",   "SH",   "CFG",  "REBOOT", "EXIT",  "COMPLETE"};
// EventXML::toXML() switches on these positions as bare numbers (4 is "ERROR", 7 is "CMD"), so
// moving an entry also means changing its case there.
const char* EVT_STR_TABLE[9] = {"REGOK", "REGFAIL", "READY", "LOG", "ERROR",
                                "IMG",   "TC",      "CMD",   "INFO"};
const char* FORMAT_STR_TABLE[5] = {"JSON", "TXT", "XML", "JPG", "BIN"};
// parseEvent() spells out these two words itself instead of searching this table, so both places
// must agree.
const char* ERROR_STR_TABLE[2] = {"SYS", "CMD"};

// All or nothing: on success out holds the whole escaped text, and when it does not fit out is an
// empty string and the result is false. A null input counts as empty text. With a null out or a
// zero size nothing is written.
bool nbusXmlEscape(const char* in, char* out, unsigned size) {
  if (!out || size == 0) return false;
  unsigned n = 0;
  for (const char* p = in ? in : ""; *p; p++) {
    const char* rep = nullptr;
    switch (*p) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&apos;"; break;
    }
    unsigned len = rep ? (unsigned)strlen(rep) : 1;
    // The >= keeps one byte for the terminator. "a&b" becomes the 7 characters "a&amp;b": with
    // size 8 the last step tests 6 + 1 >= 8 and passes, with size 7 it tests 7 >= 7 and fails.
    if (n + len >= size) {
      out[0] = 0;
      return false;
    }
    if (rep) {
      memcpy(out + n, rep, len);
    } else {
      out[n] = *p;
    }
    n += len;
  }
  out[n] = 0;
  return true;
}

namespace {

// The unbounded counterpart of nbusXmlEscape(), for renderings whose length Render checks
// afterwards. Null gives an empty string.
std::string esc(const char* s) {
  std::string out;
  for (const char* p = s ? s : ""; *p; p++) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += *p;
    }
  }
  return out;
}

// A rendering of at most `limit` characters; one that would be longer
// becomes empty (logged). Its array is never smaller than 1025 bytes.
class Render {
 public:
  explicit Render(size_t limit = NBUS_XML_MAX) : mLimit(limit), mOverflow(false) {}
  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    // Overflow is sticky: after one piece is refused, later and shorter ones are refused too, so a
    // document with a hole in it cannot come out.
    if (mOverflow) return;
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The first vsnprintf uses up ap, so the second pass for long pieces needs its own copy of the
    // arguments.
    va_copy(again, ap);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    // n is the full length the piece needs even when small cut it, so the limit is checked before
    // mText grows. A formatting error is treated like an overflow.
    if (n < 0 || mText.size() + (size_t)n > mLimit) {
      mOverflow = true;
    } else if ((size_t)n < sizeof small) {
      // Pieces of up to 255 characters end here; one of 256 would have lost its last character to
      // the terminator in small and is formatted again below.
      mText.append(small, (size_t)n);
    } else {
      size_t at = mText.size();
      // vsnprintf writes a terminator after the n characters, so the string is made one longer for
      // the call and then shortened again.
      mText.resize(at + (size_t)n + 1);
      vsnprintf(&mText[at], (size_t)n + 1, fmt, again);
      mText.resize(at + (size_t)n);
    }
    va_end(again);
  }
  // The text goes in as an argument, not as the format, because names and values may contain a
  // percent sign.
  void addText(const char* text) { add("%s", text ? text : ""); }
  // Lowers the bound (a rendering already longer becomes empty).
  void bound(size_t limit) {
    mLimit = limit;
    if (mText.size() > mLimit) mOverflow = true;
  }
  size_t size() const { return mText.size(); }
  // Appends an owned rendering of a child and frees it.
  void addChild(char* text) {
    addText(text);
    delete[] text;
  }
  // Hands the caller a new[] array to release with delete[]. An overflowed rendering comes back as
  // an empty string rather than null, so callers test the first character, as sendControl() does.
  char* finish(const char* what) {
    if (mOverflow) {
      ALOGW("%s rendering passes %zu characters; not rendered", what, mLimit);
      mText.clear();
    }
    char* out = new char[(mText.size() > NBUS_XML_MAX ? mText.size() : NBUS_XML_MAX) + 1];
    memcpy(out, mText.c_str(), mText.size() + 1);
    return out;
  }
  // For objects that have no rendering. It matches what finish() returns in size and ownership, so
  // a caller frees both the same way.
  static char* empty() {
    char* t = new char[NBUS_XML_MAX + 1];
    t[0] = 0;
    return t;
  }

 private:
  std::string mText;
  size_t mLimit;
  bool mOverflow;
};

// A text longer than its field is cut between characters.
void copyField(char* field, size_t size, const char* text) {
  // Clearing the whole field first leaves no remains of an earlier, longer text and supplies the
  // terminator, since at most size - 1 bytes are copied. A null text leaves the field empty.
  memset(field, 0, size);
  if (text) memcpy(field, text, hu_utf8_cut(text, strlen(text), size - 1));
}

}  // namespace

// ---- lists

void IXML::append(IXML* item) {
  // The list is a ring and this object is its head, not an item. On an empty list prev is the head
  // itself, so prev->next = item also sets the first item. The item must take the old prev before
  // prev is overwritten, and must not already be in a list.
  item->prev = prev;
  item->next = this;
  prev->next = item;
  prev = item;
}

// Deletes the items but not the head. Each next pointer is read before its item is freed, and the
// head ends up pointing at itself, so the list can be filled or emptied again.
void IXML::deleteList() {
  IXML* p = next;
  while (p != this) {
    IXML* n = p->next;
    delete p;
    p = n;
  }
  prev = next = this;
}

// ---- NodeXML

NodeXML::NodeXML() : IXML(XML_NODE) { memset(name, 0, sizeof name); }
NodeXML::NodeXML(const char* n) : NodeXML() { copyField(name, 65, n); }

char* NodeXML::toXML() {
  Render r;
  r.add("<node>%s</node>", esc(name).c_str());
  return r.finish("node");
}

// ---- NBUSXML

NBUSXML::NBUSXML() : IXML(XML_NODEBUS), type(0), id(0), syncid(-1), port(0), childCount(0) {
  memset(buffer, 0, sizeof buffer);
  memset(node, 0, sizeof node);
  memset(ip, 0, sizeof ip);
}

NBUSXML::~NBUSXML() { mChildren.deleteList(); }

void NBUSXML::setNode(const char* n) { copyField(node, sizeof node, n); }

// The name is copied, and the new node belongs to this object until its destructor empties the
// list.
void NBUSXML::addNode(const char* name) {
  mChildren.append(new NodeXML(name));
  childCount++;
}

// The pointers are borrowed, in the order the nodes were added, and become invalid when this
// object is destroyed.
std::vector<const NodeXML*> NBUSXML::nodes() const {
  std::vector<const NodeXML*> out;
  for (const IXML* p = mChildren.next; p != &mChildren; p = p->next)
    out.push_back(static_cast<const NodeXML*>(p));
  return out;
}

void NBUSXML::setSharedBufferAddr(char* address) {
  memset(buffer, 0, sizeof buffer);
  snprintf(buffer, sizeof buffer, "%p", (void*)address);
}

char* NBUSXML::getSharedBufferAddr() {
  void* p = nullptr;
  if (sscanf(buffer, "%p", &p) != 1) return nullptr;
  return static_cast<char*>(p);
}

// Writes exactly ten characters, for example 26 as "0x0000001a". completeListRequest() compares
// the returned text with the same format as a string, so padding and lower case have to stay as
// they are.
void NBUSXML::setSharedBufferToken(unsigned token) {
  memset(buffer, 0, sizeof buffer);
  snprintf(buffer, sizeof buffer, "0x%08x", token);
}

// Accepts only "0x" and eight hex digits: "0x0000001a" gives 26, while "0x1a" gives 0. Zero works
// as "no token" because registerListRequest() hands out values from 1 up and returns 0 on failure.
unsigned NBUSXML::getSharedBufferToken() const {
  if (strlen(buffer) != 10 || buffer[0] != '0' || buffer[1] != 'x') return 0;
  for (int i = 2; i < 10; i++)
    if (!isxdigit((unsigned char)buffer[i])) return 0;
  return (unsigned)strtoul(buffer + 2, nullptr, 16);
}

// The pair of type and id selects which attributes are written. A pair with no branch adds nothing
// and yields an empty string, which sendControl() reports as a failed send.
char* NBUSXML::toXML() {
  // A node list names every node: it may grow to the largest message the bus
  // takes (past that the receiving listener would refuse it anyway). The
  // setting is read only for a list that passes the usual bound.
  const bool list = type == 2 && id == 2;
  Render r(list ? SIZE_MAX : NBUS_XML_MAX);
  const char* d = NBUS_XML_DECL;
  std::string n = esc(node);
  std::string b = esc(buffer);
  if (type == 0 && (id == 0 || id == 1 || id == 3)) {
    r.add("%s<nodebus type=\"%d\" id=\"%d\" node=\"%s\"/>", d, 0, id, n.c_str());
  } else if (type == 0 && id == 2) {
    r.add("%s<nodebus type=\"%d\" id=\"%d\"/>", d, 0, 2);
  } else if (type == 1 && (id == 0 || id == 1)) {
    r.add("%s<nodebus type=\"%d\" id=\"%d\" node=\"%s\"/>", d, 1, id, n.c_str());
  } else if (type == 1 && id == 2) {
    r.add("%s<nodebus type=\"%d\" id=\"%d\" node=\"%s\" syncid=\"%d\" buffer=\"%s\"/>", d, 1, 2,
          n.c_str(), syncid, b.c_str());
  } else if (type == 2 && id == 2) {
    r.add("%s<nodebus type=\"%d\" id=\"%d\" node=\"%s\" syncid=\"%d\" buffer=\"%s\">", d, 2, 2,
          n.c_str(), syncid, b.c_str());
    for (IXML* p = mChildren.next; p != &mChildren; p = p->next) r.addChild(p->toXML());
    r.add("</nodebus>");
  }
  // The list was collected without a limit, so the real one is applied here. With a maximum of
  // 4000, a list of 3000 characters is kept and one of 5000 becomes empty, never cut.
  if (list && r.size() > NBUS_XML_MAX) r.bound((size_t)nbus::maxMessageLength());
  return r.finish("nodebus");
}

// ---- ArgumentXML, CommandXML

ArgumentXML::ArgumentXML() : IXML(XML_ARGUMENT) {
  memset(name, 0, sizeof name);
  memset(value, 0, sizeof value);
}

char* ArgumentXML::toXML() {
  Render r;
  // An argument without a name is written without the attribute; parseCommand() reads a missing
  // attribute as an empty name, so it survives the round trip.
  if (name[0]) {
    r.add("<arg name=\"%s\">%s</arg>", esc(name).c_str(), esc(value).c_str());
  } else {
    r.add("<arg>%s</arg>", esc(value).c_str());
  }
  return r.finish("arg");
}

CommandXML::CommandXML() : IXML(XML_COMMAND), type(CMD_TYPE_NONE), argumentCount(0), time(0) {}

CommandXML::~CommandXML() { mArguments.deleteList(); }

// Both texts are copied and cut to their fields, so the caller's strings may be temporaries. The
// argument is freed with the command.
void CommandXML::addArgument(const char* n, const char* v) {
  ArgumentXML* a = new ArgumentXML;
  copyField(a->name, sizeof a->name, n);
  copyField(a->value, sizeof a->value, v);
  mArguments.append(a);
  argumentCount++;
}

std::vector<const ArgumentXML*> CommandXML::arguments() const {
  std::vector<const ArgumentXML*> out;
  for (const IXML* p = mArguments.next; p != &mArguments; p = p->next)
    out.push_back(static_cast<const ArgumentXML*>(p));
  return out;
}

char* CommandXML::render(bool full) {
  // Guards the table index below; a command whose type word was not recognised carries
  // CMD_TYPE_NONE and renders as empty text.
  if (type < 0 || type >= CMD_TYPE_NONE) return Render::empty();
  Render r;
  // An XML declaration may stand only at the very start of a document, so the short form is the
  // one nested inside events and test cases.
  if (full) {
    r.add("%s<command type=\"%s\">", NBUS_XML_DECL, CMD_STR_TABLE[type]);
  } else {
    r.add("<command type=\"%s\">", CMD_STR_TABLE[type]);
  }
  for (IXML* p = mArguments.next; p != &mArguments; p = p->next) r.addChild(p->toXML());
  r.add("</command>");
  return r.finish("command");
}

char* CommandXML::toXML() { return render(false); }
char* CommandXML::toFullXML() { return render(true); }

// ---- EventXML

EventXML::EventXML()
    : IXML(XML_EVENT), type(EVT_TYPE_NONE), format(0), length(0), id(2), res(0),
      command(nullptr) {}

EventXML::~EventXML() { delete command; }

char* EventXML::toXML() {
  Render r;
  const char* d = NBUS_XML_DECL;
  // A newly built event has id 2, which is out of range on purpose of this check: until an id of 0
  // or 1 is set, types 4 and 6 render as empty text.
  bool idOk = id == 0 || id == 1;
  bool formatOk = format >= 0 && format < 5;
  switch (type) {
    case 0: case 1: case 2:
      r.add("%s<event type=\"%s\"/>", d, EVT_STR_TABLE[type]);
      break;
    case 3: case 5: case 8:
      if (!formatOk) return Render::empty();
      r.add("%s<event type=\"%s\" format=\"%s\" length=\"%d\"/>", d, EVT_STR_TABLE[type],
            FORMAT_STR_TABLE[format], length);
      break;
    case 4:
      if (!idOk) return Render::empty();
      r.add("%s<event type=\"%s\" id=\"%s\"/>", d, EVT_STR_TABLE[type], ERROR_STR_TABLE[id]);
      break;
    case 6:
      if (!idOk) return Render::empty();
      r.add("%s<event type=\"%s\" id=\"%s\" res=\"%d\"/>", d, EVT_STR_TABLE[type],
            ERROR_STR_TABLE[id], res);
      break;
    case 7:
      r.add("%s<event type=\"%s\" res=\"%d\">", d, EVT_STR_TABLE[type], res);
      // A command with an unknown type adds an empty string here, leaving an event element without
      // a child.
      if (command) r.addChild(command->toXML());
      r.add("</event>");
      break;
    default:
      return Render::empty();
  }
  return r.finish("event");
}

// ---- TestCaseXML

TestCaseXML::TestCaseXML() : IXML(XML_TESTCASE), id(0), repeat(0), commandCount(0) {}

TestCaseXML::~TestCaseXML() { mCommands.deleteList(); }

// Takes ownership: the command is deleted with the test case and must not be freed by the caller.
// Null is ignored and not counted.
void TestCaseXML::addCommand(CommandXML* command) {
  if (!command) return;
  mCommands.append(command);
  commandCount++;
}

std::vector<const CommandXML*> TestCaseXML::commands() const {
  std::vector<const CommandXML*> out;
  for (const IXML* p = mCommands.next; p != &mCommands; p = p->next)
    out.push_back(static_cast<const CommandXML*>(p));
  return out;
}

char* TestCaseXML::toXML() {
  Render r;
  r.add("%s<testcase id=\"%d\" repeat=\"%d\">", NBUS_XML_DECL, id, repeat);
  for (IXML* p = mCommands.next; p != &mCommands; p = p->next) r.addChild(p->toXML());
  r.add("</testcase>");
  return r.finish("testcase");
}

// ---- parser

namespace {

pthread_mutex_t gInitLock = PTHREAD_MUTEX_INITIALIZER;
bool gInitDone = false;

std::string trimmed(const xmlChar* s) {
  if (!s) return std::string();
  std::string t(reinterpret_cast<const char*>(s));
  size_t a = t.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return std::string();
  size_t b = t.find_last_not_of(" \t\r\n\f\v");
  return t.substr(a, b - a + 1);
}

// Returns false and leaves *out alone when the attribute is missing, which lets a caller tell
// missing from empty. The libxml2 copy is released here after trimming.
bool attr(xmlNodePtr node, const char* name, std::string* out) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!v) return false;
  *out = trimmed(v);
  xmlFree(v);
  return true;
}

std::string attrText(xmlNodePtr node, const char* name) {
  std::string s;
  attr(node, name, &s);
  return s;
}

// Text without leading digits gives 0, trailing text is ignored ("12ab" is 12), and values outside
// int are clamped, so "3000000000" becomes INT_MAX.
int toNumber(const std::string& s) {
  char* end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  if (end == s.c_str()) return 0;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return (int)v;
}

int attrNumber(xmlNodePtr node, const char* name) { return toNumber(attrText(node, name)); }

std::string content(xmlNodePtr node) {
  xmlChar* c = xmlNodeGetContent(node);
  std::string s = trimmed(c);
  if (c) xmlFree(c);
  return s;
}

// The element check skips the whitespace text nodes and comments that libxml2 keeps between
// elements. Null is simply no match.
bool named(xmlNodePtr node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

int lookup(const char* const* table, int n, const std::string& word, int none) {
  for (int i = 0; i < n; i++)
    if (word == table[i]) return i;
  return none;
}

// The parsers below throw std::bad_alloc without memory; what they made
// is freed on the way out.
CommandXML* parseCommand(xmlNodePtr element) {
  if (!element) return nullptr;
  std::unique_ptr<CommandXML> c(new CommandXML);
  c->type = lookup(CMD_STR_TABLE, 22, attrText(element, "type"), CMD_TYPE_NONE);
  c->time = attrNumber(element, "time");
  for (xmlNodePtr a = element->children; a; a = a->next)
    if (named(a, "arg")) c->addArgument(attrText(a, "name").c_str(), content(a).c_str());
  return c.release();
}

TestCaseXML* parseTestCase(xmlNodePtr element) {
  if (!element) return nullptr;
  std::unique_ptr<TestCaseXML> t(new TestCaseXML);
  t->id = attrNumber(element, "id");
  t->repeat = attrNumber(element, "repeat");
  // Only the first command element is taken; any later ones are ignored.
  for (xmlNodePtr c = element->children; c; c = c->next) {
    if (named(c, "command")) {
      t->addCommand(parseCommand(c));
      break;
    }
  }
  return t.release();
}

NBUSXML* parseNodeBus(xmlNodePtr root) {
  std::unique_ptr<NBUSXML> x(new NBUSXML);
  x->type = attrNumber(root, "type");
  x->id = attrNumber(root, "id");
  std::string s;
  // Without the attribute syncid keeps the constructor's -1, whereas the other numbers become 0
  // when missing.
  if (attr(root, "syncid", &s)) x->syncid = toNumber(s);
  x->port = attrNumber(root, "port");
  copyField(x->ip, sizeof x->ip, attrText(root, "ip").c_str());
  copyField(x->node, sizeof x->node, attrText(root, "node").c_str());
  copyField(x->buffer, sizeof x->buffer, attrText(root, "buffer").c_str());
  for (xmlNodePtr c = root->children; c; c = c->next)
    if (named(c, "node")) x->addNode(content(c).c_str());
  return x.release();
}

EventXML* parseEvent(xmlNodePtr root) {
  std::unique_ptr<EventXML> e(new EventXML);
  e->type = lookup(EVT_STR_TABLE, 9, attrText(root, "type"), EVT_TYPE_NONE);
  // A missing or unknown format becomes 0, "JSON", so a parsed event passes the format check in
  // toXML().
  e->format = lookup(FORMAT_STR_TABLE, 5, attrText(root, "format"), 0);
  e->length = attrNumber(root, "length");
  e->res = attrNumber(root, "res");
  std::string id = attrText(root, "id");
  // Accepts the word or a number. A missing id becomes 0 through toNumber(), not the constructor's
  // 2, so it reads as "SYS".
  e->id = id == "SYS" ? 0 : id == "CMD" ? 1 : toNumber(id);
  for (xmlNodePtr c = root->children; c; c = c->next) {
    if (named(c, "command")) {
      e->command = parseCommand(c);
      break;
    }
  }
  return e.release();
}

// Keeps std::bad_alloc from leaving the public parser methods: the caller sees null, the same
// result as for a document that could not be used.
template <typename T>
T* orNull(T* (*parse)(xmlNodePtr), xmlNodePtr element) {
  try {
    return parse(element);
  } catch (const std::bad_alloc&) {
    ALOGW("no memory to parse a control document");
    return nullptr;
  }
}

}  // namespace

// Each call returns a new object that the caller owns, or null without memory; only the libxml2
// set-up is shared, and the lock makes it run once even when threads arrive together.
XMLParser* XMLParser::getInstance() {
  pthread_mutex_lock(&gInitLock);
  if (!gInitDone) {
    xmlInitParser();
    gInitDone = true;
  }
  pthread_mutex_unlock(&gInitLock);
  return new (std::nothrow) XMLParser;
}

IXML* XMLParser::parseXML(const char* data, int length) {
  if (!data || length <= 0) return nullptr;
  // Control documents never carry a DTD: nothing is loaded or substituted,
  // and no parser message reaches the console.
  xmlDocPtr doc = xmlReadMemory(data, length, "xml.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return nullptr;
  IXML* result = nullptr;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  // A DOCTYPE gives the document an internal subset, so a document with one returns null even if
  // it is well formed. An unknown root element also returns null.
  if (root && !doc->intSubset && !doc->extSubset) {
    if (named(root, "nodebus")) {
      result = orNull(parseNodeBus, root);
    } else if (named(root, "event")) {
      result = orNull(parseEvent, root);
    } else if (named(root, "command")) {
      result = orNull(parseCommand, root);
    } else if (named(root, "testcase")) {
      result = orNull(parseTestCase, root);
    }
  }
  // The parsed objects hold copies of their texts and no pointers into the tree, so it can be
  // freed before the result is returned.
  xmlFreeDoc(doc);
  return result;
}

// The document argument is not used, and the element stays the caller's. A null element gives
// null.
CommandXML* XMLParser::parseCommandXml(_xmlDoc*, _xmlNode* element) {
  return orNull(parseCommand, element);
}

TestCaseXML* XMLParser::parseTestCaseXML(_xmlDoc*, _xmlNode* element) {
  return orNull(parseTestCase, element);
}
