// libscopcm: the echo canceller comes in whole from the qvaec archive; the
// hands-free PCM device joins this library beside it.
#include "qv_aec.h"
