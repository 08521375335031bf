/*
 * Turns each receiver command or request into a byte message and passes it to SYS_SendMessage,
 * whose result goes back to the caller. The functions keep no state between calls; each builds its
 * own message, packs its arguments into bytes and bit fields, and sends it. Numbers wider than a
 * byte go out high byte first. Arguments too large for their field are trimmed to its low bits,
 * not rejected; only the frequency table is checked and can be refused before sending.
 */
#include <dab/encoders.h>
#include <dab/link.h>

#include <log/log.h>

#include <cstring>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {
namespace {

// Builds one message: [0] count of following bytes, [1] handle, then the
// group and id (or only the id), then parameters. Unnamed bytes stay 0.
class Msg {
 public:
  // size counts the whole message including byte 0, so size 4 stores 3 there. The setters check no
  // bounds: size and offsets must stay within kSlotSize.
  Msg(u8 handle, int size) : size_(size) {
    memset(b_, 0, sizeof b_);
    b_[0] = u8(size - 1);
    b_[1] = handle;
  }
  // Keeps only the low 8 bits, which callers rely on: for b << 7 only bit 0 of b survives.
  Msg& u8at(int at, u32 v) {
    b_[at] = u8(v);
    return *this;
  }
  Msg& u16at(int at, u32 v) {
    b_[at] = u8(v >> 8);
    b_[at + 1] = u8(v);
    return *this;
  }
  // The top byte of v is dropped; the lower two are left to u16at, whose casts trim the rest.
  Msg& u24at(int at, u32 v) {
    b_[at] = u8(v >> 16);
    return u16at(at + 1, v);
  }
  Msg& u32at(int at, u32 v) {
    b_[at] = u8(v >> 24);
    return u24at(at + 1, v);
  }
  // For messages whose length is known only after the optional fields; byte 0 has to follow the
  // new size.
  void resize(int size) {
    size_ = size;
    b_[0] = u8(size - 1);
  }
  int send() { return SYS_SendMessage(size_, b_); }

 private:
  u8 b_[kSlotSize];
  int size_;
};

// Short form: the id sits in byte 2, parameters start at byte 3.
Msg plain(u8 handle, u8 id, int size) {
  Msg m(handle, size);
  m.u8at(2, id);
  return m;
}

// Long form: group in byte 2, id in byte 3, so parameters start at byte 4.
Msg grouped(u8 handle, u8 group, u8 id, int size) {
  Msg m(handle, size);
  m.u8at(2, group).u8at(3, id);
  return m;
}

}  // namespace

// Offsets count bytes, and the value is kept in the machine's own byte order. memcpy makes odd
// offsets valid.
void ConcealmentParams::set16(int at, uint16_t v) { memcpy(p + at, &v, 2); }
uint16_t ConcealmentParams::get16(int at) const {
  uint16_t v;
  memcpy(&v, p + at, 2);
  return v;
}

int LoadGridTable_cmd(u8 handle, u32 band, u32 count, const u32* freqs) {
  // Must run before the message is built, as its buffer has a fixed size. A null freqs is accepted
  // when count is 0.
  if (count > kMaxGridFrequencies || (count && !freqs)) {
    ALOGE("LoadGridTable_cmd: %u frequencies do not fit one frame\n", count);
    return 1;
  }
  // Five leading bytes plus four per frequency: 3 frequencies make 17 bytes, with the values at 5,
  // 9 and 13.
  Msg m = plain(handle, 0x15, int(4 * count + 5));
  m.u8at(3, band << 5).u8at(4, count);
  for (u32 i = 0; i < count; i++) m.u32at(int(5 + 4 * i), freqs[i]);
  return m.send();
}

int SetTuneStatusNot_cmd(u8 handle, u32 mode) { return plain(handle, 0x19, 4).u8at(3, mode & 3).send(); }

int SetQualityNotifier_cmd(u8 handle, u32 a, u32 b) {
  return grouped(handle, 8, 0x25, 9).u8at(4, 0).u16at(5, a).u16at(7, b).send();
}

int SetAudioPropertiesNot_cmd(u8 handle, u32 mode) { return plain(handle, 0x8A, 4).u8at(3, mode & 3).send(); }

int SetAudioStatus3Notifier_cmd(u8 handle, u32 a, u32 b) {
  // Bit 2 holds a and bits 0 to 1 hold b, so a = 1 and b = 2 give 6.
  return grouped(handle, 14, 0x42, 8).u8at(4, (a & 1) << 2 | (b & 3)).send();
}

int SetServListChangedNotifier_cmd(u8 handle, u32 on) { return plain(handle, 0xC3, 4).u8at(3, on & 1).send(); }

int SetServPropsChangedNotifier_cmd(u8 handle, u32 on) { return plain(handle, 0xC2, 4).u8at(3, on & 1).send(); }

int SetLabelChangedNotifier_cmd(u8 handle, u32 on) { return grouped(handle, 9, 0x34, 5).u8at(4, on & 1).send(); }

int SetControlFlags_cmd(u8 handle, u32 a, u32 b, u32 c) {
  // Bit 2 stays 0: with all three set the byte is 0x0B.
  return plain(handle, 0xB7, 4).u8at(3, (a & 1) << 3 | (b & 1) << 1 | (c & 1)).send();
}

int SetFIGFilter_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g) {
  return plain(handle, 0xBC, 12).u8at(3, a << 4 | (b & 1)).u16at(4, c).u16at(6, d).u16at(8, e).u8at(10, f).u8at(11, g).send();
}

int GetVersionNumbers_req(u8 handle) { return plain(handle, 0xEF, 3).send(); }

int SystemControl_cmd(u8 handle, u32 a, u32 b) { return plain(handle, 0xF4, 7).u16at(3, a).u16at(5, b).send(); }

int CreateReceiver_cmd(u8 handle, u32 receiver) { return plain(handle, 0xE0, 4).u8at(3, receiver).send(); }

int CreateContext_cmd(u8 handle) { return plain(handle, 0xE6, 3).send(); }

namespace {
// Shared, so that registering and unregistering describe a sink with the same layout. g has 11
// bits, split over two bytes: 0x2A5 puts 2 in the low bits of byte 5 and 0xA5 in byte 6.
void sink_fields(Msg& m, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g) {
  m.u8at(3, a).u8at(4, b << 7 | (d & 1) << 6 | (e & 0x3F)).u8at(5, c << 4 | (f & 1) << 3 | (g >> 8 & 7)).u8at(6, g & 0xFF);
}
}  // namespace

int RegisterSinkToServComp_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g, u32 h, u32 i) {
  Msg m = plain(handle, 0xB5, 9);
  sink_fields(m, a, b, c, d, e, f, g);
  return m.u8at(7, h).u8at(8, i).send();
}

int UnRegisterSinkToServComp_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g) {
  Msg m = plain(handle, 0xB6, 7);
  sink_fields(m, a, b, c, d, e, f, g);
  return m.send();
}

int SetAudioMuteParams2_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 t1, u32 t2, u32 t3) {
  // Reduced to one bit first, because the flags are both shifted into the byte and tested below; a
  // value of 2 counts as 0.
  a &= 1, b &= 1, c &= 1, d &= 1, e &= 1, f &= 1;
  Msg m = grouped(handle, 14, 0xA8, 12);
  m.u8at(4, 0).u8at(5, a << 7 | b << 6 | c << 5 | d << 3 | e << 2 | f << 1);
  int at = 6;
  // Each time is sent only when both flags of its pair are clear, and later ones move up. With
  // only a set, t2 lands at 6, t3 at 8, and the message ends at 10 bytes.
  if (!a && !d) m.u16at(at, t1), at += 2;
  if (!b && !e) m.u16at(at, t2), at += 2;
  if (!c && !f) m.u16at(at, t3), at += 2;
  m.resize(at);
  return m.send();
}

int SetAudioErrorConcealment2_cmd(u8 handle, const ConcealmentParams& P) {
  const uint8_t* p = P.p;
  // 50 is the largest case: 10 fixed bytes and four optional blocks of 10.
  Msg m = grouped(handle, 14, 0xA4, 50);
  m.u16at(4, P.get16(0)).u8at(6, p[2]).u8at(7, p[3] << 7 | (p[4] & 0x7F));
  m.u8at(8, p[5] << 7 | (p[6] & 1) << 3 | (p[7] & 1) << 2 | (p[8] & 1) << 1 | (p[9] & 1));
  m.u8at(9, (p[10] & 1) << 2 | (p[11] & 1) << 1 | (p[12] & 1));
  int at = 10;
  // The first three blocks need their enable flag set and the matching flag in p[10] to p[12]
  // clear; the fourth depends on p[6] alone. Blocks close up: with only the first and fourth
  // present they start at 10 and 20, and the size is 30. Every block takes 10 bytes even if fewer
  // are filled; the rest stay 0.
  if ((p[7] & 1) && !(p[10] & 1)) {
    m.u8at(at, (p[14] & 1) << 3 | (p[15] & 1) << 2 | (p[16] & 1) << 1 | (p[17] & 1));
    for (int i = 0; i < 6; i++) m.u8at(at + 1 + i, p[18 + i]);
    m.u8at(at + 7, p[24] << 6);
    at += 10;
  }
  if ((p[8] & 1) && !(p[11] & 1)) {
    m.u8at(at, (p[25] & 1) << 2 | (p[26] & 1)).u8at(at + 1, p[27]);
    at += 10;
  }
  if ((p[9] & 1) && !(p[12] & 1)) {
    m.u8at(at, (p[28] & 1) << 2 | (p[29] & 1)).u8at(at + 1, p[30]);
    at += 10;
  }
  if (p[6] & 1) {
    m.u8at(at, (p[32] & 1) << 2 | (p[33] & 1) << 1 | (p[34] & 1)).u8at(at + 1, 0);
    m.u16at(at + 2, P.get16(36)).u16at(at + 4, P.get16(38));
    for (int i = 0; i < 4; i++) m.u8at(at + 6 + i, p[40 + i]);
    at += 10;
  }
  m.resize(at);
  return m.send();
}

int StartScan_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g, u32 h, u32 i, u32 j, u32 k) {
  // Bytes 19 to 22 are never filled and go out as 0, but still count in the size.
  Msg m = grouped(handle, 3, 0x48, 23);
  m.u8at(4, a).u32at(5, b).u32at(9, c).u32at(13, d);
  m.u8at(17, e << 7 | (f & 1) << 6 | (g & 1) << 4 | (h & 0xF)).u8at(18, i << 5 | (j & 1) << 2 | (k & 3));
  return m.send();
}

int AbortScan_cmd(u8 handle) { return grouped(handle, 3, 0x49, 6).send(); }

// 225648 kHz goes out as 00 03 71 70.
int TuneTo_cmd(u8 handle, u32 freq_khz, u32 mode) { return plain(handle, 0xEA, 8).u32at(3, freq_khz).u8at(7, mode).send(); }

int SelectService2_cmd(u8 handle, u32 sid, u32 a, u32 b, u32 c, u32 d, u32 component_id) {
  return grouped(handle, 10, 0x46, 14)
      .u8at(4, 0)
      .u32at(5, sid)
      .u8at(9, a)
      .u8at(10, b)
      .u8at(11, (c & 1) << 1 | (d & 1))
      .u16at(12, component_id)
      .send();
}

int GetEnsembleInfo_req(u8 handle) { return plain(handle, 0xA5, 3).send(); }

int GetServiceInfo_req(u8 handle) { return plain(handle, 0xA7, 3).send(); }

int GetComponentInfo_req(u8 handle, u32 sid, u32 a) { return plain(handle, 0xA2, 8).u32at(3, sid).u8at(7, a).send(); }

int GetComponentProperty_req(u8 handle, u32 component_id, u32 sid, u32 a) {
  return plain(handle, 0xA3, 10).u16at(3, component_id).u32at(5, sid).u8at(9, a).send();
}

int GetSubChannelInfo_req(u8 handle, u32 component_id, u32 sid) {
  return plain(handle, 0xA9, 9).u16at(3, component_id).u32at(5, sid).send();
}

int SetVBER_cmd(u8 handle, u32 subchannel, u32 count, u32 mode) {
  return plain(handle, 0xB0, 7).u8at(3, subchannel).u16at(4, count).u8at(6, mode & 3).send();
}

int AnnouncementSwitching_cmd(u8 handle, u32 start, u32 subchannel, u32 mode) {
  // The start flag takes bit 7 and the subchannel, 0 to 63, the low six: start 1 with subchannel 5
  // gives 0x85.
  return plain(handle, 0x50, 5).u8at(3, start << 7 | (subchannel & 0x3F)).u8at(4, mode & 3).send();
}

int PrepareForBlending_cmd(u8 handle, u32 a, u32 delay, u32 b, u32 c, u32 d, u32 e) {
  // delay has 24 bits, so values above 0xFFFFFF lose their top byte.
  return plain(handle, 0x73, 10).u8at(3, a).u24at(4, delay).u8at(7, b << 6 | (c & 3) << 3 | (d & 3)).u8at(8, e).send();
}

int DAB_CancelPrepareForBlending_cmd(u8 handle, u32 a, u32 b) {
  return plain(handle, 0x75, 4).u8at(3, a << 7 | (b & 1) << 6).send();
}

int StartTimeAlignment_cmd(u8 handle, u32 delay, u32 source) {
  return plain(handle, 0x76, 7).u24at(3, delay).u8at(6, source & 3).send();
}

int StartTimeStretch_cmd(u8 handle, u32 stretch, u32 a, u32 b, u32 c, u32 d, u32 e) {
  return grouped(handle, 14, 0xB0, 13)
      .u8at(4, 0)
      .u32at(5, stretch)
      .u8at(9, a)
      .u8at(10, b)
      .u8at(11, (c & 3) << 4 | (d & 0xF))
      .u8at(12, e)
      .send();
}

int StartBlending_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g, u32 h) {
  // Bytes 4 and 5 are left at 0; f starts at byte 6.
  return plain(handle, 0x78, 9)
      .u8at(3, a << 7 | (b & 1) << 6 | (c & 1) << 4 | (d & 1) << 3 | (e & 3))
      .u16at(6, f)
      .u8at(8, g << 7 | (h & 0x7F))
      .send();
}

int DAB_SetDriftTracking_cmd(u8 handle, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g, u32 h, u32 i) {
  // Both parameter bytes are fully used, so a has just two bits, and higher ones fall off in the
  // cast to a byte.
  return plain(handle, 0x7B, 5)
      .u8at(3, a << 6 | (b & 3) << 4 | (c & 1) << 3 | (d & 1) << 2 | (e & 1) << 1 | (f & 1))
      .u8at(4, g << 7 | (h & 1) << 6 | (i & 0x3F))
      .send();
}

// Byte 5 is sent as 0.
int SetAudioControl_cmd(u8 handle, u32 mode) { return grouped(handle, 14, 0xF0, 6).u8at(4, mode & 3).send(); }

}  // namespace dab
