#pragma once
// Names of the JNI invocation results, for log lines (header only: JNI
// libraries bring jni.h, the platform library does not).
#include <jni.h>

namespace hu {

// "JNI_EDETACHED", "JNI_OK", ..., or "unknown JNI result".
inline const char* jni_result_name(jint result) {
  switch (result) {
    case JNI_OK: return "JNI_OK";
    case JNI_ERR: return "JNI_ERR";
    case JNI_EDETACHED: return "JNI_EDETACHED";
    case JNI_EVERSION: return "JNI_EVERSION";
    case JNI_ENOMEM: return "JNI_ENOMEM";
    case JNI_EEXIST: return "JNI_EEXIST";
    case JNI_EINVAL: return "JNI_EINVAL";
    default: return "unknown JNI result";
  }
}

}  // namespace hu
