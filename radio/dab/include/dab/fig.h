#pragma once
// FIG 0 data of the chip's data notifications: service linking (FIG 0/6)
// into the station database's link sets, and announcement support and
// switching (FIG 0/18, 0/19) into the announcement record. The parsers run
// on the chip link thread.
#include <dab/engine.h>
#include <dab/records.h>

#include <cstdint>

namespace dab {

// Every FIG of a data notification (byte 0 type and length, byte 1 the FIG 0
// header); extensions 6, 18 and 19 are parsed, the rest ignored.
void DAB_FigHandler(uint8_t tuner, const uint8_t* fig, int len);

// ---- service linking ----

void DAB_ParseFig0_6(uint8_t tuner, const uint8_t* fig, int len);

// Linkage set numbers heard per receiver.
constexpr int kMaxLsn = 50;
int DAB_AddLsn(uint8_t tuner, uint16_t lsn);  // 1 when already listed
int DAB_HasLsn(uint16_t lsn);                 // in the main tuner's list
void DAB_ClearLsn(uint8_t tuner);
int DAB_LsnCount(uint8_t tuner);

// ---- announcements ----

constexpr int kAnnSupportEntries = 64;
constexpr int kAnnSwitchEntries = 7;

struct AnnSupport {
  uint16_t sid;
  uint16_t asu;
  uint8_t count;  // bits 0-2: clusters
  uint8_t cluster[7];
  uint8_t saved;
};
AnnSupport* AnnSupportTable();           // 64 entries
const uint8_t* AnnSwitchEntry(int i);    // 4 bytes of the last FIG 0/19
int AnnSwitchCount();

void DAB_ParseAnnouncementFig(uint8_t tuner, const uint8_t* fig, int len, int ext);
// `data` is the FIG from byte 2, `dataLen` bytes of it.
void DAB_ParseFig0_18(uint8_t tuner, const uint8_t* data, int dataLen);
void DAB_ParseFig0_19(uint8_t tuner, const uint8_t* data, int dataLen);
void DAB_SetAnnouncementSupport(uint8_t tuner, uint16_t sid, uint16_t asu);
void DAB_UpdateAnnouncementState(int entry);
int DAB_LoadAnnouncementLabel(const StationRecord& st, int subchId);
// Announcement state back to nothing supported or switched.
void Announcement_Init();

// Linkage set numbers, link set records and the announcement tables back to
// empty (engine start).
void DAB_ResetFigState();

}  // namespace dab
