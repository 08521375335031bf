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
// 0 on success, -1 on a bad key or a value too long. "ctl.start" and
// "ctl.stop" are not stored: they ask init to start or stop a service.
int property_set(const char* key, const char* value);
// Calls fn for every stored property.
int property_list(void (*fn)(const char* key, const char* value, void* cookie), void* cookie);

#ifdef __cplusplus
}
#endif
