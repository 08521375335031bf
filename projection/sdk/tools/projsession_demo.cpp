// An application running one whole projection session through the aap_*
// functions against two scripted phone programs over TCP loopback: the
// first phone connects, the session starts and reaches CONNECTED, video
// frames flow, the phone asks to switch to a second phone from the head
// unit's device list, the second phone connects and the session restarts on
// it, and the application stops and destroys the session. Every callback is
// printed; exit 0 when all steps passed.
#include <aap/aap_api.h>
#include <aap/aap_util.h>
#include <aap/plat_player_doubles.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fakephone/benchlink.h>
#include <fakephone/benchprint.h>
#include <fakephone/fakephone.h>

#include "aap_iface.h"

namespace {

// Guards gEvents, gInfos and gSeen, which the callbacks and main() share.
std::mutex gLock;
std::condition_variable gCv;
std::vector<uint32_t> gEvents;  // event codes, in callback order
// Runs parallel to gEvents: entry i describes event i. The two must grow together, or waitEvent()
// would pair an event with the wrong information.
std::vector<AAP_SessionInfo> gInfos;

using fakephone::bench::say;
[[noreturn]] void fail(const char* step) { fakephone::bench::fail(step, "app"); }

// Appends one entry to both lists under a single lock. The information is copied, so a waiter does
// not depend on the callback's pointer; events without any get a zeroed entry.
void record(uint32_t type, const AAP_SessionInfo* info = nullptr) {
  std::lock_guard<std::mutex> l(gLock);
  gEvents.push_back(type);
  gInfos.push_back(info ? *info : AAP_SessionInfo{});
  gCv.notify_all();
}

int onStatus(void*, AAP_SessionInfo* info) {
  // The device part is printed only when text2 is not empty; otherwise both trailing strings are
  // empty.
  say("callback", "session status %s (%#x), reason %#x%s%s", get_session_state(info->state), info->state,
      info->reason, info->text2[0] ? ", device " : "", info->text2);
  record(E_AAP_EVENT_SESSION_STATUS, info);
  return 0;
}
int onError(void*, uint32_t code, const char* text) {
  say("callback", "error %#x, %s", code, text);
  record(E_AAP_EVENT_ERROR);
  return 0;
}
int onProjection(void*, uint32_t event, uint32_t value) {
  say("callback", "projection event %#x, value %u", event, value);
  record(E_AAP_EVENT_PROJECTION);
  return 0;
}
int onStream(void*, AAP_StreamType type, AAP_StreamRequest request) {
  say("callback", "stream %s request %s", get_stream_type(type), get_stream_req(request));
  record(E_AAP_EVENT_STREAM_REQUEST);
  return 0;
}
int onAudio(void*, AAP_StreamType type, AAP_StreamState st) {
  say("callback", "audio %s state %#x", get_stream_type(type), st);
  record(E_AAP_EVENT_AUDIO_STATE);
  return 0;
}
// Only notes the request. The answer is main()'s call to aap_ready_to_switch(), made after it has
// started the second phone.
int onSwitch(void*, AAP_DeviceInfo* d) {
  say("callback", "switch request: %s (serial %s)", d->device_name, d->serial);
  record(E_AAP_USER_SWITCH_REQ_CB);
  return 0;
}
int onDevices(void*) {
  say("callback", "connected devices request");
  record(E_AAP_CAR_CONNECTED_DEVICE_REQ_CB);
  return 0;
}

// Index of the first event no wait has consumed yet.
size_t gSeen = 0;
// Finds the first unseen event the predicate accepts and consumes it with those before it. If a
// projection event is at index 5, gSeen becomes 6. The predicate runs with gLock held, so it must
// not call record() or wait itself, as the mutex is not recursive.
bool waitEvent(const std::function<bool(uint32_t, const AAP_SessionInfo&)>& pred, int ms = 20000) {
  std::unique_lock<std::mutex> l(gLock);
  // One absolute deadline for the whole wait, however many other events wake it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    for (size_t i = gSeen; i < gEvents.size(); i++) {
      if (pred(gEvents[i], gInfos[i])) {
        gSeen = i + 1;
        return true;
      }
    }
    if (gCv.wait_until(l, end) == std::cv_status::timeout) return false;
  }
}
// Both values must match exactly. This keeps the first CONNECTED, with reason 0, apart from the
// one after the switch, with reason 0x121.
bool waitStatus(uint32_t state, uint32_t reason) {
  return waitEvent([&](uint32_t t, const AAP_SessionInfo& i) {
    return t == E_AAP_EVENT_SESSION_STATUS && i.state == state && i.reason == reason;
  });
}

// Runs a phone as a process of its own and returns its id, which must later go to reap(). The
// directory tells the program where the certificate and key files are.
pid_t spawnPhone(int port, const char* name, const std::string& dir, bool wantSwitch) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string p = std::to_string(port);
    if (wantSwitch)
      execl(PROJPHONE_SCRIPT, PROJPHONE_SCRIPT, p.c_str(), name, dir.c_str(), "--switch", nullptr);
    else
      execl(PROJPHONE_SCRIPT, PROJPHONE_SCRIPT, p.c_str(), name, dir.c_str(), nullptr);
    // Reached only if execl() failed. _exit() leaves out the parent's exit handlers and buffered
    // output, which the child has copies of; 127 then reaches reap() as a failure.
    _exit(127);
  }
  return pid;
}

// Polls up to 300 times, 100 ms apart, so about 30 s, and returns the exit code. A program that
// was ended by a signal or had to be killed counts as 1.
int reap(pid_t pid) {
  int st = 0;
  for (int i = 0; i < 300; i++) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
    hu_msleep(100);
  }
  kill(pid, SIGKILL);
  // After SIGKILL a blocking wait collects the process, so no zombie is left.
  waitpid(pid, &st, 0);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: projsession-demo\n"
      "An application runs one whole projection session through the aap_* functions\n"
      "against two sim-proj-phone programs over TCP loopback in the root HU_ROOT,\n"
      "with a switch from the first phone to the second. DEMO_DEBUG=1 shows the log.\n"
      "Status 0 when all steps passed.\n";
  hu_usage_check(argc, argv, kUsage, "");
  if (argc > 1) return hu_usage_unexpected(argv[0], argv[1], kUsage);
  hu_require_sandbox("projsession-demo");
  signal(SIGPIPE, SIG_IGN);
  // The bench has no display or audio device: the recording players stand in.
  aaptest::doubles_install();
  hu::log_set_stderr(getenv("DEMO_DEBUG") != nullptr);
  char dir[] = "/tmp/projsession-demo-XXXXXX";
  if (mkdtemp(dir) == nullptr) fail("temporary directory");
  const std::string d(dir);
  fakephone::TestPki pki;
  // Both phone programs use this one certificate and key, which are written to files because they
  // run in other processes.
  const fakephone::KeyPair phoneCert = pki.phone();
  fakephone::bench::writeHeadUnitConfig(d, pki);
  fakephone::bench::writeFile(d + "/phone.pem", phoneCert.certPem);
  fakephone::bench::writeFile(d + "/phone.key", phoneCert.keyPem);

  AAP_Version v;
  aap_get_sdk_version(&v);
  say("app", "SDK %u.%u.%u", v.sdk_major, v.sdk_minor, v.sdk_patch);
  AAP_CallbackList cbs{};
  cbs.on_error_cb = onError;
  cbs.session_status_cb = onStatus;
  cbs.stream_request_cb = onStream;
  cbs.projection_status_cb = onProjection;
  cbs.audio_state_cb = onAudio;
  cbs.car_connected_dev_req_cb = onDevices;
  cbs.prepare_device_for_switch_req_cb = onSwitch;
  AAP_WifiInfo wifi{};
  snprintf(wifi.ip_address, sizeof wifi.ip_address, "127.0.0.1");
  uint32_t handle = 0;
  const std::string xml = d + "/hu.xml";
  if (aap_create_session(xml.c_str(), &wifi, &cbs, &handle) != 0) fail("create session");
  say("app", "session created, handle %u", handle);
  // The port the wireless projection server took (the phones need it).
  AAP_IfaceHandle* iface = aap_iface_current();
  // The program makes one session, so it is the head of the list. The pointer is used again during
  // the switch and belongs to the session, so it must not be used after aap_destroy_session().
  auto* s = static_cast<AAP_SessionHandle*>(iface->service->sessions->head->node_data);
  const int port = s->transport_iface->tcp_listener()->bound_port();
  say("app", "wireless projection server on 127.0.0.1:%d", port);

  // Started only now because the port is not known before the session exists. The last argument
  // makes this phone ask for the switch.
  const pid_t first = spawnPhone(port, "PhoneA", dir, true);
  if (!waitStatus(AAP_SESSION_STATUS_WIFI_TCP_CONNECTED, 0)) fail("first phone's connection");
  AAP_StartInfo st{};
  st.device.device_type = AAP_DEVICE_TYPE_WIFI;
  snprintf(st.device.device_name, sizeof st.device.device_name, "PhoneA");
  snprintf(st.device.serial, sizeof st.device.serial, "SER-A");
  if (aap_start_session(&handle, &st) != 0) fail("start request");
  // CONNECTING is awaited before CONNECTED because a wait consumes what it skips; the reverse
  // order would lose the first event.
  if (!waitStatus(AAP_SESSION_STATE_CONNECTING, 0)) fail("start");
  if (!waitStatus(AAP_SESSION_STATE_CONNECTED, 0)) fail("first phone CONNECTED");
  // A projection event with any code or value is enough here.
  if (!waitEvent([](uint32_t t, const AAP_SessionInfo&) { return t == E_AAP_EVENT_PROJECTION; }))
    fail("video on the first phone");

  AAP_DeviceInfo next{};
  next.device_type = AAP_DEVICE_TYPE_WIFI;
  snprintf(next.device_name, sizeof next.device_name, "PhoneB");
  snprintf(next.serial, sizeof next.serial, "SER-B");
  // The list names the second phone as the one device to switch to. It is sent before the wait for
  // the switch request, which the first phone makes from this list.
  if (aap_supported_device_list(&handle, 1, &next, 0, 0) != 0) fail("device list");
  if (!waitEvent([](uint32_t t, const AAP_SessionInfo&) { return t == E_AAP_USER_SWITCH_REQ_CB; }))
    fail("switch request");
  const pid_t second = spawnPhone(port, "PhoneB", dir, false);
  // Polls for at most 200 * 50 ms = 10 s until the listener holds the second phone's connection.
  // Running out of time is not reported here; the wait for CONNECTED below would then fail.
  for (int i = 0; i < 200 && !s->transport_iface->tcp_listener()->is_switch_device_connected(); i++)
    hu_msleep(50);
  if (aap_ready_to_switch(&handle, AAP_DEV_SWITCH_READY) != 0) fail("ready to switch");
  if (!waitStatus(AAP_SESSION_STATE_CONNECTED, 0x121)) fail("second phone CONNECTED");
  // The first phone's projection events up to here are already consumed, so this needs one that
  // came after the second CONNECTED.
  if (!waitEvent([](uint32_t t, const AAP_SessionInfo&) { return t == E_AAP_EVENT_PROJECTION; }))
    fail("video on the second phone");
  // The exit code is kept and judged at the end, so the session is still stopped and destroyed in
  // the normal way.
  const int firstExit = reap(first);

  if (aap_stop_session(&handle) != 0) fail("stop request");
  if (!waitStatus(0, 0)) fail("stop");
  if (aap_destroy_session(&handle) != 0 || handle != 0) fail("destroy");
  say("app", "session destroyed");
  // The second phone is collected only after the session is gone, as it was the one in use until
  // then.
  const int secondExit = reap(second);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Tested after the temporary directory has been removed, so a failing phone program does not
  // leave it behind.
  if (firstExit != 0 || secondExit != 0) fail("phone programs");
  say("app", "whole session with a device switch passed");
  return 0;
}
