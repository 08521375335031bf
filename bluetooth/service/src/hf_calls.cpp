// Hands-free call state: the phone's indicators, RING and call-waiting
// notices, the current call list, call requests and their confirms.
#include <android/log.h>
#include <btservice/hf.h>
#include <ovk/bt.h>

#include "hf_internal.h"

namespace hf {
namespace {

// One connection at a time: these live with the process.
struct CallValues {
  // listPending is 1 from the sending of a list query until its end event 0x8015, and entrySeen
  // tells whether that list has brought an entry with text. hintA and hintB are set when the phone
  // accepts certain call commands and are used up when the call setup ends. lastCommand keeps the
  // last command sent by CallHandling, for its confirm to look up.
  uint8_t listPending, entrySeen, hintA, hintB, lastCommand;
  // Heap copy of the last number handed to Dial, owned here. The dial confirm 0x8024 may report it
  // to Android.
  char* lastNumber;
};
CallValues g_calls;

// Compares within end only, so a word cut off by the end of the text does not match.
bool Prefix(const char* p, const char* end, const char* word) {
  size_t n = strlen(word);
  return (size_t)(end - p) >= n && memcmp(p, word, n) == 0;
}
const char* Find(const char* p, const char* end, char ch) {
  const void* at = p < end ? memchr(p, ch, (size_t)(end - p)) : nullptr;
  return static_cast<const char*>(at);
}

// Asks for the call list unless a query is already running, so a burst of indicators costs one
// query. Clearing entrySeen lets the end event recognise an empty list.
void ListQuery(Instance* inst) {
  if (g_calls.listPending) return;
  g_calls.listPending = 1;
  g_calls.entrySeen = 0;
  auto* r = NewRecord<OvkBtHfPrim0006>(0x000D);
  r->connection = inst->conn.id;
  OvkBtHfPut(r);
}

void Set(Instance* inst, uint8_t state) {
  inst->conn.callState = state;
  SendCallState(inst);
}

// States 5 and 6 are a call plus a second one being set up, so when the call ends the setup
// survives as 1 or 2. Any other state falls to 0. A nonzero value lifts 0, 1 and 2 to 3 and leaves
// higher states alone.
void CallIndicator(Instance* inst, uint8_t v) {
  uint8_t& s = inst->conn.callState;
  if (v != 0) {
    if (s < 3) s = 3;
  } else if (s == 5) {
    s = 1;
  } else if (s == 6) {
    s = 2;
  } else if (s != 0) {
    s = 0;
  }
  // In list mode the new state is stored but not sent; the phone's call list is fetched instead.
  if (ListMode(inst))
    ListQuery(inst);
  else
    SendCallState(inst);
}

// In the Hands-Free Profile 0 is no setup, 1 incoming, 2 and 3 outgoing. Incoming gives state 1
// when idle and 5 beside a call; outgoing gives 2 and 6. List mode leaves the state alone and
// queries.
void CallsetupRule(Instance* inst, uint8_t v) {
  if (ListMode(inst)) {
    ListQuery(inst);
    return;
  }
  uint8_t s = inst->conn.callState;
  if (v == 0) {
    if (s == 1 || s == 2) {
      Set(inst, 0);
    } else if (s == 5) {
      // The end of a setup does not say what became of the waiting call, so the hints decide. If
      // command 3 was accepted in state 5, hintB is set and the result is 7; with hintA, or with
      // no hint, it is 3. A hint is cleared once used, so it cannot colour a later call.
      uint8_t to = 3;
      if (g_calls.hintA) {
        g_calls.hintA = 0;
      } else if (g_calls.hintB) {
        to = 7;
        g_calls.hintB = 0;
      }
      Set(inst, to);
    } else if (s == 6) {
      // Here hintA, set for example by an accepted 0x001A request in state 6 on version 0x0104 or
      // older, turns the default 7 into 4.
      uint8_t to = 7;
      if (g_calls.hintA) {
        to = 4;
        g_calls.hintA = 0;
      }
      Set(inst, to);
    }
  } else if (v == 1) {
    if (s == 3 || s == 4 || s == 5 || s == 7 || s == 8) Set(inst, 5);
    else if (s == 0) Set(inst, 1);
  } else if (v == 2 || v == 3) {
    if (s == 0) Set(inst, 2);
    else if (s == 3 || s == 4 || s == 7) Set(inst, 6);
  } else {
    SendCallState(inst);
  }
}

// The change flag is true for a live indicator and false for a value read from the full list. A
// listed 0 therefore leaves the state alone, while a live 0 takes 4 and 7 to 3, 5 to 1 and 6 to 2.
void CallheldRule(Instance* inst, uint8_t v, bool change) {
  if (ListMode(inst)) {
    // Queries after a delay: when the timer expires, mode 0 runs ListQuery.
    ArmCallTimer(inst, 250000, 0);
    return;
  }
  uint8_t s = inst->conn.callState;
  if (v == 0) {
    if (!change) return;
    if (s == 4 || s == 7) Set(inst, 3);
    else if (s == 5) Set(inst, 1);
    else if (s == 6) Set(inst, 2);
  } else if (v == 1) {
    if (s == 3 || s == 4 || s == 5 || s == 6 || s == 8) Set(inst, 7);
  } else if (v == 2) {
    if (s == 3 || s == 5 || s == 6 || s == 7 || s == 8) Set(inst, 4);
  } else {
    SendCallState(inst);
  }
}

void SendU8(uint16_t type, uint32_t connection, uint8_t value) {
  auto* a = NewRecord<Hf800a>(type);
  a->connection = connection;
  a->f2 = value;
  ToAndroid(a);
}

void IndicatorChange(Instance* inst) {
  auto* e = static_cast<OvkBtHfPrim800f*>(inst->message);
  if (!(Matches(inst, e->connection) && Hfp(inst)) || !e->name) return;
  const char* n = e->name;
  uint8_t v = e->value;
  if (!strcmp(n, "service")) {
    SendU8(0x801F, inst->conn.id, v);
  } else if (!strcmp(n, "call")) {
    // A call indicator from the phone supersedes the pending timer, whose expiry would otherwise
    // change the state by assumption or send another query.
    StopCallTimer(inst);
    CallIndicator(inst, v);
  } else if (!strcmp(n, "callsetup") || !strcmp(n, "call_setup")) {
    StopCallTimer(inst);
    CallsetupRule(inst, v);
  } else if (!strcmp(n, "callheld")) {
    StopCallTimer(inst);
    CallheldRule(inst, v, true);
  } else if (!strcmp(n, "signal")) {
    SendU8(0x8016, e->connection, v);
  } else if (!strcmp(n, "roam")) {
    SendU8(0x8017, e->connection, v);
  } else if (!strcmp(n, "battchg")) {
    SendU8(0x8018, e->connection, v);
  }
}

bool NumberIsSafe(const char* n) {
  // A CR, LF or ';' would end or chain the dial command.
  return !n || !strpbrk(n, "\r\n;");
}

void Dial(Instance* inst, Hf0008* r) {
  uint8_t s = inst->conn.callState;
  // No dialling while a first call is still being set up; the request is answered with 4.
  if (s == 1 || s == 2) {
    AnswerResult(0x800D, r->connection, 4);
    return;
  }
  if (!NumberIsSafe(r->text)) {
    __android_log_write(ANDROID_LOG_WARN, "LfA_HFP", "dial number refused: control characters");
    AnswerResult(0x800D, r->connection, 6);
    return;
  }
  const char* number = r->text ? r->text : "";
  OvkMemFree(g_calls.lastNumber);
  g_calls.lastNumber = OvkStrDup(number);
  size_t n = strlen(number);
  // Room for the number, the two characters and the terminating NUL, which the copy of 3 bytes
  // below includes. "123" takes 6 bytes. A null text is dialled as an empty number.
  char* text = static_cast<char*>(OvkMemAlloc(n + 3));
  memcpy(text, number, n);
  memcpy(text + n, ";\r", 3);
  auto* k = NewRecord<OvkBtHfPrim0018>(0x0018);
  k->connection = r->connection;
  k->value = r->f3;
  k->number = text;
  OvkBtHfPut(k);
}

void CallHandling(Instance* inst, Hf000e* r) {
  uint8_t cmd = r->f3, s = inst->conn.callState;
  uint32_t f = inst->conn.features;
  bool ok = cmd < 7;
  // Commands 0, 1, 3, 5 and 6 need feature bit 0x01, and 2 and 4 need 0x80. With features 0x01,
  // command 2 is refused with 5 and never reaches the kit.
  if (ok && (cmd == 0 || cmd == 1 || cmd == 3 || cmd == 5 || cmd == 6)) ok = f & 0x01;
  if (ok && (cmd == 2 || cmd == 4)) ok = f & 0x80;
  if (ok) ok = s >= 3 && s <= 8;
  if (!ok) {
    AnswerResult(0x8015, r->connection, 5);
    return;
  }
  // Stored before sending, because the confirm 0x8028 chooses its follow-up from it.
  g_calls.lastCommand = cmd;
  auto* k = NewRecord<OvkBtHfPrim001b>(0x001B);
  k->connection = r->connection;
  k->command = cmd;
  k->index = r->f4;
  OvkBtHfPut(k);
}

}  // namespace

// The number is freed first, as the assignment overwrites the only pointer to it.
void ResetCallValues() {
  OvkMemFree(g_calls.lastNumber);
  g_calls = CallValues{};
}

// Lets the next ListQuery go out even though no end event arrived for the last one.
void ClearCallListPending() { g_calls.listPending = 0; }

// Finds each known indicator's position, counted from 1, with 0 for absent. In
// ("service",(0,1)),("call",(0,1)) service is 1 and call is 2. Unknown names still take a
// position, or the later ones would be matched with the wrong values.
Indicators ParseIndicatorList(const char* text) {
  Indicators x;
  if (!text) return x;
  const char* p = text;
  const char* end = text + strlen(text);
  uint8_t n = 0, service = 0, call = 0, callsetup = 0, callsetup2 = 0, signal = 0, roam = 0,
          battchg = 0, callheld = 0;
  for (;;) {
    const char* open = Find(p, end, '(');
    if (!open) break;
    const char* quote = Find(open + 1, end, '"');
    if (!quote) break;  // an unnamed entry ends the list
    // One more would wrap the counter to 0, which means absent.
    if (n == 255) break;
    n++;
    const char* name = quote + 1;
    if (Prefix(name, end, "service")) {
      service = n;
    } else if (Prefix(name, end, "callsetup") || Prefix(name, end, "call_setup")) {
      if (!callsetup) callsetup = n;
      else if (!callsetup2) callsetup2 = n;
    } else if (Prefix(name, end, "call\"")) {
      call = n;
    } else if (Prefix(name, end, "signal")) {
      signal = n;
    } else if (Prefix(name, end, "roam")) {
      roam = n;
    } else if (Prefix(name, end, "battchg")) {
      battchg = n;
    } else if (Prefix(name, end, "callheld")) {
      callheld = n;
    }
    // The first ')' closes the inner range, and the next comma after it separates the entries;
    // commas inside a simple range such as (0,1) are passed over.
    const char* close = Find(name, end, ')');
    if (!close) break;
    const char* comma = Find(close + 1, end, ',');
    if (!comma) break;
    p = comma + 1;
  }
  x.count = n;
  // Without both service and call only the count is returned.
  if (service && call) {
    x.service = service;
    x.call = call;
    x.callsetup = callsetup;
    x.callsetup2 = callsetup2;
    x.signal = signal;
    x.roam = roam;
    x.battchg = battchg;
    x.callheld = callheld;
  }
  return x;
}

// One element per comma-separated field, so positions stay aligned; -1 marks an empty or malformed
// field. "1,,x3,300" gives 1, -1, -1, 255, and an empty text gives a single -1.
std::vector<int> ParseIndicatorValues(const char* text) {
  std::vector<int> v;
  if (!text) return v;
  const char* p = text;
  for (;;) {
    int value = -1;
    while (*p == ' ') p++;
    while (*p >= '0' && *p <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (*p - '0');
      // Capping at every digit keeps a long number from overflowing and lets the result fit a
      // uint8_t.
      if (value > 255) value = 255;
      p++;
    }
    while (*p && *p != ',') {
      value = -1;  // anything else in the field: no value
      p++;
    }
    v.push_back(value);
    if (!*p) break;
    p++;
  }
  return v;
}

void ApplyIndicatorList(Instance* inst, const char* text) {
  Indicators x = ParseIndicatorList(text);
  inst->conn.indicatorCount = x.count;
  // A list without the required names leaves the earlier positions in place.
  if (!x.service) return;
  uint8_t* i = inst->conn.idx;
  i[kService] = x.service;
  i[kCall] = x.call;
  i[kCallsetup] = x.callsetup;
  i[kCallsetup2] = x.callsetup2;
  i[kSignal] = x.signal;
  i[kRoam] = x.roam;
  i[kBattchg] = x.battchg;
  i[kCallheld] = x.callheld;
}

void ApplyIndicatorValues(Instance* inst, const char* text) {
  std::vector<int> v = ParseIndicatorValues(text);
  // Looks up a value by its 1-based position; false if the indicator is absent, the list is too
  // short or the field held no number.
  auto value = [&](int which, uint8_t* out) {
    uint8_t index = inst->conn.idx[which];
    if (!index || index > v.size() || v[index - 1] < 0) return false;
    *out = (uint8_t)v[index - 1];
    return true;
  };
  uint32_t id = inst->conn.id;
  uint8_t x;
  if (value(kService, &x)) SendU8(0x801F, id, x ? 1 : 0);
  // Call, setup and held are applied in this order because each rule builds on the state before
  // it. Outside list mode, from state 0, the values 1, 0, 1 go to 3, stay at 3, then reach 7.
  if (value(kCall, &x)) CallIndicator(inst, x);
  if (value(kCallsetup, &x)) CallsetupRule(inst, x);
  if (value(kSignal, &x)) SendU8(0x8016, id, x);
  if (value(kRoam, &x)) SendU8(0x8017, id, x);
  if (value(kBattchg, &x)) SendU8(0x8018, id, x);
  if (value(kCallheld, &x)) CallheldRule(inst, x, false);
}

// Returns true for event types handled here, even when the connection does not match, and false
// for the rest.
bool CallEvent(Instance* inst, uint16_t type, void* m) {
  // Lambdas, so that m is read as this record only in the cases that call them.
  auto code = [m] { return static_cast<OvkBtHfPrim8013*>(m)->code; };
  auto conn = [m] { return static_cast<OvkBtHfPrim8013*>(m)->connection; };
  switch (type) {
    case 0x800F:
      IndicatorChange(inst);
      return true;
    case 0x802B: {
      // RING counts as an incoming call only if the phone has no callsetup indicator, which would
      // otherwise report it.
      if (Matches(inst, conn()) && Hfp(inst) && inst->conn.callState == 0 &&
          !inst->conn.idx[kCallsetup])
        Set(inst, 1);
      return true;
    }
    case 0x802C: {
      auto* e = static_cast<OvkBtHfPrim8012*>(m);
      if (Matches(inst, e->connection) && Hfp(inst)) AnswerText(0x801C, e->connection, e->text);
      return true;
    }
    case 0x802D: {
      auto* e = static_cast<OvkBtHfPrim8012*>(m);
      if (!(Matches(inst, e->connection) && Hfp(inst))) return true;
      uint8_t s = inst->conn.callState;
      if (ListMode(inst) || s == 3 || s == 4 || s == 5) {
        // Stored without Set: Android gets the 0x801D notice with the text instead of a call
        // state.
        inst->conn.callState = 5;
        AnswerText(0x801D, e->connection, e->text);
      }
      return true;
    }
    case 0x8014: {
      auto* e = static_cast<OvkBtHfPrim8012*>(m);
      AnswerText(0x801A, e->connection, e->text);
      if (Matches(inst, e->connection) && Hfp(inst) && e->text) g_calls.entrySeen = 1;
      return true;
    }
    case 0x8015: {
      // A list that ended without any entry means no calls are left. The pending flag is cleared
      // whatever the connection, so later queries are not blocked.
      if (Matches(inst, conn()) && Hfp(inst) && !g_calls.entrySeen) inst->conn.callState = 0;
      g_calls.listPending = 0;
      AnswerResult(0x801B, conn(), HfCmeMap(code()));
      return true;
    }
    case 0x8024: {
      if (Matches(inst, conn()) && Hfp(inst)) {
        bool ok = code() == 0xFFFF;
        bool list = ListMode(inst);
        bool ecs = inst->conn.features & (1u << 6);
        // Older phones without feature bit 6 get the dialled number reported from the stored copy;
        // newer ones with it are asked for the call list after a delay. A failed dial reports a
        // null text, or in list mode queries at once.
        if (ok && inst->conn.version <= 0x0104 && !ecs)
          AnswerText(0x801E, conn(), g_calls.lastNumber);
        else if (ok && inst->conn.version > 0x0104 && ecs)
          ArmCallTimer(inst, 2000000, 0);
        else if (!ok && !list)
          AnswerText(0x801E, conn(), nullptr);
        else if (!ok)
          ListQuery(inst);
      }
      AnswerResult(0x800D, conn(), HfCmeMap(code()));
      return true;
    }
    case 0x8025:
      AnswerResult(0x800E, conn(), HfCmeMap(code()));
      return true;
    case 0x8026: {
      if (Matches(inst, conn()) && Hfp(inst)) {
        if (inst->conn.version <= 0x0104 && code() == 0xFFFF && inst->conn.callState == 6)
          g_calls.hintA = 1;
        if (ListMode(inst)) ArmCallTimer(inst, 2000000, 0);
      }
      AnswerResult(0x800F, conn(), HfCmeMap(code()));
      return true;
    }
    case 0x8028: {
      if (Matches(inst, conn()) && Hfp(inst)) {
        if (ListMode(inst)) {
          ArmCallTimer(inst, 2000000, 0);
        } else if (code() == 0xFFFF) {
          // Commands 1, 3 and 5 arm a timer that assumes the outcome if no indicator comes to
          // cancel it. Command 0 only leaves a hint for the end of the setup.
          switch (g_calls.lastCommand) {
            case 0: g_calls.hintA = 1; break;
            case 1: ArmCallTimer(inst, 100000, 3); break;
            case 3:
              if (inst->conn.callState == 5) g_calls.hintB = 1;
              ArmCallTimer(inst, 100000, 1);
              break;
            case 5: ArmCallTimer(inst, 100000, 2); break;
            default: break;
          }
        }
      }
      AnswerResult(0x8015, conn(), HfCmeMap(code()));
      return true;
    }
    default:
      return false;
  }
}

bool CallRequest(Instance* inst, uint16_t type, void* m) {
  if (type != 0x0008 && type != 0x0009 && type != 0x000A && type != 0x000D && type != 0x000E &&
      type != 0x000F)
    return false;
  // The type check above comes first, since only these requests are read through Hf0002 for their
  // connection.
  uint32_t id = static_cast<Hf0002*>(m)->connection;
  bool ours = Matches(inst, id) && Hfp(inst);
  uint8_t s = inst->conn.callState;
  switch (type) {
    case 0x0008:
      if (!ours) AnswerResult(0x800D, id, 3);
      else Dial(inst, static_cast<Hf0008*>(m));
      break;
    case 0x0009:
      if (!ours) AnswerResult(0x800E, id, 3);
      else if (s == 1) { auto* k = NewRecord<OvkBtHfPrim0006>(0x0019); k->connection = id; OvkBtHfPut(k); }
      else AnswerResult(0x800E, id, 5);
      break;
    case 0x000A:
      if (!ours) AnswerResult(0x800F, id, 3);
      else if (s != 0) { auto* k = NewRecord<OvkBtHfPrim0006>(0x001A); k->connection = id; OvkBtHfPut(k); }
      else AnswerResult(0x800F, id, 5);
      break;
    case 0x000D:
      if (!ours) {
        AnswerResult(0x8013, id, 3);
      } else if (s == 3 || s == 5 || s == 7 || s == 8) {
        auto* k = NewRecord<OvkBtHfPrim0012>(0x0015);
        k->connection = id;
        k->value = static_cast<Hf000d*>(m)->f3;
        OvkBtHfPut(k);
      } else {
        AnswerResult(0x8013, id, 5);
      }
      break;
    case 0x000E:
      if (!ours) AnswerResult(0x8015, id, 3);
      else CallHandling(inst, static_cast<Hf000e*>(m));
      break;
    case 0x000F:
      if (!ours) break;  // no answer
      if (ListMode(inst)) {
        // Sent without ListQuery's pending check, so an explicit request goes out even while
        // another query runs.
        g_calls.listPending = 1;
        g_calls.entrySeen = 0;
        auto* k = NewRecord<OvkBtHfPrim0006>(0x000D);
        k->connection = id;
        OvkBtHfPut(k);
      } else {
        SendCallState(inst);
      }
      break;
  }
  return true;
}

}  // namespace hf

using namespace hf;

// Folds the phone's error codes into the few results Android gets: 3 gives 7, 12 gives 2, 30 gives
// 6. Codes outside the ranges give 0, among them 0xFFFF, which the confirms use for success.
extern "C" uint16_t HfCmeMap(uint16_t c) {
  if (c == 0 || c == 1 || (c >= 16 && c <= 18) || (c >= 20 && c <= 27) || (c >= 30 && c <= 32) ||
      (c >= 40 && c <= 50) || (c >= 100 && c <= 105))
    return 6;
  if (c == 3 || c == 4) return 7;
  if ((c >= 5 && c <= 7) || (c >= 10 && c <= 14)) return 2;
  return 0;
}

extern "C" void OvkAndroidHfTimerExpired(uint16_t mode, void* instance) {
  auto* inst = static_cast<Instance*>(instance);
  inst->callTimer = 0;
  // The timer may outlive the connection it was armed for; its assumption must not touch the state
  // of another.
  if (!(inst->timerConnection == inst->conn.id && Hfp(inst))) {
    inst->match = -1;
    return;
  }
  uint8_t s = inst->conn.callState;
  switch (mode) {
    case 0:
      ListQuery(inst);
      break;
    case 1:
      if (s == 5 || s == 6 || s == 7) Set(inst, 7);
      // Reads the state afresh: after the step to 7 neither test holds, so only one transition
      // happens. Otherwise 3 and 4 swap.
      if (inst->conn.callState == 3) Set(inst, 4);
      else if (inst->conn.callState == 4) Set(inst, 3);
      break;
    case 2:
      if (s == 5 || s == 6 || s == 7) Set(inst, 8);
      break;
    case 3:
      if (s == 5 || s == 6 || s == 7) Set(inst, 3);
      break;
    default:
      break;
  }
}
