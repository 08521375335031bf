#pragma once
// The receiver core logs to the platform log under one tag.
#undef LOG_TAG
#define LOG_TAG "ProjReceiver"
#include <log/log.h>
