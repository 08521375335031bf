#pragma once
// Touch calibration from a stored set of five point pairs recorded on an
// 800 x 480 reference screen, scaled to the touch device's axis ranges.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// tslib's calibration record: touch x, screen x, touch y, screen y of the five
// points, then the seven linear values a0..a6.
typedef struct {
  int32_t x[5], xfb[5];
  int32_t y[5], yfb[5];
  int32_t a[7];
} calibration;

// Fills out[0..6] for the touch device open on fd: 7, or -1 (out untouched).
// Without a pointercal file the default points are used; short of memory
// or descriptors to read it, -1 (errno ENOMEM, EMFILE or ENFILE).
int calibrateAndroid(int32_t* out, int fd);
// Reads the X and Y axis ranges of fd: 0, or -1.
int getMaxMinValues(int fd);
// Least-squares fit of a0..a6: 1, or 0 when the determinant is too small or
// a coefficient is not finite or does not fit in int (a0..a6 then untouched).
int perform_calibration(calibration* cal);

#ifdef __cplusplus
}
#endif
