#pragma once
// The ways a link to a phone goes, named the same by the tests of every
// program that serves phones (the accessory daemon's transports, the
// projection's): each is a table of its transports × these ways, with a
// second phone arriving on another transport at that moment. Every row
// checks the same outcome: the gone phone's device ends by what its own
// link saw, within that link's time-out, its clients are told, nothing
// spins, and the next phone on the same transport is served.
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace hu::test {

enum class LinkEnd {
  Unplug,      // the transport's unplug event: a uevent, the node or the device gone
  ReadError,   // a read fails: EIO, ENODEV, a connection reset
  EndOfFile,   // a read finds the end: the peer closed, the line hung up
  WriteFails,  // a write fails: the peer takes nothing more, the node is gone
  Silence,     // the peer stops answering past the link's own time-out
};

inline constexpr LinkEnd kLinkEnds[] = {LinkEnd::Unplug, LinkEnd::ReadError, LinkEnd::EndOfFile,
                                        LinkEnd::WriteFails, LinkEnd::Silence};

inline const char* link_end_name(LinkEnd e) {
  switch (e) {
    case LinkEnd::Unplug:
      return "Unplug";
    case LinkEnd::ReadError:
      return "ReadError";
    case LinkEnd::EndOfFile:
      return "EndOfFile";
    case LinkEnd::WriteFails:
      return "WriteFails";
    case LinkEnd::Silence:
      return "Silence";
  }
  return "?";
}

// The second phone comes on another transport at most this long after the
// first one's end (of the clock the test moves).
inline constexpr int64_t kSecondPhoneWithinMs = 100;

// A cell of a table that no case fills: that transport cannot meet that way
// from outside, for the reason given.
template <class Transport>
struct LinkEndGap {
  Transport transport;
  LinkEnd way;
  const char* why;
};

// A cell that a case fills.
template <class Transport>
struct LinkEndCase {
  Transport transport;
  LinkEnd way;
};

// Every cell of the transports × every way that no gap names: a way or a
// transport added later is a case until a gap says why it cannot be.
template <class Transport, size_t NT, size_t NG>
std::vector<LinkEndCase<Transport>> link_end_cases(const Transport (&transports)[NT],
                                                   const LinkEndGap<Transport> (&gaps)[NG]) {
  std::vector<LinkEndCase<Transport>> out;
  for (Transport t : transports)
    for (LinkEnd w : kLinkEnds) {
      bool gap = false;
      for (const auto& g : gaps) gap = gap || (g.transport == t && g.way == w);
      if (!gap) out.push_back({t, w});
    }
  return out;
}

// Processor time the whole process used, in ns.
inline int64_t process_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Nothing spins: over `window_ms` of real time with nothing to do, the
// process uses less than half of one core. A loop polling a descriptor that
// stays ready, or a timer armed again at once, uses all of one in every
// window; a burst that is over soon (threads that were ending, the kernel's
// work charged to the process on a loaded machine) fills one at most, so a
// second window is measured before the answer is no.
inline bool nothing_spins(int window_ms = 200, std::string* said = nullptr) {
  for (int window = 0; window < 2; window++) {
    const int64_t c0 = process_cpu_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
    const int64_t used_ms = (process_cpu_ns() - c0) / 1000000;
    if (said)
      *said = std::to_string(used_ms) + " ms of processor time in " + std::to_string(window_ms) + " ms";
    if (used_ms * 2 < window_ms) return true;
  }
  return false;
}

}  // namespace hu::test
