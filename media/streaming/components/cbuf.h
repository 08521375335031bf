#pragma once
// Byte ring of the TS muxer (transport packets) and the audio transcoder
// (LPCM). Not locked: callers hold their lock around every call.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cbuf {
  uint8_t* start;
  uint8_t* end;
  uint8_t* write;
  uint8_t* read;
  uint32_t capacity;
  uint32_t count;
} cbuf;

// Sets the ring over storage of `capacity` bytes, empty.
void cbuf_init(cbuf* b, uint8_t* storage, uint32_t capacity);
// Appends n bytes; past the capacity the oldest bytes go (a write larger
// than the ring keeps its newest bytes). Returns the count.
uint32_t cbuf_write(cbuf* b, const uint8_t* data, uint32_t n);
// Copies at most n bytes from the read position without wrapping; a full
// ring (read = write) reads to the end of the storage. Returns the bytes.
uint32_t cbuf_read(cbuf* b, uint8_t* out, uint32_t n);
// Bytes readable in one piece from the read position.
uint32_t cbuf_contiguous(const cbuf* b);
uint32_t getDataSize(const cbuf* b);
uint32_t getBufSize(const cbuf* b);

#define lpcmbuf_write cbuf_write
#define lpcmbuf_read cbuf_read

// Bytes of the sender's next RTP packet: 0 below one transport packet, else
// the smaller of 1316, the count and the contiguous bytes.
uint32_t wfd_sender_chunk(const cbuf* b);

#ifdef __cplusplus
}
#endif
