// The AT result dispatcher that the kit's hands-free task runs for every
// line from the phone: the result token picks the kit's parser; what no
// parser takes goes to the hands-free task as event 0x8029.
#include <btservice/hf.h>
#include <ovk/bt.h>

#include <cstdio>
#include <cstring>

namespace {

struct HfAtResultRow {
  uint8_t id;
  const char* token;
  OvkBtHfAtParser parser;
};

const HfAtResultRow HfAtResultTable[] = {
    {34, "+VGM", OvkBtHfAtParseOther},
    {35, "+VGS", OvkBtHfAtParseOther},
    {18, "+CIND:", OvkBtHfAtParseOther},
    {10, "+CHLD:", OvkBtHfAtParseOther},
    {16, "+CIEV:", OvkBtHfAtParseIndicator},
    {50, "OK", OvkBtHfAtParseFinal},
    {51, "ERROR", OvkBtHfAtParseFinal},
    {4, "+BRSF:", OvkBtHfAtParseOther},
    {8, "+BTRH", OvkBtHfAtParseOther},
    {26, "+CMEERROR", OvkBtHfAtParseFinal},
    {11, "+CCWA:", OvkBtHfAtParseCcwa},
    {21, "+CLIP:", OvkBtHfAtParseClip},
    {23, "+CLCC:", OvkBtHfAtParseClcc},
    {29, "+CNUM:", OvkBtHfAtParseOther},
    {52, "RING", OvkBtHfAtParseRing},
    {55, "+BSIR:", OvkBtHfAtParseBsir},
    {32, "+COPS:", OvkBtHfAtParseOther},
    {9, "+BVRA:", OvkBtHfAtParseOther},
    {100, "BUSY", OvkBtHfAtParseOther},
    {101, "NO CARRIER", OvkBtHfAtParseOther},
    {102, "NO ANSWER", OvkBtHfAtParseOther},
    {103, "DELAYED", OvkBtHfAtParseOther},
    {104, "BLACKLISTED", OvkBtHfAtParseOther},
    {81, "+OVK:", OvkBtHfAtParseOther},
    {82, "+OVKBATT?", OvkBtHfAtParseOther},
    {84, "+OVKGETSMS:", OvkBtHfAtParseOther},
    {86, "+OVKSMS:", OvkBtHfAtParseOther},
    {80, "+OVKSF:", OvkBtHfAtParseOther},
    {85, "+OVKFN:", OvkBtHfAtParseOther},
    {87, "+OVKTXT:", OvkBtHfAtParseOther},
    {2, "+BINP:", OvkBtHfAtParseOther},
    {58, "+BCS:", OvkBtHfAtParseOther},
    {255, nullptr, nullptr},
};

bool Blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The token against the line's first length bytes: blanks skipped, letters
// folded; *after is where the parser's text starts. Blanks inside a token
// are skipped too, or "NO CARRIER" could never match.
bool Match(const char* line, uint32_t length, const char* token, uint32_t* after) {
  if (!line) return false;
  uint32_t i = 0;
  for (const char* t = token; *t; t++) {
    if (Blank(*t)) continue;
    while (i < length && Blank(line[i])) i++;
    if (i >= length) return false;
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c != *t) return false;
    i++;
  }
  while (i < length && Blank(line[i])) i++;
  *after = i;
  return true;
}

void SendLine(OvkBtHfInstance* inst, const char* line, uint32_t length) {
  auto* e = static_cast<OvkBtHfPrim8012*>(OvkMemAlloc(sizeof(OvkBtHfPrim8012)));
  memset(e, 0, sizeof *e);
  e->type = 0x8029;
  e->connection = inst->current ? inst->current->connection : 0;
  // The phone's line as characters (an operator's or a caller's name, in
  // the set the connection selected), whole however many NULs it holds.
  e->text = OvkBtHfAtText(inst->current, line, line ? length : 0);
  OvkBtHfSendUpstream(inst, e);
}

}  // namespace

extern "C" uint8_t HfAtResultId(const char* line, uint32_t length) {
  uint32_t after = 0;
  for (const HfAtResultRow* row = HfAtResultTable; row->token; row++)
    if (Match(line, length, row->token, &after)) return row->id;
  return 255;
}

extern "C" int HfAtResultDispatch(OvkBtHfInstance* inst, const char* line, uint32_t length) {
  if (!inst) return 1;
  if (!line) length = 0;
  OvkBtHfConnection* c = inst->current;
  if (inst->mode & OVK_BT_HF_MODE_PASS_THROUGH) {
    SendLine(inst, line, length);
    if (c) c->callListOutstanding = 0;
    return 1;
  }
  for (const HfAtResultRow* row = HfAtResultTable; row->token; row++) {
    uint32_t after = 0;
    if (!Match(line, length, row->token, &after)) continue;
    if (row->id == 23 && !(c && c->callListOutstanding)) {
      printf("at+clcc cmd timeout,ignore this feedback \n");
      fflush(stdout);
      return 1;
    }
    if (row->parser(inst, line + after, length - after, row->id)) return 1;
    break;
  }
  if (c && c->flags == 1 && c->state != 8) return 1;  // the kit still sets the link up
  SendLine(inst, line, length);
  return 1;
}
