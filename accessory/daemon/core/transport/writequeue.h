#pragma once
// The device's write queue as the transport code uses it (writequeue.cpp).
#include <appledevd/devices.h>

extern "C" {

ipod_write_queue* ipod_write_queue_new(void);
// Detaches and frees the device's queue.
void ipod_write_queue_free(ipod_device_session* device);
// What the device's link may have in flight; the bound is raised to it.
void ipod_write_queue_note_window(ipod_device_session* device, size_t bytes);
// Writes through `field` (the device's descriptor for its transport):
// what the transport does not take waits in the queue. As ipod_bt_write.
int ipod_write_queue_write(ipod_device_session* device, int* field, const uint8_t* bytes,
                           uint32_t length);
}
