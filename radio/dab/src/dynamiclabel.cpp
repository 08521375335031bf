// Dynamic label and DL Plus: the label text of the playing service, the
// clear command, DL Plus items taken from the text and the events that carry
// them. Text and tags are read only within the notification, items only
// within the received text.
#include "dataservices_lock.h"

#include <dab/dataservices.h>
#include <hu/utf8.h>
#include <log/log.h>

#include <cstring>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {

namespace {

struct LabelState {
  // prevToggle starts at 255, a value the one-bit toggle never takes, so the first tag group after
  // a reset counts as toggled.
  uint8_t flags, charsetByte, tagByte, textArrived, textPresent, itemClass;
  uint8_t prevToggle = 255, prevRunning = 0;
  uint8_t textLen;
};

DlsLabel g_label;
LabelState g_state;
// g_items holds what the latest tag group gave. g_shown holds the valid items that output() posts
// and keeps them across notifications that bring no new tags.
DlPlusItem g_items[kDlPlusItems];
DlPlusItem g_shown[kDlPlusItems];
// Bit 1 stands for title, 2 for album, 4 for artist. output() only sets bits; a new tag group
// starts again from 0.
uint8_t g_mask = 0;

void clear_state() {
  g_state.flags = g_state.charsetByte = g_state.tagByte = 0;
  g_state.textArrived = g_state.textPresent = g_state.itemClass = 0;
  g_state.prevToggle = 255;
  g_state.prevRunning = 0;
  g_state.textLen = 0;
}

// A full clear carries a byte of 1, the other kind a null pointer.
void raise_clear(bool full) {
  uint8_t one = 1;
  postAppEvent(APP_OPCODE_DL_CLR, full ? &one : nullptr);
}

// How many of the n bytes at t to keep within max so that no character of
// the charset is cut: UTF-8 between characters, UCS-2 on whole units and
// never between the halves of a pair.
int char_cut(const uint8_t* t, int n, int max, int charset) {
  if (charset == 15) return int(hu_utf8_cut(reinterpret_cast<const char*>(t), size_t(n), size_t(max)));
  if (n > max) n = max;
  if (charset == 6) {
    n &= ~1;
    // Units are big-endian, so t[n - 2] is the high byte of the last one kept; D8 to DB there
    // opens a pair whose second half was cut off.
    if (n >= 2 && t[n - 2] >= 0xD8 && t[n - 2] <= 0xDB) n -= 2;  // no half surrogate pair
  }
  return n;
}

// Content types in the gaps (54 to 58, 64 and up) keep the class passed in, so type 55 right after
// type 4 still counts as class 2, the only class that gets shown.
uint8_t item_class(uint8_t ct, uint8_t cur) {
  if (ct == 0) return 1;
  if (ct <= 11) return 2;
  if (ct <= 30) return 3;
  if (ct <= 40) return 4;
  if (ct <= 53) return 5;
  if (ct >= 59 && ct <= 63) return 6;
  return cur;
}

void raise_item(int ct, const DlPlusItem* item) {
  if (ct == 1) postAppEvent(APP_OPCODE_DLS_TITLE, item);
  if (ct == 2) postAppEvent(APP_OPCODE_DLS_ALBUM, item);
  if (ct == 4) postAppEvent(APP_OPCODE_DLS_ARTIST, item);
}

// Valid shown items take precedence: the plain label is posted only when there are none, and a
// clear when there is no text either.
void output() {
  bool any = false;
  for (auto& it : g_shown) any = any || it.valid;
  if (!any) {
    if (!g_state.textPresent) {
      raise_clear(false);
      ALOGI(" APP_OPCODE_DL_CLR \r\n");
    } else {
      postAppEvent(APP_OPCODE_DLS, &g_label);
    }
    return;
  }
  int lastValid = -1;
  for (int i = 0; i < kDlPlusItems; i++) {
    if (!g_shown[i].valid) continue;
    lastValid = i;
    int ct = g_shown[i].contentType;
    raise_item(ct, &g_shown[i]);
    if (ct == 1) g_mask |= 1;
    if (ct == 2) g_mask |= 2;
    if (ct == 4) g_mask |= 4;
  }
  // Placeholders (a single space) complete title, album and artist.
  static const uint8_t kFill[8][2] = {{0, 0}, {4, 2}, {1, 4}, {4, 0}, {1, 2}, {2, 0}, {1, 0}, {0, 0}};
  // Placeholders go into the slots after the last valid item and keep valid at 0, so the next call
  // doesn't take them for real items. With only a title the mask is 1 and row {4, 2} adds artist
  // and album; with none of the three, nothing is added.
  int slot = lastValid + 1;
  for (uint8_t ct : kFill[g_mask & 7]) {
    if (!ct) continue;
    DlPlusItem local{};
    // When the last slot is already taken, the placeholder is built in a local and still posted.
    DlPlusItem* it = slot < kDlPlusItems ? &g_shown[slot++] : &local;
    memset(it, 0, sizeof *it);
    it->contentType = ct;
    it->charset = g_label.charset;
    // A space in the item's charset (in UCS-2 the unit 0020).
    if (it->charset == 6) it->text[1] = ' ';
    else it->text[0] = ' ';
    raise_item(ct, it);
  }
}

}  // namespace

// Takes no lock itself, so the caller must hold DataServicesMutex. It posts no event.
void ResetLabelLocked() {
  clear_state();
  memset(&g_label, 0, sizeof g_label);
  memset(g_items, 0, sizeof g_items);
  memset(g_shown, 0, sizeof g_shown);
  g_mask = 0;
}

void parseDynamicLabel(const DataHeader&, const uint8_t* p, int len) {
  if (Timers().labelHold.load() != 0) return;
  std::lock_guard<std::mutex> lk(DataServicesMutex());
  if (len < 1) {
    ALOGE("parseDynamicLabel: empty notification");
    return;
  }
  // Where the fields lie; nothing is read past the payload.
  uint8_t flags = p[0];
  int pos = 1;
  int cmd = -1;
  // Optional fields follow in fixed order, and pos steps over each one present. With flags 7, p[1]
  // is the command, p[2] the charset, p[3] the text length, and the tag byte comes right after the
  // text.
  if (flags & 4) {
    if (pos >= len) {
      ALOGE("parseDynamicLabel: DL command past the payload, dropped");
      return;
    }
    cmd = p[pos++];
  }
  g_state.flags = flags;
  if (cmd >= 0) {
    if (cmd & 1) {
      // This also zeroes g_state.flags, which the tests below read, so text and tags in the same
      // notification are skipped and output() posts the plain clear after the full one.
      clear_state();
      memset(&g_label, 0, sizeof g_label);
      memset(g_items, 0, sizeof g_items);
      memset(g_shown, 0, sizeof g_shown);
      ALOGI(" APP_OPCODE_DL_CLR - DLCommandFlag\r\n");
      raise_clear(true);
    }
    ALOGI("!!!!! Set_DLCommandFlag !!!!! \r\n ");
  }
  if (g_state.flags & 2) {
    // The first test must come first: it makes sure the length byte p[pos + 1] may be read.
    if (pos + 2 > len || pos + 2 + p[pos + 1] > len) {
      ALOGE("parseDynamicLabel: label text runs past the payload, dropped");
      g_state.flags = 0;
      return;
    }
    g_state.charsetByte = p[pos];
    int tl = p[pos + 1];
    // A UCS-2 text of odd length ends in half a unit: no character.
    if ((g_state.charsetByte & 15) == 6) tl &= ~1;
    const uint8_t* text = p + pos + 2;
    // Steps by the length as sent, not the rounded tl, or the tag byte would be looked for one
    // byte early after an odd UCS-2 text.
    pos += 2 + p[pos + 1];
    memset(g_label.text, 0, sizeof g_label.text);
    memcpy(g_label.text, text, size_t(tl));
    g_label.charset = uint8_t(g_state.charsetByte & 15);
    if (memcmp(g_label.prev, g_label.text, size_t(tl)) != 0) {
      memset(g_label.prev, 0, sizeof g_label.prev);
      // The shown items were cut from the old text and must not be posted with the new one.
      memset(g_shown, 0, sizeof g_shown);
      ALOGI(" APP_OPCODE_DL_CLR - DLS buffer different\r\n");
      raise_clear(true);
    }
    g_state.textArrived = 1;
    g_state.textPresent = 1;
    g_state.textLen = uint8_t(tl);
    memcpy(g_label.prev, g_label.text, sizeof g_label.prev);
  }
  if (g_state.flags & 1) {
    memset(g_items, 0, sizeof g_items);
    g_mask = 0;
    // With no tag byte left, the count becomes 0 and the bounds check below keeps it there.
    uint8_t tagByte = pos < len ? p[pos] : 0;
    if (pos >= len) ALOGE("parseDynamicLabel: DL Plus tag byte past the payload");
    pos++;
    g_state.tagByte = tagByte;
    int count = tagByte & 15;
    if (count > kDlPlusItems) count = kDlPlusItems;
    if (pos + 3 * count > len) {
      ALOGE("parseDynamicLabel: %d DL Plus tags run past the payload, %d used", count, (len - pos) / 3);
      // Only whole tags of three bytes are used: 4 announced with 8 bytes left gives 2.
      count = len > pos ? (len - pos) / 3 : 0;
    }
    uint8_t running = (tagByte >> 4) & 1, toggle = (tagByte >> 5) & 1;
    int textLen = g_state.textLen;
    for (int i = 0; i < count; i++) {
      const uint8_t* t = p + pos + 3 * i;
      DlPlusItem& it = g_items[i];
      memset(&it, 0, sizeof it);
      it.contentType = t[0];
      it.charset = g_label.charset;
      // The start is a byte position counted from 1, and 0 is taken as 1. In a 12-byte text, start
      // 7 and length 10 give off 6 and n cut to 6.
      int off = t[1] ? t[1] - 1 : 0;
      int n = 0;
      if (off < textLen) {
        n = t[2];
        if (n > textLen - off) n = textLen - off;
        // One byte less than the buffer, so that the text keeps a closing zero.
        n = char_cut(reinterpret_cast<const uint8_t*>(g_label.text) + off, n, int(sizeof it.text) - 1, it.charset);
        memcpy(it.text, g_label.text + off, size_t(n));
      }
      g_state.itemClass = item_class(t[0], g_state.itemClass);
      if (t[2] == 1 && n == 1 && it.text[0] == ' ') {
        ALOGI("DL_Plus Invalid Data\r\n");
        memset(&it, 0, sizeof it);
        continue;
      }
      // Checked at the first tag only: a flipped toggle, or running going from 1 to 0, ends the
      // items shown so far.
      if (i == 0 && ((g_state.prevRunning == 1 && running == 0) || toggle != g_state.prevToggle))
        memset(g_shown, 0, sizeof g_shown);
      // textArrived stays set until a tag group has been handled, so tags may come in a later
      // notification than their text, but repeated tags don't fill g_shown again.
      if (g_state.itemClass == 2 && g_state.textArrived && n != 0) {
        if (i == 0) memset(g_shown, 0, sizeof g_shown);
        it.valid = 1;
        g_shown[i] = it;
      }
    }
    g_state.textArrived = 0;
    g_state.prevToggle = toggle;
    g_state.prevRunning = running;
  }
  // Reached even when nothing changed, so a repeated notification posts its events again.
  output();
}

// Copies everything under one lock, so label, items and mask belong together. The mutex isn't
// recursive: don't call this while holding it.
DlsView DlsState() {
  std::lock_guard<std::mutex> lk(DataServicesMutex());
  DlsView v;
  v.label = g_label;
  memcpy(v.current, g_items, sizeof g_items);
  memcpy(v.shown, g_shown, sizeof g_shown);
  v.mask = g_mask;
  v.textPresent = g_state.textPresent;
  v.itemClass = g_state.itemClass;
  return v;
}

}  // namespace dab
