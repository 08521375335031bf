// bt_host_service: the Bluetooth host service. Prepares the controller link,
// runs the host stack kit with the service's task table on one scheduler
// thread and serves the Android side until a termination signal.
#include <btservice/bootstrap.h>
#include <btservice/converter.h>
#include <btservice/peer_com.h>
#include <btservice/secdb.h>
#include <btservice/tasks.h>
#include <ovk/sched.h>
#include <ovk/transport.h>
#include <ovk/types.h>

#include <cutils/properties.h>
#include <hu/devfile.h>
#include <hu/instance.h>
#include <hu/pathroot.h>
#include <hu/stopsignals.h>
#include <log/log.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#undef LOG_TAG
#define LOG_TAG "MeridalAndroid"

namespace {

// A colon after a letter means that the option takes an argument; NextOption finds the letter with
// strchr and looks at the next character. Upper and lower case are both listed because
// ParseOptions folds the case only after the lookup.
const char kOptions[] = "a:A:b:B:c:C:f:F:k:K:l:L:m:M:o:O:p:P:q:Q:t:T:u:U:x:X:y:Y:z:Z:hHrRwWsSdD";
const char kDefaultPort[] = "/dev/ttyS2";
const char kDefaultBaud[] = "115200";
constexpr size_t kPortMax = 128;
constexpr int kUsageError = 2;
// How long a stop writes "no" again when the store cannot take it.
constexpr int kStackReadyStopMs = 2000;

// Start-up choices, filled by ParseOptions before any later step of main reads them. The *Given
// flags tell "not on the command line" apart from a value that happens to be zero.
struct StartSettings {
  // An empty string means that no port was given, which is what SetDefaultPortAndBaud tests. The
  // extra byte holds the terminator of a 128-character path.
  char port[kPortMax + 1] = "";
  std::string baud = kDefaultBaud;
  uint32_t reconnectBaud = 115200;
  uint16_t transport = 1;
  unsigned long rfkill = 0;
  bool rfkillGiven = false;
  OvkBdAddr bdAddr{0, 0, 0};
  bool bdAddrGiven = false;
  OvkBdAddr remote{0, 0, 0};
};
StartSettings g_set;
const char* g_program = "bt_host_service";
// Zero means that no stop was asked for. The signal thread writes it and main reads it after the
// scheduler returns, hence the atomic.
std::atomic<int> g_stopSignal{0};

// Writes the panic to both the Android log and stdout, so it shows up whichever of them is being
// watched. A null text is printed as an empty string.
void ServicePanicHook(uint8_t technology, uint16_t reason, const char* text) {
  ALOGE("PANIC: %s (tech %hhu, reason %hu)\n", text ? text : "", technology, reason);
  printf("PANIC: %s (tech %hhu, reason %hu)\n", text ? text : "", technology, reason);
}

void PrintServiceVersion() {
  __android_log_print(ANDROID_LOG_INFO, "ovk_meridal_for_android", "TARNVIK version v%d.%d.%d.%d",
                      4, 0, 0, 3);
}

bool SerialTransport(uint16_t t) { return t == 1 || t == 3 || t == 6 || t == 7; }

// Builds the help from the current settings, so options parsed before the failing one show up as
// the "default" values. With a message it prints an error line first. It ends the process and
// never returns, which the switch in ParseOptions relies on.
[[noreturn]] void PrintUsage(const char* message, int status) {
  bool serial = SerialTransport(g_set.transport);
  std::string synopsis = "[-T <transport>] [-H ] ";
  if (serial) synopsis += "[-C <dev>] [-B <baud>] ";
  synopsis +=
      "[-A <addr>] [-X <addr>] [-F <freq>] [-U <baud>] [-Z <baud>] [-K <rfkill_device>] "
      "[-p <Modules>] [-q <Log level>] [-w ][-r ]";
  char line[256];
  std::string where;
  where += "  -T <transport>  host transport, either QLNK or USB (default QLNK)\n";
  where += "  -H              this help\n";
  if (serial) {
    snprintf(line, sizeof line, "  -C <dev>        serial port of the development board (default %s)\n",
             g_set.port[0] ? g_set.port : kDefaultPort);
    where += line;
    snprintf(line, sizeof line, "  -B <baud>       baud rate of the development board (default %s)\n",
             g_set.baud.c_str());
    where += line;
  }
  snprintf(line, sizeof line, "  -A <addr>       remote target address (default %04x:%02x:%06x)\n",
           g_set.remote.nap, g_set.remote.uap, g_set.remote.lap);
  where += line;
  where += "  -X <addr>       bootstrap Bluetooth address (ROM builds only)\n";
  where += "  -F <freq>       crystal frequency\n";
  where += "  -U <baud>       reconnect baud rate (ROM builds only)\n";
  where += "  -Z <baud>       reconnect baud rate of the host board, instead of -U\n";
  where += "  -K <rfkill_device>  rfkill device number (0x<n>) to power the chip up first\n";
  where += "  -P <Modules>    logging modules (not available in this build)\n";
  where += "  -Q <Log level>  logging level (not available in this build)\n";
  where += "  -W              log file /data/meridal/sched.cap (not available in this build)\n";
  where += "  -R              log file /data/meridal/log.txt (not available in this build)\n";
  if (message)
    fprintf(stderr, "Command line error: %s\n\nUsage:\n  %s %s\n\nWhere:\n%s", message, g_program,
            synopsis.c_str(), where.c_str());
  else
    fprintf(stderr, "Usage:\n  %s %s\n\nWhere:\n%s", g_program, synopsis.c_str(), where.c_str());
  exit(status);
}

// One option per element; its argument is the next element.
int NextOption(int argc, char** argv, int* index, const char** arg) {
  *arg = nullptr;
  // The short-circuit keeps an empty element from being read past its terminator. A lone "-" is
  // refused as well, because it has no letter.
  const char* e = argv[*index];
  if (e[0] != '-' || e[1] == 0) {
    fprintf(stderr, "Command line error: Missing option specifier '-'\n");
    (*index)++;
    return '?';
  }
  char letter = e[1];
  // The colon is part of the table's syntax and strchr would find it, so "-:" has to be ruled out
  // by hand.
  const char* spec = letter == ':' ? nullptr : strchr(kOptions, letter);
  if (!spec) {
    fprintf(stderr, "Command line error: unknown option: %c\n\n", letter);
    (*index)++;
    return '?';
  }
  bool takesArg = spec[1] == ':';
  // Letter and argument must be separate elements: "-B 115200" is accepted, "-B115200" is an
  // error.
  if (e[2] != 0) {
    if (takesArg)
      fprintf(stderr, "Command line error: No white space after option: -%c\n\n", letter);
    else
      fprintf(stderr, "Command line error: unknown option: %c\n\n", letter);
    (*index)++;
    return '?';
  }
  (*index)++;
  // The index already stands on the element after the option here. An argument is taken whatever
  // it looks like, even with a leading '-'.
  if (takesArg) {
    if (*index >= argc) {
      fprintf(stderr, "Command line error: argument required for option -%c\n\n", letter);
      return '?';
    }
    *arg = argv[(*index)++];
  } else if (*index < argc && argv[*index][0] != '-') {
    fprintf(stderr, "Command line error: option -%c does not take an argument\n\n", letter);
    return '?';
  }
  return letter;
}

// Accepts a whole decimal number that fits 32 bits and leaves *out untouched on failure. "115200"
// passes; "115200x" fails because end stops at the 'x', and "-1" fails because strtoul would
// otherwise wrap it to a large value. The explicit limit matters where unsigned long has 64 bits;
// where it has 32, errno reports the overflow.
bool ParseDecimal(const char* text, uint32_t* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (errno || *end || text[0] == '-' || v > 0xFFFFFFFFul) return false;
  *out = (uint32_t)v;
  return true;
}

// Used for -Z but not for -U, which passes its number on unchanged. For example, -Z 921600 sets
// 1041666, and 2500000 and 3000000 both give 3125000. A rate that is not listed goes through as it
// is.
uint32_t MapReconnectBaud(uint32_t baud) {
  switch (baud) {
    case 921600: return 1041666;
    case 1500000: return 1562500;
    case 2000000: return 2083333;
    case 2500000:
    case 3000000: return 3125000;
    default: return baud;
  }
}

// Walks the command line once, left to right, so a repeated option overrides the earlier one; -U
// and -Z share one field and the later of them wins. Bad input ends the process through
// PrintUsage, so a return means that every option was accepted.
void ParseOptions(int argc, char** argv) {
  int index = 1;
  while (index < argc) {
    const char* arg = nullptr;
    int letter = NextOption(argc, argv, &index, &arg);
    uint32_t value = 0;
    switch (letter == '?' ? '?' : toupper(letter)) {
      case 'T':
        if (!strcmp(arg, "QLNK") || !strcmp(arg, "qlnk"))
          g_set.transport = 1;
        else if (!strcmp(arg, "H4") || !strcmp(arg, "h4"))
          g_set.transport = 7;
        else
          PrintUsage("Invalid transport specified", kUsageError);
        break;
      case 'C':
        // The length is checked before the copy, so snprintf below cannot cut the path short.
        if (!arg[0] || strlen(arg) > kPortMax) PrintUsage("Invalid 'C'/'c' argument", kUsageError);
        snprintf(g_set.port, sizeof g_set.port, "%s", arg);
        break;
      case 'B':
        if (!arg[0] || strlen(arg) > 32) PrintUsage("Invalid 'B'/'b' argument", kUsageError);
        g_set.baud = arg;
        break;
      case 'U':
        if (!ParseDecimal(arg, &value)) PrintUsage("Invalid 'U'/'u' argument", kUsageError);
        g_set.reconnectBaud = value;
        BootstrapSetReconnectBaud(nullptr, value);
        break;
      case 'Z':
        if (!ParseDecimal(arg, &value)) PrintUsage("Invalid 'Z'/'z' argument", kUsageError);
        g_set.reconnectBaud = MapReconnectBaud(value);
        BootstrapSetReconnectBaud(nullptr, g_set.reconnectBaud);
        break;
      case 'F':
        if (!ParseDecimal(arg, &value)) PrintUsage("Invalid 'F'/'f' argument", kUsageError);
        BootstrapSetCrystalFrequency(nullptr, value & 0xFFFF);
        break;
      case 'K': {
        unsigned long k = 0;
        char tail = 0;
        // The second conversion catches trailing text: "0x1" converts one item and passes, "0x1z"
        // converts two and is refused.
        if (sscanf(arg, "0x%lu%c", &k, &tail) != 1)
          PrintUsage("Option 'K'/'k' - Invalid rfkill parameter format, use K <rfkill_device_number> "
                     "to power up chip before stack startup",
                     kUsageError);
        g_set.rfkill = k;
        g_set.rfkillGiven = true;
        break;
      }
      case 'X':
        BdAddrFromPropertyString(arg, &g_set.bdAddr);
        g_set.bdAddrGiven = true;
        BootstrapSetBdAddr(nullptr, &g_set.bdAddr);
        break;
      case 'A':
        BdAddrFromPropertyString(arg, &g_set.remote);
        break;
      // These letters are accepted so that existing command lines still start the service.
      // NextOption has already consumed the argument of those that take one.
      case 'D': case 'L': case 'M': case 'O': case 'P':
      case 'Q': case 'R': case 'S': case 'W': case 'Y':
        fprintf(stderr, "Argument \"-%c\" is not supported in log disabled mode\n", letter);
        fprintf(stderr, "bt_host_service will run without it\n");
        break;
      case 'H':
        PrintUsage(nullptr, 0);
      // Every letter in kOptions has a case above, so it is the '?' of NextOption that arrives
      // here.
      default:
        PrintUsage(nullptr, kUsageError);
    }
  }
}

// Sends one 8-byte change event to the kernel's rfkill device: four bytes of device index in host
// byte order, then type, operation, soft state and hard state. State 1 blocks the device, 0
// unblocks it. A failure is logged and start-up goes on.
void RfkillSetState(unsigned long index, uint8_t state) {
  int fd = hu_dev_open("/dev/rfkill", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ALOGE("Can't open RFKILL control device %d with error [%s] \n", fd, strerror(errno));
    return;
  }
  uint8_t event[8];
  uint32_t idx = (uint32_t)index;
  memcpy(event, &idx, 4);
  event[4] = 0;  // all types
  event[5] = 2;  // change
  event[6] = state;
  event[7] = 0;
  if (hu_dev_write(fd, event, sizeof event) != (ssize_t)sizeof event)
    ALOGE("Failed to change RFKILL state\n");
  hu_dev_close(fd);
}

// Runs on the signal thread for the stop signals and as a plain handler for SIGUSR1 and SIGUSR2.
// The number is stored before the scheduler is stopped, so main finds it set once OvkSchedStart
// returns.
void TerminationHandler(int signum) {
  if (signum == SIGHUP || signum == SIGINT || signum == SIGKILL || signum == SIGTERM) {
    g_stopSignal = signum;
    OvkSchedStop();
  }
  // SIGUSR1 and SIGUSR2 change nothing.
}

// SIGUSR1 and SIGUSR2 would end the process by default, so they get a handler that does nothing
// for them. A signal that was ignored at start stays ignored.
bool InstallSignals() {
  for (int sig : {SIGUSR1, SIGUSR2}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = TerminationHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  // SIGILL keeps its default action: a handler that returns would loop on the
  // fault. SIGKILL cannot be caught. The stop signals are taken by a thread
  // of their own (every other thread keeps them blocked).
  int rc = hu_stop_signals_take([](int sig, void*) { TerminationHandler(sig); }, nullptr);
  if (rc != 0) {
    ALOGE("cannot start the signal thread: %s", strerror(rc));
    return false;
  }
  return true;
}

// Port and baud rate are defaulted together: when -C is missing, the baud rate goes back to 115200
// even if -B gave another one. With -C, the rate from -B is kept.
void SetDefaultPortAndBaud() {
  if (g_set.port[0]) return;
  if (SerialTransport(g_set.transport)) {
    ALOGI("Using default COM port: %s and default baud rate: %s\n", kDefaultPort, kDefaultBaud);
    snprintf(g_set.port, sizeof g_set.port, "%s", kDefaultPort);
    g_set.baud = kDefaultBaud;
  } else {
    ALOGE("NOT support HCI transport\n");
  }
}

// Takes the address from the system property when -X did not give one, then hands it to
// store_bt_addr and to the bootstrap. It has to run before OpenTransport, as main does, so the
// address is set when the link opens.
void FindBdAddr() {
  ALOGI("BD_ADDR:");
  char text[PROPERTY_VALUE_MAX] = "";
  if (property_get("persist.sys.bt.mac", text, "") > 0)
    ALOGI("persist.sys.bt.mac succes");
  else
    ALOGI("persist.sys.bt.mac fail");
  OvkBdAddr addr{0, 0, 0};
  BdAddrFromPropertyString(text, &addr);
  ALOGI("bdAddrFromString: %04x:%02x:%06x", addr.nap, addr.uap, addr.lap);
  ALOGI("persist.sys.bt.mac 1BD_ADDR: %s", text);
  store_bt_addr(&addr);
  ALOGI("BD_ADDR: %04x:%02x:%06x", addr.nap, addr.uap, addr.lap);
  BootstrapSetBdAddr(nullptr, &addr);
}

// Opens the UART with the settings gathered so far, so options and defaults must be final by now.
// Transports 1, 3 and 6 use even parity and 7 uses none.
void OpenTransport() {
  uint32_t baud = (uint32_t)OvkStrToInt(g_set.baud.c_str());
  switch (g_set.transport) {
    case 1:
    case 3:
    case 6:
      OvkTransportUartHandleSet(nullptr);
      ALOGI("TRANSPORT_TYPE:%d port: %s:", g_set.transport, g_set.port);
      OvkUartDrvOpen(g_set.port, baud, g_set.reconnectBaud, 8, OVK_UART_PARITY_EVEN, 1, 1, nullptr);
      break;
    case 7:
      OvkTransportUartHandleSet(nullptr);
      OvkUartDrvOpen(g_set.port, baud, g_set.reconnectBaud, 8, OVK_UART_PARITY_NONE, 1, 1, nullptr);
      break;
    default:
      ALOGE("NOT support HCI transport\n");
  }
}

}  // namespace

// Order matters throughout: signals are blocked before threads exist, options are parsed before
// the instance lock, and the address and port are settled before the transport opens. The
// scheduler then runs until a stop, and teardown goes backwards from the link to the registry.
// Status 0 is kept for a stop by signal that also got the "no" written.
int main(int argc, char** argv) {
  if (argc > 0 && argv[0]) g_program = argv[0];
  // Before any thread exists: each one inherits the mask.
  if (hu_stop_signals_block() != 0) {
    ALOGE("cannot block the stop signals: %s", strerror(errno));
    return 1;
  }
  fprintf(stderr, "Default Options:\n  %s \n", kOptions);
  // Without buffering, a line printed just before the process dies, such as the one from
  // ServicePanicHook, is not lost.
  setvbuf(stdout, nullptr, _IONBF, 0);
  OvkPanicHookSet(ServicePanicHook);
  g_set.remote = OvkBdAddr{0, 0, 0};
  PrintServiceVersion();
  OvkMainArgsStore(argc, argv);
  // Done before the instance lock, so -H and usage errors work while another copy is running.
  ParseOptions(argc, argv);
  // Before the security database, the sockets and the controller: a second
  // copy would take the first one's sockets and talk to its controller.
  if (hu_instance_lock("bt_host_service") < 0) return 1;
  hu_mkdirs("/data/meridal", 0775);
  // The service runs without its store (calls and streams need none), but
  // says so: no pairing or setting will be kept.
  if (!SecDbOpen(SECDB_PATH))
    ALOGE("security database %s cannot be used (error %d): pairings and settings are not kept", SECDB_PATH,
          SecDbLastResult());

  ALOGI("Meridal for Android");
  ALOGI("Build details: Date: %s Time:%s", __DATE__, __TIME__);
  ALOGI("-----------------------------------------------");
  ALOGI("Technologies:");
  ALOGI("  Bluetooth : Enabled");
  ALOGI("Configuration:");
  ALOGI("  Logging   : Disabled");
  if (g_set.rfkillGiven) {
    ALOGI("-----------------------------------------------");
    ALOGI("---------------------Enable RFKILL--------------------------");
    // Blocking first and then unblocking gives a full off-on cycle, even when the device was
    // already unblocked. The sleep gives it time before the port is opened.
    RfkillSetState(g_set.rfkill, 1);
    RfkillSetState(g_set.rfkill, 0);
    OvkThreadSleep(50);
    ALOGI("---------------------Enable RFKILL Done--------------------------");
  }
  if (!InstallSignals()) return 1;
  SetDefaultPortAndBaud();
  if (!g_set.bdAddrGiven) FindBdAddr();
  OpenTransport();
  // Past this point only transport 1 continues; any other value ends the process with status 1.
  if (g_set.transport != 1) {
    ALOGE("***Unhandled transport type: %d\n", g_set.transport);
    return 1;
  }
  TaskTableTmQuasmiteInitSet(OvkTmQuasmiteQlnkInit);
  BootstrapSetHostTransport(nullptr, 1);
  ALOGI("Init sched 0");
  if (!OvkSchedInit(0, 2, 8192)) {
    ALOGE("scheduler segment 0 cannot be initialised");
    return 1;
  }
  // The converters are registered before the peer link starts, because messages from the link are
  // decoded through them.
  SetConverterRegistry(RegisterInterfaceConverters());
  int rc = peer_com_init();
  if (rc != 0) {
    ALOGE(" Error in peer_com_init, error code: %d", rc);
    return 1;
  }
  // Control stays here for the life of the service. It comes back after OvkSchedStop, or when the
  // scheduler could not run; the checks below tell these apart.
  OvkSchedStart();
  const int stopSignal = g_stopSignal.load();
  if (stopSignal) ALOGI("%s::++++++++++signum=0x%x+++++++++++\n", "terminationHandler", stopSignal);
  // Read before peer_com_deinit takes the link down, and reported only after the cleanup is
  // complete.
  bool unbound = peer_com_unbound();
  // Nothing asked for the end: the scheduler could not run (a thread it
  // needs did not start). Not a normal exit: init starts the service again.
  const bool failed = !stopSignal && !unbound;

  // Nothing may decode or put once the registry or the segments are gone.
  peer_com_deinit();
  OvkSchedDeinit();
  SetConverterRegistry(nullptr);
  ConverterRegistryDestroy();
  // A "yes" left behind would send clients to a stack that is gone: written
  // again for a bounded while when the store cannot take it, and an end
  // that cannot say so is not a normal one.
  hu_property_set_state("OvkMeridal.stack.ready", "no");
  const bool told = hu_property_states_settle(kStackReadyStopMs) == 0;
  // The exit reasons are checked after all teardown, so each path releases the same things. An
  // unbound socket is named first; "failed" already excludes that case.
  if (unbound) {
    ALOGE("[bt_host_service]: a socket of the link cannot be bound: exit");
    return 1;
  }
  if (failed) {
    ALOGE("[bt_host_service]: the scheduler did not run: exit");
    return 1;
  }
  if (!told) {
    ALOGE("[bt_host_service]: OvkMeridal.stack.ready cannot be set to no: exit");
    return 1;
  }
  ALOGI("[bt_host_service]: exit normally");
  return 0;
}
