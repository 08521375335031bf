/*
 * Sends each ALOG* call to __android_log_print with a fixed priority and whatever LOG_TAG means at
 * the place of use.
 */
#pragma once
// ALOG* macros over the platform log; define LOG_TAG before including.
#include <android/log.h>

#ifndef LOG_TAG
#define LOG_TAG NULL
#endif

// The priority is pasted onto ANDROID_, so ALOG(LOG_WARN, "x", ...) logs with ANDROID_LOG_WARN and
// takes its own tag instead of LOG_TAG.
#define ALOG(prio, tag, ...) __android_log_print(ANDROID_##prio, tag, __VA_ARGS__)
#define ALOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, LOG_TAG, __VA_ARGS__)
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define ALOGW(...) __android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
// The do/while (0) makes both calls one statement, so an unbraced if guards the abort too.
#define LOG_ALWAYS_FATAL(...)                                  \
  do {                                                         \
    __android_log_print(ANDROID_LOG_FATAL, LOG_TAG, __VA_ARGS__); \
    abort();                                                   \
  } while (0)
