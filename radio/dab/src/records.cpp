/*
 * Holds the names and default values of the settings, the one shared settings object, and helpers
 * that clear a station record or fill a label. Settings are numbered from 1, so each lookup
 * subtracts one to reach its table row.
 */
#include <dab/records.h>

#include <hu/utf8.h>

#include <cstring>

namespace dab {
namespace {

struct SettingInfo {
  const char* name;
  int32_t def;
};

// A row's position is its setting number less one: DDFMode0SQ is row 16, number 17. Moving a row
// changes which setting gets which default, and the four-step DDFMode groups are read as
// consecutive numbers.
const SettingInfo kSettings[kSettingCount] = {
    {"SeekMode", 0},          {"PtyType", 1},           {"AntenaPwr", 0},          {"Drc", 0},
    {"DbMaxEnsemble", 40},    {"DbMaxRecord", 4000},    {"DbMaxStation", 351},     {"SqMaxCount", 20},
    {"SqMinCount", 0},        {"SqAvaiCount", 10},      {"SqDefaultCount", 15},    {"SeekStopLevel", 28},
    {"EnableDABSoftLink", 0}, {"DDFBGSQHyterisis", 10}, {"ListOutLevel", 22},      {"ListOutAvaiCount", 0},
    {"DDFMode0SQ", 61},       {"DDFMode1SQ", 53},       {"DDFMode2SQ", 27},        {"DDFMode3SQ", 23},
    {"DDFMode0AQ", 91},       {"DDFMode1AQ", 81},       {"DDFMode2AQ", 51},        {"DDFMode3AQ", 31},
    {"DDFXFadeTime", 100},    {"DFFXFadeTime", 100},    {"FDFXFadeTime", 100},     {"DDFPrepForBlendCQ", 30},
    {"DFFPrepForBlendCQ", 30}, {"DFFDriftTrackingCQ", 30}, {"FMTimeToCapture", 40}, {"FMInitDelay", 100000},
    {"FMTimeOut", 120},       {"DABTimeToCapture", 30}, {"DABInitDelay", 0},       {"DABTimeOut", 120},
    {"AnnLostTimer", 90},     {"DriftTrackingperiod", 5}, {"FMLinkBackTimer", 5},  {"AudioMuteAQ", 1},
    {"DDFFGSQ", 90},          {"DDFSBSQ", 28},          {"DDFNSBSQ", 20},          {"DDFMODEXAQ", 50},
    {"DDFMODE4AQ", 10},
};

}  // namespace

// Numbers outside 1 to kSettingCount give an empty name, never null.
const char* SettingName(int index) { return index >= 1 && index <= kSettingCount ? kSettings[index - 1].name : ""; }

int32_t SettingDefault(int index) { return index >= 1 && index <= kSettingCount ? kSettings[index - 1].def : 0; }

void DabSettings::set_defaults() {
  for (int i = 1; i <= kSettingCount; i++) set(i, SettingDefault(i));
}

// Built on first use, which C++ makes safe across threads.
DabSettings& Settings() {
  static DabSettings s;
  return s;
}

// Requires a non-null pointer and a record that may be cleared bytewise.
void ClearStation(StationRecord* r) { memset(r, 0, sizeof *r); }

// Taking the array by reference makes sizeof the full label size. A null source leaves an empty
// label.
void SetLabel(char (&dst)[kLabelSize], const char* src) {
  memset(dst, 0, sizeof dst);
  // Stored texts may be older than the checks on the way in: characters
  // only, cut between them.
  if (src) hu_utf8_fix(src, strlen(src), dst, sizeof dst);
}

}  // namespace dab
