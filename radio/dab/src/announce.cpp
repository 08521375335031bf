// Announcement switching on the main tuner: follows a signalled
// announcement onto its sub-channel and back when it ends.
#include <dab/announce.h>
#include <dab/encoders.h>
#include <dab/link.h>
#include <dab/stationdb.h>
#include <log/log.h>

#include <cstring>

#undef LOG_TAG
// Compares the signalled announcement type with whether a switch is in force, and starts or ends
// the switch accordingly. The shared AnnouncementState holds both sides, so repeated calls with
// nothing changed do nothing once switched. Each start or end updates that state first and then
// posts it to the application. Nothing is done while the FM link is active.
#define LOG_TAG "dabsvcd"

namespace dab {

namespace {


void end_announcement(uint8_t tuner) {
  AnnouncementState& a = Announcement();
  DAB_ReceiverState* rx = Receiver(tuner);
  uint8_t sub = a.subchId.load();
  // An announcement on the playing sub-channel needed no switch at its start, so no stop command
  // is sent; audio tells the two cases apart.
  if (sub == CurrentStation().get().Subchid) {
    a.audio = 0;
  } else {
    // A failed stop is only logged. The state below is cleared regardless, so the stop is not
    // tried again.
    if (!rx || !SYS_Command([&] { return AnnouncementSwitching_cmd(tuner, 0, sub, tuner); }, &rx->annSwitching))
      ALOGE("AnnouncementSwitching_Stop_cmd FAIL\n");
    a.audio = 1;
  }
  a.switched = 0;
  a.typePlayed = 0;
  postAppEvent(APP_OPCODE_ANNOUNCEMENT, &a);
  postAppEvent(APP_OPCODE_DL_CLR, nullptr);
}

}  // namespace

void AnnouncementSwitching(TunerTask* slot) {
  if (Ddf().fmLink.load() == 1) return;
  AnnouncementState& a = Announcement();
  uint8_t tuner = slot->tunerId;
  int type = a.signalledType.load();
  bool switched = a.switched.load() == 1;
  int sub = a.subchId.load();
  int playing = CurrentStation().get().Subchid;
  int av = Commands().avMode.load();
  if (switched) {
    if (type == 0) {
      ALOGI("Announcement STOP(%d)(%x)(%x)", 0, sub, playing);
      end_announcement(tuner);
    } else if (type != 8 && Timers().annTimer.load() == 0) {
      ALOGI("Announcement TimeOut STOP(%d)(%x)(%x)", type, sub, playing);
      // Without this the type would still be set on the next call, and the announcement that just
      // timed out would start again.
      a.signalledType = 0;
      end_announcement(tuner);
    } else if (type == 8 && av == 24) {
      ALOGI("Announcement STOP(%d)(%x)(%x)", 8, sub, playing);
      end_announcement(tuner);
    }
    return;
  }
  if (type == 0 || type == 8) return;
  int delayState = Blend().delayState.load();
  // A blending preparation in progress is cancelled before the avMode check, so this happens even
  // when no switch follows. A failed cancel does not hold the announcement back.
  if (delayState == 1 || delayState == 2) {
    ALOGI("DAB_CancelPrepareForBlending_cmd Start \r\n");
    if (!SYS_Command([] { return DAB_CancelPrepareForBlending_cmd(0, 1, 1); }, &Replies().cancelPrepare))
      ALOGE("DAB_CancelPrepareForBlending_cmd FAIL\n");
  }
  if (av == 0 || av == 24) return;
  ALOGI("Announcement START(%d) SubCH_ID(%x)(%x) CID(%x)", type, sub, playing, int(a.activeCluster.load()));
  bool good = true;
  if (sub == playing) {
    a.audio = 0;
  } else {
    DAB_ReceiverState* rx = Receiver(tuner);
    good = rx && SYS_Command([&] { return AnnouncementSwitching_cmd(tuner, 1, uint32_t(sub), tuner); }, &rx->annSwitching);
    if (!good) {
      ALOGE("AnnouncementSwitching_Start_cmd FAIL\n");
    } else {
      AlignState& al = Align();
      if (al.dabTime.load() != 0) {
        // The shifted audio would not match the announcement.
        ALOGI("AnnouncementSwitching_Start_cmd with Reset TimeAlignment !!!! \n");
        al.dabTime = 0;
        const StationRecord t = TargetStation().get();
        al.timeEid = t.Eid;
        al.timeSid = uint32_t(t.Sid);
      }
      a.audio = 1;
    }
  }
  // switched is still 0 here, so a failed start is tried again on the next call for as long as the
  // type is signalled.
  if (!good) return;
  a.switched = 1;
  a.typePlayed = uint8_t(type);
  StationRecord row;
  ClearStation(&row);
  const StationRecord cur = CurrentStation().get();
  if (GetAnnLabel(cur.Freq, cur.Eid, sub, &row) == 1)
    SetLabel(a.label, row.Svclabel);
  else
    memset(a.label, 0, sizeof a.label);
  // The label is zeroed when no row is found, so the event cannot carry the previous
  // announcement's name.
  postAppEvent(APP_OPCODE_ANNOUNCEMENT, &a);
}

}  // namespace dab
