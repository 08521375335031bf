#pragma once
// Shared pieces of the receiver tests: a recording endpoint, a wired
// receiver, an in-memory TLS pair and a socket transport for the threads.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fakephone/fakephone.h>
#include <proj/channel_manager.h>
#include <proj/iobuffer.h>
#include <proj/receiver.h>
#include <proj/router.h>
#include <proj/ssl_wrapper.h>
#include <proj/transport.h>

namespace projtest {

using fakephone::Bytes;

inline Bytes windowOf(const proj::IoBuffer& b) { return Bytes(b.raw(), b.raw() + b.length()); }

// Records every message; answers with a set result.
class RecordingEndpoint : public proj::ProtocolEndpointBase {
 public:
  struct Msg {
    uint8_t channel;
    int type;  // -1 for raw
    Bytes bytes;  // the whole window
  };
  RecordingEndpoint(proj::MessageRouter* r, uint8_t id, bool raw = false)
      : ProtocolEndpointBase(r, id, raw) {}
  proj::MessageStatus routeMessage(uint8_t ch, uint16_t type,
                                   const proj::shared_ptr<proj::IoBuffer>& m) override {
    std::lock_guard<std::mutex> l(mu);
    msgs.push_back({ch, type, windowOf(*m)});
    return result;
  }
  proj::MessageStatus handleRawMessage(uint8_t ch,
                                       const proj::shared_ptr<proj::IoBuffer>& m) override {
    std::lock_guard<std::mutex> l(mu);
    msgs.push_back({ch, -1, windowOf(*m)});
    return result;
  }
  void addDiscoveryInfo(projproto::ServiceDiscoveryResponse*) override {}
  std::vector<Msg> messages() {
    std::lock_guard<std::mutex> l(mu);
    return msgs;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return msgs.size();
  }

  std::atomic<proj::MessageStatus> result{proj::STATUS_SUCCESS};

 private:
  std::mutex mu;
  std::vector<Msg> msgs;
};

// A receiver wired the way set-up does it: channel 0 registered and mapped to
// an endpoint at service 0; unrecoverable errors recorded.
struct WiredReceiver {
  proj::shared_ptr<proj::ProjReceiver> rx{new proj::ProjReceiver};
  RecordingEndpoint control{&rx->router(), 0};
  std::mutex errMu;
  std::vector<proj::MessageStatus> errors;

  WiredReceiver() {
    rx->channelManager().init(&rx->router());
    rx->router().init(&rx->channelManager());
    rx->router().registerService(&control);
    rx->router().setupMapping(0, 0);
    rx->channelManager().registerChannel(0, -128);
    control.onChannelOpened(0);
    rx->router().setUnrecoverableErrorSink([this](proj::MessageStatus s) {
      std::lock_guard<std::mutex> l(errMu);
      errors.push_back(s);
    });
  }
  ~WiredReceiver() {
    rx->router().shutdown();
    rx->channelManager().shutdown();
  }
  std::vector<proj::MessageStatus> errorList() {
    std::lock_guard<std::mutex> l(errMu);
    return errors;
  }
  proj::ChannelManager& cm() { return rx->channelManager(); }
  proj::MessageRouter& router() { return rx->router(); }
};

// getEncodedFrame blocks; this gives up after the time-out by waking it.
inline bool nextFrame(proj::ChannelManager& cm, proj::IoBuffer* out, int timeoutMs = 2000) {
  auto f = std::async(std::launch::async, [&] { return cm.getEncodedFrame(out); });
  if (f.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready) return f.get();
  cm.prepareShutdown();
  f.get();
  return false;
}

inline fakephone::WireFrame decodeOne(const proj::IoBuffer& b) {
  fakephone::FrameDecoder d;
  d.feed(b.raw(), b.length());
  fakephone::WireFrame f;
  EXPECT_TRUE(d.next(&f));
  EXPECT_EQ(d.buffered(), 0u);
  return f;
}

// Head unit and phone TLS sessions, handshake run in memory.
struct TlsPair {
  fakephone::TestPki pki;
  fakephone::KeyPair hu = pki.headUnit();
  proj::SslWrapper ssl;
  std::unique_ptr<fakephone::TlsServer> phone;

  // The phone's certificate follows spec and is signed by issuer (our root
  // when not given).
  explicit TlsPair(const fakephone::CertSpec* spec = nullptr,
                   const fakephone::TestPki* issuer = nullptr) {
    const fakephone::KeyPair pc = (issuer ? *issuer : pki).issue(spec ? *spec : fakephone::CertSpec{});
    phone = std::make_unique<fakephone::TlsServer>(pki.rootCertPem(), pc);
  }
  bool init() {
    return ssl.init(pki.rootCertPem().c_str(), hu.certPem.c_str(), hu.keyPem.c_str());
  }
  // Runs the handshake to the end; the last head-unit result.
  int handshake() {
    proj::IoBuffer out;
    int r = ssl.handshake(nullptr, 0, &out);
    for (int round = 0; round < 10 && r != 1; round++) {
      if (out.length() < 2) return r;
      Bytes reply;
      int p = phone->handshake(out.raw() + 2, out.length() - 2, &reply);
      out.reset();
      if (p < 0) return -100;
      r = ssl.handshake(reply.data(), reply.size(), &out);
      if (r != 1 && out.length() == 0) return r;
    }
    // The phone finishes on the head unit's last flight.
    return r;
  }
};

// proj::Transport over one end of a socket; polls so a stop is noticed.
class SocketTransport : public proj::Transport {
 public:
  SocketTransport(const proj::shared_ptr<proj::ProjReceiver>& rx, int fd)
      : Transport(rx), mFd(fd) {}
  ~SocketTransport() override {
    requestStop();
    waitForExit();
    closeFd();
  }
  void abortReads() override { mAbort.store(true); }
  int read(uint8_t* buf, size_t len) override {
    if (mAbort.load()) return -1;
    pollfd p{mFd, POLLIN, 0};
    int pr = poll(&p, 1, 20);
    if (pr == 0 || (pr < 0 && errno == EINTR)) return -2;
    ssize_t n = recv(mFd, buf, len, MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -2;
    return -1;
  }
  int write(const uint8_t* buf, size_t len) override {
    ssize_t n = send(mFd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EINTR ? -2 : -1;
  }
  void closeFd() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
  }

 private:
  int mFd;
  std::atomic<bool> mAbort{false};
};

template <typename F>
bool waitFor(F cond, int timeoutMs = 2000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace projtest
