#pragma once
// Records shared by the station database, the signal-quality functions and
// the tuner tasks: a station (one EsbTable row), the 45 settings, the delay
// memory rows and the following target.
#include <atomic>
#include <cstdint>

namespace dab {

constexpr int kLabelSize = 36;

// One EsbTable row without its Uid, fields in table order.
struct StationRecord {
  int32_t Freq;  // kHz
  uint16_t Eid;
  uint8_t Ecc;
  char Esblabel[kLabelSize];
  uint16_t Esbmask;
  uint8_t Esbcharset;
  uint8_t Sq;
  uint8_t Numcomp;
  int32_t Sid;
  char Svclabel[kLabelSize];
  uint16_t Svcmask;
  uint8_t Svccharset;
  uint8_t Sptyid;
  uint8_t Spty;
  uint8_t Dptyid;
  uint8_t Dpty;
  uint8_t Scid;
  uint16_t Intrcompid;
  char Complabel[kLabelSize];
  uint16_t Compmask;
  uint8_t Compcharset;
  uint8_t Primaryflag;
  uint8_t Sctype;
  uint16_t Uatype;
  uint8_t Mech;
  uint8_t Subchid;
  uint8_t Ptlevel;
  uint32_t Bitrate;
  uint16_t Asu;
  uint32_t Dcompid;
  uint32_t Tbd1;  // programme type used by the PTY seek
  uint32_t Tbd2;
  uint32_t Tbd3;
  uint32_t Tbd4;
  uint32_t Sqcount;
};

void ClearStation(StationRecord* r);
// Copies a label, cut to fit and NUL-terminated.
void SetLabel(char (&dst)[kLabelSize], const char* src);

// Measured delay between two DAB services.
struct DelayMemDab {
  int32_t Eid;
  int32_t Sid;
  int32_t TEid;
  int32_t TSid;
  int32_t Delay;
  int32_t Level;
  int32_t Cq;
};

// Measured delay between a DAB service and FM.
struct DelayMemFm {
  int32_t Eid;
  int32_t Sid;
  int32_t Picode;
  int32_t Delay;
  int32_t Level;
  int32_t Cq;
};

// A following target: one row of FTP or View_TargetList.
struct FollowingTarget {
  int32_t Freq;
  int32_t Eid;
  int32_t Sid;
  int32_t Ecc;
  int32_t Sq;
  int32_t Priority;
  int32_t Sqsep;  // SQ class: 0 well known, 1 otherwise
};

// Setting indexes 1..45 (also the SettingTable column order).
namespace DabSetting {
enum : int {
  SeekMode = 1, PtyType, AntenaPwr, Drc, DbMaxEnsemble, DbMaxRecord, DbMaxStation, SqMaxCount, SqMinCount,
  SqAvaiCount, SqDefaultCount, SeekStopLevel, EnableDABSoftLink, DDFBGSQHyterisis, ListOutLevel,
  ListOutAvaiCount, DDFMode0SQ, DDFMode1SQ, DDFMode2SQ, DDFMode3SQ, DDFMode0AQ, DDFMode1AQ, DDFMode2AQ,
  DDFMode3AQ, DDFXFadeTime, DFFXFadeTime, FDFXFadeTime, DDFPrepForBlendCQ, DFFPrepForBlendCQ,
  DFFDriftTrackingCQ, FMTimeToCapture, FMInitDelay, FMTimeOut, DABTimeToCapture, DABInitDelay, DABTimeOut,
  AnnLostTimer, DriftTrackingperiod, FMLinkBackTimer, AudioMuteAQ, DDFFGSQ, DDFSBSQ, DDFNSBSQ, DDFMODEXAQ,
  DDFMODE4AQ,
};
}  // namespace DabSetting

constexpr int kSettingCount = 45;
// Column name and default of setting index i (1..45).
const char* SettingName(int index);
int32_t SettingDefault(int index);

// The 45 settings, shared by the task threads and the command listener.
class DabSettings {
 public:
  DabSettings() { set_defaults(); }
  int32_t get(int index) const { return ok(index) ? v_[index - 1].load(std::memory_order_relaxed) : 0; }
  void set(int index, int32_t value) {
    if (ok(index)) v_[index - 1].store(value, std::memory_order_relaxed);
  }
  void set_defaults();

 private:
  static bool ok(int index) { return index >= 1 && index <= kSettingCount; }
  std::atomic<int32_t> v_[kSettingCount];
};

// The process's settings.
DabSettings& Settings();

}  // namespace dab
