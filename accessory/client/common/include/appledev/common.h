#pragma once
// The part of the accessory common module that the client library needs;
// the daemon links the same module.
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module's log file; standard output after common_log_init. */
extern FILE* _log_fp;

void common_init(void);
void common_log_init(void);

int getVersionLevel0(void);
int getVersionLevel1(void);
int getVersionLevel2(void);

/* Process-wide counter: 1, 2, 3, ... (device ids, session numbers, client ids). */
uint32_t get_next_id(void);
/* "[%05u]" sequence number and local time with milliseconds, to the log file. */
void print_time_stamp(void);

#ifdef __cplusplus
}
#endif
