#pragma once
// What a listener does when accept fails. A failure of the one connection's
// own (reset or aborted before it was taken, a network error it carries, a
// signal, nothing waiting) skips that connection. A shortage of
// descriptors, memory or buffers passes: the listener stops watching its
// socket for a rest (100 ms, doubling while the shortage lasts, at most 1 s)
// so it never spins, serves the clients it has meanwhile and accepts again
// by itself (the connection waits in the backlog). One log line when a
// shortage begins, one when a connection is taken again. Only a socket that
// cannot serve (closed, not a socket, not listening) ends the listener.
// Rests run on the clock seam's monotonic clock. One object per listener,
// used by the listener's own thread.
#include <poll.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace hu {

class AcceptRest {
 public:
  enum Outcome {
    kSkip,  // nothing to take, or that one connection failed: go on
    kRest,  // short of something: the listening socket rests (restUntilNs)
    kEnd,   // the socket cannot serve: the listener ends
  };
  static constexpr int64_t kFirstRestNs = 100 * 1000000LL;
  static constexpr int64_t kLongestRestNs = 1000 * 1000000LL;

  // Log lines go to `log` (priority as in android/log.h, one whole line),
  // else to the platform log under `tag`; `what` names the listener in them.
  using Log = std::function<void(int prio, const char* line)>;
  AcceptRest(const char* tag, std::string what, Log log = {});

  // What a failed accept with errno `err` calls for.
  static Outcome classify(int err);

  // accept failed with errno `err`: on kRest the rest has begun. A
  // listener that accepts until accept fails (not once per readiness)
  // passes its socket: the kernel refuses a descriptor before it looks for
  // a connection, so a shortage with nobody waiting refused nobody and is
  // skipped; a rest begins when a connection waits.
  Outcome failed(int err, int listen_fd = -1);
  // A shortage met while taking a connection after accept (a thread that
  // cannot start, its state that cannot be allocated): the connection was
  // refused and the listener rests as for a failed accept. `doing` says
  // what failed ("start a thread").
  void shortOf(const char* doing, int err);
  // A connection was taken: ends a shortage with a line.
  void accepted();

  // True while a rest lasts; the first call after its end ends it.
  bool resting();
  // The rest's end on the clock seam, or -1 when none lasts.
  int64_t restUntilNs();
  // The earlier of `deadline` (-1: none) and the rest's end.
  int64_t deadline(int64_t deadline);
  // The descriptor to poll for connections: -1 while resting.
  int pollFd(int listen_fd) { return resting() ? -1 : listen_fd; }
  // The length of the rest that lasts (or the last one).
  int64_t restNs() const { return rest_ns_; }
  bool inShortage() const { return short_since_ns_ >= 0; }
  // For a listener with nothing else to serve: waits out the rest, or
  // until wake_fd (-1: none) shows `events`, an error or a hang-up (with
  // events 0 only those); false when woken.
  bool waitOut(int wake_fd = -1, short events = POLLIN);

 private:
  void begin(const char* doing, int err);
  void line(int prio, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  const char* tag_;
  std::string what_;
  Log log_;
  int64_t rest_ns_ = kFirstRestNs;
  int64_t until_ns_ = -1;        // the rest lasts until then
  int64_t short_since_ns_ = -1;  // the shortage began then
  unsigned refused_ = 0;         // accepts failed or connections refused in it
};

}  // namespace hu
