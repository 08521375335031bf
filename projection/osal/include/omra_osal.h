#ifndef OMRA_OSAL_H
#define OMRA_OSAL_H
/*
 * Projection OS layer: logging, threads and locks, timers and clocks, memory,
 * strings, lists, files, processes, sockets, semaphores, dynamic loading and
 * IPC keys. Plain C functions returning OMRA_Status codes; nothing throws.
 * The binder message queues and shared memory join this library with their
 * own header, which includes this one.
 */
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- types */

typedef char OMRA_CHAR;
typedef int8_t OMRA_INT8;
typedef uint8_t OMRA_UINT8;
typedef int16_t OMRA_INT16;
typedef uint16_t OMRA_UINT16;
typedef int32_t OMRA_INT32;
typedef uint32_t OMRA_UINT32;
typedef int64_t OMRA_INT64;
typedef uint64_t OMRA_UINT64;
typedef float OMRA_FLOAT;
typedef uint8_t OMRA_BOOL;

typedef OMRA_UINT32 OMRA_Status;

/* Result codes of the whole layer. */
#define OMRA_SUCCESS 0x0000u
#define OMRA_FAILURE 0x9001u              /* the platform call failed */
#define OMRA_INVALID_PARAM 0x9002u        /* null pointer, value out of range */
#define OMRA_NO_MEMORY 0x9003u
#define OMRA_EVENT_DESTROY_FAILED 0x9004u /* an event's condition or mutex */
#define OMRA_NOT_SUPPORTED 0x9005u
#define OMRA_MUTEX_ALREADY_LOCKED 0x9006u /* try-lock */
#define OMRA_NUM_OUT_OF_RANGE 0x9007u
#define OMRA_EVENT_TIMEOUT 0x9101u
#define OMRA_SOCKET_CREATE_FAILED 0x9201u
#define OMRA_SOCKET_CONNECT_FAILED 0x9202u /* connect, bind or accept */
#define OMRA_SOCKET_CLOSE_FAILED 0x9203u   /* close, shutdown or reset */
#define OMRA_SELECT_TIMEOUT 0x9204u
#define OMRA_SELECT_FAILED 0x9205u
#define OMRA_UDS_SEND_INCOMPLETE 0x9206u
#define OMRA_SOCKET_OPTION_FAILED 0x9207u
#define OMRA_MQ_KEYGEN_FAILED 0x9301u
#define OMRA_MQ_INVALID_HANDLE 0x9302u
#define OMRA_MQ_NOT_CREATED 0x9303u
#define OMRA_MQ_MSG_TOO_LARGE 0x9305u
#define OMRA_MQ_NOT_AVAILABLE 0x9306u
#define OMRA_COND_TIMEOUT 0x9501u
#define OMRA_SEM_UNMAP_FAILED 0x9602u
#define OMRA_SEM_TIMEOUT 0x9608u
#define OMRA_DL_OPEN_FAILED 0x9801u
#define OMRA_DL_SYMBOL_NOT_FOUND 0x9802u
#define OMRA_DL_CLOSE_FAILED 0x9803u

/* ---------------------------------------------------------------- logging */

/* Levels: 0 time-stamped trace, 1 error, 2 warning, 3 info, 4 progress,
 * 5 parameter values, 6 function entry and exit. */
typedef void (*OMRA_LogCallback)(const OMRA_CHAR* pcLog, void* pvParam);

/* Logger settings, process-wide words. Written with atomic operations by
 * omra_set_log_preference; read them with __atomic_load_n. */
extern OMRA_UINT32 g_uiMxEnabledLogLevel;
extern OMRA_UINT32 g_uiEnabledModuleMask;
extern OMRA_UINT32 g_uiPerformance;
extern OMRA_UINT32 g_uiOutputStreamId;
extern OMRA_CHAR g_acFilePath[32];
extern OMRA_LogCallback g_fpLogCallback;
extern void* g_pvCallbackParam;
extern OMRA_UINT32 g_uiEnvValueRead;

void omra_print_log(OMRA_UINT32 uiLevel, OMRA_UINT32 uiModule, OMRA_INT32 iLine,
                    const OMRA_CHAR* pcTag, const OMRA_CHAR* pcFormat, ...)
    __attribute__((format(printf, 5, 6)));
void omra_set_log_preference(const OMRA_CHAR* pcLogPreference, OMRA_LogCallback fpCallback,
                             void* pvCallbackParam);

/* ---------------------------------------------------- threads and locks */

typedef pthread_t OMRA_ThreadHandle;
typedef pthread_mutex_t* OMRA_MutexHandle;
typedef pthread_cond_t* OMRA_CondHandle;

typedef struct OMRA_Event {
  OMRA_UINT32 uiCount; /* pending signals, guarded by the mutex */
  pthread_mutex_t sMutex;
  pthread_cond_t sCond;
  /* Calls inside (waiting or not) and a destroy that has begun, guarded by
   * the mutex: destroy wakes the waits (they answer 0x9001) and frees the
   * record once the last call has left. */
  OMRA_UINT32 uiCalls;
  OMRA_UINT8 uiClosing;
} OMRA_Event;
typedef OMRA_Event* OMRA_EventHandle;

typedef void* (*OMRA_ThreadFunc)(void*);

#define OMRA_WAIT_FOREVER 0xFFFFFFFFu

OMRA_Status omra_osal_thread_create(OMRA_ThreadHandle* phThread, OMRA_ThreadFunc pfStart,
                                    void* pvArg, OMRA_UINT32 uiUnused);
OMRA_Status omra_osal_thread_create_with_name(OMRA_ThreadHandle* phThread, OMRA_ThreadFunc pfStart,
                                              void* pvArg, OMRA_UINT32 uiUnused,
                                              const OMRA_CHAR* pcName);
OMRA_Status omra_osal_thread_join(OMRA_ThreadHandle hThread);
OMRA_Status omra_osal_thread_detach(OMRA_ThreadHandle hThread);
OMRA_Status omra_osal_thread_yield(void);
OMRA_Status omra_osal_thread_sleep(OMRA_UINT32 uiSeconds);
OMRA_Status omra_osal_thread_msleep(OMRA_UINT64 ulMilliSeconds);
OMRA_Status omra_osal_thread_usleep(OMRA_UINT64 ulMicroSeconds);
void omra_osal_thread_exit(void);
/* Deferred cancellation: the thread ends at its next cancellation point
 * (sleep, wait, read, accept); the layer's waits release their mutex. */
OMRA_Status omra_osal_thread_cancel(OMRA_ThreadHandle hThread);
/* Ends the target thread only (as cancel), never the process. */
OMRA_Status omra_osal_thread_kill(OMRA_ThreadHandle hThread);
OMRA_Status omra_osal_thread_set_affinity(OMRA_ThreadHandle hThread, OMRA_UINT32 uiAffinity);
OMRA_Status omra_osal_thread_setcancelstate(OMRA_INT32 iState, OMRA_INT32* piOldState);
OMRA_Status omra_osal_thread_setcanceltype(OMRA_INT32 iType, OMRA_INT32* piOldType);
void omra_osal_thread_testcancel(void);
/* Policy 1 round-robin, 2 first-in-first-out; priority 1 or more. */
OMRA_Status omra_osal_thread_set_real_time_priority(OMRA_ThreadHandle hThread, OMRA_INT32 iPriority,
                                                    OMRA_INT32 iPolicy);

OMRA_Status omra_osal_mutex_create(OMRA_MutexHandle* phMutex);
OMRA_Status omra_osal_mutex_lock(OMRA_MutexHandle hMutex);
OMRA_Status omra_osal_mutex_unlock(OMRA_MutexHandle hMutex);
OMRA_Status omra_osal_mutex_try_lock(OMRA_MutexHandle hMutex);
/* Clears *phMutex; destroying a null handle is no error. */
OMRA_Status omra_osal_mutex_destroy(OMRA_MutexHandle* phMutex);

OMRA_Status omra_osal_thread_condition_create(OMRA_CondHandle* phCond);
OMRA_Status omra_osal_thread_condition_wait(OMRA_CondHandle hCond, OMRA_MutexHandle hMutex);
OMRA_Status omra_osal_thread_condition_timedwait(OMRA_CondHandle hCond, OMRA_MutexHandle hMutex,
                                                 OMRA_UINT64 ulTimeoutMs);
OMRA_Status omra_osal_thread_condition_signal(OMRA_CondHandle hCond);
OMRA_Status omra_osal_thread_condition_broadcast(OMRA_CondHandle hCond);
/* Waits in progress wake and answer 0x9001 (a wait that had not yet begun
 * to sleep when destroy woke the others is woken only if destroy holds the
 * mutex the waits use); the condition's memory goes with the last call. */
OMRA_Status omra_osal_thread_condition_destroy(OMRA_CondHandle* phCond);

OMRA_Status omra_osal_event_create(OMRA_EventHandle* phEvent);
OMRA_Status omra_osal_event_set(OMRA_EventHandle hEvent);
OMRA_Status omra_osal_event_set_with_flag(OMRA_EventHandle hEvent, OMRA_UINT8 uiFlag);
/* Timeout OMRA_WAIT_FOREVER, or 1000 ms or more in whole seconds. */
OMRA_Status omra_osal_event_waitset(OMRA_EventHandle hEvent, OMRA_UINT32 uiTimeoutMs);
OMRA_Status omra_osal_event_waitset_with_flag(OMRA_EventHandle hEvent, OMRA_UINT32 uiTimeoutMs,
                                              OMRA_UINT8 uiFlag);
OMRA_Status omra_osal_event_clear(OMRA_EventHandle hEvent);
OMRA_Status omra_osal_event_destroy(OMRA_EventHandle* phEvent);

/* ---------------------------------------------------- timers and clocks */

#define OMRA_MAX_TIMERS 5
#define OMRA_TIMER_ONE_SHOT 0u
#define OMRA_TIMER_PERIODIC 1u

typedef void* (*OMRA_TimerCallback)(void* pvArg);

typedef struct OMRA_Timer {
  OMRA_CHAR acName[256];
  OMRA_UINT32 eType;   /* 0 one-shot, 1 periodic */
  OMRA_INT32 iCount;   /* remaining ms */
  OMRA_INT32 iReload;  /* reload ms */
  OMRA_TimerCallback pfCallback;
  void* pvCallbackArg;
  OMRA_UINT8 uiRunning;
  OMRA_UINT8 uiInUse;
  OMRA_UINT32 uiGeneration; /* changes on every create, start, restart, stop and free */
} OMRA_Timer;
typedef OMRA_Timer* OMRA_TimerHandle;

typedef struct OMRA_TimerFramework {
  OMRA_Timer asTimers[OMRA_MAX_TIMERS];
  OMRA_UINT32 uiTickMs;
  OMRA_MutexHandle hMutex; /* guards the slots */
  OMRA_ThreadHandle hThread;
  OMRA_UINT8 uiExit;
  OMRA_INT64 i64NextTickNs; /* the timer thread's next tick on the monotonic clock */
} OMRA_TimerFramework;

OMRA_Status omra_osal_timer_framework_init(OMRA_UINT32 uiTickMs, OMRA_TimerFramework** ppsFmw);
OMRA_Status omra_osal_timer_framework_uninit(OMRA_TimerFramework* psFmw);
OMRA_Status omra_osal_timer_create(OMRA_TimerFramework* psFmw, OMRA_UINT32 uiUnused, OMRA_UINT32 eType,
                                   OMRA_INT32 iDuration, OMRA_INT32 iReload,
                                   OMRA_TimerCallback pfCallback, void* pvArg,
                                   OMRA_TimerHandle* phTimer);
OMRA_Status omra_osal_timer_free(OMRA_TimerFramework* psFmw, OMRA_TimerHandle hTimer);
OMRA_Status omra_osal_timer_start(OMRA_TimerFramework* psFmw, OMRA_TimerHandle hTimer,
                                  OMRA_UINT32 iCount);
OMRA_Status omra_osal_timer_restart(OMRA_TimerFramework* psFmw, OMRA_TimerHandle hTimer);
OMRA_Status omra_osal_timer_stop(OMRA_TimerFramework* psFmw, OMRA_TimerHandle hTimer);
OMRA_UINT8 omra_osal_is_timer_running(OMRA_TimerFramework* psFmw, OMRA_TimerHandle hTimer);

OMRA_Status omra_osal_get_current_time(struct timeval* psTime);
OMRA_Status omra_osal_get_current_time_us(OMRA_UINT64* pulTimeUs);
OMRA_Status omra_osal_get_current_time_ns(OMRA_UINT64* pulTimeNs);

/* ------------------------------------------------ memory and strings */

void* omra_osal_mem_malloc(size_t uiSize);
void* omra_osal_mem_realloc(void* pvMem, size_t uiSize);
void* omra_osal_mem_calloc(size_t uiCount, size_t uiSize);
void omra_osal_mem_free(void* pvMem);
void* omra_osal_memset(void* pvDst, OMRA_INT32 iValue, size_t uiSize);
void* omra_osal_memcpy(void* pvDst, const void* pvSrc, size_t uiSize);
OMRA_INT32 omra_osal_memcmp(const void* pvA, const void* pvB, size_t uiSize);
void* omra_osal_memmove(void* pvDst, const void* pvSrc, size_t uiSize);
OMRA_INT32 omra_osal_sprintf(OMRA_CHAR* pcDst, const OMRA_CHAR* pcFormat, ...)
    __attribute__((format(printf, 2, 3)));
OMRA_INT32 omra_osal_snprintf(OMRA_CHAR* pcDst, size_t uiSize, const OMRA_CHAR* pcFormat, ...)
    __attribute__((format(printf, 3, 4)));
OMRA_INT32 omra_osal_sscanf(const OMRA_CHAR* pcSrc, const OMRA_CHAR* pcFormat, ...)
    __attribute__((format(scanf, 2, 3)));

OMRA_CHAR* omra_osal_string_copy(OMRA_CHAR* pcDst, const OMRA_CHAR* pcSrc);
OMRA_CHAR* omra_osal_string_num_copy(OMRA_CHAR* pcDst, const OMRA_CHAR* pcSrc, size_t uiNum);
OMRA_CHAR* omra_osal_string_concatenate(OMRA_CHAR* pcDst, const OMRA_CHAR* pcSrc);
OMRA_CHAR* omra_osal_string_num_concatenate(OMRA_CHAR* pcDst, const OMRA_CHAR* pcSrc, size_t uiNum);
size_t omra_osal_string_get_length(const OMRA_CHAR* pcStr);
OMRA_CHAR* omra_osal_string_search_string(const OMRA_CHAR* pcStr, const OMRA_CHAR* pcPart);
OMRA_CHAR* omra_osal_string_search_character(const OMRA_CHAR* pcStr, OMRA_INT32 iChar);
OMRA_CHAR* omra_osal_string_scan_string(const OMRA_CHAR* pcStr, OMRA_INT32 iChar);
OMRA_CHAR* omra_osal_string_search_last_character(const OMRA_CHAR* pcStr, OMRA_INT32 iChar);
OMRA_CHAR* omra_osal_string_scan_string_rev(const OMRA_CHAR* pcStr, OMRA_INT32 iChar);
OMRA_CHAR* omra_osal_string_duplicate_string(const OMRA_CHAR* pcStr);
OMRA_CHAR* omra_osal_convert_string_to_upper(const OMRA_CHAR* pcStr);
OMRA_INT32 omra_osal_string_compare(const OMRA_CHAR* pcA, const OMRA_CHAR* pcB);
OMRA_INT32 omra_osal_string_num_compare(const OMRA_CHAR* pcA, const OMRA_CHAR* pcB, size_t uiNum);
OMRA_INT32 omra_osal_case_ignore_string_compare(const OMRA_CHAR* pcA, const OMRA_CHAR* pcB);
OMRA_INT32 omra_osal_case_ignore_string_num_compare(const OMRA_CHAR* pcA, const OMRA_CHAR* pcB,
                                                    size_t uiNum);
/* Signed 32-bit range, widened into *plNum. */
OMRA_Status omra_osal_convert_string_to_num(const OMRA_CHAR* pcStr, OMRA_INT32 iBase,
                                            OMRA_INT64* plNum);

/* ---------------------------------------------------------------- lists */

typedef struct OMRA_ListNode {
  struct OMRA_ListNode* psNext;
  struct OMRA_ListNode* psPrev;
} OMRA_ListNode;

void omra_osal_init_list_head(OMRA_ListNode* psHead);
void omra_osal_init_queue_head(OMRA_ListNode* psHead);
void omra_osal_list_insert(OMRA_ListNode* psNode, OMRA_ListNode* psPrev, OMRA_ListNode* psNext);
void omra_osal_list_add(OMRA_ListNode* psNode, OMRA_ListNode* psHead);
void omra_osal_list_add_tail(OMRA_ListNode* psNode, OMRA_ListNode* psHead);
void omra_osal_add_to_queue(OMRA_ListNode* psNode, OMRA_ListNode* psHead);
void omra_osal_list_delete(OMRA_ListNode* psNode);
OMRA_INT32 omra_osal_is_list_empty(const OMRA_ListNode* psHead);
OMRA_ListNode* omra_osal_remove_from_queue(OMRA_ListNode* psHead);

/* ---------------------------------------------------------------- files */

FILE* omra_osal_fopen(const OMRA_CHAR* pcPath, const OMRA_CHAR* pcMode);
OMRA_INT32 omra_osal_fclose(FILE* psFile);
size_t omra_osal_fread(void* pvBuf, size_t uiSize, size_t uiCount, FILE* psFile);
size_t omra_osal_fwrite(const void* pvBuf, size_t uiSize, size_t uiCount, FILE* psFile);
OMRA_CHAR* omra_osal_fgets(OMRA_CHAR* pcBuf, OMRA_INT32 iSize, FILE* psFile);
OMRA_INT32 omra_osal_fprintf(FILE* psFile, const OMRA_CHAR* pcFormat, ...)
    __attribute__((format(printf, 2, 3)));
OMRA_INT32 omra_osal_fscanf(FILE* psFile, const OMRA_CHAR* pcFormat, ...)
    __attribute__((format(scanf, 2, 3)));
/* Both read the indicator, then clear end-of-file and error. */
OMRA_INT32 omra_osal_feof(FILE* psFile);
OMRA_INT32 omra_osal_ferror(FILE* psFile);
OMRA_INT32 omra_osal_file_check_existence(const OMRA_CHAR* pcPath);
OMRA_INT64 omra_osal_get_file_size(const OMRA_CHAR* pcPath);

/* ------------------------------------------------ processes and signals */

/* Runs the program detached (double fork); the arguments end with NULL. */
OMRA_Status omra_osal_exec(const OMRA_CHAR* pcPath, const OMRA_CHAR* pcArg0, ...);
OMRA_INT32 omra_osal_system_call(const OMRA_CHAR* pcCmd);
OMRA_INT32 omra_osal_wait(OMRA_INT32 iSec);
OMRA_UINT32 omra_osal_misc_math_ceil(OMRA_FLOAT fValue);
OMRA_Status omra_osal_signal(OMRA_INT32 iSignal, void (*pfHandler)(int));

/* --------------------------------------------------------------- sockets */

OMRA_Status omra_osal_socket_create(OMRA_INT32 iDomain, OMRA_INT32 iType, OMRA_INT32 iProtocol,
                                    OMRA_INT32* piSocketFd);
OMRA_Status omra_osal_socket_connect(OMRA_INT32 iSocketFd, const OMRA_CHAR* pcHost, OMRA_UINT16 usPort);
OMRA_Status omra_osal_socket_bind(OMRA_INT32 iSocketFd, const OMRA_CHAR* pcHost, OMRA_UINT16 usPort);
OMRA_Status omra_osal_nl_socket_bind(OMRA_INT32 iSocketFd);
OMRA_Status omra_osal_unix_domain_socket_bind(OMRA_INT32 iSocketFd, const OMRA_CHAR* pcPath);
OMRA_Status omra_osal_socket_listen(OMRA_INT32 iSocketFd, OMRA_INT32 iBacklog);
/* The new descriptor, or 0x9002 (descriptor 0) or 0x9202 (accept failed). */
OMRA_INT32 omra_osal_socket_accept(OMRA_INT32 iSocketFd, struct sockaddr* psAddr, socklen_t* puiAddrLen);
OMRA_Status omra_osal_socket_close(OMRA_INT32 iSocketFd);
OMRA_Status omra_osal_socket_shutdown(OMRA_INT32 iSocketFd);
OMRA_Status omra_osal_socket_reset(OMRA_INT32 iSocketFd);

/* Sends never raise SIGPIPE. Counts, or -1. */
OMRA_INT32 omra_osal_socket_send(OMRA_INT32 iSocketFd, const void* pvBuf, OMRA_UINT32 uiLen,
                                 OMRA_INT32 iFlags);
OMRA_INT32 omra_osal_socket_recieve(OMRA_INT32 iSocketFd, void* pvBuf, OMRA_UINT32 uiLen,
                                    OMRA_INT32 iFlags);
OMRA_INT32 omra_osal_socket_recieve_without_retry(OMRA_INT32 iSocketFd, void* pvBuf, OMRA_UINT32 uiLen,
                                                  OMRA_INT32 iFlags);
OMRA_INT32 omra_osal_socket_sendto(OMRA_INT32 iSocketFd, const OMRA_CHAR* pcIp, OMRA_UINT16 usPort,
                                   const void* pvBuf, OMRA_UINT32 uiLen, OMRA_INT32 iFlags);
/* pcSender has room for 16 characters. */
OMRA_INT32 omra_osal_socket_receivefrom(OMRA_INT32 iSocketFd, void* pvBuf, OMRA_UINT32 uiLen,
                                        OMRA_INT32 iFlags, OMRA_CHAR* pcSender, OMRA_UINT16* pusPort);
OMRA_INT32 omra_osal_unix_domain_socket_sendto(OMRA_INT32 iSocketFd, const OMRA_CHAR* pcPath,
                                               const void* pvBuf, OMRA_UINT32 uiLen);
OMRA_INT32 omra_osal_socket_poll(struct pollfd* psFds, nfds_t uiCount, OMRA_INT32 iTimeout);

/* Timeout 0 waits without limit; others in whole seconds. */
OMRA_Status omra_osal_socket_wait_for_data(OMRA_INT32 iSocketFd, OMRA_UINT32 uiTimeoutMs);
OMRA_Status omra_osal_socket_wait_for_sending_data(OMRA_INT32 iSocketFd, OMRA_UINT32 uiTimeoutMs);
OMRA_Status omra_osal_socket_set_receive_timeout(OMRA_INT32 iSocketFd, OMRA_UINT32 uiTimeoutMs);
OMRA_Status omra_osal_socket_set_send_timeout(OMRA_INT32 iSocketFd, OMRA_UINT32 uiTimeoutMs);
OMRA_Status omra_osal_socket_set_tcp_no_delay(OMRA_INT32 iSocketFd);
OMRA_Status omra_osal_socket_get_buf_len(OMRA_INT32 iSocketFd, OMRA_INT32* piSize);
OMRA_Status omra_osal_socket_set_recv_buf_len(OMRA_INT32 iSocketFd, OMRA_INT32 iSize);
OMRA_Status omra_osal_socket_set_send_buf_len(OMRA_INT32 iSocketFd, OMRA_INT32 iSize);
OMRA_Status omra_osal_socket_setoption(OMRA_INT32 iSocketFd, OMRA_INT32 iOption, OMRA_INT32 iValue);
OMRA_Status omra_osal_socket_set_nw_iface_state(OMRA_INT32 iSocketFd, const OMRA_CHAR* pcIfaceName,
                                                OMRA_UINT8 uiUp);
OMRA_Status omra_osal_validate_ipv4(const OMRA_CHAR* pcIpAddress);

/* ------------------------------------------------------------ semaphores */

OMRA_Status omra_osal_semaphore_create(sem_t* psSem, OMRA_INT32 iShared, OMRA_UINT32 uiValue);
OMRA_Status omra_osal_semaphore_wait(sem_t* psSem);
/* Deadline: wall-clock milliseconds since the epoch. */
OMRA_Status omra_osal_semaphore_timedwait(sem_t* psSem, OMRA_UINT64 ulDeadlineMs);
OMRA_Status omra_osal_semaphore_post(sem_t* psSem);
OMRA_Status omra_osal_semaphore_get_value(sem_t* psSem, OMRA_INT32* piValue);
OMRA_Status omra_osal_semaphore_trywait(sem_t* psSem);
OMRA_Status omra_osal_semaphore_destroy(sem_t* psSem);

/* Named semaphores shared between processes through "/sdcard/<key>". */
typedef OMRA_INT64 OMRA_SemHandle;
OMRA_Status omra_semaphore_key_create(void);
OMRA_Status omra_semaphore_init(OMRA_UINT32 uiKey, OMRA_SemHandle* phSem);
OMRA_Status omra_semaphore_acquire(OMRA_SemHandle hSem);
OMRA_Status omra_semaphore_release(OMRA_SemHandle hSem);
OMRA_Status omra_semaphore_delete(OMRA_SemHandle hSem);

/* ------------------------------------------------------- dynamic loading */

OMRA_Status omra_osal_dlopen(const OMRA_CHAR* pcPath, OMRA_INT32 iFlags, void** ppvHandle);
OMRA_Status omra_osal_dlsym(void* pvHandle, const OMRA_CHAR* pcSymbol, void** ppvAddress);
OMRA_Status omra_osal_dlclose(void* pvHandle);

/* ------------------------------------------------------------------ keys */

OMRA_Status omra_msg_queue_key_create(key_t* piKey, OMRA_INT32 iIndex);
OMRA_Status omra_osal_shared_memory_key_create(key_t* piKey);

#ifdef __cplusplus
}
#endif

#endif /* OMRA_OSAL_H */
