// Browsing data from a remote target under the fuzzer: the element
// attribute parser over fragments, folder listings and setting texts.
// Input: u8 attribute count, u8 number of cuts (low 3 bits), that many
// cut bytes, then the data; every piece after the first is a continuation
// with the kit's byte in front.
#include <btservice/av_ctrl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  if (size < 2 || size > 0xFFFF) return 0;
  uint8_t count = in[0];
  size_t cuts = in[1] & 7;
  if (size < 2 + cuts) return 0;
  const uint8_t* data = in + 2 + cuts;
  size_t length = size - 2 - cuts;
  avctrl::AttrParser p{};
  size_t from = 0;
  for (size_t i = 0; i <= cuts; i++) {
    size_t to = i < cuts ? from + in[2 + i] : length;
    if (to > length) to = length;
    size_t n = to - from + (i ? 1 : 0);
    std::unique_ptr<uint8_t[]> piece(new uint8_t[n ? n : 1]);
    if (i) piece[0] = 0;
    if (to > from) memcpy(piece.get() + (i ? 1 : 0), data + from, to - from);
    avctrl::ParseElementAttributes(&p, count, (uint16_t)n, n ? piece.get() : nullptr,
                                   i ? (uint16_t)(1 + (in[1] >> 3)) : (uint16_t)(in[1] >> 3),
                                   i == cuts);
    from = to;
  }
  avctrl::AttrResultsClear(&p);

  std::unique_ptr<uint8_t[]> whole(new uint8_t[length ? length : 1]);
  if (length) memcpy(whole.get(), data, length);
  avctrl::Buffer folders, elements, players;
  uint32_t nf, ne;
  avctrl::FolderRecords(whole.get(), (uint16_t)length, count, &folders, &nf, &elements, &ne);
  avctrl::MediaPlayerRecords(whole.get(), (uint16_t)length, &players);
  OvkMemFree(folders.release());
  OvkMemFree(elements.release());
  OvkMemFree(players.release());
  avctrl::TextNode* texts = nullptr;
  avctrl::TextListAppend(&texts, (uint16_t)length, whole.get());
  uint16_t n = 0;
  OvkMemFree(avctrl::TextListBuffer(texts, &n));
  avctrl::TextListFree(&texts);
  return 0;
}
