// Controller bootstrap: PS key files, computed keys and the BD address.
#include <btservice/bootstrap.h>
#include <ovk/transport.h>
#include <ovk/types.h>

#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/fixedfile.h>
#include <hu/pathroot.h>
#include <log/log.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#undef LOG_TAG
#define LOG_TAG "MeridalAndroid"

// Patch files by controller build id; several ids share a file.
const BootstrapPatch BootstrapPatchTable[22] = {
    {3164, BOOTSTRAP_FIRMWARE_DIR "qs_a04_rom.psr", 0},
    {3611, BOOTSTRAP_FIRMWARE_DIR "qs_a04_rom.psr", 0},
    {4244, BOOTSTRAP_FIRMWARE_DIR "qs_a05_rom.psr", 0},
    {4780, BOOTSTRAP_FIRMWARE_DIR "qs_a05_rom.psr", 0},
    {5284, BOOTSTRAP_FIRMWARE_DIR "qs_a06_rom.psr", 0},
    {5761, BOOTSTRAP_FIRMWARE_DIR "qs_a06_rom.psr", 0},
    {6195, BOOTSTRAP_FIRMWARE_DIR "qs_a07_rom.psr", 0},
    {6247, BOOTSTRAP_FIRMWARE_DIR "qs_a07_rom.psr", 0},
    {6535, BOOTSTRAP_FIRMWARE_DIR "qs_a08_rom.psr", 0},
    // The last build of the old family already takes the new keys.
    {6816, BOOTSTRAP_FIRMWARE_DIR "qs_a08_rom.psr", 1},
    {6817, BOOTSTRAP_FIRMWARE_DIR "qs_b01_rom.psr", 1},
    {7138, BOOTSTRAP_FIRMWARE_DIR "qs_b01_rom.psr", 1},
    {7403, BOOTSTRAP_FIRMWARE_DIR "qs_b02_rom.psr", 1},
    {7797, BOOTSTRAP_FIRMWARE_DIR "qs_b02_rom.psr", 1},
    {8241, BOOTSTRAP_FIRMWARE_DIR "qs_b03_rom.psr", 1},
    {8530, BOOTSTRAP_FIRMWARE_DIR "qs_b03_rom.psr", 1},
    {8789, BOOTSTRAP_FIRMWARE_DIR "qs_b04_rom.psr", 1},
    {9028, BOOTSTRAP_FIRMWARE_DIR "qs_b04_rom.psr", 1},
    {9363, BOOTSTRAP_FIRMWARE_DIR "qs_b05_rom.psr", 1},
    {9633, BOOTSTRAP_FIRMWARE_DIR "qs_b05_rom.psr", 1},
    {9633, BOOTSTRAP_FIRMWARE_DIR "qs_b05_rf.psr", 1},
    {10120, BOOTSTRAP_FIRMWARE_DIR "qs_b06_rom.psr", 1},
};

namespace {

BootstrapSettings* g_settings = nullptr;

BootstrapSettings* Settings(BootstrapSettings* s) { return s ? s : BootstrapSettingsGet(); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

PsKeyEntry* FindKey(BootstrapSettings* s, uint16_t key) {
  for (PsKeyEntry* e = s->first; e; e = e->next)
    if (e->key == key) return e;
  return nullptr;
}

void Append(BootstrapSettings* s, uint16_t key, const uint16_t* values, uint16_t count) {
  auto* e = static_cast<PsKeyEntry*>(OvkMemAlloc(sizeof(PsKeyEntry)));
  e->key = key;
  e->count = count;
  e->values = static_cast<uint16_t*>(OvkMemAlloc(sizeof(uint16_t) * (count ? count : 1)));
  memcpy(e->values, values, sizeof(uint16_t) * count);
  e->next = nullptr;
  if (s->last)
    s->last->next = e;
  else
    s->first = e;
  s->last = e;
}

// A computed key replaces the value of a key from the files.
void SetKey(BootstrapSettings* s, uint16_t key, const uint16_t* values, uint16_t count) {
  PsKeyEntry* e = FindKey(s, key);
  if (!e) {
    Append(s, key, values, count);
    return;
  }
  OvkMemFree(e->values);
  e->values = static_cast<uint16_t*>(OvkMemAlloc(sizeof(uint16_t) * (count ? count : 1)));
  memcpy(e->values, values, sizeof(uint16_t) * count);
  e->count = count;
}

void FreeSettings(BootstrapSettings* s) {
  PsKeyEntry* e = s->first;
  while (e) {
    PsKeyEntry* next = e->next;
    OvkMemFree(e->values);
    OvkMemFree(e);
    e = next;
  }
  OvkMemFree(s);
}

}  // namespace

extern "C" BootstrapSettings* BootstrapSettingsGet(void) {
  if (!g_settings) {
    g_settings = static_cast<BootstrapSettings*>(OvkMemAlloc(sizeof(BootstrapSettings)));
    memset(g_settings, 0, sizeof *g_settings);
  }
  return g_settings;
}

extern "C" void BootstrapSetHostTransport(BootstrapSettings* settings, uint16_t type) {
  BootstrapSettings* s = Settings(settings);
  switch (type) {
    case 1:
    case 11: s->hostTransport = 1; break;
    case 2: s->hostTransport = 2; break;
    case 7: s->hostTransport = 7; break;
    case 8: s->hostTransport = 9; break;
    default:
      OvkPanic(OVK_TECH_KIT, 0, "Invalid host transport type");
      s->hostTransport = 2;
  }
}

extern "C" void BootstrapSetReconnectBaud(BootstrapSettings* settings, uint32_t baud) {
  Settings(settings)->reconnectBaud = baud;
}
extern "C" void BootstrapSetCrystalFrequency(BootstrapSettings* settings, uint32_t frequency) {
  Settings(settings)->crystalFrequency = frequency;
}
extern "C" void BootstrapSetBdAddr(BootstrapSettings* settings, const OvkBdAddr* addr) {
  if (addr) Settings(settings)->addr = *addr;
}

extern "C" int PsrParseText(const char* text, uint16_t* key, uint16_t* values, uint16_t* count) {
  bool haveKey = false, amp = false;
  int digits = 0;
  uint16_t word = 0, n = 0, k = 0;
  for (const char* p = text; p && *p; p++) {
    char c = *p;
    int v = HexValue(c);
    if (v >= 0) {
      word = (uint16_t)(word << 4 | v);
      digits++;
      if (!haveKey) {
        if (digits > 4) break;
      } else if (digits == 4) {
        if (k != 0 && n < BOOTSTRAP_PSR_VALUES_MAX) values[n++] = word;
        digits = 0;
        word = 0;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n') continue;
    if (c == '#' || c == '/') break;
    if (c == '&' && !haveKey && !amp && digits == 0) {
      amp = true;
      continue;
    }
    if (c == '=' && !haveKey && digits == 4) {
      k = word;
      haveKey = true;
      digits = 0;
      word = 0;
      continue;
    }
    break;  // anything else ends the line's text
  }
  if (!haveKey || n == 0 || digits != 0) return 0;
  *key = k;
  *count = n;
  return 1;
}

extern "C" void PsrReadFile(BootstrapSettings* settings, const char* path) {
  BootstrapSettings* s = Settings(settings);
  OvkFile* f = OvkFileOpen(path, "rb");
  if (!f) {
    OvkPanic(OVK_TECH_KIT, 0, "Could not open PSR file for reading");
    ALOGE("PS key file %s is missing: the controller cannot be configured", path);
    _exit(1);  // on the scheduler thread: nothing else may run on
  }
  char line[BOOTSTRAP_PSR_LINE_MAX + 1];
  size_t len = 0;
  bool overlong = false;
  uint16_t values[BOOTSTRAP_PSR_VALUES_MAX];
  auto finish = [&] {
    line[len] = 0;
    uint16_t key = 0, count = 0;
    if (len && PsrParseText(line, &key, values, &count)) Append(s, key, values, count);
    len = 0;
  };
  char chunk[512];
  for (;;) {
    uint32_t got = 0;
    int r = OvkFileRead(f, chunk, sizeof chunk, &got);
    for (uint32_t i = 0; i < got; i++) {
      char c = chunk[i];
      if (c == '\n' || c == '\r') {
        if (!overlong) finish();
        overlong = false;
        len = 0;
        continue;
      }
      if (overlong) continue;
      if (len == BOOTSTRAP_PSR_LINE_MAX) {
        finish();  // an over-long line keeps its first part; the rest is dropped
        overlong = true;
        continue;
      }
      line[len++] = c;
    }
    if (r != OVK_FILE_OK || got == 0) break;
  }
  if (!overlong) finish();
  OvkFileClose(f);
}

extern "C" void BootstrapSelectPsrFiles(BootstrapSettings* settings, uint32_t buildId,
                                        uint8_t* newController) {
  BootstrapSettings* s = Settings(settings);
  for (const BootstrapPatch& row : BootstrapPatchTable) {
    if (row.buildId != buildId) continue;
    if (newController) *newController = row.newController;
    PsrReadFile(s, row.path);
  }
  __android_log_print(ANDROID_LOG_INFO, "TARNVIK", "TARNVIK BUILDID=%d\n", (int)buildId);
  __android_log_print(ANDROID_LOG_INFO, "TARNVIK", "TARNVIK VERSION=5.0.1\n");
  PsrReadFile(s, BOOTSTRAP_FIRMWARE_DIR "ps-default.psr");
  PsrReadFile(s, s->hostTransport == 2 ? BOOTSTRAP_FIRMWARE_DIR "ps-host_usb.psr"
                                       : BOOTSTRAP_FIRMWARE_DIR "ps-host_qlnk.psr");
}

extern "C" OvkQvctlPacket** BootstrapOnBuildId(uint32_t buildId, uint16_t* count) {
  BootstrapSettings* s = BootstrapSettingsGet();
  s->newController = buildId > BOOTSTRAP_NEW_CONTROLLER_BUILD_ID;
  __android_log_print(ANDROID_LOG_INFO, "TARNVIK", "Quasmite build-id detected as '%x'", buildId);
  BootstrapSelectPsrFiles(s, buildId, &s->newController);

  if (s->reconnectBaud) {
    if (!s->newController) {
      uint16_t v = (uint16_t)(((s->reconnectBaud / 100) * 4096 + 5000) / 10000);
      SetKey(s, 0x01BE, &v, 1);
    } else {
      uint16_t v[2] = {(uint16_t)(s->reconnectBaud >> 16), (uint16_t)(s->reconnectBaud & 0xFFFF)};
      SetKey(s, 0x01EA, v, 2);
    }
  }
  if (s->crystalFrequency) {
    uint16_t v = (uint16_t)(s->crystalFrequency & 0xFFFF);
    SetKey(s, 0x01FE, &v, 1);
  }
  if (!OvkBtBdAddrIsZero(&s->addr)) {
    uint16_t v[4] = {(uint16_t)(s->addr.lap >> 16), (uint16_t)(s->addr.lap & 0xFFFF), s->addr.uap,
                     s->addr.nap};
    SetKey(s, 0x0001, v, 4);
  }
  if (s->hostTransport) SetKey(s, 0x01F9, &s->hostTransport, 1);

  uint16_t entries = 0;
  for (PsKeyEntry* e = s->first; e; e = e->next) entries++;
  auto** packets =
      static_cast<OvkQvctlPacket**>(OvkMemAlloc(sizeof(OvkQvctlPacket*) * (entries + 1u)));
  uint16_t i = 0;
  for (PsKeyEntry* e = s->first; e; e = e->next) {
    uint16_t sequence = 0;
    packets[i++] = OvkQvctlPacketBuild(OVK_QVCTL_KIND_SET, 0, e->key, 8,
                                       (uint16_t)(e->count * 2), e->values, &sequence);
  }
  packets[i++] = OvkQvctlWordsBuild(0x4002, 0, nullptr);
  if (count) *count = i;
  FreeSettings(s);
  g_settings = nullptr;
  return packets;
}

// ---- BD address ------------------------------------------------------------------

namespace {
// 24 bits from the kernel's random source. Not from the time: cars whose
// clock battery is flat all boot at 1970 or at a build date, and each needs
// an address of its own.
uint32_t RandomLap() {
  uint8_t b[3] = {0, 0, 0};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof b) {
    // No random source at all: what differs from boot to boot at least.
    int err = errno;
    uint64_t x = (uint64_t)hu_clock_monotonic_ns() ^ (uint64_t)getpid() << 40;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    ALOGE("no random bytes for the address, err %d (%s)", err, strerror(err));
    return (uint32_t)(x ^ (x >> 31)) & 0xFFFFFF;
  }
  return (uint32_t)b[0] << 16 | (uint32_t)b[1] << 8 | b[2];
}
}  // namespace

extern "C" int BdAddrValid(const OvkBdAddr* a) {
  bool zero = a->nap == 0 && a->uap == 0 && a->lap == 0;
  bool ones = a->nap == 0xFFFF && a->uap == 0xFF && a->lap == 0xFFFFFF;
  return !zero && !ones;
}

extern "C" int BdAddrFromPropertyString(const char* text, OvkBdAddr* addr) {
  OvkBdAddr out{0, 0, 0};
  uint8_t bytes[6];
  bool ok = text && strlen(text) == 12;
  for (int i = 0; ok && i < 6; i++) {
    int hi = text[2 * i], lo = text[2 * i + 1];
    auto upper = [](int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    if (!upper(hi) || !upper(lo)) {
      ok = false;
      break;
    }
    bytes[i] = (uint8_t)(HexValue((char)hi) << 4 | HexValue((char)lo));
    ALOGD("buffer: %x", bytes[i]);
  }
  if (ok) {
    out.nap = (uint16_t)(bytes[0] << 8 | bytes[1]);
    out.uap = bytes[2];
    out.lap = (uint32_t)bytes[3] << 16 | (uint32_t)bytes[4] << 8 | bytes[5];
  }
  if (addr) *addr = out;
  return 1;
}

extern "C" int store_bt_addr(OvkBdAddr* addr) {
  std::string host = hu::path(BOOTSTRAP_ADDR_FILE);
  // Read only as this service's own file with one name: the folder is one
  // the Android side writes too. A link found there is removed unread, and
  // the file written below takes its place. Reads take the device-file
  // seam's HU_DEV_READ faults as the medium's errors.
  int err = hu_dev_take_fault(BOOTSTRAP_ADDR_FILE, HU_DEV_READ, 0);
  int fd = err ? -1 : hu_fixed_open(host.c_str(), O_RDONLY, 0, 0);
  if (fd < 0 && !err) err = errno;
  FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (fd >= 0 && !f) {
    err = errno;
    close(fd);
  }
  // What is stored there and cannot be read (the medium's error), or what
  // its owner made read-only, is no damage: it is kept as it is.
  const char* keep = nullptr;
  if (!f) {
    ALOGE("open file '%s' (r) fail, err %d (%s)", BOOTSTRAP_ADDR_FILE, err, strerror(err));
    // Nothing there, a link removed, or another user's file (the service's
    // own takes its name): the address is written.
    if (err != ENOENT && err != EPERM) keep = "cannot be read";
  } else {
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && !(st.st_mode & S_IWUSR)) keep = "is read-only";
    unsigned lap = 0, uap = 0, nap = 0;
    int n = fscanf(f, "PSKEY_BDADDR = { 0x%06x, 0x%02x, 0x%04x }", &lap, &uap, &nap);
    if (ferror(f)) keep = "cannot be read";
    fclose(f);
    OvkBdAddr stored{lap & 0xFFFFFF, (uint8_t)uap, (uint16_t)nap};
    if (n == 3 && lap <= 0xFFFFFF && uap <= 0xFF && nap <= 0xFFFF && BdAddrValid(&stored)) {
      *addr = stored;
      ALOGI("tarnvik use stored addr from %s", BOOTSTRAP_ADDR_FILE);
      return 1;
    }
  }
  if (BdAddrValid(addr)) {
    ALOGI("tarnvik We have valid addr from propety");
  } else {
    ALOGI("tarnvik We don't have valid addr.");
    addr->nap = 0x0002;
    addr->uap = 0x5B;
    addr->lap = RandomLap();
  }
  if (keep) {
    ALOGE("file '%s' %s: kept as it is, the address used without being stored", BOOTSTRAP_ADDR_FILE, keep);
    return 0;
  }
  // Written beside the file and renamed over it: a full disk or a power cut
  // leaves the old file or the new one, never an empty one. A failure only
  // loses the file; the address in memory is used all the same.
  char line[64];
  int n = snprintf(line, sizeof line, "PSKEY_BDADDR = { 0x%06x, 0x%02x, 0x%04x }", addr->lap, addr->uap,
                   addr->nap);
  const char* step = nullptr;
  if (hu_file_replace(BOOTSTRAP_ADDR_FILE, line, (size_t)n, 0644, &step) != 0) {
    const int e = errno;
    ALOGE("%s file '%s' (w) fail, err %d (%s)", step, BOOTSTRAP_ADDR_FILE, e, strerror(e));
    return 0;
  }
  return 1;
}
