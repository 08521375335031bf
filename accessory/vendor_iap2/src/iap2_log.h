/*
 * Sends printf-style messages to the Android log at three priorities under one shared tag.
 */
#pragma once
#include <android/log.h>

#define IAP2_TAG "iAP2"
#define IAP2_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, IAP2_TAG, __VA_ARGS__)
#define IAP2_LOGI(...) __android_log_print(ANDROID_LOG_INFO, IAP2_TAG, __VA_ARGS__)
#define IAP2_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, IAP2_TAG, __VA_ARGS__)
