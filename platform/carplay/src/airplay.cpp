// Recording stand-in of the CarPlay receiver libraries.
#include <carplay/airplay.h>
#include <carplay/airplay_sim.h>
#include <hu/clock.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum class Kind { String, Data, Number, Boolean, Array, Dict, Screen, Server, Session, Client, Controller, Hid };

struct CPObject {
  explicit CPObject(Kind k) : kind(k) {}
  std::atomic<long> refs{1};
  bool constant = false;
  Kind kind;
  std::string text;                    // String
  std::vector<uint8_t> bytes;          // Data
  int64_t number = 0;                  // Number, Boolean
  std::vector<CFTypeRef> items;        // Array (retained)
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;  // Dict (retained)
  // Session
  carplay_sim::SessionSpec spec;
  int session_no = 0;
  AirPlayReceiverSessionDelegate delegate{};
  // Client
  CarPlayControlClientEventCallback_f cb = nullptr;
  void* cb_ctx = nullptr;
  // Controller
  uint8_t mac[6] = {};
  // Hid
  size_t hid_index = 0;
};

namespace {

struct State {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<carplay_sim::LogLine> log;
  std::vector<std::pair<std::string, std::pair<OSStatus, int>>> faults;
  std::vector<std::pair<std::string, std::string>> screen_props;
  AirPlayReceiverServerRef server = nullptr;
  AirPlayReceiverServerDelegate server_delegate{};
  bool started = false;
  CarPlayControlClientRef client = nullptr;
  std::vector<carplay_sim::SentModes> sent;
  std::vector<std::vector<uint8_t>> iap;
  std::vector<int> request_sessions;  // the session of each request, oldest first
  std::vector<carplay_sim::HidDevice> hids;
  int live_sessions = 0;
  int sessions_made = 0;
  // Run loop.
  pthread_mutex_t rl_mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t rl_cv = PTHREAD_COND_INITIALIZER;
  bool running = false;
  bool stop_pending = false;
  int runs = 0;
};

State& st() {
  static State* s = new State;
  return *s;
}

void record(const std::string& line) {
  std::lock_guard<std::mutex> lk(st().mu);
  st().calls.push_back(line);
}

// A request the library made on a session.
void on_session(AirPlayReceiverSessionRef s) {
  std::lock_guard<std::mutex> lk(st().mu);
  st().request_sessions.push_back(s ? s->session_no : 0);
}

// Answers the injected fault of a call, if any (0 otherwise).
OSStatus fault(const char* call) {
  std::lock_guard<std::mutex> lk(st().mu);
  for (auto it = st().faults.begin(); it != st().faults.end(); ++it) {
    if (it->first == call && it->second.second > 0) {
      OSStatus e = it->second.first;
      if (--it->second.second == 0) st().faults.erase(it);
      return e;
    }
  }
  return 0;
}

const char* str_of(CFTypeRef o) {
  auto* p = static_cast<const CPObject*>(o);
  return p && p->kind == Kind::String ? p->text.c_str() : "";
}

std::string describe(CFTypeRef o) {
  auto* p = static_cast<const CPObject*>(o);
  if (!p) return "(null)";
  switch (p->kind) {
    case Kind::String: return p->text;
    case Kind::Number: return std::to_string(p->number);
    case Kind::Boolean: return p->number ? "true" : "false";
    case Kind::Data: return carplay_sim::hex(p->bytes.data(), p->bytes.size());
    case Kind::Array: {
      std::string s = "[";
      for (size_t i = 0; i < p->items.size(); ++i) s += (i ? ", " : "") + describe(p->items[i]);
      return s + "]";
    }
    case Kind::Dict: {
      std::string s = "{";
      for (size_t i = 0; i < p->entries.size(); ++i)
        s += (i ? ", " : "") + describe(p->entries[i].first) + "=" + describe(p->entries[i].second);
      return s + "}";
    }
    default: return "<object>";
  }
}

CPObject* make(Kind k) { return new CPObject(k); }

CPObject g_true(Kind::Boolean), g_false(Kind::Boolean);
struct InitBooleans {
  InitBooleans() {
    g_true.constant = g_false.constant = true;
    g_true.number = 1;
  }
} init_booleans;

}  // namespace

extern "C" {

const CFBooleanRef kCFBooleanTrue = &g_true;
const CFBooleanRef kCFBooleanFalse = &g_false;

CFTypeRef CFRetain(CFTypeRef obj) {
  auto* p = const_cast<CPObject*>(static_cast<const CPObject*>(obj));
  if (p && !p->constant) p->refs.fetch_add(1);
  return obj;
}

void CFRelease(CFTypeRef obj) {
  auto* p = const_cast<CPObject*>(static_cast<const CPObject*>(obj));
  if (!p) {
    std::fprintf(stderr, "CFRelease(NULL)\n");
    std::abort();
  }
  if (p->constant) return;
  if (p->refs.fetch_sub(1) != 1) return;
  for (CFTypeRef i : p->items) CFRelease(i);
  for (auto& e : p->entries) {
    CFRelease(e.first);
    CFRelease(e.second);
  }
  if (p->kind == Kind::Session) {
    std::lock_guard<std::mutex> lk(st().mu);
    st().live_sessions--;
  }
  delete p;
}

CFIndex CFGetRetainCount(CFTypeRef obj) {
  auto* p = static_cast<const CPObject*>(obj);
  return p ? p->refs.load() : 0;
}

int CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return 1;
  auto* x = static_cast<const CPObject*>(a);
  auto* y = static_cast<const CPObject*>(b);
  if (!x || !y || x->kind != y->kind) return 0;
  switch (x->kind) {
    case Kind::String: return x->text == y->text;
    case Kind::Data: return x->bytes == y->bytes;
    case Kind::Number:
    case Kind::Boolean: return x->number == y->number;
    default: return 0;
  }
}

CFStringRef CPConstantString(const char* text) {
  static std::mutex mu;
  static std::vector<CPObject*>* pool = new std::vector<CPObject*>;
  std::lock_guard<std::mutex> lk(mu);
  for (CPObject* p : *pool)
    if (p->text == text) return p;
  CPObject* p = make(Kind::String);
  p->constant = true;
  p->text = text;
  pool->push_back(p);
  return p;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, uint32_t) {
  if (!text) return nullptr;
  CPObject* p = make(Kind::String);
  p->text = text;
  return p;
}

const char* CFStringGetCStringPtr(CFStringRef s, uint32_t) { return s ? str_of(s) : nullptr; }

OSStatus CFStringGetOrCopyCStringUTF8(CFStringRef s, const char** out, char** storage, size_t* len) {
  if (!s || s->kind != Kind::String) return kParamErr;
  *out = s->text.c_str();
  if (storage) *storage = nullptr;
  if (len) *len = s->text.size();
  return 0;
}

CFDataRef CFDataCreate(CFAllocatorRef, const uint8_t* bytes, CFIndex len) {
  CPObject* p = make(Kind::Data);
  if (bytes && len > 0) p->bytes.assign(bytes, bytes + len);
  return p;
}
const uint8_t* CFDataGetBytePtr(CFDataRef d) { return d ? d->bytes.data() : nullptr; }
CFIndex CFDataGetLength(CFDataRef d) { return d ? static_cast<CFIndex>(d->bytes.size()) : 0; }

CFNumberRef CFNumberCreate(CFAllocatorRef, int type, const void* value) {
  CPObject* p = make(Kind::Number);
  p->number = type == kCFNumberSInt64Type ? *static_cast<const int64_t*>(value)
                                          : *static_cast<const int32_t*>(value);
  return p;
}

int CFNumberGetValue(CFNumberRef n, int type, void* out) {
  if (!n || (n->kind != Kind::Number && n->kind != Kind::Boolean)) return 0;
  if (type == kCFNumberSInt64Type)
    *static_cast<int64_t*>(out) = n->number;
  else
    *static_cast<int32_t*>(out) = static_cast<int32_t>(n->number);
  return 1;
}

int CFBooleanGetValue(CFBooleanRef b) { return b && b->number != 0; }

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const void*) { return make(Kind::Array); }
void CFArrayAppendValue(CFMutableArrayRef a, CFTypeRef v) {
  CFRetain(v);
  a->items.push_back(v);
}
CFIndex CFArrayGetCount(CFArrayRef a) { return a ? static_cast<CFIndex>(a->items.size()) : 0; }
CFTypeRef CFArrayGetValueAtIndex(CFArrayRef a, CFIndex i) {
  return a && i >= 0 && i < CFArrayGetCount(a) ? a->items[static_cast<size_t>(i)] : nullptr;
}
CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef a, CFRange range, CFTypeRef v) {
  if (!a) return -1;
  CFIndex end = std::min<CFIndex>(range.location + range.length, CFArrayGetCount(a));
  for (CFIndex i = std::max<CFIndex>(range.location, 0); i < end; ++i)
    if (CFEqual(a->items[static_cast<size_t>(i)], v)) return i;
  return -1;
}
void CFArrayRemoveValueAtIndex(CFMutableArrayRef a, CFIndex i) {
  if (!a || i < 0 || i >= CFArrayGetCount(a)) return;
  CFTypeRef v = a->items[static_cast<size_t>(i)];
  a->items.erase(a->items.begin() + i);
  CFRelease(v);
}
OSStatus CFArrayEnsureCreatedAndAppendCString(CFMutableArrayRef* array, const char* text, size_t len) {
  if (!*array) *array = CFArrayCreateMutable(nullptr, 0, nullptr);
  std::string t = len == static_cast<size_t>(-1) ? std::string(text) : std::string(text, len);
  CFStringRef s = CFStringCreateWithCString(nullptr, t.c_str(), kCFStringEncodingUTF8);
  CFArrayAppendValue(*array, s);
  CFRelease(s);
  return 0;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const void*, const void*) {
  return make(Kind::Dict);
}
void CFDictionarySetValue(CFMutableDictionaryRef d, CFTypeRef key, CFTypeRef value) {
  CFRetain(key);
  CFRetain(value);
  for (auto& e : d->entries)
    if (CFEqual(e.first, key)) {
      CFRelease(e.first);
      CFRelease(e.second);
      e = {key, value};
      return;
    }
  d->entries.emplace_back(key, value);
}
CFTypeRef CFDictionaryGetValue(CFDictionaryRef d, CFTypeRef key) {
  if (!d) return nullptr;
  for (auto& e : d->entries)
    if (CFEqual(e.first, key)) return e.second;
  return nullptr;
}
CFIndex CFDictionaryGetCount(CFDictionaryRef d) { return d ? static_cast<CFIndex>(d->entries.size()) : 0; }

char* CFDictionaryGetCString(CFDictionaryRef d, CFTypeRef key, char* buf, size_t max, OSStatus* err) {
  auto* v = static_cast<const CPObject*>(CFDictionaryGetValue(d, key));
  OSStatus e = 0;
  if (!v)
    e = kNotFoundErr;
  else if (v->kind != Kind::String)
    e = kParamErr;
  else if (max > 0) {
    size_t n = std::min(max - 1, v->text.size());
    std::memcpy(buf, v->text.data(), n);
    buf[n] = 0;
  }
  if (err) *err = e;
  return e ? nullptr : buf;
}

uint8_t* CFDictionaryGetData(CFDictionaryRef d, CFTypeRef key, void* buf, size_t max, size_t* len, OSStatus* err) {
  auto* v = static_cast<const CPObject*>(CFDictionaryGetValue(d, key));
  OSStatus e = 0;
  size_t n = 0;
  if (!v)
    e = kNotFoundErr;
  else if (v->kind != Kind::Data)
    e = kParamErr;
  else if (v->bytes.size() > max)
    e = kSizeErr;
  else {
    n = v->bytes.size();
    if (n) std::memcpy(buf, v->bytes.data(), n);
  }
  if (len) *len = n;
  if (err) *err = e;
  return e ? nullptr : static_cast<uint8_t*>(buf);
}

// Run loop.
void CFRunLoopRun(void) {
  State& s = st();
  record("CFRunLoopRun");
  pthread_mutex_lock(&s.rl_mu);
  s.running = true;
  s.runs++;
  pthread_cond_broadcast(&s.rl_cv);
  while (!s.stop_pending) pthread_cond_wait(&s.rl_cv, &s.rl_mu);
  s.stop_pending = false;
  s.running = false;
  pthread_mutex_unlock(&s.rl_mu);
}

CFRunLoopRef CFRunLoopGetMain(void) {
  static int main_loop;
  return reinterpret_cast<CFRunLoopRef>(&main_loop);
}

void CFRunLoopStop(CFRunLoopRef) {
  State& s = st();
  record("CFRunLoopStop");
  pthread_mutex_lock(&s.rl_mu);
  s.stop_pending = true;
  pthread_cond_broadcast(&s.rl_cv);
  pthread_mutex_unlock(&s.rl_mu);
}

// Screen.
OSStatus ScreenCreate(ScreenRef* out, CFDictionaryRef) {
  record("ScreenCreate");
  if (OSStatus e = fault("ScreenCreate")) return e;
  *out = make(Kind::Screen);
  return 0;
}

OSStatus _ScreenSetProperty(CFTypeRef, CFStringRef key, CFTypeRef, CFTypeRef value) {
  std::string k = str_of(key), v = describe(value);
  record("_ScreenSetProperty " + k + " " + v);
  std::lock_guard<std::mutex> lk(st().mu);
  st().screen_props.emplace_back(k, v);
  return 0;
}

OSStatus CFObjectSetPropertyInt64(CFTypeRef obj, CFObjectSetPropertyFunc setter, CFStringRef key, CFTypeRef qualifier,
                                  int64_t value) {
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &value);
  OSStatus e = setter(obj, key, qualifier, n);
  CFRelease(n);
  return e;
}

OSStatus ScreenRegister(ScreenRef) {
  record("ScreenRegister");
  return fault("ScreenRegister");
}

// Server.
OSStatus AirPlayReceiverServerCreate(AirPlayReceiverServerRef* out) {
  record("AirPlayReceiverServerCreate");
  if (OSStatus e = fault("AirPlayReceiverServerCreate")) return e;
  *out = make(Kind::Server);
  std::lock_guard<std::mutex> lk(st().mu);
  st().server = *out;
  return 0;
}

void AirPlayReceiverServerSetDelegate(AirPlayReceiverServerRef, const AirPlayReceiverServerDelegate* d) {
  record("AirPlayReceiverServerSetDelegate");
  std::lock_guard<std::mutex> lk(st().mu);
  st().server_delegate = *d;
}

OSStatus AirPlayReceiverServerControl(CFTypeRef, uint32_t flags, CFStringRef command, CFTypeRef, CFDictionaryRef,
                                      CFDictionaryRef*) {
  std::string c = str_of(command);
  record("AirPlayReceiverServerControl " + std::to_string(flags) + " " + c);
  std::lock_guard<std::mutex> lk(st().mu);
  if (c == "startServer") st().started = true;
  if (c == "stopServer") st().started = false;
  return 0;
}

CFDictionaryRef AirPlayCreateModesDictionary(const AirPlayModeChanges* m, CFStringRef, OSStatus* err) {
  record("AirPlayCreateModesDictionary");
  if (OSStatus e = fault("AirPlayCreateModesDictionary")) {
    if (err) *err = e;
    return nullptr;
  }
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
  const int32_t* w = reinterpret_cast<const int32_t*>(m);
  static const char* names[11] = {"screen.type", "screen.priority", "screen.takeConstraint",
                                  "screen.borrowOrUnborrowConstraint", "mainAudio.type", "mainAudio.priority",
                                  "mainAudio.takeConstraint", "mainAudio.borrowOrUnborrowConstraint",
                                  "speech", "phoneCall", "turnByTurn"};
  for (int i = 0; i < 11; ++i) {
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &w[i]);
    CFDictionarySetValue(d, CFSTR(names[i]), n);
    CFRelease(n);
  }
  if (err) *err = 0;
  return d;
}

// Session.
void AirPlayReceiverSessionSetDelegate(AirPlayReceiverSessionRef s, const AirPlayReceiverSessionDelegate* d) {
  record("AirPlayReceiverSessionSetDelegate");
  std::lock_guard<std::mutex> lk(st().mu);
  s->delegate = *d;
}

CFTypeRef AirPlayReceiverSessionCopyProperty(AirPlayReceiverSessionRef s, uint32_t, CFStringRef key, CFTypeRef,
                                             OSStatus* err) {
  std::string k = str_of(key);
  record("AirPlayReceiverSessionCopyProperty " + k);
  if (OSStatus e = fault("AirPlayReceiverSessionCopyProperty")) {
    if (err) *err = e;
    return nullptr;
  }
  if (k == "transportType") {
    if (err) *err = 0;
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &s->spec.transport_type);
  }
  if (err) *err = kNotFoundErr;
  return nullptr;
}

const char* AirPlayReceiverSessionGetOSBuildVersion(AirPlayReceiverSessionRef s) {
  record("AirPlayReceiverSessionGetOSBuildVersion");
  return s->spec.has_os_build ? s->spec.os_build.c_str() : nullptr;
}

uint64_t AirPlayReceiverSessionGetDeviceID(AirPlayReceiverSessionRef s) {
  record("AirPlayReceiverSessionGetDeviceID");
  return s->spec.device_id;
}

static std::string change_text(const AirPlayResourceChange& r) {
  return std::to_string(r.type) + "," + std::to_string(r.priority) + "," + std::to_string(r.takeConstraint) + "," +
         std::to_string(r.borrowOrUnborrowConstraint);
}

OSStatus AirPlayReceiverSessionChangeModes(AirPlayReceiverSessionRef s, const AirPlayModeChanges* m, CFStringRef reason,
                                           AirPlayReceiverSessionCompletion_f, void*) {
  on_session(s);
  record("AirPlayReceiverSessionChangeModes screen=" + change_text(m->screen) + " audio=" + change_text(m->mainAudio) +
         " speech=" + std::to_string(m->speech) + " phoneCall=" + std::to_string(m->phoneCall) +
         " turnByTurn=" + std::to_string(m->turnByTurn) + " reason=" + str_of(reason));
  std::lock_guard<std::mutex> lk(st().mu);
  st().sent.push_back({*m, str_of(reason)});
  return 0;
}

OSStatus AirPlayReceiverSessionChangeAppState(AirPlayReceiverSessionRef s, int32_t speech, int32_t phoneCall,
                                              int32_t turnByTurn, CFStringRef reason,
                                              AirPlayReceiverSessionCompletion_f, void*) {
  on_session(s);
  record("AirPlayReceiverSessionChangeAppState " + std::to_string(speech) + " " + std::to_string(phoneCall) + " " +
         std::to_string(turnByTurn) + " reason=" + str_of(reason));
  return 0;
}

OSStatus AirPlayReceiverSessionRequestUI(AirPlayReceiverSessionRef s, CFStringRef url,
                                         AirPlayReceiverSessionCompletion_f, void*) {
  on_session(s);
  record(std::string("AirPlayReceiverSessionRequestUI url=") + str_of(url));
  return 0;
}

OSStatus AirPlayReceiverSessionRequestSiriAction(AirPlayReceiverSessionRef s, int32_t action,
                                                 AirPlayReceiverSessionCompletion_f, void*) {
  on_session(s);
  record("AirPlayReceiverSessionRequestSiriAction " + std::to_string(action));
  return 0;
}

OSStatus AirPlayReceiverSessionSendiAPMessage(AirPlayReceiverSessionRef s, CFDataRef data,
                                              AirPlayReceiverSessionCompletion_f, void*) {
  on_session(s);
  record("AirPlayReceiverSessionSendiAPMessage " + describe(data));
  std::lock_guard<std::mutex> lk(st().mu);
  st().iap.push_back(data->bytes);
  return 0;
}

OSStatus AirPlayReceiverSessionSetNightMode(AirPlayReceiverSessionRef s, int on, AirPlayReceiverSessionCompletion_f,
                                            void*) {
  on_session(s);
  record("AirPlayReceiverSessionSetNightMode " + std::to_string(on));
  return 0;
}

// Control client.
OSStatus CarPlayControlClientCreateWithServer(CarPlayControlClientRef* out, AirPlayReceiverServerRef,
                                              CarPlayControlClientEventCallback_f cb, void* ctx) {
  record("CarPlayControlClientCreateWithServer");
  if (OSStatus e = fault("CarPlayControlClientCreateWithServer")) return e;
  CPObject* c = make(Kind::Client);
  c->cb = cb;
  c->cb_ctx = ctx;
  *out = c;
  std::lock_guard<std::mutex> lk(st().mu);
  st().client = c;
  return 0;
}
OSStatus CarPlayControlClientStart(CarPlayControlClientRef) {
  record("CarPlayControlClientStart");
  return 0;
}
void CarPlayControlClientStop(CarPlayControlClientRef) { record("CarPlayControlClientStop"); }
OSStatus CarPlayControlClientConnect(CarPlayControlClientRef, CarPlayControllerRef) {
  record("CarPlayControlClientConnect");
  return fault("CarPlayControlClientConnect");
}
OSStatus CarPlayControllerCopyName(CarPlayControllerRef c, CFStringRef* out) {
  *out = CFStringCreateWithCString(nullptr, c->text.c_str(), kCFStringEncodingUTF8);
  return 0;
}
OSStatus CarPlayControllerGetBluetoothMacAddress(CarPlayControllerRef c, uint8_t out[6]) {
  std::memcpy(out, c->mac, 6);
  return 0;
}

// HID.
OSStatus HIDDeviceCreateVirtual(HIDDeviceRef* out, CFDictionaryRef) {
  record("HIDDeviceCreateVirtual");
  if (OSStatus e = fault("HIDDeviceCreateVirtual")) return e;
  CPObject* d = make(Kind::Hid);
  std::lock_guard<std::mutex> lk(st().mu);
  d->hid_index = st().hids.size();
  st().hids.emplace_back();
  *out = d;
  return 0;
}

OSStatus HIDDeviceSetProperty(HIDDeviceRef d, CFStringRef key, CFTypeRef, CFTypeRef value) {
  std::string k = str_of(key), v = describe(value);
  record("HIDDeviceSetProperty " + k + " " + v);
  std::lock_guard<std::mutex> lk(st().mu);
  st().hids[d->hid_index].props[k] = v;
  return 0;
}

OSStatus HIDRegisterDevice(HIDDeviceRef d) {
  record("HIDRegisterDevice");
  if (OSStatus e = fault("HIDRegisterDevice")) return e;
  std::lock_guard<std::mutex> lk(st().mu);
  st().hids[d->hid_index].registered = true;
  return 0;
}

OSStatus HIDDevicePostReport(HIDDeviceRef d, const void* report, size_t len) {
  auto* b = static_cast<const uint8_t*>(report);
  record("HIDDevicePostReport " + carplay_sim::hex(b, len));
  std::lock_guard<std::mutex> lk(st().mu);
  st().hids[d->hid_index].reports.emplace_back(b, b + len);
  return 0;
}

static OSStatus make_desc(const char* call, const std::vector<uint8_t>& d, uint8_t** out, size_t* len) {
  if (OSStatus e = fault(call)) return e;
  *out = static_cast<uint8_t*>(std::malloc(d.size()));
  std::memcpy(*out, d.data(), d.size());
  *len = d.size();
  return 0;
}

OSStatus HIDTouchScreenSingleCreateDescriptor(uint8_t** desc, size_t* len, uint16_t w, uint16_t h) {
  record("HIDTouchScreenSingleCreateDescriptor " + std::to_string(w) + " " + std::to_string(h));
  // Digitizer, one button, absolute 16-bit x and y up to the screen size.
  std::vector<uint8_t> d = {0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00,
                            0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x75, 0x07, 0x95, 0x01, 0x81, 0x01,
                            0x05, 0x01, 0x09, 0x30, 0x15, 0x00, 0x26, uint8_t(w), uint8_t(w >> 8), 0x75, 0x10,
                            0x95, 0x01, 0x81, 0x02, 0x09, 0x31, 0x26, uint8_t(h), uint8_t(h >> 8), 0x81, 0x02, 0xC0};
  return make_desc("HIDTouchScreenSingleCreateDescriptor", d, desc, len);
}

OSStatus HIDTelephonyCreateDescriptor(uint8_t** desc, size_t* len) {
  record("HIDTelephonyCreateDescriptor");
  std::vector<uint8_t> d = {0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01, 0x05, 0x0B, 0x09, 0x20, 0x09, 0x21, 0x15, 0x00, 0x25,
                            0x01, 0x75, 0x01, 0x95, 0x02, 0x81, 0x02, 0x75, 0x06, 0x95, 0x01, 0x81, 0x01, 0xC0};
  return make_desc("HIDTelephonyCreateDescriptor", d, desc, len);
}

OSStatus HIDButtonsCreateDescriptor(uint8_t** desc, size_t* len) {
  record("HIDButtonsCreateDescriptor");
  std::vector<uint8_t> d = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x05, 0x0C, 0x0A, 0xB5, 0x00, 0x0A, 0xB6, 0x00, 0x0A,
                            0xCD, 0x00, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x75, 0x05,
                            0x95, 0x01, 0x81, 0x01, 0xC0};
  return make_desc("HIDButtonsCreateDescriptor", d, desc, len);
}

// Log.
void _LogCategory_Initialize(LogCategory* cat, int level) {
  cat->level = level;
  cat->initialized = 1;
}

void LogPrintF(LogCategory* cat, const char* func, int level, const char* fmt, ...) {
  std::string out;
  va_list ap;
  va_start(ap, fmt);
  for (const char* p = fmt; *p;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    if (*p == '@') {
      out += describe(va_arg(ap, CFTypeRef));
      ++p;
      continue;
    }
    if (p[0] == '#' && p[1] == 'm') {
      int e = va_arg(ap, int);
      out += e == 0 ? "kNoErr" : std::to_string(e);
      p += 2;
      continue;
    }
    while (*p && std::strchr("-+ #0123456789.", *p)) ++p;
    int longs = 0;
    while (*p == 'l' || *p == 'h' || *p == 'z') longs += (*p++ == 'l' || p[-1] == 'z') ? 1 : 0;
    char conv = *p ? *p++ : 0;
    std::string spec(start, p);
    char buf[512];
    switch (conv) {
      case 's': std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, const char*)); break;
      case 'p': std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, void*)); break;
      case 'f':
      case 'g':
      case 'e': std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, double)); break;
      case 'c':
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
        if (longs)
          std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, long));
        else
          std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, int));
        break;
      default: std::snprintf(buf, sizeof buf, "%s", spec.c_str()); break;
    }
    out += buf;
  }
  va_end(ap);
  std::lock_guard<std::mutex> lk(st().mu);
  st().log.push_back({cat ? cat->name : "", func ? func : "", level, out});
}

}  // extern "C"

namespace carplay_sim {

void reset() {
  State& s = st();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.calls.clear();
    s.log.clear();
    s.faults.clear();
    s.screen_props.clear();
    s.sent.clear();
    s.iap.clear();
    s.request_sessions.clear();
    s.hids.clear();
  }
  pthread_mutex_lock(&s.rl_mu);
  s.stop_pending = false;
  s.runs = 0;
  pthread_mutex_unlock(&s.rl_mu);
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().calls;
}
std::vector<std::string> calls_matching(const std::string& prefix) {
  std::vector<std::string> r;
  for (auto& c : calls())
    if (c.rfind(prefix, 0) == 0) r.push_back(c);
  return r;
}
void clear_calls() {
  std::lock_guard<std::mutex> lk(st().mu);
  st().calls.clear();
  st().sent.clear();
  st().iap.clear();
  st().request_sessions.clear();
}
std::vector<LogLine> log_lines() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().log;
}
bool log_contains(const std::string& needle) {
  for (auto& l : log_lines())
    if (l.text.find(needle) != std::string::npos) return true;
  return false;
}
void clear_log() {
  std::lock_guard<std::mutex> lk(st().mu);
  st().log.clear();
}
void fail(const std::string& call, OSStatus err, int count) {
  std::lock_guard<std::mutex> lk(st().mu);
  st().faults.push_back({call, {err, count}});
}

bool run_loop_running() {
  pthread_mutex_lock(&st().rl_mu);
  bool r = st().running;
  pthread_mutex_unlock(&st().rl_mu);
  return r;
}
bool run_loop_stopping() {
  pthread_mutex_lock(&st().rl_mu);
  bool r = st().running && st().stop_pending;
  pthread_mutex_unlock(&st().rl_mu);
  return r;
}
int runs() {
  pthread_mutex_lock(&st().rl_mu);
  int r = st().runs;
  pthread_mutex_unlock(&st().rl_mu);
  return r;
}
bool wait_runs(int n, int timeout_ms) {
  // Real-time wait: the library's own waits may run on a virtual clock.
  State& s = st();
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += (timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&s.rl_mu);
  int rc = 0;
  while (!(s.runs >= n && s.running) && rc == 0) rc = pthread_cond_clockwait(&s.rl_cv, &s.rl_mu, CLOCK_MONOTONIC, &ts);
  bool ok = s.runs >= n && s.running;
  pthread_mutex_unlock(&s.rl_mu);
  return ok;
}

std::vector<std::pair<std::string, std::string>> screen_properties() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().screen_props;
}

AirPlayReceiverServerRef server() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().server;
}
bool server_ready() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().server && st().server_delegate.sessionCreated_f && st().client;
}
bool server_started() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().started;
}
CFTypeRef server_copy_property(const char* key, OSStatus* err) {
  AirPlayReceiverServerDelegate d;
  AirPlayReceiverServerRef srv;
  {
    std::lock_guard<std::mutex> lk(st().mu);
    d = st().server_delegate;
    srv = st().server;
  }
  if (!d.copyProperty_f) {
    if (err) *err = kUnsupportedErr;
    return nullptr;
  }
  return d.copyProperty_f(srv, CFSTR(key), nullptr, err, d.context);
}

CarPlayControllerRef make_controller(const std::string& name, const uint8_t mac[6]) {
  CPObject* c = make(Kind::Controller);
  c->text = name;
  std::memcpy(c->mac, mac, 6);
  return c;
}
void controller_event(uint32_t event, CarPlayControllerRef c) {
  CarPlayControlClientRef client;
  {
    std::lock_guard<std::mutex> lk(st().mu);
    client = st().client;
  }
  if (client && client->cb) client->cb(client, event, c, client->cb_ctx);
}
void add_controller(CarPlayControllerRef c) { controller_event(kCarPlayControlClientEvent_AddOrUpdateController, c); }
void remove_controller(CarPlayControllerRef c) { controller_event(kCarPlayControlClientEvent_RemoveController, c); }

AirPlayReceiverSessionRef make_session(const SessionSpec& spec) {
  CPObject* s = make(Kind::Session);
  s->spec = spec;
  std::lock_guard<std::mutex> lk(st().mu);
  st().live_sessions++;
  s->session_no = ++st().sessions_made;
  return s;
}
AirPlayReceiverSessionRef open_session(const SessionSpec& spec) {
  AirPlayReceiverSessionRef s = make_session(spec);
  AirPlayReceiverServerDelegate d;
  AirPlayReceiverServerRef srv;
  {
    std::lock_guard<std::mutex> lk(st().mu);
    d = st().server_delegate;
    srv = st().server;
  }
  if (d.sessionCreated_f) d.sessionCreated_f(srv, s, d.context);
  return s;
}
const AirPlayReceiverSessionDelegate* delegate(AirPlayReceiverSessionRef s) { return &s->delegate; }
CFTypeRef ask_modes(AirPlayReceiverSessionRef s, OSStatus* err) {
  if (!s->delegate.copyProperty_f) {
    if (err) *err = kUnsupportedErr;
    return nullptr;
  }
  return s->delegate.copyProperty_f(s, CFSTR("modes"), nullptr, err, s->delegate.context);
}
bool modes_from_dictionary(CFTypeRef dict, AirPlayModeChanges* out) {
  auto* d = static_cast<const CPObject*>(dict);
  if (!d || d->kind != Kind::Dict || d->entries.size() != 11) return false;
  int32_t* w = reinterpret_cast<int32_t*>(out);
  for (size_t i = 0; i < 11; ++i) CFNumberGetValue(static_cast<CFNumberRef>(d->entries[i].second), kCFNumberSInt32Type, &w[i]);
  return true;
}
OSStatus control(AirPlayReceiverSessionRef s, const char* command, CFDictionaryRef params) {
  if (!s->delegate.control_f) return kUnsupportedErr;
  CFDictionaryRef result = nullptr;
  return s->delegate.control_f(s, CFSTR(command), nullptr, params, &result, s->delegate.context);
}
void finalize_session(AirPlayReceiverSessionRef s) {
  if (s->delegate.finalize_f) s->delegate.finalize_f(s, s->delegate.context);
  CFRelease(s);
}
void drop_session(AirPlayReceiverSessionRef s) { CFRelease(s); }
int live_sessions() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().live_sessions;
}

std::vector<SentModes> sent_modes() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().sent;
}
std::vector<std::vector<uint8_t>> sent_iap() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().iap;
}
int session_number(AirPlayReceiverSessionRef s) { return s ? s->session_no : 0; }
std::vector<int> request_sessions() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().request_sessions;
}
std::vector<HidDevice> hid_devices() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().hids;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

}  // namespace carplay_sim
