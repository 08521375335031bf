/*
 * Reads a TLS ClientHello from raw record bytes and lists its version, cipher suites, compression
 * methods and extension types in wire order. It first strips the record headers and joins the
 * fragments, then walks the message with nested Readers, each bounded by the length field of its
 * parent. The output is written only when the whole message parses.
 */
#include <fakephone/fakephone.h>

namespace fakephone {

namespace {

// Reads big-endian fields from a bounded span; every read past its end fails.
struct Reader {
  const uint8_t* p;
  size_t left;
  bool ok = true;

  bool take(size_t n, const uint8_t** at) {
    // A failed read clears ok for good, so callers can make several reads and test ok once
    // afterwards.
    if (!ok || n > left) return ok = false;
    *at = p;
    p += n;
    left -= n;
    return true;
  }
  uint32_t num(size_t n) {
    const uint8_t* at = nullptr;
    uint32_t v = 0;
    if (!take(n, &at)) return 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | at[i];
    return v;
  }
  // A field led by its n-byte length.
  Reader sub(size_t n) {
    // If the length itself cannot be read, ok is already false and the take below fails as well.
    const size_t length = num(n);
    const uint8_t* at = nullptr;
    if (!take(length, &at)) return Reader{nullptr, 0, false};
    return Reader{at, length};
  }
};

}  // namespace

bool parseClientHello(const Bytes& records, ClientHello* out) {
  // The handshake message may span records: join their fragments first.
  Bytes handshake;
  Reader r{records.data(), records.size()};
  while (r.ok && r.left > 0) {
    const uint32_t type = r.num(1);
    r.num(2);  // record version
    Reader fragment = r.sub(2);
    // 22 is the TLS record type for handshake data.
    if (!r.ok || !fragment.ok || type != 22) return false;
    handshake.insert(handshake.end(), fragment.p, fragment.p + fragment.left);
  }
  Reader h{handshake.data(), handshake.size()};
  if (h.num(1) != 1) return false;  // client_hello
  Reader body = h.sub(3);
  if (!h.ok || !body.ok || h.left != 0) return false;
  ClientHello hello;
  hello.version = static_cast<uint16_t>(body.num(2));
  const uint8_t* random = nullptr;
  body.take(32, &random);
  body.sub(1);  // session id
  Reader suites = body.sub(2);
  // Suites are two bytes each. With an odd length the last read would fail without using up the
  // final byte, and the loop below would never end.
  if (!body.ok || !suites.ok || suites.left % 2 != 0) return false;
  while (suites.left > 0) hello.suites.push_back(static_cast<uint16_t>(suites.num(2)));
  Reader compression = body.sub(1);
  if (!body.ok || !compression.ok) return false;
  hello.compression.assign(compression.p, compression.p + compression.left);
  // The extension block is optional: a hello may end right after the compression methods.
  if (body.left > 0) {
    Reader extensions = body.sub(2);
    if (!body.ok || !extensions.ok) return false;
    while (extensions.left > 0) {
      hello.extensions.push_back(static_cast<uint16_t>(extensions.num(2)));
      extensions.sub(2);
      if (!extensions.ok) return false;
    }
  }
  if (!body.ok || body.left != 0) return false;
  *out = std::move(hello);
  return true;
}

}  // namespace fakephone
