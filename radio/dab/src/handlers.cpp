// Chip messages on the link thread: reply slots, notifications and the
// ensemble, service and component information.
#include <dab/engine.h>
#include <dab/labels.h>
#include <dab/quality.h>
#include <dab/stationdb.h>
#include <dab/steadylog.h>
#include <hu/utf8.h>
#include <log/log.h>

#include <cstdio>
#include <cstring>
#include <string>

#undef LOG_TAG
// Turns messages from the radio chip into receiver state, command replies and station records.
// DAB_MessageHandler wraps the bytes in a Msg and sends them to grouped or plain, which either
// store a status in the slot a waiting command watches or call a parser. Ensemble data arrives in
// two ways: whole in a tune status report, or piece by piece through the ensemble, service,
// component, property and sub-channel replies, which must come in that order because the later
// ones complete entries made by the earlier ones. Blending, alignment and drift messages update
// the shared state that the following decisions read.
#define LOG_TAG "dabsvcd"

namespace dab {
namespace {

// In a sweep, a report on this frequency that is neither changed nor found marks the end of the
// scan.
constexpr int kFirstGridFreq = 174928;
// A scan report as logged.
#define TUNE_STATUS_LINE " Freq:%d, change:%d, found:%d, Info:(%d)(%d), BER:%dE%d, SNR:%d, RSSI(%d):%d, SQ:%d\n"

// Reads within the length the link passed; reading past it yields zeros and
// marks the message as cut.
class Msg {
 public:
  // Keeps only a pointer, so the message buffer must outlive the object. A negative length is
  // treated as an empty message.
  Msg(const uint8_t* p, int len) : p_(p), len_(len < 0 ? 0 : len) {}
  int len() const { return len_; }
  bool has(int off, int n = 1) const { return off >= 0 && n >= 0 && off + n <= len_; }
  uint8_t u8(int off) {
    if (!has(off)) {
      cut_ = true;
      return 0;
    }
    return p_[off];
  }
  // Values arrive with the high byte first: the bytes 02 10 give 528.
  uint16_t u16(int off) { return uint16_t(u8(off) << 8 | u8(off + 1)); }
  uint32_t u24(int off) { return uint32_t(u8(off)) << 16 | uint32_t(u8(off + 1)) << 8 | u8(off + 2); }
  uint32_t u32(int off) { return uint32_t(u16(off)) << 16 | u16(off + 2); }
  // Copies n bytes (zeros past the end).
  void bytes(int off, uint8_t* out, int n) {
    for (int i = 0; i < n; i++) out[i] = u8(off + i);
  }
  // Unlike the readers above this one checks nothing; the caller has to limit the length it uses
  // to what len() allows.
  const uint8_t* at(int off) const { return p_ + off; }
  bool cut() const { return cut_; }

 private:
  const uint8_t* p_;
  int len_;
  bool cut_ = false;
};

void log_cut(const char* what, int len) { ALOGE("%s: message of %d bytes cut short", what, len); }

DAB_ReceiverState* rx_of(uint8_t handle) { return Receiver(handle); }

// The slot is chosen by a member pointer, so one helper serves all receiver replies. A reply for
// an unknown receiver is dropped.
void store(DAB_ReceiverState* rx, ReplyStatus DAB_ReceiverState::*slot, uint8_t status) {
  if (rx) (rx->*slot) = status;
}

// The command waiting on a reply reads its fields as soon as the status is
// set, so the status goes in last, after every field the reply fills.
class PublishLast {
 public:
  // Has to be created before the first return of a handler: the destructor then publishes the
  // status on each way out, errors included, so the waiting command is released.
  PublishLast(ReplyStatus& slot, uint8_t status) : slot_(slot), status_(status) {}
  ~PublishLast() { slot_ = status_; }
  // A copy would have a destructor of its own and could publish the status before the fields are
  // filled.
  PublishLast(const PublishLast&) = delete;
  PublishLast& operator=(const PublishLast&) = delete;

 private:
  ReplyStatus& slot_;
  uint8_t status_;
};

// ---- reconfiguration, quality, tune frequency, data ----

void reconfiguration(uint8_t handle, int kind) {
  // Indexed by kind, which the callers give as 1 to 3; the empty first entry only fills place 0.
  static const char* kSub[] = {"", "SUB Reconfiguration: DAB_ServPropsChanged_not",
                               "SUB Reconfiguration: DAB_ProgrammeServListChanged_not",
                               "SUB Reconfiguration: DAB_LabelChanged_not"};
  // Only a change on the main tuner concerns the playing service; one on another tuner is logged
  // and dropped.
  if (handle != MainTask().tunerId.load()) {
    ALOGI("%s", kSub[kind]);
    return;
  }
  ReconfigRequest* r = Reconfig(handle);
  if (!r) return;
  int busy = r->busy.load();
  if (kind == 3) ALOGD("Reconfiguration: LabelChanged_not(%d)", busy);
  if (kind == 1) ALOGD("Reconfiguration: ServPropsChanged_not(%d)", busy);
  if (kind == 2) ALOGE("Reconfiguration: ProgrammeServListChanged_not(%d)", busy);
  // The delay is started only when the request was accepted. While it runs, ddfStep keeps the old
  // reception class.
  if (r->request(uint8_t(kind), false)) Timers().reconfigDelay = 13;
}

void quality(uint8_t handle, Msg& m) {
  DAB_ReceiverState* rx = rx_of(handle);
  if (!rx) return;
  if (!m.has(0, 14)) {
    log_cut("quality notification", m.len());
    return;
  }
  rx->qualityValue = m.u32(4);
  uint8_t f = m.u8(8);
  rx->rssiValid = (f >> 3) & 1;
  rx->snrValid = (f >> 2) & 1;
  rx->berValid = (f >> 1) & 1;
  rx->qualFlag7 = (f >> 7) & 1;
  rx->qualFlag5 = (f >> 5) & 1;
  rx->qualFlag4 = (f >> 4) & 1;
  // RSSI, SNR and the BER exponent are signed bytes: 0xFB is -5, not 251.
  rx->rssi = int8_t(m.u8(10));
  rx->snr = int8_t(m.u8(11));
  rx->berMant = m.u8(12);
  rx->berExp = int8_t(m.u8(13));
  // Builds a bit mask of the valid measurements: RSSI 1, SNR 2, BER 4. SNR and BER without RSSI
  // give 6, the same base value tune_status uses.
  int type = rx->rssiValid + 2 * rx->snrValid + 4 * rx->berValid;
  // With nothing valid the last quality stays in place instead of falling to a meaningless value.
  if (type == 0) return;
  int sq = DAB_CalcSignalQuality(type, rx->berMant, rx->berExp, rx->snr, rx->rssi);
  rx->sq = uint8_t(sq);
  // The smoothed value is stored beside the raw one, since effectiveSq weighs the two against each
  // other.
  rx->sqSmoothed = uint8_t(DAB_AverageSignalQuality(handle, sq));
}

void tune_frequency(uint8_t handle, Msg& m) {
  DAB_ReceiverState* rx = rx_of(handle);
  if (!rx) return;
  if (!m.has(0, 7)) {
    log_cut("tune frequency notification", m.len());
    return;
  }
  uint8_t f0 = m.u8(2);
  int32_t freq = int32_t(m.u32(3));
  if (f0 & 1) ALOGI("FreqChangeOnly:%d", freq);
  uint8_t sig = (f0 >> 7) & 1, mci = (f0 >> 6) & 1, si = (f0 >> 5) & 1;
  // A frequency other than the expected one is logged loudly and then taken over, so the record
  // follows what the chip reports.
  if (freq != rx->freq.load()) {
    ALOGE("====================================");
    ALOGE("Tune Frequency Out of Resource [%d/%d][%x][%x][%x] ", rx->freq.load(), freq, sig, mci, si);
    ALOGE("====================================");
  }
  rx->freq = freq;
  rx->tuneFlags0 = f0;
  rx->signalPresent = sig;
  rx->mciAvailable = mci;
  rx->serviceInfoReady = si;
}

void data(uint8_t handle, Msg& m) {
  if (!m.has(0, 10)) {
    log_cut("data notification", m.len());
    return;
  }
  int type = m.u8(4) >> 4;
  // The announced length is limited to the bytes present before a handler gets the pointer, while
  // hdr.length keeps the announced value. A handler must therefore go by n.
  int declared = m.u16(8);
  int avail = m.len() - 10;
  int n = declared;
  if (n > avail) {
    ALOGE("DAB_Data_not: %d data bytes announced, %d present", declared, avail);
    n = avail;
  }
  const uint8_t* d = m.at(10);
  DataHeader hdr{};
  hdr.chunkKind = m.u8(2);
  hdr.sinkId = m.u8(3);
  hdr.kind = uint8_t(type);
  hdr.value6 = uint8_t(m.u8(5) >> 2);
  hdr.flag1 = uint8_t((m.u8(4) >> 1) & 1);
  hdr.flag0 = uint8_t(m.u8(4) & 1);
  hdr.flag5 = uint8_t(m.u8(5) & 1);
  // The value sits in the upper 11 bits of the 16-bit field: 0x1234 gives 145.
  hdr.value11 = uint16_t(m.u16(6) >> 5);
  hdr.length = uint16_t(declared);
  bool main = handle == MainTask().tunerId.load();
  EngineHooks& h = Hooks();
  switch (type) {
    case 2:
      ALOGI("DAB_Data_not ---> 0x02");
      break;
    case 3:
      if (h.packetData) h.packetData(handle, hdr, d, n);
      break;
    case 6:
      // If the data group handler refuses the block, its state is reset and the same block is
      // offered once more, so that it can begin a new group. The second result is ignored.
      if (main && h.dataGroup && !h.dataGroup(handle, hdr, d, n)) {
        if (h.dataGroupReset) h.dataGroupReset();
        h.dataGroup(handle, hdr, d, n);
      }
      break;
    case 8:
      // A first byte below 32 has its top three bits clear, which in a FIG header is type 0. The
      // test of n has to come first, as d[0] does not exist in an empty block.
      if (n > 0 && d[0] < 32 && h.figHandler) h.figHandler(handle, d, n);
      break;
    case 9:
      // Labels are passed on only for the main tuner and for sink 0x60.
      if (main && m.u8(3) == 0x60 && h.dynamicLabel) h.dynamicLabel(handle, hdr, d, n);
      break;
    default:
      break;
  }
}

// The reply holds two texts, each after its length byte. With a first length of 5, the second
// length is at byte 9 and its text starts at byte 10.
void version(Msg& m) {
  VersionRecord& v = Replies().version;
  // Both texts are emptied first, so a short reply cannot leave parts of an earlier version
  // behind.
  memset(v.sw, 0, sizeof v.sw);
  memset(v.hw, 0, sizeof v.hw);
  int n = m.u8(3);
  int avail = m.len() - 4;
  if (n > avail) {
    log_cut("version reply", m.len());
    n = avail < 0 ? 0 : avail;
  }
  // The chip's texts as characters, cut between them.
  if (n > 0) hu_utf8_fix(reinterpret_cast<const char*>(m.at(4)), size_t(n), v.sw, sizeof v.sw);
  // The second length can only be found behind the first text. If that text was cut, 4 + n is the
  // end of the message and the hardware text stays empty.
  if (m.has(4 + n)) {
    int k = m.u8(4 + n);
    int rest = m.len() - (5 + n);
    if (k > rest) {
      log_cut("version reply", m.len());
      k = rest < 0 ? 0 : rest;
    }
    if (k > 0) hu_utf8_fix(reinterpret_cast<const char*>(m.at(5 + n)), size_t(k), v.hw, sizeof v.hw);
  }
  // Written last for the same reason as in PublishLast: a command that sees the status may read
  // both texts at once.
  v.status = m.u8(2);
}

// Limits a text three times: to the bytes present, to the first zero byte and, after the UTF-8
// repair, to cap. An offset past the end gives an empty string.
std::string text_at(Msg& m, int off, int n, int cap) {
  int avail = m.len() - off;
  if (avail < 0) avail = 0;
  if (n > avail) n = avail;
  if (n <= 0) return std::string();
  const char* t = reinterpret_cast<const char*>(m.at(off));
  return hu::utf8_fix(std::string_view(t, strnlen(t, size_t(n))), size_t(cap));
}

void system_error_indication(Msg& m) {
  ALOGE("DAB System Error!!\n");
  ALOGE("ProcessorId : %x, ErrorType : %x !!\n", m.u8(2), m.u8(3));
  int n = m.u16(4);
  // At most 1 KiB of the announced text is logged.
  ALOGE("[%s] \n", text_at(m, 6, n, 1024).c_str());
}

void system_error_notification(uint8_t handle, Msg& m) {
  int cause = m.u8(4);
  switch (cause) {
    case 1: ALOGE("[%d] Saturn Sytem Rx Timeout Error!!\n", handle); break;
    case 2: ALOGE("[%d] Saturn Sytem Tx Timeout Error!!\n", handle); break;
    case 8: ALOGE("[%d] Saturn Sytem Tx UnderFlow Error!!\n", handle); break;
    case 16: ALOGE("[%d] Saturn Sytem No Memory!!\n", handle); break;
    default: ALOGE("ErrorCause: [%02x]", cause); break;
  }
  ALOGE("Error Message: %s\n", text_at(m, 6, m.u8(5), 255).c_str());
}

// ---- blending, alignment, stretch, drift ----

int32_t sign24(uint32_t v) { return v & 0x800000 ? int32_t(v | 0xFF000000u) : int32_t(v); }

// Takes the result of a delay measurement for a DAB (kind 1) or FM (kind 2) target. prepState
// tells the outcome: 6 for a stored delay, 5 for a failure, and 0 when the measurement was
// abandoned.
void prepare_blending(Msg& m) {
  DdfState& d = Ddf();
  // While FM is playing a result would belong to a link that has already been made, so it is
  // ignored.
  if (d.fmLink.load() == 1) return;
  if (!m.has(0, 12)) {
    log_cut("prepare for blending notification", m.len());
    return;
  }
  BlendPrep& b = Blend();
  bool found = m.u8(3) & 1;
  // Bit 0 is the found flag and the upper seven bits are the confidence: 0xC9 means found with a
  // confidence of 100.
  int confidence = m.u8(3) >> 1;
  // The delay is a signed 24-bit number, so it needs its sign extended: 0xFFFFFE becomes -2 rather
  // than 16777214.
  int32_t delay = sign24(m.u24(4));
  int confState = m.u8(7) >> 6;
  int levelState = (m.u8(7) >> 4) & 3;
  int level = int16_t(m.u16(10));
  int kind = b.targetKind.load();
  // Any one of the three values shows that an FM target is still wanted; with all at 0 it was
  // removed during the measurement and must not be retried.
  bool fmTarget = d.fmStatus.load() || d.fmFreq.load() || d.fmPi.load();
  if (found) {
    // A report without a level state changes nothing, so the measurement stays open for a later
    // one.
    if (levelState == 0) return;
    // Here the whole preparation is thrown away: sources, kind and delay state are cleared and FM
    // falls back to state 3.
    if (confState != 2) {
      ALOGE("Delay ConfidenceLevel Fail");
      b.sourceA = 0;
      b.sourceB = 0;
      b.delayState = 0;
      b.targetKind = 0;
      d.prepState = 0;
      d.fmStatus = 3;
      return;
    }
    // The confidence limit applies to FM only and must be exceeded; a value equal to the setting
    // fails. A retry is armed if the FM target still exists.
    if (kind == 2 && confidence <= Settings().get(DabSetting::DFFPrepForBlendCQ)) {
      ALOGE("Delay Correlation Fail");
      d.prepState = 5;
      if (fmTarget)
        Timers().fmRetry = 3;
      else
        ALOGE("FM removed: Because DAB target change");
      return;
    }
    if (kind == 1) {
      DelayDab().Delay = delay;
      DelayDab().Level = level;
      DelayDab().Cq = confidence;
    } else if (kind == 2) {
      DelayFm().Delay = delay;
      DelayFm().Level = level;
      DelayFm().Cq = confidence;
    } else {
      return;
    }
    ALOGE("PrepareForBlending_not: Confi:%d Level Sta:%d, Delay:%d, Level:%d", confState, levelState, delay, level);
    d.prepState = 6;
    return;
  }
  // The first report without a delay is forgiven when delayState is 1. It moves to 2, so the next
  // such report counts as a failure.
  if (b.delayState.load() == 1) {
    ALOGE("Get Delay.. %d", b.delayState.load());
    b.delayState = 2;
    return;
  }
  ALOGE("Delay Not Found %d", b.delayState.load());
  if (kind == 2 && !fmTarget) {
    ALOGE("FM removed: Because DAB target change");
  } else if (kind == 2) {
    Timers().fmRetry = 5;
  }
  d.prepState = 5;
}

// The top bit of byte 2 is success and the low two bits name the source. Source 1 is FM and
// updates fmStatus, where 10 opens the seamless FM paths; the others update followStatus, which
// alignment_running waits for.
void time_alignment(Msg& m) {
  uint8_t f = m.u8(2);
  bool ok = f & 0x80;
  int src = f & 3;
  DdfState& d = Ddf();
  if (src == 1) {
    ALOGE(ok ? "TimeAlignment FM Complete" : "TimeAlignment FM Error");
    d.prepState = ok ? 10 : 9;
    d.fmStatus = ok ? 10 : 9;
  } else {
    if (ok)
      ALOGE("TimeAlignment DAB(%d) Complete", src);
    else
      ALOGE("TimeAlignment DAB(%d) Error", src);
    d.followStatus = ok ? 10 : 9;
  }
}

void time_stretch(Msg& m) {
  if (!m.has(0, 9)) {
    log_cut("time stretch notification", m.len());
    return;
  }
  int32_t stretch = int32_t(m.u32(4));
  bool ok = m.u8(8) & 0x80;
  if (ok)
    ALOGE("TimeStretch Complete: Current strech(%d)", stretch);
  else
    ALOGE("TimeStretch Error(%d)", stretch);
  DdfState& d = Ddf();
  // The source is taken from Align().targetSource and not from the message, so that value has to
  // stay unchanged until the stretch has finished.
  if (Align().targetSource.load() == 1) {
    d.prepState = ok ? 10 : 9;
    d.fmStatus = ok ? 10 : 9;
  } else {
    d.followStatus = ok ? 10 : 9;
  }
}

// The instance id is in bit 6 here but in bit 0 of the notification. A mismatch is only logged,
// and the status is stored in both cases so that the waiting command can go on.
void drift_reply(Msg& m) {
  int id = (m.u8(3) >> 6) & 1;
  DriftTracking& dr = Drift();
  if (id == dr.instanceId.load())
    ALOGD("TrackingInstanceID Valid");
  else
    ALOGE("DAB_SetDriftTracking_repl: Invalid TrackingInstanceID(%d)(%d)", dr.instanceId.load(), id);
  Replies().driftTracking = m.u8(2);
}

void drift_notification(Msg& m) {
  if (!m.has(0, 9)) {
    log_cut("drift tracking notification", m.len());
    return;
  }
  DriftTracking& dr = Drift();
  int id = m.u8(3) & 1;
  // A report of another tracking instance would spoil the stored delay, so it is dropped.
  if (id != dr.instanceId.load()) {
    ALOGE("DAB_DriftTracking_not: Invalid TrackingInstanceID(%d)(%d)", dr.instanceId.load(), id);
    return;
  }
  uint8_t b4 = m.u8(4);
  // Bit 0 is the valid flag and the next six bits are the confidence: 0x65 means valid with a
  // confidence of 50.
  int confidence = (b4 >> 1) & 0x3F;
  bool valid = b4 & 1;
  int32_t delay = sign24(m.u24(5));
  bool flagged = m.u8(8) != 0;
  // The cheap conditions come first; DAB_MeasureDeltaDelay then compares the new delay with the
  // stored one. Only a report that passes all four replaces it and sets updated.
  if (valid && flagged && confidence > Settings().get(DabSetting::DFFDriftTrackingCQ) &&
      DAB_MeasureDeltaDelay(dr.mem.Delay, delay)) {
    ALOGE("DriftTracking_not: CQ:%d, delay:%d, delay:%d", confidence, dr.mem.Delay, delay);
    dr.mem.Delay = delay;
    dr.updated = 1;
  }
}

// ---- ensemble and service information ----

uint32_t tbd1_of(uint8_t sptyid, uint8_t spty, uint8_t dptyid, uint8_t dpty) {
  // Dpty wins when it is marked present and not 0, then Spty if marked present. Spty 10 with a
  // present Dpty of 0 therefore gives 10.
  if (dptyid == 1 && dpty != 0) return dpty;
  if (sptyid == 1) return spty;
  return 0;
}

// Reads 17 bytes: the character set byte and 16 label bytes. The character set handed back is the
// one the conversion returns, which need not be the byte received.
void label_field(Msg& m, int off, char (&out)[kLabelSize], uint8_t* charset) {
  uint8_t raw[16];
  m.bytes(off + 1, raw, 16);
  char buf[36];
  *charset = DAB_ConvertLabelField(m.u8(off), raw, buf);
  memcpy(out, buf, sizeof out);
  // The last byte is forced to 0, so the stored label always ends, however long the converted text
  // was.
  out[kLabelSize - 1] = 0;
}

// A component's type and its sub-channel's protection level as every report
// gives them, read one way: the sweep's component lists (type in the low six
// bits, level in a high nibble) and the main tuner's property and sub-channel
// replies (type in the high six bits, level in a byte) tell the same facts of
// the ensemble's FIGs, so a service heard by both receivers is stored alike.
uint8_t component_type(uint8_t six_bits) { return six_bits & 0x3F; }
uint8_t protection_level(uint8_t level) { return level & 0x0F; }

// Appends an entry; nullptr (logged) when the record is full.
StationRecord* add_entry(EnsembleInfo& e) {
  // The check comes before Numcomp is raised, so the count never passes kMaxEntries here. Entries
  // do not move, and pointers to earlier ones stay valid while more are added.
  if (e.hdr.Numcomp >= kMaxEntries) {
    ALOGE("EnsembleInfo full: entry dropped (%d entries)", kMaxEntries);
    return nullptr;
  }
  StationRecord* r = &e.entries[e.hdr.Numcomp++];
  ClearStation(r);
  return r;
}

// Gives the entry of a further component the data of its service, because each entry is stored as
// a station of its own.
void copy_service_fields(StationRecord* dst, const StationRecord& src) {
  dst->Sid = src.Sid;
  memcpy(dst->Svclabel, src.Svclabel, sizeof dst->Svclabel);
  dst->Svcmask = src.Svcmask;
  dst->Svccharset = src.Svccharset;
  dst->Sptyid = src.Sptyid;
  dst->Spty = src.Spty;
  dst->Dptyid = src.Dptyid;
  dst->Dpty = src.Dpty;
  dst->Subchid = src.Subchid;
  dst->Ptlevel = src.Ptlevel;
  dst->Asu = src.Asu;
  dst->Tbd1 = src.Tbd1;
}

// Walks a list without fixed positions, so each optional part must be skipped by its exact size. A
// service takes 8 bytes, or 33 with labels; a component takes 11, or 30 with labels. If the
// message ends early, the entries read so far are kept.
void parse_ensemble_data(Msg& m, int off, EnsembleInfo& e, bool info, bool labels, bool comps) {
  if (info) {
    e.hdr.Ecc = m.u8(off);
    e.hdr.Eid = m.u16(off + 1);
  }
  if (labels) {
    label_field(m, off + 3, e.hdr.Esblabel, &e.hdr.Esbcharset);
    e.hdr.Esbmask = m.u16(off + 20);
  }
  // With labels the services start after 22 bytes: 3 for the ids, 17 for the label and 2 for its
  // mask. With ids alone they start after 3, and with neither at once.
  int p = off + (labels ? 22 : info ? 3 : 0);
  if (!m.has(p)) return;
  int count = m.u8(p++);
  for (int s = 0; s < count; s++) {
    int need = 8 + (labels ? 25 : 0);
    if (!m.has(p, need)) {
      ALOGE("Tune status: service list cut at service %d of %d", s, count);
      return;
    }
    StationRecord* svc = add_entry(e);
    StationRecord scratch;
    if (!svc) svc = &scratch;  // parsed to keep the position, then dropped
    svc->Sid = int32_t(m.u32(p + 2));
    svc->Ptlevel = protection_level(m.u8(p + 6) >> 4);
    svc->Subchid = m.u8(p + 7) & 0x3F;
    svc->Primaryflag = 1;
    p += 8;
    if (labels) {
      svc->Sptyid = m.u8(p);
      svc->Spty = m.u8(p + 1);
      svc->Dptyid = m.u8(p + 2);
      svc->Dpty = m.u8(p + 3);
      svc->Tbd1 = tbd1_of(svc->Sptyid, svc->Spty, svc->Dptyid, svc->Dpty);
      label_field(m, p + 4, svc->Svclabel, &svc->Svccharset);
      svc->Svcmask = m.u16(p + 21);
      svc->Asu = m.u16(p + 23);
      p += 25;
    }
    // Without component lists the count byte is absent as well, so the next service follows
    // directly.
    if (!comps) continue;
    if (!m.has(p)) {
      ALOGE("Tune status: component list cut at service %d", s);
      return;
    }
    int nc = m.u8(p++) & 0x0F;
    // Remembers the entry last filled, so that a following component with the same Scid can be
    // joined to it.
    int prevScid = -1;
    StationRecord* prevEntry = nullptr;
    for (int c = 0; c < nc; c++) {
      int cneed = 11 + (labels ? 19 : 0);
      if (!m.has(p, cneed)) {
        ALOGE("Tune status: component %d of %d cut", c, nc);
        return;
      }
      uint16_t compId = m.u16(p);
      bool primary = m.u8(p + 2) & 0x80;
      uint8_t mech = m.u8(p + 2) & 0x0F;
      uint8_t sctype = component_type(m.u8(p + 4));
      uint16_t uatype = uint16_t(m.u16(p + 5) >> 5);
      uint8_t subch = m.u8(p + 7) & 0x3F;
      uint8_t scid = m.u8(p + 8) >> 4;
      char clabel[kLabelSize] = {};
      uint8_t ccharset = 0;
      uint16_t cmask = 0;
      if (labels) {
        label_field(m, p + 11, clabel, &ccharset);
        cmask = m.u16(p + 28);
      }
      // Moved on before the component is sorted, so the continue further down cannot lose the
      // position.
      p += cneed;
      auto fill = [&](StationRecord* r) {
        r->Mech = mech;
        r->Sctype = sctype;
        r->Intrcompid = compId;
        r->Uatype = uatype;
        r->Subchid = subch;
        r->Scid = scid;
        if (labels) {
          memcpy(r->Complabel, clabel, sizeof r->Complabel);
          r->Compcharset = ccharset;
          r->Compmask = cmask;
        }
      };
      // The primary component completes the entry of the service itself. One with the Scid of the
      // entry before it adds only its id there, as Dcompid. Any other gets an entry of its own if
      // its Mech is 0 and is otherwise left out.
      if (primary) {
        fill(svc);
        prevScid = scid;
        prevEntry = svc;
      } else if (scid == prevScid && prevEntry) {
        prevEntry->Dcompid = compId;
      } else if (mech == 0) {
        // A service that found no room must not get entries for its components either, as they
        // would stand without their service.
        StationRecord* r = svc == &scratch ? nullptr : add_entry(e);
        if (!r) continue;
        copy_service_fields(r, *svc);
        r->Primaryflag = 0;
        fill(r);
        prevScid = scid;
        prevEntry = r;
      }
    }
  }
}

// A report of the sub tuner's sweep or living band scan.
bool background_scan(uint8_t handle) {
  // The top bit of the task value is masked off before the comparison, as in the other tests of
  // this task.
  int t = SubTask().task.load() & 0x7F;
  return handle == SubTask().tunerId.load() && (t == eTask_AllFreqScan || t == eTask_LivingBandScan);
}

// Handles two kinds of report. During a sweep it only collects frequencies and quality updates;
// otherwise it builds the complete ensemble record of the tuner.
void tune_status(uint8_t handle, Msg& m) {
  DAB_ReceiverState* rx = rx_of(handle);
  if (!rx) return;
  if (!m.has(0, 16)) {
    log_cut("tune status notification", m.len());
    return;
  }
  int32_t freq = int32_t(m.u32(3));
  uint8_t f = m.u8(7);
  bool found = f & 0x80, info = f & 4, labels = f & 2, changed = f & 1;
  int berMant = m.u8(8);
  int berExp = int8_t(m.u8(9));
  int snr = int8_t(m.u8(10));
  bool rssiValid = m.u8(11) & 0x80;
  bool comps = m.u8(11) & 0x40;
  int8_t rssi = int8_t(m.u8(12));
  // Computes the quality and also logs the report, so it is called at most once for each message.
  // SNR and BER count as valid here, which gives 6, and RSSI adds 1.
  auto calc = [&] {
    int sq = DAB_CalcSignalQuality(6 + (rssiValid ? 1 : 0), uint32_t(berMant), berExp, snr, rssi);
    if (background_scan(handle)) {
      // The sweep and the living band scan hear the same frequencies round
      // after round: each frequency's line of each folds while it says the
      // same.
      char kind[32];
      snprintf(kind, sizeof kind, "%s %d", (SubTask().task.load() & 0x7F) == eTask_AllFreqScan ? "sweep" : "living band",
               int(freq));
      SteadyLine(ANDROID_LOG_INFO, kind, TUNE_STATUS_LINE, freq, changed, found, info, labels, berMant, berExp, snr, rssiValid,
                 rssi, sq);
    } else {
      ALOGI(TUNE_STATUS_LINE, freq, changed, found, info, labels, berMant, berExp, snr, rssiValid, rssi, sq);
    }
    return sq;
  };
  if ((SubTask().task.load() & 0x7F) == eTask_AllFreqScan) {
    if (changed) TargetStation().edit([freq](StationRecord& t) { t.Freq = freq; });
    int sq = found ? calc() : 0;
    // An ensemble counts only from SeekStopLevel on; a weaker one is treated like an empty
    // frequency.
    bool usable = found && sq >= Settings().get(DabSetting::SeekStopLevel);
    // Changed and found in one report: one entry, so that the lowering and
    // the raise are one write (they cancel out for a station heard as before).
    if (changed && !usable) SqUpdateQueue().bgpush(uint32_t(freq), 255);
    if (usable) {
      int n = rx->scanFoundCount.load();
      bool known = false;
      // Later rounds of the sweep report the same frequency again; it must keep its single place
      // in the list.
      for (int i = 0; i < n && i < kScanFreqs; i++) known = known || rx->scanFoundFreq[i] == freq;
      if (!known) {
        if (n < kScanFreqs) {
          rx->scanFoundFreq[n] = freq;
          rx->livingMark[n] = uint8_t(GetLivingMark(freq));
          // The count is raised after the frequency and its mark are stored, so it never covers a
          // place that is not filled yet.
          rx->scanFoundCount = uint8_t(n + 1);
        } else {
          ALOGE("Scan result dropped: %d frequencies kept", kScanFreqs);
        }
      }
      // The quality is queued even if the frequency was known or the list was full. The flag
      // kSqAfterChange tells the receiving side that the lowering is included in this entry.
      SqUpdateQueue().bgpush(uint32_t(freq), uint32_t(sq) | (changed ? kSqAfterChange : 0));
    }
    if (freq == kFirstGridFreq && !changed && !found) rx->scanComplete = 1;
    return;
  }
  TargetStation().edit([freq](StationRecord& t) { t.Freq = freq; });
  if (!found) {
    // An unchanged report with nothing found on the living band frequency means that the tuner has
    // finished there.
    if (freq == rx->livingFreq.load() && !changed) rx->scanComplete = 1;
    return;
  }
  EnsembleInfo& e = EnsembleOf(handle);
  // The old record is wiped first, so no service of the previous ensemble remains if the new list
  // is shorter or cut.
  memset(&e, 0, sizeof e);
  e.hdr.Freq = freq;
  e.hdr.Sq = uint8_t(calc());
  if (info && labels) rx->newEnsembleSeen = 1;
  parse_ensemble_data(m, 16, e, info, labels, comps);
}

void ensemble_info(uint8_t handle, Msg& m) {
  DAB_ReceiverState* rx = rx_of(handle);
  if (!rx) return;
  uint8_t st = m.u8(2);
  PublishLast publish(rx->ensembleInfo, st);
  if (st != 0) {
    // A refused request sets infoError too. The status still reaches the slot when publish goes
    // out of scope.
    rx->infoError = 1;
    return;
  }
  if (!m.has(0, 25)) {
    log_cut("ensemble information reply", m.len());
    // The slot will show success because the chip's status was 0, so infoError is the only sign
    // that the fields were not filled.
    rx->infoError = 1;
    return;
  }
  EnsembleInfo& e = EnsembleOf(handle);
  // The reply carries no frequency; it is taken from the receiver, so a tune frequency
  // notification must have been handled before.
  e.hdr.Freq = rx->freq;
  e.hdr.Ecc = m.u8(3);
  e.hdr.Eid = m.u16(4);
  label_field(m, 6, e.hdr.Esblabel, &e.hdr.Esbcharset);
  e.hdr.Esbmask = m.u16(23);
}

void service_info(uint8_t handle, Msg& m) {
  DAB_ReceiverState* rx = rx_of(handle);
  if (!rx) return;
  uint8_t st = m.u8(2);
  PublishLast publish(rx->serviceInfo, st);
  if (st != 0) {
    rx->infoError = 1;
    return;
  }
  int n = m.u8(3);
  if (n == 0) rx->infoError = 1;
  // A service takes 27 bytes after a head of 4. A message of 60 bytes has room for two, even if it
  // announces more.
  int fit = (m.len() - 4) / 27;
  if (fit < 0) fit = 0;
  if (n > fit) {
    ALOGE("Service information: %d services announced, %d present", n, fit);
    n = fit;
  }
  if (n > kMaxEntries) {
    ALOGE("Service information: %d services, %d kept", n, kMaxEntries);
    n = kMaxEntries;
  }
  EnsembleInfo& e = EnsembleOf(handle);
  // The list is filled from the start again and replaces an earlier one; the count grows with each
  // service stored.
  rx->serviceCount = 0;
  for (int i = 0; i < n; i++) {
    int p = 4 + 27 * i;
    StationRecord& r = e.entries[i];
    ClearStation(&r);
    label_field(m, p, r.Svclabel, &r.Svccharset);
    r.Svcmask = m.u16(p + 17);
    r.Sid = int32_t(m.u32(p + 19));
    r.Sptyid = m.u8(p + 23);
    r.Spty = m.u8(p + 24);
    r.Dptyid = m.u8(p + 25);
    r.Dpty = m.u8(p + 26);
    r.Tbd1 = tbd1_of(r.Sptyid, r.Spty, r.Dptyid, r.Dpty);
    r.Primaryflag = 1;
    rx->serviceIdList[i] = uint32_t(r.Sid);
    rx->serviceCount = uint8_t(i + 1);
  }
  // Set after the loop, so the count matches the entries that were really read. component_property
  // later appends behind them.
  e.hdr.Numcomp = uint8_t(n);
}

// Adds to the component list instead of replacing it, so replies for several services pile up.
// propCount has to be cleared before a new round.
void component_info(uint8_t handle, Msg& m) {
  DAB_ReceiverState* rx = rx_of(handle);
  if (!rx) return;
  uint8_t st = m.u8(2);
  PublishLast publish(rx->componentInfo, st);
  if (st != 0) {
    rx->infoError = 1;
    return;
  }
  int n = m.u8(4);
  // A component takes 25 bytes after a head of 5, so 55 bytes hold two.
  int fit = (m.len() - 5) / 25;
  if (fit < 0) fit = 0;
  if (n > fit) {
    ALOGE("Component information: %d components announced, %d present", n, fit);
    n = fit;
  }
  for (int i = 0; i < n; i++) {
    int c = rx->propCount.load();
    if (c >= kMaxEntries) {
      ALOGE("Component list full: %d kept", kMaxEntries);
      break;
    }
    int p = 5 + 25 * i;
    rx->propComponentId[c] = m.u16(p);
    rx->propValue[c] = (m.u8(p + 22) >> 1) & 0x0F;
    rx->propCount = uint8_t(c + 1);
  }
}

void component_property(uint8_t handle, Msg& m) {
  DAB_ReceiverState* rx = rx_of(handle);
  if (!rx) return;
  uint8_t st = m.u8(2);
  PublishLast publish(rx->componentProperty, st);
  if (st != 0) {
    rx->infoError = 1;
    return;
  }
  if (!m.has(0, 28)) {
    log_cut("component property reply", m.len());
    return;
  }
  EnsembleInfo& e = EnsembleOf(handle);
  int si = rx->serviceIndex.load();
  int pi = rx->propIndex.load();
  // serviceIndex and propIndex say which request this reply answers. They are checked against the
  // record, as the entry may not exist when the service list was cut.
  if (si >= e.hdr.Numcomp || si >= kMaxEntries || pi >= kMaxEntries) {
    ALOGE("Component property: no entry %d/%d to complete", si, pi);
    return;
  }
  const int d = 4;
  bool primary = m.u8(d) & 2;
  uint8_t sctype = component_type(m.u8(d) >> 2);
  uint8_t scid = m.u8(d + 1) >> 4;
  char label[kLabelSize];
  uint8_t charset = 0;
  label_field(m, d + 1, label, &charset);  // charset in the low nibble of byte 1
  uint16_t mask = m.u16(d + 18);
  uint8_t mech = m.u8(d + 21) & 0x0F;
  uint16_t uatype = uint16_t(m.u16(d + 22) >> 5);
  uint16_t compId = rx->propComponentId[pi];
  // Noted before the component is stored, so it is known even for one that gets no entry.
  rx->propIsSecondary[pi] = primary ? 0 : 1;
  int32_t sid = e.entries[si].Sid;
  auto fill = [&](StationRecord& r) {
    r.Intrcompid = compId;
    r.Sctype = sctype;
    r.Scid = scid;
    memcpy(r.Complabel, label, sizeof r.Complabel);
    r.Compcharset = charset;
    r.Compmask = mask;
    r.Mech = mech;
    r.Uatype = uatype;
  };
  // All primary entries with this Sid are filled, not only the one at serviceIndex, so a service
  // listed twice gets the same data in both places.
  if (primary) {
    for (int i = 0; i < e.hdr.Numcomp; i++)
      if (e.entries[i].Sid == sid && e.entries[i].Primaryflag) fill(e.entries[i]);
    return;
  }
  for (int i = 0; i < e.hdr.Numcomp; i++) {
    // A component sharing Sid and Scid with an existing entry belongs to it: its id becomes
    // Dcompid and no new entry is made. This matches the joining in parse_ensemble_data.
    if (e.entries[i].Sid == sid && e.entries[i].Scid == scid) {
      e.entries[i].Dcompid = compId;
      return;
    }
  }
  if (mech != 0) return;
  // The new entry starts as a copy of the service's entry, and fill then replaces the component's
  // fields. Sub-channel and protection level remain those of the service until changed.
  StationRecord* r = add_entry(e);
  if (!r) return;
  *r = e.entries[si];
  r->Primaryflag = 0;
  fill(*r);
}

void subchannel_info(uint8_t handle, Msg& m) {
  DAB_ReceiverState* rx = rx_of(handle);
  if (!rx) return;
  uint8_t st = m.u8(2);
  PublishLast publish(rx->subChannelInfo, st);
  if (st != 0) {
    rx->infoError = 1;
    return;
  }
  EnsembleInfo& e = EnsembleOf(handle);
  // The reply names no service, so serviceIndex must still point to the one that was asked about.
  int si = rx->serviceIndex.load();
  if (si >= kMaxEntries) return;
  e.entries[si].Subchid = m.u8(3);
  e.entries[si].Ptlevel = protection_level(m.u8(4));
}

// ---- dispatch ----

void grouped(uint8_t handle, uint8_t id, Msg& m) {
  DAB_ReceiverState* rx = rx_of(handle);
  GlobalReplies& g = Replies();
  uint8_t st = m.u8(3);
  switch (id) {
    case 0x49: store(rx, &DAB_ReceiverState::abortScan, st); break;
    case 0x48: store(rx, &DAB_ReceiverState::startScan, st); break;
    case 0x46:
      store(rx, &DAB_ReceiverState::selectService, st);
      ALOGI("SelectService2_repl(%d)(%d)(%d)(%d)\n", handle, st, m.u8(5), m.u8(6) & 0x0F);
      break;
    case 0x34: store(rx, &DAB_ReceiverState::labelNotifier, st); break;
    case 0x25: store(rx, &DAB_ReceiverState::qualityNotifier, st); break;
    case 0x42: store(rx, &DAB_ReceiverState::audioStatusNotifier, st); break;
    case 0xA4: g.audioConcealment = st; break;
    case 0xA8: g.audioMuteParams = st; break;
    case 0xB0: g.timeStretch = st; break;
    case 0xF0: g.audioControl = st; break;
    case 0x36: reconfiguration(handle, 3); break;
    case 0x27: quality(handle, m); break;
    case 0x44:
      // The top bit marks the audio quality as valid and the low seven bits hold it: 0xE4 gives
      // 100. Without the bit the old value stays.
      if (rx && m.has(13) && (m.u8(13) & 0x80)) rx->aq = m.u8(13) & 0x7F;
      break;
    case 0x4A: tune_status(handle, m); break;
    case 0xB2: time_stretch(m); break;
    case 0xCA: drift_notification(m); break;
    case 0xF8: system_error_notification(handle, m); break;
    default: break;
  }
}

void plain(uint8_t handle, uint8_t id, Msg& m) {
  DAB_ReceiverState* rx = rx_of(handle);
  GlobalReplies& g = Replies();
  uint8_t st = m.u8(2);
  switch (id) {
    case 0x12: store(rx, &DAB_ReceiverState::reply12, st); break;
    case 0x14: store(rx, &DAB_ReceiverState::reply14, st); break;
    case 0xD7: store(rx, &DAB_ReceiverState::replyD7, st); break;
    case 0x13: tune_frequency(handle, m); break;
    case 0x15: store(rx, &DAB_ReceiverState::loadGrid, st); break;
    case 0x19: store(rx, &DAB_ReceiverState::tuneStatusNot, st); break;
    case 0x50: store(rx, &DAB_ReceiverState::annSwitching, st); break;
    case 0x73: g.prepareBlending = st; break;
    case 0x74: prepare_blending(m); break;
    case 0x75: g.cancelPrepare = st; break;
    case 0x76: g.startTimeAlignment = st; break;
    case 0x77: time_alignment(m); break;
    case 0x78: g.startBlending = st; break;
    case 0x7B: drift_reply(m); break;
    case 0x8A: store(rx, &DAB_ReceiverState::audioPropsNot, st); break;
    case 0xA2: component_info(handle, m); break;
    case 0xA3: component_property(handle, m); break;
    case 0xA5: ensemble_info(handle, m); break;
    case 0xA7: service_info(handle, m); break;
    case 0xA9: subchannel_info(handle, m); break;
    case 0xB0: store(rx, &DAB_ReceiverState::vber, st); break;
    case 0xB1:
      if (rx) {
        rx->recvState0 = m.u8(2);
        rx->recvState1 = m.u8(3);
        rx->recvFlag = m.u8(4) & 1;
      }
      break;
    case 0xB5: store(rx, &DAB_ReceiverState::registerSink, st); break;
    case 0xB6: store(rx, &DAB_ReceiverState::unregisterSink, st); break;
    case 0xB7: store(rx, &DAB_ReceiverState::controlFlags, st); break;
    case 0xBC: store(rx, &DAB_ReceiverState::figFilter, st); break;
    case 0xC1: reconfiguration(handle, 1); break;
    case 0xC2: store(rx, &DAB_ReceiverState::servPropsNotifier, st); break;
    case 0xC3: store(rx, &DAB_ReceiverState::servListNotifier, st); break;
    case 0xC4: reconfiguration(handle, 2); break;
    case 0xCC: data(handle, m); break;
    case 0xE0: {
      // Byte 3 selects the receiver record and byte 0 is the handle the chip gave it. The handle
      // is stored before the status, so a command that sees the reply can already use it.
      DAB_ReceiverState* r = Receiver(m.u8(3));
      if (r) r->handle = handle;
      g.createReceiver = st;
      break;
    }
    case 0xE6: store(rx, &DAB_ReceiverState::createContext, st); break;
    case 0xEA: store(rx, &DAB_ReceiverState::tune, st); break;
    case 0xEF: version(m); break;
    case 0xF2: system_error_indication(m); break;
    case 0xF3:
      g.version.cause0 = m.u8(2);
      g.version.cause1 = m.u8(3);
      // Only a reset waits for it (its slot at 0xF0); any other one is a chip
      // that started afresh by itself and lost its receivers.
      if (g.startup.load() != 0xF0) g.restarted = 1;
      g.startup = 0;
      break;
    case 0xF4: g.systemControl = st; break;
    case 0xF7: ALOGI("MonitorId:%04X, Status:%04X", m.u16(2), m.u16(4)); break;
    default: break;
  }
}

}  // namespace

// Entry point for chip messages: byte 0 is the receiver handle and byte 1 the id or the group.
// Messages too short for their id are dropped here; the handlers check the rest of the length
// themselves.
void DAB_MessageHandler(uint8_t /*type*/, const uint8_t* msg, int len) {
  if (!msg || len < 2) return;
  Msg m(msg, len);
  uint8_t b1 = msg[1];
  // The constant is a bit set of group numbers: 0, 3, 8, 9, 10 and 14. Group 3 shifts bit 3 down
  // to 1 and is grouped, while 4 gives 0 and is plain. The limit of 15 keeps larger ids from
  // shifting too far, which would be undefined.
  bool isGrouped = b1 < 15 && ((0x4709 >> b1) & 1);
  if (isGrouped) {
    if (len < 3) return;
    grouped(msg[0], msg[2], m);
  } else {
    plain(msg[0], b1, m);
  }
}

}  // namespace dab
