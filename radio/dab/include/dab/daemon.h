#pragma once
// The DAB daemon: the command listener on the reserved socket "dabsvcd"
// (command "dabc"), the binder service "dab_daemon", the engine's start and
// stop with its worker threads and timers, the JSON events and the muting
// through "dspd".
#include <binder/Binder.h>
#include <sysutils/FrameworkListener.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace dab {

// ---- engine ----

// initTunerTasks, database, chip link, threads, timers, task 1 step 1: 0.
// A running engine keeps its threads: between two of their rounds it is set
// up again (devices closed and opened again), so threads and devices never
// double and a restart needs no thread. -1 (errno set, a line naming it)
// when a thread cannot start: nothing of the engine runs then.
int DAB_Start();
// Clears the run flag, stops the timers, joins the worker threads, closes
// the chip link. Nothing when stopped.
void DAB_Stop();
bool DAB_Running();
// Opcode 12: close and delete the station databases between two rounds of
// the running threads and set the engine up again (a stopped one starts).
// DAB_Start's result.
int DAB_ResetDatabase();
// Worker thread rounds (for tests and the benchmark).
int DAB_ThreadCount();

// ---- events ----

// One string or number argument of an event text.
struct EventArg {
  bool isText;
  long long number;
  std::string text;
  EventArg(long long n) : isText(false), number(n) {}  // NOLINT
  EventArg(int n) : isText(false), number(n) {}        // NOLINT
  EventArg(const char* t) : isText(true), number(0), text(t ? t : "") {}   // NOLINT
  EventArg(std::string t) : isText(true), number(0), text(std::move(t)) {} // NOLINT
};
constexpr size_t kEventMax = 512;
// Fills %d and %s of fmt; every text is JSON-escaped, and when the result
// would exceed kEventMax the longest texts are shortened character by
// character (never inside an escape).
std::string FormatEvent(const char* fmt, const std::vector<EventArg>& args);
// The text of event `id` with `data`, or "" when it sends nothing.
std::string EventText(int id, const void* data);

// ---- daemon objects ----

class DabRadioDaemon;

class DabClientCommand : public FrameworkCommand {
 public:
  explicit DabClientCommand(DabRadioDaemon* daemon);
  int runCommand(SocketClient* c, int argc, char** argv) override;
  // Formats and broadcasts one event; 1 when a text was sent.
  int sendEvent(int id, const void* data);

 private:
  DabRadioDaemon* mDaemon;
};

class DabService : public android::BBinder {
 public:
  // Starts the binder thread pool.
  DabService();
  const android::String16& getInterfaceDescriptor() const override;
  android::status_t dump(int fd, const std::vector<android::String16>& args) override;
  // Adds it to the service manager as "dab_daemon" (once the daemon serves).
  android::status_t publish();
  // DAB_Start: 0, or -1 with errno when the engine could not start.
  static int initHw();
};

class DabRadioDaemon : public FrameworkListener {
 public:
  DabRadioDaemon();
  ~DabRadioDaemon() override;

  DabClientCommand* command() { return mCommand; }
  DabService* service() { return mService.get(); }
  void broadcast(const char* text);

  int connectDspDaemon();
  // 0 when sent or nothing to do; -1 when the line could not be sent.
  int muteAudio();
  int unmuteAudio();
  bool muted() const;

 private:
  int sendDsp(const char* line);

  DabClientCommand* mCommand;
  android::sp<DabService> mService;
  std::mutex mDspLock;
  int mDspFd = -1;
  SocketClient* mDspClient = nullptr;
};

// The process's daemon (events and muting of the tasks), or nullptr.
DabRadioDaemon* Daemon();

// The program: the stop signals blocked, "/dab", restore, daemon, engine,
// listener, the binder service published; -1 (with a line) when the engine,
// the listener or the service's thread cannot start. Unless `forever` is
// false, it then serves until a stop signal, stops (the listener, the
// engine, the station database folded into its file and closed) and
// returns 0.
int DabMain(bool forever);

}  // namespace dab
