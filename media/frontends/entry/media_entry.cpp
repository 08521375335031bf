/*
 * Turns a host's record of function pointers into the slot table that the file layer calls
 * through, and keeps a small last-error record. Compile-time checks pin the position of selected
 * record fields, so a field added or moved in the header stops the build instead of sending calls
 * to the wrong function.
 */
#include <media_entry.h>

#include <cstddef>

// Record words sit at byte offset / 4 of the original layout.
#define WORD_AT(rec, field, byte) \
  static_assert(offsetof(rec, field) == (byte) / 4 * sizeof(void*), #rec "." #field)
// Byte 24 is word 6, so with 8-byte pointers realloc must sit at offset 48.
WORD_AT(media_host_record, realloc, 24);
WORD_AT(media_host_record, fopen, 64);
WORD_AT(media_host_record, fwrite, 92);
WORD_AT(media_host_record, fseek64, 100);
WORD_AT(media_host_record, ftell64, 104);
WORD_AT(media_mp4_host_record, memmove, 28);
WORD_AT(media_mp4_host_record, fopen, 64);
WORD_AT(media_mp4_host_record, unlink, 88);
WORD_AT(media_mp4_host_record, fseek64, 100);
WORD_AT(media_ps_host_record, fread, 36);
WORD_AT(media_ps_host_record, fseek, 44);
WORD_AT(media_ps_host_record, ftell64, 56);
WORD_AT(media_ps_host_record, fclose, 64);
WORD_AT(media_audio_dec_open, alloc, 20);
WORD_AT(media_audio_dec_open, fill, 32);

extern "C" void media_fio_table_from_record(const media_host_record* rec,
                                            fio_slot_fn t[FIO_TABLE_SLOTS]) {
  // Types are erased here; the caller of a slot must cast it back to its real signature.
  auto slot = [](auto fn) { return reinterpret_cast<fio_slot_fn>(fn); };
  // The order must match the Slot enum in fio_core.h.
  t[0] = slot(rec->alloc);
  t[1] = slot(rec->realloc);
  t[2] = slot(rec->free);
  t[3] = slot(rec->reserved8);
  t[4] = slot(rec->copy);
  t[5] = slot(rec->move);
  t[6] = slot(rec->fill);
  t[7] = slot(rec->fopen);
  t[8] = slot(rec->fclose);
  t[9] = slot(rec->fread);
  t[10] = slot(rec->fwrite);
  t[11] = slot(rec->fseek);
  t[12] = slot(rec->ftell);
  t[13] = slot(rec->feof);
  t[14] = slot(rec->fflush);
  t[15] = slot(rec->fseek64);
  t[16] = slot(rec->ftell64);
}

// Hands the code back, so a caller can record and return an error in one statement. A null record
// is allowed.
extern "C" int32_t media_set_error(media_last_error* e, int32_t code, int32_t line) {
  if (e) {
    e->code = code;
    e->line = line;
  }
  return code;
}

extern "C" void media_clear_error(media_last_error* e) {
  if (e) e->code = e->line = 0;
}
