// An application running one whole projection session through the session
// entry points against two scripted phone programs over TCP loopback: the
// first phone connects, the session starts and reaches CONNECTED, video
// frames flow, the phone asks to switch to a second phone from the head
// unit's device list, the second phone connects and the session restarts on
// it, and the application stops and destroys the session. Every event is
// printed; exit 0 when all steps passed.
#include <aap/aap_session.h>
#include <aap/aap_util.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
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
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fakephone/fakephone.h>

namespace {

std::mutex gLock;
std::condition_variable gCv;
std::vector<AAP_CommEvent> gEvents;  // payload words copied below
std::vector<AAP_SessionInfo> gInfos;

void say(const char* who, const char* fmt, ...) {
  std::printf("%-9s ", who);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::printf("\n");
  std::fflush(stdout);
}

[[noreturn]] void fail(const char* step) {
  say("app", "FAILED: %s", step);
  std::exit(1);
}

int onEvent(uint32_t id, AAP_CommEvent* e, void*) {
  AAP_SessionInfo info{};
  if (e->type == E_AAP_EVENT_SESSION_STATUS && e->payload) {
    memcpy(&info, e->payload, e->size < sizeof info ? e->size : sizeof info);
    say("app", "event %s (session %u): status %s (%#x), reason %#x%s%s", get_comm_event_type(e->type), id,
        get_session_state(info.state), info.state, info.reason, info.text2[0] ? ", device " : "", info.text2);
  } else if (e->type == E_AAP_EVENT_ERROR && e->payload) {
    uint32_t code;
    memcpy(&code, e->payload, 4);
    say("app", "event %s: code %#x, %s", get_comm_event_type(e->type), code,
        static_cast<const char*>(e->payload) + 4);
  } else if (e->type == E_AAP_EVENT_PROJECTION && e->payload) {
    uint32_t kv[2];
    memcpy(kv, e->payload, sizeof kv);
    say("app", "event %s: kind %u, value %u", get_comm_event_type(e->type), kv[0], kv[1]);
  } else if (e->type == E_AAP_USER_SWITCH_REQ_CB && e->payload) {
    AAP_DeviceInfo d;
    memcpy(&d, e->payload, sizeof d);
    say("app", "event %s: %s (serial %s)", get_comm_event_type(e->type), d.device_name, d.serial);
  } else {
    say("app", "event %s", get_comm_event_type(e->type));
  }
  std::lock_guard<std::mutex> l(gLock);
  gEvents.push_back(AAP_CommEvent{0, e->type, id, 0, nullptr});
  gInfos.push_back(info);
  gCv.notify_all();
  return 0;
}

size_t gSeen = 0;
bool waitEvent(const std::function<bool(uint32_t, const AAP_SessionInfo&)>& pred, int ms = 20000) {
  std::unique_lock<std::mutex> l(gLock);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    for (size_t i = gSeen; i < gEvents.size(); i++) {
      if (pred(gEvents[i].type, gInfos[i])) {
        gSeen = i + 1;
        return true;
      }
    }
    if (gCv.wait_until(l, end) == std::cv_status::timeout) return false;
  }
}
bool waitStatus(uint32_t state, uint32_t reason) {
  return waitEvent([&](uint32_t t, const AAP_SessionInfo& i) {
    return t == E_AAP_EVENT_SESSION_STATUS && i.state == state && i.reason == reason;
  });
}

uint32_t send(AAP_SessionHandle* s, uint32_t code, const void* data, uint32_t size) {
  auto* req = static_cast<AAP_CommRequest*>(calloc(1, sizeof(AAP_CommRequest)));
  req->flag = AAP_MSG_FLAG_SYNC;
  req->type = code;
  req->session_id = s->session_id;
  req->size = size;
  if (data) memcpy(req->data, data, size);
  AAP_CommResponse* resp = nullptr;
  uint32_t rsize = 0;
  const uint32_t r = aap_service_session_process_request(s, req, &resp, &rsize);
  free(req);
  return r;
}

pid_t spawnPhone(int port, const char* name, const std::string& dir, bool wantSwitch) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string p = std::to_string(port);
    if (wantSwitch)
      execl(PROJPHONE_SCRIPT, PROJPHONE_SCRIPT, p.c_str(), name, dir.c_str(), "--switch", nullptr);
    else
      execl(PROJPHONE_SCRIPT, PROJPHONE_SCRIPT, p.c_str(), name, dir.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

int reap(pid_t pid) {
  int st = 0;
  for (int i = 0; i < 300; i++) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
    hu_msleep(100);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return 1;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

uint8_t* copy(const std::string& s) {
  auto* p = static_cast<uint8_t*>(malloc(s.size()));
  memcpy(p, s.data(), s.size());
  return p;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  hu::log_set_stderr(false);
  char dir[] = "/tmp/projsession-demo-XXXXXX";
  if (mkdtemp(dir) == nullptr) fail("temporary directory");
  fakephone::TestPki pki;
  const fakephone::KeyPair hu = pki.headUnit();
  const fakephone::KeyPair phoneCert = pki.phone();
  writeFile(std::string(dir) + "/root.pem", pki.rootCertPem());
  writeFile(std::string(dir) + "/phone.pem", phoneCert.certPem);
  writeFile(std::string(dir) + "/phone.key", phoneCert.keyPem);

  AAP_CreateSessionReq req{};
  snprintf(req.wifi_info.ip_address, sizeof req.wifi_info.ip_address, "127.0.0.1");
  AAP_SessionHandle* s = nullptr;
  if (aap_service_create_session(&s, &req, onEvent, nullptr) != 0) fail("create session");
  say("app", "session %u created with default attributes", s->session_id);
  AAP_HUAttributes* a = s->hu_attributes;
  free(a->root_cert);
  free(a->client_cert);
  free(a->private_key);
  const std::string root = pki.rootCertPem();
  a->root_cert = copy(root);
  a->root_cert_len = static_cast<uint32_t>(root.size());
  a->client_cert = copy(hu.certPem);
  a->client_cert_len = static_cast<uint32_t>(hu.certPem.size());
  a->private_key = copy(hu.keyPem);
  a->private_key_len = static_cast<uint32_t>(hu.keyPem.size());
  const int port = s->transport_iface->tcp_listener()->bound_port();
  say("app", "wireless projection server on 127.0.0.1:%d", port);

  const pid_t first = spawnPhone(port, "PhoneA", dir, true);
  if (!waitStatus(AAP_SESSION_STATUS_WIFI_TCP_CONNECTED, 0)) fail("first phone's connection");
  AAP_StartInfo st{};
  st.device.device_type = AAP_DEVICE_TYPE_WIFI;
  snprintf(st.device.device_name, sizeof st.device.device_name, "PhoneA");
  snprintf(st.device.serial, sizeof st.device.serial, "SER-A");
  if (send(s, E_AAP_REQ_START_SESSION, &st, sizeof st) != 0) fail("start request");
  if (!waitStatus(AAP_SESSION_STATE_CONNECTING, 0)) fail("start");
  if (!waitStatus(AAP_SESSION_STATE_CONNECTED, 0)) fail("first phone CONNECTED");
  if (!waitEvent([](uint32_t t, const AAP_SessionInfo&) { return t == E_AAP_EVENT_PROJECTION; }))
    fail("video on the first phone");

  AAP_SupportedDevList list{};
  list.num_devices = 1;
  list.devices[0].device_type = AAP_DEVICE_TYPE_WIFI;
  snprintf(list.devices[0].device_name, sizeof list.devices[0].device_name, "PhoneB");
  snprintf(list.devices[0].serial, sizeof list.devices[0].serial, "SER-B");
  if (send(s, E_AAP_REQ_AAP_SUPPORTED_DEV, &list, sizeof list) != 0) fail("device list");
  if (!waitEvent([](uint32_t t, const AAP_SessionInfo&) { return t == E_AAP_USER_SWITCH_REQ_CB; }))
    fail("switch request");
  const pid_t second = spawnPhone(port, "PhoneB", dir, false);
  for (int i = 0; i < 200 && !s->transport_iface->tcp_listener()->is_switch_device_connected(); i++)
    hu_msleep(50);
  uint32_t ready = AAP_DEV_SWITCH_READY;
  if (send(s, E_AAP_REQ_READY_TO_SWITCH, &ready, 4) != 0) fail("ready to switch");
  if (!waitStatus(AAP_SESSION_STATE_CONNECTED, AAP_REASON_SWITCHED)) fail("second phone CONNECTED");
  if (!waitEvent([](uint32_t t, const AAP_SessionInfo&) { return t == E_AAP_EVENT_PROJECTION; }))
    fail("video on the second phone");
  const int firstExit = reap(first);

  if (send(s, E_AAP_REQ_STOP_SESSION, nullptr, 0) != 0) fail("stop request");
  if (!waitStatus(0, 0)) fail("stop");
  if (aap_service_destroy_session(&s) != 0) fail("destroy");
  say("app", "session destroyed");
  const int secondExit = reap(second);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (firstExit != 0 || secondExit != 0) fail("phone programs");
  say("app", "whole session with a device switch passed");
  return 0;
}
