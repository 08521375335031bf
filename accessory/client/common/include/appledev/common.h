#pragma once
// The part of the accessory common module that the client library needs;
// the daemon links the same module.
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

#ifdef __cplusplus
}
#endif
