/*
 * Brings up a library link on the simulated host and turns raw traffic into values a test can
 * compare. A test calls up() first, since deliver, control and handle all go through link_; bytes
 * then go in through deliver, and the answers are read back from host_ by sent(). Host events take
 * another path: they land in the process-wide Recorder, where noticesOf picks them and readEvent
 * unpacks their Parcel. SetUp empties that Recorder so that no notice of an earlier test is
 * counted.
 */
#pragma once
// A link of the test host with the library's sessions, driven like an
// outside host, and readers of what reached the device and the host.
#include <iap2vendor/iAP2ControlFeatures.h>
#include <iap2vendor/iAP2SessCtrl.h>

#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/testroot.h>

#include <memory>
#include <string>
#include <vector>

#include "iap2bringup.h"
#include "iap2identity.h"
#include "iap2sim/control.h"
#include "iap2testhost.h"

namespace iap2test {

// One parameter of a host event Parcel.
struct EventItem {
  int32_t id = 0;
  int32_t type = 0;
  int32_t present = 0;
  int64_t value = 0;
  std::string text;
};

// The Parcel holds a count, then id, type and present for each item, with a value only when the
// item is present and has a type. A notice without a Parcel gives an empty list.
inline std::vector<EventItem> readEvent(const Notice& n) {
  std::vector<EventItem> out;
  if (!n.hasParcel) return out;
  auto p = n.reparcel();
  int32_t count = p->readInt32();
  // The dataAvail check ends the loop when the count promises more items than the Parcel holds.
  for (int32_t i = 0; i < count && p->dataAvail() > 0; ++i) {
    EventItem e;
    e.id = p->readInt32();
    e.type = p->readInt32();
    e.present = p->readInt32();
    if (e.type == kiAP2ParamTypeNone || !e.present) {
    } else if (e.type == kiAP2ParamTypeInt64 || e.type == kiAP2ParamTypeUint64) {
      e.value = p->readInt64();
    } else if (e.type == kiAP2ParamTypeUtf8) {
      e.text = android::String8(p->readString16()).c_str();
    } else {
      // Takes exactly four bytes. For a blob that is its length, and its bytes would then be read
      // as the next item, so tests read blob events by hand.
      e.value = p->readInt32();
    }
    out.push_back(e);
  }
  return out;
}

inline std::vector<Notice> noticesOf(int event) {
  std::vector<Notice> out;
  for (const Notice& n : Recorder::get().notices())
    if (n.event == event) out.push_back(n);
  return out;
}

inline size_t countLogs(const std::vector<std::string>& logs, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : logs)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

class ControlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::get().reset();
    iAP2SessCtrlSetUsedSessionThread(0);
    property_set("persist.iap2.debug.control", "true");
  }
  void TearDown() override {
    link_.reset();
    iAP2SessCtrlSetUsedSessionThread(1);
  }

  void up(const IdentityConfig& cfg) {
    android::Parcel p;
    cfg.write(p);
    // The new Link is built before the old one is released, so a test that calls up() repeatedly
    // resets link_ in between.
    link_ = std::make_unique<Link>(host_, &p);
  }
  void up() { up(IdentityConfig{}); }

  int8_t deliver(const std::vector<uint8_t>& bytes) { return link_->deliver(bytes); }
  void deliverMsg(uint16_t id, const std::vector<iap2sim::Param>& params = {}) {
    deliver(iap2sim::devmsg::message(id, params));
  }
  // Start, then acceptance.
  void identify() {
    deliverMsg(iap2sim::devmsg::kStartIdentification);
    deliverMsg(iap2sim::devmsg::kIdentificationAccepted);
  }

  // Datagrams of every session are decoded, without a filter. A failed decode fails the test but
  // still adds an entry, so indexes match host_.sent().
  std::vector<iap2sim::ControlMessage> sent() const {
    std::vector<iap2sim::ControlMessage> out;
    for (const Datagram& d : host_.sent()) {
      iap2sim::ControlMessage m;
      EXPECT_TRUE(iap2sim::ControlMessage::decode(d.data, &m)) << "undecodable message";
      out.push_back(m);
    }
    return out;
  }
  std::vector<iap2sim::ControlMessage> sentWithId(uint16_t id) const {
    std::vector<iap2sim::ControlMessage> out;
    for (auto& m : sent())
      if (m.id == id) out.push_back(m);
    return out;
  }
  iAP2ControlSession_t* control() { return link_->control(); }
  iAP2LinkRunLoop_st* handle() { return link_->handle(); }

  hu::test::TempRoot root_;
  Host host_;
  // Declared after host_ so that it is destroyed first, as the Link is built on that host.
  std::unique_ptr<Link> link_;
};

}  // namespace iap2test
