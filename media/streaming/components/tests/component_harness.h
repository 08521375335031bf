/*
 * Drives a single component through its state changes and passes its callbacks to hooks that a
 * test installs. A state change sends a command and blocks until the count of completed commands
 * rises. Each callback runs its hook first and then wakes wait(), so a predicate sees what the
 * hook recorded. Hooks are read without mu_, so install them before start().
 */
#pragma once
// One component of the graph on its own: its untunnelled ports hand their
// buffers to the test through the application callbacks.
#include <wfd_srcctl_graph.h>
#include <wfdgraphcore.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace comptest {

class Component {
 public:
  using BufferFn = std::function<void(OMX_BUFFERHEADERTYPE*)>;
  using EventFn = std::function<void(OMX_EVENTTYPE, OMX_PTR)>;

  explicit Component(const char* name) {
    cb_ = {on_event, on_empty_done, on_fill_done};
    EXPECT_EQ(0, qvr_omx_wfd_source_gethandle(&h_, name, this, &cb_));
  }
  // Steps down one state at a time. Hooks can still run during these stops, so whatever they
  // capture must outlive this object.
  ~Component() {
    if (state() == OMX_StateExecuting) to(OMX_StateIdle);
    if (state() == OMX_StateIdle) to(OMX_StateLoaded);
    qvr_omx_wfd_source_freehandle(h_);
  }
  OMX_COMPONENTTYPE* comp() { return static_cast<OMX_COMPONENTTYPE*>(h_); }
  OMX_HANDLETYPE handle() { return h_; }
  OMX_STATETYPE state() {
    OMX_STATETYPE s = OMX_StateInvalid;
    comp()->GetState(h_, &s);
    return s;
  }
  void to(OMX_STATETYPE s) {
    // Read before sending, so a completion that arrives before the wait begins still counts.
    int before = completes();
    ASSERT_EQ(OMX_ErrorNone, comp()->SendCommand(h_, OMX_CommandStateSet, s, nullptr));
    ASSERT_TRUE(wait([&] { return completes() > before; }));
  }
  void start() {
    to(OMX_StateIdle);
    to(OMX_StateExecuting);
  }
  OMX_ERRORTYPE set(OMX_INDEXTYPE i, void* v) { return comp()->SetParameter(h_, i, v); }
  OMX_ERRORTYPE config(OMX_INDEXTYPE i, void* v) { return comp()->SetConfig(h_, i, v); }
  omx_base_PortType* port(int i) {
    return static_cast<omx_base_component_PrivateType*>(comp()->pComponentPrivate)->ports[i];
  }
  // Waits (at most 60 s) for pred; woken by every callback.
  bool wait(const std::function<bool()>& pred, int seconds = 60) {
    // pred runs with mu_ held, so it must not call wait() or notify().
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), pred);
  }
  // Taking and dropping mu_ keeps a wake-up from falling between a waiter's check of pred and its
  // sleep.
  void notify() {
    { std::lock_guard<std::mutex> l(mu_); }
    cv_.notify_all();
  }
  int completes() { return completes_.load(); }

  BufferFn on_filled;   // output buffer from the component; returned after the call
  BufferFn on_emptied;  // input buffer given back
  EventFn on_vendor_event;

 private:
  static OMX_ERRORTYPE on_event(OMX_HANDLETYPE, OMX_PTR app, OMX_EVENTTYPE e, OMX_U32, OMX_U32, OMX_PTR data) {
    auto* self = static_cast<Component*>(app);
    if (e == OMX_EventCmdComplete) self->completes_++;
    else if (self->on_vendor_event) self->on_vendor_event(e, data);
    self->notify();
    return OMX_ErrorNone;
  }
  static OMX_ERRORTYPE on_fill_done(OMX_HANDLETYPE h, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    auto* self = static_cast<Component*>(app);
    if (self->on_filled) self->on_filled(b);
    self->notify();
    auto* c = static_cast<OMX_COMPONENTTYPE*>(h);
    // The buffer goes straight back to be refilled, so on_filled must copy out what it needs
    // before returning.
    return c->FillThisBuffer(h, b);
  }
  // Unlike a filled buffer, an emptied one is not resubmitted; the test decides when to feed it
  // again.
  static OMX_ERRORTYPE on_empty_done(OMX_HANDLETYPE, OMX_PTR app, OMX_BUFFERHEADERTYPE* b) {
    auto* self = static_cast<Component*>(app);
    if (self->on_emptied) self->on_emptied(b);
    self->notify();
    return OMX_ErrorNone;
  }
  OMX_HANDLETYPE h_ = nullptr;
  OMX_CALLBACKTYPE cb_;
  std::atomic<int> completes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace comptest
