#pragma once
// One link of the test host brought up and torn down through the library's
// public entry points, in the order an outside host uses them.
#include <iap2vendor/iAP2SessCtrl.h>

#include <chrono>
#include <thread>

#include "iap2testhost.h"

namespace iap2test {

class Link {
 public:
  // The event thread is used when the process-wide flag says so.
  Link(Host& host, android::Parcel* identification) : host_(host) {
    iAP2HostSession_st* hs = host.session();
    hs->controlSession = iAP2SessCtrlCreateControlSession(nullptr, host.runLoop(), identification);
    hs->fileSession = iAP2SessCtrlCreateFileSession(host.link());
    hs->eaSession = iAP2SessCtrlCreateEASession(host.link(), hs->controlSession, nullptr);
    hs->sessionThread = iAP2SessCtrlInitSession(host.link());
    iAP2SessiCtrlPoolInit(&hs->pool);
  }
  ~Link() {
    iAP2HostSession_st* hs = host_.session();
    iAP2SessCtrlDeinitSession(hs->sessionThread);
    hs->sessionThread = nullptr;
    iAP2SessCtrlDestroyEASession(hs->eaSession);
    hs->eaSession = nullptr;
    iAP2SessCtrlDestroyFileSession(hs->fileSession);
    hs->fileSession = nullptr;
    iAP2SessCtrlDestroyControlSession(hs->controlSession);
    hs->controlSession = nullptr;
    iAP2SessiCtrlPoolClean(&hs->pool);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  iAP2ControlSession_t* control() { return host_.session()->controlSession; }
  iAP2LinkRunLoop_st* handle() { return host_.runLoop(); }

  // A received control-session payload (link session id 1 by default).
  int8_t deliver(std::vector<uint8_t> bytes, uint8_t sessionId = 1) {
    return iAP2SessCtrlDispatchMsg(host_.link(), bytes.data(), uint32_t(bytes.size()), sessionId);
  }

  // Waits (real time) until the link has sent at least n datagrams.
  bool waitSent(size_t n, int timeoutMs = 10000) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (host_.sent().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  Host& host_;
};

// Waits (real time) until the recorder holds at least n notices.
inline bool waitNotices(size_t n, int timeoutMs = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Recorder::get().notices().size() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace iap2test
