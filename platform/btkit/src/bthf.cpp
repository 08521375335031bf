// Hands-free profile of the kit: layouts, the fake hands-free task with its
// phone side for tests and the bench, the result parsers, the HCI SCO
// handlers and the transport's SCO channel (recorded).
#include <hu/charset.h>
#include <ovk/bthf.h>
#include <ovk/kittest.h>

#include <log/log.h>
#include <strings.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kit_internal.h"

#undef LOG_TAG
// Plays the hands-free task and the phone behind it. The KitHf helpers post PhoneMsg records to
// the task's queue, and the task turns them into connection records, upstream messages or lines
// for the AT result dispatcher. Application requests go through the same queue; one that waits for
// a final result is noted as pending on its connection, and OvkBtHfAtParseFinal later turns it
// into its confirm. The parsers find their connection through instance->current, which is set just
// while a line is dispatched. SCO handlers and sent packets live in globals under g_scoMu.
#define LOG_TAG "ovk_bthf"

#pragma weak HfAtResultDispatch

namespace ovk::kit {
namespace {

#define PLAIN KIT_PLAIN
// Struct size and embedded block of a message, by class and type. Several types share one struct,
// such as 0x000c and 0x000d with OvkBtHfPrim0006. Type 0x0003 is the one row that is not plain: it
// gives the offsets of its entries pointer and size field. Connection manager rows sit here too,
// so a lookup has to compare the class as well: a hands-free 0x001e must not find the row of
// OvkBtCmPrim001e.
const KitLayout kHfLayouts[] = {
    PLAIN(OVK_BT_HF_PRIM, 0x0000, OvkBtHfPrim0000),
    PLAIN(OVK_BT_HF_PRIM, 0x0001, OvkBtHfPrim0001),
    {OVK_BT_HF_PRIM, 0x0003, sizeof(OvkBtHfPrim0003), (int16_t)offsetof(OvkBtHfPrim0003, entries),
     offsetof(OvkBtHfPrim0003, size), 2, 1},
    PLAIN(OVK_BT_HF_PRIM, 0x0004, OvkBtHfPrim0004),
    PLAIN(OVK_BT_HF_PRIM, 0x0005, OvkBtHfPrim0005),
    PLAIN(OVK_BT_HF_PRIM, 0x0006, OvkBtHfPrim0006),
    PLAIN(OVK_BT_HF_PRIM, 0x0007, OvkBtHfPrim0007),
    PLAIN(OVK_BT_HF_PRIM, 0x0008, OvkBtHfPrim0008),
    PLAIN(OVK_BT_HF_PRIM, 0x0009, OvkBtHfPrim0009),
    PLAIN(OVK_BT_HF_PRIM, 0x000b, OvkBtHfPrim000b),
    PLAIN(OVK_BT_HF_PRIM, 0x000c, OvkBtHfPrim0006),
    PLAIN(OVK_BT_HF_PRIM, 0x000d, OvkBtHfPrim0006),
    PLAIN(OVK_BT_HF_PRIM, 0x0012, OvkBtHfPrim0012),
    PLAIN(OVK_BT_HF_PRIM, 0x0015, OvkBtHfPrim0012),
    PLAIN(OVK_BT_HF_PRIM, 0x0016, OvkBtHfPrim0012),
    PLAIN(OVK_BT_HF_PRIM, 0x0017, OvkBtHfPrim0012),
    PLAIN(OVK_BT_HF_PRIM, 0x0018, OvkBtHfPrim0018),
    PLAIN(OVK_BT_HF_PRIM, 0x0019, OvkBtHfPrim0006),
    PLAIN(OVK_BT_HF_PRIM, 0x001a, OvkBtHfPrim0006),
    PLAIN(OVK_BT_HF_PRIM, 0x001b, OvkBtHfPrim001b),
    PLAIN(OVK_BT_HF_PRIM, 0x001c, OvkBtHfPrim001c),
    PLAIN(OVK_BT_HF_PRIM, 0x001d, OvkBtHfPrim001d),
    PLAIN(OVK_BT_HF_PRIM, 0x0026, OvkBtHfPrim0026),
    PLAIN(OVK_BT_HF_PRIM, 0x8000, OvkBtHfPrim8000),
    PLAIN(OVK_BT_HF_PRIM, 0x8006, OvkBtHfPrim8006),
    PLAIN(OVK_BT_HF_PRIM, 0x8007, OvkBtHfPrim8006),
    PLAIN(OVK_BT_HF_PRIM, 0x8008, OvkBtHfPrim8008),
    PLAIN(OVK_BT_HF_PRIM, 0x8009, OvkBtHfPrim8008),
    PLAIN(OVK_BT_HF_PRIM, 0x800a, OvkBtHfPrim800a),
    PLAIN(OVK_BT_HF_PRIM, 0x800b, OvkBtHfPrim800a),
    PLAIN(OVK_BT_HF_PRIM, 0x800c, OvkBtHfPrim800c),
    PLAIN(OVK_BT_HF_PRIM, 0x800d, OvkBtHfPrim800d),
    PLAIN(OVK_BT_HF_PRIM, 0x800e, OvkBtHfPrim800a),
    PLAIN(OVK_BT_HF_PRIM, 0x800f, OvkBtHfPrim800f),
    PLAIN(OVK_BT_HF_PRIM, 0x8011, OvkBtHfPrim8011),
    PLAIN(OVK_BT_HF_PRIM, 0x8012, OvkBtHfPrim8012),
    PLAIN(OVK_BT_HF_PRIM, 0x8013, OvkBtHfPrim8013),
    PLAIN(OVK_BT_HF_PRIM, 0x8014, OvkBtHfPrim8012),
    PLAIN(OVK_BT_HF_PRIM, 0x8015, OvkBtHfPrim8013),
    PLAIN(OVK_BT_HF_PRIM, 0x801a, OvkBtHfPrim8013),
    PLAIN(OVK_BT_HF_PRIM, 0x801e, OvkBtHfPrim801e),
    PLAIN(OVK_BT_HF_PRIM, 0x8020, OvkBtHfPrim8013),
    PLAIN(OVK_BT_HF_PRIM, 0x8021, OvkBtHfPrim801e),
    PLAIN(OVK_BT_HF_PRIM, 0x8022, OvkBtHfPrim8013),
    PLAIN(OVK_BT_HF_PRIM, 0x8023, OvkBtHfPrim801e),
    PLAIN(OVK_BT_HF_PRIM, 0x8024, OvkBtHfPrim8013),
    PLAIN(OVK_BT_HF_PRIM, 0x8025, OvkBtHfPrim8013),
    PLAIN(OVK_BT_HF_PRIM, 0x8026, OvkBtHfPrim8013),
    PLAIN(OVK_BT_HF_PRIM, 0x8027, OvkBtHfPrim800c),
    PLAIN(OVK_BT_HF_PRIM, 0x8028, OvkBtHfPrim8013),
    PLAIN(OVK_BT_HF_PRIM, 0x8029, OvkBtHfPrim8012),
    PLAIN(OVK_BT_HF_PRIM, 0x802a, OvkBtHfPrim8013),
    PLAIN(OVK_BT_HF_PRIM, 0x802b, OvkBtHfPrim800c),
    PLAIN(OVK_BT_HF_PRIM, 0x802c, OvkBtHfPrim8012),
    PLAIN(OVK_BT_HF_PRIM, 0x802d, OvkBtHfPrim8012),
    PLAIN(OVK_BT_HF_PRIM, 0x8032, OvkBtHfPrim801e),
    PLAIN(OVK_BT_CM_PRIM, 0x001e, OvkBtCmPrim001e),
    PLAIN(OVK_BT_CM_PRIM, 0x0120, OvkBtCmPrim0120),
    PLAIN(OVK_BT_CM_PRIM, 0x0121, OvkBtCmPrim0121),
    PLAIN(OVK_BT_CM_PRIM, 0x0123, OvkBtCmPrim0123),
    PLAIN(OVK_BT_CM_PRIM, 0x8706, OvkBtCmPrim8706),
};
#undef PLAIN

// Row for a type with a single string pointer; rows with two are written out in the table.
#define TEXT1(type, T, f) {OVK_BT_HF_PRIM, type, 1, {(int16_t)offsetof(T, f)}}
// Where the string pointers lie inside a message. A type that gains a string field needs a row
// here, or FindHfTexts returns null for it.
const KitTexts kHfTexts[] = {
    TEXT1(0x0018, OvkBtHfPrim0018, number),
    TEXT1(0x001c, OvkBtHfPrim001c, text),
    {OVK_BT_HF_PRIM, 0x8006, 2,
     {(int16_t)offsetof(OvkBtHfPrim8006, indicators), (int16_t)offsetof(OvkBtHfPrim8006, values)}},
    {OVK_BT_HF_PRIM, 0x8007, 2,
     {(int16_t)offsetof(OvkBtHfPrim8006, indicators), (int16_t)offsetof(OvkBtHfPrim8006, values)}},
    TEXT1(0x800f, OvkBtHfPrim800f, name),
    TEXT1(0x8011, OvkBtHfPrim8011, text),
    TEXT1(0x8012, OvkBtHfPrim8012, text),
    TEXT1(0x8014, OvkBtHfPrim8012, text),
    TEXT1(0x8029, OvkBtHfPrim8012, text),
    TEXT1(0x802c, OvkBtHfPrim8012, text),
    TEXT1(0x802d, OvkBtHfPrim8012, text),
};
#undef TEXT1

// Phone-side messages to the fake task (kit-internal class).
constexpr uint16_t kPhoneClass = 0x0611;
// Values start at 1 because NewPhoneMsg leaves the type 0 until PhoneSend sets it; a 0 would pass
// through PhoneMessage without effect.
enum PhoneKind : uint16_t { kConnect = 1, kDisconnect, kLine, kMode, kConnState, kSco };
// One record serves the six kinds; a builder fills what its kind needs and the rest stays zero.
// The record owns its four pointers, so code that hands one on must null it here before
// FreePhoneMsg runs.
struct PhoneMsg {
  uint16_t type;
  uint32_t connection;
  OvkBdAddr addr;
  // A set confirm makes the upstream message 0x8007 or 0x8009 instead of 0x8006 or 0x8008.
  uint8_t hfp, confirm, flags, state;
  uint16_t version, handle;
  uint32_t features, mode, length;
  char* indicators;
  char* values;
  // Not terminated; length gives its bytes, framing included.
  char* line;
  // Two handle bytes, a length byte, then the data.
  uint8_t* packet;
};

// Guards the two containers below. It is not held while a handler runs.
std::mutex g_scoMu;
// Keyed by the low 12 bits of the handle; register, unregister and delivery mask alike, or they
// would miss each other.
std::map<uint16_t, OvkHciScoHandler> g_scoHandlers;
// Whole packets in sending order, with their three header bytes.
std::vector<std::vector<uint8_t>> g_scoSent;

// Makes a zeroed message with its type set. No constructor runs, so T must be a plain struct with
// a type field. The memory comes from OvkMemAlloc and belongs to the caller until it is put in a
// queue or freed.
template <class T>
T* NewMsg(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(m, 0, sizeof(T));
  m->type = type;
  return m;
}

// CR and LF count as blanks, so the framing around a phone's line is skipped along with spaces.
bool Blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// A set whose strings read as UTF-8: the line is repaired whole.
bool Utf8Like(const char* set) {
  // The name is empty from the connect on, as PhoneConnect zeroes the record, until a set is
  // chosen. IRA is plain ASCII, which reads the same as UTF-8.
  return !set[0] || !strcasecmp(set, "UTF-8") || !strcasecmp(set, "IRA");
}

// A phone's line (a caller's name, an operator) as characters: bytes that
// are none become U+FFFD; the strings between double quotes come in the
// selected set, the rest of the line (tokens, numbers, commas) in IRA.
std::string AtText(const char* set, const char* t, uint32_t n) {
  // A null text gives an empty view whatever n says.
  std::string_view line(t ? t : "", t ? n : 0);
  if (Utf8Like(set)) return hu::utf8_fix_field(line);
  std::string out;
  // Each round copies the part before a quote and then the quoted string. With "Bob",129 the first
  // round finds quotes at 0 and 4, converts Bob and sets i to 5; the second finds no quote,
  // appends ,129 and ends. The test allows i == size, which happens when the line ends in a quote;
  // substr accepts that position and gives an empty part.
  for (size_t i = 0; i <= line.size();) {
    const size_t open = line.find('"', i);
    out += hu::utf8_fix_field(line.substr(i, open == std::string_view::npos ? std::string_view::npos
                                                                            : open - i));
    if (open == std::string_view::npos) break;
    // Without a closing quote the string runs to the end of the line, and no quote is added to the
    // result.
    const size_t close = line.find('"', open + 1);
    const std::string_view text = line.substr(
        open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    out += '"';
    // Conversion comes first because these bytes are in the phone's set; the repair works on the
    // UTF-8 that comes out.
    out += hu::utf8_fix_field(hu::at_charset_to_utf8(set, text));
    if (close == std::string_view::npos) break;
    out += '"';
    i = close + 1;
  }
  return out;
}

// The set named by a quoted (or bare) value at p: "8859-1", UCS2.
void TakeCharset(const char* p, const char* end, char (&out)[16]) {
  while (p < end && Blank(*p)) p++;
  const bool quoted = p < end && *p == '"';
  if (quoted) p++;
  size_t n = 0;
  // Collected aside so that out keeps its old value when no name is found.
  char name[16];
  // Takes at most 15 characters, leaving room for the terminator. It ends at a quote, comma,
  // semicolon or blank, so a bare UCS2 followed by CR LF gives UCS2.
  while (p < end && n < sizeof name - 1 && *p != '"' && *p != ',' && *p != ';' && !Blank(*p))
    name[n++] = *p++;
  name[n] = 0;
  if (n == 0 || name[0] == '?') return;  // a question, no set
  memcpy(out, name, n + 1);
}

// The value after prefix (letters without case, blanks before it skipped);
// null when the text does not start with it.
const char* After(const char* t, const char* end, const char* prefix) {
  while (t < end && Blank(*t)) t++;
  size_t k = strlen(prefix);
  // The length is checked first because a phone's line has no terminator to stop the comparison.
  if ((size_t)(end - t) < k || strncasecmp(t, prefix, k) != 0) return nullptr;
  return t + k;
}

// A set chosen for the phone's strings that cannot be converted is said
// once, as it is chosen; its strings are then read as UTF-8.
void ReportCharset(const char* set) {
  bool known = true;
  // Zero bytes are converted just to learn, through known, whether the set is supported.
  if (!Utf8Like(set)) hu::at_charset_to_utf8(set, "", 0, &known);
  if (!known) ALOGW("character set %s not converted: its strings are read as UTF-8", set);
}

// AT+CSCS="set" sent to the phone: its strings come in that set from now
// on, unless it answers ERROR.
void NoteCharsetCommand(OvkBtHfConnection* c, const char* text) {
  // Changes the set as soon as the command passes the task, without waiting for the answer.
  // OvkBtHfAtParseFinal undoes the change if the command fails.
  if (!text) return;
  const char* end = text + strlen(text);
  const char* v = After(text, end, "AT+CSCS=");
  if (!v) return;
  char set[16] = "";
  TakeCharset(v, end, set);
  // Still empty after a question such as AT+CSCS=?, which must not change the set.
  if (!set[0]) return;
  // The old set has to be saved before it is overwritten, since a failed command restores it from
  // here.
  memcpy(c->charsetBefore, c->charset, sizeof c->charset);
  memcpy(c->charset, set, sizeof set);
  // Marks that the pending 0x001C request changed the set; other text commands use the same type
  // and must not trigger a restore.
  c->charsetAsked = 1;
  ReportCharset(c->charset);
}

// Frees what is still attached, then the record. Pointers moved into another message must be null
// by now, or their new owner would hold freed memory.
void FreePhoneMsg(PhoneMsg* m) {
  OvkMemFree(m->indicators);
  OvkMemFree(m->values);
  OvkMemFree(m->line);
  OvkMemFree(m->packet);
  OvkMemFree(m);
}

// The used flag must be tested too, because a disconnect clears just that flag and leaves the old
// number in the record. The pointer leads into the instance's own array and must not be freed.
OvkBtHfConnection* FindConnection(OvkBtHfInstance* inst, uint32_t id) {
  for (auto& c : inst->connections)
    if (c.used && c.connection == id) return &c;
  return nullptr;
}

// The names of the phone's indicator list, in order ("(\"name\",(...))," entries).
void TakeIndicators(OvkBtHfConnection* c, const char* list) {
  // Reset first, so a null list leaves the connection with no names. From
  // ("service",(0,1)),("call",(0,1)) the names service and call go to slots 0 and 1, which the
  // phone later calls 1 and 2.
  c->indicatorCount = 0;
  if (!list) return;
  const char* p = list;
  while (c->indicatorCount < OVK_BT_HF_MAX_INDICATORS) {
    const char* open = strchr(p, '"');
    if (!open) break;
    const char* close = strchr(open + 1, '"');
    // An unpaired quote ends the list; the names before it stay.
    if (!close) break;
    size_t n = (size_t)(close - open - 1);
    // A name too long for its slot is cut, keeping room for the terminator.
    if (n >= sizeof c->indicators[0]) n = sizeof c->indicators[0] - 1;
    memcpy(c->indicators[c->indicatorCount], open + 1, n);
    c->indicators[c->indicatorCount][n] = 0;
    c->indicatorCount++;
    // Continuing behind the closing quote keeps the pairs in step; otherwise it would be taken for
    // the next opening one.
    p = close + 1;
  }
}

void PhoneConnect(OvkBtHfInstance* inst, PhoneMsg* m) {
  OvkBtHfConnection* c = FindConnection(inst, m->connection);
  // A record with the same number is reused; otherwise the first free one is taken. Once c is set,
  // the remaining rounds change nothing.
  for (auto& x : inst->connections)
    if (!c && !x.used) c = &x;
  if (!c) {
    ALOGE("phone connect %u: no free connection", m->connection);
    return;
  }
  // A reused record still holds the pending request, character set and call list state of its last
  // use; none of that may reach the new connection.
  memset(c, 0, sizeof *c);
  c->used = 1;
  c->connection = m->connection;
  c->addr = m->addr;
  // Starting values; KitHfConnectionState can replace both later.
  c->flags = 1;
  c->state = 8;
  // Has to run before the list moves into the upstream message and m->indicators becomes null.
  TakeIndicators(c, m->indicators);
  auto* e = NewMsg<OvkBtHfPrim8006>(m->confirm ? 0x8007 : 0x8006);
  e->connection = m->connection;
  e->features = m->features;
  e->addr = m->addr;
  e->hfp = m->hfp;
  e->indicators = m->indicators;
  e->values = m->values;
  // The upstream message owns both strings now. Left in m, they would be freed by FreePhoneMsg
  // while the message still points to them.
  m->indicators = m->values = nullptr;
  e->version = m->version;
  e->supplier = 0x0010;
  OvkBtHfSendUpstream(inst, e);
}

void PhoneLine(OvkBtHfInstance* inst, PhoneMsg* m) {
  OvkBtHfConnection* c = FindConnection(inst, m->connection);
  if (!c) {
    ALOGW("line for unknown connection %u dropped", m->connection);
    return;
  }
  // The symbol is weak: its address is null in a program that links no definition, and calling it
  // would crash.
  if (!HfAtResultDispatch) {
    ALOGE("no AT result dispatcher: line dropped");
    return;
  }
  // The set the phone says its strings come in (its answer to AT+CSCS?).
  if (const char* v = After(m->line, m->line + m->length, "+CSCS:")) {
    // Compared below, so an answer that repeats the current set is not reported again.
    char before[sizeof c->charset];
    memcpy(before, c->charset, sizeof before);
    TakeCharset(v, m->line + m->length, c->charset);
    if (strcmp(before, c->charset) != 0) ReportCharset(c->charset);
  }
  // The parsers called by the dispatcher read their connection from here. Cleared afterwards, it
  // makes a parser called outside a line return 0.
  inst->current = c;
  HfAtResultDispatch(inst, m->line, m->length);
  inst->current = nullptr;
}

// Carries out one phone message. The caller frees m afterwards, so a case that gives away one of
// its pointers must null it.
void PhoneMessage(OvkBtHfInstance* inst, PhoneMsg* m) {
  switch (m->type) {
    case kConnect:
      PhoneConnect(inst, m);
      break;
    case kDisconnect: {
      OvkBtHfConnection* c = FindConnection(inst, m->connection);
      // Just marks the slot free. The upstream message goes out even when no record has this
      // number.
      if (c) c->used = 0;
      auto* e = NewMsg<OvkBtHfPrim8008>(m->confirm ? 0x8009 : 0x8008);
      e->connection = m->connection;
      e->supplier = 0x0010;
      OvkBtHfSendUpstream(inst, e);
      break;
    }
    case kLine:
      PhoneLine(inst, m);
      break;
    case kMode:
      // Belongs to the whole instance, so the connection number in the message is not used.
      inst->mode = m->mode;
      break;
    case kConnState:
      if (OvkBtHfConnection* c = FindConnection(inst, m->connection)) {
        c->flags = m->flags;
        c->state = m->state;
      }
      break;
    case kSco: {
      // Little-endian, with the top four bits dropped: bytes 0x2A 0x01 give handle 0x012A.
      uint16_t handle = (uint16_t)((m->packet[0] | m->packet[1] << 8) & 0x0FFF);
      OvkHciScoHandler h = nullptr;
      {
        // The handler is copied under the lock and called after it is released. A handler that
        // registers or unregisters takes this mutex again, and a std::mutex must not be locked
        // twice by one thread.
        std::lock_guard<std::mutex> lock(g_scoMu);
        auto it = g_scoHandlers.find(handle);
        if (it != g_scoHandlers.end()) h = it->second;
      }
      if (h) {
        h(m->packet);  // handed over
        // The handler owns the packet now; without this FreePhoneMsg would free it a second time.
        // With no handler it stays in m and is freed there.
        m->packet = nullptr;
      }
      break;
    }
  }
}

// Requests that wait for the phone's final result, and the confirm that ends them.
uint16_t ConfirmOf(uint16_t request) {
  switch (request) {
    case 0x000B: return 0x8011;
    case 0x000C: return 0x8013;
    case 0x000D: return 0x8015;
    case 0x0012: return 0x801A;
    case 0x0016: return 0x8020;
    case 0x0017: return 0x8022;
    case 0x0018: return 0x8024;
    case 0x0019: return 0x8025;
    case 0x001A: return 0x8026;
    case 0x001B: return 0x8028;
    case 0x001C: return 0x802A;
    case 0x0015: return 0xFFFF;  // no confirm of its own
    default: return 0;
  }
}

// Sets the kind and passes the record to the task's queue, which owns it from here on. Nothing
// takes effect until the task runs, so a test that reads state right after a KitHf call may still
// see the old one.
void PhoneSend(uint16_t type, PhoneMsg* m) {
  m->type = type;
  uint16_t q = ovk::test::KitQueueOf("OVK_BT_HF");
  OvkSchedMessagePut(q, kPhoneClass, m);
}

PhoneMsg* NewPhoneMsg(uint32_t connection) {
  auto* m = NewMsg<PhoneMsg>(0);
  m->connection = connection;
  return m;
}

}  // namespace

// Null for a pair without a row. The first match wins, so a second row for the same pair would
// have no effect.
const KitLayout* FindHfLayout(uint16_t primClass, uint16_t type) {
  for (const auto& l : kHfLayouts)
    if (l.primClass == primClass && l.type == type) return &l;
  return nullptr;
}

const KitTexts* FindHfTexts(uint16_t primClass, uint16_t type) {
  for (const auto& t : kHfTexts)
    if (t.primClass == primClass && t.type == type) return &t;
  return nullptr;
}

// Clears the handlers as well as the recorded packets. The task instance and its connections are
// not touched.
void ResetHfRecords() {
  std::lock_guard<std::mutex> lock(g_scoMu);
  g_scoHandlers.clear();
  g_scoSent.clear();
}

}  // namespace ovk::kit

using ovk::kit::NewMsg;

// Just builds the message; sending it is left to the caller.
extern "C" void* OvkBtCmPrim001eNew(uint16_t queue, uint8_t a, uint8_t b, uint16_t c, uint8_t d) {
  auto* m = NewMsg<OvkBtCmPrim001e>(0x001e);
  m->queue = queue;
  m->a = a;
  m->b = b;
  m->c = c;
  m->d = d;
  return m;
}

// Returns a terminated copy that the caller owns. A null connection has no chosen set, so its text
// is read as UTF-8. The input needs no terminator, because length bounds it.
extern "C" char* OvkBtHfAtText(const OvkBtHfConnection* c, const char* text, uint32_t length) {
  const std::string t = ovk::kit::AtText(c ? c->charset : "", text, length);
  char* s = static_cast<char*>(OvkMemAlloc(t.size() + 1));
  memcpy(s, t.c_str(), t.size() + 1);
  return s;
}

// Hands the message to the application's queue, and its ownership with it. Until the application
// has sent its 0x0000 request that queue is OVK_SCHED_QUEUE_NONE.
extern "C" void OvkBtHfSendUpstream(OvkBtHfInstance* instance, void* message) {
  OvkSchedMessagePut(instance ? instance->appQueue : OVK_SCHED_QUEUE_NONE, OVK_BT_HF_PRIM,
                     message);
}

// ---- parsers ------------------------------------------------------------------------
namespace {
bool Blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }
// Digits at *i (blanks before them skipped); false when there are none.
bool Number(const char* t, uint32_t n, uint32_t* i, uint32_t* out) {
  while (*i < n && Blank(t[*i])) (*i)++;
  // Starts behind the blanks, so blanks alone do not count as a number. The bound of 100000 lets
  // in six digits at most when there are no leading zeros and prevents overflow: 1234567 gives
  // 123456 and leaves *i on the 7.
  uint32_t v = 0, start = *i;
  while (*i < n && t[*i] >= '0' && t[*i] <= '9' && v < 100000) v = v * 10 + (uint32_t)(t[(*i)++] - '0');
  *out = v;
  return *i > start;
}
// The text without the line framing at its end.
uint32_t Trimmed(const char* t, uint32_t n) {
  while (n && Blank(t[n - 1])) n--;
  return n;
}
uint32_t ConnId(OvkBtHfInstance* inst) { return inst && inst->current ? inst->current->connection : 0; }
// Sends the rest of a line upstream as converted text. Callers must have checked inst and
// inst->current, which is read here without a test. The 1 is the parser's answer that the line was
// taken.
int SendText(OvkBtHfInstance* inst, uint16_t type, const char* t, uint32_t n) {
  auto* e = NewMsg<OvkBtHfPrim8012>(type);
  e->connection = ConnId(inst);
  e->text = OvkBtHfAtText(inst->current, t, Trimmed(t, n));
  OvkBtHfSendUpstream(inst, e);
  return 1;
}
}  // namespace

// Turns an index and value into a named indicator. With the names service and call, the text "
// 2,1" gives index 2 and value 1, so call goes upstream with 1. Anything malformed returns 0 and
// sends nothing.
extern "C" int OvkBtHfAtParseIndicator(OvkBtHfInstance* inst, const char* t, uint32_t n, uint8_t) {
  if (!inst || !inst->current || !t) return 0;
  uint32_t i = 0, index, value;
  if (!Number(t, n, &i, &index)) return 0;
  while (i < n && Blank(t[i])) i++;
  if (i >= n || t[i] != ',') return 0;
  i++;
  if (!Number(t, n, &i, &value)) return 0;
  OvkBtHfConnection* c = inst->current;
  // The phone counts from 1, so 0 is refused before index - 1 could wrap around. Indexes beyond
  // the names stored at connect are refused too.
  if (index < 1 || index > c->indicatorCount) return 0;
  auto* e = NewMsg<OvkBtHfPrim800f>(0x800F);
  e->connection = c->connection;
  // Copied because the message is read later, when the connection record may already hold another
  // phone's names.
  e->name = OvkStrDup(c->indicators[index - 1]);
  // Limited rather than cast alone: 300 becomes 255, where a bare cast would give 44.
  e->value = (uint8_t)(value > 255 ? 255 : value);
  OvkBtHfSendUpstream(inst, e);
  return 1;
}

extern "C" int OvkBtHfAtParseRing(OvkBtHfInstance* inst, const char*, uint32_t, uint8_t) {
  if (!inst || !inst->current) return 0;
  auto* e = NewMsg<OvkBtHfPrim800c>(0x802B);
  e->connection = inst->current->connection;
  OvkBtHfSendUpstream(inst, e);
  return 1;
}

// This parser and the next two differ in the message type alone. The text goes upstream converted
// but not split, so taking the fields apart is the receiver's work.
extern "C" int OvkBtHfAtParseClip(OvkBtHfInstance* inst, const char* t, uint32_t n, uint8_t) {
  return inst && inst->current && t ? SendText(inst, 0x802C, t, n) : 0;
}
extern "C" int OvkBtHfAtParseCcwa(OvkBtHfInstance* inst, const char* t, uint32_t n, uint8_t) {
  return inst && inst->current && t ? SendText(inst, 0x802D, t, n) : 0;
}
// One message per call entry. The end of the list comes separately, as the confirm for request
// 0x000D.
extern "C" int OvkBtHfAtParseClcc(OvkBtHfInstance* inst, const char* t, uint32_t n, uint8_t) {
  return inst && inst->current && t ? SendText(inst, 0x8014, t, n) : 0;
}

extern "C" int OvkBtHfAtParseBsir(OvkBtHfInstance* inst, const char* t, uint32_t n, uint8_t) {
  if (!inst || !inst->current || !t) return 0;
  uint32_t i = 0, v;
  if (!Number(t, n, &i, &v)) return 0;
  auto* e = NewMsg<OvkBtHfPrim801e>(0x801E);
  e->connection = inst->current->connection;
  // Any value other than zero counts as 1.
  e->value = v ? 1 : 0;
  OvkBtHfSendUpstream(inst, e);
  return 1;
}

// Ends the connection's pending request and sends its confirm. Result id 50 gives code 0xFFFF, id
// 26 takes its code from the text, and other ids give 0.
extern "C" int OvkBtHfAtParseFinal(OvkBtHfInstance* inst, const char* t, uint32_t n,
                                   uint8_t resultId) {
  if (!inst || !inst->current) return 0;
  OvkBtHfConnection* c = inst->current;
  uint32_t code = resultId == 50 ? 0xFFFF : 0;
  if (resultId == 26 && t) {
    uint32_t i = 0;
    while (i < n && (Blank(t[i]) || t[i] == ':')) i++;
    // Text ": 30" gives 30, as the loop above skips the colon and blanks. Without digits the code
    // is 0.
    if (!Number(t, n, &i, &code)) code = 0;
    // Keeps a number from the phone apart from the 0xFFFF of id 50, and within 16 bits: 70000
    // becomes 65534.
    if (code > 0xFFFE) code = 0xFFFE;
  }
  uint16_t request = c->pending, confirm = ovk::kit::ConfirmOf(request);
  // Cleared before anything is sent, so a second final result finds no request and produces no
  // second confirm.
  c->pending = 0;
  if (request == 0x001C && c->charsetAsked) {
    // Any result but 50 means the phone kept its old set, so its strings must be read in that one
    // again.
    if (resultId != 50) memcpy(c->charset, c->charsetBefore, sizeof c->charset);
    c->charsetAsked = 0;
  }
  if (request == 0x000D) c->callListOutstanding = 0;
  if (!confirm || confirm == 0xFFFF) return 1;  // nothing waits for it
  // This confirm has a struct of its own with a text field, which stays null here; the other
  // confirms share OvkBtHfPrim8013.
  if (confirm == 0x8011) {
    auto* e = NewMsg<OvkBtHfPrim8011>(confirm);
    e->connection = c->connection;
    e->code = (uint16_t)code;
    OvkBtHfSendUpstream(inst, e);
    return 1;
  }
  auto* e = NewMsg<OvkBtHfPrim8013>(confirm);
  e->connection = c->connection;
  e->code = (uint16_t)code;
  OvkBtHfSendUpstream(inst, e);
  return 1;
}

// Takes no line: 0 tells the caller that nothing was handled.
extern "C" int OvkBtHfAtParseOther(OvkBtHfInstance*, const char*, uint32_t, uint8_t) { return 0; }

// ---- SCO --------------------------------------------------------------------------
extern "C" void OvkHciScoHandlerRegister(uint16_t handle, OvkHciScoHandler handler) {
  std::lock_guard<std::mutex> lock(ovk::kit::g_scoMu);
  // A second registration for the same handle replaces the first.
  ovk::kit::g_scoHandlers[(uint16_t)(handle & 0x0FFF)] = handler;
}

extern "C" void OvkHciScoHandlerUnregister(uint16_t handle) {
  std::lock_guard<std::mutex> lock(ovk::kit::g_scoMu);
  ovk::kit::g_scoHandlers.erase((uint16_t)(handle & 0x0FFF));
}

// Takes the packet over: a copy is recorded for KitScoSent and the original is freed.
extern "C" void OvkTransportSendScoPacket(uint8_t* packet) {
  if (!packet) return;
  {
    std::lock_guard<std::mutex> lock(ovk::kit::g_scoMu);
    // Byte 2 is the data length, so a packet with 60 data bytes is recorded as 63. The caller must
    // have allocated that many.
    ovk::kit::g_scoSent.emplace_back(packet, packet + 3 + packet[2]);
  }
  OvkMemFree(packet);
}

// ---- the fake hands-free task ----------------------------------------------------
extern "C" void OvkBtHfTaskInit(void** instance) {
  auto* inst = static_cast<OvkBtHfInstance*>(OvkMemAlloc(sizeof(OvkBtHfInstance)));
  memset(inst, 0, sizeof *inst);
  // Set apart from the zeroing, so that messages sent before the application registers go to no
  // queue.
  inst->appQueue = OVK_SCHED_QUEUE_NONE;
  *instance = inst;
}

// Handles one message per call. Phone messages are carried out and freed without being recorded,
// so the records hold the application's requests alone.
extern "C" void OvkBtHfTaskHandler(void** instance) {
  auto* inst = static_cast<OvkBtHfInstance*>(*instance);
  uint16_t primClass;
  void* message;
  if (!OvkSchedMessageGet(&primClass, &message)) return;
  if (primClass == ovk::kit::kPhoneClass) {
    auto* m = static_cast<ovk::kit::PhoneMsg*>(message);
    if (inst) ovk::kit::PhoneMessage(inst, m);
    ovk::kit::FreePhoneMsg(m);
    return;
  }
  // Recording and rules need the message alive; it is freed at the end of the function.
  ovk::kit::RecordRequest(OvkSchedCurrentQueue(), ovk::kit::CurrentTaskName(), primClass, message);
  // A line that a rule posts with KitHfLine waits in the queue until a later call, and by then the
  // pending request below is set.
  ovk::kit::RunRule(primClass, message);
  if (inst && primClass == OVK_BT_HF_PRIM && message) {
    uint16_t type = *static_cast<uint16_t*>(message);
    // The application's first request names the queue that upstream messages go to.
    if (type == 0x0000) inst->appQueue = static_cast<OvkBtHfPrim0000*>(message)->queue;
    if (ovk::kit::ConfirmOf(type)) {
      // Read through one struct for all the types ConfirmOf knows, so their structs must keep
      // connection at the same place as OvkBtHfPrim0006.
      uint32_t id = static_cast<OvkBtHfPrim0006*>(message)->connection;
      if (OvkBtHfConnection* c = ovk::kit::FindConnection(inst, id)) {
        // One slot per connection: a newer request replaces one whose final result has not come
        // yet.
        c->pending = type;
        if (type == 0x001C) ovk::kit::NoteCharsetCommand(c, static_cast<OvkBtHfPrim001c*>(message)->text);
        if (type == 0x000D) c->callListOutstanding = 1;
      }
    }
  }
  OvkSchedMessageFree(primClass, message);
}

extern "C" void OvkBtHfTaskDeinit(void** instance) {
  uint16_t primClass;
  void* message;
  // Empties the queue, since messages left in it own memory. Phone messages need FreePhoneMsg,
  // which knows the pointers inside them.
  while (OvkSchedMessageGet(&primClass, &message)) {
    if (primClass == ovk::kit::kPhoneClass)
      ovk::kit::FreePhoneMsg(static_cast<ovk::kit::PhoneMsg*>(message));
    else
      OvkSchedMessageFree(primClass, message);
  }
  // The connection records are part of the instance, so this one call releases them too.
  OvkMemFree(*instance);
  *instance = nullptr;
}

// ---- the phone side for tests and the bench ----------------------------------------
namespace ovk::test {

void KitHfConnect(const HfPhone& phone, bool confirm) {
  auto* m = ovk::kit::NewPhoneMsg(phone.connection);
  m->addr = phone.addr;
  m->hfp = phone.hfp;
  m->confirm = confirm ? 1 : 0;
  m->version = phone.version;
  m->features = phone.features;
  m->indicators = OvkStrDup(phone.indicators.c_str());
  // An empty value list is sent as null, while the indicator list is a string even when empty.
  m->values = phone.values.empty() ? nullptr : OvkStrDup(phone.values.c_str());
  ovk::kit::PhoneSend(ovk::kit::kConnect, m);
}

void KitHfDisconnect(uint32_t connection, bool confirm) {
  auto* m = ovk::kit::NewPhoneMsg(connection);
  m->confirm = confirm ? 1 : 0;
  ovk::kit::PhoneSend(ovk::kit::kDisconnect, m);
}

void KitHfLine(uint32_t connection, const std::string& line, bool framed) {
  // Framed, OK becomes CR LF OK CR LF and has length 6.
  std::string whole = framed ? "\r\n" + line + "\r\n" : line;
  auto* m = ovk::kit::NewPhoneMsg(connection);
  m->length = (uint32_t)whole.size();
  // Exactly the line's bytes: the dispatcher must not read past them.
  m->line = static_cast<char*>(OvkMemAlloc(whole.size() ? whole.size() : 1));
  memcpy(m->line, whole.data(), whole.size());
  ovk::kit::PhoneSend(ovk::kit::kLine, m);
}

void KitHfMode(uint32_t mode) {
  auto* m = ovk::kit::NewPhoneMsg(0);
  m->mode = mode;
  ovk::kit::PhoneSend(ovk::kit::kMode, m);
}

void KitHfConnectionState(uint32_t connection, uint8_t flags, uint8_t state) {
  auto* m = ovk::kit::NewPhoneMsg(connection);
  m->flags = flags;
  m->state = state;
  ovk::kit::PhoneSend(ovk::kit::kConnState, m);
}

// Builds the packet as the controller would deliver it and queues it. Handle 0x012A becomes bytes
// 0x2A 0x01, which PhoneMessage puts together again.
void KitScoInject(uint16_t handle, const std::vector<uint8_t>& data) {
  auto* m = ovk::kit::NewPhoneMsg(0);
  // The length field is one byte, so data beyond 255 bytes is cut off.
  size_t n = data.size() > 255 ? 255 : data.size();
  m->packet = static_cast<uint8_t*>(OvkMemAlloc(3 + n));
  m->packet[0] = (uint8_t)(handle & 0xFF);
  m->packet[1] = (uint8_t)((handle >> 8) & 0x0F);
  m->packet[2] = (uint8_t)n;
  if (n) memcpy(m->packet + 3, data.data(), n);
  ovk::kit::PhoneSend(ovk::kit::kSco, m);
}

// Returns a copy, so the caller can look through it without the lock while more packets are sent.
std::vector<std::vector<uint8_t>> KitScoSent() {
  std::lock_guard<std::mutex> lock(ovk::kit::g_scoMu);
  return ovk::kit::g_scoSent;
}

// Handles come in ascending order, the order of the map, not of registration.
std::vector<uint16_t> KitScoHandlers() {
  std::lock_guard<std::mutex> lock(ovk::kit::g_scoMu);
  std::vector<uint16_t> out;
  for (auto& [h, fn] : ovk::kit::g_scoHandlers) out.push_back(h);
  return out;
}

}  // namespace ovk::test
