#pragma once
// Applies a thread configuration entry to an adapter's thread. The texts are
// the adapter's own log lines.
#include <aap/cc_media_types.h>
#include <omra_osal.h>
#include <pthread.h>

#include "sdk_log.h"

struct CcThreadConfigTexts {
  uint32_t module;
  const char* tag;
  int level;                 // of the two "Setting" lines
  const char* priority;      // "%d, %d": priority, policy
  const char* wrongPolicy;   // "%d"
  const char* priorityFail;  // "%u"
  const char* affinity;      // "%d"
  const char* affinityFail;  // "%u"
};

inline void cc_apply_thread_config(pthread_t tid, const AAP_ARThreadConfig& c,
                                   const CcThreadConfigTexts& t) {
  if (c.priority_set == 1) {
    SDK_LOG(t.level, t.module, t.tag, t.priority, c.priority, (int)c.policy);
    int32_t policy = (int32_t)c.policy;
    if (policy != 1 && policy != 2) {
      SDK_LOG(1, t.module, t.tag, t.wrongPolicy, policy);
      policy = 0;
    }
    OMRA_Status s = omra_osal_thread_set_real_time_priority(tid, c.priority, policy);
    if (s != OMRA_SUCCESS) SDK_LOG(1, t.module, t.tag, t.priorityFail, (unsigned)s);
  }
  if (c.affinity_set == 1) {
    SDK_LOG(t.level, t.module, t.tag, t.affinity, c.affinity);
    OMRA_Status s = omra_osal_thread_set_affinity(tid, (uint32_t)c.affinity);
    if (s != OMRA_SUCCESS) SDK_LOG(1, t.module, t.tag, t.affinityFail, (unsigned)s);
  }
}
