/*
 * Pauses a listening socket on the daemon's event loop when accept fails or resources run short.
 * restNow stops the watching and arms a timer, and restEnded, run by that timer, starts the
 * watching again. An outcome of kEnd stops it without arming the timer.
 */
#include <appledevd/listenrest.h>

#include <event2/event.h>
#include <log/log.h>

#include <string.h>

LoopAcceptRest::LoopAcceptRest(ipod_daemon_context* context, const char* what, int fd,
                               std::function<void(bool)> watch)
    : context_(context), fd_(fd), rest_(APPLEDEVD_TAG, what), watch_(std::move(watch)) {
  // Descriptor -1 and no event flags make this a pure timer, which fires only once armed.
  if (context_ && context_->base) timer_ = event_new(context_->base, -1, 0, restEnded, this);
}

LoopAcceptRest::~LoopAcceptRest() {
  if (!timer_) return;
  core_timer_cancel(context_, timer_);
  event_free(timer_);
}

hu::AcceptRest::Outcome LoopAcceptRest::failed(int err) {
  // libevent accepts until accept fails: a full table with nobody waiting
  // is no refusal.
  const hu::AcceptRest::Outcome o = rest_.failed(err, fd_);
  if (o == hu::AcceptRest::kRest) {
    restNow();
  } else if (o == hu::AcceptRest::kEnd) {
    __android_log_print(ANDROID_LOG_ERROR, APPLEDEVD_TAG, "listening socket failed (%s): no new connections",
                        strerror(err));
    watch_(false);
  }
  return o;
}

void LoopAcceptRest::shortOf(const char* doing, int err) {
  rest_.shortOf(doing, err);
  restNow();
}

void LoopAcceptRest::restNow() {
  watch_(false);
  // Nanoseconds to milliseconds, rounded down: 250000000 gives 250.
  core_timer_arm(context_, timer_, rest_.restNs() / 1000000);
}

void LoopAcceptRest::restEnded(int, short, void* arg) {
  auto* self = static_cast<LoopAcceptRest*>(arg);
  self->watch_(true);
}
