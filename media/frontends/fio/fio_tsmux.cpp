/*
 * Instantiates the full export set for the TsMux variant; its open folds any nonzero extra mode to
 * 1.
 */
#include "fio_exports.h"

FIO_EXPORT_FULL(__TS_MUX__, fio::Variant::TsMux, fio_record)

extern "C" fio_record* __TS_MUX__fioOpen(const char* name, uint32_t mode, uint32_t read_size,
                                         uint32_t extra_mode, uint32_t extra_size) {
  return __TS_MUX__layer.open(name, mode, read_size, extra_mode ? 1 : 0, extra_size);
}
