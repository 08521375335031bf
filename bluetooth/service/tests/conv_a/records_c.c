/* The record headers stay usable from C. */
#include <btservice/records/av_ctrl.h>
#include <btservice/records/bsm.h>
#include <btservice/records/fts.h>
#include <btservice/records/hf.h>
#include <btservice/records/ops.h>

/* Zero-initialises one record from each header and reads its type, so each header must compile as
   C. */
int btconv_records_c(void) {
  AvCtrl8042 a = {0};
  Bsm0009 b = {0};
  Fts0002 f = {0};
  Hf8012 h = {0};
  Ops0001 o = {0};
  return a.type + b.type + f.type + h.type + o.type;
}
