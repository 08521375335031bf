#pragma once
// Shared between the service and the client side of the OS layer's IPC.
#include <binder/IMemory.h>

#include <string>

namespace omra {

constexpr const char* kServiceName = "android.omra.osal";
constexpr const char* kMarkerDir = "/sdcard/com.quelm.prandel";
// The marker file's system path ("/sdcard/...").
std::string marker_path();
// The marker file named, not opened (O_PATH), when it is there; -1 otherwise.
int open_marker();

// This process's table of heap references (those the service created, or
// those a client acquired); at most kMaxProcessHeaps.
constexpr int kMaxProcessHeaps = 25;
// False when the table is full.
bool shm_table_add(const android::sp<android::IMemoryHeap>& heap);
// Drops the first reference whose heap has this base; false when none has.
bool shm_table_remove(void* base);
int shm_table_count();

// References the service holds on the block of a shared-memory key: 0 when
// no block has it, or when no service is published (its blocks live in its
// process); -1 when the service could not tell.
int shm_key_refs(int key);

}  // namespace omra
