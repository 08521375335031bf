#pragma once
// Host stack kit: cooperative message-passing scheduler.
//
// Queue id = task index | segment << 11. Segments 0 to 3 hold tasks of this
// process; a put to any other segment (0xFFFF among them) goes to the
// external-put hook. Every task of a segment runs on that segment's thread
// ("sched-<segment>"), one message per handler call.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVK_SCHED_QUEUE_NONE 0xFFFFu
#define OVK_SCHED_SEGMENT_SHIFT 11
#define OVK_SCHED_SEGMENTS 4
#define OVK_SCHED_TIMERS_PER_THREAD 100
// Timer id that no timer ever has.
#define OVK_SCHED_TIMER_INVALID 0u

typedef struct OvkSched OvkSched;
// Task operations take the task's instance slot.
typedef void (*OvkSchedTaskFn)(void** instance);
typedef void (*OvkSchedTimerFn)(uint16_t value, void* pointer);
typedef void (*OvkSchedExternalSendFn)(uint16_t queue, uint16_t primClass, void* message);
typedef void (*OvkSchedBgintFn)(void* argument);
typedef void (*OvkSchedMessageFreeFn)(uint16_t primClass, void* message);

// Task table of the application: called twice by OvkSchedInit (count pass,
// record pass). Provided by the application.
void RegisterSchedulerTasks(OvkSched* instance);

// Initialises one segment: (segment, thread priority, stack size).
OvkSched* OvkSchedInit(uint16_t segment, uint32_t priority, uint32_t stackSize);
// One table row. Tasks of other segments than the one being initialised are
// ignored. queueVar is set in the count pass (0xFFFF stays for others).
void OvkSchedTaskRegister(uint16_t* queueVar, OvkSchedTaskFn init, OvkSchedTaskFn deinit,
                          OvkSchedTaskFn handler, const char* name, OvkSched* instance,
                          uint16_t segment);
// Runs every initialised segment on its own thread; returns once
// OvkSchedStop was called and every task's deinit ran.
void OvkSchedStart(void);
// Async-signal-safe; may be called from any thread or a signal handler,
// also before OvkSchedStart (which then returns right after the inits).
void OvkSchedStop(void);
// Forgets every segment and frees what is left queued.
void OvkSchedDeinit(void);
void OvkSchedExternalSendSet(OvkSchedExternalSendFn hook);

// Any thread; ownership of the message passes.
void OvkSchedMessagePut(uint16_t queue, uint16_t primClass, void* message);
// Takes the next message of the running task's queue; 0 when it is empty.
int OvkSchedMessageGet(uint16_t* primClass, void** message);
// Frees a message whole (its pointed data, then the record). The scheduler
// frees what it drops, and the kit's tasks what they take, through it: the
// application that owns the message classes installs its free operation
// here (null restores the kit's own, which knows only the kit's layouts).
void OvkSchedMessageFreeSet(OvkSchedMessageFreeFn fn);
void OvkSchedMessageFree(uint16_t primClass, void* message);
// Queue id of the running task (0xFFFF off a scheduler thread).
uint16_t OvkSchedCurrentQueue(void);

// One-shot timer on the calling scheduler thread, called back there as
// (value, pointer). At most 100 per thread: the 101st reports a panic and
// answers OVK_SCHED_TIMER_INVALID.
uint32_t OvkSchedTimerSet(uint32_t delayUs, OvkSchedTimerFn callback, uint16_t value,
                          void* pointer);
// 1 when the timer was pending (value and pointer, when asked, receive its
// arguments); 0 for an expired, cancelled or unknown id. Outputs may be null.
int OvkSchedTimerCancel(uint32_t id, uint16_t* value, void** pointer);

// Background interrupts: registered on a segment, raised from any thread
// (async-signal-safe), run on the segment's thread between handler calls.
uint16_t OvkSchedBgintReg(uint16_t segment, OvkSchedBgintFn fn, void* argument);
void OvkSchedBgintSet(uint16_t id);

#ifdef __cplusplus
}
#endif
