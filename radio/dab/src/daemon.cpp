// The daemon's platform objects: command listener, binder service, "dspd"
// link, and the program itself.
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <cutils/sockets.h>
#include <dab/daemon.h>
#include <dab/engine.h>
#include <dab/link.h>
#include <dab/stationdb.h>
#include <hu/instance.h>
#include <hu/pathroot.h>
#include <hu/peercheck.h>
#include <hu/statusname.h>
#include <hu/stopsignals.h>
#include <log/log.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#undef LOG_TAG
// Starts and stops the radio daemon and carries traffic between its clients, the engine and the
// "dspd" socket. DabMain restores the database, builds the daemon object, starts the engine, then
// opens the listener and publishes the binder service. Client commands arrive in runCommand, which
// changes shared state (Commands, Timers, Ddf, Announcement) or pushes key bytes into KeyQueue.
// Events go the other way: event_sink finds the daemon through g_daemon, and sendEvent broadcasts
// their text. Mute changes use the separate "dspd" link, which sendDsp opens again on demand.
#define LOG_TAG "dabsvcd"

namespace dab {

namespace {
// Null before a daemon is constructed and again after it is destroyed, so callers of Daemon() must
// expect null.
std::atomic<DabRadioDaemon*> g_daemon{nullptr};
// Follows what was last sent to "dspd": muteAudio and unmuteAudio change it only after their line
// went out.
std::atomic<bool> g_muted{false};

int event_sink(int id, const void* data) {
  DabRadioDaemon* d = g_daemon.load();
  return d ? d->command()->sendEvent(id, data) : 0;
}
}  // namespace

DabRadioDaemon* Daemon() { return g_daemon.load(); }
// Clears the flag alone and sends nothing, so the next muteAudio sends its line even if one was
// sent before.
void ResetMuteState() { g_muted = false; }

// ---- binder service ----

DabService::DabService() { android::ProcessState::self()->startThreadPool(); }

// The status is returned, not acted on: DabMain gives up on WOULD_BLOCK and NO_MEMORY and carries
// on after other errors.
android::status_t DabService::publish() {
  android::status_t st = android::defaultServiceManager()->addService(android::String16("dab_daemon"), this, false);
  if (st != android::NO_ERROR) ALOGE("DabService: dab_daemon not published (%d %s)", st, hu::status_t_name(st));
  return st;
}

const android::String16& DabService::getInterfaceDescriptor() const {
  // Static because the method returns a reference, which must outlive the call.
  static const android::String16 d("com.kalvor.DabService");
  return d;
}

android::status_t DabService::dump(int fd, const std::vector<android::String16>&) {
  static const char kText[] = "\nDabService dump\n";
  ssize_t n = write(fd, kText, sizeof kText - 1);
  (void)n;
  return 0;
}

int DabService::initHw() {
  __android_log_print(ANDROID_LOG_INFO, "DabService", "DabService: initHw\n");
  return DAB_Start();
}

// ---- daemon ----

DabRadioDaemon::DabRadioDaemon() : FrameworkListener("dabsvcd", true) {
  ALOGI("Start DabRadioDaemon");
  mCommand = new DabClientCommand(this);
  registerCmd(mCommand);
  // Set before the sink is installed, and after mCommand exists, because event_sink goes through
  // both.
  g_daemon = this;
  SetEventSink(event_sink);
  mService = new DabService();
  // The result is ignored: without "dspd" the daemon still starts, and sendDsp tries to connect
  // again at each line.
  connectDspDaemon();
}

DabRadioDaemon::~DabRadioDaemon() {
  ALOGE("~DabRadioDaemon deleted");
  // The listener stops before mCommand is deleted, since it dispatches client lines to that
  // object.
  stopListener();
  delete mCommand;
  // A daemon that is no longer the current one must not unhook the sink of its successor.
  if (g_daemon.load() == this) {
    SetEventSink(nullptr);
    g_daemon = nullptr;
  }
  std::lock_guard<std::mutex> lk(mDspLock);
  delete mDspClient;  // owns the descriptor
  mDspClient = nullptr;
  mDspFd = -1;
}

void DabRadioDaemon::broadcast(const char* text) { sendBroadcast(1, text, false); }

int DabRadioDaemon::connectDspDaemon() {
  // Held through both check and connect, so two callers cannot open two links. mDspFd and
  // mDspClient change together under this lock.
  std::lock_guard<std::mutex> lk(mDspLock);
  if (mDspFd >= 0) return 0;
  int fd = socket_local_client("dspd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  if (fd < 0) {
    ALOGE("cannot create socket for dabsvcd!\n");
    return -1;
  }
  mDspFd = fd;
  mDspClient = new SocketClient(fd, true);
  return 0;
}

// Sends one line; a failed send closes the link so the next one reconnects.
int DabRadioDaemon::sendDsp(const char* line) {
  // Must come before the lock below: connectDspDaemon takes mDspLock itself, and a std::mutex
  // locked twice by one thread deadlocks.
  if (connectDspDaemon() != 0) return -1;
  std::lock_guard<std::mutex> lk(mDspLock);
  // Another thread's failed send may have dropped the link between the connect and this lock.
  if (!mDspClient) return -1;
  if (mDspClient->sendMsg(0, line, true) == 0) return 0;
  ALOGE("dspd link lost: '%s' not sent", line);
  delete mDspClient;
  mDspClient = nullptr;
  mDspFd = -1;
  return -1;
}

namespace {
// Covers check, send and flag as one step, so the order of the lines sent matches g_muted. It is
// taken before mDspLock, which sendDsp locks inside it.
std::mutex g_mute_mu;  // mute and unmute
}

bool DabRadioDaemon::muted() const { return g_muted.load(); }

int DabRadioDaemon::muteAudio() {
  std::lock_guard<std::mutex> lk(g_mute_mu);
  if (g_muted.load()) return 0;
  if (sendDsp("mode 4103 33 0 0") != 0) return -1;
  // Reached only after a successful send; after a failure the flag stays false and the next call
  // tries again.
  g_muted = true;
  return 0;
}

int DabRadioDaemon::unmuteAudio() {
  std::lock_guard<std::mutex> lk(g_mute_mu);
  // The flag starts false, so an unmute with no mute before it sends nothing.
  if (!g_muted.load()) return 0;
  if (sendDsp("mode 4103 32 0 0") != 0) return -1;
  g_muted = false;
  return 0;
}

// ---- command ----

DabClientCommand::DabClientCommand(DabRadioDaemon* daemon) : FrameworkCommand("dabc"), mDaemon(daemon) {}

// Returns 1 once a text was handed to the broadcast, and 0 while events are off or the event has
// no text.
int DabClientCommand::sendEvent(int id, const void* data) {
  if (!Commands().events.load()) return 0;
  std::string text = EventText(id, data);
  if (text.empty()) return 0;
  mDaemon->broadcast(text.c_str());
  return 1;
}

namespace {

void queue_key(const uint8_t* bytes, int n) { KeyQueue().push(bytes, n); }

void av_mode(DabRadioDaemon* d, DabClientCommand* cmd, int m) {
  CommandState& c = Commands();
  ALOGE("DabClientCommand: DAB_OPCODE_AV_MODE=%d", m);
  int cur = c.avMode.load();
  // Leaving 7 or 24 for another non-zero mode unmutes and queues 244. Going from 7 to 3 does so; 7
  // to 24 or 7 to 0 does not. The old mode must therefore be read before the store below.
  if ((cur == 7 || cur == 24) && m != 0 && m != 7 && m != 24) {
    d->unmuteAudio();
    uint8_t e = 244;
    queue_key(&e, 1);
  }
  c.avMode = uint8_t(m);
  if (m == 7) {
    d->unmuteAudio();
    cmd->sendEvent(APP_OPCODE_FM_LINK, &Ddf());
    ALOGE("===== APP_OPCODE_FMLINKUPDATE(%d)", Ddf().fmLink.load());
    cmd->sendEvent(APP_OPCODE_FMLINKUPDATE, nullptr);
  } else if (m != 24) {
    Timers().fmRetry = 0;
  }
}

void setting(int rawIndex, int value) {
  // Only the low byte counts, so 257 selects setting 1.
  int index = rawIndex & 0xFF;  // -1 becomes 255 and is refused
  if (index == 0 || index > kSettingCount) {
    ALOGE("DabClientCommand: Unknown dabc cmd=%d, setting=%d", 64, index);
    return;
  }
  Settings().set(index, value);
  if (index == DabSetting::AntenaPwr) set_dab_ant_power(value);
  if (index == DabSetting::Drc) {
    uint8_t e[2] = {64, 4};
    queue_key(e, 2);
  }
  if (index == DabSetting::SqMinCount || index == DabSetting::SeekStopLevel) RecreateListViews();
  // Settings are saved before the backup, so that the copy can include the new value.
  SaveSettings();
  DAB_BackupDatabase();
}

bool in_dab_mode() {
  int m = Commands().avMode.load();
  return m == 7 || m == 24;
}

}  // namespace

// Returns 0 in every case, so refused, short or unknown commands show only in the log. A missing
// or non-numeric opcode reads as 0.
int DabClientCommand::runCommand(SocketClient* client, int argc, char** argv) {
  int raw = argc > 1 ? atoi(argv[1]) : 0;
  ALOGI("DabClientCommand: received argc=[%d], cmd=[%x]\n", argc, raw);
  for (int i = 2; i < argc; i++) ALOGI("DabClientCommand: received data=[%x]\n", atoi(argv[i]));
  CommandState& c = Commands();
  if (!c.gate.load()) return 0;
  // Negative values become -1 and match no case; others keep their low byte, so 320 is handled as
  // 64.
  int op = raw < 0 ? -1 : raw & 0xFF;
  auto arg = [&](int i) { return i < argc ? atoi(argv[i]) : 0; };
  // The first command other than 0 switches events on and announces version and current service.
  // Opcode 0 is left out because its own case does the same, and clients would get the pair twice.
  if (!c.events.load() && op != 0) {
    c.events = 1;
    sendEvent(APP_OPCODE_VERSION, nullptr);
    sendEvent(APP_OPCODE_CURRENT_SERVICE, nullptr);
  }
  Counters& t = Timers();
  DdfState& d = Ddf();
  switch (op) {
    case 0:
      c.events = 1;
      sendEvent(APP_OPCODE_VERSION, nullptr);
      sendEvent(APP_OPCODE_CURRENT_SERVICE, nullptr);
      break;
    case 1:
    case 2:
      t.labelHold = 10;
      if (argc >= 3) {
        uint8_t e[2] = {uint8_t(op), uint8_t(arg(2))};
        queue_key(e, 2);
      }
      break;
    case 3:
      t.fmRetry = 0;
      t.labelHold = 10;
      // All four values are stored before key 3 is queued, so whoever takes the key finds them in
      // place. With fewer arguments only the timers change.
      if (argc >= 6) {
        c.slFreq = arg(2);
        c.slEid = arg(3);
        c.slSid = arg(4);
        c.slCompId = arg(5);
        uint8_t e = 3;
        queue_key(&e, 1);
      }
      break;
    case 7:
      if (argc >= 3) Announcement().enabled = uint8_t(arg(2));
      break;
    case 8: {
      AnnouncementState& a = Announcement();
      // Types 1, 2 and 3 become mask bits 1, 2 and 4. Any other type leaves the mask alone but
      // still starts the wait and clears the type.
      if (a.switched.load()) {
        int type = a.signalledType.load();
        if (type == 1) a.cancelMask = 1;
        if (type == 2) a.cancelMask = 2;
        if (type == 3) a.cancelMask = 4;
        t.annWait = 60;
        ALOGD("Announcement Waiting Counter [%x]\r\n", type);
        a.signalledType = 0;
      }
      uint8_t zero = 0;
      sendEvent(APP_OPCODE_DL_CLR, &zero);
      break;
    }
    case 9:
      // A refused peer gets no answer; the command is dropped. The same check guards 12, 64, 254
      // and 255.
      if (!hu_peer_allowed(client->getSocket(), "dabsvcd")) break;
      DoAllAvaicountMinusOne();
      DAB_BackupDatabase();
      break;
    case 10:
      t.fmRetry = 0;
      if (argc < 5) break;
      if (in_dab_mode()) {
        d.fmPiLost = 0;
        d.fmLowSq = 0;
      }
      // A new FM target is taken only while no FM link is active and the PI is non-zero.
      if (d.fmLink.load() == 0 && arg(2) != 0) {
        d.fmPi = uint16_t(arg(2));
        d.fmPriority = uint8_t(arg(3));
        d.fmFreq = uint32_t(arg(4));
        d.fmStatus = 3;
        if (d.fmPriority.load() < 4) FollowQueue().push_unique(2);
        ALOGE("FM Target Tune OK: %d, %04x, %d state:[%d,%d]", d.fmFreq.load(), d.fmPi.load(), d.fmPriority.load(),
              d.prepState.load(), d.linkStatus.load());
      }
      break;
    case 11:
      t.fmRetry = 0;
      if (argc < 3 || !in_dab_mode()) break;
      d.fmPiLost = uint8_t(arg(2));
      // Only the value 1 wipes the stored FM target; other values are just recorded.
      if (d.fmPiLost.load() == 1) {
        ALOGE("FM Pi Lost");
        d.fmStatus = 0;
        d.fmPriority = 0;
        d.fmFreq = 0;
        d.fmPi = 0;
        d.linkBackMarker = 0;
      }
      break;
    case 12:
      if (!hu_peer_allowed(client->getSocket(), "dabsvcd")) break;
      DAB_ResetDatabase();
      break;
    case 13:
      if (argc >= 3) av_mode(mDaemon, this, arg(2));
      break;
    case 14:
      if (argc >= 3 && in_dab_mode()) {
        d.fmLowSq = uint8_t(arg(2));
        ALOGE("FM_SQ_STATUE : %d", arg(2));
      }
      break;
    case 64:
      if (argc < 4 || !hu_peer_allowed(client->getSocket(), "dabsvcd")) break;
      setting(arg(2), arg(3));
      break;
    case 240:
    case 242:
      if (argc >= 3) {
        uint8_t e[2] = {uint8_t(op), uint8_t(arg(2))};
        queue_key(e, 2);
      }
      break;
    case 241:
      // Stored one higher than sent: 0 becomes 1, and 255 wraps to 0 in the byte.
      if (argc >= 3) c.statusMode = uint8_t(arg(2) + 1);
      break;
    case 243:
      if (argc >= 6) {
        c.atmFreq = arg(2);
        c.atmEid = arg(3);
        c.atmSid = arg(4);
        c.atmCompId = arg(5);
        uint8_t e = 243;
        queue_key(&e, 1);
      }
      break;
    case 254:
      if (argc < 3 || !hu_peer_allowed(client->getSocket(), "dabsvcd")) break;
      // Any non-zero port becomes 1, which exports to /storage/usb1; 0 goes to /storage/usb0.
      ExportDatabase(arg(2) == 0 ? 0 : 1);
      break;
    case 255:
      if (!hu_peer_allowed(client->getSocket(), "dabsvcd")) break;
      DabService::initHw();
      break;
    default:
      ALOGE("DabClientCommand: Unknown dabc cmd=%d", op < 0 ? raw : op);
      break;
  }
  return 0;
}

// ---- program ----

int DabMain(bool forever) {
  // Before any thread starts: each keeps the stop signals blocked, and this
  // thread takes them once the daemon serves.
  if (hu_stop_signals_block() != 0) {
    ALOGE("cannot block the stop signals (%s)", strerror(errno));
    return 1;
  }
  // A write to a closed socket then fails with EPIPE instead of ending the process, and sendDsp
  // can drop the link.
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit fails the write (EFBIG), which the station database
  // answers as a storage error, instead of killing the daemon.
  signal(SIGXFSZ, SIG_IGN);
  ALOGI("dabsvcd started");
  // Before the restore: a second copy must not rename a saved copy over the
  // database the first one is writing.
  if (hu_instance_lock("dabsvcd") < 0) return 1;
  // Without its folder the radio plays on without a station database; the
  // first write that needs it makes it again.
  struct stat dir {};
  // lstat does not follow a link, so a link named /dab ends up as ENOTDIR below.
  int err = hu_mkdirs("/dab", 0770) == 0 && lstat(hu::path("/dab").c_str(), &dir) == 0 ? 0 : errno;
  if (err == 0 && !S_ISDIR(dir.st_mode)) err = ENOTDIR;
  if (err != 0)
    ALOGE("cannot create /dab (%s): running without the station database until a write can make it",
          strerror(err));
  else if (chmod(hu::path("/dab").c_str(), 0770) != 0)
    ALOGW("/dab keeps its mode (%s)", strerror(errno));
  // Runs before the engine starts, because the restore may rename a saved copy over the working
  // file.
  DAB_RestoreDatabase();
  DabRadioDaemon* daemon = new DabRadioDaemon();
  if (DabService::initHw() != 0) {
    // Copied at once, since logging may change errno.
    const int err = errno;
    ALOGE("Unable to init dab (%s)", strerror(err));
    return -1;
  }
  if (daemon->startListener() != 0) {
    const int err = errno;
    ALOGE("Unable to start DabRadioDaemon (%s)", strerror(err));
    DAB_Stop();
    return -1;
  }
  // Published once it serves. A registry that is not there leaves it
  // unpublished (the radio plays on); no thread to serve it is a start that
  // failed.
  const android::status_t published = daemon->service()->publish();
  if (published == android::WOULD_BLOCK || published == android::NO_MEMORY) {
    // Android status codes for system errors are negated errno values, hence the minus sign.
    ALOGE("Unable to publish dab_daemon (%s)", strerror(-published));
    daemon->stopListener();
    DAB_Stop();
    return -1;
  }
  // Returns with the listener, engine and service still running; the shutdown below is skipped.
  if (!forever) return 0;
  // Serves until a stop signal. Then no command is taken any more (what was
  // answered still goes out, within the listener's bound), the engine's
  // threads end, and the station database is folded into its file and
  // closed, so that its file alone holds every save.
  const int sig = hu_stop_signals_wait();
  ALOGI("dabsvcd stopping (signal %d)", sig);
  daemon->stopListener();
  DAB_Stop();
  CloseDatabaseAtStop();
  // Deleted after DAB_Stop, because engine events reach clients through this object until then.
  delete daemon;
  ALOGI("dabsvcd stopped");
  return 0;
}

}  // namespace dab
