#pragma once
// What the iAP1 engine needs of the daemon around it: transmission of a
// context's prepared frame and delivery of result and event trees.
#include <appledev/serialize.h>

struct iap1_context;

extern "C" {

// Transmits the context's buffer from its second byte (count - 1 bytes) to
// the device of the context's device record, under the device session's
// mutex, and sets the count to 0. Answers 0.
int sendIapMsg(struct iap1_context* context);

// Delivers a tree to the session whose number is the context's handle and
// frees it.
void sendReturnValue(struct iap1_context* context, serialize_value* tree);

}
