#pragma once
// A daemon's stop signals (SIGTERM, SIGINT, SIGHUP): taken by one thread,
// whatever the others are doing, so the daemon runs its shutdown and ends
// with status 0 instead of dying by the signal's default action.
//
// Every thread keeps them blocked (they inherit the mask of the thread that
// started them), and one thread waits for them. A thread that opens them
// again anyway (one a library starts with a mask of its own) meets a handler
// that only passes the signal on to the waiting thread. A signal a parent
// set to be ignored stays ignored.

#ifdef __cplusplus
extern "C" {
#endif

// Blocks the stop signals in the calling thread and installs the handler.
// Call it first in main, before any thread starts. 0, or -1 with errno.
int hu_stop_signals_block(void);

// Waits in the calling thread (one that keeps them blocked) until a stop
// signal came, and returns its number; at once when one came already.
int hu_stop_signals_wait(void);

// Starts a thread that waits as hu_stop_signals_wait, then calls
// stop(signal, arg) once, on that thread; the later stop signals change
// nothing. For a daemon whose main thread runs a loop of its own: `stop`
// tells that loop to end. 0, or the error of the thread's start.
int hu_stop_signals_take(void (*stop)(int sig, void* arg), void* arg);

// The stop signal taken so far, or 0.
int hu_stop_signal(void);

#ifdef __cplusplus
}
#endif
