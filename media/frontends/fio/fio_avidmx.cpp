/*
 * Exports the AVI copy of the file layer, each function here passing straight to one shared Layer
 * object. Files open with no extra cache space.
 */
#include "fio_exports.h"

// At 1, Layer::seek measures a seek from the end from the start instead.
int32_t avi_do_not_seek_to_eof = 0;

FIO_EXPORT_COMMON(__AVI_DMX__, fio::Variant::AviDmx, fio_avi_record)

extern "C" fio_avi_record* __AVI_DMX__fioOpen(const char* name, uint32_t mode,
                                              uint32_t read_size) {
  return __AVI_DMX__layer.open(name, mode, read_size, 0, 0);
}

extern "C" uint32_t __AVI_DMX__IoWrite(const void* src, uint32_t size, uint32_t count,
                                       fio_avi_record* r) {
  return __AVI_DMX__layer.write(static_cast<const uint8_t*>(src), size, count, r);
}

// Skips n bytes while reading; nothing while writing.
extern "C" void __AVI_DMX__fioSkipBytes(int32_t n, fio_avi_record* r) {
  __AVI_DMX__layer.skip(n, r);
}
