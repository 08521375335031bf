// Virtual HID devices: touch screen, telephony and consumer keypads.
#include <hu/pathroot.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zim_internal.h"

// Builds three virtual HID devices and turns key usages and touch points into reports for them.
// create_hid_devices parses the configuration first, which fills a record and a key table per
// keypad, then create_device hands those settings to each device and registers it. The key tables
// outlive the records, because _jxqHIDSimpleFillReport looks usages up in them for every later key
// event. The order of codes in keyMask fixes both the descriptor and the report bits, so the two
// must be built from the same list.
static const char kDisplayUUID[] = "e5f7a68d-7b0f-4305-984b-974f677a150b";

extern "C" {
// Filled by parseHidDeviceConf. create_device frees the two keypad records once their contents are
// handed over, while the touch record stays until the next parse.
JxqHidDeviceRecord* gHidDeviceTouchScreen = nullptr;
JxqHidDeviceRecord* gHidDeviceTelephony = nullptr;
JxqHidDeviceRecord* gHidDeviceConsumer = nullptr;
}

namespace {
// keys[i] is the usage reported in bit i. count stays at 8 or below because a report is one byte,
// and 0 means that no usage matches.
struct KeyTable {
  uint32_t keys[32];
  int count;
};
KeyTable g_tel_keys, g_con_keys;
// create_device stores a handle before its properties are set, so a non-null handle does not prove
// that registration succeeded.
HIDDeviceRef g_touch = nullptr, g_tel = nullptr, g_con = nullptr;

// The placeholders take the usage list, the key count and the padding bits. Three keys give 0x03
// and 0x05, and 3 + 5 fills the one-byte report.
const char kTelTemplate[] =
    "0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01, 0x05, 0x0B, %s 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x%02x, 0x81, "
    "0x02, 0x75, 0x%02x, 0x95, 0x01, 0x81, 0x01, 0xC0";
// Has the same length as kTelTemplate, which is why parse_key_mask can size its buffer from that
// one for both keypads.
const char kConTemplate[] =
    "0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x05, 0x0C, %s 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x%02x, 0x81, "
    "0x02, 0x75, 0x%02x, 0x95, 0x01, 0x81, 0x01, 0xC0";

std::vector<std::string> split(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  bool any = false;
  // The loop has no end condition because the terminator must also flush the last token. Empty
  // tokens are dropped, so "a,,b" gives two; spaces stay in the token and the number parsers skip
  // leading ones.
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\n' || *p == 0) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
      if (!*p) break;
    } else {
      cur += *p;
      any = true;
    }
  }
  return out;
}

// keyMask value of a keypad section: the key table and the descriptor.
void parse_key_mask(JxqHidDeviceRecord* rec, KeyTable* table, bool telephony, const char* value) {
  std::vector<std::string> tokens = split(value);
  std::vector<uint32_t> codes;
  bool ok = tokens.size() <= 8;
  for (const std::string& t : tokens) {
    char* end = nullptr;
    unsigned long v = std::strtoul(t.c_str(), &end, 16);
    // end stays at the start when no digit was read. A negative code wraps to a huge unsigned
    // value and is refused by the same range test.
    if (end == t.c_str() || v > 0xFF) ok = false;
    codes.push_back(static_cast<uint32_t>(v));
  }
  if (!ok) {
    // A report byte has 8 bits: longer lists or wider codes cannot be described.
    zlog(60, "keyMask refused (%d codes, at most 8 codes of at most 0xFF)", static_cast<int>(tokens.size()));
    // Zero length makes create_device fall back to the library's descriptor, and zero count
    // removes the codes of an earlier keyMask.
    table->count = 0;
    rec->descriptorLength = 0;
    return;
  }
  std::string usage;
  for (size_t i = 0; i < tokens.size(); ++i) {
    table->keys[i] = codes[i];
    // A consumer usage is written as a two-byte value, low byte first. Code 0x20 becomes "0x09,
    // 0x20, " for telephony and "0x0A, 0x20, 0x00, " for consumer.
    usage += (telephony ? "0x09, " : "0x0A, ") + tokens[i] + (telephony ? ", " : ", 0x00, ");
  }
  table->count = static_cast<int>(tokens.size());
  int n = table->count;
  // Formatting shortens the template, since each %02x shrinks to two digits, so this size cannot
  // truncate the text.
  size_t cap = usage.size() + sizeof kTelTemplate + 16;
  std::vector<char> desc(cap);
  std::snprintf(desc.data(), cap, telephony ? kTelTemplate : kConTemplate, usage.c_str(), n, 8 - n);
  int len = 0;
  // Turns the text back into bytes. The fixed part is 25 bytes, so three telephony keys give 25 +
  // 6 = 31 and three consumer keys 25 + 9 = 34.
  for (const std::string& t : split(desc.data())) {
    if (len >= static_cast<int>(sizeof rec->descriptor)) break;
    rec->descriptor[len++] = static_cast<uint8_t>(std::strtol(t.c_str(), nullptr, 0));
  }
  rec->descriptorLength = len;
  zlog(50, "descLen: %d", len);
}

// Zero-filled, so descriptorLength is 0 until a keyMask is accepted. Release it with std::free.
JxqHidDeviceRecord* new_record() { return static_cast<JxqHidDeviceRecord*>(std::calloc(1, sizeof(JxqHidDeviceRecord))); }

OSStatus set_text(HIDDeviceRef d, const char* key, const char* text) {
  CFStringRef s = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
  OSStatus e = HIDDeviceSetProperty(d, CFSTR(key), nullptr, s);
  CFRelease(s);
  return e;
}

// CFDataCreate copies the bytes, so the caller may free desc as soon as this returns.
OSStatus set_desc(HIDDeviceRef d, const uint8_t* desc, size_t len) {
  CFDataRef data = CFDataCreate(nullptr, desc, static_cast<CFIndex>(len));
  OSStatus e = HIDDeviceSetProperty(d, CFSTR("hidDescriptor"), nullptr, data);
  CFRelease(data);
  return e;
}

// The values index names and products in create_device; keep the three in the same order.
enum Kind { kTouch, kTel, kCon };

OSStatus create_device(Kind kind, HIDDeviceRef* out) {
  static const char* names[] = {"Touch Screen", "Telephony keypad", "Consumer keypad"};
  static const char* products[] = {"1605", "1604", "1603"};
  JxqHidDeviceRecord* rec = kind == kTouch ? gHidDeviceTouchScreen : kind == kTel ? gHidDeviceTelephony : gHidDeviceConsumer;
  // The old device goes first and the handle is cleared, so a failed creation leaves null and post
  // drops the reports.
  if (*out) CFRelease(*out);
  *out = nullptr;
  HIDDeviceRef d = nullptr;
  OSStatus e = HIDDeviceCreateVirtual(&d, nullptr);
  if (e || !d) return e ? e : kParamErr;
  *out = d;
  if ((e = set_text(d, "displayUUID", kDisplayUUID)) || (e = set_text(d, "name", names[kind]))) return e;
  // The literals apply when the whole section is absent. An existing record supplies its own
  // fields, even those the file did not set.
  if ((e = set_text(d, "countryCode", rec ? rec->countryCode : "33")) ||
      (e = set_text(d, "productID", rec ? rec->productID : products[kind])) ||
      (e = set_text(d, "vendorID", rec ? rec->vendorID : "11354")))
    return e;
  uint8_t* desc = nullptr;
  size_t len = 0;
  if (kind != kTouch && rec && rec->descriptorLength > 0) {
    e = set_desc(d, rec->descriptor, static_cast<size_t>(rec->descriptorLength));
  } else {
    // The touch range comes from the video size, so init must have read the display properties by
    // now.
    if (kind == kTouch)
      e = HIDTouchScreenSingleCreateDescriptor(&desc, &len, static_cast<uint16_t>(gVideoWidth),
                                               static_cast<uint16_t>(gVideoHeight));
    else if (kind == kTel)
      e = HIDTelephonyCreateDescriptor(&desc, &len);
    else
      e = HIDButtonsCreateDescriptor(&desc, &len);
    if (e == 0) e = set_desc(d, desc, len);
    std::free(desc);
  }
  if (e) return e;
  // The device has its own copies by now. Clearing the global keeps the next parse from freeing
  // the record twice.
  if (kind != kTouch && rec) {
    std::free(rec);
    (kind == kTel ? gHidDeviceTelephony : gHidDeviceConsumer) = nullptr;
  }
  return HIDRegisterDevice(d);
}

void post(HIDDeviceRef d, const void* report, size_t len) {
  if (d) HIDDevicePostReport(d, report, len);
}

// Takes over the caller's session reference and releases it at the end. The session is not used
// for sending; holding one is just the condition for a key event. With press_release set, down is
// ignored and a press is followed by a release.
void button(AirPlayReceiverSessionRef s, int page, int usage, bool press_release, int down) {
  HIDDeviceRef dev = page == 0x0B ? g_tel : g_con;
  uint8_t report = 0;
  if (press_release) {
    if (_jxqHIDSimpleFillReport(&report, page, usage, 1) == 0) post(dev, &report, 1);
    if (_jxqHIDSimpleFillReport(&report, page, usage, 0) == 0) post(dev, &report, 1);
  } else if (_jxqHIDSimpleFillReport(&report, page, usage, down) == 0) {
    post(dev, &report, 1);
  }
  CFRelease(s);
}
}  // namespace

extern "C" {

void parseHidDeviceConf(void) {
  FILE* f = std::fopen(hu::path("/etc/carplay/hid_device.conf").c_str(), "r");
  if (!f) return;
  char line[1024];
  JxqHidDeviceRecord* rec = nullptr;
  KeyTable* table = nullptr;
  bool telephony = false;
  char word[128];
  static char value[1024];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "[Touch Screen]", 14) == 0) {
      // A repeated section replaces the earlier record, so the last one in the file wins.
      std::free(gHidDeviceTouchScreen);
      rec = gHidDeviceTouchScreen = new_record();
      // Without a table, a keyMask line in the touch section is ignored.
      table = nullptr;
      zlog(50, "HID touch screen");
    } else if (std::strncmp(line, "[Telephony Keypad]", 18) == 0) {
      std::free(gHidDeviceTelephony);
      rec = gHidDeviceTelephony = new_record();
      table = &g_tel_keys;
      *table = {};
      telephony = true;
      zlog(50, "HID telephony");
    } else if (std::strncmp(line, "[Consumer Keypad]", 17) == 0) {
      std::free(gHidDeviceConsumer);
      rec = gHidDeviceConsumer = new_record();
      table = &g_con_keys;
      *table = {};
      telephony = false;
      zlog(50, "HID consumer");
    } else if (std::sscanf(line, "countryCode = %127s", word) == 1) {
      // A value before the first section header is logged but stored nowhere. Longer text is cut
      // to the field size.
      if (rec) std::snprintf(rec->countryCode, sizeof rec->countryCode, "%s", word);
      zlog(50, "countryCode : %s", word);
    } else if (std::sscanf(line, "productID = %127s", word) == 1) {
      if (rec) std::snprintf(rec->productID, sizeof rec->productID, "%s", word);
      zlog(50, "productID: %s", word);
    } else if (std::sscanf(line, "vendorID = %127s", word) == 1) {
      if (rec) std::snprintf(rec->vendorID, sizeof rec->vendorID, "%s", word);
      zlog(50, "vendorID: %s", word);
    } else if (table && rec && std::sscanf(line, "keyMask = %1023[^n]", value) == 1) {
      parse_key_mask(rec, table, telephony, value);
    }
  }
  std::fclose(f);
}

// Fails only for a page that is neither 0x0B nor 0x0C. An unknown usage still returns 0, with an
// empty report.
int _jxqHIDSimpleFillReport(uint8_t* report, int32_t page, int32_t usage, int32_t down) {
  const KeyTable* t = page == 0x0B ? &g_tel_keys : page == 0x0C ? &g_con_keys : nullptr;
  if (!t) {
    zlog(60, "This(0x%x) is not valid device(Telephony or Consumer), Please check the HID device !!", page);
    return -1;
  }
  uint8_t mask = 0;
  // With keys 0x20, 0x21, 0x2F, usage 0x21 matches at i = 1 and gives mask 0x02. The report
  // describes this one key, not others still held.
  for (int i = 0; i < t->count; ++i)
    if (t->keys[i] == static_cast<uint32_t>(usage)) mask = i < 8 ? static_cast<uint8_t>(1u << i) : 0;
  *report = down ? mask : 0;
  zlog(50, "inReport = %d, inUsagePage = 0x%x, inUsagePage = 0x%x, inDown = %d", *report, page, usage, down);
  return 0;
}

void jxqZimSendHidTelephonyButtonEvent(int32_t usage) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  zlog(50, "Report hid telephony: 0x%x \n", usage);
  button(s, 0x0B, usage, true, 0);
}
void jxqZimSendHidTelephonyButtonStatusEvent(int32_t usage, int32_t state) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  zlog(50, "Report hid telephony: button = 0x%x  status = %d\n", usage, state);
  // Only the low byte of state counts, so 0x100 is taken as a release.
  button(s, 0x0B, usage, false, state & 0xFF);
}
void jxqZimSendHidConsumerButtonEvent(int32_t usage) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  zlog(50, "Report hid consumer: 0x%x \n", usage);
  button(s, 0x0C, usage, true, 0);
}
void jxqZimSendHidConsumerButtonStatusEvent(int32_t usage, int32_t state) {
  AirPlayReceiverSessionRef s = zim::session_or_log(__func__);
  if (!s) return;
  zlog(50, "Report hid consumer: button = 0x%x  status = %d\n", usage, state);
  button(s, 0x0C, usage, false, state & 0xFF);
}

void jxqReportPosition(int32_t x, int32_t y, int32_t buttons) {
  if (x < 0 || x > gVideoWidth || y < 0 || y > gVideoHeight) return;
  // Coordinates go low byte first: x = 300 is 0x012C and is sent as 0x2C, 0x01. Points outside the
  // video area are dropped, not clamped.
  uint8_t r[5] = {static_cast<uint8_t>(buttons), static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8),
                  static_cast<uint8_t>(y), static_cast<uint8_t>(y >> 8)};
  post(g_touch, r, sizeof r);
}

}  // extern "C"

namespace zim {
int create_hid_devices() {
  // Must come first, because create_device reads the records. After that, the first failing device
  // stops the remaining ones.
  parseHidDeviceConf();
  OSStatus e = create_device(kTouch, &g_touch);
  if (!e) e = create_device(kTel, &g_tel);
  if (!e) e = create_device(kCon, &g_con);
  return e;
}
}  // namespace zim
