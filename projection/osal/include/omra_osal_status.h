#ifndef OMRA_OSAL_STATUS_H
#define OMRA_OSAL_STATUS_H
/* Texts of the OS layer's result codes. */
#include <omra_osal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The name of a result code ("OMRA_SEM_TIMEOUT"), or "unknown result". */
const char* omra_status_name(OMRA_Status code);

#ifdef __cplusplus
}
#endif

#endif /* OMRA_OSAL_STATUS_H */
