/*
 * Supplies an executor lookup that answers null for every type.
 */
#include "exec.h"
iap1_executor iap1_tag_executor(uint32_t) { return nullptr; }
