#include <hu/acceptrest.h>

#include <android/log.h>
#include <hu/clock.h>
#include <hu/devfile.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>

namespace hu {

AcceptRest::AcceptRest(const char* tag, std::string what, Log log)
    : tag_(tag ? tag : "listener"), what_(std::move(what)), log_(std::move(log)) {}

AcceptRest::Outcome AcceptRest::classify(int err) {
  switch (err) {
    // The one connection's own: it went before it was taken, or carries a
    // network error of its own (accept(2) passes those on).
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return kSkip;
    // A socket that cannot serve.
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      return kEnd;
    // Descriptors, memory or buffers, and whatever else: resting never
    // spins and never gives up.
    default:
      return kRest;
  }
}

AcceptRest::Outcome AcceptRest::failed(int err, int listen_fd) {
  const Outcome o = classify(err);
  if (o != kRest) return o;
  if (listen_fd >= 0) {
    struct pollfd p = {listen_fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return kSkip;  // nobody waits: nobody was refused
  }
  begin("accept a connection", err);
  return o;
}

void AcceptRest::shortOf(const char* doing, int err) { begin(doing, err); }

void AcceptRest::begin(const char* doing, int err) {
  const int64_t now = hu_clock_monotonic_ns();
  refused_++;
  if (short_since_ns_ < 0) {
    short_since_ns_ = now;
    rest_ns_ = kFirstRestNs;
    line(ANDROID_LOG_WARN, "%s: cannot %s: %s; not accepting for %lld ms at a time until it passes",
         what_.c_str(), doing, strerror(err), (long long)(rest_ns_ / 1000000));
  } else {
    // Still short after a rest: the next one is longer.
    rest_ns_ = rest_ns_ * 2 > kLongestRestNs ? kLongestRestNs : rest_ns_ * 2;
  }
  until_ns_ = now + rest_ns_;
}

void AcceptRest::accepted() {
  if (short_since_ns_ < 0) return;
  const int64_t ms = (hu_clock_monotonic_ns() - short_since_ns_) / 1000000;
  line(ANDROID_LOG_INFO, "%s: accepting again after %lld ms (%u tries failed meanwhile)",
       what_.c_str(), (long long)ms, refused_);
  short_since_ns_ = -1;
  until_ns_ = -1;
  rest_ns_ = kFirstRestNs;
  refused_ = 0;
}

bool AcceptRest::resting() {
  if (until_ns_ < 0) return false;
  if (hu_clock_monotonic_ns() < until_ns_) return true;
  until_ns_ = -1;
  return false;
}

int64_t AcceptRest::restUntilNs() { return resting() ? until_ns_ : -1; }

int64_t AcceptRest::deadline(int64_t deadline) {
  const int64_t until = restUntilNs();
  if (until < 0) return deadline;
  return deadline < 0 || until < deadline ? until : deadline;
}

bool AcceptRest::waitOut(int wake_fd, short events) {
  while (resting()) {
    struct pollfd p = {wake_fd, events, 0};
    int r = hu_dev_poll_until(&p, 1, until_ns_);
    if (r > 0 && wake_fd >= 0) return false;
    if (r < 0 && errno != EINTR) hu_sleep_until(until_ns_);  // no poll: a plain rest
  }
  return true;
}

void AcceptRest::line(int prio, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (log_) {
    log_(prio, text);
  } else {
    __android_log_print(prio, tag_, "%s", text);
  }
}

}  // namespace hu
