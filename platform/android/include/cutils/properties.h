#pragma once
// System properties: a cross-process store under the path root
// ("/dev/__properties__"), one file per key, replaced atomically.
#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Copies the value (or default_value, or "") into value; returns its length.
int property_get(const char* key, char* value, const char* default_value);
// 0 once the value is in place and the store's serial raised; -1 with errno
// (EINVAL: a bad key or a value too long; else the store's error), and then
// the value and the serial are as they were. "ctl.start" and
// "ctl.stop" are not stored: they ask init to start or stop a service.
int property_set(const char* key, const char* value);
// Calls fn for every stored property.
int property_list(void (*fn)(const char* key, const char* value, void* cookie), void* cookie);

// The store's change serial: a number that changes whenever a property of the
// current root's store is set (by property_set in any process, or the bench's
// setprop), so a reader keeps what it read under one serial until the next
// differs. Once mapped it is a read of shared memory, no system call. A root
// without a store yet gives one number until its store appears, which is
// looked for again at most every 100 ms, and at once after a set here.
unsigned long long hu_property_serial(void);

// A state or a ready flag others read ("running", "yes"): set at once (0),
// or, when the store cannot take it, -1 with errno, logged, and written
// again by a thread of this process with a pause between tries until it
// holds (a failure that lasts logged as a count once a minute, its end
// with a line). A later hu_property_set_state of the key replaces what
// waits for it. Not retried: a bad key or value (EINVAL).
int hu_property_set_state(const char* key, const char* value);
// What waits for the key is dropped (what it stood for has ended first).
void hu_property_state_drop(const char* key);
// Writes what waits now and then with a pause until all of it holds or
// timeout_ms (clock seam) has passed: 0 when every state holds, else -1
// with a line for each left unset (which is still written again). For a
// stop: its last states written, its end bounded.
int hu_property_states_settle(int timeout_ms);
// Every state still waiting is dropped and the thread that writes them
// again has ended when this returns: what was set for one store (a root)
// is never written into the next, and nothing reads the root meanwhile.
// hu_set_root calls it.
void hu_property_states_forget(void);

#ifdef __cplusplus
}
#endif
