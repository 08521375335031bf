// Artwork: the device's format list, images collected from their segments,
// and the times at which a track's artwork changes.
#define LOG_TAG "appledevd"
#include <log/log.h>
#include <stdlib.h>
#include <string.h>

#include <iap1/iap1_host.h>

#include "exec.h"

namespace {

// An image larger than this is refused before anything is allocated.
constexpr uint64_t kImageMax = 16u * 1024 * 1024;

const char* const kArtError = "Could not retrieve artwork";

// Step 0 is the fresh request and has no name here. The switch in image_executor treats every step
// other than 0 and the first two as waiting for segments.
enum art_step { ART_FORMATS = 1, ART_TRACK_FORMAT, ART_SEGMENTS };

const char* art_key(int type) { return type == 20 ? "image_track" : type == 21 ? "image_pos" : "image_uid"; }

// The image pointer refers to memory inside the art tree, so both are cleared together; keeping
// one without the other would leave a dangling pointer. Also used before each new image, which
// makes leftovers of an interrupted one harmless to the counters.
void drop_image(iap1_context* c) {
  serialize_free(c->work.art);
  c->work.art = nullptr;
  c->work.image = nullptr;
  c->work.image_size = 0;
  c->work.image_received = 0;
}

// The key is taken from the variant, so that must be set before anything can fail. A null error
// chooses the quiet form, which still carries the general artwork text.
int art_failed(iap1_context* c, const char* error) {
  const char* key = art_key(c->work.variant);
  drop_image(c);
  if (error) return iap1_done(c, key, 0, error, IAP1_FAIL);
  return iap1_done_quiet(c, key, 0, kArtError, IAP1_FAIL);
}

int read_formats(iap1_context* c) {
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_DISPLAY, 0x17, &n);
  if (!p) return IAP1_FAIL;
  iap1_work& w = c->work;
  w.format_count = 0;
  // Records are 7 bytes: id, pixel format, width, height. An answer of 16 bytes yields two formats
  // and its last 2 bytes are ignored; formats beyond the table's 32 are dropped. No record at all
  // leaves a count of 0, which counts as known and is not asked for again.
  for (uint32_t k = 0; k + 7 <= n && w.format_count < IAP1_ART_FORMATS; k += 7) {
    iap1_art_format& a = w.formats[w.format_count++];
    a.id = iap1_be16(p + k);
    a.pixel_format = p[k + 2];
    a.width = iap1_be16(p + k + 3);
    a.height = iap1_be16(p + k + 5);
  }
  return IAP1_OK;
}

int request_image(iap1_context* c, uint16_t format) {
  uint8_t p[15];
  uint32_t n = 0;
  uint32_t index = iap1_param_u32(c, "track_index");
  // The three payloads differ in length: 4 + 2 + 4 = 10 bytes for a track index alone, 11 with a
  // leading 1 before the index, and 15 with a leading 0 before an 8-byte UID. The last 4 bytes are
  // the time position, 0 except for variant 21.
  if (c->work.variant == 20) {
    iap1_put32(p, index);
    iap1_put16(p + 4, format);
    iap1_put32(p + 6, 0);
    iap1_send(c, IAP1_LINGO_DISPLAY, 0x18, p, 10);
  } else if (c->work.variant == 21) {
    p[n++] = 1;
    iap1_put32(p + n, index);
    iap1_put16(p + n + 4, format);
    iap1_put32(p + n + 6, iap1_param_u32(c, "track_time_position"));
    iap1_send(c, IAP1_LINGO_EXTENDED, 0x004E, p, 11);
  } else {
    char text[32];
    iap1_param("track_uid", c->request, text, sizeof text);
    // The UID arrives as decimal text. "258" is sent as 02 01 followed by six zero bytes, unlike
    // the other numbers here, which go most significant byte first.
    uint64_t uid = strtoull(text, nullptr, 10);
    p[n++] = 0;
    for (int k = 0; k < 8; k++) p[n++] = static_cast<uint8_t>(uid >> (8 * k));  // least significant first
    iap1_put16(p + n, format);
    iap1_put32(p + n + 2, 0);
    iap1_send(c, IAP1_LINGO_EXTENDED, 0x004E, p, 15);
  }
  c->step = ART_SEGMENTS;
  return IAP1_OK;
}

int after_formats(iap1_context* c) {
  // A UID request uses the first format of the device's list, so an empty list ends it. The other
  // two variants ask the device which format the track has and continue in ART_TRACK_FORMAT.
  if (c->work.variant == 139) {
    if (c->work.format_count <= 0) return art_failed(c, "Could not retrieve artwork format");
    return request_image(c, c->work.formats[0].id);
  }
  uint8_t p[7] = {8};
  iap1_put32(p + 1, iap1_param_u32(c, "track_index"));
  iap1_send(c, IAP1_LINGO_DISPLAY, 0x12, p, sizeof p);
  c->step = ART_TRACK_FORMAT;
  return IAP1_OK;
}

// One segment; geometry at `g` for segment 0.
int take_segment(iap1_context* c, uint32_t segment, const uint8_t* g, const uint8_t* bytes, uint32_t n) {
  iap1_work& w = c->work;
  // Segment 0 restarts the collection, dropping whatever an earlier image left. Its 17 geometry
  // bytes are the pixel format, six 16-bit values and the 32-bit row length; for later segments
  // `g` may be null and is not read.
  if (segment == 0) {
    drop_image(c);
    uint16_t width = iap1_be16(g + 1), height = iap1_be16(g + 3);
    uint32_t row = iap1_be32(g + 13);
    // The product needs 64 bits: rows of 33554432 bytes times 128 would wrap to 0 in 32 bits and
    // pass the limit. A normal case is 640 x 320 = 204800 bytes.
    uint64_t size = static_cast<uint64_t>(row) * height;
    if (size > kImageMax) {
      IPOD_LOGE_TAG(LOG_TAG, "iap1: artwork of %u x %u bytes refused\n", row, height);
      return art_failed(c, kArtError);
    }
    serialize_value* h = serialize_hash();
    serialize_hash_add(h, "width", serialize_int(width));
    serialize_hash_add(h, "height", serialize_int(height));
    serialize_hash_add(h, "rowstride", serialize_int(static_cast<int32_t>(row)));
    serialize_hash_add(h, "top_left_x", serialize_int(iap1_be16(g + 5)));
    serialize_hash_add(h, "top_left_y", serialize_int(iap1_be16(g + 7)));
    serialize_hash_add(h, "bottom_right_x", serialize_int(iap1_be16(g + 9)));
    serialize_hash_add(h, "bottom_right_y", serialize_int(iap1_be16(g + 11)));
    serialize_hash_add(h, "pixel_format", serialize_int(g[0]));
    serialize_hash_add(h, art_key(w.variant), serialize_int(1));
    // At least one byte is requested, since calloc may answer null for size 0 and that would look
    // like exhausted memory.
    void* zero = calloc(1, size ? size : 1);
    serialize_value* image = zero ? serialize_bytes(zero, static_cast<uint32_t>(size)) : nullptr;
    free(zero);
    if (!image) {
      // The device's image has no room: refused, the engine goes on.
      serialize_free(h);
      IPOD_LOGE_TAG(LOG_TAG, "iap1: no memory for artwork of %llu bytes, refused\n",
                    static_cast<unsigned long long>(size));
      return art_failed(c, kArtError);
    }
    serialize_hash_add(h, "image", image);  // frees the image if h cannot take it
    // Ten is the number of entries added above, image included. A smaller count means an addition
    // failed, so the tree is given up as a whole; a new entry above requires changing this number.
    if (serialize_hash_count(h) != 10 || serialize_hash_get(h, "image") != image) {
      serialize_free(h);
      IPOD_LOGE_TAG(LOG_TAG, "iap1: no memory for artwork of %llu bytes, refused\n",
                    static_cast<unsigned long long>(size));
      return art_failed(c, kArtError);
    }
    uint32_t len = 0;
    // Segments are written straight into the bytes value held by the tree. The pointer is
    // therefore good only as long as the tree is.
    w.image = static_cast<uint8_t*>(const_cast<void*>(serialize_get_bytes(image, &len)));
    w.art = h;
    w.image_size = static_cast<uint32_t>(size);
    w.image_received = 0;
  } else if (!w.art) {
    return art_failed(c, nullptr);
  }
  // Received bytes never exceed the image size, so the subtraction cannot wrap. With 900 of 1000
  // bytes received, a segment of 100 is taken and one of 101 ends the request.
  if (n > w.image_size - w.image_received) {
    IPOD_LOGE_TAG(LOG_TAG, "iap1: artwork segment %u runs past the image\n", segment);
    return art_failed(c, kArtError);
  }
  if (n) memcpy(w.image + w.image_received, bytes, n);
  w.image_received += n;
  return IAP1_OK;
}

int deliver_image(iap1_context* c) {
  serialize_value* h = c->work.art;
  // The tree is handed over to iap1_done_tree, so the context forgets it first; otherwise the next
  // drop_image would free it a second time.
  c->work.art = nullptr;
  c->work.image = nullptr;
  return iap1_done_tree(c, h);
}

int segment_answer(iap1_context* c) {
  iap1_work& w = c->work;
  iap1_frame f;
  uint32_t n = 0;
  // The two commands end differently. A 0x19 answer has no last segment number, so the image is
  // complete when all its bytes are in; a 0x004F answer names the last segment, and reaching that
  // one delivers the image.
  if (w.variant == 20) {
    const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_DISPLAY, 0x19, &n);
    if (!p || n < 2) return art_failed(c, kArtError);
    uint32_t seg = iap1_be16(p);
    uint32_t head = seg == 0 ? 2 + 17 : 2;
    if (n < head) return art_failed(c, kArtError);
    // take_segment has already reported the failure, so nothing more is sent here.
    if (take_segment(c, seg, p + 2, p + head, n - head) != IAP1_OK) return IAP1_FAIL;
    if (w.image_received == w.image_size) return deliver_image(c);
    return IAP1_OK;
  }
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_EXTENDED, 0x004F, &n);
  if (!p || n < 4) return art_failed(c, kArtError);
  uint32_t seg = iap1_be16(p), last = iap1_be16(p + 2);
  uint32_t head = 4;
  const uint8_t* g = nullptr;
  if (seg == 0) {
    if (n < 5) return art_failed(c, kArtError);
    // The byte at 4 tells the width of the track id before the geometry: 0 means 8 bytes,
    // otherwise 4. Segment 0 thus needs 5 + 8 + 17 = 30 or 5 + 4 + 17 = 26 bytes, checked before
    // the geometry is read.
    uint32_t id = p[4] == 0 ? 8 : 4;
    g = p + 5 + id;
    head = 5 + id + 17;
    if (n < head) return art_failed(c, kArtError);
  }
  if (take_segment(c, seg, g, p + head, n - head) != IAP1_OK) return IAP1_FAIL;
  if (seg == last) return deliver_image(c);
  return IAP1_OK;
}

int image_executor(iap1_context* c, int type) {
  iap1_work& w = c->work;
  switch (c->step) {
    case 0:
      w.variant = type;
      drop_image(c);
      // A count of -1 means the formats were never read. Once known they are reused, and the
      // request skips ART_FORMATS.
      if (w.format_count >= 0) return after_formats(c);
      iap1_send(c, IAP1_LINGO_DISPLAY, 0x16);
      c->step = ART_FORMATS;
      return IAP1_OK;
    case ART_FORMATS:
      if (read_formats(c) != IAP1_OK) {
        // Back to unknown, so the next image request asks the device again.
        w.format_count = -1;
        serialize_value* h = serialize_hash();
        iap1_set_error("Couldn't get artwork format information");
        serialize_hash_add(h, "error", serialize_string(iap1_last_error()));
        return iap1_done_tree(c, h, IAP1_FAIL);
      }
      return after_formats(c);
    case ART_TRACK_FORMAT: {
      iap1_frame f;
      uint32_t n = 0;
      const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_DISPLAY, 0x13, &n);
      if (!p || n < 3 || p[0] != 8) return art_failed(c, "Could not retrieve artwork format");
      return request_image(c, iap1_be16(p + 1));
    }
    default:
      return segment_answer(c);
  }
}

int ex_image_track(iap1_context* c) { return image_executor(c, 20); }
int ex_image_pos(iap1_context* c) { return image_executor(c, 21); }
int ex_image_uid(iap1_context* c) { return image_executor(c, 139); }

int ex_artwork_times(iap1_context* c) {
  const char* key = "get_artwork_times";
  const char* error = "Couldn't get artwork times";
  iap1_work& w = c->work;
  if (c->step == 0) {
    uint32_t index = 0;
    // This request is binary: the index is its first 4 bytes in host order, not a key in a text. A
    // shorter request means index 0.
    if (c->request_length >= 4) memcpy(&index, c->request, 4);
    uint16_t format = 0;
    // A 128 x 128 format is preferred, then the first of the list; with no format known the id
    // sent is 0.
    for (int i = 0; i < w.format_count; i++)
      if (w.formats[i].width == 0x80 && w.formats[i].height == 0x80) {
        format = w.formats[i].id;
        break;
      }
    if (!format && w.format_count > 0) format = w.formats[0].id;
    uint8_t p[11];
    p[0] = 1;
    iap1_put32(p + 1, index);
    iap1_put16(p + 5, format);
    iap1_put16(p + 7, 0);
    iap1_put16(p + 9, 0xFFFF);
    iap1_send(c, IAP1_LINGO_EXTENDED, 0x004C, p, sizeof p);
    c->step = 1;
    return IAP1_OK;
  }
  iap1_frame f;
  uint32_t n = 0;
  const uint8_t* p = iap1_answer(c, &f, IAP1_LINGO_EXTENDED, 0x004D, &n);
  if (!p) {
    // Without readable times, the acknowledgement supplies the result code. One that reports
    // success still counts as a failure, because no times came with it.
    int r = iap1_check_ext_ack(c, 0x004C);
    return iap1_done(c, key, -1, error, r == IAP1_OK ? IAP1_FAIL : r);
  }
  uint32_t head = n >= 1 && p[0] == 0 ? 9 : 5;
  if (n < head) return iap1_done(c, key, -1, error, IAP1_FAIL);
  serialize_value* list = serialize_array();
  serialize_array_add(list, serialize_string(key));
  // Whole 4-byte times only: with a head of 5 and 14 bytes in the answer, two are read and the odd
  // byte is left.
  for (uint32_t k = head; k + 4 <= n; k += 4)
    serialize_array_add(list, serialize_int(static_cast<int32_t>(iap1_be32(p + k))));
  return iap1_done_tree(c, list);
}

}  // namespace

iap1_executor iap1_artwork_executor(uint32_t type) {
  switch (type) {
    case 20: return ex_image_track;
    case 21: return ex_image_pos;
    case 139: return ex_image_uid;
    case 22: return ex_artwork_times;
    default: return nullptr;
  }
}
