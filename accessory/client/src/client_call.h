#pragma once
// A public call's stay in a client handle's call gate. Shared with the Java
// bridge, which enters the gate of a handle it holds under its own lock.
#include <appledev/jxq_ipod_client.h>
#include <hu/callgate.h>

// One public call's stay in the handle's gate (the handle's close frees it
// only once the last call has left): a call refused because the handle is
// closing (or none) touches nothing of it. A handle closed from inside a
// call (a callback) goes with the last call out.
class jxq_call {
 public:
  explicit jxq_call(jxq_ipod_client* c);
  ~jxq_call() { leave(); }
  jxq_call(const jxq_call&) = delete;
  jxq_call& operator=(const jxq_call&) = delete;
  explicit operator bool() const { return c_ != nullptr; }
  // Leaves the gate before the end of the scope; true when the handle went
  // with this call (the caller must not touch it again).
  bool leave();
  // Calls of the calling thread inside this handle's gate, this one included.
  unsigned own() const;
  // Forgets the call without leaving: the gate is about to be destroyed.
  void release();

 private:
  jxq_ipod_client* c_;
  hu::OwnCall call_;
};
