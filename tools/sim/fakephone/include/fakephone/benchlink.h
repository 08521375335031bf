#pragma once
// The bring-up the bench programs share: a receiver named as the bench car
// and holding the head unit's test credentials, and a TCP loopback link
// between the scripted phone and the head unit. A step that fails ends the
// program through fail(). Header only; whoever includes it links projcore.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <fakephone/benchprint.h>
#include <fakephone/fakephone.h>
#include <fakephone/headunit.h>

namespace fakephone::bench {

// Not yet initialised: the caller may name more and hands in its callbacks.
inline proj::shared_ptr<proj::ProjReceiver> benchReceiver(const TestPki& pki) {
  const KeyPair hu = pki.headUnit();
  proj::shared_ptr<proj::ProjReceiver> rx(new proj::ProjReceiver);
  proj::Controller& c = rx->controller();
  c.vehicleMake = "Bench";
  c.vehicleModel = "Sandbox";
  c.headUnitMake = "HeadUnit";
  c.displayName = "Bench car";
  if (!c.setClientCreds(pki.rootCertPem().c_str(), hu.certPem.c_str(), hu.keyPem.c_str()))
    fail("head unit credentials");
  return rx;
}

struct LoopbackLink {
  std::unique_ptr<FdTransport> phoneEnd;
  int headUnitFd = -1;
  uint16_t port = 0;
};

// Connected within three seconds, the listener closed again.
inline LoopbackLink loopbackLink() {
  LoopbackLink l;
  const int lfd = listenLoopback(&l.port);
  if (lfd < 0) fail("listen on 127.0.0.1");
  l.phoneEnd = FdTransport::connectTcp("127.0.0.1", l.port, 3000);
  l.headUnitFd = acceptWithin(lfd, 3000);
  ::close(lfd);
  if (!l.phoneEnd || l.headUnitFd < 0) fail("TCP connect");
  return l;
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

// The head unit's credentials as files in dir (root.pem, hu.pem, hu.key) and
// the XML configuration hu.xml naming them, with an internal capacitive touch
// screen; `application` (an <application> element or nothing) follows the
// head unit's part.
inline void writeHeadUnitConfig(const std::string& dir, const TestPki& pki, const std::string& application = "") {
  const KeyPair hu = pki.headUnit();
  writeFile(dir + "/root.pem", pki.rootCertPem());
  writeFile(dir + "/hu.pem", hu.certPem);
  writeFile(dir + "/hu.key", hu.keyPem);
  writeFile(dir + "/hu.xml",
            "<aap_attributes><head_unit><root_cert_file>" + dir + "/root.pem</root_cert_file><client_cert_file>" +
                dir + "/hu.pem</client_cert_file><private_key_file>" + dir +
                "/hu.key</private_key_file><input_devices><touch_screen><use_internally>true</use_internally>"
                "<type>AAP_TOUCH_SCREEN_TYPE_CAPACITIVE</type><as_secondary_input>false</as_secondary_input>"
                "</touch_screen></input_devices></head_unit>" +
                application + "</aap_attributes>\n");
}

}  // namespace fakephone::bench
