/*
 * Starts the log stream as null, points it at stdout on init and returns fixed version numbers.
 */
#include <appledev/common.h>

extern "C" {

FILE* _log_fp = nullptr;

void common_log_init(void) { _log_fp = stdout; }

void common_init(void) { common_log_init(); }

int getVersionLevel0(void) { return 2; }
int getVersionLevel1(void) { return 0; }
int getVersionLevel2(void) { return 10; }

}  // extern "C"
