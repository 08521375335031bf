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
// 0 once the value is in place and the store's serial raised; -1 on a bad
// key or a value too long, or with errno when the store could not take it,
// and then the value and the serial are as they were. "ctl.start" and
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

#ifdef __cplusplus
}
#endif
