/*
 * Binary BCH code over GF(2^14) for the controller simulator's ECC engine.
 * A codeword is the data bytes followed by ceil(14 t / 8) code bytes; bit
 * address a names bit (a & 7) of byte a / 8 of that stream.
 */
#ifndef NFCSIM_BCH_H
#define NFCSIM_BCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NFCSIM_BCH_TMAX 60
#define NFCSIM_BCH_DATA_MAX 1024

/* Code bytes for t correctable bits. */
unsigned nfcsim_bch_code_bytes(unsigned t);
/* Code of len data bytes (len <= NFCSIM_BCH_DATA_MAX, 1 <= t <= 60) into code. */
void nfcsim_bch_encode(unsigned t, const uint8_t *data, size_t len, uint8_t *code);
/* Finds the errors of a received codeword without changing it: returns the
 * error count (0..t) with their bit addresses in addr, or -1 when more than t
 * bits are wrong (as far as the code can tell). */
int nfcsim_bch_decode(unsigned t, const uint8_t *data, size_t len, const uint8_t *code,
                      uint32_t addr[NFCSIM_BCH_TMAX]);
/* The same result the plain way (syndromes over every bit, a Chien search
 * over every position): the reference for tests and the bench. */
int nfcsim_bch_decode_plain(unsigned t, const uint8_t *data, size_t len, const uint8_t *code,
                            uint32_t addr[NFCSIM_BCH_TMAX]);

#ifdef __cplusplus
}
#endif
#endif
