/*
 * Instantiates the full export set for the TsDmx variant, with an open that fixes the extra mode
 * at 0.
 */
#include "fio_exports.h"

FIO_EXPORT_FULL(__TS_DMX__, fio::Variant::TsDmx, fio_record)

extern "C" fio_record* __TS_DMX__fioOpen(const char* name, uint32_t mode, uint32_t read_size,
                                         uint32_t extra_size) {
  return __TS_DMX__layer.open(name, mode, read_size, 0, extra_size);
}
